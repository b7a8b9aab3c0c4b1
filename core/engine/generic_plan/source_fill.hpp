// The sources of a generic plan: the wave functions of the external
// particles that the compiled lane writes into current and value slots
// before it runs the stages. A source record states its physics twice
// (flattened members and the typed source IR with the crossing applied);
// the loaders check that the two agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/record_reading.hpp"
#include "core/engine/generic_plan/source_ir.hpp"
#include "core/engine/generic_plan/value_storage.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

struct GenericSourceRecordManifest {
    std::uint64_t source_id = 0;
    std::uint64_t current_id = 0;
    std::uint64_t current_component_start = 0;
    std::uint64_t current_component_stop = 0;
    GenericValueSlotRefManifest value_slot;
    std::uint64_t source_parameter_start = 0;
    std::uint64_t source_parameter_stop = 0;
    std::uint64_t leg_label = 0;            // counted from 1
    std::uint64_t input_momentum_slot = 0;  // position in external_particles
    std::string side;                       // "initial" or "final"
    std::string crossing;                   // "identity" or "negate-incoming-momentum"
    std::int32_t physical_pdg = 0;
    std::int32_t outgoing_pdg = 0;
    std::int32_t particle_id = 0;
    std::int32_t anti_particle_id = 0;
    std::string source_kind;                // "external-wavefunction"
    std::string wavefunction_kind;
    GenericParticleOrientation source_orientation = GenericParticleOrientation::Particle;
    std::string source_basis;
    GenericSourceIrManifest source_ir;
    GenericCrossingIrManifest applied_crossing;
    std::int32_t source_helicity = 0;
    std::int32_t chirality = 0;
    json::Value spin_state;         // raw; see GenericSourceSpinStateManifest::from_content
    std::uint64_t dimension = 0;
    json::Value helicity_ancestry;  // raw
    json::Value color_state;        // raw

    [[nodiscard]] static ReadResult<GenericSourceRecordManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericSourceRecordManifest&, const GenericSourceRecordManifest&) = default;
};

// The member `source_fill` of the plan. `source_count` is not compared with
// `sources` here.
struct GenericSourceFillManifest {
    std::uint64_t source_count = 0;
    std::vector<GenericSourceRecordManifest> sources;

    [[nodiscard]] static ReadResult<GenericSourceFillManifest> deserialize(json::Deserializer& d);
    friend bool operator==(const GenericSourceFillManifest&, const GenericSourceFillManifest&) = default;
};

const json::Record<GenericSourceRecordManifest>& json_record(json::Tag<GenericSourceRecordManifest>);
const json::Record<GenericSourceFillManifest>& json_record(json::Tag<GenericSourceFillManifest>);

}  // namespace corvesta::generic_plan
