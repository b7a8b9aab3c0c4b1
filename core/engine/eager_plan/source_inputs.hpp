// The two per-batch input tables of the eager lane: the value rows, holding
// the external wave functions of the plan's sources, and the momentum rows,
// holding the four-momenta of the plan's momentum slots. Both are laid out
// component-major (the point index fastest), as the arenas read them.
//
// Sources that compute the same wave function for every point (same leg,
// state, particle and crossing) are grouped once per runtime, so that each
// distinct wave function is computed once per point and copied into the
// value range of every member of its group.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/helicity_lane/source_resolution.hpp"
#include "core/engine/vocabulary/momentum.hpp"
#include "core/engine/vocabulary/sources.hpp"
#include "core/foundations/error.hpp"
#include "core/physics/source_state.hpp"

namespace corvesta::eager_plan {

struct EagerSourceGroup {
    std::vector<std::uint64_t> member_starts;  // value-range starts, in source order
    std::uint64_t source_index = 0;            // the group's first source
    std::uint64_t width = 0;
};

struct EagerSourceSchedule {
    std::vector<EagerSourceGroup> groups;  // in order of first appearance
    std::uint64_t max_width = 0;
};

// Artifact "eager source {} has an invalid value-slot range" for a range
// outside [0, value_components), reversed or not `dimension` wide; Internal
// "equivalent eager sources have inconsistent dimensions".
[[nodiscard]] Result<EagerSourceSchedule> build_eager_source_schedule(
    std::span<const generic_plan::GenericSourceRecordManifest> sources, std::uint64_t value_components);

// What the fill reads of the runtime.
struct EagerInputLayout {
    std::span<const generic_plan::GenericSourceRecordManifest> sources;
    std::span<const engine::GenericMomentumSlot> momentum_slots;
    std::span<const std::uint8_t> incoming;  // per leg, nonzero = incoming
    std::uint64_t leg_count = 0;
    std::uint64_t value_components = 0;     // complex, per point
    std::uint64_t momentum_components = 0;  // binary64, per point
    const physics::SourceMassTable* masses = nullptr;
};

// Where one tile's inputs go: per value component of the layout (complex)
// the tile's real and imaginary rows that take it, per momentum component
// its real row and the imaginary row that is zeroed; null where the tile
// loads nothing. Point t of the tile is entry t of each row.
struct EagerTileTargets {
    std::span<double* const> value_real, value_imaginary;
    std::span<double* const> momentum_real, momentum_imaginary;
};

// What a batch's tiles share, worked out once per batch by
// prepare_eager_tile_fill.
struct EagerTileFill {
    const EagerInputLayout* layout = nullptr;  // the caller's, alive while the tiles are filled
    const EagerSourceSchedule* schedule = nullptr;
    const double* momenta = nullptr;  // the flat batch, four binary64 per leg, point-major
    // Otherwise the points' own lists of legs (each at least as long as the
    // legs), as the profiled evaluation takes them.
    std::span<const std::vector<engine::FourMomentum>> point_legs;
    std::uint64_t points = 0;
    std::uint64_t legs_loaded = 0;  // the points of the tile whose legs the leg rows hold
    std::vector<engine::GenericSourceDescriptor> descriptors;  // per source group
    std::vector<std::uint64_t> group_leg_rows;                 // per group, its leg's place among the leg rows
    std::vector<std::uint64_t> used_legs;                      // the legs any group or slot reads
    struct Term {
        std::uint64_t row = 0;
        bool incoming = false;
    };
    std::vector<Term> terms;                   // each slot's legs with their signs
    std::vector<std::uint8_t> term_subtract;   // per term, nonzero for an incoming leg
    std::vector<std::size_t> term_offsets;     // slot j's terms at [offsets[j], offsets[j + 1])
    // The groups in the order the tile fill takes them: alone, or two
    // helicities of one leg sharing a pass (`second` SIZE_MAX when alone).
    struct Pass {
        std::size_t first = 0;
        std::size_t second = SIZE_MAX;
    };
    std::vector<Pass> passes;
    std::vector<const double*> term_rows;      // one slot component's leg rows
    std::vector<std::uint8_t> value_covered;   // per value component, written by some source
    std::vector<std::uint8_t> momentum_covered;  // per momentum component, written by some slot
    std::vector<double> leg_rows;              // one tile's legs, a row per component
    std::vector<double> spare;                 // a pass's rows where its groups' first members are not loaded
    std::vector<double*> spare_rows;           // per group of a pass, real rows, then imaginary rows
};

// Kept by the lane between batches.
struct EagerInputBuffers {
    std::vector<std::complex<double>> values;  // component c of point p at c * points + p
    std::vector<double> momenta;               // the same layout
    std::optional<EagerSourceSchedule> schedule;
    std::vector<std::complex<double>> scratch;
    // The block fills' working rows (a block's legs one row per component,
    // one block of a wave function), kept so that a batch allocates only
    // when it needs more than any before.
    std::vector<double> leg_rows;
    std::vector<std::complex<double>> block_values;
    std::vector<std::complex<double>*> block_rows;
    std::vector<std::uint64_t> leg_slots, used_legs;
};

// The descriptor the wave-function fill evaluates for a resolved source in
// its state: the engine's generic_source_descriptor, which the compiled
// lane's fill uses too, so both lanes fill a source alike.
[[nodiscard]] engine::GenericSourceDescriptor eager_source_descriptor(
    const helicity_lane::ResolvedExternalSource& resolved);

// Every source of every point, then every momentum slot. Errors of the
// schedule build and of the source fill pass through; a schedule that names
// a source or a width beyond what it was built from is refused (Internal)
// rather than read past.
[[nodiscard]] Status fill_eager_inputs(const EagerInputLayout& layout, const engine::MomentumBatch& batch,
                                       EagerInputBuffers& buffers);

// The tiles of a batch filled straight into their planes, with the values
// fill_eager_inputs would give them. Prepared once per batch: the errors
// the fill reports before any point is read are those of fill_eager_inputs;
// false when the batch needs the point-by-point fill (a batch that is not
// flat or is crossed, a leg count that differs, a source or slot the checks
// refuse, two sources or slots that write one component), so that the
// caller takes fill_eager_inputs instead.
[[nodiscard]] Result<bool> prepare_eager_tile_fill(const EagerInputLayout& layout, const engine::MomentumBatch& batch,
                                                   EagerInputBuffers& buffers, EagerTileFill& fill);
// Whether `targets` fits the fill: one entry per layout component, every
// loaded value component written by some source (both of its rows given),
// every loaded momentum component by some slot. Checked once per batch:
// the targets are the same for every tile.
[[nodiscard]] bool eager_tile_targets_covered(const EagerTileFill& fill, const EagerTileTargets& targets);
// The same for the profiled evaluation's form of the momenta: false (the
// caller then takes fill_eager_inputs_profiled) for no points, a count
// beyond the list or a point short of a leg.
[[nodiscard]] Result<bool> prepare_eager_tile_fill_points(const EagerInputLayout& layout,
                                                          std::span<const std::vector<engine::FourMomentum>> points,
                                                          std::uint64_t point_count, EagerInputBuffers& buffers,
                                                          EagerTileFill& fill);
// Points [first, first + count) into `targets`; false when some point's
// wave function fails, so that the caller redoes the batch with
// fill_eager_inputs for its error.
[[nodiscard]] bool fill_eager_tile(EagerTileFill& fill, std::uint64_t first, std::uint64_t count,
                                   const EagerTileTargets& targets);
// fill_eager_tile in its two halves, for a caller that times them apart:
// the tile's legs and wave functions, then the momentum sums from the legs
// the first half read (false unless it read this tile's `count` points).
[[nodiscard]] bool fill_eager_tile_sources(EagerTileFill& fill, std::uint64_t first, std::uint64_t count,
                                           const EagerTileTargets& targets);
[[nodiscard]] bool fill_eager_tile_momenta(EagerTileFill& fill, std::uint64_t count, const EagerTileTargets& targets);
// The points listed (each below the batch's count, in any order, repeats
// allowed) as the tile's points 0, 1, …: the values fill_eager_inputs gives
// those points, gathered.
[[nodiscard]] bool fill_eager_tile_indexed(EagerTileFill& fill, std::span<const std::uint64_t> points,
                                           const EagerTileTargets& targets);

// The timed twin for the profiled evaluation: the momenta as one list of
// four-momenta per point (each at least as long as the legs), no leg-count
// check; the seconds spent on the sources and on the momenta (a negative
// difference counts as zero).
struct EagerInputFillTimes {
    double source_seconds = 0.0;
    double momentum_seconds = 0.0;
};
[[nodiscard]] Result<EagerInputFillTimes> fill_eager_inputs_profiled(
    const EagerInputLayout& layout, std::span<const std::vector<engine::FourMomentum>> points,
    std::uint64_t point_count, EagerInputBuffers& buffers);

}  // namespace corvesta::eager_plan
