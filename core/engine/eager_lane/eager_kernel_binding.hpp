// Binding the prepared kernels of an eager plan to native DirectTable
// functions of the artifact's native evaluator libraries.
//
// No artifact code runs before every check the manifests allow has passed,
// for every kernel of the plan: the pack's backend, then per kernel its
// direct-table contract (source ABI, library path, function name present and
// equal to the name built from the kernel id, evaluator-state digest present
// and equal to the digest of the verified state, widths against the plan),
// the identity of the kernel against the plan's spec, the name being a
// portable C identifier and the row strides equal to the layout derived from
// the widths.  Only then are the libraries loaded (from their verified bytes,
// through the library cache), which runs their constructors; the exported
// ABI metadata and symbols are checked afterwards.
//
// A "jit" pack binds its JIT plane applications (eager_tarnex_binding).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_kernel_pack.hpp"
#include "core/engine/kernel_pack/eager_manifest.hpp"
#include "core/evaluator/evaluator_payloads.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_lane {

inline constexpr std::string_view kNativeDirectTableAbi = "pyvorantel-eager-native-direct-table-v1";
inline constexpr std::string_view kTarnexPlaneApplicationAbi = "pyvorantel-tarnex-plane-application-v2";
inline constexpr std::uint32_t kNativeMetadataRecordSize = 64;
inline constexpr std::uint32_t kNativeMetadataVersion = 1;
inline constexpr std::uint32_t kNativeMetadataFeatures = 31;

// "pyvorantel_eager_direct_table_k" + eight lowercase hex digits + "_v1".
[[nodiscard]] std::string eager_native_direct_table_symbol(std::uint32_t kernel_id);

// The ABI record a library's "{function}_metadata_v1" returns.
struct EagerNativeDirectTableMetadata {
    std::uint32_t record_size;
    std::uint32_t version;
    std::uint32_t features;
    std::uint32_t invocation_row_bytes;
    std::uint32_t attachment_row_bytes;
    std::uint32_t input_width;
    std::uint32_t output_width;
    std::uint32_t lane_word;
    const char* application_abi;
    const char* function_name;
    const char* target_triple;
    const char* evaluator_state_digest;
};
static_assert(sizeof(EagerNativeDirectTableMetadata) == 64);

// The binding's role, ordered inputs (indices compared except for the
// coupling roles 4 and 5) and output width against the plan's spec.
[[nodiscard]] Status check_eager_callable_identity(const eager_v3::PreparedKernelSpec& binding,
                                                   const eager_v3::PreparedKernelSpec& spec);

// A kernel's manifest in the pack and the direct-table contract it
// declares, which the native and the JIT bindings both start from:
// Integrity "eager Direct-Arena kernel {id} has no prepared manifest" when
// the pack has none, else the errors of the contract's parser.
struct PreparedDirectTable {
    const eager_v3::PreparedKernelManifest* kernel = nullptr;
    eager_manifest::EagerDirectTableManifest table;
};
[[nodiscard]] Result<PreparedDirectTable> find_prepared_direct_table(const eager_v3::PreparedKernelPackManifest& pack,
                                                                     std::uint32_t id);

// One callable per plan kernel, in plan order; the first failure drops
// every callable (and library share) made so far.
[[nodiscard]] Result<eager_runtime::EagerPreparedCallables> bind_eager_native_kernels(
    const eager_v3::PreparedKernelPackManifest& pack, const evaluator::EvaluatorPayloadContext& context,
    std::span<const eager_v3::PreparedKernelSpec> plan_kernels);

}  // namespace corvesta::eager_lane
