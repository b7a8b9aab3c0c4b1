/*
 * Describes four plan records to the JSON engine as member tables, from which their deserialize
 * functions read. Each table is a local static built at its first use, and the readers share no
 * other state. Size fields go through the size readers, while PDG codes use the plain signed
 * reader because antiparticles carry negative codes.
 */
#include "core/engine/generic_plan/plan_particles.hpp"

namespace corvesta::generic_plan {

using ExternalParticle = GenericExternalParticleManifest;
using RuntimeParticle = GenericRuntimeParticleManifest;
using ModelParameter = GenericRuntimeModelParameterManifest;
using ParameterLayout = GenericParameterLayoutManifest;

// Label and index are read independently, so an index that does not equal label minus one still
// passes here.
const json::Record<ExternalParticle>& json_record(json::Tag<ExternalParticle>) {
    static const json::Record<ExternalParticle> r(
        "GenericExternalParticleManifest",
        {
            json::required("label", &ExternalParticle::label, usize_member()),
            json::required("index", &ExternalParticle::index, usize_member()),
            json::required("pdg", &ExternalParticle::pdg),
            json::required("outgoing_pdg", &ExternalParticle::outgoing_pdg),
            json::required("role", &ExternalParticle::role),
            json::required("momentum_slot", &ExternalParticle::momentum_slot, usize_member()),
        });
    return r;
}

// Only the code is required. The object {"pdg": 21}, or the array [21], gives mass 0.0 and no mass
// parameter, the same values as a default-constructed record.
const json::Record<RuntimeParticle>& json_record(json::Tag<RuntimeParticle>) {
    static const json::Record<RuntimeParticle> r(
        "GenericRuntimeParticleManifest", {
                                              json::required("pdg", &RuntimeParticle::pdg),
                                              json::defaulted("mass", &RuntimeParticle::mass),
                                              json::defaulted("mass_parameter", &RuntimeParticle::mass_parameter),
                                          });
    return r;
}

// The key "default" maps to default_value because the key is a C++ keyword. In the array form the
// defaulted members can be dropped only from the end: giving a pdg there means giving the default
// value before it.
const json::Record<ModelParameter>& json_record(json::Tag<ModelParameter>) {
    static const json::Record<ModelParameter> r(
        "GenericRuntimeModelParameterManifest",
        {
            json::required("name", &ModelParameter::name),
            json::required("kind", &ModelParameter::kind),
            json::required("parameter_index", &ModelParameter::parameter_index, usize_member()),
            json::defaulted("default", &ModelParameter::default_value),
            json::defaulted("pdg", &ModelParameter::pdg),
            json::defaulted("runtime_name", &ModelParameter::runtime_name),
            json::defaulted("complex_component", &ModelParameter::complex_component),
        });
    return r;
}

// model_parameter_count may be absent in the object form and is then 0. In the array form it must
// be written, since required members follow it and would otherwise shift by one place. The
// flattened count is taken as read and not compared with the other counts.
const json::Record<ParameterLayout>& json_record(json::Tag<ParameterLayout>) {
    static const json::Record<ParameterLayout> r(
        "GenericParameterLayoutManifest",
        {
            json::required("source_component_parameter_count", &ParameterLayout::source_component_parameter_count,
                           usize_member()),
            json::required("momentum_parameter_count", &ParameterLayout::momentum_parameter_count, usize_member()),
            json::defaulted_with("model_parameter_count", &ParameterLayout::model_parameter_count, usize_member()),
            json::required("parameter_count_if_flattened", &ParameterLayout::parameter_count_if_flattened,
                           usize_member()),
            json::required("value_component_count", &ParameterLayout::value_component_count, usize_member()),
            json::required("source_components_complex", &ParameterLayout::source_components_complex),
            json::required("momentum_components_real", &ParameterLayout::momentum_components_real),
            json::required("real_valued_inputs", &ParameterLayout::real_valued_inputs, usize_list_member()),
        });
    return r;
}

// The four functions below differ only in the record type, which selects the table through its
// tag. A new member therefore needs a table entry, not a change here.
ReadResult<ExternalParticle> ExternalParticle::deserialize(json::Deserializer& d) {
    return json::read<ExternalParticle>(d);
}
ReadResult<RuntimeParticle> RuntimeParticle::deserialize(json::Deserializer& d) {
    return json::read<RuntimeParticle>(d);
}
ReadResult<ModelParameter> ModelParameter::deserialize(json::Deserializer& d) { return json::read<ModelParameter>(d); }
ReadResult<ParameterLayout> ParameterLayout::deserialize(json::Deserializer& d) {
    return json::read<ParameterLayout>(d);
}

}  // namespace corvesta::generic_plan
