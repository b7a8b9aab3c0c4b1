/*
 * Merges the contribution groups of a recurrence stage into one interaction program, so that
 * vertices sharing inputs and destinations run together. The builder splits each eligible group
 * into classes of rows with one vertex, and build_stage pairs every partner class with a vector
 * class over the same destinations and emits rows that index flat output lists. A closure group of
 * the next stage may then be folded in as terminal rows. A stage failing a check is left out
 * without an error, its groups keeping their default entries. The runner executes a stage by
 * index: interaction first, then any terminal rows.
 */
#include "core/recurrence/direct_backend/interaction_stages.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/foundations/checked.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

// These values also index the three-slot parts array in build_stage, so they must stay distinct
// and below three.
constexpr std::uint8_t kVectorPart = kInteractionPartVector;
constexpr std::uint8_t kTensorPart = kInteractionPartTensor;
constexpr std::uint8_t kPartnerPart = kInteractionPartPartner;

// Rows [start, start + count) of one descriptor, all sharing the vertex of the row at start.
struct ClassSpan {
    std::uint32_t start = 0;
    std::uint32_t count = 0;
};

// Destination, factor and flags are left out on purpose: they are what may differ between rows of
// one class.
bool same_vertex(const DirectContributionRow& a, const DirectContributionRow& b) noexcept {
    return a.parent0 == b.parent0 && a.parent1 == b.parent1 && a.momentum0 == b.momentum0 &&
           a.momentum1 == b.momentum1 && a.selector_domain == b.selector_domain;
}

// Weaker than eligible: it refuses only the shared-factor flag. A tensor group that is not joined
// has to pass just this test, while joined groups also need the classes that eligible grants.
bool metadata_plain(const RowGroupDescriptor& d) noexcept {
    return d.metadata.has_value() && (d.metadata->flags & kContributionSharedFactor) == 0;
}

// Decides whether a group gets vertex classes at all. A group refused here keeps an empty class
// list, and that is how build_stage learns that it cannot be merged.
bool eligible(const RowGroupDescriptor& d) noexcept {
    if (d.kind != kDescriptorContribution || d.role != DirectExecutorRole::Contribution ||
        d.executor == kDirectAbsent || !d.metadata || d.metadata->flags != 0 || !d.capability ||
        d.capability->interaction_part == kInteractionPartNone)
        return false;
    return std::none_of(d.rows.begin(), d.rows.end(),
                        [](const DirectContributionRow& r) { return (r.flags & 2u) != 0; });
}

// Maximal stretches of rows agreeing with their first row's vertex.
std::vector<ClassSpan> vertex_classes(const RowGroupDescriptor& d) {
    std::vector<ClassSpan> out;
    // Class positions are stored as u32, so a longer group returns no classes and is treated like
    // an ineligible one.
    if (!fits_u32(d.rows.size())) return out;
    for (std::size_t k = 0; k < d.rows.size();) {
        // Only neighbours are joined: rows with vertices A, A, B, A give the classes {0, 2}, {2,
        // 1} and {3, 1}, and the last A is not merged into the first.
        std::size_t m = k + 1;
        while (m < d.rows.size() && same_vertex(d.rows[m], d.rows[k])) ++m;
        out.push_back({static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(m - k)});
        k = m;
    }
    return out;
}

bool within_rows(const ClassSpan& c, std::size_t rows) noexcept {
    // Compares by subtraction so that start + count cannot wrap. With 10 rows and start 8, a count
    // of 2 passes and 3 fails.
    return c.count != 0 && c.start < rows && c.count <= rows - c.start;
}

// a + b into `bound` as max(bound, a + b); false on overflow.
bool raise(std::uint32_t& bound, std::uint32_t a, std::uint32_t b) noexcept {
    // The bound is exclusive: a bound of 10 raised by base 8 and width 4 becomes 12. On overflow
    // it keeps its old value.
    const auto sum = checked_add(a, b);
    if (!sum) return false;
    bound = std::max(bound, *sum);
    return true;
}

using DestinationMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Destination to position within the class, with the lowest and highest destination; those two go
// into ClassKey to narrow the candidates before whole sets are compared.
struct IndexedClass {
    DestinationMap map;
    std::uint32_t smallest = 0;
    std::uint32_t largest = 0;
};

// The caller must have checked c with within_rows, because subspan does not test its range.
// Nothing is returned when two rows of the class share a destination, as a position would then be
// ambiguous.
std::optional<IndexedClass> index_class(std::span<const DirectContributionRow> rows, const ClassSpan& c) {
    auto map = index_rows_by_destination(rows.subspan(c.start, c.count));
    if (!map) return std::nullopt;
    // The extremes start at the opposite ends of the range, so the first row replaces both.
    IndexedClass out{std::move(*map), kU32Max, 0};
    for (std::uint32_t i = 0; i < c.count; ++i) {
        out.smallest = std::min(out.smallest, rows[c.start + i].destination);
        out.largest = std::max(out.largest, rows[c.start + i].destination);
    }
    return out;
}

bool same_destinations(const DestinationMap& a, const DestinationMap& b) {
    // Keys are unique, so equal sizes plus every key of a found in b prove the two sets equal.
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const auto& e) { return b.contains(e.first); });
}

// One partner class paired with a vector class. Orientation 0 means the partner's parent1 is the
// vertex's parent0, orientation 1 that it is the vertex's parent1.
struct Match {
    std::uint32_t partner_class = 0;
    std::uint8_t orientation = 0;
    std::vector<std::uint32_t> permutation;  // vector row position → partner row position
};

using ClassKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// Inputs shared by the stage builders. The spans only refer to the caller's arrays, and classes
// runs parallel to descriptors.
struct Build {
    std::span<const RowGroupDescriptor> descriptors;
    std::span<const DirectCurrent> currents;
    std::uint64_t total_rows = 0;
    RecurrenceStrategy strategy = RecurrenceStrategy::TopologyReplay;
    std::vector<std::vector<ClassSpan>> classes;  // per descriptor; empty when not eligible
};

