/*
 * Turns the read and write lists of leaves into lifetimes counted in stage positions, packs those
 * lifetimes into shared planes with a greedy scan, and rechecks the packing before handing it out.
 * Producers and uses go through the same two tables in evaluation order: sources, then each
 * stage's reads ahead of its writes, then the amplitude reads. That order lets one forward pass
 * catch a use that comes before its producer. Contradictions in the records are integrity errors,
 * while a failed table allocation is an internal one.
 */
#include "core/engine/evaluation/compiled_current_liveness.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace corvesta::evaluation {

namespace {

// Ties on the first position are broken by component, so the scan order, and with it the plane
// numbers, does not depend on how std::sort places equal keys.
bool by_first(const CompiledCurrentLifetime& a, const CompiledCurrentLifetime& b) {
    return std::tie(a.first, a.component) < std::tie(b.first, b.component);
}

Result<std::uint32_t> plane_of(const std::vector<std::uint32_t>& physical_plane, std::uint64_t component) {
    if (component >= physical_plane.size() || physical_plane[component] == kNoPhysicalPlane)
        return fail_integrity(fmt::format(
            "compiled Direct-Arena canonical current component {} has no physical liveness assignment", component));
    return physical_plane[component];
}

}  // namespace

Status record_compiled_component_producer(CompiledLivenessTables& t, std::uint64_t c, std::uint64_t position,
                                          std::string_view arena) {
    if (c >= t.producer.size() || c >= t.last_use.size())
        return fail_integrity(fmt::format("compiled Direct-Arena {} component {} is out of bounds", arena, c));
    if (t.producer[c] || t.last_use[c])
        return fail_integrity(fmt::format("compiled Direct-Arena {} component {} has multiple producers", arena, c));
    t.producer[c] = position;
    // The lifetime starts and ends at the producing position, so a component that nothing reads
    // still occupies a plane during its own stage and cannot share it with another output of that
    // stage.
    t.last_use[c] = position;
    return {};
}

Status record_compiled_component_use(CompiledLivenessTables& t, std::uint64_t c, std::uint64_t position,
                                     std::string_view arena) {
    // A stage records its reads before its writes, so a leaf that reads an output of its own stage
    // fails here: the producer entry is still unset.
    if (c >= t.producer.size() || !t.producer[c])
        return fail_integrity(
            fmt::format("compiled Direct-Arena {} component {} is absent or used before its producer", arena, c));
    if (*t.producer[c] > position)
        return fail_integrity(fmt::format("compiled Direct-Arena {} component {} precedes its producer", arena, c));
    if (c >= t.last_use.size())
        return fail_integrity(fmt::format("compiled Direct-Arena {} component {} is out of bounds", arena, c));
    t.last_use[c] = std::max(t.last_use[c].value_or(position), position);
    return {};
}

Result<CompiledCurrentLiveness> assign_compiled_current_liveness(
    const std::vector<std::vector<CompiledLeafAccess>>& stages, const std::vector<CompiledLeafAccess>& amplitude,
    const std::vector<std::uint64_t>& source_owned, std::uint64_t count) {
    CompiledLivenessTables t;
    CompiledCurrentLiveness liveness;
    try {
        t.producer.assign(count, std::nullopt);
        t.last_use.assign(count, std::nullopt);
        liveness.physical_plane.assign(count, kNoPhysicalPlane);
    } catch (const std::bad_alloc&) {
        return std::unexpected(
            CorvestaError::internal(fmt::format("could not allocate liveness tables of {} components", count)));
    } catch (const std::length_error&) {
        return std::unexpected(
            CorvestaError::internal(fmt::format("could not allocate liveness tables of {} components", count)));
    }
    for (std::uint64_t c : source_owned) CORVESTA_TRY(record_compiled_component_producer(t, c, 0, "source fill"));
    for (std::size_t k = 0; k < stages.size(); ++k) {
        for (const auto& leaf : stages[k])
            for (std::uint64_t c : leaf.reads)
                CORVESTA_TRY(record_compiled_component_use(t, c, k + 1, "current stage input"));
        for (const auto& leaf : stages[k])
            for (std::uint64_t c : leaf.current_writes)
                CORVESTA_TRY(record_compiled_component_producer(t, c, k + 1, "current stage output"));
    }
    // With two stages these reads lie at position 3, which keeps their components alive beyond the
    // outputs produced at position 2.
    for (const auto& leaf : amplitude)
        for (std::uint64_t c : leaf.reads)
            CORVESTA_TRY(record_compiled_component_use(t, c, stages.size() + 1, "amplitude stage input"));
    std::vector<CompiledCurrentLifetime> lifetimes;
    for (std::uint64_t c = 0; c < count; ++c) {
        // A component without a producer gets no lifetime and keeps kNoPhysicalPlane; the arena
        // later reads it from its shared zero plane.
        if (!t.producer[c]) continue;
        if (!t.last_use[c])
            return fail_integrity(
                fmt::format("compiled Direct-Arena current component {} has a definition but no lifetime end", c));
        lifetimes.push_back({c, *t.producer[c], *t.last_use[c]});
    }
    if (lifetimes.empty()) return fail_integrity("compiled Direct-Arena stage liveness has no live current components");
    std::sort(lifetimes.begin(), lifetimes.end(), by_first);
    // Ordered by last use, so the front entry is the next to expire and the expiry loop can stop
    // at the first entry that is still live.
    std::set<std::pair<std::uint64_t, std::uint32_t>> active;  // (last, plane)
    std::set<std::uint32_t> free;
    std::uint32_t next = 0;
    // Take lifetimes A [0,1], B [1,2] and C [2,2]. A gets plane 0. At B, A's last use 1 is not
    // below 1, so B opens plane 1. At C, A has expired and plane 0 is reused, which gives two
    // planes for three components.
    for (const CompiledCurrentLifetime& life : lifetimes) {
        // A plane read at position p is not reused by a value produced at p.
        while (!active.empty() && active.begin()->first < life.first) {
            free.insert(active.begin()->second);
            active.erase(active.begin());
        }
        std::uint32_t plane = 0;
        if (!free.empty()) {
            plane = *free.begin();
            free.erase(free.begin());
        } else {
            // The largest u32 is the marker for "no plane", so the counter stops before handing it
            // out as a plane number.
            if (next == kNoPhysicalPlane)
                return fail_integrity("compiled Direct-Arena physical current plane count exceeds u32");
            plane = next++;
        }
        liveness.physical_plane[life.component] = plane;
        active.emplace(life.last, plane);
    }
    liveness.physical_plane_count = next;
    CORVESTA_TRY(verify_compiled_current_liveness(liveness, lifetimes, stages, amplitude));
    return liveness;
}

