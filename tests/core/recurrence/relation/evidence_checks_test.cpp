// The checks of numerical relation evidence on crafted inputs: probe seeds,
// the strict raw observation scanner, validation momenta (including the
// physical-point checks), the document's lexical and structural refusals,
// the count bounds and the binding of evidence to the lowering options.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/recurrence/relation/evidence_captures.hpp"
#include "core/recurrence/relation/evidence_decisions.hpp"
#include "core/recurrence/relation/evidence_reader.hpp"

namespace corvesta::recurrence {
namespace {

EvidenceBytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

TEST(EvidenceChecks, PointSeedsAndSelectorContexts) {
    EXPECT_EQ(numerical_point_seed(42, "candidate-current-probes-v1", 3), 10871532237374795105ull);
    NumericalSourceSemantics semantics;
    semantics.strategy = "topology-replay";
    json::Array targets;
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
    EXPECT_EQ(json::canonical_json(context),
              R"({"public_flow_id":10,"representative_id":0,"selector_domain_id":7,"strategy":"topology-replay","target_index":0})");
    semantics.strategy = "contracted-color-union";
    semantics.selector_schedule = parse(R"({"policy":"fixed-contracted-source-schedule-v1","fixed_source_schedule":false})");
    EXPECT_EQ(derive_selector_context(semantics, 0, "x", 0).error().message,
              "recurrence contracted source schedule is not fixed");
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
    const std::string good = R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])";
    const auto rows = scan_raw_observation_array(bytes_of(good), 0, good.size(), currents, 2, "candidate").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(good.substr(rows[0].values_start, rows[0].values_end - rows[0].values_start), R"([["0.5","-1"],["2","0"]])");
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {R"([ {"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])", "candidate observation row 0 is malformed or not canonical"},
        {R"([{"dimension":1,"current_id":7,"values":[["0.5","-1"],["2","0"]]}])", "candidate observation row 0 is malformed or not canonical"},
        {R"([{"current_id":07,"dimension":1,"values":[["0.5","-1"],["2","0"]]}])", "candidate observation row 0 current ID is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[[0.5,-1],["2","0"]]}])", "candidate observation row 0 component 0 real part is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.50","-1"],["2","0"]]}])", "candidate observation row 0 component 0 real part is not a canonical finite decimal"},
        {R"([{"current_id":7,"dimension":1,"values":[["5e-1","-1"],["2","0"]]}])", "candidate observation row 0 component 0 real part is not a canonical finite decimal"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"]]}])", "candidate observation row 0 component 1 is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"],["1","1"]]}])", "candidate observation row 0 values is malformed or not canonical"},
        {R"([{"current_id":7,"dimension":1,"values":[["0.5","-1"],["2","0"]]}] )", "candidate observation array has trailing or extra rows"},
        {R"([])", "candidate observation row 0 is malformed or not canonical"},
        {"", "candidate observation array is malformed or not canonical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        auto r = scan_raw_observation_array(bytes_of(text), 0, text.size(), currents, 2, "candidate");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(scan_raw_observation_array(bytes_of(good), 3, good.size() + 1, currents, 2, "candidate").error().message,
              "candidate observation array is outside the raw evidence");
}

TEST(EvidenceChecks, RawArrayPlaceholdersAreSplicedIntoTheCanonicalText) {
    const json::Value record = parse(R"({"b":["__p__"],"a":1})");
    const std::string raw = R"([["1","0"]])";
    const RawArrayPlaceholder splice{"__p__", bytes_of(raw)};
    EXPECT_EQ(raw_array_placeholder_digest(record, std::span(&splice, 1), "r").value(),
              sha256_hex(std::string(R"({"a":1,"b":[["1","0"]]})")));
    const RawArrayPlaceholder missing{"__q__", bytes_of(raw)};
    EXPECT_EQ(raw_array_placeholder_digest(record, std::span(&missing, 1), "r").error().message,
              "r has no raw-array placeholder");
}

// A massless 2 -> 2 point at 500 GeV with the final pair along x; the texts
// are exact, so every check but the edited one passes.
struct Point {
    std::vector<std::vector<std::string>> momenta = {
        {"250", "0", "0", "250"}, {"250", "0", "0", "-250"}, {"250", "250", "0", "0"}, {"250", "-250", "0", "0"}};
    std::vector<std::int64_t> pdg = {21, 21, 21, 21};
    std::uint64_t seed = 99;
    std::string available = "true";

    json::Value record() const {
        std::string text = R"({"schema_version":1,"kind":"pyvorantel-corvesta-validation-momenta","process_id":"gg_2g",)"
                           R"("process":"g g > g g","seed":)" + std::to_string(seed) + R"(,"available":)" + available +
                           R"(,"error":null,"points":[[)";
        for (std::size_t k = 0; k < momenta.size(); ++k) {
            if (k) text += ",";
            text += R"({"pdg":)" + std::to_string(pdg[k]) + R"(,"momentum":[)";
            for (std::size_t c = 0; c < 4; ++c) text += (c ? ",\"" : "\"") + momenta[k][c] + "\"";
            text += "]}";
        }
        return parse(text + "]]}");
    }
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
    quark.pdg[2] = 2;
    // Both beams and the first final gluon gain 1e-40 of energy, and the
    // second final gluon 1e-40 more: the energies balance, the first beam is
    // off its mass shell.  Below binary64 resolution, far above 96 digits.
    Point unbalanced;
    unbalanced.momenta[2][1] = "250." + std::string(39, '0') + "1";
    Point off_shell;
    for (int k : {0, 1, 2, 3}) off_shell.momenta[k][0] = "250." + std::string(39, '0') + "1";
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
    EXPECT_EQ(check_validation_momenta(good.record(), kinematics, semantics, 99, 96, label).error().message,
              label + " particle 2 decimal and binary64 momentum disagree at component 1");
    // A massive leg is checked against its own mass.
    NumericalSourceSemantics massive = semantics;
    massive.external_mass_squared[3] = 1;
    EXPECT_EQ(check_validation_momenta(good.record(), good.kinematics(), massive, 99, 96, label).error().message,
              label + " particle 3 decimal momentum is off its mass shell");
}

