// The value store of every direct execution: binary64 planes whose windows
// start on a 64-byte boundary, and the per-tile workspace that owns the four
// mutable planes (current and amplitude values, each split into a real and
// an imaginary plane).
//
// Planes are component-major: the scalar of component c at point p is
// element c × pitch + p.  The pitch is the tile capacity rounded up to a
// multiple of 8 (1 only for the single-point layout), so every component of
// every plane starts on a cache line.  Planes are zero when allocated and are
// cleared only explicitly; only the first `active_points` scalars of a
// component belong to the current tile.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "core/direct_arena/amplitude_planes.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::direct_arena {

// Seven spare values let the window start on any 64-byte boundary of an
// 8-byte aligned block without a special allocator.
inline constexpr std::uint64_t kPlaneSlackValues = 7;
inline constexpr std::uint64_t kPlaneAlignmentBytes = 64;
inline constexpr std::uint32_t kPitchMultiple = 8;

class DirectArenaPlane {
public:
    DirectArenaPlane() = default;

    [[nodiscard]] std::span<const double> as_slice() const noexcept { return {data(), count_}; }
    [[nodiscard]] std::span<double> as_mut_slice() noexcept { return {data(), count_}; }
    [[nodiscard]] const double* as_ptr() const noexcept { return data(); }
    [[nodiscard]] double* as_mut_ptr() noexcept { return data(); }
    [[nodiscard]] std::uint64_t len() const noexcept { return count_; }
    [[nodiscard]] std::uint64_t start() const noexcept { return start_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

private:
    friend Result<DirectArenaPlane> allocate_direct_arena_storage(std::uint64_t n, std::string_view label,
                                                                  std::uint64_t skip_lines);
    [[nodiscard]] double* data() const noexcept { return block_ ? block_.get() + start_ + skip_ : nullptr; }

    struct FreeBlock {
        void operator()(double* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<double, FreeBlock> block_;
    std::uint64_t start_ = 0;
    std::uint64_t skip_ = 0;  // values between the first 64-byte boundary and the window
    std::uint64_t count_ = 0;
};

// n zeroed values in a window on a 64-byte boundary, `skip_lines` cache
// lines past the block's first one (see kImaginarySkipLines).
// InvalidArgument "{label} arena length overflows usize"; Internal "could
// not allocate Direct-Arena {label} storage: {}".
[[nodiscard]] Result<DirectArenaPlane> allocate_direct_arena_storage(std::uint64_t n, std::string_view label,
                                                                     std::uint64_t skip_lines = 0);

// A workspace's real and imaginary planes come from blocks aligned alike
// (large ones on huge-page boundaries, the allocator's large blocks on page
// boundaries), so the real and the imaginary part of one component, which
// every kernel reads and writes together, would fall in the same sets of
// both cache levels: a row's forty-odd planes then fight over half the sets
// while the other half stay idle. An imaginary plane of kSkipMinimumBytes
// or more therefore starts 34 KiB into its block: half a way of the
// first-level cache (32 KiB in 8 ways) plus half a way of the second
// (1 MiB in 16 ways) away from its real plane's sets. Smaller planes keep
// their place (the skip would be a large share of them, and the
// allocator's small blocks are not aligned alike). Addresses are all that
// change.
inline constexpr std::uint64_t kImaginarySkipLines = (34 << 10) / kPlaneAlignmentBytes;
inline constexpr std::uint64_t kSkipMinimumBytes = std::uint64_t{64} << 10;

// InvalidArgument "direct plane component count exceeds u32".  `pitch` > 0.
[[nodiscard]] Result<std::uint32_t> direct_plane_component_count(std::uint64_t length, std::uint64_t pitch);

// InvalidArgument "direct {name} scalar length {length} is not a whole number
// of point-contiguous planes with stride {pitch}": the one text of a plane
// length that does not split into components of one pitch.
[[nodiscard]] CorvestaError partial_component_length_error(std::string_view name, std::uint64_t length,
                                                           std::uint64_t pitch);

struct DirectPlaneValueRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    friend bool operator==(const DirectPlaneValueRange&, const DirectPlaneValueRange&) = default;
};

// The values of components [first, first + count).
[[nodiscard]] Result<DirectPlaneValueRange> direct_plane_component_range(std::uint64_t length, std::uint64_t pitch,
                                                                         std::uint32_t first, std::uint32_t count,
                                                                         std::string_view label);

// The pitch of a tile: the capacity rounded up to a multiple of 8.
// InvalidArgument "aligned Direct-Arena point stride exceeds u32".
[[nodiscard]] Result<std::uint32_t> aligned_direct_arena_pitch(std::uint32_t points);

struct DirectArenaSplitPlanes {
    std::span<double> current_real;
    std::span<double> current_imaginary;
    std::span<double> amplitude_real;
    std::span<double> amplitude_imaginary;
};

class DirectArenaWorkspace {
public:
    // Pitch = capacity rounded up to a multiple of 8.
    [[nodiscard]] static Result<DirectArenaWorkspace> create(std::uint32_t current_components,
                                                             std::uint32_t amplitude_components,
                                                             std::uint32_t tile_capacity);
    // With the caller's pitch (1 for the single-point layout).
    [[nodiscard]] static Result<DirectArenaWorkspace> allocate_planes(std::uint32_t current_components,
                                                                      std::uint32_t amplitude_components,
                                                                      std::uint32_t tile_capacity, std::uint32_t pitch);

    // 1 ≤ points ≤ tile capacity.
    [[nodiscard]] Status set_active_points(std::uint32_t points);

    [[nodiscard]] DirectArenaSplitPlanes split_complex_planes() noexcept;

    // The amplitude planes of the active tile, checked for the reducers
    // (`check_direct_amplitude_planes` with this pitch and active count): a
    // workspace before its first tile, or one of the single-point layout
    // (pitch 1), is refused.
    [[nodiscard]] Result<DirectAmplitudePlanes> amplitude_reduction_view() const;

    [[nodiscard]] const DirectArenaPlane& current_real() const noexcept { return current_real_; }
    [[nodiscard]] const DirectArenaPlane& current_imaginary() const noexcept { return current_imaginary_; }
    [[nodiscard]] const DirectArenaPlane& amplitude_real() const noexcept { return amplitude_real_; }
    [[nodiscard]] const DirectArenaPlane& amplitude_imaginary() const noexcept { return amplitude_imaginary_; }
    [[nodiscard]] DirectArenaPlane& current_real() noexcept { return current_real_; }
    [[nodiscard]] DirectArenaPlane& current_imaginary() noexcept { return current_imaginary_; }
    [[nodiscard]] DirectArenaPlane& amplitude_real() noexcept { return amplitude_real_; }
    [[nodiscard]] DirectArenaPlane& amplitude_imaginary() noexcept { return amplitude_imaginary_; }

    [[nodiscard]] std::uint64_t allocation_requests() const noexcept { return allocation_requests_; }
    [[nodiscard]] std::uint64_t allocated_bytes() const noexcept { return allocated_bytes_; }
    [[nodiscard]] std::uint32_t current_components() const noexcept { return current_components_; }
    [[nodiscard]] std::uint32_t amplitude_components() const noexcept { return amplitude_components_; }
    [[nodiscard]] std::uint32_t tile_capacity() const noexcept { return tile_capacity_; }
    [[nodiscard]] std::uint32_t pitch() const noexcept { return pitch_; }
    [[nodiscard]] std::uint32_t active_points() const noexcept { return active_points_; }

private:
    DirectArenaPlane current_real_;
    DirectArenaPlane current_imaginary_;
    DirectArenaPlane amplitude_real_;
    DirectArenaPlane amplitude_imaginary_;
    std::uint64_t allocation_requests_ = 0;
    std::uint64_t allocated_bytes_ = 0;
    std::uint32_t current_components_ = 0;
    std::uint32_t amplitude_components_ = 0;
    std::uint32_t tile_capacity_ = 0;
    std::uint32_t pitch_ = 0;
    std::uint32_t active_points_ = 0;
};

// Zero-fills the first `active_points` scalars of components
// [first_component, first_component + component_count) in both planes,
// after every check has passed (nothing is written on failure).
[[nodiscard]] Status clear_split_plane_range(std::span<double> real, std::span<double> imaginary,
                                             std::uint32_t components, std::uint32_t pitch, std::uint32_t active_points,
                                             std::uint32_t first_component, std::uint32_t component_count,
                                             std::string_view name);

}  // namespace corvesta::direct_arena
