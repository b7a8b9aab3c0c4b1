/*
 * Pairs one anchor current with the currents that cover the remaining external slots, and keeps
 * the pairs whose colours close into the components a physical sector expects.
 * prepare_physical_lc_sectors works out the words of the sectors first;
 * construct_amplitude_closures reads them through its inputs, multiplies the exact factors of a
 * pair and sums them per group in a ClosureMap. Where a parent is a folded current, a closure can
 * also be handed to, or read from, the mirror trace under a reflection certificate.
 * replay_global_helicity_flip_topology takes a finished map and thins it by helicity. Failures
 * travel back as Result or Status values.
 */
#include "core/recurrence/construct/closure_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/foundations/checked.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/recurrence/construct/closure_anchors.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/output_factor_source.hpp"

namespace corvesta::recurrence {

using namespace construct_detail;

void write_diagnostic(DiagnosticWriter& w, const StageConstructionDiagnostics& d) {
    w.record("StageConstructionDiagnostics")
        .field("target_size", d.target_size)
        .field("candidate_parent_pair_count", d.candidate_parent_pair_count)
        .field("parent_pair_count", d.parent_pair_count)
        .field("transition_accept_count", d.transition_accept_count)
        .field("color_result_count", d.color_result_count)
        .field("color_target_prune_count", d.color_target_prune_count)
        .field("current_insert_count", d.current_insert_count)
        .field("contribution_insert_count", d.contribution_insert_count)
        .finish();
}

namespace {

// Looks at the numerators alone: a fraction is zero exactly when its numerator is, whatever its
// denominator, so nothing has to be reduced first.
bool is_zero(const ExactComplexRational& f) { return f.real.numerator == 0 && f.imag.numerator == 0; }

// A null telemetry pointer makes this a successful no-op, so callers can count without a guard.
// The amount is still evaluated by the caller, which is why figures that cost work or can overflow
// are computed inside an explicit test for telemetry.
Status count(RecurrenceConstructionTelemetry* t, std::size_t word, std::uint64_t amount, std::string_view label) {
    if (!t) return {};
    return add_telemetry_count(t->words[word], amount, label);
}

// Copies the words out of the components, so the result owns its data and can serve as a map key
// after the witness result is gone. The order of the components is kept, because traces are later
// compared as lists, in order.
std::vector<ClosedComponent> to_closed(std::span<const LcColorComponent> components) {
    std::vector<ClosedComponent> out;
    for (const LcColorComponent& c : components)
        out.push_back({static_cast<std::uint8_t>(c.kind()), {c.source_word().begin(), c.source_word().end()}});
    return out;
}

// Tries each shift k of b against a, at quadratic cost. With a = {1,2,3} and b = {3,1,2}, shift 1
// reads b as 1,2,3 and matches. The bound max(n, 1) lets the outer loop run once for two empty
// words, which therefore count as rotations of each other; the modulo by zero is not reached,
// since the inner loop has no step then.
bool rotation_of(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) {
        bool all = true;
        for (std::size_t j = 0; j < n && all; ++j) all = a[j] == b[(j + k) % n];
        if (all) return true;
    }
    return false;
}

// Gives lists that differ only in the order of their components one common spelling. Both the
// ownership classes of open-line sectors and the lookup of matching closures use it as their key,
// so the two must keep sorting in the same way.
std::vector<ClosedComponent> sorted_components(std::vector<ClosedComponent> c) {
    std::sort(c.begin(), c.end());
    return c;
}

// ---- fermion pairing (closure side) ----

Result<std::vector<std::uint32_t>> prove_closure_fermion_pairing(std::span<const RecurrenceCurrent> currents,
                                                                 std::uint32_t left, std::uint32_t right,
                                                                 const FermionPairingColumnarInput* catalog) {
    // Yields the one pairing rule that both parents support. With a catalogue the result holds
    // exactly one rule or the call fails; without one it must come out empty, since a shared rule
    // could not be looked up. select_closure_pairing_certificate relies on this shape.
    if (left >= currents.size()) return fail_invalid_argument("closure pairing proof left parent is absent");
    if (right >= currents.size()) return fail_invalid_argument("closure pairing proof right parent is absent");
    std::vector<std::uint32_t> shared;
    const auto& a = currents[left].pairing_support;
    const auto& b = currents[right].pairing_support;
    // set_intersection needs both pairing_support lists in ascending order; on an unsorted list it
    // would miss shared rules. The result is ascending too, which the tie rule below depends on.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
    if (!catalog) {
        if (shared.empty()) return shared;
        return fail_invalid_argument("closure realizes fermion pairings without a pairing catalog");
    }
    std::optional<std::uint32_t> best;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> best_pairs;
    // The rule with the lexicographically smallest list of endpoint pairs wins. If rule 4 has
    // (0,3),(1,2) and rule 7 has (0,2),(1,3), rule 7 is taken because (0,2) sorts before (0,3).
    // The comparison is strict and the rules come in ascending order, so among equal lists the
    // lowest rule number stays.
    for (std::uint32_t r : shared) {
        // A rule number is used directly as an index, so the row found there must carry that same
        // number; a reordered catalogue is refused instead of giving the endpoints of another
        // rule.
        if (r >= catalog->rules.size() || catalog->rules[r].rule_id != r)
            return fail_invalid_argument(fmt::format("closure parent lineage references absent pairing rule {}", r));
        const FermionRuleRow& rule = catalog->rules[r];
        const CheckedRange range = CORVESTA_TRY(
            check_table_range(rule.endpoint_pairing.start, rule.endpoint_pairing.count,
                              catalog->rule_endpoint_pairings.size(), "fermion pairing rule endpoint pairs"));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (std::uint64_t i = range.start; i < range.end; ++i)
            pairs.emplace_back(catalog->rule_endpoint_pairings[i].fundamental_source_slot,
                               catalog->rule_endpoint_pairings[i].antifundamental_source_slot);
        if (!best || pairs < best_pairs) {
            best = r;
            best_pairs = std::move(pairs);
        }
    }
    if (!best) return fail_invalid_argument("closure parent lineage realizes no fermion pairing rule");
    return std::vector<std::uint32_t>{*best};
}

// Whether a certificate is present (its rule), or an error.
Result<std::optional<std::uint32_t>> select_closure_pairing_certificate(std::span<const std::uint32_t> rules,
                                                                        const FermionPairingColumnarInput* catalog) {
    // The presence of the catalogue decides how many rules are allowed: exactly one with it, none
    // without it. The empty optional therefore means that the process has no pairing to certify,
    // while a rule that ought to be there and is not comes back as an error.
    if (catalog) {
        if (rules.size() != 1) return fail_invalid_argument("closure requires exactly one fermion pairing certificate");
        for (const FermionRuleRow& row : catalog->rules)
            if (row.rule_id == rules[0]) return std::optional<std::uint32_t>(rules[0]);
        return fail_invalid_argument(fmt::format("closure references absent pairing rule {}", rules[0]));
    }
    if (!rules.empty()) return fail_invalid_argument("closure pairing certificate has no pairing catalog");
    return std::optional<std::uint32_t>();
}

// Where a closure's reflection lands: on a retained public flow of its own
// sector, on another v4 trace sector of the lane (which then reads the
// closure too), or nowhere.
enum class LineageOutcome : std::uint8_t { PublicFlow, OtherSector, None };

// The other fields carry meaning only once outcome has left None, and target only for OtherSector.
// The defaults describe a closure without reflection, so returning a fresh Lineage is the way to
// say that nothing is to be handed over.
struct Lineage {
    LineageOutcome outcome = LineageOutcome::None;
    ExactComplexRational phase = ExactComplexRational::one();
    std::uint32_t certificate = 0;
    std::uint32_t target = 0;
};

// The folded reflection certificate a closure's parents read (the
// canonical member of a folded mirror pair), checked against that parent's
// lineage and colour; none when neither parent is a folded member.
Result<const FoldedReflectionCertificate*> folded_closure_parent(const ClosureSearchInputs& in, std::uint32_t first,
                                                                 std::uint32_t second) {
    // Collects the certificates of the two parents while checking each one. A parent without a
    // certificate is passed over; a parent with one has to satisfy the whole chain of checks, so a
    // null result means that neither parent is certified and not that a check was skipped.
    std::vector<std::uint32_t> recorded;
    for (std::uint32_t id : {first, second}) {
        if (id >= in.currents.size()) return fail_invalid_argument("closure reflection parent is absent");
        const RecurrenceCurrent& c = in.currents[id];
        if (!c.reflection_certificate) continue;
        // The certificate number doubles as its position in the table, and the stored id must
        // confirm it. The returned pointer refers into in.certificates and stays valid only as
        // long as that table does.
        const std::uint32_t i = *c.reflection_certificate;
        if (i >= in.certificates.size() || in.certificates[i].id != i)
            return fail_invalid_argument("closure reflection certificate is absent");
        if (!c.reflection_proof)
            return fail_invalid_argument("certified closure reflection parent has no lineage proof");
        if (c.reflection_proof->digest != in.certificates[i].canonical_proof)
            return fail_invalid_argument("closure reflection parent lineage does not match its certificate");
        if (c.key.color_state >= in.colors.size())
            return fail_invalid_argument("closure reflection parent color is absent");
        // The colour digest is computed afresh from the parent's colour state and compared with
        // the canonical identity. A parent that carries some other colour, such as that of the
        // reflected member, fails here even if its recorded proof digest agrees.
        if (CORVESTA_TRY(dynamic_lc_color_identity_digest(in.colors[c.key.color_state])) !=
            in.certificates[i].canonical_identity)
            return fail_invalid_argument("closure reflection parent color does not match its certificate");
        recorded.push_back(i);
    }
    if (recorded.empty()) return nullptr;
    // There is one entry per certified parent, so two entries fail even when both parents name the
    // same certificate. Callers can therefore apply a single phase and a single source permutation
    // per closure.
    if (recorded.size() == 2) return fail_invalid_argument("one closure references multiple folded reflection orbits");
    return &in.certificates[recorded[0]];
}

// Carries the sector's word through the certificate's source permutation and looks for the place
// where the result belongs. Another v4 sector in the lane is tried first, and the public flows of
// this sector only if that gives nothing. PublicFlow merely records the certificate on the term;
// OtherSector also makes add_closure_term write a second term. The parents are checked before the
// sector kind, so a broken certificate fails for open lines as well.
Result<Lineage> check_closure_reflection_lineage(const ClosureSearchInputs& in, std::uint32_t first,
                                                 std::uint32_t second, std::span<const ClosedComponent> components,
                                                 const PreparedPhysicalLcSector& sector,
                                                 const std::set<std::uint32_t>& lane_sectors) {
    Lineage out;
    const FoldedReflectionCertificate* folded = CORVESTA_TRY(folded_closure_parent(in, first, second));
    if (!folded) return out;
    const FoldedReflectionCertificate& cert = *folded;
    if (CORVESTA_TRY(decode_lc_sector_kind(sector.kind)) != LcSectorKind::SingleTrace) return out;
    const auto word =
        CORVESTA_TRY(process_sequence(*in.process, sector.construction_word_sequence, "reflection construction word"));
    // A trace of one or two slots read backwards is a rotation of itself, so there is no separate
    // mirror to find. A closure that is not a single trace as long as the sector word has no
    // reflection to follow either; these cases return None and not an error.
    if (word.size() < 3 || components.size() != 1 || components[0].kind != std::to_underlying(LcComponentKind::Trace) ||
        components[0].word.size() != word.size())
        return out;
    if (cert.canonical_identity == cert.reflected_identity)
        return fail_invalid_argument("closure reflection certificate does not describe a reciprocal two-cycle");
    // Maps the word slot by slot. With word {0,1,2,3} and permutation {0,3,2,1} the result is
    // {0,3,2,1}, the same ring read backwards from slot 0.
    std::vector<std::uint32_t> reflected;
    for (std::uint32_t s : word) {
        if (s >= cert.source_permutation.size())
            return fail_invalid_argument("closure reflection permutation does not cover its trace word");
        reflected.push_back(cert.source_permutation[s]);
    }
    // If the mapped word were only a rotation of the first, closure and reflection would be the
    // same trace, and handing one over would count it twice.
    if (rotation_of(word, reflected))
        return fail_invalid_argument("closure reflection maps a trace to a cyclic fixed point");
    if (sector.closure_anchor_algorithm >= in.strings->strings.size())
        return fail_invalid_argument(fmt::format("{} string {} is absent", "reflection closure-anchor algorithm",
                                                 sector.closure_anchor_algorithm));
    if (in.strings->strings[sector.closure_anchor_algorithm] == "canonical-lc-closure-anchor-v4") {
        // The keys of v4_words start at their closure slot, so the reflected word must be rotated
        // the same way before the lookup: {3,2,1,0} with anchor 0 becomes {0,3,2,1}. A sector
        // found outside the lane does not count, and the search goes on to the public flows.
        const auto rotated = CORVESTA_TRY(rotate_cyclic_trace_word_to_anchor(reflected, sector.closure_anchor_slot));
        if (const auto t = in.sectors->v4_words.find(rotated);
            t != in.sectors->v4_words.end() && lane_sectors.contains(t->second)) {
            // With the sector as its own target, add_closure_term would put the reflected term
            // under the same key as the original and add both to one sum.
            if (t->second == sector.id)
                return fail_invalid_argument("closure reflection maps a v4 trace sector onto itself");
            out.outcome = LineageOutcome::OtherSector;
            out.phase = cert.canonical_phase;
            out.certificate = cert.id;
            out.target = t->second;
            return out;
        }
    }
    // Each flow of this sector whose word is a rotation of the reflected one adds 1. The flow
    // itself is not stored, so the number only tells none, one and ambiguous apart; two or more
    // fail because the reflection must have a single destination.
    std::size_t matches = 0;
    for (const BuilderPublicLcFlowRow& flow : in.process->public_lc_flows) {
        if (flow.construction_sector_id != sector.id) continue;
        const auto w = CORVESTA_TRY(process_sequence(*in.process, flow.word_sequence_id, "reflected public LC flow"));
        matches += rotation_of(w, reflected);
    }
    if (matches > 1) return fail_invalid_argument("closure reflection maps to multiple retained public LC flows");
    if (matches == 1) {
        out.outcome = LineageOutcome::PublicFlow;
        out.phase = cert.canonical_phase;
        out.certificate = cert.id;
    }
    return out;
}

// The trace a single-trace sector's closures close instead of its own where
// its complement was folded into the mirror image: its word read backwards,
// from the anchor. None where no such closure can reach the sector unseen:
// nothing was folded, the sector is no v4 trace, or the mirror sector is in
// the lane, whose own closures hand their reflections over
// (check_closure_reflection_lineage, add_closure_term).
Result<std::optional<std::vector<ClosedComponent>>> unowned_mirror_trace(const ClosureSearchInputs& in,
                                                                         const PreparedPhysicalLcSector& sector,
                                                                         const std::set<std::uint32_t>& lane_sectors) {
    using None = std::optional<std::vector<ClosedComponent>>;
    // The cheap tests come first: without certificates no complement was folded, and the sector
    // matches only its own trace. An empty optional tells the caller to skip the extra lookup
    // altogether.
    if (in.certificates.empty()) return None();
    if (CORVESTA_TRY(decode_lc_sector_kind(sector.kind)) != LcSectorKind::SingleTrace) return None();
    const auto v4 = [&](const PreparedPhysicalLcSector& s) -> Result<bool> {
        if (s.closure_anchor_algorithm >= in.strings->strings.size())
            return fail_invalid_argument(fmt::format("{} string {} is absent", "reflection closure-anchor algorithm",
                                                     s.closure_anchor_algorithm));
        return in.strings->strings[s.closure_anchor_algorithm] == "canonical-lc-closure-anchor-v4";
    };
    if (!CORVESTA_TRY(v4(sector))) return None();
    const auto word =
        CORVESTA_TRY(process_sequence(*in.process, sector.construction_word_sequence, "reflection construction word"));
    if (word.size() < 3 || sector.expected.size() != 1) return None();
    // Builds the mirror by reading the word backwards and turning it to the anchor. Word {0,2,1,3}
    // with anchor 0 is reversed to {3,1,2,0} and rotated to {0,3,1,2}. The anchor has to come
    // first, because the result is compared with keys spelled from that slot.
    const std::vector<std::uint32_t> reversed(word.rbegin(), word.rend());
    std::vector<std::uint32_t> mirror =
        CORVESTA_TRY(rotate_cyclic_trace_word_to_anchor(reversed, sector.closure_anchor_slot));
    // A trace equal to its own mirror is already found by the ordinary match on sector.expected;
    // reading it again here would add the same closures twice.
    if (mirror == sector.expected[0].word) return None();
    if (const auto t = in.sectors->v4_words.find(mirror);
        t != in.sectors->v4_words.end() && lane_sectors.contains(t->second)) {
        const auto owner = in.sectors->sectors.find(t->second);
        if (owner == in.sectors->sectors.end()) return fail_invalid_argument("prepared closure sector is absent");
        // v4_words lists single-trace sectors whatever their anchor algorithm, but
        // check_closure_reflection_lineage hands closures to another sector only when the sector
        // it starts from uses the v4 one. A mirror sector in the lane therefore takes over this
        // work only if it is v4 itself; otherwise the mirror trace is still returned.
        if (CORVESTA_TRY(v4(owner->second))) return None();
    }
    return std::vector<ClosedComponent>{{sector.expected[0].kind, std::move(mirror)}};
}

// A closure of the mirror trace (unowned_mirror_trace) that reads the
// canonical member of a folded pair: the certificate's source permutation
// must carry the closed trace onto the sector's own, and the sector reads
// the closure at the canonical member's phase. None for a closure of no
// folded member, or one the permutation carries elsewhere.
Result<std::optional<const FoldedReflectionCertificate*>> mirror_closure_reflection(
    const ClosureSearchInputs& in, std::uint32_t first, std::uint32_t second,
    std::span<const ClosedComponent> components, const PreparedPhysicalLcSector& sector) {
    using None = std::optional<const FoldedReflectionCertificate*>;
    // An empty optional means that this attempt is to be skipped, so a certificate that is
    // returned is non-null and the caller can follow it directly. Broken certificates remain
    // errors, as in check_closure_reflection_lineage.
    const FoldedReflectionCertificate* cert = CORVESTA_TRY(folded_closure_parent(in, first, second));
    if (!cert || components.size() != 1 || sector.expected.size() != 1) return None();
    if (cert->canonical_identity == cert->reflected_identity)
        return fail_invalid_argument("closure reflection certificate does not describe a reciprocal two-cycle");
    // Here the permutation acts on the trace that was closed, not on the sector's word, because
    // the closure belongs to the mirror. With closed trace {0,3,1,2} and permutation {0,1,3,2} the
    // result is {0,2,1,3}; a sector expecting that ring accepts the closure.
    std::vector<std::uint32_t> reflected;
    for (std::uint32_t s : components[0].word) {
        if (s >= cert->source_permutation.size())
            return fail_invalid_argument("closure reflection permutation does not cover its trace word");
        reflected.push_back(cert->source_permutation[s]);
    }
    if (rotation_of(components[0].word, reflected))
        return fail_invalid_argument("closure reflection maps a trace to a cyclic fixed point");
    if (!rotation_of(sector.expected[0].word, reflected)) return None();
    return cert;
}

// Adds a term to its own group and, for OtherSector, a copy to the same group key under the target
// sector. With factor 1/2 and phase -1 the own sum grows by 1/2 and the target's by -1/2. The copy
// keeps parents, digests and certificate and differs only in its factor, so the caller must finish
// the term before calling. The sum and the list of terms grow together, so that sum stays the
// total of the listed factors.
Status add_closure_term(ClosureMap& closures, const ClosureGroupKey& key, const ClosureTerm& term,
                        const Lineage& lineage) {
    ClosureGroup& group = closures[key];
    CORVESTA_TRY(ExactComplexRational::checked_add_assign(group.sum, term.factor));
    group.terms.push_back(term);
    if (lineage.outcome == LineageOutcome::OtherSector) {
        ClosureGroupKey reflected_key = key;
        reflected_key.sector = lineage.target;
        ClosureTerm reflected = term;
        reflected.factor = CORVESTA_TRY(ExactComplexRational::checked_mul(term.factor, lineage.phase));
        ClosureGroup& other = closures[reflected_key];
        CORVESTA_TRY(ExactComplexRational::checked_add_assign(other.sum, reflected.factor));
        other.terms.push_back(std::move(reflected));
    }
    return {};
}

// Has to run after the last sector, since a reflection can still add terms to a sector that was
// already visited. Without a pairing catalogue there are no rules to certify and it succeeds at
// once.
Status check_closure_destinations(const ClosureMap& closures, const FermionPairingColumnarInput* catalog,
                                  const PreparedSectors& prepared) {
    if (!catalog) return {};
    // Groups that differ in template, quantum flow or evaluation order still serve one destination
    // if sector and ancestry agree, so their terms are judged together. The pointers lead into
    // closures, which is not changed while they are in use.
    std::map<std::pair<std::uint32_t, Ancestry>, std::vector<const ClosureTerm*>> destinations;
    for (const auto& [key, group] : closures) {
        auto& terms = destinations[{key.sector, key.ancestry}];
        for (const ClosureTerm& t : group.terms) terms.push_back(&t);
    }
    for (const auto& [destination, terms] : destinations) {
        const std::uint32_t s = destination.first;
        const auto sector = prepared.sectors.find(s);
        if (sector == prepared.sectors.end()) return fail_invalid_argument("prepared closure sector is absent");
        std::set<std::uint32_t> rules;
        for (const ClosureTerm* t : terms)
            rules.insert(t->realized_pairing_rules.begin(), t->realized_pairing_rules.end());
        // With a catalogue, a destination must name at least one rule, or nothing would say how
        // its fermion lines are paired.
        if (rules.empty())
            return fail_invalid_argument(
                fmt::format("closure destination for sector {} realizes no fermion pairing rule", s));
        for (std::uint32_t r : rules)
            if (std::none_of(catalog->rules.begin(), catalog->rules.end(),
                             [&](const FermionRuleRow& row) { return row.rule_id == r; }))
                return fail_invalid_argument(
                    fmt::format("closure destination for sector {} references absent pairing rule {}", s, r));
        const bool open_lines = CORVESTA_TRY(decode_lc_sector_kind(sector->second.kind)) == LcSectorKind::OpenLines;
        // Sectors with three open strings need a traversal certificate per pairing rule, because
        // the order in which three lines are joined is not fixed by the lines alone.
        // construct_three_line_closures supplies these certificates under the same condition, so
        // the two tests must change together.
        if (open_lines && sector->second.open_string_count == 3)
            for (std::uint32_t r : rules) {
                std::set<std::uint32_t> kinds;
                // This first pass makes sure that each term of the rule has a certificate; the
                // second pass dereferences three_line without asking again, so the passes cannot
                // be swapped. binary_search needs ascending rules, which holds because a term
                // carries at most the one rule chosen for its closure.
                for (const ClosureTerm* t : terms) {
                    if (!std::binary_search(t->realized_pairing_rules.begin(), t->realized_pairing_rules.end(), r))
                        continue;
                    if (!t->three_line)
                        return fail_invalid_argument(
                            fmt::format("three-line closure sector {} pairing {} has an uncertified traversal", s, r));
                }
                for (const ClosureTerm* t : terms) {
                    if (!std::binary_search(t->realized_pairing_rules.begin(), t->realized_pairing_rules.end(), r))
                        continue;
                    const ThreeLineTraversalFields& f = t->three_line->first;
                    // The certificate must name this very sector and rule; one that belongs to
                    // another obligation would otherwise count as proof here.
                    if (f.sector != s || f.pairing_rule != r)
                        return fail_invalid_argument(fmt::format(
                            "three-line closure sector {} pairing {} has a traversal certificate for sector {} pairing {}",
                            s, r, f.sector, f.pairing_rule));
                    kinds.insert(static_cast<std::uint32_t>(f.kind));
                }
                if (kinds.empty())
                    return fail_invalid_argument(
                        fmt::format("three-line closure sector {} pairing {} realizes no certified traversal", s, r));
            }
        if (open_lines && sector->second.open_string_count != sector->second.expected.size())
            return fail_invalid_argument("closure obligation open-line component count is inconsistent");
    }
    return {};
}

// Collects what the search saw, for the failure text only. Support sizes and state signatures come
// from the selected currents, not from the whole table, so the text shows what the search was
// allowed to use. Sets fold repeated entries together and give a stable order, which keeps the
// message the same from run to run.
std::string no_closure_message(const ClosureSearchInputs& in, const PreparedPhysicalLcSector& sector,
                               std::span<const std::uint32_t> anchors, std::span<const std::uint32_t> complements,
                               std::uint64_t attempts, std::span<const StageConstructionDiagnostics> stages,
                               const std::set<std::vector<ClosedComponent>>& color_attempts,
                               const std::vector<std::uint32_t>& selected) {
    std::map<std::uint64_t, std::uint64_t> by_size;
    std::set<
        std::tuple<std::uint32_t, std::int32_t, std::vector<std::uint32_t>, std::uint32_t, std::vector<std::uint32_t>>>
        signatures;
    for (std::uint32_t id : selected) {
        const RecurrenceKey& k = in.currents[id].key;
        ++by_size[k.support.size()];
        signatures.emplace(k.current_state, k.helicity.value, k.flavour_flow, k.quantum_flow, k.coupling_orders);
    }
    std::vector<LcColorComponent> expected;
    // A component that create refuses is left out of the text, so a malformed expectation does not
    // replace the closure failure that is being reported.
    for (const ClosedComponent& c : sector.expected)
        if (auto made = LcColorComponent::create(static_cast<LcComponentKind>(c.kind), c.word))
            expected.push_back(*made);
    std::vector<std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> attempts_view;
    for (const auto& list : color_attempts) {
        auto& row = attempts_view.emplace_back();
        for (const ClosedComponent& c : list) row.emplace_back(c.kind, c.word);
    }
    std::set<std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> attempts_set(attempts_view.begin(),
                                                                                             attempts_view.end());
    return fmt::format(
        "recurrence builder found no exact closure for physical LC sector {} (anchors={}, complement_currents={}, "
        "state_matched_attempts={}, currents_by_support_size={}, stage_diagnostics={}, expected_color_components={}, "
        "closure_color_attempts={}, support_signatures={})",
        sector.id, anchors.size(), complements.size(), attempts, diagnostic(by_size),
        diagnostic(std::vector<StageConstructionDiagnostics>(stages.begin(), stages.end())), diagnostic(expected),
        diagnostic(attempts_set), diagnostic(signatures));
}

}  // namespace

