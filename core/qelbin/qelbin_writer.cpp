/*
 * Streams member payloads into a container file, then an index with each member's place, length
 * and SHA-256, then a footer, and last the header at the front. Publishing sorts and checks the
 * members, builds the container in a temporary file beside the destination, syncs it, optionally
 * hashes and verifies it, and renames it into place. Payloads take one of two routes: side by side
 * in hash lanes when each member is a stream of declared length, otherwise one after another. The
 * steps hand over through the descriptor's file position, so buffered writers must be flushed
 * before it is read. The process-wide state is the counter behind temporary names.
 */
#include "core/qelbin/qelbin_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/file_writer.hpp"
#include "core/foundations/sha256_lanes.hpp"
#include "core/qelbin/qelbin_records_internal.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"

namespace corvesta {

namespace {

using qelbin_ops::os_error_text;
using qelbin_ops::PosixOps;

// Numbers temporary files within this process; only ever grows.
std::atomic<std::uint64_t> g_temp_name_counter{0};

// Serves as the header placeholder as well as the padding. Fills before a payload or the index are
// at most kQelbinPayloadAlignment - 1 bytes, so taking the first `fill` bytes stays inside the
// array.
constexpr std::array<std::uint8_t, kQelbinPayloadAlignment> kZeroBytes{};

// Feeds the system calls as well as the messages, so it must keep the path's bytes unchanged.
std::string display(const std::filesystem::path& path) { return path.string(); }

// The system calls take a path as a C string and would act on whatever it
// names up to its first NUL, another file than the one meant.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// A write that fails or writes nothing ends the container.
CorvestaError short_write(std::string_view label, const FileFault& fault) {
    return CorvestaError::artifact(fmt::format("short write while writing {}: {}", label, fault.text()));
}

// Writes at the descriptor's current position and moves it on. pad_to_alignment and the offset
// bookkeeping read that position afterwards instead of keeping a count of their own.
Status write_all(const PosixOps& ops, int fd, std::span<const std::uint8_t> bytes, std::string_view label) {
    return worded(write_fully(ops.write, fd, bytes), [label](const FileFault& f) { return short_write(label, f); });
}

// The file position stays; the caller has checked that the range lies
// within the file offsets.
Status write_all_at(const PosixOps& ops, int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                    std::string_view label) {
    return worded(write_fully_at(ops.pwrite, fd, bytes, offset),
                  [label](const FileFault& f) { return short_write(label, f); });
}

// Asks for the position by seeking zero bytes from where the descriptor stands, which moves
// nothing. Bytes still held in a BufferedFileWriter are not counted, so a writer has to be flushed
// first. `label` says what the position was wanted for and ends up in the error text.
Result<std::uint64_t> current_position(const PosixOps& ops, int fd, std::string_view label) {
    const off_t position = ops.lseek(fd, 0, SEEK_CUR);
    // The sign is tested before the cast: -1 as an unsigned value would pass for a huge valid
    // offset.
    if (position < 0) return fail_artifact(fmt::format("could not read {}: {}", label, os_error_text(errno)));
    return static_cast<std::uint64_t>(position);
}

// The offset must fit off_t, since the cast does not check it. Callers pass zero, a position lseek
// returned, or one already compared with the largest off_t.
Status seek_to(const PosixOps& ops, int fd, std::uint64_t offset) {
    if (ops.lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail_artifact(fmt::format("could not seek qelbin output: {}", os_error_text(errno)));
    return {};
}

// Changes the length but not the file position, so a caller that goes on writing has to seek as
// well.
Status truncate_to(const PosixOps& ops, int fd, std::uint64_t length) {
    while (ops.ftruncate(fd, static_cast<off_t>(length)) != 0) {
        // A signal may interrupt the call before it has done anything; repeating it with the same
        // length is harmless.
        if (errno == EINTR) continue;
        return fail_artifact(fmt::format("could not truncate qelbin output: {}", os_error_text(errno)));
    }
    return {};
}

// Writes zeros from the current position up to the next multiple of kQelbinPayloadAlignment, and
// nothing when already on one.
Status pad_to_alignment(const PosixOps& ops, int fd) {
    const std::uint64_t position = CORVESTA_TRY(current_position(ops, fd, "qelbin output position"));
    // The outer remainder turns a full block into zero. Taking an alignment of 64 as an example,
    // position 130 gives (64 - 2) % 64 = 62, and position 128 gives (64 - 0) % 64 = 0 rather than
    // 64.
    const std::uint64_t fill = (kQelbinPayloadAlignment - position % kQelbinPayloadAlignment) % kQelbinPayloadAlignment;
    return write_all(ops, fd, std::span(kZeroBytes).first(static_cast<std::size_t>(fill)), "qelbin payload padding");
}

// Starts the write-out of the `pending` bytes at `offset` once they reach
// kQelbinWritebackBytes; `written_out` counts the bytes already started.
void hint_writeback(const PosixOps& ops, int fd, std::uint64_t offset, std::uint64_t length,
                    std::uint64_t& written_out) {
    // The subtraction is unsigned and relies on `written_out` never passing `length`, which holds
    // because it is only ever set to an earlier `length`.
    if (length - written_out < kQelbinWritebackBytes) return;
    // A refused hint changes nothing: the sync still writes and reports
    // everything.
    constexpr auto kOffsetMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // The comparisons below run left to right so that each subtraction is covered by the one
    // before it. Together they prove offset + written_out + pending fits off_t without computing a
    // sum that could wrap.
    const std::uint64_t pending = length - written_out;
    if (offset <= kOffsetMax && written_out <= kOffsetMax - offset && pending <= kOffsetMax - offset - written_out)
        (void)ops.start_writeback(fd, static_cast<off_t>(offset + written_out), static_cast<off_t>(pending));
    // Moves on even when the hint was refused or left out, so the same range is not offered again
    // with each following chunk.
    written_out = length;
}

// Counts, hashes and writes one chunk of a member payload, and starts the
// write-out of every kQelbinWritebackBytes written: a big container's bytes
// then go to the disk while the rest is encoded and hashed, instead of all
// in the sync at the end.
struct PayloadSink {
    // Held by reference, as the sink lives only for one member within write_payloads_in_turn; the
    // descriptor is borrowed too and is not closed here.
    const PosixOps& ops;
    int fd;
    std::uint64_t offset;  // of the payload in the file
    Sha256 sha;
    // Grows by each chunk accepted. Once the source has ended it is the payload length stored in
    // the index, so no size has to be known beforehand.
    std::uint64_t length = 0;
    std::uint64_t written_out = 0;  // payload bytes whose write-out was started

    // Must be called with the chunks in payload order, since both the digest and the file position
    // depend on it. After a failure the count and digest may be ahead of the file, so the sink
    // must not be used further.
    Status accept(std::span<const std::uint8_t> chunk) {
        const auto next = checked_add<std::uint64_t>(length, chunk.size());
        if (!next) return fail_artifact("qelbin member length exceeds u64");
        length = *next;
        // The digest takes the same memory that is written next, so it describes the bytes sent to
        // the file and not a second read of the source.
        sha.update(chunk);
        CORVESTA_TRY(write_all(ops, fd, chunk, "qelbin member payload"));
        hint_writeback(ops, fd, offset, length, written_out);
        return {};
    }
};

// Cuts a payload held in memory into pieces: 10 bytes with a chunk size of 4 go out as 4, 4 and 2.
// An empty payload makes no call to the sink. `chunk_size` must be positive, or the loop would
// make no progress.
Status copy_bytes(PayloadSink& sink, std::span<const std::uint8_t> bytes, std::size_t chunk_size) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(chunk_size, bytes.size());
        CORVESTA_TRY(sink.accept(bytes.first(n)));
        bytes = bytes.subspan(n);
    }
    return {};
}

// Copies a file until read reports its end. The recorded length is what was actually read, not the
// size stat gave, so index and payload agree even if the file changes size in between.
Status copy_file(const PosixOps& ops, PayloadSink& sink, const QelbinFileSource& source,
                 const std::string& logical_path, std::span<std::uint8_t> buffer) {
    const std::string source_path = display(source.path);
    // Checked before the first system call, which would otherwise stop at the NUL and look at a
    // different file.
    if (holds_nul(source.path)) return fail_invalid_argument("qelbin member source path contains a NUL byte");
    struct stat metadata{};
    // Directories, FIFOs and devices are refused before the open, which could otherwise block on a
    // FIFO with no writer.
    if (ops.stat(source_path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode))
        return fail_invalid_argument(fmt::format("qelbin member source is not a file: {}", source_path));
    const int raw = ops.open(source_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (raw < 0) return fail(qelbin_io_error("open qelbin member source", source.path, errno));
    // Owns the descriptor from here on, so the several returns in the loop need no close of their
    // own.
    OwnedFd file(raw);
    for (;;) {
        const ssize_t got = ops.read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_artifact(
                fmt::format("could not read qelbin member {}: {}", logical_path, os_error_text(errno)));
        }
        // Zero bytes mark the end of the file, which is success also when nothing was read: the
        // member is then empty.
        if (got == 0) return {};
        CORVESTA_TRY(sink.accept(buffer.first(static_cast<std::size_t>(got))));
    }
}

// The counterpart of copy_file for a stream whose length is not relied on: it reads until the
// stream delivers zero bytes, and an interrupted read is tried again.
Status copy_stream(PayloadSink& sink, QelbinByteSource& stream, const std::string& logical_path,
                   std::span<std::uint8_t> buffer) {
    for (;;) {
        const ByteSourceRead got = stream.read(buffer);
        if (!got) {
            if (got.error().kind == ByteSourceErrorKind::Interrupted) continue;
            return fail_artifact(fmt::format("could not read qelbin member {}: {}", logical_path, got.error().message));
        }
        if (*got == 0) return {};
        // Clamped to the buffer, so a stream that reports more bytes than it was given room for
        // cannot make the span reach past the end.
        CORVESTA_TRY(sink.accept(buffer.first(std::min(*got, buffer.size()))));
    }
}

// The payload lengths when every member is a stream that declares its
// length before it is read (the eager runtime container's encoders), so
// that every payload's place in the file is known up front; none otherwise.
std::optional<std::vector<std::uint64_t>> declared_stream_lengths(std::span<QelbinMemberSpec> specs) {
    // With no members there is nothing to lay out, so the container takes the one-after-another
    // route, whose loop then does nothing.
    if (specs.empty()) return std::nullopt;
    std::vector<std::uint64_t> lengths;
    lengths.reserve(specs.size());
    for (QelbinMemberSpec& spec : specs) {
        auto* stream = std::get_if<std::unique_ptr<QelbinByteSource>>(&spec.source());
        // A single member of another kind, or a null stream, sends the whole container down the
        // other route. Past this loop, every member is known to hold a stream that can be
        // dereferenced.
        if (stream == nullptr || !*stream) return std::nullopt;
        const std::optional<std::uint64_t> length = (*stream)->declared_length();
        if (!length) return std::nullopt;
        lengths.push_back(*length);
    }
    return lengths;
}

// Fills all of `into` from the member's stream; the stream ending first
// breaks the length it declared.
Status fill_from_stream(QelbinByteSource& stream, const std::string& logical_path, std::span<std::uint8_t> into) {
    // A stream may deliver less than asked for: with 10 bytes wanted, reads of 6 and 4 fill the
    // span in two rounds. An empty span returns at once without touching the stream.
    while (!into.empty()) {
        const ByteSourceRead got = stream.read(into);
        if (!got) {
            if (got.error().kind == ByteSourceErrorKind::Interrupted) continue;
            return fail_artifact(fmt::format("could not read qelbin member {}: {}", logical_path, got.error().message));
        }
        if (*got == 0)
            return fail_artifact(fmt::format("could not read qelbin member {}: {}", logical_path,
                                             "the stream ended before its declared length"));
        // The clamp keeps subspan within its bounds if the stream reports more than it was
        // offered.
        into = into.subspan(std::min(*got, into.size()));
    }
    return {};
}

// A stream that still delivers a byte after its declared length broke it.
Status expect_stream_end(QelbinByteSource& stream, const std::string& logical_path) {
    // Room for one byte is needed, because a read into an empty span would deliver zero bytes
    // whether or not the stream had ended. The byte is only a probe and is not written.
    std::uint8_t extra = 0;
    for (;;) {
        const ByteSourceRead got = stream.read(std::span(&extra, 1));
        if (!got) {
            if (got.error().kind == ByteSourceErrorKind::Interrupted) continue;
            return fail_artifact(fmt::format("could not read qelbin member {}: {}", logical_path, got.error().message));
        }
        if (*got != 0)
            return fail_artifact(fmt::format("could not read qelbin member {}: {}", logical_path,
                                             "the stream runs past its declared length"));
        return {};
    }
}

// The payloads of streams of declared lengths, hashed side by side in the
// vector lanes (core/foundations/sha256_lanes.hpp): the members' digests
// are independent chains, several times faster together than one after
// another. The lanes take the members' pieces in their own order (longest
// members first, a piece of each in turn), so each piece is written at its
// member's place, laid out first, from the very buffer the digest then
// reads: a digest certifies the bytes written, and nothing is read back.
// The file position ends after the last payload.
// The caller's messages (`beside`) ride in the same lanes, after the
// payloads in the list the schedule orders; their digests go to
// `beside_digests`.
Status write_streams_in_lanes(const PosixOps& ops, int fd, std::span<QelbinMemberSpec> specs,
                              std::span<const std::uint64_t> lengths, std::span<const QelbinBesideMessage> beside,
                              std::span<std::uint8_t> buffer, std::vector<QelbinMemberEntry>& entries,
                              std::vector<Sha256Digest>& beside_digests) {
    constexpr auto kOffsetMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Stands just behind the header placeholder on entry. From here the layout is worked out in
    // this variable, while the descriptor's own position stays put until the seek at the end.
    std::uint64_t position = CORVESTA_TRY(current_position(ops, fd, "qelbin member offset"));
    // Fixes every payload's place before any payload byte is written. Taking an alignment of 64
    // and a start of 64, lengths of 100 and 10 give 64 to 164 for the first payload and, after 28
    // zeros, 192 to 202 for the second.
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::uint64_t fill =
            (kQelbinPayloadAlignment - position % kQelbinPayloadAlignment) % kQelbinPayloadAlignment;
        const auto offset = checked_add(position, fill);
        const auto end = offset ? checked_add(*offset, lengths[i]) : std::nullopt;
        // Testing the end against the largest off_t here covers every later positioned write,
        // since these stay inside the ranges laid out and their casts do not check again.
        if (!end || *end > kOffsetMax) return fail_artifact("qelbin member offset exceeds the file offset range");
        // The digest is left open here and filled in once the lanes have finished.
        entries.push_back(QelbinMemberEntry{
            .logical_path = specs[i].path(),
            .payload_offset = *offset,
            .payload_length = lengths[i],
            .member_kind = specs[i].kind(),
        });
        // The plain end of the payload, without padding. After the last member it is where the
        // caller's own padding before the index begins.
        position = *end;
    }
    // Neither the std::get nor the dereference can fail, because this function is entered only
    // after declared_stream_lengths found a non-null stream in every member.
    const auto stream_of = [&](std::size_t member) -> QelbinByteSource& {
        return *std::get<std::unique_ptr<QelbinByteSource>>(specs[member].source());
    };
    // Both are kept per member, as pieces of different members arrive interleaved. `delivered`
    // counts the bytes read from the stream and written to the file.
    std::vector<std::uint64_t> delivered(specs.size(), 0), written_out(specs.size(), 0);
    // One list numbers members and the caller's messages together: with 3 members and 2 messages,
    // numbers 0 to 2 are payloads and number 4 is beside[1].
    std::vector<std::uint64_t> message_lengths(lengths.begin(), lengths.end());
    for (const QelbinBesideMessage& message : beside) message_lengths.push_back(message.length);
    const Sha256MessageReader read = [&](std::size_t member, std::uint64_t offset,
                                         std::span<std::uint8_t> into) -> Status {
        // The caller's messages are only hashed, not written to the container, and their callback
        // sees their own numbering from zero.
        if (member >= specs.size()) return beside[member - specs.size()].read(member - specs.size(), offset, into);
        // A stream is read once, front to back.
        if (offset != delivered[member]) return fail_internal("qelbin member payload pieces read out of order");
        const QelbinMemberEntry& entry = entries[member];
        CORVESTA_TRY(fill_from_stream(stream_of(member), entry.logical_path, into));
        // Has to come after the stream has filled the whole piece and before returning, for the
        // lanes hash `into` once this callback is done. The positioned write lets members
        // interleave without sharing a file position.
        CORVESTA_TRY(write_all_at(ops, fd, into, entry.payload_offset + offset, "qelbin member payload"));
        delivered[member] += into.size();
        hint_writeback(ops, fd, entry.payload_offset, delivered[member], written_out[member]);
        return {};
    };
    // `buffer` is the space the pieces are read into, so nothing else may use it while this runs.
    // The digests are taken in the order of `message_lengths`.
    const std::vector<Sha256Digest> digests = CORVESTA_TRY(sha256_messages(message_lengths, read, buffer));
    // Splits the list where the messages were appended: the first specs.size() digests belong to
    // members, the rest to the caller.
    beside_digests.assign(digests.begin() + static_cast<std::ptrdiff_t>(specs.size()), digests.end());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Can only be asked now that the stream has delivered its declared length, since the probe
        // would otherwise swallow a payload byte.
        CORVESTA_TRY(expect_stream_end(stream_of(i), entries[i].logical_path));
        entries[i].payload_sha256 = digests[i];
        // The zeros between this payload and the next (the last one's are
        // the index's padding).
        if (i + 1 < specs.size()) {
            // In the example of 64 to 164 followed by 192, this is 164 and the fill is 28. The
            // subtraction cannot go below zero, because the layout placed each payload at or after
            // the end of the one before.
            const std::uint64_t end = entries[i].payload_offset + entries[i].payload_length;
            const auto fill = static_cast<std::size_t>(entries[i + 1].payload_offset - end);
            CORVESTA_TRY(write_all_at(ops, fd, std::span(kZeroBytes).first(fill), end, "qelbin payload padding"));
        }
    }
    // The positioned writes left the descriptor just behind the header placeholder. Without this
    // seek the padding and the index would be written over the payloads.
    return seek_to(ops, fd, position);
}

