// The process physics an on-the-fly runtime publishes, synthesised from its
// public selector axes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

// Four legs with two helicities each; colour labels 1..4 when coloured.
on_the_fly::LcSelectorDomain domain(on_the_fly::LcDomainKind kind) {
    on_the_fly::LcSelectorDomain d;
    d.kind = kind;
    for (std::uint32_t i = 0; i < 4; ++i) {
        on_the_fly::PublicSlotEntry slot;
        slot.helicities = {-1, 1};
        slot.source_slot = slot.public_slot = i;
        slot.label = i + 1;
        if (kind == on_the_fly::LcDomainKind::SingleTrace) slot.color_role = on_the_fly::SourceColorRole::Adjoint;
        d.slots.push_back(slot);
        d.label_to_slot[i + 1] = i;
        d.gather_map.push_back(i);
    }
    d.public_helicity_count = 16;
    if (kind == on_the_fly::LcDomainKind::SingleTrace) {
        d.adjoint_labels = {1, 2, 3, 4};
        d.unfolded_color_count = 6;
    } else {
        d.unfolded_color_count = 1;
    }
    return d;
}

OnTheFlySelectorPhysicsSource source(const on_the_fly::LcSelectorDomain& d, std::uint64_t flows, bool contracted) {
    OnTheFlySelectorPhysicsSource s;
    s.domain = &d;
    s.physical_helicity_count = d.public_helicity_count;
    s.physical_color_flow_count = flows;
    s.contracted_color = contracted;
    s.color_accuracy = contracted ? physics::ColorAccuracy::Full : physics::ColorAccuracy::Lc;
    s.process_id = "gg_gg";
    s.process = "g g > g g";
    for (std::uint64_t i = 0; i < 4; ++i)
        s.external_particles.push_back({i, i + 1, "g", 21,
                                        i < 2 ? physics::ParticleRole::Initial : physics::ParticleRole::Final, i,
                                        {"E", "px", "py", "pz"}});
    s.model_parameters = {{"aS", physics::ParameterKind::Coupling, 0.118, 0.0, true}};
    return s;
}

TEST(OnTheFlySelectorsTest, ReferenceFlowComesFirstThenTheOthersInOrdinalOrder) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    d.reference_ordinal = 2;
    std::vector<std::uint64_t> ordinals;
    for (std::uint64_t k = 0; k < 5; ++k) ordinals.push_back(physical_color_ordinal(d, k).value());
    EXPECT_EQ(ordinals, (std::vector<std::uint64_t>{2, 0, 1, 3, 4}));
    d.reference_ordinal.reset();
    EXPECT_EQ(physical_color_ordinal(d, 4).value(), 4u);
}

TEST(OnTheFlySelectorsTest, LeadingColourPublishesEveryHelicityAndFlow) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    const Result<physics::ProcessPhysics> p = build_on_the_fly_selector_physics(source(d, 6, false));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    ASSERT_EQ(p->helicities.size(), 16u);
    EXPECT_EQ(p->helicities[0].id, "h:-1,-1,-1,-1");
    EXPECT_EQ(p->helicities[1].id, "h:-1,-1,-1,+1");  // the last leg varies fastest
    EXPECT_EQ(p->helicities[15].representative_id, "h:+1,+1,+1,+1");
    ASSERT_EQ(p->color_components.size(), 6u);
    std::set<std::string> ids;
    for (const physics::ColorComponent& c : p->color_components) {
        const auto& flow = std::get<physics::LcColorFlow>(c);
        EXPECT_TRUE(flow.id.starts_with("flow:1,")) << flow.id;  // the trace starts at its first label
        ids.insert(flow.id);
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(p->coverage.color_kind, "physical-lc-flows");
    EXPECT_EQ(p->reduction.kind, physics::ReductionKind::LcDiagonal);
    EXPECT_TRUE(p->selectors.color_flow);
}

TEST(OnTheFlySelectorsTest, ContractedColourAndTheSingletPublishOneComponent) {
    on_the_fly::LcSelectorDomain trace = domain(on_the_fly::LcDomainKind::SingleTrace);
    const Result<physics::ProcessPhysics> full = build_on_the_fly_selector_physics(source(trace, 1, true));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    ASSERT_EQ(full->color_components.size(), 1u);
    EXPECT_EQ(physics::color_component_id(full->color_components[0]), "color:contracted");
    EXPECT_EQ(full->reduction.kind, physics::ReductionKind::ContractedColor);
    EXPECT_TRUE(full->reduction.groups.empty());
    EXPECT_FALSE(full->selectors.color_flow);

    on_the_fly::LcSelectorDomain singlet = domain(on_the_fly::LcDomainKind::Singlet);
    const Result<physics::ProcessPhysics> lc = build_on_the_fly_selector_physics(source(singlet, 1, false));
    ASSERT_TRUE(lc.has_value()) << lc.error().message;
    ASSERT_EQ(lc->color_components.size(), 1u);
    EXPECT_EQ(physics::color_component_id(lc->color_components[0]), "flow:singlet");
}

// The axes' lengths come from the seed: one beyond what memory can hold is
// refused before any entry is built.
TEST(OnTheFlySelectorsTest, AxesLongerThanMemoryCanHoldAreRefused) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    OnTheFlySelectorPhysicsSource helicities = source(d, 6, false);
    helicities.physical_helicity_count = std::uint64_t{1} << 62;
    OnTheFlySelectorPhysicsSource flows = source(d, std::uint64_t{1} << 62, false);
    for (const auto& [s, text] : {std::pair{&helicities, "helicity metadata allocation failed: "},
                                  std::pair{&flows, "color metadata allocation failed: "}}) {
        const Result<physics::ProcessPhysics> p = build_on_the_fly_selector_physics(*s);
        ASSERT_FALSE(p.has_value()) << text;
        EXPECT_EQ(p.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_TRUE(p.error().message.starts_with(text)) << p.error().message;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_lane
