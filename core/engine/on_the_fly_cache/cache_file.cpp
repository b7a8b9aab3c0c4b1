/*
 * Turns an on-the-fly cache body into one checksummed byte stream and back, and moves that stream
 * to and from disk. A save builds the header from the runtime, encodes header and body into one
 * buffer, appends the digest and hands the buffer to the file writer. A load runs the other way:
 * it reads the whole file, checks the digest, decodes the header, compares it with the runtime's
 * own and only then decodes the body. The encoder and the decoders must keep the same field order,
 * since the stream holds no field names. Failures come back as results carrying an error category
 * and a text; concurrent saves share only the counter of temporary names.
 */
#include "core/engine/on_the_fly_cache/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/qelbin/owned_fd.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly_cache {

namespace {

// The process-wide counter of temporary names; with the process id it keeps
// the names of concurrent saves into one directory apart.
std::atomic<std::uint64_t> temporary_name_counter{0};

// Both the save and the load refuse such a path themselves, because the system calls take
// `c_str()` and would stop at the first NUL, acting on a shorter name.
constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// The phrase names the step that failed and the text says why: "sync failed" with an OS message
// gives "OTF cache sync failed: <message>". Callers that need another category than Serialization
// do not go through here.
CorvestaError cache_error(std::string_view phrase, std::string_view text) {
    return CorvestaError::serialization(fmt::format("OTF cache {}: {}", phrase, text));
}
CorvestaError decoding_failed(std::string_view fault) { return cache_error("decoding failed", fault); }

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Repeats a call for as long as it returns a negative value with errno EINTR, and passes on any
// other result. On failure errno is still that of the last call, so callers read it before doing
// anything else.
template <class F>
auto retry_interrupted(F&& call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// The temporary file sits in the destination's own directory so that the later rename stays within
// one directory. For "out/run.bin", process 41 and counter 3 the result is
// "out/run.bin.otf-tmp-41-3". A path such as "out/" has an empty file name and is refused.
Result<std::filesystem::path> temporary_path_for(const std::filesystem::path& path, std::uint64_t counter) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return fail_invalid_argument("OTF cache path must name a file");
    const std::string temporary = fmt::format("{}.otf-tmp-{}-{}", name.native(), ::getpid(), counter);
    return path.parent_path() / temporary;
}

// The phrase lets the caller tell a failed write of the contents from a failed write of the
// trailer.
Status write_all(const qelbin_ops::PosixOps& ops, int fd, std::span<const std::uint8_t> bytes,
                 std::string_view phrase) {
    return worded(write_fully(ops.write, fd, bytes),
                  [phrase](const FileFault& f) { return cache_error(phrase, f.text()); });
}

// `decode_header` reads these fields back in the same order. The version is written through the
// 64-bit call and read as 32 bits, which works because the compact form of an integer depends on
// its value and not on its width.
void encode_header(CacheRecordWriter& w, const OnTheFlyCacheHeader& header) {
    w.raw(header.magic);
    w.u64(header.version);
    w.text(header.artifact_id);
    w.text(header.process_key);
    w.u64(header.external_permutation.size());
    for (const std::uint64_t v : header.external_permutation) w.u64(v);
}

// Only parses: magic and version are returned as read, and `decode_on_the_fly_cache` judges them.
// A foreign header that cannot be parsed this far is therefore reported as a decoding failure, not
// as an unsupported format.
CacheDecodeResult<OnTheFlyCacheHeader> decode_header(CacheRecordReader& r) {
    OnTheFlyCacheHeader header;
    auto magic = r.raw(header.magic.size());
    if (!magic) return std::unexpected(std::move(magic).error());
    std::copy(magic->begin(), magic->end(), header.magic.begin());
    auto version = r.u32();
    if (!version) return std::unexpected(std::move(version).error());
    header.version = *version;
    for (std::string* text : {&header.artifact_id, &header.process_key}) {
        auto value = r.text();
        if (!value) return std::unexpected(std::move(value).error());
        *text = std::move(*value);
    }
    // An entry takes at least one byte, so a count above the number of bytes left is refused
    // before the reserve below: with 5 bytes left, a count of 6 fails.
    auto count = r.count(1, "external permutation entries");
    if (!count) return std::unexpected(std::move(count).error());
    header.external_permutation.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto entry = r.u64();
        if (!entry) return std::unexpected(std::move(entry).error());
        header.external_permutation.push_back(*entry);
    }
    return header;
}

