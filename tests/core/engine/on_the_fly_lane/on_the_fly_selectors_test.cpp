// The process physics an on-the-fly runtime publishes, synthesised from its
// public selector axes.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

// Four legs with two helicities each; colour labels 1..4 when coloured.
on_the_fly::LcSelectorDomain domain(on_the_fly::LcDomainKind kind) {
    on_the_fly::LcSelectorDomain d;
    d.kind = kind;
    // The slots map onto themselves: slot i is both source and public slot, carries label i + 1,
    // and gathers from i. Tests that need a reordering add it themselves.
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
    // Two helicities on each of four legs give 2^4 = 16.
    d.public_helicity_count = 16;
    if (kind == on_the_fly::LcDomainKind::SingleTrace) {
        d.adjoint_labels = {1, 2, 3, 4};
        // A trace is unchanged by rotation, so one label can be held first and the other three
        // ordered freely: 3! = 6 flows.
        d.unfolded_color_count = 6;
    } else {
        d.unfolded_color_count = 1;
    }
    return d;
}

// The source keeps only a pointer to the domain, so the domain must outlive it. The flow count is
// passed separately from the domain's own count, because contracted colour publishes one component
// over a domain of six flows.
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
        s.external_particles.push_back({i,
                                        i + 1,
                                        "g",
                                        21,
                                        i < 2 ? physics::ParticleRole::Initial : physics::ParticleRole::Final,
                                        i,
                                        {"E", "px", "py", "pz"}});
    s.model_parameters = {{"aS", physics::ParameterKind::Coupling, 0.118, 0.0, true}};
    return s;
}

TEST(OnTheFlySelectorsTest, ReferenceFlowComesFirstThenTheOthersInOrdinalOrder) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    // The reference moves to the front and the ordinals below it shift back by one: positions 0,
    // 1, 2 give 2, 0, 1. From position 3 on, position and ordinal agree again.
    d.reference_ordinal = 2;
    std::vector<std::uint64_t> ordinals;
    for (std::uint64_t k = 0; k < 5; ++k) ordinals.push_back(physical_color_ordinal(d, k).value());
    EXPECT_EQ(ordinals, (std::vector<std::uint64_t>{2, 0, 1, 3, 4}));
    // Without a reference flow, each position is its own ordinal.
    d.reference_ordinal.reset();
    EXPECT_EQ(physical_color_ordinal(d, 4).value(), 4u);
}

TEST(OnTheFlySelectorsTest, LeadingColourPublishesEveryHelicityAndFlow) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    // A helicity's index reads as a binary number with -1 as 0 and +1 as 1, the last leg being the
    // lowest bit: index 1 is 0001 and index 15 is 1111.
    const Result<physics::ProcessPhysics> p = build_on_the_fly_selector_physics(source(d, 6, false));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    ASSERT_EQ(p->helicities.size(), 16u);
    EXPECT_EQ(p->helicities[0].id, "h:-1,-1,-1,-1");
    EXPECT_EQ(p->helicities[1].id, "h:-1,-1,-1,+1");  // the last leg varies fastest
    EXPECT_EQ(p->helicities[15].representative_id, "h:+1,+1,+1,+1");
    ASSERT_EQ(p->color_components.size(), 6u);
    // The list length alone would let a flow appear twice; collecting the ids in a set shows that
    // all six differ.
    std::set<std::string> ids;
    for (const physics::ColorComponent& c : p->color_components) {
        // std::get throws when the component holds another alternative, so this also checks that
        // each one is a leading-colour flow.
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
    // The domain still has six unfolded flows, yet the contracted source publishes a single
    // component. With no separate flows to pick from, the colour-flow selector is off and the
    // reduction has no groups.
    on_the_fly::LcSelectorDomain trace = domain(on_the_fly::LcDomainKind::SingleTrace);
    const Result<physics::ProcessPhysics> full = build_on_the_fly_selector_physics(source(trace, 1, true));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    ASSERT_EQ(full->color_components.size(), 1u);
    EXPECT_EQ(physics::color_component_id(full->color_components[0]), "color:contracted");
    EXPECT_EQ(full->reduction.kind, physics::ReductionKind::ContractedColor);
    EXPECT_TRUE(full->reduction.groups.empty());
    EXPECT_FALSE(full->selectors.color_flow);

    // The singlet has one component as well, but on the leading-colour path, so it is published as
    // a flow with a fixed id and not as contracted colour.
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
    // With entries of two bytes or more, 2^62 of them pass the 2^63 - 1 bytes that a 64-bit
    // pointer difference can express, so no vector can hold the list.
    helicities.physical_helicity_count = std::uint64_t{1} << 62;
    // The helicity count stays at 16 here, so the colour axis is the one that is too long.
    OnTheFlySelectorPhysicsSource flows = source(d, std::uint64_t{1} << 62, false);
    // 2^40 entries fit a vector's size limit and, with overcommit, often its
    // reserve too: they must be refused before the list is filled.
    OnTheFlySelectorPhysicsSource overcommitted = source(d, 6, false);
    overcommitted.physical_helicity_count = std::uint64_t{1} << 40;
    // Only the start of each message is compared. The third row's longer prefix also pins the
    // reason, so a failure reported by the allocator in other words would not pass for it.
    for (const auto& [s, text] : {std::pair{&helicities, "helicity metadata allocation failed: "},
                                  std::pair{&flows, "color metadata allocation failed: "},
                                  std::pair{&overcommitted, "helicity metadata allocation failed: the list needs"}}) {
        const Result<physics::ProcessPhysics> p = build_on_the_fly_selector_physics(*s);
        ASSERT_FALSE(p.has_value()) << text;
        EXPECT_EQ(p.error().kind, CorvestaErrorKind::InvalidArgument);
        EXPECT_TRUE(p.error().message.starts_with(text)) << p.error().message;
    }
}

}  // namespace
}  // namespace corvesta::on_the_fly_lane

