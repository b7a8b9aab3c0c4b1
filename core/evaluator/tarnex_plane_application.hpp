// JIT plane applications: programs of the expression JIT stored as
// application images (storage version 3) that map complex inputs to complex
// outputs point by point over split-complex planes.
//
// Loading trusts nothing of the image: the header is checked, the JIT's
// reader bounds every count and checks every index and label of the stored
// program before any code is built, trailing bytes are refused, and the
// stored configuration must be the one canonical plane configuration with
// the caller's plane counts.  Only then are the native kernels built.
//
// The eager lane accepts an image only through its plane-table descriptor,
// a 64-byte record ("QELETD01") that binds the kernel's widths, its row
// strides and the SHA-256 of the whole image; the generator stores it as
// its own payload beside the image.
#pragma once

#include <array>
#include <exception>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/eager_runtime/direct_invocation_arena.hpp"
#include "core/foundations/error.hpp"
#include "jit/compiler/native_host.hpp"
#include "jit/compiler/native_kernel.hpp"
#include "jit/compiler/program.hpp"

namespace corvesta::evaluator {

// simd, cse, fastmath, complex, symbolica, compact, parallel_mul,
// direct_arena and direct_arena_identity_output; the level goes in bits
// 8-11 and compression is bit 13.
inline constexpr std::uint32_t kCanonicalPlaneOptions = 0xE0106D;
inline constexpr std::uint8_t kMaxPlaneOptimizationLevel = 3;
inline constexpr std::string_view kEagerPlaneTableDescriptorMagic = "QELETD01";
inline constexpr std::size_t kEagerPlaneTableDescriptorSize = 64;

struct PlaneApplicationLayout {
    std::uint64_t input_complex_count = 0;
    std::uint64_t output_complex_count = 0;
    bool complex = true;
};

// At least 16 bytes, the application magic, storage version 3.
[[nodiscard]] Status check_plane_application_storage_header(std::string_view description,
                                                            std::span<const std::uint8_t> bytes);
// The canonical option word (only the level and the compress bit free), a
// native compiler type, the layout's plane counts as states and
// observables, no parameters and no derivatives.  Returns the level.
[[nodiscard]] Result<std::uint8_t> check_plane_application_configuration(std::string_view description,
                                                                         const jit::Application& app,
                                                                         const PlaneApplicationLayout& layout);
// 1 without a SIMD kernel, 2 or 4 with one.
[[nodiscard]] Status check_plane_application_lane_width(std::string_view description, bool has_simd,
                                                        std::uint64_t lanes);

// A scalar point that failed: its index and the status its kernel returned.
struct PlanePointFailure {
    std::uint64_t point = 0;
    std::uint64_t status = 0;
};

// A loaded plane application: the scalar kernel and, where the host has a
// vector form, the SIMD kernel, both over the plane table
// (inputs re/im, then outputs re/im).
class TarnexPlaneApplication final : public eager_runtime::EagerPlaneKernel {
public:
    [[nodiscard]] const std::string& description() const noexcept { return description_; }
    [[nodiscard]] std::uint64_t input_complex_count() const noexcept { return layout_.input_complex_count; }
    [[nodiscard]] std::uint64_t output_complex_count() const noexcept { return layout_.output_complex_count; }
    [[nodiscard]] bool complex() const noexcept { return layout_.complex; }
    [[nodiscard]] std::uint64_t lane_count() const noexcept { return rows_.simd() ? rows_.simd()->lanes() : 1; }
    [[nodiscard]] bool has_simd() const noexcept { return rows_.simd().has_value(); }
    [[nodiscard]] bool compression() const noexcept { return compression_; }
    [[nodiscard]] std::uint8_t optimization_level() const noexcept { return optimization_level_; }

