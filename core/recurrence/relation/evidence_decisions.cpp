/*
 * Re-derives the numerical decision chains from two authenticated captures and compares a recorded
 * candidate index with the counts found. Currents sharing a contract are indexed by one observed
 * component, and that index narrows the earlier currents tried as equal or opposite partners,
 * after a zero hypothesis. A hypothesis is measured with exact rationals on the candidate capture
 * and, if it passes there, on the verification capture. Results are hashed row by row into a
 * decision chain and a rejection chain, so the order of currents and hypotheses is part of the
 * digests. The census object gathers work counts and timings across these steps.
 */
#include "core/recurrence/relation/evidence_decisions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::string_view kIndexLabel = "raw numerical candidate index";
constexpr std::string_view kUseCount = "evidence-authentication rational-string use count";
// The two placeholder strings must appear in the hashed record exactly as they are listed among
// the splices, since the text to replace is found by them.
constexpr std::string_view kCurrentPlaceholder = "__pyvorantel_authenticated_current_values_placeholder__";
constexpr std::string_view kRepresentativePlaceholder =
    "__pyvorantel_authenticated_representative_values_placeholder__";
// Both domain strings enter the probe contract and the proof digest but are dropped from the
// certificate, so changing either changes proof digests without showing in the certificate's own
// domain fields.
constexpr std::string_view kCandidateDomain = "candidate-current-probes-v1";
constexpr std::string_view kVerificationDomain = "independent-verification-current-probes-v1";

ExactBigRational magnitude_of(const ExactBigRational& v) { return v < 0 ? ExactBigRational(-v) : v; }

// A missing id becomes JSON null rather than an absent field, so rows with and without a
// representative keep the same field set when hashed.
json::Value optional_id(std::optional<std::uint32_t> id) {
    return id ? json::Value(std::uint64_t{*id}) : json::Value(nullptr);
}

// Takes the difference from now to start and clamps a negative count to 0, because the cast to
// unsigned would otherwise turn it into a huge duration.
std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

// "[" "[re,im]" ("," "[re,im]")* "]" with exactly `width` components; the
// tokens are handed to `each` with their component index.
template <class Each>
Status walk_values(RawValueCursor& cursor, std::uint64_t width, std::string_view structure_label,
                   std::string_view token_label, std::string_view trailing_message, Each&& each) {
    // The walk expects a fixed byte sequence driven by width rather than by the data. A width of 0
    // accepts just "[]", and a width of 2 needs two pairs with one comma between them.
    CORVESTA_TRY(expect_raw_byte(cursor, '[', structure_label));
    for (std::uint64_t k = 0; k < width; ++k) {
        if (k > 0) CORVESTA_TRY(expect_raw_byte(cursor, ',', structure_label));
        CORVESTA_TRY(expect_raw_byte(cursor, '[', structure_label));
        const std::string real_label = fmt::format("{} component {} real part", token_label, k);
        const std::string_view re = CORVESTA_TRY(read_quoted_decimal_token(cursor, real_label));
        CORVESTA_TRY(expect_raw_byte(cursor, ',', structure_label));
        const std::string imag_label = fmt::format("{} component {} imaginary part", token_label, k);
        const std::string_view im = CORVESTA_TRY(read_quoted_decimal_token(cursor, imag_label));
        CORVESTA_TRY(expect_raw_byte(cursor, ']', structure_label));
        // The labels are locals of this iteration, so the callback may use them during the call
        // but must not keep them. The token views are different: the index scan stores them beyond
        // the walk.
        CORVESTA_TRY(each(k, re, im, real_label, imag_label));
    }
    CORVESTA_TRY(expect_raw_byte(cursor, ']', structure_label));
    // A closing bracket is not enough. The cursor must also stand at the end of its bytes, so a
    // row with extra data after the expected components fails instead of being partly read.
    if (cursor.position != cursor.bytes.size()) return fail_invalid_argument(std::string(trailing_message));
    return {};
}

// The three maxima are tracked independently and may come from different components. Starting from
// 0 means an empty observation yields a ratio of 0, which counts as accepted.
struct RunningMaxima {
    ExactBigRational absolute = 0;
    ExactBigRational relative = 0;
    ExactBigRational ratio = 0;
};

// Folds one complex component into the maxima. For "equal" with c = 1, r = 0.9, absolute 0.01 and
// relative 0.05, rho is 0.1, scale is 1 and tau is 0.06. The relative residual is 0.1 and the
// ratio is 5/3, above the limit of 1 that the callers apply.
Status accumulate_component_residual(std::string_view kind, const ExactBigComplex& c, const ExactBigComplex* r,
                                     const ExactBigRational& relative, const ExactBigRational& absolute,
                                     RunningMaxima& maxima) {
    const ExactBigRational m_c = std::max(magnitude_of(c.real), magnitude_of(c.imag));
    ExactBigRational rho;
    ExactBigRational scale;
    if (kind == "zero") {
        if (r != nullptr) return fail_invalid_argument("raw numerical zero relation has a representative");
        // With no partner, the current's own size is both residual and scale. For absolute 0.01
        // and relative 0.5, a magnitude of 0.02 gives tau = 0.02 and a ratio of exactly 1, which
        // still passes.
        rho = m_c;
        scale = m_c;
    } else if (kind == "equal" || kind == "opposite") {
        if (r == nullptr) return fail_invalid_argument("raw numerical non-zero relation has no representative");
        // The target is the representative times the relation's sign, so "opposite" measures c +
        // r. The scale below can use the unsigned parts because the sign does not affect
        // magnitudes.
        const ExactBigRational tr = kind == "equal" ? r->real : ExactBigRational(-r->real);
        const ExactBigRational ti = kind == "equal" ? r->imag : ExactBigRational(-r->imag);
        rho = std::max(magnitude_of(ExactBigRational(c.real - tr)), magnitude_of(ExactBigRational(c.imag - ti)));
        scale = std::max({m_c, magnitude_of(r->real), magnitude_of(r->imag)});
    } else {
        return fail_invalid_argument("raw numerical relation kind is unsupported");
    }
    ExactBigRational rel_residual = 0;
    ExactBigRational ratio = 0;
    // An exact match skips the tolerance altogether. Without this test, zero data with an absolute
    // tolerance of 0 would give tau = 0 and fail, although nothing differs.
    if (rho != 0) {
        const ExactBigRational tau = absolute + relative * scale;
        if (tau <= 0) return fail_invalid_argument("raw numerical tolerance is not positive");
        // The divisor cannot be zero here: a non-zero rho needs at least one non-zero part in c or
        // r, so scale is already positive.
        rel_residual = rho / std::max(absolute, scale);
        ratio = rho / tau;
    }
    maxima.absolute = std::max(maxima.absolute, rho);
    maxima.relative = std::max(maxima.relative, rel_residual);
    maxima.ratio = std::max(maxima.ratio, ratio);
    return {};
}