namespace corvesta::on_the_fly_lane {
namespace {

// A colour label read back through the id parser names its own position:
// with the reference flow first, and through an alias that exchanges the
// first two legs (the label shows the user's leg numbers).
TEST(OnTheFlySelectorsTest, SelectedHelicityIdsMatchThePublishedOnes) {
    const on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::Singlet);
    const auto physics = build_on_the_fly_selector_physics(source(d, 1, false));
    ASSERT_TRUE(physics.has_value()) << physics.error().message;
    // Not the identity, and ordinals 1 and 6 change when their legs are reordered by it, so an id
    // written in the permuted leg order would differ from the published one. Ordinal 15 has +1 on
    // each leg and looks the same either way.
    const std::vector<std::uint32_t> permutation = {2, 0, 3, 1};
    const std::optional<std::vector<std::uint64_t>> selection = std::vector<std::uint64_t>{1, 6, 15};
    for (std::uint64_t position = 0; position < 3; ++position) {
        const auto id = selected_public_helicity_id(d, permutation, selection, position);
        ASSERT_TRUE(id.has_value()) << id.error().message;
        EXPECT_EQ(*id, physics->helicities[(*selection)[position]].id);
    }
    // Without a selection the position is the ordinal itself: 6 is 0110 in binary, which reads -1,
    // +1, +1, -1.
    const auto whole_axis = selected_public_helicity_id(d, permutation, std::nullopt, 6);
    ASSERT_TRUE(whole_axis.has_value());
    EXPECT_EQ(*whole_axis, "h:-1,+1,+1,-1");

