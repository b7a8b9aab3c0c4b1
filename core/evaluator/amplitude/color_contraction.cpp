/*
 * Turns a contraction record into the form the reducer runs, and checks every index against the
 * coherent groups on the way. compile_color_contraction takes either expanded terms or one block
 * repeated over lanes. A factorized block goes through a dense matrix that must prove invariant
 * under XOR within its cosets, after which one row per coset pair is enough to diagonalize it. The
 * resulting coefficients and coset map are then handed to the kernel transform.
 * compile_fft_diagnostic_contraction instead binds the slots of a decoded payload to groups and
 * produces no terms, and logical_contraction_terms expands the other two forms back into plain
 * pairs.
 */
#include "core/evaluator/amplitude/color_contraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/evaluator/loaded_evaluator.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::amplitude {

namespace {

using generic_plan::ElementaryAbelianWalsh;
using generic_plan::GenericColorContractionManifest;
using generic_plan::GenericFactorizedColorContractionBlockManifest;
using generic_plan::KleinFourWalsh;

// Shared by both factorizers and add_factorization_records, so an overflow in a transform and one
// in the folded weight give the same message.
std::unexpected<CorvestaError> walsh_weight_not_finite() {
    return fail_invalid_argument("factorized color contraction Walsh weight is not finite");
}

// Dense m by m matrix stored row by row. The accessor does no bounds check, so coset positions
// must have passed check_partition before they are used here.
struct Matrix {
    std::uint64_t m = 0;
    std::vector<double> values;
    [[nodiscard]] double at(std::uint64_t a, std::uint64_t b) const { return values[a * m + b]; }
};

// Marks each position as it is met, which catches out-of-range and repeated positions in one pass.
// Gaps are looked for only when must_cover is set; a caller that passes false has to know by
// counting that none can exist.
Status check_partition(std::span<const std::vector<std::uint64_t>> cosets, std::uint64_t m, bool must_cover) {
    std::vector<bool> seen(m, false);
    for (const auto& coset : cosets) {
        for (std::uint64_t q : coset) {
            if (q >= m) return fail_invalid_argument("factorized color contraction coset index is out of bounds");
            if (seen[q]) return fail_invalid_argument("factorized color contraction cosets contain a duplicate index");
            seen[q] = true;
        }
    }
    if (must_cover && std::find(seen.begin(), seen.end(), false) != seen.end())
        return fail_invalid_argument("factorized color contraction cosets do not partition local groups");
    return {};
}

// Expands the pair terms into a symmetric matrix. The caller must have checked that left and right
// lie below m, since they index the storage directly. Pairs without a term stay zero.
Result<Matrix> contraction_matrix(std::uint64_t m, std::span<const ColorContractionTerm> terms) {
    const auto size = checked_mul<std::uint64_t>(m, m);
    if (!size) return fail_invalid_argument("factorized color contraction matrix size overflows");
    // The local group count is bounded by the coset lists read from the
    // document, so the matrix is bounded by the square of their length.
    Matrix matrix{m, std::vector<double>(*size, 0.0)};
    // Holds unordered pairs, so (1, 2) and (2, 1) count as the same entry. Without this check the
    // later term would silently overwrite the earlier one instead of adding to it.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const ColorContractionTerm& t : terms) {
        // The Walsh coefficients are plain doubles, so an imaginary part would be lost. A NaN
        // imaginary part also compares unequal to zero and is refused here.
        if (t.weight.imag() != 0.0) return fail_invalid_argument("factorized color contraction requires real weights");
        if (!std::isfinite(t.weight.real()) || !std::isfinite(t.factor))
            return fail_invalid_argument("factorized color contraction weights must be finite");
        const std::uint64_t lo = std::min(t.left, t.right), hi = std::max(t.left, t.right);
        if (!seen.emplace(lo, hi).second)
            return fail_invalid_argument("factorized color contraction has a duplicate matrix entry");
        // An off-diagonal term stands for both (lo, hi) and (hi, lo), so each mirror cell gets
        // half. Weight 3 with factor 2 puts 6 on the diagonal, but 3 in each of the two cells off
        // it.
        const double value = lo == hi ? t.weight.real() * t.factor : t.weight.real() * t.factor * 0.5;
        // Two finite numbers can still overflow when multiplied, for example 1e200 times 1e200, so
        // the product needs its own check.
        if (!std::isfinite(value))
            return fail_invalid_argument("factorized color contraction matrix weight is not finite");
        matrix.values[lo * m + hi] = value;
        matrix.values[hi * m + lo] = value;
    }
    return matrix;
}

