/*
 * Binds source states into per-domain lookup tables for a C-style dispatcher, and drives that
 * dispatcher plus the recurrence groups tile by tile for one selected helicity. Binding validates
 * and sorts the states once, then hands out raw pointers into its own storage, so the bindings
 * must outlive the dispatcher. Evaluation splits the point batch into tiles; for each one the
 * selector is checked against the plan, momenta are filled, sources dispatched, groups run and
 * amplitudes copied out. That order matters because the tile runtime is reused from tile to tile
 * and refuses to run when its momentum fill does not match the point count.
 */
#include "core/recurrence/direct_runtime/union_sources.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

namespace corvesta::recurrence::direct_runtime {

namespace {

namespace db = direct_backend;

// Domains index the binding tables: bounded before anything is sized.
constexpr std::uint32_t kMaxUnionSourceDomains = 65536;

CorvestaError bindings_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("union source bindings: {}", text));
}

// What one dispatcher call reads: the plan's tables and the selection range.
struct UnionDispatchArguments {
    UnionSourceDispatcher dispatcher;
    // Borrowed, and must be set before the call: the trampoline dereferences it without a test.
    const DirectRecurrencePlanParts* parts = nullptr;
    std::uint64_t start = 0;
    std::uint32_t count = 0;
};

// Trampoline that turns the opaque closure back into typed arguments. Sources, variants and
// embeddings go in as whole tables, while selections are narrowed to the chosen range by
// offsetting the pointer. The size casts lose nothing only because fill_union_sources has already
// checked that these sizes fit 32 bits.
std::uint32_t call_union_dispatcher(const void* closure, direct_arena::intrinsics::DirectArenaView view,
                                    std::uint32_t n) {
    const auto& a = *static_cast<const UnionDispatchArguments*>(closure);
    const DirectRecurrencePlanParts& p = *a.parts;
    return a.dispatcher.entry(a.dispatcher.context, p.sources.data(), static_cast<std::uint32_t>(p.sources.size()),
                              p.source_dispatch_variants.data(),
                              static_cast<std::uint32_t>(p.source_dispatch_variants.size()), p.source_embeddings.data(),
                              view, static_cast<std::uint32_t>(p.source_embeddings.size()),
                              p.resolved_source_selections.data() + a.start, a.count, n);
}

bool exceeds_u32(std::uint64_t v) { return !fits_u32(v); }

}  // namespace

// Works in two passes: the first validates each state and finds the table size, the second fills
// the lists. Nothing is allocated until every state has passed, so a bad domain cannot cause a
// huge resize.
Result<std::shared_ptr<const UnionSourceBindings>> UnionSourceBindings::bind(std::span<const UnionSourceState> states) {
    if (states.empty()) return fail(bindings_error("no union source state is bound"));
    std::uint32_t domains = 0;
    for (const UnionSourceState& s : states) {
        if (db::source_component_count(s.spin) == 0) return fail(bindings_error("unknown source spin kind"));
        if (s.domain >= kMaxUnionSourceDomains) return fail(bindings_error("dispatch domain out of range"));
        // Domains may be sparse: states in domains 0 and 3 give four tables, and 1 and 2 stay
        // empty with count 0. The range check above also keeps the +1 from wrapping.
        domains = std::max(domains, s.domain + 1);
    }
    auto out = std::make_shared<UnionSourceBindings>();
    out->entries_.resize(domains);
    for (const UnionSourceState& s : states) {
        db::SourceBindingEntry e;
        e.key_kind = db::kSourceKeyUnsignedPair;
        e.first_id = s.source_row;
        e.second_id = s.runtime_variant;
        // The kind records whether a mass parameter was given, since value_or(0) below makes a
        // missing one look the same as parameter index 0.
        e.mass_kind = s.mass_parameter ? db::kSourceMassParameter : db::kSourceMassNone;
        e.mass_parameter = s.mass_parameter.value_or(0);
        e.payload_id = static_cast<std::uint32_t>(s.crossed_spin_state);
        e.helicity = s.helicity;
        e.chirality = s.chirality;
        // Packs two enums into one word, orientation in the low byte and spin from bit 8 up.
        // Orientation value 1 with spin value 2 becomes 1 + 2 * 256 = 513. An orientation value
        // above 255 would spill into the spin bits.
        e.orientation_spin = static_cast<std::uint32_t>(s.orientation) | (static_cast<std::uint32_t>(s.spin) << 8);
        out->entries_[s.domain].push_back(e);
    }
    out->tables_.resize(domains);
    for (std::uint32_t d = 0; d < domains; ++d) {
        auto& list = out->entries_[d];
        // Sorting by (source row, runtime variant) puts equal pairs side by side, so the duplicate
        // test only has to compare neighbours. The same pair may still appear in two different
        // domains.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return std::pair{a.first_id, a.second_id} < std::pair{b.first_id, b.second_id};
        });
        for (std::size_t i = 1; i < list.size(); ++i)
            if (list[i].first_id == list[i - 1].first_id && list[i].second_id == list[i - 1].second_id)
                return fail(bindings_error("a runtime variant is bound twice"));
        // Takes a raw pointer into the list, so it has to come after the last push_back and the
        // sort. Growing the list later would leave the table pointing at freed memory.
        out->tables_[d] = {list.data(), static_cast<std::uint32_t>(list.size())};
    }
    // The context points into this object's own vectors. Moving the shared pointer on return moves
    // only the handle, so these addresses stay valid.
    out->context_ = {out->tables_.data(), domains};
    return std::shared_ptr<const UnionSourceBindings>(std::move(out));
}

