// Direct executors that run a JIT plane application (a "P-kernel") on every
// row of a row group: the kernel reads planes of the row's parents, momenta
// and broadcast scalars and writes the planes of the row's destination,
// either straight into the arena (a finalization whose factor is exactly
// 1 + 0i and whose destinations do not overlap its inputs) or through
// scratch planes that are then scaled by the row's exact factor and added
// or stored.
//
// Building a row's plane tables means resolving every handle of every row
// against the arena, so each executor keeps them in two row tables (one for
// arenas of pitch 1, one for every other pitch), cached per arena view and
// per row group.  A call finds its group by the rows' address, row count and
// role, and confirms the hit against a copy of the rows' bytes (one memcmp,
// no hashing): different rows placed where earlier ones were never reuse
// tables built for those.  Only when the address is unknown are the bytes
// hashed, so that a row table moved to another address still hits its
// cached tables (the new address then leads there directly).
//
// The entries have the built-in kernels' signature and report a status: 0
// success, 1 null state, 2 null rows or zero rows or points, 3 a state of
// another role, 4 failure with the error left in the executor's error sink.
// Nothing thrown inside a call crosses the entry: it becomes status 4 with
// Internal "recurrence TarnEx executor panicked: {}".
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/direct_arena/intrinsics.hpp"
#include "core/evaluator/tarnex_plane_loaders.hpp"
#include "core/evaluator/tarnex_plane_tables.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::recurrence::direct_backend {

namespace intr = direct_arena::intrinsics;

// Where the plane tables of one workspace were built: every view field that
// locates a plane.
struct RecurrenceArenaViewKey {
    std::uint64_t words[8] = {};  // current re/im/len, amplitude re/im/len, momentum base/len
    std::uint32_t pitch = 0;
    std::uint32_t momentum_count = 0;
    std::uint16_t momentum_components = 0;
    friend bool operator==(const RecurrenceArenaViewKey&, const RecurrenceArenaViewKey&) = default;
};
[[nodiscard]] RecurrenceArenaViewKey recurrence_arena_view_key(const intr::DirectArenaView& view) noexcept;

// A row group by content: role, row count and the row bytes (with their
// hash, compared first).
struct RowGroupKey {
    std::uint16_t role = 0;
    std::uint32_t row_count = 0;
    std::uint64_t hash = 0;
    std::vector<std::uint8_t> rows;
    friend bool operator==(const RowGroupKey&, const RowGroupKey&) = default;
};
// The key of `row_count` rows of `row_bytes` each at `rows` (which must
// hold them).
[[nodiscard]] RowGroupKey recurrence_row_group_key(DirectExecutorRole role, const void* rows, std::uint32_t row_count,
                                                   std::size_t row_bytes);

// Where a call's rows lie: the lookup key of a row group.
struct RowGroupAddress {
    const void* rows = nullptr;
    std::uint32_t row_count = 0;
    std::uint16_t role = 0;
    friend bool operator==(const RowGroupAddress&, const RowGroupAddress&) = default;
};
struct RowGroupAddressHash {
    std::size_t operator()(const RowGroupAddress& a) const noexcept;
};

struct DescriptorRow {
    evaluator::TarnexRawPlaneTable scaled_table;                // inputs, then the scratch planes
    std::optional<evaluator::TarnexRawPlaneTable> direct_table;  // inputs, then the destinations
    // The destination planes of the output pairs (real, imaginary), in
    // output order: what the scatter writes, resolved once with the tables.
    std::vector<std::pair<double*, double*>> destinations;
};

struct DescriptorRowGroup {
    std::vector<DescriptorRow> rows;
    RowGroupKey key;
};

// The planes and cached plane tables of one pitch class of an executor.
class RecurrencePlaneWorkspace {
public:
    // Sizes the scratch (outputs × pitch) and broadcast (slots × pitch)
    // planes; unchanged sizes keep planes, broadcast cache and groups.
    [[nodiscard]] Status prepare(std::uint64_t pitch, std::uint64_t inputs, std::uint64_t outputs, std::uint64_t slots);
    // Forgets the groups and the binding; planes and broadcast cache stay.
    void reset() noexcept;
    // Resets when the workspace was bound to another view; then binds `key`.
    void bind_view(const RecurrenceArenaViewKey& key) noexcept;
    [[nodiscard]] std::optional<std::size_t> find_row_group(const RowGroupKey& key) const;
    // The group of the rows at `address` (`row_bytes` each) whose bytes
    // still match: what a call looks up first.
    [[nodiscard]] std::optional<std::size_t> find_row_group_at(const RowGroupAddress& address,
                                                               std::size_t row_bytes) const;
    // Leads `address` to group `position` from now on (a failed
    // reservation only loses the shortcut).
    void remember_address(const RowGroupAddress& address, std::size_t position) noexcept;
    [[nodiscard]] Result<std::size_t> insert_row_group(DescriptorRowGroup group, std::uint64_t descriptor_bytes);
    // (start of slot's plane, whether it was rewritten).
    [[nodiscard]] Result<std::pair<double*, bool>> refresh_broadcast_plane(std::uint64_t slot, double value);