// Works for cosets of 2^rank positions. It checks the shape, then the partition, then the
// invariance of the matrix, and only then transforms the first row of each coset pair. The order
// matters: the later steps index with coset positions that the earlier ones have bounded.
Result<FactorizedContraction> factorize_walsh(const ElementaryAbelianWalsh& block, std::uint64_t m,
                                              std::span<const ColorContractionTerm> terms) {
    // Rank two is handled by factorize_klein_four.
    if (block.rank <= 2)
        return fail_invalid_argument("elementary-Abelian Walsh color contraction rank must be at least three");
    // Both upper limits refuse the block, and their order only selects the message: rank 64
    // reports an overflowing order, rank 2^32 a rank that is too large. Together they keep the
    // shift below 64 bits, beyond which it would be undefined.
    if (block.rank >= (std::uint64_t{1} << 32))
        return fail_invalid_argument("elementary-Abelian Walsh color contraction rank is too large");
    if (block.rank > 63)
        return fail_invalid_argument("elementary-Abelian Walsh color contraction subgroup order overflows");
    const std::uint64_t order = std::uint64_t{1} << block.rank;
    const auto covered = checked_mul<std::uint64_t>(block.cosets.size(), order);
    if (!covered) return fail_invalid_argument("factorized color contraction coset count overflows");
    // The product alone is not enough, since cosets of uneven length could reach the same total.
    // With rank 3 and m = 16 there must be exactly two cosets of eight positions each.
    const bool shaped =
        !block.cosets.empty() && *covered == m &&
        std::all_of(block.cosets.begin(), block.cosets.end(), [order](const auto& c) { return c.size() == order; });
    if (!shaped)
        return fail_invalid_argument(
            "elementary-Abelian Walsh color contraction cosets do not match rank or local groups");
    CORVESTA_TRY(check_partition(block.cosets, m, true));
    const Matrix matrix = CORVESTA_TRY(contraction_matrix(m, terms));
    // The value may depend only on the XOR of the two positions inside their cosets: p = 5 and q =
    // 3 must match the first row at position 6. The comparison is exact, with no tolerance,
    // because the transform below reads just the first row and would drop any difference. The
    // loops visit m × m pairs in total.
    for (const auto& c1 : block.cosets)
        for (const auto& c2 : block.cosets)
            for (std::uint64_t p = 0; p < order; ++p)
                for (std::uint64_t q = 0; q < order; ++q)
                    if (matrix.at(c1[p], c2[q]) != matrix.at(c1[0], c2[p ^ q]))
                        return fail_invalid_argument(
                            "factorized color contraction matrix is not invariant under its elementary-Abelian XOR action");
    FactorizedContraction f{block.cosets, {}, order};
    const std::uint64_t cosets = block.cosets.size();
    for (std::uint64_t a = 0; a < cosets; ++a) {
        // Starting at a is enough because the matrix is symmetric and invariant: the pair (b, a)
        // has the same first row as (a, b). The factor 2 on entries with a != b makes up for the
        // skipped half.
        for (std::uint64_t b = a; b < cosets; ++b) {
            std::vector<double> row(order);
            for (std::uint64_t k = 0; k < order; ++k) row[k] = matrix.at(block.cosets[a][0], block.cosets[b][k]);
            walsh_hadamard_transform(row);
            for (std::uint64_t x = 0; x < order; ++x) {
                // The transform sums up to 2^rank finite values, and such a sum can overflow.
                if (!std::isfinite(row[x])) return walsh_weight_not_finite();
                // Exact zeros are left out, so the entry list may be shorter than characters times
                // pairs. Rows are numbered character by character: with 2 cosets, character 3 and
                // the pair (0, 1) give rows 6 and 7. The weight is divided by the order here,
                // while factorize_klein_four stores its sums undivided, so the two entry lists are
                // not on the same scale.
                if (row[x] != 0.0)
                    f.entries.push_back(
                        {x * cosets + a, x * cosets + b, row[x] / static_cast<double>(order), a == b ? 1.0 : 2.0});
            }
        }
    }
    return f;
}

