// The on-the-fly cache file: save and load, the trailer and identity checks
// in their order, truncation at every offset, and the publication steps
// (one temporary name, sync before the rename, directory sync after it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/on_the_fly_cache/cache_file.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/support/outcome_text.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::outcome;
namespace detail = on_the_fly_cache_detail;

// Copies the three identity fields of `header` into a runtime, so that a save or load through it
// agrees with a file encoded from the same header. The magic and version are not carried over, so
// the cases that change those go through the encoder and the decoder directly.
engine::NativeRuntime runtime_of(const OnTheFlyCacheHeader& header,
                                 engine::ExecutionLane lane = engine::ExecutionLane::OnTheFly) {
    engine::NativeRuntime runtime;
    engine::NativeRuntimeWriter(runtime).lane() = lane;
    engine::NativeRuntimeWriter(runtime).identity().artifact_id = header.artifact_id;
    engine::NativeRuntimeWriter(runtime).identity().process_key = header.process_key;
    engine::NativeRuntimeWriter(runtime).identity().external_permutation = header.external_permutation;
    return runtime;
}

using test_fixture::resealed;
// Drops the 32-byte SHA-256 trailer and keeps the header and body that it covers. The file must
// hold at least 32 bytes, or the end of the range would lie before its start.
Bytes covered_part(const Bytes& file) { return Bytes(file.begin(), file.end() - 32); }

// Turns a decode into one line of text, "ok" or the error's kind and message, so that a test can
// tell which check refused the file and not only that one did.
std::string decoded(const Bytes& file, const OnTheFlyCacheHeader& header = test_fixture::header()) {
    return outcome(decode_on_the_fly_cache(file, header));
}

// Truncates and rewrites an existing file in place, so its inode stays the same and a descriptor
// already open on it sees the new bytes. The stream is flushed when it goes out of scope, before
// the caller continues.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(OnTheFlyCacheFile, SaveAndLoadRoundTrip) {
    qelbin_test::ScratchDir dir;
    const engine::NativeRuntime runtime = runtime_of(test_fixture::header());
    OnTheFlyCacheBody nothing_retained;
    // A count other than zero with every optional part absent shows that the count is stored by
    // itself and does not depend on a retained selection or family.
    nothing_retained.process_preparation_count = 3;
    // Both bodies go to the same path, so the second save also has to replace the file that the
    // first one left.
    for (const OnTheFlyCacheBody& body : {test_fixture::body(), nothing_retained}) {
        const std::filesystem::path path = dir / "state.otf";
        ASSERT_EQ(outcome(save_on_the_fly_cache(runtime, body, path)), "ok");
        // The file is compared with the encoder's bytes for the fixture header, which shows that
        // the save builds its header from the runtime's identity and adds nothing of its own.
        EXPECT_EQ(qelbin_test::read_file(path), encode_on_the_fly_cache(test_fixture::header(), body));
        const auto loaded = load_on_the_fly_cache(runtime, path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_EQ(*loaded, body);
        // Only the destination is left behind.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"state.otf"}));
    }
}

TEST(OnTheFlyCacheFile, AnyChangedByteFailsTheChecksumFirst) {
    const Bytes file = encode_on_the_fly_cache(test_fixture::header(), test_fixture::body());
    // The loop runs over the whole file. A changed magic or version byte must still report the
    // checksum and not the format, and a changed trailer byte must fail in the same way.
    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes flipped = file;
        flipped[i] ^= 0x01;
        ASSERT_EQ(decoded(flipped), "Integrity: OTF cache checksum mismatch") << "byte " << i;
    }
}

