/*
 * Binds the seed projection and the crossing contract to the JSON reader through one table per
 * enumeration and one per record. The reader finds each table by an overloaded json_enum or
 * json_record call on a type tag, so reading the top record leads to the tables of the records
 * nested in it. The two read functions start that descent, one from document bytes and one from a
 * contract text. Exact factors come out of it still as decimal texts, and
 * exact_complex_from_projection turns them into numbers as a separate, later step. The tables are
 * function-local statics, built on first use and shared by later reads.
 */
#include "core/recurrence/on_the_fly/seed_builder/seed_projection.hpp"

#include <fmt/format.h>

#include "core/recurrence/exact/exact_rational.hpp"
#include "core/recurrence/template_json/exact_factor_json.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta {

// Stands in the enumeration's own namespace because argument-dependent lookup on
// json::Tag<ColorOrientation> searches the namespace of the template argument. Moved into
// on_the_fly, it would no longer be found by that lookup.
const json::EnumNames<ColorOrientation>& json_enum(json::Tag<ColorOrientation>) {
    static const json::EnumNames<ColorOrientation> e(
        "ColorOrientation",
        {{"fundamental", ColorOrientation::Fundamental}, {"antifundamental", ColorOrientation::Antifundamental}});
    return e;
}

}  // namespace corvesta

