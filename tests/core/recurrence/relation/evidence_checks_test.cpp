// The checks of numerical relation evidence on crafted inputs: probe seeds,
// the strict raw observation scanner, validation momenta (including the
// physical-point checks), the document's lexical and structural refusals,
// the count bounds and the binding of evidence to the lowering options.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/recurrence/relation/evidence_captures.hpp"
#include "core/recurrence/relation/evidence_decisions.hpp"
#include "core/recurrence/relation/evidence_reader.hpp"

namespace corvesta::recurrence {
namespace {

// Passes on the text's own pointer and length without copying here, so the string behind `s` has
// to outlive every use of the result. That is why callers keep the text in a named variable or
// member.
EvidenceBytes text_view_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Meant for literals that are well formed: the error branch is not inspected here. Refusals of
// malformed JSON are exercised through the functions under test instead.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

TEST(EvidenceChecks, PointSeedsAndSelectorContexts) {
    // A pinned value: the seed depends on the run seed 42, the stream label and the point index 3,
    // so a change to how these are combined shows up here.
    EXPECT_EQ(numerical_point_seed(42, "candidate-current-probes-v1", 3), 10871532237374795105ull);
    NumericalSourceSemantics semantics;
    semantics.strategy = "topology-replay";
    json::Array targets;
    // The flow id is the target index plus 10 (10 to 14), while the other two ids are constant. A
    // mix-up between index and flow id would therefore change the expected text below.
    for (std::uint64_t t = 0; t < 5; ++t) {
        json::Object o;
        o.insert_or_assign("target_index", json::Value(t));
        o.insert_or_assign("public_flow_id", json::Value(t + 10));
        o.insert_or_assign("representative_id", json::Value(std::uint64_t{0}));
        o.insert_or_assign("selector_domain_id", json::Value(std::uint64_t{7}));
        targets.push_back(json::Value(std::move(o)));
    }
    json::Object schedule;
    schedule.insert_or_assign("policy", json::Value("seeded-replay-target-per-physical-point-v1"));
    schedule.insert_or_assign("replay_targets", json::Value(targets));
    semantics.selector_schedule = json::Value(schedule);
    const json::Value context = derive_selector_context(semantics, 42, "candidate-current-probes-v1", 3).value();
    // Entry 0 of the five targets is expected for point index 3, so the index is not used directly
    // as the position in the list. Four of the members come from the chosen target and the
    // strategy from the semantics; canonical JSON lists them in sorted order without spaces.
    EXPECT_EQ(
        json::canonical_json(context),
        R"({"public_flow_id":10,"representative_id":0,"selector_domain_id":7,"strategy":"topology-replay","target_index":0})");
    // The same semantics object is reused with both strategy and schedule replaced, since the
    // policy has to suit the strategy. The flag set to false is what this case is about.
    semantics.strategy = "contracted-color-union";
    semantics.selector_schedule =
        parse(R"({"policy":"fixed-contracted-source-schedule-v1","fixed_source_schedule":false})");
    EXPECT_EQ(derive_selector_context(semantics, 0, "x", 0).error().message,
              "recurrence contracted source schedule is not fixed");
    // The two adjacent literals join into one JSON text. The policy is a known one, so the refusal
    // comes from its helicity list having no entries.
    EXPECT_EQ(check_selector_schedules(parse(R"({"policy":"seeded-helicity-per-selector-domain-and-physical-point-v1",)"
                                             R"("resolved_helicities":[]})"))
                  .error()
                  .message,
              "recurrence union selector schedule is empty");
}

TEST(EvidenceChecks, RawObservationArraysAreScannedStrictly) {
    NumericalSourceCurrent current;
    current.current_id = 7;
    current.dimension = 1;
    // Current ids are positions; a single current with id 7 suffices for
    // the scanner, which compares the texts only.
    const std::vector<NumericalSourceCurrent> currents{current};
    // One row for current 7. With dimension 1 and two points it must hold 1 x 2 = 2 pairs, each a
    // real and an imaginary part written as quoted decimals.
    const std::string good = R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])";
    const auto rows =
        scan_raw_observation_array(text_view_bytes(good), 0, good.size(), currents, 2, "candidate").value();
    ASSERT_EQ(rows.size(), 1u);
    // A row records where its values lie as a half-open byte range into the raw text, outer
    // brackets included, so the values can be read later from the original bytes.
    EXPECT_EQ(good.substr(rows[0].values_start, rows[0].values_end - rows[0].values_start),
              R"([["0.5","-1"],["2","0"]])");
    struct Case {
        const char* text;
        const char* message;
    };
    // Each non-empty row text departs from the accepted form in one place, and the message names
    // the part where scanning stopped. Several still mean the same data: an extra space, swapped
    // members, or 0.50 and 5e-1 for 0.5. They are refused because a value has a single accepted
    // spelling. One pair too few fails at component 1, and one too many fails at the end of the
    // values.
    const Case cases[] = {
        {R"([ {"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])",
         "candidate observation row 0 is malformed or not canonical"},
        {R"([{"dimension":1,"current_id":7,"values":[["0.5","-1"],["2","0"]]}])",
         "candidate observation row 0 is malformed or not canonical"},
        {R"([{"current_id":07,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])",
         "candidate observation row 0 current ID is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[[0.5,-1],["2","0"]]}])",
         "candidate observation row 0 component 0 real part is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.50","-1"],["2","0"]]}])",
         "candidate observation row 0 component 0 real part is not a canonical finite decimal"},
        {R"([{"current_id":7,"dimension":1,"values":[["5e-1","-1"],["2","0"]]}])",
         "candidate observation row 0 component 0 real part is not a canonical finite decimal"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"]]}])",
         "candidate observation row 0 component 1 is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"],["1","1"]]}])",
         "candidate observation row 0 values is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}] )",
         "candidate observation array has trailing or extra rows"},
        {R"([])", "candidate observation row 0 is malformed or not canonical"},
        {"", "candidate observation array is malformed or not canonical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        auto r = scan_raw_observation_array(text_view_bytes(text), 0, text.size(), currents, 2, "candidate");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    // The start at 3 lies within the text, but the end is one byte past it, so the range itself is
    // refused before the content matters.
    EXPECT_EQ(
        scan_raw_observation_array(text_view_bytes(good), 3, good.size() + 1, currents, 2, "candidate").error().message,
        "candidate observation array is outside the raw evidence");
}

