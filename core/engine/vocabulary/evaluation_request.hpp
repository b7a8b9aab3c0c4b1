// One evaluation call's arguments as every entry point of the runtime reads
// them. A front (the Python module, a test, a benchmark) builds the record
// once from its call and hands it down by reference, so the entry points and
// the roads below them agree on one shape instead of repeating six
// parameters each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvesta::engine {

// The flat momenta (point-major, four binary64 components per leg) and their
// point count; the whole-call helicity and colour-component id lists (absent:
// the whole axis); one helicity or colour-component index per point (absent:
// no per-point selection). Every field has its default, so a front names only
// the fields it sets. The momenta and the per-point indices are views of the
// caller's storage, which outlives the call; the id lists belong to the
// record, so a front converts its arguments straight into it and nothing is
// copied on the way down.
struct EvaluationRequest {
    std::span<const double> momenta = {};
    std::uint64_t point_count = 0;
    std::optional<std::vector<std::string>> helicities = std::nullopt;
    std::optional<std::vector<std::string>> color_flows = std::nullopt;
    std::optional<std::span<const std::uint32_t>> helicity_by_point = std::nullopt;
    std::optional<std::span<const std::uint32_t>> color_flow_by_point = std::nullopt;
};

}  // namespace corvesta::engine
