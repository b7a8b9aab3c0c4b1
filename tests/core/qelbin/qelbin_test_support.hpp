// Shared helpers of the qelbin tests: a scratch directory per test, file
// helpers, in-memory containers (memfd), and an operation table that wraps
// the real POSIX calls so one step can be made to fail.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/qelbin/posix_ops.hpp"
#include "core/qelbin/qelbin_reader.hpp"
#include "core/qelbin/qelbin_writer.hpp"
#include "core/qelbin/qelbin_writer_ops.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::qelbin_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Deterministic, not all-equal payload bytes.
inline Bytes pattern_bytes(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

inline std::filesystem::path scratch_root() {
    const char* env = std::getenv("CORVESTA_TEST_TMP");
    std::filesystem::path root = env ? env : std::filesystem::temp_directory_path() / "corvesta-test-tmp";
    std::filesystem::create_directories(root);
    return root;
}

// A fresh directory for one test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("qelbin-") + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid());
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = scratch_root() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // The names in the directory, sorted.
    [[nodiscard]] std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            out.insert(entry.path().filename().string());
        return out;
    }

private:
    std::filesystem::path path_;
};

inline Bytes read_file(const std::filesystem::path& path) { return test_support::read_whole_file(path); }

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline OwnedFd open_read(const std::filesystem::path& path) {
    return OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// An anonymous in-memory file holding `bytes`, positioned at its end.
inline OwnedFd memory_file(std::span<const std::uint8_t> bytes) {
    OwnedFd fd(::memfd_create("qelbin-test", MFD_CLOEXEC));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// One in-memory file that holds each image of a long table of images in
// turn: a memory file made, filled and torn down again for every one was
// most of the kernel's share of the byte-flip tables (some 10,000 images,
// each read three times). Each descriptor it hands out shares the file, so
// it serves readers that take the whole file when they are given it (a
// snapshot) and close it, as the container readers do.
class ReusedMemoryFile {
public:
    ReusedMemoryFile() : fd_(::memfd_create("qelbin-test", MFD_CLOEXEC)) {}

    // A descriptor of the file, now holding exactly `bytes`.
    OwnedFd holding(std::span<const std::uint8_t> bytes) {
        if (::ftruncate(fd_.get(), static_cast<off_t>(bytes.size())) != 0) return OwnedFd(-1);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) return OwnedFd(-1);
            done += static_cast<std::size_t>(n);
        }
        return OwnedFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    }

private:
    OwnedFd fd_;
};

// Read from `file` when one is given, else from a memory file of its own.
inline Result<QelbinContainer> parse_bytes(std::span<const std::uint8_t> bytes, bool verify_member_digests,
                                           ReusedMemoryFile* file = nullptr) {
    QelbinSnapshot snapshot =
        CORVESTA_TRY(QelbinSnapshot::capture(file != nullptr ? file->holding(bytes) : memory_file(bytes), "memory"));
    return QelbinContainer::parse(std::move(snapshot), verify_member_digests);
}

inline Result<QelbinContainer> open_bytes(std::span<const std::uint8_t> bytes) {
    return QelbinContainer::open_verified(memory_file(bytes), "memory", sha256(bytes));
}

// The container bytes the writer produces for `specs` (no publication).
inline Result<Bytes> write_to_memory(std::vector<QelbinMemberSpec>& specs,
                                     std::size_t buffer_size = kQelbinStreamingBufferSize) {
    const std::uint64_t index_size = CORVESTA_TRY(compute_qelbin_index_size(specs));
    OwnedFd fd(::memfd_create("qelbin-out", MFD_CLOEXEC));
    CORVESTA_TRY(write_qelbin_container(fd.get(), specs, buffer_size, index_size));
    struct stat st{};
    ::fstat(fd.get(), &st);
    Bytes out(static_cast<std::size_t>(st.st_size));
    if (::pread(fd.get(), out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return fail_internal("pread");
    return out;
}

struct MemberData {
    std::string path;
    QelbinMemberKind kind = QelbinMemberKind::EagerRuntimeTable;
    Bytes payload;
};

inline std::vector<QelbinMemberSpec> byte_specs(const std::vector<MemberData>& members) {
    std::vector<QelbinMemberSpec> specs;
    for (const MemberData& m : members) specs.push_back(new_qelbin_member_spec(m.path, m.kind, m.payload).value());
    return specs;
}

// A stream source over owned bytes that delivers at most `step` bytes per read.
class ChunkedSource final : public QelbinByteSource {
public:
    ChunkedSource(Bytes bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
    ByteSourceRead read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), step_, bytes_.size() - position_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
        position_ += n;
        return n;
    }

private:
    Bytes bytes_;
    std::size_t step_;
    std::size_t position_ = 0;
};

// A chunked source that declares `declared` bytes up front, kept or not: the
// writer lays the payloads of such sources out before it reads them.
class DeclaredSource final : public QelbinByteSource {
public:
    DeclaredSource(Bytes bytes, std::size_t step, std::uint64_t declared)
        : chunks_(std::move(bytes), step), declared_(declared) {}
    DeclaredSource(const Bytes& bytes, std::size_t step) : DeclaredSource(bytes, step, bytes.size()) {}
    ByteSourceRead read(std::span<std::uint8_t> buffer) override { return chunks_.read(buffer); }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }

private:
    ChunkedSource chunks_;
    std::uint64_t declared_;
};

