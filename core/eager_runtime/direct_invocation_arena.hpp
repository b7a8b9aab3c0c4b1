// The eager Direct-Arena backend's load-time records: the row layout of a
// direct-table kernel, the plane catalogue that numbers every arena plane,
// the arena binding (workspace, plane address table, factor planes), the
// prepared table callables and the direct callables built from row tables.
//
// Rows carry no pointers: they name planes by plane id.  Plane ids 2c and
// 2c + 1 are the real and imaginary planes of current component c; ids
// 2(C + a) and 2(C + a) + 1 those of amplitude a, C being the physical
// current component count.  A kernel resolves a plane id through the plane
// address table that the binding hands it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/direct_arena/abi.hpp"
#include "core/direct_arena/layout.hpp"
#include "core/direct_arena/storage.hpp"
#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::eager_runtime {

using direct_arena::DirectArenaInterval;
using direct_arena::DirectArenaWorkspace;

struct EagerDirectRowLayout {
    std::uint64_t input_planes = 0;
    std::uint64_t output_planes = 0;
    std::uint32_t input_width = 0;
    std::uint32_t output_width = 0;
    std::uint32_t invocation_stride = 0;  // (2 × input width + 2) × 4 bytes
    std::uint32_t attachment_stride = 0;  // (2 × output width + 2) × 4 bytes
    friend bool operator==(const EagerDirectRowLayout&, const EagerDirectRowLayout&) = default;

    [[nodiscard]] static Result<EagerDirectRowLayout> create(std::uint32_t input_width, std::uint32_t output_width);
};

// A catalogued plane's kind is the arena's plane selector: the catalogue is
// resolved through direct_arena_component_plane, which reads the same codes.
using EagerDirectPlaneKind = direct_arena::ArenaPlaneSelector;

struct EagerDirectPlaneRef {
    std::uint32_t kind = 0;  // an EagerDirectPlaneKind code
    std::uint32_t component = 0;
    friend bool operator==(const EagerDirectPlaneRef&, const EagerDirectPlaneRef&) = default;
};

[[nodiscard]] Result<std::vector<EagerDirectPlaneRef>> build_eager_direct_plane_catalog(
    std::uint32_t current_components, std::uint64_t amplitude_components);

// One plane address table entry as kernels read it: two 8-byte words.
struct EagerDirectPlaneAddress {
    double* base = nullptr;
    std::uint64_t len = 0;
};
static_assert(sizeof(EagerDirectPlaneAddress) == 16);

struct EagerPlaneDescriptor {
    double* base = nullptr;
    std::uint64_t len = 0;
};

struct EagerDirectArenaBinding {
    DirectArenaWorkspace workspace;
    std::vector<EagerPlaneDescriptor> descriptor_storage;
    std::vector<double> scratch_storage;
    bool shared_zero_enabled = false;
    std::uint32_t shared_zero_plane = 0;
    std::vector<EagerDirectPlaneAddress> plane_addresses;
    std::vector<std::uint64_t> scalar_catalog;
    std::vector<const std::uint64_t*> scalar_addresses;
    std::vector<double> factor_real;
    std::vector<double> factor_imaginary;
    std::uint64_t traffic_counter = 0;
    // Distinct for every binding built (a move keeps it), so that rows
    // prepared against one binding's planes are never taken for another's.
    std::uint64_t identity = 0;
};

[[nodiscard]] Result<EagerDirectArenaBinding> build_eager_direct_table_catalogs(
    std::uint32_t current_components, std::uint32_t amplitude_components, std::uint32_t tile_points,
    std::span<const EagerDirectPlaneRef> plane_catalog, bool shared_zero_enabled, std::uint32_t shared_zero_plane,
    std::vector<std::uint64_t> scalar_catalog, std::vector<double> factor_real, std::vector<double> factor_imaginary);

