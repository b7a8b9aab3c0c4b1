// Reading and publishing the binary form of a helicity dispatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/qelbin/detail/qelbin_writer_internal.hpp"
#include "core/recurrence/direct_helicity_dispatch/detail/helicity_dispatch_internal.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

namespace corvesta {

namespace {

template <class... Args>
CorvestaError reader_error(fmt::format_string<Args...> text, Args&&... args) {
    return helicity_dispatch_error(fmt::format(text, std::forward<Args>(args)...));
}

// The one bounds-checked cursor over a payload.
class HelicityDispatchReader {
public:
    explicit HelicityDispatchReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view label) {
        std::size_t end = 0;
        if (__builtin_add_overflow(position_, n, &end)) return fail(reader_error("{} offset overflows usize", label));
        if (end > bytes_.size())
            return fail(reader_error("truncated {} at byte {}: need {}, have {}", label, position_, n, remaining()));
        const auto out = bytes_.subspan(position_, n);
        position_ = end;
        return out;
    }
    template <class T>
    Result<T> read(std::string_view label) {
        const auto bytes = CORVESTA_TRY(take(sizeof(T), label));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
        return value;
    }
    Result<std::uint16_t> read_u16(std::string_view l) { return read<std::uint16_t>(l); }
    Result<std::uint32_t> read_u32(std::string_view l) { return read<std::uint32_t>(l); }
    Result<std::uint64_t> read_u64(std::string_view l) { return read<std::uint64_t>(l); }
    Status read_zero_u32(std::string_view label) {
        const std::uint32_t value = CORVESTA_TRY(read_u32(label));
        if (value != 0) return fail(reader_error("{} must be zero, found {}", label, value));
        return {};
    }
    // Bounds a declared table count by the bytes that remain, before anything
    // is reserved for it.
    Result<std::size_t> check_table_count(std::uint64_t count, std::size_t record_size, std::string_view label) {
        if (count > std::numeric_limits<std::uint32_t>::max())
            return fail(reader_error("{} count exceeds the u32 ID domain", label));
        if (remaining() / record_size < count)
            return fail(reader_error("{} count cannot fit in the remaining payload", label));
        return static_cast<std::size_t>(count);
    }
    Result<Sha256Digest> read_layout_digest() {
        const auto bytes = CORVESTA_TRY(take(32, "runtime-layout digest"));
        Sha256Digest digest{};
        std::memcpy(digest.data(), bytes.data(), digest.size());
        if (is_all_zero(digest)) return fail(helicity_dispatch_error("semantic digest must not be all zero"));
        return digest;
    }
    Status finish() {
        if (remaining() != 0) return fail(reader_error("payload contains {} trailing bytes", remaining()));
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Writes the binary form through `emit`, field by field.
class DispatchEncoder {
public:
    explicit DispatchEncoder(std::function<Status(std::span<const std::uint8_t>)> emit) : emit_(std::move(emit)) {}

    template <class T>
    Status put(T value) {
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return emit_(std::span<const std::uint8_t>(bytes, sizeof(T)));
    }
    Status bytes(std::span<const std::uint8_t> b) { return emit_(b); }

    Status dispatch(const DirectHelicityDispatchParts& d) {
        const auto magic = std::span(reinterpret_cast<const std::uint8_t*>(kHelicityDispatchMagic.data()), 8);
        CORVESTA_TRY(bytes(magic));
        CORVESTA_TRY(put<std::uint32_t>(kHelicityDispatchVersion));
        CORVESTA_TRY(put<std::uint32_t>(0));
        CORVESTA_TRY(bytes(d.runtime_layout_digest));
        CORVESTA_TRY(put<std::uint64_t>(d.source_row_count));
        CORVESTA_TRY(put<std::uint64_t>(d.contribution_row_count));
        CORVESTA_TRY(put<std::uint64_t>(d.finalization_row_count));
        CORVESTA_TRY(put<std::uint64_t>(d.closure_row_count));
        CORVESTA_TRY(put<std::uint32_t>(d.amplitude_destination_count));
        CORVESTA_TRY(put<std::uint32_t>(d.direct_executor_count));
        CORVESTA_TRY(put<std::uint32_t>(d.resolved_helicity_count));
        // A validated dispatch keeps these three below 2^32.
        CORVESTA_TRY(put<std::uint32_t>(static_cast<std::uint32_t>(d.support_domains.size())));
        CORVESTA_TRY(put<std::uint32_t>(static_cast<std::uint32_t>(d.split_row_groups.size())));
        CORVESTA_TRY(put<std::uint32_t>(static_cast<std::uint32_t>(d.dispatches.size())));
        CORVESTA_TRY(put<std::uint64_t>(d.support_words.size()));
        CORVESTA_TRY(put<std::uint64_t>(d.dispatch_group_ids.size()));
        for (const SupportDomain& s : d.support_domains) {
            CORVESTA_TRY(put<std::uint64_t>(s.word_start));
            CORVESTA_TRY(put<std::uint32_t>(s.word_count));
            CORVESTA_TRY(put<std::uint32_t>(0));
        }
        for (std::uint64_t w : d.support_words) CORVESTA_TRY(put<std::uint64_t>(w));
        for (const SplitRowGroup& g : d.split_row_groups) {
            CORVESTA_TRY(put<std::uint16_t>(g.stage));
            CORVESTA_TRY(put<std::uint16_t>(static_cast<std::uint16_t>(g.role)));
            CORVESTA_TRY(put<std::uint32_t>(g.executor));
            CORVESTA_TRY(put<std::uint64_t>(g.row_start));
            CORVESTA_TRY(put<std::uint32_t>(g.row_count));
            CORVESTA_TRY(put<std::uint32_t>(g.support_domain));
        }
        for (const ResolvedHelicityDispatch& r : d.dispatches) {
            CORVESTA_TRY(put<std::uint32_t>(r.helicity));
            CORVESTA_TRY(put<std::uint32_t>(0));
            CORVESTA_TRY(put<std::uint64_t>(r.group_id_start));
            CORVESTA_TRY(put<std::uint32_t>(r.group_id_count));
            CORVESTA_TRY(put<std::uint32_t>(0));
        }
        for (std::uint32_t id : d.dispatch_group_ids) CORVESTA_TRY(put<std::uint32_t>(id));
        return {};
    }

private:
    std::function<Status(std::span<const std::uint8_t>)> emit_;
};

// A buffer in front of the temporary file, hashing and counting exactly the
// bytes it accepts.
class HashingDispatchWriter {
public:
    HashingDispatchWriter(const qelbin_detail::PosixOps& ops, int fd, std::size_t buffer_size)
        : ops_(ops), fd_(fd), capacity_(buffer_size), buffer_(std::make_unique<std::uint8_t[]>(buffer_size)) {}

    Status write(std::span<const std::uint8_t> bytes) {
        if (__builtin_add_overflow(count_, std::uint64_t{bytes.size()}, &count_))
            return fail(helicity_dispatch_error("payload length overflows u64"));
        if (bytes.size() <= capacity_ - used_) {
            std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        } else {
            if (auto flushed = flush_buffer(); !flushed) return stream_failure(flushed.error());
            if (bytes.size() <= capacity_) {
                std::memcpy(buffer_.get(), bytes.data(), bytes.size());
                used_ = bytes.size();
            } else if (auto written = write_all(bytes); !written) {
                return stream_failure(written.error());
            }
        }
        sha_.update(bytes);
        return {};
    }
    // The message of a failure is the system error text alone.
    Status flush_buffer() {
        const std::size_t n = used_;
        used_ = 0;
        return write_all(std::span<const std::uint8_t>(buffer_.get(), n));
    }
    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
    [[nodiscard]] Sha256Digest finish() { return sha_.finish(); }

private:
    Status write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ops_.write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(CorvestaError::serialization(os_error_text(n < 0 ? errno : EIO)));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    static Status stream_failure(const CorvestaError& e) {
        return fail(CorvestaError::serialization(fmt::format("could not stream recurrence helicity dispatch: {}", e.message)));
    }

    const qelbin_detail::PosixOps& ops_;
    int fd_;
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t count_ = 0;
    Sha256 sha_;
};

template <class F>
int retry_interrupted(F&& call) {
    int rc = 0;
    do rc = call();
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<DirectHelicityDispatch> decode_helicity_dispatch(std::span<const std::uint8_t> payload) {
    HelicityDispatchReader r(payload);
    const auto magic = CORVESTA_TRY(r.take(8, "magic"));
    if (std::memcmp(magic.data(), kHelicityDispatchMagic.data(), 8) != 0)
        return fail(helicity_dispatch_error("payload has the wrong magic"));
    if (CORVESTA_TRY(r.read_u32("version")) != kHelicityDispatchVersion)
        return fail(helicity_dispatch_error("payload has an unsupported version"));
    CORVESTA_TRY(r.read_zero_u32("header reserved"));
    DirectHelicityDispatchParts d;
    d.runtime_layout_digest = CORVESTA_TRY(r.read_layout_digest());
    d.source_row_count = CORVESTA_TRY(r.read_u64("source-row count"));
    d.contribution_row_count = CORVESTA_TRY(r.read_u64("contribution-row count"));
    d.finalization_row_count = CORVESTA_TRY(r.read_u64("finalization-row count"));
    d.closure_row_count = CORVESTA_TRY(r.read_u64("closure-row count"));
    d.amplitude_destination_count = CORVESTA_TRY(r.read_u32("amplitude-destination count"));
    d.direct_executor_count = CORVESTA_TRY(r.read_u32("direct-executor count"));
    d.resolved_helicity_count = CORVESTA_TRY(r.read_u32("resolved-helicity count"));
    const std::uint32_t domains = CORVESTA_TRY(r.read_u32("support-domain count"));
    const std::uint32_t groups = CORVESTA_TRY(r.read_u32("split row-group count"));
    const std::uint32_t dispatches = CORVESTA_TRY(r.read_u32("dispatch count"));
    const std::uint64_t words = CORVESTA_TRY(r.read_u64("support-word count"));
    const std::uint64_t ids = CORVESTA_TRY(r.read_u64("dispatch group-ID count"));

    const std::size_t s = CORVESTA_TRY(r.check_table_count(domains, kSupportDomainRecordSize, "support domain"));
    d.support_domains.reserve(s);
    for (std::size_t i = 0; i < s; ++i) {
        SupportDomain domain;
        domain.word_start = CORVESTA_TRY(r.read_u64("support-domain word start"));
        domain.word_count = CORVESTA_TRY(r.read_u32("support-domain word count"));
        CORVESTA_TRY(r.read_zero_u32("support-domain reserved"));
        d.support_domains.push_back(domain);
    }
    const std::size_t w = CORVESTA_TRY(r.check_table_count(words, kSupportWordRecordSize, "support word"));
    d.support_words.reserve(w);
    for (std::size_t i = 0; i < w; ++i) d.support_words.push_back(CORVESTA_TRY(r.read_u64("support word")));
    const std::size_t g = CORVESTA_TRY(r.check_table_count(groups, kSplitRowGroupRecordSize, "split row group"));
    d.split_row_groups.reserve(g);
    for (std::size_t i = 0; i < g; ++i) {
        SplitRowGroup group;
        group.stage = CORVESTA_TRY(r.read_u16("split row-group stage"));
        group.role = CORVESTA_TRY(decode_direct_executor_role(CORVESTA_TRY(r.read_u16("split row-group role"))));
        group.executor = CORVESTA_TRY(r.read_u32("split row-group executor"));
        group.row_start = CORVESTA_TRY(r.read_u64("split row-group row start"));
        group.row_count = CORVESTA_TRY(r.read_u32("split row-group row count"));
        group.support_domain = CORVESTA_TRY(r.read_u32("split row-group support domain"));
        d.split_row_groups.push_back(group);
    }
    const std::size_t n = CORVESTA_TRY(r.check_table_count(dispatches, kDispatchRecordSize, "dispatch"));
    d.dispatches.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ResolvedHelicityDispatch dispatch;
        dispatch.helicity = CORVESTA_TRY(r.read_u32("dispatch helicity ID"));
        CORVESTA_TRY(r.read_zero_u32("dispatch leading reserved"));
        dispatch.group_id_start = CORVESTA_TRY(r.read_u64("dispatch group-ID start"));
        dispatch.group_id_count = CORVESTA_TRY(r.read_u32("dispatch group-ID count"));
        CORVESTA_TRY(r.read_zero_u32("dispatch trailing reserved"));
        d.dispatches.push_back(dispatch);
    }
    const std::size_t k = CORVESTA_TRY(r.check_table_count(ids, kDispatchGroupIdRecordSize, "dispatch group ID"));
    d.dispatch_group_ids.reserve(k);
    for (std::size_t i = 0; i < k; ++i) d.dispatch_group_ids.push_back(CORVESTA_TRY(r.read_u32("dispatch group ID")));
    CORVESTA_TRY(r.finish());
    return validate_helicity_dispatch(std::move(d));
}

std::vector<std::uint8_t> encode_helicity_dispatch_bytes(const DirectHelicityDispatch& dispatch) {
    std::vector<std::uint8_t> out;
    DispatchEncoder encoder([&](std::span<const std::uint8_t> b) -> Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    });
    (void)encoder.dispatch(dispatch.parts());  // appending to memory cannot fail
    return out;
}

namespace helicity_dispatch_detail {

Result<PublishedHelicityDispatch> publish_helicity_dispatch(const qelbin_detail::PosixOps& ops,
                                                            const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch,
                                                            std::size_t buffer_size) {
    std::filesystem::path directory = destination.parent_path();
    if (directory.empty()) directory = ".";
    struct stat directory_status {};
    if (ops.stat(directory.string().c_str(), &directory_status) != 0 || !S_ISDIR(directory_status.st_mode))
        return fail(helicity_dispatch_error(fmt::format("destination directory does not exist: {}", directory.string())));
    QelbinTemporaryFile temporary =
        CORVESTA_TRY(qelbin_detail::create_unique_qelbin_temp_file(ops, destination, directory));
    const std::string temp_path = temporary.path.string();
    // Until the move succeeds the temporary file is closed and removed on
    // every way out; the destination is never touched.
    bool published = false;
    struct Cleanup {
        const qelbin_detail::PosixOps& ops;
        QelbinTemporaryFile& file;
        const bool& published;
        ~Cleanup() {
            if (file.file.valid()) (void)ops.close(file.file.release());
            if (!published) (void)ops.unlink(file.path.string().c_str());
        }
    } cleanup{ops, temporary, published};

    const int fd = temporary.file.get();
    HashingDispatchWriter writer(ops, fd, buffer_size);
    DispatchEncoder encoder([&](std::span<const std::uint8_t> b) { return writer.write(b); });
    CORVESTA_TRY(encoder.dispatch(dispatch.parts()));
    if (auto flushed = writer.flush_buffer(); !flushed)
        return fail(CorvestaError::artifact(
            fmt::format("could not flush recurrence helicity dispatch {}: {}", temp_path, flushed.error().message)));
    if (retry_interrupted([&] { return ops.fchmod(fd, 0644); }) != 0)
        return fail(CorvestaError::artifact(fmt::format("could not set recurrence helicity dispatch permissions {}: {}",
                                                        temp_path, os_error_text(errno))));
    if (retry_interrupted([&] { return ops.fsync(fd); }) != 0)
        return fail(CorvestaError::artifact(
            fmt::format("could not sync recurrence helicity dispatch {}: {}", temp_path, os_error_text(errno))));
    PublishedHelicityDispatch out{writer.finish(), writer.count()};
    (void)ops.close(temporary.file.release());
    // The destination is never replaced: a file someone put there since the
    // caller looked is refused at the move itself.
    if (ops.rename_noreplace(temp_path.c_str(), destination.string().c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return fail(CorvestaError::invalid_argument(fmt::format(
                "recurrence helicity-dispatch destination already exists: {}", destination.string())));
        return fail(CorvestaError::artifact(fmt::format("could not atomically publish recurrence helicity dispatch {}: {}",
                                                        destination.string(), os_error_text(error))));
    }
    published = true;
    (void)qelbin_detail::fsync_path(ops, directory);  // best effort
    return out;
}

}  // namespace helicity_dispatch_detail

Result<PublishedHelicityDispatch> publish_helicity_dispatch(const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch) {
    return helicity_dispatch_detail::publish_helicity_dispatch(qelbin_detail::real_posix_ops(), destination, dispatch,
                                                               kQelbinStreamingBufferSize);
}

}  // namespace corvesta
