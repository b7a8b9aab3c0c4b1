/*
 * Holds the name tables of the four propagator enums and the member table that ties them to the
 * propagator record. Reading a record walks the member table, which turns enum texts into values
 * through the name tables and reads the nested identity through that record's own table. The
 * json_name functions go the opposite way, from value to text, over the same name tables, so the
 * two directions cannot disagree.
 */
#include "core/engine/generic_plan/propagator_ir.hpp"

namespace corvesta::generic_plan {

using Propagator = GenericPropagatorIrManifest;

// A new enumerator needs an entry here as well, or no plan text can produce it. "unsupported" is
// an ordinary value to the reader: such a plan still reads, and refusing it is left to the users
// of the record.
const json::EnumNames<GenericPropagatorKind>& json_enum(json::Tag<GenericPropagatorKind>) {
    using K = GenericPropagatorKind;
    static const json::EnumNames<K> e("GenericPropagatorKind", {
                                                                   {"identity", K::Identity},
                                                                   {"scalar", K::Scalar},
                                                                   {"weyl-fermion", K::WeylFermion},
                                                                   {"dirac-fermion", K::DiracFermion},
                                                                   {"vector", K::Vector},
                                                                   {"spin2", K::Spin2},
                                                                   {"custom", K::Custom},
                                                                   {"unsupported", K::Unsupported},
                                                               });
    return e;
}

// The tag type selects the overload, so texts that occur in two enums, such as "not-applicable"
// here and in the Goldstone policy, stay separate values.
const json::EnumNames<GenericPropagatorMassClass>& json_enum(json::Tag<GenericPropagatorMassClass>) {
    using M = GenericPropagatorMassClass;
    static const json::EnumNames<M> e("GenericPropagatorMassClass", {
                                                                        {"massless", M::Massless},
                                                                        {"massive", M::Massive},
                                                                        {"not-applicable", M::NotApplicable},
                                                                    });
    return e;
}

// This enum has no "not-applicable" entry. A propagator without a gauge is expressed by the empty
// optional in the record instead.
const json::EnumNames<GenericPropagatorGauge>& json_enum(json::Tag<GenericPropagatorGauge>) {
    using G = GenericPropagatorGauge;
    static const json::EnumNames<G> e("GenericPropagatorGauge", {
                                                                    {"feynman", G::Feynman},
                                                                    {"unitary", G::Unitary},
                                                                    {"de-donder", G::DeDonder},
                                                                    {"fierz-pauli", G::FierzPauli},
                                                                    {"model-supplied", G::ModelSupplied},
                                                                });
    return e;
}

// Here the inapplicable case is a named value, because the record requires a Goldstone policy and
// has no empty state for it.
const json::EnumNames<GenericGoldstonePolicy>& json_enum(json::Tag<GenericGoldstonePolicy>) {
    using P = GenericGoldstonePolicy;
    static const json::EnumNames<P> e("GenericGoldstonePolicy", {
                                                                    {"not-applicable", P::NotApplicable},
                                                                    {"absorbed", P::Absorbed},
                                                                    {"explicit", P::Explicit},
                                                                    {"model-supplied", P::ModelSupplied},
                                                                });
    return e;
}

// The four overloads pass a tag of their own argument type, so adding another enum takes both a
// json_enum and a json_name. They are noexcept, so an exception from building a table on first use
// would end the program.
std::string_view json_name(GenericPropagatorKind v) noexcept {
    return json_enum(json::Tag<GenericPropagatorKind>{}).name_of(v);
}
std::string_view json_name(GenericPropagatorMassClass v) noexcept {
    return json_enum(json::Tag<GenericPropagatorMassClass>{}).name_of(v);
}
std::string_view json_name(GenericPropagatorGauge v) noexcept {
    return json_enum(json::Tag<GenericPropagatorGauge>{}).name_of(v);
}
std::string_view json_name(GenericGoldstonePolicy v) noexcept {
    return json_enum(json::Tag<GenericGoldstonePolicy>{}).name_of(v);
}

// The entry order is the array form's order. The seven optional members stand before two required
// ones, so in an array they cannot be cut off from the end. They are kept as std::optional, which
// lets users tell a missing gauge or mass parameter from a given one. No agreement between members
// is checked: a "massive" record without a mass parameter passes this table.
const json::Record<Propagator>& json_record(json::Tag<Propagator>) {
    static const json::Record<Propagator> r(
        "GenericPropagatorIrManifest",
        {
            json::required("identity", &Propagator::identity),
            json::required("particle_id", &Propagator::particle_id),
            json::required("chirality", &Propagator::chirality),
            json::required("kind", &Propagator::kind),
            json::required("backend", &Propagator::backend),
            json::required("basis", &Propagator::basis),
            json::required("applies_propagator", &Propagator::applies_propagator),
            json::required("kernel", &Propagator::kernel),
            json::required("full_tensor_network_ready", &Propagator::full_tensor_network_ready),
            json::required("mass_class", &Propagator::mass_class),
            json::optional("gauge", &Propagator::gauge),
            json::optional("numerator", &Propagator::numerator),
            json::optional("denominator", &Propagator::denominator),
            json::optional("mass_parameter", &Propagator::mass_parameter),
            json::optional("width_parameter", &Propagator::width_parameter),
            json::optional("custom_source", &Propagator::custom_source),
            json::optional("auxiliary_policy", &Propagator::auxiliary_policy),
            json::required("goldstone_policy", &Propagator::goldstone_policy),
            json::required("description", &Propagator::description),
        });
    return r;
}

// The nested identity is read as part of this one call, so an error inside it fails the whole
// propagator.
ReadResult<Propagator> Propagator::deserialize(json::Deserializer& d) { return json::read<Propagator>(d); }

}  // namespace corvesta::generic_plan
