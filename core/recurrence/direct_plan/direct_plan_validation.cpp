// validate_direct_plan: scalars, partitions, every cross-reference, arena
// liveness, the row-group schedule, contribution initialisation and the
// closure-proof bindings, in a fixed order; the first failure is reported.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

namespace {

using Parts = DirectRecurrencePlanParts;

// The format string is checked against its arguments at compile time. The returned unexpected
// value converts to whichever Status or Result type the calling check returns, so one helper
// serves them all.
template <class... Args>
std::unexpected<CorvestaError> plan_fail(fmt::format_string<Args...> format, Args&&... args) {
    return fail(direct_plan_error(fmt::format(format, std::forward<Args>(args)...)));
}

// Valid values run from 0 to bound - 1: with a bound of 4, 3 passes and 4 fails, and a bound of 0
// refuses any value. The absent sentinel gets no special treatment, so a caller with an optional
// field has to test for it first.
Status reference(std::string_view name, std::uint64_t value, std::uint64_t bound) {
    if (value >= bound) return plan_fail("{} {} is out of bounds {}", name, value, bound);
    return {};
}

// start + count into `end` (left unchanged when it overflows); true on overflow.
bool overflows(std::uint64_t start, std::uint64_t count, std::uint64_t* end) {
    const auto sum = checked_add(start, count);
    if (sum) *end = *sum;
    return !sum;
}

// Lookup tables that check_currents fills and later checks read. They can be relied on only after
// check_currents has succeeded, since it sorts the vectors at its end and then confirms that each
// row has an owner.
struct Index {
    // Sorted and without repeats once the currents are indexed: every row
    // looks its bases up here, so a flat table keeps the lookups cheap.
    std::vector<std::uint32_t> arena_bases;
    // (component base, component count) of every current, for the
    // certified-reuse rows.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> base_counts;
    // Binary search gives meaningful answers only on the sorted vector, so this must not be called
    // while currents are still being appended.
    bool has_base(std::uint32_t base) const { return std::binary_search(arena_bases.begin(), arena_bases.end(), base); }
    bool has_base_count(std::pair<std::uint32_t, std::uint16_t> key) const {
        return std::binary_search(base_counts.begin(), base_counts.end(), key);
    }
    // Owners of source and finalization rows (semantic IDs).
    std::vector<std::optional<std::uint32_t>> source_owner;
    // An entry is empty until a current claims the row. Once check_currents succeeds no entry is
    // empty, which is why later checks dereference owners without testing them.
    std::vector<std::optional<std::uint32_t>> finalization_owner;
};

// Proves that some current starts at this component, in whatever stage. It says nothing of the
// current's stage or width, so callers that depend on those compare them separately.
Status arena_base(const Index& index, std::string_view name, std::uint32_t value, std::size_t row) {
    if (!index.has_base(value)) return plan_fail("{} in row {} does not name a current arena base", name, row);
    return {};
}

// The two fields are either both absent or both present. Callers run this first and then test
// parent1 alone to decide whether the second parent exists.
Status optional_pair(std::string_view name, std::uint32_t parent1, std::uint32_t momentum1, std::size_t row) {
    if ((parent1 == kDirectAbsent) != (momentum1 == kDirectAbsent))
        return plan_fail("{} in row {} has mismatched optional fields", name, row);
    return {};
}

// Checks that the ranges, in their stored order, tile the table from 0 to its end without gap or
// overlap. For a table of 5 items, (0,2), (2,0), (2,3) passes, while (0,2), (3,2) fails at range 1
// because 2 was expected. Empty ranges are accepted if they start at the expected position, and an
// empty list passes only for an empty table. Later checks index the tables through these ranges
// without testing bounds again.
template <class Range, class Start, class Count>
Status canonical_partition(std::string_view name, const Range& ranges, Start start_of, Count count_of,
                           std::uint64_t table_length) {
    std::uint64_t expected = 0;
    std::size_t i = 0;
    for (const auto& range : ranges) {
        const std::uint64_t start = start_of(range);
        const std::uint64_t count = count_of(range);
        std::uint64_t end = 0;
        // Overflow is tested first because the end is meaningless after a wrap. The order of the
        // three tests also decides which message is given for a range that breaks several rules.
        if (overflows(start, count, &end)) return plan_fail("{} range {} overflows u64", name, i);
        if (end > table_length) return plan_fail("{} range {} is out of bounds", name, i);
        if (start != expected) return plan_fail("{} range {} does not continue the canonical partition", name, i);
        expected = end;
        ++i;
    }
    // Catches items left over at the end: a single range (0,2) over 5 items passes the loop but
    // covers 2 of 5.
    if (expected != table_length)
        return plan_fail("{} ranges cover {} items, expected {}", name, expected, table_length);
    return {};
}

// Runs before the other checks because many of these counts serve as bounds for them. A zero
// catalog size is reported here by name instead of surfacing later as an out-of-bounds reference.
Status check_scalars(const Parts& p) {
    if (p.point_tile_size == 0) return fail(direct_plan_error("point tile size must be positive"));
    if (p.workspace_mib == 0) return fail(direct_plan_error("workspace MiB must be positive"));
    if (p.current_arena_components == 0)
        return fail(direct_plan_error("current arena must contain at least one component"));
    if (p.physical_lc_sectors == 0) return fail(direct_plan_error("plan must retain at least one physical LC sector"));
    if (p.retained_helicities == 0) return fail(direct_plan_error("plan must retain at least one physical helicity"));
    if (p.amplitude_destination_count == 0)
        return fail(direct_plan_error("plan must contain at least one amplitude destination"));
    // The count is stored apart from the table it describes. Once both agree, check_closures can
    // bound a destination by the count while check_amplitude_destinations walks the table.
    if (p.amplitude_destination_count != p.amplitude_destinations.size())
        return fail(direct_plan_error("amplitude destination count does not match its descriptor catalog"));
    if (p.external_sources == 0) return fail(direct_plan_error("plan must contain at least one external source"));
    // The plan carries these catalogs as sizes alone, not as tables. Rows that name an entry are
    // therefore held below the size, and the entry itself is not looked at here.
    const std::pair<std::string_view, std::uint32_t> catalogs[] = {
        {"state templates", p.state_templates},
        {"source templates", p.source_templates},
        {"source templates or dispatch domains", p.source_templates_or_dispatch_domains},
        {"direct executors", p.direct_executors}};
    for (const auto& [name, value] : catalogs)
        if (value == 0) return plan_fail("{} catalog must not be empty", name);
    // Under this strategy source dispatch variants refer to a contract and a variant, so an empty
    // catalog would leave them no valid number. The other strategies may have zero in both.
    if (p.strategy == RecurrenceStrategy::AllFlowUnion &&
        (p.runtime_helicity_contracts == 0 || p.runtime_helicity_variants == 0))
        return fail(direct_plan_error("all-flow-union requires runtime-helicity contracts and variants"));
    if (p.momentum_forms.empty()) return fail(direct_plan_error("plan must contain at least one momentum form"));
    if (p.selector_domains.empty()) return fail(direct_plan_error("plan must contain at least one selector domain"));
    if (p.exact_factors.empty()) return fail(direct_plan_error("plan must contain at least one exact factor"));
    // A sign belongs to the source permutation entry at the same position, so the lengths must
    // match. Both tables may be empty, as any_of over nothing is false.
    if (p.replay_momentum_signs.size() != p.source_permutations.size() ||
        std::any_of(p.replay_momentum_signs.begin(), p.replay_momentum_signs.end(),
                    [](std::int32_t s) { return s != 1 && s != -1; }))
        return fail(direct_plan_error("replay momentum signs must align one-to-one with source permutations"));
    return {};
}

// One owner table may split several item tables: replay targets split two, resolved helicities
// three and source dispatch variants two, with a separate start and count for each. Success is a
// precondition for the later loops that read items directly from start to start + count.
Status check_partitions(const Parts& p) {
    CORVESTA_TRY(canonical_partition(
        "momentum form", p.momentum_forms, [](auto& r) { return r.term_start; }, [](auto& r) { return r.term_count; },
        p.momentum_terms.size()));
    CORVESTA_TRY(canonical_partition(
        "selector domain", p.selector_domains, [](auto& r) { return r.word_start; },
        [](auto& r) { return r.word_count; }, p.selector_words.size()));
    CORVESTA_TRY(canonical_partition(
        "replay source permutation", p.replay_targets, [](auto& r) { return r.permutation_start; },
        [](auto& r) { return r.permutation_count; }, p.source_permutations.size()));
    CORVESTA_TRY(canonical_partition(
        "replay helicity map", p.replay_targets, [](auto& r) { return r.helicity_map_start; },
        [](auto& r) { return r.helicity_map_count; }, p.replay_helicity_map.size()));
    CORVESTA_TRY(canonical_partition(
        "amplitude destination closure", p.amplitude_destinations, [](auto& r) { return r.closure_start; },
        [](auto& r) { return r.closure_count; }, p.closures.size()));
    CORVESTA_TRY(canonical_partition(
        "resolved-helicity source state", p.resolved_helicities, [](auto& r) { return r.source_state_start; },
        [](auto& r) { return r.source_state_count; }, p.source_state_assignments.size()));
    CORVESTA_TRY(canonical_partition(
        "resolved-helicity source selection", p.resolved_helicities, [](auto& r) { return r.source_selection_start; },
        [](auto& r) { return r.source_selection_count; }, p.resolved_source_selections.size()));
    CORVESTA_TRY(canonical_partition(
        "resolved-helicity public value", p.resolved_helicities, [](auto& r) { return r.public_value_start; },
        [](auto& r) { return r.public_value_count; }, p.public_helicities.size()));
    CORVESTA_TRY(canonical_partition(
        "source dispatch embedding", p.source_dispatch_variants, [](auto& r) { return r.embedding_start; },
        [](auto& r) { return r.embedding_count; }, p.source_embeddings.size()));
    CORVESTA_TRY(canonical_partition(
        "source dispatch projection", p.source_dispatch_variants, [](auto& r) { return r.projection_start; },
        [](auto& r) { return r.projection_count; }, p.source_projections.size()));
    // Rows refer to entries of these tables by number, so the lengths are kept within 32 bits. The
    // fixed order of the list decides which table is named when several are too long.
    const std::pair<std::string_view, std::size_t> lengths[] = {
        {"momentum forms", p.momentum_forms.size()},
        {"selector domains", p.selector_domains.size()},
        {"exact factors", p.exact_factors.size()},
        {"finalizations", p.finalizations.size()},
        {"resolved helicities", p.resolved_helicities.size()},
        {"source dispatch variants", p.source_dispatch_variants.size()}};
    for (const auto& [name, length] : lengths)
        if (!fits_u32(length)) return plan_fail("{} length exceeds u32", name);
    return {};
}

// Validates each current and builds the index on the way. A current claims at most one source row
// or one finalization row, and claims are recorded as they are met so that a second claim on a row
// is refused at once.
Status check_currents(const Parts& p, Index& index) {
    std::set<std::pair<std::uint16_t, std::uint32_t>> stage_bases;
    // Sized by the row tables and not by the currents, so that a row nobody claims stays visible
    // as an empty entry at the end.
    index.source_owner.assign(p.sources.size(), std::nullopt);
    index.finalization_owner.assign(p.finalizations.size(), std::nullopt);
    for (std::size_t i = 0; i < p.currents.size(); ++i) {
        const DirectCurrent& c = p.currents[i];
        // The ID must equal the position in the table. Later checks depend on this when they use a
        // semantic ID as an index into p.currents or into vectors of the same size.
        if (c.semantic_id != i) return plan_fail("current {} has non-canonical semantic ID {}", i, c.semantic_id);
        if (c.component_count == 0) return plan_fail("current {} has zero components", i);
        CORVESTA_TRY(reference("current state template", c.state_template, p.state_templates));
        // The range is half open and added in 32 bits with an overflow test. In an arena of 10
        // components, base 8 with count 2 ends at 10 and passes, while count 3 ends at 11 and
        // fails.
        const auto end = checked_add(c.component_base, std::uint32_t{c.component_count});
        if (!end) return plan_fail("current {} component range overflows u32", i);
        if (*end > p.current_arena_components) return plan_fail("current {} component range exceeds the arena", i);
        CORVESTA_TRY(reference("current momentum form", c.momentum_form, p.momentum_forms.size()));
        CORVESTA_TRY(reference("current selector domain", c.selector_domain, p.selector_domains.size()));
        // Both ends are inclusive steps, so equal values are valid and mean that the current is
        // live for a single step.
        if (c.last_use < c.first_use) return plan_fail("current {} has an inverted liveness interval", i);
        // Two currents may share a base in different stages, but not within one. This makes stage
        // and base together a unique key, which validate_contribution_initialization uses to find
        // the current a row writes to.
        if (!stage_bases.insert({c.stage, c.component_base}).second)
            return plan_fail("stage {} has duplicate current component base {}", c.stage, c.component_base);
        if (c.node_kind == DirectNodeKind::Propagated) {
            if (c.source_row != kDirectAbsent) return plan_fail("propagated current {} must not have a source row", i);
            // The finalization is optional for a propagated current. The bound is checked before
            // the number is used as an index into the owner table.
            if (c.finalization_row != kDirectAbsent) {
                CORVESTA_TRY(reference("current finalization", c.finalization_row, p.finalizations.size()));
                if (index.finalization_owner[c.finalization_row])
                    return plan_fail("finalization row {} is referenced more than once", c.finalization_row);
                index.finalization_owner[c.finalization_row] = static_cast<std::uint32_t>(i);
            }
        } else {
            // The rules are mirrored for source currents: the source row is required and a
            // finalization row is forbidden.
            if (c.source_row == kDirectAbsent) return plan_fail("source current {} has no source row", i);
            if (c.finalization_row != kDirectAbsent)
                return plan_fail("source current {} must not have a finalization row", i);
            if (c.source_row >= p.sources.size()) return plan_fail("source current {} row is out of bounds", i);
            // An occupied entry means that an earlier current already names this row. Later
            // comparisons of a row with its owner need that owner to be unique.
            if (index.source_owner[c.source_row])
                return plan_fail("source row {} is referenced more than once", c.source_row);
            index.source_owner[c.source_row] = static_cast<std::uint32_t>(i);
        }
        // Repeats are expected here, since currents of different stages may reuse a base. They are
        // removed after the loop.
        index.arena_bases.push_back(c.component_base);
        index.base_counts.push_back({c.component_base, c.component_count});
    }
    // Both vectors must be sorted before unique, which drops only neighbouring repeats, and before
    // the binary searches of later checks.
    std::sort(index.arena_bases.begin(), index.arena_bases.end());
    index.arena_bases.erase(std::unique(index.arena_bases.begin(), index.arena_bases.end()), index.arena_bases.end());
    std::sort(index.base_counts.begin(), index.base_counts.end());
    index.base_counts.erase(std::unique(index.base_counts.begin(), index.base_counts.end()), index.base_counts.end());
    // The loop refused double claims, and this refuses missing ones. Together they pair each
    // source row with exactly one source current.
    if (std::any_of(index.source_owner.begin(), index.source_owner.end(), [](auto& o) { return !o; }))
        return fail(direct_plan_error("not every source row is referenced exactly once"));
    // The same closing step for finalization rows. A finalization with no owning current would
    // otherwise reach check_finalizations with an empty owner.
    if (std::any_of(index.finalization_owner.begin(), index.finalization_owner.end(), [](auto& o) { return !o; }))
        return fail(direct_plan_error("not every finalization row is referenced exactly once"));
    return {};
}

// Refuses currents that occupy the same component while both are live. It sweeps the distinct
// bases upwards, keeps the currents covering the present base in active, and compares their
// liveness intervals. Ranges may overlap freely if the intervals do not.
Status validate_arena_liveness(const Parts& p) {
    // The lowest shared component of two overlapping component ranges is the
    // larger of their bases, and the currents covering a component that is no
    // base are a subset of those covering the base below it; so walking the
    // distinct bases in ascending order finds the same first conflict as a
    // walk over every component, without a table sized by the arena count.
    std::vector<std::uint32_t> by_base(p.currents.size());
    // Sorts positions instead of copying the currents.
    for (std::size_t i = 0; i < by_base.size(); ++i) by_base[i] = static_cast<std::uint32_t>(i);
    // Stability keeps currents with equal bases in table order, so the sweep visits them in a
    // fixed sequence.
    std::stable_sort(by_base.begin(), by_base.end(), [&](std::uint32_t a, std::uint32_t b) {
        return p.currents[a].component_base < p.currents[b].component_base;
    });
    std::vector<std::uint32_t> active;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> covering;
    std::size_t next = 0;
    while (next < by_base.size()) {
        const std::uint32_t component = p.currents[by_base[next]].component_base;
        // Takes in the whole group that starts at this base before comparing, so that currents
        // sharing a base are tested against each other as well as against longer ranges from
        // below.
        while (next < by_base.size() && p.currents[by_base[next]].component_base == component)
            active.push_back(by_base[next++]);
        // check_currents kept base + count inside u32.
        std::erase_if(active, [&](std::uint32_t id) {
            // Drops ranges that end at or before the present component. Base 4 with count 2 covers
            // 4 and 5, so it is gone when the sweep reaches 6. A dropped range cannot return,
            // because the bases only grow.
            const DirectCurrent& c = p.currents[id];
            return c.component_base + std::uint64_t{c.component_count} <= component;
        });
        // Built anew for each base, since currents have joined and left the active set. The
        // semantic ID comes last in the tuple, where it breaks ties and names the current in the
        // message.
        covering.clear();
        for (const std::uint32_t id : active) {
            const DirectCurrent& c = p.currents[id];
            covering.emplace_back(c.first_use, c.last_use, c.semantic_id);
        }
        // After sorting by first use, comparing neighbours is enough: if two intervals overlap,
        // the later one starts inside the earlier, and so does the interval right after the
        // earlier one.
        std::sort(covering.begin(), covering.end());
        // The ends are inclusive, hence >=. Intervals (0,3) and (3,5) conflict at step 3, while
        // (0,3) and (4,5) may share the component.
        for (std::size_t k = 1; k < covering.size(); ++k)
            if (std::get<1>(covering[k - 1]) >= std::get<0>(covering[k]))
                return plan_fail("arena component {} is shared by live currents {} and {}", component,
                                 std::get<2>(covering[k - 1]), std::get<2>(covering[k]));
    }
    return {};
}

// Checks the references of each source row and then compares the row with the current that owns
// it. The index must be complete, because the owner is dereferenced without a test.
Status check_sources(const Parts& p, const Index& index) {
    for (std::size_t i = 0; i < p.sources.size(); ++i) {
        const DirectSourceRow& s = p.sources[i];
        CORVESTA_TRY(reference("source external slot", s.slot, p.external_sources));
        CORVESTA_TRY(reference("source momentum form", s.momentum_form, p.momentum_forms.size()));
        CORVESTA_TRY(reference("source selector domain", s.selector_domain, p.selector_domains.size()));
        CORVESTA_TRY(reference("source exact factor", s.exact_factor, p.exact_factors.size()));
        // The number is held below a shared limit here, whatever the strategy. Under
        // all-flow-union, check_source_dispatch also requires it to equal the domain of the
        // variants for this row.
        CORVESTA_TRY(
            reference("source template or dispatch domain", s.template_id, p.source_templates_or_dispatch_domains));
        // The row repeats the base, momentum form and selector domain of its owner. Any difference
        // would make the two descriptions of one current disagree, so it is refused.
        const DirectCurrent& owner = p.currents[*index.source_owner[i]];
        if (owner.component_base != s.destination || owner.momentum_form != s.momentum_form ||
            owner.selector_domain != s.selector_domain)
            return plan_fail("source row {} does not match its current descriptor", i);
    }
    return {};
}

// Checks the tables that let a source row choose among concrete variants at run time. Fixed-source
// strategies must leave them empty, and all-flow-union must give at least one variant for each
// source row.
Status check_source_dispatch(const Parts& p, const Index& index) {
    // Nothing is left to check for a fixed strategy once the four tables are known to be empty, so
    // the rest of the function deals with all-flow-union alone.
    if (is_fixed_source_strategy(p.strategy)) {
        if (!p.source_dispatch_variants.empty() || !p.resolved_source_selections.empty() ||
            !p.source_embeddings.empty() || !p.source_projections.empty())
            return fail(direct_plan_error("fixed-source recurrence must not carry runtime source-dispatch tables"));
        return {};
    }
    if (p.resolved_source_selections.empty() || p.source_dispatch_variants.empty())
        return fail(direct_plan_error("all-flow-union requires runtime source-dispatch tables"));
    // Holds the pairs of source row and source state index seen so far. One pair may name one
    // variant only, or a lookup by row and state would be ambiguous.
    std::set<std::pair<std::uint32_t, std::uint32_t>> mappings;
    std::vector<bool> covered(p.sources.size(), false);
    for (std::size_t v = 0; v < p.source_dispatch_variants.size(); ++v) {
        const SourceDispatchVariant& d = p.source_dispatch_variants[v];
        if (!fits_u32(p.sources.size())) return fail(direct_plan_error("sources length exceeds u32"));
        CORVESTA_TRY(reference("source-dispatch source row", d.source_row, p.sources.size()));
        CORVESTA_TRY(reference("source-dispatch domain", d.domain, p.runtime_helicity_contracts));
        CORVESTA_TRY(reference("source-dispatch runtime variant", d.runtime_variant, p.runtime_helicity_variants));
        CORVESTA_TRY(reference("source-dispatch concrete template", d.source_template, p.source_templates));
        CORVESTA_TRY(reference("source-dispatch source state", d.source_state, p.state_templates));
        CORVESTA_TRY(reference("source-dispatch crossed state", d.crossed_state, p.state_templates));
        CORVESTA_TRY(reference("source-dispatch executor", d.direct_executor, p.direct_executors));
        CORVESTA_TRY(reference("source-dispatch crossing factor", d.crossing_factor, p.exact_factors.size()));
        // The reference check above must come first, as the factor is read here. A zero factor is
        // refused for the crossing as a whole, although single embedding components below may have
        // one.
        if (p.exact_factors[d.crossing_factor].is_zero())
            return plan_fail("source-dispatch variant {} has a zero crossing factor", v);
        const DirectSourceRow& row = p.sources[d.source_row];
        // Ties the variant to the row it serves: the row's template_id is read as a domain number
        // under this strategy.
        if (row.template_id != d.domain)
            return plan_fail("source-dispatch variant {} does not match source row {} domain", v, d.source_row);
        const DirectCurrent& current = p.currents[*index.source_owner[d.source_row]];
        // The embedding has one entry for each component of the full current. The projection count
        // is not compared with it here, so a source may have fewer components than the current.
        if (d.embedding_count != current.component_count)
            return plan_fail("source-dispatch variant {} embedding does not cover its full current", v);
        std::uint64_t embedding_end = 0;
        std::uint64_t projection_end = 0;
        if (overflows(d.embedding_start, d.embedding_count, &embedding_end))
            return fail(direct_plan_error("source embedding range overflows usize"));
        if (overflows(d.projection_start, d.projection_count, &projection_end))
            return fail(direct_plan_error("source projection range overflows usize"));
        // The partitions of step 2 keep both ranges inside their tables.
        for (std::uint32_t j = 0; j < d.embedding_count; ++j) {
            // Entry j describes full component j, and the stored full_component has to repeat that
            // position.
            const SourceEmbedding& e = p.source_embeddings[d.embedding_start + j];
            if (e.full_component != j)
                return plan_fail("source-dispatch variant {} embedding is not in full-component order", v);
            CORVESTA_TRY(reference("source embedding factor", e.factor, p.exact_factors.size()));
            // The factor is zero exactly when the entry has no source component. A zero factor
            // with a component and a nonzero factor without one are both refused.
            if (p.exact_factors[e.factor].is_zero() != (e.source_component == kDirectAbsent))
                return plan_fail("source-dispatch variant {} has inconsistent zero embedding", v);
            // A present source component must fall within the projection range, which holds one
            // entry for each source component.
            if (e.source_component != kDirectAbsent && e.source_component >= d.projection_count)
                return plan_fail("source-dispatch variant {} embedding source component is out of bounds", v);
        }
        for (std::uint32_t j = 0; j < d.projection_count; ++j) {
            // Takes source component j to a full component and requires the embedding there to
            // lead back to j. With embedding components (absent, 0, 1, absent), the projection
            // must be 0 to 1 and 1 to 2. The bound on full_component is tested before it is used
            // as an index, so the order of the conditions matters.
            const SourceProjection& pr = p.source_projections[d.projection_start + j];
            if (pr.source_component != j || pr.full_component >= d.embedding_count ||
                p.source_embeddings[d.embedding_start + pr.full_component].source_component != j)
                return plan_fail("source-dispatch variant {} projection does not invert its embedding", v);
        }
        // The same state index may appear again under another source row, but not twice under one.
        if (!mappings.insert({d.source_row, d.source_state_index}).second)
            return plan_fail("source-dispatch variant {} repeats a source-state mapping", v);
        covered[d.source_row] = true;
    }
    // A source row without a variant would have nothing to dispatch to. The loop visits variants
    // and not rows, so such a gap shows only here.
    if (std::find(covered.begin(), covered.end(), false) != covered.end())
        return fail(direct_plan_error("not every all-flow-union source row has dispatch variants"));
    return {};
}

// A zero coefficient is refused because the term would add nothing; a form must leave out the slot
// instead. Repeated slots within a form are not looked for here.
Status check_momentum_terms(const Parts& p) {
    for (std::size_t i = 0; i < p.momentum_terms.size(); ++i) {
        if (p.momentum_terms[i].source >= p.external_sources)
            return plan_fail("momentum term {} source slot is out of bounds", i);
        if (p.momentum_terms[i].coefficient == 0) return plan_fail("momentum term {} has a zero coefficient", i);
    }
    return {};
}

// Handles two kinds of row that read the same fields differently. For a certified-reuse row
// momentum0 is a component count, while for an ordinary row it is the number of a momentum form.
// The flag is therefore tested before any field is interpreted.
Status check_contributions(const Parts& p, const Index& index) {
    for (std::size_t i = 0; i < p.contributions.size(); ++i) {
        const DirectContributionRow& c = p.contributions[i];
        if ((c.flags & kContributionCertifiedReuse) != 0) {
            CORVESTA_TRY(arena_base(index, "certified-reuse source", c.parent0, i));
            // A reuse row has a single source current, so both fields of the second parent must
            // hold the absent value.
            if (c.parent1 != kDirectAbsent || c.momentum1 != kDirectAbsent)
                return plan_fail("certified-reuse contribution {} must not carry a second parent", i);
            if (c.momentum0 == 0) return plan_fail("certified-reuse contribution {} has zero components", i);
            CORVESTA_TRY(arena_base(index, "certified-reuse destination", c.destination, i));
            CORVESTA_TRY(reference("certified-reuse exact factor", c.exact_factor, p.exact_factors.size()));
            CORVESTA_TRY(reference("certified-reuse selector domain", c.selector_domain, p.selector_domains.size()));
            // Must come before the cast below: without it a count of 0x10003 would be cut to 3 and
            // could match a current of three components.
            if (c.momentum0 > 0xFFFF)
                return plan_fail("certified-reuse contribution {} component count exceeds u16", i);
            // Looks for a current with exactly this base and this width. The base alone would not
            // do, since currents of different stages may share a base with different widths.
            const auto matches = [&](std::uint32_t base) {
                return index.has_base_count({base, static_cast<std::uint16_t>(c.momentum0)});
            };
            if (!matches(c.parent0) || !matches(c.destination))
                return plan_fail(
                    "certified-reuse contribution {} component count disagrees with its source or destination current",
                    i);
            // The checks below would take the component count for a momentum form number, so a
            // reuse row must not reach them.
            continue;
        }
        CORVESTA_TRY(arena_base(index, "contribution parent 0", c.parent0, i));
        // Rules out a half-given second parent, so that the branch below can rely on parent1
        // alone.
        CORVESTA_TRY(optional_pair("contribution parent 1", c.parent1, c.momentum1, i));
        if (c.parent1 != kDirectAbsent) {
            CORVESTA_TRY(arena_base(index, "contribution parent 1", c.parent1, i));
            CORVESTA_TRY(reference("contribution parent 1 momentum form", c.momentum1, p.momentum_forms.size()));
        }
        CORVESTA_TRY(reference("contribution parent 0 momentum form", c.momentum0, p.momentum_forms.size()));
        // Confirms only that the base belongs to some current. That this current is a propagated
        // one in the stage of the row's group is settled later by
        // validate_contribution_initialization.
        CORVESTA_TRY(arena_base(index, "contribution destination", c.destination, i));
        CORVESTA_TRY(reference("contribution exact factor", c.exact_factor, p.exact_factors.size()));
        CORVESTA_TRY(reference("contribution selector domain", c.selector_domain, p.selector_domains.size()));
    }
    return {};
}

// Each finalization row repeats the range, momentum form and selector domain of its owning
// current, and the copies have to agree. The owner comes from the index, so check_currents must
// have passed.
Status check_finalizations(const Parts& p, const Index& index) {
    for (std::size_t i = 0; i < p.finalizations.size(); ++i) {
        const DirectFinalizationRow& f = p.finalizations[i];
        CORVESTA_TRY(arena_base(index, "finalization component", f.component_base, i));
        if (f.component_count == 0) return plan_fail("finalization {} has zero components", i);
        CORVESTA_TRY(reference("finalization momentum form", f.momentum_form, p.momentum_forms.size()));
        CORVESTA_TRY(reference("finalization exact factor", f.exact_factor, p.exact_factors.size()));
        CORVESTA_TRY(reference("finalization selector domain", f.selector_domain, p.selector_domains.size()));
        // The base check above is satisfied by any current. This comparison pins the row to its
        // own current: base 12 with width 4 fails for an owner at 12 with width 2.
        const DirectCurrent& owner = p.currents[*index.finalization_owner[i]];
        if (owner.component_base != f.component_base || owner.component_count != f.component_count ||
            owner.momentum_form != f.momentum_form || owner.selector_domain != f.selector_domain)
            return plan_fail("finalization {} does not match its current descriptor", i);
    }
    return {};
}

// Checks the references of each closure row. Whether the row lies in the range of its destination,
// and whether it agrees with a proof group, is left to check_amplitude_destinations and
// validate_closure_proofs, which rely on the bounds set here.
Status check_closures(const Parts& p, const Index& index) {
    for (std::size_t i = 0; i < p.closures.size(); ++i) {
        const DirectClosureRow& c = p.closures[i];
        CORVESTA_TRY(arena_base(index, "closure parent 0", c.parent0, i));
        CORVESTA_TRY(optional_pair("closure parent 1", c.parent1, c.momentum1, i));
        if (c.parent1 != kDirectAbsent) {
            CORVESTA_TRY(arena_base(index, "closure parent 1", c.parent1, i));
            CORVESTA_TRY(reference("closure parent 1 momentum form", c.momentum1, p.momentum_forms.size()));
        }
        CORVESTA_TRY(reference("closure parent 0 momentum form", c.momentum0, p.momentum_forms.size()));
        CORVESTA_TRY(reference("closure exact factor", c.exact_factor, p.exact_factors.size()));
        if (c.component_count == 0) return plan_fail("closure {} has zero contraction components", i);
        // The contraction factors are a contiguous run inside the exact factor table. With 10
        // factors, start 7 and count 3 end at 10 and pass, while start 8 ends at 11 and fails.
        // Unlike the canonical partitions, the runs of different closures may overlap.
        const auto end = checked_add(c.component_factor_start, std::uint32_t{c.component_count});
        if (!end) return plan_fail("closure {} component-factor range overflows u32", i);
        if (*end > p.exact_factors.size()) return plan_fail("closure {} component-factor range is out of bounds", i);
        CORVESTA_TRY(reference("closure selector domain", c.selector_domain, p.selector_domains.size()));
        // A closure must name an existing destination; there is no absent value for this field.
        if (c.destination >= p.amplitude_destination_count)
            return plan_fail("closure {} amplitude destination is out of bounds", i);
    }
    return {};
}

// Checks that the helicity map of one target is a one-to-one map of the resolved helicities onto
// themselves. The prefix goes in front of the message, so it has to end with a space when it is
// not empty.
Status check_bijection(const Parts& p, const ReplayTarget& t, std::size_t k, std::string_view prefix) {
    const std::uint64_t resolved = p.resolved_helicities.size();
    // With exactly as many entries as helicities, no repeats and no value out of range, nothing
    // can be missing. For 3 helicities, 2,0,1 passes, while 0,0,2 fails at its second entry.
    if (t.helicity_map_count != resolved)
        return plan_fail("{}replay target {} helicity map covers {} of {} resolved helicities", prefix, k,
                         t.helicity_map_count, resolved);
    std::uint64_t end = 0;
    if (overflows(t.helicity_map_start, t.helicity_map_count, &end))
        return fail(direct_plan_error("replay helicity-map range overflows usize"));
    std::vector<bool> seen(resolved, false);
    for (std::uint64_t j = t.helicity_map_start; j < end; ++j) {
        const std::uint32_t h = p.replay_helicity_map[j];
        // The range test comes first because h is the index into seen.
        if (h >= resolved || seen[h])
            return plan_fail("{}replay target {} helicity mapping is not a bijection", prefix, k);
        seen[h] = true;
    }
    return {};
}

// Checks each replay target's references, its source permutation and, depending on the strategy,
// its helicity map. The partitions checked earlier keep both of its ranges inside their tables.
Status check_replay_targets(const Parts& p) {
    for (std::size_t k = 0; k < p.replay_targets.size(); ++k) {
        const ReplayTarget& t = p.replay_targets[k];
        CORVESTA_TRY(reference("replay public flow", t.public_flow, p.physical_lc_sectors));
        CORVESTA_TRY(reference("replay representative flow", t.representative, p.physical_lc_sectors));
        CORVESTA_TRY(reference("replay phase exact factor", t.phase_factor, p.exact_factors.size()));
        CORVESTA_TRY(reference("replay selector domain", t.selector_domain, p.selector_domains.size()));
        // The selector domain was bounded on the line above, before it is searched. The search can
        // itself return an error, which CORVESTA_TRY passes on ahead of the membership answer.
        if (!CORVESTA_TRY(selector_domain_contains(p, t.selector_domain, t.representative)))
            return plan_fail("replay target {} selector domain excludes its representative sector", k);
        if (t.multiplicity == 0) return plan_fail("replay target {} has zero multiplicity", k);
        // The full length is the first half of the permutation test. Distinct slots below the same
        // count then make sure that none is left out.
        if (t.permutation_count != p.external_sources)
            return plan_fail("replay target {} does not map every external source", k);
        std::uint64_t end = 0;
        if (overflows(t.permutation_start, t.permutation_count, &end))
            return fail(direct_plan_error("replay permutation range overflows usize"));
        // A fresh vector for each target, because different targets may map the same slots.
        std::vector<bool> seen(p.external_sources, false);
        for (std::uint64_t j = t.permutation_start; j < end; ++j) {
            const std::uint32_t slot = p.source_permutations[j];
            if (slot >= p.external_sources || seen[slot])
                return plan_fail("replay target {} source mapping is not a permutation", k);
            seen[slot] = true;
        }
        // Two of the strategies require a complete helicity map and differ only in the wording of
        // the error. All-flow-union requires the map to be empty.
        switch (p.strategy) {
            case RecurrenceStrategy::ContractedColorUnion: CORVESTA_TRY(check_bijection(p, t, k, "contracted ")); break;
            case RecurrenceStrategy::TopologyReplay: CORVESTA_TRY(check_bijection(p, t, k, "")); break;
            case RecurrenceStrategy::AllFlowUnion:
                if (t.helicity_map_count != 0)
                    return plan_fail("all-flow-union replay target {} carries a helicity map", k);
                break;
        }
    }
    return {};
}

// Checks each destination and its share of the closure table. As the ranges partition that table
// and each closure must name the destination whose range holds it, the closures end up grouped by
// destination in ascending order.
Status check_amplitude_destinations(const Parts& p) {
    for (std::size_t k = 0; k < p.amplitude_destinations.size(); ++k) {
        const AmplitudeDestination& d = p.amplitude_destinations[k];
        if (d.id != k) return plan_fail("amplitude destination {} has non-canonical ID {}", k, d.id);
        CORVESTA_TRY(reference("amplitude destination physical sector", d.sector, p.physical_lc_sectors));
        // The helicity is optional, so the absent value is let through before the bound is
        // applied.
        if (d.helicity != kDirectAbsent)
            CORVESTA_TRY(
                reference("amplitude destination resolved helicity", d.helicity, p.resolved_helicities.size()));
        CORVESTA_TRY(reference("amplitude destination selector domain", d.selector_domain, p.selector_domains.size()));
        if (!CORVESTA_TRY(selector_domain_contains(p, d.selector_domain, d.sector)))
            return plan_fail("amplitude destination {} selector domain excludes its target sector", k);
        std::uint64_t end = 0;
        if (overflows(d.closure_start, d.closure_count, &end))
            return fail(direct_plan_error("amplitude destination closure range overflows usize"));
        // If destination 1 owns closures 3 to 5, all three must store 1 as their destination.
        for (std::uint64_t j = d.closure_start; j < end; ++j)
            if (p.closures[j].destination != k)
                return plan_fail("amplitude destination {} does not own every closure in its range", k);
        // A second pass over the same range, so that a wrong owner anywhere in it is reported
        // before a selector mismatch.
        for (std::uint64_t j = d.closure_start; j < end; ++j)
            if (p.closures[j].selector_domain != d.selector_domain)
                return plan_fail("amplitude destination {} disagrees with a closure selector domain", k);
    }
    return {};
}

// Checks that each resolved helicity gives one source state and one public value for each external
// source, plus one dispatch selection for each under all-flow-union. Runs after
// check_source_dispatch, since it follows selections into the variants checked there.
Status check_resolved_helicities(const Parts& p) {
    const bool fixed = is_fixed_source_strategy(p.strategy);
    for (std::size_t k = 0; k < p.resolved_helicities.size(); ++k) {
        const ResolvedHelicity& h = p.resolved_helicities[k];
        if (h.id != k) return plan_fail("resolved helicity {} has non-canonical ID {}", k, h.id);
        if (h.source_state_count != p.external_sources || h.public_value_count != p.external_sources)
            return plan_fail("resolved helicity {} does not cover every external source", k);
        // Source selections exist only under all-flow-union. The two tests split on fixed, so one
        // of them applies to each strategy.
        if (fixed && h.source_selection_count != 0)
            return plan_fail("fixed-source resolved helicity {} carries source dispatch selections", k);
        if (!fixed && h.source_selection_count != p.external_sources)
            return plan_fail("all-flow-union resolved helicity {} does not select every external source", k);
        CORVESTA_TRY(reference("resolved-helicity selector domain", h.selector_domain, p.selector_domains.size()));
        std::uint64_t end = 0;
        if (overflows(h.source_state_start, h.source_state_count, &end))
            return fail(direct_plan_error("resolved-helicity source-state range overflows usize"));
        // Item j has to belong to slot j. The comparison of selections below uses this to find the
        // state of a slot by its offset alone.
        for (std::uint32_t j = 0; j < h.source_state_count; ++j)
            if (p.source_state_assignments[h.source_state_start + j].source_slot != j)
                return plan_fail("resolved helicity {} source states are not in source-slot order", k);
        if (overflows(h.source_selection_start, h.source_selection_count, &end))
            return fail(direct_plan_error("resolved-helicity source-selection range overflows usize"));
        for (std::uint32_t j = 0; j < h.source_selection_count; ++j) {
            // The selection table is a partition of its own, so its start differs from that of the
            // source states. Only the offset j is common to both.
            const ResolvedSourceSelection& s = p.resolved_source_selections[h.source_selection_start + j];
            if (s.slot != j) return plan_fail("resolved helicity {} source selections are not in source-slot order", k);
            CORVESTA_TRY(
                reference("resolved-helicity source dispatch variant", s.variant, p.source_dispatch_variants.size()));
            // The variant must serve the source in slot j and carry the state index assigned to
            // that slot. Its source_row is used as an index without a test because
            // check_source_dispatch has bounded it.
            const SourceDispatchVariant& v = p.source_dispatch_variants[s.variant];
            // Every selection has a state assignment at its slot: both counts
            // equal the external sources here.
            if (p.sources[v.source_row].slot != j ||
                v.source_state_index != p.source_state_assignments[h.source_state_start + j].index)
                return plan_fail(
                    "resolved helicity {} source selection does not match its public source-state assignment", k);
        }
    }
    // Only all-flow-union ties the two counts together; a fixed-source plan may retain a number of
    // helicities that differs from this table's length.
    if (!fixed && p.retained_helicities != p.resolved_helicities.size())
        return fail(direct_plan_error("all-flow-union resolved-helicity catalog does not cover retained helicities"));
    return {};
}

// Gives the one operation allowed for each role. The return after the switch is reached only by a
// value outside the four named roles.
DestinationOperation operation_of(DirectExecutorRole role) {
    switch (role) {
        case DirectExecutorRole::Source: return DestinationOperation::Initialize;
        case DirectExecutorRole::Contribution: return DestinationOperation::Add;
        case DirectExecutorRole::Finalization: return DestinationOperation::FinalizeInPlace;
        case DirectExecutorRole::Closure: return DestinationOperation::ClosureAdd;
    }
    return DestinationOperation::Initialize;
}

// Checks the schedule: groups are ordered by stage and role, and for each role their row ranges
// tile that role's table. A running end is kept for each role, so groups of different roles may
// alternate from stage to stage without breaking the tiling.
Status validate_row_groups(const Parts& p) {
    std::uint64_t covered[4] = {0, 0, 0, 0};
    // Indexed by the numeric value of the role, as is covered, so the order of the entries must
    // follow the enum.
    const std::uint64_t lengths[4] = {p.sources.size(), p.contributions.size(), p.finalizations.size(),
                                      p.closures.size()};
    for (std::size_t n = 0; n < p.row_groups.size(); ++n) {
        const DirectRowGroup& g = p.row_groups[n];
        if (g.row_count == 0) return plan_fail("row group {} has zero rows", n);
        // A contribution group without an executor holds certified-reuse rows, so its rows are
        // checked for the flag below.
        const bool internal_reuse = g.role == DirectExecutorRole::Contribution && g.executor == kDirectAbsent;
        // Source groups under this strategy name no executor of their own; each dispatch variant
        // carries one.
        const bool union_source =
            p.strategy == RecurrenceStrategy::AllFlowUnion && g.role == DirectExecutorRole::Source;
        if (internal_reuse) {
            // This range is checked ahead of the general tests further down, because the loop
            // below already reads the rows.
            std::uint64_t end = 0;
            if (overflows(g.row_start, g.row_count, &end))
                return fail(direct_plan_error("certified-reuse row-group range overflows usize"));
            if (end > p.contributions.size())
                return plan_fail("certified-reuse row-group {} range is out of bounds", n);
            for (std::uint64_t r = g.row_start; r < end; ++r)
                if ((p.contributions[r].flags & kContributionCertifiedReuse) == 0)
                    return plan_fail("internal contribution row group {} contains an uncertified row", n);
        } else if (union_source) {
            if (g.executor != kDirectAbsent)
                return plan_fail("internal row group {} must use the missing-executor sentinel", n);
        } else {
            // Any other group needs a real executor.
            CORVESTA_TRY(reference("row-group direct executor", g.executor, p.direct_executors));
        }
        if (n > 0) {
            const DirectRowGroup& previous = p.row_groups[n - 1];
            // Groups with the same stage and role may follow one another. A role may go back to a
            // lower one only when the stage rises.
            if (g.stage < previous.stage || (g.stage == previous.stage && g.role < previous.role))
                return fail(direct_plan_error("row groups are not in deterministic stage/role order"));
        }
        const auto role = static_cast<std::size_t>(g.role);
        // Contribution groups (0,4) and (4,2) continue each other even if a closure group stands
        // between them. A group that starts at 5 after the first would skip row 4 and is refused.
        if (g.row_start != covered[role])
            return plan_fail("row group {} does not continue its role's row partition", n);
        std::uint64_t end = 0;
        if (overflows(g.row_start, g.row_count, &end)) return plan_fail("row group {} row range overflows u64", n);
        // Moved forward before the bound is tested; a range past the end makes the call fail a few
        // lines below, so the value is not used again.
        covered[role] = end;
        if (g.operation != operation_of(g.role))
            return plan_fail("row group {} has an operation incompatible with its role", n);
        if (end > lengths[role]) return plan_fail("row group {} range is out of bounds for its role", n);
    }
    // The loop above cannot see rows left over at the end of a table, nor a role with rows but no
    // group. Comparing the final ends with the table lengths finds both.
    for (std::size_t role = 0; role < kDirectExecutorRoleCount; ++role)
        if (covered[role] != lengths[role])
            return plan_fail("row groups do not partition role {}: covered {}, expected {}", role, covered[role],
                             lengths[role]);
    return {};
}

// Requires each propagated current to receive at least one contribution, of which exactly one
// initializes it. A contribution row stores a base but no stage, so the target is found through
// the stage of the group that holds the row. This makes validate_row_groups a precondition.
Status validate_contribution_initialization(const Parts& p) {
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> destinations;
    // check_currents refused repeated pairs of stage and base, so emplace does not drop a current
    // here. Source currents are left out, and a contribution aimed at one is therefore reported as
    // having no target.
    for (const DirectCurrent& c : p.currents)
        if (c.node_kind == DirectNodeKind::Propagated)
            destinations.emplace(std::pair{c.stage, c.component_base}, c.semantic_id);
    // Both counters are indexed by semantic ID, which equals the position of the current.
    std::vector<std::uint32_t> rows(p.currents.size(), 0);
    std::vector<std::uint32_t> initializing(p.currents.size(), 0);
    for (const DirectRowGroup& g : p.row_groups) {
        if (g.role != DirectExecutorRole::Contribution) continue;
        std::uint64_t end = 0;
        if (overflows(g.row_start, g.row_count, &end))
            return fail(direct_plan_error("contribution row-group range overflows usize"));
        // validate_row_groups kept the range inside the table.
        for (std::uint64_t r = g.row_start; r < end; ++r) {
            const DirectContributionRow& c = p.contributions[r];
            // Only the two lowest bits may be set. A value of 4 or more is refused so that an
            // unknown flag is not silently passed over.
            if (c.flags > 3) return plan_fail("contribution {} has unknown flags {:#x}", r, c.flags);
            // A base that exists only in another stage does not match, although the arena base
            // test in check_contributions accepted it.
            const auto found = destinations.find({g.stage, c.destination});
            if (found == destinations.end())
                return plan_fail("contribution {} does not target a current in stage {}", r, g.stage);
            // Tested before the increment, as an unsigned counter would otherwise wrap to 0 and
            // the current would look as if it had no rows.
            if (rows[found->second] == kU32Max) return fail(direct_plan_error("contribution count overflows u32"));
            ++rows[found->second];
            if ((c.flags & kContributionInitializes) != 0) {
                if (initializing[found->second] == kU32Max)
                    return fail(direct_plan_error("contribution initialization count overflows u32"));
                ++initializing[found->second];
            }
        }
    }
    // Walks the currents and not the rows, because a current that no row names does not appear in
    // the loop above.
    for (const DirectCurrent& c : p.currents) {
        if (c.node_kind != DirectNodeKind::Propagated) continue;
        if (rows[c.semantic_id] == 0) return plan_fail("current {} has no contribution rows", c.semantic_id);
        // Three rows with one initializing flag pass. With none set, or with two, the message
        // gives the number found.
        if (initializing[c.semantic_id] != 1)
            return plan_fail("current {} must have exactly one destination-initializing contribution, found {}",
                             c.semantic_id, initializing[c.semantic_id]);
    }
    return {};
}

// Recomputes the digests stored with the closure proof and then ties its groups to the closure
// table. Each nonzero group names one runtime term and one direct row, and the row's factor,
// component factors, selector domain, destination and parents have to match the group. Success
// needs each closure to be named once as a term and once as a row.
Status validate_closure_proofs(const Parts& p) {
    const ClosureProofRowsView rows = p.closure_proof_rows();
    constexpr std::string_view kPrefix = "recurrence direct plan: ";
    // The proof rows are checked on their own first, so the steps below start from rows that
    // passed.
    CORVESTA_TRY_WRAP(kPrefix, check_closure_proof_rows(rows));
    // The digest covers the candidate domain: it is derived once for both checks.
    const ClosureCandidateDomainCertificate domain = CORVESTA_TRY_WRAP(kPrefix, check_closure_candidate_domain(rows));
    // The stored digest is compared with one computed from the rows, so a change to the rows that
    // the digest covers shows as a mismatch.
    const Sha256Digest digest = CORVESTA_TRY_WRAP(kPrefix, closure_proof_digest(rows, domain));
    if (digest != p.closure_proof_semantic_completeness_digest)
        return fail(direct_plan_error("closure proof semantic completeness digest mismatch"));
    // Count and digest of the candidate domain are stored separately from the rows and must both
    // equal the derived ones.
    if (domain.candidate_count != p.closure_candidate_domain_count ||
        domain.digest != p.closure_candidate_domain_digest)
        return fail(direct_plan_error("closure candidate-domain certificate does not match persisted proof rows"));

    // Terms and rows are marked separately, because a group may pair term 2 with row 5. Each side
    // needs its own test for repeats and gaps.
    std::vector<bool> term_marked(p.closures.size(), false);
    std::vector<bool> row_marked(p.closures.size(), false);
    for (const ClosureProofGroup& group_row : p.closure_proof_groups) {
        const ClosureProofGroupFields& g = group_row.fields();
        // No runtime term means that the sum of the group is exactly zero. Such a group must not
        // point to a closure row, and nothing else about it is compared here.
        if (!g.runtime_term) {
            if (g.direct_row)
                return plan_fail("exact-zero closure proof group {} references a direct closure row", g.id);
            continue;
        }
        const std::uint32_t t = *g.runtime_term;
        // Bounded by the closure count, because terms and direct rows are two numberings of
        // equally many closures.
        if (t >= p.closures.size())
            return plan_fail("closure proof group {} references out-of-range runtime term {}", g.id, t);
        if (term_marked[t]) return plan_fail("runtime closure term {} belongs to multiple proof groups", t);
        term_marked[t] = true;
        if (!g.direct_row) return plan_fail("nonzero closure proof group {} has no direct closure row", g.id);
        const std::uint32_t d = *g.direct_row;
        // The bound comes before the mark, since d is used as an index on the next lines.
        if (d >= p.closures.size())
            return plan_fail("closure proof group {} references out-of-range direct row {}", g.id, d);
        if (row_marked[d]) return plan_fail("direct closure row {} belongs to multiple proof groups", d);
        row_marked[d] = true;
        const DirectClosureRow& c = p.closures[d];
        // In a closure row the flags field holds the ID of its proof group, not a set of bits.
        if (c.flags != g.id)
            return plan_fail("direct closure row {} names proof group {}, expected {}", d, c.flags, g.id);
        // check_closures bounded the factor reference and the component range.
        if (p.exact_factors[c.exact_factor] != g.summed_factor)
            return plan_fail("direct closure row {} factor does not match proof group {}", d, g.id);
        // Widened to 64 bits before adding, so the sum cannot wrap: the start and count cannot
        // exceed 64 bits together.
        std::uint64_t factor_end = std::uint64_t{c.component_factor_start} + c.component_count;
        if (factor_end > p.exact_factors.size())
            return fail(direct_plan_error("closure component-factor range is out of bounds"));
        // The group stores a digest of the factors and not the factors themselves, so the row's
        // run is hashed the same way and the digests compared.
        const Sha256Digest factors = CORVESTA_TRY_WRAP(
            kPrefix, closure_component_factors_digest(
                         std::span(p.exact_factors).subspan(c.component_factor_start, c.component_count)));
        if (factors != g.component_factor_digest)
            return plan_fail("direct closure row {} component-factor digest does not match proof group {}", d, g.id);
        if (c.selector_domain >= p.selector_domains.size())
            return fail(direct_plan_error("closure selector domain is absent"));
        // The words of the domain are found through its start and count, and the range is tested
        // before the span is cut from the table.
        const SelectorDomain& domain_row = p.selector_domains[c.selector_domain];
        std::uint64_t words_end = 0;
        if (overflows(domain_row.word_start, domain_row.word_count, &words_end))
            return fail(direct_plan_error("closure selector-domain range overflows usize"));
        if (words_end > p.selector_words.size())
            return fail(direct_plan_error("closure selector-domain range is out of bounds"));
        const Sha256Digest selector = CORVESTA_TRY_WRAP(
            kPrefix, closure_selector_domain_digest(
                         std::span(p.selector_words).subspan(domain_row.word_start, domain_row.word_count)));
        if (selector != g.selector_domain_digest)
            return plan_fail("direct closure row {} selector-domain digest does not match proof group {}", d, g.id);
        // Returns the tested start and end of the group's contributions; the formatted label names
        // the group if the range is refused.
        const auto [start, end] = CORVESTA_TRY_WRAP(
            kPrefix, recurrence::check_table_range(g.contribution_start, g.contribution_count,
                                                   p.closure_proof_contributions.size(),
                                                   fmt::format("closure proof group {} contribution", g.id)));
        // Must be refused before the next step, which reads the contribution at start.
        if (start == end)
            return plan_fail("nonzero closure proof group {} has no complete runtime-parent binding", g.id);
        // The first contribution of the group supplies the destination and the parents compared
        // with the row.
        const ClosureProofContribution& first = p.closure_proof_contributions[start];
        if (first.fields().target_destination != c.destination)
            return plan_fail("direct closure row {} destination does not match proof group {}", d, g.id);
        // The parents come as semantic IDs in the order in which the evaluator takes them, which
        // matters because parent 0 and parent 1 are compared by position.
        const auto parents = first.runtime_parents_in_evaluator_order();
        // An empty parent list binds nothing: there is no parent to compare
        // the closure row's parent 0 with.
        if (!parents || parents->empty())
            return plan_fail("nonzero closure proof group {} has no complete runtime-parent binding", g.id);
        // At most two parents are looked up, as a closure row has room for two. A longer list is
        // refused by the comparison below.
        const std::size_t shown = std::min<std::size_t>(parents->size(), 2);
        for (std::size_t k = 0; k < shown; ++k)
            if ((*parents)[k] >= p.currents.size())
                return plan_fail("closure proof group {} references absent semantic parent {}", g.id, (*parents)[k]);
        // The row stores arena bases while the proof stores semantic IDs, so the IDs are
        // translated first. Parents 4 and 7 with bases 12 and 20 require parent0 12 and parent1
        // 20; parent 4 alone requires parent1 to be absent.
        const std::uint32_t expected0 = p.currents[(*parents)[0]].component_base;
        const std::uint32_t expected1 = parents->size() > 1 ? p.currents[(*parents)[1]].component_base : kDirectAbsent;
        if (parents->size() > 2 || c.parent0 != expected0 || c.parent1 != expected1)
            return plan_fail("direct closure row {} parents do not match proof group {}", d, g.id);
    }
    // The loop over groups refuses repeats but cannot notice a closure row that no group names.
    // This completes the pairing of rows and groups.
    for (std::size_t d = 0; d < row_marked.size(); ++d)
        if (!row_marked[d]) return plan_fail("direct closure row {} has no closure proof group", d);
    // The same closing step for runtime terms, which are numbered apart from the rows.
    for (std::size_t t = 0; t < term_marked.size(); ++t)
        if (!term_marked[t]) return plan_fail("runtime closure term {} has no closure proof group", t);
    return {};
}

}  // namespace