    struct Case {
        const char* name;
        std::vector<std::uint32_t> permutation;
        std::uint64_t position;
        CorvestaErrorKind kind;
        const char* message;
    };
    // The permutation must have as many entries as the domain has legs, four here, so lengths 3
    // and 5 both fail as Integrity errors. The last row has a fitting permutation but asks for
    // position 3 of a selection with three entries, the first position past its end.
    const std::vector<Case> cases = {
        {"one leg fewer",
         {0, 1, 2},
         0,
         CorvestaErrorKind::Integrity,
         "on-the-fly selector: representative helicity domain differs from the public permutation"},
        {"one leg more",
         {0, 1, 2, 3, 4},
         0,
         CorvestaErrorKind::Integrity,
         "on-the-fly selector: representative helicity domain differs from the public permutation"},
        {"past the selection",
         {0, 1, 2, 3},
         3,
         CorvestaErrorKind::Selector,
         "on-the-fly selector: selected helicity position is out of bounds"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto id = selected_public_helicity_id(d, k.permutation, selection, k.position);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(id.error().kind, k.kind);
        EXPECT_EQ(id.error().message, k.message);
    }
}

TEST(OnTheFlySelectorsTest, PublicColourLabelsNameTheirOwnPositions) {
    on_the_fly::LcSelectorDomain identity = domain(on_the_fly::LcDomainKind::SingleTrace);
    // Labels are both written and parsed back in this test, so the map is filled in both
    // directions, each label standing for itself.
    for (std::uint32_t label = 1; label <= 4; ++label)
        identity.canonical_to_alias_label[label] = identity.alias_to_canonical_label[label] = label;
    // With flow 2 in front, position 0 is ordinal 2. A position taken for an ordinal on one side
    // of the round trip would therefore come back as another number.
    identity.reference_ordinal = 2;
    // The permutation counts legs from zero, so {1, 0, 2, 3} exchanges the legs labelled 1 and 2.
    const auto aliased = on_the_fly::map_artifact_alias_permutation(identity, std::vector<std::uint64_t>{1, 0, 2, 3});
    ASSERT_TRUE(aliased.has_value()) << aliased.error().message;
    const on_the_fly::LcSelectorDomain* const domains[] = {&identity, &*aliased};
    for (const on_the_fly::LcSelectorDomain* d : domains) {
        const on_the_fly::OnTheFlySelectorContext context{d, nullptr};
        std::set<std::string> labels;
        for (std::uint64_t k = 0; k < 6; ++k) {
            const Result<std::string> label = public_lc_color_label(*d, std::nullopt, k);
            ASSERT_TRUE(label.has_value()) << label.error().message;
            // The label goes back through the parser with the same domain that wrote it, and the
            // parser must return the position k, not the flow's ordinal behind the reference.
            const auto back = on_the_fly::on_the_fly_color_ordinal(context, *label);
            ASSERT_TRUE(back.has_value()) << *label << ": " << back.error().message;
            EXPECT_EQ(*back, k) << *label;
            labels.insert(*label);
        }
        EXPECT_EQ(labels.size(), 6u);
        // Through a selection, position p is the selection's p-th ordinal.
        EXPECT_EQ(public_lc_color_label(*d, std::vector<std::uint64_t>{3, 1}, 0).value(),
                  public_lc_color_label(*d, std::nullopt, 3).value());
    }
    // The alias moves labels 1 and 2, so the two axes differ somewhere.
    EXPECT_NE(public_lc_color_label(identity, std::nullopt, 0).value(),
              public_lc_color_label(*aliased, std::nullopt, 0).value());
}

TEST(OnTheFlySelectorsTest, PublicColourLabelRefusals) {
    on_the_fly::LcSelectorDomain d = domain(on_the_fly::LcDomainKind::SingleTrace);
    for (std::uint32_t label = 1; label <= 4; ++label) d.canonical_to_alias_label[label] = label;
    // Each flow runs through all four labels, so with label 3 unmapped even the flow at position 0
    // cannot be named.
    on_the_fly::LcSelectorDomain unmapped = d;
    unmapped.canonical_to_alias_label.erase(3);
    // The axis has positions 0 to 5, so 6 is the first one past it, and position 1 is the first
    // past a selection of one. In the third row position 0 is valid but the ordinal it selects, 6,
    // is not, and this has its own text.
    const struct {
        const char* name;
        Result<std::string> result;
        CorvestaErrorKind kind;
        std::string_view message;
    } cases[] = {
        {"position past the axis", public_lc_color_label(d, std::nullopt, 6), CorvestaErrorKind::Selector,
         "on-the-fly selector: color position is out of bounds"},
        {"position past the selection", public_lc_color_label(d, std::vector<std::uint64_t>{0}, 1),
         CorvestaErrorKind::Selector, "on-the-fly selector: selected color position is out of bounds"},
        {"selected ordinal past the axis", public_lc_color_label(d, std::vector<std::uint64_t>{6}, 0),
         CorvestaErrorKind::Selector, "on-the-fly selector: public LC color ordinal is out of bounds"},
        {"label without a public alias", public_lc_color_label(unmapped, std::nullopt, 0), CorvestaErrorKind::Integrity,
         "on-the-fly selector: representative LC label has no public alias"},
    };
    // The results were computed while the table was built, so the callback only hands back the
    // stored one.
    test_support::expect_refusals(cases, [](const auto& c) { return c.result; });
}

}  // namespace
}  // namespace corvesta::on_the_fly_lane
