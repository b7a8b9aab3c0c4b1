// The built-in kernels of the Direct-Arena: closure reduction, identity and
// propagator finalizations, the contribution vertices, and the complex
// store helpers the source and vertex kernels share.
//
// Every kernel is reached through one plain entry signature and reports a
// 32-bit status instead of an error value, so a JIT-compiled executor and a
// built-in one are interchangeable behind the same function pointer.  Each
// kernel checks its arguments before writing anything, then tests every
// index of a row before the writes that depend on it: no row, component or
// momentum index can reach outside the planes the view lends out, whatever
// the row table holds.
//
// The arithmetic order is part of the result: complex products are spelled
// out as separate multiplications and additions in a fixed grouping, and
// the library is built with floating-point contraction off, so the results
// are reproducible bit for bit against a point-by-point reference.
//
// A propagator evaluated on its pole (a light-like momentum for these
// massless propagators) divides by zero: the component becomes infinite or
// NaN while the status stays 0.  That value is the physics at that point;
// other points of the tile are unaffected, and the caller decides what to do
// with non-finite amplitudes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/foundations/integer_limits.hpp"

namespace corvesta {
// The built-in kernels' instruction-set variants (core/foundations/cpu_features.hpp,
// not included here: the variant files compiled with wider target flags
// include this header, and nothing of the standard library's should be
// compiled into them).
enum class BuiltinKernelIsa : std::uint8_t;
}  // namespace corvesta

namespace corvesta::direct_arena::intrinsics {

// The view record every entry receives by value (136 bytes).
struct DirectArenaView {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    std::uint64_t current_len = 0;
    double* amplitude_real = nullptr;
    double* amplitude_imag = nullptr;
    std::uint64_t amplitude_len = 0;
    std::uint32_t pitch = 0;
    std::uint32_t padding0 = 0;
    const double* momentum = nullptr;
    std::uint64_t momentum_len = 0;
    std::uint32_t momentum_count = 0;
    std::uint16_t momentum_components = 0;
    std::uint16_t padding1 = 0;
    std::uint32_t momentum_pitch = 0;
    std::uint32_t padding2 = 0;
    const double* parameter_real = nullptr;
    const double* parameter_imag = nullptr;
    std::uint32_t parameter_count = 0;
    std::uint32_t padding3 = 0;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    std::uint32_t factor_count = 0;
    std::uint32_t padding4 = 0;
};
static_assert(sizeof(DirectArenaView) == 136);
static_assert(offsetof(DirectArenaView, pitch) == 48);
static_assert(offsetof(DirectArenaView, momentum) == 56);
static_assert(offsetof(DirectArenaView, momentum_count) == 72);
static_assert(offsetof(DirectArenaView, momentum_components) == 76);
static_assert(offsetof(DirectArenaView, momentum_pitch) == 80);
static_assert(offsetof(DirectArenaView, parameter_real) == 88);
static_assert(offsetof(DirectArenaView, parameter_count) == 104);
static_assert(offsetof(DirectArenaView, factor_real) == 112);
static_assert(offsetof(DirectArenaView, factor_count) == 128);

// DirectKernelStatus values.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusMissingContext = 1;
inline constexpr std::uint32_t kStatusInvalidArguments = 2;
inline constexpr std::uint32_t kStatusUnsupported = 3;
inline constexpr std::uint32_t kStatusOutOfBounds = 4;

using DirectExecutorEntry = std::uint32_t (*)(const void* context, const void* rows, std::uint32_t row_count,
                                              std::uint32_t point_count, DirectArenaView view);

// Row records as the kernels read them; the row tables are packed bytes, so
// the kernels copy each row out instead of dereferencing a cast pointer.
inline constexpr std::size_t kClosureReduceRowBytes = 40;
struct ClosureReduceRow {
    std::uint32_t left_component = 0;   // byte 0
    std::uint32_t right_component = 0;  // byte 4
    std::uint32_t unread0[2] = {};
    std::uint32_t amplitude_component = 0;  // byte 16
    std::uint32_t row_factor = 0;           // byte 20
    std::uint32_t term_factor = 0;          // byte 24
    std::uint16_t term_count = 0;           // byte 28
    std::uint8_t unread1[10] = {};
};
static_assert(sizeof(ClosureReduceRow) == kClosureReduceRowBytes);

inline constexpr std::size_t kFinalizationRowBytes = 24;
struct FinalizationRow {
    std::uint32_t component = 0;        // byte 0
    std::uint16_t component_count = 0;  // byte 4
    std::uint16_t unread0 = 0;
    std::uint32_t momentum_index = 0;  // byte 8
    std::uint32_t factor_index = 0;    // byte 12
    std::uint32_t unread1[2] = {};
};
static_assert(sizeof(FinalizationRow) == kFinalizationRowBytes);

inline constexpr std::size_t kContributionRowBytes = 32;
struct ContributionRow {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t left_momentum = 0;
    std::uint32_t right_momentum = 0;
    std::uint32_t destination = 0;
    std::uint32_t factor_index = 0;
    std::uint32_t unread = 0;
    std::uint32_t flags = 0;  // bit 0: overwrite the destination
};
static_assert(sizeof(ContributionRow) == kContributionRowBytes);

// The context of a contribution kernel.
// IntrinsicScale::kind: the record's value alone, or times a parameter.
inline constexpr std::uint32_t kScaleFixed = 0;
inline constexpr std::uint32_t kScaleTimesParameter = 1;
struct IntrinsicScale {
    std::uint32_t kind = kScaleFixed;  // kScaleTimesParameter: times parameter `parameter_index`
    std::uint32_t parameter_index = 0;
    double real = 0.0;
    double imag = 0.0;
};

// The scale a contribution applies: the record's value, times model
// parameter `parameter_index` when `kind` is 1, then times the complex one so
// that a non-finite part poisons both parts the way a general complex product
// would. False when the parameter is not in `view`.
[[nodiscard]] bool resolve_contribution_scale(const IntrinsicScale& scale, const DirectArenaView& view, double& real,
                                              double& imag) noexcept;

std::uint32_t closure_reduce_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                    std::uint32_t point_count, DirectArenaView view);