// Tries to absorb the plan's one closure group into a two-group stage of
// stage M; leaves the stage unchanged when any condition fails.
void attach_terminal_closure(const Build& b, std::uint32_t stage_m, std::uint32_t vector_group,
                             std::uint32_t partner_group, DirectInteractionStage& stage) {
    InteractionProgram& p = stage.program;
    if (b.strategy != RecurrenceStrategy::ContractedColorUnion || !p.tensor_outputs.empty() ||
        stage.members.size() != 2 || p.vector_outputs.empty() || b.currents.empty())
        return;
    // Exactly one closure group may exist in the whole plan, not merely in the next stage.
    std::optional<std::uint32_t> closure;
    for (std::size_t i = 0; i < b.descriptors.size(); ++i) {
        if (b.descriptors[i].role != DirectExecutorRole::Closure) continue;
        if (closure) return;  // a second closure group
        closure = static_cast<std::uint32_t>(i);
    }
    if (!closure || !fits_u32(*closure)) return;
    const RowGroupDescriptor& c = b.descriptors[*closure];
    if (c.handle_role != DirectExecutorRole::Closure || c.function != &intr::closure_reduce_kernel ||
        c.kind != kDescriptorClosure || c.closure_rows.empty())
        return;
    // The kU32Max test comes first so that stage_m + 1 cannot wrap to 0. Both groups must lie in
    // stage M and the closure in the stage directly after it.
    if (stage_m == kU32Max || b.descriptors[vector_group].stage != stage_m ||
        b.descriptors[partner_group].stage != stage_m || c.stage != stage_m + 1)
        return;
    // The vector destinations must be stage-M currents read only by the closure.
    std::map<std::uint32_t, const DirectCurrent*> stage_currents;
    for (const auto& cur : b.currents)
        if (cur.stage == stage_m) stage_currents.emplace(cur.component_base, &cur);
    // Starts false for every vector destination; the closure rows turn entries true, and one left
    // false at the end refuses the closure.
    std::map<std::uint32_t, bool> vector_destinations;  // base → used by a closure row
    for (const auto& out : p.vector_outputs) {
        const auto it = stage_currents.find(out.component);
        if (it == stage_currents.end()) return;
        const DirectCurrent& cur = *it->second;
        // A last use of M + 1 makes the closure's stage the final reader, and a current with a
        // finalization row is refused because that step would fall between the interaction and the
        // closure.
        if (cur.component_count != 4 || cur.finalization_row != kDirectAbsent || cur.last_use != stage_m + 1) return;
        vector_destinations.emplace(out.component, false);
    }
    for (std::size_t i = 0; i < b.descriptors.size(); ++i) {
        const RowGroupDescriptor& d = b.descriptors[i];
        // Earlier stages have finished before M starts, so only M and later ones can conflict.
        if (d.role != DirectExecutorRole::Contribution || d.stage < stage_m) continue;
        if (d.kind != kDescriptorContribution) return;
        const bool member = i == vector_group || i == partner_group;
        for (const auto& r : d.rows) {
            // Another group of stage M writing one of these destinations would add a term that the
            // merged program does not have when its terminal rows run.
            if (d.stage == stage_m && !member && vector_destinations.contains(r.destination)) return;
            if (vector_destinations.contains(r.parent0) ||
                (r.parent1 != kDirectAbsent && vector_destinations.contains(r.parent1)))
                return;
        }
    }
    std::map<std::uint32_t, const DirectCurrent*> closing;  // currents whose last use is M + 1, by base
    for (const auto& cur : b.currents) {
        if (cur.last_use != stage_m + 1) continue;
        // Two currents with the same base would make the lookup by parent ambiguous, so the
        // closure is refused.
        if (!closing.emplace(cur.component_base, &cur).second) return;
    }
    std::vector<TerminalRow> terminal;
    std::vector<std::uint8_t> used_destination;
    std::optional<std::uint32_t> shared, factor_start;
    std::uint32_t amplitude_bound = 0;
    for (const auto& row : c.closure_rows) {
        if (row.component_count != 4 || row.destination == kDirectAbsent) return;
        // The flag list grows to the highest destination seen; widening to size_t before adding
        // one keeps the sum from wrapping.
        if (row.destination >= used_destination.size()) used_destination.resize(std::size_t{row.destination} + 1, 0);
        // Each amplitude destination may be written by one closure row only.
        if (used_destination[row.destination]) return;
        used_destination[row.destination] = 1;
        amplitude_bound = std::max(amplitude_bound, row.destination + 1);
        const bool first_vector = vector_destinations.contains(row.parent0);
        const bool second_vector = row.parent1 != kDirectAbsent && vector_destinations.contains(row.parent1);
        // Exactly one parent must be a vector destination. Equal flags mean both or neither, and
        // neither form fits a terminal row.
        if (first_vector == second_vector) return;
        const std::uint32_t vector_base = first_vector ? row.parent0 : row.parent1;
        const std::uint32_t other = first_vector ? row.parent1 : row.parent0;
        const auto it = closing.find(other);
        if (other == kDirectAbsent || it == closing.end()) return;
        const DirectCurrent& s = *it->second;
        // The other parent must come from a stage before M, so it is complete when the interaction
        // runs.
        if (s.component_count != 4 || s.stage >= stage_m || s.finalization_row != kDirectAbsent) return;
        // The program holds a single closure_component and closure_factor, so every row must agree
        // on both; the first row sets them.
        if ((shared && *shared != other) || (factor_start && *factor_start != row.component_factor_start)) return;
        shared = other;
        factor_start = row.component_factor_start;
        if (row.exact_factor == kDirectAbsent) return;
        vector_destinations[vector_base] = true;
        terminal.push_back({vector_base, row.destination, row.exact_factor});
    }
    if (!shared ||
        std::any_of(vector_destinations.begin(), vector_destinations.end(), [](const auto& e) { return !e.second; }))
        return;
    const auto shared_end = checked_add<std::uint32_t>(*shared, 4);
    const auto factor_end = checked_add<std::uint32_t>(*factor_start, 4);
    if (!shared_end || !factor_end) return;
    // The new bounds are worked out in locals and the program is written only after the last early
    // return, so a refusal leaves no half-made closure. With a current bound of 16 and a shared
    // base of 20, the bound becomes 24.
    std::uint32_t current_bound = p.current_components, factor_bound = p.factor_count;
    current_bound = std::max(current_bound, *shared_end);
    factor_bound = std::max(factor_bound, *factor_end);
    for (const auto& t : terminal) factor_bound = std::max(factor_bound, t.factor_index + 1);
    p.terminal_rows = std::move(terminal);
    p.closure_component = *shared;
    p.closure_factor = *factor_start;
    p.amplitude_components = amplitude_bound;
    p.current_components = current_bound;
    p.factor_count = factor_bound;
    // The builder reads closure_group to mark that descriptor as covered by this stage.
    stage.closure_group = *closure;
    stage.closure_rows = c.closure_rows.size();
}

