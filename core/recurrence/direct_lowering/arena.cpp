/*
 * Turns the dependencies between a recurrence program's currents into one lifetime per current and
 * has the arena assigner place them. build_direct_arena_layout starts each current at its support
 * size, stretches last uses over the contributions and then the closure terms, and passes the
 * result through assign_direct_arena_values. Parent and result IDs index the vectors directly, so
 * they are range-checked before use and the program's IDs must equal their positions.
 */
#include "core/recurrence/direct_lowering/arena.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence {

Result<direct_arena::DirectArenaLayout> assign_direct_arena_values(
    std::span<const direct_arena::DirectArenaValueLifetime> values) {
    for (const auto& v : values) {
        if (v.last < v.first)
            return fail_invalid_argument(
                fmt::format("direct-arena value {} starts at {} after its last use {}", v.value_id, v.first, v.last));
        if (v.width == 0)
            return fail_invalid_argument(fmt::format("direct-arena value {} has no components", v.value_id));
    }
    return direct_arena::assign_direct_arena_intervals(values);
}

Result<direct_arena::DirectArenaLayout> build_direct_arena_layout(const RecurrenceProgram& program,
                                                                  std::span<const std::uint32_t> component_counts) {
    const std::size_t n = program.currents.size();
    if (component_counts.size() != n)
        return fail_invalid_argument(fmt::format("direct-arena component-count catalog has {} rows for {} currents",
                                                 component_counts.size(), n));
    std::vector<std::uint64_t> first(n);
    for (std::size_t i = 0; i < n; ++i) first[i] = program.currents[i].key.support.size();
    std::vector<std::uint64_t> last = first;
    // The guard for an empty program matters because max_element would return the end iterator,
    // which must not be dereferenced.
    const std::uint64_t largest = n == 0 ? 0 : *std::max_element(first.begin(), first.end());
    if (largest == kU64Max) return fail_invalid_argument("direct-arena closure event overflows u64");
    // With support sizes 1, 1 and 2, the largest is 2 and the event is 3, later than every first
    // use.
    const std::uint64_t closure_event = largest + 1;
    for (const ProgramContribution& c : program.contributions) {
        if (c.result >= n) return fail_invalid_argument("direct-arena contribution result current is absent");
        for (std::uint32_t parent : c.parents) {
            if (parent >= n) return fail_invalid_argument("direct-arena contribution parent current is absent");
            // With several readers the latest result wins: a parent read by results of sizes 2 and
            // 4 ends at 4.
            last[parent] = std::max(last[parent], first[c.result]);
        }
    }
    for (const RuntimeClosureTerm& closure : program.closure_terms) {
        for (std::uint32_t parent : closure.parents) {
            if (parent >= n) return fail_invalid_argument("direct-arena closure parent current is absent");
            // No max is needed, since closure_event is at least as large as any value already in
            // last.
            last[parent] = closure_event;
        }
    }
    std::vector<direct_arena::DirectArenaValueLifetime> values;
    values.reserve(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint32_t id = program.currents[p].id;
        if (id != p) return fail_invalid_argument("direct-arena lowering requires dense semantic current IDs");
        if (last[p] < first[p])
            return fail_invalid_argument(
                fmt::format("direct-arena current {} starts at {} after its last use {}", id, first[p], last[p]));
        if (component_counts[p] == 0)
            return fail_invalid_argument(fmt::format("direct-arena current {} has no components", id));
        values.push_back({first[p], last[p], id, component_counts[p]});
    }
    return assign_direct_arena_values(values);
}

}  // namespace corvesta::recurrence
