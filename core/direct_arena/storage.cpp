/*
 * Allocates the zeroed, aligned planes of doubles behind a workspace and does the index arithmetic
 * over them. A plane holds its components one after another, each taking pitch doubles, so
 * component k starts at k * pitch. Creating a workspace pads the tile capacity to a pitch and
 * allocates real and imaginary planes for currents and amplitudes; set_active_points then says how
 * many points of each row are in use. The range and clear helpers take lengths and pitches as
 * arguments and check them before any offset is used.
 */
#include "core/direct_arena/storage.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::direct_arena {

namespace {

// A kernel reads the planes of many components a row at a time, each far
// from the last in the plane's block: on 4 KiB pages most of them miss the
// TLB. A block of a huge page or more starts on a huge-page boundary, with
// huge pages asked for before its first touch (a hint: where the system
// refuses, ordinary pages); smaller blocks come from calloc. The block is
// zeroed either way and released with free.
void* allocate_zeroed(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // The upper bound keeps the rounding below from wrapping around; a request that large goes to
    // calloc unrounded.
    if (bytes < kHugePage || bytes > SIZE_MAX - kHugePage) return std::calloc(bytes, 1);
    // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB becomes 4 MiB. Only
    // the requested bytes are zeroed afterwards.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (block == nullptr) return nullptr;
#ifdef MADV_HUGEPAGE
    (void)::madvise(block, rounded, MADV_HUGEPAGE);
#endif
    std::memset(block, 0, bytes);
    return block;
}

CorvestaError pitch_exceeds_u32() {
    return CorvestaError::invalid_argument("aligned Direct-Arena point stride exceeds u32");
}

}  // namespace

// The block holds n values plus slack plus the skip. The slack absorbs the shift to an aligned
// start, and the skip moves the data on by whole alignment units. A length of zero gives an empty
// plane without allocating.
Result<DirectArenaPlane> allocate_direct_arena_storage(std::uint64_t n, std::string_view label,
                                                       std::uint64_t skip_lines) {
    DirectArenaPlane plane;
    if (n == 0) return plane;
    const auto skip = checked_mul<std::uint64_t>(skip_lines, kPlaneAlignmentBytes / sizeof(double));
    const auto padded = checked_add<std::uint64_t>(n, kPlaneSlackValues);
    const auto values = skip && padded ? checked_add<std::uint64_t>(*padded, *skip) : std::nullopt;
    if (!values) return fail_invalid_argument(fmt::format("{} arena length overflows usize", label));
    // A byte count that overflows is refused; the block comes zeroed.
    const auto length = narrow_size(*values);
    const auto bytes = length ? checked_mul<std::size_t>(*length, sizeof(double)) : std::nullopt;
    void* block = bytes ? allocate_zeroed(*bytes) : nullptr;
    // A byte count that overflows and an allocation that fails both arrive here as a null block
    // and give the same error.
    if (block == nullptr)
        return fail_internal(
            fmt::format("could not allocate Direct-Arena {} storage: {}", label, std::strerror(ENOMEM)));
    // The plane owns the block from here on, so the error returns below release it.
    plane.block_.reset(static_cast<double*>(block));
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (address % alignof(double) != 0)
        return fail_internal("Direct-Arena allocation cannot provide binary64 alignment");
    // Counts the doubles from the block's address to the next multiple of 64 bytes. An address 8
    // past such a multiple gives 7, since 8 + 7 * 8 = 64; an aligned one gives 0. This relies on
    // the address being a multiple of 8, as checked above.
    const std::uint64_t start = ((0 - static_cast<std::uint64_t>(address)) / sizeof(double)) % 8;
    if (start + *skip + n > *values) return fail_internal("aligned Direct-Arena range exceeds its allocation");
    plane.start_ = start;
    plane.skip_ = *skip;
    plane.count_ = n;
    return plane;
}

// Rounds down: length 30 with pitch 8 counts 3 components and ignores the remaining 6 values. The
// pitch must not be zero.
Result<std::uint32_t> direct_plane_component_count(std::uint64_t length, std::uint64_t pitch) {
    return narrow_u32_or(length / pitch,
                         [] { return CorvestaError::invalid_argument("direct plane component count exceeds u32"); });
}

CorvestaError partial_component_length_error(std::string_view name, std::uint64_t length, std::uint64_t pitch) {
    return CorvestaError::invalid_argument(
        fmt::format("direct {} scalar length {} is not a whole number of point-contiguous planes with stride {}", name,
                    length, pitch));
}

Result<DirectPlaneValueRange> direct_plane_component_range(std::uint64_t length, std::uint64_t pitch,
                                                           std::uint32_t first, std::uint32_t count,
                                                           std::string_view label) {
    const auto end = checked_add<std::uint32_t>(first, count);
    if (!end) return fail_invalid_argument(fmt::format("direct {} component range overflows u32", label));
    const std::uint32_t components = CORVESTA_TRY(direct_plane_component_count(length, pitch));
    if (*end > components)
        return fail_invalid_argument(
            fmt::format("direct {} component range {}..{} is out of bounds", label, first, *end));
    // Scalar offsets with an exclusive end: first 2, count 3 and pitch 8 give 16..40. The products
    // cannot overflow, because end is at most length / pitch. A count of zero gives an empty
    // range.
    return DirectPlaneValueRange{std::uint64_t{first} * pitch, std::uint64_t{*end} * pitch};
}

Result<std::uint32_t> aligned_direct_arena_pitch(std::uint32_t points) {
    if (points % kPitchMultiple == 0) return points;
    // The mask rounds down only if kPitchMultiple is a power of two. With a multiple of 8, 13
    // points would become 8 + 8 = 16.
    const auto rounded = checked_add<std::uint32_t>(points & ~(kPitchMultiple - 1), kPitchMultiple);
    if (!rounded) return fail(pitch_exceeds_u32());
    return *rounded;
}

