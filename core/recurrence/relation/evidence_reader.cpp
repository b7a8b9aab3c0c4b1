/*
 * Reads numerical relation evidence and accepts it if what it declares matches a fresh replay of
 * its raw observations. The text is first checked for ASCII and closed brackets, then scanned to
 * locate the two large observation arrays, which are cut out so that the rest can be parsed and
 * compared with its canonical form. Subject, probe contract and captures are read in that order,
 * each step using values the earlier ones stored. The replay then derives the decisions, and the
 * declared digests, counters and proofs are compared with it before the outcome is recorded. A
 * separate last step matches the evidence to the caller's policy.
 */
#include "core/recurrence/relation/evidence_reader.hpp"

#include <bit>
#include <cctype>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/json_fields.hpp"
#include "core/recurrence/direct_plan/direct_plan_container.hpp"
#include "core/recurrence/relation/compressed_evidence.hpp"
#include "core/recurrence/relation/evidence_decisions.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::string_view kEvidenceLabel = "numerical relation evidence";
// The top-level names handed to the field check in read_evidence_subject. A field added to the
// readers below has to be listed here as well.
constexpr std::string_view kEvidenceFields[] = {"abi",
                                                "requested_mode",
                                                "schedule_semantic_digest",
                                                "baseline_runtime_layout_digest",
                                                "source_semantics",
                                                "source_semantics_sha256",
                                                "runtime_parameter_schema",
                                                "runtime_parameter_schema_sha256",
                                                "candidate_capture",
                                                "verification_capture",
                                                "certificate_algorithm",
                                                "certificate_set_sha256",
                                                "precision_digits",
                                                "probe_count",
                                                "verification_probe_count",
                                                "relative_tolerance_binary64",
                                                "absolute_tolerance_binary64",
                                                "seed",
                                                "candidate_index",
                                                "numerical_candidate_count",
                                                "verification_rejected_count",
                                                "rejected_hypothesis_count",
                                                "tested_hypothesis_count",
                                                "decision_sha256",
                                                "rejection_decision_sha256",
                                                "certificates",
                                                "mappings"};
// Deeper nesting than any evidence record needs is refused by the raw scan.
constexpr std::size_t kMaxRawDepth = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One member of a scanned object. The key is the raw text between its quotes with escapes left
// undecoded, and it views the scanned text, which must outlive it.
struct RawMember {
    std::string_view key;
    std::size_t start = 0;  // of the value
    std::size_t end = 0;
};

// A structural scan of JSON that keeps member values as byte ranges; the
// metadata and the observation arrays are checked strictly afterwards.
class RawScanner {
public:
    explicit RawScanner(std::string_view text) : text_(text) {}

    // Returns the position just past the value at pos. It recurses once per nesting level, so the
    // depth limit also bounds the stack. Only the structure is checked: a run such as "1.2.3"
    // passes as a scalar and is left to the stricter readers.
    Result<std::size_t> skip_value(std::size_t pos, std::size_t depth) const {
        if (depth > kMaxRawDepth) return fail(error(pos, "nesting is too deep"));
        if (pos >= text_.size()) return fail(error(pos, "expected a value"));
        const char c = text_[pos];
        if (c == '"') return skip_string(pos);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            pos = skip_space(pos + 1);
            // Empty containers leave here, because the loop below demands an element each time
            // round. That is also why a trailing comma fails: after "[1," the closing bracket is
            // not a value.
            if (pos < text_.size() && text_[pos] == close) return pos + 1;
            for (;;) {
                if (c == '{') {
                    if (pos >= text_.size() || text_[pos] != '"') return fail(error(pos, "expected a member name"));
                    pos = skip_space(CORVESTA_TRY(skip_string(pos)));
                    if (pos >= text_.size() || text_[pos] != ':') return fail(error(pos, "expected ':'"));
                    pos = skip_space(pos + 1);
                }
                pos = skip_space(CORVESTA_TRY(skip_value(pos, depth + 1)));
                if (pos < text_.size() && text_[pos] == ',') {
                    pos = skip_space(pos + 1);
                    continue;
                }
                if (pos < text_.size() && text_[pos] == close) return pos + 1;
                return fail(error(pos, "expected ',' or a closing bracket"));
            }
        }
        std::size_t end = pos;
        // Numbers, true, false and null are taken as one run of characters. The cast matters
        // because isalnum is undefined for negative char values.
        while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '-' ||
                                      text_[end] == '+' || text_[end] == '.'))
            ++end;
        if (end == pos) return fail(error(pos, "expected a value"));
        return end;
    }

    // The members of the object at [start, end), with only whitespace around it.
    Result<std::vector<RawMember>> object_members(std::size_t start, std::size_t end) const {
        std::size_t pos = skip_space(start);
        if (pos >= end || text_[pos] != '{') return fail(error(pos, "expected an object"));
        // This first pass proves the brackets, quotes and colons of the object, so the loop below
        // can step over them without bounds checks.
        const std::size_t close = CORVESTA_TRY(skip_value(pos, 0));
        // The test is "less than" because whitespace may continue beyond end when the object is
        // itself a member inside a larger text.
        if (close > end || skip_space(close) < end) return fail(error(close, "trailing characters"));
        std::vector<RawMember> members;
        pos = skip_space(pos + 1);
        // close - 1 is the index of the closing brace. In {"a":1,"b":[]} close is 14, and the loop
        // yields "a" at [5,6) and "b" at [11,13).
        while (pos < close - 1) {
            const std::size_t key_end = CORVESTA_TRY(skip_string(pos));
            RawMember m;
            // key_end lies past the closing quote, so both quotes come off the length: "abi" at
            // position 1 has key_end 6 and length 3.
            m.key = text_.substr(pos + 1, key_end - pos - 2);
            // Steps over space, the colon and more space to the first byte of the value.
            pos = skip_space(skip_space(key_end) + 1);
            m.start = pos;
            // Depth 1 matches what the first pass used for member values, so the nesting limit
            // gives the same answer both times.
            m.end = CORVESTA_TRY(skip_value(pos, 1));
            members.push_back(m);
            pos = skip_space(m.end);
            if (pos < close - 1) pos = skip_space(pos + 1);  // the comma
        }
        return members;
    }

