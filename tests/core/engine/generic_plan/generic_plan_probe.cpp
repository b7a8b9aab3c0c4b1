// Reads plan fragments for tests/python/test_generic_plan_records.py: each
// file holds one object whose members are the member records of a generic
// plan (as the plan itself holds them), read with the records' own readers.
//   generic_plan_probe FILE...   one line per file: "ok <compact JSON of the
//                                records, every member written>" or "err
//                                <message with its position>"
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/engine/generic_plan/generic_plan.hpp"
#include "tests/support/whole_file.hpp"

namespace gp = corvesta::generic_plan;
namespace json = corvesta::json;

namespace probe {

struct PlanFragment {
    std::vector<gp::GenericExternalParticleManifest> external_particles;
    std::vector<gp::GenericRuntimeParticleManifest> model_particles;
    std::vector<gp::GenericRuntimeModelParameterManifest> model_parameters;
    gp::GenericParameterLayoutManifest parameter_layout;
    gp::GenericCurrentStorageManifest current_storage;
    gp::GenericValueStorageManifest value_storage;
    gp::GenericSourceFillManifest source_fill;
    std::vector<gp::GenericMomentumSlotManifest> momentum_slots;
    std::vector<gp::GenericStageManifest> stages;
    gp::GenericAmplitudeStageManifest amplitude_stage;
};

const json::Record<PlanFragment>& json_record(json::Tag<PlanFragment>) {
    static const json::Record<PlanFragment> r(
        "PlanFragment", {
                            json::required("external_particles", &PlanFragment::external_particles),
                            json::required("model_particles", &PlanFragment::model_particles),
                            json::required("model_parameters", &PlanFragment::model_parameters),
                            json::required("parameter_layout", &PlanFragment::parameter_layout),
                            json::required("current_storage", &PlanFragment::current_storage),
                            json::required("value_storage", &PlanFragment::value_storage),
                            json::required("source_fill", &PlanFragment::source_fill),
                            json::required("momentum_slots", &PlanFragment::momentum_slots),
                            json::required("stages", &PlanFragment::stages),
                            json::required("amplitude_stage", &PlanFragment::amplitude_stage),
                        });
    return r;
}

}  // namespace probe

int main(int argc, char** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string text = corvesta::test_support::read_whole_text(argv[i]);
        auto fragment = json::read_json<probe::PlanFragment>(text);
        if (fragment) {
            out += "ok ";
            json::write_json(json::to_value(*fragment), out);
        } else {
            out += "err ";
            out += fragment.error().to_string();
        }
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
