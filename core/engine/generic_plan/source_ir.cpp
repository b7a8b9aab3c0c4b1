/*
 * Turns JSON into the typed description of an external source and turns its enumerations back into
 * text. The enumeration tables serve both directions: json_name looks a value up by enumerator,
 * visit_variant looks a text up by spelling. The record tables nest, with the source IR holding a
 * list of states and one crossing, and a state holding a spin state that is told apart by shape. A
 * value can be read from an open deserializer or from a canonical text of its own, and both ways
 * give the same type. Ranges and physical consistency are not examined while reading.
 */
#include "core/engine/generic_plan/source_ir.hpp"

namespace corvesta::generic_plan {

using SpinState = GenericSourceSpinStateManifest;
using SourceState = GenericSourceStateIrManifest;
using Crossing = GenericCrossingIrManifest;
using SourceIr = GenericSourceIrManifest;

// These spellings are the JSON form of the enumeration and also what json_name gives back, so
// changing one changes both reading and naming.
const json::EnumNames<GenericSourceStatistics>& json_enum(json::Tag<GenericSourceStatistics>) {
    using S = GenericSourceStatistics;
    // The table is built on the first call and lives until the program ends, so the returned
    // reference stays valid. C++ initialises such a local static once even when several threads
    // arrive together.
    static const json::EnumNames<S> e("GenericSourceStatistics", {
                                                                     {"boson", S::Boson},
                                                                     {"fermion", S::Fermion},
                                                                     {"ghost", S::Ghost},
                                                                     {"auxiliary", S::Auxiliary},
                                                                 });
    return e;
}

// "fermion", "ghost" and "auxiliary" are also statistics names, but the values differ: "ghost" is
// 2 there and 4 here. Convert through the enumeration's own table, never by casting one
// enumeration to the other.
const json::EnumNames<GenericWavefunctionFamily>& json_enum(json::Tag<GenericWavefunctionFamily>) {
    using F = GenericWavefunctionFamily;
    static const json::EnumNames<F> e("GenericWavefunctionFamily", {
                                                                       {"scalar", F::Scalar},
                                                                       {"fermion", F::Fermion},
                                                                       {"vector", F::Vector},
                                                                       {"spin2", F::Spin2},
                                                                       {"ghost", F::Ghost},
                                                                       {"auxiliary", F::Auxiliary},
                                                                   });
    return e;
}

// The negating transform is spelled "negate-four-momentum" here, while the flattened `crossing`
// member of a source record uses "negate-incoming-momentum". The two texts therefore cannot be
// compared directly; "identity" is the same in both.
const json::EnumNames<GenericMomentumTransform>& json_enum(json::Tag<GenericMomentumTransform>) {
    using T = GenericMomentumTransform;
    static const json::EnumNames<T> e("GenericMomentumTransform", {
                                                                      {"identity", T::Identity},
                                                                      {"negate-four-momentum", T::NegateFourMomentum},
                                                                  });
    return e;
}

std::string_view json_name(GenericSourceStatistics v) noexcept {
    return json_enum(json::Tag<GenericSourceStatistics>{}).name_of(v);
}
std::string_view json_name(GenericWavefunctionFamily v) noexcept {
    return json_enum(json::Tag<GenericWavefunctionFamily>{}).name_of(v);
}
std::string_view json_name(GenericMomentumTransform v) noexcept {
    return json_enum(json::Tag<GenericMomentumTransform>{}).name_of(v);
}

namespace {

// Looks a text up without a deserializer, for callers that already hold the string. For the
// statistics, "fermion" matches at i = 1 and gives values()[1], which is Fermion; "vector" matches
// none of the four names and ends in the error.
template <class E>
ReadResult<E> visit_variant(std::string_view text) {
    const json::EnumNames<E>& e = json_enum(json::Tag<E>{});
    // names() and values() are parallel, so the index of the matching name selects its enumerator.
    for (std::size_t i = 0; i < e.names().size(); ++i)
        if (e.names()[i] == text) return e.values()[i];
    // The expected spellings in the message come from the same table, so a name added there
    // appears in the error as well.
    return json::read_fail(json::errors::unknown_variant(text, e.names()));
}

}  // namespace

// The template is local to this file, so these two plain functions are how other files reach it.
ReadResult<GenericSourceStatistics> visit_source_statistics_variant(std::string_view text) {
    return visit_variant<GenericSourceStatistics>(text);
}
ReadResult<GenericWavefunctionFamily> visit_wavefunction_family_variant(std::string_view text) {
    return visit_variant<GenericWavefunctionFamily>(text);
}

// The integer comes first here as in the variant, where is_integer() tests for index 0. JSON 1
// becomes the integer 1 and [1] a list of one element; they are different alternatives and never
// compare equal. A number beyond 32 bits, such as 2147483648, fits neither.
const json::UntaggedEnum<SpinState>& json_untagged_enum(json::Tag<SpinState>) {
    static const json::UntaggedEnum<SpinState> e("GenericSourceSpinStateManifest",
                                                 {
                                                     json::alternative<SpinState, std::int32_t>(),
                                                     json::alternative<SpinState, std::vector<std::int32_t>>(),
                                                 });
    return e;
}

const json::Record<SourceState>& json_record(json::Tag<SourceState>) {
    static const json::Record<SourceState> r("GenericSourceStateIrManifest",
                                             {
                                                 json::required("helicity", &SourceState::helicity),
                                                 json::required("chirality", &SourceState::chirality),
                                                 json::required("spin_state", &SourceState::spin_state),
                                             });
    return r;
}

// The struct's factors start at 0, which would wipe out a helicity when multiplied, so a missing
// factor must fail rather than fall back to that value. With factor -1, helicity -1 crosses to +1.
// The factors' values are not restricted by this table.
const json::Record<Crossing>& json_record(json::Tag<Crossing>) {
    static const json::Record<Crossing> r("GenericCrossingIrManifest",
                                          {
                                              json::required("momentum_transform", &Crossing::momentum_transform),
                                              json::required("helicity_factor", &Crossing::helicity_factor),
                                              json::required("chirality_factor", &Crossing::chirality_factor),
                                              json::required("spin_state_factor", &Crossing::spin_state_factor),
                                              json::required("phase", &Crossing::phase),
                                          });
    return r;
}

// `mass_parameter` and `width_parameter` need optional_string_member() because null is a valid
// value for them. Null and a parameter name stay distinct, and the defaulted equality of the
// source IR sees the difference.
const json::Record<SourceIr>& json_record(json::Tag<SourceIr>) {
    static const json::Record<SourceIr> r(
        "GenericSourceIrManifest",
        {
            json::required("identity", &SourceIr::identity),
            json::required("statistics", &SourceIr::statistics),
            json::required("wavefunction_family", &SourceIr::wavefunction_family),
            json::required("component_dimension", &SourceIr::component_dimension, usize_member()),
            json::required("states", &SourceIr::states),
            json::required("crossing", &SourceIr::crossing),
            json::required("basis", &SourceIr::basis),
            json::required("mass_parameter", &SourceIr::mass_parameter, optional_string_member()),
            json::required("width_parameter", &SourceIr::width_parameter, optional_string_member()),
        });
    return r;
}

// Reads from a deserializer that is already open, as when the spin state sits inside a larger
// record; the overload on text below starts from a document of its own.
ReadResult<SpinState> SpinState::deserialize(json::Deserializer& d) { return json::read<SpinState>(d); }
ReadResult<SpinState> SpinState::deserialize_canonical_ir(std::string_view text) {
    return read_plan_document<SpinState>(text);
}
// Works on a value that was parsed earlier, such as the raw `spin_state` of a source record. It
// targets the same type as the readers above, so the integer or list rule is shared.
ReadResult<SpinState> SpinState::from_content(const json::Value& value) {
    return json::read_value_as<SpinState>(value, json::Road::Content);
}

ReadResult<SourceState> SourceState::deserialize(json::Deserializer& d) { return json::read<SourceState>(d); }
ReadResult<SourceState> SourceState::deserialize_canonical_ir(std::string_view text) {
    return read_plan_document<SourceState>(text);
}
// A crossing can be read alone as well as inside a source IR, and both use the one table above.
ReadResult<Crossing> Crossing::deserialize(json::Deserializer& d) { return json::read<Crossing>(d); }
ReadResult<Crossing> Crossing::deserialize_canonical_ir(std::string_view text) {
    return read_plan_document<Crossing>(text);
}
ReadResult<SourceIr> SourceIr::deserialize(json::Deserializer& d) { return json::read<SourceIr>(d); }
ReadResult<SourceIr> SourceIr::deserialize_canonical_ir(std::string_view text) {
    return read_plan_document<SourceIr>(text);
}

}  // namespace corvesta::generic_plan
