/*
 * Drives member specs through publication and the raw container writer, then checks the resulting
 * bytes, the returned summary and what is left in the directory. A typical test makes a
 * ScratchDir, builds specs from borrowed bytes, files or streams, publishes, and parses the file
 * again with its digests verified. Failure tests pass in a copy of the real POSIX table with one
 * call replaced, so the step that fails is chosen exactly. Temporary names come from a counter
 * shared by the whole process: a test that predicts one must peek the counter just before it
 * publishes. Specs are rebuilt for each run, because publication takes them over and a stream can
 * be read only once.
 */
#include "core/qelbin/qelbin_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qelbin/eager_section.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using Kind = CorvestaErrorKind;

// Spells the temporary name a publication is expected to use, so a test can occupy it or find it
// in an error message. With destination "c.qelbin", process 4711 and counter 5 it gives
// ".c.qelbin.4711.5.tmp". It must change together with the publisher's naming;
// TemporaryFileNameAndMode compares the two.
std::string temp_name(const std::string& destination_name, std::uint64_t counter) {
    return "." + destination_name + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp";
}

// Checks a published file against both the summary and the input. Members are compared by index,
// so the caller must pass them already sorted by path. An ASSERT that fails in here ends only this
// helper; the calling test goes on.
void expect_reads_back(const std::filesystem::path& file, const QelbinWriteSummary& summary,
                       const std::vector<MemberData>& sorted_members) {
    const Bytes image = read_file(file);
    EXPECT_EQ(summary.file_size, image.size());
    // Parsing the bytes read from disk, with member digests verified, keeps the check independent
    // of what the writer remembers: the summary is then compared with what a reader finds.
    const QelbinContainer c = parse_bytes(image, true).value();
    EXPECT_EQ(c.entries(), summary.entries);
    EXPECT_EQ(c.index_offset(), summary.index_offset);
    EXPECT_EQ(c.index_sha256(), summary.index_sha256);
    // This has to stop the helper on a mismatch, since the loop indexes the container's entries by
    // the positions in sorted_members.
    ASSERT_EQ(c.member_count(), sorted_members.size());
    for (std::size_t i = 0; i < sorted_members.size(); ++i) {
        SCOPED_TRACE(sorted_members[i].path);
        const QelbinMemberEntry& e = c.entries()[i];
        EXPECT_EQ(e.logical_path, sorted_members[i].path);
        EXPECT_EQ(e.member_kind, sorted_members[i].kind);
        const auto payload = c.member_payload(e.logical_path).value();
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), sorted_members[i].payload);
        // The digest is recomputed from the input payload, so an entry that agrees only with
        // wrongly written bytes still fails.
        EXPECT_EQ(e.payload_sha256, sha256(sorted_members[i].payload));
    }
}

// Combines three kinds of source (i % 3) with two member kinds (i % 2), which gives all six pairs
// within the eleven members. Empty payloads occur at i = 0 as borrowed bytes and at i = 8 as a
// stream.
TEST(QelbinPublication, RoundTripsEverySourceKindAndBoundaryLength) {
    ScratchDir dir;
    // Path lengths 7..17 straddle multiples of 8; payload lengths straddle 64.
    const std::size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 129, 0, 200, 3000};
    std::vector<MemberData> members;
    members.reserve(std::size(lengths));  // byte sources borrow these payloads
    std::vector<QelbinMemberSpec> specs;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        std::string path = std::string(3 + i, 'p') + ".bin";  // 7 + i bytes
        // This path sorts before the others, as 'd' comes before 'p', yet it is handed over
        // fourth. The specs are thus out of path order and the publisher has to sort them.
        if (i == 3) path = "dir/" + path;
        MemberData m{path, (i % 2) ? QelbinMemberKind::EagerRuntimeTable : QelbinMemberKind::ColorContraction,
                     pattern_bytes(lengths[i], static_cast<std::uint8_t>(i))};
        switch (i % 3) {
            case 0:
                // The span must refer to the copy kept in members: m dies at the end of this
                // iteration, while the spec reads its bytes only at publication.
                specs.push_back(
                    new_qelbin_member_spec(m.path, m.kind, std::span(members.emplace_back(m).payload)).value());
                break;
            case 1: {
                const auto source = dir / ("source-" + std::to_string(i));
                write_file(source, m.payload);
                // The file is written before the spec is made, and the payload is also kept in
                // members so that the result can be compared with it.
                specs.push_back(new_qelbin_file_member_spec(m.path, m.kind, source).value());
                members.push_back(m);
                break;
            }
            default:
                // ChunkedSource does not override declared_length, so the length shows only when a
                // read delivers nothing. Steps of 7 bytes also force many short reads: 63 bytes
                // take nine of them, 127 take nineteen.
                specs.push_back(
                    new_qelbin_stream_member_spec(m.path, m.kind, std::make_unique<ChunkedSource>(m.payload, 7))
                        .value());
                members.push_back(m);
        }
    }
    // The container lists its entries in byte order of their paths, and expect_reads_back compares
    // by index, so the expectation is sorted the same way.
    std::vector<MemberData> sorted = members;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.path < b.path; });
    const auto destination = dir / "round.qelbin";
    const QelbinWriteSummary summary = publish_qelbin_container(destination, std::move(specs)).value();
    expect_reads_back(destination, summary, sorted);
    // No digest of the whole file was asked for in the options, so the summary must leave it empty
    // instead of reporting some default value.
    EXPECT_FALSE(summary.file_sha256.has_value());
}

// The buffer size may change how many reads and writes are made, but never the container. The
// sizes run from a single byte to more than the largest payload, and the empty member in the
// middle checks that a payload without bytes passes at each of them.
TEST(QelbinPublication, BufferSizeDoesNotChangeTheBytes) {
    const std::vector<MemberData> members{{"a", QelbinMemberKind::NativeLibrary, pattern_bytes(1000, 1)},
                                          {"b/c", QelbinMemberKind::NativeLibrary, {}},
                                          {"d", QelbinMemberKind::NativeLibrary, pattern_bytes(65, 2)}};
    std::vector<QelbinMemberSpec> reference_specs = byte_specs(members);
    const Bytes reference = write_to_memory(reference_specs).value();
    for (const std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100000}}) {
        SCOPED_TRACE(buffer);
        std::vector<QelbinMemberSpec> specs = byte_specs(members);
        // The last member becomes a stream of 3-byte reads, so the source's pieces and the
        // buffer's size do not line up. Its bytes are those of the borrowed payload it replaces,
        // and the reference must still be matched.
        specs[2] = new_qelbin_stream_member_spec("d", QelbinMemberKind::NativeLibrary,
                                                 std::make_unique<ChunkedSource>(members[2].payload, 3))
                       .value();
        EXPECT_EQ(write_to_memory(specs, buffer).value(), reference);
    }
}

