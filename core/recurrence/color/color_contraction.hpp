// Colour contraction: the sealed colour-contraction payload ("QELRCLR3",
// codec version 3), its decoded runtime form, the transformed kernels of
// factorised payloads and the per-tile contraction of amplitudes.
//
// A payload describes a real symmetric colour matrix over colour groups (one
// group per pair of physical sector and component) as upper-triangular
// entries tied to exact colour factors, the maps that place groups in the
// Direct-Arena and in the sector/component grid, and an optional
// factorisation: a Walsh transform over cosets of an elementary Abelian
// 2-group, or the Fourier transform of S_n over channels of n! local groups
// (convolution kernels plus residual rows).
//
// `decode_color_contraction_payload` is the only reader.  It trusts nothing:
// every count, index and value is checked before use, in a fixed order, and
// the first failure is an Artifact error prefixed
// "recurrence color-contraction codec: ".  The loader compares the payload's
// SHA-256 with its manifest before decoding.  The result is immutable; the
// Fourier plan and the transformed kernels are shared read-only by the lanes.
//
// Evaluation, per tile of points (lanes): the colour sum of lane l is
//     sum over logical entries (L, R, W, s) of s * (W.re * P.re + W.im * P.im),
//     P = conj(A_L) * A_R,
// that is sum_ij conj(A_i) M_ij A_j for the real symmetric matrix M.  Dense
// storages walk the logical entries; Walsh payloads contract Walsh-transformed
// coset amplitudes against diagonal coefficients; symmetric-group payloads
// transform each channel (Fourier transform of S_n) and contract Young blocks
// irrep by irrep.  Accumulation orders and fused multiply-adds are fixed, so
// results are reproducible bit for bit; workspaces are sized once per lane
// capacity, so a tile allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundations/byte_cursor.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/color/symmetric_group_fft.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

// Payload format constants.
inline constexpr std::string_view kColorContractionAbi = "pyvorantel-recurrence-color-contraction-v3";
inline constexpr std::string_view kColorContractionCodecPrefix = "recurrence color-contraction codec: ";
inline constexpr std::string_view kColorContractionMagic = "QELRCLR3";
inline constexpr std::uint32_t kColorContractionCodecVersion = 3;
inline constexpr std::uint32_t kColorContractionHeaderSize = 120;
inline constexpr std::uint32_t kColorContractionEntryStride = 36;
inline constexpr std::uint32_t kColorContractionExactFactorStride = 64;
inline constexpr std::uint32_t kPhysicalSectorWithoutOwner = kAbsentU32;
inline constexpr std::uint32_t kElementaryAbelianMaxRank = 31;
inline constexpr std::uint32_t kSymmetricGroupFourierMaxDegree = 10;

// How a payload stores its colour matrix: the header's u32 discriminant,
// decoded once where the header is read (any other value is refused there),
// so every later test of it names the storage.
enum class ColorStorage : std::uint32_t {
    Expanded = 1,            // one entry per pair of colour groups
    Repeated = 2,            // entries over local groups, repeated per component
    ConvolutionKernels = 3,  // symmetric-group kernels and residual rows
};

// The colour accuracy of a payload, the header's u32 (leading colour, 0, is
// not allowed), decoded where the header is read: any other value is
// refused there.
enum class PayloadColorAccuracy : std::uint32_t { Nlc = 1, Full = 2 };

// The payload header's factorisation discriminant.  It is kept as read: the
// storage and count checks that come first test it against None, and only
// then is a value outside the enumeration refused.
enum class PayloadFactorization : std::uint32_t {
    None = 0,
    KleinFour = 1,
    ElementaryAbelian = 2,
    SymmetricGroup = 3,
};

// The lanes' symmetric-group colour memory per tile stays within this budget.
inline constexpr std::size_t kSymmetricGroupTileMemoryBudget = 536870912;

struct ColorContractionEntry {
    ComplexF64 weight;
    double symmetry_factor = 1.0;
    std::uint32_t left_group_id = 0;
    std::uint32_t right_group_id = 0;
    std::uint32_t exact_factor_id = 0;
};