// The interaction of one stage's candidate groups, or none.
std::optional<DirectInteractionStage> build_stage(const Build& b, std::span<const std::uint32_t> candidates) {
    const auto& ds = b.descriptors;
    std::optional<std::uint32_t> parts[3];
    for (const std::uint32_t i : candidates) {
        const RowGroupDescriptor& d = ds[i];
        if (d.role != DirectExecutorRole::Contribution || d.executor == kDirectAbsent || !metadata_plain(d) ||
            !d.capability)
            return std::nullopt;
        const std::uint8_t part = d.capability->interaction_part;
        // Keeps the index inside parts and refuses two groups that play the same part.
        if (part > kPartnerPart || parts[part]) return std::nullopt;
        parts[part] = i;
    }
    // Vector and partner are both required, so a third candidate can only be the tensor group.
    if (!parts[kVectorPart] || !parts[kPartnerPart] || parts[kTensorPart].has_value() != (candidates.size() == 3))
        return std::nullopt;
    const std::uint32_t vi = *parts[kVectorPart], pi = *parts[kPartnerPart];
    const RowGroupDescriptor& vg = ds[vi];
    const RowGroupDescriptor& pg = ds[pi];
    if (vg.kind != kDescriptorContribution || pg.kind != kDescriptorContribution || vg.rows.empty() || pg.rows.empty())
        return std::nullopt;
    // The lower group's rows first: each destination is initialised by the
    // first row that writes it.
    {
        std::unordered_map<std::uint32_t, bool> seen;
        for (const std::uint32_t g : {std::min(vi, pi), std::max(vi, pi)}) {
            for (const auto& r : ds[g].rows) {
                const bool first = seen.emplace(r.destination, true).second;
                // Bit 0 of the flags must be set on exactly the first write of a destination. If
                // two rows of the lower group and one of the higher write destination 8, only the
                // first of the three may carry it. The merged program sets its own overwrite
                // marks, which match the rows only under this rule.
                if (first != ((r.flags & 1u) != 0)) return std::nullopt;
            }
        }
    }
    // The built-in interaction kernel evaluates the colour-ordered three-vector
    // vertex with tensor–vector partners and wedge tensors.
    if (intr::fused_vertex_of(vg.capability->vertex_kind) != intr::FusedVertex::ThreeVector ||
        intr::fused_vertex_of(pg.capability->vertex_kind) != intr::FusedVertex::TensorVector)
        return std::nullopt;
    const auto& vclasses = b.classes[vi];
    const auto& pclasses = b.classes[pi];
    // Empty lists come from groups that eligible refused or that have too many rows.
    if (vclasses.empty() || pclasses.empty()) return std::nullopt;

    std::optional<std::uint32_t> tensor;
    // When the row count or the strategy rules the join out, the tensor group stays outside the
    // stage and the other two are still merged.
    if (parts[kTensorPart] && b.total_rows > kTensorJoinRowThreshold &&
        b.strategy == RecurrenceStrategy::ContractedColorUnion) {
        const std::uint32_t ti = *parts[kTensorPart];
        const RowGroupDescriptor& tg = ds[ti];
        const auto& cap = *tg.capability;
        const auto& tclasses = b.classes[ti];
        if (!tg.metadata || cap.destination_component_count != 6 || cap.parent_component_counts[0] != 4 ||
            cap.parent_component_counts[1] != 4 || (cap.kind & 1u) != 0 ||
            intr::fused_vertex_of(cap.vertex_kind) != intr::FusedVertex::Wedge || tclasses.size() != vclasses.size() ||
            tg.kind != kDescriptorContribution || tg.rows.empty())
            return std::nullopt;
        // Class k of the tensor group must repeat class k of the vector group: same vertex, same
        // row count and the same factor at each position. One interaction row can then carry the
        // outputs of both.
        for (std::size_t k = 0; k < vclasses.size(); ++k) {
            const ClassSpan& v = vclasses[k];
            const ClassSpan& t = tclasses[k];
            if (!within_rows(v, vg.rows.size()) || t.count != v.count || !within_rows(t, tg.rows.size()) ||
                !same_vertex(vg.rows[v.start], tg.rows[t.start]))
                return std::nullopt;
            for (std::uint32_t r = 0; r < v.count; ++r)
                if (vg.rows[v.start + r].exact_factor != tg.rows[t.start + r].exact_factor) return std::nullopt;
        }
        tensor = ti;
    }

    // Vector classes under both orientations, then the partner matches.
    std::vector<IndexedClass> vindex;
    // Each vector class is entered twice, once under each parent with its momentum, so that a
    // partner can share either input. If both parents and both momenta are equal, the two entries
    // fall under one key.
    std::map<ClassKey, std::vector<std::pair<std::uint32_t, std::uint8_t>>> registered;
    for (std::uint32_t k = 0; k < vclasses.size(); ++k) {
        const ClassSpan& v = vclasses[k];
        if (!within_rows(v, vg.rows.size())) return std::nullopt;
        auto indexed = index_class(vg.rows, v);
        if (!indexed) return std::nullopt;
        const DirectContributionRow& first = vg.rows[v.start];
        for (std::uint8_t o = 0; o < 2; ++o) {
            registered[{first.selector_domain, o == 0 ? first.parent0 : first.parent1,
                        o == 0 ? first.momentum0 : first.momentum1, v.count, indexed->smallest, indexed->largest}]
                .emplace_back(k, o);
        }
        vindex.push_back(std::move(*indexed));
    }
    std::vector<std::vector<Match>> matches(vclasses.size());
    // One slot for each vector class and orientation: class 3 with orientation 1 uses slot 7. A
    // slot takes one partner, so a class has at most two matches, which the two partner factors of
    // VectorOutput rely on.
    std::vector<std::uint8_t> taken(vclasses.size() * 2, 0);
    bool any_match = false;
    for (std::uint32_t k = 0; k < pclasses.size(); ++k) {
        const ClassSpan& pc = pclasses[k];
        if (!within_rows(pc, pg.rows.size())) return std::nullopt;
        const auto indexed = index_class(pg.rows, pc);
        if (!indexed) return std::nullopt;
        const DirectContributionRow& first = pg.rows[pc.start];
        const auto it = registered.find(
            {first.selector_domain, first.parent1, first.momentum1, pc.count, indexed->smallest, indexed->largest});
        // Every partner class must find a vector class, or its contribution would be lost. The
        // reverse is not required: a vector class without partners runs alone.
        if (it == registered.end()) return std::nullopt;
        std::optional<std::pair<std::uint32_t, std::uint8_t>> found;
        for (const auto& pair : it->second) {
            if (!same_destinations(vindex[pair.first].map, indexed->map)) continue;
            // A second fit leaves the pairing undecided, so the stage is refused instead of taking
            // the first one.
            if (found) return std::nullopt;
            found = pair;
        }
        if (!found || taken[found->first * 2 + found->second]) return std::nullopt;
        taken[found->first * 2 + found->second] = 1;
        // The vector map goes first, so the result is indexed by vector row and yields the partner
        // row.
        auto permutation = match_destination_permutation(vindex[found->first].map, indexed->map);
        if (!permutation) return std::nullopt;
        matches[found->first].push_back({k, found->second, std::move(*permutation)});
        any_match = true;
    }
    if (!any_match) return std::nullopt;

    // Destination widths of every candidate group: one width per
    // destination, and no two destination ranges overlap.
    {
        // The map is ordered by destination, so one pass comparing with the previous end finds
        // overlaps. Width 4 at 8 ends at 12: a next destination of 10 is refused, 12 is accepted.
        std::map<std::uint32_t, std::uint32_t> widths;
        for (const std::uint32_t i : candidates) {
            const RowGroupDescriptor& d = ds[i];
            if (!d.metadata || d.kind != kDescriptorContribution || d.rows.empty()) return std::nullopt;
            const std::uint32_t width = d.capability->destination_component_count;
            for (const auto& r : d.rows) {
                const auto [at, fresh] = widths.emplace(r.destination, width);
                if (!fresh && at->second != width) return std::nullopt;
            }
        }
        std::uint64_t end = 0;
        for (const auto& [destination, width] : widths) {
            if (destination < end) return std::nullopt;
            const auto last = checked_add(destination, width);
            if (!last) return std::nullopt;
            end = *last;
        }
    }

    DirectInteractionStage stage;
    InteractionProgram& p = stage.program;
    const auto& vcap = *vg.capability;
    const auto& pcap = *pg.capability;
    std::uint32_t current_bound = 0, momentum_bound = 0, factor_bound = 0;
    std::unordered_map<std::uint32_t, bool> initialized;
    std::vector<std::uint32_t> partner_tensors;
    // An absent factor is refused before one is added, so the missing-index marker never enters
    // the bound.
    const auto raise_factor = [&](std::uint32_t f) {
        if (f == kDirectAbsent) return false;
        factor_bound = std::max(factor_bound, f + 1);
        return true;
    };
    for (std::uint32_t k = 0; k < vclasses.size(); ++k) {
        const ClassSpan& v = vclasses[k];
        const DirectContributionRow& first = vg.rows[v.start];
        // The first row is enough, since all rows of a class share its parents.
        if (!raise(current_bound, first.parent0, vcap.parent_component_counts[0]) ||
            !raise(current_bound, first.parent1, vcap.parent_component_counts[1]))
            return std::nullopt;
        if (first.momentum0 == kDirectAbsent || first.momentum1 == kDirectAbsent) return std::nullopt;
        momentum_bound = std::max({momentum_bound, first.momentum0 + 1, first.momentum1 + 1});
        InteractionRow row;
        std::uint32_t* w = row.words;
        const auto& ms = matches[k];
        // Only the partner's parent0, its tensor, needs a new bound; its parent1 equals one of the
        // vertex's parents, which is already counted.
        for (const Match& m : ms) {
            const ClassSpan& pc = pclasses[m.partner_class];
            if (!within_rows(pc, pg.rows.size()) ||
                !raise(current_bound, pg.rows[pc.start].parent0, pcap.parent_component_counts[0]))
                return std::nullopt;
            partner_tensors.push_back(pg.rows[pc.start].parent0);
        }
        // One match is held as partner B, two as A then B (the shape is then
        // partner A's orientation), none leaves the vertex alone.
        if (ms.empty()) {
            w[1] = kInteractionVertexAlone;
        } else if (ms.size() == 1) {
            w[1] = kInteractionOnePartner;
            w[2] = pg.rows[pclasses[ms[0].partner_class].start].parent0;
            w[3] = ms[0].orientation;
        } else {
            w[0] = pg.rows[pclasses[ms[0].partner_class].start].parent0;
            w[1] = ms[0].orientation;
            w[2] = pg.rows[pclasses[ms[1].partner_class].start].parent0;
            w[3] = ms[1].orientation;
        }
        w[4] = first.parent0;
        w[5] = first.parent1;
        w[6] = first.momentum0;
        w[7] = first.momentum1;
        if (!fits_u32(p.vector_outputs.size())) return std::nullopt;
        // Words 8 and 9 hold the half-open range of this row's vector outputs, words 10 and 11
        // that of its tensor outputs.
        w[8] = static_cast<std::uint32_t>(p.vector_outputs.size());
        for (std::uint32_t r = 0; r < v.count; ++r) {
            const DirectContributionRow& vr = vg.rows[v.start + r];
            if (!raise(current_bound, vr.destination, vcap.destination_component_count) ||
                !raise_factor(vr.exact_factor))
                return std::nullopt;
            VectorOutput out;
            out.component = vr.destination;
            out.factor_vertex = vr.exact_factor;
            std::uint32_t* partner_factor[2] = {&out.factor_first_tensor, &out.factor_second_tensor};
            for (std::size_t m = 0; m < ms.size(); ++m) {
                // Converts the vector row's position to the partner row with the same destination.
                // With vector destinations 8, 12 and partner destinations 12, 8 the permutation is
                // {1, 0}, so vector row 0 takes the factor of partner row 1.
                const std::uint32_t at = ms[m].permutation[r];
                const std::uint32_t f = pg.rows[pclasses[ms[m].partner_class].start + at].exact_factor;
                if (!raise_factor(f)) return std::nullopt;
                *partner_factor[m] = f;
            }
            // Set only for the first output that names the destination in program order; later
            // outputs to it add.
            out.overwrite = initialized.emplace(vr.destination, true).second ? 1 : 0;
            p.vector_outputs.push_back(out);
        }
        if (!fits_u32(p.vector_outputs.size())) return std::nullopt;
        w[9] = static_cast<std::uint32_t>(p.vector_outputs.size());
        w[10] = static_cast<std::uint32_t>(p.tensor_outputs.size());
        if (tensor) {
            const RowGroupDescriptor& tg = ds[*tensor];
            const ClassSpan& t = b.classes[*tensor][k];
            if (!within_rows(t, tg.rows.size())) return std::nullopt;
            for (std::uint32_t r = 0; r < t.count; ++r) {
                const DirectContributionRow& tr = tg.rows[t.start + r];
                // The fixed width of 6 agrees with the destination count demanded when the tensor
                // group was joined.
                if (!raise(current_bound, tr.destination, 6) || !raise_factor(tr.exact_factor)) return std::nullopt;
                p.tensor_outputs.push_back({tr.destination, tr.exact_factor, static_cast<std::uint8_t>(tr.flags & 1u)});
            }
            if (!fits_u32(p.tensor_outputs.size())) return std::nullopt;
        }
        // Equal to word 10 when no tensor group is joined, which gives an empty range.
        w[11] = static_cast<std::uint32_t>(p.tensor_outputs.size());
        p.rows.push_back(row);
    }
    // A partner tensor is an input of this stage. If the joined tensor group also wrote it, the
    // result would depend on the order in which rows run.
    for (const auto& t : p.tensor_outputs)
        if (std::find(partner_tensors.begin(), partner_tensors.end(), t.component) != partner_tensors.end())
            return std::nullopt;

    stage.members = {vi, pi};
    if (tensor) stage.members.push_back(*tensor);
    // Sorting matters: the builder makes members[0], the lowest group index, the entry that runs
    // the stage.
    std::sort(stage.members.begin(), stage.members.end());
    std::uint32_t parameters = 0;
    for (const std::uint32_t m : stage.members) {
        parameters = std::max(parameters, ds[m].capability->required_parameter_count);
        stage.row_total += ds[m].rows.size();
    }
    stage.vector_context = vcap.context;
    stage.partner_context = pcap.context;
    stage.tensor_context = tensor ? ds[*tensor].capability->context : nullptr;
    p.current_components = current_bound;
    p.momentum_count = momentum_bound;
    p.parameter_count = parameters;
    p.factor_count = factor_bound;
    // True when the partner group comes before the vector group in the descriptor order.
    p.deferred_first_part = pi < vi;
    // Must come last: it tests the finished outputs and members and widens the bounds set just
    // above.
    attach_terminal_closure(b, vg.stage, vi, pi, stage);
    return stage;
}

}  // namespace

