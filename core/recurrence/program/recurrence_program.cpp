/*
 * Checks that the flat tables of a recursion program agree with one another, and looks up a
 * contribution's pooled factor and coupling digest with bounds checks. validate_recurrence_program
 * runs one pass per table and stops at the first failure; the order matters, since later passes
 * index tables with IDs that earlier passes have proved in range. The pass over the currents also
 * counts the non-source ones for the finalization pass. Closure terms are tied to helicities by
 * merging their parents' ancestries, and the closure proof comes last. A separate entry point
 * attaches a target-domain certificate to a contracted-colour program once it matches the
 * program's dimensions.
 */
#include "core/recurrence/program/recurrence_program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/foundations/checked.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence {
namespace {

// Zero means both numerators are zero, so a purely imaginary factor such as 0 + i/2 counts as
// nonzero. Denominators play no part.
bool is_zero(const ExactComplexRational& f) { return f.real.numerator == 0 && f.imag.numerator == 0; }

// Only for messages: an ID of 7 reads "Some(7)" and an absent one "None".
std::string optional_template(const std::optional<std::uint32_t>& t) {
    return t ? fmt::format("Some({})", *t) : std::string("None");
}

// One more than the largest u32. Sizes are refused from this value on, so the largest table has
// 4294967295 rows and its count, not just its last ID, fits in a u32.
constexpr std::uint64_t kU32Domain = 0x100000000ull;

}  // namespace

std::string_view recurrence_strategy_text(std::uint32_t strategy) noexcept {
    switch (strategy) {
        case kTopologyReplay: return "topology-replay";
        case kAllFlowUnion: return "all-flow-union";
        case kContractedColorUnion: return "contracted-color-union";
        default: return "unknown";
    }
}

Result<ExactComplexRational> contribution_factor(const RecurrenceProgram& program,
                                                 const ProgramContribution& contribution) {
    // The contribution holds an index into a pool of factors, not the factor itself. Validation
    // reaches the pool through this function too, so this is where a bad index is caught.
    if (contribution.factor >= program.contribution_factors.size())
        return fail_invalid_argument(
            fmt::format("recurrence contribution {} exact factor {} is absent", contribution.id, contribution.factor));
    return program.contribution_factors[contribution.factor];
}

Result<Sha256Digest> contribution_coupling_digest(const RecurrenceProgram& program,
                                                  const ProgramContribution& contribution) {
    // An index past the digest table becomes an error that names the contribution, never a read
    // beyond the table.
    if (contribution.coupling >= program.coupling_digests.size())
        return fail_invalid_argument(fmt::format("recurrence contribution {} coupling digest {} is absent",
                                                 contribution.id, contribution.coupling));
    return program.coupling_digests[contribution.coupling];
}

Result<Ancestry> check_closure_parent_ancestries(std::span<const std::uint32_t> parents,
                                                 std::span<const ProgramCurrent> currents) {
    Ancestry merged;
    for (std::uint32_t p : parents) {
        // Tested here as well as in the closure-term pass, so a direct call with unvalidated
        // parents cannot read past the currents.
        if (p >= currents.size()) return fail_invalid_argument("closure parent current is absent");
        const RecurrenceHelicityIdentity& h = currents[p].key.helicity;
        // An all-flow-union parent adds nothing, because its source helicities are chosen at
        // runtime. If every parent is of that strategy, the merged ancestry is empty.
        if (h.strategy != kAllFlowUnion) merged.insert(merged.end(), h.ancestry.begin(), h.ancestry.end());
    }
    // Pairs sort by source slot first, so two entries for one slot become neighbours and comparing
    // neighbours is enough. Parents with (0,1),(2,0) and (1,1) merge to (0,1),(1,1),(2,0); a
    // further parent with (2,1) would put slot 2 next to itself and fail, even though the states
    // differ.
    std::sort(merged.begin(), merged.end());
    for (std::size_t i = 1; i < merged.size(); ++i)
        if (merged[i].first == merged[i - 1].first)
            return fail_invalid_argument("closure parent helicity ancestries overlap");
    return merged;
}