    [[nodiscard]] std::uint64_t pitch() const noexcept { return pitch_; }
    [[nodiscard]] std::size_t group_count() const noexcept { return row_groups_.size(); }
    [[nodiscard]] bool indexed() const noexcept { return !row_group_index_.empty(); }
    [[nodiscard]] std::uint64_t descriptor_cache_bytes() const noexcept { return descriptor_cache_bytes_; }
    [[nodiscard]] const std::vector<DescriptorRowGroup>& groups() const noexcept { return row_groups_; }
    [[nodiscard]] std::span<double> scratch() noexcept { return scratch_planes_; }
    [[nodiscard]] std::span<double> broadcasts() noexcept { return broadcast_planes_; }

private:
    bool binding_valid_ = false;
    RecurrenceArenaViewKey binding_key_;
    std::vector<DescriptorRowGroup> row_groups_;
    std::vector<double> scratch_planes_;
    std::vector<double> broadcast_planes_;
    std::vector<std::optional<std::uint64_t>> broadcast_cache_;
    std::unordered_multimap<std::uint64_t, std::size_t> row_group_index_;
    std::unordered_multimap<RowGroupAddress, std::size_t, RowGroupAddressHash> address_index_;
    std::uint64_t descriptor_cache_bytes_ = 0;
    std::uint64_t pitch_ = 0;
};

// Where an executor's failures go (the per-thread slot of the row-group
// runner); the default keeps nothing.
using RecurrenceExecutorErrorSink = void (*)(CorvestaError) noexcept;

// Runs `body` (returning Status) so that nothing escapes: success is status
// 0; an error, or anything thrown (as Internal "recurrence TarnEx executor
// panicked: {}", the exception's text or "non-string panic payload"), goes
// to `sink` and is status 4. When memory has run out so far that not even
// that message can be made, the call is still status 4, without a message
// (the row-group runner then reports the bare status).
[[nodiscard]] CorvestaError recurrence_executor_panic_error(const std::exception_ptr& thrown);
template <class F>
[[nodiscard]] std::uint32_t guard_recurrence_executor_call(RecurrenceExecutorErrorSink sink, F&& body) noexcept {
    Status status;
    try {
        status = body();
    } catch (...) {
        try {
            status = fail(recurrence_executor_panic_error(std::current_exception()));
        } catch (...) {
            return intr::kStatusOutOfBounds;
        }
    }
    if (status) return intr::kStatusSuccess;
    if (sink != nullptr) sink(std::move(status.error()));
    return intr::kStatusOutOfBounds;
}

// The state behind one JIT executor entry.
class RecurrenceJitExecutor {
public:
    RecurrenceJitExecutor(std::unique_ptr<evaluator::RecurrenceTarnexExecutor> loaded,
                          RecurrenceExecutorErrorSink sink = nullptr);

    [[nodiscard]] DirectExecutorRole role() const noexcept { return loaded_->role; }
    [[nodiscard]] const evaluator::RecurrenceTarnexExecutor& loaded() const noexcept { return *loaded_; }
    [[nodiscard]] std::uint64_t scratch_traffic_bytes() const noexcept { return scratch_traffic_bytes_; }
    [[nodiscard]] std::uint64_t broadcast_traffic_bytes() const noexcept { return broadcast_traffic_bytes_; }
    // The entry of this executor's role.
    [[nodiscard]] intr::DirectExecutorEntry entry() const noexcept;

    // Exclusive use of the row table of a pitch class (0: pitch 1, 1: any
    // other); an empty lease when it is already in use.
    class Lease {
    public:
        Lease() = default;
        explicit Lease(std::atomic<bool>* flag) noexcept : flag_(flag) {}
        Lease(Lease&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (flag_ != nullptr) flag_->store(false);
        }
        explicit operator bool() const noexcept { return flag_ != nullptr; }