enum class ContractionFactorizationKind : std::uint32_t {
    KleinFourWalsh = 0,
    ElementaryAbelianWalsh = 1,
    SymmetricGroupFourier = 2,
};

struct ContractionFactorization {
    std::vector<std::uint32_t> coset_indices;  // local groups coset by coset, K * order of them
    std::uint64_t coset_count = 0;             // K, also the channel count
    std::uint32_t rank = 0;                    // Walsh rank, or the degree n of S_n
    ContractionFactorizationKind kind = ContractionFactorizationKind::KleinFourWalsh;
};

struct WalshColorCoefficient {
    ComplexF64 value;  // imaginary part always 0
    std::uint32_t left_local_group = 0;
    std::uint32_t right_local_group = 0;
};

// Walsh kernels: each coset's amplitudes are replaced by their Walsh-Hadamard
// transform in natural order times `amplitude_scale` (output k written back to
// local group cosets[c][k]); each coefficient then adds
// value * Re(conj(A[left]) * A[right]) of the transformed amplitudes.
struct WalshColorKernels {
    std::vector<std::vector<std::uint32_t>> cosets;
    std::vector<WalshColorCoefficient> coefficients;
    std::size_t order = 0;  // 2^rank
    double amplitude_scale = 1.0;
};

struct YoungColorBlock {
    std::vector<double> values;  // N values: irrep blocks at the plan's block offsets
    double symmetry_factor = 1.0;
    std::uint32_t left_channel = 0;
    std::uint32_t right_channel = 0;
};

struct ResidualColorEntry {
    ComplexF64 weight;  // folded: weight * symmetry factor
    std::uint32_t left_local_group = 0;
    std::uint32_t right_local_group = 0;
};

// A low-rank factor of one irrep block: vector r at values[r*d .. r*d + d - 1].
struct IrrepLowRankFactor {
    std::vector<double> values;
    std::size_t rank = 0;
};

// Per Young block (block order), per irrep of S_n (plan order): the factor or
// none.  Off-diagonal blocks, and blocks whose irreps have no factor, hold an
// empty list.
using DiagonalFactorLists = std::vector<std::vector<std::optional<IrrepLowRankFactor>>>;

struct SymmetricGroupColorKernels {
    std::shared_ptr<const SymmetricGroupFftPlan> plan;
    std::vector<YoungColorBlock> young_blocks;
    std::vector<ResidualColorEntry> residual_entries;
    std::size_t order = 0;              // N = n!
    std::size_t channel_count = 0;      // K
    std::size_t local_group_count = 0;  // L
    std::shared_ptr<const DiagonalFactorLists> diagonal_factors;  // absent when no block has factors
    std::uint32_t degree = 0;
};

using TransformedColorKernels = std::variant<WalshColorKernels, SymmetricGroupColorKernels>;

struct RuntimeColorContraction {
    std::optional<TransformedColorKernels> transformed_kernels;
    std::vector<ColorContractionEntry> entries;       // empty for convolution kernels
    std::vector<ExactComplexRational> exact_factors;  // empty for convolution kernels
    std::vector<std::uint32_t> ordered_group_ids;
    std::vector<std::uint32_t> group_destination_ids;
    std::vector<std::uint32_t> group_sector_ids;
    std::vector<std::uint32_t> group_component_ids;
    std::vector<std::uint32_t> sector_owner_ids;
    std::vector<std::uint32_t> ordered_destination_ids;
    std::optional<ContractionFactorization> factorization;
    std::uint64_t entry_count = 0;
    std::uint64_t logical_entry_count = 0;
    PayloadColorAccuracy color_accuracy{};  // no accuracy until decoded
    ColorStorage storage{};                 // no storage until decoded
    std::uint32_t group_count = 0;
    std::uint32_t sector_count = 0;
    std::uint32_t component_count = 0;
    std::uint32_t local_group_count = 0;
    std::uint32_t destination_count = 0;
    bool includes_color_factor = false;

