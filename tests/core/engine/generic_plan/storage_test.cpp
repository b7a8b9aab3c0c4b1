// Current storage, value storage, the propagator IR of every value slot and
// the particle identity IR.
#include <gtest/gtest.h>

#include "tests/core/engine/generic_plan/plan_test_support.hpp"

namespace plan_test {
namespace {

using gp::GenericCurrentSlotManifest;
using gp::GenericCurrentStorageManifest;
using gp::GenericParticleIdentityIrManifest;
using gp::GenericPropagatorIrManifest;
using gp::GenericSlotRefManifest;
using gp::GenericValueSlotManifest;
using gp::GenericValueSlotRefManifest;
using gp::GenericValueStorageManifest;

// All fifteen members in declaration order, as positional() needs. The numbers fit together:
// components 0 up to 4 give dimension 4, and external_mask 1 goes with the single label 1. The
// null auxiliary_kind is written out because the array form cannot leave it away.
const std::string kSlot =
    R"({"current_id": 0, "component_start": 0, "component_stop": 4, "dimension": 4, "is_source": true,)"
    R"( "particle_id": -11, "external_mask": 1, "external_labels": [1], "helicity_ancestry": "0x1",)"
    R"( "chirality": 0, "spin_state": 1, "flavour_flow": [11], "color_state": {"flow": []}, "momentum_mask": 1,)"
    R"( "auxiliary_kind": null})";

// Checks one current slot in object form, array form and with its optional metadata removed. The
// output always shows every member, so a default is visible as [] or null in the expected text.
TEST(GenericPlanCurrentStorage, CurrentSlots) {
    // Removes the six members that an object may omit. Chirality and momentum_mask stay, since the
    // cases below show that leaving out either is an error.
    const std::string compact = without(
        kSlot, {"external_labels", "helicity_ancestry", "spin_state", "flavour_flow", "color_state", "auxiliary_kind"});
    // Omitted lists come back empty and the other omitted members come back as null. The array
    // form is stricter: with fourteen elements auxiliary_kind at index 14 is absent and the read
    // fails, although an object may omit that key. helicity_ancestry accepts arbitrary JSON
    // shapes, here a string, the number 31 and an object, and returns them unchanged. The masks
    // are unsigned 64-bit: 18446744073709551615 is the largest, and one more no longer fits an
    // integer, so it is parsed as floating point and refused for its type, not its range. Flavour
    // flow entries are signed 32-bit, so -11 passes and 2147483648 does not.
    run_cases({
        {"object form keeps the raw values", read<GenericCurrentSlotManifest>, kSlot,
         R"(ok {"current_id":0,"component_start":0,"component_stop":4,"dimension":4,"is_source":true,"particle_id":-11,)"
         R"("external_mask":1,"external_labels":[1],"helicity_ancestry":"0x1","chirality":0,"spin_state":1,)"
         R"("flavour_flow":[11],"color_state":{"flow":[]},"momentum_mask":1,"auxiliary_kind":null})"},
        {"array form reads the same", read<GenericCurrentSlotManifest>, positional(kSlot),
         R"(ok {"current_id":0,"component_start":0,"component_stop":4,"dimension":4,"is_source":true,"particle_id":-11,)"
         R"("external_mask":1,"external_labels":[1],"helicity_ancestry":"0x1","chirality":0,"spin_state":1,)"
         R"("flavour_flow":[11],"color_state":{"flow":[]},"momentum_mask":1,"auxiliary_kind":null})"},
        {"compacted metadata left out", read<GenericCurrentSlotManifest>, compact,
         R"(ok {"current_id":0,"component_start":0,"component_stop":4,"dimension":4,"is_source":true,"particle_id":-11,)"
         R"("external_mask":1,"external_labels":[],"helicity_ancestry":null,"chirality":0,"spin_state":null,)"
         R"("flavour_flow":[],"color_state":null,"momentum_mask":1,"auxiliary_kind":null})"},
        {"fourteen elements", read<GenericCurrentSlotManifest>, positional(kSlot, 14),
         "invalid length 14, expected struct GenericCurrentSlotManifest with 15 elements @end"},
        {"auxiliary kind", member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::auxiliary_kind),
         with_member(kSlot, "auxiliary_kind", R"("goldstone")"), R"(ok "goldstone")"},
        {"without chirality", unpositioned(read<GenericCurrentSlotManifest>), without(kSlot, {"chirality"}),
         "missing field `chirality`"},
        {"without momentum mask", unpositioned(read<GenericCurrentSlotManifest>), without(kSlot, {"momentum_mask"}),
         "missing field `momentum_mask`"},
        {"decimal ancestry", member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::helicity_ancestry),
         with_member(kSlot, "helicity_ancestry", "31"), "ok 31"},
        {"structured ancestry kept whole",
         member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::helicity_ancestry),
         with_member(kSlot, "helicity_ancestry", R"({"any": [1, 2]})"), R"(ok {"any":[1,2]})"},
        {"largest u64 mask", member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::external_mask),
         with_member(kSlot, "external_mask", "18446744073709551615"), "ok 18446744073709551615"},
        {"mask beyond u64 is a floating-point value", read<GenericCurrentSlotManifest>,
         R"({"external_mask": 18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 @end"},
        {"negative chirality", member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::chirality),
         with_member(kSlot, "chirality", "-1"), "ok -1"},
        {"negative dimension", read<GenericCurrentSlotManifest>, R"({"dimension": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"negative flavour flow entries", member<GenericCurrentSlotManifest>(&GenericCurrentSlotManifest::flavour_flow),
         with_member(kSlot, "flavour_flow", "[-11, 2147483647]"), "ok [-11,2147483647]"},
        {"flavour flow beyond i32", unpositioned(read<GenericCurrentSlotManifest>),
         with_member(kSlot, "flavour_flow", "[2147483648]"), "invalid value: integer `2147483648`, expected i32"},
        {"unknown key", read<GenericCurrentSlotManifest>, R"({"flavor_flow": []})",
         "unknown field `flavor_flow`, expected one of `current_id`, `component_start`, `component_stop`, `dimension`, "
         "`is_source`, `particle_id`, `external_mask`, `external_labels`, `helicity_ancestry`, `chirality`, `spin_state`, "
         "`flavour_flow`, `color_state`, `momentum_mask`, `auxiliary_kind` at line 1 column 14"},
    });
}

