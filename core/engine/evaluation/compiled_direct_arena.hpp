// The compiled Direct-Arena: the production road of every compiled artifact
// whose stage evaluators satisfy the compiled-plane-arena-v1 contract. The
// state of a tile of points lives in split-complex planes, component-major
// (component c of point p at c × pitch + p): the value planes (sources
// first, then every stage's outputs; the current space is the value-storage
// space), the momentum planes (four per momentum slot) and the amplitude
// planes; model parameters are scalars. Every leaf of every stage, the
// amplitude stage last, is a native DirectApplication or a JIT plane
// application bound once, at load, to the addresses of its planes; a tile
// is filled (sources, momenta), the leaves run in stage order, and the
// amplitude planes feed the generic amplitude reduction.
//
// A JIT plane application reads planes only: a momentum's imaginary part
// is the shared zero plane, and a model parameter is broadcast into a row
// of the leaf's own whenever its bit pattern changed since the leaf last
// ran (so repeated tiles cost nothing).
//
//     auto arena = load_compiled_direct_arena(manifest, libraries, payloads);
//     auto totals = evaluate_direct_arena_totals(*arena, momenta, n);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <new>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <span>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/direct_arena/storage.hpp"
#include "core/foundations/checked.hpp"
#include "core/engine/evaluation/compiled_current_liveness.hpp"
#include "core/engine/evaluation/compiled_runtime.hpp"
#include "core/engine/evaluation/compiled_color_selectors.hpp"
#include "core/evaluator/eager_direct_binding.hpp"
#include "core/evaluator/native_library.hpp"
#include "core/evaluator/runtime_summaries.hpp"
#include "core/evaluator/tarnex_plane_application.hpp"

namespace corvesta::evaluation {

// (input planes, count, scalar inputs, count, output planes, count, first
// point, point count) -> 0 on success.
using NativeDirectApplicationEntry = std::int32_t (*)(const double* const*, std::uint32_t, const double* const*,
                                                      std::uint32_t, double* const*, std::uint32_t, std::uint32_t,
                                                      std::uint32_t);
using NativeDirectApplicationMetadataFunction = void (*)(evaluator::NativeCompiledDirectApplicationMetadata*);

// A model parameter a JIT leaf reads: broadcast into row `row` of the
// leaf's broadcast storage, which plane-table entry `table_index` names.
struct CompiledDirectBroadcast {
    const double* value = nullptr;
    std::uint64_t row = 0;
    std::uint64_t table_index = 0;
    std::optional<std::uint64_t> last_bits;  // none until first broadcast
};

// One leaf bound to the arena: the addresses it reads and writes, fixed at
// load (the planes are never reallocated afterwards). A native leaf has its
// entry and its three tables; a JIT leaf its plane application and one plane
// table (inputs re/im, then outputs re/im).
struct CompiledDirectLeafBinding {
    std::string function_name;
    std::shared_ptr<evaluator::NativeEvaluatorLibrary> library;  // keeps the entry mapped
    NativeDirectApplicationEntry entry = nullptr;
    std::vector<const double*> input_planes;
    std::vector<const double*> scalar_inputs;
    std::vector<double*> output_planes;
    std::uint32_t lane_width = 0;