// Parses a whole observation row into exact values, one per dimension and probe point. It is used
// for both sides of an equal or opposite test, where two rows have to be walked in step.
Result<std::vector<ExactBigComplex>> read_observation_vector(const AuthenticatedObservationCapture& capture,
                                                             std::uint32_t id, std::string_view label) {
    if (id >= capture.current_dimensions.size())
        return fail_invalid_argument(fmt::format("{} dimension is absent", label));
    // Widening to 64 bits first matters. A 16-bit dimension times a 32-bit point count stays below
    // 2^48, so this product cannot overflow.
    const std::uint64_t width = std::uint64_t{capture.current_dimensions[id]} * capture.point_count;
    if (id >= capture.observation_rows.size()) return fail_invalid_argument(fmt::format("{} row is absent", label));
    const RawObservationRow& row = capture.observation_rows[id];
    // The range is checked before subspan, because subspan has undefined behaviour for an offset
    // or count beyond the span.
    CORVESTA_TRY(raw_evidence_range(row.values_start, row.values_end, capture.evidence.size(), label));
    RawValueCursor cursor{capture.evidence.subspan(row.values_start, row.values_end - row.values_start)};
    std::vector<ExactBigComplex> out;
    out.reserve(static_cast<std::size_t>(width));
    const std::string structure = fmt::format("{}", label);
    CORVESTA_TRY(walk_values(cursor, width, structure, label,
                             fmt::format("{} has trailing or extra observation values", label),
                             [&](std::uint64_t, std::string_view re, std::string_view im, const std::string& rl,
                                 const std::string& il) -> Status {
                                 ExactBigComplex v;
                                 v.real = CORVESTA_TRY(parse_canonical_decimal_rational(re, rl));
                                 v.imag = CORVESTA_TRY(parse_canonical_decimal_rational(im, il));
                                 out.push_back(std::move(v));
                                 return {};
                             }));
    return out;
}

// Hands out the row's bytes unparsed, outer brackets included, for splicing into a digest. The
// returned span points into the capture's evidence and is valid as long as those bytes are.
Result<std::span<const std::uint8_t>> raw_observation_slice(const AuthenticatedObservationCapture& capture,
                                                            std::uint32_t id, std::string_view label) {
    if (id >= capture.observation_rows.size()) return fail_invalid_argument(fmt::format("{} row is absent", label));
    const RawObservationRow& row = capture.observation_rows[id];
    CORVESTA_TRY(raw_evidence_range(row.values_start, row.values_end, capture.evidence.size(), label));
    return capture.evidence.subspan(row.values_start, row.values_end - row.values_start);
}

// Computes the new tail as SHA-256 over the previous digest followed by the row's canonical text.
// A tail therefore depends on the rows before it and on their order.
Result<std::string> append_chain_row(std::string_view tail, const json::Value& row, std::string_view tail_label,
                                     std::string_view row_label) {
    const Sha256Digest previous = CORVESTA_TRY(parse_semantic_digest_hex(tail, tail_label));
    const std::string text = CORVESTA_TRY(canonical_json_bytes(row, row_label));
    Sha256 h;
    // The decoded digest bytes are hashed, not the 64 hex characters held in the tail. Hashing the
    // hex text instead would change the chain from this row onwards.
    h.update(std::span<const std::uint8_t>(previous));
    h.update(text);
    return to_hex(h.finish());
}