// The payloads one after another, each hashed as it is written.
Status write_payloads_in_turn(const PosixOps& ops, int fd, std::span<QelbinMemberSpec> specs,
                              std::span<std::uint8_t> buffer, std::vector<QelbinMemberEntry>& entries) {
    // Entries are added in the order of the specs, which is also the order of the payloads in the
    // file.
    for (QelbinMemberSpec& spec : specs) {
        // Padding goes in front of a payload, so the offset read next is aligned; the gap after
        // the last one is filled before the index.
        CORVESTA_TRY(pad_to_alignment(ops, fd));
        const std::uint64_t offset = CORVESTA_TRY(current_position(ops, fd, "qelbin member offset"));
        PayloadSink sink{ops, fd, offset, Sha256()};
        QelbinMemberSource& source = spec.source();
        if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source)) {
            // The buffer's size serves only as the chunk size here; the bytes go straight from the
            // caller's memory without being copied into it.
            CORVESTA_TRY(copy_bytes(sink, *bytes, buffer.size()));
        } else if (auto* file = std::get_if<QelbinFileSource>(&source)) {
            CORVESTA_TRY(copy_file(ops, sink, *file, spec.path(), buffer));
        } else {
            auto& stream = std::get<std::unique_ptr<QelbinByteSource>>(source);
            // A null stream is not an error: the member gets length zero and the digest of no
            // bytes.
            if (stream) CORVESTA_TRY(copy_stream(sink, *stream, spec.path(), buffer));
        }
        entries.push_back(QelbinMemberEntry{
            .logical_path = spec.path(),
            .payload_offset = offset,
            .payload_length = sink.length,
            .payload_sha256 = sink.sha.finish(),
            .member_kind = spec.kind(),
        });
    }
    return {};
}