// The result carries the bare address of context_ and no share of ownership. Whoever keeps the
// dispatcher must also keep the bindings alive.
UnionSourceDispatcher UnionSourceBindings::dispatcher() const noexcept {
    return {&db::union_source_dispatch_kernel, &context_};
}

CorvestaError union_source_selection_range_overflow_error() {
    return CorvestaError::integrity("direct recurrence union source-selection range overflows usize");
}

// Proves that a selection range can be followed through every table it refers to, then returns the
// range unchanged. Each index is bounds-checked before it is used for the next lookup: selection,
// variant, source row, then embedding range.
Result<std::pair<std::uint64_t, std::uint32_t>> resolve_union_source_selection(const DirectRecurrencePlan& plan,
                                                                               std::uint64_t start,
                                                                               std::uint32_t count) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (count != p.external_sources)
        return fail_integrity("direct recurrence union helicity does not select every external source");
    // The checked sum matters because a wrapped end would be a small number and pass the size test
    // below.
    const auto end = checked_add(start, std::uint64_t{count});
    if (!end) return fail(union_source_selection_range_overflow_error());
    if (*end > p.resolved_source_selections.size())
        return fail_integrity("direct recurrence union source-selection range is out of bounds");
    for (std::uint32_t j = 0; j < count; ++j) {
        const ResolvedSourceSelection& s = p.resolved_source_selections[start + j];
        // Entry j must name slot j. With count equal to the number of external sources, this means
        // each slot is selected exactly once. For four sources and start 8, entries 8 to 11 must
        // hold slots 0, 1, 2, 3.
        if (s.slot != j)
            return fail_integrity("direct recurrence union source selections are not in source-slot order");
        if (s.variant >= p.source_dispatch_variants.size())
            return fail_integrity("direct recurrence union source selection references an absent variant");
        const SourceDispatchVariant& v = p.source_dispatch_variants[s.variant];
        if (v.source_row >= p.sources.size())
            return fail_integrity("direct recurrence union source variant references an absent row");
        if (p.sources[v.source_row].slot != s.slot || p.sources[v.source_row].template_id != v.domain)
            return fail_integrity("direct recurrence union source selection disagrees with its variant");
        // An empty embedding range passes even when it starts exactly at the end of the table.
        const auto embedding_end = checked_add(v.embedding_start, std::uint64_t{v.embedding_count});
        if (!embedding_end) return fail_integrity("direct recurrence union source embedding range overflows usize");
        if (*embedding_end > p.source_embeddings.size())
            return fail_integrity("direct recurrence union source embedding range is out of bounds");
    }
    return std::pair{start, count};
}

Status check_union_helicity_selector(const DirectRecurrencePlan& plan, const UnionHelicitySelector& selector) {
    const DirectRecurrencePlanParts& p = plan.parts();
    if (p.strategy != RecurrenceStrategy::AllFlowUnion)
        return fail(direct_runtime_error("union helicity selector requires an all-flow-union recurrence plan"));
    if (selector.runtime_layout_digest != plan.runtime_layout_digest())
        return fail_integrity("direct recurrence union helicity selector belongs to a different plan");
    // A helicity's id must equal its position in the table, so the selector's number serves as
    // both index and identity.
    if (selector.resolved_helicity >= p.resolved_helicities.size() ||
        p.resolved_helicities[selector.resolved_helicity].id != selector.resolved_helicity)
        return fail_integrity("direct recurrence union helicity selector references an absent helicity");
    const ResolvedHelicity& h = p.resolved_helicities[selector.resolved_helicity];
    // The range is taken from the plan and validated first; the selector's own copy is then only
    // compared with it.
    const auto [start, count] =
        CORVESTA_TRY(resolve_union_source_selection(plan, h.source_selection_start, h.source_selection_count));
    if (start != selector.source_selection_start || count != selector.source_selection_count)
        return fail_integrity("direct recurrence union helicity selector ranges do not match the plan");
    return {};
}