// Builds nested records in a fixed order: observation digests, the contract that holds them, the
// proof that extends the contract, then the certificate and mapping that carry the proof digest.
// Moving a field from one stage to another changes which digests cover it.
Result<RawRelationProof> build_raw_relation_proof(const NumericalSourceSemantics& semantics, std::uint32_t current_id,
                                                  std::uint16_t dimension, std::optional<std::uint32_t> representative,
                                                  std::uint32_t execution_representative, std::string_view kind,
                                                  const AuthenticatedObservationCapture& candidate,
                                                  const AuthenticatedObservationCapture& verification,
                                                  const HypothesisResiduals& cand, const HypothesisResiduals& ver,
                                                  const EvidenceProbeContract& pc,
                                                  EvidenceAuthenticationCensus& census) {
    RawRelationProof out;
    // Integer form of the factor that maps the representative to the current. It is [0, 0] for
    // zero, [-1, 0] for opposite and [1, 0] for equal, and must stay in step with out.factor.
    json::Array factor_integer;
    if (kind == "zero") {
        out.factor = ExactComplexRational::zero();
        factor_integer = {json::Value(std::uint64_t{0}), json::Value(std::uint64_t{0})};
    } else if (kind == "opposite") {
        out.factor = CORVESTA_TRY(ExactComplexRational::checked_neg(ExactComplexRational::one()));
        factor_integer = {json::Value(std::int64_t{-1}), json::Value(std::uint64_t{0})};
    } else if (kind == "equal") {
        out.factor = ExactComplexRational::one();
        factor_integer = {json::Value(std::uint64_t{1}), json::Value(std::uint64_t{0})};
    } else {
        return fail_invalid_argument("raw numerical relation kind is unsupported");
    }
    out.candidate_observations_sha256 =
        CORVESTA_TRY(relation_observation_sha256(candidate, current_id, representative, kind));
    out.verification_observations_sha256 =
        CORVESTA_TRY(relation_observation_sha256(verification, current_id, representative, kind));
    // Taken from the same raw semantics as the chain roots, so a proof and the chains it belongs
    // to name the same semantics digest.
    const std::string semantics_text =
        CORVESTA_TRY(canonical_json_bytes(semantics.raw, "raw numerical source semantics"));
    const std::string semantics_sha = sha256_hex(semantics_text);
    json::Object contract;
    contract.insert_or_assign("algorithm", json::Value(pc.algorithm));
    contract.insert_or_assign("source_semantics_sha256", json::Value(semantics_sha));
    contract.insert_or_assign("current_id", json::Value(std::uint64_t{current_id}));
    contract.insert_or_assign("representative_id", optional_id(representative));
    contract.insert_or_assign("execution_representative_id", json::Value(std::uint64_t{execution_representative}));
    contract.insert_or_assign("relation_kind", json::Value(kind));
    contract.insert_or_assign("precision_digits", json::Value(std::uint64_t{pc.precision_digits}));
    contract.insert_or_assign("seed", json::Value(pc.seed));
    contract.insert_or_assign("candidate_domain", json::Value(kCandidateDomain));
    contract.insert_or_assign("verification_domain", json::Value(kVerificationDomain));
    contract.insert_or_assign("relative_tolerance_binary64", json::Value(pc.relative_tolerance_text));
    contract.insert_or_assign("absolute_tolerance_binary64", json::Value(pc.absolute_tolerance_text));
    contract.insert_or_assign("candidate_probe_count", json::Value(std::uint64_t{candidate.point_count}));
    contract.insert_or_assign("verification_probe_count", json::Value(std::uint64_t{verification.point_count}));
    contract.insert_or_assign("current_dimension", json::Value(std::uint64_t{dimension}));
    contract.insert_or_assign("runtime_parameter_schema_sha256", json::Value(pc.schema_sha256));
    contract.insert_or_assign("candidate_capture_sha256", json::Value(candidate.capture_contract_sha256));
    contract.insert_or_assign("verification_capture_sha256", json::Value(verification.capture_contract_sha256));
    contract.insert_or_assign("candidate_observations_sha256", json::Value(out.candidate_observations_sha256));
    contract.insert_or_assign("verification_observations_sha256", json::Value(out.verification_observations_sha256));
    // The contract is hashed before any residual or factor is added, so this digest covers what
    // was tested and under which tolerances, not how it turned out. The object is copied here
    // because the proof is built from it next.
    const std::string contract_sha =
        CORVESTA_TRY(canonical_json_sha256_hex(json::Value(contract), "raw numerical probe contract"));
    // The six residual strings go into the proof and again into the certificate copied from it,
    // which makes 12 uses.
    CORVESTA_TRY(add_authentication_count(census.rational_string_use_count, 12, kUseCount));
    json::Object proof = contract;
    const std::pair<std::string_view, const std::string*> residuals[] = {
        {"candidate_maximum_absolute_residual", &cand.maximum_absolute_residual},
        {"candidate_maximum_relative_residual", &cand.maximum_relative_residual},
        {"candidate_maximum_tolerance_ratio", &cand.maximum_tolerance_ratio},
        {"verification_maximum_absolute_residual", &ver.maximum_absolute_residual},
        {"verification_maximum_relative_residual", &ver.maximum_relative_residual},
        {"verification_maximum_tolerance_ratio", &ver.maximum_tolerance_ratio},
    };
    proof.insert_or_assign("proof_kind", json::Value("authenticated-numerical"));
    proof.insert_or_assign("factor_integer", json::Value(factor_integer));
    for (const auto& [name, text] : residuals) proof.insert_or_assign(std::string(name), json::Value(*text));
    proof.insert_or_assign("probe_contract_sha256", json::Value(contract_sha));
    // Hashed while the proof still holds both domains and before a proof_sha256 field exists, as a
    // digest cannot cover itself.
    out.proof_sha256 = CORVESTA_TRY(canonical_json_sha256_hex(json::Value(proof), "raw numerical relation proof"));
    // The certificate is not the hashed text. To recompute proof_sha256 from it, the two domain
    // fields have to be put back and proof_sha256 taken out.
    json::Object certificate = proof;
    certificate.erase("candidate_domain");
    certificate.erase("verification_domain");
    certificate.insert_or_assign("proof_sha256", json::Value(out.proof_sha256));
    out.certificate = json::Value(std::move(certificate));
    out.mapping =
        json::object_of({{"current_id", json::Value(std::uint64_t{current_id})},
                         {"representative_id", optional_id(representative)},
                         {"execution_representative_id", json::Value(std::uint64_t{execution_representative})},
                         {"relation_kind", json::Value(kind)},
                         {"factor_integer", json::Value(factor_integer)},
                         {"current_dimension", json::Value(std::uint64_t{dimension})},
                         {"certificate_proof_sha256", json::Value(out.proof_sha256)},
                         {"candidate_observations_sha256", json::Value(out.candidate_observations_sha256)},
                         {"verification_observations_sha256", json::Value(out.verification_observations_sha256)}});
    out.representative_id = representative;
    out.relation_kind = std::string(kind);
    out.current_id = current_id;
    out.execution_representative_id = execution_representative;
    out.current_dimension = dimension;
    return out;
}

}  // namespace