// Picks the number by which a binding scales its closure. Source None gives exactly one, and the
// stored coupling is not looked at; otherwise the real or the imaginary component is returned as
// it stands. A selected component of zero is an error, because it would turn the whole closure
// into a zero term that still looked like a found one. zero_label only shapes that message.
Result<ExactComplexRational> check_closure_binding_coupling(const ClosureBinding& b, std::string_view zero_label) {
    if (!b.coupling_match)
        return fail_invalid_argument("closure binding coupling does not match its quantum-flow coupling witness");
    const std::optional<OutputFactorSource> source = output_factor_source_from(b.output_factor_source);
    if (!source)
        return fail_invalid_argument(fmt::format("unsupported output-factor source {}", b.output_factor_source));
    if (*source == OutputFactorSource::None) return ExactComplexRational::one();
    const ExactComplexRational& c = *source == OutputFactorSource::CouplingReal ? b.coupling_real : b.coupling_imag;
    if (is_zero(c))
        return fail_invalid_argument(fmt::format("{} selects a zero binding-coupling component", zero_label));
    return c;
}

// Inputs are compared in order, first with first and second with second; the swapped case is not
// tried, so callers must orient the pair beforehand. A binding that lacks either its states or its
// helicities sets no condition at all and applies to both inputs as they are.
bool closure_binding_applies(const ClosureBinding& b, const RecurrenceKey& first, const RecurrenceKey& second) {
    if (!b.input_states || !b.input_helicities) return true;
    if (b.input_states->first != first.current_state || b.input_states->second != second.current_state) return false;
    const auto fits = [](std::int32_t want, const RecurrenceKey& k) {
        // Under kAllFlowUnion a current with non_source zero and the lowest int32 as helicity fits
        // whatever the binding wants. Other currents need the exact value: a wanted -1 against a
        // key of +1 rules the binding out.
        if (k.helicity.value == std::numeric_limits<std::int32_t>::min() && k.helicity.strategy == kAllFlowUnion &&
            k.non_source == 0)
            return true;
        return k.helicity.value == want;
    };
    return fits(b.input_helicities->first, first) && fits(b.input_helicities->second, second);
}