namespace {

// Every table is addressed by u32 IDs, and a program has sectors and
// public helicities to evaluate.
Status check_program_table_sizes(const RecurrenceProgram& p) {
    if (p.physical_sector_count == 0) return fail_invalid_argument("recurrence requires physical LC sectors");
    if (p.retained_public_helicity_count == 0) return fail_invalid_argument("recurrence retains no public helicities");
    // Each size stands beside its message, and the first oversized table in this order is the one
    // reported. Bounding the sizes first lets later passes narrow a row number to u32 without
    // loss.
    const std::pair<std::size_t, const char*> sizes[] = {
        {p.currents.size(), "recurrence current count exceeds the u32 ID domain"},
        {p.color_states.size(), "recurrence dynamic color-state count exceeds u32"},
        {p.contributions.size(), "recurrence contribution count exceeds the u32 ID domain"},
        {p.finalizations.size(), "recurrence finalization count exceeds the u32 ID domain"},
        {p.replay_targets.size(), "recurrence replay-target count exceeds the u32 ID domain"},
        {p.closure_terms.size(), "recurrence closure count exceeds the u32 ID domain"},
        {p.resolved_helicities.size(), "recurrence resolved-helicity count exceeds u32"},
        {p.destinations.size(), "recurrence amplitude-destination count exceeds u32"}};
    for (const auto& [size, message] : sizes)
        if (size >= kU32Domain) return fail_invalid_argument(message);
    return {};
}

// Dense current rows of the program's strategy, each owning the packed
// range of its contributions; returns how many currents are non-source.
Result<std::uint64_t> check_program_currents(const RecurrenceProgram& p) {
    const std::string_view strategy = recurrence_strategy_text(p.strategy);
    // `packed` is the offset at which the next current's range must begin, and `fan_in` sums the
    // counts independently. Currents with 0, 0, 2 and 3 contributions must carry offsets 0, 0, 0
    // and 2, and both totals end at 5.
    std::uint64_t packed = 0, fan_in = 0, non_source = 0;
    for (std::size_t c = 0; c < p.currents.size(); ++c) {
        const ProgramCurrent& cur = p.currents[c];
        // An ID equal to its row number is what lets the other tables use the ID directly as an
        // index.
        if (cur.id != c)
            return fail_invalid_argument(fmt::format("recurrence current row {} has non-dense id {}", c, cur.id));
        if (cur.key.helicity.strategy != p.strategy)
            return fail_invalid_argument(fmt::format("recurrence current {} uses strategy {} in a {} program", c,
                                                     recurrence_strategy_text(cur.key.helicity.strategy), strategy));
        if (cur.key.color_state >= p.color_states.size())
            return fail_invalid_argument(fmt::format(
                "recurrence current {} references unknown dynamic LC color state {}", c, cur.key.color_state));
        // Rules out gaps and overlaps between neighbouring ranges. A source current owns no
        // contributions, yet its offset must still equal the running total.
        if (cur.contribution_offset != packed)
            return fail_invalid_argument(
                fmt::format("recurrence current {} contribution range starts at {}, expected packed offset {}", c,
                            cur.contribution_offset, packed));
        // The range is checked against the table before the loop below reads contributions through
        // it.
        const CheckedRange range =
            CORVESTA_TRY(check_table_range(cur.contribution_offset, cur.contribution_count, p.contributions.size(),
                                           fmt::format("recurrence current {} contribution", c)));
        packed = CORVESTA_TRY(
            checked_range_end(cur.contribution_offset, cur.contribution_count, "recurrence current contribution"));
        const auto next_fan_in = checked_add<std::uint64_t>(fan_in, cur.contribution_count);
        if (!next_fan_in) return fail_invalid_argument("recurrence fan-in sum exceeds u64");
        fan_in = *next_fan_in;
        // The two kinds of current have opposite needs: a non-source current is built from
        // contributions and finalized once, while a source has neither and, outside
        // all-flow-union, brings its own factor.
        if (cur.key.non_source) {
            if (cur.source_factor)
                return fail_invalid_argument(fmt::format("non-source current {} cannot carry a source factor", c));
            ++non_source;
            if (cur.contribution_count == 0)
                return fail_invalid_argument(
                    fmt::format("non-source current {} requires at least one contribution", c));
            if (!cur.finalization)
                return fail_invalid_argument(fmt::format("non-source current {} requires exactly one finalization", c));
            if (*cur.finalization >= p.finalizations.size())
                return fail_invalid_argument(
                    fmt::format("current {} references unknown finalization {}", c, *cur.finalization));
            const ProgramFinalization& f = p.finalizations[*cur.finalization];
            // The finalization must point back at this current. Since it names a single owner, two
            // currents cannot share one finalization.
            if (f.current != c)
                return fail_invalid_argument(fmt::format("current {} references finalization {} owned by current {}", c,
                                                         *cur.finalization, f.current));
            // Checks ownership from the contribution's side. A row that lies in this range but
            // names another result would otherwise be summed into the wrong current.
            for (std::uint64_t k = range.start; k < range.end; ++k)
                if (p.contributions[k].result != c)
                    return fail_invalid_argument(
                        fmt::format("contribution {} is packed under current {} but targets current {}", k, c,
                                    p.contributions[k].result));
        } else {
            if (cur.contribution_count != 0 || cur.finalization)
                return fail_invalid_argument(
                    fmt::format("source current {} must not have contributions or finalization", c));
            // In an all-flow-union program the factor depends on the source variant picked at
            // runtime, so a fixed one stored here would contradict it.
            if (p.strategy == kAllFlowUnion && cur.source_factor)
                return fail_invalid_argument(
                    fmt::format("all-flow-union source current {} must take its factor from runtime dispatch", c));
            if (p.strategy != kAllFlowUnion && !cur.source_factor)
                return fail_invalid_argument(
                    fmt::format("{} source current {} requires an exact source factor", strategy, c));
        }
    }
    // The ranges run on from 0 without gaps, so ending exactly at the table size means each
    // contribution belongs to one current. A smaller total would leave rows at the end without an
    // owner.
    if (packed != p.contributions.size() || fan_in != p.contributions.size())
        return fail_invalid_argument(fmt::format("stored contribution count {} does not equal packed fan-in sum {}",
                                                 p.contributions.size(), fan_in));
    return non_source;
}

// Dense contribution rows whose parents precede their result and carry
// the states the parent currents hold, with nonzero factors.
Status check_program_contributions(const RecurrenceProgram& p) {
    for (std::size_t k = 0; k < p.contributions.size(); ++k) {
        const ProgramContribution& c = p.contributions[k];
        if (c.id != k)
            return fail_invalid_argument(fmt::format("recurrence contribution row {} has non-dense id {}", k, c.id));
        if (c.result >= p.currents.size())
            return fail_invalid_argument(
                fmt::format("contribution {} references unknown result current {}", k, c.result));
        // ParentIds drops a third value and only remembers that it came, so its size still reads
        // 2. The overflow flag has to be asked first, or the size comparison below would accept a
        // shortened list.
        if (c.parents.overflowed() || c.parent_states.overflowed() || c.parent_momenta.overflowed())
            return fail_invalid_argument(fmt::format("contribution {} has more than two parents", k));
        // The loop below indexes parent_states with positions taken from parents, so the lengths
        // must agree before it starts.
        if (c.parents.size() != c.parent_states.size())
            return fail_invalid_argument(
                fmt::format("contribution {} has {} parent current IDs but {} semantic parent states", k,
                            c.parents.size(), c.parent_states.size()));
        const ProgramCurrent& result = p.currents[c.result];
        if (c.result_state != result.key.current_state)
            return fail_invalid_argument(
                fmt::format("contribution {} result-state template {} does not match current {} state template {}", k,
                            c.result_state, c.result, result.key.current_state));
        for (std::size_t i = 0; i < c.parents.size(); ++i) {
            // Strict precedence makes the table order an evaluation order and excludes cycles,
            // including a current that feeds itself. It also bounds the parent index: the result
            // ID is already known to be in range, so a parent of current 5 can only be 0 to 4.
            if (c.parents[i] >= c.result)
                return fail_invalid_argument(
                    fmt::format("contribution {} parent {} current {} does not precede result current {}", k, i,
                                c.parents[i], c.result));
            const std::uint32_t state = p.currents[c.parents[i]].key.current_state;
            if (state != c.parent_states[i])
                return fail_invalid_argument(
                    fmt::format("contribution {} parent {} current {} has state template {}, expected {}", k, i,
                                c.parents[i], state, c.parent_states[i]));
        }
        // The lookup fails by itself when the factor index is outside the pool, so this line
        // covers both an absent and a zero factor.
        if (is_zero(CORVESTA_TRY(contribution_factor(p, c))))
            return fail_invalid_argument(fmt::format("recurrence contribution {} has zero exact factor", k));
    }
    return {};
}

// One finalization a non-source current, owned by it, with the current's
// propagator template and a nonzero factor.
Status check_program_finalizations(const RecurrenceProgram& p, std::uint64_t non_source) {
    // The count comes from the pass over the currents, which must run first.
    if (p.finalizations.size() != non_source)
        return fail_invalid_argument(fmt::format("recurrence has {} finalizations for {} non-source currents",
                                                 p.finalizations.size(), non_source));
    for (std::size_t n = 0; n < p.finalizations.size(); ++n) {
        const ProgramFinalization& f = p.finalizations[n];
        if (f.id != n)
            return fail_invalid_argument(fmt::format("recurrence finalization row {} has non-dense id {}", n, f.id));
        if (f.current >= p.currents.size())
            return fail_invalid_argument(fmt::format("finalization {} references unknown current {}", n, f.current));
        const ProgramCurrent& cur = p.currents[f.current];
        if (!cur.key.non_source)
            return fail_invalid_argument(fmt::format("finalization {} references source current {}", n, f.current));
        // Comparing optionals makes a current without a finalization fail as well. Together with
        // the dense IDs it stops two rows from claiming the same current, as the current records
        // only one of them. The cast loses nothing because the table sizes were bounded earlier.
        if (cur.finalization != std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)))
            return fail_invalid_argument(
                fmt::format("finalization {} is not the unique finalization recorded by current {}", n, f.current));
        // A current without a propagator must have a finalization without one. Only the template
        // is compared; the binding's `applies` value is not looked at here.
        const std::optional<std::uint32_t> current_template =
            cur.key.propagator ? std::optional<std::uint32_t>(cur.key.propagator->propagator_template) : std::nullopt;
        if (f.propagator != current_template)
            return fail_invalid_argument(
                fmt::format("finalization {} propagator template {} does not match current {} template {}", n,
                            optional_template(f.propagator), f.current, optional_template(current_template)));
        if (is_zero(f.factor))
            return fail_invalid_argument(fmt::format("recurrence finalization {} has zero exact factor", n));
    }
    return {};
}

