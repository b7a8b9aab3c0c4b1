/*
 * Encodes a plan through a buffered sink into a temporary payload file, then hands that file, with
 * an optional certificate body, to the qelbin writer as members of one container. A hook given to
 * the writer compares the indexed plan length with the byte count the encoder returned. The result
 * carries sizes, digests and the device and inode of the new file. A caller keeps that result and
 * passes it back to the removal function, which unlinks the path only if both numbers still match.
 * The variant taking PosixOps does the work, and the public one supplies the real system calls.
 */
#include "core/recurrence/direct_plan/direct_plan_container.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "core/foundations/file_writer.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"
#include "core/recurrence/direct_plan/detail/direct_plan_container_internal.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"

namespace corvesta {

namespace {

// The temporary payload: a 1 MiB buffer in front of the file.  The message
// of a failure is the system error text alone; the codec frames it.
class BufferedFileSink final : public DirectPlanSink {
public:
    // The span given to file_ points into buffer_, so buffer_ has to be declared, and thus
    // allocated, before file_. Swapping the two members would build the span from a pointer that
    // is not yet set.
    BufferedFileSink(const qelbin_ops::PosixOps& ops, int fd)
        : buffer_(std::make_unique<std::uint8_t[]>(kQelbinStreamingBufferSize)),
          file_(
              fd, std::span(buffer_.get(), kQelbinStreamingBufferSize),
              [](const FileFault& f) { return CorvestaError::artifact(f.text_as_io_error()); }, integrity_cursor_fault,
              ops.write) {}

