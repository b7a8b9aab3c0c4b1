// The Direct-Arena planes a committed query family executes on, and the
// lane-level arena that keeps them between evaluations.
//
// A workspace holds nine zero-filled planes: currents and amplitudes (each a
// real and an imaginary plane, one row per current or destination), the
// momentum forms (one row per form and component), the model parameters and
// the family's exact factors converted to binary64.  Rows have one pitch:
// the point capacity rounded up to a multiple of 8 so that every row starts
// on a cache line for the vector kernels, or 1 for a one-point workspace.
//
// `active_points` is nonzero only between a successful execution and the
// next load: loading momenta or parameters clears it first, so a failed or
// partial execution can never be read back as the results of an earlier one.
//
// The arena owns the workspace being prepared (pending), the retained ones,
// the lane's parameter values with their version, and a generation that
// grows whenever the retained set is replaced or cleared; a handle carries
// the generation it was taken in, so a handle of a replaced arena is refused
// instead of naming a different family's workspace.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/intrinsics.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/recurrence_construction.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"
#include "core/recurrence/direct_backend/interaction_stages.hpp"
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/family/query_family_rows.hpp"

namespace corvesta::on_the_fly {

// What the commit authenticated about a family: the planes are allocated
// from it and every later grow uses the same shape.
struct QueryFamilyWorkspaceShape {
    std::uint32_t external_slots = 0;
    // Each form is an integer-weighted sum of external momenta.
    std::vector<std::vector<recurrence::MomentumTerm>> momentum_forms;
    std::uint16_t components = 0;  // values per momentum (4 for four-momenta)
    std::vector<ExactComplexRational> exact_factors;
    std::uint32_t current_count = 0;
    std::uint32_t destination_count = 0;
    std::uint32_t parameter_count = 0;
};

// One executor call over packed row records, set by the commit.
struct QueryFamilyExecutionGroup {
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    std::vector<std::uint8_t> rows;
    std::uint64_t row_count = 0;
    std::uint32_t executor_id = 0;
    // On a one-point execution a group may belong to an interaction stage:
    // the stage's first group runs the whole stage, the others nothing.
    enum class Stage : std::uint8_t { None, Starts, Inside } stage = Stage::None;
    std::uint32_t stage_index = 0;
    std::uint32_t schedule_stage = 0;  // the recursion stage the group's rows belong to
    // The family's rows this group serves, where it runs fewer (its
    // repeated currents read from their first copies); 0: its own.
    std::uint64_t family_row_count = 0;
    [[nodiscard]] std::uint64_t counted_rows() const noexcept {
        return family_row_count != 0 ? family_row_count : row_count;
    }
};

struct QueryFamilyExecutorHandle {
    bool present = false;  // the walk ends at the first absent handle
    DirectExecutorRole role = DirectExecutorRole::Contribution;
    const void* context = nullptr;
    direct_arena::intrinsics::DirectExecutorEntry entry = nullptr;
};

// One block's part of a contribution group of a blocked span (rows in the
// group's order, its one-point program's steps, runs and bundles cut to
// them, rows part-relative), or the closure rows a block takes.
struct QueryFamilyBlockPart {
    std::uint32_t group = 0;  // the program group whose executor runs it
    std::uint32_t width = 0;  // a contribution part's destination width; 0 for closure rows
    std::vector<std::uint8_t> rows;
    std::uint32_t row_count = 0;
    std::vector<recurrence::direct_runtime::SingletonFanoutStep> steps;  // none: the rows run plainly
    std::vector<recurrence::direct_backend::FusedFanoutRun> runs;
    std::vector<recurrence::direct_backend::FusedFanoutBundle> bundles;  // emptied once planned
    std::vector<recurrence::direct_backend::PlannedFanoutBatch> planned;  // per step, or none
};

// Current components [first, first + count).
struct QueryFamilyComponentRange {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// A span of groups [first_group, first_group + group_count) that tiles of
// several points run block by block: `parts` block after block, block b's
// from block_parts[b]. The currents no group before the span touches are
// zeroed just before the block that writes them (block_zeros[b]) instead
// of with the tile's others, so that their rows find them in the cache;
// those a planned first write of the block fills need no zero.
struct QueryFamilyBlockedSpan {
    std::uint32_t first_group = 0;
    std::uint32_t group_count = 0;
    std::vector<QueryFamilyBlockPart> parts;
    std::vector<std::uint32_t> block_parts;
    std::vector<std::vector<QueryFamilyComponentRange>> block_zeros;
};

// The blocked spans of a program for planes of `pitch` (0: not planned),
// and the current components a tile zeroes before it runs: all but those
// its spans' blocks zero (none: all).
struct QueryFamilyBlockedProgram {
    std::uint32_t pitch = 0;
    std::vector<QueryFamilyBlockedSpan> spans;
    std::vector<std::uint32_t> span_at;  // per group: the span it starts, or kAbsentU32
    std::optional<std::vector<QueryFamilyComponentRange>> current_clears;
    // Per step of the one-point program: the tile form of the batch steps
    // of groups outside the spans for this pitch (pitch 0: none).
    std::vector<recurrence::direct_backend::PlannedFanoutBatch> planned_steps;
};

// What a committed family runs, in schedule order.
struct QueryFamilyProgram {
    std::vector<QueryFamilyExecutionGroup> groups;
    std::vector<QueryFamilyExecutorHandle> handles;  // one per group
    std::vector<recurrence::direct_backend::DirectInteractionStage> stages;
    // The one-point programs of the contribution groups, one entry per group.
    recurrence::direct_runtime::SingletonFanoutProgram fanouts;
    // What the tile form of each step of `fanouts` needs of the planes (a
    // direct step's is not fusable), found at the first execution of more
    // than one point and kept with the program.
    std::vector<recurrence::direct_backend::FanoutTileExtent> fanout_tiles;
    // How tiles of several points run the spans of a stage whose currents
    // outgrow the cache, planned at the first such execution for the
    // planes' pitch.
    QueryFamilyBlockedProgram blocked;
};

// What a one-shot family was built from, per traced query in request order.
struct OneShotFamilyEntry {
    Sha256Digest source_frame{}, selected_query{}, structural_trace{};
    QueryProjectionProof proof;
    friend bool operator==(const OneShotFamilyEntry&, const OneShotFamilyEntry&) = default;
};

// The identity under which a committed family's workspace is reused: a
// one-shot family by its prepared catalogue and its traced queries, a
// streamed one by its query count, catalogue and census digest.  Keys of
// different kinds never match.
struct QueryFamilyKey {
    enum class Kind : std::uint32_t { None = 0, OneShot = 1, Streamed = 2 } kind = Kind::None;
    Sha256Digest catalog_digest{};
    std::vector<OneShotFamilyEntry> entries;  // one-shot
    std::uint32_t query_count = 0;            // streamed
    Sha256Digest census_digest{};             // streamed
    friend bool operator==(const QueryFamilyKey&, const QueryFamilyKey&) = default;
};

class QueryFamilyWorkspace {
public:
    QueryFamilyWorkspace() = default;