TEST(OnTheFlyCacheFile, ChecksInTheirOrder) {
    const OnTheFlyCacheHeader header = test_fixture::header();
    const Bytes file = encode_on_the_fly_cache(header, test_fixture::body());
    // Each header below differs from the fixture in one field, so an identity refusal can come
    // only from that field. The fixture's order is {0, 1, 3, 2}: one variant has the same length
    // with other values, the next is its prefix {0, 1, 3}, which a comparison over the shorter
    // length alone would let through.
    OnTheFlyCacheHeader other_artifact = header;
    other_artifact.artifact_id += "x";
    OnTheFlyCacheHeader other_key = header;
    other_key.process_key = "e+ e- > e+ e-";
    OnTheFlyCacheHeader other_order = header;
    other_order.external_permutation = {0, 1, 2, 3};
    OnTheFlyCacheHeader shorter_order = header;
    shorter_order.external_permutation.pop_back();
    OnTheFlyCacheHeader bad_magic = header;
    bad_magic.magic[7] = '2';
    OnTheFlyCacheHeader bad_version = header;
    bad_version.version = 2;
    OnTheFlyCacheBody selection_only;
    // An engaged but empty selection still counts as present. Without an LC projection beside it
    // the body contradicts itself, and the next body is the same contradiction the other way
    // round.
    selection_only.selection = OnTheFlySelectionIdentityV1{};
    OnTheFlyCacheBody projection_only;
    projection_only.lc_projection = LcProjectionV1{};
    // The extra byte goes in before the trailer is computed, so the checksum holds and the decoder
    // reads a complete body with one byte left over.
    Bytes appended = covered_part(file);
    appended.push_back(0);
    // A helicity list that claims 2^64 - 1 entries in a file of a few bytes.
    Bytes huge_count = covered_part(encode_on_the_fly_cache(header, {}));
    huge_count.resize(huge_count.size() - 6);  // the six body fields of an empty body
    // The bytes read as: selection present, helicity list present, marker 253 with an eight-byte
    // count of 2^64 - 1, then two filler bytes. Those two are the "2 remaining bytes" of the
    // expected message.
    huge_count.insert(huge_count.end(), {1, 1, 253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 7});
    const std::string identity = "Compatibility: OTF cache belongs to a different process output or external ordering";
    const std::string format = "Compatibility: unsupported OTF cache format; save it with this version";

    struct Case {
        const char* label;
        Bytes file;
        // The header that the caller expects, which is not always the one the file was encoded
        // with.
        OnTheFlyCacheHeader runtime;
        std::string expected;
    };
    // The first two rows stand on either side of the length check. 31 bytes cannot hold a trailer,
    // while the digest of empty input is exactly 32 bytes with a valid checksum, so it gets as far
    // as the decoder's first eight-byte read. The last row is the unchanged file, which shows that
    // the refusals come from the changes and not from the fixture.
    const Case cases[] = {
        {"31 bytes", Bytes(31, 0), header, "Serialization: OTF cache is truncated"},
        {"the digest of nothing", resealed({}), header,
         "Serialization: OTF cache decoding failed: truncated input: 8 more bytes needed"},
        {"another artifact", file, other_artifact, identity},
        {"another process key", file, other_key, identity},
        {"another external order", file, other_order, identity},
        {"a shorter external order", file, shorter_order, identity},
        {"another magic", encode_on_the_fly_cache(bad_magic, {}), header, format},
        {"another version", encode_on_the_fly_cache(bad_version, {}), header, format},
        // The format check comes before the identity check.
        {"another magic and artifact", encode_on_the_fly_cache(bad_magic, {}), other_artifact, format},
        {"a count beyond the file", resealed(huge_count), header,
         "Serialization: OTF cache decoding failed: selected helicities count 18446744073709551615 exceeds what the 2 "
         "remaining bytes can hold"},
        {"a trailing byte", resealed(appended), header, "Serialization: OTF cache has trailing data"},
        {"a selection without projection", encode_on_the_fly_cache(header, selection_only), header,
         "Integrity: OTF cache selection and family disagree"},
        {"a projection without selection", encode_on_the_fly_cache(header, projection_only), header,
         "Integrity: OTF cache selection and family disagree"},
        {"the fixture", file, header, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decoded(c.file, c.runtime), c.expected);
    }
}