// The order is part of the contract: later checks index tables on the strength of earlier ones,
// and a plan with several errors reports the first in this sequence. A new check belongs after
// those whose guarantees it uses.
Status validate_direct_plan(const DirectRecurrencePlanParts& p) {
    CORVESTA_TRY(check_scalars(p));
    // Has to come before the checks that walk sub-ranges, because they read the item tables
    // without testing each position.
    CORVESTA_TRY(check_partitions(p));
    Index index;
    // Fills the index that the source, contribution, finalization and closure checks receive as
    // const, so it cannot be moved below them.
    CORVESTA_TRY(check_currents(p, index));
    CORVESTA_TRY(validate_arena_liveness(p));
    CORVESTA_TRY(check_sources(p, index));
    // Must run before check_resolved_helicities, which uses the source rows of the variants as
    // indices.
    CORVESTA_TRY(check_source_dispatch(p, index));
    CORVESTA_TRY(check_momentum_terms(p));
    CORVESTA_TRY(check_contributions(p, index));
    CORVESTA_TRY(check_finalizations(p, index));
    CORVESTA_TRY(check_closures(p, index));
    CORVESTA_TRY(check_replay_targets(p));
    CORVESTA_TRY(check_amplitude_destinations(p));
    CORVESTA_TRY(check_resolved_helicities(p));
    // Must come before the next call, which reads contribution rows through the group ranges.
    CORVESTA_TRY(validate_row_groups(p));
    CORVESTA_TRY(validate_contribution_initialization(p));
    // Runs last because it relies on the ranges and references of the closures that check_closures
    // has bounded.
    CORVESTA_TRY(validate_closure_proofs(p));
    return {};
}

}  // namespace corvesta