TEST(EvidenceChecks, RawArrayPlaceholdersAreSplicedIntoTheCanonicalText) {
    // The members are written out of order on purpose of the check: the digest is taken over the
    // canonical text, where "a" comes before "b" whatever the input order.
    const json::Value record = parse(R"({"b":["__p__"],"a":1})");
    const std::string raw = R"([["1","0"]])";
    // The raw text brings its own outer brackets, so it takes the place of the whole one-element
    // array holding the placeholder, not just of the string inside it. Replacing only the string
    // would leave one bracket level too many.
    const RawArrayPlaceholder splice{"__p__", text_view_bytes(raw)};
    EXPECT_EQ(raw_array_placeholder_digest(record, std::span(&splice, 1), "r").value(),
              sha256_hex(std::string(R"({"a":1,"b":[["1","0"]]})")));
    // A placeholder that does not occur in the record is an error, not a silent no-op; otherwise
    // the digest would not cover the raw array at all. The last argument is the label that opens
    // the message.
    const RawArrayPlaceholder missing{"__q__", text_view_bytes(raw)};
    EXPECT_EQ(raw_array_placeholder_digest(record, std::span(&missing, 1), "r").error().message,
              "r has no raw-array placeholder");
}

// A massless 2 -> 2 point at 500 GeV with the final pair along x; the texts
// are exact, so every check but the edited one passes.
struct Point {
    // Components are energy, x, y, z. Each pair sums to (500, 0, 0, 0), so momentum is conserved,
    // and each leg has 250^2 - 250^2 = 0, so it is massless.
    std::vector<std::vector<std::string>> momenta = {
        {"250", "0", "0", "250"}, {"250", "0", "0", "-250"}, {"250", "250", "0", "0"}, {"250", "-250", "0", "0"}};
    std::vector<std::int64_t> pdg = {21, 21, 21, 21};
    std::uint64_t seed = 99;
    // Pasted into the JSON as it stands, hence a string holding a JSON literal and not a bool.
    std::string available = "true";

