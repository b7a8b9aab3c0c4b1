/*
 * Maps the JSON members of the plan's amplitude stage and its roots to struct fields. Each
 * json_record overload builds its table on first use and returns the same one afterwards, and the
 * deserialize members pass the work to json::read for their type. The tables describe members one
 * at a time, so agreement between members is not established by reading.
 */
#include "core/engine/generic_plan/amplitude_stage.hpp"

namespace corvesta::generic_plan {

using Root = GenericAmplitudeRootManifest;
using AmplitudeStage = GenericAmplitudeStageManifest;

// No entry ties one member to another: kind is taken as any string, contraction is not compared
// with contraction_ir.name, and output_index is not compared with the root's position. Code that
// depends on such a relation has to test it after reading.
const json::Record<Root>& json_record(json::Tag<Root>) {
    static const json::Record<Root> r("GenericAmplitudeRootManifest",
                                      {
                                          json::required("output_index", &Root::output_index, usize_member()),
                                          json::required("root_id", &Root::root_id, usize_member()),
                                          json::required("kind", &Root::kind),
                                          json::required("left_current_id", &Root::left_current_id, usize_member()),
                                          json::required("right_current_id", &Root::right_current_id, usize_member()),
                                          json::required("left_slot", &Root::left_slot),
                                          json::required("right_slot", &Root::right_slot),
                                          json::required("left_value_slot", &Root::left_value_slot),
                                          json::required("right_value_slot", &Root::right_value_slot),
                                          json::optional("vertex_kind", &Root::vertex_kind),
                                          json::optional("vertex_particles", &Root::vertex_particles),
                                          json::required("coupling", &Root::coupling),
                                          json::required("color_weight", &Root::color_weight),
                                          json::defaulted("color_sector_id", &Root::color_sector_id),
                                          json::required("contraction", &Root::contraction),
                                          json::required("contraction_ir", &Root::contraction_ir),
                                          json::optional("coherent_group_id", &Root::coherent_group_id),
                                          json::required("helicity_weight", &Root::helicity_weight),
                                          json::defaulted("all_sector_weight", &Root::all_sector_weight),
                                      });
    return r;
}

// output_count and roots are read independently, so a stage that states three outputs but lists
// two roots is not refused by this table.
const json::Record<AmplitudeStage>& json_record(json::Tag<AmplitudeStage>) {
    static const json::Record<AmplitudeStage> r(
        "GenericAmplitudeStageManifest",
        {
            json::required("stage_kind", &AmplitudeStage::stage_kind),
            json::required("output_count", &AmplitudeStage::output_count, usize_member()),
            json::defaulted("color_contraction", &AmplitudeStage::color_contraction),
            json::defaulted("color_topology_replay", &AmplitudeStage::color_topology_replay),
            json::required("roots", &AmplitudeStage::roots),
        });
    return r;
}

// Field knowledge sits in the tables alone. A new field needs both a struct member and a table
// entry; without the entry it silently keeps its initial value.
ReadResult<Root> Root::deserialize(json::Deserializer& d) { return json::read<Root>(d); }
ReadResult<AmplitudeStage> AmplitudeStage::deserialize(json::Deserializer& d) { return json::read<AmplitudeStage>(d); }

}  // namespace corvesta::generic_plan
