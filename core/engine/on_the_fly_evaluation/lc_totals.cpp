#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/engine/momentum.hpp"
#include "core/engine/recurrence_lane/recurrence_lane.hpp"
#include "core/recurrence/on_the_fly/family/query_family_execution.hpp"

namespace corvesta::on_the_fly_lane {
namespace {

// The family the next execution runs: the pending one, else the selected
// retained one.
LcFamilyRecord* current_family(OnTheFlyLaneState& lane) {
    if (lane.lc.pending) return &*lane.lc.pending;
    if (lane.lc.selected && *lane.lc.selected < lane.lc.retained.size()) return &lane.lc.retained[*lane.lc.selected];
    return nullptr;
}

CorvestaError unprepared_error() {
    return CorvestaError::invalid_argument("on-the-fly evaluation requires prepared LC queries");
}

// Steps of one total between the parameter update and the promotion; the
// caller discards a pending family when they fail.
Status run_lc_family(OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
                     std::span<const double> parameter_values) {
    if (points == 0) return fail(CorvestaError::invalid_argument("on-the-fly evaluation requires at least one point"));
    LcFamilyRecord* family = current_family(lane);
    if (family == nullptr) return fail(unprepared_error());
    if (points > family->point_capacity) CORVESTA_TRY(grow_lc_family_for_points(lane, points));
    CORVESTA_TRY(update_on_the_fly_runtime_parameters(lane, parameter_values));
    if (current_family(lane)->has_executable_family) {
        const std::uint64_t m = CORVESTA_TRY(
            engine::fill_on_the_fly_point_major_momenta(lane.lc.public_momentum_slots, momenta, points, lane.lc.momentum_workspace));
        const std::size_t a = CORVESTA_TRY(ensure_lc_amplitude_workspace(lane, points));
        CORVESTA_TRY(on_the_fly::execute_query_family(
            lane.families, std::span<const double>(lane.lc.momentum_workspace).first(m), points,
            std::span<std::complex<double>>(lane.lc.amplitude_workspace).first(a)));
    }
    return promote_pending_lc_family(lane);
}

}  // namespace

Status project_on_the_fly_amplitudes(std::span<const on_the_fly::LcQueryWithTargets> queries,
                                     std::span<const std::optional<std::uint64_t>> destinations,
                                     std::span<const std::complex<double>> amplitudes, double scale,
                                     std::uint32_t points, std::span<double> output) {
    if (queries.size() != destinations.size())
        return fail(CorvestaError::integrity("on-the-fly amplitude projection has the wrong request count"));
    if (queries.empty() || points == 0) return {};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (!destinations[i]) continue;
        const unsigned __int128 offset = static_cast<unsigned __int128>(*destinations[i]) * points;
        if (offset > SIZE_MAX)
            return fail(CorvestaError::invalid_argument("on-the-fly amplitude destination offset exceeds usize"));
        const unsigned __int128 end = offset + points;
        if (end > SIZE_MAX) return fail(CorvestaError::invalid_argument("on-the-fly amplitude range exceeds usize"));
        if (end > amplitudes.size()) return fail(CorvestaError::integrity("on-the-fly amplitude destination is absent"));
        double sum = -0.0;
        for (const on_the_fly::ReductionTarget& term : queries[i].targets) sum += term.weight;
        const double weight = sum * scale;
        const std::complex<double>* a = amplitudes.data() + static_cast<std::size_t>(offset);
        for (std::uint32_t p = 0; p < points && p < output.size(); ++p) {
            const double squared = std::fma(a[p].real(), a[p].real(), a[p].imag() * a[p].imag());
            output[p] = output[p] + squared * weight;
        }
    }
    return {};
}

Status update_on_the_fly_runtime_parameters(OnTheFlyLaneState& lane, std::span<const double> values) {
    for (const double v : values)
        if (!std::isfinite(v))
            return fail(CorvestaError::invalid_argument("on-the-fly runtime parameter value is not finite"));
    if (lane.runtime_parameter_values && lane.runtime_parameter_values->size() == values.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < values.size(); ++i) same = (*lane.runtime_parameter_values)[i] == values[i];
        if (same) return {};
    }
    static const std::vector<std::array<double, 2>> kNoDefaults;
    static const std::vector<recurrence_lane::PreparedParameterProjection> kNoProjection;
    const std::vector<std::complex<double>> prepared =
        CORVESTA_TRY(recurrence_lane::allocate_prepared_parameter_workspace(
            lane.prepared_parameter_defaults ? *lane.prepared_parameter_defaults : kNoDefaults,
            lane.runtime_parameter_projection ? *lane.runtime_parameter_projection : kNoProjection, values));
    CORVESTA_TRY(lane.families.load_query_family_parameters(prepared));
    lane.runtime_parameter_values = std::make_shared<const std::vector<double>>(values.begin(), values.end());
    return {};
}