    // Builds the document as text and parses it. The outer list of "points" holds a single point,
    // which is itself the list of the four particles, so index k here is the particle number in
    // the messages.
    json::Value record() const {
        std::string text =
            R"({"schema_version":1,"kind":"pyvorantel-corvesta-validation-momenta","process_id":"gg_2g",)"
            R"("process":"g g > g g","seed":)" +
            std::to_string(seed) + R"(,"available":)" + available + R"(,"error":null,"points":[[)";
        for (std::size_t k = 0; k < momenta.size(); ++k) {
            if (k) text += ",";
            text += R"({"pdg":)" + std::to_string(pdg[k]) + R"(,"momentum":[)";
            // Components are quoted strings, so the record carries all their digits. The edits of
            // 1e-40 below depend on digits that a binary64 number near 250 cannot hold.
            for (std::size_t c = 0; c < 4; ++c) text += (c ? ",\"" : "\"") + momenta[k][c] + "\"";
            text += "]}";
        }
        return parse(text + "]]}");
    }
    // Rounds the same decimal texts to binary64 and writes them in hexadecimal form, so this
    // argument agrees with record() even for an edited point. The conversion result is
    // dereferenced unchecked, so `momenta` may hold only canonical decimals.
    json::Value kinematics() const {
        json::Array legs;
        for (const auto& p : momenta) {
            json::Array components;
            for (const auto& t : p) components.emplace_back(binary64_hex_text(*canonical_decimal_to_binary64(t)));
            legs.emplace_back(std::move(components));
        }
        return json::Value(std::move(legs));
    }
};

// The counterpart of Point: process id, PDG codes and zero masses match its defaults, and the
// first two legs are the incoming ones. Changing one without the other makes the unedited point
// fail.
NumericalSourceSemantics gluon_semantics() {
    NumericalSourceSemantics s;
    s.process_id = "gg_2g";
    s.external_pdg_codes = {21, 21, 21, 21};
    s.external_is_initial = {true, true, false, false};
    s.external_mass_squared = {0, 0, 0, 0};
    return s;
}

TEST(EvidenceChecks, ValidationMomentaArePhysicalPointsOfTheProcess) {
    const NumericalSourceSemantics semantics = gluon_semantics();
    const std::string label = "candidate raw numerical capture point 0";
    const Point good;
    // The baseline must pass first, or the refusals below would not show that their own edit
    // caused them. The 99 is the expected seed, matching Point, and 96 the number of decimal
    // digits.
    EXPECT_TRUE(check_validation_momenta(good.record(), good.kinematics(), semantics, 99, 96, label).has_value());
    const std::string tiny = "0." + std::string(39, '0') + "1";
    struct Case {
        const char* name;
        Point point;
        std::string message;
        CorvestaErrorKind kind;
    };
    Point unavailable;
    unavailable.available = "false";
    Point stale;
    stale.seed = 98;
    Point quark;
    // Only the record's code changes; the semantics still list 21 for this leg, so the message
    // names particle 2.
    quark.pdg[2] = 2;
    // Both beams and the first final gluon gain 1e-40 of energy, and the
    // second final gluon 1e-40 more: the energies balance, the first beam is
    // off its mass shell.  Below binary64 resolution, far above 96 digits.
    Point unbalanced;
    // This edit moves the x momentum of the first final leg by 1e-40. The final x components then
    // sum to 1e-40 where the beams give 0, so component 1 is reported. The leg is now off its mass
    // shell too, which shows that conservation is reported ahead of the mass-shell check.
    unbalanced.momenta[2][1] = "250." + std::string(39, '0') + "1";
    Point off_shell;
    // All four energies grow by 1e-40, so both sides still sum to the same energy and conservation
    // holds. Each leg now has E^2 - p^2 of about 2 x 250 x 1e-40 = 5e-38 instead of 0, and the
    // first one is reported. Neighbouring binary64 values near 250 are about 3e-14 apart, so the
    // rounded momenta do not change.
    for (int k : {0, 1, 2, 3}) off_shell.momenta[k][0] = "250." + std::string(39, '0') + "1";
    // The error kind matters as well as the text: a point marked unavailable is an invalid
    // argument, while data that contradicts the seed, the process or the kinematics is an
    // integrity error.
    const Case cases[] = {
        {"unavailable", unavailable, label + " validation point is unavailable", CorvestaErrorKind::InvalidArgument},
        {"stale-seed", stale, label + " validation-point seed is stale", CorvestaErrorKind::Integrity},
        {"pdg", quark, label + " particle 2 PDG does not match the authenticated recurrence process",
         CorvestaErrorKind::Integrity},
        {"unbalanced", unbalanced, label + " decimal momenta do not conserve momentum at component 1",
         CorvestaErrorKind::Integrity},
        {"off-shell", off_shell, label + " particle 0 decimal momentum is off its mass shell",
         CorvestaErrorKind::Integrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_validation_momenta(c.point.record(), c.point.kinematics(), semantics, 99, 96, label);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().kind, c.kind);
    }
    // The stored binary64 text must be the full canonical form of the rounding.
    json::Value kinematics = good.kinematics();
    (*(*kinematics.as_array())[2].as_array())[1] = json::Value("0x1.f4p+7");
    // 0x1.f4p+7 is 1.953125 x 128 = 250, the very value expected at this place. Only the spelling
    // differs, so the comparison is one of texts and not of numbers.
    EXPECT_EQ(check_validation_momenta(good.record(), kinematics, semantics, 99, 96, label).error().message,
              label + " particle 2 decimal and binary64 momentum disagree at component 1");
    // A massive leg is checked against its own mass.
    NumericalSourceSemantics massive = semantics;
    // The leg still has E^2 - p^2 = 0, which no longer equals its squared mass of 1. Legs 0 to 2
    // keep mass zero and pass, so the message names particle 3.
    massive.external_mass_squared[3] = 1;
    EXPECT_EQ(check_validation_momenta(good.record(), good.kinematics(), massive, 99, 96, label).error().message,
              label + " particle 3 decimal momentum is off its mass shell");
}

