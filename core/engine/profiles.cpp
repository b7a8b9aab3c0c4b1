/*
 * Keeps the time accounts of a profile and judges them. Clock readings become whole-nanosecond
 * durations, which are added with an overflow check, and a finished report's phases, by then in
 * seconds, are tested against its wall time. The running mark that lap and wall share never moves
 * backwards in either of them, which keeps the phases disjoint. A separate helper rates how well
 * selection groups fill SIMD lanes.
 */
#include "core/engine/profiles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvesta::engine {

Status ProfileDuration::add(ProfileDuration other) noexcept {
    // On overflow the builtin has already stored the wrapped sum, so the duration holds no usable
    // value once this fails.
    if (__builtin_add_overflow(nanoseconds, other.nanoseconds, &nanoseconds))
        return fail(CorvestaError::internal("overflow when adding durations"));
    return {};
}

ProfileDuration PhaseClock::between(Clock::time_point a, Clock::time_point b) noexcept {
    if (b <= a) return {};
    return {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count())};
}

Status PhaseClock::lap(ProfileDuration& phase) noexcept {
    const Clock::time_point t = now();
    const ProfileDuration d = between(mark_, t);
    // A reading before the mark charges 0 and leaves the mark alone; moving it back would charge
    // the same stretch twice.
    if (t > mark_) mark_ = t;
    return phase.add(d);
}

ProfileDuration PhaseClock::wall() noexcept {
    Clock::time_point t = now();
    if (t < mark_) t = mark_;  // never shorter than the phases already charged
    return between(start_, t);
}

std::string profile_seconds_text(double seconds) {
    if (std::isnan(seconds)) return "NaN";
    if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
    return fmt::format("{:.9f}", seconds);
}

Status check_phase_table(double wall, std::span<const NamedPhase> phases) {
    if (!std::isfinite(wall) || wall < 0.0)
        return fail(CorvestaError::internal(
            fmt::format("native profile has invalid wall time {}s", profile_seconds_text(wall))));
    for (const auto& phase : phases)
        if (!std::isfinite(phase.seconds) || phase.seconds < 0.0)
            return fail(CorvestaError::internal(fmt::format("native profile has invalid {} time {}s", phase.name,
                                                            profile_seconds_text(phase.seconds))));
    // Negative zero is the neutral start of a binary64 sum: adding -0.0 to it stays -0.0.
    double sum = -0.0;
    for (const auto& phase : phases) sum += phase.seconds;
    // The relative part takes over only above 1000 s of wall time; below that the slack is 1 ns.
    const double tolerance = std::max(1e-12 * wall, 1e-9);
    if (sum > wall + tolerance)
        return fail(CorvestaError::internal(
            fmt::format("native profile exclusive top-level phases account for {}s, exceeding wall time {}s",
                        profile_seconds_text(sum), profile_seconds_text(wall))));
    return {};
}

double selector_simd_occupancy(std::span<const std::uint64_t> group_sizes, std::uint64_t point_count,
                               std::uint64_t lane_width) noexcept {
    const std::uint64_t width = std::max<std::uint64_t>(lane_width, 1);
    std::uint64_t padded = 0;
    // Groups of 5 and 3 at width 4 pad to 8 and 4, so 8 points give 8 / 12, about 0.67.
    for (const std::uint64_t size : group_sizes) padded += (size + width - 1) / width * width;
    if (padded == 0 || point_count == 0) return 1.0;
    return static_cast<double>(point_count) / static_cast<double>(padded);
}

}  // namespace corvesta::engine
