/*
 * Ties a contracted-colour payload to the compact structural owners of a process seed and works
 * out where each owner's amplitude goes. Binding runs in a fixed order: the expected counts are
 * derived from the settings, the payload is checked against them, each owner is matched to its
 * group, and the destination map is built from those groups. Later steps index and dereference on
 * the strength of the earlier checks, so the order must be kept. A mismatch ends the binding with
 * an error, and a bound result exists only once all steps have passed. The symmetric-group
 * workspace is made afterwards from that bound result.
 */
#include "core/engine/on_the_fly_load/on_the_fly_contracted_color.hpp"

#include <algorithm>
#include <limits>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "core/engine/recurrence_load/recurrence_payloads.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/fallible_reserve.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly_load {
namespace {

// Marks a sector without an owner; a payload that contains it is refused by the owner-basis check.
constexpr std::uint32_t kNoOwner = kAbsentU32;

CorvestaError owner_basis_error() {
    return CorvestaError::integrity(
        "on-the-fly contracted color payload disagrees with the compact structural owner basis");
}

// The binding's lists and maps are sized by the payload's groups and
// sectors: a refused allocation is this error of the list, never a throw.
auto owner_list_allocation(std::string_view list) {
    // The returned callable captures a view, not a copy, so the text of `list` must outlive it.
    // The callers here pass string literals.
    return [list](std::string_view reason) {
        return CorvestaError::artifact(fmt::format("could not reserve on-the-fly contracted {}: {}", list, reason));
    };
}

bool is_symmetric_group_fourier(const RuntimeColorContraction& c) {
    return c.factorization && c.factorization->kind == ContractionFactorizationKind::SymmetricGroupFourier;
}

}  // namespace

Result<std::optional<BoundContractedColor>> bind_contracted_color_owners(
    const artifact::LoadedArtifact& artifact, const std::filesystem::path& evaluator_directory,
    const ContractedColorSettings& settings) {
    // Having no payload reference is a normal case and gives an empty optional, not an error.
    // `reference` itself is a pointer that must not be null, as it is dereferenced without a test.
    if (!settings.reference->has_value()) return std::optional<BoundContractedColor>();
    RuntimeColorContraction contraction = CORVESTA_TRY(
        load_recurrence_color_contraction_payload(artifact, evaluator_directory, settings.key, **settings.reference));
    return std::optional<BoundContractedColor>(
        CORVESTA_TRY(bind_loaded_contracted_color(std::move(contraction), settings)));
}

Result<std::map<std::uint32_t, std::uint32_t>> build_contracted_group_owner_map(
    std::span<const std::uint32_t> group_sector_ids, std::span<const std::uint32_t> group_component_ids) {
    using OwnerMap = std::map<std::uint32_t, std::uint32_t>;
    // Each map insertion allocates a node and may throw, so the whole loop runs inside the guard,
    // which reports a refusal as an error of this list.
    return on_the_fly::guard_allocation(
        [&]() -> Result<OwnerMap> {
            OwnerMap group_of_owner;
            // Only the common length of the two lists is read. A list that is too short therefore
            // gives a smaller map, which the caller's size check catches.
            const std::size_t paired = std::min(group_sector_ids.size(), group_component_ids.size());
            for (std::size_t g = 0; g < paired; ++g) {
                // The group ID is the position g in the lists. Sectors {0, 2} with components {0,
                // 0} give the map 0 → 0, 2 → 1; sectors {0, 0} leave the single entry 0 → 1.
                if (group_component_ids[g] != 0)
                    return fail_integrity("on-the-fly contracted group has a nonzero component");
                const std::uint32_t group = CORVESTA_TRY(narrow_u32_or(
                    g, [] { return CorvestaError::artifact("on-the-fly contracted group ID exceeds u32"); }));
                // Groups come in increasing ID order, so overwriting keeps the last
                // group of a repeated owner; the caller's size check refuses repeats.
                group_of_owner.insert_or_assign(group_sector_ids[g], group);
            }
            return group_of_owner;
        },
        owner_list_allocation("group owner map"));
}