TEST(EvidenceChecks, DocumentsAreRefusedBeforeAnyCaptureIsRead) {
    const NativeRuntimeParameterSchema schema;
    struct Case {
        std::string text;
        std::string message;
    };
    // The cases run from the cheapest check to the latest: ASCII bytes, closed strings and
    // brackets, JSON grammar, the two captures and their observations, then layout. The trailing
    // comma passes the lexical scan because its brackets balance, and only the parser stops it, at
    // byte 7. Byte 21 is where the value after the candidate_capture key begins, counted from the
    // start of the whole document. In the last two cases the captures stand in the wrong order,
    // and a single space follows a comma.
    const Case cases[] = {
        {"{\"a\":\"\xc3\xa9\"}", "numerical relation evidence must be canonical ASCII JSON"},
        {R"({"a":"b)", "numerical relation evidence JSON lexical structure is incomplete"},
        {R"({"a":[1})", "numerical relation evidence JSON lexical structure is incomplete"},
        {R"({"a":1,})", "numerical relation evidence is not JSON: expected a member name at byte 7"},
        {R"([1])", "numerical relation evidence is not JSON: expected an object at byte 0"},
        {R"({})", "numerical relation evidence has no candidate_capture"},
        {R"({"candidate_capture":[]})",
         "candidate_capture raw numerical capture is not JSON: expected an object at byte 21"},
        {R"({"candidate_capture":{}})", "candidate_capture raw numerical capture has no observations"},
        {R"({"candidate_capture":{"observations":[]}})", "numerical relation evidence has no verification_capture"},
        {R"({"verification_capture":{"observations":[1]},"candidate_capture":{"observations":[2]}})",
         "raw numerical observation arrays overlap or are not canonical"},
        {R"({"candidate_capture":{"observations":[2]}, "verification_capture":{"observations":[1]}})",
         "numerical relation evidence metadata is not canonical ASCII JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_relation_evidence_json(text_view_bytes(c.text), schema);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EvidenceChecks, CountsThatWouldOverflowAreRefused) {
    NumericalSourceCurrent wide;
    // The largest dimension a u16 can hold, so the overflows below are reached with a dimension
    // that is itself acceptable.
    wide.dimension = 0xFFFF;
    const std::vector<NumericalSourceCurrent> one{wide};
    EXPECT_TRUE(check_raw_observation_shape({}, 0, 0, 0).has_value());
    // Both point counts are zero, so no product can overflow; it is the sum that fails, as 2^64 -
    // 1 leaves no room for the row of even one current.
    EXPECT_EQ(check_raw_observation_shape(one, 0, 0, ~std::uint64_t{0}).error().message,
              "raw numerical row count overflows usize");
    // Two less than the maximum leaves room for the row sum, so that check passes and the
    // multiplication by the point counts is the one that overflows.
    EXPECT_EQ(check_raw_observation_shape(one, 0xFFFFFFFFu, 0xFFFFFFFFu, ~std::uint64_t{0} - 2).error().message,
              "raw parameter scalar count overflows usize");
    std::vector<NumericalSourceCurrent> many(1 << 16, wide);
    // 65536 currents of 65535 components at 4294967295 points make 2^64 - 2^48 - 2^32 + 2^16
    // values, which still just fits in 64 bits. A check that multiplied by one of the two point
    // counts alone would therefore miss this case. The last argument is 0, which keeps the
    // parameter product out of the way.
    EXPECT_EQ(check_raw_observation_shape(many, 0xFFFFFFFFu, 0xFFFFFFFFu, 0).error().message,
              "raw numerical scalar count overflows usize");
}

TEST(EvidenceChecks, EvidenceBindsToTheLoweringOptions) {
    const RelationDiscoveryPolicy base = [] {
        RelationDiscoveryPolicy p;
        p.mode = RelationDiscoveryMode::CertifiedReuse;
        return p;
    }();
    // The evidence copies its probe settings from the policy field by field, so the two agree
    // whatever the defaults are.
    NumericalRelationEvidence ev;
    ev.requested_mode = RelationDiscoveryMode::CertifiedReuse;
    ev.certificate_algorithm = std::string(kNumericalCertificateAlgorithm);
    ev.relative_tolerance_binary64 = base.relative_tolerance;
    ev.absolute_tolerance_binary64 = base.absolute_tolerance;
    ev.seed = base.seed;
    ev.precision_digits = base.precision_digits;
    ev.probe_count = base.probe_count;
    ev.verification_probe_count = base.verification_probe_count;
    // The counters have to fit together: 3 relations plus 2 rejected on verification give 5
    // candidates, and 10 tested less 3 relations give 7 rejected. Changing one of them means
    // changing its partners.
    ev.relations.resize(3);
    ev.verification_rejected_count = 2;
    ev.numerical_candidate_count = 5;
    ev.tested_hypothesis_count = 10;
    ev.rejected_hypothesis_count = 7;
    EXPECT_TRUE(check_relation_evidence_options(base, ev).value().evidence.has_value());
    using Edit = void (*)(RelationDiscoveryPolicy&, NumericalRelationEvidence&);
    struct Case {
        const char* message;
        Edit edit;
    };
    // Each edit breaks one agreement. With 2 hypotheses tested against 3 relations the subtraction
    // would go below zero, so it has its own refusal; with 6 rejected the subtraction works but 10
    // - 3 = 7 does not match.
    const Case cases[] = {
        {"off mode cannot carry numerical relation evidence",
         [](RelationDiscoveryPolicy& p, NumericalRelationEvidence&) { p.mode = RelationDiscoveryMode::Off; }},
        {"numerical evidence mode disagrees with lowering options",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) {
             e.requested_mode = RelationDiscoveryMode::Diagnostic;
         }},
        {"numerical evidence probe contract disagrees with lowering options",
         [](RelationDiscoveryPolicy& p, NumericalRelationEvidence&) { p.absolute_tolerance = -p.absolute_tolerance; }},
        {"numerical evidence rejected-hypothesis count underflows",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) { e.tested_hypothesis_count = 2; }},
        {"numerical evidence candidate counters are inconsistent",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) { e.rejected_hypothesis_count = 6; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both objects are copied afresh for each case, so an edit does not carry over and hide
        // the next one.
        RelationDiscoveryPolicy p = base;
        NumericalRelationEvidence e = ev;
        c.edit(p, e);
        auto r = check_relation_evidence_options(p, e);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("recurrence relation discovery: ") + c.message);
    }
}