// An out-of-range helicity is not rejected here directly: its range fields are left unset and the
// closing check refuses it by index.
Result<UnionHelicitySelector> make_union_helicity_selector(const DirectRecurrencePlan& plan,
                                                           std::uint32_t resolved_helicity) {
    const DirectRecurrencePlanParts& p = plan.parts();
    UnionHelicitySelector selector;
    selector.runtime_layout_digest = plan.runtime_layout_digest();
    selector.resolved_helicity = resolved_helicity;
    if (resolved_helicity < p.resolved_helicities.size()) {
        selector.source_selection_start = p.resolved_helicities[resolved_helicity].source_selection_start;
        selector.source_selection_count = p.resolved_helicities[resolved_helicity].source_selection_count;
    }
    CORVESTA_TRY(check_union_helicity_selector(plan, selector));
    return selector;
}

// Reports failure in two ways: runtime errors come back as an error Result, while a nonzero
// dispatcher status comes back as a successful Result holding that status. Callers must test both.
Result<std::uint32_t> DirectRecurrenceRuntime::run_union_tile(std::uint32_t n, UnionDispatchCall dispatch,
                                                              const void* closure, std::uint32_t selections,
                                                              std::span<const std::uint32_t> groups,
                                                              std::span<const DirectStageClear> stage_clear,
                                                              bool profiled,
                                                              std::span<const DirectTileRowGroup> split) {
    CORVESTA_TRY(check_point_count(n));
    // The momentum fill has to come first, for the same n and not as a replay.
    if (fill_.points != n || fill_.replay)
        return fail(direct_runtime_error("momentum forms were not filled for this point count"));
    CORVESTA_TRY(workspace_.set_active_points(n));
    const direct_arena::intrinsics::DirectArenaView view = bound_view();
    std::uint32_t status = 0;
    if (profiled) {
        // Kernel calls and elapsed time are counted even when the dispatcher fails; the role and
        // fill counters below only after it succeeds.
        add_saturating(profile_.kernel_calls.calls, 1);
        add_saturating(profile_.kernel_calls.rows, selections);
        add_saturating(profile_.kernel_calls.point_calls, n);
        const auto started = std::chrono::steady_clock::now();
        status = dispatch(closure, view, n);
        profile_.union_source.add(std::chrono::steady_clock::now() - started);
    } else {
        status = dispatch(closure, view, n);
    }
    // Stops before any group runs, so the recurrence never works on sources the dispatcher failed
    // to fill.
    if (status != 0) return status;
    if (profiled) {
        add_saturating(profile_.role_counters.calls[0], 1);
        add_saturating(profile_.role_counters.rows[0], selections);
        add_saturating(profile_.union_fills, 1);
        add_saturating(profile_.union_selections, selections);
    }
    if (split.empty()) {
        CORVESTA_TRY(run_selected(n, groups, program_.amplitude_clear, stage_clear, std::nullopt,
                                  profiled ? &profile_ : nullptr));
    } else {
        CORVESTA_TRY(run_split(n, split, groups, stage_clear, profiled ? &profile_ : nullptr));
    }
    // Counted only once the groups have succeeded too, so a tile whose groups fail raises
    // union_fills but not union_tiles.
    if (profiled) add_saturating(profile_.union_tiles, 1);
    return std::uint32_t{0};
}

