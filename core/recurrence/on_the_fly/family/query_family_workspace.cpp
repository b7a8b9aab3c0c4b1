/*
 * Allocates the planes a query family runs on, fills them with momenta and parameters for one
 * execution, reads the amplitudes back, and manages which allocated workspace is current. A
 * workspace stores each quantity as rows of `pitch` doubles, one lane per point, with real and
 * imaginary parts in separate planes. The arena holds at most one pending candidate beside its
 * retained workspaces; a commit turns the candidate into the sole retained one and moves the
 * generation on, so older handles are refused. Marks record which workspaces have row tables
 * outstanding, and the arena runs its invalidator before it replaces or drops marked planes, or
 * defers that through a stale flag. Loading resets the active point count, and amplitudes can be
 * read only for the point count of a completed execution.
 */
#include "core/recurrence/on_the_fly/family/query_family_workspace.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/direct_arena/storage.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {
namespace {

using direct_arena::allocate_direct_arena_storage;

}  // namespace

// Everything that can be checked from the shape is checked before the first allocation, and the
// workspace is built locally, so a failure at any step returns an error and leaves no half-built
// workspace behind. The shape itself is shared, not copied, and a grown workspace reuses it.
Result<QueryFamilyWorkspace> allocate_query_family_workspace(std::shared_ptr<const QueryFamilyWorkspaceShape> shape,
                                                             std::uint32_t point_capacity, bool single_point) {
    if (!shape || shape->external_slots == 0 || point_capacity == 0 || shape->components == 0 ||
        shape->momentum_forms.empty() || shape->exact_factors.empty() || shape->current_count == 0 ||
        shape->destination_count == 0)
        return fail(on_the_fly_recurrence_integrity_error("query-family has an empty authenticated workspace shape"));
    // A pitch of 1 packs the rows with no padding, but needs both a capacity of one and the
    // caller's request; `single_point` with a capacity of 4 still gets the aligned pitch.
    const std::uint32_t pitch = (point_capacity == 1 && single_point)
                                    ? 1u
                                    : CORVESTA_TRY(direct_arena::aligned_direct_arena_pitch(point_capacity));
    if (!fits_u32(shape->momentum_forms.size()))
        return fail(on_the_fly_recurrence_u32_overflow_error("query-family momentum-form count"));
    const std::uint64_t momentum_rows = std::uint64_t{shape->momentum_forms.size()} * shape->components;  // < 2^48
    // Keeping the row count within 32 bits also means that its product with the pitch, used for
    // the momentum plane below, cannot overflow 64 bits.
    if (!fits_u32(momentum_rows))
        return fail(on_the_fly_recurrence_argument_error("query-family momentum plane count exceeds u32"));
    // `load_momenta` turns each source slot into an input offset with no check of its own, so this
    // loop is what keeps those reads inside the caller's momentum array.
    for (const auto& form : shape->momentum_forms)
        for (const recurrence::MomentumTerm& term : form)
            if (term.source_slot >= shape->external_slots)
                return fail(
                    on_the_fly_recurrence_integrity_error("query-family momentum source slot is out of bounds"));

    QueryFamilyWorkspace workspace;
    direct_arena::DirectArenaStorage& planes = workspace.planes_;
    const std::uint64_t factors = shape->exact_factors.size();
    planes.factor_real = CORVESTA_TRY(allocate_direct_arena_storage(factors, "query-family factor real"));
    planes.factor_imaginary = CORVESTA_TRY(allocate_direct_arena_storage(factors, "query-family factor imaginary"));
    double* factor_real = planes.factor_real.as_mut_ptr();
    double* factor_imaginary = planes.factor_imaginary.as_mut_ptr();
    // The exact factors are rounded to binary64 once, here, and the loads do not touch them again.
    // A rational may be too large for a double, so the converted value is tested rather than the
    // exact one.
    for (std::uint64_t i = 0; i < factors; ++i) {
        const double re = to_binary64(shape->exact_factors[i].real);
        const double im = to_binary64(shape->exact_factors[i].imag);
        if (!std::isfinite(re) || !std::isfinite(im))
            return fail(on_the_fly_recurrence_argument_error(
                "query-family exact factor cannot be represented as finite binary64"));
        factor_real[i] = re;
        factor_imaginary[i] = im;
    }
    // Each product is of two values below 2^32 and fits 64 bits.
    const std::uint64_t currents = std::uint64_t{shape->current_count} * pitch;
    const std::uint64_t amplitudes = std::uint64_t{shape->destination_count} * pitch;
    planes.current_real = CORVESTA_TRY(allocate_direct_arena_storage(currents, "query-family current real"));
    planes.current_imaginary = CORVESTA_TRY(allocate_direct_arena_storage(currents, "query-family current imaginary"));
    planes.amplitude_real = CORVESTA_TRY(allocate_direct_arena_storage(amplitudes, "query-family amplitude real"));
    planes.amplitude_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(amplitudes, "query-family amplitude imaginary"));
    planes.momentum = CORVESTA_TRY(allocate_direct_arena_storage(momentum_rows * pitch, "query-family momenta"));
    planes.parameter_real =
        CORVESTA_TRY(allocate_direct_arena_storage(shape->parameter_count, "query-family parameter real"));
    planes.parameter_imaginary =
        CORVESTA_TRY(allocate_direct_arena_storage(shape->parameter_count, "query-family parameter imaginary"));
    planes.pitch = pitch;
    planes.momentum_form_count = static_cast<std::uint32_t>(shape->momentum_forms.size());
    planes.lorentz_component_count = shape->components;
    // The shape is moved only after its last use above; any new step that reads `shape` has to
    // come before this line.
    workspace.shape_ = std::move(shape);
    workspace.point_capacity_ = point_capacity;
    workspace.single_point_ = single_point;
    return workspace;
}