namespace corvesta::on_the_fly {

// The table is named "CouplingOrderPolicy", without the prefix of the C++ type, so a search for
// the type's name does not lead to this text.
const json::EnumNames<ProjectionCouplingOrderPolicy>& json_enum(json::Tag<ProjectionCouplingOrderPolicy>) {
    static const json::EnumNames<ProjectionCouplingOrderPolicy> e(
        "CouplingOrderPolicy",
        {{"minimal", ProjectionCouplingOrderPolicy::Minimal}, {"explicit", ProjectionCouplingOrderPolicy::Explicit}});
    return e;
}

// read_crossing later turns these words into a momentum sign: "identity" into 1 and
// "negate-four-momentum" into -1.
const json::EnumNames<MomentumTransform>& json_enum(json::Tag<MomentumTransform>) {
    static const json::EnumNames<MomentumTransform> e(
        "MomentumTransform",
        {{"identity", MomentumTransform::Identity}, {"negate-four-momentum", MomentumTransform::NegateFourMomentum}});
    return e;
}

// The field list comes from a template instantiated for this type, so the members inherited from
// ExactFactorDecimals are described in one place and not repeated here.
const json::Record<ExactFactorProjection>& json_record(json::Tag<ExactFactorProjection>) {
    static const json::Record<ExactFactorProjection> r("ExactFactorProjection",
                                                       exact_factor_json_fields<ExactFactorProjection>());
    return r;
}

// The entries' order is part of the format, because a record may also be written as an array.
// There [0, 1, -1, 5, ...] means state_index 0, public_helicity 1, source_helicity -1 and
// source_template_id 5. Swapping two entries of the same type would still compile and would read
// such arrays into the wrong members.
const json::Record<SourceStateProjection>& json_record(json::Tag<SourceStateProjection>) {
    using M = SourceStateProjection;
    static const json::Record<M> r(
        "SourceStateProjection",
        {json::required("state_index", &M::state_index), json::required("public_helicity", &M::public_helicity),
         json::required("source_helicity", &M::source_helicity),
         json::required("source_template_id", &M::source_template_id),
         json::required("current_state_template_id", &M::current_state_template_id),
         json::required("momentum_sign", &M::momentum_sign), json::required("crossing_phase", &M::crossing_phase),
         json::required("spin_state", &M::spin_state), json::required("chirality", &M::chirality)});
    return r;
}

// An empty states list is well formed at this level; build_seed_source_anchors refuses it later.
const json::Record<SourceAnchorProjection>& json_record(json::Tag<SourceAnchorProjection>) {
    using M = SourceAnchorProjection;
    static const json::Record<M> r(
        "SourceAnchorProjection",
        {json::required("source_slot", &M::source_slot), json::required("public_label", &M::public_label),
         json::required("is_initial", &M::is_initial), json::required("states", &M::states)});
    return r;
}

// The prepared id may be missing here, and the entries reach derive_source_mass_slot as they were
// read.
const json::Record<ParameterProjection>& json_record(json::Tag<ParameterProjection>) {
    using M = ParameterProjection;
    static const json::Record<M> r("ParameterProjection",
                                   {json::required("parameter_template_id", &M::parameter_template_id),
                                    json::optional("prepared_parameter_id", &M::prepared_parameter_id),
                                    json::required("component", &M::component)});
    return r;
}

// A repeated name is no fault at this level: the entries go into a plain vector, and the reader
// tests form only.
const json::Record<CouplingHierarchyProjection>& json_record(json::Tag<CouplingHierarchyProjection>) {
    using M = CouplingHierarchyProjection;
    static const json::Record<M> r("CouplingHierarchyProjection",
                                   {json::required("name", &M::name), json::required("hierarchy", &M::hierarchy)});
    return r;
}

// Limits are tied to hierarchies by name alone, and this table does not test that a limit's name
// has a matching hierarchy.
const json::Record<CouplingLimitProjection>& json_record(json::Tag<CouplingLimitProjection>) {
    using M = CouplingLimitProjection;
    static const json::Record<M> r("CouplingLimitProjection",
                                   {json::required("name", &M::name), json::required("maximum", &M::maximum)});
    return r;
}

// The digest is read as plain text, so a wrong length or an upper-case digit passes this step.
const json::Record<PairingEndpointProjection>& json_record(json::Tag<PairingEndpointProjection>) {
    using M = PairingEndpointProjection;
    static const json::Record<M> r(
        "PairingEndpointProjection",
        {json::required("source_slot", &M::source_slot), json::required("color_orientation", &M::color_orientation),
         json::required("contract_digest", &M::contract_digest)});
    return r;
}

// The two slot lists are read independently; neither their lengths nor a slot that stands in both
// is compared here.
const json::Record<PairingClassProjection>& json_record(json::Tag<PairingClassProjection>) {
    using M = PairingClassProjection;
    static const json::Record<M> r(
        "PairingClassProjection",
        {json::required("species", &M::species), json::required("proof_digest", &M::proof_digest),
         json::required("fundamental_source_slots", &M::fundamental_source_slots),
         json::required("antifundamental_source_slots", &M::antifundamental_source_slots)});
    return r;
}

// Both lists must be present once a pairing is given, though either may be empty as far as the
// reader is concerned.
const json::Record<FermionPairingProjection>& json_record(json::Tag<FermionPairingProjection>) {
    using M = FermionPairingProjection;
    static const json::Record<M> r("FermionPairingProjection", {json::required("endpoints", &M::endpoints),
                                                                json::required("classes", &M::classes)});
    return r;
}

const json::Record<NormalizationProjection>& json_record(json::Tag<NormalizationProjection>) {
    using M = NormalizationProjection;
    static const json::Record<M> r("NormalizationProjection",
                                   {json::required("factor", &M::factor), json::required("convention", &M::convention),
                                    json::required("semantic_digest", &M::semantic_digest)});
    return r;
}

// The only optional member is fermion_pairing: absent or null leaves the std::optional empty,
// which differs from a pairing with empty lists. The schema version is read like any other number,
// so its value has to be tested after the read.
const json::Record<OnTheFlyProcessSeedProjectionV1>& json_record(json::Tag<OnTheFlyProcessSeedProjectionV1>) {
    using M = OnTheFlyProcessSeedProjectionV1;
    static const json::Record<M> r(
        "OnTheFlyProcessSeedProjectionV1",
        {json::required("schema_version", &M::schema_version), json::required("process_digest", &M::process_digest),
         json::required("external_permutation", &M::external_permutation),
         json::required("external_sources", &M::external_sources),
         json::required("parameter_projection", &M::parameter_projection),
         json::required("coupling_order_policy", &M::coupling_order_policy),
         json::required("coupling_hierarchies", &M::coupling_hierarchies),
         json::required("coupling_limits", &M::coupling_limits), json::optional("fermion_pairing", &M::fermion_pairing),
         json::required("normalization", &M::normalization)});
    return r;
}

// This record is not nested in the seed projection; it is read from a text of its own. The factors
// may be any i32 here, so 0 or 2 is read without a fault and is refused only by read_crossing.
const json::Record<SourceCrossingProjection>& json_record(json::Tag<SourceCrossingProjection>) {
    using M = SourceCrossingProjection;
    static const json::Record<M> r(
        "SourceCrossingProjection",
        {json::required("momentum_transform", &M::momentum_transform),
         json::required("helicity_factor", &M::helicity_factor),
         json::required("chirality_factor", &M::chirality_factor),
         json::required("spin_state_factor", &M::spin_state_factor), json::required("phase", &M::phase)});
    return r;
}

json::ReadResult<OnTheFlyProcessSeedProjectionV1> read_seed_projection(std::span<const std::uint8_t> bytes) {
    return json::read_json<OnTheFlyProcessSeedProjectionV1>(bytes);
}

// A failure keeps the reader's own form, and read_crossing adds the context and the error kind.
json::ReadResult<SourceCrossingProjection> read_source_crossing_projection(std::string_view text) {
    return json::read_json<SourceCrossingProjection>(text);
}

Result<ExactComplexRational> exact_complex_from_projection(const ExactFactorProjection& factor,
                                                           std::string_view label) {
    // Rewraps a conversion error under the caller's label. Only the message of the original error
    // survives; its kind is replaced by the argument error.
    const auto invalid = [&](const CorvestaError& e) {
        return fail(on_the_fly_recurrence_argument_error(fmt::format("{} is invalid: {}", label, e.message)));
    };
    // Each part is a numerator and a denominator text: "1", "2", "0", "1" stands for 1/2 + 0i.
    Result<ExactRational> real = ExactRational::from_decimal_parts(factor.real_numerator, factor.real_denominator);
    if (!real) return invalid(real.error());
    Result<ExactRational> imag = ExactRational::from_decimal_parts(factor.imag_numerator, factor.imag_denominator);
    if (!imag) return invalid(imag.error());
    return ExactComplexRational{*real, *imag};
}

}  // namespace corvesta::on_the_fly