// The two inputs of a candidate: (input 0, input 1).
Result<std::pair<std::uint32_t, std::uint32_t>> orient_closure_inputs(const PreparedClosure& p, std::uint32_t anchor,
                                                                      std::uint32_t sa, std::uint32_t complement,
                                                                      std::uint32_t sc) {
    // A closure of two equal states takes the anchor first.
    if (p.input_states == std::pair(sc, sa) && sa != sc) return std::pair(complement, anchor);
    // Closures are indexed by the sorted state pair, while input_states keeps the template's own
    // order, so a candidate may fit either way round. With anchor state 7 and complement state 3,
    // input_states (3,7) puts the complement at input 0 and (7,3) the anchor. If neither order
    // fits, the index and the template disagree.
    if (p.input_states != std::pair(sa, sc))
        return fail_invalid_argument("recurrence closure state index is inconsistent");
    return std::pair(anchor, complement);
}

// Turns each sector row into the words that the search looks up: the support of the anchor, the
// support of the rest and the closed components expected. Duplicate sector ids and trace words
// that occur twice are refused, since later lookups assume one answer. The result is needed before
// construct_amplitude_closures can run.
Result<PreparedSectors> prepare_physical_lc_sectors(std::uint32_t strategy, const RecurrenceBuilderTables& process) {
    PreparedSectors out;
    const auto n = static_cast<std::uint32_t>(process.external_legs.size());
    std::map<std::vector<ClosedComponent>, std::uint32_t> classes;
    for (const BuilderPhysicalLcSectorRow& row : process.physical_lc_sectors) {
        const LcSectorKind sector_kind = CORVESTA_TRY(decode_lc_sector_kind(row.kind));
        PreparedPhysicalLcSector s;
        s.id = row.sector_id;
        s.kind = row.kind;
        s.closure_anchor_slot = row.closure_source_slot;
        s.closure_anchor_algorithm = row.closure_proof_algorithm_string_id;
        // The construction word comes from a different column for a trace than for other kinds.
        // Reflection and three-line checks read it later through this one field and do not have to
        // choose again.
        s.construction_word_sequence =
            sector_kind == LcSectorKind::SingleTrace ? row.trace_sequence_id : row.word_sequence_id;
        if (row.closure_source_slot >= n) return fail_invalid_argument("closure source slot is absent");
        s.anchor_word = {row.closure_source_slot};
        // Slots are added in ascending order because the complement is looked up as a whole
        // support word, and one in another order would not be found. With four legs and closure
        // slot 1 the anchor word is {1} and the complement {0,2,3}.
        for (std::uint32_t slot = 0; slot < n; ++slot)
            if (slot != row.closure_source_slot) s.complement_word.push_back(slot);
        if (sector_kind == LcSectorKind::SingleTrace) {
            const auto trace = CORVESTA_TRY(process_sequence(process, row.trace_sequence_id, "physical LC trace"));
            // The trace is turned to begin at the closure slot. Expected and closed components are
            // compared by plain equality later, so a ring must have one fixed spelling.
            std::vector<std::uint32_t> word =
                CORVESTA_TRY(rotate_cyclic_trace_word_to_anchor(trace, row.closure_source_slot));
            s.expected.push_back({2, word});
        } else if (sector_kind == LcSectorKind::OpenLines) {
            const CheckedRange r =
                CORVESTA_TRY(check_table_range(row.open_string_start, row.open_string_count,
                                               process.lc_open_strings.size(), "physical LC open strings"));
            for (std::uint64_t i = r.start; i < r.end; ++i) {
                const BuilderLcOpenStringRow& o = process.lc_open_strings[i];
                const auto adjoints =
                    CORVESTA_TRY(process_sequence(process, o.adjoint_sequence_id, "physical LC open-string adjoints"));
                // An open line reads fundamental end, adjoints in their order, antifundamental
                // end: ends 0 and 1 with adjoints 4 and 5 give {0,4,5,1}.
                // construct_three_line_closures relies on the antifundamental slot being last when
                // it looks for the block that holds the anchor.
                std::vector<std::uint32_t> word{o.fundamental_source_slot};
                word.insert(word.end(), adjoints.begin(), adjoints.end());
                word.push_back(o.antifundamental_source_slot);
                s.expected.push_back({0, std::move(word)});
            }
            s.open_string_count = row.open_string_count;
            // The first row with a given set of lines becomes the owner of that class; emplace
            // reports false for later rows with the same lines in whatever order. Only owners
            // collect closures under kContractedColorUnion, so a shared colour structure is not
            // counted once per sector.
            if (strategy == kContractedColorUnion)
                s.contracted_owner = classes.emplace(sorted_components(s.expected), s.id).second;
        }
        // The id and the trace word are copied out before s is moved into the map, since s must
        // not be read afterwards.
        const std::uint32_t id = s.id;
        std::optional<std::vector<std::uint32_t>> trace_word;
        if (sector_kind == LcSectorKind::SingleTrace) trace_word = s.expected.back().word;
        if (!out.sectors.emplace(id, std::move(s)).second)
            return fail_invalid_argument("prepared closure sector catalog contains a duplicate sector");
        // One rotated trace word names one sector: a second would be found
        // for the first's closures.
        if (trace_word && !out.v4_words.emplace(std::move(*trace_word), id).second)
            return fail_invalid_argument("prepared v4 closure sectors contain an ambiguous cyclic trace word");
    }
    return out;
}