// Keeps two outcomes apart: a fault is the error of the outer result, while an absent field is a
// success holding an empty optional.
template <class T, class Decode>
CacheDecodeResult<std::optional<T>> decode_optional_field(CacheRecordReader& r, std::string_view type_name,
                                                          Decode&& decode) {
    auto present = r.presence(type_name);
    if (!present) return std::unexpected(std::move(present).error());
    if (!*present) return std::optional<T>();
    auto value = decode(r);
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
}

// Reads the fields in the order `encode_on_the_fly_cache` writes them; moving one here without
// moving it there changes the format.
CacheDecodeResult<OnTheFlyCacheBody> decode_body(CacheRecordReader& r) {
    OnTheFlyCacheBody body;
// The braces give each expansion its own `value`, and the `return` inside leaves `decode_body` at
// the first fault, dropping the fields read so far.
#define OTF_CACHE_FIELD(field, T, name, decode)                       \
    {                                                                 \
        auto value = decode_optional_field<T>(r, name, decode);       \
        if (!value) return std::unexpected(std::move(value).error()); \
        body.field = std::move(*value);                               \
    }
    OTF_CACHE_FIELD(selection, OnTheFlySelectionIdentityV1, "Option<OnTheFlySelectionIdentityV1>",
                    decode_selection_identity)
    OTF_CACHE_FIELD(coupling_policy, OnTheFlyResolvedCouplingPolicyV1, "Option<OnTheFlyResolvedCouplingPolicyV1>",
                    decode_coupling_policy) {
        // The count has no presence byte, so it is read directly, at its place between the
        // coupling policy and the LC projection.
        auto count = r.u64();
        if (!count) return std::unexpected(std::move(count).error());
        body.process_preparation_count = *count;
    }
    OTF_CACHE_FIELD(lc_projection, LcProjectionV1, "Option<LcProjectionV1>", decode_lc_projection)
    OTF_CACHE_FIELD(contracted_projection, ContractedProjectionV1, "Option<ContractedProjectionV1>",
                    decode_contracted_projection)
    OTF_CACHE_FIELD(family, OnTheFlyFamilySnapshotV1, "Option<OnTheFlyFamilySnapshotV1>", decode_family_snapshot)
#undef OTF_CACHE_FIELD
    return body;
}

// The decoder's own allocation failures are faults like any other; nothing
// may unwind out of a load.
template <class F>
auto decoding_guarded(F&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const std::exception& e) {
        // Becomes an ordinary decoding fault, so the caller sees "OTF cache decoding failed:
        // allocation failed: ..." as a Serialization error.
        return std::unexpected(CacheDecodeFault(fmt::format("allocation failed: {}", e.what())));
    }
}

}  // namespace

// Magic and version keep their defaults, the current format. Save and load both build their header
// here, so the two sides of the identity comparison come from the same runtime fields.
OnTheFlyCacheHeader OnTheFlyCacheHeader::for_runtime(const engine::NativeRuntime& runtime) {
    OnTheFlyCacheHeader header;
    header.artifact_id = runtime.identity().artifact_id;
    header.process_key = runtime.identity().process_key;
    header.external_permutation = runtime.identity().external_permutation;
    return header;
}