    private:
        std::atomic<bool>* flag_ = nullptr;
    };
    [[nodiscard]] Lease acquire(std::size_t pitch_class) noexcept;
    [[nodiscard]] RecurrencePlaneWorkspace& workspace(std::size_t pitch_class) noexcept {
        return workspaces_[pitch_class];
    }

    // The whole call behind the three entries (status as documented above).
    [[nodiscard]] std::uint32_t run(DirectExecutorRole entry_role, const void* rows, std::uint32_t row_count,
                                    std::uint32_t point_count, const intr::DirectArenaView& view) noexcept;

private:
    [[nodiscard]] Status run_checked(const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                     const intr::DirectArenaView& view, std::uint64_t& scratch_traffic,
                                     std::uint64_t& broadcast_traffic);
    std::unique_ptr<evaluator::RecurrenceTarnexExecutor> loaded_;
    RecurrenceExecutorErrorSink sink_ = nullptr;
    RecurrencePlaneWorkspace workspaces_[2];
    std::atomic<bool> in_use_[2] = {false, false};
    std::uint64_t scratch_traffic_bytes_ = 0;
    std::uint64_t broadcast_traffic_bytes_ = 0;
};

// The three entries; `context` is a RecurrenceJitExecutor.
std::uint32_t tarnex_contribution_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, intr::DirectArenaView view);
std::uint32_t tarnex_finalization_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, intr::DirectArenaView view);
std::uint32_t tarnex_closure_executor_entry(const void* context, const void* rows, std::uint32_t row_count,
                                            std::uint32_t point_count, intr::DirectArenaView view);

// The first plane value of `handle` for `row` (a row of `role`'s layout).
[[nodiscard]] Result<double*> resolve_recurrence_row_handle(const evaluator::RecurrencePlaneProjection& handle,
                                                            DirectExecutorRole role, const std::uint8_t* row,
                                                            const intr::DirectArenaView& view);
// Values [row·stride, row·stride + stride) of a plane of `length` values.
[[nodiscard]] Result<double*> project_recurrence_plane_row(const double* plane, std::uint64_t length, std::uint64_t row,
                                                           std::uint64_t stride);
[[nodiscard]] Result<double> resolve_recurrence_scalar_source(const evaluator::CallableScalarProjection& source,
                                                              DirectExecutorRole role, const std::uint8_t* row,
                                                              const intr::DirectArenaView& view);

// Every broadcast slot / the row-local exact-factor slots, refreshed for
// `row`; the bytes rewritten (pitch × 8 per rewritten plane, saturating).
[[nodiscard]] Result<std::uint64_t> refresh_recurrence_broadcasts(const evaluator::RecurrenceTarnexExecutor& executor,
                                                                  RecurrencePlaneWorkspace& store,
                                                                  const std::uint8_t* row,
                                                                  const intr::DirectArenaView& view);
[[nodiscard]] Result<std::uint64_t> refresh_recurrence_row_local_broadcasts(
    const evaluator::RecurrenceTarnexExecutor& executor, RecurrencePlaneWorkspace& store, const std::uint8_t* row,
    const intr::DirectArenaView& view);

// Whether a finalization may write its outputs straight into `destinations`:
// none of them overlaps an input or an earlier destination.
[[nodiscard]] Result<bool> check_recurrence_direct_outputs(DirectExecutorRole role, std::span<double* const> inputs,
                                                           std::span<double* const> destinations, std::uint64_t pitch);

// The scratch and broadcast traffic of `executors` over their lives, each
// summed with saturation (what a lane's profile reports for its JIT
// executors). Null entries are skipped.
struct RecurrenceJitTraffic {
    std::uint64_t scratch_bytes = 0;
    std::uint64_t broadcast_bytes = 0;
    friend bool operator==(const RecurrenceJitTraffic&, const RecurrenceJitTraffic&) = default;
};
[[nodiscard]] RecurrenceJitTraffic sum_recurrence_jit_traffic(
    std::span<const RecurrenceJitExecutor* const> executors) noexcept;

// Resets both row tables of every executor, in order; Internal "cannot
// invalidate recurrence TarnEx row tables during an active call" when one
// is in use (the executors before it stay reset).
[[nodiscard]] Status invalidate_recurrence_tarnex_row_tables(std::span<RecurrenceJitExecutor* const> executors);

}  // namespace corvesta::recurrence::direct_backend
