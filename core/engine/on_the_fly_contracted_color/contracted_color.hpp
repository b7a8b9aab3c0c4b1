// The contracted colour of the on-the-fly lane: the checks on a contracted
// selection, the amplitude buffer one executed tile leaves, and the colour
// reduction that turns that tile's amplitudes into squared, colour-summed
// values.
//
// A contracted selection builds one structural query per pair (selected
// helicity h, structural colour c); query h * C + c lands at projection
// entry h * C + o, o = destination mapping[c] being the colour's slot in the
// colour metric's structural basis. The projection names, per entry, the
// amplitude destination of a nonzero query, or none for a structurally zero
// one. Executing the family for a tile of n points writes one complex
// amplitude per destination d and point j at d * n + j.
//
// The reduction contracts, for every helicity, the vector of its
// structural-colour amplitudes with the metric and adds normalisation x the
// result to the caller's output: one value per point (totals, every
// helicity into the same value) or one per point and helicity (resolved,
// (tile start + j) * H + h). The contraction's reducer picks the road:
//   - dense: the metric's logical entries, Re(w a conj(b)) per entry and
//     helicity, through the block loop (contracted_color_kernels.hpp) over
//     the batch's plan, or, for a tile the plan does not serve, entry by
//     entry through the colour entry loops of the recurrence lane, with the
//     same bits;
//   - symmetric-group: each helicity's colours gathered into the lanes of
//     the symmetric-group workspace (lane k the owner slot of the payload's
//     k-th ordered group; absent colours zero), then the residual
//     rows, the Fourier transform of S_n and the Young blocks of the colour
//     module, read back from the workspace's reduced lanes.
// Output values are only ever added to; the caller zeroes the output once
// before the first tile.
//
// The amplitude buffer grows for the life of the lane, but a tile is only
// ever given, and the reduction only ever reads, the destinations x n
// values of its own execution, zeroed before it: a destination the
// projection names beyond them is refused, never read from what an earlier,
// larger tile left behind.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/on_the_fly_contracted_color/contracted_color_kernels.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color_contraction.hpp"

namespace corvesta::on_the_fly_contracted_color {

// ---- Selection ---------------------------------------------------------------

struct ContractedSelection {
    std::span<const std::uint64_t> helicity_ordinals;  // H, strictly increasing
    std::size_t structural_color_count = 0;              // C
    std::span<const std::uint32_t> destination_mapping;  // structural colour -> owner slot, a permutation of 0 .. C-1
    std::uint32_t point_capacity = 0;
    std::uint64_t owner_domain_size = 0;  // of the lane's contracted selectors
    bool lane_holds_lc_family = false;  // a pending or retained LC family
};

// The query count N = H x C of a selection that passes, in this order:
// InvalidArgument "on-the-fly contracted preparation requires helicities,
// structural colors, and a nonzero point capacity"; Internal "on-the-fly lane
// cannot mix LC and contracted retained families"; InvalidArgument "...
// contracted helicity ordinals are not strictly increasing", "... contracted
// query shape exceeds usize"; Integrity "... contracted selector or
// destination shape is inconsistent", "... contracted destination is outside
// the structural owner domain", "... contracted destination mapping is not
// one-to-one".
[[nodiscard]] Result<std::size_t> validate_contracted_selection(const ContractedSelection& selection);

// ---- Shapes of an evaluation ------------------------------------------------

// Where the reduction adds: totals (one value per point) or resolved values
// (one per point and selected helicity).
enum class ContractedOutputKind : std::uint8_t { Totals, Resolved };

struct ContractedEvaluationShape {
    std::size_t momentum_count = 0;  // point-major scalars of the whole batch
    std::uint32_t points = 0;
    std::size_t tile_size = 0;
    std::size_t output_length = 0;
    double normalization = 0.0;
    ContractedOutputKind output = ContractedOutputKind::Totals;
    std::size_t helicity_count = 0;  // H, the resolved output's row length
};

// Whether the contraction is a metric the contracted lane reduces: one
// component, and a dense (expanded or repeated, unfactorised) storage or
// symmetric-group kernels with their Fourier plan.
[[nodiscard]] bool is_supported_contracted_metric(const RuntimeColorContraction& contraction) noexcept;

// The checks every evaluation driver makes first: InvalidArgument "on-the-fly
// contracted resolved shape exceeds usize" (points x H, resolved only);
// InvalidArgument "on-the-fly contracted input, output, tile, or
// normalization shape is invalid" for zero points, a zero tile, momenta
// that are not a whole number of points, an output of the wrong length or a
// normalisation that is NaN, infinite or negative (both zeros pass);
// Integrity "on-the-fly contracted execution requires a supported
// one-component metric".
[[nodiscard]] Status check_contracted_shapes(const ContractedEvaluationShape& shape,
                                             const RuntimeColorContraction& contraction);

// ---- Amplitudes of one tile ---------------------------------------------------

// The lane's amplitude buffer. It keeps the largest size any tile needed,
// so a tile allocates nothing in the steady state, but each tile is handed
// exactly its own values, zeroed.
class ContractedAmplitudeWorkspace {
public:
    // The destinations x points values of this tile's execution (destination
    // d, point j at d * points + j), every one 0 unless `zeroed` is false
    // (an execution that stores every value): InvalidArgument "on-the-fly
    // contracted amplitude shape exceeds usize" on overflow, "on-the-fly
    // contracted amplitude workspace allocation failed: {}" when the buffer
    // cannot grow.
    [[nodiscard]] Result<std::span<std::complex<double>>> prepare_tile(std::uint64_t destinations, std::uint32_t points,
                                                                       bool zeroed = true);