// States where the ids of b sit within a. With a = (12,5) and b = (5,12) the result is (1,0); with
// b equal to a it is (0,1). Two equal ids in a are refused because a position would then be
// ambiguous, so a closure of a current with itself does not get through.
Result<std::pair<std::uint32_t, std::uint32_t>> derive_parent_permutation(std::string_view label,
                                                                          std::pair<std::uint32_t, std::uint32_t> a,
                                                                          std::pair<std::uint32_t, std::uint32_t> b) {
    if (a.first == a.second)
        return fail_invalid_argument(fmt::format("{} cannot derive a permutation from duplicate parent IDs", label));
    const auto position = [&](std::uint32_t v) -> Result<std::uint32_t> {
        if (v == a.first) return 0u;
        if (v == a.second) return 1u;
        return fail_invalid_argument(fmt::format("{} references a foreign parent ID", label));
    };
    const std::uint32_t p0 = CORVESTA_TRY(position(b.first));
    const std::uint32_t p1 = CORVESTA_TRY(position(b.second));
    if (p0 == p1) return fail_invalid_argument(fmt::format("{} is not a permutation", label));
    return std::pair(p0, p1);
}

// Joins the source assignments of the two parents into one list with a single entry per external
// slot. kAllFlowUnion returns an empty list, and code that reads ancestries treats empty as having
// no resolved helicity.
Result<Ancestry> merge_closure_ancestry(const RecurrenceHelicityIdentity& first,
                                        const RecurrenceHelicityIdentity& second, std::uint32_t slots) {
    if (first.strategy != second.strategy)
        return fail_invalid_argument("closure parents use incompatible recurrence helicity strategies");
    if (first.strategy == kAllFlowUnion) return Ancestry{};
    Ancestry out = first.ancestry;
    out.insert(out.end(), second.ancestry.begin(), second.ancestry.end());
    std::sort(out.begin(), out.end());
    const bool replay = first.strategy == kTopologyReplay;
    if (out.size() != slots)
        return fail_invalid_argument(replay ? "topology-replay closure ancestry does not cover every external source"
                                            : "contracted-color closure ancestry does not cover every external source");
    // Once the list is sorted and has the right length, entry i must be slot i. For three slots,
    // {(1,0)} and {(0,1),(2,0)} merge to slots 0,1,2 and pass. Slots 0,1,1 also have length three
    // but fail at position 2, so one test finds both gaps and overlaps.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i].first != i)
            return fail_invalid_argument(replay ? "topology-replay closure ancestry is incomplete or overlapping"
                                                : "contracted-color closure ancestry is incomplete or overlapping");
    return out;
}

// Open lines match in whatever order they come, other kinds only in the same order.
// construct_amplitude_closures applies the same rule by lookup, through by_components and
// by_sorted_components, so a change to one has to be made in the other.
Result<bool> closed_components_match_sector(std::uint32_t strategy, std::span<const ClosedComponent> c,
                                            const PreparedPhysicalLcSector& sector) {
    if (CORVESTA_TRY(decode_lc_sector_kind(sector.kind)) != LcSectorKind::OpenLines)
        return std::equal(c.begin(), c.end(), sector.expected.begin(), sector.expected.end());
    if (c.size() != sector.expected.size()) return false;
    std::vector<bool> taken(sector.expected.size(), false);
    for (const ClosedComponent& component : c) {
        bool found = false;
        // A matched line is marked as taken, so two equal components need two equal expected
        // lines. The search stops at the first free match, which is enough because equal lines are
        // interchangeable.
        for (std::size_t i = 0; i < taken.size() && !found; ++i)
            if (!taken[i] && sector.expected[i] == component) taken[i] = found = true;
        if (!found) return false;
    }
    // Even with matching lines, a sector that does not own its colour class gets no closures under
    // kContractedColorUnion; the owner collects them for the class.
    return !(strategy == kContractedColorUnion && !sector.contracted_owner);
}

// Maps each requested sector to the one that holds its closures. Sectors own themselves except for
// open lines under kContractedColorUnion, where the lowest requested id of a class owns the rest,
// because the set is walked in ascending order.
Result<std::map<std::uint32_t, std::uint32_t>> classify_contracted_closure_sectors(
    std::uint32_t strategy, const std::map<std::uint32_t, PreparedPhysicalLcSector>& sectors,
    const std::set<std::uint32_t>& sector_set) {
    std::map<std::uint32_t, std::uint32_t> owners;
    if (sector_set.empty()) return owners;
    if (sectors.empty()) return fail_invalid_argument("prepared closure sector is absent");
    std::map<std::vector<ClosedComponent>, std::uint32_t> classes;
    for (std::uint32_t s : sector_set) {
        const auto it = sectors.find(s);
        if (it == sectors.end()) return fail_invalid_argument("prepared closure sector is absent");
        std::uint32_t owner = s;
        if (strategy == kContractedColorUnion) {
            const PreparedPhysicalLcSector& p = it->second;
            if (CORVESTA_TRY(decode_lc_sector_kind(p.kind)) == LcSectorKind::OpenLines) {
                const auto [c, fresh] = classes.emplace(sorted_components(p.expected), s);
                owner = c->second;
                // Ownership was already settled over the whole process, and the answer for this
                // set has to agree. If sectors 2 and 5 share their lines, 2 is the prepared owner;
                // a set with only 5 would make 5 the owner here and fails. A lane must therefore
                // include the owner of each class it touches.
                if ((owner == s) != p.contracted_owner)
                    return fail_invalid_argument("contracted closure-sector owner classification is inconsistent");
            }
        }
        owners.emplace(s, owner);
    }
    return owners;
}

