// Records declared for the reader tests only, shaped like the system's
// manifest records whose edge cases the tests pin.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"

namespace jt {

namespace json = corvesta::json;

// The members are plain 64-bit integers in C++. Their type alone cannot say that they are to be
// read as usize, so the table passes that reader for each one.
struct SlotRef {
    std::uint64_t current_id = 0;
    std::uint64_t component_start = 0;
    std::uint64_t component_stop = 0;
    std::uint64_t dimension = 0;
};
// The tag argument carries no data: it selects this overload, and argument-dependent lookup finds
// it in the namespace of the record type. A new record type therefore needs its `json_record` in
// its own namespace.
inline const json::Record<SlotRef>& json_record(json::Tag<SlotRef>) {
    // Built on the first call and kept for the whole run, so callers may hold the returned
    // reference. The name given here belongs to the manifest record and differs from the C++
    // type's name.
    static const json::Record<SlotRef> r(
        "GenericSlotRefManifest",
        {
            json::required("current_id", &SlotRef::current_id, json::usize_reader()),
            json::required("component_start", &SlotRef::component_start, json::usize_reader()),
            json::required("component_stop", &SlotRef::component_stop, json::usize_reader()),
            json::required("dimension", &SlotRef::dimension, json::usize_reader()),
        });
    return r;
}

// Only the particle code has to be present; a document can leave out the mass and its parameter.
struct RuntimeParticle {
    std::int32_t pdg = 0;
    double mass = 0.0;
    // Tells an absent parameter from one with an empty name.
    std::optional<std::string> mass_parameter;
};
inline const json::Record<RuntimeParticle>& json_record(json::Tag<RuntimeParticle>) {
    static const json::Record<RuntimeParticle> r(
        "GenericRuntimeParticleManifest", {
                                              json::required("pdg", &RuntimeParticle::pdg),
                                              json::defaulted("mass", &RuntimeParticle::mass),
                                              json::defaulted("mass_parameter", &RuntimeParticle::mass_parameter),
                                          });
    return r;
}

// The numeric values never stand in the JSON text; the name table below does the translation.
enum class ScheduleMode : std::uint8_t { ParentClosure, NestedRuntime };
// Enumerations are declared through `json_enum` in place of `json_record`, found by the same tag
// lookup.
inline const json::EnumNames<ScheduleMode>& json_enum(json::Tag<ScheduleMode>) {
    // Each text is paired with its enumerator explicitly, so reordering the enumerators changes
    // nothing here, while a new enumerator needs a new pair.
    static const json::EnumNames<ScheduleMode> e(
        "HelicitySelectorScheduleMode",
        {{"parent-closure", ScheduleMode::ParentClosure}, {"nested-runtime", ScheduleMode::NestedRuntime}});
    return e;
}

enum class Statistics : std::uint8_t { Boson, Fermion, Ghost };
inline const json::EnumNames<Statistics>& json_enum(json::Tag<Statistics>) {
    // As with the schedule mode, the JSON spelling is written out and not derived from the
    // enumerator's name.
    static const json::EnumNames<Statistics> e(
        "SourceStatistics",
        {{"boson", Statistics::Boson}, {"fermion", Statistics::Fermion}, {"ghost", Statistics::Ghost}});
    return e;
}

// "artifact.json"'s small records.
struct Target {
    std::string triple;
    // Required like the triple, so a target without features still has to carry the key, with an
    // empty list.
    std::vector<std::string> cpu_features;
};
inline const json::Record<Target>& json_record(json::Tag<Target>) {
    static const json::Record<Target> r("Target", {
                                                      json::required("triple", &Target::triple),
                                                      json::required("cpu_features", &Target::cpu_features),
                                                  });
    return r;
}

// The optional member stands between required ones, both in the struct and in the table, so the
// table has a member that may be missing followed by one that may not.
struct VersionSet {
    std::uint32_t python_api = 0, toml = 0, compiled_model = 0, process_artifact = 0, runtime_physics = 0;
    std::optional<std::string> symbolica_serialization;
    std::uint32_t c_abi = 0;
};
inline const json::Record<VersionSet>& json_record(json::Tag<VersionSet>) {
    // The rows follow the order of the struct's members. Keep that order when adding one: a record
    // can also be read from an array, where only the position tells the members apart.
    static const json::Record<VersionSet> r(
        "VersionSet", {
                          json::required("python_api", &VersionSet::python_api),
                          json::required("toml", &VersionSet::toml),
                          json::required("compiled_model", &VersionSet::compiled_model),
                          json::required("process_artifact", &VersionSet::process_artifact),
                          json::required("runtime_physics", &VersionSet::runtime_physics),
                          json::defaulted("symbolica_serialization", &VersionSet::symbolica_serialization),
                          json::required("c_abi", &VersionSet::c_abi),
                      });
    return r;
}

// Nests two other records by value, so both must be defined above it. A document for it exercises
// errors that arise inside a member's own record.
struct Producer {
    std::string distribution;
    std::string version;
    VersionSet versions;
    Target target;
    std::optional<std::string> git_revision;
    std::optional<std::string> native_build_inputs_sha256;
};
inline const json::Record<Producer>& json_record(json::Tag<Producer>) {
    // `versions` and `target` need no reader of their own here: their types have a `json_record`,
    // which the member type selects.
    static const json::Record<Producer> r(
        "Producer", {
                        json::required("distribution", &Producer::distribution),
                        json::required("version", &Producer::version),
                        json::required("versions", &Producer::versions),
                        json::required("target", &Producer::target),
                        json::defaulted("git_revision", &Producer::git_revision),
                        json::defaulted("native_build_inputs_sha256", &Producer::native_build_inputs_sha256),
                    });
    return r;
}

// One JSON name is a prefix of the other, so only a comparison of the whole text tells the two
// kinds apart.
enum class ArtifactKind : std::uint8_t { Process, ProcessSet };
inline const json::EnumNames<ArtifactKind>& json_enum(json::Tag<ArtifactKind>) {
    static const json::EnumNames<ArtifactKind> e(
        "ArtifactKind",
        {{"pyvorantel-process", ArtifactKind::Process}, {"pyvorantel-process-set", ArtifactKind::ProcessSet}});
    return e;
}

// A small manifest with a defaulted member in the middle, like
// ArtifactManifest's default_process_id, and an extensions map.
struct Manifest {
    // The initial values of the required members matter only for a manifest built in code; a
    // document has to supply them.
    std::uint32_t schema_version = 0;
    ArtifactKind kind = ArtifactKind::Process;
    std::optional<std::string> default_process_id;
    Producer producer;
    // The values stay unparsed JSON values, so an extension can have a shape this header does not
    // know. Being a std::map, it iterates in key order and not in document order.
    std::map<std::string, json::Value> extensions;
};
inline const json::Record<Manifest>& json_record(json::Tag<Manifest>) {
    // The third row may be absent while the rows around it may not, which is the case this record
    // exists for.
    static const json::Record<Manifest> r("ArtifactManifest",
                                          {
                                              json::required("schema_version", &Manifest::schema_version),
                                              json::required("kind", &Manifest::kind),
                                              json::defaulted("default_process_id", &Manifest::default_process_id),
                                              json::required("producer", &Manifest::producer),
                                              json::required("extensions", &Manifest::extensions),
                                          });
    return r;
}

// One member of every built-in type, each defaulted so that a table row can
// set just the member it is about.
struct Kinds {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    // Shares its C++ type with `u64`, and `isize` below shares one with `i64`. Only the readers
    // named in the table make them different kinds.
    std::uint64_t usize = 0;
    std::int8_t i8 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::int64_t isize = 0;
    double f64 = 0.0;
    bool flag = false;
    std::string text;
    std::vector<std::uint32_t> list;
    // The braces zero both elements; without them a default-initialised Kinds would hold
    // indeterminate doubles.
    std::array<double, 2> pair{};
    // This member and `non_null` have the same C++ type. They differ only in how the table
    // declares them, one with `defaulted` and the other with `optional_non_null`.
    std::optional<std::uint32_t> opt;
    std::optional<std::uint32_t> non_null;
    ScheduleMode mode = ScheduleMode::ParentClosure;
    // Holds whatever JSON value the document has under the key, with no conversion to a C++ type.
    json::Value raw;
    std::map<std::string, json::Value> map;
};
inline const json::Record<Kinds>& json_record(json::Tag<Kinds>) {
    // `defaulted_with` is needed for the two size members because their C++ type would select the
    // fixed-width reader. The other rows let the member's type choose. A member added to the
    // struct has to be added here too before a document can set it.
    static const json::Record<Kinds> r("Kinds", {
                                                    json::defaulted("u8", &Kinds::u8),
                                                    json::defaulted("u16", &Kinds::u16),
                                                    json::defaulted("u32", &Kinds::u32),
                                                    json::defaulted("u64", &Kinds::u64),
                                                    json::defaulted_with("usize", &Kinds::usize, json::usize_reader()),
                                                    json::defaulted("i8", &Kinds::i8),
                                                    json::defaulted("i32", &Kinds::i32),
                                                    json::defaulted("i64", &Kinds::i64),
                                                    json::defaulted_with("isize", &Kinds::isize, json::isize_reader()),
                                                    json::defaulted("f64", &Kinds::f64),
                                                    json::defaulted("flag", &Kinds::flag),
                                                    json::defaulted("text", &Kinds::text),
                                                    json::defaulted("list", &Kinds::list),
                                                    json::defaulted("pair", &Kinds::pair),
                                                    json::defaulted("opt", &Kinds::opt),
                                                    json::optional_non_null("non_null", &Kinds::non_null),
                                                    json::defaulted("mode", &Kinds::mode),
                                                    json::defaulted("raw", &Kinds::raw),
                                                    json::defaulted("map", &Kinds::map),
                                                });
    return r;
}

// Optional members without a default: absent keys give none, but the array
// form needs every element.
struct Digests {
    // Required, next to an optional member that uses `json::optional` and not `json::defaulted`.
    // The two calls treat a missing key alike and part ways in the array form.
    std::string key;
    std::optional<std::string> process_digest;
};
inline const json::Record<Digests>& json_record(json::Tag<Digests>) {
    // The order of the rows is the order of the elements in the array form: the key first, then
    // the digest.
    static const json::Record<Digests> r("RecurrenceRuntimeOptions",
                                         {
                                             json::required("key", &Digests::key),
                                             json::optional("process_digest", &Digests::process_digest),
                                         });
    return r;
}

// A record that ignores unknown keys.
struct Lenient {
    std::uint32_t id = 0;
};
// The other record tables in this header leave `deny_unknown_fields` alone; this one turns it off.
// The remaining options keep their defaults, since a designated initialiser sets only what it
// names.
inline const json::Record<Lenient>& json_record(json::Tag<Lenient>) {
    static const json::Record<Lenient> r("Variable", {json::required("id", &Lenient::id)},
                                         json::RecordOptions{.deny_unknown_fields = false});
    return r;
}

// A member read from its buffered value by a custom rule.
struct NamedParameter {
    // Required although its type is std::optional: the key has to be present, and the reader
    // passed in the table decides which values it may have.
    std::optional<std::string> metric_signature;
    // Comes after the buffered member, so a test can see that reading carries on correctly past
    // it.
    std::uint32_t after = 0;
};
inline const json::Record<NamedParameter>& json_record(json::Tag<NamedParameter>) {
    static const json::Record<NamedParameter> r(
        "GenericContractionIrManifest",
        {
            json::required("metric_signature", &NamedParameter::metric_signature, json::string_or_null_reader()),
            json::defaulted("after", &NamedParameter::after),
        });
    return r;
}

// Internally tagged enumeration with struct variants.
struct ParentCurrent {
    // The narrow types set the accepted range: a parent fits in 0 to 255 and a component in 0 to
    // 65535.
    std::uint8_t parent = 0;
    std::uint16_t component = 0;
    bool imaginary = false;
};
// Its member names differ from those of ParentCurrent although the types match, so the two
// variants cannot stand in for each other under a wrong tag.
struct Momentum {
    std::uint8_t operand = 0;
    std::uint16_t lorentz_component = 0;
};
// The smallest variant, with a single member besides the tag.
struct Literal {
    double value = 0.0;
};
// The two constants are kept as 64-bit integers so that no bit is lost. Passing through a binary64
// would turn 9007199254740993 into 9007199254740992.
struct IntrinsicScale {
    std::uint64_t constant_real_bits = 0;
    std::uint64_t constant_imag_bits = 0;
    // The only variant member in this group that a document may leave out.
    std::optional<std::uint32_t> parameter_index;
};
// A struct over the variant, so that ADL finds the declaration in this
// namespace.
struct Projection : std::variant<ParentCurrent, Momentum, Literal, IntrinsicScale> {
    using variant::variant;
};

// A named function and not a `json_record` overload, because the table is handed directly to the
// tagged enumeration below. `struct_variant` marks it as the body of a variant.
inline const json::Record<ParentCurrent>& parent_current_record() {
    static const json::Record<ParentCurrent> r("Projection::ParentCurrent",
                                               {
                                                   json::required("parent", &ParentCurrent::parent),
                                                   json::required("component", &ParentCurrent::component),
                                                   json::required("imaginary", &ParentCurrent::imaginary),
                                               },
                                               json::RecordOptions{.struct_variant = true});
    return r;
}
// Registered below under the tag "momentum"; the qualified record name contains the C++ spelling
// instead.
inline const json::Record<Momentum>& momentum_record() {
    static const json::Record<Momentum> r("Projection::Momentum",
                                          {
                                              json::required("operand", &Momentum::operand),
                                              json::required("lorentz_component", &Momentum::lorentz_component),
                                          },
                                          json::RecordOptions{.struct_variant = true});
    return r;
}
inline const json::Record<Literal>& literal_record() {
    static const json::Record<Literal> r("Projection::Literal", {json::required("value", &Literal::value)},
                                         json::RecordOptions{.struct_variant = true});
    return r;
}
// The first two rows are required and the index is defaulted, so a variant body follows the same
// presence rules as a free-standing record.
inline const json::Record<IntrinsicScale>& intrinsic_scale_record() {
    static const json::Record<IntrinsicScale> r(
        "Projection::IntrinsicScale",
        {
            json::required("constant_real_bits", &IntrinsicScale::constant_real_bits),
            json::required("constant_imag_bits", &IntrinsicScale::constant_imag_bits),
            json::defaulted("parameter_index", &IntrinsicScale::parameter_index),
        },
        json::RecordOptions{.struct_variant = true});
    return r;
}
// The tag sits among the variant's own members, under the key "kind". For example
// {"kind":"momentum","operand":1,"lorentz_component":2} selects Momentum and fills its two
// members.
inline const json::TaggedEnum<Projection>& json_tagged_enum(json::Tag<Projection>) {
    // Each entry binds a tag text to an alternative and its record. The texts are independent of
    // the C++ names, as "intrinsic-scale-v1" shows, so renaming a struct does not change the
    // format.
    static const json::TaggedEnum<Projection> e(
        "Projection", "kind",
        {
            json::struct_variant<Projection, ParentCurrent>("parent-current", parent_current_record()),
            json::struct_variant<Projection, Momentum>("momentum", momentum_record()),
            json::struct_variant<Projection, Literal>("literal", literal_record()),
            json::struct_variant<Projection, IntrinsicScale>("intrinsic-scale-v1", intrinsic_scale_record()),
        });
    return e;
}

// Untagged enumeration: one i32 or a list of them; a plain alias of
// std::variant, declared through json::Declared.
using SpinState = std::variant<std::int32_t, std::vector<std::int32_t>>;
// With no tag to go by, the shape of the value decides: -1 becomes the integer and [1,-1] the
// list. A number and an array cannot be confused, so the order of the two alternatives does not
// affect the choice.
inline const json::UntaggedEnum<SpinState>& spin_state_enum() {
    static const json::UntaggedEnum<SpinState> e("GenericSourceSpinStateManifest",
                                                 {
                                                     json::alternative<SpinState, std::int32_t>(),
                                                     json::alternative<SpinState, std::vector<std::int32_t>>(),
                                                 });
    return e;
}

}  // namespace jt

// The alias names a std::variant of standard types, so argument-dependent lookup never searches
// `jt` for it, and this specialisation supplies the declaration instead. It has to stand outside
// `jt`, in a namespace enclosing the primary template, and before SourceState's table first needs
// it. That is why `jt` is closed and opened again.
template <>
struct corvesta::json::Declared<jt::SpinState> {
    // Forwards to the one static table, so there is a single declaration to maintain.
    static const UntaggedEnum<jt::SpinState>& untagged_enum() { return jt::spin_state_enum(); }
};

namespace jt {

// Uses the untagged enumeration as a member type, which checks that the specialisation above is
// found from inside a record.
struct SourceState {
    std::int32_t helicity = 0;
    // A default-constructed variant holds its first alternative, so this starts as the integer
    // zero and not as an empty list.
    SpinState spin_state;
};
inline const json::Record<SourceState>& json_record(json::Tag<SourceState>) {
    // `spin_state` is declared like any other member; the reader is found through the
    // specialisation and not through an overload.
    static const json::Record<SourceState> r("GenericSourceStateIrManifest",
                                             {
                                                 json::required("helicity", &SourceState::helicity),
                                                 json::required("spin_state", &SourceState::spin_state),
                                             });
    return r;
}

}  // namespace jt