    [[nodiscard]] std::uint64_t plane_count() const noexcept override;
    // Points 0 .. points: SIMD groups where there is a SIMD kernel and
    // `simd` allows it (a group whose status is non-zero is redone point by
    // point), the scalar kernel for the rest.  The first scalar point that
    // fails stops the loop; the points before it keep their results.
    [[nodiscard]] Result<std::optional<PlanePointFailure>> run_points(const eager_runtime::EagerPlaneDescriptor* table,
                                                                      std::uint64_t points, bool simd = true) const;
    // run_points, with a failing point as Evaluation "TarnEx plane
    // application {} returned status {} from its scalar kernel at point index {}".
    [[nodiscard]] Status run_points_checked(const eager_runtime::EagerPlaneDescriptor* table, std::uint64_t points,
                                            bool simd) const;
    [[nodiscard]] Status run_planes(const eager_runtime::EagerPlaneDescriptor* table,
                                    std::uint32_t points) const override;
    // The kernels' entries, which run_planes calls, and its failure text.
    [[nodiscard]] eager_runtime::EagerPlaneEntries plane_entries() const noexcept override;
    [[nodiscard]] Status plane_point_failure(std::uint64_t point, std::uint64_t status) const override;

private:
    // The Evaluation failure of a scalar point (see run_points_checked).
    [[nodiscard, gnu::cold]] Status point_failure(const PlanePointFailure& failure) const;
    friend Result<std::shared_ptr<const TarnexPlaneApplication>> load_storage_v3_plane_application(
        std::span<const std::uint8_t>, std::string_view, const PlaneApplicationLayout&, std::optional<jit::FormChoice>);
    std::string description_;
    PlaneApplicationLayout layout_;
    jit::NativeRows rows_;
    // The tile entries of the two kernels, where their forms have one, and
    // the eight-lane tile entry beside a four-lane vector form where the
    // processor runs it: the same arithmetic on twice the points per
    // instruction, which halves the loads, stores and address work a point
    // costs.
    std::optional<jit::NativeKernel> scalar_tile_, simd_tile_, wide_tile_;
    // Their accumulating forms (jit::EntryMode::TileAccumulate), which add
    // the outputs into the columns a row's one unit-factor attachment names,
    // in place of the run into scratch and the scatter after it.
    std::optional<jit::NativeKernel> scalar_add_tile_, simd_add_tile_, wide_add_tile_;
    bool compression_ = false;
    std::uint8_t optimization_level_ = 0;
};

// Compatibility "TarnEx panicked while trying to {action}: {text}": what a
// failure thrown out of the JIT (an allocation, a broken invariant) becomes
// at the guarded calls, so that nothing unwinds past the loaders.
[[nodiscard]] CorvestaError plane_application_panic_error(std::string_view action, const std::exception_ptr& thrown);

// The vector kernel of a checked plane application in `form` (none without
// one, or where it cannot be built), with anything thrown inside the JIT
// caught: Compatibility "TarnEx panicked while trying to prepare SIMD for
// plane application {description}: {text}".
[[nodiscard]] Result<std::optional<jit::NativeKernel>> prepare_plane_application_simd_guarded(
    std::string_view description, const jit::Application& app, std::optional<jit::NativeForm> form);

// Header, read (whole image, nothing after it), configuration, kernels
// (built under a guard), lane width.  `forms` overrides the x86-64 forms the host would get (a
// SIMD form the plane ABI does not allow is still refused).
[[nodiscard]] Result<std::shared_ptr<const TarnexPlaneApplication>> load_storage_v3_plane_application(
    std::span<const std::uint8_t> bytes, std::string_view description, const PlaneApplicationLayout& layout,
    std::optional<jit::FormChoice> forms = std::nullopt);

// The x86-64 forms that run a plane application at `lanes` points per call
// (1: the scalar kernel alone; 4: with the four-lane AVX kernel), or
// Compatibility when this host has no such form.
[[nodiscard]] Result<jit::FormChoice> plane_forms_for_lane_width(std::uint64_t lanes);
// The widths `plane_forms_for_lane_width` accepts on this host.
[[nodiscard]] std::vector<std::uint64_t> host_plane_lane_widths();

// A Symbolica instruction listing compiled with the canonical plane
// configuration into the bytes of a storage-v3 image, proven loadable.
[[nodiscard]] Result<std::vector<std::uint8_t>> translate_symbolica_plane_application(
    std::string_view program, std::uint64_t input_complex_count, std::uint64_t output_complex_count,
    std::uint8_t optimization_level, bool compress);

// The widths and strides a descriptor carries, once checked.
struct EagerPlaneTableDescriptor {
    std::uint32_t input_width = 0;
    std::uint32_t output_width = 0;
    std::uint32_t invocation_row_stride = 0;
    std::uint32_t attachment_row_stride = 0;
};

// Loads the image as the eager loader will and returns its 64-byte
// descriptor.
[[nodiscard]] Result<std::array<std::uint8_t, kEagerPlaneTableDescriptorSize>> build_eager_plane_table_descriptor(
    std::span<const std::uint8_t> image, std::uint32_t input_width, std::uint32_t output_width, std::string_view label);

// Size, magic, version, header size; canonical strides of the widths; the
// SHA-256 of `image` equal to the descriptor's digest.
[[nodiscard]] Result<EagerPlaneTableDescriptor> check_eager_plane_table_descriptor(
    std::span<const std::uint8_t> descriptor, std::span<const std::uint8_t> image, std::string_view label);

}  // namespace corvesta::evaluator
