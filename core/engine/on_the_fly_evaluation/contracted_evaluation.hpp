// The contracted-colour road of the lane's evaluation: the entries, the
// family serving a selection of helicities with every structural colour, and
// its run, tile by tile, onto totals or per-helicity values through the
// colour metric (the last two shared with the compact-selector entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_contracted_color/contracted_color.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_evaluation/selection_preparation.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"

namespace corvesta::on_the_fly_evaluation {

// The same entries for contracted colour: every selected helicity with every
// structural colour is one query; the family's amplitudes are contracted
// with the colour metric tile by tile.  Selector "on-the-fly contracted
// color does not expose a color selector" for a colour set.
[[nodiscard]] Status evaluate_on_the_fly_contracted_lane(const OnTheFlyLcContext& context,
                                                         const OnTheFlyContractedContext& color,
                                                         engine::NativeRuntime& runtime,
                                                         const engine::MomentumBatch& batch,
                                                         const engine::IdSet* helicities, std::span<double> output);
// The profiled contracted total: each tile's run counted and timed (its
// reduction included) and the tile profiles summed; one schedule execution
// per tile.
[[nodiscard]] Result<engine::EvaluationProfile> profile_on_the_fly_contracted_lane(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext& color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities, std::span<double> output);
[[nodiscard]] Result<engine::ResolvedLaneValues> evaluate_on_the_fly_contracted_lane_resolved(
    const OnTheFlyLcContext& context, const OnTheFlyContractedContext& color, engine::NativeRuntime& runtime,
    const engine::MomentumBatch& batch, const engine::IdSet* helicities);

// The family serving a contracted request, with its projection onto the
// colour metric's basis: query h * C + c lands at entry h * C + map[c].
struct ContractedFamily {
    const on_the_fly_lane::LcFamilyRecord* record = nullptr;
    std::vector<std::optional<std::uint64_t>> entries;
    std::size_t helicity_count = 0;
    std::size_t color_count = 0;
};

// Begins the contracted selection of `helicities` (or of the `compact`
// ordinals) for `point_count` points and returns the family serving it; a
// warm-up passes its budget and observer and learns what was `prepared`.
[[nodiscard]] Result<ContractedFamily> begin_contracted(
    const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color, const engine::IdSet* helicities,
    std::uint64_t point_count, std::optional<std::uint32_t> budget = std::nullopt,
    on_the_fly::WarmUpProgressObserver* observer = nullptr, SelectionPrepared* prepared = nullptr,
    const std::optional<std::vector<std::uint64_t>>* compact = nullptr);
// The compact-ordinal form: a contracted lane names no colours.
[[nodiscard]] Result<ContractedFamily> begin_compact_contracted(const OnTheFlyLcContext& ctx,
                                                                const OnTheFlyContractedContext& color,
                                                                const engine::CompactSelectorOrdinals& ordinals,
                                                                std::uint64_t point_count);

// Runs the family over the batch onto `values`.  With `profile` the tiles
// are timed and counted and their profiles summed into it (its wall time the
// whole batch); without, no clock is read.
[[nodiscard]] Status run_contracted(const OnTheFlyLcContext& ctx, const OnTheFlyContractedContext& color,
                                    engine::NativeRuntime& runtime, const engine::MomentumBatch& batch,
                                    const ContractedFamily& family,
                                    on_the_fly_contracted_color::ContractedOutputKind kind, std::span<double> values,
                                    engine::EvaluationProfile* profile = nullptr);

}  // namespace corvesta::on_the_fly_evaluation
