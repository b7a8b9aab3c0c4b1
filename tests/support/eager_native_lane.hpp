// The eager lane of an artifact on native DirectTable kernels, as the lane
// probe and the eager benchmark prepare it: the eager plan decoded with the
// kernel pack PACK, its model parameters prepared and the plan laid out, the
// native kernels that NATIVE_PACK names bound from the artifact's declared
// payloads under "model/eager-kernels", and the Direct-Arena backend
// prepared with the requested point tile size.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/eager_plan/normalization_ir.hpp"
#include "core/engine/eager_plan/parameters.hpp"
#include "core/engine/eager_plan/retained_records.hpp"
#include "core/engine/eager_lane/eager_direct_scheduler.hpp"
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/eager_lane/eager_tarnex_binding.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_plan.hpp"
#include "core/engine/runtime_load/runtime_manifest.hpp"
#include "tests/support/probe_main.hpp"

namespace corvesta::test_support {

// Move the lane freely, but never replace or reset its plan alone: the plan sits on the heap so
// that its address stays the same when the lane is moved out of the function that builds it.
// Declared before the scheduler, it is also destroyed after it.
struct NativeEagerLane {
    std::unique_ptr<eager_plan::EagerExecutablePlan> plan;  // the scheduler points into it
    eager_lane::EagerDirectArenaScheduler scheduler;
    std::vector<eager_plan::Complex> parameters;
    double normalization = 1.0;
};

// Turns the parser's error into a serialization failure that carries its text, so both packs of a
// lane fail in the same way.
inline Result<kernel_pack::PreparedKernelPackManifest> read_kernel_pack_file(const std::string& path) {
    const auto bytes = test_probe::read_file(path);
    auto pack = kernel_pack::parse_prepared_kernel_pack(std::span<const std::uint8_t>(bytes));
    if (!pack) return fail_serialization(pack.error().to_string());
    return std::move(*pack);
}

// NATIVE_PACK may be a "jit" pack: its plane applications are built at
// `lanes` points per call (1 or 4; 0: the host's choice).
inline Result<NativeEagerLane> prepare_native_eager_lane(const std::string& artifact_root, const std::string& pack_path,
                                                         const std::string& native_path, std::uint64_t tile,
                                                         std::uint64_t lanes = 0) {
    using namespace corvesta::eager_plan;
    auto opened = CORVESTA_TRY(artifact::open_process_artifact(artifact_root, std::nullopt));
    auto execution = CORVESTA_TRY(runtime_load::load_runtime_evaluator_manifest(opened.artifact, opened.selection));
    // The manifest holds one of several kinds; get_if gives null for another kind, which ends the
    // preparation here. Otherwise the result points to a unique_ptr, hence the double dereference
    // below.
    const auto* eager = std::get_if<std::unique_ptr<eager_v3::EagerV3ExecutionManifest>>(&execution.manifest);
    if (eager == nullptr) return fail_invalid_argument("not an eager artifact");
    const auto container = CORVESTA_TRY(
        eager_v3::resolve_eager_runtime_container_path(opened.artifact, execution.evaluator_directory, **eager));
    const auto pack = CORVESTA_TRY(read_kernel_pack_file(pack_path));
    // Checked before the decoder and the parameter loader read it.
    CORVESTA_TRY(eager_v3::validate_prepared_kernel_pack(pack));
    const auto decoded = CORVESTA_TRY(eager_v3::decode_eager_plan_v3_container(container, **eager, pack));
    const EagerPlanV3& plan = decoded.plan;
    const auto records = CORVESTA_TRY(read_retained_model_parameters(plan, decoded.retained_tables));
    // Parameters are loaded for the kernels the decoded plan names, not for everything the pack
    // holds.
    std::vector<std::uint32_t> active;
    for (const auto& spec : decoded.kernel_specs) active.push_back(spec.kernel_id);
    const auto prepared = CORVESTA_TRY(load_eager_model_parameters(pack.kernels, active, plan, records));
    NativeEagerLane lane;
    // The layout has to exist before the native kernels are bound and the scheduler is prepared:
    // both start from this heap copy, not from the decoded plan.
    lane.plan = std::make_unique<EagerExecutablePlan>(CORVESTA_TRY(lay_out_eager_plan_v3(
        plan, {decoded.kernel_specs, prepared.projected_couplings, prepared.prepared_parameter_count})));
    const auto ir = CORVESTA_TRY(read_eager_normalization_ir(plan, decoded.retained_tables));
    lane.normalization = CORVESTA_TRY(eager_runtime_normalization(ir, (*eager)->color_accuracy == "lc"));

    // A second pack, apart from the one that decoded the plan: this one says which native kernels
    // to bind, and its backend picks the binder below.
    const auto native = CORVESTA_TRY(read_kernel_pack_file(native_path));
    const auto context = CORVESTA_TRY(
        artifact::resolve_evaluator_payload_root(opened.artifact, opened.artifact.root / "model/eager-kernels"));
    // Taken from the laid-out plan, so that the binder is asked for exactly the kernels the plan
    // holds.
    std::vector<PreparedKernelSpec> specs;
    for (const auto& [id, spec] : lane.plan->kernels) specs.push_back(spec);
    // Stays empty for lanes 0, which leaves the width to the binder. A nonzero width is looked up
    // whatever the backend, but only the "jit" branch uses the result.
    std::optional<jit::FormChoice> forms;
    if (lanes != 0) forms = CORVESTA_TRY(evaluator::plane_forms_for_lane_width(lanes));
    auto callables = native.backend == "jit"
                         ? CORVESTA_TRY(eager_lane::bind_eager_tarnex_kernels(native, context, specs, forms))
                         : CORVESTA_TRY(eager_lane::bind_eager_native_kernels(native, context, specs));
    // Takes the plan by dereferencing the lane's own pointer, since the scheduler goes on pointing
    // into it after this function returns; the callables are handed over and not used again here.
    lane.scheduler = CORVESTA_TRY(
        eager_lane::prepare_eager_direct_arena(*lane.plan, std::move(callables), tile, std::uint64_t{1} << 30,
                                               lane.plan->value_component_count, lane.plan->momentum_component_count));
    // One default for each retained record, in record order: the same records that the prepared
    // parameters were loaded from.
    std::vector<double> defaults;
    for (const auto& r : records) defaults.push_back(r.default_value);
    CORVESTA_TRY(fill_eager_parameter_values(eager_parameter_projections(prepared), defaults, lane.parameters));
    return lane;
}

// A batch file: u64 points, the value rows as complex pairs, then the
// momentum rows, component-major.
struct EagerBatchFile {
    // Number of points; the lengths of both vectors are multiples of it.
    std::uint64_t points = 0;
    std::vector<eager_plan::Complex> values;
    std::vector<double> momenta;
};

// The file stores only the point count, so the components per point come from the plan, which must
// be the one the batch was written for. With 3 points, 2 value components and 4 momentum
// components there are 2 * 2 * 3 = 12 value doubles and 4 * 3 = 12 momentum doubles, and the file
// is 8 + 8 * 24 = 200 bytes long.
inline Result<EagerBatchFile> read_eager_batch_file(const std::string& path,
                                                    const eager_plan::EagerExecutablePlan& plan) {
    const auto bytes = test_probe::read_file(path);
    EagerBatchFile batch;
    // The count itself must be there before it is copied out; a file of just these 8 bytes is
    // accepted when the count is 0.
    if (bytes.size() < 8) return fail_invalid_argument("inputs are truncated");
    std::memcpy(&batch.points, bytes.data(), 8);
    const std::uint64_t value_doubles = 2 * plan.value_component_count * batch.points;
    const std::uint64_t momentum_doubles = plan.momentum_component_count * batch.points;
    // An exact match, so trailing bytes are refused as well as missing ones.
    if (bytes.size() != 8 + 8 * (value_doubles + momentum_doubles))
        return fail_invalid_argument("inputs have the wrong length");
    // Two doubles make one complex value: 12 doubles give 6 entries. The copy below fills them as
    // raw pairs, which relies on Complex being two adjacent doubles.
    batch.values.resize(value_doubles / 2);
    batch.momenta.resize(momentum_doubles);
    std::memcpy(batch.values.data(), bytes.data() + 8, 8 * value_doubles);
    // The momenta start right after the values, at byte 8 + 8 * 12 = 104 in the example above.
    std::memcpy(batch.momenta.data(), bytes.data() + 8 + 8 * value_doubles, 8 * momentum_doubles);
    return batch;
}

}  // namespace corvesta::test_support