std::uint32_t identity_finalize_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view);
std::uint32_t weyl_propagator_a_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view);
std::uint32_t weyl_propagator_b_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                       std::uint32_t point_count, DirectArenaView view);
std::uint32_t vector_propagator_feynman_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                               std::uint32_t point_count, DirectArenaView view);

std::uint32_t weyl_vector_to_weyl_a_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           std::uint32_t point_count, DirectArenaView view);
std::uint32_t weyl_vector_to_weyl_b_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                           std::uint32_t point_count, DirectArenaView view);
std::uint32_t antisymmetric_tensor_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                                 std::uint32_t point_count, DirectArenaView view);
std::uint32_t vector_wedge_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                         std::uint32_t point_count, DirectArenaView view);
std::uint32_t color_ordered_three_vector_kernel(const void* context, const void* rows, std::uint32_t row_count,
                                                std::uint32_t point_count, DirectArenaView view);

// The vertex of contribution kind 0 to 4 for one row at one point, with the
// row kernels' groupings (re[k], im[k] for each destination component).
// Reads the row's parents (and momenta for kind 4) without testing them: the
// caller proves the indexes first.
void contribution_vertex(std::uint32_t kind, const DirectArenaView& view, const ContributionRow& row,
                         std::uint32_t point, double (&re)[6], double (&im)[6]) noexcept;

// ---- instruction-set variants of the point loops -----------------------
// The contribution, finalization and closure kernels above test a row, then
// hand its points to a point loop compiled for one instruction set; the
// variants compute the same values bit for bit (see intrinsic_rows.hpp),
// only faster on wider hardware.

inline constexpr std::uint32_t kVertexWeylA = 0;
inline constexpr std::uint32_t kVertexWeylB = 1;
inline constexpr std::uint32_t kVertexTensorVector = 2;
inline constexpr std::uint32_t kVertexWedge = 3;
inline constexpr std::uint32_t kVertexThreeVector = 4;