// A source that fails at once.
class FailingSource final : public QelbinByteSource {
public:
    ByteSourceRead read(std::span<std::uint8_t>) override {
        return std::unexpected(ByteSourceError{ByteSourceErrorKind::Other, "source broke"});
    }
};

// The real POSIX calls, copied so a test can replace one of them.
inline qelbin_ops::PosixOps real_ops_copy() { return qelbin_ops::real_posix_ops(); }

inline std::string os_error(int error_number) { return qelbin_ops::os_error_text(error_number); }

inline void expect_error(const CorvestaError& error, CorvestaErrorKind kind, std::string_view message) {
    EXPECT_EQ(error.kind, kind) << error.message;
    EXPECT_EQ(error.message, message);
}

template <class T>
void expect_failure(const Result<T>& result, CorvestaErrorKind kind, std::string_view message) {
    ASSERT_FALSE(result.has_value()) << "expected: " << message;
    expect_error(result.error(), kind, message);
}

inline void put_u16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put_u64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline std::uint64_t get_u64(const Bytes& b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// Recomputes the footer's index digest over the index the header names, so a
// damaged index still reaches the checks behind the digest.
inline void reseal_index(Bytes& image) {
    const std::uint64_t index_offset = get_u64(image, 24);
    const std::size_t end = image.size() - 64;
    const Sha256Digest digest = sha256(std::span(image).subspan(index_offset, end - index_offset));
    std::copy(digest.begin(), digest.end(), image.begin() + static_cast<std::ptrdiff_t>(end + 32));
}

// The writer's container of `members`, in path order.
inline Bytes written_image(std::vector<MemberData> members) {
    std::ranges::sort(members, {}, &MemberData::path);
    std::vector<QelbinMemberSpec> specs = byte_specs(members);
    return write_to_memory(specs).value();
}

// A container written once from `members`, whose payload bytes are then
// changed in place with the member's digest and the index digest written
// again: the bytes the writer gives for the changed members (where each
// payload and index entry lies follows from the paths and lengths alone),
// without writing every member again for each change, which was most of
// the time of the tables that flip every byte of a container.
class FlippableContainer {
public:
    explicit FlippableContainer(std::vector<MemberData> members) : image_(written_image(std::move(members))) {
        const QelbinContainer written = parse_bytes(image_, true).value();
        // The entries follow the index header in path order: each its fixed
        // fields (the payload digest last), then its path and the path's fill.
        std::size_t entry = static_cast<std::size_t>(get_u64(image_, 24) + kQelbinIndexHeaderSize);
        for (const QelbinMemberEntry& e : written.entries()) {
            EXPECT_EQ(get_u64(image_, entry + 8), e.payload_offset) << e.logical_path;
            const std::size_t digest_at = entry + kQelbinIndexEntrySize - e.payload_sha256.size();
            EXPECT_TRUE(std::equal(e.payload_sha256.begin(), e.payload_sha256.end(), image_.begin() + digest_at))
                << e.logical_path;
            members_.push_back({e.logical_path, static_cast<std::size_t>(e.payload_offset),
                                static_cast<std::size_t>(e.payload_length), digest_at});
            entry += kQelbinIndexEntrySize + e.logical_path.size() + qelbin_path_fill(e.logical_path.size());
        }
    }

    // The container's bytes with byte `at` of the payload of `path` XORed
    // with `mask`.
    [[nodiscard]] Bytes flipped(std::string_view path, std::size_t at, std::uint8_t mask) const {
        const auto m = std::ranges::find(members_, path, &Member::path);
        EXPECT_TRUE(m != members_.end() && at < m->length) << path << " byte " << at;
        Bytes out = image_;
        if (m == members_.end() || at >= m->length) return out;
        out[m->offset + at] ^= mask;
        const Sha256Digest digest = sha256(std::span<const std::uint8_t>(out).subspan(m->offset, m->length));
        std::ranges::copy(digest, out.begin() + static_cast<std::ptrdiff_t>(m->digest_at));
        reseal_index(out);
        return out;
    }

private:
    struct Member {
        std::string path;
        std::size_t offset;
        std::size_t length;
        std::size_t digest_at;
    };
    Bytes image_;
    std::vector<Member> members_;
};

}  // namespace corvesta::qelbin_test
