// The executor catalogue of a direct plan: the callable kernel behind every
// executor ID a row group names, with the authenticated metadata of the
// contribution executors and the built-in fused forms some of them have.
//
// Kernels report failure as a non-zero status; before returning it they may
// leave the full error in a per-thread slot (record_direct_executor_error),
// which the runtime turns into the error of the tile.  The slot keeps the
// first error recorded since it was last emptied, so a cascade of failing
// kernels reports its cause.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_backend/contribution_capability.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"

namespace corvesta::recurrence::direct_runtime {

using corvesta::DirectExecutorRole;

// A loaded kernel: its role, the context word handed back on every call and
// its entry, and whether it is a compiled native library's entry (neither a
// built-in nor a JIT kernel).  A handle without a role is not loaded.
struct DirectExecutorHandle {
    std::optional<DirectExecutorRole> role;
    const void* context = nullptr;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
    bool native_library = false;
    [[nodiscard]] bool loaded() const noexcept { return role.has_value() && entry != nullptr; }
};

using direct_backend::ContributionIntrinsicCapability;
using direct_backend::ContributionMetadata;
using direct_backend::kContributionSharedFactor;
using direct_backend::kInteractionPartNone;
using direct_backend::kNoFusedCapability;

class DirectExecutorCatalog {
public:
    struct Lookup {
        DirectExecutorRole role;
        const void* context;
        direct_arena::intrinsics::DirectExecutorEntry entry;
        bool native_library = false;
    };

    // Evaluation "direct recurrence executor {} is not loaded";
    // Integrity "direct recurrence executor {} has role {}, expected {}".
    [[nodiscard]] Result<Lookup> lookup_executor(std::uint32_t id, DirectExecutorRole expected) const;

    [[nodiscard]] std::size_t size() const noexcept { return executors_.size(); }
    [[nodiscard]] const std::optional<ContributionMetadata>& metadata(std::uint32_t id) const { return metadata_[id]; }
    [[nodiscard]] const std::optional<ContributionIntrinsicCapability>& capability(std::uint32_t id) const {
        return capabilities_[id];
    }
    [[nodiscard]] const Sha256Digest& plan_runtime_layout_digest() const noexcept { return plan_digest_; }
    [[nodiscard]] const Sha256Digest& direct_template_catalog_digest() const noexcept { return template_digest_; }
    [[nodiscard]] bool packed_singleton() const noexcept { return packed_singleton_; }
    // Set by the lane's binding step before cold compilation.
    void set_packed_singleton(bool on) noexcept { packed_singleton_ = on; }

private:
    friend Result<DirectExecutorCatalog> build_direct_executor_catalog(
        const DirectRecurrencePlan&, const Sha256Digest&, std::vector<DirectExecutorHandle>,
        std::vector<std::optional<ContributionMetadata>>, std::vector<std::optional<ContributionIntrinsicCapability>>);

    std::vector<DirectExecutorHandle> executors_;
    std::vector<std::optional<ContributionMetadata>> metadata_;
    std::vector<std::optional<ContributionIntrinsicCapability>> capabilities_;
    Sha256Digest plan_digest_{};
    Sha256Digest template_digest_{};
    bool packed_singleton_ = false;
};

// Checks the three lists (indexed by executor ID) against each other, the
// loaded template digest against the plan's, and every row group's executor
// against its role; the lists are consumed.
[[nodiscard]] Result<DirectExecutorCatalog> build_direct_executor_catalog(
    const DirectRecurrencePlan& plan, const Sha256Digest& loaded_template_digest,
    std::vector<DirectExecutorHandle> executors, std::vector<std::optional<ContributionMetadata>> metadata,
    std::vector<std::optional<ContributionIntrinsicCapability>> capabilities);

// This thread's error slot.
void clear_direct_executor_error() noexcept;
// Keeps the first error recorded since the slot was emptied.
void record_direct_executor_error(CorvestaError error) noexcept;
// Status 0 succeeds; otherwise the slot's error becomes
// "direct recurrence {role} executor {id} failed: {message}" with its kind,
// or, with an empty slot, Evaluation "direct recurrence {role} executor {id}
// returned status {status}".
[[nodiscard]] Status check_direct_executor_status(DirectExecutorRole role, std::uint32_t executor_id,
                                                  std::int32_t status);

}  // namespace corvesta::recurrence::direct_runtime