// The container's fixed structures go through the streaming buffer, and
// their digest is the plain SHA-256 of the bytes written, with no domain tag.
HashingFileWriter structure_writer(const PosixOps& ops, int fd, std::span<std::uint8_t> buffer,
                                   std::string_view label) {
    // The writers for index, footer and header share one buffer, so each must be flushed before
    // the next is used. `label` is kept as a view inside the error callback, so its text must
    // outlive the writer.
    return HashingFileWriter(BufferedFileWriter(
        fd, buffer, [label](const FileFault& f) { return short_write(label, f); }, integrity_cursor_fault, ops.write));
}

// One of the container's fixed structures, by its description.
template <class R>
Status write_structure(HashingFileWriter& out, const R& fields) {
    // The adapter refers to `out` and lives for this call only, so several records can go through
    // one writer and add to one running digest.
    LittleEndianWriter w([&out](std::span<const std::uint8_t> data) { return out.write(data); },
                         integrity_cursor_fault);
    return write_record(w, fields);
}

// Uses the non-throwing new, so running out of memory becomes an ordinary error. The bytes start
// uninitialised and must be filled before they are read.
Result<std::unique_ptr<std::uint8_t[]>> allocate_buffer(std::size_t size) {
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]);
    if (!buffer)
        return fail_artifact(fmt::format("could not allocate {} byte qelbin streaming buffer: {}", size,
                                         qelbin_ops::kAllocationFailureText));
    return buffer;
}