// Gives nothing for a repeated destination or for more rows than u32 positions can number; an
// empty span gives an empty map.
std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> index_rows_by_destination(
    std::span<const DirectContributionRow> rows) {
    if (!fits_u32(rows.size())) return std::nullopt;
    std::unordered_map<std::uint32_t, std::uint32_t> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!out.emplace(rows[i].destination, static_cast<std::uint32_t>(i)).second) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint32_t>> match_destination_permutation(
    const std::unordered_map<std::uint32_t, std::uint32_t>& a,
    const std::unordered_map<std::uint32_t, std::uint32_t>& b) {
    if (a.size() != b.size()) return std::nullopt;
    // kU32Max marks a slot not yet filled. Two entries of a with the same position would leave
    // another slot marked, and the search at the end refuses that.
    std::vector<std::uint32_t> out(a.size(), kU32Max);
    for (const auto& [destination, position] : a) {
        const auto it = b.find(destination);
        if (it == b.end() || position >= out.size() || it->second >= b.size()) return std::nullopt;
        out[position] = it->second;
    }
    if (std::find(out.begin(), out.end(), kU32Max) != out.end()) return std::nullopt;
    return out;
}

Result<DirectInteractionStages> build_direct_interaction_stages(std::span<const RowGroupDescriptor> descriptors,
                                                                std::span<const DirectCurrent> currents,
                                                                std::uint64_t total_contribution_rows,
                                                                RecurrenceStrategy strategy) {
    DirectInteractionStages out;
    out.entries.assign(descriptors.size(), {});
    Build b{descriptors, currents, total_contribution_rows, strategy, {}};
    b.classes.resize(descriptors.size());
    // Ordered by stage number, so the stages come out in ascending order; within a list the group
    // indices ascend because descriptors are scanned in order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_stage;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        if (descriptors[i].role != DirectExecutorRole::Contribution) continue;
        if (eligible(descriptors[i])) b.classes[i] = vertex_classes(descriptors[i]);
        const std::uint32_t group = CORVESTA_TRY(
            narrow_u32_or(i, [] { return CorvestaError::integrity("direct interaction group index exceeds u32"); }));
        by_stage[descriptors[i].stage].push_back(group);
    }
    for (const auto& [stage_number, list] : by_stage) {
        if (list.size() != 2 && list.size() != 3) continue;
        bool consecutive = true;
        // Groups 4, 5, 6 pass, but 4, 6 do not: the stage runs at its lowest member's entry, which
        // would move group 6 ahead of whatever descriptor 5 does.
        for (std::size_t k = 1; k < list.size(); ++k) consecutive = consecutive && list[k] == list[k - 1] + 1;
        if (!consecutive) continue;
        auto stage = build_stage(b, list);
        if (!stage) continue;
        // Taken before the push, so it is the position the new stage will have in out.stages.
        const std::uint32_t index = CORVESTA_TRY(narrow_u32_or(
            out.stages.size(), [] { return CorvestaError::integrity("direct interaction stage count exceeds u32"); }));
        // The first member's entry runs the whole stage; the others are marked covered and refer
        // to the same index.
        for (std::size_t m = 0; m < stage->members.size(); ++m)
            out.entries[stage->members[m]] = {m == 0 ? kInteractionRunStage : kInteractionCovered, index};
        if (stage->closure_group) out.entries[*stage->closure_group] = {kInteractionCovered, index};
        out.stages.push_back(std::move(*stage));
    }
    return out;
}

Status run_direct_interaction_stage(std::span<const DirectInteractionStage> stages, std::uint32_t index,
                                    const intr::DirectArenaView& view) {
    if (index >= stages.size()) return fail_integrity("direct interaction stage index is out of bounds");
    const DirectInteractionStage& stage = stages[index];
    // The interaction goes first because the terminal rows refer to the vector destinations it
    // computes. If it fails, its error is returned and the terminal rows do not run.
    CORVESTA_TRY(run_direct_interaction(stage.bundle(), view, stage.program));
    if (!stage.program.terminal_rows.empty()) CORVESTA_TRY(run_terminal_interaction(view, stage.program));
    return {};
}

}  // namespace corvesta::recurrence::direct_backend