private:
    std::size_t skip_space(std::size_t pos) const {
        while (pos < text_.size() && is_space(text_[pos])) ++pos;
        return pos;
    }
    // Expects pos on the opening quote and returns the position after the closing one. A backslash
    // also skips the next character, so an escaped quote does not end the string.
    Result<std::size_t> skip_string(std::size_t pos) const {
        for (std::size_t i = pos + 1; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                ++i;
                continue;
            }
            if (text_[i] == '"') return i + 1;
        }
        return fail(error(pos, "unterminated string"));
    }
    CorvestaError error(std::size_t pos, std::string_view what) const {
        return CorvestaError::invalid_argument(fmt::format("{} at byte {}", what, pos));
    }
    std::string_view text_;
};

// The first match wins, and null means none. The pointer refers to an element of the vector, so it
// is valid no longer than that vector. Keys compare as raw text, so a name spelled with escapes is
// not found.
const RawMember* find_member(const std::vector<RawMember>& members, std::string_view key) {
    for (const RawMember& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

// Finds the byte range of one capture's observations. The offsets count from the start of the
// whole text even though the array sits two levels down, because the scanner works on that text
// throughout. The value is not inspected here; its range is later passed to
// check_observation_capture.
Result<std::pair<std::size_t, std::size_t>> check_evidence_observations(const RawScanner& scanner,
                                                                        const std::vector<RawMember>& members,
                                                                        std::string_view name, std::size_t length) {
    const RawMember* member = find_member(members, name);
    if (member == nullptr) return fail_invalid_argument(fmt::format("numerical relation evidence has no {}", name));
    auto inner = scanner.object_members(member->start, member->end);
    if (!inner)
        return fail_invalid_argument(
            fmt::format("{} raw numerical capture is not JSON: {}", name, inner.error().message));
    const RawMember* observations = find_member(*inner, "observations");
    if (observations == nullptr)
        return fail_invalid_argument(fmt::format("{} raw numerical capture has no observations", name));
    if (observations->end > length)
        return fail_invalid_argument(fmt::format("{} observations is outside the raw evidence", name));
    return std::pair{observations->start, observations->end};
}

// The parsed digest is thrown away, since parsing serves as the format check. The text is returned
// as a copy because later comparisons are between texts.
Result<std::string> json_digest_text_field(const json::Object& o, std::string_view name, std::string_view label) {
    const std::string_view text = CORVESTA_TRY(json_string_field(o, name, label));
    (void)CORVESTA_TRY(parse_semantic_digest_hex(text, label));
    return std::string(text);
}

Result<std::uint64_t> read_seed_field(const json::Object& o, std::string_view label) {
    const json::Value* v = o.find("seed");
    if (v == nullptr) return fail_invalid_argument(fmt::format("{} has no seed field", label));
    if (v->as_u64() == nullptr) return fail_invalid_argument(fmt::format("{} must be a nonnegative u64", label));
    return *v->as_u64();
}

}  // namespace

// Both the schema value and its declared digest must equal the native ones; agreement of one is
// not enough. The returned parameter count becomes the slot count for the shape check and the
// captures.
Result<std::uint64_t> check_runtime_parameter_schema(const json::Value& evidence_schema,
                                                     std::string_view evidence_digest,
                                                     const NativeRuntimeParameterSchema& native) {
    if (!(evidence_schema == native.schema_json) || evidence_digest != native.schema_sha256)
        return fail_integrity(
            "recurrence runtime parameter schema/defaults do not match the authenticated native template input");
    return native.parameters.size();
}

// Recomputes the parameter values that the probes must have used, one context per probe and one
// value per default, in the order of defaults. A perturbed value is d + max(|d|, 1) * e / 2^67
// with e a nonzero integer from -2^63 to 2^63 - 1, so it moves by at most 1/16 of the scale. The
// result depends on the arguments alone, which lets evidence be checked by exact equality.
std::vector<std::vector<ExactBigRational>> derive_parameter_contexts(std::span<const NativeParameterDefault> defaults,
                                                                     std::uint64_t seed, std::string_view label,
                                                                     std::uint64_t count, bool first_unperturbed) {
    mpz_class two_67;
    mpz_ui_pow_ui(two_67.get_mpz_t(), 2, 67);
    std::vector<std::vector<ExactBigRational>> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t c = 0; c < count; ++c) {
        std::vector<ExactBigRational> context;
        context.reserve(defaults.size());
        for (std::size_t p = 0; p < defaults.size(); ++p) {
            const ExactBigRational& d = defaults[p].exact_default;
            // Parameters with the derived policy keep their default in every context; the others
            // keep it just in context 0, and there only if first_unperturbed is set.
            if ((c == 0 && first_unperturbed) || defaults[p].probe_policy == kDerivedParameterPolicy) {
                context.push_back(d);
                continue;
            }
            // Each value has its own hash input, such as "7:label:1:0" for seed 7, context 1,
            // parameter 0. Changing the separators, the order or a label changes the derived
            // values, and existing evidence would then be refused.
            const Sha256Digest h = sha256(fmt::format("{}:{}:{}:{}", seed, label, c, p));
            std::uint64_t u = 0;
            // Takes the first eight digest bytes, most significant first, so the number does not
            // depend on the machine's byte order.
            for (int i = 0; i < 8; ++i) u = (u << 8) | h[static_cast<std::size_t>(i)];
            mpz_class e;
            mpz_import(e.get_mpz_t(), 1, 1, sizeof u, 0, 0, &u);
            mpz_class two_63;
            mpz_ui_pow_ui(two_63.get_mpz_t(), 2, 63);
            // Centres the draw on zero. With first byte 0xC0 and seven zero bytes, u is 3 * 2^62
            // and e is 2^62, so e / 2^67 is 1/32 and a default of 3 becomes 3 + 3/32 = 99/32.
            e -= two_63;
            // A zero draw would leave the default unchanged, so it is replaced by the smallest
            // step.
            if (e == 0) e = 1;
            const ExactBigRational magnitude = d < 0 ? ExactBigRational(-d) : d;
            // The floor of 1 lets a default of zero move too; a purely relative shift would leave
            // it at zero.
            const ExactBigRational scale = magnitude > 1 ? magnitude : ExactBigRational(1);
            ExactBigRational value = d + scale * ExactBigRational(e, two_67);
            // The fraction e / 2^67 is built unreduced. The comparison in
            // check_parameter_probe_contracts needs reduced values, since equal numbers in
            // different terms would not match.
            value.canonicalize();
            context.push_back(std::move(value));
        }
        out.push_back(std::move(context));
    }
    return out;
}

