/*
 * Checks a RuntimeColorContraction against a Direct plan before its index tables are used, and
 * derives the maps that link amplitude destinations to colour groups and helicities. One part
 * validates the reducer that the contraction carries and another builds the helicity of each
 * contracted destination. For replayed plans, a domain check comes first, then one pair list per
 * selector is built over a shared coverage vector, and a last pass confirms that no slot was
 * missed. The persisted view is built separately and yields tables indexed by local group and by
 * destination. Inconsistent input is returned as an error, and sizes are bounded before the tables
 * they size are allocated.
 */
#include "core/engine/recurrence_backend/color_contraction_routes.hpp"

#include <algorithm>
#include <utility>

#include "core/foundations/checked.hpp"

namespace corvesta {
namespace {

// Shared by check_direct and build_contracted_helicity_map, so both refuse such storage with the
// same text.
constexpr std::string_view kConvolutionWithoutReducer =
    "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer";

// G * U must fit the local-group destination table the tiles index.
Status check_local_group_table(const RuntimeColorContraction& c) {
    const auto slots = checked_mul(static_cast<std::uint64_t>(c.local_group_count), std::uint64_t{c.component_count});
    // An overflowing product counts as too large. With 3 local groups and 2 components the table
    // needs 6 slots, so 6 or more entries pass and 5 fail.
    if (!slots || *slots > c.ordered_destination_ids.size())
        return fail_integrity("contracted color local groups exceed the local-group destination table");
    return {};
}

// The two storages number their entries differently. Expanded entries name global groups, bounded
// by group_destination_ids, while Repeated entries name local groups, bounded by
// local_group_count, and also need the local-group table.
Status check_direct(const RuntimeColorContraction& c) {
    if (c.storage != ColorStorage::Expanded && c.storage != ColorStorage::Repeated)
        return fail_integrity(kConvolutionWithoutReducer);
    if (c.storage == ColorStorage::Expanded) {
        for (const ColorContractionEntry& e : c.entries)
            if (e.left_group_id >= c.group_destination_ids.size() || e.right_group_id >= c.group_destination_ids.size())
                return fail_integrity("contracted color entry names a group outside its destination map");
        return {};
    }
    CORVESTA_TRY(check_local_group_table(c));
    for (const ColorContractionEntry& e : c.entries)
        if (e.left_group_id >= c.local_group_count || e.right_group_id >= c.local_group_count)
            return fail_integrity("contracted color entry names a group outside its destination map");
    return {};
}

Status check_symmetric_group(const RuntimeColorContraction& c, const SymmetricGroupColorKernels& k) {
    // The null test comes first because the order and degree comparisons read through the plan.
    if (!k.plan || k.plan->order() != k.order || k.plan->degree() != k.degree)
        return fail_integrity("symmetric-group recurrence reducer has no Fourier plan of its degree");
    if (k.local_group_count != c.local_group_count)
        return fail_integrity("symmetric-group recurrence reducer has the wrong local-group domain");
    // The channels take order times channel_count local groups. For order 6 and 2 channels that is
    // 12, so local_group_count must be at least 12; a larger count is accepted.
    const auto channel_groups = checked_mul(static_cast<std::uint64_t>(k.order), std::uint64_t{k.channel_count});
    if (!channel_groups || *channel_groups > k.local_group_count)
        return fail_integrity("symmetric-group channels exceed the local group domain");
    CORVESTA_TRY(check_local_group_table(c));
    // Residual entries may name any local group, including those past the range the channels take
    // up.
    for (const ResidualColorEntry& e : k.residual_entries)
        if (e.left_local_group >= k.local_group_count || e.right_local_group >= k.local_group_count)
            return fail_integrity(
                "symmetric-group residual entry names a local group at or past the local-group count");
    // Each block must carry exactly one value per unit of the group order, besides naming two
    // existing channels.
    for (const YoungColorBlock& b : k.young_blocks)
        if (b.left_channel >= k.channel_count || b.right_channel >= k.channel_count || b.values.size() != k.order)
            return fail_integrity("symmetric-group Young block does not fit its channels");
    return {};
}

Status check_walsh(const RuntimeColorContraction& c, const WalshColorKernels& w) {
    // A power of two shares no set bit with its predecessor: 4 & 3 is 0 and passes, 6 & 5 is 4 and
    // is refused. Orders 0 and 1 would get through the bit test, so the lower bound excludes them
    // separately.
    if (w.order < 2 || (w.order & (w.order - 1)) != 0)
        return fail_integrity("factorized recurrence color group order is not a power of two");
    CORVESTA_TRY(check_local_group_table(c));
    for (const std::vector<std::uint32_t>& coset : w.cosets) {
        // The length is settled before the members are read. Order 4 differs only in the wording
        // of its message.
        if (coset.size() != w.order) {
            if (w.order == 4) return fail_integrity("rank-two recurrence color factorization has a malformed coset");
            return fail_integrity("factorized recurrence color coset does not list its group order of local groups");
        }
        for (const std::uint32_t g : coset)
            if (g >= c.local_group_count)
                return fail_integrity(
                    "factorized recurrence color coset names a local group at or past the local-group count");
    }
    for (const WalshColorCoefficient& t : w.coefficients)
        if (t.left_local_group >= c.local_group_count || t.right_local_group >= c.local_group_count)
            return fail_integrity(
                "factorized recurrence color term names a local group at or past the local-group count");
    return {};
}

}  // namespace

// Runs exactly one checker, and symmetric-group kernels win over Walsh kernels. The storage kind
// is examined only in the direct case, so convolution storage is acceptable here when it comes
// with either kind of kernel.
Status check_contracted_color_reducer(const RuntimeColorContraction& contraction) {
    if (const SymmetricGroupColorKernels* k = contraction.symmetric_group_kernels())
        return check_symmetric_group(contraction, *k);
    if (const WalshColorKernels* w = contraction.walsh_kernels()) return check_walsh(contraction, *w);
    return check_direct(contraction);
}

Result<std::uint64_t> contracted_point_tile_capacity(const RuntimeColorContraction& contraction,
                                                     std::uint64_t tile_width) {
    const SymmetricGroupColorKernels* kernels = contraction.symmetric_group_kernels();
    // Walsh and direct contractions keep the requested tile width unchanged.
    if (kernels == nullptr) return tile_width;
    return static_cast<std::uint64_t>(
        CORVESTA_TRY(SymmetricGroupLaneWorkspace::create(*kernels, static_cast<std::size_t>(tile_width))));
}

// Takes the larger of the plan's own destination count and the count replay can reach. With 10
// amplitude destinations, 6 replay targets and 4 helicities the limit is max(10, 24) = 24; without
// replay targets the product is 0 and the plan's own count stands.
std::uint64_t contracted_destination_limit(const DirectRecurrencePlanParts& plan) noexcept {
    const std::uint64_t replayed =
        static_cast<std::uint64_t>(plan.replay_targets.size()) * plan.resolved_helicities.size();
    return std::max<std::uint64_t>(plan.amplitude_destinations.size(), replayed);
}

// Returns one public helicity per contracted destination, found by going from group to component
// to map entry. Under a symmetric-group reducer some destinations may keep kNoPublicHelicity,
// whereas the other reducers must fill every one.
Result<std::vector<std::uint64_t>> build_contracted_helicity_map(const RuntimeColorContraction& c,
                                                                 std::span<const std::uint64_t> map,
                                                                 std::uint64_t destination_limit) {
    // Checked before the output is allocated, since destination_count sets its size.
    if (c.destination_count > destination_limit)
        return fail_integrity("contracted color destinations exceed the Direct plan's amplitude destinations");
    const bool symmetric_group = c.symmetric_group_kernels() != nullptr;
    const std::uint64_t g_count = c.group_count;
    // The group tables must agree in length because one group index reads them all. The
    // symmetric-group case is exempt only from having as many groups as destinations.
    if (map.size() != c.component_count || c.group_destination_ids.size() != g_count ||
        c.group_sector_ids.size() != g_count || c.group_component_ids.size() != g_count ||
        (!symmetric_group && g_count != c.destination_count))
        return fail_integrity("contracted color dimensions disagree with the public helicity map");
    std::vector<std::uint64_t> out(c.destination_count, kNoPublicHelicity);
    for (std::uint64_t g = 0; g < g_count; ++g) {
        const std::uint32_t h = c.group_component_ids[g];
        if (h >= map.size()) return fail_integrity("contracted destination has no public helicity mapping");
        const std::uint32_t d = c.group_destination_ids[g];
        if (d >= out.size()) return fail_integrity("contracted destination mapping exceeds its authenticated range");
        // A slot that no longer holds kNoPublicHelicity was written by an earlier group, so two
        // groups cannot share a destination.
        if (out[d] != kNoPublicHelicity) return fail_integrity("contracted color map repeats an amplitude destination");
        out[d] = map[h];
    }
    if (symmetric_group) return out;
    // Groups and destinations are equal in number here and repeats are refused, so a gap can
    // remain only if the map itself supplied kNoPublicHelicity.
    for (const std::uint64_t h : out)
        if (h == kNoPublicHelicity)
            return fail_integrity("contracted color map does not cover every amplitude destination");
    // The entry-by-entry check needs a dense matrix; convolution kernels
    // without their reducer have none and are refused.
    auto iter = ColorContractionEntryIter::create(c);
    if (!iter) return fail_integrity(kConvolutionWithoutReducer);
    // The iterator yields group ids, which are bounded before they index group_component_ids. Both
    // ends of an entry must share a component, so that no entry couples two helicities.
    while (const auto entry = iter->next())
        if (entry->left_group_id >= g_count || entry->right_group_id >= g_count ||
            c.group_component_ids[entry->left_group_id] != c.group_component_ids[entry->right_group_id])
            return fail_integrity("contracted color entry mixes different helicity components");
    return out;
}

// The value tells the caller which route applies: true means there is no replay and the
// destination counts match one to one, false means replay pairs still have to be built and checked
// for coverage.
Result<bool> check_contracted_replay_domain(const DirectRecurrencePlanParts& plan, const RuntimeColorContraction& c) {
    if (plan.strategy != RecurrenceStrategy::ContractedColorUnion)
        return fail_integrity("contracted replay routes require a contracted-color plan");
    if (plan.replay_targets.empty()) {
        if (c.destination_count != plan.amplitude_destinations.size())
            return fail_integrity("non-replayed contracted color destinations disagree with the Direct plan");
        return true;
    }
    if (c.sector_count != plan.physical_lc_sectors || c.component_count != plan.resolved_helicities.size())
        return fail_integrity("contracted replay domain disagrees with the Direct plan");
    // Every target yields one pair per resolved helicity and each pair covers
    // one slot: more slots than that cannot all be covered, and the coverage
    // flags are sized only after this.
    if (c.destination_count > static_cast<std::uint64_t>(plan.replay_targets.size()) * plan.resolved_helicities.size())
        return fail_integrity("contracted replay routes do not cover every physical color/helicity destination");
    return false;
}

// Builds (plan destination id, contracted slot) pairs for one selector from the destinations in
// its representative sector. The covered vector is shared by the calls for all selectors, so a
// slot claimed by one cannot be claimed by another. A failed call may leave some flags set, so the
// vector should then be discarded.
Result<ContractedReplayPairs> contracted_replay_pairs(const DirectRecurrencePlanParts& plan,
                                                      const RuntimeColorContraction& c,
                                                      const ContractedSelectorView& selector,
                                                      std::vector<bool>& covered) {
    const bool symmetric_group = c.symmetric_group_kernels() != nullptr;
    const std::uint64_t r = plan.resolved_helicities.size();
    ContractedReplayPairs pairs;
    for (const AmplitudeDestination& destination : plan.amplitude_destinations) {
        if (destination.sector != selector.representative) continue;
        const std::uint32_t h = destination.helicity;
        if (h == kDirectAbsent) return fail_integrity("contracted replay destination lacks a resolved helicity");
        if (h >= selector.helicity_map.size())
            return fail_integrity("contracted replay destination helicity is not mapped");
        const std::uint64_t mapped = selector.helicity_map[h];
        // Slots are laid out flow by flow with r helicities each: for public_flow 2, r = 4 and
        // mapped helicity 1 the slot is 2 * 4 + 1 = 9. Overflow, a slot past the end and a slot
        // already taken share one error.
        const auto position =
            checked_mul_add(static_cast<std::uint64_t>(selector.public_flow), std::uint64_t{r}, mapped);
        if (!position || *position >= covered.size() || covered[*position])
            return fail_integrity("contracted replay route is not a dense physical color/helicity bijection");
        const std::uint64_t p = *position;
        // Outside the symmetric-group case the group tables must describe the same layout, with
        // group p standing for this flow and helicity and sending its result to destination p.
        if (!symmetric_group && (p >= c.group_sector_ids.size() || p >= c.group_component_ids.size() ||
                                 p >= c.group_destination_ids.size() || c.group_sector_ids[p] != selector.public_flow ||
                                 c.group_component_ids[p] != mapped || c.group_destination_ids[p] != p))
            return fail_integrity("contracted replay route disagrees with the direct color projection");
        covered[p] = true;
        pairs.emplace_back(destination.id, static_cast<std::uint32_t>(p));
    }
    // Repeats were refused above, so r pairs mean r different slots. A representative sector that
    // is absent from the plan gives zero pairs and fails here unless r is 0.
    if (pairs.size() != r) return fail_integrity("contracted replay representative lacks complete helicity coverage");
    return pairs;
}

// Says something useful only once contracted_replay_pairs has run for every selector on this
// vector. An empty vector passes.
Status check_contracted_replay_coverage(const std::vector<bool>& covered) {
    for (const bool flag : covered)
        if (!flag)
            return fail_integrity("contracted replay routes do not cover every physical color/helicity destination");
    return {};
}

// Fills view only at the very end, so an error leaves it unset. It first ranks the self-owning
// sectors, then indexes the auxiliary destinations by that rank, and finally walks
// ordered_group_ids to put them in local-group order.
Status bind_persisted_primary_color_view(std::optional<PersistedPrimaryColorView>& view,
                                         std::span<const AmplitudeDestination> a, const RuntimeColorContraction& c,
                                         std::uint64_t destination_limit) {
    if (view) return fail_internal("persisted selector primary color view was bound twice");
    const bool expanded = c.storage == ColorStorage::Expanded;
    const std::uint64_t u = c.component_count;
    if (expanded && u != 1)
        return fail_compatibility("expanded persisted helicity color view must contain exactly one component");
    // Expanded storage has a single component, so its groups serve directly as the local groups.
    const std::uint64_t k_count = expanded ? c.group_count : c.local_group_count;
    if (u == 0 || k_count == 0 || a.size() != k_count)
        return fail_integrity("persisted selector physical destinations disagree with the primary local color domain");
    // Canonical active owners: the sectors that own themselves, ascending.
    std::vector<std::uint32_t> rank_of(c.sector_owner_ids.size(), kDirectAbsent);
    std::uint64_t owners = 0;
    for (std::size_t s = 0; s < c.sector_owner_ids.size(); ++s) {
        if (c.sector_owner_ids[s] != s) continue;
        rank_of[s] = CORVESTA_TRY(
            narrow_u32_or(owners++, [] { return CorvestaError::artifact("primary color owner rank exceeds u32"); }));
    }
    // Together with a.size() == k_count this keeps every rank below k_count, so a rank can index
    // auxiliary_destinations directly.
    if (owners != a.size())
        return fail_integrity("primary local color groups do not match its canonical active owners");

    PersistedPrimaryColorView out;
    out.auxiliary_destinations.assign(static_cast<std::size_t>(k_count), kDirectAbsent);  // k_count == |A|
    for (const AmplitudeDestination& d : a) {
        // These destinations stand for a sector alone, so a fixed helicity is an error here, the
        // opposite of what contracted_replay_pairs demands.
        if (d.helicity != kDirectAbsent)
            return fail_integrity("persisted selector auxiliary destination fixes a numerical helicity");
        // The sector of an auxiliary destination is compared with k_count and later looked up by
        // owner rank, so it must be the dense number 0, 1, 2 and so on, not the id of the owning
        // sector.
        if (d.sector >= k_count)
            return fail_integrity("persisted selector auxiliary destination has a non-dense physical sector");
        if (out.auxiliary_destinations[d.sector] != kDirectAbsent)
            return fail_integrity("persisted selector repeats an auxiliary physical sector");
        out.auxiliary_destinations[d.sector] = d.id;
    }
    for (const std::uint32_t id : out.auxiliary_destinations)
        if (id == kDirectAbsent)
            return fail_integrity("persisted selector does not cover every dense auxiliary physical sector");

    if (c.destination_count > destination_limit)
        return fail_integrity("contracted color destinations exceed the Direct plan's amplitude destinations");
    // Destinations that no walked row names keep kDirectAbsent.
    out.local_group_of_destination.assign(c.destination_count, kDirectAbsent);
    std::vector<std::uint32_t> result;
    const std::span<const std::uint32_t> table = c.ordered_group_ids;
    const auto absent = [] { return fail_integrity("primary ordered color group is absent"); };
    // Each completed pass appends one result, so k runs from 0 to a.size() - 1. Row k occupies u
    // consecutive table entries from k * u on: with u = 2, row 3 reads entries 6 and 7. Table
    // entries past the last needed row are not read.
    for (std::uint64_t k = 0; result.size() < a.size(); ++k) {
        const auto row = checked_mul(k, std::uint64_t{u});
        if (!row || *row >= table.size()) return absent();
        const std::uint64_t base = *row;
        std::optional<std::uint32_t> sector;
        for (std::uint64_t j = 0; j < u; ++j) {
            if (base + j >= table.size()) return absent();
            const std::uint32_t g = table[base + j];
            if (g >= c.group_sector_ids.size()) return fail_integrity("primary color group has no physical sector");
            if (g >= c.group_component_ids.size())
                return fail_integrity("primary local color block mixes components or non-owner sectors");
            if (g >= c.group_destination_ids.size())
                return fail_integrity("primary color group has no amplitude destination");
            const std::uint32_t s = c.group_sector_ids[g];
            // Within a row every group must belong to one sector that owns itself, and entry j
            // must carry component j. The range test on s precedes the lookup in sector_owner_ids,
            // which has the same length as rank_of.
            if ((sector && *sector != s) || s >= rank_of.size() || c.sector_owner_ids[s] != s ||
                c.group_component_ids[g] != j)
                return fail_integrity("primary local color block mixes components or non-owner sectors");
            sector = s;
            const std::uint32_t d = c.group_destination_ids[g];
            if (d >= c.destination_count)
                return fail_integrity("primary color destination is outside its authenticated domain");
            std::uint32_t& slot = out.local_group_of_destination[d];
            // Several components of one local group may share a destination, since the slot then
            // already holds k. Only a claim by a different local group is refused.
            if (slot != kDirectAbsent && slot != k)
                return fail_integrity("primary color destination maps to multiple local groups");
            slot = static_cast<std::uint32_t>(k);
        }
        if (rank_of[*sector] == kDirectAbsent)
            return fail_integrity("primary color local group references an inactive owner");
        // Goes from the row's sector to its rank and on to the auxiliary id. With ranks 0 and 1
        // for sectors 0 and 2, and ids {10, 11}, rows for sector 2 and then sector 0 give {11,
        // 10}. The sector is set because u is at least 1.
        result.push_back(out.auxiliary_destinations[rank_of[*sector]]);
    }
    // Until this point the vector was indexed by owner rank and the loop above still read it that
    // way; from here on it is indexed by local group.
    out.auxiliary_destinations = std::move(result);
    view = std::move(out);
    return {};
}

}  // namespace corvesta