// Takes only the planes and the capacity from the grown workspace; the shape, the single-point
// choice and the row-table mark stay as they were, so callers must deal with the mark first. The
// new planes hold no results and no loaded parameters, hence the reset of the active points and of
// the parameter version seen.
void QueryFamilyWorkspace::replace_planes(QueryFamilyWorkspace&& grown) noexcept {
    planes_ = std::move(grown.planes_);
    point_capacity_ = grown.point_capacity_;
    active_points_ = 0;
    parameter_version_seen = UINT64_MAX;
}

// Input is ordered by slot, component, then point, and is packed by `points`, while the planes are
// spaced by `pitch`. With 4 components and 3 points, slot 2, component 1 starts at input (2*4+1)*3
// = 27; with a pitch of 8, form 1, component 1 starts at plane offset (1*4+1)*8 = 40. The active
// count is zeroed first, so amplitudes stay unreadable after a failed load.
Status QueryFamilyWorkspace::load_momenta(std::span<const double> momenta, std::uint32_t points,
                                          std::optional<std::span<const QueryFamilyComponentRange>> current_clears) {
    active_points_ = 0;
    if (points == 0 || points > point_capacity_ || !shape_)
        return fail(on_the_fly_recurrence_argument_error("query-family active point count is outside the workspace"));
    const std::uint64_t slots = shape_->external_slots;
    const std::uint64_t components = shape_->components;
    const std::optional<std::size_t> expected = checked_size_product({slots, components, points});
    if (!expected)
        return fail(on_the_fly_recurrence_argument_error("query-family external momentum shape exceeds usize"));
    if (momenta.size() != *expected)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("query-family received {} momentum scalars, expected {}", momenta.size(), *expected)));
    const std::uint64_t pitch = planes_.pitch;
    const std::uint64_t rows = planes_.momentum.len() / pitch / components;
    const std::uint64_t forms = std::min<std::uint64_t>(rows, shape_->momentum_forms.size());
    double* plane = planes_.momentum.as_mut_ptr();
    for (std::uint64_t f = 0; f < forms; ++f) {
        const auto& terms = shape_->momentum_forms[f];
        for (std::uint64_t c = 0; c < components; ++c) {
            double* row = plane + (f * components + c) * pitch;
            // A form with no terms is a zero momentum; without this branch its row would keep the
            // values of an earlier load.
            if (terms.empty()) {
                for (std::uint32_t j = 0; j < points; ++j) row[j] = 0.0;
                continue;
            }
            for (std::size_t t = 0; t < terms.size(); ++t) {
                const double coefficient = static_cast<double>(terms[t].coefficient);
                const double* input = momenta.data() + (terms[t].source_slot * components + c) * points;
                // The first term overwrites the row, so no separate clearing pass is needed.
                // Adding 0.0 turns a negative zero, such as -1 * 0.0, into a positive one, the
                // same result as summing all the terms from zero.
                if (t == 0)
                    for (std::uint32_t j = 0; j < points; ++j) row[j] = coefficient * input[j] + 0.0;
                else
                    for (std::uint32_t j = 0; j < points; ++j) row[j] = row[j] + coefficient * input[j];
            }
        }
    }
    // Contributions add into their destination current, so every current
    // starts this execution at zero: a current no row of this call writes
    // reads as zero, never as a value an earlier call left behind.
    // (A whole tile clears a range of rows in one pass.)
    const auto clear_rows = [&](double* target, std::uint64_t first, std::uint64_t count) {
        // Rows are contiguous only when the points fill the pitch. Otherwise just the active lanes
        // are cleared: with 3 points and a pitch of 8, lanes 3 to 7 of each row keep their old
        // contents.
        if (points == pitch) {
            std::fill_n(target + first * pitch, count * pitch, 0.0);
            return;
        }
        for (std::uint64_t r = first; r < first + count; ++r) std::fill_n(target + r * pitch, points, 0.0);
    };
    const std::uint64_t current_rows = planes_.current_real.len() / pitch;
    // No value means clear every current row, whereas an empty list clears none. Rows outside the
    // given ranges keep what an earlier call left, so the ranges must cover every current this
    // execution adds into or reads.
    if (!current_clears) {
        clear_rows(planes_.current_real.as_mut_ptr(), 0, current_rows);
        clear_rows(planes_.current_imaginary.as_mut_ptr(), 0, current_rows);
    } else {
        for (const QueryFamilyComponentRange& range : *current_clears) {
            // Clamping `first` before the subtraction keeps it from wrapping. With 10 rows, a
            // range of first 8, count 5 clears 2 rows, and one starting at 12 clears none.
            const std::uint64_t first = std::min<std::uint64_t>(range.first, current_rows);
            const std::uint64_t count = std::min<std::uint64_t>(range.count, current_rows - first);
            clear_rows(planes_.current_real.as_mut_ptr(), first, count);
            clear_rows(planes_.current_imaginary.as_mut_ptr(), first, count);
        }
    }
    const std::uint64_t destinations = planes_.amplitude_real.len() / pitch;
    // Amplitudes are cleared in full whatever the ranges say, since the ranges describe current
    // rows only.
    clear_rows(planes_.amplitude_real.as_mut_ptr(), 0, destinations);
    clear_rows(planes_.amplitude_imaginary.as_mut_ptr(), 0, destinations);
    return {};
}

