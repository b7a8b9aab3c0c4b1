/*
 * Turns lowered contribution rows into comparable term vectors, obtains certificates that one
 * current is zero or a fixed factor times another, and then either folds the affected rows or
 * counts what folding would save. apply_relation_evidence is the entry point and drives the
 * helpers in the anonymous namespace. Term vectors are built from the original rows, so that step
 * has to finish before fold_certified_currents rewrites them. Certificates come from the policy's
 * numerical evidence when it has any, otherwise from discover_current_relations, and both routes
 * share the same folding and reporting. The contribution rows and the factor table belong to the
 * caller and change only when certificates are applied.
 */
#include "core/recurrence/direct_lowering/relation_application.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_lowering/current_records.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/foundations/predicates.hpp"
#include "core/recurrence/exact/relation_counts.hpp"

namespace corvesta::recurrence {
namespace {

// Intervals are looked up by position, with the id as index. An id past the end and an entry whose
// value_id differs from its index both give nullptr, so callers test one condition. The pointer
// refers into the arena and stays valid only while its intervals stay in place.
const direct_arena::DirectArenaInterval* assignment(const direct_arena::DirectArenaLayout& arena, std::uint32_t id) {
    if (id >= arena.intervals.size() || arena.intervals[id].value_id != id) return nullptr;
    return &arena.intervals[id];
}

CorvestaError absent_assignment(std::uint32_t id) {
    return direct_lowering_error(fmt::format("arena assignment for semantic current {} is absent", id));
}

CorvestaError evidence_error(std::string_view text) { return corvesta::relation_discovery_error(text); }

// Compares stored numerators and denominators rather than values, so 1/2 and 2/4 would count as
// different. Both sides need the same spelling to match.
bool same_words(const ExactComplexRational& a, const ExactComplexRational& b) {
    return a.real.numerator == b.real.numerator && a.real.denominator == b.real.denominator &&
           a.imag.numerator == b.imag.numerator && a.imag.denominator == b.imag.denominator;
}

// The certificates of authenticated evidence, checked against this lowering.
Result<CurrentRelationDiscovery> certificates_from_evidence(const NumericalRelationEvidence& ev,
                                                            const RelationApplicationInputs& in,
                                                            std::span<const RelationCurrent> currents) {
    const RelationDiscoveryPolicy& policy = in.policy;
    // The evidence has to name this lowering's semantic schedule, because the current ids it
    // carries are used below as indices into this program's currents.
    if (to_hex(in.schedule_semantic_digest) != ev.schedule_semantic_digest)
        return fail(evidence_error("numerical evidence selects a different semantic schedule"));
    const std::uint64_t r = ev.relations.size();
    const auto candidate_count = checked_add<std::uint64_t>(r, ev.verification_rejected_count);
    if (!candidate_count) return fail(evidence_error("numerical evidence candidate count overflows usize"));
    const std::uint64_t candidates = *candidate_count;
    // Tolerances are compared by bit pattern: there is no rounding slack, 0.0 differs from -0.0,
    // and a NaN matches one with the same bits.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    // Each candidate ended either as a relation or as a verification rejection. With 3 relations
    // and 2 rejections, numerical_candidate_count has to be 5 and tested_hypothesis_count at least
    // 5.
    if (ev.numerical_candidate_count != candidates || ev.tested_hypothesis_count < candidates ||
        ev.precision_digits != policy.precision_digits || ev.probe_count != policy.probe_count ||
        ev.verification_probe_count != policy.verification_probe_count ||
        bits(ev.relative_tolerance_binary64) != bits(policy.relative_tolerance) ||
        bits(ev.absolute_tolerance_binary64) != bits(policy.absolute_tolerance) || ev.seed != policy.seed)
        return fail(evidence_error("numerical evidence probe contract or counters are inconsistent"));
    // These digests are tested for their form and are not recomputed here. The pairs point into
    // ev, so no text is copied, and the name serves the error message.
    const std::pair<std::string_view, const std::string*> digests[] = {
        {"baseline runtime-layout digest", &ev.baseline_runtime_layout_digest},
        {"source-semantics digest", &ev.source_semantics_sha256},
        {"certificate-set digest", &ev.certificate_set_sha256},
        {"runtime-parameter-schema digest", &ev.runtime_parameter_schema_sha256},
        {"candidate observation-batch digest", &ev.candidate_observation_batch_sha256},
        {"verification observation-batch digest", &ev.verification_observation_batch_sha256},
        {"decision digest", &ev.decision_sha256},
        {"rejection decision digest", &ev.rejection_decision_sha256},
    };
    for (const auto& [name, text] : digests)
        if (!is_lower_hex_sha256(*text))
            return fail(evidence_error(fmt::format("numerical evidence {} is not a lowercase SHA-256", name)));
    std::vector<std::uint32_t> ids;
    ids.reserve(ev.relations.size());
    for (const AuthenticatedNumericalRelation& rel : ev.relations) ids.push_back(rel.current_id);
    // Strictly ascending ids also rule out two relations for the same current, so a current is
    // folded at most once and the certificates leave this function in increasing current order.
    if (ids_not_strictly_ascending(ids))
        return fail(evidence_error("numerical evidence mappings are not in increasing current order"));

    CurrentRelationDiscovery out;
    const std::size_t n = currents.size();
    for (const AuthenticatedNumericalRelation& rel : ev.relations) {
        const std::uint32_t c = rel.current_id;
        const std::uint32_t e = rel.execution_representative_id;
        if (c >= n) return fail(evidence_error("numerical evidence current is absent"));
        if (e >= n) return fail(evidence_error("numerical evidence execution representative is absent"));
        const RelationCurrent& current = currents[c];
        const RelationCurrent& representative = currents[e];
        // Position and id have to agree, since currents is indexed by id. The certified current
        // must not be a source, while the representative may be one. The two finalization factors
        // have to match word for word, and the component count has to be the one taken from this
        // arena.
        if (current.current_id != c || current.is_source || representative.current_id != e ||
            !same_words(current.finalization_factor, representative.finalization_factor) ||
            rel.component_count != current.component_count || !is_lower_hex_sha256(rel.proof_sha256) ||
            !is_lower_hex_sha256(rel.current_term_vector_sha256) ||
            !is_lower_hex_sha256(rel.representative_term_vector_sha256))
            return fail(evidence_error("numerical evidence violates its exact current contract"));
        // The factor is derived again from the kind and compared with the one the evidence
        // carries, so a relation marked "opposite" with factor 1 is refused.
        ExactComplexRational expected;
        if (rel.kind == "equal") {
            expected = ExactComplexRational::one();
        } else if (rel.kind == "opposite") {
            expected = CORVESTA_TRY(ExactComplexRational::checked_neg(ExactComplexRational::one()));
        } else if (rel.kind == "zero") {
            expected = ExactComplexRational::zero();
        } else {
            return fail(evidence_error("numerical evidence relation kind is unsupported"));
        }
        if (!same_words(rel.factor, expected))
            return fail(evidence_error("numerical evidence relation factor is not exact ±1/zero"));
        // A zero relation leaves representative_id empty, yet its execution representative still
        // has to be an id no greater than c, and c itself is allowed. Equal and opposite relations
        // need e below c: current 7 may copy 4, but neither 7 nor 9. That order also makes cycles
        // of copies impossible.
        if (rel.kind == "zero") {
            if (e > c || rel.representative_id.has_value())
                return fail(evidence_error("zero-current evidence has an invalid representative"));
        } else if (!rel.representative_id || *rel.representative_id != e || e >= c) {
            return fail(evidence_error("equal/opposite evidence is not topologically ordered"));
        }
        out.certificates.push_back({rel.factor, rel.current_term_vector_sha256, rel.representative_term_vector_sha256,
                                    rel.proof_sha256, c, e});
    }
    // The sum is formed in 64 bits, so an overflow is caught here instead of wrapping in the
    // addition for effective_projection_count.
    if (!fits_u32(static_cast<std::uint64_t>(ev.probe_count) + ev.verification_probe_count))
        return fail(evidence_error("numerical probe count overflows u32"));
    out.rejection_root = ev.rejection_decision_sha256;
    // The discovery's tested count is the number of candidates. The evidence's own
    // tested_hypothesis_count may be larger and is reported separately by record_evidence.
    out.tested_hypothesis_count = candidates;
    out.rejected_hypothesis_count = ev.verification_rejected_count;
    out.total_rejected_hypothesis_count = ev.rejected_hypothesis_count;
    out.effective_projection_count = ev.probe_count + ev.verification_probe_count;
    return out;
}

// The exact term vector of each of the `n` currents, from its lowered
// contribution rows.
Result<std::vector<std::vector<RelationTerm>>> relation_term_vectors(
    std::size_t n, std::span<const LoweredContributionRow> contributions, const ExactFactorTable& factors) {
    // A current without contribution rows keeps an empty vector; for the others, terms stand in
    // row order.
    std::vector<std::vector<RelationTerm>> terms(n);
    for (const LoweredContributionRow& row : contributions) {
        // The forms array below has two entries, so a larger parent count would read past its end.
        if (row.parent_count > 2) return fail(direct_lowering_error("relation draft parent range is invalid"));
        if (row.parent_count == 0)
            return fail(direct_lowering_error(
                fmt::format("relation draft {} has unsupported arity {}", row.contribution, row.parent_count)));
        if (row.result_current >= n) return fail(direct_lowering_error("relation result current is absent"));
        if (row.row.exact_factor >= factors.factors.size())
            return fail(direct_lowering_error("relation contribution factor is absent"));
        RelationTerm term;
        // A one-parent row takes only momentum0, which keeps the parent list and the form list
        // equally long.
        const std::uint32_t forms[2] = {row.row.momentum0, row.row.momentum1};
        term.parent_current_ids.assign(row.parents, row.parents + row.parent_count);
        term.parent_momentum_form_ids.assign(forms, forms + row.parent_count);
        term.factor = factors.factors[row.row.exact_factor];
        term.executor_id = row.executor;
        terms[row.result_current].push_back(std::move(term));
    }
    return terms;
}

// Every program current as relation discovery compares it: its stage, form,
// selector domain, finalization, width and term vector.
Result<std::vector<RelationCurrent>> relation_currents(const RelationApplicationInputs& in,
                                                       std::vector<std::vector<RelationTerm>> terms,
                                                       std::span<const LoweredFinalizationRow> finalizations,
                                                       const ExactFactorTable& factors) {
    // Indexes the finalization rows by current. If two rows name the same current, the later one
    // wins. The map stores pointers into the caller's span and no copies.
    std::map<std::uint32_t, const LoweredFinalizationRow*> finalization_of;
    for (const LoweredFinalizationRow& f : finalizations) finalization_of[f.current] = &f;
    std::vector<RelationCurrent> relation_currents;
    relation_currents.reserve(in.program.currents.size());
    for (const ProgramCurrent& c : in.program.currents) {
        const direct_arena::DirectArenaInterval* a = assignment(in.arena, c.id);
        if (a == nullptr) return fail(absent_assignment(c.id));
        // component_count is narrowed to 16 bits further down, where a width of 65536 would turn
        // into 0.
        if (a->width > std::numeric_limits<std::uint16_t>::max())
            return fail(direct_lowering_error(fmt::format("relation current {} component count exceeds u16", c.id)));
        RelationCurrent r;
        r.stage = CORVESTA_TRY(current_stage_from_support(c.key.support.size(), c.id));
        r.momentum_form_id = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, c.key.momentum));
        if (c.id >= in.selector_domains.size())
            return fail(direct_lowering_error("relation selector domain is absent"));
        r.selector_domain_id = in.selector_domains[c.id];
        // A current without a finalization row keeps the default factor, executor and momentum
        // form of RelationCurrent.
        if (auto f = finalization_of.find(c.id); f != finalization_of.end()) {
            if (f->second->row.exact_factor >= factors.factors.size())
                return fail(direct_lowering_error("relation finalization factor is absent"));
            r.finalization_factor = factors.factors[f->second->row.exact_factor];
            r.finalization_executor_id = f->second->executor;
            r.finalization_momentum_form_id = f->second->row.momentum_form;
        }
        if (c.id >= terms.size()) return fail(direct_lowering_error("relation current term vector is absent"));
        // terms was passed by value, so its vectors can be moved out instead of copied.
        r.terms = std::move(terms[c.id]);
        r.state_template_id = c.key.current_state;
        r.component_count = static_cast<std::uint16_t>(a->width);
        r.current_id = c.id;
        r.is_source = c.key.non_source == 0;
        relation_currents.push_back(std::move(r));
    }
    return relation_currents;
}