    [[nodiscard]] const WalshColorKernels* walsh_kernels() const noexcept {
        return transformed_kernels ? std::get_if<WalshColorKernels>(&*transformed_kernels) : nullptr;
    }
    [[nodiscard]] const SymmetricGroupColorKernels* symmetric_group_kernels() const noexcept {
        return transformed_kernels ? std::get_if<SymmetricGroupColorKernels>(&*transformed_kernels) : nullptr;
    }
};

// The bounds-checked cursor of the decoder; every read names its field, and
// the name is quoted in the error.
class ContractionCodecReader {
public:
    explicit ContractionCodecReader(std::span<const std::uint8_t> bytes) noexcept;

    [[nodiscard]] std::size_t offset() const noexcept { return cursor_.position(); }
    // The cursor itself, for the reads of described fields.
    [[nodiscard]] ByteCursor& cursor() noexcept { return cursor_; }
    [[nodiscard]] Result<std::uint32_t> read_u32(std::string_view field);
    [[nodiscard]] Result<std::vector<std::uint32_t>> read_u32_array(std::uint64_t count, std::string_view field);

private:
    ByteCursor cursor_;
};

// Decodes and validates a whole payload; the input is not kept.
[[nodiscard]] Result<RuntimeColorContraction> decode_color_contraction_payload(std::span<const std::uint8_t> bytes);

// Builds the transformed kernels of a validated factorisation (called by the
// decoder after all validation).
[[nodiscard]] Result<TransformedColorKernels> transform_contraction_kernels(
    std::uint32_t local_group_count, std::span<const ColorContractionEntry> entries,
    const ContractionFactorization& factorization);

// The low-rank factor of each irrep block of level n stored in `values`.
[[nodiscard]] std::vector<std::optional<IrrepLowRankFactor>> factor_young_block(std::span<const YoungIrrep> irreps,
                                                                                std::span<const double> values);

// Whether sum_r v_r v_r^T reproduces the symmetric d x d `block` (row-major)
// within `tolerance`.
[[nodiscard]] bool check_low_rank_factor(std::span<const double> block, std::size_t d, std::size_t rank,
                                         std::span<const double> factor_values, double tolerance);

// ---- Logical entries of the dense storages --------------------------------

struct ColorContractionLogicalEntry {
    ComplexF64 weight;
    double symmetry_factor = 1.0;
    std::uint32_t left_group_id = 0;
    std::uint32_t right_group_id = 0;
    std::uint32_t left_destination_id = 0;
    std::uint32_t right_destination_id = 0;
};

class ColorContractionEntryIter {
public:
    // Convolution-kernel storage has no dense logical matrix and is refused.
    [[nodiscard]] static Result<ColorContractionEntryIter> create(const RuntimeColorContraction& contraction);

    [[nodiscard]] std::optional<ColorContractionLogicalEntry> next();

private:
    explicit ColorContractionEntryIter(const RuntimeColorContraction& contraction) noexcept
        : contraction_(&contraction), end_(contraction.logical_entry_count) {}

    const RuntimeColorContraction* contraction_;
    std::uint64_t index_ = 0;
    std::uint64_t end_;
    // Repeated storage: index_ = component_ * stored entries + within_,
    // kept without a division per entry.
    std::uint64_t component_ = 0;
    std::uint64_t within_ = 0;
};

// Inline: the colour work calls it once per entry and point tile.
inline std::optional<ColorContractionLogicalEntry> ColorContractionEntryIter::next() {
    const RuntimeColorContraction& c = *contraction_;
    while (index_ < end_) {
        const ColorContractionEntry* entry = nullptr;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
        if (c.storage == ColorStorage::Repeated && !c.entries.empty()) {
            const std::uint64_t component = component_;
            entry = &c.entries[within_];
            if (++within_ == c.entries.size()) {
                within_ = 0;
                ++component_;
            }
            const std::uint64_t left_slot =
                static_cast<std::uint64_t>(entry->left_group_id) * c.component_count + component;
            const std::uint64_t right_slot =
                static_cast<std::uint64_t>(entry->right_group_id) * c.component_count + component;
            if (left_slot >= c.ordered_group_ids.size() || right_slot >= c.ordered_group_ids.size()) {
                index_ = end_;
                return std::nullopt;
            }
            left = c.ordered_group_ids[left_slot];
            right = c.ordered_group_ids[right_slot];
        } else if (c.storage == ColorStorage::Expanded && index_ < c.entries.size()) {
            entry = &c.entries[index_];
            left = entry->left_group_id;
            right = entry->right_group_id;
        } else {
            index_ = end_;
            return std::nullopt;
        }
        ++index_;
        if (left >= c.group_destination_ids.size() || right >= c.group_destination_ids.size()) continue;
        return ColorContractionLogicalEntry{
            entry->weight, entry->symmetry_factor,        left,
            right,         c.group_destination_ids[left], c.group_destination_ids[right]};
    }
    return std::nullopt;
}

