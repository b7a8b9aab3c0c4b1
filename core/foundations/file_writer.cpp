/*
 * Writes byte spans to file descriptors and carries the errno of a failed call back as a value.
 * Both writing functions share one retry loop and differ in whether the file's own position or an
 * explicit offset places the bytes. The system calls come in as callables, and write_new_file runs
 * open, write and close in sequence with the real ones, noting the step that failed.
 */
#include "core/foundations/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundations/os_error.hpp"

namespace corvesta {

namespace {

// Repeats `call(bytes, done)` (the bytes not yet written, and how many of
// them went before) until every byte is written.
template <class Call>
FileStatus write_loop(std::span<const std::uint8_t> bytes, Call&& call) {
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        // A call may take only part of the bytes: of 10 it may write 6, and the next round gets
        // the last 4 with done = 6. An empty span succeeds without a call.
        const ssize_t n = call(bytes, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FileFault{.error_number = errno});
        }
        // Zero sets no errno, and retrying could loop forever, so it has a fault of its own.
        if (n == 0) return std::unexpected(FileFault{.wrote_nothing = true});
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::string FileFault::text() const {
    return wrote_nothing ? std::string(kWroteNothingText) : os_error_text(error_number);
}

std::string FileFault::text_as_io_error() const { return os_error_text(wrote_nothing ? EIO : error_number); }

const FileWriteCall& system_file_write() {
    static const FileWriteCall call = [](int fd, const void* bytes, std::size_t length) {
        return ::write(fd, bytes, length);
    };
    return call;
}

const FileCloseCall& system_file_close() {
    static const FileCloseCall call = [](int fd) { return ::close(fd); };
    return call;
}

FileStatus write_fully(const FileWriteCall& write, int fd, std::span<const std::uint8_t> bytes) {
    return write_loop(
        bytes, [&](std::span<const std::uint8_t> rest, std::uint64_t) { return write(fd, rest.data(), rest.size()); });
}

FileStatus write_fully_at(const FilePositionedWriteCall& write, int fd, std::span<const std::uint8_t> bytes,
                          std::uint64_t offset) {
    return write_loop(bytes, [&](std::span<const std::uint8_t> rest, std::uint64_t done) {
        return write(fd, rest.data(), rest.size(), static_cast<off_t>(offset + done));
    });
}

FileStatus close_file(const FileCloseCall& close, int fd) {
    // On Linux the descriptor is gone even when close reports EINTR, so a retry could close one
    // that another thread has just opened.
    if (close(fd) != 0 && errno != EINTR) return std::unexpected(FileFault{.error_number = errno});
    return {};
}

std::expected<void, NewFileFault> write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // A file already at the path is emptied, not refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(NewFileFault{NewFileStep::Create, FileFault{.error_number = errno}});
    if (const FileStatus written = write_fully(system_file_write(), fd, bytes); !written) {
        ::close(fd);
        return std::unexpected(NewFileFault{NewFileStep::Write, written.error()});
    }
    if (const FileStatus closed = close_file(system_file_close(), fd); !closed)
        return std::unexpected(NewFileFault{NewFileStep::Close, closed.error()});
    return {};
}

}  // namespace corvesta