// Every prefix of the header and body, sealed with its own trailer, is a
// decoding failure that names the missing bytes; without a new trailer a cut
// file fails its checksum (or is too short to have one).
TEST(OnTheFlyCacheFile, TruncationAtEveryOffsetIsRefused) {
    const Bytes file = encode_on_the_fly_cache(test_fixture::header(), test_fixture::body());
    const Bytes covered = covered_part(file);
    // The loop stops one short of the full length, because the complete header and body sealed
    // again would decode.
    for (std::size_t n = 0; n < covered.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string sealed = decoded(resealed(Bytes(covered.begin(), covered.begin() + n)));
        // Which message appears depends on where the cut falls. After the count of the helicity
        // list {0, 3, 251}, two remaining bytes cannot hold three elements and the count is
        // refused. With four bytes left the count passes, and the read of 251 runs out inside its
        // three-byte form.
        EXPECT_TRUE(sealed.starts_with("Serialization: OTF cache decoding failed: truncated input: ") ||
                    (sealed.starts_with("Serialization: OTF cache decoding failed: ") &&
                     sealed.find("remaining bytes can hold") != std::string::npos))
            << sealed;
    }
    for (std::size_t n = 0; n < file.size(); ++n) {
        SCOPED_TRACE(n);
        // From 32 bytes on, the last 32 bytes of the prefix are taken for the trailer. They are
        // not the digest of what stands before them, so the checksum is what fails.
        EXPECT_EQ(decoded(Bytes(file.begin(), file.begin() + n)),
                  n < 32 ? "Serialization: OTF cache is truncated" : "Integrity: OTF cache checksum mismatch");
    }
}

TEST(OnTheFlyCacheFile, LoadRefusesALaneOtherThanOnTheFlyLast) {
    qelbin_test::ScratchDir dir;
    const OnTheFlyCacheHeader header = test_fixture::header();
    const std::filesystem::path path = dir / "state.otf";
    // The file is valid and carries the runtime's own identity, which leaves the lane as the only
    // thing to refuse.
    write_bytes(path, encode_on_the_fly_cache(header, test_fixture::body()));
    for (const auto lane :
         {engine::ExecutionLane::Compiled, engine::ExecutionLane::Eager, engine::ExecutionLane::Recurrence})
        EXPECT_EQ(outcome(load_on_the_fly_cache(runtime_of(header, lane), path)),
                  "Compatibility: load_cache() requires an on-the-fly runtime");
    // A broken file is refused for what it is, on any lane.
    write_bytes(path, Bytes(40, 7));
    // This load has two faults, a bad checksum and the wrong lane, and the message shows which is
    // found first. 40 bytes are enough to get past the length check.
    EXPECT_EQ(outcome(load_on_the_fly_cache(runtime_of(header, engine::ExecutionLane::Eager), path)),
              "Integrity: OTF cache checksum mismatch");
}

