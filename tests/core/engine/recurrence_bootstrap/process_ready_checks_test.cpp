// The checks a bootstrap load runs on the tables its image stores: source
// domains, public colour flows and resolved helicities against the small
// complete plans of the direct-plan fixture, and the recipe's own metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/recurrence_bootstrap/process_ready_checks.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta::recurrence_bootstrap {
namespace {

// Takes the parts by value and moves them on, so each call needs a fresh set from the fixture. The
// parts must be ones that from_parts accepts. A test that edits the parts first builds its own
// plan and asserts on the result, as UnusedDomains does.
DirectRecurrencePlan plan_of(DirectRecurrencePlanParts parts) {
    Result<DirectRecurrencePlan> plan = DirectRecurrencePlan::from_parts(std::move(parts));
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message);
    return std::move(*plan);
}

// Builds a source whose key is its spin state. The spin goes into both the key and the spin
// semantics, because the two must agree for a fixed key. A test that wants them to differ
// overwrites spin_state afterwards. Without a mass argument the source refers to no parameter
// slot.
RecurrenceReadySourceV1 fixed(std::int32_t spin, std::optional<std::uint32_t> mass = std::nullopt) {
    RecurrenceReadySourceV1 s;
    s.key_kind = ReadySourceKeyKind::Fixed;
    s.fixed_spin_state = spin;
    s.spin_state = spin;
    s.mass_parameter_slot = mass;
    return s;
}

// Here the key is the pair of source row and variant, and the spin is carried beside it. A case
// can therefore keep the key and change the spin alone, which leaves the sort order intact but no
// longer matches the plan.
RecurrenceReadySourceV1 union_key(std::uint32_t row, std::uint32_t variant, std::int32_t spin) {
    RecurrenceReadySourceV1 s;
    s.key_kind = ReadySourceKeyKind::Union;
    s.union_values = {row, variant};
    s.spin_state = spin;
    return s;
}