// Values are checked and stored in one pass, so a non-finite entry leaves the earlier ones already
// written. The active count was zeroed first, so no amplitudes can be read on the strength of such
// a partial load.
Status QueryFamilyWorkspace::load_parameters(std::span<const std::complex<double>> values) {
    active_points_ = 0;
    const std::uint32_t expected = shape_ ? shape_->parameter_count : 0;
    if (values.size() != expected)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("query-family received {} parameters, expected {}", values.size(), expected)));
    double* real = planes_.parameter_real.as_mut_ptr();
    double* imaginary = planes_.parameter_imaginary.as_mut_ptr();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i].real()) || !std::isfinite(values[i].imag()))
            return fail(on_the_fly_recurrence_argument_error("query-family parameter value is not finite"));
        real[i] = values[i].real();
        imaginary[i] = values[i].imag();
    }
    return {};
}

Status check_query_family_output_shape(std::uint32_t destinations, std::uint32_t points, std::uint64_t output_length) {
    if (destinations == 0) return fail(on_the_fly_recurrence_integrity_error("query-family output shape is empty"));
    const std::uint64_t expected = std::uint64_t{destinations} * points;
    if (output_length != expected)
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("query-family output has {} complex values, expected {}", output_length, expected)));
    return {};
}

// The point count must equal that of the last execution, because lanes beyond it were neither
// cleared nor computed for this call. The output is packed by `points`, which drops the padding
// lanes.
Status QueryFamilyWorkspace::read_amplitudes(std::uint32_t destinations, std::uint32_t points,
                                             std::span<std::complex<double>> output) const {
    if (destinations == 0 || points != active_points_ || points == 0)
        return fail(on_the_fly_recurrence_integrity_error(
            "query-family outputs do not belong to the last successful execution"));
    CORVESTA_TRY(check_query_family_output_shape(destinations, points, output.size()));
    const std::uint64_t pitch = planes_.pitch;
    // A row lies in a plane when its last active value does.
    const std::uint64_t last = (std::uint64_t{destinations} - 1) * pitch + points;
    if (last > planes_.amplitude_real.len())
        return fail(on_the_fly_recurrence_integrity_error("query-family amplitude real value is absent"));
    if (last > planes_.amplitude_imaginary.len())
        return fail(on_the_fly_recurrence_integrity_error("query-family amplitude imaginary value is absent"));
    const double* real = planes_.amplitude_real.as_ptr();
    const double* imaginary = planes_.amplitude_imaginary.as_ptr();
    for (std::uint64_t d = 0; d < destinations; ++d)
        for (std::uint32_t j = 0; j < points; ++j)
            output[d * points + j] = {real[d * pitch + j], imaginary[d * pitch + j]};
    return {};
}

