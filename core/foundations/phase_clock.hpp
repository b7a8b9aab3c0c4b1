// The monotonic phase clock of every profiled evaluation. Every phase is a
// disjoint sub-interval of one monotonic clock: a PhaseClock keeps a single
// running mark, and each `lap` charges the time since the mark to one phase
// and moves the mark on. The phases of a call therefore never add up to more
// than its wall time, however loaded the machine. Durations are summed as
// whole nanoseconds (exactly) and turned into binary64 seconds once, as
// seconds + nanoseconds / 1e9.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/foundations/error.hpp"

namespace corvesta {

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

// Internal "overflow when adding durations": a sum of measured durations
// that passes the duration range.
[[nodiscard]] CorvestaError duration_overflow_error();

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

// One body serves an operation and its timed twin: the plain form passes no
// clock, and each phase is bracketed by `phase_start` and `phase_end`.
inline void phase_start(PhaseClock* clock) noexcept {
    if (clock != nullptr) clock->skip();
}
[[nodiscard]] inline Status phase_end(PhaseClock* clock, ProfileDuration& phase) noexcept {
    return clock != nullptr ? clock->lap(phase) : Status{};
}

}  // namespace corvesta
