// The relabelled momenta of a topology replay: a representative colour
// ordering's amplitude for another ordering (or LC sector) is the
// representative evaluated with some external legs exchanged.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/vocabulary/momentum.hpp"
#include "core/foundations/error.hpp"

namespace corvesta::engine {

// (label, leg) pairs, zero-based: position `label` of a relabelled point
// holds the input point's leg `leg`; positions no pair names keep their own.
using LabelPairs = std::span<const std::pair<std::uint64_t, std::uint64_t>>;

// Every point of `batch` relabelled into `out` (points × legs × 4, flat and
// point-major; crossing applied as the batch yields its legs). The pairs
// always read the batch, never the partly rewritten row, so (0, 1) with
// (1, 0) swaps two legs.
[[nodiscard]] Status replay_lc_topology_momenta(const MomentumBatch& batch, std::uint64_t legs, LabelPairs pairs,
                                                std::vector<double>& out);

}  // namespace corvesta::engine