// ---- the arena ------------------------------------------------------------

Status QueryFamilyArena::invalidate_row_tables() const {
    // With no invalidator set there is nothing to reset, so this counts as success and callers go
    // on to clear their marks.
    if (!invalidator_) return {};
    return invalidator_();
}

// Covers the retained workspaces and the stale flag but not the pending one, whose mark callers
// test separately.
bool QueryFamilyArena::any_retained_marked() const noexcept {
    if (stale_row_tables_) return true;
    for (const QueryFamilyWorkspace& w : retained_)
        if (w.row_tables_marked) return true;
    return false;
}

// Call this only after the invalidator has succeeded; clearing marks earlier would lose the record
// that a reset is still owed.
void QueryFamilyArena::clear_marks() noexcept {
    for (QueryFamilyWorkspace& w : retained_) w.row_tables_marked = false;
    if (pending_) pending_->row_tables_marked = false;
    stale_row_tables_ = false;
}

// A pending candidate takes precedence over the active retained workspace.
QueryFamilyWorkspace* QueryFamilyArena::executing_workspace() noexcept {
    if (pending_) return &*pending_;
    if (active_ && *active_ < retained_.size()) return &retained_[*active_];
    return nullptr;
}

// The version moves only when the values change, so reloading equal parameters leaves it alone.
// All checks and the copy come before the stored values are touched, so a failure keeps the old
// values and the old version together.
Status QueryFamilyArena::load_query_family_parameters(std::span<const std::complex<double>> values) {
    for (const std::complex<double>& v : values)
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
            return fail(on_the_fly_recurrence_argument_error("query-family parameter value is not finite"));
    if (values.size() == parameters_.size()) {
        bool same = true;
        for (std::size_t i = 0; i < values.size() && same; ++i)
            same = values[i].real() == parameters_[i].real() && values[i].imag() == parameters_[i].imag();
        if (same) return {};
    }
    if (parameter_version_ == kU64Max)
        return fail(on_the_fly_recurrence_argument_error("query-family parameter version exceeds u64"));
    std::vector<std::complex<double>> copy;
    try {
        copy.assign(values.begin(), values.end());
    } catch (const std::bad_alloc& e) {
        return fail(on_the_fly_recurrence_argument_error(
            fmt::format("query-family parameter-state allocation failed: {}", e.what())));
    }
    parameters_ = std::move(copy);
    ++parameter_version_;
    return {};
}

// Row tables are reset before the workspaces go. If that fails, nothing has been dropped and the
// generation is unchanged, so existing handles still work.
Status QueryFamilyArena::next_query_family_generation() {
    if (generation_ == kU64Max)
        return fail(on_the_fly_recurrence_argument_error("query-family generation exceeds u64"));
    if (any_retained_marked() || (pending_ && pending_->row_tables_marked)) {
        CORVESTA_TRY(invalidate_row_tables());
        clear_marks();
    }
    pending_.reset();
    active_.reset();
    retained_.clear();
    ++generation_;
    return {};
}

// Makes a retained workspace the active one and drops any pending candidate. Growth is allocated
// first, so running out of memory or a failed reset leaves the arena's workspaces as they were.
// The result is true for a retained workspace; `resize_query_family` returns false when it served
// a pending one.
Result<bool> QueryFamilyArena::lookup_query_family_handle(std::size_t index, std::uint32_t point_capacity) {
    if (index >= retained_.size())
        return fail(on_the_fly_recurrence_integrity_error("query-family handle index is absent"));
    QueryFamilyWorkspace& workspace = retained_[index];
    std::optional<QueryFamilyWorkspace> grown;
    if (workspace.point_capacity() < point_capacity)
        grown =
            CORVESTA_TRY(allocate_query_family_workspace(workspace.shape(), point_capacity, workspace.single_point()));
    // A reset is due when a marked candidate is about to be dropped, when growth replaces planes
    // while marks are outstanding, or when the active index changes while any mark is set. With
    // workspace 0 active and marked, asking for 0 again at a capacity it already has needs no
    // reset, but asking for 1 does.
    const bool must_invalidate = (pending_ && pending_->row_tables_marked) ||
                                 (grown && (workspace.row_tables_marked || stale_row_tables_)) ||
                                 (any_retained_marked() && active_ != index);
    if (must_invalidate) {
        CORVESTA_TRY(invalidate_row_tables());
        clear_marks();
    }
    pending_.reset();
    active_ = index;
    if (grown) workspace.replace_planes(std::move(*grown));
    return true;
}