// Checks what neither capture can show alone: both have the same current dimensions and row count,
// they share no point, kinematic or parameter context digest, and their parameter values are those
// the seed gives. The number of contexts is taken from each capture, so it is not tested here.
Status check_parameter_probe_contracts(const AuthenticatedObservationCapture& candidate,
                                       const AuthenticatedObservationCapture& verification,
                                       std::span<const NativeParameterDefault> defaults, std::uint64_t seed) {
    const auto disjoint = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        // Holds views into the strings of a, which outlive the set. Repeats inside one list do not
        // matter; a single digest common to both lists makes the result false.
        const std::set<std::string_view> first(a.begin(), a.end());
        for (const std::string& t : b)
            if (first.contains(t)) return false;
        return true;
    };
    if (candidate.current_dimensions != verification.current_dimensions ||
        candidate.observation_rows.size() != verification.observation_rows.size() ||
        !disjoint(candidate.point_sha256s, verification.point_sha256s) ||
        !disjoint(candidate.kinematic_sha256s, verification.kinematic_sha256s) ||
        !disjoint(candidate.parameter_context_sha256s, verification.parameter_context_sha256s))
        return fail_integrity("candidate and verification raw captures are not independent");
    // The last argument lets candidate context 0 hold the plain defaults. Verification passes
    // false; otherwise both captures would contain the default context. The labels also differ, so
    // the same seed and indices hash to different perturbations.
    const auto expected_candidate = derive_parameter_contexts(defaults, seed, "candidate-current-parameter-probes-v1",
                                                              candidate.parameter_values.size(), true);
    const auto expected_verification =
        derive_parameter_contexts(defaults, seed, "independent-verification-current-parameter-probes-v1",
                                  verification.parameter_values.size(), false);
    if (candidate.parameter_values != expected_candidate || verification.parameter_values != expected_verification)
        return fail_integrity("raw recurrence parameter contexts are stale or non-deterministic");
    return {};
}

