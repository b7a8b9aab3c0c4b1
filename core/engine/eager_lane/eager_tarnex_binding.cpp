/*
 * Turns the kernels a plan names into callable plane kernels, one after another in the given
 * order. For each kernel the plan's spec, the pack's table entry and the evaluator manifest are
 * compared first; then the stored image and its descriptor are read and checked against each
 * other, and only after that is the image loaded. The loaded program's own optimization level and
 * compression are compared with the declared ones last. The growing set of callables is passed to
 * each binding so that a repeated kernel id is refused, and the first failure ends the whole
 * binding without a partial result.
 */
#include "core/engine/eager_lane/eager_tarnex_binding.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/evaluator/tarnex_plane.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::eager_lane {

namespace {

using eager_v3::PreparedKernelSpec;

// Keeps a payload's bytes together with the name of their source, so that later messages can name
// the place the bytes were read from.
struct Payload {
    std::vector<std::uint8_t> bytes;
    std::string display;  // where it was read from, as messages name it
};

// The location is resolved once and used for both the read and the display text, so the two cannot
// refer to different places.
Result<Payload> read_payload(const evaluator::EvaluatorPayloadContext& context, std::string_view path) {
    const auto location = CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, std::string(path)));
    return Payload{CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, location)),
                   evaluator::describe_evaluator_payload_location(location)};
}

// Prepared JIT kernels are portable O2 applications.
constexpr std::uint8_t kPreparedJitOptimizationLevel = 2;

