/*
 * Writes the physics records, their enums and their JSON extensions as diagnostic text through a
 * DiagnosticWriter. Each type has its own write_diagnostic overload: records hand their field
 * names and values to write_record, enums pick a name by number, and ProcessPhysics gathers the
 * other records at the top. Extensions take a separate path through two local wrapper types, which
 * give JSON values a form of their own and recurse through nested arrays and objects.
 */
#include "core/physics/diagnostics.hpp"

#include "core/json/json.hpp"

namespace corvesta::physics {
namespace {

namespace names = diagnostic_names;

// An extension value in the reference's diagnostic form of a JSON value.
struct ExtensionValue {
    // Borrowed, not copied: the value must outlive the write. The wrappers made below are
    // temporaries around elements of a container that stays alive meanwhile.
    const json::Value& value;
};

void write_diagnostic(DiagnosticWriter& w, const ExtensionValue& e) {
    const json::Value& v = e.value;
    switch (v.kind()) {
        case json::ValueKind::Null: w.word("Null"); return;
        case json::ValueKind::Bool: w.word(*v.as_bool() ? "Bool(true)" : "Bool(false)"); return;
        case json::ValueKind::U64: w.word("Number(" + std::to_string(*v.as_u64()) + ")"); return;
        case json::ValueKind::I64: w.word("Number(" + std::to_string(*v.as_i64()) + ")"); return;
        case json::ValueKind::F64: {
            // The same float text as compact JSON, not the canonical form. Signed and unsigned
            // integers and floats all show as Number(...), so 7 gives Number(7).
            std::string text;
            json::write_f64(*v.as_f64(), text);
            w.word("Number(" + text + ")");
            return;
        }
        case json::ValueKind::String: {
            // Passed to the writer as a field, not joined into the word as numbers are, so how the
            // text is shown stays with the writer.
            auto t = w.tuple("String");
            t.field(*v.as_string());
            t.finish();
            return;
        }
        case json::ValueKind::Array: {
            // The trailing space is part of the word: the list follows it directly, with no tuple
            // around it.
            w.word("Array ");
            auto l = w.list();
            for (const json::Value& element : *v.as_array()) l.entry(ExtensionValue{element});
            l.finish();
            return;
        }
        case json::ValueKind::Object: {
            w.word("Object ");
            auto m = w.map();
            // Members go out in stored order, and a key stored twice appears twice, whereas
            // canonical JSON sorts the keys and keeps the last.
            for (const json::Member& member : v.as_object()->members())
                m.key_value(member.key, ExtensionValue{member.value});
            m.finish();
            return;
        }
    }
}

struct Extensions {
    const PhysicsExtensions& map;
};

// Entries come in the map's own iteration order; each value is wrapped so that the JSON form above
// is used for it.
void write_diagnostic(DiagnosticWriter& w, const Extensions& e) {
    auto m = w.map();
    for (const auto& [name, value] : e.map) m.key_value(name, ExtensionValue{value});
    m.finish();
}

}  // namespace

void write_diagnostic(DiagnosticWriter& w, ColorAccuracy v) {
    // ColorAccuracy has no vocabulary table; its variants are Lc, Nlc, Full.
    static constexpr std::string_view kNames[] = {"Lc", "Nlc", "Full"};
    // The enumerator's number is the index, so the names must stay in the order of the enum: value
    // 1 gives Nlc.
    write_variant_name(w, kNames, static_cast<std::size_t>(v));
}
void write_diagnostic(DiagnosticWriter& w, ParticleRole v) {
    write_variant_name(w, names::kParticleRole.variants, static_cast<std::size_t>(v));
}
void write_diagnostic(DiagnosticWriter& w, ParameterKind v) {
    write_variant_name(w, names::kParameterKind.variants, static_cast<std::size_t>(v));
}
void write_diagnostic(DiagnosticWriter& w, ReductionKind v) {
    write_variant_name(w, names::kReductionKind.variants, static_cast<std::size_t>(v));
}

void write_diagnostic(DiagnosticWriter& w, const Coverage& v) {
    // Names and values are separate lists matched by position, here and in the records below. A
    // field added or moved in one must be added or moved in the other.
    write_record(w, names::kCoverage.type, names::kCoverage.fields, v.helicities, v.color, v.color_kind,
                 v.structural_zero_helicity_count);
}
void write_diagnostic(DiagnosticWriter& w, const ExternalParticle& v) {
    write_record(w, names::kExternalParticle.type, names::kExternalParticle.fields, v.index, v.label, v.particle, v.pdg,
                 v.role, v.momentum_slot, v.momentum_components);
}
void write_diagnostic(DiagnosticWriter& w, const Helicity& v) {
    write_record(w, names::kHelicity.type, names::kHelicity.fields, v.id, v.index, v.values, v.computed,
                 v.structural_zero, v.representative_id, v.coefficient);
}
void write_diagnostic(DiagnosticWriter& w, const LcColorFlow& v) {
    write_record(w, names::kLcColorFlow.type, names::kLcColorFlow.fields, v.id, v.index, v.word, v.computed,
                 v.representative_id, v.coefficient);
}
void write_diagnostic(DiagnosticWriter& w, const ContractedColor& v) {
    write_record(w, names::kContractedColor.type, names::kContractedColor.fields, v.id, v.index, v.description);
}
void write_diagnostic(DiagnosticWriter& w, const ColorComponent& v) {
    // The index of the held alternative picks the name, so the table must follow the order of the
    // variant's types. The visit then writes the held record as the tuple's single field.
    auto t = w.tuple(names::kColorComponent.variants[v.index()]);
    std::visit([&t](const auto& record) { t.field(record); }, v);
    t.finish();
}
void write_diagnostic(DiagnosticWriter& w, const ReductionGroup& v) {
    write_record(w, names::kReductionGroup.type, names::kReductionGroup.fields, v.id, v.representative_helicity_id,
                 v.representative_color_id, v.physical_helicity_ids, v.physical_color_ids);
}
void write_diagnostic(DiagnosticWriter& w, const Reduction& v) {
    write_record(w, names::kReduction.type, names::kReduction.fields, v.kind, v.groups);
}
void write_diagnostic(DiagnosticWriter& w, const ModelParameter& v) {
    // The member is mutable_ because mutable is a C++ keyword; the name shown comes from the field
    // table, not from the member.
    write_record(w, names::kModelParameter.type, names::kModelParameter.fields, v.name, v.kind, v.default_real,
                 v.default_imaginary, v.mutable_);
}
void write_diagnostic(DiagnosticWriter& w, const SelectorCapabilities& v) {
    write_record(w, names::kSelectorCapabilities.type, names::kSelectorCapabilities.fields, v.helicity, v.color_flow,
                 v.contracted_color);
}
void write_diagnostic(DiagnosticWriter& w, const ProcessPhysics& v) {
    // The extensions go last, in their wrapper, which selects the local overload for the whole
    // map. The temporary lives until the call returns, so its reference stays valid throughout.
    write_record(w, names::kProcessPhysics.type, names::kProcessPhysics.fields, v.schema_version, v.kind, v.process_id,
                 v.process, v.color_accuracy, v.coverage, v.external_particles, v.helicities, v.color_components,
                 v.reduction, v.model_parameters, v.selectors, Extensions{v.extensions});
}

}  // namespace corvesta::physics
