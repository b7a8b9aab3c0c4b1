#include "core/evaluator/aosoa.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"

namespace corvesta::evaluator {

namespace {

std::unexpected<CorvestaError> invalid(std::string m) { return fail(CorvestaError::invalid_argument(m)); }
std::unexpected<CorvestaError> integrity(std::string m) { return fail(CorvestaError::integrity(m)); }

Status require_lanes(std::uint64_t lanes) {
    if (lanes == 0) return invalid("AoSoA lane count must be positive");
    return {};
}

std::uint64_t group_count(std::uint64_t n, std::uint64_t lanes) { return n / lanes + (n % lanes != 0 ? 1 : 0); }

// groups × components × 2 × lanes, or none when it overflows.
std::optional<std::uint64_t> aosoa_length(std::uint64_t groups, std::uint64_t components, std::uint64_t lanes) {
    auto length = checked_mul<std::uint64_t>(groups, components);
    if (length) length = checked_mul<std::uint64_t>(*length, 2);
    if (length) length = checked_mul<std::uint64_t>(*length, lanes);
    return length;
}

Status require_output_block(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components, std::uint64_t lanes) {
    const auto expected = aosoa_length(group_count(n, lanes), components, lanes);
    if (!expected || aosoa.size() != *expected)
        return integrity(fmt::format("AoSoA evaluator output has length {}, expected {}", aosoa.size(),
                                     expected ? *expected : kU64Max));
    return {};
}

// Component k of real point p in the AoSoA block (p < n, k < components).
Complex aosoa_value(std::span<const double> aosoa, std::uint64_t p, std::uint64_t k, std::uint64_t components,
                    std::uint64_t lanes) {
    const std::uint64_t g = p / lanes, l = p % lanes;
    const std::uint64_t base = (g * components + k) * 2 * lanes + l;
    return {aosoa[base], aosoa[base + lanes]};
}

}  // namespace

Result<std::uint64_t> pack_aosoa_parameters(std::span<const Complex> source, std::uint64_t n, std::uint64_t width,
                                            std::uint64_t components, std::uint64_t lanes,
                                            std::optional<std::span<const std::uint64_t>> map, std::vector<double>& aosoa) {
    if (n == 0) return invalid("AoSoA parameter packing requires a non-empty SIMD batch");
    CORVESTA_TRY(require_lanes(lanes));
    const auto expected = checked_mul<std::uint64_t>(n, width);
    if (!expected) return invalid("source parameter length overflows usize");
    if (source.size() != *expected)
        return invalid(fmt::format("source parameter buffer has length {}, expected {}", source.size(), *expected));
    if (map) {
        if (map->size() != components ||
            std::any_of(map->begin(), map->end(), [width](std::uint64_t i) { return i >= width; }))
            return integrity("AoSoA leaf input mapping is inconsistent with source parameters");
    } else if (width != components) {
        return integrity("AoSoA identity leaf input length does not match source parameters");
    }
    const std::uint64_t groups = group_count(n, lanes);
    const auto length = aosoa_length(groups, components, lanes);
    if (!length) return invalid("parameter AoSoA buffer length overflows usize");
    CORVESTA_TRY(resize_buffer(aosoa, *length, "parameter AoSoA buffer"));
    for (std::uint64_t g = 0; g < groups; ++g) {
        for (std::uint64_t k = 0; k < components; ++k) {
            const std::uint64_t column = map ? (*map)[k] : k;
            double* block = aosoa.data() + (g * components + k) * 2 * lanes;
            for (std::uint64_t l = 0; l < lanes; ++l) {
                // The padding lanes of the last group repeat the last point.
                const std::uint64_t p = std::min(g * lanes + l, n - 1);
                const Complex z = source[p * width + column];
                block[l] = z.real();
                block[lanes + l] = z.imag();
            }
        }
    }
    return groups;
}

Status unpack_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components, std::uint64_t lanes,
                            std::uint64_t row_width, std::uint64_t column, std::span<Complex> output) {
    const auto expected = checked_mul<std::uint64_t>(n, row_width);
    if (!expected) return invalid("amplitude output length overflows usize");
    CORVESTA_TRY(require_lanes(lanes));
    if (output.size() != *expected)
        return invalid(fmt::format("amplitude output has length {}, expected {}", output.size(), *expected));
    const auto end = checked_add<std::uint64_t>(column, components);
    if (!end) return invalid("amplitude output range overflows usize");
    if (*end > row_width) return integrity("AoSoA evaluator output range exceeds the amplitude row");
    CORVESTA_TRY(require_output_block(aosoa, n, components, lanes));
    for (std::uint64_t p = 0; p < n; ++p)
        for (std::uint64_t k = 0; k < components; ++k)
            output[p * row_width + column + k] = aosoa_value(aosoa, p, k, components, lanes);
    return {};
}

Status scatter_aosoa_outputs(std::span<const double> aosoa, std::uint64_t n, std::uint64_t components, std::uint64_t lanes,
                             std::uint64_t width, std::span<Complex> state, std::span<const IndexPair> pairs,
                             std::span<const PairRun> runs) {
    const auto expected = checked_mul<std::uint64_t>(n, width);
    if (!expected) return invalid("stage state length overflows usize");
    CORVESTA_TRY(require_lanes(lanes));
    if (state.size() != *expected)
        return invalid(fmt::format("stage state has length {}, expected {}", state.size(), *expected));
    CORVESTA_TRY(require_output_block(aosoa, n, components, lanes));
    // The maps were checked against the chunk and the state when the stage
    // was built; they are checked again before the first write.
    for (const PairRun& r : runs)
        if (r.first > components || r.length > components - r.first || r.second > width || r.length > width - r.second)
            return fail(buffer_index_error("AoSoA output run"));
    if (runs.empty())
        for (const auto& [o, s] : pairs)
            if (o >= components || s >= width) return fail(buffer_index_error("AoSoA output component"));
    for (std::uint64_t p = 0; p < n; ++p) {
        if (!runs.empty()) {
            for (const PairRun& r : runs)
                for (std::uint64_t i = 0; i < r.length; ++i)
                    state[p * width + r.second + i] = aosoa_value(aosoa, p, r.first + i, components, lanes);
        } else {
            for (const auto& [o, s] : pairs) state[p * width + s] = aosoa_value(aosoa, p, o, components, lanes);
        }
    }
    return {};
}

}  // namespace corvesta::evaluator
