/*
 * Connects the parameters a process knows at run time with the parameter slots the prepared
 * kernels read. Plan rows become manifest records, records are grouped by logical name into real
 * and imaginary indices, and load_eager_model_parameters joins these to the kernel pack's stable
 * slots, adding further slots for parameters that couplings reference. The result is a list of
 * bindings, couplings rewritten to prepared slots, and an optional derivation kernel. At
 * evaluation, fill_eager_parameter_values uses the projection table made from those bindings to
 * build the complex parameter vector. Other functions here hold the same records against particle
 * masses and the resolved physics parameters.
 */
#include "core/engine/eager_plan/parameters.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/coupling_rows.hpp"

#include <fmt/format.h>

namespace corvesta::eager_plan {
namespace {

Result<std::string> catalog_string(const EagerPlanV3& plan, std::string_view label, std::uint32_t id) {
    // Ids are positions in the catalogue, so the bound is tested before indexing; the label serves
    // the message alone.
    if (id >= plan.string_catalog.size()) return fail_integrity(fmt::format("{} string {} is absent", label, id));
    return plan.string_catalog[id];
}

// The real and imaginary records of one complex parameter have separate names but share a runtime
// name, so both map to the same logical parameter here. A scalar without a runtime name goes by
// its own name.
std::string_view logical_name(const GenericRuntimeModelParameterManifest& r) {
    return r.runtime_name ? std::string_view(*r.runtime_name) : std::string_view(r.name);
}

// Several texts may share one kind: a component of an external parameter counts as External just
// like a whole one. An unlisted text gives no value, which check_eager_model_parameters reports as
// a compatibility failure.
std::optional<physics::ParameterKind> runtime_kind(std::string_view text) {
    using K = physics::ParameterKind;
    if (text == "normalization") return K::Normalization;
    if (text == "particle_mass") return K::Mass;
    if (text == "particle_width") return K::Width;
    if (text == "coupling_component") return K::Coupling;
    if (text == "external_parameter" || text == "external_parameter_component") return K::External;
    if (text == "derived_parameter_component") return K::Derived;
    return std::nullopt;
}

std::string_view kind_name(physics::ParameterKind kind) {
    static constexpr std::string_view kNames[] = {"Normalization", "Mass", "Width", "Coupling", "External", "Derived"};
    // The enum value is used directly as an array index, so the names must stay in the order of
    // the ParameterKind values, and a new kind needs a new entry.
    return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace

// Resolves a row's factor and string ids through the plan's tables, failing on the first id that
// does not resolve. The PDG code is supplied by the caller, and kNoParameterPdg leaves the record
// without one.
Result<GenericRuntimeModelParameterManifest> runtime_model_parameter_from_row(const EagerPlanParameterRow& row,
                                                                              std::int32_t pdg,
                                                                              const EagerPlanV3& plan) {
    if (row.default_factor_id >= plan.exact_factors.size()) return fail_integrity("parameter default factor is absent");
    const auto& factor = plan.exact_factors[row.default_factor_id];
    // Written as a negated equality so that a NaN imaginary part is refused too; an imaginary part
    // of -0.0 passes.
    if (!std::isfinite(factor.real) || !(factor.imaginary == 0.0))
        return fail_integrity("eager model-parameter default is not finite and real");
    GenericRuntimeModelParameterManifest out;
    out.name = CORVESTA_TRY(catalog_string(plan, "parameter name", row.name_string_id));
    out.kind = CORVESTA_TRY(catalog_string(plan, "parameter kind", row.kind_string_id));
    // Without a runtime name the record stays a scalar, which is how the binding functions below
    // tell the two cases apart.
    if (row.runtime_name_string_id != kEagerAbsentId)
        out.runtime_name = CORVESTA_TRY(catalog_string(plan, "optional parameter", row.runtime_name_string_id));
    const std::optional<ParameterComplexComponent> part = parameter_complex_component(row.complex_component);
    if (!part) return fail_integrity("invalid eager parameter complex component");
    // The binding functions compare against exactly these two strings, so the spelling must match
    // on both sides. None leaves the component unset.
    switch (*part) {
        case ParameterComplexComponent::None: break;
        case ParameterComplexComponent::Real: out.complex_component = "real"; break;
        case ParameterComplexComponent::Imaginary: out.complex_component = "imag"; break;
    }
    if (pdg != kNoParameterPdg) out.pdg = pdg;
    // The row id becomes the runtime parameter index, the position later used to read the
    // parameter's value from the runtime value vector.
    out.parameter_index = row.id;
    out.default_value = factor.real;
    return out;
}

// Scalars are bound at once, while complex parts are collected first and merged after the loop.
// That makes the outcome independent of record order: a real part at index 3 and an imaginary part
// at index 4 give the binding {3, 4} whichever comes first.
Result<EagerParameterBindings> build_eager_parameter_bindings(
    std::span<const GenericRuntimeModelParameterManifest> records) {
    EagerParameterBindings bindings;
    std::map<std::string, std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> complex_parts;
    for (const auto& r : records) {
        if (!r.runtime_name) {
            if (!bindings.emplace(r.name, EagerRuntimeParameterBinding{r.parameter_index, std::nullopt}).second)
                return fail_integrity("duplicate eager scalar parameter");
            continue;
        }
        if (!r.complex_component || (*r.complex_component != "real" && *r.complex_component != "imag"))
            return fail_integrity("complex eager parameter lacks component metadata");
        auto& parts = complex_parts[*r.runtime_name];
        auto& part = *r.complex_component == "real" ? parts.first : parts.second;
        // The part refers into the map entry, so a value already there means that an earlier
        // record supplied the same component.
        if (part) return fail_integrity("duplicate eager complex parameter component");
        part = r.parameter_index;
    }
    for (const auto& [name, parts] : complex_parts) {
        // A real part alone is accepted and leaves the imaginary index empty; an imaginary part
        // alone is refused.
        if (!parts.first) return fail_integrity("complex eager parameter lacks a real slot");
        // The insertion fails when a scalar already holds the logical name, so a scalar and a
        // complex parameter cannot share it.
        if (!bindings.emplace(name, EagerRuntimeParameterBinding{*parts.first, parts.second}).second)
            return fail_integrity("conflicting eager logical parameter");
    }
    return bindings;
}

Result<EagerParameterBindings> build_eager_parameter_components(
    std::span<const GenericRuntimeModelParameterManifest> records) {
    return build_eager_parameter_bindings(records);
}

// Makes the same kind of bindings as build_eager_parameter_bindings, but writes complex parts
// straight into the result and names the parameter in its failures. Conflicts between scalar and
// complex records therefore have to be caught in both orders, as the records arrive.
Result<EagerParameterBindings> bind_eager_runtime_parameters(
    std::span<const GenericRuntimeModelParameterManifest> records) {
    EagerParameterBindings bindings;
    // Logical names filled from "real"/"imag" records, and which parts they have.
    std::map<std::string, std::pair<bool, bool>, std::less<>> complex_parts;
    for (const auto& r : records) {
        if (!r.runtime_name) {
            // Tested before the insertion, so that a scalar arriving after a complex record of the
            // same name is reported as a conflict and not as a duplicate.
            if (complex_parts.contains(r.name))
                return fail_integrity(
                    fmt::format("eager runtime parameter {} has conflicting scalar and complex records", r.name));
            if (!bindings.emplace(r.name, EagerRuntimeParameterBinding{r.parameter_index, std::nullopt}).second)
                return fail_integrity(fmt::format("eager runtime parameter {} is duplicated", r.name));
            continue;
        }
        const std::string& name = *r.runtime_name;
        const bool real = r.complex_component && *r.complex_component == "real";
        // A record with a runtime name but no component fails here as well and is shown as "none".
        if (!real && !(r.complex_component && *r.complex_component == "imag"))
            return fail_integrity(fmt::format("eager runtime parameter {} has invalid component {}", name,
                                              r.complex_component ? *r.complex_component : std::string("none")));
        const auto [parts, first] = complex_parts.try_emplace(name, false, false);
        // On the first complex record for a name, an existing binding can only have come from a
        // scalar. On later ones the binding was made by the other component, so the test must not
        // run again.
        if (first && bindings.contains(name))
            return fail_integrity(
                fmt::format("eager runtime parameter {} has conflicting scalar and complex records", name));
        bool& seen = real ? parts->second.first : parts->second.second;
        if (seen) return fail_integrity(fmt::format("eager runtime parameter {} repeats a complex component", name));
        seen = true;
        // The first component creates the entry and the second completes it. If the imaginary
        // record comes first, the real index holds a placeholder until its own record arrives; the
        // closing loop refuses names for which it never did.
        auto& binding = bindings[name];
        if (real) binding.real = r.parameter_index;
        else binding.imaginary = r.parameter_index;
    }
    for (const auto& [name, parts] : complex_parts)
        if (!parts.first)
            return fail_integrity(fmt::format("eager complex runtime parameter {} lacks a real component", name));
    return bindings;
}

Result<std::optional<PreparedDerivationBinding>> select_prepared_derivation_kernel(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels,
    std::span<const GenericRuntimeModelParameterManifest> records, const EagerParameterBindings& runtime) {
    const kernel_pack::PreparedKernelManifest* kernel = nullptr;
    for (const auto& k : pack_kernels) {
        if (k.contract_kind != "model-parameter") continue;
        // This runs before the test for derived records, so a second derivation kernel is refused
        // even when the schema derives nothing.
        if (kernel != nullptr) return fail_integrity("prepared kernel pack contains multiple model-parameter kernels");
        kernel = &k;
    }
    const bool derived = std::any_of(records.begin(), records.end(), [](const GenericRuntimeModelParameterManifest& r) {
        return r.kind == "derived_parameter_component";
    });
    if (kernel == nullptr && derived)
        return fail_integrity(
            "eager runtime schema contains derived parameters but its prepared pack has no derivation kernel");
    // A schema that derives nothing leaves the pack's derivation kernel
    // inactive, as the slot layout does: its inputs need not be in the schema.
    if (kernel == nullptr || !derived) return std::optional<PreparedDerivationBinding>{};
    PreparedDerivationBinding out;
    out.kernel_id = kernel->kernel_id;
    for (std::size_t i = 0; i < kernel->input_contracts.size(); ++i) {
        const auto& input = kernel->input_contracts[i];
        if (!input.model_parameter_name) return fail_integrity("prepared derivation input lacks its parameter name");
        const auto binding = runtime.find(*input.model_parameter_name);
        if (binding == runtime.end())
            return fail_integrity(fmt::format("prepared derivation input {} is absent from the runtime schema",
                                              *input.model_parameter_name));
        // A derivation input takes a single runtime index, so a binding with an imaginary index
        // cannot be represented.
        if (binding->second.imaginary)
            return fail_integrity(fmt::format(
                "prepared derivation input {} is complex, but runtime schema v3 derivation inputs are scalar",
                *input.model_parameter_name));
        // Pairs the input's position in the kernel's contract with the runtime index its value is
        // read from.
        out.inputs.push_back({i, binding->second.real});
    }
    // Maps each parameter the kernel outputs to its position in the output layout, so the records
    // can be matched by name whatever order the kernel writes in.
    std::map<std::string, std::uint64_t, std::less<>> produced;
    for (std::size_t k = 0; k < kernel->output_layout.size(); ++k) {
        const DerivationOutput o = CORVESTA_TRY(derivation_output_parameter(kernel->output_layout[k], k));
        produced.emplace(o.parameter, o.position);
    }
    for (const auto& r : records) {
        if (r.kind != "derived_parameter_component") continue;
        const std::string& logical = r.runtime_name ? *r.runtime_name : r.name;
        // Two names are checked: the logical name must have a binding, while the kernel output is
        // looked up by the record's own name. The real and imaginary components of one derived
        // parameter thus need separate outputs.
        if (!runtime.contains(logical))
            return fail_integrity(fmt::format("derived runtime parameter {} has no logical slots", logical));
        const auto output = produced.find(r.name);
        if (output == produced.end())
            return fail_integrity(
                fmt::format("prepared derivation kernel does not output runtime parameter {}", r.name));
        // Outputs follow record order, each pairing a layout position with the runtime index it
        // fills. Layout entries that no derived record asks for are ignored.
        out.outputs.push_back({output->second, r.parameter_index});
    }
    return std::optional<PreparedDerivationBinding>(std::move(out));
}

Result<ParticleMassMaps> collect_particle_masses(std::span<const GenericRuntimeModelParameterManifest> records) {
    ParticleMassMaps maps;
    for (const auto& r : records) {
        if (r.kind != "particle_mass") continue;
        if (!r.pdg) return fail_integrity("particle-mass parameter lacks a retained PDG");
        // The tests run left to right and stop at the first that fails. Each accepted code enters
        // both maps, so masses and parameter_names keep the same keys.
        if (r.default_value < 0.0 || !maps.masses.emplace(*r.pdg, r.default_value).second ||
            !maps.parameter_names.emplace(*r.pdg, r.name).second)
            return fail_integrity("invalid or duplicate particle-mass parameter");
    }
    return maps;
}

// Adds a massive source's mass to the maps under its particle and antiparticle codes, or checks it
// against what is already there. The values are indexed by runtime parameter index. On failure, an
// entry inserted for the first code stays in the maps.
Status check_eager_source_mass_binding(const SourceMassFacts& source, const EagerParameterBindings& bindings,
                                       std::span<const double> values, ParticleMassMaps& maps) {
    // A source without a mass parameter leaves the maps as they are.
    if (!source.mass_parameter) return {};
    const auto it = bindings.find(*source.mass_parameter);
    if (it == bindings.end())
        return fail_integrity(
            fmt::format("massive eager source references unbound mass parameter {}", *source.mass_parameter));
    const auto& binding = it->second;
    // NaN compares unequal to zero, so a NaN imaginary part is refused.
    if (binding.imaginary && *binding.imaginary < values.size() && !(values[*binding.imaginary] == 0.0))
        return fail_integrity("eager source mass parameter has a nonzero imaginary component");
    if (binding.real >= values.size()) return fail_integrity("eager source mass parameter slot is absent");
    const double mass = values[binding.real];
    if (!std::isfinite(mass) || mass < 0.0) return fail_integrity("eager source mass parameter is invalid");
    // For a particle that is its own antiparticle both codes are equal; the second pass then finds
    // the entry of the first and agrees with it.
    for (const std::int32_t code : {source.particle, source.antiparticle}) {
        const auto [m, inserted] = maps.masses.emplace(code, mass);
        // Masses are compared bit for bit, without a tolerance, so even 0.0 and -0.0 count as a
        // conflict.
        if (!inserted && std::bit_cast<std::uint64_t>(m->second) != std::bit_cast<std::uint64_t>(mass))
            return fail_integrity("eager source has conflicting mass bindings");
        const auto [n, named] = maps.parameter_names.emplace(code, *source.mass_parameter);
        // An equal mass is not enough: the code must also be tied to the same parameter name.
        if (!named && n->second != *source.mass_parameter)
            return fail_integrity("eager source has conflicting mass bindings");
    }
    return {};
}

// Folds the records into one entry per logical name and compares kind and default bits with the
// resolved physics. Equal counts followed by a lookup of each physics name make the match one to
// one, provided the physics names are distinct.
Status check_eager_model_parameters(std::span<const GenericRuntimeModelParameterManifest> records,
                                    std::span<const physics::ModelParameter> physics) {
    // The defaults are held as bit patterns, so that the comparison is exact and the failure
    // message can print them in hex.
    struct Entry {
        physics::ParameterKind kind;
        std::uint64_t real = 0, imaginary = 0;
    };
    std::map<std::string, Entry, std::less<>> entries;
    for (const auto& r : records) {
        const auto kind = runtime_kind(r.kind);
        if (!kind) return fail_compatibility(fmt::format("unsupported eager model-parameter kind {}", r.kind));
        // Zero bits stand for +0.0, so a parameter without an imaginary record matches a physics
        // default whose imaginary part is +0.0, but not -0.0.
        auto [it, inserted] = entries.try_emplace(std::string(logical_name(r)), Entry{*kind, 0, 0});
        if (!inserted && it->second.kind != *kind)
            return fail_integrity("eager logical parameter has inconsistent kinds");
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(r.default_value);
        (r.complex_component && *r.complex_component == "imag" ? it->second.imaginary : it->second.real) = bits;
    }
    if (entries.size() != physics.size())
        return fail_integrity("eager runtime and resolved physics parameter counts disagree");
    for (const auto& p : physics) {
        const auto it = entries.find(p.name);
        if (it == entries.end()) return fail_integrity("resolved physics parameter is absent from eager runtime");
        const Entry& e = it->second;
        const std::uint64_t real = std::bit_cast<std::uint64_t>(p.default_real);
        const std::uint64_t imaginary = std::bit_cast<std::uint64_t>(p.default_imaginary);
        // Comparing bits and not doubles tells 0.0 from -0.0 and lets identical NaN patterns
        // agree.
        if (e.kind != p.kind || e.real != real || e.imaginary != imaginary)
            return fail_integrity(fmt::format(
                "eager runtime parameter {} disagrees with resolved physics: runtime kind={} defaults=({:#018x},{:#018x}), "
                "physics kind={} defaults=({:#018x},{:#018x})",
                p.name, kind_name(e.kind), e.real, e.imaginary, kind_name(p.kind), real, imaginary));
    }
    return {};
}

namespace {

// The plan's couplings through the 24-byte row codec, as the lane stores
// them; its refusals of a row are the lane's.
Result<std::vector<EagerCoupling>> coupling_rows_through_codec(const EagerPlanV3& plan) {
    std::vector<EagerCoupling> constants;
    constants.reserve(plan.couplings.size());
    for (const auto& row : plan.couplings) {
        // The constant is resolved from the factor table here because an encoded row carries the
        // number itself and not its factor id.
        if (row.constant_factor_id >= plan.exact_factors.size())
            return fail_integrity("eager coupling constant factor is absent");
        const auto& f = plan.exact_factors[row.constant_factor_id];
        if (!std::isfinite(f.real) || !std::isfinite(f.imaginary))
            return fail_integrity("eager coupling constant factor is not finite");
        constants.push_back({f.real, f.imaginary, row.real_parameter_id, row.imaginary_parameter_id});
    }
    const auto encoded = CORVESTA_TRY(eager_v3::encode_eager_coupling_table(constants));
    return eager_v3::decode_eager_coupling_table(encoded);
}

// The stable index of each model parameter the pack's kernels take, one
// index a name and one name an index.
Result<std::map<std::string, std::uint32_t>> prepared_parameter_slots(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels) {
    // Two maps are needed to hold the relation one to one. If "a" has index 2, then "a" with index
    // 3 fails on the first map and "b" with index 2 fails on the second, while a repeat of "a"
    // with 2 passes.
    std::map<std::string, std::uint32_t> slot_of;
    std::map<std::uint32_t, std::string> name_of;
    for (const auto& kernel : pack_kernels)
        for (const auto& input : kernel.input_contracts) {
            // All kernels in the pack are scanned, active or not; load_eager_model_parameters
            // later drops the names that no active kernel uses.
            if (input.role != "model-parameter") continue;
            if (!input.model_parameter_name) return fail_integrity("prepared model-parameter input lacks its name");
            if (!input.model_parameter_index)
                return fail_integrity("prepared model-parameter input lacks its stable index");
            const auto [s, new_name] = slot_of.emplace(*input.model_parameter_name, *input.model_parameter_index);
            if (!new_name && s->second != *input.model_parameter_index)
                return fail_integrity(
                    fmt::format("prepared parameter {} has conflicting stable indices", *input.model_parameter_name));
            const auto [n, new_slot] = name_of.emplace(*input.model_parameter_index, *input.model_parameter_name);
            if (!new_slot && n->second != *input.model_parameter_name)
                return fail_integrity(
                    fmt::format("prepared parameter index {} names multiple parameters", *input.model_parameter_index));
        }
    return slot_of;
}

// The model parameters the active kernels take (every derivation kernel's
// too when the runtime derives parameters); each active kernel must be in
// the pack.
Result<std::set<std::string>> used_prepared_parameters(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels, const std::set<std::uint32_t>& active,
    bool derived) {
    // The names are dereferenced below without a test, so prepared_parameter_slots must have
    // succeeded on the same kernels first; it refuses a model-parameter input that has no name.
    std::set<std::string> used;
    std::set<std::uint32_t> present;
    for (const auto& kernel : pack_kernels) {
        // Recorded before the activity test, so that the closing loop can tell an id missing from
        // the pack from a kernel that was skipped.
        present.insert(kernel.kernel_id);
        const bool is_active =
            active.contains(kernel.kernel_id) || (derived && kernel.contract_kind == "model-parameter");
        if (!is_active) continue;
        for (const auto& input : kernel.input_contracts)
            if (input.role == "model-parameter") used.insert(*input.model_parameter_name);
    }
    for (const std::uint32_t id : active)
        if (!present.contains(id))
            return fail_integrity(
                fmt::format("active prepared kernel {} is absent from the authenticated kernel pack", id));
    return used;
}

// Gives each runtime parameter the couplings reference a prepared slot from
// `base` on, in first use, binds it and points the rows at it; returns the
// number of such slots.
Result<std::uint64_t> bind_synthetic_coupling_slots(std::vector<EagerCoupling>& projected_rows,
                                                    std::size_t runtime_count, std::uint64_t base,
                                                    std::vector<PreparedParameterBinding>& bindings) {
    std::map<std::uint64_t, std::uint64_t> synthetic;  // runtime index -> prepared slot
    for (auto& projected : projected_rows) {
        // Pointers to both fields let one loop rewrite the real and the imaginary reference in
        // place.
        for (std::uint32_t* reference : {&projected.real_parameter, &projected.imag_parameter}) {
            if (*reference == kEagerAbsentId) continue;
            // The reference is still a runtime index here and is bounded by the number of records;
            // after the rewrite below it is a prepared slot.
            if (*reference >= runtime_count)
                return fail_integrity(fmt::format("eager coupling references runtime parameter {}, but only {} exist",
                                                  *reference, runtime_count));
            auto it = synthetic.find(*reference);
            if (it == synthetic.end()) {
                // The map's size before the insertion is the offset of the new slot. With base 5,
                // references to runtime parameters 7, 3 and 7 get slots 5, 6 and 5, and the
                // function returns 2.
                const auto slot = checked_add<std::uint64_t>(base, synthetic.size());
                if (!slot) return fail_artifact("eager synthetic coupling parameters overflow");
                it = synthetic.emplace(*reference, *slot).first;
                // Each reference names one real-valued runtime parameter, even a coupling's
                // imaginary one, so the slot has no imaginary source of its own.
                bindings.push_back({*slot, *reference, std::nullopt});
            }
            *reference = CORVESTA_TRY(narrow_u32_or(
                it->second, [] { return CorvestaError::artifact("eager synthetic coupling parameter exceeds u32"); }));
        }
    }
    return synthetic.size();
}

}  // namespace

// The steps depend on each other: the slots are proven consistent before their names are used, the
// kernel slots fix the base, and only then can coupling slots be placed above them. The bindings,
// the count and the projected couplings returned together all refer to this one slot numbering.
Result<PreparedModelParameters> load_eager_model_parameters(
    std::span<const kernel_pack::PreparedKernelManifest> pack_kernels, std::span<const std::uint32_t> active_kernel_ids,
    const EagerPlanV3& plan, std::span<const GenericRuntimeModelParameterManifest> records) {
    const std::vector<EagerCoupling> rows = CORVESTA_TRY(coupling_rows_through_codec(plan));
    const std::set<std::uint32_t> active(active_kernel_ids.begin(), active_kernel_ids.end());
    const EagerParameterBindings runtime = CORVESTA_TRY(bind_eager_runtime_parameters(records));
    const bool derived = std::any_of(records.begin(), records.end(), [](const GenericRuntimeModelParameterManifest& r) {
        return r.kind == "derived_parameter_component";
    });
    const std::map<std::string, std::uint32_t> slot_of = CORVESTA_TRY(prepared_parameter_slots(pack_kernels));
    const std::set<std::string> used = CORVESTA_TRY(used_prepared_parameters(pack_kernels, active, derived));
    PreparedModelParameters out;
    std::uint64_t base = 0;
    for (const auto& [name, slot] : slot_of) {
        // A parameter used by no active kernel needs no binding, so it may be missing from the
        // process's runtime schema.
        if (!used.contains(name)) continue;
        const auto binding = runtime.find(name);
        if (binding == runtime.end())
            return fail_integrity(fmt::format("prepared parameter {} is absent from the process runtime schema", name));
        out.bindings.push_back({slot, binding->second.real, binding->second.imaginary});
        // The base is one above the highest used slot and not the number of slots, because the
        // pack's indices may have gaps. Used slots 0 and 4 give base 5. The addition is done in 64
        // bits so that the largest 32-bit slot does not wrap to zero.
        base = std::max<std::uint64_t>(base, std::uint64_t{slot} + 1);
    }
    std::vector<EagerCoupling> projected_rows = rows;
    const std::uint64_t synthetic =
        CORVESTA_TRY(bind_synthetic_coupling_slots(projected_rows, records.size(), base, out.bindings));
    const auto prepared = checked_add<std::uint64_t>(base, synthetic);
    if (!prepared) return fail_artifact("eager prepared parameter count overflows");
    // The count spans gaps as well as bound slots: base 5 with 2 coupling slots gives 7, even if
    // slots 1 to 3 have no binding.
    out.prepared_parameter_count = *prepared;
    // There are no ties to settle: kernel slots are unique by name, and the coupling slots all lie
    // above them.
    std::sort(out.bindings.begin(), out.bindings.end(),
              [](const PreparedParameterBinding& a, const PreparedParameterBinding& b) { return a.slot < b.slot; });
    out.derivation = CORVESTA_TRY(select_prepared_derivation_kernel(pack_kernels, records, runtime));
    // The rewritten rows take the same codec trip as the plan's own rows, so the new references
    // meet the same row checks.
    const auto projected = CORVESTA_TRY(
        eager_v3::decode_eager_coupling_table(CORVESTA_TRY(eager_v3::encode_eager_coupling_table(projected_rows))));
    // The loop below pairs rows by position, so both lists must have the same length.
    if (projected.size() != plan.couplings.size()) return fail_integrity("projected eager coupling count changed");
    out.projected_couplings.reserve(projected.size());
    // The id and the constant factor come from the plan unchanged; the parameter references alone
    // are replaced by prepared slots.
    for (std::size_t k = 0; k < projected.size(); ++k)
        out.projected_couplings.push_back({plan.couplings[k].id, projected[k].real_parameter,
                                           projected[k].imag_parameter, plan.couplings[k].constant_factor_id});
    return out;
}

// Strips the fixed prefix and keeps the position the caller passes: "model-parameter:mt" at
// position 3 gives the parameter "mt" and position 3. An entry with another prefix is refused.
Result<DerivationOutput> derivation_output_parameter(std::string_view entry, std::uint64_t position) {
    constexpr std::string_view kPrefix = "model-parameter:";
    if (entry.size() < 16 || !entry.starts_with(kPrefix))
        return fail_integrity(fmt::format("prepared derivation output layout {} is invalid", entry));
    return DerivationOutput{std::string(entry.substr(kPrefix.size())), position};
}

EagerParameterProjectionTable eager_parameter_projections(const PreparedModelParameters& prepared) {
    EagerParameterProjectionTable table;
    table.parameter_count = prepared.prepared_parameter_count;
    // The field order differs from that of a binding: the two runtime indices come first and the
    // prepared slot last.
    for (const auto& b : prepared.bindings) table.projections.push_back({b.real, b.imaginary, b.slot});
    return table;
}

Status fill_eager_parameter_values(const EagerParameterProjectionTable& table, std::span<const double> values,
                                   std::vector<std::complex<double>>& output) {
    // Zeroing the whole vector first clears values from an earlier call and leaves slots without a
    // projection at zero. After a failure the vector may be partly filled.
    output.assign(table.parameter_count, {0.0, 0.0});
    for (const auto& p : table.projections) {
        if (p.real_slot >= values.size()) return fail_integrity("eager parameter projection has an invalid real slot");
        // Without an imaginary source the parameter is real and keeps this zero.
        double im = 0.0;
        if (p.imaginary_slot) {
            if (*p.imaginary_slot >= values.size())
                return fail_integrity("eager parameter projection has an invalid imaginary slot");
            im = values[*p.imaginary_slot];
        }
        // The table comes from the load; an index beyond the vector would
        // write past it, so it is refused rather than trusted.
        if (p.parameter_index >= output.size())
            return fail_integrity("eager parameter projection has an invalid parameter index");
        // Reads by runtime index and writes by prepared slot: real slot 3, imaginary slot 4 and
        // parameter index 0 put values[3] + i values[4] into output[0].
        output[p.parameter_index] = {values[p.real_slot], im};
    }
    return {};
}

}  // namespace corvesta::eager_plan