// The one row that stands for a certified current's contributions: a scale
// copy of its representative (of the same stage and width). A proven zero
// is written without reading anything: its source is the current itself,
// never a slot that may be unwritten.
Result<LoweredContributionRow> scale_copy_row(const RelationApplicationInputs& in, const RelationCertificate& c,
                                              ExactFactorTable& factors) {
    const RecurrenceProgram& program = in.program;
    const std::size_t n = program.currents.size();
    if (c.current_id >= n) return fail(direct_lowering_error("certified current is absent"));
    if (c.representative_id >= n) return fail(direct_lowering_error("certified representative is absent"));
    const auto* ac = assignment(in.arena, c.current_id);
    if (ac == nullptr) return fail(absent_assignment(c.current_id));
    const auto* ar = assignment(in.arena, c.representative_id);
    if (ar == nullptr) return fail(absent_assignment(c.representative_id));
    const std::uint16_t sc =
        CORVESTA_TRY(current_stage_from_support(program.currents[c.current_id].key.support.size(), c.current_id));
    const std::uint16_t sr = CORVESTA_TRY(
        current_stage_from_support(program.currents[c.representative_id].key.support.size(), c.representative_id));
    // The layout test covers zero relations as well, although their row does not name the
    // representative as its source. A zero certificate therefore still needs a representative of
    // the same stage and width.
    if (sc != sr || ac->width != ar->width)
        return fail(direct_lowering_error(
            fmt::format("certificate {} -> {} violates scale-copy layout", c.current_id, c.representative_id)));
    // The row stores an index into the factor table and not the factor itself. Interning may have
    // to add the factor first, which is why the table is passed as mutable.
    const std::uint32_t factor = CORVESTA_TRY(intern_exact_factor(c.factor, factors));
    if (c.current_id >= in.selector_domains.size())
        return fail(direct_lowering_error("certified selector domain is absent"));
    const bool zero = c.factor.is_zero();
    LoweredContributionRow row;
    // The fields are set by position, so this list has to follow the declaration order of the row
    // type. For a copy of current 4 into 7, the first base is that of 4 and the second that of 7;
    // for a zero, both are the base of 7. The row carries kContributionInitializes because
    // fold_certified_currents has already taken out the other rows of this result.
    row.row = {zero ? ac->base : ar->base,
               kDirectAbsent,
               ac->width,
               kDirectAbsent,
               ac->base,
               factor,
               in.selector_domains[c.current_id],
               kContributionInitializes | kContributionCertifiedReuse};
    row.parents[0] = zero ? c.current_id : c.representative_id;
    row.parents[1] = kDirectAbsent;
    // A copy has no executor and may replace several contributions at once, so the contribution
    // field holds the result current's id instead of the id of one contribution.
    row.executor = kDirectAbsent;
    row.contribution = c.current_id;
    row.result_current = c.current_id;
    row.stage = sc;
    row.parent_count = 1;
    return row;
}