// Covers the container around the current slots and the short reference that other records use to
// point at a slot. Errors inside a nested slot surface as they are and end the read of the whole
// storage.
TEST(GenericPlanCurrentStorage, StorageAndSlotReferences) {
    // metadata_compacted is left out so that the first case sees its default. The component count
    // of 4 equals the component_stop of the only slot.
    const std::string storage = R"({"component_count": 4, "number_type": "complex", "current_slots": [)" + kSlot + "]}";
    // The array [4, "complex"] has two elements but reports length 3: metadata_compacted at index
    // 2 takes its default when the array ends, and the first required element found missing is
    // current_slots at index 3. Null for the flag is still a type error. In the nested fault,
    // "yes" is the fifth slot element, is_source, and column 85 is its closing quote. A slot
    // reference has no defaults. Its missing dimension is noticed only when the object closes, so
    // column 60 is the final brace of that document.
    run_cases({
        {"metadata_compacted defaults to false",
         member<GenericCurrentStorageManifest>(&GenericCurrentStorageManifest::metadata_compacted), storage,
         "ok false"},
        {"null metadata_compacted", read<GenericCurrentStorageManifest>, R"({"metadata_compacted": null)",
         "invalid type: null, expected a boolean @end"},
        {"empty slot list", read<GenericCurrentStorageManifest>,
         R"({"component_count": 0, "number_type": "real", "current_slots": []})",
         R"(ok {"component_count":0,"number_type":"real","metadata_compacted":false,"current_slots":[]})"},
        {"array ending after number_type", read<GenericCurrentStorageManifest>, R"([4, "complex"])",
         "invalid length 3, expected struct GenericCurrentStorageManifest with 4 elements @end"},
        {"array form", read<GenericCurrentStorageManifest>, R"([0, "complex", true, []])",
         R"(ok {"component_count":0,"number_type":"complex","metadata_compacted":true,"current_slots":[]})"},
        {"fault inside a slot ends the storage", read<GenericCurrentStorageManifest>,
         R"({"component_count": 4, "number_type": "complex", "current_slots": [[0, 0, 4, 4, "yes"]]})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 85"},
        {"slot reference", read<GenericSlotRefManifest>, "[3, 12, 16, 4]",
         R"(ok {"current_id":3,"component_start":12,"component_stop":16,"dimension":4})"},
        {"slot reference of three elements", read<GenericSlotRefManifest>, "[3, 12, 16]",
         "invalid length 3, expected struct GenericSlotRefManifest with 4 elements @end"},
        {"slot reference missing dimension", read<GenericSlotRefManifest>,
         R"({"current_id": 0, "component_start": 0, "component_stop": 4})",
         "missing field `dimension` at line 1 column 60"},
    });
}