// ---- Symmetric-group tile memory and contraction --------------------------

struct SymmetricGroupLaneWorkspace {
    // The lane count to use for tiles: between 1 and `requested`, such that
    // one tile's symmetric-group colour memory stays within 512 MiB.
    [[nodiscard]] static Result<std::size_t> create(const SymmetricGroupColorKernels& kernels, std::size_t requested);
};

class SymmetricGroupColorWorkspace {
public:
    [[nodiscard]] static Result<SymmetricGroupColorWorkspace> create(const SymmetricGroupColorKernels& kernels,
                                                                     std::size_t lane_capacity);

    // Local group g, lane l at g*lanes + l.
    [[nodiscard]] std::span<ComplexF64> gathered() noexcept { return gathered_; }
    [[nodiscard]] std::span<const ComplexF64> gathered() const noexcept { return gathered_; }
    // Channel c's transform at c*N*lanes ... (Fourier output layout, lanes innermost).
    [[nodiscard]] std::span<ComplexF64> transformed() noexcept { return transformed_; }
    [[nodiscard]] std::span<const ComplexF64> transformed() const noexcept { return transformed_; }
    [[nodiscard]] std::span<double> reduced() noexcept { return reduced_; }
    [[nodiscard]] SymmetricGroupFftWorkspace& fft_workspace() noexcept { return fft_workspace_; }

    [[nodiscard]] Result<std::span<const double>> reduced_lane_view(std::size_t lanes) const;

    // Whether the workspace was made for kernels of this shape.
    [[nodiscard]] bool matches(const SymmetricGroupColorKernels& kernels) const noexcept {
        return degree_ == kernels.degree && order_ == kernels.order && channel_count_ == kernels.channel_count &&
               local_group_count_ == kernels.local_group_count;
    }

    [[nodiscard]] std::size_t order() const noexcept { return order_; }
    [[nodiscard]] std::size_t channel_count() const noexcept { return channel_count_; }
    [[nodiscard]] std::size_t local_group_count() const noexcept { return local_group_count_; }
    [[nodiscard]] std::size_t lane_capacity() const noexcept { return lane_capacity_; }
    [[nodiscard]] std::uint32_t degree() const noexcept { return degree_; }

private:
    std::vector<ComplexF64> gathered_;
    std::vector<ComplexF64> transformed_;
    std::vector<double> reduced_;
    SymmetricGroupFftWorkspace fft_workspace_;
    std::size_t order_ = 0;
    std::size_t channel_count_ = 0;
    std::size_t local_group_count_ = 0;
    std::size_t lane_capacity_ = 0;
    std::uint32_t degree_ = 0;
};

// Adds the Young-block contraction of every lane to reduced[0 .. lanes-1];
// `channel_stride` is N*lanes.
void contract_young_blocks(const SymmetricGroupColorKernels& kernels, SymmetricGroupColorWorkspace& workspace,
                           std::size_t lanes, std::size_t channel_stride);

// The same for kernels that carry low-rank factors of their diagonal blocks:
// the sums are those of contract_young_blocks, whatever the lane count.
void contract_young_blocks_factorized(const SymmetricGroupColorKernels& kernels,
                                      SymmetricGroupColorWorkspace& workspace, std::size_t lanes,
                                      std::size_t channel_stride, const DiagonalFactorLists& diagonal_factors);