// The last gate before closures leave the search. A key outside the domain can come from a
// reflection handed to a wrong sector, so the whole map is checked and not just the sectors that
// were walked.
Result<LaneClosureResult> check_closure_result_sector_domain(ClosureMap closures, const std::set<std::uint32_t>& domain,
                                                             std::map<std::uint32_t, std::uint32_t> owners) {
    for (const auto& [key, group] : closures)
        if (!domain.contains(key.sector))
            return fail_invalid_argument("closure result lies outside its exhaustive physical-sector domain");
    std::set<std::uint32_t> keys;
    for (const auto& [s, o] : owners) keys.insert(s);
    if (keys != domain) return fail_invalid_argument("closure result has an invalid physical-sector owner domain");
    // An owner must lie in the domain, must not have a larger id than its sector and must own
    // itself, which rules out chains. {2 to 2, 5 to 2} passes; {2 to 2, 3 to 2, 5 to 3} fails at 5
    // because 3 is not its own owner.
    for (const auto& [s, o] : owners) {
        const auto self = owners.find(o);
        if (!domain.contains(o) || o > s || self == owners.end() || self->second != o)
            return fail_invalid_argument("closure result has an invalid physical-sector owner domain");
    }
    LaneClosureResult out;
    out.closures = std::move(closures);
    out.visited = domain;
    out.owners.assign(owners.begin(), owners.end());
    return out;
}

// Works in three stages: index the admitted currents by support, gather the attempts once per pair
// of support words, then let each sector take the attempts that fit it. Checks that need the
// complete map follow the sector loop, because reflections write into other sectors. The currents,
// colours and catalogue behind the inputs must stay unchanged during the call, since attempts
// point into the catalogue and refer to currents by index.
Result<LaneClosureResult> construct_amplitude_closures(const ClosureSearchInputs& in,
                                                       const std::set<std::uint32_t>& lane_sectors,
                                                       std::span<const StageConstructionDiagnostics> stages) {
    const FermionPairingColumnarInput* pairing = in.process->fermion_pairing ? &*in.process->fermion_pairing : nullptr;
    const auto n = static_cast<std::uint32_t>(in.process->external_legs.size());
    RecurrenceConstructionTelemetry* tel = in.telemetry;
    // The support index over the selected currents.
    std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> support_index;
    std::vector<std::uint32_t> selected;
    for (std::size_t id = 0; id < in.currents.size(); ++id) {
        if (!fits_u32(id)) return fail_invalid_argument("closure current ID exceeds u32");
        // With a limited selection, ids below limit and ids in the half-open window from start to
        // end are admitted. Limit 4 with window 10 to 12 admits 0 to 3, 10 and 11. Skipped
        // currents are absent from the index and so cannot become a parent.
        const bool admitted =
            !in.selection.limited || id < in.selection.limit || (id >= in.selection.start && id < in.selection.end);
        if (!admitted) continue;
        support_index[in.currents[id].key.support].push_back(static_cast<std::uint32_t>(id));
        selected.push_back(static_cast<std::uint32_t>(id));
    }
    ClosureMap closures;
    if (!lane_sectors.empty() && in.sectors->sectors.empty())
        return fail_invalid_argument("prepared closure sector is absent");
    const auto* catalog = in.catalog;
    // What a colour witness makes of an (anchor, complement) pair does not
    // depend on the sector being closed: it is worked out once per pair of
    // support words, and each sector then visits only the attempts whose
    // closed components it has.  Attempts keep their order, so the terms
    // reach the closures in the same order as a walk of every pair per
    // sector would add them.
    struct Attempt {
        // first and second are the currents at inputs 0 and 1 of the closure, whichever of them is
        // the anchor. evaluation holds the same two ids in the order of evaluation.
        std::uint32_t first = 0, second = 0;
        const PreparedClosure* closure = nullptr;
        const ClosureBinding* binding = nullptr;
        const ClosureColorWitness* witness = nullptr;
        std::uint32_t rules = 0;  // into `rule_lists`
        std::optional<std::uint32_t> certificate;
        std::pair<std::uint32_t, std::uint32_t> evaluation, evaluator;
        // Holds the product that does not depend on the colour witness; the witness's own exact
        // factor is multiplied in when the term is built.
        ExactComplexRational factor;
        std::uint32_t components = 0;  // into `component_lists`
    };
    // Attempts refer to rule and component lists by position, so a list shared by many attempts is
    // stored once. by_sorted_components gives positions in component_lists, and the list found
    // there is in turn the key into by_components, so a lookup for open lines takes two steps.
    struct SupportPairAttempts {
        std::vector<Attempt> attempts;
        std::vector<std::vector<std::uint32_t>> rule_lists;
        std::vector<std::vector<ClosedComponent>> component_lists;
        std::map<std::vector<ClosedComponent>, std::vector<std::uint32_t>> by_components;  // attempt positions
        std::map<std::vector<ClosedComponent>, std::vector<std::uint32_t>> by_sorted_components;  // component lists
        std::vector<std::uint32_t> anchors, complements;
        std::uint64_t candidate_total = 0;  // per sector: closure candidates of the state pairs
        std::optional<CorvestaError> error;  // what stopped the walk after `attempts`
    };
    // Keyed by both support words. Sectors with the same closure slot have the same anchor and
    // complement words, so they share one walk.
    std::map<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>, SupportPairAttempts> walked;
    auto walk = [&](const PreparedPhysicalLcSector& sector, SupportPairAttempts& out) -> Status {
        // Among currents with the anchor support, only those with non_source zero can be anchors;
        // complements are taken without that test. If either word is absent from the index, its
        // list stays empty and the walk yields no attempts.
        if (const auto a = support_index.find(sector.anchor_word); a != support_index.end())
            for (std::uint32_t id : a->second)
                if (in.currents[id].key.non_source == 0) out.anchors.push_back(id);
        if (const auto c = support_index.find(sector.complement_word); c != support_index.end())
            out.complements = c->second;
        std::map<std::vector<ClosedComponent>, std::uint32_t> component_ids;
        auto body = [&]() -> Status {
            for (std::uint32_t a : out.anchors)
                for (std::uint32_t c : out.complements) {
                    const std::uint32_t sa = in.currents[a].key.current_state, sc = in.currents[c].key.current_state;
                    // The key has the smaller state first, so one lookup finds a closure whichever
                    // of its inputs the anchor is. orient_closure_inputs then restores the order
                    // for each candidate.
                    const auto candidates = catalog->closures.find({std::min(sa, sc), std::max(sa, sc)});
                    if (candidates == catalog->closures.end()) continue;
                    const std::uint64_t k = candidates->second.size();
                    const auto candidate_total = checked_add<std::uint64_t>(out.candidate_total, k);
                    if (!candidate_total) return fail_invalid_argument("closure-attempt count exceeds usize");
                    // Counts candidates by state pair alone, before bindings, shapes and colours
                    // thin them out, so it can exceed the number of attempts or stay positive when
                    // there are none.
                    out.candidate_total = *candidate_total;
                    for (const PreparedClosure& p : candidates->second) {
                        const auto [first, second] = CORVESTA_TRY(orient_closure_inputs(p, a, sa, c, sc));
                        const RecurrenceCurrent& f = in.currents[first];
                        const RecurrenceCurrent& g = in.currents[second];
                        std::vector<std::uint32_t> rules =
                            CORVESTA_TRY(prove_closure_fermion_pairing(in.currents, first, second, pairing));
                        const std::optional<std::uint32_t> certificate =
                            CORVESTA_TRY(select_closure_pairing_certificate(rules, pairing));
                        // The number is taken before the push, so it is the position of the list
                        // just added. The bindings and witnesses of this candidate all refer to
                        // that one list.
                        const auto rules_id = static_cast<std::uint32_t>(out.rule_lists.size());
                        out.rule_lists.push_back(std::move(rules));
                        for (const ClosureBinding& b : p.bindings) {
                            if (!closure_binding_applies(b, f.key, g.key)) continue;
                            const ExactComplexRational coupling = CORVESTA_TRY(check_closure_binding_coupling(b));
                            std::pair<std::uint32_t, std::uint32_t> evaluation =
                                p.canonical_input_order[0] == 0 ? std::pair(first, second) : std::pair(second, first);
                            ExactComplexRational exchange = ExactComplexRational::one();
                            // If the template gives an exchange factor, the pair is put in
                            // ascending order and the factor pays for the swap: (9,4) with factor
                            // -1 becomes (4,9) with -1. The group key contains this pair, so both
                            // orders land in one group. Without such a factor the order stays as
                            // the template demands.
                            if (evaluation.first > evaluation.second && p.input_exchange_factor) {
                                std::swap(evaluation.first, evaluation.second);
                                exchange = *p.input_exchange_factor;
                            }
                            // Records how the evaluation order reads the two inputs. With inputs
                            // (9,4) and evaluation (4,9) the result is (1,0).
                            const auto evaluator = CORVESTA_TRY(
                                derive_parent_permutation("closure evaluator order", {first, second}, evaluation));
                            // The sign is taken for the inputs in closure order, not evaluation
                            // order; a swap made above is already covered by the exchange factor.
                            const ExactComplexRational sign = CORVESTA_TRY(external_fermion_ordering_sign(
                                in.ordering_states, f.key.current_state, g.key.current_state, f.key.support,
                                g.key.support, *in.ordering_flags));
                            ExactComplexRational factor = ExactComplexRational::one();
                            for (const ExactComplexRational* m : std::initializer_list<const ExactComplexRational*>{
                                     &p.exact_factor, &exchange, &p.color_factor, &coupling, &sign})
                                factor = CORVESTA_TRY(ExactComplexRational::checked_mul(factor, *m));
                            // The test stands after the coupling, sign and product, so a faulty
                            // binding is reported even where the closure has no colour witness.
                            if (p.witnesses.empty()) continue;
                            if (f.key.color_state >= in.colors.size())
                                return fail_invalid_argument("closure left color state disappeared");
                            if (g.key.color_state >= in.colors.size())
                                return fail_invalid_argument("closure right color state disappeared");
                            const std::uint32_t left_shape = catalog->states[f.key.current_state].shape;
                            const std::uint32_t right_shape = catalog->states[g.key.current_state].shape;
                            for (const ClosureColorWitness& w : p.witnesses) {
                                // A witness is made for one pair of colour shapes, in input order,
                                // and is passed over for parents of other shapes before its colour
                                // work starts.
                                if (w.left_shape != left_shape || w.right_shape != right_shape) continue;
                                std::vector<ClosedComponent> z = to_closed(CORVESTA_TRY(w.witness.closed_components(
                                    in.colors[f.key.color_state], in.colors[g.key.color_state])));
                                // Equal component lists share one number. The candidate number is
                                // the present length of component_lists, which is right only
                                // because a fresh list is appended below before another one can be
                                // looked up.
                                auto [found, fresh] = component_ids.try_emplace(
                                    z, static_cast<std::uint32_t>(out.component_lists.size()));
                                if (fresh) {
                                    out.by_sorted_components[sorted_components(z)].push_back(found->second);
                                    out.component_lists.push_back(z);
                                }
                                if (!fits_u32_id(out.attempts.size()))
                                    return fail_invalid_argument("closure-attempt count exceeds usize");
                                // Stores the position the attempt is about to get, so it must come
                                // before the push. The list is moved into the map here, after its
                                // other uses, and must not be read afterwards.
                                out.by_components[std::move(z)].push_back(
                                    static_cast<std::uint32_t>(out.attempts.size()));
                                out.attempts.push_back({first, second, &p, &b, &w, rules_id, certificate, evaluation,
                                                        evaluator, factor, found->second});
                            }
                        }
                    }
                }
            return {};
        };
        // The error is kept beside the attempts gathered so far and is not returned yet. Each
        // sector first processes those attempts, so that a failure in an earlier attempt is
        // reported before the one that ended the walk.
        if (Status status = body(); !status) out.error = status.error();
        return {};
    };
    for (std::uint32_t s : lane_sectors) {
        // The size before this sector's turn; comparing it at the end tells whether the sector
        // added new groups.
        const std::size_t g0 = closures.size();
        const auto found = in.sectors->sectors.find(s);
        if (found == in.sectors->sectors.end()) return fail_invalid_argument("prepared closure sector is absent");
        const PreparedPhysicalLcSector& sector = found->second;
        auto [slot, fresh] = walked.try_emplace({sector.anchor_word, sector.complement_word});
        SupportPairAttempts& pairs = slot->second;
        // Only the first sector with these words pays for the walk. Later ones find the stored
        // attempts, including an error that ended the walk early.
        if (fresh) CORVESTA_TRY(walk(sector, pairs));
        const std::vector<std::uint32_t>& anchors = pairs.anchors;
        const std::vector<std::uint32_t>& complements = pairs.complements;
        if (tel) {
            CORVESTA_TRY(count(tel, kClosureSupportLookupCount, 2, "telemetry closure-support lookup count"));
            // The theoretical figure is anchors times complements times templates: 2 anchors, 3
            // complements and 10 templates give 60. It is worked out only with telemetry attached,
            // so an overflow here cannot stop a run without it.
            const std::uint64_t ac = anchors.size(), cc = complements.size(), tc = catalog->closure_template_count;
            const auto pairs_of_words = checked_mul(ac, cc);
            if (!pairs_of_words) return fail_invalid_argument("theoretical closure-candidate count exceeds usize");
            const auto theoretical = checked_mul(*pairs_of_words, tc);
            if (!theoretical) return fail_invalid_argument("theoretical closure-candidate count exceeds usize");
            CORVESTA_TRY(count(tel, kClosureCandidateTheoreticalCount, *theoretical,
                               "telemetry theoretical closure-candidate count"));
        }
        // Both counters get the same number, because candidates are looked up by their state pair
        // and so match in state from the start.
        CORVESTA_TRY(count(tel, kClosureCandidateCount, pairs.candidate_total, "telemetry closure-candidate count"));
        CORVESTA_TRY(count(tel, kClosureStateMatchCount, pairs.candidate_total, "telemetry closure-state-match count"));
        const std::uint64_t attempts = pairs.candidate_total;
        // The attempts whose closed components are the sector's, in order.
        std::vector<std::uint32_t> matching;
        // An unknown kind matters only once some attempt would be matched.
        const Result<LcSectorKind> sector_kind = decode_lc_sector_kind(sector.kind);
        if (!sector_kind) {
            if (!pairs.attempts.empty()) return fail(sector_kind.error());
        } else if (*sector_kind != LcSectorKind::OpenLines) {
            if (const auto m = pairs.by_components.find(sector.expected); m != pairs.by_components.end())
                matching = m->second;
        } else if (!(in.strategy == kContractedColorUnion && !sector.contracted_owner)) {
            // Closures may list the same lines in several orders, each with its own component
            // list. The sorted spelling finds these lists, and the attempts of each are joined
            // together.
            if (const auto m = pairs.by_sorted_components.find(sorted_components(sector.expected));
                m != pairs.by_sorted_components.end())
                for (std::uint32_t list : m->second) {
                    const auto& positions = pairs.by_components.at(pairs.component_lists[list]);
                    matching.insert(matching.end(), positions.begin(), positions.end());
                }
            // Joining list by list breaks the order of the walk: positions {0,3} and {1,2} arrive
            // as 0,3,1,2. Sorting restores 0,1,2,3, so terms are added in the order in which they
            // were found.
            std::sort(matching.begin(), matching.end());
        }
        CORVESTA_TRY(
            count(tel, kClosureColorAttemptCount, pairs.attempts.size(), "telemetry closure-color-attempt count"));
        // The term of one attempt in this sector's closures, before any
        // reflection.
        auto closure_term = [&](const Attempt& at) -> Result<std::pair<ClosureGroupKey, ClosureTerm>> {
            // Builds what depends on the sector or on the single witness: the group key, the last
            // factor and the term number. Terms from the mirror path use the same steps, so both
            // kinds get equal keys for equal parents.
            const PreparedClosure& p = *at.closure;
            const ClosureBinding& b = *at.binding;
            const ClosureColorWitness& w = *at.witness;
            const RecurrenceCurrent& f = in.currents[at.first];
            const RecurrenceCurrent& g = in.currents[at.second];
            if (w.parent_permutation > 1)
                return fail_invalid_argument(
                    fmt::format("closure color witness has invalid parent permutation {}", w.parent_permutation));
            // The witness stores its order of parents as 0 for as given and 1 for swapped; the
            // pair form spells out the position of each parent.
            const std::pair<std::uint32_t, std::uint32_t> witness_permutation =
                w.parent_permutation == 0 ? std::pair(0u, 1u) : std::pair(1u, 0u);
            // The term number is the closure's base plus the offset of the witness, so base 100
            // and offset 3 give 103. The sum is formed in 64 bits and then checked, because a
            // value cut down to 32 bits could name another term.
            const auto witness_term = checked_add<std::uint64_t>(p.witness_term_base, w.term_offset);
            if (!witness_term) return fail_invalid_argument("closure color-witness term ID overflows");
            const std::uint64_t term_id = *witness_term;
            if (!fits_u32(term_id)) return fail_invalid_argument("closure color-witness term ID exceeds u32");
            // Attempts that agree in sector, ancestry, template, quantum flow and evaluation pair
            // fall into one group, where their factors are summed; those that differ only in
            // colour witness or coupling meet there.
            ClosureGroupKey key{s,
                                CORVESTA_TRY(merge_closure_ancestry(f.key.helicity, g.key.helicity, n)),
                                p.template_id,
                                b.quantum_flow,
                                {at.evaluation.first, at.evaluation.second}};
            ClosureTerm term;
            term.factor = CORVESTA_TRY(ExactComplexRational::checked_mul(at.factor, w.witness.exact_factor()));
            term.closure_semantic_digest = p.semantic_digest;
            term.witness_digest = w.digest;
            term.realized_pairing_rules = pairs.rule_lists[at.rules];
            term.builder_parents = {at.first, at.second};
            term.witness_permutation = witness_permutation;
            term.evaluator_permutation = at.evaluator;
            term.term_id = static_cast<std::uint32_t>(term_id);
            return std::pair(std::move(key), std::move(term));
        };
        for (std::uint32_t position : matching) {
            const Attempt& at = pairs.attempts[position];
            auto [key, term] = CORVESTA_TRY(closure_term(at));
            const std::vector<ClosedComponent>& z = pairs.component_lists[at.components];
            const Lineage lineage =
                CORVESTA_TRY(check_closure_reflection_lineage(in, at.first, at.second, z, sector, lane_sectors));
            // The traversal proof and the certificate are put on the term before add_closure_term,
            // because that call copies the term for a reflected sector and later changes would not
            // reach the copy.
            term.three_line = CORVESTA_TRY(construct_three_line_closures(z, sector, *in.process, at.certificate));
            if (lineage.outcome != LineageOutcome::None) term.reflection_certificate = lineage.certificate;
            CORVESTA_TRY(add_closure_term(closures, key, term, lineage));
        }
        // Where the sector's complement was folded into its mirror image and
        // no sector of the lane closes that mirror's trace, the closures that
        // read the canonical member close the mirror trace and reach this
        // sector through no other road: it reads them itself, at the proven
        // phase, as the mirror sector would have handed them over.
        const bool single_trace = sector_kind && *sector_kind == LcSectorKind::SingleTrace;
        if (const auto mirror = single_trace ? CORVESTA_TRY(unowned_mirror_trace(in, sector, lane_sectors))
                                             : std::optional<std::vector<ClosedComponent>>())
            if (const auto m = pairs.by_components.find(*mirror); m != pairs.by_components.end())
                for (std::uint32_t position : m->second) {
                    const Attempt& at = pairs.attempts[position];
                    // A closure of the mirror trace counts only if one of its parents is a folded
                    // member and the permutation leads to this sector's ring. Other closures of
                    // that trace belong elsewhere and are skipped without an error.
                    const auto cert = CORVESTA_TRY(mirror_closure_reflection(
                        in, at.first, at.second, pairs.component_lists[at.components], sector));
                    if (!cert) continue;
                    auto [key, term] = CORVESTA_TRY(closure_term(at));
                    // The phase is applied once, here. The term goes only to this sector and is
                    // not passed through add_closure_term with a lineage, so it is not handed on
                    // again. three_line stays empty, which suits a sector that is a single trace.
                    term.factor =
                        CORVESTA_TRY(ExactComplexRational::checked_mul(term.factor, (*cert)->canonical_phase));
                    term.reflection_certificate = (*cert)->id;
                    ClosureGroup& group = closures[key];
                    CORVESTA_TRY(ExactComplexRational::checked_add_assign(group.sum, term.factor));
                    group.terms.push_back(std::move(term));
                }
        // Reports the error that ended the walk, once the attempts before it have been processed
        // for this sector.
        if (pairs.error) return fail(*pairs.error);
        // Only topology replay demands a result from each sector at this point. Under
        // kAllFlowUnion a later sector may still hand over a reflection, so that test waits until
        // the loop is done; under kContractedColorUnion a sector that is not an owner has no
        // closures of its own.
        if (closures.size() == g0 && in.strategy == kTopologyReplay) {
            // Walks the pairs again purely for the message and gathers the colour structures that
            // were reached. The second walk costs nothing in a run that succeeds.
            std::set<std::vector<ClosedComponent>> reached;
            for (std::uint32_t a : anchors)
                for (std::uint32_t c : complements) {
                    const std::uint32_t sa = in.currents[a].key.current_state, sc = in.currents[c].key.current_state;
                    const auto candidates = catalog->closures.find({std::min(sa, sc), std::max(sa, sc)});
                    if (candidates == catalog->closures.end()) continue;
                    for (const PreparedClosure& p : candidates->second) {
                        const auto [first, second] = CORVESTA_TRY(orient_closure_inputs(p, a, sa, c, sc));
                        const RecurrenceCurrent& f = in.currents[first];
                        const RecurrenceCurrent& g = in.currents[second];
                        if (std::none_of(p.bindings.begin(), p.bindings.end(), [&](const ClosureBinding& b) {
                                return closure_binding_applies(b, f.key, g.key);
                            }))
                            continue;
                        if (f.key.color_state >= in.colors.size())
                            return fail_invalid_argument("closure left color state disappeared");
                        if (g.key.color_state >= in.colors.size())
                            return fail_invalid_argument("closure right color state disappeared");
                        for (const ClosureColorWitness& w : p.witnesses)
                            if (w.left_shape == catalog->states[f.key.current_state].shape &&
                                w.right_shape == catalog->states[g.key.current_state].shape)
                                reached.insert(to_closed(CORVESTA_TRY(w.witness.closed_components(
                                    in.colors[f.key.color_state], in.colors[g.key.color_state]))));
                    }
                }
            return fail_invalid_argument(
                no_closure_message(in, sector, anchors, complements, attempts, stages, reached, selected));
        }
    }
    if (in.strategy == kAllFlowUnion) {
        // Looks at the sectors present in the finished map, so closures that arrived by reflection
        // count as well as those a sector found itself.
        std::set<std::uint32_t> closed;
        for (const auto& entry : closures) closed.insert(entry.first.sector);
        for (std::uint32_t s : lane_sectors)
            if (!closed.contains(s))
                return fail_invalid_argument(fmt::format(
                    "recurrence builder found no exact closure for physical LC sector {} after bulk all-flow closure routing",
                    s));
    }
    CORVESTA_TRY(check_closure_destinations(closures, pairing, *in.sectors));
    if (tel) {
        CORVESTA_TRY(count(tel, kClosureGroupCount, closures.size(), "telemetry closure-group count"));
        std::uint64_t terms = 0;
        for (const auto& [key, group] : closures) {
            const auto next = checked_add<std::uint64_t>(terms, group.terms.size());
            if (!next) return fail_invalid_argument("closure proof-contribution count exceeds usize");
            terms = *next;
        }
        CORVESTA_TRY(count(tel, kClosureProofContributionCount, terms, "telemetry closure-proof-contribution count"));
    }
    // Owners are derived before the closures are moved, and the domain check then receives both,
    // so the map returned has passed each test on it.
    auto owners = CORVESTA_TRY(classify_contracted_closure_sectors(in.strategy, in.sectors->sectors, lane_sectors));
    return check_closure_result_sector_domain(std::move(closures), lane_sectors, std::move(owners));
}

// Proves in which order a closure joins the three lines of its sector, compared with the order in
// the sector word. Take lines {0,1}, {2,3}, {4,5}, anchor slot 5 and that same sector word:
// reference order is 0,1,2. A closure listing the blocks as 1,0,2 is then the partner traversal,
// with source order 2,3,0,1,4,5. Sectors of another kind or number of lines get an empty result,
// not an error.
Result<std::optional<std::pair<ThreeLineTraversalFields, Sha256Digest>>> construct_three_line_closures(
    std::span<const ClosedComponent> blocks, const PreparedPhysicalLcSector& sector,
    const RecurrenceBuilderTables& process, std::optional<std::uint32_t> rule) {
    using None = std::optional<std::pair<ThreeLineTraversalFields, Sha256Digest>>;
    if (CORVESTA_TRY(decode_lc_sector_kind(sector.kind)) != LcSectorKind::OpenLines || sector.open_string_count != 3)
        return None();
    if (!rule) return fail_invalid_argument("three-line traversal lacks a physical fermion pairing rule");
    const auto& lines = sector.expected;
    if (blocks.size() != 3 || lines.size() != 3)
        return fail_invalid_argument("three-line closure does not contain exactly three complete line blocks");
    const auto word =
        CORVESTA_TRY(process_sequence(process, sector.construction_word_sequence, "three-line sector word"));
    // The sector word as an unambiguous concatenation of its three blocks.
    std::vector<std::uint32_t> reference;
    std::vector<bool> used(3, false);
    std::uint64_t offset = 0;
    // Splits the sector word from left to right. At each step exactly one unused line must fit at
    // the offset; with two, the order of blocks would depend on a choice, and with none the word
    // holds something foreign. A used line is not tried again, so the loop takes three successful
    // steps at most.
    while (offset < word.size()) {
        std::vector<std::uint32_t> candidates;
        for (std::uint32_t b = 0; b < 3; ++b) {
            const auto& w = lines[b].word;
            // The length is compared with what is left of the word before the contents, so
            // std::equal does not read past its end. The subtraction cannot wrap, because offset
            // is below the word size inside the loop.
            if (used[b] || w.size() > word.size() - offset) continue;
            if (std::equal(w.begin(), w.end(), word.begin() + static_cast<std::ptrdiff_t>(offset)))
                candidates.push_back(b);
        }
        if (candidates.size() != 1)
            return fail_invalid_argument(
                "three-line sector word is not an unambiguous concatenation of its line blocks");
        reference.push_back(candidates[0]);
        used[candidates[0]] = true;
        // An empty line would fit at every offset without moving on, so its place in the order
        // would mean nothing.
        if (lines[candidates[0]].word.empty())
            return fail_invalid_argument(
                "three-line sector word is not an unambiguous concatenation of its line blocks");
        offset += lines[candidates[0]].word.size();
    }
    if (word.empty() || reference.size() != 3)
        return fail_invalid_argument("three-line sector word does not cover exactly three line blocks");
    std::vector<std::uint32_t> witness;
    std::vector<bool> taken(3, false);
    // Translates the closed components into line numbers, in the order the closure lists them.
    // taken makes each line serve once, so three blocks against three lines give a true
    // permutation.
    for (const ClosedComponent& block : blocks) {
        bool found = false;
        for (std::uint32_t b = 0; b < 3 && !found; ++b)
            if (!taken[b] && lines[b] == block) {
                taken[b] = found = true;
                witness.push_back(b);
            }
        if (!found) return fail_invalid_argument("three-line closure contains a foreign line block");
    }
    std::vector<std::uint32_t> sinks;
    // The anchor slot must be the last slot of exactly one line; that line becomes the sink.
    for (std::uint32_t b = 0; b < 3; ++b)
        if (!lines[b].word.empty() && lines[b].word.back() == sector.closure_anchor_slot) sinks.push_back(b);
    if (sinks.size() != 1)
        return fail_invalid_argument("three-line closure anchor does not identify exactly one line block");
    const std::uint32_t sink = sinks[0];
    const auto rotate = [&](std::vector<std::uint32_t>& order) -> Status {
        const auto it = std::find(order.begin(), order.end(), sink);
        if (it == order.end()) return fail_invalid_argument("three-line closure traversal omits its anchor block");
        // Turns a cyclic order so that the sink comes last: {1,2,0} with sink 2 becomes {0,1,2}.
        // If the sink is last already, the rotation starts at the end and changes nothing.
        std::rotate(order.begin(), it + 1, order.end());
        return {};
    };
    CORVESTA_TRY(rotate(reference));
    CORVESTA_TRY(rotate(witness));
    ThreeLineTraversalFields f;
    f.sector = sector.id;
    // With the sink last in both orders, the two other blocks can only agree or be exchanged.
    // Equal orders are Direct and exchanged ones Partner, so both rotations have to happen before
    // this comparison.
    if (reference == witness) {
        f.kind = ThreeLineTraversalKind::Direct;
    } else {
        std::vector<std::uint32_t> partner = reference;
        std::swap(partner[0], partner[1]);
        if (partner != witness)
            return fail_invalid_argument(
                "three-line closure traversal is neither the direct nor partner cyclic obligation");
        f.kind = ThreeLineTraversalKind::Partner;
    }
    f.sink_block = sink;
    f.reference_block_order = reference;
    f.witness_block_order = witness;
    // Entry i tells where the witness's block i stands in the reference. Reference 0,1,2 and
    // witness 1,0,2 give 1,0,2.
    for (std::uint32_t b : witness) {
        const auto it = std::find(reference.begin(), reference.end(), b);
        if (it == reference.end()) return fail_invalid_argument("three-line witness references a foreign block");
        const auto position = narrow_u32(static_cast<std::uint64_t>(it - reference.begin()));
        if (!position) return fail_invalid_argument("three-line block permutation exceeds u32");
        f.block_permutation.push_back(*position);
    }
    for (std::uint32_t b : reference)
        f.reference_source_order.insert(f.reference_source_order.end(), lines[b].word.begin(), lines[b].word.end());
    for (std::uint32_t b : witness)
        f.witness_source_order.insert(f.witness_source_order.end(), lines[b].word.begin(), lines[b].word.end());
    // The same map at the level of single slots. With reference slots 0,1,2,3,4,5 and witness
    // slots 2,3,0,1,4,5, the positions are 2,3,0,1,4,5.
    for (std::uint32_t slot : f.witness_source_order) {
        const auto it = std::find(f.reference_source_order.begin(), f.reference_source_order.end(), slot);
        if (it == f.reference_source_order.end())
            return fail_invalid_argument("three-line witness references a foreign source");
        const auto position = narrow_u32(static_cast<std::uint64_t>(it - f.reference_source_order.begin()));
        if (!position) return fail_invalid_argument("three-line source permutation exceeds u32");
        f.source_position_permutation.push_back(*position);
    }
    f.closure_anchor_source_slot = sector.closure_anchor_slot;
    f.pairing_rule = *rule;
    // The digest is taken when the fields are complete and before they are moved away. A field set
    // after this point would not be covered by it.
    const Sha256Digest digest = CORVESTA_TRY(three_line_traversal_digest(f));
    return None(std::pair(std::move(f), digest));
}

// Translates the chosen source states into public helicities, one per external leg in slot order.
// The length must equal the number of legs, so an empty ancestry fails for a process with legs;
// callers test for that first.
Result<std::vector<std::int32_t>> resolve_ancestry_public_helicities(const RecurrenceBuilderTables& process,
                                                                     const Ancestry& ancestry) {
    if (ancestry.size() != process.external_legs.size())
        return fail_invalid_argument("resolved helicity does not cover every external source slot");
    std::vector<std::int32_t> out;
    for (std::size_t k = 0; k < ancestry.size(); ++k) {
        const auto [slot, index] = ancestry[k];
        if (slot != k) return fail_invalid_argument("resolved-helicity source-state ancestry is not canonical");
        const BuilderExternalLegRow& leg = process.external_legs[slot];
        if (index >= leg.source_state_count)
            return fail_invalid_argument(
                fmt::format("resolved helicity references absent state {} for source slot {}", index, slot));
        // The state row is the start of the leg's block plus the index: start 6 and index 1 give
        // row 7. The row must then name the same slot and index, which catches blocks that overlap
        // or are out of order.
        const auto state_row = checked_add<std::uint64_t>(leg.source_state_start, index);
        if (!state_row) return fail_invalid_argument("resolved-helicity source-state index overflows");
        const std::uint64_t row = *state_row;
        if (row >= process.source_states.size())
            return fail_invalid_argument("resolved-helicity source state is absent");
        const BuilderSourceStateRow& state = process.source_states[row];
        if (state.source_slot != slot || state.state_index != index)
            return fail_invalid_argument("resolved-helicity source-state catalog is inconsistent");
        out.push_back(state.public_helicity);
    }
    return out;
}

// Applies up to two filters to a finished map. support drops groups with fewer than two helicities
// of either sign; equivalence keeps one member of each pair related by flipping all helicities.
// Groups with an empty ancestry have no resolved helicity and pass both. The map is taken by
// value, so the caller moves it in and receives what is left.
Result<ClosureMap> replay_global_helicity_flip_topology(std::uint32_t strategy, const RecurrenceBuilderTables& process,
                                                        std::span<const std::vector<std::uint32_t>> permutations,
                                                        ClosureMap closures, bool support, bool equivalence) {
    // The groups kept move into the new map as their nodes: copies of their
    // keys made beside the old map stayed behind as freed heap for the rest
    // of a big build.
    if (support) {
        ClosureMap kept;
        for (auto it = closures.begin(); it != closures.end();) {
            // The loop iterator steps on before the node is taken out, because extract invalidates
            // iterators to that node and the loop could not continue from it.
            const auto here = it++;
            const ClosureGroupKey& key = here->first;
            if (!key.ancestry.empty()) {
                const auto h = CORVESTA_TRY(resolve_ancestry_public_helicities(process, key.ancestry));
                int minus = 0, plus = 0;
                for (std::size_t s = 0; s < h.size(); ++s) {
                    // Helicities of initial legs count with reversed sign, so that all legs are
                    // measured in one sense. The value is widened before it is negated, since the
                    // lowest int32 has no positive counterpart in 32 bits.
                    const std::int64_t v = process.external_legs[s].is_initial ? -std::int64_t{h[s]} : h[s];
                    if (v != -1 && v != 1)
                        return fail_invalid_argument(
                            fmt::format("pure-massless-adjoint helicity proof received unsupported helicity {}", v));
                    (v < 0 ? minus : plus) += 1;
                }
                // Public helicities -1,-1,1,1 with the first two legs initial count as 1,1,1,1,
                // leaving no minus, so the group is dropped. With -1,1,-1,1 they count as
                // 1,-1,-1,1, two of each, and the group stays. Dropped groups remain in the old
                // map and vanish when it is replaced.
                if (minus < 2 || plus < 2) continue;
            }
            // Groups come out in key order, so the end of the new map is the right place for each
            // one and the hint saves a search.
            kept.insert(kept.end(), closures.extract(here));
        }
        closures = std::move(kept);
    }
    // kAllFlowUnion closures have empty ancestries from merge_closure_ancestry, so there are no
    // helicity assignments to pair; the map is returned after the support filter alone.
    if (!equivalence || strategy == kAllFlowUnion) return closures;
    const std::size_t slots = process.external_legs.size();
    // The sign at this slot decides which member of a pair is kept. Slot 0 serves except in
    // topology replay, where the slot must stay put under each permutation; otherwise replaying a
    // kept group could move another leg's helicity to the anchor and change the choice.
    std::uint32_t anchor = 0;
    if (strategy == kTopologyReplay) {
        if (slots == 0)
            return fail_invalid_argument("global-helicity-flip topology replay has no permutation-fixed source anchor");
        std::optional<std::uint32_t> fixed;
        // Takes the lowest slot that each permutation maps to itself. With {2,1,0,3} and
        // {3,1,2,0}, slot 0 moves and slot 1 stays in both, so slot 1 is the anchor. An empty list
        // of permutations gives slot 0.
        for (std::uint32_t s = 0; s < slots && !fixed; ++s)
            if (std::all_of(permutations.begin(), permutations.end(),
                            [&](const std::vector<std::uint32_t>& p) { return s < p.size() && p[s] == s; }))
                fixed = s;
        if (!fixed)
            return fail_invalid_argument("global-helicity-flip topology replay has no permutation-fixed source anchor");
        anchor = *fixed;
    }
    using Entry = std::pair<std::uint32_t, std::vector<std::int32_t>>;
    // Indexes destinations by sector and public helicities. Several groups may share an entry as
    // long as they have the same ancestry; two source assignments behind one entry would make the
    // partner of a group ambiguous.
    std::map<Entry, Ancestry> index;
    for (const auto& [key, group] : closures) {
        if (key.ancestry.empty()) continue;
        Entry e{key.sector, CORVESTA_TRY(resolve_ancestry_public_helicities(process, key.ancestry))};
        const auto [it, fresh] = index.emplace(e, key.ancestry);
        if (!fresh && it->second != key.ancestry)
            return fail_invalid_argument(
                "global-helicity-flip proof maps one public helicity to multiple source assignments");
    }
    std::set<Entry> representatives;
    for (const auto& [entry, ancestry] : index) {
        const auto& h = entry.second;
        // An assignment of zeros is its own flip, so it could not form a pair of two different
        // members.
        if (h.empty() || std::all_of(h.begin(), h.end(), [](std::int32_t v) { return v == 0; }))
            return fail_invalid_argument("global-helicity-flip proof encountered a fixed public-helicity assignment");
        Entry partner{entry.first, {}};
        // The partner has each helicity negated within the same sector: (-1,1,1,-1) pairs with
        // (1,-1,-1,1). With anchor 0 the first is kept. A destination without its partner is an
        // error, since dropping half the map is justified only if the other half is there.
        for (std::int32_t v : h) partner.second.push_back(-v);
        const auto p = index.find(partner);
        if (p == index.end()) {
            std::string list;
            for (std::size_t i = 0; i < h.size(); ++i) list += (i ? ", " : "") + std::to_string(h[i]);
            return fail_invalid_argument(fmt::format(
                "global-helicity-flip proof has no partner for sector {} helicity [{}]", entry.first, list));
        }
        if (anchor >= h.size()) return fail_invalid_argument("global-helicity-flip anchor is outside the public axis");
        if (h[anchor] == 0)
            return fail_invalid_argument("global-helicity-flip anchor has a self-conjugate public helicity");
        // Partners have opposite, nonzero signs at the anchor, so exactly one of the two is
        // recorded. They must also come from different source states, or the flip would not lead
        // to another assignment.
        if (h[anchor] < 0) {
            representatives.insert(entry);
            if (p->second == ancestry)
                return fail_invalid_argument("global-helicity-flip pair reuses one source-state assignment");
        }
    }
    // A last count that the pairing is complete: six indexed destinations must give three
    // representatives.
    if (2 * representatives.size() != index.size())
        return fail_invalid_argument(
            "global-helicity-flip proof does not partition closure destinations into two-cycles");
    ClosureMap kept;
    for (auto it = closures.begin(); it != closures.end();) {
        const auto here = it++;
        const ClosureGroupKey& key = here->first;
        // Keeps groups that have no ancestry or that belong to a representative. The sums of the
        // kept groups are left as they were; no factor for the dropped partners is applied here.
        if (!key.ancestry.empty() &&
            !representatives.contains(
                {key.sector, CORVESTA_TRY(resolve_ancestry_public_helicities(process, key.ancestry))}))
            continue;
        kept.insert(kept.end(), closures.extract(here));
    }
    return kept;
}

}  // namespace corvesta::recurrence
