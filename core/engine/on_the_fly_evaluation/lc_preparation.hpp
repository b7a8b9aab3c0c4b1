// The lane's preparation: the public selection of a request becomes one
// decoded (helicity, colour) query per cell of its result, and the queries
// become a prepared family (reused when the pending or retained family
// already holds the same queries, else built on the lane's construction
// threads, bound and committed).
//
// Nothing of the process is prepared before the first request needs it;
// the process preparation (compact templates and coupling policy) runs once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/native_runtime.hpp"
#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/engine/vocabulary/point_selectors.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly_evaluation {

// What the lane's preparation reads besides its state: the authenticated
// template catalogue and the public colour binding of the load.
struct OnTheFlyLcContext {
    on_the_fly_lane::OnTheFlyLaneState* lane = nullptr;
    const recurrence::RecurrenceTemplateCatalog* templates = nullptr;
    const on_the_fly::LcSelectorDomain* domain = nullptr;
};

// The contracted colour of a full-colour lane as the load bound it: the
// metric, the owner slot of each structural colour and the point tile.
struct OnTheFlyContractedContext {
    const RuntimeColorContraction* contraction = nullptr;
    std::span<const std::uint32_t> destination_map;
    std::uint32_t tile_capacity = 0;
};

// A selection with its queries, one per cell of its result, in the order
// the lane prepares and projects them.
struct OnTheFlySelectionQueries {
    on_the_fly_lane::OnTheFlyPreparedSelection selection;
    std::vector<on_the_fly::LcQueryWithTargets> queries;
};

// Leading colour: the selected helicity ordinals and colour indices (each
// absent for the whole axis) resolved over the public domain, one query per
// (helicity, colour).  Each helicity is named by its public id
// (`selected_public_helicity_id`, whose Integrity error a domain of another
// leg count than the seed gives), each colour by its public flow id
// (`public_lc_color_label`), the ids a request names them by.  The
// selector's lookup and decoding errors.
[[nodiscard]] Result<OnTheFlySelectionQueries> collect_selected_lc_queries(
    const on_the_fly::LcSelectorDomain& domain, const on_the_fly::CompactProcessSeed& seed,
    std::optional<std::vector<std::uint64_t>> helicity_ordinals,
    std::optional<std::vector<std::uint64_t>> color_indices);

// Contracted colour: every selected helicity with every structural colour,
// for a tile of `capacity` points, helicities named as above; the
// contracted selection's checks.
[[nodiscard]] Result<OnTheFlySelectionQueries> collect_contracted_selection_queries(
    const on_the_fly::LcSelectorDomain& domain, const on_the_fly::CompactProcessSeed& seed,
    const OnTheFlyContractedContext& color, std::optional<std::vector<std::uint64_t>> helicity_ordinals,
    std::uint32_t capacity);

// Builds the compact templates and the coupling policy once.  Internal
// "on-the-fly process preparation is only partially initialized", "...
// count exceeds u64"; the builders' errors (nothing stored then).
[[nodiscard]] Status ensure_on_the_fly_process_prepared(const OnTheFlyLcContext& context);

// Equal query lists: same selectors, same targets (weights by numeric
// equality, so a NaN weight never matches).
[[nodiscard]] bool lc_queries_equal(std::span<const on_the_fly::LcQueryWithTargets> a,
                                    std::span<const on_the_fly::LcQueryWithTargets> b) noexcept;

// The prepared family for `queries`: reused, or built and left pending; by
// the batch road on the lane's construction threads, or, with a warm-up
// observer, by the streamed road in chunks on a pool of at most
// `worker_budget` workers (the lane's thread count without one), reporting
// the "query_family" and "family_finalization" stages (a reuse reports both
// at once).  True when a retained workspace serves.  InvalidArgument
// "on-the-fly LC preparation requires queries and a nonzero point
// capacity"; Integrity "on-the-fly LC query belongs to a different compact
// process seed", "on-the-fly family does not retain one destination per
// nonzero query", ...; construction, binding, census and commit errors.  A
// failure leaves no pending family; the retained one is untouched.
[[nodiscard]] Result<bool> prepare_on_the_fly_lc_queries(const OnTheFlyLcContext& context,
                                                         std::vector<on_the_fly::LcQueryWithTargets> queries,
                                                         std::uint32_t point_capacity,
                                                         std::optional<std::uint32_t> worker_budget = std::nullopt,
                                                         on_the_fly::WarmUpProgressObserver* observer = nullptr);

// The compact-ordinal road of the per-point selectors.  The whole-call id
// sets as public ordinals (sorted, deduplicated; the colour list absent on a
// contracted lane, where a colour set is Selector "on-the-fly contracted
// color does not expose color selector ordinals"); the selector's lookup
// errors.
[[nodiscard]] Result<engine::CompactSelectorOrdinals> resolve_on_the_fly_compact_ordinals(
    const on_the_fly::LcSelectorDomain& domain, bool contracted, const engine::IdSet* helicities,
    const engine::IdSet* colors);
// Drops the pending selection and family after `error` and returns `error`
// (a discard that fails on the way never hides why the call failed).
[[nodiscard]] CorvestaError abandon_pending_on_the_fly_selection(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                                 CorvestaError error);

// Drops the selection cache, the families and their bindings (the process
// preparation stays).
[[nodiscard]] Status clear_on_the_fly_lc_state(on_the_fly_lane::OnTheFlyLaneState& lane);

}  // namespace corvesta::on_the_fly_evaluation