// Parameter contexts are a seeded, replayable rule: the goldens are Python's
// hashlib and fractions applied to the rule (seed at the top of the u64 range,
// a zero, a small, a large negative, a derived and a sub-unit default).
TEST(EvidenceChecks, ParameterContextsAreTheSeededPerturbationsOfTheDefaults) {
    // Entries one and four both default to 0 and differ only in policy, which separates a probed
    // zero from a derived parameter.
    const std::vector<NativeParameterDefault> defaults = {
        {ExactBigRational(0), "probed"},    {ExactBigRational(3, 2), "probed"},
        {ExactBigRational(-250), "probed"}, {ExactBigRational(0), kDerivedParameterPolicy},
        {ExactBigRational(1, 4), "probed"},
    };
    const std::uint64_t seed = 18446744073709551615ull;
    using Rows = std::vector<std::vector<std::string>>;
    const auto texts = [](const std::vector<std::vector<ExactBigRational>>& contexts) {
        Rows out;
        for (const auto& row : contexts) {
            out.emplace_back();
            for (const ExactBigRational& v : row) out.back().push_back(format_exact_rational(v));
        }
        return out;
    };
    // The first candidate row is the defaults unchanged; the second is perturbed. A probed zero
    // moves as well, to about 0.0027, so the shift is not purely a factor on the default, while
    // the derived entry stays 0. The perturbed denominators are powers of two from 2^64 to 2^68,
    // and the numerators are exact, so a detour through binary64 would change these texts.
    const Rows candidate = {
        {"0", "3/2", "-250", "0", "1/4"},
        {"50413720386779921/18446744073709551616", "208064945072599729161/147573952589676412928",
         "-18883888821761525490125/73786976294838206464", "0", "9806779678162746813/36893488147419103232"},
    };
    const Rows verification = {
        {"-1699351674668988913/73786976294838206464", "455150254396684834509/295147905179352825856",
         "-4470077566598272365375/18446744073709551616", "0", "39968070421425195045/147573952589676412928"},
        {"3028013940688079689/73786976294838206464", "52428032177795659965/36893488147419103232",
         "-17453636288406516790375/73786976294838206464", "0", "39359405015391326447/147573952589676412928"},
    };
    EXPECT_EQ(texts(derive_parameter_contexts(defaults, seed, "candidate-current-parameter-probes-v1", 2, true)),
              candidate);
    // The last argument is false here, and neither verification row equals the defaults. The label
    // differs from the candidate one as well, so the two sets are drawn from separate streams for
    // the same seed.
    EXPECT_EQ(texts(derive_parameter_contexts(defaults, seed, "independent-verification-current-parameter-probes-v1", 2,
                                              false)),
              verification);
}

