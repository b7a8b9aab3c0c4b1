// What the on-the-fly runtime assembly reads of the loaded lane: its colour
// context (contracted binding and symmetric-group workspace) and the
// synthesised physics, which must belong to the selected process before an
// alias remaps it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/recurrence/color/symmetric_group_fft.hpp"

namespace corvesta::on_the_fly_load {

using on_the_fly_lane::OnTheFlySelectorPhysicsSource;
namespace {

// S_3 kernels over two channels: 3! = 6 colours per channel.
SymmetricGroupColorKernels s3_kernels() {
    // The counts are written out by hand and must move together: degree 3 gives order 6, and two
    // channels of six give the local group count 12.
    SymmetricGroupColorKernels kernels;
    kernels.plan = std::make_shared<const SymmetricGroupFftPlan>(SymmetricGroupFftPlan::create(3).value());
    kernels.order = 6;
    kernels.channel_count = 2;
    kernels.local_group_count = 12;
    kernels.degree = 3;
    return kernels;
}

// `lanes` is stored for the Fourier case only; an expanded binding keeps its default kernels and
// lane count, whatever is passed.
std::unique_ptr<const BoundContractedColor> binding(bool fourier, std::size_t lanes) {
    auto color = std::make_unique<BoundContractedColor>();
    color->lane_capacity = 8;
    if (fourier) {
        color->contraction.transformed_kernels = s3_kernels();
        color->symmetric_group_lanes = lanes;
    }
    return color;
}

TEST(OnTheFlyRuntimeTest, ColourContextFollowsTheAccuracyAndTheFourierPlan) {
    using physics::ColorAccuracy;
    constexpr std::string_view kBinding = "on-the-fly contracted-color binding disagrees with the color accuracy";
    constexpr std::string_view kWorkspace =
        "on-the-fly symmetric-group color workspace disagrees with its contracted-color binding";
    struct Case {
        const char* name;
        ColorAccuracy accuracy;
        int color;  // 0 none, 1 expanded, 2 Fourier plan over 5 lanes
        std::optional<std::size_t> workspace_lanes;
        std::string_view error;  // empty: accepted
    };
    // The rows test two rules apart. Lc takes no binding, while Nlc and Full need one. A Fourier
    // plan needs a workspace of its own lane count, so 4 lanes against the binding's 5 is refused,
    // and an expanded binding refuses a workspace even with 5 lanes. A refused row breaks one
    // rule, so its message tells which check fired.
    const std::vector<Case> cases = {
        {"lc without binding", ColorAccuracy::Lc, 0, std::nullopt, ""},
        {"full, expanded storage", ColorAccuracy::Full, 1, std::nullopt, ""},
        {"nlc, Fourier plan with its workspace", ColorAccuracy::Nlc, 2, 5, ""},
        {"lc with a binding", ColorAccuracy::Lc, 1, std::nullopt, kBinding},
        {"full without a binding", ColorAccuracy::Full, 0, std::nullopt, kBinding},
        {"Fourier plan without workspace", ColorAccuracy::Full, 2, std::nullopt, kWorkspace},
        {"workspace for other lanes", ColorAccuracy::Full, 2, 4, kWorkspace},
        {"workspace without a Fourier plan", ColorAccuracy::Full, 1, 5, kWorkspace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnTheFlyLoadedLane lane;
        if (c.color != 0) lane.contracted_color = binding(c.color == 2, 5);
        // The workspace comes from its own call of s3_kernels(), not from the binding, which lets
        // a row pair it with another lane count or with no plan at all.
        if (c.workspace_lanes)
            lane.lane.symmetric_group_workspace =
                SymmetricGroupColorWorkspace::create(s3_kernels(), *c.workspace_lanes).value();
        const Status s = check_on_the_fly_color_state(lane, c.accuracy);
        // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
        // not read on an accepted lane.
        if (c.error.empty()) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Internal);
            EXPECT_EQ(s.error().message, c.error);
        }
    }
}

// Four colourless legs with two helicities each: the singlet colour flow.
on_the_fly::LcSelectorDomain colorless_domain() {
    // Source slot, public slot and gather map are all the identity, so no leg is reordered; labels
    // count from one, so slot 0 carries label 1 and slot 3 label 4.
    on_the_fly::LcSelectorDomain d;
    d.kind = on_the_fly::LcDomainKind::Singlet;
    for (std::uint32_t i = 0; i < 4; ++i) {
        on_the_fly::PublicSlotEntry slot;
        slot.helicities = {-1, 1};
        slot.source_slot = slot.public_slot = i;
        slot.label = i + 1;
        d.slots.push_back(slot);
        d.label_to_slot[i + 1] = i;
        d.gather_map.push_back(i);
    }
    // Two helicities on each of four legs give 2 * 2 * 2 * 2 = 16; the test below repeats this
    // number and has to follow it.
    d.public_helicity_count = 16;
    d.unfolded_color_count = 1;
    return d;
}

TEST(OnTheFlyRuntimeTest, SynthesisedPhysicsMustBelongToTheSelectedProcess) {
    // The source stores the address of this domain, so it is declared first and outlives the
    // resolve calls.
    const on_the_fly::LcSelectorDomain domain = colorless_domain();
    OnTheFlySelectorPhysicsSource source;
    source.domain = &domain;
    source.physical_helicity_count = 16;
    source.physical_color_flow_count = 1;
    source.process_id = "ee_mumu";
    source.process = "e+ e- > mu+ mu-";
    const std::vector<std::int32_t> pdgs = {-11, 11, -13, 13};
    const char* names[] = {"e+", "e-", "mu+", "mu-"};
    for (std::uint64_t i = 0; i < 4; ++i)
        source.external_particles.push_back({i,
                                             i + 1,
                                             names[i],
                                             pdgs[i],
                                             i < 2 ? physics::ParticleRole::Initial : physics::ParticleRole::Final,
                                             i,
                                             {"E", "px", "py", "pz"}});
    artifact::ArtifactProcess process;
    process.id = "ee_mumu";
    process.expression = "e+ e- > mu+ mu-";
    process.color_accuracy = "lc";
    process.external_pdgs = pdgs;
    process.physics_path = "processes/ee_mumu/on-the-fly-public-metadata.json";
    // Common start of the refusals. Each row adds the quoted id of the selected process, which is
    // why the row with a changed id expects "ee_tautau" and not the source's id.
    const std::string mismatch =
        "runtime physics payload \"processes/ee_mumu/on-the-fly-public-metadata.json\" does not match process ";

    struct Case {
        const char* name;
        void (*edit)(artifact::ArtifactProcess&);
        std::string error;  // empty: accepted
    };
    // Text and order both count: a second space in the expression is enough to be refused, and so
    // are the same four PDG codes with the muons exchanged.
    const std::vector<Case> cases = {
        {"the artifact's process", [](artifact::ArtifactProcess&) {}, ""},
        {"another process id", [](artifact::ArtifactProcess& p) { p.id = "ee_tautau"; }, mismatch + "\"ee_tautau\""},
        {"another expression", [](artifact::ArtifactProcess& p) { p.expression = "e+ e-  > mu+ mu-"; },
         mismatch + "\"ee_mumu\""},
        {"another colour accuracy", [](artifact::ArtifactProcess& p) { p.color_accuracy = "full"; },
         mismatch + "\"ee_mumu\""},
        {"final legs exchanged", [](artifact::ArtifactProcess& p) { p.external_pdgs = {-11, 11, 13, -13}; },
         mismatch + "\"ee_mumu\""},
        {"one leg fewer", [](artifact::ArtifactProcess& p) { p.external_pdgs.pop_back(); }, mismatch + "\"ee_mumu\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built again for each row, before the edit. Later rows expect "ee_mumu" in their message,
        // so the id changed in the second row must not carry over.
        artifact::ProcessSelection selection = artifact::selection_for_process(process);
        c.edit(selection.process);
        const Result<physics::ProcessPhysics> physics = resolve_on_the_fly_process_physics(source, selection, false);
        if (c.error.empty()) {
            ASSERT_TRUE(physics.has_value()) << physics.error().message;
            EXPECT_EQ(physics->process_id, "ee_mumu");
            EXPECT_EQ(physics->helicities.size(), 16u);
        } else {
            ASSERT_FALSE(physics.has_value());
            EXPECT_EQ(physics.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(physics.error().message, c.error);
        }
    }

    // An alias is checked as the process that declares it, then remapped:
    // the muons exchanged, so its first final leg is the mu-.
    artifact::ProcessSelection alias = artifact::selection_for_process(process);
    // Only the selected fields change; alias.process still describes ee_mumu and so matches the
    // source. The PDG order refused above as an edit of the process is accepted here as part of
    // the alias.
    alias.alias = artifact::ProcessAlias{};
    alias.selected_id = "ee_mumu_swapped";
    alias.expression = "e+ e- > mu- mu+";
    alias.external_pdgs = {-11, 11, 13, -13};
    // Traced on the source order -11, 11, -13, 13: leg 2 takes entry 3, which is 13, and leg 3
    // takes entry 2, which is -13. A swap is its own inverse, so it reads the same in either
    // direction.
    alias.external_permutation = {0, 1, 3, 2};
    const Result<physics::ProcessPhysics> remapped = resolve_on_the_fly_process_physics(source, alias, true);
    ASSERT_TRUE(remapped.has_value()) << remapped.error().message;
    ASSERT_EQ(remapped->external_particles.size(), 4u);
    EXPECT_EQ(remapped->external_particles[2].pdg, 13);
    EXPECT_EQ(remapped->external_particles[3].pdg, -13);
}

}  // namespace
}  // namespace corvesta::on_the_fly_load