    // The lane's slot-plane layout: component c of external slot s at point
    // j is momenta[(s × components + c) × points + j].  Each form's row is
    // its first term's product plus 0.0 (so −0.0 inputs give +0.0), then
    // every further product added in order; the first `points` values of
    // every amplitude row are cleared, so no amplitude left by an earlier
    // execution can be read as one of this execution.
    // InvalidArgument "on-the-fly recurrence: query-family active point count
    // is outside the workspace" / "... query-family received {} momentum
    // scalars, expected {}" / "... external momentum shape exceeds usize".
    // `current_clears`, when given, are the only current rows zeroed (else
    // all are): the caller zeroes or never reads the others.
    [[nodiscard]] Status load_momenta(
        std::span<const double> momenta, std::uint32_t points,
        std::optional<std::span<const QueryFamilyComponentRange>> current_clears = std::nullopt);

    // InvalidArgument "on-the-fly recurrence: query-family received {}
    // parameters, expected {}" (nothing written) / "... query-family
    // parameter value is not finite" (the values before it stay written).
    [[nodiscard]] Status load_parameters(std::span<const std::complex<double>> values);

    // output[d × points + j] = amplitude row d at point j.  Integrity
    // "on-the-fly recurrence: query-family outputs do not belong to the last
    // successful execution" unless `points` is the last successful
    // execution's; the shape errors of `check_query_family_output_shape`.
    [[nodiscard]] Status read_amplitudes(std::uint32_t destinations, std::uint32_t points,
                                         std::span<std::complex<double>> output) const;

    // Called by the execution once every row group ran for `points` points.
    void mark_executed(std::uint32_t points) noexcept { active_points_ = points; }

