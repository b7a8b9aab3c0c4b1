/*
 * Charges monotonic time to phases: `lap` adds the time since the shared mark to a phase and moves
 * the mark, while `wall` measures from the start and leaves the mark alone.
 */
#include "core/foundations/phase_clock.hpp"

#include "core/foundations/checked.hpp"

namespace corvesta {

CorvestaError duration_overflow_error() { return CorvestaError::internal("overflow when adding durations"); }

Status ProfileDuration::add(ProfileDuration other) noexcept {
    const auto sum = checked_add(nanoseconds, other.nanoseconds);
    if (!sum) return fail(duration_overflow_error());
    nanoseconds = *sum;
    return {};
}

ProfileDuration PhaseClock::between(Clock::time_point a, Clock::time_point b) noexcept {
    if (b <= a) return {};
    return {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count())};
}

Status PhaseClock::lap(ProfileDuration& phase) noexcept {
    const Clock::time_point t = now();
    const ProfileDuration d = between(mark_, t);
    // Moved before the add, so time whose sum overflows is still consumed and the next lap does
    // not charge it again.
    if (t > mark_) mark_ = t;
    return phase.add(d);
}

ProfileDuration PhaseClock::wall() noexcept {
    Clock::time_point t = now();
    if (t < mark_) t = mark_;  // never shorter than the phases already charged
    return between(start_, t);
}

}  // namespace corvesta