// The order-four counterpart of factorize_walsh, with a fixed character table in place of the
// in-place transform. Its entries come out character by character, whereas factorize_walsh emits
// them coset pair by coset pair; code that compares or sums the lists in order will see that
// difference.
Result<FactorizedContraction> factorize_klein_four(const KleinFourWalsh& block, std::uint64_t m,
                                                   std::span<const ColorContractionTerm> terms) {
    const auto covered = checked_mul<std::uint64_t>(block.cosets.size(), 4);
    if (!covered || *covered != m)
        return fail_invalid_argument("factorized color contraction cosets do not match local groups");
    std::vector<std::vector<std::uint64_t>> cosets;
    for (const auto& c : block.cosets) cosets.emplace_back(c.begin(), c.end());
    // Coverage need not be searched for: with four positions in each coset, a total equal to m and
    // no duplicate or out-of-range position, no local group can be left out.
    CORVESTA_TRY(check_partition(cosets, m, false));
    const Matrix matrix = CORVESTA_TRY(contraction_matrix(m, terms));
    for (const auto& c1 : cosets) {
        for (const auto& c2 : cosets) {
            for (std::uint64_t k = 0; k < 4; ++k)
                if (std::isnan(matrix.at(c1[0], c2[k])))
                    return fail_invalid_argument(
                        "factorized color contraction matrix is not invariant under its Klein-four action");
            // Row 0 is the reference, so i starts at 1; for i = 0 the test would compare a cell
            // with itself. As an example, i = 1 and k = 2 must equal the first row at position 3.
            for (std::uint64_t i = 1; i < 4; ++i)
                for (std::uint64_t k = 0; k < 4; ++k)
                    if (matrix.at(c1[i], c2[k]) != matrix.at(c1[0], c2[i ^ k]))
                        return fail_invalid_argument(
                            "factorized color contraction matrix is not invariant under its Klein-four action");
        }
    }
    // The sign at [chi][k] is negative when chi & k has an odd number of set bits, which is the
    // same natural order that walsh_hadamard_transform produces. A first row of 1, 2, 3, 4 gives
    // 10, -2, -4 and 0, and the last of these yields no entry.
    static constexpr double kCharacters[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    FactorizedContraction f{cosets, {}, 4};
    const std::uint64_t count = cosets.size();
    for (std::uint64_t chi = 0; chi < 4; ++chi) {
        for (std::uint64_t a = 0; a < count; ++a) {
            for (std::uint64_t b = a; b < count; ++b) {
                const auto* x = kCharacters[chi];
                auto fk = [&](std::uint64_t k) { return matrix.at(cosets[a][0], cosets[b][k]); };
                // The grouping fixes the order of the additions and therefore the rounding.
                // walsh_hadamard_transform would add (0, 1) and (2, 3) first, which can change the
                // last bits and with them the exact zero test below.
                const double v = ((x[0] * fk(0) + x[1] * fk(1)) + x[2] * fk(2)) + x[3] * fk(3);
                if (!std::isfinite(v)) return walsh_weight_not_finite();
                if (v != 0.0) f.entries.push_back({chi * count + a, chi * count + b, v, a == b ? 1.0 : 2.0});
            }
        }
    }
    return f;
}

// The factorisation records of a validated block: the coset map as the
// colour kernels address it (32-bit local groups) and the Walsh kernels that
// the kernel transform builds from the block's entries. A folded
// off-diagonal coefficient (weight × 2) must stay finite, as the contraction
// would otherwise add an infinity for finite amplitudes.
Status add_factorization_records(CompiledColorContraction& out, const FactorizedContraction& f,
                                 ContractionFactorizationKind kind, std::uint64_t rank, std::uint64_t m) {
    // The casts to 32 bits below would truncate silently, so m is checked before any of them.
    // Positions are below m and therefore fit as well.
    if (!fits_u32(m))
        return fail_invalid_argument("factorized color contraction has more local groups than 32-bit indices address");
    for (const RealContractionTerm& t : f.entries)
        if (!std::isfinite(t.weight * t.factor)) return walsh_weight_not_finite();
    ContractionFactorization factorization;
    factorization.coset_count = f.blocks.size();
    factorization.rank = static_cast<std::uint32_t>(rank);
    factorization.kind = kind;
    factorization.coset_indices.reserve(m);
    // Flattened coset by coset, so position k of coset a ends up at index a × order + k.
    for (const auto& coset : f.blocks)
        for (const std::uint64_t q : coset) factorization.coset_indices.push_back(static_cast<std::uint32_t>(q));
    // The kernel transform reads each unordered pair once, lower index first.
    std::vector<ColorContractionEntry> entries;
    entries.reserve(out.repeated_entries.size());
    // Exchanging left and right is harmless only because contraction_matrix has already refused
    // terms with an imaginary part; for a complex weight the exchange would flip the sign of its
    // contribution.
    for (const ColorContractionTerm& t : out.repeated_entries)
        entries.push_back({{t.weight.real(), t.weight.imag()},
                           t.factor,
                           static_cast<std::uint32_t>(std::min(t.left, t.right)),
                           static_cast<std::uint32_t>(std::max(t.left, t.right)),
                           0});
    TransformedColorKernels kernels =
        CORVESTA_TRY(transform_contraction_kernels(static_cast<std::uint32_t>(m), entries, factorization));
    // std::get throws if the transform returned another kind of kernels, so this relies on it
    // answering a coset factorization with Walsh kernels.
    out.factorization_tables = std::get<WalshColorKernels>(std::move(kernels));
    out.factorization = std::move(factorization);
    return {};
}

}  // namespace