    [[nodiscard]] std::uint32_t point_capacity() const noexcept { return point_capacity_; }
    [[nodiscard]] std::uint32_t active_points() const noexcept { return active_points_; }
    [[nodiscard]] std::uint32_t external_slots() const noexcept { return shape_ ? shape_->external_slots : 0; }
    [[nodiscard]] std::uint32_t momentum_forms() const noexcept {
        return shape_ ? static_cast<std::uint32_t>(shape_->momentum_forms.size()) : 0;
    }
    [[nodiscard]] std::uint32_t pitch() const noexcept { return planes_.pitch; }
    [[nodiscard]] std::uint16_t components() const noexcept { return shape_ ? shape_->components : 0; }
    [[nodiscard]] bool single_point() const noexcept { return single_point_; }
    [[nodiscard]] const std::shared_ptr<const QueryFamilyWorkspaceShape>& shape() const noexcept { return shape_; }
    [[nodiscard]] direct_arena::DirectArenaStorage& planes() noexcept { return planes_; }
    [[nodiscard]] const direct_arena::DirectArenaStorage& planes() const noexcept { return planes_; }

    // The lane parameter version last loaded; u64::MAX: never (the next
    // execution loads them).
    std::uint64_t parameter_version_seen = UINT64_MAX;
    // The row groups and executors the commit resolved.
    QueryFamilyProgram program;
    // Set by the commit: the key the workspace is reused under and the
    // census of the family it runs.
    QueryFamilyKey key;
    std::optional<QueryFamilyCensus> census;
    Sha256Digest census_digest{};
    // JIT row tables were built on these planes: they must be invalidated
    // before the planes are reused for another family or dropped.
    bool row_tables_marked = false;
    // The row groups the program was packed from, in schedule order: what a
    // cache saves of the family.
    std::shared_ptr<const std::vector<QueryFamilyRowGroup>> row_groups;

private:
    friend Result<QueryFamilyWorkspace> allocate_query_family_workspace(
        std::shared_ptr<const QueryFamilyWorkspaceShape> shape, std::uint32_t point_capacity, bool single_point);
    friend class QueryFamilyArena;
    // Takes the planes of a larger allocation of the same shape; the loaded
    // parameters are gone with the old planes.
    void replace_planes(QueryFamilyWorkspace&& grown) noexcept;

    direct_arena::DirectArenaStorage planes_;
    std::shared_ptr<const QueryFamilyWorkspaceShape> shape_;
    std::uint32_t point_capacity_ = 0;
    std::uint32_t active_points_ = 0;
    bool single_point_ = false;
};

// Integrity "on-the-fly recurrence: query-family has an empty authenticated
// workspace shape" / "... query-family momentum source slot is out of
// bounds"; InvalidArgument "aligned Direct-Arena point stride exceeds u32",
// "on-the-fly recurrence: query-family momentum-form count exceeds u32" /
// "... query-family momentum plane count exceeds u32" / "... query-family
// exact factor cannot be represented as finite binary64"; the storage's
// allocation errors naming the plane ("query-family current real", ...).
[[nodiscard]] Result<QueryFamilyWorkspace> allocate_query_family_workspace(
    std::shared_ptr<const QueryFamilyWorkspaceShape> shape, std::uint32_t point_capacity, bool single_point);

// Integrity "on-the-fly recurrence: query-family output shape is empty" for
// no rows; InvalidArgument "... query-family output has {} complex values,
// expected {}".
[[nodiscard]] Status check_query_family_output_shape(std::uint32_t destinations, std::uint32_t points,
                                                     std::uint64_t output_length);

// Resets the JIT row tables built on the arena's planes.  An empty function
// means no JIT executor can hold one.
using QueryFamilyRowTableInvalidator = std::function<Status()>;

class QueryFamilyArena {
public:
    QueryFamilyArena() = default;
    explicit QueryFamilyArena(QueryFamilyRowTableInvalidator invalidator) : invalidator_(std::move(invalidator)) {}

    // Makes `values` the lane parameter state; equal values change nothing
    // (the version stays, so no workspace reloads them).
    // InvalidArgument "on-the-fly recurrence: query-family parameter value is
    // not finite" / "... parameter version exceeds u64" / "...
    // parameter-state allocation failed: {}".
    [[nodiscard]] Status load_query_family_parameters(std::span<const std::complex<double>> values);