namespace {

// The contraction's colour accuracy as the settings name it.
Result<PayloadColorAccuracy> contracted_color_accuracy(const ContractedColorSettings& settings) {
    // Just these two spellings are accepted. Any other text, "lc" included, is an integrity error,
    // because an LC run has no contraction to bind.
    if (settings.color_accuracy == "full") return PayloadColorAccuracy::Full;
    if (settings.color_accuracy == "nlc") return PayloadColorAccuracy::Nlc;
    return fail_integrity("LC on-the-fly execution unexpectedly loaded contracted color");
}

// The structural owners, the sectors aliasing each, and the sectors they
// span.
struct StructuralSectors {
    std::uint64_t owners = 0;
    std::uint64_t aliases = 1;
    std::uint64_t sectors = 0;
};

Result<StructuralSectors> structural_sectors(const ContractedColorSettings& settings) {
    // The bound also protects the u32 loop index used for the destination map, which could not
    // reach a larger count and would wrap round.
    if (!fits_u32(settings.structural_owner_count))
        return fail_artifact("on-the-fly contracted structural owner count exceeds u32");
    const std::uint64_t t = settings.structural_owner_count;
    // Whole open lines may be permuted among themselves: j! sectors per owner.
    std::uint64_t aliases = 1;
    // Multiplying by the running line count builds the factorial: three fundamental anchors take
    // aliases through 1, 2 and 6, so 2 owners span 12 sectors. With no fundamental anchor aliases
    // stays 1 and every sector is its own owner.
    std::uint64_t open_lines = 0;
    for (const on_the_fly::SourceAnchor& a : settings.seed->source_anchors)
        if (a.color_role == on_the_fly::SourceColorRole::Fundamental) {
            ++open_lines;
            const auto next = checked_mul(aliases, open_lines);
            if (!next) return fail_artifact("on-the-fly contracted open-line alias multiplicity exceeds usize");
            aliases = *next;
        }
    const auto product = checked_mul(t, aliases);
    if (!product) return fail_artifact("on-the-fly contracted structural sector count exceeds usize");
    const std::uint64_t sectors = *product;
    return StructuralSectors{t, aliases, sectors};
}

// The contraction is over the compact structural owner basis: a storage
// the lane runs, one component, one group and destination an owner, and
// every owner's class as large as its aliases.
Status check_owner_basis(const RuntimeColorContraction& c, PayloadColorAccuracy accuracy,
                         const StructuralSectors& domain) {
    const std::uint64_t t = domain.owners, aliases = domain.aliases, sectors = domain.sectors;
    // Storage and factorization must agree as a pair: expanded entries come with no factorization,
    // convolution kernels with a symmetric-group Fourier one. The destination map later branches
    // on storage alone and relies on this.
    const bool storage_fits = (c.storage == ColorStorage::Expanded && !c.factorization) ||
                              (c.storage == ColorStorage::ConvolutionKernels && is_symmetric_group_fourier(c));
    std::uint64_t owner_sectors = 0;
    bool sentinel = false;
    // A sector that names itself is an owner; the others name the owner they alias. The list {0,
    // 0, 2, 2} has owners 0 and 2, so it fits t = 2 with 2 aliases each.
    for (std::size_t s = 0; s < c.sector_owner_ids.size(); ++s) {
        owner_sectors += c.sector_owner_ids[s] == s;
        sentinel = sentinel || c.sector_owner_ids[s] == kNoOwner;
    }
    if (!storage_fits || c.color_accuracy != accuracy || !c.includes_color_factor || c.component_count != 1 ||
        owner_sectors != t || c.group_count != t || c.sector_count != sectors || c.destination_count != t || sentinel)
        return fail(owner_basis_error());

    // The totals above do not show how the sectors are shared out: {0, 0, 0, 3} also has two
    // owners and four sectors, but classes of 3 and 1 where 2 and 2 are required.
    std::map<std::uint32_t, std::uint64_t> classes;
    CORVESTA_TRY(on_the_fly::guard_allocation(
        [&]() -> Status {
            for (const std::uint32_t owner : c.sector_owner_ids) ++classes[owner];
            return {};
        },
        owner_list_allocation("owner classes")));
    // Each of the t self-owning sectors already forms a class, so exactly t classes means that no
    // sector points to one that is not an owner. With equal class sizes it also fixes the length
    // of the owner list at t × aliases, the sector count.
    if (classes.size() != t || std::ranges::any_of(classes, [&](const auto& e) { return e.second != aliases; }))
        return fail_integrity("on-the-fly contracted owner classes disagree with whole-open-line block aliases");
    return {};
}

// The component-zero group of each structural owner, in owner order.
Result<std::vector<std::uint32_t>> owner_component_groups(const RuntimeColorContraction& c, std::uint64_t t) {
    const std::map<std::uint32_t, std::uint32_t> group_of_sector =
        CORVESTA_TRY(build_contracted_group_owner_map(c.group_sector_ids, c.group_component_ids));
    // The group count is already known to be t, so a smaller map means a repeated sector or a list
    // that was too short.
    if (group_of_sector.size() != t)
        return fail_integrity("on-the-fly contracted groups do not cover every structural owner once");

    // Owner sectors in increasing order are the structural owners 0 .. t-1.
    std::vector<std::uint32_t> owner_groups;
    CORVESTA_TRY(
        on_the_fly::reserve_fallibly(owner_groups, static_cast<std::size_t>(t), owner_list_allocation("owner groups")));
    // Sector ids of owners may have gaps, while structural owners are numbered without them: in
    // {0, 0, 2, 2} structural owner 1 is sector 2. The owner check guarantees t such sectors, so
    // the result has exactly t entries and can be indexed by owner.
    for (std::size_t s = 0; s < c.sector_owner_ids.size(); ++s) {
        if (c.sector_owner_ids[s] != s) continue;
        const auto group =
            group_of_sector.find(CORVESTA_TRY(narrow_u32_or(s, on_the_fly::contracted_owner_ordinal_overflow_error)));
        // A map of the right size can still miss an owner, if one of its groups names an alias
        // sector instead.
        if (group == group_of_sector.end())
            return fail_integrity("on-the-fly contracted owner has no component-zero group");
        owner_groups.push_back(group->second);
    }
    return owner_groups;
}

// The destination each owner's amplitude goes to: the owner itself
// (expanded storage) or its group's projection (symmetric-group kernels),
// checked against the owner basis.
Status build_destination_map(const RuntimeColorContraction& c, std::uint64_t t,
                             std::span<const std::uint32_t> owner_groups, std::vector<std::uint32_t>& destination_map) {
    CORVESTA_TRY(on_the_fly::reserve_fallibly(destination_map, static_cast<std::size_t>(t),
                                              owner_list_allocation("destination map")));
    if (c.storage == ColorStorage::Expanded) {
        // Both directions are checked: the owner's group must send its amplitude to i, and place i
        // of the ordered list must hold that group. Owner groups {1, 0} thus need {1, 0} in both
        // lists. The bounds tests come first in the condition because they guard the indexing. The
        // resulting map is the identity.
        for (std::uint32_t i = 0; i < t; ++i) {
            const std::uint32_t g = owner_groups[i];
            if (g >= c.group_destination_ids.size() || c.group_destination_ids[g] != i ||
                i >= c.ordered_group_ids.size() || c.ordered_group_ids[i] != g)
                return fail_integrity(
                    "on-the-fly contracted destination order disagrees with the compact structural owner basis");
            destination_map.push_back(i);
        }
    } else {
        // Slots invert the payload's group-to-destination list, with an empty slot meaning that no
        // group has claimed the destination yet. Group destinations {2, 0, 1} give slots {1, 2,
        // 0}: destination 0 is filled by group 1, destination 1 by group 2 and destination 2 by
        // group 0.
        std::vector<std::optional<std::uint32_t>> slots;
        CORVESTA_TRY(on_the_fly::reserve_fallibly(slots, static_cast<std::size_t>(t),
                                                  owner_list_allocation("destination slots")));
        slots.resize(static_cast<std::size_t>(t));  // within the reserved room
        for (std::size_t j = 0; j < c.group_destination_ids.size(); ++j) {
            const std::uint32_t d = c.group_destination_ids[j];
            if (d >= t) return fail_integrity("on-the-fly symmetric-group destination is outside the owner domain");
            if (slots[d]) return fail_integrity("on-the-fly symmetric-group destination projection is not one-to-one");
            slots[d] = CORVESTA_TRY(narrow_u32_or(
                j, [] { return CorvestaError::artifact("on-the-fly symmetric-group group ID exceeds u32"); }));
        }
        // A list with fewer than t groups passes the loop above but leaves gaps. They must be
        // found before the next loop dereferences every slot.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i]) return fail_integrity("on-the-fly symmetric-group destination projection is incomplete");
        }
        // The inverse from the destination list and the groups found through the owner sectors are
        // two separate routes to the same answer, so they must agree for each owner. The map then
        // holds group IDs, unlike the owner ordinals of expanded storage.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (*slots[i] != owner_groups[i])
                return fail_integrity(
                    "on-the-fly symmetric-group projection disagrees with the authenticated owner sectors");
            destination_map.push_back(*slots[i]);
        }
    }
    return {};
}

}  // namespace

