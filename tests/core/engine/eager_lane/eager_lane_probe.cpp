// A command-line front end of the eager Direct-Arena backend for
// tests/python/test_eager_native_totals.py.
//
//   eager_lane_probe totals ARTIFACT PACK NATIVE_PACK TILE INPUTS
//
// Opens the artifact, decodes its eager plan with the kernel pack PACK,
// prepares its model parameters and lays the plan out; binds the native
// DirectTable kernels that NATIVE_PACK names (libraries and evaluator states
// are declared payloads of the artifact under "model/eager-kernels"),
// prepares the Direct-Arena backend with point tile size TILE and runs the
// eager totals over the batch in INPUTS (u64 points, then the value rows as
// complex pairs and the momentum rows, component-major). Prints
// {"ok": true, "totals": [...], "tile": T} (normalised) or the error.
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/eager_runtime/plan/executable_plan.hpp"
#include "core/eager_runtime/plan/normalization_ir.hpp"
#include "core/eager_runtime/plan/parameters.hpp"
#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::eager_plan;
using test_probe::read_file;
constexpr auto& report = test_probe::report_error;

Result<kernel_pack::PreparedKernelPackManifest> read_pack(const std::string& path) {
    const auto bytes = read_file(path);
    auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    if (!pack) return fail(CorvestaError::serialization(pack.error().to_string()));
    return std::move(*pack);
}

Result<std::string> totals(const std::string& artifact_root, const std::string& pack_path, const std::string& native_path,
                           std::uint64_t tile, const std::string& inputs_path) {
    auto opened = CORVESTA_TRY(artifact::open_process_artifact(artifact_root, std::nullopt));
    auto execution = CORVESTA_TRY(runtime_load::load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    const auto* eager = std::get_if<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(&execution.manifest);
    if (eager == nullptr) return fail(CorvestaError::invalid_argument("not an eager artifact"));
    const auto container =
        CORVESTA_TRY(eager_v3::resolve_eager_runtime_container_path(opened.artifact, execution.evaluator_directory, **eager));
    const auto pack = CORVESTA_TRY(read_pack(pack_path));
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(pack));
    const auto decoded = CORVESTA_TRY(eager_v3::decode_eager_plan_v3_container(container, **eager, pack));
    const EagerPlanV3& plan = decoded.plan;
    const auto* parameters = CORVESTA_TRY(eager_v3::find_retained_table(decoded.retained_tables, "model_parameters"));
    const auto pdg = CORVESTA_TRY(eager_v3::retained_i32_column(*parameters, "pdg"));
    if (pdg.size() != plan.parameters.size())
        return fail(CorvestaError::integrity("eager model-parameter PDG column does not cover the parameters"));
    std::vector<GenericRuntimeModelParameterManifest> records;
    for (std::size_t i = 0; i < plan.parameters.size(); ++i)
        records.push_back(CORVESTA_TRY(runtime_model_parameter_from_row(plan.parameters[i], pdg[i], plan)));
    std::vector<std::uint32_t> active;
    for (const auto& spec : decoded.kernel_specs) active.push_back(spec.kernel_id);
    const auto prepared = CORVESTA_TRY(load_eager_model_parameters(pack.kernels, active, plan, records));
    const auto executable = CORVESTA_TRY(lay_out_eager_plan_v3(
        plan, {decoded.kernel_specs, prepared.projected_couplings, prepared.prepared_parameter_count}));
    const auto* metadata = CORVESTA_TRY(eager_v3::find_retained_table(decoded.retained_tables, "metadata"));
    const std::uint32_t ir_id = CORVESTA_TRY(eager_v3::retained_u32_scalar(*metadata, "normalization_ir_id"));
    if (ir_id >= plan.canonical_ir_catalog.size())
        return fail(CorvestaError::integrity("runtime normalization references an absent canonical IR"));
    const auto ir = CORVESTA_TRY(parse_eager_normalization_ir(plan.canonical_ir_catalog[ir_id], ir_id));
    CORVESTA_TRY(validate_eager_normalization_ir(ir));
    const double normalization = CORVESTA_TRY(eager_runtime_normalization(ir, (*eager)->color_accuracy == "lc"));

    // The native kernels, from the artifact's declared payloads.
    const auto native = CORVESTA_TRY(read_pack(native_path));
    const auto context = CORVESTA_TRY(artifact::resolve_evaluator_payload_root(opened.artifact,
                                                                                opened.artifact.root / "model/eager-kernels"));
    std::vector<PreparedKernelSpec> specs;
    for (const auto& [id, spec] : executable.kernels) specs.push_back(spec);
    auto callables = CORVESTA_TRY(eager_lane::bind_eager_native_kernels(native, context, specs));
    auto scheduler = CORVESTA_TRY(eager_lane::prepare_eager_direct_arena(
        executable, std::move(callables), tile, std::uint64_t{1} << 30, executable.value_component_count,
        executable.momentum_component_count));

    const auto bytes = read_file(inputs_path);
    std::uint64_t points = 0;
    if (bytes.size() < 8) return fail(CorvestaError::invalid_argument("inputs are truncated"));
    std::memcpy(&points, bytes.data(), 8);
    const std::uint64_t value_doubles = 2 * executable.value_component_count * points;
    const std::uint64_t momentum_doubles = executable.momentum_component_count * points;
    if (bytes.size() != 8 + 8 * (value_doubles + momentum_doubles))
        return fail(CorvestaError::invalid_argument("inputs have the wrong length"));
    std::vector<Complex> values(value_doubles / 2);
    std::vector<double> momenta(momentum_doubles);
    std::memcpy(values.data(), bytes.data() + 8, 8 * value_doubles);
    std::memcpy(momenta.data(), bytes.data() + 8 + 8 * value_doubles, 8 * momentum_doubles);
    std::vector<double> defaults;
    for (const auto& r : records) defaults.push_back(r.default_value);
    std::vector<Complex> parameter_values;
    CORVESTA_TRY(fill_eager_parameter_values(eager_parameter_projections(prepared), defaults, parameter_values));
    std::vector<double> out(points);
    CORVESTA_TRY(eager_lane::run_eager_direct_totals(scheduler, {values, momenta, parameter_values, points}, out));
    for (double& v : out) v *= normalization;
    return fmt::format("{{\"ok\": true, \"tile\": {}, \"totals\": [{:.17g}]}}", scheduler.binding.workspace.tile_capacity(),
                       fmt::join(out, ", "));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "totals") {
        const auto out = totals(args[1], args[2], args[3], std::stoull(args[4]), args[5]);
        if (!out) return report(out.error());
        std::cout << *out << "\n";
        return 0;
    }
    return test_probe::usage("eager_lane_probe totals ARTIFACT PACK NATIVE_PACK TILE INPUTS");
}
