/*
 * Checks a capture of current observations against the source semantics it claims to come from and
 * recomputes its digests from the raw values. check_observation_capture drives the order: header,
 * per-point tables, each probe point, the current census with a scan of the raw observations, and
 * last the batch and contract digests, which build on the digests proved before. The observations
 * are not turned into JSON values: the scan matches their bytes and records offsets, and the batch
 * digest hashes those same bytes in place of a placeholder. The first failure ends the check and
 * no partial capture is returned.
 */
#include "core/recurrence/relation/evidence_captures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/json_fields.hpp"

namespace corvesta::recurrence {
namespace {

// Required in the capture's abi field and also written into the contract record, so changing it
// changes the contract digest too.
constexpr std::string_view kCaptureAbi = "pyvorantel-recurrence-current-observation-capture-v2";
constexpr std::string_view kEvaluator = "recurrence-direct-plan-decimal-symbolica-exact";
// Stands for the observation array in the batch record until its raw bytes are hashed there. It
// must occur once in that record, or raw_array_placeholder_digest refuses it.
constexpr std::string_view kBatchPlaceholder = "__pyvorantel_authenticated_raw_array_placeholder__";
constexpr std::string_view kCaptureFields[] = {"abi",
                                               "precision_digits",
                                               "point_count",
                                               "point_sha256s",
                                               "kinematic_sha256s",
                                               "parameter_contexts",
                                               "parameter_context_sha256s",
                                               "context_sha256s",
                                               "points",
                                               "current_count",
                                               "runtime_parameter_schema_sha256",
                                               "source_semantics_sha256",
                                               "observation_batch_sha256",
                                               "capture_contract_sha256",
                                               "context_policy",
                                               "complete_current_components",
                                               "point_major",
                                               "current_dimensions_sha256",
                                               "evaluator",
                                               "kinematic_binary64",
                                               "selector_contexts",
                                               "current_dimensions",
                                               "observations"};
constexpr std::string_view kPointFields[] = {"schema_version", "kind",      "process_id", "process",
                                             "seed",           "available", "error",      "points"};

// Keeps the order of the texts. In the digested records, position i stands for probe slot i, so a
// reordered list gives another digest.
json::Value string_array(std::span<const std::string> texts) {
    json::Array a;
    a.reserve(texts.size());
    for (const std::string& t : texts) a.emplace_back(t);
    return json::Value(std::move(a));
}

// Matches `text` at the cursor byte for byte, else malformed under `label`.
Status expect_raw_text(RawValueCursor& cursor, std::string_view text, std::string_view label) {
    for (char c : text) CORVESTA_TRY(expect_raw_byte(cursor, static_cast<std::uint8_t>(c), label));
    return {};
}

// Gives the one context policy that belongs to a strategy. The capture must name this policy, and
// an unknown strategy fails here instead of passing with an empty policy.
Result<std::string_view> policy_for(std::string_view strategy) {
    if (strategy == "all-flow-union")
        return std::string_view("seeded-helicity-per-selector-domain-and-physical-point-v1");
    if (strategy == "topology-replay") return std::string_view("seeded-replay-target-per-physical-point-v1");
    if (strategy == "contracted-color-union") return std::string_view("fixed-contracted-source-schedule-v1");
    return fail_invalid_argument("raw recurrence source strategy is unsupported");
}

ExactBigRational abs_of(const ExactBigRational& v) { return v < 0 ? ExactBigRational(-v) : v; }

// 10^-(precision - margin), exact.
ExactBigRational momentum_tolerance(std::uint32_t precision_digits) {
    // The comparison keeps the unsigned subtraction from wrapping. A precision 30 digits above the
    // margin gives 10^-30; a precision at or below the margin gives 10^0, a tolerance of 1.
    const unsigned long digits =
        precision_digits > kMomentumCheckDigitMargin ? precision_digits - kMomentumCheckDigitMargin : 0;
    mpz_class d;
    mpz_ui_pow_ui(d.get_mpz_t(), 10, digits);
    // One over a power of ten is already in lowest terms, so the fraction needs no reduction.
    return ExactBigRational(mpz_class(1), d);
}

}  // namespace

// Accepts the half-open range [start, end) within length bytes, the empty one included. With a
// length of 100, (100, 100) passes while (50, 40) and (40, 101) fail. Callers may then compute end
// - start without wrapping and take that part of the evidence.
Result<std::pair<std::size_t, std::size_t>> raw_evidence_range(std::size_t start, std::size_t end, std::size_t length,
                                                               std::string_view label) {
    if (start > end || end > length) return fail_invalid_argument(fmt::format("{} is outside the raw evidence", label));
    return std::pair{start, end};
}

// Turns a cursor position, counted from the start of a slice, into an offset in the whole
// evidence: position 1 in a slice that begins at 500 is 501. A sum too large for size_t is an
// error, not a wrapped offset.
Result<std::size_t> raw_evidence_offset(std::size_t position, std::size_t base, std::string_view label) {
    const auto offset = checked_add(base, position);
    if (!offset) return fail_invalid_argument(fmt::format("{} offset overflows usize", label));
    return *offset;
}

// Walks the array once and predicts each structural byte. The expected IDs and dimensions come
// from the source currents and are matched as text, so rows must come in the order of currents,
// with fixed key order and no spaces. Only the decimal tokens vary, and they are checked for form
// and dropped. What is returned per row is a pair of ranges into the evidence, so later readers
// can find the values without parsing the array again.
Result<std::vector<RawObservationRow>> scan_raw_observation_array(EvidenceBytes evidence, std::size_t start,
                                                                  std::size_t end,
                                                                  std::span<const NumericalSourceCurrent> currents,
                                                                  std::uint32_t point_count,
                                                                  std::string_view capture_name) {
    const std::string array_label = fmt::format("{} observation array", capture_name);
    CORVESTA_TRY(raw_evidence_range(start, end, evidence.size(), array_label));
    // The cursor sees only the array's slice, so reading cannot run on into the bytes that follow
    // it in the evidence.
    RawValueCursor cursor{evidence.subspan(start, end - start)};
    if (cursor.bytes.empty() || cursor.bytes[0] != '[')
        return fail_invalid_argument(fmt::format("{} is malformed or not canonical", array_label));
    cursor.position = 1;
    std::vector<RawObservationRow> rows;
    rows.reserve(currents.size());
    for (std::size_t j = 0; j < currents.size(); ++j) {
        const NumericalSourceCurrent& current = currents[j];
        const std::string row_label = fmt::format("{} observation row {}", capture_name, j);
        const std::string values_label = row_label + " values";
        if (j > 0) CORVESTA_TRY(expect_raw_byte(cursor, ',', row_label));
        RawObservationRow row;
        // row_start is the offset of the opening brace, after the comma that separates rows;
        // row_end lies just past the closing brace.
        row.row_start = CORVESTA_TRY(raw_evidence_offset(cursor.position, start, row_label));
        CORVESTA_TRY(expect_raw_text(cursor, "{\"current_id\":", row_label));
        CORVESTA_TRY(expect_raw_text(cursor, std::to_string(current.current_id), row_label + " current ID"));
        CORVESTA_TRY(expect_raw_text(cursor, ",\"dimension\":", row_label));
        CORVESTA_TRY(expect_raw_text(cursor, std::to_string(current.dimension), row_label + " dimension"));
        CORVESTA_TRY(expect_raw_text(cursor, ",\"values\":", row_label));
        // The values range includes both brackets: it starts at the opening one and ends just past
        // the closing one.
        row.values_start = CORVESTA_TRY(raw_evidence_offset(cursor.position, start, values_label));
        CORVESTA_TRY(expect_raw_byte(cursor, '[', values_label));
        // Widened to 64 bits before multiplying, so the product is not cut to 32 bits. Each
        // component at each point is one pair of quoted decimals, real then imaginary: dimension 4
        // at 3 points needs exactly 12 pairs.
        const std::uint64_t width = std::uint64_t{current.dimension} * point_count;
        for (std::uint64_t k = 0; k < width; ++k) {
            const std::string component = fmt::format("{} component {}", row_label, k);
            if (k > 0) CORVESTA_TRY(expect_raw_byte(cursor, ',', component));
            CORVESTA_TRY(expect_raw_byte(cursor, '[', component));
            (void)CORVESTA_TRY(read_quoted_decimal_token(cursor, component + " real part"));
            CORVESTA_TRY(expect_raw_byte(cursor, ',', component));
            (void)CORVESTA_TRY(read_quoted_decimal_token(cursor, component + " imaginary part"));
            CORVESTA_TRY(expect_raw_byte(cursor, ']', component));
        }
        CORVESTA_TRY(expect_raw_byte(cursor, ']', values_label));
        row.values_end = CORVESTA_TRY(raw_evidence_offset(cursor.position, start, values_label));
        CORVESTA_TRY(expect_raw_byte(cursor, '}', row_label));
        row.row_end = CORVESTA_TRY(raw_evidence_offset(cursor.position, start, row_label));
        // The offsets are relative to the whole evidence by now, so they are held against its size
        // and not against that of the slice.
        CORVESTA_TRY(raw_evidence_range(row.row_start, row.row_end, evidence.size(), row_label));
        CORVESTA_TRY(raw_evidence_range(row.values_start, row.values_end, evidence.size(), values_label));
        rows.push_back(row);
    }
    // An extra row shows up here as a comma where the closing bracket is due. Bytes after the
    // bracket but still inside the range are caught by the position test below. With no currents,
    // only an empty array passes.
    CORVESTA_TRY(expect_raw_byte(cursor, ']', array_label));
    if (cursor.position != cursor.bytes.size())
        return fail_invalid_argument(fmt::format("{} observation array has trailing or extra rows", capture_name));
    return rows;
}

// Computes the SHA-256 the document would have with the raw arrays in place of its placeholders,
// without building that text. A placeholder P is sought as the one-element array ["P"], and the
// raw bytes bring their own brackets. In {"a":["P"],"b":1} with raw [1,2], the match is at 5 with
// length 5, so the hash takes {"a": then [1,2] then ,"b":1} in turn. The result equals the digest
// of the full canonical document only if the raw bytes are canonical themselves.
Result<std::string> raw_array_placeholder_digest(const json::Value& document,
                                                 std::span<const RawArrayPlaceholder> placeholders,
                                                 std::string_view label) {
    const std::string text = CORVESTA_TRY(canonical_json_bytes(document, label));
    struct Splice {
        std::size_t at = 0;
        std::size_t length = 0;
        EvidenceBytes raw;
    };
    std::vector<Splice> splices;
    for (std::size_t i = 0; i < placeholders.size(); ++i) {
        // Two equal placeholders would both match the same place in the text, leaving it open
        // which raw array belongs there.
        for (std::size_t k = 0; k < i; ++k)
            if (placeholders[k].placeholder == placeholders[i].placeholder)
                return fail_invalid_argument(fmt::format("{} raw-array placeholder is duplicated", label));
        json::Array one;
        one.emplace_back(placeholders[i].placeholder);
        const std::string needle = CORVESTA_TRY(
            canonical_json_bytes(json::Value(std::move(one)), fmt::format("{} raw-array placeholder", label)));
        const std::size_t at = text.find(needle);
        if (at == std::string::npos)
            return fail_invalid_argument(fmt::format("{} has no raw-array placeholder", label));
        // The search resumes one byte after the first match, so a second occurrence is found even
        // if it overlapped the first. A document string that happens to hold the same array text
        // therefore causes an error, not a wrong splice.
        if (text.find(needle, at + 1) != std::string::npos)
            return fail_invalid_argument(fmt::format("{} raw-array placeholder is ambiguous", label));
        splices.push_back({at, needle.size(), placeholders[i].raw});
    }
    // Placeholders may come in any order, but the text is hashed from front to back. Once sorted,
    // comparing neighbours is enough to find an overlap, and s.at - done below cannot wrap.
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
    for (std::size_t i = 1; i < splices.size(); ++i)
        if (splices[i].at < splices[i - 1].at + splices[i - 1].length)
            return fail_invalid_argument(fmt::format("{} raw-array placeholders overlap", label));
    Sha256 h;
    // done is the first byte of the text not yet accounted for: each round hashes the text up to
    // the placeholder, then the raw bytes, and skips the placeholder itself.
    std::size_t done = 0;
    for (const Splice& s : splices) {
        h.update(std::string_view(text).substr(done, s.at - done));
        h.update(s.raw);
        done = s.at + s.length;
    }
    h.update(std::string_view(text).substr(done));
    return to_hex(h.finish());
}

// Ties the raw observations to the semantics, the parameter schema and the ordered points and
// contexts they were taken at. All of these enter one record, so the same observations under
// another point order give another digest. The bytes in the range are hashed as they stand; that
// they form a well-built array is for scan_raw_observation_array to establish.
Result<std::string> observation_batch_digest(EvidenceBytes evidence, std::size_t start, std::size_t end,
                                             std::string_view source_semantics_sha256, std::string_view schema_sha256,
                                             std::span<const std::string> point_sha256s,
                                             std::span<const std::string> context_sha256s,
                                             std::span<const std::string> parameter_context_sha256s,
                                             std::string_view label) {
    // Must come before the subspan below, which has undefined behaviour for a range outside the
    // evidence.
    CORVESTA_TRY(raw_evidence_range(start, end, evidence.size(), label));
    json::Object record;
    record.insert_or_assign("abi", json::Value("pyvorantel-recurrence-current-observation-batch-v2"));
    record.insert_or_assign("source_semantics_sha256", json::Value(source_semantics_sha256));
    record.insert_or_assign("runtime_parameter_schema_sha256", json::Value(schema_sha256));
    record.insert_or_assign("point_sha256s", string_array(point_sha256s));
    // The record calls these digests selector_context_sha256s, while the capture's own field is
    // context_sha256s. The key is part of the hashed text, so the two names must not be merged.
    record.insert_or_assign("selector_context_sha256s", string_array(context_sha256s));
    record.insert_or_assign("parameter_context_sha256s", string_array(parameter_context_sha256s));
    json::Array placeholder;
    placeholder.emplace_back(kBatchPlaceholder);
    record.insert_or_assign("currents", json::Value(std::move(placeholder)));
    const RawArrayPlaceholder splice{kBatchPlaceholder, evidence.subspan(start, end - start)};
    return raw_array_placeholder_digest(json::Value(std::move(record)), std::span(&splice, 1), label);
}

// Checks one validation point in three stages: that the record is the available point for this
// process and seed, that each decimal momentum rounds to the stored binary64 value, and that the
// decimals conserve momentum and lie on their mass shells. The last stage works on exact
// rationals, so its only slack is the tolerance taken from the document's precision.
Status check_validation_momenta(const json::Value& point, const json::Value& kinematics,
                                const NumericalSourceSemantics& semantics, std::uint64_t point_seed,
                                std::uint32_t precision_digits, std::string_view label) {
    const std::string record_label = fmt::format("{} point record", label);
    const json::Object* o = CORVESTA_TRY(expect_json_object(point, record_label));
    CORVESTA_TRY(check_json_object_fields(*o, kPointFields, {}, record_label));
    // Shared by the schema, kind, availability and error tests: a record that fails one of them
    // offers no usable momenta, and the caller sees the same message for each.
    const auto unavailable = [&] {
        return fail_invalid_argument(fmt::format("{} validation point is unavailable", label));
    };
    if (CORVESTA_TRY(json_u32_field(*o, "schema_version", label)) != 1) return unavailable();
    if (CORVESTA_TRY(json_string_field(*o, "kind", label)) != "pyvorantel-corvesta-validation-momenta")
        return unavailable();
    if (!CORVESTA_TRY(json_bool_field(*o, "available", label))) return unavailable();
    if (!CORVESTA_TRY(json_field(*o, "error", label))->is_null()) return unavailable();
    CORVESTA_TRY(expect_json_string_constant(*o, "process_id", semantics.process_id, label));
    (void)CORVESTA_TRY(json_nonempty_string_field(*o, "process", label));
    const json::Value* seed = CORVESTA_TRY(json_field(*o, "seed", label));
    if (seed->as_u64() == nullptr) return fail_invalid_argument(fmt::format("{} must be a nonnegative u64", label));
    // The caller derives point_seed from the run's seed, the probe domain and the slot, so a point
    // generated for another slot is refused although it may be valid physics.
    if (*seed->as_u64() != point_seed) return fail_integrity(fmt::format("{} validation-point seed is stale", label));
    const auto sets = CORVESTA_TRY(json_array_field(*o, "points", label));
    if (sets.size() != 1)
        return fail_invalid_argument(fmt::format("{} validation point must contain one momentum set", label));
    const json::Array* particles = sets[0].as_array();
    if (particles == nullptr) return fail_invalid_argument(fmt::format("{} particle set is not an array", label));
    const json::Array* binary = kinematics.as_array();
    if (binary == nullptr) return fail_invalid_argument(fmt::format("{} kinematics are not an array", label));
    // The momenta, their binary64 forms and the three per-leg lists of the semantics must have one
    // common, nonzero length. The loops below index all of them by the same k without further
    // tests.
    const std::size_t legs = particles->size();
    if (legs != binary->size() || legs == 0 || legs != semantics.external_pdg_codes.size() ||
        legs != semantics.external_is_initial.size() || legs != semantics.external_mass_squared.size())
        return fail_invalid_argument(fmt::format("{} point, process, and binary64 kinematic widths disagree", label));
    constexpr std::string_view kParticleFields[] = {"pdg", "momentum"};
    // The momenta of all legs are kept because the tolerance depends on the largest component of
    // the whole point, known only after the last leg is read.
    std::vector<std::array<ExactBigRational, 4>> momenta(legs);
    for (std::size_t k = 0; k < legs; ++k) {
        const std::string particle = fmt::format("{} particle {}", label, k);
        const json::Object* p = CORVESTA_TRY(expect_json_object((*particles)[k], particle));
        CORVESTA_TRY(check_json_object_fields(*p, kParticleFields, {}, particle));
        // Dereferenced without a null test, relying on the field check just above to have required
        // pdg.
        const json::Value* pdg = p->find("pdg");
        std::int64_t code = 0;
        // The JSON value may hold the number as u64 or as i64, so both are tried: 11 can pass as
        // u64, -11 only as i64. The bounds limit either to the i32 range, so 2147483648 is
        // refused.
        if (const std::uint64_t* u = pdg->as_u64(); u != nullptr && *u <= 0x7FFFFFFF) {
            code = static_cast<std::int64_t>(*u);
        } else if (const std::int64_t* i = pdg->as_i64(); i != nullptr && *i >= INT32_MIN && *i <= INT32_MAX) {
            code = *i;
        } else {
            return fail_invalid_argument(fmt::format("{} PDG is not an i32", particle));
        }
        if (code != semantics.external_pdg_codes[k])
            return fail_integrity(fmt::format("{} PDG does not match the authenticated recurrence process", particle));
        const auto decimal = CORVESTA_TRY(json_array_field(*p, "momentum", particle));
        const json::Array* bits = (*binary)[k].as_array();
        if (bits == nullptr || bits->size() != 4)
            return fail_invalid_argument(fmt::format("{} binary64 momentum is not four-wide", particle));
        if (decimal.size() != 4)
            return fail_invalid_argument(fmt::format("{} decimal momentum is not four-wide", particle));
        for (std::size_t c = 0; c < 4; ++c) {
            const std::string* text = decimal[c].as_string();
            if (text == nullptr)
                return fail_invalid_argument(fmt::format("{} momentum component {} is not a string", particle, c));
            // The same text is read twice: as an exact rational for the physics checks and as a
            // rounded double for the comparison with the stored kinematics.
            momenta[k][c] = CORVESTA_TRY(
                parse_canonical_decimal_rational(*text, fmt::format("{} momentum component {}", particle, c)));
            const std::optional<double> rounded = canonical_decimal_to_binary64(*text);
            if (!rounded)
                return fail_invalid_argument(fmt::format("{} momentum component {} is not binary64", particle, c));
            const std::string* stored = (*bits)[c].as_string();
            // The comparison is of texts, with no tolerance, so the stored value must be what
            // binary64_hex_text writes for the rounded decimal. A decimal that rounds to infinity
            // is refused before that.
            if (!std::isfinite(*rounded) || stored == nullptr || *stored != binary64_hex_text(*rounded))
                return fail_integrity(
                    fmt::format("{} decimal and binary64 momentum disagree at component {}", particle, c));
        }
    }
    // The point must be physical: incoming momenta sum to the outgoing ones
    // and every leg sits on its mass shell, to the document's precision
    // relative to the point's largest component.
    ExactBigRational scale = 0;
    for (const auto& p : momenta)
        for (const ExactBigRational& v : p) scale = std::max(scale, abs_of(v));
    // A point whose components are all zero has no scale of its own; 1 keeps the limits below
    // above zero.
    if (scale == 0) scale = 1;
    const ExactBigRational tolerance = momentum_tolerance(precision_digits);
    // Incoming legs count positive and outgoing ones negative, so a conserved component sums to
    // zero. Incoming energies 500 and 500 against outgoing 400 and 600 balance to 0; with 600 the
    // largest component and a tolerance of 10^-30, a remainder up to 6 * 10^-28 would still pass.
    for (std::size_t c = 0; c < 4; ++c) {
        ExactBigRational balance = 0;
        for (std::size_t k = 0; k < legs; ++k)
            balance += semantics.external_is_initial[k] ? momenta[k][c] : ExactBigRational(-momenta[k][c]);
        if (abs_of(balance) > tolerance * scale)
            return fail_integrity(fmt::format("{} decimal momenta do not conserve momentum at component {}", label, c));
    }
    for (std::size_t k = 0; k < legs; ++k) {
        const auto& p = momenta[k];
        // Component 0 is the energy, and the shell is E^2 - |p|^2 - m^2: (5, 3, 0, 4) with zero
        // mass gives 25 - 9 - 0 - 16 = 0. The quantity is quadratic in the momenta, so its limit
        // takes the scale twice.
        const ExactBigRational shell =
            p[0] * p[0] - p[1] * p[1] - p[2] * p[2] - p[3] * p[3] - semantics.external_mass_squared[k];
        if (abs_of(shell) > tolerance * scale * scale)
            return fail_integrity(fmt::format("{} particle {} decimal momentum is off its mass shell", label, k));
    }
    return {};
}

// The parsed digest is dropped: parsing serves only to reject malformed text. The text itself is
// returned because the callers compare digests as strings.
Result<std::string> json_semantic_digest_field(const json::Object& object, std::string_view name,
                                               std::string_view label) {
    const std::string_view text = CORVESTA_TRY(json_string_field(object, name, label));
    (void)CORVESTA_TRY(parse_semantic_digest_hex(text, label));
    return std::string(text);
}

// Keeps the order of the array, so entry i still belongs to probe slot i. One malformed entry
// fails the whole list, and the error names its index.
Result<std::vector<std::string>> json_semantic_digest_array_field(const json::Object& object, std::string_view name,
                                                                  std::string_view label) {
    const auto items = CORVESTA_TRY(json_array_field(object, name, label));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string* text = items[i].as_string();
        if (text == nullptr) return fail_invalid_argument(fmt::format("{} {}[{}] is not a string", label, name, i));
        (void)CORVESTA_TRY(parse_semantic_digest_hex(*text, fmt::format("{} {}[{}]", label, name, i)));
        out.push_back(*text);
    }
    return out;
}

