/*
 * Turns physics record values into JSON text and back. The types have member or spelling tables,
 * built on first use and then shared by reference, which the JSON engine picks by the json::Tag
 * overload; the table of an outer record reaches the inner ones through its member types.
 * parse_runtime_physics reads through these tables and then calls validate(), while
 * read_process_physics_json stops after reading. The full record is written member by member
 * through the entry functions, where extension values get sorted. A new ProcessPhysics member
 * therefore has to be added both to its table and to write_process_physics_json.
 */
#include "core/physics/physics_json.hpp"

#include "core/physics/validation.hpp"

#include <fmt/format.h>

#include "core/foundations/diagnostics.hpp"

namespace corvesta::physics {
namespace {

// Unsigned 64-bit members name the machine-word type in their messages.
auto u64_member() { return json::usize_reader(); }
// Uses the same element reader as the single members, so a bad entry inside a list is reported
// with the same type name as a bad scalar.
auto u64_list_member() { return json::list_reader(json::usize_reader()); }

// Extension values are written with the members of every nested object in
// ascending byte order of their names, whatever order they were built in.
json::Value sorted_value(const json::Value& value) {
    // Arrays keep their element order, since position carries meaning there; only objects nested
    // inside the elements are rearranged. The recursion goes as deep as the value is nested.
    if (const json::Array* a = value.as_array()) {
        json::Array out;
        out.reserve(a->size());
        for (const json::Value& e : *a) out.push_back(sorted_value(e));
        return json::Value(std::move(out));
    }
    if (const json::Object* o = value.as_object()) {
        json::Object out;
        // Children are rebuilt before their parent is sorted, so {"b": 1, "a": {"d": 2, "c": 3}}
        // becomes {"a": {"c": 3, "d": 2}, "b": 1}. The input is const and stays as it was; the
        // result is a new value.
        for (const json::Member& m : o->members()) out.push_back(m.key, sorted_value(m.value));
        out.sort_keep_last();
        return json::Value(std::move(out));
    }
    // Whatever is neither array nor object has no members to order and is returned as a copy.
    return value;
}

// A colour component variant whose record's members follow the "kind" tag.
// (Spelled out rather than taken from json::struct_variant, whose writer
// iterates over the members of a temporary object.)
template <class V>
json::TaggedVariant<ColorComponent> color_component_variant(std::string_view tag, const json::Record<V>& body) {
    // Both lambdas hold body by reference, so the record table must outlive the variant. The
    // callers here pass the static tables returned by json_record; a table built as a temporary
    // would leave the lambdas dangling.
    json::TaggedVariant<ColorComponent> variant;
    variant.tag = tag;
    variant.read = [&body](const json::Value& content, ColorComponent& out) -> json::ReadStatus {
        // The content is read into a local value first, so a failed read returns its status and
        // leaves out untouched.
        V value{};
        json::ReadStatus status = body.read_content(content, value);
        if (!status) return status;
        out = ColorComponent(std::move(value));
        return {};
    };
    variant.write = [&body](const ColorComponent& component, json::Object& out) {
        // A component holding the other alternative gives false before anything is appended, so
        // out is unchanged when this variant does not apply.
        const V* value = std::get_if<V>(&component);
        if (value == nullptr) return false;
        // Members are appended, not assigned, so whatever out already holds stays in front of
        // them. Keys and values are moved out of the freshly built object, which is not needed
        // afterwards.
        for (json::Member& m : body.to_object(*value).release_members())
            out.push_back(std::move(m.key), std::move(m.value));
        return true;
    };
    return variant;
}

// The map already iterates in ascending name order, so only the values need sorting. An empty map
// gives an empty object, not null.
json::Value extensions_value(const PhysicsExtensions& extensions) {
    json::Object out;
    for (const auto& [name, value] : extensions) out.insert_or_assign(name, sorted_value(value));
    return json::Value(std::move(out));
}

}  // namespace

// The spellings come from the array in records.hpp that spelling() also uses, so JSON and messages
// share one text. Each index must equal the number of the enumerator beside it: "nlc" is entry 1
// and Nlc is 1.
const json::EnumNames<ColorAccuracy>& json_enum(json::Tag<ColorAccuracy>) {
    static const json::EnumNames<ColorAccuracy> e("ColorAccuracy", {{kColorAccuracySpellings[0], ColorAccuracy::Lc},
                                                                    {kColorAccuracySpellings[1], ColorAccuracy::Nlc},
                                                                    {kColorAccuracySpellings[2], ColorAccuracy::Full}});
    return e;
}

const json::EnumNames<ParticleRole>& json_enum(json::Tag<ParticleRole>) {
    static const json::EnumNames<ParticleRole> e("ParticleRole", {{kParticleRoleSpellings[0], ParticleRole::Initial},
                                                                  {kParticleRoleSpellings[1], ParticleRole::Final}});
    return e;
}

// A new kind needs its spelling in the array, at the position of its enumerator number, and a pair
// here; without the pair the table has no entry for it.
const json::EnumNames<ParameterKind>& json_enum(json::Tag<ParameterKind>) {
    static const json::EnumNames<ParameterKind> e("ParameterKind",
                                                  {{kParameterKindSpellings[0], ParameterKind::Normalization},
                                                   {kParameterKindSpellings[1], ParameterKind::Mass},
                                                   {kParameterKindSpellings[2], ParameterKind::Width},
                                                   {kParameterKindSpellings[3], ParameterKind::Coupling},
                                                   {kParameterKindSpellings[4], ParameterKind::External},
                                                   {kParameterKindSpellings[5], ParameterKind::Derived}});
    return e;
}

// "contracted-color" is also a colour component tag, but that one comes from a separate array;
// changing one spelling does not change the other.
const json::EnumNames<ReductionKind>& json_enum(json::Tag<ReductionKind>) {
    static const json::EnumNames<ReductionKind> e("ReductionKind",
                                                  {{kReductionKindSpellings[0], ReductionKind::LcDiagonal},
                                                   {kReductionKindSpellings[1], ReductionKind::ContractedColor}});
    return e;
}

// The order of entries is part of the format, because a record may also arrive as an array:
// ["complete", "complete", "physical-lc-flows", 0] fills the four members in this order. The three
// texts are read as plain strings, so an unknown word gets through here and is left to validate().
const json::Record<Coverage>& json_record(json::Tag<Coverage>) {
    static const json::Record<Coverage> r(
        "Coverage",
        {
            json::required("helicities", &Coverage::helicities),
            json::required("color", &Coverage::color),
            json::required("color_kind", &Coverage::color_kind),
            json::required("structural_zero_helicity_count", &Coverage::structural_zero_helicity_count, u64_member()),
        });
    return r;
}

// The three positions are unsigned, so they take the explicit reader; pdg is a signed 32-bit
// member and may be negative. That label equals index + 1, or that slots do not repeat, is not
// looked at while reading.
const json::Record<ExternalParticle>& json_record(json::Tag<ExternalParticle>) {
    static const json::Record<ExternalParticle> r(
        "ExternalParticle", {
                                json::required("index", &ExternalParticle::index, u64_member()),
                                json::required("label", &ExternalParticle::label, u64_member()),
                                json::required("particle", &ExternalParticle::particle),
                                json::required("pdg", &ExternalParticle::pdg),
                                json::required("role", &ExternalParticle::role),
                                json::required("momentum_slot", &ExternalParticle::momentum_slot, u64_member()),
                                json::required("momentum_components", &ExternalParticle::momentum_components),
                            });
    return r;
}

// computed, structural_zero and coefficient are read independently, so contradictory combinations
// can come out of this table; only validate() relates them to each other. values are signed and
// therefore use the default list reader, unlike the colour word of a flow.
const json::Record<Helicity>& json_record(json::Tag<Helicity>) {
    static const json::Record<Helicity> r("Helicity",
                                          {
                                              json::required("id", &Helicity::id),
                                              json::required("index", &Helicity::index, u64_member()),
                                              json::required("values", &Helicity::values),
                                              json::required("computed", &Helicity::computed),
                                              json::required("structural_zero", &Helicity::structural_zero),
                                              json::required("representative_id", &Helicity::representative_id),
                                              json::required("coefficient", &Helicity::coefficient),
                                          });
    return r;
}

// "kind" is not listed because it belongs to the tagged enum around this record, not to the flow
// itself.
const json::Record<LcColorFlow>& json_record(json::Tag<LcColorFlow>) {
    static const json::Record<LcColorFlow> r("LcColorFlow",
                                             {
                                                 json::required("id", &LcColorFlow::id),
                                                 json::required("index", &LcColorFlow::index, u64_member()),
                                                 json::required("word", &LcColorFlow::word, u64_list_member()),
                                                 json::required("computed", &LcColorFlow::computed),
                                                 json::required("representative_id", &LcColorFlow::representative_id),
                                                 json::required("coefficient", &LcColorFlow::coefficient),
                                             });
    return r;
}

// There is no coefficient, computed flag or representative here: color_weight() supplies the fixed
// weight 1 for this alternative.
const json::Record<ContractedColor>& json_record(json::Tag<ContractedColor>) {
    static const json::Record<ContractedColor> r("ContractedColor",
                                                 {
                                                     json::required("id", &ContractedColor::id),
                                                     json::required("index", &ContractedColor::index, u64_member()),
                                                     json::required("description", &ContractedColor::description),
                                                 });
    return r;
}

// The tag decides which record reads the remaining members, so each spelling must stand beside the
// table of its own type.
const json::TaggedEnum<ColorComponent>& json_tagged_enum(json::Tag<ColorComponent>) {
    // The two record tables are requested while this one is being initialized, so they are
    // complete before it and, as function statics, are destroyed after it. The references kept in
    // the variants thus stay valid for as long as this table exists.
    static const json::TaggedEnum<ColorComponent> e(
        "ColorComponent", "kind",
        {
            color_component_variant(kColorComponentKindSpellings[0], json_record(json::Tag<LcColorFlow>{})),
            color_component_variant(kColorComponentKindSpellings[1], json_record(json::Tag<ContractedColor>{})),
        });
    return e;
}

// The ids are read as bare strings. Whether they name an existing helicity or colour component
// cannot be told from within a group, since those lists live in the enclosing ProcessPhysics.
const json::Record<ReductionGroup>& json_record(json::Tag<ReductionGroup>) {
    static const json::Record<ReductionGroup> r(
        "ReductionGroup", {
                              json::required("id", &ReductionGroup::id),
                              json::required("representative_helicity_id", &ReductionGroup::representative_helicity_id),
                              json::required("representative_color_id", &ReductionGroup::representative_color_id),
                              json::required("physical_helicity_ids", &ReductionGroup::physical_helicity_ids),
                              json::required("physical_color_ids", &ReductionGroup::physical_color_ids),
                          });
    return r;
}

const json::Record<Reduction>& json_record(json::Tag<Reduction>) {
    static const json::Record<Reduction> r("Reduction", {
                                                            json::required("kind", &Reduction::kind),
                                                            json::required("groups", &Reduction::groups),
                                                        });
    return r;
}

// The JSON name "mutable" and the C++ name mutable_ differ, so the string here is what fixes the
// format; renaming the field leaves documents unaffected.
const json::Record<ModelParameter>& json_record(json::Tag<ModelParameter>) {
    static const json::Record<ModelParameter> r(
        "ModelParameter", {
                              json::required("name", &ModelParameter::name),
                              json::required("kind", &ModelParameter::kind),
                              json::required("default_real", &ModelParameter::default_real),
                              json::required("default_imaginary", &ModelParameter::default_imaginary),
                              json::required("mutable", &ModelParameter::mutable_),
                          });
    return r;
}

// A true contracted_color is well-formed here and is turned down only later, by validate().
const json::Record<SelectorCapabilities>& json_record(json::Tag<SelectorCapabilities>) {
    static const json::Record<SelectorCapabilities> r(
        "SelectorCapabilities", {
                                    json::required("helicity", &SelectorCapabilities::helicity),
                                    json::required("color_flow", &SelectorCapabilities::color_flow),
                                    json::required("contracted_color", &SelectorCapabilities::contracted_color),
                                });
    return r;
}

// schema_version and kind are read like other members, without comparing them to the expected
// constants, so a document of another version fails here only if its form differs. An absent
// "extensions" and an empty one both yield an empty map.
const json::Record<ProcessPhysics>& json_record(json::Tag<ProcessPhysics>) {
    static const json::Record<ProcessPhysics> r(
        "ProcessPhysics", {
                              json::required("schema_version", &ProcessPhysics::schema_version),
                              json::required("kind", &ProcessPhysics::kind),
                              json::required("process_id", &ProcessPhysics::process_id),
                              json::required("process", &ProcessPhysics::process),
                              json::required("color_accuracy", &ProcessPhysics::color_accuracy),
                              json::required("coverage", &ProcessPhysics::coverage),
                              json::required("external_particles", &ProcessPhysics::external_particles),
                              json::required("helicities", &ProcessPhysics::helicities),
                              json::required("color_components", &ProcessPhysics::color_components),
                              json::required("reduction", &ProcessPhysics::reduction),
                              json::required("model_parameters", &ProcessPhysics::model_parameters),
                              json::required("selectors", &ProcessPhysics::selectors),
                              json::defaulted("extensions", &ProcessPhysics::extensions),
                          });
    return r;
}

// The result has passed the form checks only; a caller that wants to use the record must still run
// validate() on it.
json::ReadResult<ProcessPhysics> read_process_physics_json(std::string_view text) {
    json::TextDeserializer d(text);
    return json::read<ProcessPhysics>(d);
}

// This and the following entry functions append at the end, so the caller's order of calls becomes
// the member order in the text. Calling them out of table order would give an object whose members
// no longer stand in declaration order.
void write_color_components_entry(json::Object& object, const std::vector<ColorComponent>& components) {
    object.push_back("color_components", json::to_value(components));
}

void write_reduction_entry(json::Object& object, const Reduction& reduction) {
    object.push_back("reduction", json::to_value(reduction));
}

void write_model_parameters_entry(json::Object& object, const std::vector<ModelParameter>& parameters) {
    object.push_back("model_parameters", json::to_value(parameters));
}

void write_selectors_entry(json::Object& object, const SelectorCapabilities& selectors) {
    object.push_back("selectors", json::to_value(selectors));
}

// Goes through extensions_value instead of json::to_value, which is what puts nested objects into
// name order too.
void write_extensions_entry(json::Object& object, const PhysicsExtensions& extensions) {
    object.push_back("extensions", extensions_value(extensions));
}

// The sequence repeats the json_record table of ProcessPhysics and has to be kept in step with it.
// "extensions" is written even when empty, so a document read without that member gains
// "extensions":{} when written again. Nothing is validated before writing.
std::string write_process_physics_json(const ProcessPhysics& p) {
    json::Object o;
    o.push_back("schema_version", json::to_value(p.schema_version));
    o.push_back("kind", json::to_value(p.kind));
    o.push_back("process_id", json::to_value(p.process_id));
    o.push_back("process", json::to_value(p.process));
    o.push_back("color_accuracy", json::to_value(p.color_accuracy));
    o.push_back("coverage", json::to_value(p.coverage));
    o.push_back("external_particles", json::to_value(p.external_particles));
    o.push_back("helicities", json::to_value(p.helicities));
    write_color_components_entry(o, p.color_components);
    write_reduction_entry(o, p.reduction);
    write_model_parameters_entry(o, p.model_parameters);
    write_selectors_entry(o, p.selectors);
    write_extensions_entry(o, p.extensions);
    return json::to_json(json::Value(std::move(o)));
}

// Two kinds of failure come out of here: bad JSON or a wrong form becomes a serialization error
// carrying the payload name, while a broken semantic rule returns the error of validate(), which
// is not given the name.
Result<ProcessPhysics> parse_runtime_physics(std::string_view text, std::string_view payload_name) {
    json::ReadResult<ProcessPhysics> read = json::read_json<ProcessPhysics>(text);  // only whitespace may follow
    if (!read)
        return fail_serialization(fmt::format("could not parse runtime physics payload {}: {}",
                                              quoted_text(payload_name), read.error().to_string()));
    // Validation runs before the record is handed over, so a caller never receives one that breaks
    // a rule.
    CORVESTA_TRY(read->validate());
    // The record is moved out of the read result, which is of a different type from the returned
    // Result; this avoids copying its lists.
    return std::move(*read);
}

// Views the bytes as characters without copying them, so the span only has to stay valid during
// the call. An empty span becomes empty text, which fails as a parse error.
Result<ProcessPhysics> parse_runtime_physics(std::span<const std::uint8_t> bytes, std::string_view payload_name) {
    return parse_runtime_physics(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 payload_name);
}

}  // namespace corvesta::physics
