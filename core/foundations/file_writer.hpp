// Writing to a file descriptor, every failure an error value.
//
// `write_fully` hands a whole span to write(2): a partial write goes on
// after the bytes it took, an interrupted one (EINTR) is repeated, and a
// write that takes no bytes ends the write (the system reports no error for
// it, and repeating it could spin for ever).  `write_fully_at` does the same
// at a file offset with pwrite(2), leaving the file position where it was.
// `BufferedFileWriter` gathers the few bytes of each field of a record in a
// caller's buffer and writes the buffer whole; `HashingFileWriter` also
// takes the bytes into a digest (hashing_writer.hpp).  `close_file` closes
// with its error checked.
//
// A failure is a `FileFault`, the errno the call left, which the caller
// words: each output names itself, its kind of error and its own text for a
// write that takes nothing in its messages.  The calls are passed in
// (`system_file_write()` and `system_file_close()` are the real ones) so
// that a test can make any single write fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "core/foundations/staged_output.hpp"

namespace corvesta {

// The text of a write that took no bytes, for the outputs that name it
// rather than count it as an I/O error.
inline constexpr std::string_view kWroteNothingText = "failed to write whole buffer";

struct FileFault {
    int error_number = 0;        // the errno the failing call left
    bool wrote_nothing = false;  // a write took no bytes; no errno is set

    // "<strerror text> (os error N)", or kWroteNothingText.
    [[nodiscard]] std::string text() const;
    // The same, a write that took nothing counted as EIO.
    [[nodiscard]] std::string text_as_io_error() const;
};

using FileStatus = std::expected<void, FileFault>;
// Words a fault as the caller's error.
using FileFaultWording = std::function<CorvestaError(const FileFault&)>;

using FileWriteCall = std::function<ssize_t(int fd, const void* bytes, std::size_t length)>;
using FilePositionedWriteCall = std::function<ssize_t(int fd, const void* bytes, std::size_t length, off_t offset)>;
using FileCloseCall = std::function<int(int fd)>;

[[nodiscard]] const FileWriteCall& system_file_write();
[[nodiscard]] const FileCloseCall& system_file_close();

[[nodiscard]] FileStatus write_fully(const FileWriteCall& write, int fd, std::span<const std::uint8_t> bytes);
// The caller has checked that [offset, offset + bytes.size()) lies within
// the file offsets.
[[nodiscard]] FileStatus write_fully_at(const FilePositionedWriteCall& write, int fd,
                                        std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The descriptor is gone whatever the outcome.  An interrupted close is not
// repeated and not a failure: Linux releases the descriptor before the
// interruption can come, and a repeat could close one another thread has
// just been given.
[[nodiscard]] FileStatus close_file(const FileCloseCall& close, int fd);

// The step of `write_new_file` that failed, with its fault.
enum class NewFileStep { Create, Write, Close };
struct NewFileFault {
    NewFileStep step = NewFileStep::Create;
    FileFault fault;
};

// Creates or truncates the file at `path` (mode 0666 before the umask),
// writes `bytes` whole and closes it; the first failing step ends the
// write (after a failed write the file is still closed). For the dumps and
// listings a caller asks for by name: a caller that treats them as best
// effort drops the fault, the others word it by its step.
[[nodiscard]] std::expected<void, NewFileFault> write_new_file(const std::string& path,
                                                               std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::expected<void, NewFileFault> write_new_file(const std::string& path, std::string_view text) {
    return write_new_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The outcome as the caller's Status, its fault worded by `wording`.
template <class Wording>
[[nodiscard]] Status worded(FileStatus status, Wording&& wording) {
    if (status) return {};
    return fail(std::forward<Wording>(wording)(status.error()));
}

// A buffer in front of a descriptor, counting the bytes it accepts.  The
// buffer is the caller's and outlives the writer; the descriptor stays the
// caller's to sync and close.
class BufferedFileWriter {
public:
    // `count_fault` words a count of accepted bytes beyond u64.
    BufferedFileWriter(int fd, std::span<std::uint8_t> buffer, FileFaultWording wording,
                       CursorFault count_fault = integrity_cursor_fault,
                       const FileWriteCall& write = system_file_write())
        : fd_(fd), write_(write), wording_(std::move(wording)), staged_(buffer, count_fault) {}
    // The call is kept by reference, so that a table of calls that counts
    // them sees every one; a temporary would be gone before the first write.
    BufferedFileWriter(int, std::span<std::uint8_t>, FileFaultWording, CursorFault, FileWriteCall&&) = delete;

    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) {
        return staged_.write(bytes, [this](std::span<const std::uint8_t> out) { return forward(out); });
    }
    // Writes what is buffered.
    [[nodiscard]] Status flush() { return flush(wording_); }
    // The same, a failure worded by `wording`: the last write of an output
    // may name its step otherwise than the writes before it.
    [[nodiscard]] Status flush(const FileFaultWording& wording) {
        return staged_.flush([&](std::span<const std::uint8_t> out) { return forward(out, wording); });
    }
    [[nodiscard]] std::uint64_t count() const noexcept { return staged_.count(); }

private:
    [[nodiscard]] Status forward(std::span<const std::uint8_t> bytes) { return forward(bytes, wording_); }
    [[nodiscard]] Status forward(std::span<const std::uint8_t> bytes, const FileFaultWording& wording) {
        return worded(write_fully(write_, fd_, bytes), wording);
    }

    int fd_;
    const FileWriteCall& write_;
    FileFaultWording wording_;
    StagedOutput staged_;
};

// A buffered file writer whose accepted bytes also go into a digest, their
// plain SHA-256 (no domain tag leads them).
class HashingFileWriter {
public:
    explicit HashingFileWriter(BufferedFileWriter file) : file_(std::move(file)) {}

    [[nodiscard]] Status write(std::span<const std::uint8_t> bytes) {
        CORVESTA_TRY(file_.write(bytes));
        hash_.put_raw(bytes);
        return {};
    }
    [[nodiscard]] Status flush() { return file_.flush(); }
    [[nodiscard]] Status flush(const FileFaultWording& wording) { return file_.flush(wording); }
    [[nodiscard]] std::uint64_t count() const noexcept { return file_.count(); }
    // The digest of every accepted byte (the writer's digest is spent).
    [[nodiscard]] Sha256Digest finish_hash() { return hash_.finish_hash(); }

private:
    BufferedFileWriter file_;
    HashingWriter hash_;
};

}  // namespace corvesta