// Removes the temporary file of a failed publication; a failure to remove it
// cannot be reported in place of the error that caused it.
void discard_temporary(const PosixOps& ops, QelbinTemporaryFile& temporary) {
    // The descriptor may already have been released, as it is when the rename fails; then only the
    // name is left to remove.
    if (temporary.file.valid()) ops.close(temporary.file.release());
    (void)ops.unlink(display(temporary.path).c_str());
}

// The error carries just the system's text, to which callers add the path. Only an interruption is
// retried; any other failure is final.
Status sync_descriptor(const PosixOps& ops, int fd) {
    while (ops.fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return fail_internal(os_error_text(errno));  // message replaced by the caller
    }
    return {};
}

// The file's sync on a helper thread beside `work` on this one. The helper
// only repeats the sync and keeps its errno: nothing there allocates or
// throws. Without a thread (none could be started) the work runs first and
// the sync after it.
struct SyncBesideOutcome {
    Status work;
    // Also stays zero when no helper ran and the work failed, since the sync is then skipped.
    // `work` therefore has to be looked at first.
    int sync_error = 0;
};

// Returns or throws only after the helper has ended, so the caller may then close or remove the
// file. An exception from `work` is held back until then.
SyncBesideOutcome sync_beside(const PosixOps& ops, int fd, const std::function<Status()>& work) {
    std::atomic<int> sync_error{0};
    // Refers to locals of this call, which is why the helper must be joined on every way out.
    const auto sync = [&ops, fd, &sync_error]() noexcept {
        // An exception leaving a noexcept function would end the process, so it is recorded as EIO
        // instead.
        try {
            while (ops.fsync(fd) != 0) {
                if (errno == EINTR) continue;
                // Zero means success to the reader of this value, so a failure that left errno at
                // zero is stored as EIO.
                sync_error.store(errno != 0 ? errno : EIO);
                return;
            }
        } catch (...) {
            sync_error.store(EIO);
        }
    };
    std::optional<std::thread> helper;
    try {
        // If the thread cannot be started, `helper` stays empty, and that is what later selects
        // the sync on this thread.
        helper.emplace(sync);
    } catch (const std::system_error&) {}
    SyncBesideOutcome out;
    std::exception_ptr thrown;
    try {
        // Runs while the helper may still be syncing. A throw must not leave at once: destroying a
        // thread that has not been joined ends the process.
        out.work = work();
    } catch (...) {
        thrown = std::current_exception();
    }
    // The join also makes the helper's result final before it is read below. Without a helper, the
    // sync runs here only if the work succeeded, as a failed publication discards the file anyway.
    if (helper) helper->join();
    else if (!thrown && out.work) sync();
    if (thrown) std::rethrow_exception(thrown);
    out.sync_error = sync_error.load();
    return out;
}