TEST(OnTheFlyCacheFile, LoadRefusesUnreadableAndOversizedFiles) {
    qelbin_test::ScratchDir dir;
    const engine::NativeRuntime runtime = runtime_of(test_fixture::header());
    EXPECT_EQ(outcome(load_on_the_fly_cache(runtime, dir / "absent")),
              "Serialization: OTF cache open failed: No such file or directory (os error 2)");
    // The explicit length of 10 keeps the NUL and the ".otf" behind it. Taken as a C string the
    // path would end at "state" and name another file.
    EXPECT_EQ(outcome(load_on_the_fly_cache(runtime, std::string("state\0.otf", 10))),
              "Serialization: OTF cache open failed: file name contained an unexpected NUL byte");
    // What is not a regular file is refused at the open, before a byte is
    // read. The FIFO has a writer held open here, so a blocking open would
    // return (and read it as empty) instead of hanging the test.
    const std::filesystem::path fifo = dir / "fifo.otf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The link's target does not exist. A load that followed the link would report error 2 for the
    // missing file, so error 40 shows that the link itself is refused.
    std::filesystem::create_symlink(dir / "absent", dir / "link.otf");
    // A directory and /dev/null can both be opened for reading, so their refusal has to come from
    // a look at the file type and not from the open call.
    const std::pair<std::filesystem::path, std::string> refused[] = {
        {fifo, "Serialization: OTF cache open failed: not a regular file"},
        {dir.path(), "Serialization: OTF cache open failed: not a regular file"},
        {"/dev/null", "Serialization: OTF cache open failed: not a regular file"},
        {dir / "link.otf", "Serialization: OTF cache open failed: Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& [path, message] : refused) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(outcome(load_on_the_fly_cache(runtime, path)), message);
    }
    ::close(writer);
    // A sparse file one byte over the limit is refused before it is read.
    const std::filesystem::path large = dir / "large.otf";
    write_bytes(large, {});
    // Resizing extends the file without writing its contents, so the test does not have to produce
    // 256 MiB of data. The limit is 2^28 = 268435456 bytes, and one more is the smallest size
    // refused.
    std::filesystem::resize_file(large, kMaxOnTheFlyCacheBytes + 1);
    EXPECT_EQ(outcome(load_on_the_fly_cache(runtime, large)),
              "Serialization: OTF cache of 268435457 bytes exceeds the 268435456-byte limit");
}

// The load opens the file once, never seeks, and decodes the bytes it
// verified: a file that changes after the read cannot be decoded unverified.
TEST(OnTheFlyCacheFile, LoadReadsTheFileOnceAndNeverRewinds) {
    qelbin_test::ScratchDir dir;
    const std::filesystem::path path = dir / "state.otf";
    const Bytes file = encode_on_the_fly_cache(test_fixture::header(), test_fixture::body());
    write_bytes(path, file);
    qelbin_ops::PosixOps ops = qelbin_ops::real_posix_ops();
    int opens = 0, seeks = 0;
    std::size_t read_bytes = 0;
    // The real calls are copied out before the members are replaced. A wrapper that went through
    // `ops` would call itself.
    const auto real_open = ops.open;
    const auto real_read = ops.read;
    ops.open = [&](const char* p, int flags, mode_t mode) {
        ++opens;
        return real_open(p, flags, mode);
    };
    // Repositioning is both counted and made to fail, so a load that relied on `lseek` or `pread`
    // would show up in the count and could not finish either.
    ops.lseek = [&](int, off_t, int) -> off_t {
        ++seeks;
        return -1;
    };
    ops.pread = [&](int, void*, std::size_t, off_t) -> ssize_t {
        ++seeks;
        return -1;
    };
    // Each read hands out at most 100 bytes, and after the first one the file
    // on disk is replaced by garbage with a valid trailer of its own.
    ops.read = [&](int fd, void* buffer, std::size_t length) {
        const ssize_t n = real_read(fd, buffer, std::min<std::size_t>(length, 100));
        // `read_bytes` is still 0 only during the first call, because it grows on the next line;
        // moving this check below that line would mean the swap never happens. The replacement is
        // exactly as long as the original (size - 32 filler bytes and a 32-byte trailer), so the
        // load still gets the number of bytes it expects.
        if (read_bytes == 0) write_bytes(path, resealed(Bytes(file.size() - 32, 9)));
        if (n > 0) read_bytes += static_cast<std::size_t>(n);
        return n;
    };
    const auto bytes = detail::read_on_the_fly_cache_file(ops, path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(seeks, 0);
    EXPECT_EQ(read_bytes, file.size());
    // The replacement shares the inode, so what was read is partly new: the
    // buffer fails its own checksum instead of being decoded.
    EXPECT_EQ(decoded(*bytes), "Integrity: OTF cache checksum mismatch");

    // A file that ends before its metadata said is a read failure.
    write_bytes(path, file);
    ops.read = [&](int fd, void* buffer, std::size_t length) {
        const ssize_t n = real_read(fd, buffer, std::min<std::size_t>(length, 10));
        // Here `read_bytes` counts calls and not bytes. The calls that find it at 0 to 3 pass on
        // up to 10 bytes each, and the fifth finds 4 and reports the end of the file, so the load
        // gets at most 40 bytes of a longer file.
        return n > 0 && read_bytes++ > 3 ? 0 : n;
    };
    // The counter still holds the total of the first load. Without the reset the first read would
    // already report the end.
    read_bytes = 0;
    EXPECT_EQ(outcome(detail::read_on_the_fly_cache_file(ops, path)),
              "Serialization: OTF cache body read failed: failed to fill whole buffer");
}

TEST(OnTheFlyCacheFile, SaveRefusesPathsThatNameNoFile) {
    qelbin_test::ScratchDir dir;
    const engine::NativeRuntime runtime = runtime_of(test_fixture::header());
    // None of these paths ends in a usable file name: the root and the empty path have none, ".."
    // and "." name directories, and appending "" leaves a trailing separator with nothing after
    // it.
    for (const std::filesystem::path& path :
         {std::filesystem::path("/"), std::filesystem::path(""), dir / "..", dir / "sub" / ".", dir.path() / ""}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(outcome(save_on_the_fly_cache(runtime, {}, path)),
                  "InvalidArgument: OTF cache path must name a file");
    }
    EXPECT_TRUE(dir.names().empty());
    // The save does not create a missing parent directory. The error comes from creating the
    // temporary file, before the destination is involved.
    EXPECT_EQ(outcome(save_on_the_fly_cache(runtime, {}, dir / "missing" / "state.otf")),
              "Serialization: OTF cache file creation failed: No such file or directory (os error 2)");
    EXPECT_TRUE(dir.names().empty());
}

// The one temporary name is tried once: when something already holds it the
// save fails and touches neither that file nor the destination.
TEST(OnTheFlyCacheFile, SaveTriesOneTemporaryName) {
    qelbin_test::ScratchDir dir;
    const engine::NativeRuntime runtime = runtime_of(test_fixture::header());
    const std::filesystem::path path = dir / "state.otf";
    write_bytes(path, {1, 2, 3});
    // This is the name that the next save will use, so no other save may run between this line and
    // the one under test.
    const std::filesystem::path taken = *detail::peek_temporary_path(path);
    // The temporary file has to be in the destination's own directory, since a rename cannot cross
    // file systems.
    EXPECT_EQ(taken.parent_path(), dir.path());
    EXPECT_TRUE(taken.filename().string().starts_with("state.otf.otf-tmp-" + std::to_string(::getpid()) + "-"));
    write_bytes(taken, {9});
    EXPECT_EQ(outcome(save_on_the_fly_cache(runtime, test_fixture::body(), path)),
              "Serialization: OTF cache file creation failed: File exists (os error 17)");
    EXPECT_EQ(qelbin_test::read_file(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(qelbin_test::read_file(taken), (Bytes{9}));
    // The next save takes the next name.
    EXPECT_EQ(outcome(save_on_the_fly_cache(runtime, test_fixture::body(), path)), "ok");
}

// The calls of a save in their order, and what each failure leaves behind.
TEST(OnTheFlyCacheFile, SaveSyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
    qelbin_test::ScratchDir dir;
    const std::filesystem::path path = dir / "state.otf";
    const Bytes file = encode_on_the_fly_cache(test_fixture::header(), test_fixture::body());
    const Bytes old_content{1, 2, 3};
    const qelbin_ops::PosixOps& real = qelbin_ops::real_posix_ops();

    struct Case {
        const char* label;
        std::string failing_call;  // the n-th call of this name fails ("write#2")
        std::string expected;
        // Whether the destination holds the new bytes afterwards. A failed directory sync comes
        // after the rename, so the save reports an error although the file has already been
        // replaced.
        bool replaced;
    };
    const Case cases[] = {
        {"body write", "write#1", "Serialization: OTF cache encoding failed: No space left on device (os error 28)",
         false},
        {"trailer write", "write#2",
         "Serialization: OTF cache checksum write failed: No space left on device (os error 28)", false},
        {"file sync", "fsync#1", "Serialization: OTF cache sync failed: Input/output error (os error 5)", false},
        {"rename", "rename#1", "Serialization: OTF cache file replacement failed: Permission denied (os error 13)",
         false},
        {"directory sync", "fsync#2", "", true},
        {"none", "", "ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts again from the old content, because a case that replaced the file would
        // otherwise hide whether the next one did.
        write_bytes(path, old_content);
        std::vector<std::string> calls;
        std::map<std::string, int> seen;
        qelbin_ops::PosixOps ops = real;
        // Logs the call and decides whether it is the one to fail. The count for a name starts at
        // 0 and is raised before the comparison, so "write#2" matches the second write. `errno` is
        // set as a failing system call would set it, and the wrappers then return -1 without
        // making the real call.
        const auto failing = [&](const std::string& name, int error) {
            calls.push_back(name);
            if (c.failing_call == name + "#" + std::to_string(++seen[name])) {
                errno = error;
                return true;
            }
            return false;
        };
        ops.open = [&](const char* p, int flags, mode_t mode) {
            // A save opens two things, the temporary file with O_CREAT and later the directory
            // without it. The flag keeps them apart in the log.
            calls.push_back((flags & O_CREAT) ? "create" : "open");
            return real.open(p, flags, mode);
        };
        ops.write = [&](int fd, const void* b, std::size_t n) -> ssize_t {
            return failing("write", ENOSPC) ? -1 : real.write(fd, b, n);
        };
        ops.fsync = [&](int fd) { return failing("fsync", EIO) ? -1 : real.fsync(fd); };
        ops.rename = [&](const char* from, const char* to) {
            return failing("rename", EACCES) ? -1 : real.rename(from, to);
        };
        ops.close = [&](int fd) {
            calls.push_back("close");
            return real.close(fd);
        };
        const std::string result = outcome(detail::write_on_the_fly_cache_file(ops, path, file));
        // An empty expectation stands for the directory sync, where only the start of the message
        // is compared.
        if (c.expected.empty())
            EXPECT_TRUE(result.starts_with("Serialization: OTF cache directory sync failed: ")) << result;
        else EXPECT_EQ(result, c.expected);
        EXPECT_EQ(qelbin_test::read_file(path), c.replaced ? file : old_content);
        // This holds for the failing cases too, so a save that gives up removes its temporary
        // file.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"state.otf"}));
        if (c.failing_call.empty()) {
            // The file is synced and closed before the rename, so the new name never refers to
            // data that has not been synced. The directory is opened and synced last, to make the
            // rename itself durable.
            EXPECT_EQ(calls, (std::vector<std::string>{"create", "write", "write", "fsync", "close", "rename", "open",
                                                       "fsync"}));
        }
    }
}

TEST(OnTheFlyCacheFile, RetentionBeyondOneOfEachIsRefused) {
    struct Case {
        const char* label;
        OnTheFlyCacheRetention retention;
        std::string expected;
    };
    // The values are, in order, the number of selections, the active selection, the number of LC
    // entries, the active LC entry and the number of families. With at most one entry retained the
    // only valid active index is 0, so index 1 is refused even where the number of entries is 1.
    const Case cases[] = {
        {"nothing", {}, "ok"},
        {"one of each", {1, 0, 1, 0, 1}, "ok"},
        {"two selections",
         {2, 0, 1, 0, 1},
         "Internal: OTF selection retention policy changed; update the cache format"},
        {"active selection 1",
         {1, 1, 1, 0, 1},
         "Internal: OTF selection retention policy changed; update the cache format"},
        {"two LC entries", {1, 0, 2, 0, 1}, "Internal: OTF retention policy changed; update the cache format"},
        {"active LC entry 1",
         {0, std::nullopt, 1, 1, 0},
         "Internal: OTF retention policy changed; update the cache format"},
        {"two families",
         {1, 0, 1, 0, 2},
         "Integrity: on-the-fly recurrence: OTF family retention policy changed; update the cache format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(check_on_the_fly_cache_retention(c.retention)), c.expected);
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_cache