// The call view a native direct table's entry point receives by address.
struct EagerNativeCallView {
    const std::uint8_t* invocation_table;
    std::uint32_t invocation_rows;
    std::uint32_t invocation_stride;
    const std::uint8_t* attachment_table;
    std::uint32_t attachment_rows;
    std::uint32_t attachment_stride;
    const EagerDirectPlaneAddress* planes;
    std::uint32_t plane_count;
    std::uint32_t scalar_count;
    const std::uint64_t* const* scalars;
    const double* factor_real;
    const double* factor_imaginary;
    std::uint32_t factor_count;
    std::uint32_t first_point;
    std::uint32_t point_count;
};
static_assert(offsetof(EagerNativeCallView, point_count) == 80 && sizeof(EagerNativeCallView) == 88);

using EagerNativeDirectTableEntry = std::uint32_t (*)(const EagerNativeCallView*);

// The entry points of a plane kernel, for a caller that drives the points
// of many tables itself: the vector entry `simd` over `lanes` (2 or 4)
// points from the one it is given, or null; the scalar entry over one.
// Each reads and writes the planes of `table` at its points and returns 0,
// or the status of a point it could not compute.
//
// The tile entries, where the kernel has them, run `groups` groups of their
// width (1 for `tile_scalar`, `lanes` for `tile_simd`, `wide_lanes`, a
// multiple of `lanes`, for `tile_wide`) from `point` on in one call and
// return 0; each writes an output plane as it computes it, so a table they
// are given must have no output plane overlapping another of its planes.
// The wide entry runs the vector entry's arithmetic on more points per
// instruction (eight-lane code where the processor has it): each point's
// values are those of the other entries, bit for bit.
struct EagerPlaneEntries {
    using Entry = std::uint64_t (*)(double* memory, const EagerPlaneDescriptor* table, std::uint64_t point,
                                    const double* parameters);
    using TileEntry = std::uint64_t (*)(double* memory, const EagerPlaneDescriptor* table, std::uint64_t point,
                                        const double* parameters, std::uint64_t groups);
    Entry scalar = nullptr;
    Entry simd = nullptr;
    std::uint64_t lanes = 1;
    TileEntry tile_scalar = nullptr;
    TileEntry tile_simd = nullptr;
    TileEntry tile_wide = nullptr;
    std::uint64_t wide_lanes = 0;
    // The accumulating tile entries of the same widths, where the kernel has
    // them (jit::EntryMode::TileAccumulate): each adds its outputs, taken as
    // complex pairs, into the table's output planes as a scatter of the
    // factor 1 + 0i adds them, bit for bit, and returns 0. Each output pair
    // is added once its chunk is computed, so the output planes may overlap
    // the table's other planes.
    TileEntry add_tile_scalar = nullptr;
    TileEntry add_tile_simd = nullptr;
    TileEntry add_tile_wide = nullptr;
};

// A JIT plane application as the arena drives it: over one table of plane
// descriptors (the inputs, then the outputs, real part before imaginary),
// points 0 .. points.  The implementation lives with the JIT's loaders.
class EagerPlaneKernel {
public:
    virtual ~EagerPlaneKernel() = default;
    // The planes one invocation's table holds.
    [[nodiscard]] virtual std::uint64_t plane_count() const noexcept = 0;
    [[nodiscard]] virtual Status run_planes(const EagerPlaneDescriptor* table, std::uint32_t points) const = 0;
    // The entries run_planes calls: groups of `lanes` points through the
    // vector entry while a whole group remains (a group whose status is
    // non-zero redone point by point), the scalar entry for the rest. No
    // scalar entry (the default): only run_planes runs the kernel.
    [[nodiscard]] virtual EagerPlaneEntries plane_entries() const noexcept { return {}; }
    // What run_planes returns when the scalar entry returns `status` (not
    // 0) at point `point`.
    [[nodiscard]] virtual Status plane_point_failure(std::uint64_t point, std::uint64_t status) const;
};