// Builds one searchable group per contract. Tokens are first compared as text to choose the
// component that best tells the members apart, and then just that complex entry is parsed for each
// member, which avoids converting the whole capture to rationals.
Result<std::vector<CandidateIndexClass>> scan_numerical_candidate_index(
    const std::map<std::string, std::vector<std::uint32_t>>& classes, const AuthenticatedObservationCapture& capture,
    EvidenceAuthenticationCensus& census) {
    std::vector<CandidateIndexClass> out;
    std::vector<std::string_view> scratch;
    for (const auto& [key, members] : classes) {
        if (members.empty()) return fail_invalid_argument("raw numerical candidate index has no members");
        const auto& dims = capture.current_dimensions;
        if (members[0] >= dims.size())
            return fail_invalid_argument("raw numerical candidate index dimension is absent");
        // The first member sets the dimension for the class. The others must match it, since
        // column positions would otherwise mean different components for different members.
        const std::uint16_t dimension = dims[members[0]];
        const std::optional<std::uint64_t> wide = checked_mul<std::uint64_t>(dimension, capture.point_count);
        if (!wide) return fail_invalid_argument("raw numerical candidate index width overflows usize");
        const std::uint64_t width = *wide;
        // Staying below 2^63 keeps 2 * width, the number of real and imaginary columns, within 64
        // bits.
        if (width >= (std::uint64_t{1} << 63))
            return fail_invalid_argument("raw numerical candidate scalar width overflows usize");
        // Column 2k holds the real tokens of component k and column 2k + 1 the imaginary ones. A
        // dimension of 2 with 3 probe points gives width 6 and 12 columns.
        std::vector<std::vector<std::string_view>> columns(static_cast<std::size_t>(2 * width));
        for (std::uint32_t id : members) {
            if (id >= dims.size() || dims[id] != dimension)
                return fail_invalid_argument("raw numerical candidate index has inconsistent widths");
            if (id >= capture.observation_rows.size())
                return fail_invalid_argument("raw numerical candidate index row is absent");
            const RawObservationRow& row = capture.observation_rows[id];
            if (row.values_start > row.values_end || row.values_end > capture.evidence.size())
                return fail_invalid_argument("raw numerical candidate index is outside the raw evidence");
            RawValueCursor cursor{capture.evidence.subspan(row.values_start, row.values_end - row.values_start)};
            CORVESTA_TRY(walk_values(cursor, width, kIndexLabel, kIndexLabel,
                                     "raw numerical candidate index has trailing or extra observation values",
                                     [&](std::uint64_t k, std::string_view re, std::string_view im, const std::string&,
                                         const std::string&) -> Status {
                                         // Tokens are appended in member order, so entry m of a
                                         // column belongs to members[m]; the selection below
                                         // relies on that. The stored views need the capture's
                                         // evidence to stay alive and unchanged until they are
                                         // parsed.
                                         columns[2 * k].push_back(re);
                                         columns[2 * k + 1].push_back(im);
                                         return {};
                                     }));
            CORVESTA_TRY(add_authentication_count(census.candidate_index_row_scan_count, 1,
                                                  "evidence-authentication candidate-index row-scan count"));
        }
        std::size_t best = 0, best_distinct = 0, best_nonzero = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Sorting is done on a copy because std::unique finds only neighbouring duplicates,
            // while the column itself must keep its member order.
            scratch.assign(columns[c].begin(), columns[c].end());
            std::sort(scratch.begin(), scratch.end());
            const std::size_t distinct =
                static_cast<std::size_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
            const std::size_t nonzero = static_cast<std::size_t>(
                std::count_if(columns[c].begin(), columns[c].end(), [](std::string_view t) { return t != "0"; }));
            // Prefers the most distinct tokens, then the most tokens other than "0", then the
            // lowest column. With real tokens 1, 1, 2 and imaginary tokens 0, 3, 4 the imaginary
            // column wins by 3 distinct to 2. The strict comparisons make ties resolve the same
            // way on each run.
            if (c == 0 || distinct > best_distinct || (distinct == best_distinct && nonzero > best_nonzero)) {
                best = c;
                best_distinct = distinct;
                best_nonzero = nonzero;
            }
        }
        CandidateIndexClass group;
        group.key = key;
        // Undoes the column layout: column 7 is the imaginary part of component 3.
        group.imaginary_part = (best % 2) == 1;
        const std::size_t k = best / 2;
        for (std::size_t m = 0; m < members.size(); ++m) {
            SelectedObservation s;
            s.current_id = members[m];
            // A width of 0 leaves no columns to select from, so the value stays as constructed and
            // the column lookups are skipped.
            if (!columns.empty()) {
                // Both parts are parsed although one serves as the sort key, because screening
                // takes the larger of the two magnitudes to size its window.
                s.value.real = CORVESTA_TRY(parse_canonical_decimal_rational(
                    columns[2 * k][m], "raw numerical candidate index selected real part"));
                s.value.imag = CORVESTA_TRY(parse_canonical_decimal_rational(
                    columns[2 * k + 1][m], "raw numerical candidate index selected imaginary part"));
            }
            // The key is read from s before s is moved into members on the next statement; the
            // reverse order would read a moved-from value.
            group.index.emplace_back(group.imaginary_part ? s.value.imag : s.value.real, s.current_id);
            group.members.push_back(std::move(s));
        }
        CORVESTA_TRY(add_authentication_count(census.retained_selected_observation_count, members.size(),
                                              "evidence-authentication retained selected-observation count"));
        CORVESTA_TRY(add_authentication_count(census.selected_observation_reuse_count, members.size(),
                                              "evidence-authentication selected-observation reuse count"));
        // Screening binary-searches on the value, so this order is required. The id breaks ties to
        // keep equal values in a defined order.
        std::sort(group.index.begin(), group.index.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (a.first == b.first && a.second < b.second);
        });
        // Sorted separately by id, which the lookup of a single current's observation depends on.
        std::sort(group.members.begin(), group.members.end(),
                  [](const auto& a, const auto& b) { return a.current_id < b.current_id; });
        out.push_back(std::move(group));
    }
    return out;
}

// Returns the earlier ids that could still pass, judged on the selected component alone. It may
// keep ids that fail later on other components, but within its tolerance window it must not drop
// one that would pass the full measurement.
Result<std::set<std::uint32_t>> screen_relation_candidates(const CandidateIndexClass& group,
                                                           const SelectedObservation& observation,
                                                           std::uint32_t current_id, std::string_view kind,
                                                           const ExactBigRational& relative,
                                                           const ExactBigRational& absolute) {
    if (kind != "equal" && kind != "opposite")
        return fail_invalid_argument("raw numerical candidate index relation is unsupported");
    std::set<std::uint32_t> out;
    // With a relative tolerance of 1 or more the window formula divides by zero or a negative
    // number and gives no bound, so the whole class is offered, limited to ids below the current
    // one.
    if (relative >= 1) {
        for (const auto& [value, id] : group.index)
            if (id < current_id) out.insert(id);
        return out;
    }
    ExactBigRational t = group.imaginary_part ? observation.value.imag : observation.value.real;
    // An opposite partner has the negated value, so for an observed 2 the window is centred on -2.
    if (kind == "opposite") t = -t;
    const ExactBigRational m = std::max(magnitude_of(observation.value.real), magnitude_of(observation.value.imag));
    // The tolerance scales with the larger of both values, and the partner can exceed m by at most
    // the residual, so rho <= absolute + relative * (m + rho). Solving for rho gives w. With m =
    // 1, relative 0.1 and absolute 0, w is 1/9: a partner at 1.11 has residual 0.11 and tolerance
    // 0.111 and passes, yet a plain window of 0.1 would miss it.
    const ExactBigRational w = (absolute + relative * m) / (ExactBigRational(1) - relative);
    const ExactBigRational lo = t - w, hi = t + w;
    // The two searches give the closed interval from lo to hi: the first entry not below lo, and
    // the first entry above hi. Values exactly on an edge are kept, matching the ratio test that
    // accepts 1.
    const auto begin =
        std::partition_point(group.index.begin(), group.index.end(), [&](const auto& e) { return e.first < lo; });
    const auto end =
        std::partition_point(group.index.begin(), group.index.end(), [&](const auto& e) { return e.first <= hi; });
    // The id test keeps the current from being paired with itself and makes representatives point
    // to lower ids. Comparing with < also yields nothing if w were negative and the bounds
    // crossed.
    for (auto it = begin; it < end; ++it)
        if (it->second < current_id) out.insert(it->second);
    return out;
}

// Binary search over the id-sorted members. The returned pointer refers into the group, so the
// group must outlive it and its members must not be changed meanwhile.
Result<const SelectedObservation*> find_selected_observation(const CandidateIndexClass& group,
                                                             std::uint32_t current_id) {
    const auto it = std::lower_bound(group.members.begin(), group.members.end(), current_id,
                                     [](const SelectedObservation& s, std::uint32_t id) { return s.current_id < id; });
    if (it == group.members.end() || it->current_id != current_id)
        return fail_invalid_argument("raw numerical candidate index current selected observation is absent");
    return &*it;
}