// Runs the particle identity through two entry points, the general reader and the canonical-IR
// text reader, and expects equal values and equal messages from both. A change to one road has to
// be matched in the other.
TEST(GenericPlanParticleIdentity, BothFormsAndTexts) {
    // Written out in full instead of being derived from a read, so the four cases sharing it pin
    // the concrete values and the member order as well as the agreement of the forms.
    const std::string read_back =
        R"(ok {"canonical_id":"e-","species_id":"electron","anti_canonical_id":"e+","display_name":"e-",)"
        R"("anti_display_name":"e+","pdg_label":11,"anti_pdg_label":-11,"orientation":"particle","self_conjugate":false})";
    // Adapts the static text entry point to the shape run_cases expects. The error is returned
    // before the result is dereferenced, and both outcomes use the same text format as read<>,
    // which lets the two roads share expected strings.
    auto canonical_ir = [](std::string_view doc) {
        auto r = GenericParticleIdentityIrManifest::deserialize_canonical_ir(doc);
        if (!r) return r.error().to_string();
        return "ok " + json::to_json(json::to_value(*r));
    };
    // Names the accepted spellings in the order the message prints them. Matching is
    // case-sensitive, so "Particle" is unknown even though "particle" is valid.
    const std::string orientations = "one of `particle`, `antiparticle`, `self-conjugate`";
    // With species_id and display_name both missing, species_id is named because it is declared
    // earlier, whatever the order passed to without(). An orientation may be a string or a one-key
    // object whose value is null; a 1 in that place gives "expected unit". A null or a number in
    // place of the orientation fails at the first character of the value, column 17, and not at
    // its end. The reader does not compare members: "self-conjugate" together with self_conjugate
    // false and empty names is accepted, so callers cannot take a successful read as proof of a
    // consistent identity.
    run_cases({
        {"object form", read<GenericParticleIdentityIrManifest>, kIdentity, read_back},
        {"array of nine elements", read<GenericParticleIdentityIrManifest>, positional(kIdentity), read_back},
        {"canonical-IR text", canonical_ir, kIdentity, read_back},
        {"canonical-IR text, array form", canonical_ir, positional(kIdentity), read_back},
        {"without species_id", unpositioned(read<GenericParticleIdentityIrManifest>),
         without(kIdentity, {"species_id"}), "missing field `species_id`"},
        {"without species_id and display_name", unpositioned(canonical_ir),
         without(kIdentity, {"display_name", "species_id"}), "missing field `species_id`"},
        {"pdg label beyond i32", read<GenericParticleIdentityIrManifest>, R"({"pdg_label": 2147483648)",
         "invalid value: integer `2147483648`, expected i32 @end"},
        {"smallest pdg label", member<GenericParticleIdentityIrManifest>(&GenericParticleIdentityIrManifest::pdg_label),
         with_member(kIdentity, "pdg_label", "-2147483648"), "ok -2147483648"},
        {"integer for self_conjugate", read<GenericParticleIdentityIrManifest>, R"({"self_conjugate": 1)",
         "invalid type: integer `1`, expected a boolean @end"},
        {"orientation in another case", read<GenericParticleIdentityIrManifest>, R"({"orientation": "Particle")",
         "unknown variant `Particle`, expected " + orientations + " @end"},
        {"orientation in the same case on the text road", canonical_ir, R"({"orientation": "Particle")",
         "unknown variant `Particle`, expected " + orientations + " @end"},
        {"orientation as a unit object",
         member<GenericParticleIdentityIrManifest>(&GenericParticleIdentityIrManifest::orientation),
         with_member(kIdentity, "orientation", R"({"antiparticle": null})"), R"(ok "antiparticle")"},
        {"orientation object with a value", read<GenericParticleIdentityIrManifest>,
         R"({"orientation": {"particle": 1)", "invalid type: integer `1`, expected unit @end"},
        {"null orientation", read<GenericParticleIdentityIrManifest>, R"({"orientation": null)",
         "expected value at line 1 column 17"},
        {"number for an orientation", read<GenericParticleIdentityIrManifest>, R"({"orientation": 0)",
         "expected value at line 1 column 17"},
        {"eight elements", read<GenericParticleIdentityIrManifest>, positional(kIdentity, 8),
         "invalid length 8, expected struct GenericParticleIdentityIrManifest with 9 elements @end"},
        {"inconsistent identity is read", read<GenericParticleIdentityIrManifest>,
         R"(["", "", "", "", "", 0, 0, "self-conjugate", false])",
         R"(ok {"canonical_id":"","species_id":"","anti_canonical_id":"","display_name":"","anti_display_name":"",)"
         R"("pdg_label":0,"anti_pdg_label":0,"orientation":"self-conjugate","self_conjugate":false})"},
        {"unknown key", read<GenericParticleIdentityIrManifest>, R"({"pdg": 11})",
         "unknown field `pdg`, expected one of `canonical_id`, `species_id`, `anti_canonical_id`, `display_name`, "
         "`anti_display_name`, `pdg_label`, `anti_pdg_label`, `orientation`, `self_conjugate` at line 1 column 6"},
    });
}