// Values are accepted only as canonical decimal strings and become exact rationals, so no
// parameter passes through a double. The list may be empty here; the caller checks its length
// against the slot count.
Result<std::vector<ExactBigRational>> parse_point_parameter_values(std::span<const json::Value> items,
                                                                   std::string_view label) {
    std::vector<ExactBigRational> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string* text = items[i].as_string();
        if (text == nullptr) return fail_invalid_argument(fmt::format("{} parameter {} is not a string", label, i));
        out.push_back(CORVESTA_TRY(parse_canonical_decimal_rational(*text, fmt::format("{} parameter {}", label, i))));
    }
    return out;
}

namespace {

// The capture's fields, its probe geometry and the context policy of the
// strategy; returns the capture's point count and that policy.
struct CaptureHeader {
    std::uint32_t point_count = 0;
    // Points at a string literal of policy_for, so it stays valid after the capture document is
    // gone.
    std::string_view policy;
};

// Compares what the capture says about itself with what the caller expects. It must run first: the
// point count it returns sizes the tables and the scan, and the policy goes into the contract
// record.
Result<CaptureHeader> check_capture_header(const json::Object* o, const ObservationCaptureInputs& in,
                                           const std::string& label) {
    const NumericalSourceSemantics& semantics = *in.semantics;
    CORVESTA_TRY(check_json_object_fields(*o, kCaptureFields, {}, label));
    CORVESTA_TRY(expect_json_string_constant(*o, "abi", kCaptureAbi, label));
    const std::uint32_t precision = CORVESTA_TRY(json_u32_field(*o, "precision_digits", label));
    const std::uint32_t point_count = CORVESTA_TRY(json_u32_field(*o, "point_count", label));
    // The caller's precision and probe count decide, not the capture's. A single probe point is
    // refused even if the caller expects just one.
    if (precision != in.precision_digits || point_count != in.probe_count || point_count < 2)
        return fail_invalid_argument(fmt::format("{} probe geometry is inconsistent", label));
    CORVESTA_TRY(expect_json_string_constant(*o, "runtime_parameter_schema_sha256", in.schema_sha256, label));
    CORVESTA_TRY(expect_json_string_constant(*o, "source_semantics_sha256", in.source_semantics_sha256, label));
    CORVESTA_TRY(expect_json_string_constant(*o, "evaluator", kEvaluator, label));
    // The capture must declare both properties. The scan relies on completeness, since it demands
    // the full dimension times the point count for each current.
    if (!CORVESTA_TRY(json_bool_field(*o, "complete_current_components", label)) ||
        !CORVESTA_TRY(json_bool_field(*o, "point_major", label)))
        return fail_invalid_argument(fmt::format("{} does not contain complete point-major current components", label));
    // Derived from the strategy in the semantics, then required of the capture, so a capture
    // cannot choose its own policy.
    const std::string_view policy = CORVESTA_TRY(policy_for(semantics.strategy));
    CORVESTA_TRY(expect_json_string_constant(*o, "context_policy", policy, label));
    return CaptureHeader{point_count, policy};
}

// The per-point tables of a capture, with their digests, one entry an
// ordered probe slot.
struct CaptureTables {
    // The spans look into the parsed capture, which must outlive this struct; the digest lists are
    // copies.
    std::span<const json::Value> points;
    std::vector<std::string> point_sha256s;
    std::span<const json::Value> kinematics;
    std::vector<std::string> kinematic_sha256s;
    std::span<const json::Value> contexts;
    std::vector<std::string> context_sha256s;
    std::span<const json::Value> parameter_contexts;
    std::vector<std::string> parameter_context_sha256s;
};

Result<CaptureTables> read_capture_tables(const json::Object* o, std::uint32_t point_count, const std::string& label) {
    CaptureTables t;
    t.points = CORVESTA_TRY(json_array_field(*o, "points", label));
    t.point_sha256s = CORVESTA_TRY(json_semantic_digest_array_field(*o, "point_sha256s", label));
    t.kinematics = CORVESTA_TRY(json_array_field(*o, "kinematic_binary64", label));
    t.kinematic_sha256s = CORVESTA_TRY(json_semantic_digest_array_field(*o, "kinematic_sha256s", label));
    t.contexts = CORVESTA_TRY(json_array_field(*o, "selector_contexts", label));
    t.context_sha256s = CORVESTA_TRY(json_semantic_digest_array_field(*o, "context_sha256s", label));
    t.parameter_contexts = CORVESTA_TRY(json_array_field(*o, "parameter_contexts", label));
    t.parameter_context_sha256s =
        CORVESTA_TRY(json_semantic_digest_array_field(*o, "parameter_context_sha256s", label));
    // All eight lists must have exactly one entry per probe point. check_capture_point relies on
    // this when it indexes them by slot without a bounds test.
    for (std::size_t n :
         {t.points.size(), t.point_sha256s.size(), t.kinematics.size(), t.kinematic_sha256s.size(), t.contexts.size(),
          t.context_sha256s.size(), t.parameter_contexts.size(), t.parameter_context_sha256s.size()})
        if (n != point_count)
            return fail_invalid_argument(fmt::format("{} does not cover every ordered probe slot", label));
    // Distinctness is judged by digest, for records and binary64 kinematics separately, because
    // two records with different text can still round to the same doubles. The digests are only
    // claims at this stage; check_capture_point later proves them against the raw values. Selector
    // contexts are left out, so slots may share one.
    for (const auto* list : {&t.point_sha256s, &t.kinematic_sha256s}) {
        const std::set<std::string_view> distinct(list->begin(), list->end());
        if (distinct.size() != list->size())
            return fail_invalid_argument(fmt::format("{} physical probes are not distinct", label));
    }
    return t;
}

// One probe point: its record, momenta, kinematics, selector context and
// parameter context against their digests; returns its parameter values.
Result<std::vector<ExactBigRational>> check_capture_point(const CaptureTables& t, std::uint32_t i,
                                                          const ObservationCaptureInputs& in,
                                                          const std::string& label) {
    const NumericalSourceSemantics& semantics = *in.semantics;
    const std::string point_label = fmt::format("{} point {}", label, i);
    // Proved first, because the digest is used again below as a part of the parameter record.
    if (CORVESTA_TRY(canonical_json_sha256_hex(t.points[i], point_label + " record")) != t.point_sha256s[i])
        return fail_integrity(fmt::format("{} digest does not match its raw point", point_label));
    const std::uint64_t point_seed = numerical_point_seed(in.seed, in.probe_domain, i);
    CORVESTA_TRY(check_validation_momenta(t.points[i], t.kinematics[i], semantics, point_seed, in.precision_digits,
                                          point_label));
    if (CORVESTA_TRY(canonical_json_sha256_hex(t.kinematics[i], point_label + " binary64 kinematics")) !=
        t.kinematic_sha256s[i])
        return fail_integrity(fmt::format("{} kinematic digest does not match its raw binary64 values", point_label));
    // The selector context is derived anew from the seed, the domain and the slot. The stored
    // context must equal it and the stored digest must match it, so neither can be swapped alone.
    const json::Value expected = CORVESTA_TRY(derive_selector_context(semantics, in.seed, in.probe_domain, i));
    if (!(t.contexts[i] == expected) ||
        CORVESTA_TRY(canonical_json_sha256_hex(expected, point_label + " selector")) != t.context_sha256s[i])
        return fail_integrity(fmt::format("{} selector context is stale or non-deterministic", point_label));
    const json::Array* values = t.parameter_contexts[i].as_array();
    if (values == nullptr) return fail_invalid_argument(fmt::format("{} parameters are not an array", point_label));
    if (values->size() != in.parameter_slot_count)
        return fail_invalid_argument(fmt::format("{} parameters do not cover every runtime slot", point_label));
    std::vector<ExactBigRational> parsed = CORVESTA_TRY(parse_point_parameter_values(*values, point_label));
    // The record binds the values to their domain, slot, point and schema. Equal values at slots 0
    // and 1 therefore have different digests, and a parameter list cannot be moved to another
    // point.
    json::Object parameter_record;
    parameter_record.insert_or_assign("abi", json::Value("pyvorantel-recurrence-parameter-context-v1"));
    parameter_record.insert_or_assign("domain", json::Value(in.probe_domain));
    parameter_record.insert_or_assign("point_index", json::Value(std::uint64_t{i}));
    parameter_record.insert_or_assign("point_sha256", json::Value(t.point_sha256s[i]));
    parameter_record.insert_or_assign("runtime_parameter_schema_sha256", json::Value(in.schema_sha256));
    // The values enter the record as the original JSON strings, not as the parsed rationals, so
    // the digest covers the text the capture holds.
    parameter_record.insert_or_assign("values", t.parameter_contexts[i]);
    if (CORVESTA_TRY(canonical_json_sha256_hex(json::Value(std::move(parameter_record)),
                                               point_label + " parameter context")) != t.parameter_context_sha256s[i])
        return fail_integrity(fmt::format("{} parameter-context digest does not match its raw values", point_label));
    return parsed;
}

// The current census against the source semantics and its digest; reads
// the raw observations over the census.
Status check_capture_currents(const json::Object* o, const ObservationCaptureInputs& in, const std::string& label,
                              std::uint32_t point_count, AuthenticatedObservationCapture& out) {
    const NumericalSourceSemantics& semantics = *in.semantics;
    const auto dimensions = CORVESTA_TRY(json_array_field(*o, "current_dimensions", label));
    const std::uint32_t current_count = CORVESTA_TRY(json_u32_field(*o, "current_count", label));
    // The lengths are compared before the loop below uses one index for both the capture's
    // dimensions and the semantics' currents.
    if (dimensions.size() != semantics.currents.size() || current_count != semantics.currents.size())
        return fail_invalid_argument(fmt::format("{} current census does not match source semantics", label));
    // The scan takes its IDs and dimensions from the semantics, so the raw rows are held to them
    // independently of the capture's own dimension list.
    out.observation_rows = CORVESTA_TRY(scan_raw_observation_array(
        in.evidence, in.observations_start, in.observations_end, semantics.currents, point_count, in.capture_name));
    constexpr std::string_view kDimensionFields[] = {"current_id", "dimension"};
    json::Object dimension_census;
    out.current_dimensions.reserve(dimensions.size());
    for (std::size_t j = 0; j < dimensions.size(); ++j) {
        const std::string current_label = fmt::format("{} current {}", label, j);
        const json::Object* d = CORVESTA_TRY(expect_json_object(dimensions[j], current_label));
        CORVESTA_TRY(check_json_object_fields(*d, kDimensionFields, {}, current_label));
        const std::uint32_t id = CORVESTA_TRY(json_u32_field(*d, "current_id", current_label));
        const std::uint32_t dimension = CORVESTA_TRY(json_u32_field(*d, "dimension", current_label));
        // The match is by position: the same currents listed in another order are refused.
        if (id != semantics.currents[j].current_id || dimension != semantics.currents[j].dimension)
            return fail_invalid_argument(
                fmt::format("{} dimension or ID disagrees with source semantics", current_label));
        // Keyed by position in the census, not by current ID. Two currents with IDs 7 and 9 and
        // dimensions 4 and 1 give {"0":4,"1":1}, and that object is what current_dimensions_sha256
        // covers.
        dimension_census.insert_or_assign(std::to_string(j), json::Value(std::uint64_t{dimension}));
        out.current_dimensions.push_back(static_cast<std::uint16_t>(dimension));
    }
    const std::string dimensions_sha = CORVESTA_TRY(json_semantic_digest_field(*o, "current_dimensions_sha256", label));
    if (CORVESTA_TRY(canonical_json_sha256_hex(json::Value(std::move(dimension_census)), label + " dimensions")) !=
        dimensions_sha)
        return fail_integrity(fmt::format("{} dimension digest does not match the raw census", label));
    return {};
}

// The observation batch and the capture contract against their digests.
Status check_capture_contract(const json::Object* o, const ObservationCaptureInputs& in, const std::string& label,
                              const CaptureTables& t, std::string_view policy, AuthenticatedObservationCapture& out) {
    const std::string batch = CORVESTA_TRY(json_semantic_digest_field(*o, "observation_batch_sha256", label));
    // The digest lists passed in were checked against their raw contents by check_capture_point,
    // so a match here ties the raw observations to those contents as well.
    const std::string derived_batch = CORVESTA_TRY(observation_batch_digest(
        in.evidence, in.observations_start, in.observations_end, in.source_semantics_sha256, in.schema_sha256,
        t.point_sha256s, t.context_sha256s, t.parameter_context_sha256s, label + " observation batch"));
    if (batch != derived_batch)
        return fail_integrity(fmt::format("{} observation-batch digest does not match raw observations", label));
    const std::string contract_sha = CORVESTA_TRY(json_semantic_digest_field(*o, "capture_contract_sha256", label));
    // Rebuilds the contract from the caller's values and the checked tables, with the batch digest
    // standing for the observations. A change to any part of the capture that enters this record
    // shows up in the one contract digest.
    json::Object contract;
    contract.insert_or_assign("abi", json::Value(kCaptureAbi));
    contract.insert_or_assign("precision_digits", json::Value(std::uint64_t{in.precision_digits}));
    contract.insert_or_assign("source_semantics_sha256", json::Value(in.source_semantics_sha256));
    contract.insert_or_assign("runtime_parameter_schema_sha256", json::Value(in.schema_sha256));
    contract.insert_or_assign("point_sha256s", string_array(t.point_sha256s));
    contract.insert_or_assign("kinematic_sha256s", string_array(t.kinematic_sha256s));
    contract.insert_or_assign("parameter_context_sha256s", string_array(t.parameter_context_sha256s));
    contract.insert_or_assign("selector_context_sha256s", string_array(t.context_sha256s));
    // Taken whole from the capture and dereferenced directly; the header's field check and the
    // census check have already required it.
    contract.insert_or_assign("current_dimensions", *o->find("current_dimensions"));
    contract.insert_or_assign("observation_batch_sha256", json::Value(batch));
    contract.insert_or_assign("context_policy", json::Value(policy));
    if (CORVESTA_TRY(canonical_json_sha256_hex(json::Value(std::move(contract)), label + " contract")) != contract_sha)
        return fail_integrity(fmt::format("{} contract digest does not match raw capture", label));
    // Stored only after both digests have matched.
    out.observation_batch_sha256 = batch;
    out.capture_contract_sha256 = contract_sha;
    return {};
}

}  // namespace

