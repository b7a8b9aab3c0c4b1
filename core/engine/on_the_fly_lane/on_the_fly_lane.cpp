#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly_lane {

CorvestaError selector_census_mismatch_error() {
    return CorvestaError::integrity("on-the-fly selector census disagrees with the authenticated compact seed");
}

std::uint32_t on_the_fly_worker_budget(std::uint32_t requested_threads) {
    const unsigned available = std::thread::hardware_concurrency();  // 0 when unknown
    const std::uint64_t machine = available == 0 ? 1 : available;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(machine, requested_threads));
}

Status load_query_family_parameters(OnTheFlyLaneParameterState& state, std::span<const std::array<double, 2>> values) {
    for (const std::array<double, 2>& value : values)
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]))
            return fail(on_the_fly::on_the_fly_recurrence_argument_error("query-family parameter value is not finite"));
    // Numeric equality: -0.0 equals 0.0, so a sign flip of a zero is no change.
    const bool unchanged = values.size() == state.values.size() &&
                           std::equal(values.begin(), values.end(), state.values.begin(),
                                      [](const auto& a, const auto& b) { return a[0] == b[0] && a[1] == b[1]; });
    if (unchanged) return {};
    if (state.parameter_version == std::numeric_limits<std::uint64_t>::max())
        return fail(on_the_fly::on_the_fly_recurrence_argument_error("query-family parameter version exceeds u64"));
    state.values.assign(values.begin(), values.end());
    ++state.parameter_version;
    return {};
}

Status install_symmetric_group_workspace(OnTheFlyLaneState& lane, SymmetricGroupColorWorkspace workspace) {
    if (lane.symmetric_group_workspace)
        return fail(CorvestaError::internal("on-the-fly symmetric-group color workspace was installed twice"));
    lane.symmetric_group_workspace = std::move(workspace);
    return {};
}

Result<OnTheFlyLaneState> bind_lane_catalogs_to_seed(LaneCatalogBinding b) {
    const on_the_fly::CompactProcessSeed& seed = b.seed;
    if (seed.template_catalog_digest != b.catalogs.template_catalog_digest ||
        seed.model_digest != b.catalogs.compiled_model_digest ||
        seed.prepared_pack_digest != b.catalogs.prepared_kernel_pack_digest ||
        seed.direct_catalog_digest != b.direct_templates.catalog_digest())
        return fail(CorvestaError::integrity("on-the-fly native lane catalogs do not match its compact process seed"));
    if (b.prepared_defaults.size() != b.catalogs.prepared_parameter_count)
        return fail(CorvestaError::integrity("on-the-fly prepared parameter defaults have the wrong size"));
    for (const double value : b.runtime_values)
        if (!std::isfinite(value))
            return fail(CorvestaError::invalid_argument("on-the-fly runtime parameter value is not finite"));
    if (b.effective_threads == 0 || b.effective_threads > b.requested_threads)
        return fail(CorvestaError::invalid_argument(
            "on-the-fly effective query construction threads must be in the positive requested domain"));
    const std::vector<std::complex<double>> prepared = CORVESTA_TRY(
        recurrence_lane::allocate_prepared_parameter_workspace(b.prepared_defaults, b.projection, b.runtime_values));
    std::vector<std::array<double, 2>> values;
    values.reserve(prepared.size());
    for (const std::complex<double>& v : prepared) values.push_back({v.real(), v.imag()});

    OnTheFlyLaneState lane;
    lane.executors = std::move(b.executors);
    lane.source_dispatch_domains = std::move(b.source_dispatch_domains);
    CORVESTA_TRY(load_query_family_parameters(lane.parameters, values));
    lane.catalogs = b.catalogs;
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
