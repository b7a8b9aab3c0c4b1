// The JSON form of the physics record ("physics.json"): member tables of
// every record on the JSON engine, the reader, and the compact writer.
//
// Reading is strict at every level: every member is required (except
// `extensions` of ProcessPhysics, which defaults to the empty map), unknown
// and repeated members are refused, null is accepted for no member, integer
// members must fit their width, and a record may also be given as an array
// of its member values in declaration order. Colour components are tagged by
// their "kind" member, which may stand anywhere in the object.
//
// Writing is compact, every member in declaration order at every level
// ("kind" first in a colour component), binary64 values in their shortest
// round-trip form with a fraction or exponent (null when not finite), and
// extension maps in ascending byte order of their names, down into nested
// objects.
//
// Including this header makes every record readable with the JSON engine's
// generic readers (json::read<std::vector<ExternalParticle>>(d) and so on),
// which other documents reuse for members of the same form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/physics/records.hpp"

namespace corvesta::physics {

// Declarations found by the JSON engine through argument-dependent lookup.
const json::EnumNames<ColorAccuracy>& json_enum(json::Tag<ColorAccuracy>);
const json::EnumNames<ParticleRole>& json_enum(json::Tag<ParticleRole>);
const json::EnumNames<ParameterKind>& json_enum(json::Tag<ParameterKind>);
const json::EnumNames<ReductionKind>& json_enum(json::Tag<ReductionKind>);
const json::Record<Coverage>& json_record(json::Tag<Coverage>);
const json::Record<ExternalParticle>& json_record(json::Tag<ExternalParticle>);
const json::Record<Helicity>& json_record(json::Tag<Helicity>);
const json::Record<LcColorFlow>& json_record(json::Tag<LcColorFlow>);
const json::Record<ContractedColor>& json_record(json::Tag<ContractedColor>);
const json::TaggedEnum<ColorComponent>& json_tagged_enum(json::Tag<ColorComponent>);
const json::Record<ReductionGroup>& json_record(json::Tag<ReductionGroup>);
const json::Record<Reduction>& json_record(json::Tag<Reduction>);
const json::Record<ModelParameter>& json_record(json::Tag<ModelParameter>);
const json::Record<SelectorCapabilities>& json_record(json::Tag<SelectorCapabilities>);
const json::Record<ProcessPhysics>& json_record(json::Tag<ProcessPhysics>);

// Reads one record at the start of the text (after whitespace) and stops
// after its closing bracket; what follows is the caller's concern.
[[nodiscard]] json::ReadResult<ProcessPhysics> read_process_physics_json(std::string_view text);

// The compact text of the record.
[[nodiscard]] std::string write_process_physics_json(const ProcessPhysics& physics);

// The member writers of the record, each appending one member ("key": value)
// to an object being written, for callers that build the record's JSON
// member by member.
void write_color_components_entry(json::Object& object, const std::vector<ColorComponent>& components);
void write_reduction_entry(json::Object& object, const Reduction& reduction);
void write_model_parameters_entry(json::Object& object, const std::vector<ModelParameter>& parameters);
void write_selectors_entry(json::Object& object, const SelectorCapabilities& selectors);
void write_extensions_entry(json::Object& object, const PhysicsExtensions& extensions);

}  // namespace corvesta::physics
