/*
 * Compares sizes and identities with what is expected of them and reports a mismatch as an error
 * that names the conflicting values or records.
 */
#include "core/evaluator/runtime_checks.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::evaluator {

Result<std::uint64_t> check_flat_momenta_length(std::uint64_t value_count, std::uint64_t point_count,
                                                std::uint64_t leg_count) {
    if (point_count == 0) return fail_invalid_argument("point_count must be positive");
    // Keeps the multiplication by 4 within 64 bits: the largest leg count let through, 2^62 - 1,
    // gives 2^64 - 4.
    if (leg_count >= (std::uint64_t{1} << 62)) return fail_invalid_argument("momentum shape overflow");
    const std::uint64_t stride = leg_count * 4;
    const auto expected = checked_mul(point_count, stride);
    if (!expected) return fail_invalid_argument("momentum shape overflow");
    // The match is exact, so surplus values fail as well as missing ones. With 10 points and 5
    // legs the stride is 20 and the buffer must hold 200 values.
    if (value_count != *expected)
        return fail_invalid_argument(fmt::format("momenta contain {} values, expected {} for shape ({}, {}, 4)",
                                                 value_count, *expected, point_count, leg_count));
    return stride;
}

Status check_runtime_physics_matches_process(const physics::ProcessPhysics& physics,
                                             const artifact::ArtifactProcess& process) {
    // The size comparison has to precede the loop, which indexes external_particles by positions
    // of external_pdgs; `same` also ends the loop at the first differing code.
    bool same = physics.process_id == process.id && physics.process == process.expression &&
                physics::spelling(physics.color_accuracy) == process.color_accuracy &&
                physics.external_particles.size() == process.external_pdgs.size();
    for (std::size_t i = 0; same && i < process.external_pdgs.size(); ++i)
        same = physics.external_particles[i].pdg == process.external_pdgs[i];
    if (same) return {};
    return fail_integrity(fmt::format("runtime physics payload {} does not match process {}",
                                      quoted_text(process.physics_path), quoted_text(process.id)));
}

}  // namespace corvesta::evaluator