// Replay targets: one a physical sector, each mapping the source slots by a
// permutation with unit momentum signs, and every materialized sector
// reached by an amplitude destination.
Status check_program_replay_targets(const RecurrenceProgram& p) {
    const std::string_view strategy = recurrence_strategy_text(p.strategy);
    // One more than the highest source slot in use: supports {0,1} and {2} give 3. The sum is
    // formed in 64 bits so that adding 1 to the largest u32 slot does not wrap to 0.
    std::uint64_t slots = 0;
    for (const ProgramCurrent& c : p.currents)
        for (std::uint32_t s : c.key.support) slots = std::max<std::uint64_t>(slots, std::uint64_t{s} + 1);
    // `replayed` collects the sectors that targets produce, `materialized` the sectors they are
    // produced from.
    std::set<std::uint32_t> replayed, materialized;
    for (std::size_t r = 0; r < p.replay_targets.size(); ++r) {
        const RecurrenceReplayTarget& t = p.replay_targets[r];
        if (t.id != r)
            return fail_invalid_argument(fmt::format("recurrence replay-target row {} has non-dense id {}", r, t.id));
        if (t.materialized_sector >= p.physical_sector_count || t.physical_sector >= p.physical_sector_count)
            return fail_invalid_argument(
                fmt::format("recurrence replay target {} references an unknown physical sector", r));
        // A physical sector may be the result of one target only, whereas several targets may
        // start from the same materialized sector.
        if (!replayed.insert(t.physical_sector).second)
            return fail_invalid_argument(
                fmt::format("physical sector {} has multiple recurrence replay targets", t.physical_sector));
        materialized.insert(t.materialized_sector);
        if (t.source_permutation.size() != slots)
            return fail_invalid_argument(
                fmt::format("recurrence replay target {} source permutation has length {}, expected {}", r,
                            t.source_permutation.size(), slots));
        if (t.momentum_signs.size() != slots || std::any_of(t.momentum_signs.begin(), t.momentum_signs.end(),
                                                            [](std::int32_t s) { return s != 1 && s != -1; }))
            return fail_invalid_argument(
                fmt::format("recurrence replay target {} has an invalid momentum-sign mapping", r));
        // A sorted copy of a permutation reads 0, 1, 2 and so on. [2,0,1] passes; [0,2,2] fails at
        // position 1, which holds 2. The target's own order is left as it is.
        std::vector<std::uint32_t> sorted = t.source_permutation;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size(); ++i)
            if (sorted[i] != i)
                return fail_invalid_argument(
                    fmt::format("recurrence replay target {} source mapping is not a permutation", r));
    }
    // Contracted colour appears in neither rule: it may carry targets or not, and when it does,
    // the coverage checks below apply to it too.
    if (p.strategy == kAllFlowUnion && !p.replay_targets.empty())
        return fail_invalid_argument("all-flow-union recurrence must not carry topology-replay targets");
    if (p.strategy == kTopologyReplay && p.replay_targets.empty())
        return fail_invalid_argument("topology-replay recurrence requires replay targets");
    if (!p.replay_targets.empty()) {
        // The replayed sectors are distinct and within range, so an equal count proves that all of
        // them are covered.
        if (replayed.size() != p.physical_sector_count)
            return fail_invalid_argument(fmt::format("{} recurrence replay covers {} of {} physical sectors", strategy,
                                                     replayed.size(), p.physical_sector_count));
        // Destinations and materialized sectors must match in both directions. With three sectors
        // and targets 0 from 0, 1 from 0 and 2 from 2, the materialized set is {0,2}: destinations
        // must reach both 0 and 2, and one in sector 1 is refused.
        std::set<std::uint32_t> destination_sectors;
        // The destinations have not been validated yet at this point, so their sectors are only
        // looked up in a set and never used as an index.
        for (const AmplitudeDestination& d : p.destinations) {
            if (!materialized.contains(d.physical_sector))
                return fail_invalid_argument(
                    fmt::format("{} amplitude destination {} targets non-materialized sector {}", strategy, d.id,
                                d.physical_sector));
            destination_sectors.insert(d.physical_sector);
        }
        for (std::uint32_t s : materialized)
            if (!destination_sectors.contains(s))
                return fail_invalid_argument(
                    fmt::format("recurrence replay materialized sector {} has no amplitude destination", s));
    }
    return {};
}