// Works out the expected size of the raw observations with overflow checks. For currents of
// dimension 4 and 1, two parameter slots and 3 + 2 probes there are 2 * 2 + 2 = 6 rows, 5
// components, 25 scalars and 10 parameter scalars, 2 * 25 + 10 = 60 in total.
Result<RawObservationShape> check_raw_observation_shape(std::span<const NumericalSourceCurrent> currents,
                                                        std::uint32_t candidate_probes,
                                                        std::uint32_t verification_probes,
                                                        std::uint64_t parameter_slots) {
    RawObservationShape s;
    s.current_count = currents.size();
    const auto row_count = checked_mul_add<std::uint64_t>(s.current_count, 2, parameter_slots);
    if (!row_count) return fail_invalid_argument("raw numerical row count overflows usize");
    s.row_count = *row_count;
    for (const NumericalSourceCurrent& c : currents) {
        const auto next = checked_add<std::uint64_t>(s.component_count, c.dimension);
        if (!next) return fail_invalid_argument("raw numerical component count overflows usize");
        s.component_count = *next;
    }
    // One operand is widened first, so the sum of two 32-bit counts cannot wrap.
    const std::uint64_t probes = std::uint64_t{candidate_probes} + verification_probes;
    const std::optional<std::uint64_t> scalars = checked_mul<std::uint64_t>(s.component_count, probes);
    // The 2^63 bound keeps the doubling below within 64 bits; adding the parameter scalars can
    // still overflow and is checked separately.
    if (!scalars || *scalars >= (std::uint64_t{1} << 63))
        return fail_invalid_argument("raw numerical scalar count overflows usize");
    const std::optional<std::uint64_t> parameter_scalars = checked_mul<std::uint64_t>(parameter_slots, probes);
    if (!parameter_scalars) return fail_invalid_argument("raw parameter scalar count overflows usize");
    const std::optional<std::uint64_t> total = checked_mul_add<std::uint64_t>(2, *scalars, *parameter_scalars);
    if (!total) return fail_invalid_argument("raw total scalar count overflows usize");
    s.total_scalar_count = *total;
    return s;
}

