/*
 * Checks a prepared kernel pack by really loading its evaluators, without running any of them. The
 * manifest is read, parsed and validated first, then one payload context is chosen for the given
 * root. Ordinary kernels and block variants are loaded through that shared context and kept until
 * the function returns, while model-parameter kernels each get a context with a separate library
 * cache and are released straight away. For each of them the declared capability and the input and
 * output lengths are checked before any payload is loaded, and the first failure ends the run.
 */
#include "core/engine/eager_v3_manifest/eager_v3_preflight.hpp"

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_manifest.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/kernel_pack/kernel_pack.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/evaluator/loaded_evaluator.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/whole_file.hpp"

namespace corvesta::eager_v3 {
namespace {

// Expected of the kernels of a "jit" pack, and of every block variant whatever the pack's backend
// is.
constexpr std::string_view kJitCapability = "tarnex.application.complex-f64.v1";

// Text for error messages: the quoted names in the set's own order, separated by commas inside
// braces. An empty set gives "{}", so a descriptor that declares nothing is still readable in the
// message.
std::string capability_set_text(const evaluator::CapabilitySet& set) {
    std::string out = "{";
    bool first = true;
    for (const std::string& c : set) {
        if (!first) out += ", ";
        first = false;
        out += quoted_text(c);
    }
    return out + "}";
}

// Native libraries come through the context's library cache; applications
// as the bytes the context resolves.
Result<evaluator::LoadedEvaluator> load_through(const evaluator::EvaluatorManifest& descriptor,
                                                const evaluator::EvaluatorPayloadContext& context) {
    // Both loaders hold the context by reference, so it must outlive every call made to them.
    // Going through the context rather than opening paths directly keeps its rules on where
    // payloads may come from in force.
    const evaluator::NativeLibraryLoader libraries = [&context](std::string_view path) {
        return evaluator::load_native_evaluator_library(context, path);
    };
    const evaluator::ApplicationPayloadLoader applications =
        [&context](std::string_view path) -> Result<evaluator::ApplicationPayload> {
        const evaluator::EvaluatorPayloadLocation location =
            CORVESTA_TRY(evaluator::resolve_evaluator_payload_location(context, path));
        evaluator::ApplicationPayload payload;
        payload.bytes = CORVESTA_TRY(evaluator::read_evaluator_payload_bytes(context, location));
        payload.description = evaluator::describe_evaluator_payload_location(location);
        return payload;
    };
    return evaluator::load_serialized_evaluator(descriptor, libraries, applications);
}

// "{kind} {id} {evaluator} I/O (...) does not match (...)".
Status check_io(const evaluator::EvaluatorManifest& descriptor, std::uint64_t inputs, std::uint64_t outputs,
                std::string_view kind, std::uint32_t id, std::string_view evaluator) {
    // The shape comes from the descriptor alone, so a mismatch is found before any payload is
    // read. Both lengths must agree: a shape of (4, 2) against a declared (4, 3) fails, and the
    // message shows both pairs.
    const evaluator::EvaluatorShape shape = CORVESTA_TRY(evaluator::serialized_evaluator_shape(descriptor));
    if (shape.input_len == inputs && shape.output_len == outputs) return {};
    return fail_integrity(fmt::format("{} {} {} I/O ({}, {}) does not match ({}, {})", kind, id, evaluator,
                                      shape.input_len, shape.output_len, inputs, outputs));
}

// A payload root that is the kernel payload root of an artifact directory
// (its "model/eager-kernels", beside its "artifact.json") is opened through
// that artifact, verified as a runtime load verifies it: its payloads are
// then found only among the declared ones and checked against their
// declared SHA-256 as they are read, so a native library there loads from
// verified bytes. Any other directory is a bare one, whose native
// libraries are never loaded.
Result<evaluator::EvaluatorPayloadContext> preflight_payload_context(const std::filesystem::path& payload_root) {
    std::error_code error;
    std::filesystem::path artifact_root = std::filesystem::absolute(payload_root, error).lexically_normal();
    if (error) return evaluator::evaluator_payload_context_for_directory(payload_root);
    if (artifact_root.filename().empty()) artifact_root = artifact_root.parent_path();  // a trailing separator
    const std::filesystem::path layout(kKernelPayloadRoot);
    // Compares the path with the layout from its last component backwards, removing one component
    // per match. For /a/model/eager-kernels it matches "eager-kernels", then "model", and leaves
    // /a as the artifact root. The first difference means a bare directory.
    for (auto component = layout.end(); component != layout.begin();) {
        --component;
        if (artifact_root.filename() != *component)
            return evaluator::evaluator_payload_context_for_directory(payload_root);
        artifact_root = artifact_root.parent_path();
    }
    // Matching directory names are not enough; the artifact file must be there too. A failed file
    // query also yields false here and ends in the bare-directory case.
    if (artifact_root.empty() || !std::filesystem::is_regular_file(artifact_root / "artifact.json", error))
        return evaluator::evaluator_payload_context_for_directory(payload_root);
    // From here a failure is returned and does not fall back to the bare-directory context, so an
    // artifact that fails verification cannot be loaded as a plain directory.
    const artifact::LoadedArtifact artifact = CORVESTA_TRY(artifact::open_verified_artifact(artifact_root));
    return artifact::resolve_evaluator_payload_root(artifact, artifact.root / kKernelPayloadRoot);
}

// The same context with a library cache of its own.
evaluator::EvaluatorPayloadContext fresh_context(const evaluator::EvaluatorPayloadContext& context) {
    // The copy shares everything else with the original; only its cache pointer is replaced, so
    // libraries loaded through it do not enter the original's cache.
    evaluator::EvaluatorPayloadContext own = context;
    own.native_library_cache = std::make_shared<artifact::NativeLibraryCache>();
    return own;
}

}  // namespace

// Returns the number of evaluators loaded, one for each kernel and each block variant. A pack of 5
// kernels, 2 of them model-parameter ones, and 3 variants holds 6 evaluators, counts 2 derivations
// and returns 8.
Result<std::uint64_t> preflight_prepared_kernel_pack(const std::filesystem::path& manifest_path,
                                                     const std::filesystem::path& payload_root) {
    const std::string shown = manifest_path.string();
    const auto bytes = read_whole_file(manifest_path);
    // Not passed on with CORVESTA_TRY, because the message has to name the manifest path; the
    // parse failure below is wrapped for the same reason.
    if (!bytes)
        return fail_artifact(fmt::format("could not read prepared kernel pack {}: {}", shown, bytes.error().message));
    const std::string text(bytes->begin(), bytes->end());
    auto parsed = kernel_pack::parse_prepared_kernel_pack(std::string_view(text));
    if (!parsed)
        return fail_serialization(
            fmt::format("could not parse prepared kernel pack {}: {}", shown, parsed.error().to_string()));
    const kernel_pack::PreparedKernelPackManifest& pack = *parsed;
    // Runs before the payload root is looked at, so an invalid pack is refused without opening any
    // payload.
    CORVESTA_TRY(validate_prepared_kernel_pack(pack));

    const evaluator::EvaluatorPayloadContext context = CORVESTA_TRY(preflight_payload_context(payload_root));
    // Any backend other than "jit" and "cpp" is held to the compiled-asm capability.
    const std::string expected = pack.backend == "jit"   ? std::string(kJitCapability)
                                 : pack.backend == "cpp" ? "symbolica.compiled-cpp.complex-f64.v1"
                                                         : "symbolica.compiled-asm.complex-f64.v1";
    // Held until the end, as a runtime holds its evaluators.
    std::vector<evaluator::LoadedEvaluator> held;
    // Model-parameter kernels are skipped here and handled in the last loop, so no kernel is
    // loaded twice. The list is declared after the context and is therefore destroyed before it.
    for (const kernel_pack::PreparedKernelManifest& kernel : pack.kernels) {
        if (kernel.contract_kind == "model-parameter") continue;
        const evaluator::EvaluatorManifest descriptor =
            CORVESTA_TRY(eager_manifest::parse_prepared_kernel_f64_evaluator(kernel));
        const evaluator::CapabilitySet caps = CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(descriptor));
        // Exactly one capability is accepted. A kernel that declares the expected one plus another
        // fails just as one that declares none, since either would disagree with the pack's
        // backend.
        if (caps.size() != 1 || !caps.contains(expected))
            return fail_integrity(fmt::format("prepared kernel {} backend {} declares evaluator capabilities {}",
                                              kernel.kernel_id, pack.backend, capability_set_text(caps)));
        CORVESTA_TRY(evaluator::check_evaluator_runtime_capability(descriptor));
        CORVESTA_TRY(check_io(descriptor, kernel.input_arity, kernel.output_arity, "prepared kernel", kernel.kernel_id,
                              "evaluator"));
        held.push_back(CORVESTA_TRY(load_through(descriptor, context)));
    }
    // Variants are reported under the id of their base kernel, and "block" in the message tells
    // the two apart.
    for (const kernel_pack::PreparedKernelVariantManifest& variant : pack.kernel_variants) {
        const evaluator::EvaluatorManifest descriptor =
            CORVESTA_TRY(eager_manifest::read_prepared_kernel_kind(variant));
        const evaluator::CapabilitySet caps = CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(descriptor));
        if (caps.size() != 1 || !caps.contains(kJitCapability))
            return fail_integrity(fmt::format("prepared kernel {} block variant declares evaluator capabilities {}",
                                              variant.base_kernel_id, capability_set_text(caps)));
        CORVESTA_TRY(evaluator::check_evaluator_runtime_capability(descriptor));
        CORVESTA_TRY(check_io(descriptor, variant.input_arity, variant.output_arity, "prepared kernel",
                              variant.base_kernel_id, "block evaluator"));
        held.push_back(CORVESTA_TRY(load_through(descriptor, context)));
    }
    // Counted rather than held, because these evaluators do not outlive their iteration. Their
    // capability set is not compared with the backend's; only the general runtime capability check
    // applies.
    std::uint64_t derivations = 0;
    for (const kernel_pack::PreparedKernelManifest& kernel : pack.kernels) {
        if (kernel.contract_kind != "model-parameter") continue;
        const evaluator::EvaluatorManifest descriptor =
            CORVESTA_TRY(eager_manifest::parse_prepared_kernel_f64_evaluator(kernel));
        CORVESTA_TRY(evaluator::check_evaluator_runtime_capability(descriptor));
        CORVESTA_TRY(check_io(descriptor, kernel.input_arity, kernel.output_arity, "prepared model-parameter kernel",
                              kernel.kernel_id, "evaluator"));
        // A fresh context of its own; the evaluator is dropped at once.
        const evaluator::EvaluatorPayloadContext own = fresh_context(context);
        // The loaded evaluator is discarded, so only success or failure matters. The private
        // context is declared before the load and lasts until the end of the iteration, longer
        // than the evaluator that was loaded through it.
        CORVESTA_TRY(load_through(descriptor, own));
        ++derivations;
    }
    return static_cast<std::uint64_t>(held.size()) + derivations;
}

}  // namespace corvesta::eager_v3