TEST(EvidenceChecks, SourceSemanticsAreAuthenticatedAgainstTheProcess) {
    AuthenticatedEvidenceProcess process;
    process.process_id = "gg_2g";
    process.external_pdg_codes = {21, 21, 21, 21};
    const std::string d(64, 'a');
    // Members are not in sorted order, which does no harm because the digest in check() is taken
    // over the canonical form. `currents` is pasted in as raw JSON text.
    const auto document = [&](std::string_view currents, std::string_view strategy = "topology-replay") {
        return parse(
            std::string(R"({"abi":"pyvorantel-recurrence-numerical-current-source-v3","process_id":"gg_2g",)") +
            R"("strategy":")" + std::string(strategy) + R"(","schedule_semantic_digest":")" + d +
            R"(","baseline_runtime_layout_digest":")" + d + R"(","selector_schedule":{},"currents":)" +
            std::string(currents) + "}");
    };
    // Computes the digest from the very document it passes, so the digest check succeeds and the
    // content checks behind it are reached. The mismatch is tested separately at the end.
    const auto check = [&](const json::Value& v, const AuthenticatedEvidenceProcess& p) {
        return check_numerical_source_semantics(v, json::canonical_json_sha256_hex(v), d, d, p);
    };
    // The contract has nine entries read by position: counting from 0, entry 3 is the dimension
    // (4) and entry 5 the selector domain (3), as the expectations below confirm.
    const std::string entry0 =
        R"({"current_id":0,"is_source":true,"contract":[0,0,1,4,0,3,4294967295,4294967295,["1","1","0","1"]]})";
    const auto ok = check(document("[" + entry0 + "]"), process);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->currents[0].dimension, 4u);
    EXPECT_EQ(ok->currents[0].selector_domain, 3u);
    EXPECT_TRUE(check(document("[]"), process).has_value());
    const std::string label = "recurrence numerical source current 0";
    struct Case {
        std::string currents;
        std::string message;
    };
    // The numeric cases sit right at their limits: 65536 is one above the largest u16 and
    // 4294967296 one above the largest u32. Types are not converted either, so 1 is not a boolean
    // and 3.0 is not an unsigned integer although its value is whole.
    const Case cases[] = {
        {R"([{"current_id":1,"is_source":true,"contract":[0,0,1,4,0,3,0,0,0]}])",
         label + " has non-canonical current ID 1"},
        {R"([{"current_id":0,"is_source":1,"contract":[0,0,1,4,0,3,0,0,0]}])", label + " source flag is not boolean"},
        {R"([{"current_id":0,"is_source":true,"contract":[0,0,1,4,0,3,0,0]}])", label + " contract width is not nine"},
        {R"([{"current_id":0,"is_source":true,"contract":[0,0,1,65536,0,3,0,0,0]}])", label + " dimension exceeds u16"},
        {R"([{"current_id":0,"is_source":true,"contract":[0,0,1,0,0,3,0,0,0]}])", label + " dimension is zero"},
        {R"([{"current_id":0,"is_source":true,"contract":[0,0,1,3.0,0,3,0,0,0]}])",
         label + " dimension is not unsigned"},
        {R"([{"current_id":0,"is_source":true,"contract":[0,0,1,4,0,4294967296,0,0,0]}])",
         label + " selector domain is not u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = check(document(c.currents), process);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    // The trailing space is the whole difference: the strategy name has to match exactly and is
    // not trimmed.
    EXPECT_EQ(check(document("[]", "all-flow-union "), process).error().message,
              "raw recurrence source has an unsupported strategy");
    AuthenticatedEvidenceProcess empty = process;
    empty.external_pdg_codes.clear();
    // Two things are wrong here, the empty particle list and the strategy. The message shows that
    // the process is checked before the strategy.
    EXPECT_EQ(check(document("[]", "nonsense"), empty).error().message,
              "authenticated recurrence process has no physical external particles");
    const json::Value v = document("[]");
    auto r = check_numerical_source_semantics(v, std::string(64, 'b'), d, d, process);
    EXPECT_EQ(r.error().message, "recurrence numerical source-semantics digest does not match its raw payload");
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::Integrity);
}