    std::shared_ptr<const evaluator::TarnexPlaneApplication> plane_application;
    std::vector<eager_runtime::EagerPlaneDescriptor> plane_table;
    std::vector<CompiledDirectBroadcast> broadcasts;
    std::vector<double> broadcast_rows;  // one row of `pitch` values per broadcast
};
static_assert(std::is_nothrow_move_constructible_v<CompiledDirectLeafBinding>);

// The engine's counters, cumulative over its life, in the engine's order;
// every addition saturates. No road of this arena moves values between
// separate buffers, so the forbidden counters stay 0: a run that finds one
// nonzero fails.
struct CompiledDirectArenaCounters {
    std::uint64_t leaf_launch_count = 0;
    std::uint64_t leaf_call_count = 0;
    std::uint64_t point_evaluations = 0;
    std::array<std::uint64_t, 5> forbidden{};  // packet, gather, scatter and remap traffic
    std::uint64_t source_fill_bytes = 0;
    std::uint64_t momentum_fill_bytes = 0;
    std::uint64_t scalar_fill_bytes = 0;
    std::uint64_t scalar_broadcast_bytes = 0;
    std::array<std::uint64_t, 4> unchanged{};  // no road of this arena advances them
    // Run figures beside the engine's counters.
    std::uint64_t tiles = 0;
    std::uint64_t points = 0;
};

// Which leaves a run executes: per stage the leaf positions within the
// stage, then the amplitude stage's; the amplitude components the selected
// leaves write, and the others, which a run clears before the leaves run.
struct CompiledDirectArenaSchedule {
    std::vector<std::vector<std::uint64_t>> stage_leaves;
    std::vector<std::uint64_t> amplitude_leaves;
    std::vector<std::uint64_t> written_amplitude_components;
    std::vector<std::uint64_t> cleared_amplitude_components;
    friend bool operator==(const CompiledDirectArenaSchedule&, const CompiledDirectArenaSchedule&) = default;
};

// The selected-sector schedule cache: (selector domain, materialized-sector
// selection) to the schedule built for it. Selections are chosen by callers,
// so the cache is bounded: past `capacity` entries the least recently used
// one is dropped (a caller still holding it keeps its share).
class SelectedSectorScheduleCache {
public:
    using Key = std::pair<std::uint64_t, std::vector<std::uint64_t>>;
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit SelectedSectorScheduleCache(std::size_t capacity = kDefaultCapacity)
        : capacity_(capacity == 0 ? 1 : capacity) {}
    // The entry, now the most recently used; null when absent.
    [[nodiscard]] std::shared_ptr<const CompiledDirectArenaSchedule> find(const Key& key);
    void insert(Key key, std::shared_ptr<const CompiledDirectArenaSchedule> schedule);
    [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    using Entry = std::pair<Key, std::shared_ptr<const CompiledDirectArenaSchedule>>;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::map<Key, std::list<Entry>::iterator> index_;
};

// How many binary64 values one point occupies in the arena and how many
// points a tile holds, derived once at load from the leaves, the physical
// current planes and the plan's counts.
struct CompiledDirectArenaTileShape {
    std::uint32_t tile_capacity = 0;
    std::uint32_t reduction_tile_capacity = 0;  // with the reducer's scratch counted
    // momentum + 2 × physical current planes + 2 × amplitude planes +
    // persistent + 1 (the shared zero plane)
    std::uint64_t physical_scalars_per_point = 0;
    std::uint64_t persistent_scalars = 0;  // over every leaf
    std::uint64_t hot_scalars_with_reduction_per_point = 0;
    std::uint64_t hot_scalars_per_point = 0;     // the widest leaf or the source working set
    std::uint64_t source_scalars_per_point = 0;  // momentum + 2 × source-owned + 1
    std::uint64_t reduction_scalars_per_point = 0;
    friend bool operator==(const CompiledDirectArenaTileShape&, const CompiledDirectArenaTileShape&) = default;
};

// The cache budget a tile of a widened (reducer) run must fit, and the
// points such a run asks for.
inline constexpr std::uint64_t kCompiledDirectArenaCacheBytes = 4194304;
inline constexpr std::uint32_t kCompiledDirectArenaReducerTilePoints = 32;

// Single-point mode (no reducer that widens tiles) gives one point per
// tile; otherwise 32 points asked for within the cache budget, for the
// leaves and, for the reduction capacity, the reducer's scratch too.
// Integrity for a footprint that overflows or no leaf at all; the tile
// sizing's errors unchanged.
[[nodiscard]] Result<CompiledDirectArenaTileShape> derive_compiled_direct_arena_tile_shape(
    const std::vector<std::vector<CompiledLeafAccess>>& stages, const std::vector<CompiledLeafAccess>& amplitude,
    std::uint32_t physical_current_planes, std::uint64_t source_owned_components, std::uint64_t momentum_components,
    std::uint64_t amplitude_components, bool single_point, std::uint64_t reducer_scratch_per_point);

// The leaves hold addresses into the planes and the parameter values: the
// arena moves (the buffers move with it) but is never copied.
// Allocates on 64-byte lines (the plane alignment of the Direct-Arena
// reducers).
template <class T>
struct LineAlignedAllocator {
    using value_type = T;
    LineAlignedAllocator() noexcept = default;
    template <class U>
    LineAlignedAllocator(const LineAlignedAllocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) {
        const auto bytes = checked_mul<std::size_t>(n, sizeof(T));
        if (!bytes) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(*bytes, std::align_val_t{direct_arena::kPlaneAlignmentBytes}));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete(p, std::align_val_t{direct_arena::kPlaneAlignmentBytes});
    }
    template <class U>
    friend bool operator==(const LineAlignedAllocator&, const LineAlignedAllocator<U>&) noexcept {
        return true;
    }
};
using AmplitudePlane = std::vector<double, LineAlignedAllocator<double>>;

struct CompiledDirectArena {
    CompiledDirectArena() = default;
    CompiledDirectArena(const CompiledDirectArena&) = delete;
    CompiledDirectArena& operator=(const CompiledDirectArena&) = delete;
    CompiledDirectArena(CompiledDirectArena&&) noexcept = default;
    CompiledDirectArena& operator=(CompiledDirectArena&&) noexcept = default;