// Streams that declare their lengths are laid out first and hashed side by
// side in vector lanes, each piece written at its place; the container must
// be the one the borrowed-bytes road writes, byte for byte, and every digest
// the library's. Lengths straddle the padding's block boundaries (55, 56,
// 119, 120); the many mid-sized members fill the lanes, the long one is
// hashed alone; a small buffer sends every member through one digest at a
// time, and a stream's odd step splits its pieces.
TEST(QelbinPublication, DeclaredStreamsWriteTheBytesOfTheBorrowedRoad) {
    std::vector<std::size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 4096, 300000};
    // Adds 24 different lengths, from 30000 up to 30000 + 517 * 23 = 41891, so members hashed side
    // by side do not all end at the same point.
    for (std::size_t k = 0; k < 24; ++k) lengths.push_back(30000 + 517 * k);
    std::vector<MemberData> members;
    // 37 and 1000 share no factor, so the 35 names are distinct. They rise until i = 27
    // (m1999.bin), then wrap: i = 28 gives 1036 % 1000 = 36 and so m1036.bin. The specs are
    // therefore not handed over in path order.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        members.push_back({"m" + std::to_string(1000 + 37 * i % 1000) + ".bin", QelbinMemberKind::EagerRuntimeTable,
                           pattern_bytes(lengths[i], static_cast<std::uint8_t>(i))});
    std::vector<QelbinMemberSpec> borrowed = byte_specs(members);
    const Bytes expected = write_to_memory(borrowed).value();
    struct Road {
        const char* label;
        std::size_t buffer, step;
    };
    // A step of 4096 is a multiple of the 64-byte digest block, while 7 and 33 are not, so in the
    // last two roads pieces end inside a block and the remainder has to be carried into the next
    // one.
    for (const Road road : {Road{"lanes", kQelbinStreamingBufferSize, 4096},
                            Road{"odd steps", kQelbinStreamingBufferSize, 7}, Road{"one at a time", 100, 33}}) {
        SCOPED_TRACE(road.label);
        // Each road needs new sources, because a DeclaredSource only moves forward and would
        // deliver nothing on a second pass.
        std::vector<QelbinMemberSpec> specs;
        for (const MemberData& m : members)
            specs.push_back(
                new_qelbin_stream_member_spec(m.path, m.kind, std::make_unique<DeclaredSource>(m.payload, road.step))
                    .value());
        EXPECT_EQ(write_to_memory(specs, road.buffer).value(), expected);
    }
    // The same streams also go through a real publication, which checks the summary's offsets and
    // digests as well as the bytes.
    ScratchDir dir;
    std::vector<QelbinMemberSpec> specs;
    for (const MemberData& m : members)
        specs.push_back(
            new_qelbin_stream_member_spec(m.path, m.kind, std::make_unique<DeclaredSource>(m.payload, 4096)).value());
    std::vector<MemberData> sorted = members;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.path < b.path; });
    const auto destination = dir / "declared.qelbin";
    expect_reads_back(destination, publish_qelbin_container(destination, std::move(specs)).value(), sorted);
}

// Covers the smallest container, the published file's mode, and the canonical form and order of
// member paths.
TEST(QelbinPublication, EmptyContainerSortingAndMode) {
    ScratchDir dir;
    // The creation mask belongs to the whole process, so it is put back right after the call. 077
    // would strip the group and other bits from a mode given at creation; a mode set by fchmod is
    // not affected by it.
    const mode_t old_mask = ::umask(077);
    const QelbinWriteSummary empty = publish_qelbin_container(dir / "empty.qelbin", {}).value();
    ::umask(old_mask);
    // With no members the file is the 64-byte header, the 32-byte index header and the 64-byte
    // footer: 64 + 32 + 64 = 160. The index therefore starts right behind the header, at 64.
    EXPECT_EQ(empty.file_size, 160u);
    EXPECT_EQ(empty.index_offset, 64u);
    EXPECT_EQ(empty.format_version, 1);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "empty.qelbin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // whatever the creation mask

    const Bytes a = bytes_of("first"), b = bytes_of("second");
    std::vector<QelbinMemberSpec> specs;
    // The specs are given in reverse order, and "./a.bin" is not in canonical form. The summary
    // must show "a.bin" first, with the "./" gone.
    specs.push_back(new_qelbin_member_spec("b.bin", QelbinMemberKind::NativeLibrary, b).value());
    specs.push_back(new_qelbin_member_spec("./a.bin", QelbinMemberKind::TarnexApplication, a).value());
    const QelbinWriteSummary summary = publish_qelbin_container(dir / "sorted.qelbin", std::move(specs)).value();
    ASSERT_EQ(summary.entries.size(), 2u);
    EXPECT_EQ(summary.entries[0].logical_path, "a.bin");
    EXPECT_EQ(summary.entries[1].logical_path, "b.bin");
    // Payloads start on multiples of 64. "first" takes bytes 64 to 68, and zero bytes fill the
    // rest up to 128, where "second" begins.
    EXPECT_EQ(summary.entries[1].payload_offset, 128u);
    // Listing the directory also shows that no temporary file outlived the two publications.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"empty.qelbin", "sorted.qelbin"}));
}

// Bytes of a longer predecessor must not survive behind the new container, whether the file is
// replaced by publication or written over in place by the raw writer.
TEST(QelbinPublication, ReplacesAnExistingLongerFileWhole) {
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    // At 100000 bytes the old file is far longer than the new container, so any leftover tail
    // would show in the size and in the digest.
    write_file(destination, pattern_bytes(100000, 4));
    const Bytes payload = bytes_of("small");
    std::vector<QelbinMemberSpec> specs;
    specs.push_back(new_qelbin_member_spec("x", QelbinMemberKind::NativeLibrary, payload).value());
    const QelbinWriteSummary summary =
        publish_qelbin_container(destination, std::move(specs), {.hash_published_file = true}).value();
    const Bytes image = read_file(destination);
    EXPECT_EQ(image.size(), summary.file_size);
    // The digest from the summary is compared with one taken over the file as it is read back from
    // the directory.
    EXPECT_EQ(summary.file_sha256, sha256(image));
    EXPECT_TRUE(parse_bytes(image, true).has_value());

    // The raw writer truncates an output that held more before.
    const auto reused = dir / "reused";
    // The raw writer has to cut these 5000 bytes down to 288: 64 header, 5 payload bytes padded to
    // 64, 32 + 56 + 8 for the index and 64 for the footer.
    write_file(reused, pattern_bytes(5000, 5));
    OwnedFd fd(::open(reused.c_str(), O_RDWR | O_CLOEXEC));
    std::vector<QelbinMemberSpec> again;
    again.push_back(new_qelbin_member_spec("x", QelbinMemberKind::NativeLibrary, payload).value());
    ASSERT_TRUE(write_qelbin_container(fd.get(), again, 1024, compute_qelbin_index_size(again).value()).has_value());
    // Equality with the published image shows that publication adds nothing to the raw writer's
    // bytes, and that the 1024-byte buffer used here makes no difference.
    EXPECT_EQ(read_file(reused), image);
}