// Hashes the whole file from offset zero with positioned reads, so the file position is neither
// used nor moved. `destination` appears only in the error text; the bytes come from `fd`, which is
// still the temporary file.
Result<Sha256Digest> hash_descriptor(const PosixOps& ops, int fd, const std::filesystem::path& destination,
                                     std::string_view label) {
    auto buffer = CORVESTA_TRY(allocate_buffer(kQelbinStreamingBufferSize));
    Sha256 sha;
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ops.pread(fd, buffer.get(), kQelbinStreamingBufferSize, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_artifact(
                fmt::format("could not hash {} {}: {}", label, display(destination), os_error_text(errno)));
        }
        if (got == 0) return sha.finish();
        sha.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(got)));
        // Advances by what was really read, so a short read just leads to another round; the end
        // is a read of zero bytes.
        offset += static_cast<std::uint64_t>(got);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Specs and sizes

Result<QelbinMemberSpec> make_qelbin_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                 QelbinMemberSource source) {
    // The validated form is what gets stored, so sorting, duplicate checks and the index all work
    // on it and not on the caller's spelling.
    auto canonical = validate_qelbin_logical_path(logical_path);
    if (!canonical) return fail_invalid_argument(canonical.error());
    return QelbinMemberSpec(std::move(*canonical), std::move(source), kind);
}

// The payload is held as a span, not copied, so the caller's bytes must stay alive and unchanged
// until the container has been written.
Result<QelbinMemberSpec> new_qelbin_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                std::span<const std::uint8_t> payload) {
    return make_qelbin_member_spec(logical_path, kind, payload);
}

// Only the path is recorded here. copy_file checks and opens the file, so a missing source shows
// up when the container is written.
Result<QelbinMemberSpec> new_qelbin_file_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                     std::filesystem::path source_file) {
    return make_qelbin_member_spec(logical_path, kind, QelbinFileSource{std::move(source_file)});
}

// The spec takes over the stream. Writing the container drains it, so such a spec can supply one
// container only.
Result<QelbinMemberSpec> new_qelbin_stream_member_spec(std::string_view logical_path, QelbinMemberKind kind,
                                                       std::unique_ptr<QelbinByteSource> stream) {
    return make_qelbin_member_spec(logical_path, kind, std::move(stream));
}

// Adds up the index before anything is written. It must follow the same layout as the index loop
// in write_qelbin_container, which compares its real size with this one; a change to one needs the
// same change in the other.
Result<std::uint64_t> compute_qelbin_index_size(std::span<const QelbinMemberSpec> specs) {
    std::uint64_t size = kQelbinIndexHeaderSize;
    for (const QelbinMemberSpec& spec : specs) {
        const std::uint64_t length = spec.path().size();
        if (!fits_u32(length))
            return fail_invalid_argument(fmt::format("qelbin member path exceeds u32 byte length: {} bytes", length));
        // length < 2^32, so the record size cannot overflow.
        const std::uint64_t record = kQelbinIndexEntrySize + length + qelbin_path_fill(length);
        const auto next = checked_add(size, record);
        if (!next) return fail_invalid_argument("qelbin index size exceeds u64");
        size = *next;
    }
    return size;
}