// The contribution vertices one-point tiles run as a fused fanout: the
// intrinsic vertex kinds 2 to 4 of an executor's capability.  Declared with
// the codes, so that every layer reading a vertex kind can name them.
enum class FusedVertex : std::uint32_t {
    TensorVector = kVertexTensorVector,
    Wedge = kVertexWedge,
    ThreeVector = kVertexThreeVector,
};

// The fused vertex of an intrinsic vertex kind; none for a kind without a
// fused fanout (the Weyl vertices, or no intrinsic vertex at all).
[[nodiscard]] constexpr std::optional<FusedVertex> fused_vertex_of(std::uint32_t vertex_kind) noexcept {
    switch (vertex_kind) {
        case kVertexTensorVector: return FusedVertex::TensorVector;
        case kVertexWedge: return FusedVertex::Wedge;
        case kVertexThreeVector: return FusedVertex::ThreeVector;
        default: return std::nullopt;
    }
}

// One contribution row as its point loop reads it: the first component of
// each parent, of the destination and of each momentum as an offset into its
// planes, every one already proven to hold `points` points of each of its
// components; the row's scale (cr, ci).
struct ContributionRowArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t destination = 0;
    std::uint64_t left_momentum = 0;
    std::uint64_t right_momentum = 0;
    double cr = 0.0;
    double ci = 0.0;
    std::uint64_t points = 0;
};

// One contribution call as its row loop reads it: the packed rows, the
// planes, the factor table and the call's resolved scale (scale_real,
// scale_imag); `current_fit` and `momentum_fit` count the leading
// components of the current and momentum planes that hold `points` points
// (the row loop tests every row against them before the row's writes).
struct ContributionGroupArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t points = 0;
    const void* rows = nullptr;
    std::uint32_t row_count = 0;
    std::uint32_t factor_count = 0;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    double scale_real = 0.0;
    double scale_imag = 0.0;
    std::uint64_t current_fit = 0;
    std::uint64_t momentum_fit = 0;
    std::uint32_t momentum_count = 0;
};

// Runs the rows in order; the status of the first row that fails its tests
// (the rows before it are written), else kStatusSuccess.
using ContributionGroupLoop = std::uint32_t (*)(const ContributionGroupArgs&) noexcept;

// The finalization kinds, as indexes of a table's finalization loops.
inline constexpr std::uint32_t kFinalizationWeylA = 0;
inline constexpr std::uint32_t kFinalizationWeylB = 1;
inline constexpr std::uint32_t kFinalizationVectorFeynman = 2;
inline constexpr std::uint32_t kFinalizationIdentity = 3;

// One finalization row as its point loop reads it: the offset of the
// current's first component and of the momentum's E row, `components`
// consecutive components (2 or 4 for the propagators; for the identity as
// many as were proven to fit), each proven to hold `points` points; the
// row's factor.
struct FinalizationRowArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t current = 0;
    std::uint64_t momentum_row = 0;
    double fr = 0.0;
    double fi = 0.0;
    std::uint64_t points = 0;
    std::uint32_t components = 0;
};

using FinalizationPointLoop = void (*)(const FinalizationRowArgs&) noexcept;

// One closure row as its point loop reads it: the offsets of the first
// left and right components and of the amplitude row, `terms` consecutive
// component pairs proven to fit, their factors term_real/term_imag[j] and the
// row's factor (fr, fi). The point loop keeps each amplitude value in a
// register over all terms, so it needs amplitude planes that overlap neither
// each other nor the current planes.
struct ClosureRowArgs {
    const double* current_real = nullptr;
    const double* current_imag = nullptr;
    double* amplitude_real = nullptr;
    double* amplitude_imag = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t amplitude = 0;
    double fr = 0.0;
    double fi = 0.0;
    const double* term_real = nullptr;
    const double* term_imag = nullptr;
    std::uint32_t terms = 0;
    std::uint64_t points = 0;
};

using ClosurePointLoop = void (*)(const ClosureRowArgs&) noexcept;

// Consecutive closure rows of four terms (the vector closure's Minkowski
// product, nearly every closure row) under one row factor and one run of
// term factors, as one call: the rows' offsets of ClosureRowArgs, each
// proven to fit, and the factors and planes they share. The terms'
// coefficients are formed once for all of them, and the rows run in order,
// each giving the values a four-term closure row gives, so rows adding
// into one amplitude add in row order. The planes must keep apart as for
// ClosureRowArgs.
struct ClosureRowOffsets {
    std::uint64_t left;
    std::uint64_t right;
    std::uint64_t amplitude;
};