// Runs one hypothesis over one capture and returns the three maxima as text plus the ratio as an
// exact value. The text is for hashing; acceptance is decided on the exact ratio, so formatting
// cannot sway it.
Result<HypothesisResiduals> measure_hypothesis_residuals(std::string_view kind, std::uint32_t current_id,
                                                         std::optional<std::uint32_t> representative,
                                                         const AuthenticatedObservationCapture& capture,
                                                         const ExactBigRational& relative,
                                                         const ExactBigRational& absolute,
                                                         EvidenceAuthenticationCensus& census) {
    RunningMaxima maxima;
    if (kind == "zero") {
        if (representative) return fail_invalid_argument("raw numerical zero relation has a representative");
        constexpr std::string_view L = "raw numerical current observations";
        if (current_id >= capture.observation_rows.size())
            return fail_invalid_argument(fmt::format("{} row is absent", L));
        const RawObservationRow& row = capture.observation_rows[current_id];
        CORVESTA_TRY(raw_evidence_range(row.values_start, row.values_end, capture.evidence.size(), L));
        if (current_id >= capture.current_dimensions.size())
            return fail_invalid_argument(fmt::format("{} dimension is absent", L));
        const std::uint64_t width = std::uint64_t{capture.current_dimensions[current_id]} * capture.point_count;
        RawValueCursor cursor{capture.evidence.subspan(row.values_start, row.values_end - row.values_start)};
        // A zero test needs no partner row, so values are parsed, folded in and dropped one by one
        // instead of being held in a vector.
        CORVESTA_TRY(walk_values(cursor, width, L, L, fmt::format("{} has trailing or extra observation values", L),
                                 [&](std::uint64_t, std::string_view re, std::string_view im, const std::string& rl,
                                     const std::string& il) -> Status {
                                     ExactBigComplex v;
                                     v.real = CORVESTA_TRY(parse_canonical_decimal_rational(re, rl));
                                     v.imag = CORVESTA_TRY(parse_canonical_decimal_rational(im, il));
                                     return accumulate_component_residual(kind, v, nullptr, relative, absolute, maxima);
                                 }));
        // Counts complex values, not tokens: dimension 2 with 3 points adds 6, although 12 numbers
        // were parsed.
        CORVESTA_TRY(add_authentication_count(census.zero_residual_streamed_value_count, width,
                                              "evidence-authentication zero-residual streamed-value count"));
    } else {
        const auto current =
            CORVESTA_TRY(read_observation_vector(capture, current_id, "raw numerical current observations"));
        if (!representative) return fail_invalid_argument("raw numerical non-zero relation has no representative");
        const auto rep = CORVESTA_TRY(
            read_observation_vector(capture, *representative, "raw numerical representative observations"));
        CORVESTA_TRY(add_authentication_count(census.materialized_observation_vector_count, 2,
                                              "evidence-authentication materialized observation-vector count"));
        // The widths come from two separate dimension entries, so they are compared before the
        // loop uses one index for both vectors.
        if (current.size() != rep.size()) return fail_invalid_argument("raw numerical relation width is invalid");
        for (std::size_t i = 0; i < current.size(); ++i)
            CORVESTA_TRY(accumulate_component_residual(kind, current[i], &rep[i], relative, absolute, maxima));
    }
    // Accounts for the three strings formatted in the return statement. Changing how many are made
    // there means changing this number, or the reuse count derived at the end is off.
    CORVESTA_TRY(add_authentication_count(census.rational_string_materialization_count, 3,
                                          "evidence-authentication rational-string materialization count"));
    return HypothesisResiduals{format_exact_rational(maxima.absolute), format_exact_rational(maxima.relative),
                               format_exact_rational(maxima.ratio), maxima.ratio};
}

Result<std::string> append_decision_row(std::string_view tail, std::uint32_t current_id,
                                        std::optional<std::uint32_t> representative, std::string_view kind,
                                        const HypothesisResiduals& c, const HypothesisResiduals* v, bool selected,
                                        EvidenceAuthenticationCensus& census) {
    // The count follows the row's content: three candidate strings, plus three more when
    // verification residuals are supplied.
    CORVESTA_TRY(add_authentication_count(census.rational_string_use_count, v ? 6 : 3, kUseCount));
    const auto text_or_null = [&](const std::string* t) { return t ? json::Value(*t) : json::Value(nullptr); };
    // A null v means the candidate test already failed. The verification fields are then written
    // as null, not left out. The accepted flags use the same limit of 1 as the testing loop, and
    // the two must change together or rows would contradict the outcome.
    const json::Value row = json::object_of({
        {"current_id", json::Value(std::uint64_t{current_id})},
        {"representative_id", optional_id(representative)},
        {"relation_kind", json::Value(kind)},
        {"candidate_maximum_absolute_residual", json::Value(c.maximum_absolute_residual)},
        {"candidate_maximum_relative_residual", json::Value(c.maximum_relative_residual)},
        {"candidate_maximum_tolerance_ratio", json::Value(c.maximum_tolerance_ratio)},
        {"candidate_accepted", json::Value(c.maximum_tolerance_ratio_value <= 1)},
        {"verification_maximum_absolute_residual", text_or_null(v ? &v->maximum_absolute_residual : nullptr)},
        {"verification_maximum_relative_residual", text_or_null(v ? &v->maximum_relative_residual : nullptr)},
        {"verification_maximum_tolerance_ratio", text_or_null(v ? &v->maximum_tolerance_ratio : nullptr)},
        {"verification_accepted", v ? json::Value(v->maximum_tolerance_ratio_value <= 1) : json::Value(nullptr)},
        {"selected", json::Value(selected)},
    });
    return append_chain_row(tail, row, "raw numerical decision-chain tail", "raw numerical decision row");
}

// Records the residuals of the capture that caused the rejection: the candidate's if it failed
// there, the verification's otherwise. The reason text tells the two cases apart.
Result<std::string> append_rejection_row(std::string_view tail, std::uint32_t current_id,
                                         std::optional<std::uint32_t> representative, std::string_view kind,
                                         std::string_view reason, const HypothesisResiduals& r,
                                         EvidenceAuthenticationCensus& census) {
    CORVESTA_TRY(add_authentication_count(census.rational_string_use_count, 3, kUseCount));
    const json::Value row = json::object_of({
        {"current_id", json::Value(std::uint64_t{current_id})},
        {"representative_id", optional_id(representative)},
        {"relation_kind", json::Value(kind)},
        {"reason", json::Value(reason)},
        {"maximum_absolute_residual", json::Value(r.maximum_absolute_residual)},
        {"maximum_relative_residual", json::Value(r.maximum_relative_residual)},
        {"maximum_tolerance_ratio", json::Value(r.maximum_tolerance_ratio)},
    });
    return append_chain_row(tail, row, "raw numerical rejection-chain predecessor",
                            "raw numerical rejected hypothesis");
}