Result<BoundContractedColor> bind_loaded_contracted_color(RuntimeColorContraction contraction,
                                                          const ContractedColorSettings& settings) {
    // The contraction is moved into the result first and read through `c` from then on; the
    // parameter is moved-from and must not be used again.
    BoundContractedColor bound;
    bound.contraction = std::move(contraction);
    const RuntimeColorContraction& c = bound.contraction;
    const PayloadColorAccuracy accuracy = CORVESTA_TRY(contracted_color_accuracy(settings));
    const StructuralSectors domain = CORVESTA_TRY(structural_sectors(settings));
    CORVESTA_TRY(check_owner_basis(c, accuracy, domain));
    const std::vector<std::uint32_t> owner_groups = CORVESTA_TRY(owner_component_groups(c, domain.owners));
    CORVESTA_TRY(build_destination_map(c, domain.owners, owner_groups, bound.destination_map));
    bound.lane_capacity = settings.point_tile_size;
    // Lanes are sized only for a contraction with symmetric-group kernels. For other storage the
    // field stays unset, which the workspace function below takes as nothing to build.
    if (const SymmetricGroupColorKernels* kernels = c.symmetric_group_kernels())
        bound.symmetric_group_lanes =
            CORVESTA_TRY(SymmetricGroupLaneWorkspace::create(*kernels, settings.point_tile_size));
    return bound;
}

Result<std::optional<SymmetricGroupColorWorkspace>> on_the_fly_symmetric_group_workspace(
    const BoundContractedColor* color) {
    // A null `color` is accepted and means that the process has no contracted colour; it gives an
    // empty optional, as does a contraction without kernels or lanes.
    const SymmetricGroupColorKernels* kernels = color ? color->contraction.symmetric_group_kernels() : nullptr;
    if (kernels == nullptr || !color->symmetric_group_lanes) return std::optional<SymmetricGroupColorWorkspace>();
    // The tile lanes bounded at binding, so one tile's colour memory stays
    // within its cap whatever tile size the manifest asks for.
    return std::optional<SymmetricGroupColorWorkspace>(
        CORVESTA_TRY(SymmetricGroupColorWorkspace::create(*kernels, *color->symmetric_group_lanes)));
}

}  // namespace corvesta::on_the_fly_load