struct ClosureBatchArgs {
    const double* current_real = nullptr;
    const double* current_imag = nullptr;
    double* amplitude_real = nullptr;
    double* amplitude_imag = nullptr;
    std::uint64_t pitch = 0;
    double fr = 0.0;
    double fi = 0.0;
    const double* term_real = nullptr;
    const double* term_imag = nullptr;
    const ClosureRowOffsets* rows = nullptr;
    std::uint32_t row_count = 0;
    std::uint64_t points = 0;
    // How many rows ahead a row asks for a later row's amplitude; 0: never.
    std::uint32_t prefetch_rows = 0;
};

using ClosureBatchLoop = void (*)(const ClosureBatchArgs&) noexcept;

// The forms of a fanout scatter's exact factor (fr, fi), each its own
// arithmetic per value (a, b) of the scratch: one (a, b), minus one
// (−a, −b), real (a·fr, b·fr), imaginary (−b·fi, a·fi), general
// (a·fr − b·fi, b·fr + a·fi).
inline constexpr std::uint32_t kScatterOne = 0;
inline constexpr std::uint32_t kScatterMinusOne = 1;
inline constexpr std::uint32_t kScatterReal = 2;
inline constexpr std::uint32_t kScatterImaginary = 3;
inline constexpr std::uint32_t kScatterGeneral = 4;

// One target of a fanout scatter: the first component of a row's
// destination and whether the row initializes it (its flag bit 0), the two
// fields of the row the scatter reads, kept apart from the rows so a
// scatter walks 8 bytes a target instead of a 32-byte row.
struct ScatterTarget {
    std::uint32_t destination = 0;
    std::uint32_t store = 0;  // non-zero: store, else add
};
static_assert(sizeof(ScatterTarget) == 8);

// One bundle of a fanout scatter as its point loop reads it: `components`
// scratch components from offset `source`, each given (times the factor) to
// the same component of every target's destination, stored where the
// target says so and added otherwise; components outer, targets in order
// inner. Every source and destination component is already proven to hold
// `points` points.
struct ScatterRowArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t source = 0;
    const ScatterTarget* targets = nullptr;
    std::uint32_t target_count = 0;
    std::uint32_t components = 0;
    double fr = 0.0;
    double fi = 0.0;
    std::uint64_t points = 0;
};

using ScatterPointLoop = void (*)(const ScatterRowArgs&) noexcept;

// One bundle of a whole-step scatter: its scratch offset (component base
// times the pitch), its targets and its factor with the factor's form.
// No default values: a caller gathers them into a buffer on its stack, and
// filling all of it first would cost more than the bundles' own stores.
struct ScatterBundle {
    std::uint64_t source;
    const ScatterTarget* targets;
    std::uint32_t target_count;
    std::uint32_t form;
    double fr;
    double fi;
};

// Many bundles of one fanout step in one call, bundle after bundle, each
// with the arithmetic and the store-or-add rule of ScatterRowArgs. Within a
// bundle the targets are the outer loop and the components the inner one,
// so each target's planes are found once: the one-bundle loops' values as
// long as no target component is a source component of the call, and the
// targets of a bundle start at the same component or at least `components`
// apart (a value then meets its writes in the same order). The caller
// proves both and that every component holds `points` points. When the
// points fill the pitch, a target's components lie end to end, as do the
// source's, and each target is one run of components × points values,
// taken in the same order.
struct ScatterStepArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t points = 0;
    const ScatterBundle* bundles = nullptr;
    std::uint32_t bundle_count = 0;
    std::uint32_t components = 0;
};

using ScatterStepLoop = void (*)(const ScatterStepArgs&) noexcept;