// Digests the relation's observations without re-encoding them: a small record is hashed with the
// evidence bytes standing in for the placeholder arrays. The relation kind is part of the record,
// so the same bytes under another kind give another digest.
Result<std::string> relation_observation_sha256(const AuthenticatedObservationCapture& capture,
                                                std::uint32_t current_id, std::optional<std::uint32_t> representative,
                                                std::string_view kind) {
    const auto current = CORVESTA_TRY(raw_observation_slice(capture, current_id, "raw relation current observations"));
    // Checked here because the record below indexes the dimensions directly, and the slice taken
    // above tests just the row table.
    if (current_id >= capture.current_dimensions.size())
        return fail_invalid_argument("raw relation current dimension is absent");
    std::vector<RawArrayPlaceholder> splices{{kCurrentPlaceholder, current}};
    // A zero relation has no partner, so no second splice is listed and the record holds null
    // instead of a placeholder array. The two choices must agree.
    if (representative)
        splices.push_back(
            {kRepresentativePlaceholder, CORVESTA_TRY(raw_observation_slice(
                                             capture, *representative, "raw relation representative observations"))});
    // Wraps the placeholder in a one-element array, since it is the array as a whole that the raw
    // bytes, with their own brackets, replace.
    const auto one = [](std::string_view p) {
        json::Array a;
        a.emplace_back(p);
        return json::Value(std::move(a));
    };
    const json::Value record = json::object_of({
        {"abi", json::Value("pyvorantel-recurrence-relation-observation-v2")},
        {"capture_contract_sha256", json::Value(capture.capture_contract_sha256)},
        {"current_id", json::Value(std::uint64_t{current_id})},
        {"representative_id", optional_id(representative)},
        {"relation_kind", json::Value(kind)},
        {"current_dimension", json::Value(std::uint64_t{capture.current_dimensions[current_id]})},
        {"current_values", one(kCurrentPlaceholder)},
        {"representative_values", representative ? one(kRepresentativePlaceholder) : json::Value(nullptr)},
    });
    return raw_array_placeholder_digest(record, splices, "raw numerical relation observations");
}