// Adds one dense diagonal irrep block (dimension d at offset o, coefficient
// x) of `block_values` against the transformed `channel_values` of one channel.
void apply_dense_color_block(const ComplexF64* channel_values, std::size_t channel_length, const double* block_values,
                             std::size_t block_square, std::size_t d, std::size_t o, double x, std::size_t lanes,
                             double* reduced);

// One tile after the caller has filled gathered(): clears reduced[0 .. lanes-1],
// adds the residual entries, transforms every channel and contracts the Young
// blocks (factorised when the kernels carry diagonal factors).
[[nodiscard]] Status reduce_symmetric_group_tile(const SymmetricGroupColorKernels& kernels,
                                                 SymmetricGroupColorWorkspace& workspace, std::size_t lanes);

// ---- Tiles over split real/imaginary amplitude planes ---------------------

// Amplitudes of a tile, one real and one imaginary plane per Direct-Arena
// destination: destination d, lane l at d*pitch + l.
struct ColorAmplitudePlanes {
    std::span<const double> re;
    std::span<const double> im;
    std::size_t pitch = 0;
};

// The scratch memory of contract_color_tile for one contraction and a fixed
// lane capacity.
class ColorContractionTileWorkspace {
public:
    [[nodiscard]] static Result<ColorContractionTileWorkspace> create(const RuntimeColorContraction& contraction,
                                                                      std::size_t lane_capacity);

    [[nodiscard]] std::size_t lane_capacity() const noexcept { return lane_capacity_; }

private:
    friend Status contract_color_tile(const RuntimeColorContraction&, const ColorAmplitudePlanes&, std::size_t,
                                      ColorContractionTileWorkspace&, std::span<double>);

    std::optional<SymmetricGroupColorWorkspace> symmetric_group_;
    // Walsh-transformed amplitudes (local group g, lane l at g*lanes + l) and
    // the scratch of one coset's transform (Walsh index m at m*lanes + l).
    std::vector<double> walsh_hat_re_;
    std::vector<double> walsh_hat_im_;
    std::vector<double> walsh_coset_re_;
    std::vector<double> walsh_coset_im_;
    ColorStorage storage_{};
    std::uint32_t local_group_count_ = 0;
    std::size_t lane_capacity_ = 0;
};

// Writes the colour sum of each of the `lanes` lanes (summed over components)
// into values[0 .. lanes-1].
[[nodiscard]] Status contract_color_tile(const RuntimeColorContraction& contraction, const ColorAmplitudePlanes& planes,
                                         std::size_t lanes, ColorContractionTileWorkspace& workspace,
                                         std::span<double> values);

// ---- Error texts of the lanes' colour work ---------------------------------

[[nodiscard]] CorvestaError plane_native_contraction_scratch_overflow_error();
[[nodiscard]] CorvestaError fft_payload_without_contraction_metadata_error();
[[nodiscard]] CorvestaError recurrence_active_group_bound_overflow_error();
[[nodiscard]] CorvestaError recurrence_replay_destination_count_overflow_error();
[[nodiscard]] CorvestaError symmetric_group_workspace_mismatch_error();
[[nodiscard]] CorvestaError contracted_projection_shape_overflow_error();
[[nodiscard]] CorvestaError contracted_left_amplitude_offset_overflow_error();
[[nodiscard]] CorvestaError contracted_right_amplitude_offset_overflow_error();
[[nodiscard]] CorvestaError symmetric_group_amplitude_offset_overflow_error();
[[nodiscard]] CorvestaError contracted_tile_shape_overflow_error();
[[nodiscard]] CorvestaError contracted_tile_offset_overflow_error();
[[nodiscard]] CorvestaError contracted_tile_range_overflow_error();
[[nodiscard]] CorvestaError contracted_resolved_shape_overflow_error();

// The counters of a contracted execution report, in report order.
enum class ContractedExecutionReportCounter : std::uint8_t {
    SourceCalls,
    SourceRows,
    ContributionCalls,
    ContributionRows,
    FinalizationCalls,
    FinalizationRows,
    ClosureCalls,
    ClosureRows,
};
[[nodiscard]] CorvestaError contracted_execution_report_overflow_error(ContractedExecutionReportCounter counter);

}  // namespace corvesta