// A prepared kernel: a native direct table (the entry point and a share of
// its library, which stays loaded while any callable holds it), or a JIT
// plane application (`plane_kernel`, `entry` null).
struct EagerPreparedTableCallable {
    std::string label;
    std::uint32_t kernel_id = 0;
    EagerDirectRowLayout layout;
    std::shared_ptr<const void> library;
    EagerNativeDirectTableEntry entry = nullptr;
    std::shared_ptr<const EagerPlaneKernel> plane_kernel;
};
using EagerPreparedCallables = std::map<std::uint32_t, std::shared_ptr<const EagerPreparedTableCallable>>;

struct EagerDirectCallableRow {
    std::uint64_t plane_id_offset = 0;
    std::uint32_t first = 0;   // attachment start, or factor index
    std::uint32_t second = 0;  // attachment count, or accumulate flag
    friend bool operator==(const EagerDirectCallableRow&, const EagerDirectCallableRow&) = default;
};

struct EagerDirectCallable {
    std::shared_ptr<const EagerPreparedTableCallable> prepared;
    std::vector<std::uint8_t> invocation_table;
    std::vector<std::uint8_t> attachment_table;
    std::vector<EagerDirectCallableRow> invocation_rows;
    std::vector<std::uint32_t> invocation_plane_ids;
    std::vector<EagerDirectCallableRow> attachment_rows;
    std::vector<std::uint32_t> attachment_plane_ids;
    std::uint64_t input_planes = 0;
    std::uint64_t output_planes = 0;
    std::uint32_t kernel_id = 0;
    // Per input plane of a row (empty: none): 1 where it is the imaginary
    // plane of a momentum component, which only the tile fill writes, with
    // zeros (see filled_tile_targets and fill_eager_tile_inputs). The JIT
    // rows read those zeros from one small read-only plane that stays in the
    // first-level cache instead of from a plane of their own.
    std::vector<std::uint8_t> zero_input_planes;
    // The JIT rows' descriptor tables, read and checked once for the binding
    // whose planes they name (see call_eager_tarnex_callable). Kept with the
    // rows they describe, so that they live and die together.
    struct TarnexRows {
        std::uint64_t binding = 0;  // the binding's identity; 0 while unprepared
        const EagerDirectPlaneAddress* planes = nullptr;
        std::size_t plane_count = 0;
        const double* scratch = nullptr;
        std::uint64_t pitch = 0;
        std::size_t factor_count = 0;
        std::uint64_t shortest = 0;  // the shortest arena plane a row names
        // Row r's inputs and outputs at r × (inputs + outputs): a row with
        // one plain or one accumulating attachment carries its
        // attachment's planes, any other row the scratch planes.
        std::vector<EagerPlaneDescriptor> descriptors;
        // Per row: the factor of its one plain attachment, which writes
        // directly while that factor is exactly 1; UINT32_MAX otherwise.
        std::vector<std::uint32_t> direct_factor;
        // Per row: the factor of its one accumulating attachment, whose
        // planes the row's outputs then carry, for the kernel's
        // accumulating entries while that factor is exactly 1 (the row
        // otherwise runs into scratch and scatters); UINT32_MAX otherwise.
        std::vector<std::uint32_t> add_factor;
        // Attachment i's destination planes at i × outputs, checked like
        // the rows' own planes, for the scatter of a row run into scratch.
        std::vector<double*> scatter_planes;
        // Per row: whether its table may go to the kernel's tile entries
        // (no output plane overlaps another plane of the table), bit 0 for
        // its plain attachment's planes, bit 1 for the scratch planes.
        std::vector<std::uint8_t> tile_tables;
    };
    mutable TarnexRows tarnex_rows;
};

[[nodiscard]] Result<EagerDirectCallable> bind_eager_direct_callable(const EagerPreparedCallables& callables,
                                                                     std::uint32_t kernel_id,
                                                                     std::vector<std::uint8_t> invocation_table,
                                                                     std::vector<std::uint8_t> attachment_table);