// The strategy's resolved helicities, dense, each covering the source slots
// in order.
Status check_program_resolved_helicities(const RecurrenceProgram& p) {
    // The two strategies that fix helicities in advance need at least one row here; all-flow-union
    // must have none.
    if (p.strategy == kContractedColorUnion && p.resolved_helicities.empty())
        return fail_invalid_argument("contracted-color recurrence requires resolved-helicity destinations");
    if (p.strategy == kAllFlowUnion && !p.resolved_helicities.empty())
        return fail_invalid_argument("all-flow-union recurrence must select source helicity at runtime");
    if (p.strategy == kTopologyReplay && p.resolved_helicities.empty())
        return fail_invalid_argument("topology-replay recurrence requires resolved-helicity destinations");
    // Fewer active helicities than retained ones is allowed; only an excess is an error.
    if (p.resolved_helicities.size() > p.retained_public_helicity_count)
        return fail_invalid_argument(
            fmt::format("recurrence has {} active helicities but retains only {} public assignments",
                        p.resolved_helicities.size(), p.retained_public_helicity_count));
    for (std::size_t h = 0; h < p.resolved_helicities.size(); ++h) {
        const ResolvedHelicity& r = p.resolved_helicities[h];
        if (r.id != h)
            return fail_invalid_argument(fmt::format("resolved-helicity row {} has non-dense id {}", h, r.id));
        if (r.public_values.size() != r.source_states.size())
            return fail_invalid_argument(
                fmt::format("resolved helicity {} has inconsistent source-state and public-helicity dimensions", h));
        // Position j must hold slot j, which makes the list ascending and free of repeats. The
        // closure-term pass relies on that form, since it compares this list directly with a
        // sorted merged ancestry.
        for (std::size_t j = 0; j < r.source_states.size(); ++j)
            if (r.source_states[j].first != j)
                return fail_invalid_argument(
                    fmt::format("resolved helicity {} does not cover source slot {} canonically", h, j));
    }
    return {};
}