// Observations of two currents at two points, dimension 1, for the residual
// and window checks.
struct TwoCurrents {
    // Owns the bytes that capture.evidence points into. A copy of this struct would still view the
    // text of the object it was copied from, so instances are built in place and left there.
    std::string text;
    AuthenticatedObservationCapture capture;
    TwoCurrents(std::string_view a, std::string_view b) {
        text = "[" + std::string(a) + "," + std::string(b) + "]";
        capture.evidence = text_view_bytes(text);
        capture.point_count = 2;
        capture.current_dimensions = {1, 1};
        // The last two numbers are the half-open byte range of each value array. The opening
        // bracket is byte 0, so `a` starts at 1, and `b` starts after `a` and one comma. With a
        // 22-byte `a` the ranges begin at 1 and at 24.
        capture.observation_rows = {{0, 0, 1, 1 + a.size()}, {0, 0, 2 + a.size(), 2 + a.size() + b.size()}};
    }
};

TEST(EvidenceChecks, HypothesisResidualsAreExact) {
    EvidenceAuthenticationCensus census;
    const TwoCurrents obs(R"([["1","0"],["2","-3"]])", R"([["1","0.001"],["-2","3"]])");
    const ExactBigRational zero(0), thousandth(1, 1000);
    auto equal = measure_hypothesis_residuals("equal", 0, 1u, obs.capture, thousandth, zero, census);
    ASSERT_TRUE(equal.has_value()) << equal.error().message;
    // At that point the real parts differ by 4 and the imaginary parts by 6. The result is the
    // larger part, 6, and not the modulus. A residual far beyond tolerance is still returned as a
    // value, not as an error.
    EXPECT_EQ(equal->maximum_absolute_residual, "6");  // the second point is opposite
    const TwoCurrents same(R"([["1","0"],["2","-3"]])", R"([["1","0.001"],["2","-3"]])");
    equal = measure_hypothesis_residuals("equal", 0, 1u, same.capture, thousandth, zero, census);
    ASSERT_TRUE(equal.has_value());
    EXPECT_EQ(equal->maximum_absolute_residual, "1/1000");
    EXPECT_EQ(equal->maximum_relative_residual, "1/1000");
    // The first point differs by 1/1000 in its imaginary part against a tolerance of 1/1000 x 1,
    // so the ratio is exactly 1. Exact rationals make this boundary testable: 0.001 has no finite
    // binary form.
    EXPECT_EQ(equal->maximum_tolerance_ratio, "1");  // accepted: at most 1
    const TwoCurrents opposite(R"([["2","-3"],["0","0"]])", R"([["-2","3"],["0","0"]])");
    EXPECT_EQ(measure_hypothesis_residuals("opposite", 0, 1u, opposite.capture, zero, thousandth, census)
                  ->maximum_tolerance_ratio,
              "0");
    // Without a representative the current is measured against zero. The relative residual is 1/2
    // and not 1, so the divisor is not the value 1/2 itself. With a relative tolerance of 0 and an
    // absolute one of 1, the ratio is 1/2 as well.
    const TwoCurrents half(R"([["0","0.5"],["0","0"]])", R"([["0","0"],["0","0"]])");
    const auto z =
        measure_hypothesis_residuals("zero", 0, std::nullopt, half.capture, zero, ExactBigRational(1), census);
    EXPECT_EQ(z->maximum_absolute_residual, "1/2");
    EXPECT_EQ(z->maximum_relative_residual, "1/2");
    EXPECT_EQ(z->maximum_tolerance_ratio, "1/2");
    // Current 1 is zero at both points, so a zero tolerance gives ratio 0 and no error. The same
    // tolerances are refused below for current 0, whose residual of 1/2 would have to be divided
    // by zero.
    const auto all_zero = measure_hypothesis_residuals("zero", 1, std::nullopt, half.capture, zero, zero, census);
    EXPECT_EQ(all_zero->maximum_tolerance_ratio, "0");
    EXPECT_EQ(measure_hypothesis_residuals("zero", 0, std::nullopt, half.capture, zero, zero, census).error().message,
              "raw numerical tolerance is not positive");
    // A zero relation must come without a representative and the other relations must name one.
    // Both mistakes are reported ahead of the zero tolerance that these calls also carry.
    EXPECT_EQ(measure_hypothesis_residuals("zero", 0, 1u, half.capture, zero, zero, census).error().message,
              "raw numerical zero relation has a representative");
    EXPECT_EQ(measure_hypothesis_residuals("equal", 0, std::nullopt, half.capture, zero, zero, census).error().message,
              "raw numerical non-zero relation has no representative");
    // The space after the closing bracket falls inside the recorded range of the first current,
    // because the range follows from the length of `a`. The reader must use up its range exactly.
    const TwoCurrents trailing(R"([["0","0"],["0","0"]] )", R"([["0","0"],["0","0"]])");
    EXPECT_EQ(measure_hypothesis_residuals("zero", 0, std::nullopt, trailing.capture, zero, thousandth, census)
                  .error()
                  .message,
              "raw numerical current observations has trailing or extra observation values");
}