// Replaces the contribution rows of every certified current by its scale
// copy; the number of rows taken out.
Result<std::uint64_t> fold_certified_currents(const RelationApplicationInputs& in,
                                              std::span<const RelationCertificate> certificates,
                                              std::vector<LoweredContributionRow>& contributions,
                                              ExactFactorTable& factors) {
    std::set<std::uint32_t> folded;
    for (const RelationCertificate& c : certificates) folded.insert(c.current_id);
    // The partition is stable, so surviving rows keep their relative order. With rows for currents
    // 5, 7, 5 and 8 and a certificate for 5, the rows of 7 and 8 stay, removed is 2, and one copy
    // row is appended, which leaves three rows.
    const auto kept =
        std::stable_partition(contributions.begin(), contributions.end(),
                              [&](const LoweredContributionRow& r) { return !folded.contains(r.result_current); });
    // Counted before the erase, which invalidates the iterator this relies on.
    const auto removed = static_cast<std::uint64_t>(contributions.end() - kept);
    contributions.erase(kept, contributions.end());
    // Copies are appended in certificate order. With evidence, currents ascend and a copied
    // representative has a smaller id, so if that representative is folded too, its row comes
    // first.
    for (const RelationCertificate& c : certificates)
        contributions.push_back(CORVESTA_TRY(scale_copy_row(in, c, factors)));
    return removed;
}