// Dense destinations, each owning the packed range of its closure terms,
// with a resolved helicity exactly where the strategy fixes one.
Status check_program_destinations(const RecurrenceProgram& p) {
    // The running end of the closure ranges, used as `packed` is for contributions: destinations
    // with 2, 0 and 3 terms must start at 0, 2 and 2, leaving 5 here.
    std::uint64_t q = 0;
    for (std::size_t d = 0; d < p.destinations.size(); ++d) {
        const AmplitudeDestination& dest = p.destinations[d];
        if (dest.id != d)
            return fail_invalid_argument(fmt::format("amplitude destination row {} has non-dense id {}", d, dest.id));
        if (dest.physical_sector >= p.physical_sector_count)
            return fail_invalid_argument(
                fmt::format("amplitude destination {} references unknown physical sector {}", d, dest.physical_sector));
        // Here the helicity is chosen at runtime, so a destination must not name one. Under the
        // other strategies it must, and the index has to lie within the resolved-helicity table.
        if (p.strategy == kAllFlowUnion) {
            if (dest.resolved_helicity)
                return fail_invalid_argument(
                    fmt::format("all-flow-union amplitude destination {} fixes a helicity", d));
        } else {
            // Selects only the wording of the messages; both strategies are held to the same two
            // conditions.
            const bool replay = p.strategy == kTopologyReplay;
            if (!dest.resolved_helicity)
                return fail_invalid_argument(
                    replay ? fmt::format("topology-replay amplitude destination {} lacks a helicity", d)
                           : fmt::format("contracted-color amplitude destination {} lacks a helicity", d));
            if (*dest.resolved_helicity >= p.resolved_helicities.size())
                return fail_invalid_argument(
                    replay ? fmt::format("amplitude destination {} references unknown resolved helicity {}", d,
                                         *dest.resolved_helicity)
                           : fmt::format(
                                 "contracted-color amplitude destination {} references unknown resolved helicity {}", d,
                                 *dest.resolved_helicity));
        }
        if (dest.closure_offset != q)
            return fail_invalid_argument(
                fmt::format("amplitude destination {} closure range starts at {}, expected packed offset {}", d,
                            dest.closure_offset, q));
        const CheckedRange range =
            CORVESTA_TRY(check_table_range(dest.closure_offset, dest.closure_count, p.closure_terms.size(),
                                           fmt::format("amplitude destination {} closure", d)));
        q = CORVESTA_TRY(checked_range_end(dest.closure_offset, dest.closure_count, "amplitude-destination closure"));
        // Each term in the range must name this destination, so the packed layout and the terms'
        // own links cannot disagree.
        for (std::uint64_t t = range.start; t < range.end; ++t)
            if (p.closure_terms[t].destination != d)
                return fail_invalid_argument(
                    fmt::format("closure term {} is packed under destination {} but points to destination {}", t, d,
                                p.closure_terms[t].destination));
    }
    // Catches terms left over after the last destination's range, which no destination would sum.
    if (q != p.closure_terms.size())
        return fail_invalid_argument(
            fmt::format("packed amplitude-destination ranges cover {} of {} terms", q, p.closure_terms.size()));
    return {};
}