Result<std::size_t> ensure_lc_amplitude_workspace(OnTheFlyLaneState& lane, std::uint32_t points) {
    const LcFamilyRecord* family = current_family(lane);
    if (family == nullptr) return fail(unprepared_error());
    std::uint64_t present = 0;
    for (const auto& d : family->projection) present += d ? 1 : 0;
    const unsigned __int128 count = static_cast<unsigned __int128>(present) * points;
    if (count > SIZE_MAX) return fail(CorvestaError::invalid_argument("on-the-fly amplitude shape exceeds usize"));
    const auto a = static_cast<std::size_t>(count);
    if (lane.lc.amplitude_workspace.size() < a) {
        try {
            lane.lc.amplitude_workspace.resize(a);
        } catch (const std::exception& e) {
            return fail(CorvestaError::invalid_argument(
                fmt::format("on-the-fly amplitude workspace allocation failed: {}", e.what())));
        }
    }
    return a;
}

Status promote_pending_lc_family(OnTheFlyLaneState& lane) {
    if (!lane.lc.pending) return {};
    LcFamilyRecord record = std::move(*lane.lc.pending);
    if (record.has_executable_family) {
        if (lane.families.has_pending() || !lane.families.active_index()) {
            lane.lc.pending = std::move(record);
            return fail(CorvestaError::internal("successful on-the-fly family has no retained executor handle"));
        }
        record.arena_handle = std::pair{lane.families.generation(), std::uint64_t{*lane.families.active_index()}};
    } else {
        // An all-zero family runs nothing: every family workspace goes.
        if (Status cleared = lane.families.next_query_family_generation(); !cleared) {
            lane.lc.pending = std::move(record);
            return cleared;
        }
        record.arena_handle.reset();
    }
    lane.lc.pending.reset();
    lane.lc.retained.clear();
    lane.lc.retained.push_back(std::move(record));
    lane.lc.selected = 0;
    return {};
}

Status discard_pending_lc_family(OnTheFlyLaneState& lane) {
    Status dropped = lane.families.drop_pending();
    lane.lc.pending.reset();
    return dropped;
}

Status grow_lc_family_for_points(OnTheFlyLaneState& lane, std::uint32_t points) {
    if (!lane.lc.pending) {
        if (!lane.lc.selected)
            return fail(CorvestaError::internal("on-the-fly selector cache has no corresponding prepared family"));
        if (*lane.lc.selected >= lane.lc.retained.size())
            return fail(CorvestaError::internal("on-the-fly selector cache references an absent prepared family"));
        LcFamilyRecord& family = lane.lc.retained[*lane.lc.selected];
        if (family.point_capacity >= points) return {};
        if (family.arena_handle)
            CORVESTA_TRY(lane.families.reactivate_query_family_handle(family.arena_handle->first,
                                                                      family.arena_handle->second, points));
        family.point_capacity = points;
        return {};
    }
    LcFamilyRecord& family = *lane.lc.pending;
    if (family.point_capacity >= points) return {};
    if (family.has_executable_family) CORVESTA_TRY(lane.families.resize_query_family(points));
    family.point_capacity = points;
    return {};
}

Status evaluate_on_the_fly_lc_total(OnTheFlyLaneState& lane, std::span<const double> momenta, std::uint32_t points,
                                    std::span<const double> parameter_values, double normalization,
                                    std::span<double> totals) {
    if (totals.size() != points || !std::isfinite(normalization) || normalization < 0.0)
        return fail(CorvestaError::invalid_argument("on-the-fly total output shape or normalization is invalid"));
    const bool had_pending = lane.lc.pending.has_value();
    if (Status ran = run_lc_family(lane, momenta, points, parameter_values); !ran) {
        // The failure explains what went wrong; the pending state goes in
        // any case (a failing row-table reset stays owed by the arena).
        if (had_pending) (void)discard_pending_lc_family(lane);
        return ran;
    }
    for (double& t : totals) t = 0.0;
    const LcFamilyRecord* family = current_family(lane);
    if (family == nullptr || lane.lc.pending)
        return fail(CorvestaError::internal("successful on-the-fly execution lost its prepared family"));
    return project_on_the_fly_amplitudes(family->queries, family->projection, lane.lc.amplitude_workspace,
                                         normalization, points, totals);
}

}  // namespace corvesta::on_the_fly_lane