// An absent active index counts as 0, so an empty retention passes. One selection with active
// index 0 passes too; two selections, or active index 1, are refused. Families have no active
// index to check.
Status check_on_the_fly_cache_retention(const OnTheFlyCacheRetention& retention) {
    if (retention.selection_count > 1 || retention.active_selection.value_or(0) != 0)
        return fail_internal("OTF selection retention policy changed; update the cache format");
    if (retention.lc_entry_count > 1 || retention.active_lc_entry.value_or(0) != 0)
        return fail_internal("OTF retention policy changed; update the cache format");
    if (retention.family_count > 1)
        return fail(on_the_fly::on_the_fly_recurrence_integrity_error(
            "OTF family retention policy changed; update the cache format"));
    return {};
}

std::vector<std::uint8_t> encode_on_the_fly_cache(const OnTheFlyCacheHeader& header, const OnTheFlyCacheBody& body) {
    std::vector<std::uint8_t> file;
    CacheRecordWriter w(file);
    encode_header(w, header);
    // Writes the presence flag first and the record only when there is one, the layout
    // `decode_optional_field` expects.
    const auto optional_field = [&](const auto& field) {
        w.presence(field.has_value());
        if (field) encode(w, *field);
    };
    optional_field(body.selection);
    optional_field(body.coupling_policy);
    w.u64(body.process_preparation_count);
    optional_field(body.lc_projection);
    optional_field(body.contracted_projection);
    optional_field(body.family);
    // Taken while the buffer holds just header and body; once the trailer is appended the digest
    // would no longer match what the load computes.
    const Sha256Digest trailer = sha256(file);
    w.raw(trailer);
    return file;
}

Result<OnTheFlyCacheBody> decode_on_the_fly_cache(std::span<const std::uint8_t> file,
                                                  const OnTheFlyCacheHeader& runtime_header) {
    // Also keeps the subtraction below from wrapping around. A file of exactly 32 bytes gets past
    // this check with an empty covered part.
    if (file.size() < kOnTheFlyCacheTrailerSize) return fail_serialization("OTF cache is truncated");
    // The digest is checked before a byte of the file is interpreted, and the
    // decoder sees only the bytes before the trailer.
    const std::span<const std::uint8_t> covered = file.first(file.size() - kOnTheFlyCacheTrailerSize);
    const Sha256Digest digest = sha256(covered);
    if (!std::equal(digest.begin(), digest.end(), file.begin() + static_cast<std::ptrdiff_t>(covered.size())))
        return fail_integrity("OTF cache checksum mismatch");

    CacheRecordReader reader(covered);
    // Header and body share one reader: `decode_header` leaves it at the first byte of the body,
    // where `decode_body` goes on.
    auto header = decoding_guarded([&] { return decode_header(reader); });
    if (!header) return fail(decoding_failed(header.error()));
    // Comes before the identity check and the body, since the meaning of the bytes that follow
    // depends on the format version.
    if (header->magic != kOnTheFlyCacheMagic || header->version != kOnTheFlyCacheVersion)
        return fail_compatibility("unsupported OTF cache format; save it with this version");
    // The permutation is compared element by element, so the same entries in another order are a
    // mismatch.
    if (header->artifact_id != runtime_header.artifact_id || header->process_key != runtime_header.process_key ||
        header->external_permutation != runtime_header.external_permutation)
        return fail_compatibility("OTF cache belongs to a different process output or external ordering");

    auto body = decoding_guarded([&] { return decode_body(reader); });
    if (!body) return fail(decoding_failed(body.error()));
    // The body must end exactly where the trailer begins; leftover bytes mean that writer and
    // reader disagree about the layout, even though the digest matched.
    if (reader.remaining() != 0) return fail_serialization("OTF cache has trailing data");
    // A selection must be present exactly when at least one projection is: neither is accepted, a
    // selection alone or a projection alone is refused. The family snapshot takes no part in this
    // test.
    const bool has_projection = body->lc_projection.has_value() || body->contracted_projection.has_value();
    if (body->selection.has_value() != has_projection) return fail_integrity("OTF cache selection and family disagree");
    return std::move(*body);
}