// Butterfly passes over blocks of doubling size. {1, 2, 3, 4} becomes {3, -1, 7, -1} after the
// first pass and {10, -2, -4, 0} after the second. Applying it twice multiplies the input by its
// length. Lengths 0 and 1 are left unchanged, while a length such as 3 would read past the end.
void walsh_hadamard_transform(std::span<double> v) {
    const std::size_t n = v.size();
    for (std::size_t half = 1; half < n; half *= 2)
        for (std::size_t b = 0; b < n; b += 2 * half)
            for (std::size_t i = 0; i < half; ++i) {
                // Both inputs are read before either is written, as the pass works in place.
                const double u = v[b + i], w = v[b + half + i];
                v[b + i] = u + w;
                v[b + half + i] = u - w;
            }
}

// Translates group ids into indices of the groups span, so the result is valid only for that same
// list in that same order. Expanded entries return early and leave the lane fields unset; a
// repeated block fills the lane table, its entries and, when declared, one factorization.
Result<std::optional<CompiledColorContraction>> compile_color_contraction(
    const std::optional<GenericColorContractionManifest>& manifest, std::span<const CoherentAmplitudeGroup> groups) {
    if (!manifest) return std::optional<CompiledColorContraction>();
    const GenericColorContractionManifest& c = *manifest;
    if (!c.supported)
        return fail_invalid_argument(fmt::format("generic colour contraction is unsupported: {}",
                                                 c.reason.value_or("no diagnostic was provided")));
    std::map<std::int64_t, std::uint64_t> index_of;
    for (std::uint64_t g = 0; g < groups.size(); ++g) {
        if (!index_of.emplace(groups[g].id, g).second)
            return std::unexpected(
                CorvestaError::integrity(fmt::format("coherent amplitude group id {} is not unique", groups[g].id)));
    }
    // Ids are known to be unique here, so the map size is also the number of groups.
    if (index_of.size() != c.group_count)
        return fail_invalid_argument(
            fmt::format("colour contraction declares {} groups but runtime has {} coherent groups", c.group_count,
                        index_of.size()));
    CompiledColorContraction out;
    out.group_count = groups.size();
    if (!c.repeated_block) {
        for (const auto& e : c.entries) {
            const auto left = index_of.find(e.left_group_id);
            if (left == index_of.end())
                return fail_invalid_argument(
                    fmt::format("colour contraction references unknown left group {}", e.left_group_id));
            const auto right = index_of.find(e.right_group_id);
            if (right == index_of.end())
                return fail_invalid_argument(
                    fmt::format("colour contraction references unknown right group {}", e.right_group_id));
            // Missing components count as zero, so a one-element weight is real and an empty one
            // is zero. The repeated block below is stricter and demands exactly two components.
            const Complex w(e.weight.size() > 0 ? e.weight[0] : 0.0, e.weight.size() > 1 ? e.weight[1] : 0.0);
            out.terms.push_back({left->second, right->second, w, e.symmetry_factor});
        }
        return std::optional<CompiledColorContraction>(std::move(out));
    }
    const auto& block = *c.repeated_block;
    if (!c.entries.empty())
        return fail_invalid_argument("colour contraction cannot mix expanded entries with a repeated block");
    // This also keeps a zero count from reaching the remainder and division below.
    if (block.component_count < 2)
        return fail_invalid_argument("repeated colour contraction must contain at least two components");
    const std::uint64_t n = index_of.size();
    if (n != block.component_group_ids.size() || n % block.component_count != 0)
        return fail_invalid_argument("repeated colour contraction group mapping has an inconsistent shape");
    // Zero groups pass the shape test, because 0 is divisible by any component count, so the empty
    // case has to be refused separately. With 12 groups and 3 components, m becomes 4.
    if (n == 0) return fail_invalid_argument("repeated colour contraction components cannot be empty");
    const std::uint64_t m = n / block.component_count;
    std::vector<std::uint64_t> lane_table;
    std::set<std::int64_t> mapped;
    // The list has exactly n ids, each known and none repeated, so every coherent group gets
    // exactly one slot. The order of the list is kept, since slot lane + lanes × position is how
    // it is read later.
    for (std::int64_t id : block.component_group_ids) {
        if (!mapped.insert(id).second)
            return fail_invalid_argument("repeated colour contraction maps a coherent group more than once");
        const auto found = index_of.find(id);
        if (found == index_of.end())
            return fail_invalid_argument(fmt::format("repeated colour contraction references unknown group {}", id));
        lane_table.push_back(found->second);
    }
    bool real = true;
    for (const auto& e : block.entries) {
        if (e.weight.size() != 2)
            return fail_invalid_argument("repeated colour contraction weight must have two components");
        // This bound is what lets contraction_matrix and logical_contraction_terms work with the
        // entry positions.
        if (e.left_group_index >= m || e.right_group_index >= m)
            return fail_invalid_argument("repeated colour contraction entry index is out of bounds");
        out.repeated_entries.push_back(
            {e.left_group_index, e.right_group_index, Complex(e.weight[0], e.weight[1]), e.symmetry_factor});
        // One nonzero imaginary part clears the flag for the whole block. An empty entry list
        // leaves it true.
        real = real && e.weight[1] == 0.0;
    }
    // Runs after repeated_entries is complete, because both the factorizer and
    // add_factorization_records read that list. Only one of walsh and klein_four is set.
    if (block.factorized_block) {
        if (const auto* walsh = std::get_if<ElementaryAbelianWalsh>(&*block.factorized_block)) {
            out.walsh = CORVESTA_TRY(factorize_walsh(*walsh, m, out.repeated_entries));
            CORVESTA_TRY(add_factorization_records(
                out, *out.walsh, ContractionFactorizationKind::ElementaryAbelianWalsh, walsh->rank, m));
        } else {
            out.klein_four = CORVESTA_TRY(
                factorize_klein_four(std::get<KleinFourWalsh>(*block.factorized_block), m, out.repeated_entries));
            CORVESTA_TRY(
                add_factorization_records(out, *out.klein_four, ContractionFactorizationKind::KleinFourWalsh, 2, m));
        }
    }
    // The direct gather is possible only if every group has a single member, as a group's
    // amplitude is otherwise a sum over its members. One larger group leaves amplitude_gather
    // unset for the whole block.
    if (std::all_of(lane_table.begin(), lane_table.end(),
                    [&](std::uint64_t g) { return groups[g].members.size() == 1; })) {
        std::vector<std::uint64_t> gather;
        for (std::uint64_t g : lane_table) gather.push_back(groups[g].members[0]);
        out.amplitude_gather = std::move(gather);
    }
    out.lane_table = std::move(lane_table);
    out.lanes = block.component_count;
    out.real_weights = real;
    return std::optional<CompiledColorContraction>(std::move(out));
}