// Bad paths and destinations must be refused before the directory is touched. Each case checks the
// message, the directory's content and the temporary-name counter, which would give away even an
// attempt that was cleaned up.
TEST(QelbinPublication, InputErrorsComeBeforeAnyFileIsCreated) {
    ScratchDir dir;
    const Bytes p = bytes_of("p");
    struct Case {
        const char* label;
        std::filesystem::path destination;
        // Member paths in the order they are handed over, not sorted, so that the checks cannot
        // rely on the caller's order.
        std::vector<std::string> paths;
        Kind kind;
        std::string message;
    };
    // For a case collision the message names the member that comes later in byte order, not the
    // one given later: "X.bin" sorts before "x.bin", so "x.bin" is reported although it came
    // first. A duplicate is named by its canonical path, so "a//b" appears as "a/b".
    const Case cases[] = {
        {"duplicate",
         dir / "c.qelbin",
         {"a.bin", "b.bin", "a.bin"},
         Kind::InvalidArgument,
         "duplicate qelbin member path: a.bin"},
        {"same after canonical form",
         dir / "c.qelbin",
         {"a/b", "a//b"},
         Kind::InvalidArgument,
         "duplicate qelbin member path: a/b"},
        {"case-colliding",
         dir / "c.qelbin",
         {"x.bin", "X.bin"},
         Kind::InvalidArgument,
         "case-colliding qelbin member path: x.bin"},
        // "B" < "a" < "b": a neighbour comparison would miss this pair.
        {"case-colliding apart",
         dir / "c.qelbin",
         {"b", "a", "B"},
         Kind::InvalidArgument,
         "case-colliding qelbin member path: b"},
        {"missing directory",
         dir / "missing" / "c.qelbin",
         {"a"},
         Kind::InvalidArgument,
         "qelbin destination directory does not exist: " + (dir / "missing").string()},
        {"directory is a file",
         dir / "plain" / "c.qelbin",
         {"a"},
         Kind::InvalidArgument,
         "qelbin destination directory does not exist: " + (dir / "plain").string()},
        {"destination is ..", dir / "sub" / "..", {"a"}, Kind::InvalidArgument, "qelbin destination must name a file"},
        {"destination ends in /",
         dir / "sub" / "",
         {"a"},
         Kind::InvalidArgument,
         "qelbin destination must name a file"},
        // The system calls would stop at the NUL and publish "c.qelbin".
        {"destination holds a NUL",
         dir / std::string("c.qelbin\0.x", 11),
         {"a"},
         Kind::InvalidArgument,
         "qelbin destination path contains a NUL byte"},
    };
    // The cases above only spell paths. These two entries make them mean something: "plain" is a
    // file where a directory is needed, and "sub" exists, so its cases fail for want of a file
    // name and not for want of a directory.
    write_file(dir / "plain", p);
    std::filesystem::create_directory(dir / "sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<QelbinMemberSpec> specs;
        for (const auto& path : c.paths)
            specs.push_back(new_qelbin_member_spec(path, QelbinMemberKind::NativeLibrary, p).value());
        const std::uint64_t counter = qelbin_ops::peek_temp_name_counter();
        expect_failure(publish_qelbin_container(c.destination, std::move(specs)), c.kind, c.message);
        // Exactly the two fixtures remain, so neither a destination nor a temporary file was
        // created, not even for a moment that left a trace here.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"plain", "sub"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "sub"));
        EXPECT_EQ(qelbin_ops::peek_temp_name_counter(), counter);  // no temporary name was even tried
    }
    // These paths are refused when the spec is made, so they cannot reach a publication at all.
    // Both factories are tried, the one for bytes and the one for files.
    expect_failure(new_qelbin_member_spec("/abs", QelbinMemberKind::NativeLibrary, p), Kind::InvalidArgument,
                   "qelbin logical path must be relative");
    expect_failure(new_qelbin_file_member_spec("", QelbinMemberKind::NativeLibrary, dir / "plain"),
                   Kind::InvalidArgument, "qelbin logical path must be non-empty and contain no NUL");
}

// A bare file name has an empty parent path. The publisher must use "." in its place, both to
// create the file and to open the directory for its sync.
TEST(QelbinPublication, DestinationWithoutDirectoryIsPublishedInTheWorkingDirectory) {
    ScratchDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    qelbin_ops::PosixOps ops = real_ops_copy();
    std::vector<std::string> synced_opens;
    ops.open = [&](const char* path, int flags, mode_t mode) {
        // O_RDONLY is no bit of its own, so the access mode has to be masked out and compared. The
        // temporary file is opened for writing and there are no file members, which leaves the
        // directory as the only open recorded here.
        if ((flags & O_ACCMODE) == O_RDONLY) synced_opens.emplace_back(path);
        return ::open(path, flags, mode);
    };
    const auto result = qelbin_ops::publish_qelbin_container(ops, "here.qelbin", {}, {});
    // The working directory is restored before the ASSERT: a failing one would return early and
    // leave the whole process in a directory that ScratchDir is about to remove.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(dir.names(), (std::set<std::string>{"here.qelbin"}));
    // A single "." shows that the directory was opened once, under that name and not as an empty
    // path.
    EXPECT_EQ(synced_opens, (std::vector<std::string>{"."}));
}

// A name that is already taken makes the publisher move on to the next counter value, but only 128
// times. The test occupies exactly the names it will try.
TEST(QelbinPublication, GivesUpAfter128OccupiedTemporaryNames) {
    ScratchDir dir;
    const std::uint64_t next = qelbin_ops::peek_temp_name_counter();
    // The names run from next to next + 127. No other publication may happen in the process
    // between the peek and the call, or the occupied names would not be the ones tried.
    for (std::uint64_t k = 0; k < 128; ++k) write_file(dir / temp_name("c.qelbin", next + k), Bytes{});
    const auto destination = dir / "c.qelbin";
    expect_failure(publish_qelbin_container(destination, {}), Kind::Artifact,
                   "could not allocate a unique temporary qelbin path for " + destination.string());
    // Each refused name uses up one counter value, which is why the next publication starts behind
    // the occupied range and succeeds.
    EXPECT_EQ(qelbin_ops::peek_temp_name_counter(), next + 128);
    EXPECT_FALSE(std::filesystem::exists(destination));
    // The next name is free again.
    ASSERT_TRUE(publish_qelbin_container(destination, {}).has_value());
    // The 128 occupying files are still there, so the publisher does not remove files it did not
    // create; the published container is the 129th.
    EXPECT_EQ(dir.names().size(), 129u);
}

