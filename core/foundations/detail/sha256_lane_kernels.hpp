// The compression kernels behind sha256_lanes.hpp, one per instruction set
// and width, and what each costs; private to the foundations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvesta::sha256_lanes_detail {

// Compresses `blocks` 64-byte blocks of each lane's message (lane l's read
// from data[l] on) into `state`: eight rows of `lanes` words, row j holding
// word j of every lane's chaining value.
using LaneCompress = void (*)(std::uint32_t* state, const std::uint8_t* const* data, std::size_t blocks);

struct LaneKernel {
    std::string_view name;
    std::size_t lanes;
    // The time of one step (a block of every lane) over the time of one
    // block of a single message through the library digest, as measured on
    // a host without the SHA extensions (bench/foundations/sha256_lanes_bench.cpp;
    // with them the library is about four times faster and the lanes never pay).
    // The schedule compares them to decide which messages ride in lanes.
    double block_cost;
    LaneCompress compress;
};

inline constexpr double kAvx2x8LaneBlockCost = 2.9;
inline constexpr double kAvx512x16LaneBlockCost = 2.6;
inline constexpr double kAvx512x8LaneBlockCost = 1.65;

// On a host whose SHA extensions make the lanes the slower road the schedule
// leaves them out, and its lane roads (messages shared out, a long one
// finished alone from its chain) would go untested there. A test of those
// roads holds one of these: while it lives, the calling thread's schedule
// weighs the lanes by their step costs as on any other host.
class WeighLanesOnEveryHost {
public:
    WeighLanesOnEveryHost() noexcept : before_(active()) { active() = true; }
    ~WeighLanesOnEveryHost() { active() = before_; }
    WeighLanesOnEveryHost(const WeighLanesOnEveryHost&) = delete;
    WeighLanesOnEveryHost& operator=(const WeighLanesOnEveryHost&) = delete;
    [[nodiscard]] static bool& active() noexcept {
        thread_local bool on = false;
        return on;
    }

private:
    bool before_;
};

// The kernels compiled into the variant's file, empty where the build
// target cannot hold them; whether the host runs them is the caller's check.
[[nodiscard]] std::span<const LaneKernel> avx2_lane_kernels() noexcept;
[[nodiscard]] std::span<const LaneKernel> avx512_lane_kernels() noexcept;

}  // namespace corvesta::sha256_lanes_detail
