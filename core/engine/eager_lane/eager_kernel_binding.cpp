/*
 * Turns the prepared kernels of an eager plan into callables in two passes. The first pass reads
 * only manifests and evaluator-state bytes, and reduces each plan kernel to a record of names,
 * digest, row layout and lane word. The second loads the library that record names, compares the
 * metadata the library exports with the same record, and only then looks up the entry function.
 * The passes must stay apart, because loading a library already runs code from it. A "jit" pack
 * leaves for its own binding before either pass, and the first failed check ends the whole
 * binding.
 */
#include "core/engine/eager_lane/eager_kernel_binding.hpp"
#include "core/engine/eager_lane/eager_tarnex_binding.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/engine/eager_plan/executable_plan.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/evaluator/eager_direct_binding.hpp"
#include "core/evaluator/native_library.hpp"
#include "core/foundations/checked.hpp"
#include "core/foundations/predicates.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"

namespace corvesta::eager_lane {

namespace {

using eager_v3::PreparedKernelRole;
using eager_v3::PreparedKernelSpec;

std::string_view role_name(PreparedKernelRole role) { return eager_plan::prepared_kernel_role_name(role); }

// Renders the inputs in binding order for the mismatch message: two inputs give "[a, b]" and an
// empty list gives "[]".
std::string inputs_text(std::span<const eager_v3::PreparedKernelInputBinding> inputs) {
    std::string out = "[";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (i != 0) out += ", ";
        out += eager_plan::show_input_descriptor(inputs[i]);
    }
    return out + "]";
}

}  // namespace

// Compares what the pack says a kernel computes with what the plan expects of it. The sizes are
// compared first and inputs_match is part of the loop condition, so lists of unequal length are
// never indexed and the first differing input ends the scan.
Status check_eager_callable_identity(const PreparedKernelSpec& binding, const PreparedKernelSpec& spec) {
    bool inputs_match = binding.inputs.size() == spec.inputs.size();
    for (std::size_t i = 0; inputs_match && i < spec.inputs.size(); ++i) {
        const auto& b = binding.inputs[i];
        const auto& s = spec.inputs[i];
        // The role has to agree even for a coupling input; only its value is exempt. Looking at
        // one side's role is enough, since the two are already known to be equal here.
        inputs_match = b.role == s.role && (is_coupling_input(input_role(b)) || b.value == s.value);
    }
    if (binding.role == spec.role && inputs_match && binding.output_arity == spec.output_arity) return {};
    // Each pair in the message is printed as pack side, then plan side.
    return fail_integrity(fmt::format(
        "eager direct callable identity for kernel {} does not match its plan spec: role {}/{}, ordered inputs {}/{}, "
        "output width {}/{}",
        spec.kernel_id, role_name(binding.role), role_name(spec.role), inputs_text(binding.inputs),
        inputs_text(spec.inputs), binding.output_arity, spec.output_arity));
}

// The search takes the first manifest with this id. The result points into pack.kernels, so the
// pack must outlive it and its kernel list must not be changed meanwhile.
Result<PreparedDirectTable> find_prepared_direct_table(const eager_v3::PreparedKernelPackManifest& pack,
                                                       std::uint32_t id) {
    const auto kernel = std::ranges::find(pack.kernels, id, &eager_v3::PreparedKernelManifest::kernel_id);
    if (kernel == pack.kernels.end())
        return fail_integrity(fmt::format("eager Direct-Arena kernel {} has no prepared manifest", id));
    return PreparedDirectTable{&*kernel, CORVESTA_TRY(eager_manifest::parse_eager_direct_table_manifest(*kernel))};
}

