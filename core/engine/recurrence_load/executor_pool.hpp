// The prepared executor pool of a recurrence runtime: every direct executor
// id of the plan's complete catalogue bound to the kernel that runs it (a
// built-in intrinsic or an exported symbol of a native evaluator library),
// with its role, its contribution shape and the descriptor of its fused form.
//
// This is the pool of a process's executor pack; the row groups are bound to
// it by the recurrence lane. A native library is touched only after its
// record has proven which function it names, and only as a private snapshot
// of bytes whose digest the inventory vouches for; a JIT plane application
// only once its image has the digests of the inventory and of its record
// and has been proven against the record's tables.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/artifact/loaded_artifact.hpp"
#include "core/direct_arena/intrinsics.hpp"
#include "core/engine/recurrence_load/process_binding.hpp"
#include "core/engine/recurrence_load/process_jit_executor.hpp"
#include "core/engine/recurrence_load/process_native_executor.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta {

inline constexpr std::uint16_t kUnprovidedExecutorRole = 0xFFFF;
// The most direct executors a plan may declare: the pool holds five arrays
// of that length, sized from a number of the plan that no table bounds.
inline constexpr std::uint32_t kMaxDirectExecutors = std::uint32_t{1} << 20;

// class 0: a two-operand fused kernel; 1: the colour-ordered three-vector
// kernel; 2: no fused form (the other fields carry no meaning).
struct FusedCallDescriptor {
    const void* context = nullptr;
    std::uint32_t first_components = 0;
    std::uint32_t second_components = 0;
    std::uint32_t destination_components = 0;
    std::uint32_t parameter_slot_plus_one = 0;  // 0: none
    std::uint8_t variant = 0;
    std::uint8_t kind_class = 2;
    friend bool operator==(const FusedCallDescriptor&, const FusedCallDescriptor&) = default;
};

struct ContributionShape {
    std::uint32_t destination_components = 0;
    bool uses_exact_factor = false;
    friend bool operator==(const ContributionShape&, const ContributionShape&) = default;
};

struct PoolExecutorEntry {
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    const void* context = nullptr;
    // A built-in kernel or a JIT executor's entry (`context` the executor),
    // or null for a native symbol (`native`).
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    const BoundNativeExecutor* native = nullptr;
};

struct IntrinsicParameterRecord {
    direct_arena::intrinsics::IntrinsicScale scale;
    std::uint32_t kind = 0;  // the contribution-intrinsic kind
};

struct PreparedExecutorPool {
    std::string catalog_digest;  // lowercase hex
    std::string backend;         // "jit", "cpp" or "asm"
    Sha256Digest catalog{};
    Sha256Digest recurrence_template_catalog{};
    Sha256Digest compiled_model{};
    Sha256Digest prepared_kernel_pack{};
    std::optional<std::uint32_t> identity_finalizer;
    // (role, evaluator binding) -> (parent permutation, executor id); empty
    // for a process pack.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<std::array<std::uint8_t, 2>, std::uint32_t>>
        semantic_bindings;

    // One entry per direct executor id.
    std::vector<std::optional<PoolExecutorEntry>> entries;
    std::vector<std::uint16_t> roles;  // kUnprovidedExecutorRole: not in the pack
    std::vector<std::optional<ContributionShape>> shapes;
    std::vector<FusedCallDescriptor> fused;
    std::vector<bool> bound;

    // What the entries point into, kept as long as the pool.
    std::vector<std::unique_ptr<IntrinsicParameterRecord>> intrinsic_parameters;
    std::vector<std::unique_ptr<BoundNativeExecutor>> native_executors;
    std::vector<std::unique_ptr<recurrence::direct_backend::RecurrenceJitExecutor>> jit_executors;
};

// The fused form of a contribution intrinsic of `kind` (class 2 for the
// kinds without one); the record is its context.
[[nodiscard]] FusedCallDescriptor contribution_fused_form(std::uint32_t kind, const IntrinsicParameterRecord& record);

// The executors of one process for `plan` (its complete catalogue); a plan
// declaring more than kMaxDirectExecutors is refused (Integrity "recurrence
// plan declares {} direct executors, more than the {} a runtime binds").
[[nodiscard]] Result<PreparedExecutorPool> bind_process_direct_arena_packs(const RecurrenceProcessExecutorPack& pack,
                                                                           const artifact::LoadedArtifact& artifact,
                                                                           const DirectRecurrencePlan& plan);

}  // namespace corvesta