TEST(EvidenceChecks, CandidateWindowsAreExactRangeQueries) {
    CandidateIndexClass group;
    // Values rise with the id, so the index is filled in ascending order of value, as a range
    // query needs. Keep that order when changing the values.
    for (std::uint32_t id = 0; id < 6; ++id) {
        const ExactBigRational v(static_cast<long>(id) - 3);  // -3 .. 2
        group.index.emplace_back(v, id);
        group.members.push_back({id, {v, 0}});
    }
    const SelectedObservation current{6, {ExactBigRational(2), ExactBigRational(0)}};
    const ExactBigRational half(1, 2), zero(0);
    // Window t +- (0 + 1/2 * 2) / (1 - 1/2) = 2 +- 2.
    auto equal = screen_relation_candidates(group, current, 6, "equal", half, zero).value();
    // The window is [0, 4]. Ids 3, 4 and 5 hold 0, 1 and 2; id 3 lies exactly on the lower end, so
    // the bounds are inclusive.
    EXPECT_EQ(equal, (std::set<std::uint32_t>{3, 4, 5}));
    auto opposite = screen_relation_candidates(group, current, 6, "opposite", zero, zero).value();
    // The search is around the negated value. With both tolerances zero the window shrinks to the
    // single point -2, which id 1 holds.
    EXPECT_EQ(opposite, (std::set<std::uint32_t>{1}));  // exactly -2
    // Only earlier currents, never the current itself.
    EXPECT_EQ(screen_relation_candidates(group, group.members[5], 5, "equal", zero, zero).value(),
              std::set<std::uint32_t>{});
    // Only relations that pair a current with an earlier one can be screened. A zero relation has
    // no representative to look for, so it is refused instead of giving an empty set.
    EXPECT_EQ(screen_relation_candidates(group, current, 6, "zero", zero, zero).error().message,
              "raw numerical candidate index relation is unsupported");
}

}  // namespace
}  // namespace corvesta::recurrence
