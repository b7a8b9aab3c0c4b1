#include "jit/executable_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::jit {

std::uint64_t free_huge_pages() noexcept {
    std::FILE* f = std::fopen("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "r");
    if (f == nullptr) return 0;
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
    return n;
}

std::int64_t huge_page_size_from_meminfo(std::string_view text) noexcept {
    constexpr std::string_view kKey = "Hugepagesize:";
    std::string_view line;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view l = text.substr(at, end - at);
        at = end + 1;
        if (l.starts_with(kKey)) {
            line = l.substr(kKey.size());
            break;
        }
        if (end == text.size()) return -1;
    }
    if (line.data() == nullptr) return -1;
    auto next_piece = [&]() -> std::string_view {
        const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
        std::size_t b = 0;
        while (b < line.size() && is_space(line[b])) ++b;
        std::size_t e = b;
        while (e < line.size() && !is_space(line[e])) ++e;
        const std::string_view piece = line.substr(b, e - b);
        line.remove_prefix(e);
        return piece;
    };
    std::string_view number = next_piece();
    if (number.empty()) return 0;
    bool negative = false;
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return -1;
    // Parsed as a magnitude so that the most negative value reads too.
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc{} || ptr != number.data() + number.size()) return -1;
    if (magnitude > (negative ? std::uint64_t{1} << 63 : std::uint64_t{INT64_MAX})) return -1;
    std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (next_piece() == "kB") {
        const auto scaled = checked_mul(value, std::int64_t{1024});
        if (!scaled) return -1;
        value = *scaled;
    }
    return value;
}

std::int64_t huge_page_size() noexcept {
    static const std::int64_t size = [] {
        std::ifstream in("/proc/meminfo");
        if (!in) return std::int64_t{-1};
        std::ostringstream text;
        text << in.rdbuf();
        return huge_page_size_from_meminfo(text.str());
    }();
    return size;
}

std::string huge_page_warning(std::uint64_t size, std::int64_t page) {
    const std::uint64_t pages = page > 0 ? size / static_cast<std::uint64_t>(page) : 0;
    return fmt::format(
        "-------------------------- Warning! -------------------------------\n"
        "Cannot allocate huge pages. Make sure huge pages are already pre-allocated.\n"
        "For example, run the following command on a Linux machine:\n"
        "  `echo {0} | sudo tee /sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages`\n"
        "where {0} is the number of desired 2MB pages.\n"
        "requested size = {1}\n"
        "huge page size = {2}\n"
        "\n",
        pages, size, page);
}

namespace {

// Released blocks of ordinary pages, kept writable (never executable) for
// the next kernel of the same size. Tests and applications compile kernels
// by the thousand and drop most of them soon after: a fresh block costs a
// map, the fault of each of its pages, the seal and an unmap (with its
// translation flush), which was a third of the time of compiling a small
// kernel; a kept block costs the seal alone. A block goes back to writable
// when released, so a call through a pointer into a released kernel faults
// as it did on an unmapped block, and none is ever writable and executable
// at once. Few and small: at most kSlots blocks of at most kLargestBlock
// bytes each; when full, the block released longest ago is unmapped.
// Trivially destructible, so kernels released by other objects' destructors
// at exit still find it.
class ReleasedBlocks {
public:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kLargestBlock = std::size_t{64} << 10;

    // A released block of exactly `size` bytes, writable; null when none.
    void* take(std::size_t size) noexcept {
        const std::lock_guard lock(mutex_);
        for (std::size_t i = count_; i-- > 0;) {
            if (blocks_[i].size != size) continue;
            void* base = blocks_[i].base;
            for (std::size_t j = i + 1; j < count_; ++j) blocks_[j - 1] = blocks_[j];
            --count_;
            return base;
        }
        return nullptr;
    }

    // Keeps a block that is being released (made writable first); unmaps
    // it where it cannot be kept.
    void keep(void* base, std::size_t size) noexcept {
        if (size > kLargestBlock || mprotect(base, size, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, size);
            return;
        }
        Block oldest{};
        {
            const std::lock_guard lock(mutex_);
            if (count_ == kSlots) {
                oldest = blocks_[0];
                for (std::size_t j = 1; j < count_; ++j) blocks_[j - 1] = blocks_[j];
                --count_;
            }
            blocks_[count_++] = {base, size};
        }
        if (oldest.base != nullptr) munmap(oldest.base, oldest.size);
    }

private:
    struct Block {
        void* base;
        std::size_t size;
    };
    std::mutex mutex_;
    Block blocks_[kSlots]{};
    std::size_t count_ = 0;
};
static_assert(std::is_trivially_destructible_v<ReleasedBlocks>);

constinit ReleasedBlocks released_blocks;

}  // namespace

ExecutableMemory::HugePages ExecutableMemory::HugePages::host() noexcept {
    return {huge_page_size(), free_huge_pages()};
}

ExecutableMemory& ExecutableMemory::operator=(ExecutableMemory&& o) noexcept {
    if (this != &o) {
        release();
        base_ = std::exchange(o.base_, nullptr);
        size_ = std::exchange(o.size_, 0);
        huge_ = std::exchange(o.huge_, false);
    }
    return *this;
}

ExecutableMemory::~ExecutableMemory() { release(); }

void ExecutableMemory::release() noexcept {
    if (base_ != nullptr) {
        if (huge_) munmap(base_, size_);
        else released_blocks.keep(base_, size_);
    }
    base_ = nullptr;
    size_ = 0;
}

Result<ExecutableMemory> ExecutableMemory::create(std::span<const std::uint8_t> code, bool huge_pages) {
    // Without huge pages the host's offer is never read.
    return create(code, huge_pages, huge_pages ? HugePages::host() : HugePages{});
}

Result<ExecutableMemory> ExecutableMemory::create(std::span<const std::uint8_t> code, bool huge_pages,
                                                  const HugePages& host) {
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const std::size_t length = code.empty() ? 1 : code.size();
    ExecutableMemory m;
    // Without a huge page size (or with one that is not a power of two
    // pages can be mapped in) the option has nothing to act on.
    const auto h = static_cast<std::uint64_t>(host.size);
    if (huge_pages && host.size > 0 && std::has_single_bit(h) && h >= page) {
        const std::size_t size = (length + h - 1) / h * h;
        if (host.free >= size / h) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
            if (p != MAP_FAILED) m.base_ = p, m.size_ = size, m.huge_ = true;
        }
        if (m.base_ == nullptr) {
            const std::string warning = huge_page_warning(size, host.size);
            std::fwrite(warning.data(), 1, warning.size(), stdout);
            std::fflush(stdout);
        }
    }
    if (m.base_ == nullptr) {
        const std::size_t size = (length + page - 1) / page * page;
        if (void* kept = released_blocks.take(size)) {
            // The block reads as a fresh one would past the code: zeros.
            std::memset(static_cast<char*>(kept) + code.size(), 0, size - code.size());
            m.base_ = kept, m.size_ = size;
        } else {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return fail_internal("out of memory for JIT code");
            m.base_ = p, m.size_ = size;
        }
    }
    if (!code.empty()) {
        std::memcpy(m.base_, code.data(), code.size());
        char* const begin = static_cast<char*>(m.base_);
        __builtin___clear_cache(begin, begin + code.size());
    }
    if (mprotect(m.base_, m.size_, PROT_READ | PROT_EXEC) != 0)
        return fail_internal(fmt::format("unable to make memory readable+executable: {}", std::strerror(errno)));
    return m;
}

}  // namespace corvesta::jit