TEST(EvidenceChecks, DocumentsAreRefusedBeforeAnyCaptureIsRead) {
    const NativeRuntimeParameterSchema schema;
    struct Case { std::string text; std::string message; };
    const Case cases[] = {
        {"{\"a\":\"\xc3\xa9\"}", "numerical relation evidence must be canonical ASCII JSON"},
        {R"({"a":"b)", "numerical relation evidence JSON lexical structure is incomplete"},
        {R"({"a":[1})", "numerical relation evidence JSON lexical structure is incomplete"},
        {R"({"a":1,})", "numerical relation evidence is not JSON: expected a member name at byte 7"},
        {R"([1])", "numerical relation evidence is not JSON: expected an object at byte 0"},
        {R"({})", "numerical relation evidence has no candidate_capture"},
        {R"({"candidate_capture":[]})", "candidate_capture raw numerical capture is not JSON: expected an object at byte 21"},
        {R"({"candidate_capture":{}})", "candidate_capture raw numerical capture has no observations"},
        {R"({"candidate_capture":{"observations":[]}})", "numerical relation evidence has no verification_capture"},
        {R"({"verification_capture":{"observations":[1]},"candidate_capture":{"observations":[2]}})",
         "raw numerical observation arrays overlap or are not canonical"},
        {R"({"candidate_capture":{"observations":[2]}, "verification_capture":{"observations":[1]}})",
         "numerical relation evidence metadata is not canonical ASCII JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_relation_evidence_json(bytes_of(c.text), schema);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EvidenceChecks, CountsThatWouldOverflowAreRefused) {
    NumericalSourceCurrent wide;
    wide.dimension = 0xFFFF;
    const std::vector<NumericalSourceCurrent> one{wide};
    EXPECT_TRUE(check_raw_observation_shape({}, 0, 0, 0).has_value());
    EXPECT_EQ(check_raw_observation_shape(one, 0, 0, ~std::uint64_t{0}).error().message,
              "raw numerical row count overflows usize");
    EXPECT_EQ(check_raw_observation_shape(one, 0xFFFFFFFFu, 0xFFFFFFFFu, ~std::uint64_t{0} - 2).error().message,
              "raw parameter scalar count overflows usize");
    std::vector<NumericalSourceCurrent> many(1 << 16, wide);
    EXPECT_EQ(check_raw_observation_shape(many, 0xFFFFFFFFu, 0xFFFFFFFFu, 0).error().message,
              "raw numerical scalar count overflows usize");
}

TEST(EvidenceChecks, EvidenceBindsToTheLoweringOptions) {
    const RelationDiscoveryPolicy base = [] {
        RelationDiscoveryPolicy p;
        p.mode = RelationDiscoveryMode::CertifiedReuse;
        return p;
    }();
    NumericalRelationEvidence ev;
    ev.requested_mode = RelationDiscoveryMode::CertifiedReuse;
    ev.certificate_algorithm = std::string(kNumericalCertificateAlgorithm);
    ev.relative_tolerance_binary64 = base.relative_tolerance;
    ev.absolute_tolerance_binary64 = base.absolute_tolerance;
    ev.seed = base.seed;
    ev.precision_digits = base.precision_digits;
    ev.probe_count = base.probe_count;
    ev.verification_probe_count = base.verification_probe_count;
    ev.relations.resize(3);
    ev.verification_rejected_count = 2;
    ev.numerical_candidate_count = 5;
    ev.tested_hypothesis_count = 10;
    ev.rejected_hypothesis_count = 7;
    EXPECT_TRUE(check_relation_evidence_options(base, ev).value().evidence.has_value());
    using Edit = void (*)(RelationDiscoveryPolicy&, NumericalRelationEvidence&);
    struct Case { const char* message; Edit edit; };
    const Case cases[] = {
        {"off mode cannot carry numerical relation evidence",
         [](RelationDiscoveryPolicy& p, NumericalRelationEvidence&) { p.mode = RelationDiscoveryMode::Off; }},
        {"numerical evidence mode disagrees with lowering options",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) { e.requested_mode = RelationDiscoveryMode::Diagnostic; }},
        {"numerical evidence probe contract disagrees with lowering options",
         [](RelationDiscoveryPolicy& p, NumericalRelationEvidence&) { p.absolute_tolerance = -p.absolute_tolerance; }},
        {"numerical evidence rejected-hypothesis count underflows",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) { e.tested_hypothesis_count = 2; }},
        {"numerical evidence candidate counters are inconsistent",
         [](RelationDiscoveryPolicy&, NumericalRelationEvidence& e) { e.rejected_hypothesis_count = 6; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RelationDiscoveryPolicy p = base;
        NumericalRelationEvidence e = ev;
        c.edit(p, e);
        auto r = check_relation_evidence_options(p, e);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, std::string("recurrence relation discovery: ") + c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
