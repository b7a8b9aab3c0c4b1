// Which current states the builder needs on which support, from the state
// grammar of the transitions alone (states and spins; no colour, couplings
// or momenta). The forward pass finds what can be reached from the sources;
// the demand keeps what a closure of the sectors being built can still use,
// walking back from the closures through the recorded splits.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/parent_pairs.hpp"

namespace corvesta::recurrence {

// A spin no grammar fixes: a parent with it matches any row spin.
inline constexpr std::int32_t kUnconstrainedSpin = std::numeric_limits<std::int32_t>::min();

struct StructuralState {
    std::uint32_t state = 0;
    std::int32_t spin = 0;
    friend auto operator<=>(const StructuralState&, const StructuralState&) = default;
};

// One transition's quantum flow: its two inputs and its result.
struct StructuralTransitionRow {
    std::uint32_t first_state = 0;
    std::int32_t first_spin = 0;
    std::uint32_t second_state = 0;
    std::int32_t second_spin = 0;
    std::uint32_t result_state = 0;
    std::int32_t result_spin = 0;
    friend auto operator<=>(const StructuralTransitionRow&, const StructuralTransitionRow&) = default;
};

struct StructuralSeedCurrent {
    std::vector<std::uint32_t> support;
    std::uint32_t state = 0;
    std::int32_t spin = 0;
    bool composite = false;  // formed from parents: not a seed
};

struct StructuralFeasibility {
    std::uint32_t domain = 0;
    std::map<TransientSupportKey, std::set<StructuralState>> states;
    std::map<TransientSupportKey, std::vector<std::pair<TransientSupportKey, TransientSupportKey>>> decompositions;
    std::uint64_t forward_probe_count = 0;
};

// Whether `row` turns the parent states (left, right), in either order, into its result.
[[nodiscard]] bool structural_row_matches(const StructuralTransitionRow& row, const StructuralState& left,
                                          const StructuralState& right) noexcept;

[[nodiscard]] Result<StructuralFeasibility> build_structural_feasibility(
    std::uint32_t n, std::span<const StructuralTransitionRow> rows, std::span<const StructuralSeedCurrent> currents);

struct StructuralQuantumFlow {
    std::vector<std::uint32_t> input_states;
    std::vector<std::int32_t> input_spins;
};

struct StructuralClosureRow {
    std::vector<std::uint32_t> input_states;
    std::vector<std::uint32_t> quantum_flows;  // indices into the flow table; empty accepts any spins
};

using StructuralDemand = std::map<TransientSupportKey, std::set<StructuralState>>;

// `anchors`: the closure source slot of every physical LC sector, by sector
// id; `group`: the sector ids constructed together, ascending.
[[nodiscard]] Result<StructuralDemand> derive_structural_demand(std::uint32_t n, std::span<const std::uint32_t> anchors,
                                                                std::span<const StructuralClosureRow> closures,
                                                                std::span<const StructuralQuantumFlow> flows,
                                                                std::span<const StructuralTransitionRow> rows,
                                                                const StructuralFeasibility& feasibility,
                                                                std::span<const std::uint32_t> group);

[[nodiscard]] bool structural_demand_contains(const StructuralDemand& demand, const TransientSupportKey& support,
                                              std::uint32_t state, std::int32_t spin);

}  // namespace corvesta::recurrence
