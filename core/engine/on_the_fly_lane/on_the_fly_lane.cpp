/*
 * Builds the state an on-the-fly lane runs on and answers small questions about it: how many
 * workers may be used and which families it currently holds. Binding checks the catalogs,
 * parameters and thread counts against each other first, and only then moves the pieces into a new
 * lane, so a refused binding yields an error and no lane. The family arena is created with a
 * callback into the lane's JIT executors and receives the prepared parameters before the lane is
 * returned.
 */
#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <sched.h>

#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_backend/tarnex_executors.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly_lane {

CorvestaError selector_census_mismatch_error() {
    return CorvestaError::integrity("on-the-fly selector census disagrees with the authenticated compact seed");
}

std::uint32_t available_parallelism() {
    // The CPUs this process may run on, not the machine's: under taskset or a
    // container's cpuset the mask is the real limit, and more workers than
    // usable CPUs only contend.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // The call fails with EINVAL if the kernel's CPU mask is larger than the fixed cpu_set_t; the
    // count below then comes from the standard library, and is at least 1.
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int usable = CPU_COUNT(&mask);
        if (usable > 0) return static_cast<std::uint32_t>(usable);
    }
    const unsigned available = std::thread::hardware_concurrency();  // 0 when unknown
    return available == 0 ? 1 : static_cast<std::uint32_t>(std::min<unsigned>(available, kU32Max));
}

// A request for 16 threads with 4 usable CPUs gives 4. A request for 0 stays 0, which the binding
// below refuses.
std::uint32_t on_the_fly_worker_budget(std::uint32_t requested_threads) {
    return std::min(available_parallelism(), requested_threads);
}

OnTheFlyFamilyCounts count_on_the_fly_families(const OnTheFlyLcState& lc) {
    OnTheFlyFamilyCounts counts;
    counts.pending_families = lc.pending ? 1 : 0;
    counts.retained_families = lc.retained.size();
    for (const LcFamilyRecord& family : lc.retained) {
        counts.retained_executor_handles += family.arena_handle ? 1 : 0;
        counts.retained_requests += family.queries.size();
        // Only projection entries that hold a destination count: three entries with one absent add
        // 2.
        for (const auto& destination : family.projection) counts.retained_amplitude_destinations += destination ? 1 : 0;
    }
    // A pending family takes precedence over the selected retained one. The index is checked
    // against the list, and with neither family the census keeps its default.
    if (lc.pending) {
        counts.active_census = lc.pending->census;
    } else if (lc.selected && *lc.selected < lc.retained.size()) {
        counts.active_census = lc.retained[*lc.selected].census;
    }
    return counts;
}

Status install_symmetric_group_workspace(OnTheFlyLaneState& lane, SymmetricGroupColorWorkspace workspace) {
    if (lane.symmetric_group_workspace)
        return fail_internal("on-the-fly symmetric-group color workspace was installed twice");
    lane.symmetric_group_workspace = std::move(workspace);
    return {};
}

Result<OnTheFlyLaneState> bind_lane_catalogs_to_seed(LaneCatalogBinding b) {
    const on_the_fly::CompactProcessSeed& seed = b.seed;
    if (seed.template_catalog_digest != b.catalogs.template_catalog_digest ||
        seed.model_digest != b.catalogs.compiled_model_digest ||
        seed.prepared_pack_digest != b.catalogs.prepared_kernel_pack_digest ||
        seed.direct_catalog_digest != b.direct_templates.catalog_digest())
        return fail_integrity("on-the-fly native lane catalogs do not match its compact process seed");
    if (b.prepared_defaults.size() != b.catalogs.prepared_parameter_count)
        return fail_integrity("on-the-fly prepared parameter defaults have the wrong size");
    for (const double value : b.runtime_values)
        if (!std::isfinite(value)) return fail_invalid_argument("on-the-fly runtime parameter value is not finite");
    // The accepted range is 1 to requested_threads, so a request of 0 threads fails for every
    // effective count.
    if (b.effective_threads == 0 || b.effective_threads > b.requested_threads)
        return fail_invalid_argument(
            "on-the-fly effective query construction threads must be in the positive requested domain");
    // Must run before the moves below, which take the defaults, projection and runtime values out
    // of `b`.
    const std::vector<std::complex<double>> prepared = CORVESTA_TRY(
        recurrence_lane::allocate_prepared_parameter_workspace(b.prepared_defaults, b.projection, b.runtime_values));
    OnTheFlyLaneState lane;
    lane.executors = std::move(b.executors);
    lane.source_dispatch_domains = std::move(b.source_dispatch_domains);
    // JIT executors cache row tables on the planes they last ran over: the
    // arena resets them before it reuses or drops a family's planes.
    std::vector<recurrence::direct_backend::RecurrenceJitExecutor*> jit_executors;
    // These are non-owning pointers that the arena's callback keeps, so the executors held by the
    // lane must stay alive as long as the arena may call it.
    if (lane.executors)
        for (const auto& jit : lane.executors->jit_executors) jit_executors.push_back(jit.get());
    lane.families = on_the_fly::QueryFamilyArena([jit_executors = std::move(jit_executors)]() -> Status {
        return recurrence::direct_backend::invalidate_recurrence_tarnex_row_tables(jit_executors);
    });
    // Loaded after the assignment above, which replaces the whole arena and would discard
    // parameters loaded earlier.
    CORVESTA_TRY(lane.families.load_query_family_parameters(prepared));
    lane.catalogs = b.catalogs;
    // `seed` refers to this same object, so it must not be read after this move.
    lane.seed = std::move(b.seed);
    lane.direct_templates = std::move(b.direct_templates);
    lane.prepared_parameter_defaults =
        std::make_shared<const std::vector<std::array<double, 2>>>(std::move(b.prepared_defaults));
    lane.runtime_parameter_projection =
        std::make_shared<const std::vector<recurrence_lane::PreparedParameterProjection>>(std::move(b.projection));
    lane.runtime_parameter_values = std::make_shared<const std::vector<double>>(std::move(b.runtime_values));
    lane.requested_construction_threads = b.requested_threads;
    lane.effective_construction_threads = b.effective_threads;
    return lane;
}

}  // namespace corvesta::on_the_fly_lane
