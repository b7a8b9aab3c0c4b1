/*
 * Stores closure factor blocks without duplicates and splits the lowered closure rows among
 * amplitude destinations. intern_component_factor_block appends a new block to the caller's factor
 * vector and remembers its place in the caller's index, so the same pair must be passed on every
 * call. lower_amplitude_destinations walks destinations and rows with a single cursor, which
 * requires the rows to be grouped in destination order.
 */
#include "core/recurrence/direct_lowering/closure_blocks.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvesta::recurrence {

bool ComponentFactorBlockOrder::operator()(const std::vector<ExactComplexRational>& a,
                                           const std::vector<ExactComplexRational>& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), ExactFactorOrder{});
}

Result<std::pair<std::uint32_t, std::uint16_t>> intern_component_factor_block(
    std::span<const ExactComplexRational> block, std::vector<ExactComplexRational>& factors,
    ComponentFactorBlockIndex& index) {
    std::vector<ExactComplexRational> key(block.begin(), block.end());
    if (auto it = index.find(key); it != index.end()) return it->second;
    // The start is taken before the append: with 5 factors stored, a new block of 3 gets {5, 3}
    // and the vector grows to 8.
    const std::uint32_t start = CORVESTA_TRY(checked_u32_count("closure component-factor start", factors.size()));
    if (block.size() > 0xFFFF) return fail(direct_lowering_error("closure component count exceeds u16"));
    if (block.empty()) return fail(direct_lowering_error("closure component-factor block is empty"));
    // The checks above come first so that a rejected block leaves factors and index unchanged. The
    // block must not view factors itself, because insert may reallocate that storage.
    factors.insert(factors.end(), block.begin(), block.end());
    const std::pair<std::uint32_t, std::uint16_t> placed{start, static_cast<std::uint16_t>(block.size())};
    index.emplace(std::move(key), placed);
    return placed;
}

Result<std::vector<corvesta::AmplitudeDestination>> lower_amplitude_destinations(
    std::span<const recurrence::AmplitudeDestination> destinations, std::span<const LoweredClosureRow> closures,
    std::span<const std::uint32_t> selector_domains) {
    std::vector<corvesta::AmplitudeDestination> out;
    out.reserve(destinations.size());
    std::size_t cursor = 0;
    for (const recurrence::AmplitudeDestination& d : destinations) {
        std::size_t end = cursor;
        while (end < closures.size() && closures[end].amplitude_destination == d.id) ++end;
        // For destination IDs 0 and 1 with counts 2 and 1, the rows must carry 0, 0, 1. A
        // destination with count zero owns no rows and leaves the cursor in place.
        if (end - cursor != d.closure_count)
            return fail(direct_lowering_error(fmt::format(
                "amplitude destination {} lowered {} closure rows, expected {}", d.id, end - cursor, d.closure_count)));
        const std::uint32_t count =
            CORVESTA_TRY(checked_u32_count("amplitude-destination closure row", d.closure_count));
        if (d.id >= selector_domains.size())
            return fail(direct_lowering_error("amplitude destination selector domain is absent"));
        corvesta::AmplitudeDestination row;
        row.closure_start = cursor;
        row.closure_count = count;
        row.id = d.id;
        row.sector = d.physical_sector;
        row.helicity = d.resolved_helicity ? *d.resolved_helicity : kDirectAbsent;
        row.selector_domain = selector_domains[d.id];
        out.push_back(row);
        cursor = end;
    }
    // Rows left over carry an ID that no destination claimed at that point in the order.
    if (cursor != closures.size())
        return fail(direct_lowering_error("closure rows are not fully owned by amplitude destinations"));
    return out;
}

}  // namespace corvesta::recurrence