// A fanout batch of the tensor-vector, wedge or three-vector vertex with
// its scatter in one pass: each run's vertex is formed for a block of
// points and, still in registers, scaled as its representative row would
// store it and given to every target of the run in bundle and target
// order, with the scatter's form and store-or-add rule. The values and
// each target value's order of writes are those of the representative
// rows followed by the whole-step scatter, without the scratch between
// them, as long as no target component is a parent component of the
// batch's runs, the targets lie below the scratch and start at the same
// component or at least a width apart, and no plane reaches into another:
// the caller proves all of it, and that every component and momentum row
// holds `points` points.
struct FusedTileWrite {
    std::uint64_t destination;  // first component times the pitch
    std::uint32_t store;        // non-zero: store, else add
    std::uint32_t form;         // the bundle's scatter form
    double fr;
    double fi;
};
struct FusedTileRun {
    std::uint64_t left;  // first components (and momentum E rows) times the pitch
    std::uint64_t right;
    std::uint64_t left_momentum;
    std::uint64_t right_momentum;
    double fr;  // the representative row's factor
    double fi;
    std::uint32_t write_start;
    std::uint32_t write_count;
};
struct FusedTileStepArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t points = 0;
    const FusedTileRun* runs = nullptr;
    std::uint32_t run_count = 0;
    // Runs that follow the call's in the same array (the next steps'),
    // read only to ask for their parents ahead of time.
    std::uint32_t runs_after = 0;
    // How many runs ahead a run asks for a later run's parents; 0: never.
    std::uint32_t prefetch_runs = 0;
    const FusedTileWrite* writes = nullptr;
    double scale_real = 0.0;  // the executor's resolved scale
    double scale_imag = 0.0;
};

using FusedTileStepLoop = void (*)(const FusedTileStepArgs&) noexcept;

// A one-point program's fused fanout: a run is consecutive rows with the same
// vertex inputs, a bundle consecutive rows of a run with the same factor;
// run and bundle rows index the batch's packed rows, bundles index the
// batch's bundles.
struct FusedFanoutRun {
    std::uint64_t first_row = 0;
    std::uint64_t first_bundle = 0;
    std::uint32_t row_count = 0;
    std::uint32_t bundle_count = 0;
};
struct FusedFanoutBundle {
    std::uint64_t first_row = 0;
    std::uint32_t row_count = 0;
    std::uint32_t factor_index = 0;
};

// One fused fanout batch at point 0 as its loop reads it. `current_fit` and
// `momentum_fit` count the leading current and momentum plane rows that
// hold point 0; the loop tests every range, row, factor and component
// against them and the factor table before it reads or writes.
struct FusedFanoutArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    const void* rows = nullptr;
    std::uint64_t row_count = 0;
    const FusedFanoutRun* runs = nullptr;
    std::uint64_t run_count = 0;
    const FusedFanoutBundle* bundles = nullptr;
    std::uint64_t bundle_count = 0;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    std::uint32_t factor_count = 0;
    std::uint32_t momentum_count = 0;
    std::uint64_t current_fit = 0;
    std::uint64_t momentum_fit = 0;
    double scale_real = 0.0;  // the call's resolved scale
    double scale_imag = 0.0;
};

// What stopped a fused fanout batch (the runs before it are written), in
// the order the loop tests them; Done when every run ran.
enum class FanoutFault : std::uint32_t {
    Done = 0,
    RowRangeOverflow,
    RowRangeOutOfBounds,
    EmptyRun,
    RepresentativeOutside,
    BundleRangeOverflow,
    BundleRangeOutOfBounds,
    NoFactor,
    FactorOutOfBounds,
    BundleRowRangeOverflow,
    BundleRowRangeOutOfBounds,
    DestinationOutside,
};

using FusedFanoutLoop = FanoutFault (*)(const FusedFanoutArgs&) noexcept;

// A tile-form batch laid out for planes of one pitch: each run's parents
// and each row's destination as offsets into the planes, each row with its
// bundle's factor index, so that the loop reads no row or bundle table.
struct PlannedFanoutRun {
    std::uint64_t left = 0;  // first components (and momentum E rows) times the pitch
    std::uint64_t right = 0;
    std::uint64_t left_momentum = 0;
    std::uint64_t right_momentum = 0;
    std::uint32_t first_target = 0;
    std::uint32_t target_count = 0;
};
inline constexpr std::uint32_t kPlannedStore = 1;       // the row stores, else adds
inline constexpr std::uint32_t kPlannedSameBundle = 2;  // the previous target's bundle: its values again
// The tile's first write of the destination, which nothing zeroed: an add
// writes its value plus zero (the bits of an add into a zeroed row).
inline constexpr std::uint32_t kPlannedFirstWrite = 4;
struct PlannedFanoutTarget {
    std::uint64_t destination = 0;  // first component times the pitch
    std::uint32_t factor_index = 0;
    std::uint32_t flags = 0;
};

