// Reading and publishing the binary form of a helicity dispatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/staged_output.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"
#include "core/recurrence/direct_helicity_dispatch/detail/helicity_dispatch_internal.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"

namespace corvesta {

// The records of the tables after the header, each described once.
template <>
struct FixedRecord<SupportDomain> {
    static constexpr std::tuple fields{
        Le<&SupportDomain::word_start>{"support-domain word start"},
        Le<&SupportDomain::word_count>{"support-domain word count"},
        Reserved<std::uint32_t>{"support-domain reserved"},
    };
};
template <>
struct FixedRecord<SplitRowGroup> {
    static constexpr std::tuple fields{
        Le<&SplitRowGroup::stage>{"split row-group stage"},
        Coded<&SplitRowGroup::role, decode_direct_executor_role>{"split row-group role"},
        Le<&SplitRowGroup::executor>{"split row-group executor"},
        Le<&SplitRowGroup::row_start>{"split row-group row start"},
        Le<&SplitRowGroup::row_count>{"split row-group row count"},
        Le<&SplitRowGroup::support_domain>{"split row-group support domain"},
    };
};
template <>
struct FixedRecord<ResolvedHelicityDispatch> {
    static constexpr std::tuple fields{
        Le<&ResolvedHelicityDispatch::helicity>{"dispatch helicity ID"},
        Reserved<std::uint32_t>{"dispatch leading reserved"},
        Le<&ResolvedHelicityDispatch::group_id_start>{"dispatch group-ID start"},
        Le<&ResolvedHelicityDispatch::group_id_count>{"dispatch group-ID count"},
        Reserved<std::uint32_t>{"dispatch trailing reserved"},
    };
};
// The header's members after magic, version and reserved word; the five
// table counts follow them.
struct DispatchHeader {
    using D = DirectHelicityDispatchParts;
    static constexpr std::tuple fields{
        Digest<&D::runtime_layout_digest>{"runtime-layout digest"},
        Le<&D::source_row_count>{"source-row count"},
        Le<&D::contribution_row_count>{"contribution-row count"},
        Le<&D::finalization_row_count>{"finalization-row count"},
        Le<&D::closure_row_count>{"closure-row count"},
        Le<&D::amplitude_destination_count>{"amplitude-destination count"},
        Le<&D::direct_executor_count>{"direct-executor count"},
        Le<&D::resolved_helicity_count>{"resolved-helicity count"},
    };
};
static_assert(16 + fields_width<DispatchHeader>() + 3 * 4 + 2 * 8 == kHelicityDispatchHeaderSize);
static_assert(record_width<SupportDomain>() == kSupportDomainRecordSize);
static_assert(record_width<SplitRowGroup>() == kSplitRowGroupRecordSize);
static_assert(record_width<ResolvedHelicityDispatch>() == kDispatchRecordSize);

namespace {

// Writes the binary form through `emit`, field by field.
template <class Emit>
Status encode_dispatch(const DirectHelicityDispatchParts& d, Emit emit) {
    LittleEndianWriter w(std::move(emit), helicity_dispatch_error);
    CORVESTA_TRY(w.put_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kHelicityDispatchMagic.data()), 8)));
    CORVESTA_TRY(w.put(kHelicityDispatchVersion));
    CORVESTA_TRY(w.put(std::uint32_t{0}));
    CORVESTA_TRY(write_fields<DispatchHeader>(w, d));
    // A validated dispatch keeps these three below 2^32.
    CORVESTA_TRY(w.put(static_cast<std::uint32_t>(d.support_domains.size())));
    CORVESTA_TRY(w.put(static_cast<std::uint32_t>(d.split_row_groups.size())));
    CORVESTA_TRY(w.put(static_cast<std::uint32_t>(d.dispatches.size())));
    CORVESTA_TRY(w.put(std::uint64_t{d.support_words.size()}));
    CORVESTA_TRY(w.put(std::uint64_t{d.dispatch_group_ids.size()}));
    for (const SupportDomain& s : d.support_domains) CORVESTA_TRY(write_record(w, s));
    for (const std::uint64_t word : d.support_words) CORVESTA_TRY(w.put(word));
    for (const SplitRowGroup& g : d.split_row_groups) CORVESTA_TRY(write_record(w, g));
    for (const ResolvedHelicityDispatch& r : d.dispatches) CORVESTA_TRY(write_record(w, r));
    for (const std::uint32_t id : d.dispatch_group_ids) CORVESTA_TRY(w.put(id));
    return {};
}