    // The values of the last prepared tile (empty before the first).
    [[nodiscard]] std::span<const std::complex<double>> tile() const noexcept {
        return std::span<const std::complex<double>>(values_).first(tile_length_);
    }
    [[nodiscard]] std::size_t capacity() const noexcept { return values_.size(); }

private:
    std::vector<std::complex<double>> values_;
    std::size_t tile_length_ = 0;
};

// ---- Reduction of one tile -----------------------------------------------------

// The contracted projection in use: entry h * C + o for helicity h and
// owner slot o.
struct ContractedProjectionView {
    std::size_t helicity_count = 0;  // H
    std::size_t structural_color_count = 0;  // C
    std::span<const std::optional<std::uint64_t>> entries;
};

struct ContractedReductionTile {
    ContractedProjectionView projection;
    // Exactly the values this tile's execution wrote: destination d, point j
    // at d * points + j.
    std::span<const std::complex<double>> amplitudes;
    std::uint32_t points = 0;  // n
    std::uint64_t tile_start = 0;  // the batch index of the tile's first point
    double normalization = 1.0;
};

struct ContractedReductionOutput {
    ContractedOutputKind kind = ContractedOutputKind::Totals;
    std::span<double> values;  // totals: (tile start + j); resolved: (tile start + j) * H + h
};

// The split planes the dense road reads its rows from, kept across tiles.
struct ContractedReductionScratch {
    std::vector<double> real;
    std::vector<double> imaginary;
};

// The dense road's metric and projection in the form its block loop reads
// (contracted_color_kernels.hpp), prepared once for a batch: the logical
// entries with their weights, and the kept helicities (those naming any
// destination) with the destination of each (owner slot c, kept helicity k)
// row at c * K + k. An absent row of a kept helicity reads zeros, which add
// nothing to a sum that is not -0 where weights and values are finite.
// Unusable where the entry walk would refuse an entry; a tile then walks the
// entries, with the walk's errors.
struct ContractedDensePlan {
    bool usable = false;
    std::size_t helicity_count = 0;  // H
    std::size_t structural_color_count = 0;  // C
    std::vector<ContractedMetricEntry> entries;
    std::vector<std::uint32_t> kept_helicities;  // ascending
    std::vector<std::uint64_t> rows;  // C x K destinations, kAbsentRow where none
    std::uint64_t destination_end = 0;  // one past the largest destination a row names
    bool padded = false;  // some row is absent
    bool finite_weights = false;  // every a and b finite
    bool real_weights = false;  // every b zero and a finite
    static constexpr std::uint64_t kAbsentRow = kContractedAbsentRow;
};

// Prepares `plan` for the contraction and projection (unusable for a
// symmetric-group or Walsh metric, whose roads need no plan).
void prepare_contracted_dense_plan(const RuntimeColorContraction& contraction,
                                   const ContractedProjectionView& projection, ContractedDensePlan& plan);

// Adds the tile's colour-summed values into the output. Refusals, first
// failure returned: Integrity "on-the-fly contracted amplitude projection has
// the wrong shape" (InvalidArgument "on-the-fly contracted projection shape
// exceeds usize" when H x C overflows); InvalidArgument "on-the-fly contracted
// input, output, tile, or normalization shape is invalid" for a tile of no
// points or outside the output. Dense road: Integrity "on-the-fly contracted
// metric destination is outside its structural basis" for any entry with a
// slot >= C (used by a helicity or not), "on-the-fly contracted amplitude
// destination is absent" for a destination beyond the tile's values.
// Symmetric-group road: Integrity "on-the-fly symmetric-group color workspace
// is absent" (null workspace), "on-the-fly symmetric-group reducer disagrees
// with its structural owner basis", "on-the-fly symmetric-group amplitude
// destination is absent", and the workspace's own refusals. A Walsh
// factorisation is refused (Integrity "on-the-fly contracted execution does
// not support Walsh color storage"). A workspace with fewer lanes than the
// tile is replaced by one of exactly n lanes. On failure the output holds
// partial sums.
[[nodiscard]] Status reduce_contracted_color_tile(const RuntimeColorContraction& contraction,
                                                  const ContractedReductionTile& tile,
                                                  SymmetricGroupColorWorkspace* workspace,
                                                  ContractedReductionScratch& scratch,
                                                  const ContractedReductionOutput& output);
// The same with the dense road's plan prepared already for this contraction
// and the tile's projection: the same values, refusals and partial sums.
[[nodiscard]] Status reduce_contracted_color_tile(const RuntimeColorContraction& contraction,
                                                  const ContractedDensePlan& plan, const ContractedReductionTile& tile,
                                                  SymmetricGroupColorWorkspace* workspace,
                                                  ContractedReductionScratch& scratch,
                                                  const ContractedReductionOutput& output);

// ---- A batch, tile by tile ------------------------------------------------------

// Runs the family for one tile: `momenta` the tile's point-major momenta,
// `points` its point count, `amplitudes` the tile's destinations x points
// values (zero) to fill, destination d, point j at d * points + j.
using ContractedTileExecutor = std::function<Status(std::span<const double> momenta, std::uint32_t points,
                                                    std::span<std::complex<double>> amplitudes)>;

struct ContractedBatch {
    const RuntimeColorContraction* contraction = nullptr;
    ContractedProjectionView projection;  // of the family in use
    std::span<const double> momenta;  // point-major, the same scalars per point
    std::uint32_t points = 0;
    std::size_t tile_size = 0;
    double normalization = 1.0;
    ContractedOutputKind output = ContractedOutputKind::Totals;
    std::size_t helicity_count = 0;  // resolved: the caller's H, which must be the family's
    // The executor stores every amplitude of a tile it returns from (a
    // family's execution), so the tile is not zeroed first.
    bool executor_stores_every_amplitude = false;
};

// What the lane keeps for its contracted tiles: the amplitude buffer, the
// dense road's planes and its plan of the batch in hand.
struct ContractedColorBuffers {
    ContractedAmplitudeWorkspace amplitudes;
    ContractedReductionScratch scratch;
    ContractedDensePlan plan;
};

// What a profiled driver hears around each tile: `begin` before the tile's
// amplitudes are prepared, `end` once its reduction has been added, with the
// tile's point count; an error of `end` ends the batch.
struct ContractedTileObserver {
    std::function<void()> begin;
    std::function<Status(std::uint32_t points)> end;
};

// Zeroes `values` and fills it tile by tile: points s = 0, T, 2T, ... in
// tiles of min(T, points - s), each executed into a fresh tile of the
// amplitude buffer (as many destinations as the projection names) and
// reduced into outputs s + j (totals) or (s + j) * H + h (resolved).
// check_contracted_shapes first; resolved, Integrity "on-the-fly contracted
// resolved helicity shape disagrees with its prepared family" when H is not
// the projection's. The executor's and the reduction's errors pass through;
// on failure the values hold partial sums. The plain driver passes no
// observer.
[[nodiscard]] Status evaluate_contracted_batch(const ContractedBatch& batch, const ContractedTileExecutor& execute,
                                               ContractedColorBuffers& buffers, SymmetricGroupColorWorkspace* workspace,
                                               std::span<double> values,
                                               const ContractedTileObserver* observer = nullptr);

}  // namespace corvesta::on_the_fly_contracted_color
