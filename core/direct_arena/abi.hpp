// The validated plane views that Direct-Arena kernels receive, and the
// small readers of the packed row tables those kernels are driven by.
//
// Kernels get raw plane addresses.  Before any such call the planes a view
// lends out are checked here: whole components of one pitch, non-null and
// 64-byte aligned nonempty bases, address ranges that fit the machine word,
// disjoint real and imaginary halves and no overlap between what a kernel
// writes and what it only reads.  A failure is an InvalidArgument error and
// the kernel is not called.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/direct_arena/storage.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::direct_arena {

struct DirectByteRange {
    std::string_view name;
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// None for a length of 0.
[[nodiscard]] Result<std::optional<DirectByteRange>> make_direct_byte_range(const double* base, std::uint64_t length,
                                                                            std::string_view name);

struct DirectArenaAbiPlanes {
    double* current_real = nullptr;
    double* current_imaginary = nullptr;
    std::uint64_t current_len = 0;
    double* amplitude_real = nullptr;
    double* amplitude_imaginary = nullptr;
    std::uint64_t amplitude_len = 0;
    std::uint32_t pitch = 0;
};

struct DirectMomentumView {
    const double* base = nullptr;
    std::uint64_t len = 0;
    std::uint32_t momentum_form_count = 0;
    std::uint16_t lorentz_component_count = 0;
    std::uint32_t pitch = 0;
};

// Parameters and factors are one complex value each, shared by all points.
struct DirectSplitScalars {
    const double* real = nullptr;
    const double* imaginary = nullptr;
    std::uint32_t count = 0;
};
using DirectParameterPlanes = DirectSplitScalars;
using DirectFactorPlanes = DirectSplitScalars;

[[nodiscard]] Status bind_direct_arena_abi_planes(const DirectArenaAbiPlanes& planes);
[[nodiscard]] Status bind_direct_momentum_view(const DirectMomentumView& view);
[[nodiscard]] Status bind_direct_parameter_planes(const DirectParameterPlanes& planes);
[[nodiscard]] Status bind_direct_factor_planes(const DirectFactorPlanes& planes);
[[nodiscard]] Status bind_direct_arena_view(const DirectArenaAbiPlanes& abi, const DirectMomentumView& momentum,
                                            const DirectParameterPlanes& parameters, const DirectFactorPlanes& factors);

struct DirectArenaView {
    DirectMomentumView momentum;
    DirectArenaAbiPlanes abi;
    DirectParameterPlanes parameters;
    DirectFactorPlanes factors;
};

// The nine planes of a complete arena, in this order, and the shape of its
// views (the on-the-fly query families own one).
struct DirectArenaStorage {
    DirectArenaPlane current_real, current_imaginary, amplitude_real, amplitude_imaginary, momentum, parameter_real,
        parameter_imaginary, factor_real, factor_imaginary;
    std::uint32_t momentum_form_count = 0;
    std::uint32_t pitch = 0;
    std::uint16_t lorentz_component_count = 0;
};

// The same nine planes and the pitch (the persisted helicity families own
// one); the momentum shape comes with each view.
struct PersistedDirectArena {
    DirectArenaPlane current_real, current_imaginary, amplitude_real, amplitude_imaginary, momentum, parameter_real,
        parameter_imaginary, factor_real, factor_imaginary;
    std::uint32_t pitch = 0;
};

// The validated view of a storage's planes.
[[nodiscard]] Result<DirectArenaView> workspace_view(DirectArenaStorage& storage);
// Integrity "on-the-fly recurrence: persisted momentum-form count exceeds u32".
[[nodiscard]] Result<DirectArenaView> workspace_view(PersistedDirectArena& arena, std::uint64_t momentum_form_count,
                                                     std::uint16_t lorentz_component_count);

struct DirectPlaneSlice {
    double* base = nullptr;
    std::uint64_t len = 0;
};
struct PersistedDirectArenaSlices {
    DirectPlaneSlice planes[9];  // storage order
    std::uint64_t momentum_form_count = 0;
    std::uint32_t pitch = 0;
    std::uint16_t lorentz_component_count = 0;
};
// The nine planes without validation.
[[nodiscard]] PersistedDirectArenaSlices plane_slices(PersistedDirectArena& arena, std::uint64_t momentum_form_count,
                                                      std::uint16_t lorentz_component_count);

// The four whole planes of a workspace with an active tile, validated.
// InvalidArgument "Direct-Arena workspace view requires an active tile".
[[nodiscard]] Result<DirectArenaAbiPlanes> active_tile_view(DirectArenaWorkspace& workspace);

// Which of a view's four planes a selector names. The same u32 codes are the
// plane kinds of the eager plane catalogue, so both read this one enum.
enum class ArenaPlaneSelector : std::uint32_t {
    CurrentReal = 0,
    CurrentImaginary = 1,
    AmplitudeReal = 2,
    AmplitudeImaginary = 3
};

// The stored code of a selector.
[[nodiscard]] constexpr std::uint32_t plane_selector_code(ArenaPlaneSelector selector) noexcept {
    return std::to_underlying(selector);
}

// The selector of the real or imaginary plane of the current or the
// amplitude arena.
[[nodiscard]] constexpr ArenaPlaneSelector arena_plane_selector(bool amplitude, bool imaginary) noexcept {
    if (amplitude) return imaginary ? ArenaPlaneSelector::AmplitudeImaginary : ArenaPlaneSelector::AmplitudeReal;
    return imaginary ? ArenaPlaneSelector::CurrentImaginary : ArenaPlaneSelector::CurrentReal;
}

struct DirectComponentPlane {
    double* base = nullptr;
    std::uint64_t len = 0;  // scalars from `base` to the end of the component
};

// The row of one component of a view's plane. `selector` is a stored code:
// one no `ArenaPlaneSelector` names is refused (InvalidArgument "direct
// arena plane selector {} is unknown").
[[nodiscard]] Result<DirectComponentPlane> direct_arena_component_plane(const DirectArenaAbiPlanes& view,
                                                                        std::uint32_t selector,
                                                                        std::uint32_t component);

// The little-endian u32 at byte row × stride + offset of a packed table.
// Integrity "eager row field offset overflows" / "eager row field is truncated".
[[nodiscard]] Result<std::uint32_t> read_eager_row_field(std::span<const std::uint8_t> table, std::uint64_t row,
                                                         std::uint64_t stride, std::uint64_t offset);

}  // namespace corvesta::direct_arena