Result<DirectArenaWorkspace> DirectArenaWorkspace::create(std::uint32_t current_components,
                                                          std::uint32_t amplitude_components,
                                                          std::uint32_t tile_capacity) {
    if (tile_capacity == 0) return fail_invalid_argument("Direct-Arena workspace tile capacity must be positive");
    const std::uint32_t pitch = CORVESTA_TRY(aligned_direct_arena_pitch(tile_capacity));
    return allocate_planes(current_components, amplitude_components, tile_capacity, pitch);
}

Result<DirectArenaWorkspace> DirectArenaWorkspace::allocate_planes(std::uint32_t current_components,
                                                                   std::uint32_t amplitude_components,
                                                                   std::uint32_t tile_capacity, std::uint32_t pitch) {
    DirectArenaWorkspace w;
    const std::uint64_t current_len = std::uint64_t{current_components} * pitch;
    const std::uint64_t amplitude_len = std::uint64_t{amplitude_components} * pitch;
    // When both blocks start on a huge-page boundary, equal indexes in the real and imaginary
    // planes would share their low address bits and could compete for the same cache sets. The
    // skip offsets the imaginary plane, and only for lengths that reach the threshold.
    const auto skip = [](std::uint64_t len) {
        return len >= kSkipMinimumBytes / sizeof(double) ? kImaginarySkipLines : 0;
    };
    // A failure releases the planes already made with the partial workspace.
    w.current_real_ = CORVESTA_TRY(allocate_direct_arena_storage(current_len, "current real"));
    w.current_imaginary_ =
        CORVESTA_TRY(allocate_direct_arena_storage(current_len, "current imaginary", skip(current_len)));
    w.amplitude_real_ = CORVESTA_TRY(allocate_direct_arena_storage(amplitude_len, "amplitude real"));
    w.amplitude_imaginary_ =
        CORVESTA_TRY(allocate_direct_arena_storage(amplitude_len, "amplitude imaginary", skip(amplitude_len)));
    DirectArenaAllocationTotals totals;
    for (const DirectArenaPlane* plane :
         {&w.current_real_, &w.current_imaginary_, &w.amplitude_real_, &w.amplitude_imaginary_}) {
        // An empty plane made no allocation, so it adds nothing to the totals.
        if (plane->empty()) continue;
        totals = CORVESTA_TRY(
            add_direct_arena_buffer_request(totals, DirectArenaBufferRequest{1, plane->len() + kPlaneSlackValues}));
    }
    w.allocation_requests_ = totals.request_count;
    w.allocated_bytes_ = totals.byte_count;
    w.current_components_ = current_components;
    w.amplitude_components_ = amplitude_components;
    w.tile_capacity_ = tile_capacity;
    w.pitch_ = pitch;
    // No point is active until set_active_points succeeds.
    w.active_points_ = 0;
    return w;
}

// The limit is the tile capacity, not the pitch, so the padding at the end of a row cannot become
// active. A rejected count leaves the previous one in place.
Status DirectArenaWorkspace::set_active_points(std::uint32_t points) {
    if (points == 0 || points > tile_capacity_)
        return fail_invalid_argument(
            fmt::format("Direct-Arena workspace point count {} is outside 1..={}", points, tile_capacity_));
    active_points_ = points;
    return {};
}

DirectArenaSplitPlanes DirectArenaWorkspace::split_complex_planes() noexcept {
    // The order must match that of the fields in DirectArenaSplitPlanes, since the initializers
    // are positional.
    return {current_real_.as_mut_slice(), current_imaginary_.as_mut_slice(), amplitude_real_.as_mut_slice(),
            amplitude_imaginary_.as_mut_slice()};
}

// Passes on the active count as it stands at the call, so set the points first.
Result<DirectAmplitudePlanes> DirectArenaWorkspace::amplitude_reduction_view() const {
    return check_direct_amplitude_planes(amplitude_real_.as_slice(), amplitude_imaginary_.as_slice(), pitch_,
                                         active_points_);
}

// Zeroes only the active points of each component. With pitch 16 and 10 active points, component 2
// has 32..41 cleared while its padding at 42..47 keeps its contents. All checks come before the
// first write, so a failed call changes neither plane.
Status clear_split_plane_range(std::span<double> real, std::span<double> imaginary, std::uint32_t components,
                               std::uint32_t pitch, std::uint32_t active_points, std::uint32_t first_component,
                               std::uint32_t component_count, std::string_view name) {
    if (active_points == 0 || active_points > pitch)
        return fail_invalid_argument(
            fmt::format("direct {} clear requires an active count within its physical pitch", name));
    if (component_count == 0)
        return fail_invalid_argument(fmt::format("direct {} clear range must contain a component", name));
    const std::uint64_t expected = std::uint64_t{components} * pitch;
    // Exact lengths, together with the bounds check on the component range, keep the fills below
    // inside both spans.
    if (real.size() != expected || imaginary.size() != expected)
        return fail_invalid_argument(fmt::format("direct {} split storage has an inconsistent length", name));
    const auto end = checked_add<std::uint32_t>(first_component, component_count);
    if (!end || *end > components)
        return fail_invalid_argument(fmt::format("direct {} clear range is out of bounds", name));
    for (std::uint32_t k = first_component; k < *end; ++k) {
        const std::size_t base = std::size_t{k} * pitch;
        std::fill_n(real.begin() + static_cast<std::ptrdiff_t>(base), active_points, 0.0);
        std::fill_n(imaginary.begin() + static_cast<std::ptrdiff_t>(base), active_points, 0.0);
    }
    return {};
}

}  // namespace corvesta::direct_arena