// Binds one kernel and returns it without adding it to `callables`, which is only consulted for
// repeats. Compatibility errors mean that the kernel is stored in a form this lane does not take,
// such as a native source ABI; integrity errors mean that two records about the same kernel
// disagree.
Result<std::shared_ptr<const eager_runtime::EagerPreparedTableCallable>> bind_tarnex_kernel(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    const PreparedKernelSpec& spec, const eager_runtime::EagerPreparedCallables& callables,
    const std::optional<jit::FormChoice>& forms) {
    const std::uint32_t id = spec.kernel_id;
    // The repeat is refused here because the caller does not look at the result of its emplace, so
    // a second kernel with the same id would otherwise go unreported.
    if (callables.contains(id))
        return fail_integrity(fmt::format("eager direct prepared catalog repeats kernel {}", id));
    const auto [kernel, table] = CORVESTA_TRY(find_prepared_direct_table(pack, id));
    if (table.source_application_abi != evaluator::kTarnexPlaneApplicationAbi)
        return fail_compatibility(fmt::format("eager Direct-Arena JIT kernel {} has a native source ABI", id));
    // The spec is rebuilt from the pack's manifest so that it can be compared with the plan's spec
    // below. An empty result is an error, as there would be nothing to compare.
    const auto binding_spec = CORVESTA_TRY(eager_v3::prepared_kernel_spec_from_manifest(*kernel, {}));
    if (!binding_spec) return fail_integrity(fmt::format("eager Direct-Arena kernel {} has no prepared manifest", id));
    // The plan's own widths are compared with the table entry: a spec with 3 inputs against a
    // table that declares 4 is refused before any payload is read.
    if (spec.inputs.size() != table.input_complex_count || spec.output_arity != table.output_complex_count)
        return fail_integrity(fmt::format("eager DirectTable descriptor binding width mismatch for kernel {}", id));
    CORVESTA_TRY(check_eager_callable_identity(*binding_spec, spec));

    const evaluator::EvaluatorManifest evaluator =
        CORVESTA_TRY(eager_manifest::parse_prepared_kernel_f64_evaluator(*kernel));
    // get_if yields null when the evaluator is of another kind, so the pointer is tested before
    // its optional plane application is looked at.
    const auto* application = std::get_if<evaluator::TarnexApplication>(&evaluator.node());
    if (application == nullptr || !application->plane_application)
        return fail_compatibility(fmt::format("eager Direct-Arena kernel {} has no TarnEx plane application", id));
    const evaluator::TarnexPlaneApplicationManifest& plane = *application->plane_application;
    // The declared widths and the required level are checked on the metadata alone, so a mismatch
    // fails before the image is read.
    CORVESTA_TRY(evaluator::validate_tarnex_plane_application_metadata(
        plane, table.input_complex_count, table.output_complex_count, kPreparedJitOptimizationLevel));

    // Both payloads come verified against the artifact's inventory; the
    // descriptor must also be the one the manifest names by size and digest.
    const Payload storage = CORVESTA_TRY(read_payload(context, plane.application_path));
    const std::string& label = storage.display;
    const std::string& descriptor_label = *table.descriptor_path;
    const Payload descriptor = CORVESTA_TRY(read_payload(context, *table.descriptor_path));
    // An absent size is refused like a wrong one. A 60-byte descriptor declared as 64 is reported
    // as "has size 60, expected Some(64)"; without a declared size the message ends in "None".
    if (!table.descriptor_size_bytes || *table.descriptor_size_bytes != descriptor.bytes.size())
        return fail_integrity(fmt::format(
            "eager DirectTable descriptor for kernel {} has size {}, expected {}", id, descriptor.bytes.size(),
            table.descriptor_size_bytes ? fmt::format("Some({})", *table.descriptor_size_bytes) : std::string("None")));
    // An absent digest fails as well, and testing for it first keeps the dereference on the right
    // from touching an empty optional.
    if (!table.descriptor_sha256 || sha256_hex(descriptor.bytes) != *table.descriptor_sha256)
        return fail_integrity(fmt::format("eager DirectTable descriptor digest mismatch for kernel {}", id));
    const evaluator::EagerPlaneTableDescriptor d =
        CORVESTA_TRY(evaluator::check_eager_plane_table_descriptor(descriptor.bytes, storage.bytes, descriptor_label));
    // This closes the chain of widths: the plan's spec already matched the table, so the
    // descriptor must agree with both before its widths are used to load the image and lay out the
    // rows.
    if (d.input_width != table.input_complex_count || d.output_width != table.output_complex_count)
        return fail_integrity(fmt::format("eager DirectTable descriptor binding width mismatch for kernel {}", id));

    const auto loaded = CORVESTA_TRY(evaluator::load_storage_v3_plane_application(
        storage.bytes, label, {d.input_width, d.output_width, true}, forms));
    // The stored level is known only from the loaded application, so this comparison and the one
    // for compression have to follow the load.
    if (loaded->optimization_level() != plane.optimization_level)
        return fail_integrity(fmt::format(
            "eager TarnEx plane application {} stores optimization level {}, but its authenticated prepared-kernel variant "
            "declares optimization level {}; regenerate the prepared model",
            label, loaded->optimization_level(), plane.optimization_level));
    if (loaded->compression() != plane.compression)
        return fail_integrity(fmt::format(
            "eager TarnEx plane application {} stores compression {}, but its authenticated prepared-kernel manifest "
            "declares compression {}; regenerate the prepared model",
            label, loaded->compression(), plane.compression));

    // The callable is filled while still mutable and leaves as a pointer to const, so the holders
    // that share it cannot change it through that pointer.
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
    std::span<const eager_v3::PreparedKernelSpec> plan_kernels, std::optional<jit::FormChoice> forms) {
    // The backend applies to the whole pack, so it is tested once, before the loop. An empty
    // kernel list still needs the right backend and then gives an empty set.
    if (pack.backend != "jit")
        return fail_compatibility(
            fmt::format("unsupported eager Direct-Arena prepared backend {}", quoted_text(pack.backend)));
    eager_runtime::EagerPreparedCallables callables;
    for (const PreparedKernelSpec& spec : plan_kernels)
        callables.emplace(spec.kernel_id, CORVESTA_TRY(bind_tarnex_kernel(pack, context, spec, callables, forms)));
    return callables;
}

}  // namespace corvesta::eager_lane