// A table of integers whose count the header declared.
template <class T>
Status read_values(ByteCursor& c, std::size_t n, std::string_view label, std::vector<T>& out) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(CORVESTA_TRY(c.read<T>(label)));
    return {};
}

// A buffer in front of the temporary file, hashing and counting exactly the
// bytes it accepts.
class HashingDispatchWriter {
public:
    HashingDispatchWriter(const qelbin_ops::PosixOps& ops, int fd, std::size_t buffer_size)
        : ops_(ops),
          fd_(fd),
          buffer_(std::make_unique<std::uint8_t[]>(buffer_size)),
          staged_(std::span<std::uint8_t>(buffer_.get(), buffer_size), helicity_dispatch_error) {}

    Status write(std::span<const std::uint8_t> bytes) {
        CORVESTA_TRY(staged_.write(bytes, [this](std::span<const std::uint8_t> out) -> Status {
            if (auto written = write_all(out); !written)
                return fail_serialization(
                    fmt::format("could not stream recurrence helicity dispatch: {}", written.error().message));
            return {};
        }));
        sha_.update(bytes);
        return {};
    }
    // The message of a failure is the system error text alone.
    Status flush_buffer() {
        return staged_.flush([this](std::span<const std::uint8_t> out) { return write_all(out); });
    }
    [[nodiscard]] std::uint64_t count() const noexcept { return staged_.count(); }
    [[nodiscard]] Sha256Digest finish() { return sha_.finish(); }

private:
    Status write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ops_.write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail_serialization(os_error_text(n < 0 ? errno : EIO));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    const qelbin_ops::PosixOps& ops_;
    int fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    StagedOutput staged_;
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
    ByteCursor r(payload, "recurrence helicity dispatch", helicity_dispatch_error);
    const auto magic = CORVESTA_TRY(r.read_bytes(8, "magic"));
    if (std::memcmp(magic.data(), kHelicityDispatchMagic.data(), 8) != 0)
        return fail(helicity_dispatch_error("payload has the wrong magic"));
    if (CORVESTA_TRY(r.read<std::uint32_t>("version")) != kHelicityDispatchVersion)
        return fail(helicity_dispatch_error("payload has an unsupported version"));
    CORVESTA_TRY(r.read_zero<std::uint32_t>("header reserved"));
    DirectHelicityDispatchParts d;
    CORVESTA_TRY(read_fields<DispatchHeader>(r, d));
    const std::uint32_t domains = CORVESTA_TRY(r.read<std::uint32_t>("support-domain count"));
    const std::uint32_t groups = CORVESTA_TRY(r.read<std::uint32_t>("split row-group count"));
    const std::uint32_t dispatches = CORVESTA_TRY(r.read<std::uint32_t>("dispatch count"));
    const std::uint64_t words = CORVESTA_TRY(r.read<std::uint64_t>("support-word count"));
    const std::uint64_t ids = CORVESTA_TRY(r.read<std::uint64_t>("dispatch group-ID count"));

    // Each count is bounded by the bytes left when its table begins.
    CORVESTA_TRY(read_records(r, CORVESTA_TRY(r.table_count(domains, kSupportDomainRecordSize, "support domain")),
                              d.support_domains));
    CORVESTA_TRY(read_values(r, CORVESTA_TRY(r.table_count(words, kSupportWordRecordSize, "support word")),
                             "support word", d.support_words));
    CORVESTA_TRY(read_records(r, CORVESTA_TRY(r.table_count(groups, kSplitRowGroupRecordSize, "split row group")),
                              d.split_row_groups));
    CORVESTA_TRY(
        read_records(r, CORVESTA_TRY(r.table_count(dispatches, kDispatchRecordSize, "dispatch")), d.dispatches));
    CORVESTA_TRY(read_values(r, CORVESTA_TRY(r.table_count(ids, kDispatchGroupIdRecordSize, "dispatch group ID")),
                             "dispatch group ID", d.dispatch_group_ids));
    CORVESTA_TRY(r.finish());
    return validate_helicity_dispatch(std::move(d));
}