namespace {

// The document is ASCII and its strings and brackets all close: the raw
// scan of the members below relies on both.
Status check_evidence_lexical_structure(std::string_view text) {
    // One pass without recursion. It counts depth but does not match bracket kinds, and it ignores
    // a closing bracket at depth 0; "[}" and "{}}" therefore pass here and are refused by the
    // scanner. Brackets inside strings do not count, and an escaped quote does not end a string.
    bool in_string = false, escaped = false;
    std::size_t depth = 0;
    for (unsigned char c : text) {
        if (c >= 0x80) return fail_invalid_argument("numerical relation evidence must be canonical ASCII JSON");
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    if (in_string || depth != 0)
        return fail_invalid_argument("numerical relation evidence JSON lexical structure is incomplete");
    return {};
}

// Where the two observation arrays lie in the text ([start, end) each,
// candidate first), and the metadata: the document with both emptied,
// which must be canonical ASCII JSON.
struct EvidenceMetadata {
    // Both ranges are offsets into the complete text, so they index the evidence bytes directly
    // and not the shortened metadata.
    std::pair<std::size_t, std::size_t> candidate;
    std::pair<std::size_t, std::size_t> verification;
    json::Value document;
};

// Cuts both observation arrays out before the JSON parser runs, so their numbers never become JSON
// values here. For example, "observations":[1,2] turns into "observations":[].
Result<EvidenceMetadata> read_evidence_metadata(std::string_view text) {
    const RawScanner scanner(text);
    auto members = scanner.object_members(0, text.size());
    if (!members)
        return fail_invalid_argument(
            fmt::format("numerical relation evidence is not JSON: {}", members.error().message));
    const auto [c_start, c_end] =
        CORVESTA_TRY(check_evidence_observations(scanner, *members, "candidate_capture", text.size()));
    const auto [v_start, v_end] =
        CORVESTA_TRY(check_evidence_observations(scanner, *members, "verification_capture", text.size()));
    // The candidate range has to end before the verification range starts. The pieces are joined
    // in that order, and v_start - c_end would wrap round if they were swapped.
    if (c_end > v_start) return fail_invalid_argument("raw numerical observation arrays overlap or are not canonical");
    std::string metadata;
    // The final 4 makes room for the two "[]" pairs.
    metadata.reserve(text.size() - (c_end - c_start) - (v_end - v_start) + 4);
    metadata.append(text.substr(0, c_start))
        .append("[]")
        .append(text.substr(c_end, v_start - c_end))
        .append("[]")
        .append(text.substr(v_end));
    auto parsed = json::parse_value(metadata);
    if (!parsed)
        return fail_invalid_argument(
            fmt::format("numerical relation evidence is not JSON: {}", parsed.error().message));
    // Compares byte for byte with a fresh rendering, so a document with the same meaning but
    // another spelling is refused. The emptied arrays are outside this test.
    if (json::canonical_json(*parsed, json::CanonicalStyle::Ascii) != metadata)
        return fail_invalid_argument("numerical relation evidence metadata is not canonical ASCII JSON");
    return EvidenceMetadata{{c_start, c_end}, {v_start, v_end}, std::move(*parsed)};
}

// What the evidence was taken of: its mode, the schedule, layout and source
// semantics it is bound to, and the runtime parameters of its probes.
struct EvidenceSubject {
    // check_observation_capture receives a pointer to this member, so the subject must stay in
    // place while the captures are read.
    NumericalSourceSemantics semantics;
    std::uint64_t parameter_count = 0;
};

// Fills ev as it goes and returns the parts that later steps need. The digests are stored before
// the semantics are checked because that check takes them as arguments. After a failure ev may be
// half filled; the caller then returns the error and drops it.
Result<EvidenceSubject> read_evidence_subject(const json::Object& o, const NativeRuntimeParameterSchema& schema,
                                              NumericalRelationEvidence& ev) {
    // Runs before any single field is read, so a document with the wrong set of names fails on
    // that first.
    CORVESTA_TRY(check_json_object_fields(o, kEvidenceFields, {}, kEvidenceLabel));
    CORVESTA_TRY(
        expect_json_string_constant(o, "abi", "pyvorantel-recurrence-numerical-current-evidence-v3", kEvidenceLabel));
    ev.requested_mode = CORVESTA_TRY(parse_relation_discovery_mode(
        CORVESTA_TRY(json_string_field(o, "requested_mode", "numerical relation evidence mode"))));
    if (ev.requested_mode == RelationDiscoveryMode::Off)
        return fail_invalid_argument("off mode cannot carry numerical relation evidence");
    ev.schedule_semantic_digest =
        CORVESTA_TRY(json_digest_text_field(o, "schedule_semantic_digest", "numerical relation schedule digest"));
    ev.baseline_runtime_layout_digest = CORVESTA_TRY(
        json_digest_text_field(o, "baseline_runtime_layout_digest", "numerical relation baseline layout digest"));
    ev.source_semantics_sha256 =
        CORVESTA_TRY(json_digest_text_field(o, "source_semantics_sha256", "numerical relation source semantics"));
    EvidenceSubject subject;
    subject.semantics = CORVESTA_TRY(check_numerical_source_semantics(
        *CORVESTA_TRY(json_field(o, "source_semantics", kEvidenceLabel)), ev.source_semantics_sha256,
        ev.schedule_semantic_digest, ev.baseline_runtime_layout_digest, schema.process));
    ev.runtime_parameter_schema_sha256 = CORVESTA_TRY(
        json_digest_text_field(o, "runtime_parameter_schema_sha256", "recurrence runtime parameter schema"));
    subject.parameter_count = CORVESTA_TRY(
        check_runtime_parameter_schema(*CORVESTA_TRY(json_field(o, "runtime_parameter_schema", kEvidenceLabel)),
                                       ev.runtime_parameter_schema_sha256, schema));
    return subject;
}

// How the probes were taken and judged: the certificate algorithm, the
// precision every number is re-read at, the probe counts, the two
// tolerances (as written and as read) and the seed.
struct EvidenceTolerances {
    // The texts are kept beside the values because the replay contract carries them as written. Of
    // each value, the exact rational is used to measure residuals and the double to compare with
    // the policy.
    std::string relative_text;
    std::string absolute_text;
    CanonicalBinary64 relative;
    CanonicalBinary64 absolute;
};

// Checks the contract for consistency within the document. Agreement with the caller's chosen
// precision, counts, tolerances and seed is tested later, in check_relation_evidence_options.
Result<EvidenceTolerances> read_evidence_probe_contract(const json::Object& o, const EvidenceSubject& subject,
                                                        NumericalRelationEvidence& ev) {
    ev.certificate_algorithm = std::string(CORVESTA_TRY(
        json_nonempty_string_field(o, "certificate_algorithm", "numerical relation certificate algorithm")));
    if (ev.certificate_algorithm != kNumericalCertificateAlgorithm)
        return fail_invalid_argument("numerical relation evidence uses an unsupported certificate algorithm");
    ev.precision_digits = CORVESTA_TRY(json_u32_field(o, "precision_digits", "numerical relation precision"));
    // Every number of the document is re-read exactly at this precision.
    if (ev.precision_digits < kMinRelationPrecisionDigits || ev.precision_digits > kMaxRelationPrecisionDigits)
        return fail_invalid_argument(
            fmt::format("numerical relation precision must be between {} and {} decimal digits",
                        kMinRelationPrecisionDigits, kMaxRelationPrecisionDigits));
    // The probe counts go straight into the shape check, whose result is discarded: it serves to
    // refuse counts that overflow before the captures are read.
    ev.probe_count = CORVESTA_TRY(json_u32_field(o, "probe_count", "numerical relation candidate probe count"));
    ev.verification_probe_count =
        CORVESTA_TRY(json_u32_field(o, "verification_probe_count", "numerical relation verification probe count"));
    (void)CORVESTA_TRY(check_raw_observation_shape(subject.semantics.currents, ev.probe_count,
                                                   ev.verification_probe_count, subject.parameter_count));
    EvidenceTolerances t;
    t.relative_text = std::string(CORVESTA_TRY(
        json_string_field(o, "relative_tolerance_binary64", "numerical relation relative tolerance encoding")));
    t.absolute_text = std::string(CORVESTA_TRY(
        json_string_field(o, "absolute_tolerance_binary64", "numerical relation absolute tolerance encoding")));
    t.relative =
        CORVESTA_TRY(parse_canonical_binary64(t.relative_text, "numerical relation relative tolerance encoding"));
    t.absolute =
        CORVESTA_TRY(parse_canonical_binary64(t.absolute_text, "numerical relation absolute tolerance encoding"));
    // One zero tolerance is allowed, for instance a purely absolute window. Neither can be
    // negative, since the parser refuses a leading minus.
    if (t.relative.value == 0 && t.absolute.value == 0)
        return fail_integrity("numerical relation tolerances cannot both be zero");
    // A relative window of width 1 or more admits every earlier current.
    if (t.relative.value >= 1) return fail_invalid_argument("numerical relation relative tolerance must be below 1");
    ev.relative_tolerance_binary64 = t.relative.value;
    ev.absolute_tolerance_binary64 = t.absolute.value;
    ev.seed = CORVESTA_TRY(read_seed_field(o, "numerical relation seed"));
    return t;
}

// The candidate and verification captures, each authenticated against its
// raw observations in the evidence bytes, and their parameter probes.
struct EvidenceCaptures {
    AuthenticatedObservationCapture candidate;
    AuthenticatedObservationCapture verification;
};

// Reads both captures through one inputs object. The fields set up to the seed hold for both; the
// range, name, probe domain and probe count are set anew for the second call. Leaving one of these
// at its candidate value would check the verification capture against the wrong data.
Result<EvidenceCaptures> read_evidence_captures(const json::Object& o, std::span<const std::uint8_t> bytes,
                                                const EvidenceMetadata& metadata, const EvidenceSubject& subject,
                                                const NativeRuntimeParameterSchema& schema,
                                                const NumericalRelationEvidence& ev) {
    ObservationCaptureInputs in;
    in.evidence = bytes;
    in.precision_digits = ev.precision_digits;
    in.semantics = &subject.semantics;
    in.source_semantics_sha256 = ev.source_semantics_sha256;
    in.schema_sha256 = ev.runtime_parameter_schema_sha256;
    in.parameter_slot_count = subject.parameter_count;
    in.seed = ev.seed;
    in.observations_start = metadata.candidate.first;
    in.observations_end = metadata.candidate.second;
    in.capture_name = "candidate";
    in.probe_domain = "candidate-current-probes-v1";
    in.probe_count = ev.probe_count;
    // The verification half starts empty and is filled after its own check; a failure in between
    // returns the error and not a half-filled pair.
    EvidenceCaptures captures{
        CORVESTA_TRY(check_observation_capture(*CORVESTA_TRY(json_field(o, "candidate_capture", kEvidenceLabel)), in)),
        {}};
    in.observations_start = metadata.verification.first;
    in.observations_end = metadata.verification.second;
    in.capture_name = "verification";
    in.probe_domain = "independent-verification-current-probes-v1";
    in.probe_count = ev.verification_probe_count;
    captures.verification = CORVESTA_TRY(
        check_observation_capture(*CORVESTA_TRY(json_field(o, "verification_capture", kEvidenceLabel)), in));
    // Comes last because it compares the two captures with each other.
    CORVESTA_TRY(
        check_parameter_probe_contracts(captures.candidate, captures.verification, schema.parameters, ev.seed));
    return captures;
}

// Every digest, counter, certificate and mapping the document declares of
// its decisions must be what the replay of the raw hypotheses derives.
Status check_declared_replay(const json::Object& o, const DecisionChainOutcome& replay, NumericalRelationEvidence& ev) {
    const std::string decision =
        CORVESTA_TRY(json_digest_text_field(o, "decision_sha256", "numerical relation decision chain"));
    if (decision != replay.decision_sha256)
        return fail_integrity(fmt::format(
            "numerical relation decision digest was not derived from every raw hypothesis: supplied {}, derived {}",
            decision, replay.decision_sha256));
    const std::string rejection = CORVESTA_TRY(
        json_digest_text_field(o, "rejection_decision_sha256", "numerical relation rejection decision chain"));
    if (rejection != replay.rejection_decision_sha256)
        return fail_integrity("numerical relation rejection digest was not derived from every rejected raw hypothesis");
    const std::pair<std::string_view, std::uint64_t> counters[] = {
        {"numerical_candidate_count", replay.numerical_candidate_count},
        {"verification_rejected_count", replay.verification_rejected_count},
        {"tested_hypothesis_count", replay.tested_hypothesis_count},
        {"rejected_hypothesis_count", replay.rejected_hypothesis_count},
    };
    for (const auto& [name, value] : counters)
        if (CORVESTA_TRY(json_usize_field(o, name, "numerical relation evidence counter")) != value)
            return fail_integrity(
                fmt::format("numerical relation evidence {} was not derived from raw observations", name));
    CORVESTA_TRY(
        check_candidate_index_completeness(*CORVESTA_TRY(json_field(o, "candidate_index", kEvidenceLabel)), replay));
    const auto certificates = CORVESTA_TRY(json_array_field(o, "certificates", "numerical relation certificates"));
    const auto mappings = CORVESTA_TRY(json_array_field(o, "mappings", "numerical relation mappings"));
    json::Array derived_certificates, derived_mappings;
    // Each certified relation contributes one certificate and one mapping, so both arrays follow
    // the order in which the replay certified them.
    for (const RawRelationProof& p : replay.certified_relations) {
        derived_certificates.push_back(p.certificate);
        derived_mappings.push_back(p.mapping);
    }
    // Compares position by position, so the right entries in another order are refused.
    const auto same = [](std::span<const json::Value> a, const json::Array& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    };
    // Has to run before the set is built, because the derived arrays are moved into it and are not
    // usable afterwards.
    if (!same(certificates, derived_certificates) || !same(mappings, derived_mappings))
        return fail_integrity("numerical relation certificates or mappings were not derived from raw observations");
    json::Object set;
    set.insert_or_assign("abi", json::Value("pyvorantel-authenticated-numerical-current-relation-set-v2"));
    set.insert_or_assign("certificates", json::Value(std::move(derived_certificates)));
    set.insert_or_assign("mappings", json::Value(std::move(derived_mappings)));
    // The digest is taken over the derived arrays, which by now equal the declared ones. It still
    // needs checking, since the document states the digest in a field of its own.
    const std::string set_sha =
        CORVESTA_TRY(canonical_json_sha256_hex(json::Value(std::move(set)), "numerical relation set"));
    ev.certificate_set_sha256 =
        CORVESTA_TRY(json_digest_text_field(o, "certificate_set_sha256", "numerical relation certificate set"));
    if (ev.certificate_set_sha256 != set_sha)
        return fail_integrity("numerical relation certificate-set digest does not match native raw-evidence replay");
    return {};
}

// The evidence's outcome: what the replay derived, and the relations it
// certified.
void record_replay(const EvidenceCaptures& captures, const DecisionChainOutcome& replay,
                   NumericalRelationEvidence& ev) {
    ev.candidate_observation_batch_sha256 = captures.candidate.observation_batch_sha256;
    ev.verification_observation_batch_sha256 = captures.verification.observation_batch_sha256;
    ev.decision_sha256 = replay.decision_sha256;
    ev.rejection_decision_sha256 = replay.rejection_decision_sha256;
    // The relation is filled by position, so this list must keep the order of that type's fields.
    for (const RawRelationProof& p : replay.certified_relations)
        ev.relations.push_back({p.factor, p.representative_id, p.relation_kind, p.proof_sha256,
                                p.candidate_observations_sha256, p.verification_observations_sha256, p.current_id,
                                p.execution_representative_id, p.current_dimension});
    ev.numerical_candidate_count = replay.numerical_candidate_count;
    ev.verification_rejected_count = replay.verification_rejected_count;
    ev.rejected_hypothesis_count = replay.rejected_hypothesis_count;
    ev.tested_hypothesis_count = replay.tested_hypothesis_count;
}

}  // namespace

// Runs the whole check from bytes to accepted evidence. The text is a view of bytes and the
// observation ranges index into them, so the bytes must stay unchanged until the captures are
// read. The order is fixed by what each step stores in ev for the next.
Result<NumericalRelationEvidence> parse_relation_evidence_json(std::span<const std::uint8_t> bytes,
                                                               const NativeRuntimeParameterSchema& schema) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Has to come before the scan, which relies on ASCII text with closed strings and brackets.
    CORVESTA_TRY(check_evidence_lexical_structure(text));
    const EvidenceMetadata metadata = CORVESTA_TRY(read_evidence_metadata(text));
    // Points into metadata.document, so metadata must live as long as o is used.
    const json::Object* o = CORVESTA_TRY(expect_json_object(metadata.document, kEvidenceLabel));
    NumericalRelationEvidence ev;
    const EvidenceSubject subject = CORVESTA_TRY(read_evidence_subject(*o, schema, ev));
    const EvidenceTolerances tolerances = CORVESTA_TRY(read_evidence_probe_contract(*o, subject, ev));
    const EvidenceCaptures captures = CORVESTA_TRY(read_evidence_captures(*o, bytes, metadata, subject, schema, ev));