// Checks the name and mode of the temporary file on their own, by creating one without publishing
// it.
TEST(QelbinPublication, TemporaryFileNameAndMode) {
    ScratchDir dir;
    const std::uint64_t next = qelbin_ops::peek_temp_name_counter();
    // With an empty creation mask the mode is exactly the one asked for.
    const mode_t old_mask = ::umask(0);
    QelbinTemporaryFile temporary = create_unique_qelbin_temp_file(dir / "eager-runtime.qelbin", dir.path()).value();
    ::umask(old_mask);
    // This comparison backs the other tests that predict a name with temp_name: if the scheme
    // changes, it fails here first.
    EXPECT_EQ(temporary.path, dir / temp_name("eager-runtime.qelbin", next));
    struct stat st{};
    ASSERT_EQ(::fstat(temporary.file.get(), &st), 0);
    // While it is being written the file is open to its owner alone. The wider mode 0644 is set
    // only on the way to publication, as EmptyContainerSortingAndMode shows.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(::write(temporary.file.get(), "x", 1), 1);  // open for writing
}

// One step of the publication fails; the destination keeps its old content and
// no temporary file is left behind.
TEST(QelbinPublication, InjectedFailuresLeaveTheDestinationAsItWas) {
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    const Bytes old_content = bytes_of("the previous container");
    // Makes the sequence of write calls predictable: 1 header, 2 payload, 3 padding, 4 index, 5
    // footer, 6 the header again. The payload covers bytes 64 to 363, and 20 zero bytes bring the
    // index to 384. No padding is written before the payload, as 64 is already a multiple of 64.
    // Another length could shift the call numbers used below.
    const Bytes payload = pattern_bytes(300, 6);

    struct Case {
        const char* label;
        // Installs the fault; `next` is the temporary-name counter value the
        // publication will use.
        std::function<void(qelbin_ops::PosixOps&)> inject;
        // A function and not a string, because some messages contain the temporary path, which is
        // known only just before the case runs.
        std::function<std::string(const std::string& temp)> message;
        Kind kind = Kind::Artifact;
        // Set for faults that come after the rename, when the old content is already gone and a
        // complete new container is expected.
        bool destination_replaced = false;
    };
    // Builds a replacement that fails on the n-th call only: with n = 3, calls 1 and 2 reach the
    // real function, 3 fails, and 4 is real again. The count sits behind a shared pointer because
    // the lambda is not mutable and the table may hold a copy of it. Each injection builds a new
    // one, so it counts from zero.
    const auto nth = [](int n, auto failing, auto real) {
        return [=, count = std::make_shared<int>(0)](auto... args) {
            return ++*count == n ? failing(args...) : real(args...);
        };
    };
    const auto eio_write = [](int, const void*, std::size_t) -> ssize_t {
        // errno must be set along with the -1, since the expected message is built from its text.
        errno = EIO;
        return -1;
    };
    const auto real_write = [](int fd, const void* b, std::size_t n) { return ::write(fd, b, n); };
    // The n-th position query (lseek SEEK_CUR) fails: 1 padding before the
    // payload, 2 member offset, 3 padding before the index, 4 index offset,
    // 5 index end, 6 file size.
    const auto failing_position = [](int n) {
        return [n, count = std::make_shared<int>(0)](int fd, off_t offset, int whence) -> off_t {
            // Only position queries are counted. Seeks that move the position pass through
            // uncounted, so n keeps its meaning if a seek to a fixed place is added.
            if (whence == SEEK_CUR && ++*count == n) {
                errno = EBADF;
                return -1;
            }
            return ::lseek(fd, offset, whence);
        };
    };
    // The n-th position query reports `value` instead of the real position.
    const auto wrong_position = [](int n, off_t value) {
        return [n, value, count = std::make_shared<int>(0)](int fd, off_t offset, int whence) -> off_t {
            // Here the call succeeds but lies, so errno plays no part; what is tested is the
            // writer's own check of the value.
            if (whence == SEEK_CUR && ++*count == n) return value;
            return ::lseek(fd, offset, whence);
        };
    };
    const auto dest = destination.string();
    const auto dir_text = dir.path().string();
    const Case cases[] = {
        {"cannot create",
         [](auto& ops) {
             ops.open = [](const char* path, int flags, mode_t mode) {
                 // Only creation fails. EACCES differs from a name that is taken: the publisher
                 // has to stop at the first name, which is why the message carries the very name
                 // predicted before the call.
                 if (flags & O_CREAT) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::open(path, flags, mode);
             };
         },
         [](const std::string& temp) {
             return "could not create temporary qelbin container " + temp + ": " + os_error(EACCES);
         }},
        {"header write error", [&](auto& ops) { ops.write = nth(1, eio_write, real_write); },
         [](const std::string&) { return "short write while writing qelbin header: " + os_error(EIO); }},
        {"payload write error", [&](auto& ops) { ops.write = nth(2, eio_write, real_write); },
         [](const std::string&) { return "short write while writing qelbin member payload: " + os_error(EIO); }},
        {"zero-length write",
         [&](auto& ops) { ops.write = nth(2, [](int, const void*, std::size_t) -> ssize_t { return 0; }, real_write); },
         [](const std::string&) {
             // A write that returns 0 sets no errno, so the message has a fixed text. Treating 0
             // as progress would repeat the same write forever.
             return "short write while writing qelbin member payload: failed to write whole buffer";
         }},
        {"padding write error",
         [&](auto& ops) { ops.write = nth(3, eio_write, real_write); },  // 300-byte payload, 20 zero bytes
         [](const std::string&) { return "short write while writing qelbin payload padding: " + os_error(EIO); }},
        {"index write error",
         [&](auto& ops) { ops.write = nth(4, eio_write, real_write); },  // header, payload, padding, index
         [](const std::string&) { return "short write while writing qelbin index: " + os_error(EIO); }},
        {"seek error",
         [](auto& ops) {
             // Every seek and query fails here, so the message belongs to the first use of lseek,
             // the seek that comes before anything else.
             ops.lseek = [](int, off_t, int) -> off_t {
                 errno = ESPIPE;
                 return -1;
             };
         },
         [](const std::string&) { return "could not seek qelbin output: " + os_error(ESPIPE); }},
        {"position error",
         [](auto& ops) {
             ops.lseek = [](int fd, off_t o, int w) -> off_t {
                 // Seeks to a place still work, which lets the writer get as far as its first
                 // position query, the one for the padding before the payload.
                 if (w == SEEK_CUR) {
                     errno = EBADF;
                     return -1;
                 }
                 return ::lseek(fd, o, w);
             };
         },
         [](const std::string&) { return "could not read qelbin output position: " + os_error(EBADF); }},
        {"member offset error", [&](auto& ops) { ops.lseek = failing_position(2); },
         [](const std::string&) { return "could not read qelbin member offset: " + os_error(EBADF); }},
        {"index offset error", [&](auto& ops) { ops.lseek = failing_position(4); },
         [](const std::string&) { return "could not read qelbin index offset: " + os_error(EBADF); }},
        {"index end error", [&](auto& ops) { ops.lseek = failing_position(5); },
         [](const std::string&) { return "could not read qelbin index end: " + os_error(EBADF); }},
        {"index end before index offset", [&](auto& ops) { ops.lseek = wrong_position(5, 0); },
         [](const std::string&) { return std::string("qelbin index position underflow"); }},
        {"file size error", [&](auto& ops) { ops.lseek = failing_position(6); },
         [](const std::string&) { return "could not read qelbin file size: " + os_error(EBADF); }},
        {"footer write error", [&](auto& ops) { ops.write = nth(5, eio_write, real_write); },
         [](const std::string&) { return "short write while writing qelbin footer: " + os_error(EIO); }},
        {"final header write error", [&](auto& ops) { ops.write = nth(6, eio_write, real_write); },
         [](const std::string&) { return "short write while writing qelbin header: " + os_error(EIO); }},
        {"truncate error",
         [](auto& ops) {
             ops.ftruncate = [](int, off_t) {
                 errno = EFBIG;
                 return -1;
             };
         },
         [](const std::string&) { return "could not truncate qelbin output: " + os_error(EFBIG); }},
        {"permission error",
         [](auto& ops) {
             ops.fchmod = [](int, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         [](const std::string& temp) { return "could not set permissions on " + temp + ": " + os_error(EPERM); }},
        {"file sync error",
         [](auto& ops) {
             // Every sync fails, so the publication stops at the temporary file's, which comes
             // before the rename, and the old container stays.
             ops.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         [](const std::string& temp) { return "could not sync " + temp + ": " + os_error(EIO); }},
        {"hash read error",
         [](auto& ops) {
             // The whole-file digest is taken by reading the finished file back with pread. This
             // happens before the rename, so a failure still leaves the old container. The step is
             // reached only because the loop below asks for hash_published_file.
             ops.pread = [](int, void*, std::size_t, off_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         [=](const std::string&) { return "could not hash qelbin container " + dest + ": " + os_error(EIO); }},
        {"rename error",
         [](auto& ops) {
             ops.rename = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         [=](const std::string&) {
             return "could not atomically publish qelbin container " + dest + ": " + os_error(EXDEV);
         }},
        // After the rename the new container is complete and in place; what
        // failed is its durability, which is reported, not hidden.
        {"directory sync error",
         [&](auto& ops) {
             // The first sync is that of the temporary file and must succeed for the rename to
             // happen; the second is that of the directory.
             ops.fsync = nth(
                 2,
                 [](int) {
                     errno = EIO;
                     return -1;
                 },
                 [](int fd) { return ::fsync(fd); });
         },
         [=](const std::string&) {
             return "could not durably publish qelbin container " + dest + ": could not sync " + dir_text + ": " +
                    os_error(EIO);
         },
         Kind::Artifact, true},
        {"directory open error",
         [](auto& ops) {
             ops.open = [](const char* path, int flags, mode_t mode) {
                 // The only member is made of borrowed bytes, so the one read-only open is that of
                 // the directory after the rename. Creating the temporary file, which needs write
                 // access, still works.
                 if ((flags & O_ACCMODE) == O_RDONLY) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::open(path, flags, mode);
             };
         },
         [=](const std::string&) {
             return "could not durably publish qelbin container " + dest + ": could not open " + dir_text + ": " +
                    os_error(EACCES);
         },
         Kind::Artifact, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A case marked as replaced leaves a new container behind, so the old content is written
        // anew before each one.
        write_file(destination, old_content);
        qelbin_ops::PosixOps ops = real_ops_copy();
        c.inject(ops);
        std::vector<QelbinMemberSpec> specs;
        specs.push_back(new_qelbin_member_spec("m.bin", QelbinMemberKind::NativeLibrary, payload).value());
        // The name has to be worked out before the call, which advances the counter.
        const std::string temp = (dir / temp_name("c.qelbin", qelbin_ops::peek_temp_name_counter())).string();
        const auto result =
            qelbin_ops::publish_qelbin_container(ops, destination, std::move(specs), {.hash_published_file = true});
        expect_failure(result, c.kind, c.message(temp));
        // Holds for both outcomes: before the rename the temporary file was removed, after it the
        // file has become the destination.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"c.qelbin"}));
        const Bytes now = read_file(destination);
        if (c.destination_replaced) {
            // A replaced destination must hold a whole container with matching digests, not merely
            // something other than the old bytes.
            const QelbinContainer container = parse_bytes(now, true).value();
            EXPECT_EQ(container.member_count(), 1u);
        } else {
            EXPECT_EQ(now, old_content);
        }
    }
}

// The sources fail while the container is being written or laid out. There is no destination
// beforehand, so afterwards the directory must hold the two fixtures and nothing else.
TEST(QelbinPublication, SourceFailuresRemoveTheTemporaryFile) {
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    std::filesystem::create_directory(dir / "a-directory");
    write_file(dir / "source", pattern_bytes(10));
    struct Case {
        const char* label;
        std::function<QelbinMemberSpec()> spec;
        std::function<void(qelbin_ops::PosixOps&)> inject;
        Kind kind;
        std::string message;
    };
    // Returns a factory, so each spec is made inside the loop. Making one for a directory or for a
    // path that does not exist succeeds; the source is looked at only during publication, which is
    // where the error must appear.
    const auto file_spec = [&](std::filesystem::path p) {
        return [=] { return new_qelbin_file_member_spec("f.bin", QelbinMemberKind::NativeLibrary, p).value(); };
    };
    const auto no_fault = [](qelbin_ops::PosixOps&) {};
    // The two numbers set what the stream delivers against what it promises: (30, 40) ends early,
    // (30, 20) runs over, and (30, 30) keeps its word so that only the injected write fault can
    // fail.
    const auto declared_spec = [](std::size_t delivered, std::uint64_t declared) {
        return [=] {
            return new_qelbin_stream_member_spec(
                       "d.bin", QelbinMemberKind::NativeLibrary,
                       std::make_unique<DeclaredSource>(pattern_bytes(delivered), 7, declared))
                .value();
        };
    };
    const Case cases[] = {
        {"source is a directory", file_spec(dir / "a-directory"), no_fault, Kind::InvalidArgument,
         "qelbin member source is not a file: " + (dir / "a-directory").string()},
        {"source missing", file_spec(dir / "nothing"), no_fault, Kind::InvalidArgument,
         "qelbin member source is not a file: " + (dir / "nothing").string()},
        // Cut at its NUL the path would name the existing "source".
        {"source path holds a NUL", file_spec(dir / std::string("source\0.x", 9)), no_fault, Kind::InvalidArgument,
         "qelbin member source path contains a NUL byte"},
        {"source cannot be opened", file_spec(dir / "source"),
         [](auto& ops) {
             ops.open = [](const char* path, int flags, mode_t mode) {
                 // The temporary file can still be created, since it is opened for writing; only
                 // the read-only open of the source is refused.
                 if ((flags & O_ACCMODE) == O_RDONLY) {
                     errno = EACCES;
                     return -1;
                 }
                 return ::open(path, flags, mode);
             };
         },
         Kind::Artifact, "could not open qelbin member source " + (dir / "source").string() + ": " + os_error(EACCES)},
        {"source read error", file_spec(dir / "source"),
         [](auto& ops) {
             ops.read = [](int, void*, std::size_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         Kind::Artifact, "could not read qelbin member f.bin: " + os_error(EIO)},
        {"stream error",
         [] {
             return new_qelbin_stream_member_spec("s.bin", QelbinMemberKind::NativeLibrary,
                                                  std::make_unique<FailingSource>())
                 .value();
         },
         no_fault, Kind::Artifact, "could not read qelbin member s.bin: source broke"},
        {"section shorter than declared",
         [] {
             // The header promises 40 payload bytes and the inner source has 30.
             // EagerSectionReader finds the shortfall itself, and the writer puts the member's
             // path in front of its message.
             auto inner = std::make_unique<ChunkedSource>(pattern_bytes(30), 1000);
             auto reader = std::make_unique<EagerSectionReader>(
                 EagerRuntimeSectionHeader::make(EagerRuntimeSectionKind::Metadata, 1, 40), std::move(inner));
             return new_qelbin_stream_member_spec("e.bin", QelbinMemberKind::EagerRuntimeTable, std::move(reader))
                 .value();
         },
         no_fault, Kind::Artifact,
         "could not read qelbin member e.bin: eager section payload ended before its declared length"},
        // A stream that declares its length is written where the layout put
        // it: one that breaks the length would overlap its neighbour or
        // leave a gap.
        {"stream ends before its declared length", declared_spec(30, 40), no_fault, Kind::Artifact,
         "could not read qelbin member d.bin: the stream ended before its declared length"},
        {"stream runs past its declared length", declared_spec(30, 20), no_fault, Kind::Artifact,
         "could not read qelbin member d.bin: the stream runs past its declared length"},
        {"declared stream write error", declared_spec(30, 30),
         [](auto& ops) {
             // Streams with a declared length are written at their places with pwrite. The
             // ordinary write stays real, so this fault hits the payload and not the header.
             ops.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t {
                 errno = EIO;
                 return -1;
             };
         },
         Kind::Artifact, "short write while writing qelbin member payload: " + os_error(EIO)},
        {"declared stream zero-length write", declared_spec(30, 30),
         [](auto& ops) { ops.pwrite = [](int, const void*, std::size_t, off_t) -> ssize_t { return 0; }; },
         Kind::Artifact, "short write while writing qelbin member payload: failed to write whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qelbin_ops::PosixOps ops = real_ops_copy();
        c.inject(ops);
        std::vector<QelbinMemberSpec> specs;
        specs.push_back(c.spec());
        expect_failure(qelbin_ops::publish_qelbin_container(ops, destination, std::move(specs), {}), c.kind, c.message);
        // Checked after every case, so a temporary file left by one of them is reported under that
        // case's label.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"a-directory", "source"}));
    }
}

// A payload's write-out is started over its own bytes in the file each
// time kQelbinWritebackBytes more are written (a small member never asks);
// the start is a hint, so a refused one changes neither the outcome nor a
// byte of the container.
TEST(QelbinPublication, BigPayloadsStartTheirWriteOutWhileTheyAreWritten) {
    ScratchDir dir;
    const Bytes small = pattern_bytes(100, 3);
    // Two full stretches and a remainder: the write-out is asked for after each full stretch, and
    // the last 12345 bytes are too few to ask again.
    const Bytes big = pattern_bytes(2 * kQelbinWritebackBytes + 12345, 9);
    // Borrowed bytes, or streams that declare their lengths (written piece
    // by piece at their places while the lanes hash them).
    const auto specs = [&](bool declared) {
        // Called once per run, as the specs are used up. They borrow or copy from small and big,
        // which outlive every publication in the test.
        std::vector<QelbinMemberSpec> out;
        for (const auto& [path, bytes] : {std::pair{"a.bin", &small}, std::pair{"b.bin", &big}})
            out.push_back(declared ? new_qelbin_stream_member_spec(path, QelbinMemberKind::NativeLibrary,
                                                                   std::make_unique<DeclaredSource>(*bytes, 4096))
                                         .value()
                                   : new_qelbin_member_spec(path, QelbinMemberKind::NativeLibrary, *bytes).value());
        return out;
    };
    std::vector<QelbinMemberSpec> same = specs(false);
    const Bytes expected = write_to_memory(same).value();
    // Three runs: borrowed bytes with the hint accepted and refused, then declared streams with it
    // accepted. All must give the same file and the same two requests.
    for (const auto& [declared, refused] : {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}}) {
        SCOPED_TRACE(std::string(declared ? "declared streams, " : "borrowed bytes, ") +
                     (refused ? "refused" : "accepted"));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> started;
        qelbin_ops::PosixOps ops = real_ops_copy();
        // The real function is copied out first; calling through ops inside the hook would call
        // the hook itself.
        const auto real = ops.start_writeback;
        ops.start_writeback = [&](int fd, off_t offset, off_t length) {
            // Recorded before the outcome is decided, so refused requests are listed too. That
            // shows a refusal of the first does not stop the second from being made.
            started.emplace_back(offset, length);
            if (!refused) return real(fd, offset, length);
            errno = ESPIPE;
            return -1;
        };
        const auto destination =
            dir / (std::string(declared ? "declared-" : "") + (refused ? "refused.qelbin" : "accepted.qelbin"));
        const auto summary = qelbin_ops::publish_qelbin_container(ops, destination, specs(declared), {});
        ASSERT_TRUE(summary.has_value()) << summary.error().message;
        EXPECT_EQ(read_file(destination), expected);
        ASSERT_EQ(summary->entries.size(), 2u);
        // The small member takes bytes 64 to 163, so the big one starts at the next multiple of
        // 64, which is 192. The two requests then begin at 192 and at 192 + kQelbinWritebackBytes.
        const std::uint64_t at = summary->entries[1].payload_offset;
        EXPECT_EQ(started, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                               {at, kQelbinWritebackBytes}, {at + kQelbinWritebackBytes, kQelbinWritebackBytes}}));
    }
}

// Another publisher may replace the destination right after our rename; the
// digest we report must still be that of the bytes we published.
TEST(QelbinPublication, ReportedDigestBelongsToThePublishedBytes) {
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    qelbin_ops::PosixOps ops = real_ops_copy();
    ops.rename = [](const char* from, const char* to) {
        // The result of the real rename is kept and returned, so the publisher sees a success
        // although the destination is overwritten before it regains control.
        const int r = ::rename(from, to);
        std::ofstream(to, std::ios::binary | std::ios::trunc) << "a concurrent publisher's file";
        return r;
    };
    std::vector<QelbinMemberSpec> specs;
    const Bytes payload = pattern_bytes(5000, 8);
    specs.push_back(new_qelbin_member_spec("m.bin", QelbinMemberKind::NativeLibrary, payload).value());
    std::vector<QelbinMemberSpec> same;
    same.push_back(new_qelbin_member_spec("m.bin", QelbinMemberKind::NativeLibrary, payload).value());
    // A second spec of the same payload, written to memory, gives the expected bytes without going
    // near the destination.
    const Bytes expected = write_to_memory(same).value();
    const QelbinWriteSummary summary =
        qelbin_ops::publish_qelbin_container(ops, destination, std::move(specs), {.hash_published_file = true}).value();
    EXPECT_EQ(summary.file_sha256, sha256(expected));
    // Confirms that the overwrite took place; without it the check above would pass even if the
    // digest were read from the destination.
    EXPECT_NE(summary.file_sha256, sha256(read_file(destination)));
}

// The caller's work runs while the temporary file is synced, on another
// thread than the sync, and before anything is published: its failure, or
// the sync's, leaves the destination as it was (the work's failure first).
TEST(QelbinPublication, WorkBesideTheSyncRunsBeforePublicationAndCanStopIt) {
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    const Bytes old_content = bytes_of("the previous container");
    const Bytes payload = pattern_bytes(3000, 9);
    struct Case {
        const char* label;
        bool sync_fails, work_fails;
        // Only the start of the message, because a failed sync goes on with the path of the
        // temporary file.
        const char* message;  // nullptr: published
    };
    const Case cases[] = {
        {"both succeed", false, false, nullptr},
        {"work fails", false, true, "the caller's work failed"},
        {"sync fails", true, false, "could not sync "},
        {"both fail: the work's failure first", true, true, "the caller's work failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(destination, old_content);
        // The count and the flag are atomic because the sync sets them on one thread while the
        // work reads the flag on another.
        std::atomic<int> syncs{0};
        std::atomic<bool> syncing{false};
        qelbin_ops::PosixOps ops = real_ops_copy();
        ops.fsync = [&, fails = c.sync_fails](int fd) {
            if (syncs.fetch_add(1) == 0) {  // the temporary file's sync, not the directory's
                // Set before the injected failure, so the waiting work is released at once in the
                // cases where the sync fails as well.
                syncing = true;
                if (fails) {
                    errno = EIO;
                    return -1;
                }
            }
            return ::fsync(fd);
        };
        // Plain variables are enough: the work is expected on the calling thread, which is also
        // the one that reads them afterwards.
        bool overlapped = false, published_before = true;
        std::thread::id work_thread;
        QelbinPublishOptions options;
        options.while_syncing = [&]() -> Status {
            // Waits (a bounded time) for the sync to have started: it has
            // only if the two run at once.
            for (int k = 0; k < 5000 && !syncing; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            overlapped = syncing;
            work_thread = std::this_thread::get_id();
            // The destination must still hold the old content while the work runs, or the work
            // could no longer stop the publication.
            published_before = read_file(destination) != old_content;
            if (c.work_fails) return fail_internal("the caller's work failed");
            return {};
        };
        std::vector<QelbinMemberSpec> specs;
        specs.push_back(new_qelbin_member_spec("m.bin", QelbinMemberKind::NativeLibrary, payload).value());
        const auto result = qelbin_ops::publish_qelbin_container(ops, destination, std::move(specs), options);
        EXPECT_TRUE(overlapped);
        // Together with the overlap this shows which side gets the other thread: the work stays on
        // the caller's, and the sync runs elsewhere.
        EXPECT_EQ(work_thread, std::this_thread::get_id());
        EXPECT_FALSE(published_before);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"c.qelbin"}));
        if (c.message == nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            expect_reads_back(destination, *result, {{"m.bin", QelbinMemberKind::NativeLibrary, payload}});
        } else {
            ASSERT_FALSE(result.has_value());
            // rfind with position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(result.error().message.rfind(c.message, 0), 0u) << result.error().message;
            EXPECT_EQ(read_file(destination), old_content);
        }
    }
    // An exception from the work is passed on once the sync is over, the
    // temporary file removed.
    write_file(destination, old_content);
    QelbinPublishOptions throwing;
    // Throws at once, without waiting for the sync, so the publisher has to deal with the
    // exception while the sync may still be running.
    throwing.while_syncing = []() -> Status { throw std::runtime_error("the caller's work threw"); };
    std::vector<QelbinMemberSpec> specs;
    specs.push_back(new_qelbin_member_spec("m.bin", QelbinMemberKind::NativeLibrary, payload).value());
    EXPECT_THROW((void)qelbin_ops::publish_qelbin_container(real_ops_copy(), destination, std::move(specs), throwing),
                 std::runtime_error);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"c.qelbin"}));
    EXPECT_EQ(read_file(destination), old_content);
}

// A caller's message read through its reader, each piece where the last one
// ended (a read anywhere else fails the call).
QelbinBesideMessage message_over(const std::string& text, std::vector<std::string>& faults) {
    // The expected offset is shared between copies of the reader, so the order is checked across
    // them all. A message can be read through only once; each publication needs a new one.
    auto next = std::make_shared<std::uint64_t>(0);
    // The text and the list of faults are held by reference and must outlive the message. The
    // message's index, the reader's first argument, is not used.
    return QelbinBesideMessage{
        .length = text.size(),
        .read = [&text, &faults, next](std::size_t, std::uint64_t offset, std::span<std::uint8_t> into) -> Status {
            if (offset != *next || offset + into.size() > text.size()) {
                // The offset is kept besides failing the call, so the test can show where the
                // order broke.
                faults.push_back("read at " + std::to_string(offset));
                return fail_internal("beside message read out of order");
            }
            std::copy_n(text.data() + offset, into.size(), into.data());
            *next += into.size();
            return {};
        }};
}

TEST(QelbinPublication, MessagesHashedBesideThePayloadsHaveTheirPublishedDigests) {
    // FIPS 180-2's examples, and the empty message, beside payloads shorter
    // and longer than they are.
    const std::string million(1000000, 'a');
    // The third text has 56 bytes. Padding adds at least one byte and an 8-byte length, 65 in all,
    // which no longer fits one 64-byte block: hence the second.
    const std::string abc = "abc", two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", empty;
    // Pointers to the strings, not copies, since message_over keeps a reference to the text it is
    // given.
    const std::vector<std::pair<const std::string*, std::string_view>> messages = {
        {&abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {&empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {&two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // Sizes from nothing to 2.5 million bytes, so some messages outlast the payloads and some end
    // first. Path order is not size order: "m2500000.bin" sorts before "m70000.bin".
    std::vector<MemberData> members;
    for (std::size_t length : {std::size_t{0}, std::size_t{100}, std::size_t{70000}, std::size_t{2500000}})
        members.push_back({"m" + std::to_string(length) + ".bin", QelbinMemberKind::EagerRuntimeTable,
                           pattern_bytes(length, static_cast<std::uint8_t>(length % 251))});
    // In path order, the order a publication writes them in.
    std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.path < b.path; });
    std::vector<QelbinMemberSpec> plain = byte_specs(members);
    const Bytes expected = write_to_memory(plain).value();
    ScratchDir dir;
    const auto destination = dir / "c.qelbin";
    for (const bool lanes : {true, false}) {
        SCOPED_TRACE(lanes ? "payloads in lanes" : "payloads in turn");
        std::vector<std::string> faults;
        std::vector<QelbinBesideMessage> beside;
        // Built anew in each round, because the readers of the previous one already stand at their
        // ends.
        for (const auto& [text, digest] : messages) beside.push_back(message_over(*text, faults));
        std::vector<QelbinMemberSpec> specs;
        for (const MemberData& m : members)
            specs.push_back(
                lanes ? new_qelbin_stream_member_spec(m.path, m.kind, std::make_unique<DeclaredSource>(m.payload, 4096))
                            .value()
                      : new_qelbin_member_spec(m.path, m.kind, m.payload).value());
        std::vector<std::string> verified;
        QelbinPublishOptions options;
        options.hash_beside = beside;
        // The digests of the messages must already be in the summary when this check runs, before
        // publication, so that a caller can still refuse on the strength of them.
        options.verify_before_publish = [&](const QelbinWriteSummary& summary) -> Status {
            for (const Sha256Digest& d : summary.beside_sha256) verified.push_back(to_hex(d));
            return {};
        };
        const QelbinWriteSummary summary = publish_qelbin_container(destination, std::move(specs), options).value();
        // The streamed part is evaluated only when the check fails, which is when there is a first
        // fault to show.
        EXPECT_TRUE(faults.empty()) << faults.front();
        ASSERT_EQ(summary.beside_sha256.size(), messages.size());
        for (std::size_t k = 0; k < messages.size(); ++k) {
            EXPECT_EQ(to_hex(summary.beside_sha256[k]), messages[k].second) << k;
            // Uses at() so that a check that never ran, leaving verified empty, raises an
            // exception instead of reading past the end.
            EXPECT_EQ(verified.at(k), messages[k].second) << k;
        }
        // The messages are written nowhere: the file is the one without them.
        EXPECT_EQ(read_file(destination), expected);
    }
    // A reader's failure fails the publication and leaves the destination as it was.
    write_file(destination, bytes_of("the previous container"));
    // The length must not be zero, or the reader might have nothing to deliver and its failure
    // would never come up.
    const QelbinBesideMessage broken{.length = 5000, .read = [](std::size_t, std::uint64_t, std::span<std::uint8_t>) {
                                         return Status(fail_internal("the caller's message broke"));
                                     }};
    std::vector<QelbinMemberSpec> specs;
    for (const MemberData& m : members)
        specs.push_back(
            new_qelbin_stream_member_spec(m.path, m.kind, std::make_unique<DeclaredSource>(m.payload, 4096)).value());
    QelbinPublishOptions options;
    options.hash_beside = std::span(&broken, 1);
    // The caller's error arrives unchanged in kind and text, unlike a member source's, which gets
    // the member's path put in front.
    expect_failure(publish_qelbin_container(destination, std::move(specs), options), Kind::Internal,
                   "the caller's message broke");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"c.qelbin"}));
    EXPECT_EQ(read_file(destination), bytes_of("the previous container"));
}

TEST(QelbinWriter, PreflightSizeMustMatchTheWrittenIndex) {
    std::vector<QelbinMemberSpec> specs = byte_specs({{"abc", QelbinMemberKind::NativeLibrary, {}}});
    // The 32-byte index header, 56 fixed bytes for the entry, and the path "abc" filled from 3
    // bytes to 8, which makes 96.
    EXPECT_EQ(compute_qelbin_index_size(specs).value(), 32u + 56u + 8u);
    OwnedFd fd(::memfd_create("preflight", MFD_CLOEXEC));
    // 91 is the size one gets by forgetting the 5 fill bytes behind the path. The writer compares
    // the size it was given with what it has written and refuses the difference.
    expect_failure(write_qelbin_container(fd.get(), specs, 64, 32 + 56 + 3), Kind::Integrity,
                   "qelbin index size disagrees with preflight");
    // With no members an index size of 32 is right, so the buffer size of zero is the only thing
    // wrong. A zero buffer could never move a payload forward.
    std::vector<QelbinMemberSpec> none;
    expect_failure(write_qelbin_container(fd.get(), none, 0, 32), Kind::InvalidArgument,
                   "qelbin streaming buffer size must be positive");
}

}  // namespace
}  // namespace corvesta