// Concentrates on what may be missing. An object may omit the optional members, an array must hold
// all nineteen elements, and the enumerations are strict about spelling. The identity is nested,
// so its own errors must come out unchanged.
TEST(GenericPlanPropagator, MembersEnumerationsAndForms) {
    // All eight propagator kinds in message order; a new kind changes this text and the copy in
    // the value storage test.
    const std::string kinds =
        "one of `identity`, `scalar`, `weyl-fermion`, `dirac-fermion`, `vector`, `spin2`, `custom`, `unsupported`";
    // The gauge spellings as listed by the unknown-variant message. Gauge itself may also be null
    // or absent, which this list does not show.
    const std::string gauges = "one of `feynman`, `unitary`, `de-donder`, `fierz-pauli`, `model-supplied`";
    // Shared by three cases: optional members absent, the same members given as null, and the
    // array form. Gauge, width_parameter, custom_source and auxiliary_policy are printed as null
    // each time, so after reading, absent and null can no longer be told apart.
    const std::string read_back =
        R"(ok {"identity":{"canonical_id":"e-","species_id":"electron","anti_canonical_id":"e+","display_name":"e-",)"
        R"("anti_display_name":"e+","pdg_label":11,"anti_pdg_label":-11,"orientation":"particle","self_conjugate":false},)"
        R"("particle_id":11,"chirality":0,"kind":"dirac-fermion","backend":"builtin","basis":"dirac","applies_propagator":true,)"
        R"("kernel":"dirac_propagator","full_tensor_network_ready":true,"mass_class":"massive","gauge":null,)"
        R"("numerator":"i*pslash+m","denominator":"p^2-m^2","mass_parameter":"ME","width_parameter":null,)"
        R"("custom_source":null,"auxiliary_policy":null,"goldstone_policy":"not-applicable","description":"electron"})";
    // Sets three optional members to null explicitly, leaving the rest of kPropagator as it is.
    const std::string full = with_member(
        with_member(with_member(kPropagator, "gauge", "null"), "width_parameter", "null"), "custom_source", "null");
    // Adds the fourth null. This text serves only as an object, where the place of a key does not
    // matter; the array cases use the separately ordered text below.
    const std::string full_object = with_member(full, "auxiliary_policy", "null");
    // Put the members into declaration order before taking the array form.
    const std::string ordered =
        R"({"identity": )" + kIdentity +
        R"(, "particle_id": 11, "chirality": 0, "kind": "dirac-fermion", "backend": "builtin", "basis": "dirac",)"
        R"( "applies_propagator": true, "kernel": "dirac_propagator", "full_tensor_network_ready": true,)"
        R"( "mass_class": "massive", "gauge": null, "numerator": "i*pslash+m", "denominator": "p^2-m^2",)"
        R"( "mass_parameter": "ME", "width_parameter": null, "custom_source": null, "auxiliary_policy": null,)"
        R"( "goldstone_policy": "not-applicable", "description": "electron"})";
    // Reads the whole propagator but reports only its gauge, so the other members still have to be
    // valid for the case to succeed.
    auto gauge = member<GenericPropagatorIrManifest>(&GenericPropagatorIrManifest::gauge);
    // Array length errors name the first missing index: eleven elements run from identity at 0 to
    // gauge at 10, so numerator at index 11 is lacking, and eighteen leave out description. Gauge
    // may be null, but kind, mass_class and goldstone_policy may not, even though the last two
    // have a "not-applicable" value; that value has to be spelled out. An empty numerator stays ""
    // and does not turn into null. Values are not checked against each other: kind "identity" with
    // applies_propagator true is read, so any such rule must be enforced after reading.
    run_cases({
        {"absent optional members are none", read<GenericPropagatorIrManifest>, kPropagator, read_back},
        {"null optional members are none", read<GenericPropagatorIrManifest>, full_object, read_back},
        {"array of nineteen", read<GenericPropagatorIrManifest>, positional(ordered), read_back},
        {"array of eighteen", unpositioned(read<GenericPropagatorIrManifest>), positional(ordered, 18),
         "invalid length 18, expected struct GenericPropagatorIrManifest with 19 elements"},
        {"array of eleven lacks an optional member", unpositioned(read<GenericPropagatorIrManifest>),
         positional(ordered, 11), "invalid length 11, expected struct GenericPropagatorIrManifest with 19 elements"},
        {"null goldstone policy", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "goldstone_policy", "null"), "expected value"},
        {"null kind", unpositioned(read<GenericPropagatorIrManifest>), with_member(kPropagator, "kind", "null"),
         "expected value"},
        {"null mass class", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "mass_class", "null"), "expected value"},
        {"without goldstone policy", unpositioned(read<GenericPropagatorIrManifest>),
         without(kPropagator, {"goldstone_policy"}), "missing field `goldstone_policy`"},
        {"without description", unpositioned(read<GenericPropagatorIrManifest>), without(kPropagator, {"description"}),
         "missing field `description`"},
        {"kind with a capital letter", read<GenericPropagatorIrManifest>, R"({"kind": "Vector")",
         "unknown variant `Vector`, expected " + kinds + " @end"},
        {"kind as a unit object", member<GenericPropagatorIrManifest>(&GenericPropagatorIrManifest::kind),
         with_member(kPropagator, "kind", R"({"vector": null})"), R"(ok "vector")"},
        {"every gauge", gauge, with_member(kPropagator, "gauge", R"("fierz-pauli")"), R"(ok "fierz-pauli")"},
        {"unknown gauge", read<GenericPropagatorIrManifest>, R"({"gauge": "landau")",
         "unknown variant `landau`, expected " + gauges + " @end"},
        {"mass classes", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "mass_class", R"("light")"),
         "unknown variant `light`, expected one of `massless`, `massive`, `not-applicable`"},
        {"goldstone policies", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "goldstone_policy", R"("none")"),
         "unknown variant `none`, expected one of `not-applicable`, `absorbed`, `explicit`, `model-supplied`"},
        {"empty numerator is present", member<GenericPropagatorIrManifest>(&GenericPropagatorIrManifest::numerator),
         with_member(kPropagator, "numerator", R"("")"), R"(ok "")"},
        {"particle id beyond i32", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "particle_id", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {"fault inside the identity", unpositioned(read<GenericPropagatorIrManifest>),
         with_member(kPropagator, "identity", without(kIdentity, {"self_conjugate"})),
         "missing field `self_conjugate`"},
        {"unknown key lists all nineteen", read<GenericPropagatorIrManifest>, R"({"width": 1})",
         "unknown field `width`, expected one of `identity`, `particle_id`, `chirality`, `kind`, `backend`, `basis`, "
         "`applies_propagator`, `kernel`, `full_tensor_network_ready`, `mass_class`, `gauge`, `numerator`, "
         "`denominator`, `mass_parameter`, `width_parameter`, `custom_source`, `auxiliary_policy`, `goldstone_policy`, "
         "`description` at line 1 column 8"},
        {"inconsistent propagator is read",
         member<GenericPropagatorIrManifest>(&GenericPropagatorIrManifest::applies_propagator),
         with_member(with_member(kPropagator, "kind", R"("identity")"), "applies_propagator", "true"), "ok true"},
    });
}

