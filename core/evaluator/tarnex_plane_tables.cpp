/*
 * Checks a caller's raw plane pointers against an application's shape, and runs the application
 * over the resulting table. Inputs come first in the entry list and outputs after them, a layout
 * that both the overlap checks and the execution depend on. The validator also decides whether
 * SIMD is allowed, and execution passes that decision on. The table holds pointers and not the
 * values, so the planes must stay alive and in place until execution is done. A separate helper
 * turns a component and a point into an offset within a plane.
 */
#include "core/evaluator/tarnex_plane_tables.hpp"

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::evaluator {

namespace {

// A half-open address range kept as integers, so planes from unrelated allocations can be ordered.
// The default is empty.
struct ByteRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Touching ranges do not intersect: 0..16 and 16..32 are apart, 0..16 and 8..24 overlap.
bool intersects(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

// The largest count whose byte size fits 64 bits: times 8 it gives 2^64 - 8, while one value more
// would wrap to 0.
constexpr std::uint64_t kMaxPlaneValues = (std::uint64_t{1} << 61) - 1;

}  // namespace

Result<std::uint64_t> tarnex_plane_count(std::uint64_t count, bool complex, std::string_view what) {
    if (!complex) return count;
    const auto planes = checked_mul<std::uint64_t>(count, 2);
    if (!planes) return fail_invalid_argument(fmt::format("TarnEx {} plane count overflows usize", what));
    return *planes;
}

Result<TarnexRawPlaneTable> validate_tarnex_raw_plane_table(const TarnexPlaneApplication& app,
                                                            std::span<const TarnexRawPlane> entries) {
    const std::uint64_t inputs = CORVESTA_TRY(tarnex_plane_count(app.input_complex_count(), app.complex(), "input"));
    const std::uint64_t outputs = CORVESTA_TRY(tarnex_plane_count(app.output_complex_count(), app.complex(), "output"));
    const auto expected = checked_add<std::uint64_t>(inputs, outputs);
    if (!expected) return fail_invalid_argument("TarnEx plane count overflows usize");
    if (entries.size() != *expected)
        return fail_invalid_argument(
            fmt::format("TarnEx raw plane table has {} planes, expected {}", entries.size(), *expected));
    // The first plane sets the length the others must match; a table without entries gets 0.
    const std::uint64_t plane_len = entries.empty() ? 0 : entries.front().len;
    std::vector<ByteRange> ranges(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TarnexRawPlane& e = entries[i];
        if (e.len != plane_len)
            return fail_invalid_argument(
                fmt::format("TarnEx raw plane {} has length {}, expected {}", i, e.len, plane_len));
        // An empty plane may have a null base, and its range stays at the default.
        if (e.len == 0) continue;
        // The kernels dereference every non-empty plane: a null or
        // misaligned start is refused here as the binders refuse it.
        if (e.base == nullptr) return fail_invalid_argument("a non-empty TarnEx plane has a null data pointer");
        if (reinterpret_cast<std::uintptr_t>(e.base) % alignof(double) != 0)
            return fail_invalid_argument("a TarnEx plane data pointer is not aligned for f64");
        if (e.len > kMaxPlaneValues) return fail_invalid_argument("TarnEx plane byte length overflows usize");
        const auto start = reinterpret_cast<std::uintptr_t>(e.base);
        // The multiplication cannot wrap because of the length limit just above; the addition
        // still can, for a plane near the top of the address space.
        const auto end = checked_add<std::uintptr_t>(start, e.len * 8);
        if (!end) return fail_invalid_argument("TarnEx plane address range overflows usize");
        ranges[i] = {start, *end};
    }
    const auto present = [&](std::size_t i) { return entries[i].len != 0; };
    // Starts at the first output and visits each pair once. Even an exact match is refused here,
    // unlike between input and output. Inputs are not compared with each other, so they may
    // overlap.
    for (std::size_t a = inputs; a < entries.size(); ++a)
        for (std::size_t b = a + 1; b < entries.size(); ++b)
            if (present(a) && present(b) && intersects(ranges[a], ranges[b]))
                return fail_invalid_argument("TarnEx output planes overlap; output planes must be mutually disjoint");
    bool simd_allowed = true;
    for (std::size_t i = 0; i < inputs; ++i)
        for (std::size_t o = inputs; o < entries.size(); ++o) {
            if (!present(i) || !present(o) || !intersects(ranges[i], ranges[o])) continue;
            // With an input at 0..32, an output at 0..32 is accepted and one at 8..40 is refused:
            // there, writing one point would change the input of a later point.
            if (ranges[i] != ranges[o])
                return fail_invalid_argument(
                    "a TarnEx input/output plane pair partially overlaps; only disjoint planes or exact "
                    "aliases are supported");
            // One exact alias turns SIMD off for the whole table.
            simd_allowed = false;
        }
    return TarnexRawPlaneTable{{entries.begin(), entries.end()}, plane_len, inputs, outputs, simd_allowed};
}

Status execute_tarnex_plane_table(const TarnexPlaneApplication& app, const TarnexRawPlaneTable& table,
                                  std::uint64_t points) {
    const std::uint64_t inputs = CORVESTA_TRY(tarnex_plane_count(app.input_complex_count(), app.complex(), "input"));
    const std::uint64_t outputs = CORVESTA_TRY(tarnex_plane_count(app.output_complex_count(), app.complex(), "output"));
    // A table is only ever built by the validator, but it is a plain record:
    // its entries must still be the planes its counts claim.
    if (table.input_entries != inputs || table.output_entries != outputs || table.entries.size() != inputs + outputs)
        return fail_invalid_argument(
            fmt::format("TarnEx plane table shape ({}, {}) does not match kernel shape ({}, {})", table.input_entries,
                        table.output_entries, inputs, outputs));
    // Fewer points than the planes hold is fine; the run then covers the first ones.
    if (points > table.plane_len)
        return fail_invalid_argument(
            fmt::format("TarnEx plane execution range {}..{} exceeds point capacity {}", 0, points, table.plane_len));
    // A table of empty planes gets no further than this, as its capacity of 0 admits only zero
    // points.
    if (points == 0) return {};
    return app.run_points_checked(table.entries.data(), points, table.simd_allowed);
}

Result<std::uint64_t> direct_plane_component_offset(std::uint64_t plane_len, std::uint32_t stride,
                                                    std::uint32_t component, std::uint32_t point,
                                                    std::string_view label) {
    // Also refuses a stride of 0, since no point is below it, so the division that follows has a
    // nonzero divisor.
    if (point >= stride)
        return fail_invalid_argument(fmt::format("direct {} point {} exceeds stride {}", label, point, stride));
    // Rounds down: 10 values at stride 4 make 2 components, and the last 2 values cannot be
    // addressed.
    const std::uint64_t components = plane_len / stride;
    if (!fits_u32(components)) return fail_invalid_argument("direct plane component count exceeds u32");
    if (component >= components)
        return fail_invalid_argument(fmt::format("direct {} component {} is out of bounds", label, component));
    // Widened before multiplying so the product is not cut to 32 bits. Component 1, stride 4,
    // point 3 gives 7.
    return std::uint64_t{component} * stride + point;
}

}  // namespace corvesta::evaluator
