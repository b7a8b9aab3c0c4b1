/*
 * Turns the by-ID lists of executors, contribution metadata and fused capabilities into a
 * catalogue checked against one direct plan, and a kernel's integer status into an error. The
 * builder stops at the first disagreement, so a finished catalogue has a loaded executor of the
 * right role behind each row group that names one. It tests this with lookup_executor, the same
 * function the catalogue offers for fetching a kernel. The error functions share the thread's
 * slot: recording fills it, and a non-zero status empties it.
 */
#include "core/recurrence/direct_runtime/executor_catalog.hpp"

#include <fmt/format.h>

namespace corvesta::recurrence::direct_runtime {
namespace {

// One slot per thread: a kernel records its error on the thread that called
// it, so no lock is needed and no error crosses threads.
thread_local std::optional<CorvestaError> last_direct_executor_error;

}  // namespace

void clear_direct_executor_error() noexcept { last_direct_executor_error.reset(); }

void record_direct_executor_error(CorvestaError error) noexcept {
    if (!last_direct_executor_error) last_direct_executor_error = std::move(error);
}

// Status 0 returns without touching the slot, so an error recorded earlier stays until it is
// cleared or a failing status takes it.
Status check_direct_executor_status(DirectExecutorRole role, std::uint32_t executor_id, std::int32_t status) {
    if (status == 0) return {};
    std::optional<CorvestaError> stored = std::move(last_direct_executor_error);
    // Moving from an optional leaves it engaged. Without this reset the next
    // record_direct_executor_error would find the slot occupied and drop its error.
    last_direct_executor_error.reset();
    if (stored) {
        return fail(
            CorvestaError(stored->kind, fmt::format("direct recurrence {} executor {} failed: {}",
                                                    direct_executor_role_name(role), executor_id, stored->message)));
    }
    return fail_evaluation(fmt::format("direct recurrence {} executor {} returned status {}",
                                       direct_executor_role_name(role), executor_id, status));
}

Result<DirectExecutorCatalog::Lookup> DirectExecutorCatalog::lookup_executor(std::uint32_t id,
                                                                             DirectExecutorRole expected) const {
    // The range test must come first; loaded() then guarantees the role that is dereferenced
    // below.
    if (id >= executors_.size() || !executors_[id].loaded()) {
        return fail_evaluation(fmt::format("direct recurrence executor {} is not loaded", id));
    }
    const auto& h = executors_[id];
    if (*h.role != expected) {
        return fail_integrity(fmt::format("direct recurrence executor {} has role {}, expected {}", id,
                                          direct_executor_role_name(*h.role), direct_executor_role_name(expected)));
    }
    return Lookup{*h.role, h.context, h.entry, h.native_library};
}

Result<DirectExecutorCatalog> build_direct_executor_catalog(
    const DirectRecurrencePlan& plan, const Sha256Digest& loaded_template_digest,
    std::vector<DirectExecutorHandle> executors, std::vector<std::optional<ContributionMetadata>> metadata,
    std::vector<std::optional<ContributionIntrinsicCapability>> capabilities) {
    // Taken before the lists are moved away, since the plan's executor count is compared with it
    // afterwards.
    const std::size_t n = executors.size();
    if (n == 0) return fail_invalid_argument("direct recurrence executor catalog must not be empty");
    if (metadata.size() != n) {
        return fail_integrity("direct contribution metadata does not cover the executor catalog");
    }
    if (capabilities.size() != n) {
        return fail_integrity("direct contribution fanout capabilities do not cover the executor catalog");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!capabilities[i]) continue;
        if (!executors[i].loaded() || *executors[i].role != DirectExecutorRole::Contribution) {
            return fail_integrity(
                fmt::format("direct fused fanout capability {} is not a loaded contribution executor", i));
        }
        if (!metadata[i]) {
            return fail_integrity(fmt::format("direct fused fanout capability {} has no contribution metadata", i));
        }
        // A fused form must write the width its metadata states: 4 against 2 is refused. The
        // shared-factor flag rules out a fused form even when the widths agree.
        if (metadata[i]->destination_component_count != capabilities[i]->destination_component_count ||
            (metadata[i]->flags & kContributionSharedFactor) != 0) {
            return fail_integrity(
                fmt::format("direct fused fanout capability {} is incompatible with its contribution metadata", i));
        }
    }
    const auto& parts = plan.parts();
    if (parts.direct_template_catalog_digest != loaded_template_digest) {
        return fail_integrity(fmt::format("loaded direct-template catalog digest {} does not match plan {}",
                                          to_hex(loaded_template_digest),
                                          to_hex(parts.direct_template_catalog_digest)));
    }
    // Filled before the row groups are checked so that lookup_executor can do the checking; a
    // later failure drops this local catalogue.
    DirectExecutorCatalog catalog;
    catalog.executors_ = std::move(executors);
    catalog.metadata_ = std::move(metadata);
    catalog.capabilities_ = std::move(capabilities);
    catalog.plan_digest_ = plan.runtime_layout_digest();
    catalog.template_digest_ = loaded_template_digest;
    if (n != parts.direct_executors) {
        return fail_integrity(
            fmt::format("direct recurrence executor catalog has {} entries, expected {}", n, parts.direct_executors));
    }
    const bool union_sources = parts.strategy == RecurrenceStrategy::AllFlowUnion;
    for (const auto& g : parts.row_groups) {
        // A group without an executor is accepted for contributions under any strategy, but for
        // sources only under AllFlowUnion. Finalization and closure groups without one still go
        // through the lookup.
        const bool internal = g.executor == kDirectAbsent;
        if (internal &&
            (g.role == DirectExecutorRole::Contribution || (union_sources && g.role == DirectExecutorRole::Source)))
            continue;
        CORVESTA_TRY(catalog.lookup_executor(g.executor, g.role));
        // The lookup has proved the ID in range and metadata_ has the same length, so the index is
        // valid.
        if (g.role == DirectExecutorRole::Contribution && !catalog.metadata_[g.executor]) {
            return fail_integrity(
                fmt::format("direct contribution executor {} has no authenticated execution metadata", g.executor));
        }
    }
    return catalog;
}

}  // namespace corvesta::recurrence::direct_runtime
