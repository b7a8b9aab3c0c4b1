#include "core/engine/recurrence_backend/color_contraction_routes.hpp"

#include <utility>

namespace corvesta {
namespace {

Status integrity(std::string_view text) { return fail(CorvestaError::integrity(text)); }

constexpr std::string_view kConvolutionWithoutReducer =
    "convolution-kernel storage is not a dense logical color matrix; use its runtime reducer";

// G * U must fit the local-group destination table the tiles index.
Status check_local_group_table(const RuntimeColorContraction& c) {
    std::uint64_t slots = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(c.local_group_count), c.component_count, &slots) ||
        slots > c.ordered_destination_ids.size())
        return integrity("contracted color local groups exceed the local-group destination table");
    return {};
}

Status check_direct(const RuntimeColorContraction& c) {
    if (c.storage != kColorStorageExpanded && c.storage != kColorStorageRepeated) return integrity(kConvolutionWithoutReducer);
    if (c.storage == kColorStorageExpanded) {
        for (const ColorContractionEntry& e : c.entries)
            if (e.left_group_id >= c.group_destination_ids.size() || e.right_group_id >= c.group_destination_ids.size())
                return integrity("contracted color entry names a group outside its destination map");
        return {};
    }
    CORVESTA_TRY(check_local_group_table(c));
    for (const ColorContractionEntry& e : c.entries)
        if (e.left_group_id >= c.local_group_count || e.right_group_id >= c.local_group_count)
            return integrity("contracted color entry names a group outside its destination map");
    return {};
}

Status check_symmetric_group(const RuntimeColorContraction& c, const SymmetricGroupColorKernels& k) {
    if (!k.plan || k.plan->order() != k.order || k.plan->degree() != k.degree)
        return integrity("symmetric-group recurrence reducer has no Fourier plan of its degree");
    if (k.local_group_count != c.local_group_count)
        return integrity("symmetric-group recurrence reducer has the wrong local-group domain");
    std::uint64_t channel_groups = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(k.order), k.channel_count, &channel_groups) ||
        channel_groups > k.local_group_count)
        return integrity("symmetric-group channels exceed the local group domain");
    CORVESTA_TRY(check_local_group_table(c));
    for (const ResidualColorEntry& e : k.residual_entries)
        if (e.left_local_group >= k.local_group_count || e.right_local_group >= k.local_group_count)
            return integrity("symmetric-group residual entry names a local group at or past the local-group count");
    for (const YoungColorBlock& b : k.young_blocks)
        if (b.left_channel >= k.channel_count || b.right_channel >= k.channel_count || b.values.size() != k.order)
            return integrity("symmetric-group Young block does not fit its channels");
    return {};
}

Status check_walsh(const RuntimeColorContraction& c, const WalshColorKernels& w) {
    if (w.order < 2 || (w.order & (w.order - 1)) != 0) return integrity("factorized recurrence color group order is not a power of two");
    CORVESTA_TRY(check_local_group_table(c));
    for (const std::vector<std::uint32_t>& coset : w.cosets) {
        if (coset.size() != w.order) {
            if (w.order == 4) return integrity("rank-two recurrence color factorization has a malformed coset");
            return integrity("factorized recurrence color coset does not list its group order of local groups");
        }
        for (const std::uint32_t g : coset)
            if (g >= c.local_group_count) return integrity("factorized recurrence color coset names a local group at or past the local-group count");
    }
    for (const WalshColorCoefficient& t : w.coefficients)
        if (t.left_local_group >= c.local_group_count || t.right_local_group >= c.local_group_count)
            return integrity("factorized recurrence color term names a local group at or past the local-group count");
    return {};
}

}  // namespace

Status check_contracted_color_reducer(const RuntimeColorContraction& contraction) {
    if (const SymmetricGroupColorKernels* k = contraction.symmetric_group_kernels()) return check_symmetric_group(contraction, *k);
    if (const WalshColorKernels* w = contraction.walsh_kernels()) return check_walsh(contraction, *w);
    return check_direct(contraction);
}

Result<std::vector<std::uint64_t>> build_contracted_helicity_map(const RuntimeColorContraction& c,
                                                                 std::span<const std::uint64_t> map) {
    const bool symmetric_group = c.symmetric_group_kernels() != nullptr;
    const std::uint64_t g_count = c.group_count;
    if (map.size() != c.component_count || c.group_destination_ids.size() != g_count || c.group_sector_ids.size() != g_count ||
        c.group_component_ids.size() != g_count || (!symmetric_group && g_count != c.destination_count))
        return fail(CorvestaError::integrity("contracted color dimensions disagree with the public helicity map"));
    std::vector<std::uint64_t> out(c.destination_count, kNoPublicHelicity);
    for (std::uint64_t g = 0; g < g_count; ++g) {
        const std::uint32_t h = c.group_component_ids[g];
        if (h >= map.size()) return fail(CorvestaError::integrity("contracted destination has no public helicity mapping"));
        const std::uint32_t d = c.group_destination_ids[g];
        if (d >= out.size()) return fail(CorvestaError::integrity("contracted destination mapping exceeds its authenticated range"));
        if (out[d] != kNoPublicHelicity) return fail(CorvestaError::integrity("contracted color map repeats an amplitude destination"));
        out[d] = map[h];
    }
    if (symmetric_group) return out;
    for (const std::uint64_t h : out)
        if (h == kNoPublicHelicity)
            return fail(CorvestaError::integrity("contracted color map does not cover every amplitude destination"));
    // The entry-by-entry check needs a dense matrix; convolution kernels
    // without their reducer have none and are refused.
    auto iter = ColorContractionEntryIter::create(c);
    if (!iter) return fail(CorvestaError::integrity(kConvolutionWithoutReducer));
    while (const auto entry = iter->next())
        if (entry->left_group_id >= g_count || entry->right_group_id >= g_count ||
            c.group_component_ids[entry->left_group_id] != c.group_component_ids[entry->right_group_id])
            return fail(CorvestaError::integrity("contracted color entry mixes different helicity components"));
    return out;
}

}  // namespace corvesta