std::vector<std::uint8_t> encode_helicity_dispatch_bytes(const DirectHelicityDispatch& dispatch) {
    std::vector<std::uint8_t> out;
    // Appending to memory cannot fail, and a validated dispatch has no list
    // beyond the u32 ID domain.
    (void)encode_dispatch(dispatch.parts(), [&](std::span<const std::uint8_t> b) -> Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    });
    return out;
}

namespace helicity_dispatch_detail {

Result<PublishedHelicityDispatch> publish_helicity_dispatch(const qelbin_ops::PosixOps& ops,
                                                            const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch,
                                                            std::size_t buffer_size) {
    std::filesystem::path directory = destination.parent_path();
    if (directory.empty()) directory = ".";
    struct stat directory_status{};
    if (ops.stat(directory.string().c_str(), &directory_status) != 0 || !S_ISDIR(directory_status.st_mode))
        return fail(
            helicity_dispatch_error(fmt::format("destination directory does not exist: {}", directory.string())));
    QelbinTemporaryFile temporary =
        CORVESTA_TRY(qelbin_ops::create_unique_qelbin_temp_file(ops, destination, directory));
    const std::string temp_path = temporary.path.string();
    // Until the move succeeds the temporary file is closed and removed on
    // every way out; the destination is never touched.
    bool published = false;
    struct Cleanup {
        const qelbin_ops::PosixOps& ops;
        QelbinTemporaryFile& file;
        const bool& published;
        ~Cleanup() {
            if (file.file.valid()) (void)ops.close(file.file.release());
            if (!published) (void)ops.unlink(file.path.string().c_str());
        }
    } cleanup{ops, temporary, published};

    const int fd = temporary.file.get();
    HashingDispatchWriter writer(ops, fd, buffer_size);
    CORVESTA_TRY(encode_dispatch(dispatch.parts(), [&](std::span<const std::uint8_t> b) { return writer.write(b); }));
    if (auto flushed = writer.flush_buffer(); !flushed)
        return fail_artifact(
            fmt::format("could not flush recurrence helicity dispatch {}: {}", temp_path, flushed.error().message));
    if (retry_interrupted([&] { return ops.fchmod(fd, 0644); }) != 0)
        return fail_artifact(fmt::format("could not set recurrence helicity dispatch permissions {}: {}", temp_path,
                                         os_error_text(errno)));
    if (retry_interrupted([&] { return ops.fsync(fd); }) != 0)
        return fail_artifact(
            fmt::format("could not sync recurrence helicity dispatch {}: {}", temp_path, os_error_text(errno)));
    PublishedHelicityDispatch out{writer.finish(), writer.count()};
    (void)ops.close(temporary.file.release());
    // The destination is never replaced: a file someone put there since the
    // caller looked is refused at the move itself.
    if (ops.rename_noreplace(temp_path.c_str(), destination.string().c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return fail_invalid_argument(
                fmt::format("recurrence helicity-dispatch destination already exists: {}", destination.string()));
        return fail_artifact(fmt::format("could not atomically publish recurrence helicity dispatch {}: {}",
                                         destination.string(), os_error_text(error)));
    }
    published = true;
    (void)qelbin_ops::fsync_path(ops, directory);  // best effort
    return out;
}

}  // namespace helicity_dispatch_detail

Result<PublishedHelicityDispatch> publish_helicity_dispatch(const std::filesystem::path& destination,
                                                            const DirectHelicityDispatch& dispatch) {
    return helicity_dispatch_detail::publish_helicity_dispatch(qelbin_ops::real_posix_ops(), destination, dispatch,
                                                               kQelbinStreamingBufferSize);
}

}  // namespace corvesta