// The planned batch over the tile's first `points` points: each run's
// vertex formed once per block of points and, per bundle, scaled and stored
// or added into every row of the bundle as the row kernel forms and writes
// it for each row. So the tile gets the row kernel's bits, as long as no
// row of a run writes a component its run reads and no plane reaches into
// another. The loop tests nothing: the caller proves all of that, every
// offset and factor index, that the planes hold `points` points of each
// and have the plan's pitch.
struct PlannedFanoutTileArgs {
    double* current_real = nullptr;
    double* current_imag = nullptr;
    const double* momentum = nullptr;
    std::uint64_t pitch = 0;
    std::uint64_t points = 0;
    const PlannedFanoutRun* runs = nullptr;
    std::uint64_t run_count = 0;
    const PlannedFanoutTarget* targets = nullptr;
    const double* factor_real = nullptr;
    const double* factor_imag = nullptr;
    double scale_real = 0.0;  // the call's resolved scale
    double scale_imag = 0.0;
    // How many runs ahead a run asks for a later run's parents and
    // destinations; 0: never.
    std::uint32_t prefetch_runs = 0;
};

using PlannedFanoutTileLoop = void (*)(const PlannedFanoutTileArgs&) noexcept;

// Where a tile's current or amplitude planes outgrow the second-level cache
// several times over (g g -> 5 g: thirty megabytes of currents, five of
// amplitudes), a fused run's parents and a closure row's amplitude come
// from memory, where no hardware prefetcher follows them, and the loops
// ask for those of a later run or row this far ahead. Below this size they
// come from the caches and the prefetches would only cost their
// instructions. A prefetch changes no value.
inline constexpr std::uint64_t kPrefetchPlaneBytes = std::uint64_t{4} << 20;
inline constexpr std::uint32_t kPrefetchFusedRuns = 4;
inline constexpr std::uint32_t kPrefetchClosureRows = 4;

// The distance for planes of `values` doubles each (real and imaginary).
[[nodiscard]] constexpr std::uint32_t prefetch_distance(std::uint64_t values, std::uint32_t distance) noexcept {
    return values >= kPrefetchPlaneBytes / (2 * sizeof(double)) ? distance : 0;
}

struct RowKernelTable {
    ContributionGroupLoop contribution[5] = {};  // by vertex kind
    FinalizationPointLoop finalization[4] = {};  // by finalization kind
    ClosurePointLoop closure = nullptr;
    ClosureBatchLoop closure_batch = nullptr;
    ScatterPointLoop scatter[5] = {};  // by factor form
    ScatterStepLoop scatter_step = nullptr;
    FusedTileStepLoop fused_tile[5] = {};  // by vertex kind; the Weyl kinds have none
    FusedFanoutLoop fused_fanout[5] = {};  // by vertex kind; the Weyl kinds have none
    PlannedFanoutTileLoop planned_fanout_tile[5] = {};  // by vertex kind; the Weyl kinds have none
    const char* name = "";  // "baseline", "avx2-fma", "avx512"
};

// The point loops of `variant`, or nullptr when this build has none for it
// or this host cannot run it.
[[nodiscard]] const RowKernelTable* row_kernel_table(BuiltinKernelIsa variant) noexcept;

// The point loops the built-in kernels use: the widest variant the host
// runs, chosen on the first call.
[[nodiscard]] const RowKernelTable& active_row_kernels() noexcept;

// The contribution kernel of vertex kind 0 to 4 with `table`'s point loops;
// the kernel entries above are this with the active table.
std::uint32_t contribution_kernel_with(const RowKernelTable& table, std::uint32_t kind, const void* context,
                                       const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                       DirectArenaView view);

