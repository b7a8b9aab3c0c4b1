// Timing of profiled evaluations. Every phase is a disjoint sub-interval of
// one monotonic clock: a PhaseClock keeps a single running mark, and each
// `lap` charges the time since the mark to one phase and moves the mark on.
// The phases of a call therefore never add up to more than its wall time,
// however loaded the machine, and the phase check below holds by
// construction. Durations are summed as whole nanoseconds (exactly) and
// turned into binary64 seconds once, as seconds + nanoseconds / 1e9.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"

namespace corvesta::engine {

// A duration of whole nanoseconds; an interval whose end lies before its
// start counts as 0.
struct ProfileDuration {
    std::uint64_t nanoseconds = 0;

    [[nodiscard]] double seconds() const noexcept {
        return static_cast<double>(nanoseconds / 1'000'000'000) +
               static_cast<double>(nanoseconds % 1'000'000'000) / 1e9;
    }
    // Fails with Internal "overflow when adding durations".
    [[nodiscard]] Status add(ProfileDuration other) noexcept;
};

class PhaseClock {
public:
    using Clock = std::chrono::steady_clock;

    PhaseClock() noexcept : start_(Clock::now()), mark_(start_) {}
    // For tests: a clock that reads the given function instead.
    using Source = Clock::time_point (*)();
    explicit PhaseClock(Source source) noexcept : source_(source), start_(source()), mark_(start_) {}

    // Charges the time since the last lap (or the start) to `phase`.
    [[nodiscard]] Status lap(ProfileDuration& phase) noexcept;
    // Moves the mark without charging anything (time outside every phase).
    void skip() noexcept { mark_ = now(); }
    // The time since the start, read at the current mark or later.
    [[nodiscard]] ProfileDuration wall() noexcept;

private:
    [[nodiscard]] Clock::time_point now() const noexcept { return source_ ? source_() : Clock::now(); }
    static ProfileDuration between(Clock::time_point a, Clock::time_point b) noexcept;
    Source source_ = nullptr;
    Clock::time_point start_;
    Clock::time_point mark_;
};

// A phase of a report by its name in messages ("state clearing", ...).
struct NamedPhase {
    std::string_view name;
    double seconds = 0.0;
};

// The consistency check of a finished report: a finite, non-negative wall
// time; finite, non-negative phases (the first bad one reported); their sum
// in table order at most wall + max(1e-12 * wall, 1e-9). Internal errors.
[[nodiscard]] Status check_phase_table(double wall_time_s, std::span<const NamedPhase> phases);

// A binary64 of seconds as the messages print it: nine decimals, NaN, inf.
[[nodiscard]] std::string profile_seconds_text(double seconds);

// The SIMD occupancy of a per-point selection: the points over the sum of
// the group sizes each rounded up to a multiple of the lane width (a width
// of 0 counts as 1); 1.0 when either is 0.
[[nodiscard]] double selector_simd_occupancy(std::span<const std::uint64_t> group_sizes, std::uint64_t point_count,
                                             std::uint64_t lane_width) noexcept;

}  // namespace corvesta::engine