    // The counters are gathered for this call and are not returned with the evidence.
    EvidenceAuthenticationCensus census;
    // Holds views of the tolerance texts and of strings in ev; neither may change or move before
    // the replay has finished.
    const EvidenceProbeContract contract{ev.precision_digits,
                                         ev.seed,
                                         tolerances.relative_text,
                                         tolerances.absolute_text,
                                         ev.runtime_parameter_schema_sha256,
                                         ev.certificate_algorithm};
    // Uses the exact rational tolerances and not their doubles, so the decisions involve no
    // binary64 rounding.
    const DecisionChainOutcome replay =
        CORVESTA_TRY(check_decision_chains(subject.semantics, captures.candidate, captures.verification,
                                           tolerances.relative.exact, tolerances.absolute.exact, contract, census));
    CORVESTA_TRY(check_declared_replay(*o, replay, ev));
    record_replay(captures, replay, ev);
    return ev;
}

Result<NumericalRelationEvidence> decode_compressed_relation_evidence(std::span<const std::uint8_t> bytes,
                                                                      const NativeRuntimeParameterSchema& schema) {
    const std::vector<std::uint8_t> json = CORVESTA_TRY(unwrap_relation_evidence(bytes));
    // The unpacked bytes are local and stay alive for the whole parse, which reads them through
    // views.
    return parse_relation_evidence_json(json, schema);
}