    // Drops every workspace and makes every earlier handle stale.
    // InvalidArgument "on-the-fly recurrence: query-family generation exceeds
    // u64" (nothing changes); the invalidator's failure (nothing changes).
    [[nodiscard]] Status next_query_family_generation();

    // Activates retained workspace `index`, grown to `point_capacity`
    // (the pending workspace is dropped).  Integrity "on-the-fly recurrence:
    // query-family handle index is absent"; allocation and invalidation
    // failures leave the arena as it was.
    [[nodiscard]] Result<bool> lookup_query_family_handle(std::size_t index, std::uint32_t point_capacity);

    // The same after checking that the handle was taken in this generation:
    // Integrity "on-the-fly recurrence: query-family handle belongs to a
    // replaced or cleared arena".
    [[nodiscard]] Result<bool> reactivate_query_family_handle(std::uint64_t generation, std::uint64_t index,
                                                              std::uint32_t point_capacity);

    // Grows the workspace that would execute next: the pending one (answer
    // false), else the active retained one (answer true).  InvalidArgument
    // "on-the-fly recurrence: query-family resize requires a cold prepare"
    // when there is neither.
    [[nodiscard]] Result<bool> resize_query_family(std::uint32_t point_capacity);

    // Retains the pending workspace as the only one, active at index 0, in a
    // new generation.  InvalidArgument "on-the-fly recurrence: query-family
    // generation exceeds u64"; Integrity "... query-family commit has no
    // pending candidate"; the invalidator's failure (nothing changes).
    [[nodiscard]] Status commit_pending_query_family_candidate();

    // Room for the one retained workspace the commit moves the pending one
    // into, taken before a pending workspace is installed so that the commit
    // cannot fail allocating. InvalidArgument "on-the-fly recurrence: {what}
    // allocation failed: {reason}"; nothing changes then.
    [[nodiscard]] Status reserve_retained_room(std::string_view what);

    // Installs the workspace of the family being prepared (a commit's).
    void set_pending(QueryFamilyWorkspace workspace) noexcept { pending_ = std::move(workspace); }
    // Drops the pending workspace after a failed preparation or execution.
    // When JIT row tables were built on its planes they are invalidated
    // first; when that fails the workspace is dropped all the same (its
    // marks move to the arena so the next invalidation still runs) and the
    // invalidation's error is returned for the caller to report or ignore.
    [[nodiscard]] Status drop_pending();

    // Resets row tables left behind by planes dropped while a reset failed;
    // the execution calls it before any JIT executor runs.
    [[nodiscard]] Status settle_row_tables();

    // The pending workspace, else the active retained one, else none.
    [[nodiscard]] QueryFamilyWorkspace* executing_workspace() noexcept;
    [[nodiscard]] bool has_pending() const noexcept { return pending_.has_value(); }
    [[nodiscard]] QueryFamilyWorkspace* pending() noexcept { return pending_ ? &*pending_ : nullptr; }
    [[nodiscard]] std::span<const QueryFamilyWorkspace> retained() const noexcept { return retained_; }
    [[nodiscard]] std::optional<std::size_t> active_index() const noexcept { return active_; }
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
    [[nodiscard]] std::uint64_t parameter_version() const noexcept { return parameter_version_; }
    [[nodiscard]] std::span<const std::complex<double>> parameter_state() const noexcept { return parameters_; }

    // The lane asks for an invalidation at the next commit (a JIT executor
    // of the pending family shares row tables with the retained ones).
    bool invalidate_at_commit = false;

    // Test hooks for the boundary of the counters.
    void set_generation_for_testing(std::uint64_t g) noexcept { generation_ = g; }
    void set_parameter_version_for_testing(std::uint64_t v) noexcept { parameter_version_ = v; }

private:
    [[nodiscard]] Status invalidate_row_tables() const;
    [[nodiscard]] bool any_retained_marked() const noexcept;
    void clear_marks() noexcept;

    QueryFamilyRowTableInvalidator invalidator_;
    std::optional<QueryFamilyWorkspace> pending_;
    std::vector<QueryFamilyWorkspace> retained_;
    std::optional<std::size_t> active_;
    std::vector<std::complex<double>> parameters_;
    std::uint64_t parameter_version_ = 0;
    std::uint64_t generation_ = 0;
    // Row tables of dropped planes that could not be reset yet: the next
    // invalidation point resets them before any JIT executor runs again.
    bool stale_row_tables_ = false;
};

}  // namespace corvesta::on_the_fly