// Walks the local slots of the kernels and binds each to one coherent group, so that the binding
// ends as a one-to-one map. Takes shared ownership of the payload and keeps it in the result.
Result<CompiledColorContraction> compile_fft_diagnostic_contraction(
    const std::optional<generic_plan::GenericColorContractionManifest>& manifest,
    std::span<const CoherentAmplitudeGroup> groups, std::shared_ptr<const RuntimeColorContraction> payload) {
    if (!manifest) return fail_integrity("compiled symmetric-group FFT payload has no contraction metadata");
    if (manifest->group_count != groups.size())
        return fail_integrity("compiled symmetric-group FFT metadata disagrees with coherent groups");
    std::map<std::int64_t, std::uint64_t> index_of;
    for (std::uint64_t g = 0; g < groups.size(); ++g)
        if (!index_of.emplace(groups[g].id, g).second)
            return fail_integrity("compiled symmetric-group FFT coherent group IDs are not unique");
    // A null payload gives null kernels, and the test below stops at that first condition, so
    // payload is never dereferenced when null.
    const SymmetricGroupColorKernels* kernels = payload ? payload->symmetric_group_kernels() : nullptr;
    if (kernels == nullptr || payload->storage != ColorStorage::ConvolutionKernels || payload->component_count != 1 ||
        payload->color_accuracy != PayloadColorAccuracy::Full)
        return fail_compatibility(
            "compiled symmetric-group FFT diagnostic payload is not a one-component FullColour active-sector convolution");
    std::vector<std::uint64_t> binding;
    std::vector<bool> bound(groups.size(), false);
    for (std::uint64_t k = 0; k < kernels->local_group_count; ++k) {
        if (k >= payload->ordered_destination_ids.size())
            return fail_integrity("compiled symmetric-group FFT local group has no coherent destination");
        const std::uint32_t destination = payload->ordered_destination_ids[k];
        const auto found = index_of.find(destination);
        if (found == index_of.end())
            return fail_integrity(
                fmt::format("compiled symmetric-group FFT references unknown coherent group {}", destination));
        const std::uint64_t g = found->second;
        // Combined with the search for unbound groups after the loop, this makes the slot count
        // equal to the group count.
        if (bound[g]) return fail_integrity("compiled symmetric-group FFT maps a coherent group more than once");
        if (k >= payload->ordered_group_ids.size())
            return fail_integrity("compiled symmetric-group FFT ordered group map is incomplete");
        const std::uint32_t group = payload->ordered_group_ids[k];
        if (group >= payload->group_sector_ids.size())
            return fail_integrity("compiled symmetric-group FFT ordered sector map is incomplete");
        const auto& sectors = groups[g].sectors;
        // The group must carry exactly one sector, and it must be the one that the payload reaches
        // through ordered_group_ids and then group_sector_ids.
        if (sectors.size() != 1 || sectors[0] != static_cast<std::int64_t>(payload->group_sector_ids[group]))
            return fail_integrity(
                "compiled symmetric-group FFT coherent group sector identity disagrees with its payload");
        bound[g] = true;
        binding.push_back(g);
    }
    if (std::find(bound.begin(), bound.end(), false) != bound.end())
        return fail_integrity("compiled symmetric-group FFT does not exhaust coherent groups");
    CompiledColorContraction c;
    c.group_count = groups.size();
    // The payload is moved only after the last read through it. The workspace starts empty, so it
    // has to be prepared before a transform can run.
    c.fft_diagnostic = SymmetricGroupFftDiagnostic{std::move(payload), std::move(binding), std::nullopt};
    return c;
}

// Repeated entries are expanded lane by lane, so the terms of one lane stay adjacent and follow
// the entry order. A contraction with neither terms nor a lane table gives an empty list.
Result<std::vector<ColorContractionTerm>> logical_contraction_terms(const CompiledColorContraction& c) {
    if (c.fft_diagnostic)
        return fail_compatibility(
            "compiled symmetric-group FFT diagnostic contraction has no dense logical-entry view");
    std::vector<ColorContractionTerm> logical = c.terms;
    if (logical.empty() && c.lane_table) {
        const auto& table = *c.lane_table;
        for (std::uint64_t lane = 0; lane < c.lanes; ++lane)
            for (const auto& t : c.repeated_entries) {
                // With 3 lanes, lane 1 and left position 2 read slot 1 + 3 × 2 = 7.
                const std::uint64_t l = lane + c.lanes * t.left, r = lane + c.lanes * t.right;
                if (l >= table.size() || r >= table.size())
                    return std::unexpected(evaluator::buffer_index_error("colour contraction lane table"));
                logical.push_back({table[l], table[r], t.weight, t.factor});
            }
    }
    return logical;
}

}  // namespace corvesta::amplitude