namespace {

// The candidate capture's observations indexed by current contract.
Result<std::map<std::string, CandidateIndexClass, std::less<>>> index_candidate_contracts(
    const NumericalSourceSemantics& semantics, const AuthenticatedObservationCapture& candidate,
    EvidenceAuthenticationCensus& census) {
    std::map<std::string, std::vector<std::uint32_t>> groups;
    // Groups by the full contract text, so only currents with identical contracts can share an
    // index and be compared.
    for (const NumericalSourceCurrent& c : semantics.currents) groups[c.contract_json].push_back(c.current_id);
    std::map<std::string, CandidateIndexClass, std::less<>> index;
    // The map entry constructs its key before its value, so g.key is copied before the move
    // empties g.
    for (CandidateIndexClass& g : CORVESTA_TRY(scan_numerical_candidate_index(groups, candidate, census)))
        index.emplace(g.key, std::move(g));
    return index;
}

// The selector domains of an all-flow union that choose among two or more
// helicities: their currents take part in no relation.
Result<std::set<std::uint32_t>> excluded_selector_domains(const NumericalSourceSemantics& semantics) {
    std::set<std::uint32_t> excluded;
    // Other strategies exclude nothing and do not read the schedule here. A domain with a single
    // helicity also stays eligible.
    if (semantics.strategy == "all-flow-union") {
        for (const auto& [domain, helicities] : CORVESTA_TRY(check_selector_schedules(semantics.selector_schedule)))
            if (helicities.size() >= 2) excluded.insert(domain);
    }
    return excluded;
}

// The roots of the decision and rejection chains, bound to the semantics and
// both captures.
struct DecisionTails {
    std::string decision;
    std::string rejection;
};

Result<DecisionTails> decision_chain_roots(const NumericalSourceSemantics& semantics,
                                           const AuthenticatedObservationCapture& candidate,
                                           const AuthenticatedObservationCapture& verification) {
    const std::string semantics_sha =
        sha256_hex(CORVESTA_TRY(canonical_json_bytes(semantics.raw, "raw numerical source semantics")));
    // The two roots differ only in the abi text, which keeps the chains apart even if the same row
    // were appended to both. The capture digests in the root tie the following rows to these
    // captures.
    const auto root = [&](std::string_view abi, std::string_view label) {
        return canonical_json_sha256_hex(
            json::object_of({{"abi", json::Value(abi)},
                             {"source_semantics_sha256", json::Value(semantics_sha)},
                             {"candidate_capture_sha256", json::Value(candidate.capture_contract_sha256)},
                             {"verification_capture_sha256", json::Value(verification.capture_contract_sha256)}}),
            label);
    };
    std::string decision_tail =
        CORVESTA_TRY(root("pyvorantel-recurrence-numerical-decision-chain-v1", "raw numerical decision-chain root"));
    std::string rejection_tail = CORVESTA_TRY(
        root("pyvorantel-recurrence-rejected-numerical-decision-chain-v1", "raw numerical rejection-chain root"));
    return DecisionTails{std::move(decision_tail), std::move(rejection_tail)};
}

// The sum is checked before it is stored, so on overflow the counter keeps its old value and the
// caller gets the message.
Status add_count(std::uint64_t& counter, std::uint64_t amount, std::string_view message) {
    const auto next = checked_add(counter, amount);
    if (!next) return fail_invalid_argument(std::string(message));
    counter = *next;
    return {};
}

// What a decision chain reads: the semantics, both captures, the
// tolerances and the probe contract.
struct DecisionInputs {
    const NumericalSourceSemantics& semantics;
    const AuthenticatedObservationCapture& candidate;
    const AuthenticatedObservationCapture& verification;
    const ExactBigRational& relative;
    const ExactBigRational& absolute;
    const EvidenceProbeContract& contract;
};

// The representative is empty for "zero" and set for "equal" and "opposite". The kind is a view,
// which is fine for the string literals used here but would dangle for a temporary string.
struct Hypothesis {
    std::string_view kind;
    std::optional<std::uint32_t> representative;
};

// The hypotheses a current's candidates leave after screening, zero first,
// then per representative equal before opposite; counts them.
Result<std::vector<Hypothesis>> screen_current_hypotheses(const DecisionInputs& in,
                                                          const NumericalSourceCurrent& current,
                                                          std::span<const std::uint32_t> members,
                                                          const CandidateIndexClass& group, DecisionChainOutcome& out,
                                                          EvidenceAuthenticationCensus& census) {
    const ExactBigRational& relative = in.relative;
    const ExactBigRational& absolute = in.absolute;
    // Looks up this current's value in the index instead of parsing its row again. It must come
    // before screening, which centres its window on that value.
    const SelectedObservation* observation = CORVESTA_TRY(find_selected_observation(group, current.current_id));
    CORVESTA_TRY(add_authentication_count(census.selected_observation_reuse_count, 1,
                                          "evidence-authentication selected-observation reuse count"));
    const std::set<std::uint32_t> equal =
        CORVESTA_TRY(screen_relation_candidates(group, *observation, current.current_id, "equal", relative, absolute));
    const std::set<std::uint32_t> opposite = CORVESTA_TRY(
        screen_relation_candidates(group, *observation, current.current_id, "opposite", relative, absolute));
    // Counts an equal and an opposite pair for each class member gathered so far, whether or not
    // screening keeps it. Three members give 6, while the screened count may be far lower.
    const auto pair_hypotheses = checked_mul<std::uint64_t>(members.size(), 2);
    if (!pair_hypotheses) return fail_invalid_argument("theoretical pair count overflows usize");
    CORVESTA_TRY(
        add_count(out.theoretical_pair_hypothesis_count, *pair_hypotheses, "theoretical pair count overflows usize"));
    CORVESTA_TRY(add_count(out.screened_pair_hypothesis_count, equal.size() + opposite.size(),
                           "screened pair count overflows usize"));
    CORVESTA_TRY(add_count(out.zero_hypothesis_count, 1, "zero hypothesis count overflows usize"));
    // A local copy used to confirm that the screened and zero counts can be summed in 64 bits. The
    // sum itself is not stored.
    std::uint64_t total = out.screened_pair_hypothesis_count;
    CORVESTA_TRY(add_count(total, out.zero_hypothesis_count, "total screened hypothesis count overflows usize"));

    std::vector<Hypothesis> hypotheses{{"zero", std::nullopt}};
    // The union is ordered by id. With equal = {2, 5} and opposite = {5} the result is zero, equal
    // 2, equal 5, opposite 5. This order is significant, since the first hypothesis to pass wins
    // and rows are chained as they are tested.
    std::set<std::uint32_t> both = equal;
    both.insert(opposite.begin(), opposite.end());
    for (std::uint32_t id : both) {
        if (equal.contains(id)) hypotheses.push_back({"equal", id});
        if (opposite.contains(id)) hypotheses.push_back({"opposite", id});
    }
    return hypotheses;
}

// Tests a current's hypotheses in order against the candidate capture and
// then the verification capture; the first to pass both is certified.
// Every decision and rejection goes on its chain.
Status test_current_hypotheses(const DecisionInputs& in, const NumericalSourceCurrent& current,
                               std::span<const std::uint32_t> members, std::span<const Hypothesis> hypotheses,
                               DecisionChainOutcome& out, DecisionTails& tails, EvidenceAuthenticationCensus& census) {
    const auto& [semantics, candidate, verification, relative, absolute, contract] = in;
    std::string& decision_tail = tails.decision;
    std::string& rejection_tail = tails.rejection;
    for (const Hypothesis& h : hypotheses) {
        // Counted as soon as a test starts. Hypotheses after a certified one are not reached, so
        // they add neither a count nor a row.
        CORVESTA_TRY(add_count(out.tested_hypothesis_count, 1, "numerical hypothesis count overflows usize"));
        const HypothesisResiduals cand = CORVESTA_TRY(measure_hypothesis_residuals(
            h.kind, current.current_id, h.representative, candidate, relative, absolute, census));
        // A ratio of exactly 1 passes, here and in verification. The verification capture is not
        // read for a hypothesis that already failed on the candidate capture.
        if (cand.maximum_tolerance_ratio_value <= 1) {
            CORVESTA_TRY(add_count(out.numerical_candidate_count, 1, "numerical candidate count overflows usize"));
            const HypothesisResiduals ver = CORVESTA_TRY(measure_hypothesis_residuals(
                h.kind, current.current_id, h.representative, verification, relative, absolute, census));
            if (ver.maximum_tolerance_ratio_value > 1) {
                CORVESTA_TRY(
                    add_count(out.verification_rejected_count, 1, "verification rejection count overflows usize"));
                // A candidate that verification refutes gets a row on both chains, and the loop
                // goes on to the next hypothesis.
                decision_tail = CORVESTA_TRY(append_decision_row(decision_tail, current.current_id, h.representative,
                                                                 h.kind, cand, &ver, false, census));
                rejection_tail =
                    CORVESTA_TRY(append_rejection_row(rejection_tail, current.current_id, h.representative, h.kind,
                                                      "independent-verification-rejected-candidate", ver, census));
                continue;
            }
            // Picks the current whose values stand in at execution. A zero relation uses the first
            // class member so far, or the current itself if the class is empty: with members 1 and
            // 4 and current 7 it is 1. The other kinds use their representative.
            std::uint32_t execution = current.current_id;
            if (h.kind == "zero") {
                if (!members.empty()) execution = members.front();
            } else if (h.representative) {
                execution = *h.representative;
            } else {
                return fail_invalid_argument("non-zero numerical relation has no representative");
            }
            out.certified_relations.push_back(CORVESTA_TRY(
                build_raw_relation_proof(semantics, current.current_id, current.dimension, h.representative, execution,
                                         h.kind, candidate, verification, cand, ver, contract, census)));
            decision_tail = CORVESTA_TRY(append_decision_row(decision_tail, current.current_id, h.representative,
                                                             h.kind, cand, &ver, true, census));
            // At most one relation is certified per current. It gets a selected decision row but
            // no rejection row.
            break;
        }
        // Passing null for the verification residuals records that this hypothesis did not reach
        // the second capture.
        decision_tail = CORVESTA_TRY(append_decision_row(decision_tail, current.current_id, h.representative, h.kind,
                                                         cand, nullptr, false, census));
        rejection_tail = CORVESTA_TRY(append_rejection_row(rejection_tail, current.current_id, h.representative, h.kind,
                                                           "candidate-observations-not-equal", cand, census));
    }
    return {};
}

// The decision chain's census digest and the reuse counts.
Status close_decision_chain(const DecisionTails& tails, DecisionChainOutcome& out,
                            EvidenceAuthenticationCensus& census) {
    const std::string& decision_tail = tails.decision;
    // Guards the unsigned subtraction below, which would wrap to a huge count if more relations
    // were certified than hypotheses tested.
    if (out.tested_hypothesis_count < out.certified_relations.size())
        return fail_invalid_argument("raw numerical rejected-hypothesis count underflows");
    // Covers failures on either capture. With 5 tested, 2 failing on the candidate capture, 1
    // refuted by verification and 2 certified, the rejected count is 3, the same as the number of
    // rejection rows.
    out.rejected_hypothesis_count = out.tested_hypothesis_count - out.certified_relations.size();
    // Binds the final tail to the totals, so the digest fixes both the rows and the counts. It
    // must be taken after the last row is appended and the rejected count is set.
    out.decision_sha256 = CORVESTA_TRY(canonical_json_sha256_hex(
        json::object_of({{"abi", json::Value("pyvorantel-recurrence-numerical-decision-chain-v1")},
                         {"chain_tail_sha256", json::Value(decision_tail)},
                         {"tested_hypothesis_count", json::Value(out.tested_hypothesis_count)},
                         {"theoretical_pair_hypothesis_count", json::Value(out.theoretical_pair_hypothesis_count)},
                         {"screened_pair_hypothesis_count", json::Value(out.screened_pair_hypothesis_count)},
                         {"zero_hypothesis_count", json::Value(out.zero_hypothesis_count)},
                         {"numerical_candidate_count", json::Value(out.numerical_candidate_count)},
                         {"verification_rejected_count", json::Value(out.verification_rejected_count)},
                         {"rejected_hypothesis_count", json::Value(out.rejected_hypothesis_count)},
                         {"certified_relation_count", json::Value(std::uint64_t{out.certified_relations.size()})}}),
        "raw numerical decision-chain census"));
    // Checked first because the subtraction is unsigned.
    if (census.rational_string_use_count < census.rational_string_materialization_count)
        return fail_invalid_argument(
            "evidence-authentication rational-string use count is below materialization count");
    // Uses beyond the first. A hypothesis failing on the candidate capture makes 3 strings and
    // uses them 6 times, adding 3. A certified one makes 6 and uses them 18 times, 12 in its proof
    // and certificate and 6 in its decision row, adding 12.
    census.rational_string_reuse_count =
        census.rational_string_use_count - census.rational_string_materialization_count;
    return {};
}

}  // namespace