// Ties accepted evidence to the caller's policy and returns the policy with the evidence inside.
// Both arguments are taken by value, so on refusal the caller gets an error and no partly changed
// policy.
Result<RelationDiscoveryPolicy> check_relation_evidence_options(RelationDiscoveryPolicy policy,
                                                                NumericalRelationEvidence evidence) {
    const auto refuse = [](std::string_view text) { return fail(relation_discovery_error(text)); };
    if (policy.mode == RelationDiscoveryMode::Off) return refuse("off mode cannot carry numerical relation evidence");
    if (evidence.requested_mode != policy.mode)
        return refuse("numerical evidence mode disagrees with lowering options");
    if (evidence.certificate_algorithm != kNumericalCertificateAlgorithm)
        return refuse("numerical evidence uses an unsupported certificate algorithm");
    // Tolerances are compared by bit pattern, so the policy must hold exactly the double that the
    // evidence encodes; a neighbouring value is refused, and so is -0 against +0.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    if (evidence.precision_digits != policy.precision_digits || evidence.probe_count != policy.probe_count ||
        evidence.verification_probe_count != policy.verification_probe_count ||
        bits(evidence.relative_tolerance_binary64) != bits(policy.relative_tolerance) ||
        bits(evidence.absolute_tolerance_binary64) != bits(policy.absolute_tolerance) || evidence.seed != policy.seed)
        return refuse("numerical evidence probe contract disagrees with lowering options");
    const std::uint64_t r = evidence.relations.size();
    const auto candidate_count = checked_add<std::uint64_t>(r, evidence.verification_rejected_count);
    if (!candidate_count) return refuse("numerical evidence candidate count overflows usize");
    // Guards the subtraction below: with fewer tested hypotheses than relations the unsigned
    // difference would wrap.
    if (evidence.tested_hypothesis_count < r) return refuse("numerical evidence rejected-hypothesis count underflows");
    const std::uint64_t candidates = *candidate_count;
    // Candidates are the accepted relations plus those that verification rejected, and whatever
    // was tested but not accepted counts as rejected. With 3 relations, 2 verification rejections
    // and 10 tested, the counters must read 5 candidates and 7 rejected.
    if (evidence.numerical_candidate_count != candidates || evidence.tested_hypothesis_count < candidates ||
        evidence.rejected_hypothesis_count != evidence.tested_hypothesis_count - r)
        return refuse("numerical evidence candidate counters are inconsistent");
    // The move comes after the last check, since evidence must not be read once it has been moved
    // from.
    policy.evidence = std::move(evidence);
    return policy;
}

}  // namespace corvesta::recurrence
