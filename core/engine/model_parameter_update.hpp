// Model-parameter updates of a loaded runtime. An update names parameters
// and gives each a complex value; it is checked against the process physics,
// written into every node of the runtime tree, the derived parameters, the
// particle masses and the normalization factors are recomputed, and changes
// the artifact cannot honour are refused. All or nothing: after any failure
// every node has the values, masses and normalization factor of before.
#pragma once

#include <complex>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

// Name -> (real, imaginary), visited in byte order of the names.
using ModelParameterUpdate = std::map<std::string, std::pair<double, double>>;

inline constexpr std::string_view kAlphaSNormalization = "normalization.alpha_s_me_check";
inline constexpr std::string_view kAlphaEwNormalization = "normalization.alpha_ew";

struct ModelParameterSnapshot {
    std::vector<double> values;
    std::map<std::int32_t, double> particle_masses;
    double normalization_factor = 1.0;
    std::unique_ptr<ModelParameterSnapshot> nested;
    std::vector<ModelParameterSnapshot> nested_list;
    std::map<std::int64_t, ModelParameterSnapshot> nested_map;
};

// Every name checked against the physics' declared parameters (undeclared,
// or derived/immutable, is refused before anything changes; the on-the-fly
// lane skips this), then the transaction below. Every failure has the kind
// ModelParameter.
[[nodiscard]] Status set_model_parameters(NativeRuntime& runtime, const ModelParameterUpdate& update);
[[nodiscard]] Status set_model_parameter(NativeRuntime& runtime, const std::string& name, double real,
                                         double imaginary);

// Reads a JSON object of name -> number or [real, imaginary] and applies it.
[[nodiscard]] Status read_model_parameter_json(NativeRuntime& runtime, const std::filesystem::path& path);

// The transaction over the node tree: snapshot, apply, restore on failure.
[[nodiscard]] Status apply_model_parameter_overrides(NativeRuntime& runtime, const ModelParameterUpdate& update);
[[nodiscard]] ModelParameterSnapshot snapshot_model_parameter_state(const NativeRuntime& node);
void restore_model_parameter_state(NativeRuntime& node, const ModelParameterSnapshot& snapshot);
[[nodiscard]] Status apply_model_parameter_overrides_to_node(NativeRuntime& node, const ModelParameterUpdate& update);

// The node's normalization factor for the given slot values (the factor it
// has when nothing can be recomputed). With both coupling powers 0 it is
// global_coupling_factor * color / (average * identical), as at load; with a
// power, the couplings come from the normalization slots (alpha_s as 4 pi
// alpha_s, alpha_ew as 8 pi alpha_ew) and replace the global factor.
[[nodiscard]] double recomputed_normalization_factor(const NativeRuntime& node, std::span<const double> values);

// x^n by repeated squaring on a signed exponent; a negative one gives the
// reciprocal.
[[nodiscard]] double power_by_squaring(double x, std::int32_t n) noexcept;

// A coupling power read from a plan as the node's i32: Integrity "{lane}
// runtime {name} coupling power does not fit i32" above i32's largest value.
[[nodiscard]] Result<std::int32_t> checked_coupling_power(std::uint64_t power, std::string_view lane,
                                                          std::string_view name);

// The node's normalization from a lane plan's record (its `normalization`,
// colour, average and identical factors and u64 coupling powers) and the
// global coupling factor: the factors unchanged, the QCD then the
// electroweak power checked by checked_coupling_power for `lane`.
template <class PlanRecord>
[[nodiscard]] Result<Normalization> node_normalization(const PlanRecord& plan, double global_coupling_factor,
                                                       std::string_view lane) {
    Normalization out;
    out.factor = plan.normalization;
    out.global_coupling_factor = global_coupling_factor;
    out.color_factor = plan.color_factor;
    out.average_factor = plan.average_factor;
    out.identical_factor = plan.identical_factor;
    out.qcd_coupling_power = CORVESTA_TRY(checked_coupling_power(plan.qcd_coupling_power, lane, "QCD"));
    out.electroweak_coupling_power =
        CORVESTA_TRY(checked_coupling_power(plan.electroweak_coupling_power, lane, "electroweak"));
    return out;
}

}  // namespace corvesta::engine
