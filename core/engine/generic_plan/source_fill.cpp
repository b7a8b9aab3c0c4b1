/*
 * Maps the JSON of a plan's source fill onto its structs through one member table for the fill and
 * one for a single source. A read enters at SourceFill::deserialize, goes through json::read to
 * the fill's table, and reaches the source table through the element type of `sources`. Nothing
 * here compares one member with another, so the agreement of a record's flattened members with its
 * `source_ir` is still open after a successful read.
 */
#include "core/engine/generic_plan/source_fill.hpp"

namespace corvesta::generic_plan {

using SourceRecord = GenericSourceRecordManifest;
using SourceFill = GenericSourceFillManifest;

// All entries are required, so a source without one of these keys fails to read instead of keeping
// the zero from the struct. usize_member() goes with the std::uint64_t members; the signed ids,
// helicity and chirality are listed without it and can be negative. `side`, `crossing` and
// `source_kind` are plain strings here, so an unknown spelling is not rejected by this table.
const json::Record<SourceRecord>& json_record(json::Tag<SourceRecord>) {
    static const json::Record<SourceRecord> r(
        "GenericSourceRecordManifest",
        {
            json::required("source_id", &SourceRecord::source_id, usize_member()),
            json::required("current_id", &SourceRecord::current_id, usize_member()),
            json::required("current_component_start", &SourceRecord::current_component_start, usize_member()),
            json::required("current_component_stop", &SourceRecord::current_component_stop, usize_member()),
            json::required("value_slot", &SourceRecord::value_slot),
            json::required("source_parameter_start", &SourceRecord::source_parameter_start, usize_member()),
            json::required("source_parameter_stop", &SourceRecord::source_parameter_stop, usize_member()),
            json::required("leg_label", &SourceRecord::leg_label, usize_member()),
            json::required("input_momentum_slot", &SourceRecord::input_momentum_slot, usize_member()),
            json::required("side", &SourceRecord::side),
            json::required("crossing", &SourceRecord::crossing),
            json::required("physical_pdg", &SourceRecord::physical_pdg),
            json::required("outgoing_pdg", &SourceRecord::outgoing_pdg),
            json::required("particle_id", &SourceRecord::particle_id),
            json::required("anti_particle_id", &SourceRecord::anti_particle_id),
            json::required("source_kind", &SourceRecord::source_kind),
            json::required("wavefunction_kind", &SourceRecord::wavefunction_kind),
            json::required("source_orientation", &SourceRecord::source_orientation),
            json::required("source_basis", &SourceRecord::source_basis),
            json::required("source_ir", &SourceRecord::source_ir),
            json::required("applied_crossing", &SourceRecord::applied_crossing),
            json::required("source_helicity", &SourceRecord::source_helicity),
            json::required("chirality", &SourceRecord::chirality),
            json::required("spin_state", &SourceRecord::spin_state),
            json::required("dimension", &SourceRecord::dimension, usize_member()),
            json::required("helicity_ancestry", &SourceRecord::helicity_ancestry),
            json::required("color_state", &SourceRecord::color_state),
        });
    return r;
}

// The list is read as a vector of source records, so the required keys above hold for its elements
// too.
const json::Record<SourceFill>& json_record(json::Tag<SourceFill>) {
    static const json::Record<SourceFill> r(
        "GenericSourceFillManifest", {
                                         json::required("source_count", &SourceFill::source_count, usize_member()),
                                         json::required("sources", &SourceFill::sources),
                                     });
    return r;
}

// A failure comes back in the ReadResult, so callers must test it before using the record.
ReadResult<SourceRecord> SourceRecord::deserialize(json::Deserializer& d) { return json::read<SourceRecord>(d); }
ReadResult<SourceFill> SourceFill::deserialize(json::Deserializer& d) { return json::read<SourceFill>(d); }

}  // namespace corvesta::generic_plan
