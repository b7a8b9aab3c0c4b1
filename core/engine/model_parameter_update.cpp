/*
 * Changes model parameters of a loaded runtime so that either the whole tree of nested runtimes
 * takes the update or none of it does. Single values and JSON files both end in
 * set_model_parameters, which checks the names against the process physics. The update is then
 * applied node by node, parent before children, each node recomputing its values, particle masses
 * and normalization factor. A snapshot of the tree taken beforehand is written back when a node
 * reports an error.
 */
#include "core/engine/model_parameter_update.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/foundations/whole_file.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/physics/number_text.hpp"

namespace corvesta::engine {
namespace {

// 4π and 8π, the multipliers of alpha_s and alpha_ew before they are raised to their powers: an
// alpha_s of 0.118 enters the factor as about 1.4828.
constexpr double kFourPi = 12.566370614359172;
constexpr double kEightPi = 25.132741228718345;

// The runtime name wins over the plain name when there is one. The view points into `p`, so it
// must not outlive the parameter.
std::string_view effective_name(const RuntimeModelParameter& p) {
    return p.runtime_name ? std::string_view(*p.runtime_name) : std::string_view(p.name);
}

// Gives nullopt alike for no slot table, no entry under `name` and a slot past the end of `values`
// (slot 5 of 5 values), so callers need to handle just one kind of absence.
std::optional<double> normalization_slot_value(const NativeRuntime& node, std::string_view name,
                                               std::span<const double> values) {
    if (!node.model().normalization_slots) return std::nullopt;
    const auto it = node.model().normalization_slots->find(std::string(name));
    if (it == node.model().normalization_slots->end() || it->second >= values.size()) return std::nullopt;
    return values[it->second];
}

// The coupling slot whose absence keeps the node's normalization factor as
// it was, for an update of the coupling `name`; nullopt when the update can
// reach the factor (or `name` is no coupling with a non-zero power). A
// factor that stays would make a successful update of either coupling change
// nothing, so such an update is refused rather than reported as applied.
std::optional<std::string_view> normalization_slot_missing_for(const NativeRuntime& node, std::string_view name,
                                                               std::span<const double> values) {
    std::int32_t power = 0;
    if (name == kAlphaSNormalization) power = node.normalization().qcd_coupling_power;
    else if (name == kAlphaEwNormalization) power = node.normalization().electroweak_coupling_power;
    if (power == 0) return std::nullopt;
    const std::pair<std::string_view, std::int32_t> couplings[] = {
        {kAlphaSNormalization, node.normalization().qcd_coupling_power},
        {kAlphaEwNormalization, node.normalization().electroweak_coupling_power}};
    // Both couplings are checked, not just the updated one, since recomputed_normalization_factor
    // keeps the old factor as a whole if either is unavailable. With both powers 2 and a slot for
    // alpha_s only, an update of alpha_s returns the name of alpha_ew.
    for (const auto& [coupling, coupling_power] : couplings)
        if (coupling_power != 0 && !normalization_slot_value(node, coupling, values)) return coupling;
    return std::nullopt;
}

// Massless means exactly zero; the smallest non-zero mass is already massive.
std::string_view mass_class(double mass) { return mass == 0.0 ? "massless" : "massive"; }

}  // namespace

// Square-and-multiply over the bits of |n|, with the inverse taken at the end for a negative n.
// For n = 5 (binary 101) the result takes x, skips x^2 and takes x^4, giving x^5. For n = 0 the
// loop does not run and the result is 1, whatever x is.
double power_by_squaring(double x, std::int32_t n) noexcept {
    // Widened first, because the lowest int32 value has no positive counterpart in 32 bits and
    // could not be negated.
    std::int64_t e = n;
    const bool negative = e < 0;
    if (negative) e = -e;
    double result = 1.0;
    double base = x;
    while (e > 0) {
        if (e & 1) result *= base;
        base *= base;
        e >>= 1;
    }
    return negative ? 1.0 / result : result;
}

// Computes the factor from `values` without changing the node. When a coupling that is needed has
// no usable slot, it returns the stored factor unchanged, which is the case
// normalization_slot_missing_for refuses beforehand. Example: color factor 2, average factor 4,
// identical factor 1, powers 2 and 0 and alpha_s 0.118 give 2 * 1.4828^2 / 4, about 1.10.
double recomputed_normalization_factor(const NativeRuntime& node, std::span<const double> values) {
    const double denominator = node.normalization().average_factor * node.normalization().identical_factor;
    const std::int32_t qcd = node.normalization().qcd_coupling_power;
    const std::int32_t ew = node.normalization().electroweak_coupling_power;
    // Both powers 0: the couplings live in the kernels or the global factor,
    // which the load applied and an update must keep.
    if (qcd == 0 && ew == 0)
        return node.normalization().global_coupling_factor * node.normalization().color_factor / denominator;
    if (!node.model().normalization_slots) return node.normalization().factor;
    double x = 1.0;
    if (qcd != 0) {
        const auto alpha_s = normalization_slot_value(node, kAlphaSNormalization, values);
        if (!alpha_s) return node.normalization().factor;
        x = power_by_squaring(kFourPi * *alpha_s, qcd);
    }
    // From here on the global coupling factor no longer enters; it counts only in the case above
    // where both powers are 0.
    if (ew == 0) return node.normalization().color_factor * x / denominator;
    const auto alpha_ew = normalization_slot_value(node, kAlphaEwNormalization, values);
    if (!alpha_ew) return node.normalization().factor;
    return node.normalization().color_factor * x * power_by_squaring(kEightPi * *alpha_ew, ew) / denominator;
}

// Copies the three things an update writes, for this node and recursively for its children. A new
// field written by the update has to be added here and in the restore, or a failed update would
// leave it changed.
ModelParameterSnapshot snapshot_model_parameter_state(const NativeRuntime& node) {
    ModelParameterSnapshot s;
    s.values = node.model().values;
    s.particle_masses = node.model().particle_masses;
    s.normalization_factor = node.normalization().factor;
    if (node.nested().single)
        s.nested = std::make_unique<ModelParameterSnapshot>(snapshot_model_parameter_state(*node.nested().single));
    // A null child still gets an empty snapshot, so that positions agree: for children A, null, C
    // the snapshot of C is at index 2, where the restore looks for it. The map needs no such
    // filler, since it is matched by key.
    for (const auto& child : node.nested().list)
        s.nested_list.push_back(child ? snapshot_model_parameter_state(*child) : ModelParameterSnapshot{});
    for (const auto& [key, child] : node.nested().map)
        if (child) s.nested_map.emplace(key, snapshot_model_parameter_state(*child));
    return s;
}

// Writes back the stored factor instead of recomputing it, so the node returns to exactly its
// earlier number. Children are paired by position or key, and a child without a counterpart is
// left alone.
void restore_model_parameter_state(NativeRuntime& node, const ModelParameterSnapshot& s) {
    const NativeRuntimeStateWriter state(node);
    state.model_values() = s.values;
    state.particle_masses() = s.particle_masses;
    state.normalization_factor() = s.normalization_factor;
    if (node.nested().single && s.nested) restore_model_parameter_state(*node.nested().single, *s.nested);
    for (std::size_t i = 0; i < node.nested().list.size() && i < s.nested_list.size(); ++i)
        if (node.nested().list[i]) restore_model_parameter_state(*node.nested().list[i], s.nested_list[i]);
    for (auto& [key, child] : node.nested().map) {
        const auto it = s.nested_map.find(key);
        if (child && it != s.nested_map.end()) restore_model_parameter_state(*child, it->second);
    }
}

// Checks the update against this node on working copies, writes the node, then goes on to the
// children. A child that fails leaves its parent already changed, so call this through
// apply_model_parameter_overrides, which can undo that. The same update goes to each child, so a
// name that one of them does not bind fails the whole update.
Status apply_model_parameter_overrides_to_node(NativeRuntime& node, const ModelParameterUpdate& update) {
    using physics::plain_shortest_text;
    std::vector<double> values = node.model().values;
    const std::uint64_t length = values.size();
    for (const auto& [name, value] : update) {
        const auto [re, im] = value;
        // Looked up before the bindings, so that a derived parameter is reported as immutable even
        // when it has no binding.
        for (const auto& p : node.model().parameters)
            if (p.kind == "derived_parameter_component" && effective_name(p) == name)
                return fail_model_parameter(fmt::format("derived model parameter {} is immutable", name));
        const auto binding = node.model().bindings.find(name);
        if (binding == node.model().bindings.end())
            return fail_model_parameter(fmt::format("model-parameter override {} is not used by process {}", name,
                                                    node.identity().representative_process));
        // The imaginary part must be finite even for a real parameter, where the test further down
        // would accept only zero.
        if (binding->second.real_slot >= length || !std::isfinite(re) || !std::isfinite(im))
            return fail_model_parameter(fmt::format("model-parameter override {} has invalid value [{}, {}]", name,
                                                    plain_shortest_text(re), plain_shortest_text(im)));
        if (const auto missing = normalization_slot_missing_for(node, name, values))
            return fail_model_parameter(
                fmt::format("model-parameter override {} cannot change the normalization of process {}, which has no "
                            "normalization slot for {}",
                            name, node.identity().representative_process, *missing));
        values[binding->second.real_slot] = re;
        if (binding->second.complex) {
            if (binding->second.imaginary_slot >= length)
                return fail_model_parameter(
                    fmt::format("model-parameter override {} has an invalid imaginary slot", name));
            values[binding->second.imaginary_slot] = im;
        } else if (im != 0.0) {
            return fail_model_parameter(
                fmt::format("real model parameter {} cannot receive a nonzero imaginary component", name));
        }
    }
    // Runs once, after all overrides are in the working copy and before masses are picked from it,
    // so that it sees the parameters together and not a half-applied set.
    if (node.model().evaluator) CORVESTA_TRY(node.model().evaluator(values));

    // Starts from the present masses, so particles that no parameter describes keep theirs. The
    // bindings in the second loop come later and therefore win when both name the same particle.
    std::map<std::int32_t, double> masses = node.model().particle_masses;
    for (const auto& p : node.model().parameters)
        if (p.kind == "particle_mass" && p.pdg && p.parameter_index < length)
            masses[*p.pdg] = values[p.parameter_index];
    for (const auto& [name, pdg] : node.model().mass_parameter_pdgs) {
        const auto binding = node.model().bindings.find(name);
        if (binding != node.model().bindings.end() && binding->second.real_slot < length)
            masses[pdg] = values[binding->second.real_slot];
    }
    // A mass may move but not cross zero: 173 to 172 passes, 0 to 4.7 or 4.7 to 0 is refused. This
    // has to come before the writes below, which would overwrite the old masses it compares with.
    for (const auto& [pdg, old_mass] : node.model().particle_masses) {
        const auto it = masses.find(pdg);
        if (it == masses.end()) continue;
        if ((old_mass == 0.0) != (it->second == 0.0))
            return fail_model_parameter(fmt::format(
                "model-parameter update changes particle {} from a {} to a {} mass class; regenerate the process "
                "artifact for that mass class",
                pdg, mass_class(old_mass), mass_class(it->second)));
    }
    const NativeRuntimeStateWriter state(node);
    state.model_values() = std::move(values);
    state.particle_masses() = std::move(masses);
    // Must follow the write of the values: `values` has been moved from, so the factor is computed
    // from the node's new ones.
    state.normalization_factor() = recomputed_normalization_factor(node, node.model().values);

    if (node.nested().single) CORVESTA_TRY(apply_model_parameter_overrides_to_node(*node.nested().single, update));
    for (auto& child : node.nested().list)
        if (child) CORVESTA_TRY(apply_model_parameter_overrides_to_node(*child, update));
    for (auto& [key, child] : node.nested().map)
        if (child) CORVESTA_TRY(apply_model_parameter_overrides_to_node(*child, update));
    return {};
}

// The snapshot is taken before the first write and covers the nested runtimes, since an error can
// come from a child after its parent and siblings were changed.
Status apply_model_parameter_overrides(NativeRuntime& runtime, const ModelParameterUpdate& update) {
    const ModelParameterSnapshot snapshot = snapshot_model_parameter_state(runtime);
    auto applied = apply_model_parameter_overrides_to_node(runtime, update);
    if (!applied) restore_model_parameter_state(runtime, snapshot);
    return applied;
}

Status set_model_parameters(NativeRuntime& runtime, const ModelParameterUpdate& update) {
    if (runtime.lane() == ExecutionLane::OnTheFly) {
        // The lane's bindings resolve every projected name, so a name its
        // metadata declares immutable would be accepted and change nothing.
        const auto physics = CORVESTA_TRY(runtime.process_physics());
        for (const auto& [name, value] : update)
            for (const auto& p : physics->model_parameters)
                if (p.name == name && !p.mutable_)
                    return fail_model_parameter(fmt::format("model parameter {} is derived or immutable", name));
    } else {
        // Unlike the on-the-fly lane, this one also refuses a name the process does not declare.
        // All names are checked before anything is applied, so one bad name stops the update with
        // the runtime untouched.
        const auto physics = CORVESTA_TRY(runtime.process_physics());
        for (const auto& [name, value] : update) {
            const physics::ModelParameter* declared = nullptr;
            for (const auto& p : physics->model_parameters)
                if (p.name == name) {
                    declared = &p;
                    break;
                }
            if (!declared)
                return fail_model_parameter(
                    fmt::format("model parameter {} is not declared by process {}", name, runtime.identity().process));
            if (!declared->mutable_)
                return fail_model_parameter(fmt::format("model parameter {} is derived or immutable", name));
        }
    }
    // Only the message is carried on, so errors from the evaluator or a nested node reach the
    // caller as model-parameter errors too.
    auto applied = apply_model_parameter_overrides(runtime, update);
    if (!applied) return fail_model_parameter(std::move(applied.error().message));
    return {};
}

Status set_model_parameter(NativeRuntime& runtime, const std::string& name, double real, double imaginary) {
    return set_model_parameters(runtime, ModelParameterUpdate{{name, {real, imaginary}}});
}

// Collects the whole file into one update before touching the runtime, so a bad entry anywhere
// changes nothing. A number stands for a real value and a pair for a complex one: `{"a": 0.118,
// "b": [1.5, -0.2]}` becomes (0.118, 0) and (1.5, -0.2).
Status read_model_parameter_json(NativeRuntime& runtime, const std::filesystem::path& path) {
    const std::string shown = path.string();
    const auto bytes = read_whole_file(path);
    if (!bytes)
        return fail_model_parameter(
            fmt::format("could not read model-parameter JSON {}: {}", shown, bytes.error().message));
    const std::string text(bytes->begin(), bytes->end());
    auto parsed = json::parse_value(text);
    if (!parsed)
        return fail_model_parameter(
            fmt::format("could not parse model-parameter JSON {}: {}", shown, parsed.error().message));
    const json::Object* object = parsed->as_object();
    if (!object) return fail_model_parameter(fmt::format("model-parameter JSON {} must contain an object", shown));
    ModelParameterUpdate update;
    // The parsed object is in ascending byte order of its keys.
    for (const auto& member : object->members()) {
        const std::string& name = member.key;
        double re = 0.0;
        double im = 0.0;
        if (member.value.is_number()) {
            (void)member.value.to_f64(re);
        } else if (const json::Array* parts = member.value.as_array()) {
            if (parts->size() != 2)
                return fail_model_parameter(
                    fmt::format("model-parameter JSON entry {} must have exactly two components", name));
            if (!(*parts)[0].to_f64(re))
                return fail_model_parameter(
                    fmt::format("model-parameter JSON entry {} has a non-numeric real component", name));
            if (!(*parts)[1].to_f64(im))
                return fail_model_parameter(
                    fmt::format("model-parameter JSON entry {} has a non-numeric imaginary component", name));
        } else {
            return fail_model_parameter(
                fmt::format("model-parameter JSON entry {} must be a real number or [real, imaginary]", name));
        }
        // Checked here as well as in the node step, so that the message points to the JSON entry.
        if (!std::isfinite(re) || !std::isfinite(im))
            return fail_model_parameter(fmt::format("model-parameter JSON entry {} must contain finite values", name));
        update.insert_or_assign(name, std::pair{re, im});
    }
    return set_model_parameters(runtime, update);
}

// Compared while still unsigned, since the cast would turn a larger power into a different number:
// 2147483647 passes, 2147483648 is an integrity error that names the lane and the coupling.
Result<std::int32_t> checked_coupling_power(std::uint64_t power, std::string_view lane, std::string_view name) {
    if (power > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(
            CorvestaError::integrity(fmt::format("{} runtime {} coupling power does not fit i32", lane, name)));
    return static_cast<std::int32_t>(power);
}

}  // namespace corvesta::engine