// The finalization kernel of kind 0 to 3 (Weyl a, Weyl b, vector, identity)
// and the closure reduction with `table`'s point loops; the kernel entries
// above are these with the active table.
std::uint32_t finalization_kernel_with(const RowKernelTable& table, std::uint32_t kind, const void* context,
                                       const void* rows, std::uint32_t row_count, std::uint32_t point_count,
                                       DirectArenaView view);
std::uint32_t closure_reduce_kernel_with(const RowKernelTable& table, const void* context, const void* rows,
                                         std::uint32_t row_count, std::uint32_t point_count, DirectArenaView view);

// The scatter loops to run on `view`'s current planes: `table`'s, or the
// one-point loops when the real and imaginary planes overlap out of step
// with the pitch.
[[nodiscard]] const RowKernelTable& scatter_loops(const RowKernelTable& table, const DirectArenaView& view) noexcept;

// Whether `view`'s current real and imaginary planes are one plane or share
// no value, as the whole-step scatter loops need.
[[nodiscard]] bool scatter_step_planes_fit(const DirectArenaView& view) noexcept;

// Each variant's table as compiled (nullptr when this build has none); the
// choice above adds the host's gate.
[[nodiscard]] const RowKernelTable* baseline_row_kernels() noexcept;
[[nodiscard]] const RowKernelTable* avx2_fma_row_kernels() noexcept;
[[nodiscard]] const RowKernelTable* avx512_row_kernels() noexcept;

// ---- complex store helpers of the source and vertex kernels -------------
// Blocks of complex values are interleaved: real part, then imaginary part.

struct DestinationPlaneView {
    double* real = nullptr;
    double* imag = nullptr;
    std::uint64_t length = 0;
    std::uint32_t pitch = 0;
};

struct SourcePlanes {
    const double* real = nullptr;
    const double* imag = nullptr;
    std::uint32_t length = 0;
};

// A row's u32 index that names nothing (no factor, parent, momentum,
// component or parameter) holds all ones: every table a row indexes counts
// in u32, so no real index takes that value.
inline constexpr std::uint32_t kNoRowIndex = kAbsentU32;
inline constexpr std::uint32_t kNoFactor = kNoRowIndex;
struct ProjectionEntry {
    std::uint32_t ordinal = 0;
    std::uint32_t factor_index = 0;  // kNoFactor: the component is zero
    std::uint32_t source_index = 0;
};
static_assert(sizeof(ProjectionEntry) == 12);

std::uint32_t store_scaled_components2(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                       const double (&values)[4], double cr, double ci);
std::uint32_t store_scaled_components4(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                       const double (&values)[8], double cr, double ci);
std::uint32_t store_scaled_components16(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                        std::array<double, 32> values, double cr, double ci);

std::uint32_t store_projected_scalar_components(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                                const ProjectionEntry* entries, std::uint32_t entry_count,
                                                const SourcePlanes& source, double cr, double ci);
std::uint32_t store_projected_components2(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                          const double (&factors)[4], const ProjectionEntry* entries,
                                          std::uint32_t entry_count, double cr, double ci, const SourcePlanes& source);
std::uint32_t store_projected_components4(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                          const double (&factors)[8], const ProjectionEntry* entries,
                                          std::uint32_t entry_count, double cr, double ci, const SourcePlanes& source);
std::uint32_t store_projected_components16(const DestinationPlaneView& view, std::uint32_t a, std::uint32_t b,
                                           const double (&factors)[32], const ProjectionEntry* entries,
                                           std::uint32_t entry_count, double cr, double ci, const SourcePlanes& source);

struct VertexOperands {
    const double* A = nullptr;  // complex
    const double* p = nullptr;  // four reals
    const double* k = nullptr;  // four reals
    const double* B = nullptr;  // complex
    const double* U = nullptr;  // four complex
    const double* C = nullptr;  // complex
    const double* W = nullptr;  // four complex
};

// result = (p − k)·A + 2(B·U − C·W), four interleaved complex values.
void vector_vertex_current(double (&result)[8], const VertexOperands& operands);

}  // namespace corvesta::direct_arena::intrinsics