Result<DecisionChainOutcome> check_decision_chains(const NumericalSourceSemantics& semantics,
                                                   const AuthenticatedObservationCapture& candidate,
                                                   const AuthenticatedObservationCapture& verification,
                                                   const ExactBigRational& relative, const ExactBigRational& absolute,
                                                   const EvidenceProbeContract& contract,
                                                   EvidenceAuthenticationCensus& census) {
    auto clock = std::chrono::steady_clock::now();
    // The index covers the whole candidate capture and is finished before the first current is
    // tested. The clock is restarted per phase, and no digest built here includes the timings.
    const std::map<std::string, CandidateIndexClass, std::less<>> index =
        CORVESTA_TRY(index_candidate_contracts(semantics, candidate, census));
    census.candidate_index_nanoseconds = elapsed_ns(clock);

    const std::set<std::uint32_t> excluded = CORVESTA_TRY(excluded_selector_domains(semantics));
    DecisionTails tails = CORVESTA_TRY(decision_chain_roots(semantics, candidate, verification));

    clock = std::chrono::steady_clock::now();
    const DecisionInputs in{semantics, candidate, verification, relative, absolute, contract};
    DecisionChainOutcome out;
    // Unlike the index, this map grows as currents are visited, so a current sees the members that
    // came before it in the semantics.
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> classes;
    for (const NumericalSourceCurrent& current : semantics.currents) {
        std::vector<std::uint32_t>& members = classes[current.contract_json];
        // Source currents are not tested themselves. They join their class at once, which lets
        // them count in later pairs and serve as a zero relation's execution representative.
        if (current.is_source) {
            members.push_back(current.current_id);
            continue;
        }
        // Skipped currents get no hypotheses and are not added to members, so they do not raise
        // the theoretical pair count of later currents.
        if (excluded.contains(current.selector_domain)) continue;
        const auto group = index.find(current.contract_json);
        if (group == index.end()) return fail_invalid_argument("raw numerical candidate index contract is absent");
        const std::vector<Hypothesis> hypotheses =
            CORVESTA_TRY(screen_current_hypotheses(in, current, members, group->second, out, census));
        CORVESTA_TRY(test_current_hypotheses(in, current, members, hypotheses, out, tails, census));
        // Added after testing, so the current is not counted as a pair with itself. Certified
        // currents join as well as unmatched ones.
        members.push_back(current.current_id);
    }
    census.hypothesis_nanoseconds = elapsed_ns(clock);

    clock = std::chrono::steady_clock::now();
    CORVESTA_TRY(close_decision_chain(tails, out, census));
    census.census_nanoseconds = elapsed_ns(clock);
    out.contract_count = index.size();
    // Uses the same condition as the screening fallback. The tolerance is common to the whole run,
    // so either every contract was searched exhaustively or none was.
    out.exhaustive_fallback_contract_count = relative >= 1 ? out.contract_count : 0;
    // The rejection digest is the bare chain tail, without the census of counts that wraps the
    // decision digest.
    out.rejection_decision_sha256 = std::move(tails.rejection);
    return out;
}

// Accepts a field only if it reads as an unsigned integer. The type error names the label, not the
// field.
Result<std::uint64_t> json_usize_field(const json::Object& object, std::string_view name, std::string_view label) {
    const json::Value* value = CORVESTA_TRY(json_field(object, name, label));
    const std::uint64_t* u = value->as_u64();
    if (u == nullptr) return fail_invalid_argument(fmt::format("{} must be a nonnegative usize", label));
    return *u;
}

Status check_candidate_index_completeness(const json::Value& record, const DecisionChainOutcome& derived) {
    constexpr std::string_view kFields[] = {"algorithm",
                                            "completeness",
                                            "contract_count",
                                            "exhaustive_fallback_contract_count",
                                            "theoretical_pair_hypothesis_count",
                                            "screened_pair_hypothesis_count",
                                            "zero_hypothesis_count",
                                            "nearest_rejected_scope"};
    const json::Object* o = CORVESTA_TRY(expect_json_object(record, kIndexLabel));
    CORVESTA_TRY(check_json_object_fields(*o, kFields, {}, kIndexLabel));
    // These constants name the index method and its completeness claim, so a record that states
    // another method is refused before its counts are compared.
    CORVESTA_TRY(
        expect_json_string_constant(*o, "algorithm", "complete-contract-anchor-tolerance-window-v1", kIndexLabel));
    CORVESTA_TRY(expect_json_string_constant(*o, "completeness", "complete-within-configured-tolerance", kIndexLabel));
    CORVESTA_TRY(expect_json_string_constant(*o, "nearest_rejected_scope",
                                             "zero-and-tolerance-window-screened-hypotheses", kIndexLabel));
    // Counts must match the derived values exactly. A well-formed record with a different number
    // fails as an integrity error, which separates it from the argument errors raised for
    // malformed input.
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"contract_count", derived.contract_count},
        {"exhaustive_fallback_contract_count", derived.exhaustive_fallback_contract_count},
        {"theoretical_pair_hypothesis_count", derived.theoretical_pair_hypothesis_count},
        {"screened_pair_hypothesis_count", derived.screened_pair_hypothesis_count},
        {"zero_hypothesis_count", derived.zero_hypothesis_count},
    };
    for (const auto& [name, value] : counts)
        if (CORVESTA_TRY(json_usize_field(*o, name, kIndexLabel)) != value)
            return fail_integrity(fmt::format("raw numerical candidate index {} was not independently derived", name));
    return {};
}

}  // namespace corvesta::recurrence
