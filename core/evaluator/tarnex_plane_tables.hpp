// Plane tables of JIT plane applications built by a caller for one call: the
// raw table of (first value, length) entries, inputs re/im then outputs
// re/im, is proven once (count, one common length, address ranges that do
// not wrap, outputs mutually disjoint, an input either disjoint from every
// output or exactly one of them) and then run over its first points.
//
//     auto table = CORVESTA_TRY(validate_tarnex_raw_plane_table(*app, entries));
//     CORVESTA_TRY(execute_tarnex_plane_table(*app, table, points));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/evaluator/tarnex_plane_application.hpp"

namespace corvesta::evaluator {

using TarnexRawPlane = eager_runtime::EagerPlaneDescriptor;

struct TarnexRawPlaneTable {
    std::vector<TarnexRawPlane> entries;
    std::uint64_t plane_len = 0;        // the point capacity
    std::uint64_t input_entries = 0;
    std::uint64_t output_entries = 0;
    // False when an input plane is exactly an output plane: the kernel then
    // runs point by point, each point reading its inputs before writing.
    bool simd_allowed = true;
};

// The physical planes of `count` values (twice the count when complex);
// InvalidArgument "TarnEx {what} plane count overflows usize".
[[nodiscard]] Result<std::uint64_t> tarnex_plane_count(std::uint64_t count, bool complex, std::string_view what);

[[nodiscard]] Result<TarnexRawPlaneTable> validate_tarnex_raw_plane_table(const TarnexPlaneApplication& app,
                                                                          std::span<const TarnexRawPlane> entries);

// Points 0 .. points of a table validated for `app`.
[[nodiscard]] Status execute_tarnex_plane_table(const TarnexPlaneApplication& app, const TarnexRawPlaneTable& table,
                                                std::uint64_t points);

// component × stride + point inside a plane of `plane_len` values split into
// components of `stride` values; `label` names the plane in messages.
[[nodiscard]] Result<std::uint64_t> direct_plane_component_offset(std::uint64_t plane_len, std::uint32_t stride,
                                                                  std::uint32_t component, std::uint32_t point,
                                                                  std::string_view label);

}  // namespace corvesta::evaluator