// Runs the checks in the order their results are needed, each returning its error at once. The
// parameter values are collected in slot order, so entry i belongs to point i of the digest lists
// that go out with them.
Result<AuthenticatedObservationCapture> check_observation_capture(const json::Value& capture,
                                                                  const ObservationCaptureInputs& in) {
    const std::string label = fmt::format("{} raw numerical capture", in.capture_name);
    const json::Object* o = CORVESTA_TRY(expect_json_object(capture, label));
    const auto [point_count, policy] = CORVESTA_TRY(check_capture_header(o, in, label));
    CaptureTables t = CORVESTA_TRY(read_capture_tables(o, point_count, label));

    AuthenticatedObservationCapture out;
    out.parameter_values.reserve(point_count);
    for (std::uint32_t i = 0; i < point_count; ++i)
        out.parameter_values.push_back(CORVESTA_TRY(check_capture_point(t, i, in, label)));

    CORVESTA_TRY(check_capture_currents(o, in, label, point_count, out));
    CORVESTA_TRY(check_capture_contract(o, in, label, t, policy, out));

    // The lists are moved out only now, because the contract check above still reads them. The
    // selector-context digests stay behind; the batch and contract digests already cover them.
    out.point_sha256s = std::move(t.point_sha256s);
    out.kinematic_sha256s = std::move(t.kinematic_sha256s);
    out.parameter_context_sha256s = std::move(t.parameter_context_sha256s);
    // Handed on with the result because the offsets in observation_rows have meaning only against
    // these bytes.
    out.evidence = in.evidence;
    out.point_count = point_count;
    return out;
}

}  // namespace corvesta::recurrence
