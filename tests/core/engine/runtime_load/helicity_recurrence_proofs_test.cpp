// The materialisation checks of a helicity recurrence on contracts built
// here. The load only reaches them after the proof checks, which refuse
// every case below first (a representative outside its class, a residual
// that is also a member, a root in two classes ...); called directly, each
// of these defences must still refuse with its own text.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/runtime_load/helicity_recurrence_proofs.hpp"

namespace corvesta::runtime_load {
namespace {

namespace hl = helicity_lane;
using Strategy = hl::HelicityMaterializationStrategy;

// One leg, both of its helicities complete domains 0 (-1) and 1 (+1); final
// current 0 the leg's source, current 1 an internal current; two roots
// closing the source on itself. The proofs: current 0 its source class "c" in domain 0,
// current 1 residual; root 0 the amplitude class "r" over domain 0, root 1
// residual over domain 1.
struct Contract {
    hl::HelicityRecurrenceManifest manifest;
    hl::HelicityRecurrenceMaterializationManifest mat;
    std::vector<generic_plan::GenericCurrentSlotManifest> currents;
    std::vector<generic_plan::GenericAmplitudeRootManifest> roots;
    HelicityRuntimeSchema runtime;
    HelicityCurrentClassTable current_class{{0, HelicityClassMember{{1.0, 0.0}, 0, 0}}};
    std::set<std::uint64_t> complete{0, 1}, zeros;

    Contract() {
        for (const std::int32_t h : {-1, 1}) {
            hl::HelicitySelectorDomainManifest d;
            d.id = manifest.selector_domains.size();
            d.complete = true;
            d.source_states = {{1, h}};
            manifest.selector_domains.push_back(d);
        }
        manifest.current_count = 2;
        manifest.amplitude_root_count = 2;
        hl::HelicityRecurrenceClassManifest c;
        c.class_id = "c";
        c.external_labels = {1};
        c.source_class = true;
        c.members = {{0, 0, {1.0, 0.0}}};
        manifest.recurrence_classes = {c};
        manifest.residual_current_ids = {1};
        hl::HelicitySourceStateMappingManifest s;
        s.external_label = 1;
        s.helicity = -1;
        s.spin_state = std::int32_t{-1};
        s.recurrence_class_id = "c";
        s.factor = {1.0, 0.0};
        manifest.source_state_mappings = {s};
        hl::HelicityAmplitudeReplayClassManifest r;
        r.class_id = "r";
        r.members = {{0, {0}, {1.0, 0.0}}};
        manifest.amplitude_classes = {r};
        manifest.residual_root_ids = {1};

        mat.strategy = Strategy::RetainedProofGraph;
        mat.proof_current_count = mat.materialized_current_count = 2;
        mat.proof_root_count = mat.materialized_root_count = 2;
        mat.proof_to_materialized_current = {0, 1};
        mat.source_routes = {{0, 1, -1, 0, std::int32_t{-1}, 0, 0, {1.0, 0.0}}};
        mat.amplitude_routes = {{0, {0}, {1.0, 0.0}, false}, {1, {1}, {1.0, 0.0}, true}};

        currents.resize(2);
        currents[0].is_source = true;
        currents[0].external_labels = {1};
        for (std::uint64_t i = 0; i < 2; ++i) {
            generic_plan::GenericAmplitudeRootManifest root;
            root.output_index = i;
            root.helicity_weight = 1.0;
            roots.push_back(root);
        }
        runtime.legs = 1;
        HelicityRuntimeSource source;
        source.declared_states = {{std::int32_t{-1}, -1, 0, {1.0, 0.0}}};
        source.spin_state = std::int32_t{-1};
        source.leg_label = 1;
        source.helicity = -1;
        runtime.sources.emplace(0, source);
    }

    HelicityProofContext context() {
        runtime.currents = &currents;
        runtime.roots = &roots;
        return {manifest, runtime, current_class, complete, zeros};
    }
};

std::string proof_message(const Status& s) {
    if (s) return "";
    EXPECT_EQ(s.error().kind, CorvestaErrorKind::Artifact);
    return s.error().message;
}

// Every check in load order; the residual final currents the current map
// gives feed the amplitude routes.
Status run_all(Contract& k) {
    const HelicityProofContext context = k.context();
    const auto residual = k.mat.strategy == Strategy::Quotient ? check_helicity_proof_current_map(context, k.mat)
                                                               : check_retained_helicity_currents(context, k.mat);
    if (!residual) return std::unexpected(residual.error());
    CORVESTA_TRY(check_materialized_source_routes(context, k.mat));
    return check_materialized_amplitude_routes(context, k.mat, *residual);
}

// The same contract under the quotient strategy: one final root for the
// class, one for the residual root.
void quotient(Contract& k) { k.mat.strategy = Strategy::Quotient; }

struct Case {
    const char* name;
    std::function<void(Contract&)> edit;
    const char* message;
};

TEST(HelicityMaterializationChecksTest, DefencesBehindTheProofChecksKeepTheirTexts) {
    const std::vector<Case> cases = {
        {"retained contract", [](Contract&) {}, ""},
        {"quotient contract", quotient, ""},
        {"residual also a member", [](Contract& k) { k.manifest.residual_current_ids = {0, 1}; },
         "retained helicity residual current 0 overlaps another proof current"},
        {"proof current in neither", [](Contract& k) { k.manifest.residual_current_ids = {}; },
         "retained helicity materialization does not cover every proof current"},
        {"mapping of a current in no class",
         [](Contract& k) {
             k.manifest.source_state_mappings[0].current_id = 1;
             k.mat.source_routes[0].materialized_current_id = 1;
         },
         "helicity materialized source route references unproven current 1"},
        {"source class without its representative",
         [](Contract& k) { k.manifest.recurrence_classes[0].representative_current_id = 1; },
         "helicity source class c has no representative factor"},
        {"source class whose representative sits in another class",
         [](Contract& k) {
             k.manifest.recurrence_classes[0].representative_current_id = 1;
             k.current_class.emplace(1, HelicityClassMember{{1.0, 0.0}, 1, 0});
         },
         "helicity source class c has no representative factor"},
        {"amplitude class without its representative",
         [](Contract& k) {
             quotient(k);
             k.manifest.amplitude_classes[0].representative_root_id = 1;
         },
         "helicity amplitude class r has no representative factor"},
        {"root in two classes",
         [](Contract& k) {
             k.manifest.amplitude_classes.push_back(k.manifest.amplitude_classes[0]);
             k.manifest.residual_root_ids = {};
         },
         "retained helicity amplitude root 0 is covered more than once"},
        {"residual root also a member", [](Contract& k) { k.manifest.residual_root_ids = {0}; },
         "retained helicity residual root 0 overlaps another proof root"},
        {"proof root in neither", [](Contract& k) { k.manifest.residual_root_ids = {}; },
         "retained helicity amplitude routes do not cover the proof root space"},
    };
    for (const Case& c : cases) {
        Contract k;
        c.edit(k);
        EXPECT_EQ(proof_message(run_all(k)), c.message) << c.name;
    }
}

}  // namespace
}  // namespace corvesta::runtime_load