// Dense closure terms with nonzero factors over known parents whose merged
// ancestry is the destination's helicity.
Status check_program_closure_terms(const RecurrenceProgram& p) {
    for (std::size_t t = 0; t < p.closure_terms.size(); ++t) {
        const RuntimeClosureTerm& term = p.closure_terms[t];
        if (term.id != t)
            return fail_invalid_argument(fmt::format("recurrence closure row {} has non-dense id {}", t, term.id));
        if (term.destination >= p.destinations.size())
            return fail_invalid_argument(
                fmt::format("closure term {} references unknown amplitude destination {}", t, term.destination));
        if (is_zero(term.factor))
            return fail_invalid_argument(fmt::format("recurrence closure term {} has zero exact factor", t));
        // Done for every strategy, because the ancestry merge below, which tests the same bound,
        // runs only for destinations with a fixed helicity.
        for (std::uint32_t parent : term.parents)
            if (parent >= p.currents.size())
                return fail_invalid_argument(
                    fmt::format("closure term {} references unknown parent current {}", t, parent));
        const AmplitudeDestination& dest = p.destinations[term.destination];
        if (dest.resolved_helicity) {
            // Fails when two parents share a source slot, before any comparison with the helicity
            // is made.
            const Ancestry merged = CORVESTA_TRY(check_closure_parent_ancestries(term.parents, p.currents));
            // The whole lists are compared, so a missing slot fails just as a wrong state does.
            // For source states (0,1),(1,0), parents carrying (0,1) and (1,0) match, while a lone
            // parent with (0,1) does not. The helicity index was bounded by the destinations pass.
            if (merged != p.resolved_helicities[*dest.resolved_helicity].source_states)
                return fail_invalid_argument(fmt::format(
                    "closure term {} ancestry does not match amplitude destination {}", t, term.destination));
        }
    }
    return {};
}

