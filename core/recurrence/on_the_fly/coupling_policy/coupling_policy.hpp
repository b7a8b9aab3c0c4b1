// The process-wide coupling policy of an on-the-fly process: one optional
// cap per model coupling order, derived once per process preparation and
// handed read-only to every query-local construction.
//
// Under the explicit policy the caps are the seed's own limits. Under the
// minimal policy a global sweep, independent of any query, enumerates every
// current shape the prepared transitions build from all source states at
// once, keeps per shape the Pareto-minimal coupling-order vectors, closes
// complete amplitudes and keeps, among the Pareto-minimal amplitude vectors,
// those of the lowest hierarchy-weighted degree; each cap is the largest
// order any of those reaches.
//
// The sweep reads the process's prepared grammar through
// `GlobalCouplingGrammar`: the prepared source contracts, transitions and
// closures as plain records, and the colour, flavour and pairing-lineage
// operations of the query construction as services, so that the sweep and
// the query-local construction share one implementation of each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/on_the_fly/resolved_coupling_policy.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly {

// An LC colour state as the sweep compares it: the shape identifier that
// witnesses are matched against and the state's identity (equal states,
// equal ids) as the colour services give them.
struct GlobalColorState {
    std::uint32_t shape = 0;
    std::uint64_t state = 0;
    friend auto operator<=>(const GlobalColorState&, const GlobalColorState&) = default;
};

// Completed (fundamental, antifundamental) slot pairs and an optional open
// endpoint slot.
struct GlobalPairingLineage {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::optional<std::uint32_t> open_endpoint;
    friend auto operator<=>(const GlobalPairingLineage&, const GlobalPairingLineage&) = default;
};

struct GlobalTopologyKey {
    std::vector<std::uint32_t> support;
    std::uint32_t current_state_template_id = 0;
    std::int32_t spin_state = 0;
    std::vector<std::int32_t> flavour_flow;
    std::uint32_t quantum_number_flow_id = 0;
    GlobalColorState color;
    GlobalPairingLineage pairing_lineage;
    friend auto operator<=>(const GlobalTopologyKey&, const GlobalTopologyKey&) = default;
};

struct GlobalColorWitnessShape {
    std::uint32_t left_shape = 0, right_shape = 0;
};

struct GlobalTransition {
    std::uint32_t left_state = 0, right_state = 0;
    std::int32_t left_spin = 0, right_spin = 0;
    std::uint32_t result_state = 0;
    std::int32_t result_spin = 0;
    std::uint32_t result_quantum_number_flow_id = 0;
    std::vector<std::uint32_t> coupling_orders;  // one per model order
    std::vector<GlobalColorWitnessShape> witnesses;
    bool has_contact_orbit = false;
};

struct GlobalClosureBinding {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> input_states;
    std::optional<std::pair<std::int32_t, std::int32_t>> input_spins;
};

struct GlobalClosure {
    std::uint32_t left_state = 0, right_state = 0;
    std::vector<GlobalClosureBinding> bindings;
    std::vector<std::uint32_t> coupling_orders;
    std::vector<GlobalColorWitnessShape> witnesses;
};

struct GlobalCurrentStateTemplate {
    std::uint8_t statistics = 0;  // 0 boson, 1 fermion
    std::int32_t color_representation = kColorSinglet;
};

// Parent currents as the services see them: the key's support, colour and
// lineage, and its flavour flow.
using GlobalParent = GlobalTopologyKey;

class GlobalCouplingServices {
public:
    virtual ~GlobalCouplingServices() = default;
    // The colour state of a source state at its slot; none when the grammar
    // has no prepared source contract for it.
    [[nodiscard]] virtual Result<std::optional<GlobalColorState>> source_color(const SourceState& state,
                                                                               std::uint32_t slot) const = 0;
    // Contact-orbit certificate check and parent assignment: applies or not.
    [[nodiscard]] virtual Result<bool> contact_orbit_applies(const GlobalTransition& t, std::size_t transition,
                                                             const GlobalParent& first,
                                                             const GlobalParent& second) const = 0;
    // The output factor of a transition or closure binding, resolved only for
    // its refusals.
    [[nodiscard]] virtual Status check_transition_output_factor(std::size_t transition) const = 0;
    [[nodiscard]] virtual Status check_closure_output_factor(std::size_t closure, std::size_t binding) const = 0;
    [[nodiscard]] virtual Result<std::vector<GlobalPairingLineage>> pairing_lineage_product(
        const GlobalPairingLineage& first, const GlobalPairingLineage& second, bool keep_open) const = 0;
    [[nodiscard]] virtual Result<bool> is_complete_pairing_lineage(const GlobalPairingLineage& lineage) const = 0;
    [[nodiscard]] virtual std::vector<std::int32_t> apply_flavour_flow_operation(
        std::size_t transition, std::span<const std::int32_t> first, std::span<const std::int32_t> second) const = 0;
    // The result colour of a transition witness; none when it yields no shape.
    [[nodiscard]] virtual Result<std::optional<GlobalColorState>> result_color_shape(
        std::size_t transition, std::size_t witness, const GlobalColorState& first,
        const GlobalColorState& second) const = 0;
    // Whether the closed components of a closure witness form a physical
    // colour shape of the seed, and the source slot at which it closes.
    [[nodiscard]] virtual Result<std::optional<std::uint32_t>> closing_slot(std::size_t closure, std::size_t witness,
                                                                            const GlobalColorState& first,
                                                                            const GlobalColorState& second) const = 0;
};

struct GlobalCouplingGrammar {
    std::span<const GlobalCurrentStateTemplate> current_states;
    std::span<const GlobalTransition> transitions;
    std::span<const GlobalClosure> closures;
    const GlobalCouplingServices* services = nullptr;
};

// Drops `vector` when an entry of the same length dominates it (is
// componentwise <= it); otherwise removes the entries it dominates, adds it
// and keeps the frontier in ascending lexicographic order.
[[nodiscard]] Status insert_minimal_coupling_order(std::vector<std::vector<std::uint32_t>>& frontier,
                                                   std::vector<std::uint32_t> vector);

// The candidate sum is the builder's: one addition for every caller.
using recurrence::add_coupling_order_vectors;

// Sum over model orders of weight x order in u64.
[[nodiscard]] Result<std::uint64_t> hierarchy_weighted_degree(std::span<const std::uint32_t> vector,
                                                              std::span<const std::uint32_t> hierarchies);

// Coupling powers are signed where they are read; a negative one is refused
// where a u32 vector or cap is formed: InvalidArgument "coupling order {} is
// negative".
[[nodiscard]] Result<std::vector<std::uint32_t>> dense_coupling_order_vector(std::span<const std::int32_t> powers);
[[nodiscard]] Result<std::optional<std::uint32_t>> coupling_order_cap(std::optional<std::int32_t> power);

[[nodiscard]] Result<OnTheFlyResolvedCouplingPolicyV1> resolve_global_coupling_policy(
    const CompactProcessSeed& seed, const GlobalCouplingGrammar& grammar);

}  // namespace corvesta::on_the_fly