Result<bool> QueryFamilyArena::reactivate_query_family_handle(std::uint64_t generation, std::uint64_t index,
                                                              std::uint32_t point_capacity) {
    // The generation is tested first, since an index from an older generation could be in range
    // yet name a different workspace.
    if (generation != generation_)
        return fail(
            on_the_fly_recurrence_integrity_error("query-family handle belongs to a replaced or cleared arena"));
    if (index >= retained_.size())
        return fail(on_the_fly_recurrence_integrity_error("query-family handle index is absent"));
    return lookup_query_family_handle(static_cast<std::size_t>(index), point_capacity);
}

Result<bool> QueryFamilyArena::resize_query_family(std::uint32_t point_capacity) {
    if (!pending_) {
        if (!active_) return fail(on_the_fly_recurrence_argument_error("query-family resize requires a cold prepare"));
        return lookup_query_family_handle(*active_, point_capacity);
    }
    // Capacity only grows: a request at or below the present one leaves the planes and marks
    // untouched.
    if (pending_->point_capacity() < point_capacity) {
        QueryFamilyWorkspace grown =
            CORVESTA_TRY(allocate_query_family_workspace(pending_->shape(), point_capacity, pending_->single_point()));
        if (pending_->row_tables_marked || any_retained_marked()) {
            CORVESTA_TRY(invalidate_row_tables());
            clear_marks();
        }
        pending_->replace_planes(std::move(grown));
    }
    return false;
}

// Done ahead of a commit, this lets the commit's `push_back` run without allocating, because
// clearing a vector keeps its capacity. Room for one is enough, as a commit retains a single
// workspace.
Status QueryFamilyArena::reserve_retained_room(std::string_view what) {
    if (retained_.capacity() > 0) return {};
    try {
        retained_.reserve(1);
    } catch (const std::exception& e) {
        return fail(on_the_fly_recurrence_argument_error(fmt::format("{} allocation failed: {}", what, e.what())));
    }
    return {};
}

Status QueryFamilyArena::commit_pending_query_family_candidate() {
    if (generation_ == kU64Max)
        return fail(on_the_fly_recurrence_argument_error("query-family generation exceeds u64"));
    // The request to reset at commit is used up only when there is a candidate and a mark to act
    // on. The candidate's own mark is left set, because it travels with the workspace into the
    // retained list.
    if (pending_ && any_retained_marked() && invalidate_at_commit) {
        CORVESTA_TRY(invalidate_row_tables());
        for (QueryFamilyWorkspace& w : retained_) w.row_tables_marked = false;
        stale_row_tables_ = false;
        invalidate_at_commit = false;
    }
    if (!pending_) return fail(on_the_fly_recurrence_integrity_error("query-family commit has no pending candidate"));
    // Retained planes whose row tables were not reset move their mark to the
    // arena: the tables must still be reset before the next JIT use.
    for (const QueryFamilyWorkspace& w : retained_)
        if (w.row_tables_marked) stale_row_tables_ = true;
    retained_.clear();
    retained_.push_back(std::move(*pending_));
    pending_.reset();
    active_ = 0;
    // Handles issued before the commit carry the old number, so `reactivate_query_family_handle`
    // refuses them even though index 0 exists again.
    ++generation_;
    return {};
}

// Carries out a reset that a commit or a failed drop deferred; if the invalidator fails, the stale
// flag stays set and a later call tries again.
Status QueryFamilyArena::settle_row_tables() {
    if (!stale_row_tables_) return {};
    CORVESTA_TRY(invalidate_row_tables());
    clear_marks();
    return {};
}

// The candidate is dropped even if the reset fails. Its mark would vanish with it, so the debt
// moves to the stale flag and the error is still returned.
Status QueryFamilyArena::drop_pending() {
    if (!pending_) return {};
    Status invalidated{};
    if (pending_->row_tables_marked || any_retained_marked()) {
        invalidated = invalidate_row_tables();
        if (invalidated) clear_marks();
        else stale_row_tables_ = true;
    }
    pending_.reset();
    return invalidated;
}

}  // namespace corvesta::on_the_fly