// The contribution rows folding the certificates would take out, without
// folding them.
Result<std::uint64_t> diagnostic_removed_count(const RecurrenceProgram& program,
                                               std::span<const RelationCertificate> certificates) {
    std::vector<DiagnosticRelation> relations;
    for (const RelationCertificate& c : certificates) relations.push_back({c.factor, c.current_id});
    std::vector<std::uint64_t> saved;
    saved.reserve(program.currents.size());
    // The counts come from the program's currents and not from the lowered rows, so the caller
    // compares the sum with the number of rows before subtracting it.
    for (const ProgramCurrent& c : program.currents) saved.push_back(c.contribution_count);
    return sum_relation_contribution_counts(relations, false, saved);
}

// The copies of the evidence's texts and counters an outcome reports.
void record_evidence(RelationDiscoveryOutcome& out, const NumericalRelationEvidence& ev) {
    out.certificate_set_sha256 = ev.certificate_set_sha256;
    out.runtime_parameter_schema_sha256 = ev.runtime_parameter_schema_sha256;
    out.candidate_observation_batch_sha256 = ev.candidate_observation_batch_sha256;
    out.verification_observation_batch_sha256 = ev.verification_observation_batch_sha256;
    out.decision_sha256 = ev.decision_sha256;
    out.evidence_tested_hypothesis_count = ev.tested_hypothesis_count;
    out.evidence_verification_rejected_count = ev.verification_rejected_count;
}

}  // namespace

Result<std::optional<RelationDiscoveryOutcome>> apply_relation_evidence(
    const RelationApplicationInputs& in, std::vector<LoweredContributionRow>& contributions,
    std::span<const LoweredFinalizationRow> finalizations, ExactFactorTable& factors) {
    using Out = std::optional<RelationDiscoveryOutcome>;
    const RelationDiscoveryPolicy& policy = in.policy;
    if (policy.mode == RelationDiscoveryMode::Off) return Out{};
    const RecurrenceProgram& program = in.program;
    const std::size_t n = program.currents.size();
    // The rows are checked and copied into currents before either route starts. The evidence route
    // only reads the currents; the discovery route takes them over by move.
    std::vector<RelationCurrent> currents = CORVESTA_TRY(
        relation_currents(in, CORVESTA_TRY(relation_term_vectors(n, contributions, factors)), finalizations, factors));

    RelationDiscoveryOutcome out;
    if (policy.evidence) {
        out.discovery = CORVESTA_TRY(certificates_from_evidence(*policy.evidence, in, currents));
        out.algorithm = policy.evidence->certificate_algorithm;
    } else {
        out.discovery = CORVESTA_TRY(discover_current_relations(std::move(currents), policy));
        out.algorithm = "recurrence-exact-rational-row-vector-replay-v1";
    }
    // With evidence, a contracted-colour plan folds only factors 0 and 1.
    const bool folding = policy.mode == RelationDiscoveryMode::CertifiedReuse && policy.evidence.has_value() &&
                         program.strategy == kContractedColorUnion;
    std::vector<RelationCertificate> certificates;
    // A relation the filter drops stays in out.discovery and in exact_certified_relation_count,
    // and its current keeps the original rows. When the restriction holds, factors 1, -1 and 0
    // give an eligible count of 2 and a certified count of 3.
    for (const RelationCertificate& c : out.discovery.certificates)
        if (!folding || c.factor.is_exact_zero_or_one()) certificates.push_back(c);
    const std::uint64_t eligible = certificates.size();
    // If nothing is eligible, certified reuse takes the diagnostic branch and reports
    // "diagnostic-only".
    const bool apply = policy.mode == RelationDiscoveryMode::CertifiedReuse && eligible > 0;
    // Has to be read before the next statement, because folding changes the size of the vector.
    const std::uint64_t before = contributions.size();
    const std::uint64_t removed = CORVESTA_TRY(apply ? fold_certified_currents(in, certificates, contributions, factors)
                                                     : diagnostic_removed_count(program, certificates));
    // Protects the unsigned subtraction below. Folding cannot take out more rows than there are,
    // but the diagnostic sum is drawn from the program's own counts and could disagree with the
    // rows.
    if (removed > before) return fail(direct_lowering_error("relation contribution count overflows usize"));
    out.color_accuracy = policy.color_accuracy;
    out.state = apply ? "exact-certified-applied" : "diagnostic-only";
    out.seed = policy.seed;
    out.exact_certified_relation_count = out.discovery.certificates.size();
    if (policy.evidence) record_evidence(out, *policy.evidence);
    out.applied_relation_count = apply ? eligible : 0;
    // Folding exchanges rows and leaves the set of currents alone, so both counts are the same.
    out.current_count_before = out.current_count_after = n;
    out.contribution_count_before = out.interaction_evaluation_count_before = before;
    // A scale copy counts as a contribution but not as an interaction evaluation. With 10 rows, 5
    // removed and 2 eligible relations, evaluations drop to 5 and contributions to 7. In the
    // diagnostic case these are projected figures, and the vector still holds 10 rows.
    out.interaction_evaluation_count_after = before - removed;
    out.contribution_count_after = out.interaction_evaluation_count_after + eligible;
    out.scale_copy_row_count = out.applied_relation_count;
    out.lc_flow_layout = program.strategy;
    out.precision_digits = policy.precision_digits;
    out.probe_count = policy.probe_count;
    out.verification_probe_count = policy.verification_probe_count;
    out.mode = policy.mode;
    return Out{std::move(out)};
}

}  // namespace corvesta::recurrence