// Takes the error number as an argument, since building the text could itself change errno.
CorvestaError qelbin_io_error(std::string_view operation, const std::filesystem::path& path, int error_number) {
    return CorvestaError::artifact(
        fmt::format("could not {} {}: {}", operation, display(path), os_error_text(error_number)));
}

// ---------------------------------------------------------------------------
// The steps over an explicit operation table

namespace qelbin_ops {

// Shows the number the next temporary name would use without taking it; another thread may take it
// right after.
std::uint64_t peek_temp_name_counter() noexcept { return g_temp_name_counter.load(); }

// Tries names until one does not exist yet. The caller gets the open file and has to remove it by
// path if it is not published.
Result<QelbinTemporaryFile> create_unique_qelbin_temp_file(const PosixOps& ops,
                                                           const std::filesystem::path& destination,
                                                           const std::filesystem::path& directory) {
    const std::filesystem::path name = destination.filename();
    // A path ending in a slash has an empty file name, and the two dot names stand for
    // directories.
    if (name.empty() || name == "." || name == "..")
        return fail_invalid_argument("qelbin destination must name a file");
    const long pid = static_cast<long>(::getpid());
    for (int attempt = 0; attempt < kQelbinTemporaryNameAttempts; ++attempt) {
        // Every attempt, also a failed one, uses up a number, so threads of this process do not
        // get the same one; the process id keeps running processes apart. For "a.bin", process 41
        // and number 7 the name is ".a.bin.41.7.tmp".
        const std::uint64_t counter = g_temp_name_counter.fetch_add(1);
        std::filesystem::path path = directory / fmt::format(".{}.{}.{}.tmp", name.string(), pid, counter);
        // O_EXCL makes the open fail rather than reuse a file or follow a link already there.
        // Reading is needed as well as writing, because hash_descriptor later reads through this
        // same descriptor.
        const int fd = ops.open(display(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kQelbinTemporaryFileMode);
        if (fd >= 0) return QelbinTemporaryFile{std::move(path), OwnedFd(fd)};
        // The name is taken, perhaps left over from an earlier process with the same id; the next
        // round has a new number. Other errors would not go away with another name.
        if (errno == EEXIST) continue;
        return fail(qelbin_io_error("create temporary qelbin container", path, errno));
    }
    return fail_artifact(fmt::format("could not allocate a unique temporary qelbin path for {}", display(destination)));
}

// Writes the complete container to a seekable descriptor that stays the caller's, and neither
// syncs nor renames. Members are written in the order given, without a check for duplicates;
// publish_qelbin_container sorts and checks them first. After an error the file holds a partial
// container.
Result<QelbinWriteSummary> write_qelbin_container(const PosixOps& ops, int fd, std::span<QelbinMemberSpec> specs,
                                                  std::size_t buffer_size, std::uint64_t preflight_index_size,
                                                  std::span<const QelbinBesideMessage> beside) {
    // The header is written last, over a zero placeholder, because the index
    // offset is known only once every payload has been streamed.
    CORVESTA_TRY(seek_to(ops, fd, 0));
    CORVESTA_TRY(truncate_to(ops, fd, 0));
    // Takes up one full alignment unit, so the first payload starts right behind it without
    // padding.
    CORVESTA_TRY(write_all(ops, fd, kZeroBytes, "qelbin header"));

    // An empty buffer would keep copy_bytes from advancing and make a file read of zero bytes look
    // like the end of the source.
    if (buffer_size == 0) return fail_invalid_argument("qelbin streaming buffer size must be positive");
    auto buffer_storage = CORVESTA_TRY(allocate_buffer(buffer_size));
    const std::span<std::uint8_t> buffer(buffer_storage.get(), buffer_size);

    QelbinWriteSummary summary;
    try {
        // Reserved before any payload is streamed, so adding entries later needs no regrowth of
        // the list.
        summary.entries.reserve(specs.size());
    } catch (const std::bad_alloc&) {
        return fail_artifact(fmt::format("could not allocate qelbin index for {} members: {}", specs.size(),
                                         qelbin_ops::kAllocationFailureText));
    }

    if (const auto lengths = declared_stream_lengths(specs)) {
        CORVESTA_TRY(
            write_streams_in_lanes(ops, fd, specs, *lengths, beside, buffer, summary.entries, summary.beside_sha256));
    } else {
        CORVESTA_TRY(write_payloads_in_turn(ops, fd, specs, buffer, summary.entries));
        // No lanes to share: the caller's messages are hashed after.
        std::vector<std::uint64_t> message_lengths;
        // Keeps the numbering of `beside`, so a message's number is also the place of its digest
        // in the summary.
        for (const QelbinBesideMessage& message : beside) message_lengths.push_back(message.length);
        const Sha256MessageReader read = [&](std::size_t message, std::uint64_t offset,
                                             std::span<std::uint8_t> into) -> Status {
            return beside[message].read(message, offset, into);
        };
        // The payloads are written by now, so the streaming buffer is free to be used again.
        if (!beside.empty()) summary.beside_sha256 = CORVESTA_TRY(sha256_messages(message_lengths, read, buffer));
    }

    // Both payload routes leave the position at the end of the last payload, unpadded; this aligns
    // the start of the index.
    CORVESTA_TRY(pad_to_alignment(ops, fd));
    // Read before the index writer exists, so it is exactly the index's first byte.
    summary.index_offset = CORVESTA_TRY(current_position(ops, fd, "qelbin index offset"));

    HashingFileWriter index = structure_writer(ops, fd, buffer, "qelbin index");
    CORVESTA_TRY(write_structure(index, QelbinIndexHeaderRecord{.member_count = summary.entries.size()}));
    for (const QelbinMemberEntry& entry : summary.entries) {
        // The record stores the length in 32 bits. It is checked again here because this function
        // takes the preflight size as a plain number and cannot tell how it was computed.
        const std::uint32_t length = CORVESTA_TRY(narrow_u32_or(entry.logical_path.size(), [] {
            return CorvestaError::artifact("qelbin logical path exceeds u32 byte length");
        }));
        CORVESTA_TRY(write_structure(index, QelbinEntryRecord{
                                                .path_length = length,
                                                .kind = entry.member_kind.value(),
                                                .payload_offset = entry.payload_offset,
                                                .payload_length = entry.payload_length,
                                                .payload_sha256 = entry.payload_sha256,
                                            }));
        // The path follows its record without a terminator; the length in the record tells where
        // it ends.
        CORVESTA_TRY(index.write(std::span(reinterpret_cast<const std::uint8_t*>(entry.logical_path.data()), length)));
        // These zeros go through the index writer too, so they count towards both the index digest
        // and the size compared below.
        CORVESTA_TRY(index.write(std::span(kZeroBytes).first(static_cast<std::size_t>(qelbin_path_fill(length)))));
    }
    // Without the flush, bytes still in the buffer would be missing from the position read next,
    // and the footer writer would overwrite them.
    CORVESTA_TRY(index.flush());
    summary.index_sha256 = index.finish_hash();

    const std::uint64_t index_end = CORVESTA_TRY(current_position(ops, fd, "qelbin index end"));
    // Guards the unsigned subtraction in the next check, which would otherwise wrap to a huge
    // size.
    if (index_end < summary.index_offset) return fail_artifact("qelbin index position underflow");
    // A difference means the size was computed for other members or by another layout than the one
    // just written.
    if (index_end - summary.index_offset != preflight_index_size)
        return fail_integrity("qelbin index size disagrees with preflight");

    // A new writer starts a new digest, so the footer's bytes stay out of the index digest it
    // carries.
    HashingFileWriter footer = structure_writer(ops, fd, buffer, "qelbin footer");
    CORVESTA_TRY(write_structure(footer, QelbinFooterRecord{.index_offset = summary.index_offset,
                                                            .member_count = summary.entries.size(),
                                                            .index_sha256 = summary.index_sha256}));
    CORVESTA_TRY(footer.flush());

    // Must be read before the seek to the front, while the position is still the end of the
    // footer.
    summary.file_size = CORVESTA_TRY(current_position(ops, fd, "qelbin file size"));

    CORVESTA_TRY(seek_to(ops, fd, 0));
    HashingFileWriter header = structure_writer(ops, fd, buffer, "qelbin header");
    CORVESTA_TRY(write_structure(
        header, QelbinHeaderRecord{.index_offset = summary.index_offset, .member_count = summary.entries.size()}));
    CORVESTA_TRY(header.flush());
    // Whatever an older, longer content left behind is cut off.
    CORVESTA_TRY(seek_to(ops, fd, summary.file_size));
    // The seek before it leaves the descriptor at the end of the container, where truncation does
    // not move it.
    CORVESTA_TRY(truncate_to(ops, fd, summary.file_size));
    summary.format_version = kQelbinFormatVersion;
    return summary;
}

// A read-only descriptor is enough for a sync and, unlike a writable one, can also be opened on a
// directory, which is what publish_qelbin_container needs.
Status fsync_path(const PosixOps& ops, const std::filesystem::path& path) {
    const int raw = ops.open(display(path).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (raw < 0) return fail(qelbin_io_error("open", path, errno));
    OwnedFd file(raw);
    if (auto synced = sync_descriptor(ops, file.get()); !synced)
        return fail_artifact(fmt::format("could not sync {}: {}", display(path), synced.error().message));
    return {};
}

// Builds and checks everything under a temporary name, so a reader of the destination sees the old
// state or the complete new file. Failures before the rename are returned with the destination
// untouched; a directory sync failure is returned with the new file already in place.
Result<QelbinWriteSummary> publish_qelbin_container(const PosixOps& ops, const std::filesystem::path& destination,
                                                    std::vector<QelbinMemberSpec> specs,
                                                    const QelbinPublishOptions& options) {
    if (holds_nul(destination)) return fail_invalid_argument("qelbin destination path contains a NUL byte");
    std::filesystem::path directory = destination.parent_path();
    // A bare file name such as "a.bin" has no parent part and means the current directory.
    if (directory.empty()) directory = ".";
    {
        struct stat metadata{};
        if (ops.stat(display(directory).c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode))
            return fail_invalid_argument(
                fmt::format("qelbin destination directory does not exist: {}", display(directory)));
    }

    // Sorting by path makes the member order in the file independent of the order in which the
    // caller listed them.
    std::stable_sort(specs.begin(), specs.end(),
                     [](const QelbinMemberSpec& a, const QelbinMemberSpec& b) { return a.path() < b.path(); });
    // Sets, not neighbour comparisons: "B" sorts between "A" and "a", so two
    // paths equal up to case need not be adjacent in byte order.
    std::unordered_set<std::string_view> seen_paths;
    std::unordered_set<std::string> seen_folded;
    for (const QelbinMemberSpec& spec : specs) {
        // Tested before the folded form, because an exact duplicate would collide there too and be
        // reported as a case collision.
        if (!seen_paths.insert(spec.path()).second)
            return fail_invalid_argument(fmt::format("duplicate qelbin member path: {}", spec.path()));
        if (!seen_folded.insert(fold_qelbin_path_case(spec.path())).second)
            return fail_invalid_argument(fmt::format("case-colliding qelbin member path: {}", spec.path()));
    }
    // The last check that needs no file: refusals up to here leave nothing on disk to remove.
    const std::uint64_t index_size = CORVESTA_TRY(compute_qelbin_index_size(specs));

    QelbinTemporaryFile temporary = CORVESTA_TRY(create_unique_qelbin_temp_file(ops, destination, directory));
    // Removes the temporary file and passes the error on. Failures after the file's creation and
    // up to the rename return through here.
    const auto abandon = [&](CorvestaError error) -> Result<QelbinWriteSummary> {
        discard_temporary(ops, temporary);
        return fail(std::move(error));
    };

    auto written = write_qelbin_container(ops, temporary.file.get(), specs, kQelbinStreamingBufferSize, index_size,
                                          options.hash_beside);
    if (!written) return abandon(std::move(written).error());
    QelbinWriteSummary summary = std::move(*written);

    // The mode given to open is narrowed by the process's umask, while fchmod sets exactly what
    // was asked. Done before the sync, so that the sync comes after the last change to the file.
    if (ops.fchmod(temporary.file.get(), options.mode) != 0)
        return abandon(qelbin_io_error("set permissions on", temporary.path, errno));
    if (options.while_syncing) {
        SyncBesideOutcome beside;
        try {
            // The callback runs while the file is being synced and before it has its final name,
            // so its failure can still stop the publication.
            beside = sync_beside(ops, temporary.file.get(), options.while_syncing);
        } catch (...) {
            // An exception from the callback does not pass through `abandon`, so the temporary
            // file is removed here before it travels on.
            discard_temporary(ops, temporary);
            throw;
        }
        // Looked at before the sync result, which can be zero merely because failed work left the
        // sync out.
        if (!beside.work) return abandon(std::move(beside.work).error());
        if (beside.sync_error != 0)
            return abandon(CorvestaError::artifact(
                fmt::format("could not sync {}: {}", display(temporary.path), os_error_text(beside.sync_error))));
    } else if (auto synced = sync_descriptor(ops, temporary.file.get()); !synced) {
        return abandon(CorvestaError::artifact(
            fmt::format("could not sync {}: {}", display(temporary.path), synced.error().message)));
    }
    if (options.hash_published_file) {
        // Reads the finished file back through the open descriptor, so it has to happen before the
        // close below.
        auto digest = hash_descriptor(ops, temporary.file.get(), destination, options.hash_label);
        if (!digest) return abandon(std::move(digest).error());
        summary.file_sha256 = *digest;
    }
    if (options.verify_before_publish) {
        // The last chance to refuse: the file is complete and synced but not yet visible. The
        // summary already holds the file digest if one was asked for.
        if (auto verified = options.verify_before_publish(summary); !verified)
            return abandon(std::move(verified).error());
    }
    (void)ops.close(temporary.file.release());

    // The variant that does not replace lets the rename itself detect an existing destination,
    // leaving no gap between a check and the move.
    const auto& move = options.replace_existing ? ops.rename : ops.rename_noreplace;
    if (move(display(temporary.path).c_str(), display(destination).c_str()) != 0) {
        // Saved at once, because building the messages and removing the temporary file can change
        // errno.
        const int error = errno;
        if (!options.replace_existing && error == EEXIST)
            return abandon(CorvestaError::invalid_argument(
                fmt::format("{}{}", options.destination_exists_prefix, display(destination))));
        return abandon(CorvestaError::artifact(fmt::format("could not atomically publish qelbin container {}: {}",
                                                           display(destination), os_error_text(error))));
    }
    // The new container is in place; without a directory sync the rename
    // itself may not survive a crash, so a failure here is reported.
    if (auto synced = fsync_path(ops, directory); !synced && options.report_directory_sync_failure)
        return fail_artifact(fmt::format("could not durably publish qelbin container {}: {}", display(destination),
                                         synced.error().message));
    // Also reached when the directory sync failed but the caller did not ask for that to be
    // reported.
    return summary;
}

}  // namespace qelbin_ops

// ---------------------------------------------------------------------------
// Public entry points: the real POSIX calls

Result<QelbinTemporaryFile> create_unique_qelbin_temp_file(const std::filesystem::path& destination,
                                                           const std::filesystem::path& directory) {
    return qelbin_ops::create_unique_qelbin_temp_file(qelbin_ops::real_posix_ops(), destination, directory);
}

// Passes no messages to hash beside the payloads. `preflight_index_size` must come from
// compute_qelbin_index_size for the same specs, or the write ends in an integrity error.
Result<QelbinWriteSummary> write_qelbin_container(int fd, std::span<QelbinMemberSpec> specs, std::size_t buffer_size,
                                                  std::uint64_t preflight_index_size) {
    return qelbin_ops::write_qelbin_container(qelbin_ops::real_posix_ops(), fd, specs, buffer_size,
                                              preflight_index_size);
}

// Takes the specs over, so their streams are gone after the call even if it fails; a retry needs
// new ones.
Result<QelbinWriteSummary> publish_qelbin_container(const std::filesystem::path& destination,
                                                    std::vector<QelbinMemberSpec> specs,
                                                    const QelbinPublishOptions& options) {
    return qelbin_ops::publish_qelbin_container(qelbin_ops::real_posix_ops(), destination, std::move(specs), options);
}

Status fsync_path(const std::filesystem::path& path) {
    return qelbin_ops::fsync_path(qelbin_ops::real_posix_ops(), path);
}

}  // namespace corvesta