namespace on_the_fly_cache_detail {

// Loads the counter without advancing it, so the answer holds only until another save in the
// process takes a value.
Result<std::filesystem::path> peek_temporary_path(const std::filesystem::path& path) {
    return temporary_path_for(path, temporary_name_counter.load());
}

// `file` must hold at least the 32 trailer bytes, as the output of `encode_on_the_fly_cache` does;
// the split into contents and trailer below subtracts that size unchecked.
Status write_on_the_fly_cache_file(const qelbin_ops::PosixOps& ops, const std::filesystem::path& path,
                                   std::span<const std::uint8_t> file) {
    // The name is checked before a counter value is taken.
    CORVESTA_TRY(temporary_path_for(path, 0));
    // A file the load would refuse is never written.
    if (file.size() > kMaxOnTheFlyCacheBytes)
        return fail(cache_error("encoding failed", fmt::format("the cache of {} bytes exceeds the {}-byte limit",
                                                               file.size(), kMaxOnTheFlyCacheBytes)));
    // The atomic increment gives concurrent saves different values. A value is used up even if the
    // save then fails.
    const std::filesystem::path temporary = CORVESTA_TRY(temporary_path_for(path, temporary_name_counter.fetch_add(1)));
    if (holds_nul(temporary)) return fail(cache_error("file creation failed", kNulInPathText));

    // One attempt at one name: a name that exists is a failure, not a reason
    // to try another.
    const int raw =
        retry_interrupted([&] { return ops.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    // Returns before the cleanup guard exists: if the name was already taken, that file belongs to
    // someone else and must not be unlinked.
    if (raw < 0) return fail(cache_error("file creation failed", os_error_text(errno)));
    OwnedFd fd(raw);
    bool published = false;
    // Declared after `fd` and `published`, so it is destroyed before them and its references stay
    // valid. It covers each return from here on; releasing the descriptor keeps `OwnedFd` from
    // closing it a second time.
    struct RemoveUnpublished {
        const qelbin_ops::PosixOps& ops;
        OwnedFd& fd;
        const std::filesystem::path& temporary;
        const bool& published;
        ~RemoveUnpublished() {
            if (fd.valid()) (void)ops.close(fd.release());
            if (!published) (void)ops.unlink(temporary.c_str());
        }
    } cleanup{ops, fd, temporary, published};

    // Contents and trailer are written back to back; they are split only so that each failure gets
    // its own phrase.
    const std::span<const std::uint8_t> covered = file.first(file.size() - kOnTheFlyCacheTrailerSize);
    CORVESTA_TRY(write_all(ops, fd.get(), covered, "encoding failed"));
    CORVESTA_TRY(write_all(ops, fd.get(), file.last(kOnTheFlyCacheTrailerSize), "checksum write failed"));
    // The data reaches the disk before the name does, so a crash after the
    // rename cannot leave a destination that names a partly written file.
    if (retry_interrupted([&] { return ops.fsync(fd.get()); }) != 0)
        return fail(cache_error("sync failed", os_error_text(errno)));
    (void)ops.close(fd.release());
    // Replaces an existing destination in one step, so another process opening the path finds the
    // old file or the new one, never a gap.
    if (ops.rename(temporary.c_str(), path.c_str()) != 0)
        return fail(cache_error("file replacement failed", os_error_text(errno)));
    // Must be set before the directory sync: from here the temporary name no longer exists, and a
    // failed sync must not make the guard unlink it.
    published = true;
    // The rename itself is durable only once the directory is synced.
    std::filesystem::path directory = path.parent_path();
    // A bare name such as "run.bin" has an empty parent path, which means the current directory.
    if (directory.empty()) directory = ".";
    if (auto synced = qelbin_ops::fsync_path(ops, directory); !synced)
        return fail(cache_error("directory sync failed", synced.error().message));
    return {};
}

Result<std::vector<std::uint8_t>> read_on_the_fly_cache_file(const qelbin_ops::PosixOps& ops,
                                                             const std::filesystem::path& path) {
    if (holds_nul(path)) return fail(cache_error("open failed", kNulInPathText));
    // Opened as the artifact readers open their files: a FIFO or a device in
    // the cache's place cannot block the open, and no final link is followed.
    const int raw = retry_interrupted(
        [&] { return ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0); });
    if (raw < 0) return fail(cache_error("open failed", os_error_text(errno)));
    OwnedFd fd(raw);
    struct stat metadata{};
    // Asks the open descriptor and not the path, so type and size describe the very file that is
    // read, even if the path is replaced meanwhile.
    if (ops.fstat(fd.get(), &metadata) != 0) return fail(cache_error("metadata failed", os_error_text(errno)));
    // Only a regular file is read: a FIFO would block (or end early) and a
    // device has no size to check the trailer against.
    if (!S_ISREG(metadata.st_mode)) return fail(cache_error("open failed", "not a regular file"));
    // Non-blocking mode was only needed for the open. The other status flags are read first and
    // written back unchanged.
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return fail(cache_error("open failed", os_error_text(errno)));
    // `st_size` is signed; a negative value is clamped to 0, so it is refused as truncated instead
    // of turning into a huge unsigned size.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(metadata.st_size, 0));
    if (size < kOnTheFlyCacheTrailerSize) return fail_serialization("OTF cache is truncated");
    // The limit itself is allowed: 268435456 bytes pass and one more fails, the same boundary the
    // save applies.
    if (size > kMaxOnTheFlyCacheBytes)
        return fail_serialization(
            fmt::format("OTF cache of {} bytes exceeds the {}-byte limit", size, kMaxOnTheFlyCacheBytes));
    std::vector<std::uint8_t> bytes;
    // Turns a failed allocation into an error result, so that it does not leave the load as an
    // exception.
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::exception& e) {
        return fail(cache_error("body read failed", fmt::format("could not allocate {} bytes: {}", size, e.what())));
    }
    // Exactly the size the metadata gave: a file that shrinks meanwhile is a
    // read failure, one that grows is read up to that size (and then fails
    // its checksum, or holds a complete earlier file).
    std::size_t filled = 0;
    // A read may return less than asked. For 100 bytes, a first read of 60 moves `filled` to 60
    // and the next call asks for the other 40 at that offset.
    while (filled < bytes.size()) {
        const ssize_t n =
            retry_interrupted([&] { return ops.read(fd.get(), bytes.data() + filled, bytes.size() - filled); });
        if (n < 0) return fail(cache_error("body read failed", os_error_text(errno)));
        // End of file before the buffer is full; without this check the loop would spin forever,
        // since `filled` would stop growing.
        if (n == 0) return fail(cache_error("body read failed", "failed to fill whole buffer"));
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace on_the_fly_cache_detail

Status save_on_the_fly_cache(const engine::NativeRuntime& runtime, const OnTheFlyCacheBody& body,
                             const std::filesystem::path& path) {
    // The whole file is built in memory before the disk is touched, so an exception while encoding
    // leaves no temporary file behind.
    const std::vector<std::uint8_t> file = encode_on_the_fly_cache(OnTheFlyCacheHeader::for_runtime(runtime), body);
    return on_the_fly_cache_detail::write_on_the_fly_cache_file(qelbin_ops::real_posix_ops(), path, file);
}

Result<OnTheFlyCacheBody> load_on_the_fly_cache(const engine::NativeRuntime& runtime,
                                                const std::filesystem::path& path) {
    const std::vector<std::uint8_t> file =
        CORVESTA_TRY(on_the_fly_cache_detail::read_on_the_fly_cache_file(qelbin_ops::real_posix_ops(), path));
    OnTheFlyCacheBody body = CORVESTA_TRY(decode_on_the_fly_cache(file, OnTheFlyCacheHeader::for_runtime(runtime)));
    // Checked last, so a problem with the file or its identity is reported ahead of a runtime on
    // the wrong lane.
    if (runtime.lane() != engine::ExecutionLane::OnTheFly)
        return fail_compatibility("load_cache() requires an on-the-fly runtime");
    return body;
}

}  // namespace corvesta::on_the_fly_cache