    Status write(std::span<const std::uint8_t> bytes) override { return file_.write(bytes); }
    Status flush(const FileFaultWording& wording) { return file_.flush(wording); }

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    BufferedFileWriter file_;
};

// Returns a pointer into the caller's vector, or null when no entry has the path. It stays valid
// only while that vector is alive and unchanged.
const QelbinMemberEntry* find_member(const std::vector<QelbinMemberEntry>& entries, std::string_view path) {
    for (const QelbinMemberEntry& entry : entries)
        if (entry.logical_path == path) return &entry;
    return nullptr;
}

}  // namespace

CorvestaError relation_discovery_error(std::string_view text) {
    return CorvestaError(CorvestaErrorKind::InvalidArgument, fmt::format("recurrence relation discovery: {}", text));
}
CorvestaError relation_discovery_error_from_string(std::string text) { return relation_discovery_error(text); }

namespace direct_plan_detail {

Result<PublishedDirectPlanContainer> publish_direct_plan_container(const qelbin_ops::PosixOps& ops,
                                                                   const std::filesystem::path& destination,
                                                                   const DirectRecurrencePlan& plan,
                                                                   std::optional<std::span<const std::uint8_t>> body) {
    std::filesystem::path directory = destination.parent_path();
    // A bare file name has an empty parent path, so "plan.bin" gives ".", the working directory,
    // as the place for the temporary file.
    if (directory.empty()) directory = ".";
    QelbinTemporaryFile payload = CORVESTA_TRY(qelbin_ops::create_unique_qelbin_temp_file(ops, destination, directory));
    // The temporary payload never outlives the call.
    struct Remove {
        const qelbin_ops::PosixOps& ops;
        QelbinTemporaryFile& file;
        ~Remove() {
            // Declared after payload, the guard is destroyed before it on each way out, including
            // the early returns of CORVESTA_TRY. Taking the descriptor out with release() leaves
            // payload no number to close again.
            if (file.file.valid()) ops.close(file.file.release());
            (void)ops.unlink(file.path.string().c_str());
        }
    } remove_payload{ops, payload};

    // The sink borrows the descriptor. It is declared after the guard and therefore destroyed
    // before the guard closes the file.
    BufferedFileSink sink(ops, payload.file.get());
    const std::uint64_t encoded = CORVESTA_TRY(encode_direct_plan(plan, sink));
    // The end of the payload may still sit in the buffer. Without this flush the file named in the
    // member spec below could be shorter than the encoded length.
    CORVESTA_TRY(sink.flush([&](const FileFault& f) {
        return CorvestaError::artifact(fmt::format("could not flush recurrence direct-plan temporary payload {}: {}",
                                                   payload.path.string(), f.text_as_io_error()));
    }));

    std::vector<QelbinMemberSpec> specs;
    specs.push_back(CORVESTA_TRY(
        new_qelbin_file_member_spec(kDirectPlanMemberPath, QelbinMemberKind::RecurrenceDirectPlan, payload.path)));
    // The certificate body is checked before it becomes a member, so a malformed one ends the call
    // before any container is written. Without a body the container gets the plan member alone.
    if (body) {
        CORVESTA_TRY(check_color_projection_certificate_body(*body));
        specs.push_back(CORVESTA_TRY(new_qelbin_member_spec(
            kColorProjectionMemberPath, QelbinMemberKind::RecurrenceColorProjectionCertificate, *body)));
    }

    QelbinPublishOptions options;
    options.mode = kQelbinPublishedFileMode;
    options.replace_existing = false;
    options.destination_exists_prefix = "recurrence direct-plan destination already exists: ";
    // Syncing the directory after the rename is best effort here.
    options.report_directory_sync_failure = false;
    // Checked before the move, so that a refused container is never published.
    options.verify_before_publish = [&](const QelbinWriteSummary& written) -> Status {
        const QelbinMemberEntry* entry = find_member(written.entries, kDirectPlanMemberPath);
        if (entry == nullptr) return fail_artifact("direct recurrence QELBIN has no plan member");
        // If the encoder reported 5000 bytes and the index says 4096, the container is refused.
        // The lambda reads encoded by reference, which holds because the hook runs inside the
        // publish call below.
        if (entry->payload_length != encoded)
            return fail_artifact(fmt::format(
                "direct recurrence QELBIN plan length differs from the streamed payload: encoded={}, indexed={}",
                encoded, entry->payload_length));
        return {};
    };
    const QelbinWriteSummary written =
        CORVESTA_TRY(qelbin_ops::publish_qelbin_container(ops, destination, std::move(specs), options));

    PublishedDirectPlanContainer out;
    out.member_count = written.entries.size();
    for (const QelbinMemberEntry& entry : written.entries) out.unpacked_size_bytes += entry.payload_length;
    out.index_sha256 = written.index_sha256;
    out.container_size_bytes = written.file_size;
    // Used without a null test, because the hook above refuses a container whose entries lack the
    // plan member. The certificate is optional and is tested.
    const QelbinMemberEntry* plan_entry = find_member(written.entries, kDirectPlanMemberPath);
    out.plan = {encoded, plan_entry->payload_sha256};
    if (const QelbinMemberEntry* projection = find_member(written.entries, kColorProjectionMemberPath))
        out.color_projection_certificate =
            PublishedMemberDigest{projection->payload_length, projection->payload_sha256};
    // The no-replace move made the path name this very file; its identity is
    // taken at once so that removal can recognise it later.
    struct stat identity{};
    // A failed lstat does not fail the publication. It leaves the inode at 0, which the removal
    // function takes as "identity unknown".
    if (::lstat(destination.c_str(), &identity) == 0) {
        out.device = static_cast<std::uint64_t>(identity.st_dev);
        out.inode = static_cast<std::uint64_t>(identity.st_ino);
    }
    return out;
}

}  // namespace direct_plan_detail

bool remove_published_direct_plan_container(const std::filesystem::path& destination,
                                            const PublishedDirectPlanContainer& published) {
    // With no recorded identity nothing can be matched, so the path is left alone.
    if (published.inode == 0) return false;
    struct stat current{};
    if (::lstat(destination.c_str(), &current) != 0) return false;
    // An inode number is unique only within one device, so both are compared. As lstat does not
    // follow links, a symbolic link put at the path fails the match even if it points to the
    // published file.
    if (static_cast<std::uint64_t>(current.st_dev) != published.device ||
        static_cast<std::uint64_t>(current.st_ino) != published.inode || !S_ISREG(current.st_mode))
        return false;
    return ::unlink(destination.c_str()) == 0;
}

Result<PublishedDirectPlanContainer> publish_direct_plan_container(const std::filesystem::path& destination,
                                                                   const DirectRecurrencePlan& plan,
                                                                   std::optional<std::span<const std::uint8_t>> body) {
    return direct_plan_detail::publish_direct_plan_container(qelbin_ops::real_posix_ops(), destination, plan, body);
}

}  // namespace corvesta
