#include "core/foundations/whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvesta {

namespace {

CorvestaError system_failure(int error_number) { return CorvestaError::artifact(std::strerror(error_number)); }

// Closes the descriptor on every path out.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(system_failure(errno));
    const Descriptor file{fd};

    // The size is only a hint for the first allocation: the file may change
    // while it is read, and what the reads return is what counts.
    std::vector<std::uint8_t> bytes;
    struct stat status{};
    if (::fstat(file.fd, &status) != 0) return fail(system_failure(errno));
    if (S_ISDIR(status.st_mode)) return fail(system_failure(EISDIR));
    if (S_ISREG(status.st_mode) && status.st_size > 0) bytes.reserve(static_cast<std::size_t>(status.st_size));

    std::uint8_t buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_failure(errno));
        }
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

}  // namespace corvesta