namespace {

// Everything the manifest lets us prove about a native kernel, before any
// of its code is loaded.
struct CheckedNativeKernel {
    std::uint32_t kernel_id = 0;
    // Used in error messages; it is set to the same text as function_name.
    std::string label;
    std::string library_path;
    std::string function_name;
    // Equal to the digest of the state bytes that were read, and later compared with the digest
    // the library reports.
    std::string evaluator_state_sha256;
    eager_runtime::EagerDirectRowLayout layout;
    // Zero when the manifest declares no SIMD lane width; the library's metadata must then report
    // zero too.
    std::uint32_t lane_word = 0;
};

// Proves one plan kernel against the pack without touching its library. The checks build on each
// other: the table's optional fields are tested before they are dereferenced, and the widths are
// matched with the plan before the row layout is derived from them.
Result<CheckedNativeKernel> check_native_kernel_manifest(const eager_v3::PreparedKernelPackManifest& pack,
                                                         const evaluator::EvaluatorPayloadContext& context,
                                                         const PreparedKernelSpec& spec,
                                                         std::span<const CheckedNativeKernel> checked_so_far) {
    const std::uint32_t id = spec.kernel_id;
    // Only the kernels that have already passed are searched, so it is the second appearance of an
    // id that is refused.
    if (std::ranges::find(checked_so_far, id, &CheckedNativeKernel::kernel_id) != checked_so_far.end())
        return fail_integrity(fmt::format("eager direct prepared catalog repeats kernel {}", id));
    const auto [kernel, table] = CORVESTA_TRY(find_prepared_direct_table(pack, id));
    if (table.source_application_abi != kNativeDirectTableAbi)
        return fail_compatibility(fmt::format("eager Direct-Arena native kernel {} has a JIT source ABI", id));
    if (!table.library_path) return fail_artifact("eager native DirectTable has no library path");
    if (!table.function_name) return fail_artifact("eager native DirectTable has no function name");
    const std::string& function = *table.function_name;
    // The name follows from the id alone, so a manifest cannot send one kernel to the function
    // exported for another.
    const std::string built = eager_native_direct_table_symbol(id);
    if (function != built)
        return fail_integrity(
            fmt::format("eager native DirectTable kernel {} exports {}, expected {}", id, function, built));
    if (!table.evaluator_state_sha256) return fail_artifact("eager native DirectTable has no evaluator-state digest");

    // The evaluator state the library claims to implement, read verified.
    const auto state_location =
        CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, kernel->exact_evaluator_state_path));
    const auto state = CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, state_location));
    // The digest is taken over the bytes just read. The library must later report the same digest,
    // which ties the state file, the manifest and the library together.
    if (sha256_hex(state) != *table.evaluator_state_sha256)
        return fail_integrity(
            fmt::format("eager native DirectTable evaluator-state digest mismatch for kernel {}", id));

    // This is the spec as the pack describes it, built so that it can be held against the plan's
    // own spec below.
    const auto binding_spec = CORVESTA_TRY(eager_v3::prepared_kernel_spec_from_manifest(*kernel, {}));
    if (!binding_spec) return fail_integrity(fmt::format("eager Direct-Arena kernel {} has no prepared manifest", id));
    const std::uint64_t input_count = binding_spec->inputs.size();
    // The layout takes a 32-bit input width; without this test the cast below could silently drop
    // high bits.
    if (!fits_u32(input_count)) return fail_invalid_argument("eager direct kernel input width exceeds u32");
    // The table's declared widths are compared with the plan's spec, and the identity check that
    // follows compares the pack's spec with the plan's. After both, all three agree on input count
    // and output width.
    if (spec.inputs.size() != table.input_complex_count || spec.output_arity != table.output_complex_count)
        return fail_integrity(fmt::format("eager DirectTable descriptor binding width mismatch for kernel {}", id));
    CORVESTA_TRY(check_eager_callable_identity(*binding_spec, spec));
    // Unreachable for a name equal to the built one; kept so that a symbol
    // is never looked up under a name the loader could misread.
    if (function.empty()) return fail_artifact("native eager DirectTable symbol must not be empty");
    if (!is_portable_c_identifier(function))
        return fail_artifact(
            fmt::format("native eager DirectTable symbol {} is not a portable C identifier", function));

    CheckedNativeKernel checked;
    checked.kernel_id = id;
    checked.label = function;
    checked.layout = CORVESTA_TRY(eager_runtime::EagerDirectRowLayout::create(static_cast<std::uint32_t>(input_count),
                                                                              binding_spec->output_arity));
    // A missing stride counts as zero, so leaving it out passes only if the derived stride is zero
    // as well.
    const std::uint32_t declared_invocation = table.invocation_stride.value_or(0);
    const std::uint32_t declared_attachment = table.attachment_stride.value_or(0);
    if (declared_invocation != checked.layout.invocation_stride ||
        declared_attachment != checked.layout.attachment_stride)
        return fail_integrity(fmt::format("native eager DirectTable {} row strides ({}, {}) do not match ({}, {})",
                                          function, declared_invocation, declared_attachment,
                                          checked.layout.invocation_stride, checked.layout.attachment_stride));
    checked.lane_word = table.simd_lane_width.value_or(0);
    checked.library_path = *table.library_path;
    checked.function_name = function;
    checked.evaluator_state_sha256 = *table.evaluator_state_sha256;
    return checked;
}

// Reads one text field of the library's metadata and requires an exact match. A text that cannot
// be read returns the reader's error; a text that differs is a compatibility error showing both
// values.
Status check_metadata_text(const char* text, std::string_view label, std::string_view field,
                           std::string_view expected) {
    const std::string found = CORVESTA_TRY(evaluator::read_native_direct_table_text(text, label, field));
    if (found != expected)
        return fail_compatibility(
            fmt::format("native eager DirectTable {} {} is {}, expected {}", label, field, found, expected));
    return {};
}

