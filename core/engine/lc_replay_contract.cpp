#include "core/engine/lc_replay_contract.hpp"

namespace corvesta::engine {

physics::LcReplaySectorRoute lc_replay_sector_route(const LcTopologyReplayEntry& entry) noexcept {
    return physics::LcReplaySectorRoute{
        std::complex<double>(entry.factor_re, entry.factor_im),
        entry.sector_id,
        entry.materialized_sector_id,
        entry.weight,
        entry.sign,
        entry.residual,
    };
}

void install_lc_topology_replay_contract(NativeRuntime& runtime, const LcTopologyReplayContract& contract, bool enabled) {
    LcTopologyReplayState state;
    state.enabled = enabled;
    state.contract_label_permutations = contract.label_permutations;
    state.public_label_mappings = contract.label_permutations;
    state.sector_routes.reserve(contract.replay_entries.size());
    for (const auto& entries : contract.replay_entries) {
        std::vector<physics::LcReplaySectorRoute> routes;
        routes.reserve(entries.size());
        for (const LcTopologyReplayEntry& e : entries) routes.push_back(lc_replay_sector_route(e));
        state.sector_routes.push_back(std::move(routes));
    }
    state.materialized_sector_ids = contract.materialized_sectors;
    runtime.lc_topology_replay = std::move(state);
    runtime.clear_physics_caches();
}

}  // namespace corvesta::engine
