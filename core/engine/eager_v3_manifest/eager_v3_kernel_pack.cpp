/*
 * Decides whether a prepared kernel pack may be used, then reduces its kernel records to compact
 * specs. Validation runs from the pack's own texts to the target, the kernels and finally the
 * block variants, and stops at the first failure. The spec functions build on one another: an
 * input record becomes a role and value pair, a kernel record becomes a spec, and the pack becomes
 * a table in which coupling inputs are zeroed. They repeat few of the validation checks, so
 * duplicate ids or variants are caught only when the pack was validated first.
 */
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/artifact/targets.hpp"
#include "core/artifact/text_forms.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/foundations/diagnostics.hpp"

namespace corvesta::eager_v3 {

namespace {

constexpr std::string_view kEagerKernelAbi = "pyvorantel-eager-kernel-v1";
constexpr std::string_view kResolverAbi = "pyvorantel-prepared-kernel-catalog-v1";
constexpr std::string_view kTarnexApplicationAbi = "tarnex-application-storage-v3";
constexpr std::string_view kTarnexPlaneApplicationAbi = "pyvorantel-tarnex-plane-application-v2";
constexpr std::string_view kPortableJitTriple = "tarnex-storage-v3-portable";
constexpr std::uint64_t kPortableJitLevel = 2;

// Searches for the first neighbouring pair that does not rise, so one pass proves both order and
// uniqueness. {"a", "b"} passes, {"a", "a"} fails because "a" < "a" is false, and an empty or
// one-element list passes.
bool strictly_ascending(std::span<const std::string> list) {
    return std::ranges::adjacent_find(list, [](const std::string& a, const std::string& b) { return !(a < b); }) ==
           list.end();
}

// Folds four cases into one false: not an object, key absent, value not a string, or a different
// text. Callers therefore report a missing ABI entry and a wrong one with the same message.
bool member_text_is(const json::Value& object, std::string_view key, std::string_view wanted) {
    const json::Object* o = object.as_object();
    const json::Value* v = o != nullptr ? o->find(key) : nullptr;
    const std::string* s = v != nullptr ? v->as_string() : nullptr;
    return s != nullptr && *s == wanted;
}

// The non-negative JSON integer 2: a float 2.0 or a negative integer fails.
bool portable_jit_level(const json::Value& settings) {
    // A settings value that is not an object, or lacks the key, ends as a null level and fails
    // like a wrong number.
    const json::Object* o = settings.as_object();
    const json::Value* v = o != nullptr ? o->find("jit_optimization_level") : nullptr;
    const std::uint64_t* level = v != nullptr ? v->as_u64() : nullptr;
    return level != nullptr && *level == kPortableJitLevel;
}

using artifact::text_forms::quoted_list;

// check_target treats any backend outside these two as JIT, so the backend name has to be vetted
// before that function runs.
bool native_backend(std::string_view backend) { return backend == "asm" || backend == "cpp"; }

// Native packs are measured against the running host, JIT packs against fixed portable values. The
// two branches share no checks, and the native one never reads the optimization settings.
Status check_target(const PreparedKernelPackManifest& pack) {
    const kernel_pack::PreparedKernelTargetManifest& t = pack.target;
    if (native_backend(pack.backend)) {
        const artifact::Target host = artifact::host_target();
        // The pack's features must be a subset of the host's: extra host features do no harm, and
        // an empty feature list passes.
        const bool features_present = std::ranges::all_of(t.cpu_features, [&](const std::string& f) {
            return std::ranges::find(host.cpu_features, f) != host.cpu_features.end();
        });
        // The triple must match the host's text exactly, and a native pack that claims to be
        // portable is refused even when triple and features fit.
        if (t.portable || t.target_triple != host.triple || !features_present)
            return fail_compatibility(
                fmt::format("prepared {} kernels target {} with features {}, incompatible with host {}", pack.backend,
                            quoted_text(t.target_triple), quoted_list(t.cpu_features), quoted_text(host.triple)));
        return {};
    }
    // The two application ABIs are compared before the target, so a JIT pack with an outdated ABI
    // gets that message rather than one about its triple.
    if (!member_text_is(pack.optimization_settings, "tarnex_application", kTarnexApplicationAbi))
        return fail_compatibility("prepared JIT kernels declare an unsupported TarnEx application ABI");
    if (!member_text_is(pack.optimization_settings, "tarnex_plane_application", kTarnexPlaneApplicationAbi))
        return fail_compatibility(
            "prepared JIT kernels declare an unsupported TarnEx plane-application ABI; regenerate the prepared model");
    // Portable means all three together: the flag, the portable triple and no CPU features. A
    // single listed feature would tie the pack to certain machines.
    if (!t.portable || t.target_triple != kPortableJitTriple || !t.cpu_features.empty())
        return fail_compatibility(fmt::format("prepared JIT kernels target {}, expected portable target {}",
                                              quoted_text(t.target_triple), quoted_text(kPortableJitTriple)));
    if (!portable_jit_level(pack.optimization_settings))
        return fail_compatibility(
            fmt::format("prepared JIT kernels must use portable TarnEx optimization level {}", kPortableJitLevel));
    return {};
}

// Checks one kernel record. The two sets belong to the caller and grow from call to call, which is
// how a repeat is noticed between kernels that are far apart in the pack.
Status check_kernel(const PreparedKernelManifest& k, const PreparedKernelPackManifest& pack,
                    std::set<std::uint32_t>& ids, std::set<std::string, std::less<>>& signatures) {
    if (!ids.insert(k.kernel_id).second)
        return fail_integrity(fmt::format("prepared kernel pack repeats kernel id {}", k.kernel_id));
    // The empty test comes first, so an empty signature is never inserted into the set.
    if (k.canonical_signature.empty() || !signatures.insert(k.canonical_signature).second)
        return fail_integrity("prepared kernel signatures must be nonempty and unique");
    // The declared arities are compared with the length of each parallel list. An input arity of 3
    // with 3 contracts but 2 layout entries fails here, before a consumer could index past the
    // shorter list.
    if (k.input_arity != k.input_contracts.size() || k.input_arity != k.input_layout.size() ||
        k.output_arity != k.output_layout.size() || k.output_arity != k.exact_expressions.size())
        return fail_integrity(fmt::format("prepared kernel {} has inconsistent input/output arities", k.kernel_id));
    if (k.exact_evaluator_state_path.empty())
        return fail_integrity(fmt::format("prepared kernel {} lacks exact evaluator state", k.kernel_id));
    if (!strictly_ascending(k.proof_classes))
        return fail_integrity(fmt::format("prepared kernel {} proof classes must be sorted and unique", k.kernel_id));
    // A kernel whose proof classes mark it as linear in its current must be a propagator; on a
    // vertex or closure the claim is refused.
    if (kernel_pack::prepared_kernel_kind_linear_current(k.proof_classes) && k.contract_kind != "propagator")
        return fail_integrity(fmt::format("prepared kernel {} applies a current-linearity proof to {}", k.kernel_id,
                                          quoted_text(k.contract_kind)));
    // The block proof needs a vertex whose inputs are all currents, so one momentum or coupling
    // input is enough to fail. The short role "current", which the input binding accepts as left,
    // does not count here.
    if (kernel_pack::prepared_kernel_kind_current_block(k.proof_classes)) {
        const bool currents = std::ranges::all_of(k.input_contracts, [](const PreparedKernelInputManifest& in) {
            return in.role == "left-current" || in.role == "right-current";
        });
        if (k.contract_kind != "vertex" || !currents)
            return fail_integrity(fmt::format(
                "prepared kernel {} applies an independent-block proof to a non-current vertex", k.kernel_id));
    }
    return eager_manifest::check_prepared_pack_backends(k, pack);
}

}  // namespace

Status validate_prepared_kernel_pack(const PreparedKernelPackManifest& pack) {
    if (pack.eager_kernel_abi != kEagerKernelAbi)
        return fail_compatibility(fmt::format("unsupported eager kernel ABI {}", quoted_text(pack.eager_kernel_abi)));
    // This gate leaves exactly "jit", "asm" and "cpp", on which the two-way split in check_target
    // and the variant rule below depend.
    if (pack.backend != "jit" && !native_backend(pack.backend))
        return fail_artifact(fmt::format("unsupported prepared backend {}", quoted_text(pack.backend)));
    // Names are paired with pointers into the pack, so one loop can test the five values without
    // copying them and still name the first bad one.
    const std::pair<std::string_view, const json::Value*> objects[] = {
        {"optimization_settings", &pack.optimization_settings},
        {"producer", &pack.producer},
        {"dependency_abis", &pack.dependency_abis},
        {"provenance", &pack.provenance},
        {"resolver_manifest", &pack.resolver_manifest}};
    for (const auto& [name, value] : objects) {
        const json::Object* o = value->as_object();
        if (o == nullptr || o->empty())
            return fail_artifact(fmt::format("prepared kernel pack {} must be a nonempty object", name));
    }
    if (!member_text_is(pack.resolver_manifest, "abi", kResolverAbi))
        return fail_compatibility("prepared kernel resolver manifest has an unsupported ABI");
    if (pack.kernels.empty()) return fail_artifact("prepared kernel pack is empty");
    // Applies to native and JIT packs alike, so it stands outside check_target.
    if (pack.target.word_bits != 64 || pack.target.endianness != "little")
        return fail_compatibility("prepared eager kernels require a 64-bit little-endian target");
    if (!strictly_ascending(pack.target.cpu_features))
        return fail_integrity("prepared target CPU features must be sorted and unique");
    CORVESTA_TRY(check_target(pack));

    // Both sets live outside the loop because uniqueness holds for the whole pack, not for a
    // single kernel.
    std::set<std::uint32_t> ids;
    std::set<std::string, std::less<>> signatures;
    for (const PreparedKernelManifest& k : pack.kernels) CORVESTA_TRY(check_kernel(k, pack, ids, signatures));

    if (native_backend(pack.backend) && !pack.kernel_variants.empty())
        return fail_integrity("prepared C++/ASM packs cannot contain JIT block variants");
    // Two sets tell two faults apart. Variants (7, "a") and (7, "a") are reported as a repeat,
    // while (7, "a") and (7, "b") are reported as more than one block variant. Either way a kernel
    // ends with at most one variant.
    std::set<std::pair<std::uint32_t, std::string>> pairs;
    std::set<std::uint32_t> with_variant;
    for (const kernel_pack::PreparedKernelVariantManifest& v : pack.kernel_variants) {
        if (!pairs.emplace(v.base_kernel_id, v.variant_id).second)
            return fail_integrity(fmt::format("prepared kernel pack repeats variant {} for kernel {}",
                                              quoted_text(v.variant_id), v.base_kernel_id));
        if (!with_variant.insert(v.base_kernel_id).second)
            return fail_integrity(fmt::format("prepared kernel {} has more than one block variant", v.base_kernel_id));
        // Kernel ids were proven unique above, so the first match is the only one. The result must
        // be compared with end before it is dereferenced for the variant check.
        const auto base = std::ranges::find(pack.kernels, v.base_kernel_id, &PreparedKernelManifest::kernel_id);
        if (base == pack.kernels.end())
            return fail_integrity(fmt::format("prepared variant {} references missing kernel {}",
                                              quoted_text(v.variant_id), v.base_kernel_id));
        CORVESTA_TRY(eager_manifest::check_prepared_kernel_variants(v, pack, *base));
    }
    return {};
}

Status require_portable_tarnex_kernel_pack(const PreparedKernelPackManifest& pack, const artifact::Target& target,
                                           std::string_view lane) {
    // For any other triple the pack is not looked at, so success here says nothing about the pack
    // itself.
    if (target.triple != "portable-64le") return {};
    const kernel_pack::PreparedKernelTargetManifest& t = pack.target;
    // Both feature lists must be empty, the artifact target's and the pack's. The application ABIs
    // are not read here; check_target compares those.
    if (target.cpu_features.empty() && pack.backend == "jit" && t.portable && t.target_triple == kPortableJitTriple &&
        t.cpu_features.empty() && portable_jit_level(pack.optimization_settings))
        return {};
    return fail_compatibility(fmt::format(
        "portable-64le {} artifacts require an authenticated portable O2 TarnEx prepared kernel pack; C++ and ASM "
        "packs remain target-specific",
        lane));
}

Result<PreparedKernelInputBinding> prepared_kernel_input_binding(const PreparedKernelInputManifest& input) {
    // An empty symbol is refused for each role, before the role text is looked up.
    if (input.symbol.empty()) return fail_integrity("prepared kernel input symbol must be nonempty");
    using enum PreparedKernelInputRole;
    using Row = std::pair<std::string_view, PreparedKernelInputRole>;
    // The bare names "current" and "momentum" are synonyms for the left side, so two texts can
    // give the same role code.
    constexpr Row kRoles[] = {
        {"current", LeftCurrent},        {"left-current", LeftCurrent},        {"right-current", RightCurrent},
        {"momentum", LeftMomentum},      {"left-momentum", LeftMomentum},      {"right-momentum", RightMomentum},
        {"coupling-real", CouplingReal}, {"coupling-imag", CouplingImaginary}, {"model-parameter", ModelParameter}};
    const auto row = std::ranges::find(kRoles, std::string_view(input.role), &Row::first);
    if (row == std::end(kRoles))
        return fail_artifact(fmt::format("unsupported prepared kernel input role {}", input.role));
    // Parameter metadata on another role is an error even if the name is present but empty, since
    // only presence is tested.
    if (row->second != ModelParameter) {
        if (input.model_parameter_name || input.model_parameter_index)
            return fail_integrity("only prepared model-parameter inputs may carry parameter metadata");
        // The value is the component: role "right-momentum" with component 2 gives {3, 2}.
        return PreparedKernelInputBinding{std::to_underlying(row->second), input.component};
    }
    // Presence is tested, not the number, so index 0 is a valid slot.
    if (!input.model_parameter_index) return fail_integrity("prepared model-parameter input lacks its stable index");
    if (!input.model_parameter_name || input.model_parameter_name->empty())
        return fail_integrity("prepared model-parameter input lacks its name");
    // The component is dropped for this role and the slot takes its place: index 5 gives {6, 5}.
    return PreparedKernelInputBinding{std::to_underlying(ModelParameter), *input.model_parameter_index};
}

Result<std::optional<PreparedKernelSpec>> prepared_kernel_spec_from_manifest(
    const PreparedKernelManifest& kernel, const std::map<std::uint32_t, std::uint32_t>& block_sizes) {
    PreparedKernelSpec spec;
    // An empty optional means "no row for this kernel" and is not an error. It returns before the
    // inputs are read, so their roles are not checked on this path.
    if (kernel.contract_kind == "model-parameter") return std::optional<PreparedKernelSpec>();
    if (kernel.contract_kind == "vertex") {
        spec.role = PreparedKernelRole::Vertex;
    } else if (kernel.contract_kind == "propagator") {
        spec.role = PreparedKernelRole::Finalization;
    } else if (kernel.contract_kind == "closure") {
        spec.role = PreparedKernelRole::Closure;
    } else {
        return fail_artifact(fmt::format("unsupported prepared kernel contract kind {}", kernel.contract_kind));
    }
    spec.inputs.reserve(kernel.input_contracts.size());
    for (const PreparedKernelInputManifest& input : kernel.input_contracts)
        spec.inputs.push_back(CORVESTA_TRY(prepared_kernel_input_binding(input)));
    spec.kernel_id = kernel.kernel_id;
    spec.output_arity = kernel.output_arity;
    // Copied from the proof classes without looking at the role; that only propagators carry the
    // proof is enforced in check_kernel.
    spec.homogeneous_linear = kernel_pack::prepared_kernel_kind_linear_current(kernel.proof_classes);
    const auto block = block_sizes.find(kernel.kernel_id);
    // A kernel without a variant handles one item per block, hence 1 rather than 0.
    spec.block_size = block == block_sizes.end() ? 1 : block->second;
    return std::optional<PreparedKernelSpec>(std::move(spec));
}

Result<std::vector<PreparedKernelSpec>> collect_prepared_kernel_specs(const PreparedKernelPackManifest& pack) {
    // Keyed by base kernel id. If two variants named the same kernel the later size would win, a
    // case that validation refuses.
    std::map<std::uint32_t, std::uint32_t> block_sizes;
    for (const kernel_pack::PreparedKernelVariantManifest& v : pack.kernel_variants)
        block_sizes[v.base_kernel_id] = v.block_size;
    std::vector<PreparedKernelSpec> specs;
    for (const PreparedKernelManifest& kernel : pack.kernels) {
        std::optional<PreparedKernelSpec> spec = CORVESTA_TRY(prepared_kernel_spec_from_manifest(kernel, block_sizes));
        // Skipped kernels leave no gap, so a row's position can differ from the kernel's position
        // in the pack. With a vertex, a model-parameter kernel and a closure, the closure is row
        // 1; identify rows by kernel_id.
        if (spec) specs.push_back(std::move(*spec));
    }
    return specs;
}

Result<std::vector<PreparedKernelSpec>> build_eager_plan_kernel_table(const PreparedKernelPackManifest& pack) {
    std::vector<PreparedKernelSpec> rows = CORVESTA_TRY(collect_prepared_kernel_specs(pack));
    // Only the value is cleared; the role still tells the real part from the imaginary one. A
    // "coupling-imag" input with component 1 goes from {5, 1} to {5, 0}.
    for (PreparedKernelSpec& row : rows)
        for (PreparedKernelInputBinding& input : row.inputs)
            if (is_coupling_input(input_role(input))) input.value = 0;
    return rows;
}

}  // namespace corvesta::eager_v3