// Loads the library of a checked kernel and returns a callable for its entry function. The
// metadata function is called first, and the entry function is not even looked up until every
// field of the record has matched.
Result<std::shared_ptr<const eager_runtime::EagerPreparedTableCallable>> load_native_kernel(
    const CheckedNativeKernel& kernel, const evaluator::EvaluatorPayloadContext& context, std::uint32_t kernel_id,
    std::string_view target_triple) {
    const std::shared_ptr<evaluator::NativeEvaluatorLibrary> library =
        CORVESTA_TRY(evaluator::load_native_evaluator_library(context, kernel.library_path));
    const std::string metadata_symbol = kernel.function_name + "_metadata_v1";
    const evaluator::NativeSymbolLookup metadata = evaluator::lookup_native_symbol(library->handle(), metadata_symbol);
    // A lookup may report no failure and still give a null address, so both are tested before the
    // address is called.
    if (!metadata.failure.empty() || metadata.address == nullptr)
        return fail_compatibility(fmt::format(
            "could not load native eager DirectTable metadata symbol {} from {}: {}", metadata_symbol,
            library->description(), metadata.failure.empty() ? "dlsym returned a null address" : metadata.failure));
    using MetadataFunction = const EagerNativeDirectTableMetadata* (*)();
    const auto* record = reinterpret_cast<MetadataFunction>(metadata.address)();
    if (record == nullptr)
        return fail_integrity(fmt::format("native eager DirectTable {} returned null ABI metadata", kernel.label));
    // The comparison stops at the first difference. Size and version come first, so the remaining
    // fields, and the text pointers read further below, are used only when the record has the
    // expected shape.
    if (record->record_size != kNativeMetadataRecordSize || record->version != kNativeMetadataVersion ||
        record->features != kNativeMetadataFeatures ||
        record->invocation_row_bytes != kernel.layout.invocation_stride ||
        record->attachment_row_bytes != kernel.layout.attachment_stride ||
        record->input_width != kernel.layout.input_width || record->output_width != kernel.layout.output_width ||
        record->lane_word != kernel.lane_word)
        return fail_compatibility(
            fmt::format("native eager DirectTable {} exports incompatible ABI metadata", kernel.label));
    CORVESTA_TRY(check_metadata_text(record->application_abi, kernel.label, "application ABI", kNativeDirectTableAbi));
    CORVESTA_TRY(check_metadata_text(record->function_name, kernel.label, "function name", kernel.function_name));
    CORVESTA_TRY(check_metadata_text(record->target_triple, kernel.label, "target triple", target_triple));
    // Shows that the library was built for the evaluator state whose bytes were read in the first
    // pass, not just for a kernel of the same name and widths.
    CORVESTA_TRY(check_metadata_text(record->evaluator_state_digest, kernel.label, "evaluator-state digest",
                                     kernel.evaluator_state_sha256));
    const evaluator::NativeSymbolLookup function =
        evaluator::lookup_native_symbol(library->handle(), kernel.function_name);
    if (!function.failure.empty() || function.address == nullptr)
        return fail_evaluation(fmt::format(
            "could not load native eager DirectTable symbol {} from {}: {}", kernel.function_name,
            library->description(), function.failure.empty() ? "dlsym returned a null address" : function.failure));
    auto callable = std::make_shared<eager_runtime::EagerPreparedTableCallable>();
    callable->label = kernel.label;
    callable->kernel_id = kernel_id;
    callable->layout = kernel.layout;
    // The callable keeps a share of the library, so the entry address below stays valid for as
    // long as the callable exists.
    callable->library = library;
    // A symbol address carries no signature. The cast relies on the ABI name, row sizes and widths
    // that were compared above.
    callable->entry = reinterpret_cast<eager_runtime::EagerNativeDirectTableEntry>(function.address);
    return std::shared_ptr<const eager_runtime::EagerPreparedTableCallable>(std::move(callable));
}

}  // namespace

// The id is zero-padded to eight hex digits, so id 26 gives
// "pyvorantel_eager_direct_table_k0000001a_v1".
std::string eager_native_direct_table_symbol(std::uint32_t kernel_id) {
    return fmt::format("pyvorantel_eager_direct_table_k{:08x}_v1", kernel_id);
}

// Chooses the road by the pack's backend, then runs the manifest pass over all plan kernels before
// the loading pass starts.
Result<eager_runtime::EagerPreparedCallables> bind_eager_native_kernels(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    std::span<const eager_v3::PreparedKernelSpec> plan_kernels) {
    if (pack.backend == "jit") return bind_eager_tarnex_kernels(pack, context, plan_kernels);
    if (pack.backend != "cpp" && pack.backend != "asm")
        return fail_compatibility(
            fmt::format("unsupported eager Direct-Arena prepared backend {}", quoted_text(pack.backend)));
    // Every kernel's manifest is checked before any library is loaded: the
    // kernels usually share one library, and loading it for the first kernel
    // would run its constructors before a later kernel's checks refuse it.
    std::vector<CheckedNativeKernel> checked;
    checked.reserve(plan_kernels.size());
    // Each call sees the kernels pushed before it, which is how a repeated id is found.
    for (const PreparedKernelSpec& spec : plan_kernels)
        checked.push_back(CORVESTA_TRY(check_native_kernel_manifest(pack, context, spec, checked)));
    // An error below leaves the function at once, which destroys the callables made so far and
    // gives up their library shares.
    eager_runtime::EagerPreparedCallables callables;
    for (const CheckedNativeKernel& kernel : checked)
        callables.emplace(kernel.kernel_id, CORVESTA_TRY(load_native_kernel(kernel, context, kernel.kernel_id,
                                                                            pack.target.target_triple)));
    return callables;
}

}  // namespace corvesta::eager_lane