Status check_program_closure_proofs(const RecurrenceProgram& p, ClosureProofRecheck proofs) {
    // The proof check's views of the destinations and terms, sized once: a
    // big program's closure terms grown by doubling held up to three times
    // their size at the construction's peak.
    std::vector<ClosureProofProgramDestination> destinations;
    destinations.reserve(p.destinations.size());
    for (const AmplitudeDestination& d : p.destinations)
        destinations.push_back({d.id, d.physical_sector, d.resolved_helicity});
    std::vector<ClosureProofProgramTerm> terms;
    terms.reserve(p.closure_terms.size());
    // The loop must bind by reference: each view keeps the address of the term's factor inside the
    // program, and the address of a loop copy would dangle after its iteration.
    for (const RuntimeClosureTerm& t : p.closure_terms)
        terms.push_back({&t.factor, t.parents, t.destination, t.closure_template, t.quantum_flow});
    const ClosureProofProgramView view{p.currents.size(), destinations, terms, p.proofs.rows(),
                                       p.proofs.semantic_digest};
    // The caller's choice affects this last step alone: either the full proof check or the binding
    // check runs on the same view. The table passes before it are the same in both modes.
    return proofs == ClosureProofRecheck::Full ? check_program_closure_proof(view)
                                               : check_program_closure_binding(view);
}

}  // namespace

// Reads the program without changing it and returns the first error found, so a program with
// several faults reports only one of them.
Status validate_recurrence_program(const RecurrenceProgram& p, ClosureProofRecheck proofs) {
    CORVESTA_TRY(check_program_table_sizes(p));
    const std::uint64_t non_source = CORVESTA_TRY(check_program_currents(p));
    CORVESTA_TRY(check_program_contributions(p));
    // Needs the count from the currents pass, and follows it because each finalization is compared
    // with the record its current keeps.
    CORVESTA_TRY(check_program_finalizations(p, non_source));
    CORVESTA_TRY(check_program_replay_targets(p));
    CORVESTA_TRY(check_program_resolved_helicities(p));
    CORVESTA_TRY(check_program_destinations(p));
    // Must follow the two passes above: it indexes resolved_helicities through the destination and
    // compares against their canonical slot order.
    CORVESTA_TRY(check_program_closure_terms(p));
    return check_program_closure_proofs(p, proofs);
}

Status attach_closure_target_domain_certificate(RecurrenceProgram& program,
                                                ClosureTargetDomainCertificate certificate) {
    if (program.strategy != kContractedColorUnion)
        return fail_invalid_argument("closure target-domain certificate is restricted to contracted color");
    // Compares with the helicities as they stand now, so the resolved-helicity table has to be
    // complete before a certificate is attached.
    if (certificate.physical_sector_count != program.physical_sector_count ||
        certificate.resolved_helicity_count != program.resolved_helicities.size())
        return fail_invalid_argument("closure target-domain certificate disagrees with its recurrence domain");
    // A sector that has an amplitude destination is active and cannot also be listed as zero. The
    // binary search needs structural_zero_sectors in ascending order, which must already hold on
    // entry. With zeros {1,4}, a destination in sector 4 is refused and one in sector 2 passes.
    for (const AmplitudeDestination& d : program.destinations)
        if (std::binary_search(certificate.structural_zero_sectors.begin(), certificate.structural_zero_sectors.end(),
                               d.physical_sector))
            return fail_invalid_argument("closure target-domain certificate marks an active sector as structural zero");
    // Stored only after all the checks, so a refused certificate leaves the program as it was; an
    // accepted one replaces any certificate held before.
    program.closure_target_domain = std::move(certificate);
    return {};
}

}  // namespace corvesta::recurrence