// Follows a value slot from the storage that holds it down to the propagator inside it, then
// checks the shorter reference record. The storage repeats the rules of current storage, with
// metadata_compacted defaulting to false and null refused.
TEST(GenericPlanValueStorage, SlotsStorageAndReferences) {
    // The same list of kinds as in the propagator test, needed here because a bad kind deep inside
    // a storage has to produce the identical message.
    const std::string kinds =
        "one of `identity`, `scalar`, `weyl-fermion`, `dirac-fermion`, `vector`, `spin2`, `custom`, `unsupported`";
    // Sixteen members in declaration order, with external_labels at index 12 and propagator last;
    // the array cases depend on those places. The slot carries two ranges, its own components and
    // those of its current, both 0 up to 4 here.
    const std::string slot = R"({"value_slot_id": 0, "current_id": 0, "variant": "source", "component_start": 0,)"
                             R"( "component_stop": 4, "dimension": 4, "current_component_start": 0,)"
                             R"( "current_component_stop": 4, "is_source": true, "applies_propagator": false,)"
                             R"( "particle_id": 11, "external_mask": 1, "external_labels": [1], "momentum_mask": 1,)"
                             R"( "chirality": 0, "propagator": )" +
                             kPropagator + "}";
    // Twelve slot elements give length 13, not 12: external_labels at index 12 falls back to an
    // empty list, and momentum_mask at index 13 is the first required element missing. The
    // two-element storage array reports 3 for the same reason. An object given as the slot list is
    // refused at column 16, the character before its opening brace. Variant and number type are
    // free text, so "sideways" is read and unknown names must be handled by whoever uses the
    // value. Ids are unsigned here, while the stage output records accept -1. A list of references
    // may be empty but not null.
    run_cases({
        {"storage without slots", read<GenericValueStorageManifest>,
         R"({"component_count": 0, "number_type": "complex", "value_slots": []})",
         R"(ok {"component_count":0,"number_type":"complex","metadata_compacted":false,"value_slots":[]})"},
        {"storage array ending after number_type", read<GenericValueStorageManifest>, R"([4, "complex"])",
         "invalid length 3, expected struct GenericValueStorageManifest with 4 elements @end"},
        {"null metadata_compacted", read<GenericValueStorageManifest>, R"({"metadata_compacted": null)",
         "invalid type: null, expected a boolean @end"},
        {"slot list given as an object", read<GenericValueStorageManifest>, R"({"value_slots": {})",
         "invalid type: map, expected a sequence at line 1 column 16"},
        {"slot without external labels", member<GenericValueSlotManifest>(&GenericValueSlotManifest::external_labels),
         without(slot, {"external_labels"}), "ok []"},
        {"slot with null external labels", unpositioned(read<GenericValueSlotManifest>),
         with_member(slot, "external_labels", "null"), "invalid type: null, expected a sequence"},
        {"slot array ending before external labels", unpositioned(read<GenericValueSlotManifest>), positional(slot, 12),
         "invalid length 13, expected struct GenericValueSlotManifest with 16 elements"},
        {"slot array form", member<GenericValueSlotManifest>(&GenericValueSlotManifest::propagator), positional(slot),
         "ok " + json::to_json(json::to_value(*json::read_json<GenericPropagatorIrManifest>(kPropagator)))},
        {"slot without its propagator", unpositioned(read<GenericValueSlotManifest>), without(slot, {"propagator"}),
         "missing field `propagator`"},
        {"negative slot id", read<GenericValueSlotManifest>, R"({"value_slot_id": -1)",
         "invalid value: integer `-1`, expected usize @end"},
        {"negative external mask", read<GenericValueSlotManifest>, R"({"external_mask": -1)",
         "invalid value: integer `-1`, expected u64 @end"},
        {"chirality beyond i32", read<GenericValueSlotManifest>, R"({"chirality": 2147483648)",
         "invalid value: integer `2147483648`, expected i32 @end"},
        {"any variant is read", member<GenericValueSlotManifest>(&GenericValueSlotManifest::variant),
         with_member(slot, "variant", R"("sideways")"), R"(ok "sideways")"},
        {"any number type is read", member<GenericValueStorageManifest>(&GenericValueStorageManifest::number_type),
         R"({"component_count": 4, "number_type": "real", "value_slots": [)" + slot + "]}", R"(ok "real")"},
        {"fault inside a propagator ends the storage", unpositioned(read<GenericValueStorageManifest>),
         R"({"component_count": 4, "number_type": "complex", "value_slots": [)" +
             with_member(slot, "propagator", with_member(kPropagator, "kind", R"("tensor")")) + "]}",
         "unknown variant `tensor`, expected " + kinds},
        {"reference object form", read<GenericValueSlotRefManifest>, kValueSlotRef,
         R"(ok {"value_slot_id":0,"current_id":0,"variant":"source","component_start":0,"component_stop":4,"dimension":4})"},
        {"reference array form", read<GenericValueSlotRefManifest>, R"([2, 1, "propagated", 4, 8, 4])",
         R"(ok {"value_slot_id":2,"current_id":1,"variant":"propagated","component_start":4,"component_stop":8,"dimension":4})"},
        {"reference of five elements", read<GenericValueSlotRefManifest>, R"([2, 1, "propagated", 4, 8])",
         "invalid length 5, expected struct GenericValueSlotRefManifest with 6 elements @end"},
        {"reference unknown key", read<GenericValueSlotRefManifest>, R"({"slot": 0})",
         "unknown field `slot`, expected one of `value_slot_id`, `current_id`, `variant`, `component_start`, "
         "`component_stop`, `dimension` at line 1 column 7"},
        {"list of references refuses null", read<std::vector<GenericValueSlotRefManifest>>, "null",
         "invalid type: null, expected a sequence @end"},
    });
}

}  // namespace
}  // namespace plan_test