// Does more than fill sources: on success the whole tile has been evaluated and its amplitudes can
// be read from tiles_.
Status DirectPlanRuntime::fill_union_sources(const UnionHelicitySelector& selector, std::uint32_t n,
                                             std::span<const double> momenta, bool profiled) {
    CORVESTA_TRY(check_union_helicity_selector(plan_, selector));
    if (profiled) CORVESTA_TRY(tiles_.fill_identity_momenta_profiled(n, momenta));
    else CORVESTA_TRY(tiles_.fill_identity_momenta(n, momenta));
    if (!union_sources_ || union_sources_->entry == nullptr)
        return fail(direct_runtime_error("all-flow-union recurrence runtime has no source dispatcher"));
    const DirectRecurrencePlanParts& p = plan_.parts();
    const auto end = checked_add(selector.source_selection_start, std::uint64_t{selector.source_selection_count});
    if (!end) return fail(union_source_selection_range_overflow_error());
    if (*end > p.resolved_source_selections.size())
        return fail_integrity("direct recurrence union source-selection range is out of bounds");
    const DirectTileProgram& program = tiles_.program();
    if (exceeds_u32(program.parameter_real.size())) return fail(direct_runtime_error("parameter catalog exceeds u32"));
    if (exceeds_u32(program.factor_real.size())) return fail(direct_runtime_error("factor catalog exceeds u32"));
    // These sizes are cast to 32 bits when the dispatcher is called. Without the checks, a table
    // of 2^32 rows would be passed on as 0 rows.
    if (exceeds_u32(p.sources.size())) return fail(direct_runtime_error("source row count exceeds u32"));
    if (exceeds_u32(p.source_dispatch_variants.size()))
        return fail(direct_runtime_error("source-dispatch variant count exceeds u32"));
    if (exceeds_u32(p.source_embeddings.size()))
        return fail(direct_runtime_error("source embedding count exceeds u32"));
    if (exceeds_u32(selector.source_selection_count))
        return fail(direct_runtime_error("source selection count exceeds u32"));
    // Lives on the stack and is passed by address, which works because run_union_tile calls the
    // dispatcher before it returns.
    const UnionDispatchArguments arguments{*union_sources_, &p, selector.source_selection_start,
                                           static_cast<std::uint32_t>(selector.source_selection_count)};
    // Chooses between per-helicity group lists and one shared list. It is independent of
    // union_split_groups_, which decides how run_union_tile executes the chosen groups.
    const bool split = !union_helicity_groups_.empty();
    if (split && selector.resolved_helicity >= union_helicity_groups_.size())
        return fail_integrity("direct recurrence union helicity selector references an absent helicity");
    const std::uint32_t status = CORVESTA_TRY(
        tiles_.run_union_tile(n, &call_union_dispatcher, &arguments, arguments.count,
                              split ? std::span<const std::uint32_t>(union_helicity_groups_[selector.resolved_helicity])
                                    : std::span<const std::uint32_t>(union_groups_),
                              union_stage_clear_, profiled, union_split_groups_));
    // The cast to signed makes negative codes readable: 0xFFFFFFFF is reported as -1.
    if (status != 0)
        return fail_evaluation(fmt::format("direct recurrence union source dispatcher returned status {}",
                                           static_cast<std::int32_t>(status)));
    return {};
}

// Returns amplitudes in point-major order, one row of width values per point. Zero points with
// empty momenta is valid and gives an empty vector.
Result<std::vector<std::complex<double>>> DirectPlanRuntime::evaluate_union(const UnionHelicitySelector& selector,
                                                                            std::span<const double> momenta,
                                                                            std::uint64_t points,
                                                                            DirectRoleProfile* profile) {
    const std::uint64_t legs = plan_.parts().external_sources;
    // The division comes before the product so that a huge point count cannot overflow points *
    // legs * 4 and match by accident. With 5 legs, 40 values allow 40 / 20 = 2 points, and the
    // last test then demands exactly 2.
    if (legs == 0 || points > momenta.size() / (4 * legs) || momenta.size() != points * legs * 4)
        return fail(direct_runtime_error("point-major external momentum batch has the wrong length"));
    // The tile counters keep growing across calls, so a snapshot is needed to report only this
    // call's share.
    const DirectRuntimeProfile before = tiles_.profile();
    const std::uint32_t width = plan_.parts().amplitude_destination_count;
    std::vector<std::complex<double>> out(points * width);
    const std::uint32_t tile = tiles_.tile_capacity();
    // The last tile may be short: 10 points with a capacity of 4 run as 4, 4 and 2.
    for (std::uint64_t first = 0; first < points; first += tile) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile, points - first));
        CORVESTA_TRY(gather_tile(momenta, first, n));
        CORVESTA_TRY(fill_union_sources(selector, n, tile_momenta_, profile != nullptr));
        // Copied out before the next tile reuses the same runtime. With first 4, q 1, width 3 and
        // d 2, the value lands at 5 * 3 + 2 = 17.
        for (std::uint32_t q = 0; q < n; ++q)
            for (std::uint32_t d = 0; d < width; ++d) out[(first + q) * width + d] = tiles_.amplitude(d, q);
    }
    // Reached only when every tile succeeded, so a failed call leaves the caller's profile
    // untouched.
    if (profile) add_profile_difference(before, tiles_.profile(), *profile);
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime
