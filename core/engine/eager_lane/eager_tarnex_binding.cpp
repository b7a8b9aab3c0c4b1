#include "core/engine/eager_lane/eager_tarnex_binding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/eager_manifest.hpp"
#include "core/evaluator/tarnex_plane.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::eager_lane {

namespace {

using eager_v3::PreparedKernelSpec;

Result<std::vector<std::uint8_t>> read_payload(const evaluator::EvaluatorPayloadContext& context, std::string_view path) {
    const auto location = CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, std::string(path)));
    return evaluator::read_evaluator_payload_bytes(context, location);
}

Result<std::shared_ptr<const eager_runtime::EagerPreparedTableCallable>> bind_tarnex_kernel(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    const PreparedKernelSpec& spec, const eager_runtime::EagerPreparedCallables& callables,
    const std::optional<jit::amd::FormChoice>& forms) {
    const std::uint32_t id = spec.kernel_id;
    if (callables.contains(id))
        return fail(CorvestaError::integrity(fmt::format("eager direct prepared catalog repeats kernel {}", id)));
    const auto kernel = std::ranges::find(pack.kernels, id, &eager_v3::PreparedKernelManifest::kernel_id);
    if (kernel == pack.kernels.end())
        return fail(CorvestaError::integrity(fmt::format("eager Direct-Arena kernel {} has no prepared manifest", id)));
    const eager_manifest::EagerDirectTableManifest table =
        CORVESTA_TRY(eager_manifest::parse_eager_direct_table_manifest(*kernel));
    if (table.source_application_abi != evaluator::kTarnexPlaneApplicationAbi)
        return fail(CorvestaError::compatibility(
            fmt::format("eager Direct-Arena JIT kernel {} has a native DirectTable source ABI", id)));
    const auto binding_spec = CORVESTA_TRY(eager_v3::prepared_kernel_spec_from_manifest(*kernel, {}));
    if (!binding_spec)
        return fail(CorvestaError::integrity(fmt::format("eager Direct-Arena kernel {} has no prepared manifest", id)));
    if (spec.inputs.size() != table.input_complex_count || spec.output_arity != table.output_complex_count)
        return fail(CorvestaError::integrity(
            fmt::format("eager DirectTable descriptor binding width mismatch for kernel {}", id)));
    CORVESTA_TRY(check_eager_callable_identity(*binding_spec, spec));

    const evaluator::EvaluatorManifest evaluator = CORVESTA_TRY(eager_manifest::parse_prepared_kernel_f64_evaluator(*kernel));
    const auto* application = std::get_if<evaluator::TarnexApplication>(&evaluator.node());
    if (application == nullptr || !application->plane_application)
        return fail(CorvestaError::artifact(
            fmt::format("eager Direct-Arena JIT kernel {} has no TarnEx plane application", id)));
    const evaluator::TarnexPlaneApplicationManifest& plane = *application->plane_application;
    CORVESTA_TRY(evaluator::validate_tarnex_plane_application_metadata(plane, table.input_complex_count,
                                                                       table.output_complex_count,
                                                                       plane.optimization_level));
    const std::string label = *table.descriptor_path;

    // Both payloads come verified against the artifact's inventory; the
    // descriptor must also be the one the manifest names by digest.
    const std::vector<std::uint8_t> descriptor = CORVESTA_TRY(read_payload(context, *table.descriptor_path));
    if (descriptor.size() != table.descriptor_size_bytes.value_or(0) ||
        sha256_hex(descriptor) != table.descriptor_sha256.value_or(""))
        return fail(CorvestaError::integrity(
            fmt::format("eager plane-table descriptor {} does not match its manifest", label)));
    const std::vector<std::uint8_t> storage = CORVESTA_TRY(read_payload(context, plane.application_path));
    const evaluator::EagerPlaneTableDescriptor d =
        CORVESTA_TRY(evaluator::check_eager_plane_table_descriptor(descriptor, storage, label));
    if (d.input_width != table.input_complex_count || d.output_width != table.output_complex_count)
        return fail(CorvestaError::integrity(
            fmt::format("eager DirectTable descriptor binding width mismatch for kernel {}", id)));

    const auto loaded = CORVESTA_TRY(evaluator::load_storage_v3_plane_application(
        storage, label, {d.input_width, d.output_width, true}, forms));
    if (loaded->optimization_level() != plane.optimization_level)
        return fail(CorvestaError::integrity(fmt::format(
            "eager TarnEx plane application {} stores optimization level {}, but its authenticated prepared-kernel variant "
            "declares optimization level {}; regenerate the prepared model",
            label, loaded->optimization_level(), plane.optimization_level)));
    if (loaded->compression() != plane.compression)
        return fail(CorvestaError::integrity(fmt::format(
            "eager TarnEx plane application {} stores compression {}, but its authenticated prepared-kernel manifest "
            "declares compression {}; regenerate the prepared model",
            label, loaded->compression(), plane.compression)));

    auto callable = std::make_shared<eager_runtime::EagerPreparedTableCallable>();
    callable->label = label;
    callable->kernel_id = id;
    callable->layout = CORVESTA_TRY(eager_runtime::EagerDirectRowLayout::create(d.input_width, d.output_width));
    callable->plane_kernel = loaded;
    return std::shared_ptr<const eager_runtime::EagerPreparedTableCallable>(std::move(callable));
}

}  // namespace

Result<eager_runtime::EagerPreparedCallables> bind_eager_tarnex_kernels(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    std::span<const eager_v3::PreparedKernelSpec> plan_kernels, std::optional<jit::amd::FormChoice> forms) {
    if (pack.backend != "jit")
        return fail(CorvestaError::compatibility(
            fmt::format("unsupported eager Direct-Arena prepared backend {}", quoted_text(pack.backend))));
    eager_runtime::EagerPreparedCallables callables;
    for (const PreparedKernelSpec& spec : plan_kernels)
        callables.emplace(spec.kernel_id, CORVESTA_TRY(bind_tarnex_kernel(pack, context, spec, callables, forms)));
    return callables;
}

}  // namespace corvesta::eager_lane