[[nodiscard]] Result<std::uint32_t> eager_direct_component(std::span<const DirectArenaInterval> intervals,
                                                           std::uint32_t semantic_id, std::uint32_t component);
// InvalidArgument "eager direct {name} count exceeds u32".
[[nodiscard]] Result<std::uint32_t> eager_direct_count_u32(std::uint64_t count, std::string_view name);

// Points per tile that keep the per-tile storage within the byte budget.
[[nodiscard]] Result<std::uint32_t> fit_eager_direct_tile_points(std::uint32_t requested_points, std::uint64_t budget,
                                                                 std::uint32_t current_components,
                                                                 std::uint32_t amplitude_components,
                                                                 std::uint32_t reduction_groups,
                                                                 std::uint64_t scratch_planes);

[[nodiscard]] Result<std::uint64_t> count_eager_direct_workspace_bytes(const EagerDirectArenaBinding& binding,
                                                                       std::uint64_t accumulator_entries,
                                                                       std::uint64_t point_entries,
                                                                       std::uint64_t factor_entries);

// ---------------------------------------------------------------------------
// Schedule records: what one tile executes, built once per group selection.

// A constant factor is used as it stands; a coupling-scaled one is
// multiplied by the part of coupling `coupling_id` its source names.
enum class EagerDirectFactorKind : std::uint32_t { Constant = 0, CouplingScaled = 1 };

struct EagerDirectFactor {
    EagerDirectFactorKind kind = EagerDirectFactorKind::Constant;
    std::uint32_t coupling_id = 0;
    double factor_real = 0.0;
    double factor_imaginary = 0.0;
    OutputFactorSource output_factor_source = OutputFactorSource::None;
    friend bool operator==(const EagerDirectFactor&, const EagerDirectFactor&) = default;
};

struct EagerComponentCopy {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint32_t width = 0;
    friend bool operator==(const EagerComponentCopy&, const EagerComponentCopy&) = default;
};

enum class EagerClosureFactorKind : std::uint64_t {
    One = 0,
    MinusOne = 1,
    I = 2,
    MinusI = 3,
    RealScale = 4,
    ImaginaryScale = 5,
    Complex = 6
};

struct EagerClosureCoefficient {
    double real = 0.0;
    double imaginary = 0.0;
};

struct EagerDirectClosure {
    EagerClosureFactorKind factor_kind = EagerClosureFactorKind::One;
    double factor_a = 0.0;
    double factor_b = 0.0;
    std::vector<EagerClosureCoefficient> coefficients;
    std::uint64_t coefficient_count = 0;
    std::uint32_t left_component = 0;
    std::uint32_t right_component = 0;
    std::uint32_t width = 0;
    std::uint32_t amplitude_id = 0;
    std::uint8_t first_write = 0;
};

// The factor kind of a constant, by exact comparison of its parts.
[[nodiscard]] EagerDirectClosure classify_eager_closure_factor(double real, double imaginary);

struct EagerScheduleStage {
    std::vector<EagerDirectCallable> invocation_callables;
    std::vector<EagerComponentCopy> copies;
    std::vector<EagerDirectCallable> finalization_callables;
    std::uint32_t stage_id = 0;
};

struct EagerInvocationSchedule {
    std::vector<EagerScheduleStage> stages;
    std::vector<EagerDirectCallable> closure_callables;
    std::vector<EagerDirectClosure> direct_closures;
    std::vector<EagerDirectFactor> factors;
    std::vector<std::uint64_t> selected_amplitudes;
    std::vector<std::uint64_t> selected_group_indices;
    std::vector<std::uint64_t> selected_reduction_entries;
    std::vector<std::uint32_t> selected_group_ids;
};

// Refuses a schedule whose copies would write the read-only shared-zero
// component.
[[nodiscard]] Status check_eager_schedule_copies(const EagerInvocationSchedule& schedule, bool shared_zero_enabled,
                                                 std::uint32_t shared_zero_plane);

}  // namespace corvesta::eager_runtime