Status verify_compiled_current_liveness(const CompiledCurrentLiveness& liveness,
                                        const std::vector<CompiledCurrentLifetime>& lifetimes,
                                        const std::vector<std::vector<CompiledLeafAccess>>& stages,
                                        const std::vector<CompiledLeafAccess>& amplitude) {
    if (lifetimes.empty() || liveness.physical_plane.empty() || liveness.physical_plane_count == 0)
        return fail_integrity("compiled Direct-Arena current-liveness accounting is inconsistent");
    std::map<std::uint32_t, std::vector<CompiledCurrentLifetime>> by_plane;
    for (const CompiledCurrentLifetime& life : lifetimes) {
        if (life.last < life.first)
            return fail_integrity(
                fmt::format("compiled Direct-Arena current component {} has a reversed lifetime", life.component));
        const std::uint32_t plane = CORVESTA_TRY(plane_of(liveness.physical_plane, life.component));
        if (plane >= liveness.physical_plane_count)
            return fail_integrity("compiled Direct-Arena liveness assignment exceeds physical storage");
        by_plane[plane].push_back(life);
    }
    for (auto& [plane, lives] : by_plane) {
        // Comparing neighbours is enough after this sort: no lifetime is reversed, so when each
        // one ends before the next begins, lifetimes further apart cannot overlap either.
        std::sort(lives.begin(), lives.end(), by_first);
        for (std::size_t k = 1; k < lives.size(); ++k)
            if (lives[k - 1].last >= lives[k].first)
                return fail_integrity(
                    fmt::format("compiled Direct-Arena live current components {} and {} alias physical plane",
                                lives[k - 1].component, lives[k].component));
    }
    for (std::size_t k = 0; k < stages.size(); ++k)
        CORVESTA_TRY(check_compiled_stage_aliasing(fmt::format("compiled Direct-Arena stage {}", k),
                                                   liveness.physical_plane, stages[k]));
    return check_compiled_stage_aliasing("compiled Direct-Arena amplitude stage", liveness.physical_plane, amplitude);
}

Status check_compiled_stage_aliasing(const std::string& label, const std::vector<std::uint32_t>& physical_plane,
                                     const std::vector<CompiledLeafAccess>& leaves) {
    std::set<std::uint64_t> reads, writes;
    for (const auto& leaf : leaves) reads.insert(leaf.reads.begin(), leaf.reads.end());
    for (const auto& leaf : leaves)
        for (std::uint64_t c : leaf.current_writes)
            if (!writes.insert(c).second)
                return fail_integrity(fmt::format("{} repeats an output current component", label));
    std::set<std::uint32_t> read_planes, written_planes;
    // Leaves may share a read component, and the set has already merged those repeats, so a plane
    // seen twice here belongs to two different components.
    for (std::uint64_t c : reads)
        if (!read_planes.insert(CORVESTA_TRY(plane_of(physical_plane, c))).second)
            return fail_integrity(fmt::format("{} aliases distinct live input current components", label));
    for (std::uint64_t c : writes)
        if (!written_planes.insert(CORVESTA_TRY(plane_of(physical_plane, c))).second)
            return fail_integrity(fmt::format("{} aliases distinct output current components", label));
    for (std::uint32_t plane : written_planes)
        if (read_planes.contains(plane))
            return fail_integrity(fmt::format("{} aliases an input and output current component", label));
    return {};
}

}  // namespace corvesta::evaluation