    CompiledRuntime inputs;  // sources, momentum slots, parameters, normalisation
    std::uint32_t pitch = 0;  // points per tile
    std::uint64_t value_components = 0;
    std::uint64_t momentum_components = 0;
    std::uint64_t amplitude_components = 0;
    std::uint64_t source_components = 0;  // value components the sources own
    // Canonical current component c lives in physical plane
    // physical_plane[c] (kNoPhysicalPlane: a zero component, read as the
    // zero plane); components whose lifetimes do not overlap share a plane.
    std::vector<std::uint32_t> physical_plane;
    std::uint32_t physical_plane_count = 0;
    CompiledDirectArenaTileShape tile_shape;
    std::vector<double> current_real, current_imaginary;  // physical_plane_count planes
    // The reducers read the amplitude planes as whole 64-byte lines
    // (check_direct_amplitude_planes), so their bases are line aligned.
    AmplitudePlane amplitude_real, amplitude_imaginary;
    std::vector<double> momentum;
    std::vector<double> zero_plane;  // `pitch` zeros, never written
    // One source's wave function at one point while a tile is filled, as
    // wide as the widest source.
    std::vector<Complex> source_scratch;
    std::uint64_t model_parameter_count = 0;  // the leaves are bound to this many
    std::vector<CompiledDirectLeafBinding> leaves;  // stage order, the amplitude stage last
    std::vector<CompiledLeafAccess> access;         // parallel to `leaves`
    // Leaves [stage_starts[k], stage_starts[k + 1]) are stage k's; the last
    // range is the amplitude stage's.
    std::vector<std::uint64_t> stage_starts;
    std::vector<std::uint64_t> source_owned_components;  // ascending
    CompiledDirectArenaSchedule schedule;                 // every leaf
    // One schedule per materialized colour sector of the colour selectors.
    std::map<std::int64_t, CompiledDirectArenaSchedule> cold_bound_schedules;
    SelectedSectorScheduleCache selected_sector_schedules;
    amplitude::AmplitudeEvaluator reducer;  // no dense evaluator
    // One closed chunk schedule per materialized colour sector the stage
    // evaluators tag; none when they tag none.
    std::optional<CompiledColorSelectors> color_selectors;
    CompiledDirectArenaCounters counters;
};

// Validation, the plane-arena contract, then the arena: every library is
// loaded through `libraries`, every leaf's evaluator state through
// `payloads` (its SHA-256 must equal the descriptor's digest), every leaf's
// metadata checked against its bindings and its lane width against the
// descriptor's. The pitch is the tile shape's capacity unless `tile_points`
// asks for another.
//
// A manifest naming a colour-contraction payload carries the symmetric-group
// FFT diagnostic: `fft_payload` is that payload, read and decoded by the
// runtime load (Integrity "compiled symmetric-group FFT payload lost its
// runtime reducer" without it). The diagnostic is bound to the coherent
// groups, the tiles are widened to hold its scratch (single-point mode
// otherwise) and its workspace is prepared for a whole tile.
[[nodiscard]] Result<CompiledDirectArena> load_compiled_direct_arena(
    const manifest_records::ExecutionManifest& manifest, const evaluator::NativeLibraryLoader& libraries,
    const evaluator::ApplicationPayloadLoader& payloads, std::optional<std::uint32_t> tile_points = std::nullopt,
    std::shared_ptr<const RuntimeColorContraction> fft_payload = nullptr);

// A stage leaf's manifest must name the application its evaluator tree
// holds, at the levels it was compiled with, under the stage's ABI: for a
// JIT leaf the plane application's path and ABI, the plane-kernel stage ABI
// and the evaluator's level for both levels; for a native leaf the
// DirectApplication's library path and ABI (also the stage's) and level 3
// for both. Compatibility for a leaf of another generation or backend;
// Integrity "compiled TarnEx Direct-Arena leaf identity is inconsistent" or
// "compiled native Direct-Arena leaf identity is inconsistent" otherwise.
// A leaf of any other evaluator kind is Compatibility "compiled
// Direct-Arena stage {} contains an unsupported leaf" (`stage_label`).
[[nodiscard]] Status check_compiled_direct_arena_leaf_identity(const evaluator::CompiledPlaneArenaStageManifest& stage,
                                                               const evaluator::CompiledPlaneLeafManifest& leaf,
                                                               const evaluator::EvaluatorManifest& node,
                                                               std::string_view stage_label);

// Checks a selection of leaves against the arena's programs (one list per
// stage, strictly ascending within bounds; every selected leaf's inputs
// produced by an earlier stage of the selection or owned by a source; one
// producer per component over the whole program) and returns its schedule.
// Integrity errors.
[[nodiscard]] Result<CompiledDirectArenaSchedule> build_compiled_amplitude_schedule(
    const CompiledDirectArena& arena, const std::vector<std::vector<std::uint64_t>>& stage_leaves,
    const std::vector<std::uint64_t>& amplitude_leaves);

// The schedule of a materialized-sector selection under a selector domain:
// the domain's schedule `D` kept to the leaves that the selected sectors'
// colour schedules use, validated, cached per (domain, selection). Nothing
// without a selection.
[[nodiscard]] Result<std::shared_ptr<const CompiledDirectArenaSchedule>> prepare_compiled_direct_arena_sector_schedule(
    CompiledDirectArena& arena, const std::map<std::uint64_t, CompiledDirectArenaSchedule>& helicity_schedules,
    const std::map<std::uint64_t, CompiledDirectArenaSchedule>& color_schedules, std::uint64_t selector_domain,
    const std::optional<std::vector<std::uint64_t>>& selection);

// The common values of two ascending sequences, repeats matched pairwise.
[[nodiscard]] std::vector<std::uint64_t> intersect_sorted_u64(std::span<const std::uint64_t> a,
                                                              std::span<const std::uint64_t> b);

// One bound leaf on the first `points` points of planes `pitch` long; a JIT
// leaf first broadcasts each model parameter whose bit pattern changed
// since its last run. Returns the bytes the broadcasts wrote.
[[nodiscard]] Result<std::uint64_t> run_compiled_direct_arena_leaf(CompiledDirectLeafBinding& leaf,
                                                                   std::uint32_t points, std::uint32_t pitch);

// An explicit spin state of one source for a tile, chosen by a route: the
// state's resolved wave function and its complex weight.
struct CompiledWeightedSourceState {
    engine::GenericSourceDescriptor state;
    Complex weight{1.0, 0.0};
};

// The inputs of one tile: points first .. first + points of `batch` into the
// source-owned rows of the current planes (through the physical planes),
// each source at its default state or, with `states`, at its explicit state
// times its weight (a weight of exactly 0 clears the source's rows, exactly
// 1 writes the wave function unscaled); then the momentum planes, each slot
// the signed sum of its legs. Only the active points of each row are
// written; the fill and scalar byte counters grow. InvalidArgument for a
// tile, leg or state count the arena cannot take; Integrity otherwise.
[[nodiscard]] Status fill_compiled_direct_arena_input_tile(
    CompiledDirectArena& arena, const engine::MomentumBatch& batch, std::uint64_t first, std::uint64_t points,
    const std::vector<CompiledWeightedSourceState>* states = nullptr);

// Runs N points (flat momenta, leg j of point p at (p × legs + j) × 4) tile
// by tile; afterwards the reducer holds the N × A amplitudes, point-major.
[[nodiscard]] Status run_direct_arena(CompiledDirectArena& arena, std::span<const double> momenta, std::uint64_t n);
// The same over a checked batch (any form, crossing applied by its views),
// with the arena's full schedule or `schedule`, and the sources at their
// default states or at `states`.
[[nodiscard]] Status run_direct_arena(CompiledDirectArena& arena, const engine::MomentumBatch& batch,
                                      const CompiledDirectArenaSchedule* schedule = nullptr,
                                      const std::vector<CompiledWeightedSourceState>* states = nullptr);

// One tile's amplitude planes as a run leaves them: component c of active
// point p at c × pitch + p, the tile's points being first .. first + active
// of the batch. Valid until the next tile runs.
struct CompiledAmplitudeTile {
    std::span<const double> real;
    std::span<const double> imaginary;
    std::uint64_t components = 0;
    std::uint32_t pitch = 0;
    std::uint32_t active = 0;
    std::uint64_t first = 0;
};
using CompiledAmplitudeTileReduction = std::function<Status(const CompiledAmplitudeTile&)>;

// The tiles of `batch` run one after the other with `schedule`, each tile's
// amplitude planes handed to `reduce` before the next one runs (nothing is
// copied out); its first error ends the run.
[[nodiscard]] Status run_direct_arena_tiles(CompiledDirectArena& arena, const engine::MomentumBatch& batch,
                                            const CompiledDirectArenaSchedule& schedule,
                                            const CompiledAmplitudeTileReduction& reduce,
                                            const std::vector<CompiledWeightedSourceState>* states = nullptr);

// `reduce` with the time each call takes added to `*seconds` (the profiles
// report a lane's reductions apart from its arena runs); `reduce` itself
// without `seconds`.
[[nodiscard]] CompiledAmplitudeTileReduction timed_tile_reduction(CompiledAmplitudeTileReduction reduce,
                                                                  double* seconds);

// The schedule that evaluates a colour selection: the full one without a
// selection or with several sectors (each must have a cold-bound schedule),
// the sector's own for one sector.
[[nodiscard]] Result<const CompiledDirectArenaSchedule*> select_direct_arena_colors(
    const CompiledDirectArena& arena, const std::optional<std::set<std::int64_t>>& sectors);

// Colour topology replay: the representative stage once per mapping of the
// reducer's gather, at the mapping's relabelled momenta (`scratch` holds
// them; the caller's batch serves the identity), each mapping's group sums
// routed onto the physical groups. Afterwards the gather holds every
// physical group of every point.
[[nodiscard]] Status run_direct_arena_color_replay(CompiledDirectArena& arena, const engine::MomentumBatch& batch,
                                                   std::vector<double>& scratch);

// Whether the arena's reducer is the symmetric-group FFT diagnostic, whose
// values exist only tile by tile (no amplitude buffer is reduced).
[[nodiscard]] bool runs_symmetric_group_fft(const CompiledDirectArena& arena);

// The FFT diagnostic's totals, one per point into `output` (InvalidArgument
// "evaluation output has length {}, expected {}" otherwise): every tile's
// amplitude planes reduced in place by the diagnostic, then scaled by the
// normalisation (skipped when it is exactly 1). A failing tile leaves its
// values at zero or partly reduced; earlier tiles keep theirs. With
// `reduction_seconds` the tiles' reduction time is added to it.
[[nodiscard]] Status evaluate_direct_arena_fft_totals(CompiledDirectArena& arena, const engine::MomentumBatch& batch,
                                                      std::span<double> output, double* reduction_seconds = nullptr);

// run_direct_arena, the reduction and the normalisation: one value per point
// (the FFT diagnostic's road when the arena carries it).
[[nodiscard]] Result<std::vector<double>> evaluate_direct_arena_totals(CompiledDirectArena& arena,
                                                                       std::span<const double> momenta,
                                                                       std::uint64_t n);

// The arena as an engine of the runtime tree: its tile capacity, its scalar
// values per point (value, momentum and amplitude planes; the source-owned
// components; no reducer scratch) and its counters in the engine's order
// (the leaf launches, the calls and point evaluations, the forbidden
// counters, the fill and broadcast bytes, the counters left unchanged).
[[nodiscard]] evaluator::DirectArenaEngineFigures direct_arena_engine_figures(const CompiledDirectArena& arena);

}  // namespace corvesta::evaluation