// Accepted (empty message) or refused with that Integrity message.
void expect_status(const Status& status, const std::string& message) {
    // The error is read in the streamed message, which gtest evaluates only when the expectation
    // fails. An accepted status therefore never has its absent error read.
    if (message.empty()) {
        EXPECT_TRUE(status.has_value()) << status.error().message;
        return;
    }
    // A failed ASSERT returns from this helper, not from the test that called it. That is enough
    // to keep the two reads of error() below from running on an accepted status, and the caller's
    // loop goes on with its next case.
    ASSERT_FALSE(status.has_value());
    // The kind is fixed, so this helper suits only checks that refuse with Integrity. The recipe
    // metadata test also expects Compatibility and compares the kind per case instead.
    EXPECT_EQ(status.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(status.error().message, message);
}

struct DomainCase {
    const char* name;
    // The outer index is the domain number and the inner list holds that domain's sources in
    // stored order. Order matters, since a list with the right sources in the wrong order is
    // refused.
    ReadySourceDomains stored;
    std::string message;
};

// The refusals come in stages: the number of domains, then the order and bounds inside a domain,
// then the comparison with the plan's keys. With plan keys -1 and 1, the list 1, -1 stops at the
// order stage, while -1, 1, 2 is well ordered and is refused only for its extra key.
TEST(ProcessReadySourceDomains, FixedKeysOfATopologyReplayPlan) {
    // One domain; source rows of spin states -1 and 1.
    const DirectRecurrencePlan plan = plan_of(test::topology_replay_parts());
    // Mass slot 2 is accepted and slot 3 refused, so 2 is the last slot this plan allows. An empty
    // list for a domain in use is reported as non-canonical, not as a missing key. A repeated key
    // is also non-canonical, so the order must be strict.
    const DomainCase cases[] = {
        {"exact", {{fixed(-1), fixed(1, 2)}}, ""},
        {"no domain", {}, "process-ready source-domain count disagrees with the recurrence plan"},
        {"two domains",
         {{fixed(-1), fixed(1)}, {fixed(1)}},
         "process-ready source-domain count disagrees with the recurrence plan"},
        {"signed order", {{fixed(1), fixed(-1)}}, "process-ready source domain 0 is non-canonical or out of bounds"},
        {"repeated key",
         {{fixed(-1), fixed(-1), fixed(1)}},
         "process-ready source domain 0 is non-canonical or out of bounds"},
        {"mass slot outside the parameters",
         {{fixed(-1), fixed(1, 3)}},
         "process-ready source domain 0 is non-canonical or out of bounds"},
        {"empty used domain", {{}}, "process-ready source domain 0 is non-canonical or out of bounds"},
        {"a key short", {{fixed(-1)}}, "process-ready source domain 0 does not exactly cover its plan keys"},
        {"a key more",
         {{fixed(-1), fixed(1), fixed(2)}},
         "process-ready source domain 0 does not exactly cover its plan keys"},
    };
    for (const DomainCase& c : cases) {
        // The expectations sit in a shared helper, so a failure there shows the same source
        // position for every row. The trace adds the name of the row that failed.
        SCOPED_TRACE(c.name);
        expect_status(check_process_ready_source_domains(c.stored, plan), c.message);
    }
    // A fixed key's spin semantics is its own key value.
    ReadySourceDomains drifted = {{fixed(-1), fixed(1)}};
    // The key stays 1, so order and bounds still hold, and only the comparison with the plan can
    // notice the changed semantics. The builder cannot make this entry because it sets both fields
    // from one argument.
    drifted[0][1].spin_state = 3;
    expect_status(check_process_ready_source_domains(drifted, plan),
                  "process-ready source domain 0 does not exactly cover its plan keys");
}

// A domain without sources has no plan keys to cover, so a different rule applies: it may be
// empty, or hold one entry that equals a source the plan does use. Here 1 repeats an entry of
// domain 0 and passes, while 2 matches nothing and is refused.
TEST(ProcessReadySourceDomains, UnusedDomains) {
    // Domain 1 is declared but no source dispatches into it.
    DirectRecurrencePlanParts parts = test::topology_replay_parts();
    // Raising the count makes the check expect two stored lists while the sources still point to
    // domain 0. With the count left at one, every case below would be refused for its number of
    // domains before the unused-domain rule is reached.
    parts.source_templates_or_dispatch_domains = 2;
    Result<DirectRecurrencePlan> plan = DirectRecurrencePlan::from_parts(std::move(parts));
    // Stops the test on a refused plan, before the loop dereferences the result.
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    const DomainCase cases[] = {
        {"empty, as derived", {{fixed(-1), fixed(1)}, {}}, ""},
        {"inert referenced entry", {{fixed(-1), fixed(1)}, {fixed(1)}}, ""},
        {"two entries",
         {{fixed(-1), fixed(1)}, {fixed(-1), fixed(1)}},
         "process-ready unused source domain 1 is not a singleton"},
        {"unreferenced key",
         {{fixed(-1), fixed(1)}, {fixed(2)}},
         "process-ready unused source domain 1 is not an inert referenced source"},
    };
    for (const DomainCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(check_process_ready_source_domains(c.stored, *plan), c.message);
    }
    ReadySourceDomains other_semantics = {{fixed(-1), fixed(1)}, {fixed(1)}};
    // Key 1 is in use in domain 0, but with spin 1. An unused entry has to match in its semantics
    // as well as its key, so the same key with spin -1 is refused.
    other_semantics[1][0].spin_state = -1;
    expect_status(check_process_ready_source_domains(other_semantics, *plan),
                  "process-ready unused source domain 1 is not an inert referenced source");
}

TEST(ProcessReadySourceDomains, UnionKeysOfAnAllFlowUnionPlan) {
    // Variant v of source row v in domain v, crossed spin -1 then 1.
    const DirectRecurrencePlan plan = plan_of(test::all_flow_union_parts());
    // Sorting goes by key kind first and then by the pair of values, so a fixed key precedes a
    // union key and (0, 0) precedes (0, 1). A wrong order is refused before coverage is looked at:
    // the reversed pair also holds a key too many, yet it reports the non-canonical message.
    const DomainCase cases[] = {
        {"exact", {{union_key(0, 0, -1)}, {union_key(1, 1, 1)}}, ""},
        {"other spin semantics",
         {{union_key(0, 0, 1)}, {union_key(1, 1, 1)}},
         "process-ready source domain 0 does not exactly cover its plan keys"},
        // Fixed keys sort before union keys: canonical, but not the plan's.
        {"fixed before union",
         {{fixed(1), union_key(0, 0, -1)}, {union_key(1, 1, 1)}},
         "process-ready source domain 0 does not exactly cover its plan keys"},
        {"union before fixed",
         {{union_key(0, 0, -1), fixed(1)}, {union_key(1, 1, 1)}},
         "process-ready source domain 0 is non-canonical or out of bounds"},
        {"union keys out of order",
         {{union_key(0, 1, -1), union_key(0, 0, -1)}, {union_key(1, 1, 1)}},
         "process-ready source domain 0 is non-canonical or out of bounds"},
    };
    for (const DomainCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(check_process_ready_source_domains(c.stored, plan), c.message);
    }
}

// Sets the id alone, which is the part of a flow that the mapping cases compare.
physics::ColorComponent lc(std::string id) {
    physics::LcColorFlow flow;
    flow.id = std::move(id);
    return flow;
}
// Gives a component of the other kind. Its case uses the same id "c" in the id list and in the
// physics, so the refusal comes from the kind and not from a differing name.
physics::ColorComponent contracted(std::string id) {
    physics::ContractedColor color;
    color.id = std::move(id);
    return color;
}

struct FlowCase {
    const char* name;
    // Entry i is the plan sector for physics component i, and ids runs parallel to it. All three
    // lists need the same length.
    std::vector<std::uint32_t> mapping;
    std::vector<std::string> ids;
    std::vector<physics::ColorComponent> components;
    std::string message;
};

TEST(ProcessReadyFlowMapping, TopologyReplayAndAllFlowUnion) {
    // Both plans: one physical LC sector, the replay target's public flow 0
    // and the one amplitude destination's sector 0.
    const DirectRecurrencePlan replay = plan_of(test::topology_replay_parts());
    // The same mapping {0, 0} is tried on both plans. The replay plan refuses the second use of
    // its target, while this one accepts it, so whether a sector may repeat depends on the kind of
    // plan.
    const DirectRecurrencePlan all_flows = plan_of(test::all_flow_union_parts());
    // The rows show the checks one at a time: list lengths and component kind, then ids, then
    // sectors. In the last row both ids match and both sectors are in range, so the repeat alone
    // causes the refusal, under the same message as an absent sector.
    const FlowCase replay_cases[] = {
        {"exact", {0}, {"f0"}, {lc("f0")}, ""},
        {"no flow", {}, {}, {lc("f0")}, "process-ready recurrence flow mapping does not cover the LC physics axis"},
        {"ids short", {0}, {}, {lc("f0")}, "process-ready recurrence flow mapping does not cover the LC physics axis"},
        {"contracted physics",
         {0},
         {"c"},
         {contracted("c")},
         "process-ready recurrence flow mapping does not cover the LC physics axis"},
        {"other id", {0}, {"f1"}, {lc("f0")}, "process-ready recurrence flow IDs disagree with the physics axis"},
        {"outside the sectors",
         {1},
         {"f0"},
         {lc("f0")},
         "process-ready recurrence flow mapping references an absent plan sector"},
        {"a replay target twice",
         {0, 0},
         {"f0", "f1"},
         {lc("f0"), lc("f1")},
         "process-ready recurrence flow mapping references an absent plan sector"},
    };
    for (const FlowCase& c : replay_cases) {
        SCOPED_TRACE(c.name);
        expect_status(check_process_ready_flow_mapping(replay, c.mapping, c.ids, c.components), c.message);
    }
    // Under all-flow union several flows may share a destination sector.
    expect_status(check_process_ready_flow_mapping(all_flows, std::vector<std::uint32_t>{0, 0},
                                                   std::vector<std::string>{"f0", "f1"},
                                                   std::vector<physics::ColorComponent>{lc("f0"), lc("f1")}),
                  "");
}

// The length of the vector counts too: {-1, 1, 1} does not match a plan vector of {-1, 1},
// although it begins with the same values.
physics::Helicity helicity(std::vector<std::int32_t> values) {
    physics::Helicity h;
    h.values = std::move(values);
    return h;
}

TEST(ProcessReadyHelicityMapping, AgainstThePlansPublicVectors) {
    // One resolved helicity, public vector (-1, 1). (A repeated row needs two
    // resolved helicities; the edited-image table covers it.)
    const DirectRecurrencePlan plan = plan_of(test::topology_replay_parts());
    struct Case {
        const char* name;
        // One entry per resolved helicity of the plan, giving the row of the physics axis that
        // holds its public vector.
        std::vector<std::uint64_t> mapping;
        std::vector<physics::Helicity> helicities;
        std::string message;
    };
    // In the first row, entry 1 selects {-1, 1}, which equals the plan's vector, and axis row 0
    // may stay unmapped. Two entries are one too many for a single resolved helicity, so {0, 1}
    // fails on size even though its first entry is right. Entry 1 on an axis of one row is out of
    // range.
    const Case cases[] = {
        {"exact", {1}, {helicity({1, 1}), helicity({-1, 1})}, ""},
        {"empty", {}, {helicity({-1, 1})}, "process-ready helicity mapping has the wrong size"},
        {"two rows",
         {0, 1},
         {helicity({-1, 1}), helicity({1, 1})},
         "process-ready helicity mapping has the wrong size"},
        {"outside the axis",
         {1},
         {helicity({-1, 1})},
         "process-ready recurrence helicity mapping is outside the physics axis"},
        {"another row",
         {0},
         {helicity({1, 1}), helicity({-1, 1})},
         "process-ready recurrence helicity mapping disagrees with the direct plan"},
        {"another width",
         {0},
         {helicity({-1, 1, 1})},
         "process-ready recurrence helicity mapping disagrees with the direct plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(check_process_ready_helicity_mapping(plan, c.mapping, c.helicities), c.message);
    }
}

// A valid leading-colour recipe of a 2 -> 1 process and its physics.
struct RecipeFixture {
    RecurrenceProcessReadyRecipeV1 recipe;
    physics::ProcessPhysics physics;
    // Every value here has to pass, because each case makes its edit on top of this state and
    // expects the refusal that belongs to that edit.
    RecipeFixture() {
        recipe.color_accuracy = "lc";
        // The list must match exactly, including its order, so the names are kept in ascending
        // order.
        recipe.required_runtime_capabilities = {"corvesta.recurrence-color.lc.v1",
                                                "corvesta.recurrence-direct-arena.complex-f64.v1"};
        RecurrenceRuntimeParameter mass;
        // The mass name table below refers to this parameter by name, so renaming it here alone
        // would make the valid case fail.
        mass.name = "MT";
        recipe.metadata.runtime_parameters = {mass};
        recipe.metadata.external_is_initial = {true, true, false};
        // Particle numbers must strictly ascend, and masses must be finite and not negative. The
        // -0.0 entry compares equal to zero and has to pass, which a test of the sign bit would
        // prevent. Particle 21 has no entry in the name table, so a mass value does not require a
        // name.
        recipe.metadata.particle_mass_values = {{-6, 173.0}, {6, 173.0}, {21, -0.0}};
        recipe.metadata.particle_masses = {{-6, "MT"}, {6, "MT"}};
        recipe.metadata.normalization.color_accuracy = "lc";
        recipe.metadata.normalization.average_factor = 256.0;
        // The smallest positive double is still a valid factor. The rule is greater than zero and
        // not NaN, so a check that demanded a normal number would wrongly refuse it.
        recipe.metadata.normalization.identical_factor = std::numeric_limits<double>::denorm_min();
        // The roles follow the order of external_is_initial above, leg by leg, because the check
        // compares the two lists by position and length.
        for (physics::ParticleRole role :
             {physics::ParticleRole::Initial, physics::ParticleRole::Initial, physics::ParticleRole::Final}) {
            physics::ExternalParticle p;
            p.role = role;
            physics.external_particles.push_back(p);
        }
    }
};

TEST(ProcessReadyRecipeMetadata, EachTableItsOwnRefusal) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; all they change
        // is the fixture passed in.
        void (*edit)(RecipeFixture&);
        // Not compared when the message is empty, so the value given in accepted rows has no
        // effect.
        CorvestaErrorKind kind;
        std::string message;
    };
    const std::string lc_list =
        R"(["corvesta.recurrence-color.lc.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"])";
    const std::string contracted_list =
        R"(["corvesta.recurrence-color.contracted.v1", "corvesta.recurrence-direct-arena.complex-f64.v1"])";
    // Unsupported accuracy and wrong capabilities are refused as Compatibility, while tables that
    // contradict each other or the physics are refused as Integrity. The "LC" row also leaves the
    // normalization at "lc", yet the accuracy is reported, so that check comes first.
    const Case cases[] = {
        {"valid, subnormal factor and -0 mass", [](RecipeFixture&) {}, CorvestaErrorKind::Integrity, ""},
        {"accuracy in capitals", [](RecipeFixture& f) { f.recipe.color_accuracy = "LC"; },
         CorvestaErrorKind::Compatibility, R"(process-ready recurrence has unsupported color accuracy "LC")"},
        {"capabilities reversed",
         [](RecipeFixture& f) {
             std::swap(f.recipe.required_runtime_capabilities[0], f.recipe.required_runtime_capabilities[1]);
         },
         CorvestaErrorKind::Compatibility, "process-ready recurrence must require exactly " + lc_list},
        {"nlc needs the contracted capability",
         [](RecipeFixture& f) {
             f.recipe.color_accuracy = "nlc";
             // The accuracy is stored twice, so both copies change together. That leaves the
             // capability list, still the leading-colour one, as the sole mismatch.
             f.recipe.metadata.normalization.color_accuracy = "nlc";
         },
         CorvestaErrorKind::Compatibility, "process-ready recurrence must require exactly " + contracted_list},
        {"full colour through the Fourier reducer",
         [](RecipeFixture& f) {
             f.recipe.color_accuracy = "full";
             f.recipe.metadata.normalization.color_accuracy = "full";
             // The Fourier capability is added to the contracted pair rather than replacing part
             // of it, and it comes first in the ascending order.
             f.recipe.required_runtime_capabilities = {"corvesta.color-contraction.symmetric-group-fft.v1",
                                                       "corvesta.recurrence-color.contracted.v1",
                                                       "corvesta.recurrence-direct-arena.complex-f64.v1"};
             RecurrenceColorContractionReference contraction;
             // This factorization kind is what makes the extra capability necessary. The next case
             // keeps the same contraction, drops the capability and is refused.
             contraction.factorization = RecurrenceColorFactorizationReference{.kind = "symmetric-group-fourier"};
             f.recipe.metadata.color_contraction = contraction;
         },
         CorvestaErrorKind::Integrity, ""},
        {"a Fourier contraction without its capability",
         [](RecipeFixture& f) {
             f.recipe.color_accuracy = "full";
             f.recipe.metadata.normalization.color_accuracy = "full";
             f.recipe.required_runtime_capabilities = {"corvesta.recurrence-color.contracted.v1",
                                                       "corvesta.recurrence-direct-arena.complex-f64.v1"};
             RecurrenceColorContractionReference contraction;
             contraction.factorization = RecurrenceColorFactorizationReference{.kind = "symmetric-group-fourier"};
             f.recipe.metadata.color_contraction = contraction;
         },
         CorvestaErrorKind::Compatibility,
         "process-ready recurrence must require exactly "
         R"(["corvesta.color-contraction.symmetric-group-fft.v1", "corvesta.recurrence-color.contracted.v1", )"
         R"("corvesta.recurrence-direct-arena.complex-f64.v1"])"},
        {"a contraction without factorization needs no Fourier capability",
         [](RecipeFixture& f) {
             f.recipe.color_accuracy = "full";
             f.recipe.metadata.normalization.color_accuracy = "full";
             f.recipe.required_runtime_capabilities = {"corvesta.recurrence-color.contracted.v1",
                                                       "corvesta.recurrence-direct-arena.complex-f64.v1"};
             // A contraction is present but names no factorization, so the two contracted
             // capabilities are the exact list. Adding the Fourier one whenever a contraction
             // exists would break this case.
             f.recipe.metadata.color_contraction = RecurrenceColorContractionReference{};
         },
         CorvestaErrorKind::Integrity, ""},
        {"a final leg marked initial", [](RecipeFixture& f) { f.recipe.metadata.external_is_initial[2] = true; },
         CorvestaErrorKind::Integrity, "process-ready recurrence external roles disagree with authenticated physics"},
        {"one leg more", [](RecipeFixture& f) { f.recipe.metadata.external_is_initial.push_back(false); },
         CorvestaErrorKind::Integrity, "process-ready recurrence external roles disagree with authenticated physics"},
        {"a repeated particle", [](RecipeFixture& f) { f.recipe.metadata.particle_mass_values[1].first = -6; },
         CorvestaErrorKind::Integrity, "process-ready recurrence particle mass entries are not canonical"},
        {"a negative mass", [](RecipeFixture& f) { f.recipe.metadata.particle_mass_values[0].second = -1.0; },
         CorvestaErrorKind::Integrity, "process-ready recurrence particle mass entries are not canonical"},
        {"an infinite mass",
         [](RecipeFixture& f) {
             // Infinity passes a test for negative values, so this row needs the separate
             // requirement that a mass be finite.
             f.recipe.metadata.particle_mass_values[0].second = std::numeric_limits<double>::infinity();
         },
         CorvestaErrorKind::Integrity, "process-ready recurrence particle mass entries are not canonical"},
        {"names out of order",
         [](RecipeFixture& f) {
             // Both entries stay valid on their own; the swap puts 6 before -6, which breaks the
             // ascending order.
             std::swap(f.recipe.metadata.particle_masses[0], f.recipe.metadata.particle_masses[1]);
         },
         CorvestaErrorKind::Integrity, "process-ready recurrence particle mass name entries are not canonical"},
        {"an empty name", [](RecipeFixture& f) { f.recipe.metadata.particle_masses[0].second.clear(); },
         CorvestaErrorKind::Integrity, "process-ready recurrence particle mass name entries are not canonical"},
        {"a name no parameter has", [](RecipeFixture& f) { f.recipe.metadata.particle_masses[0].second = "MB"; },
         CorvestaErrorKind::Integrity, "process-ready particle mass references an absent runtime parameter"},
        {"normalization of another accuracy",
         [](RecipeFixture& f) { f.recipe.metadata.normalization.color_accuracy = "full"; },
         CorvestaErrorKind::Integrity, "process-ready recurrence normalization is inconsistent"},
        {"a zero factor", [](RecipeFixture& f) { f.recipe.metadata.normalization.average_factor = 0.0; },
         CorvestaErrorKind::Integrity, "process-ready recurrence normalization is inconsistent"},
        {"a NaN factor", [](RecipeFixture& f) { f.recipe.metadata.normalization.identical_factor = std::nan(""); },
         CorvestaErrorKind::Integrity, "process-ready recurrence normalization is inconsistent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row keeps one edit from carrying over into the next.
        RecipeFixture f;
        c.edit(f);
        const Status status = check_process_ready_recipe_metadata(f.recipe, f.physics);
        if (c.message.empty()) {
            EXPECT_TRUE(status.has_value()) << status.error().message;
            continue;
        }
        // In the test body a failed ASSERT ends the whole test, so the rows after an unexpected
        // acceptance do not run.
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind, c.kind);
        EXPECT_EQ(status.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta::recurrence_bootstrap
