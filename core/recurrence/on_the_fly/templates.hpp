// The process-wide part of on-the-fly query construction, built once when
// the process is prepared and shared read-only by every query: the
// recursion builder's prepared catalogue (binary transitions with their
// colour witnesses, contact orbits and factors, closures, propagators,
// word-reversal proofs), the prepared source contract of every seed state,
// the external-fermion ordering of the seed's slots and the selector shape
// by which canonical queries are recognised.
//
// The transitions and closures are the builder's own records
// (`read_construction_catalog`): a query-local recursion and a built
// recursion are made from one preparation, so equal queries give equal
// currents, factors and messages on both roads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/construct/fermion_ordering.hpp"
#include "core/recurrence/on_the_fly/compact_indices.hpp"
#include "core/recurrence/on_the_fly/executor_contracts.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// What a source current of a seed state needs of its templates.
struct CompactSourceContract {
    std::uint32_t source_template_id = 0;
    std::uint32_t current_state_template_id = 0;
    std::int32_t color_representation = kColorSinglet;  // of the source's canonical state
    LcSourceSeed seed;
    Sha256Digest seed_proof{};

    friend bool operator==(const CompactSourceContract& a, const CompactSourceContract& b) {
        const auto seed = [](const LcSourceSeed& s) {
            return std::tuple(s.operation, s.output_shape_kind, s.component_kind, s.component_role);
        };
        return a.source_template_id == b.source_template_id &&
               a.current_state_template_id == b.current_state_template_id &&
               a.color_representation == b.color_representation && seed(a.seed) == seed(b.seed) &&
               a.seed_proof == b.seed_proof;
    }
};

struct OnTheFlyCompactTemplates {
    recurrence::construct_detail::ConstructionCatalog catalog;
    std::vector<std::uint32_t> component_counts;  // per current-state template
    std::uint32_t parameter_count = 0;
    std::vector<recurrence::FermionOrderingState> ordering_states;
    recurrence::FermionOrderingSourceFlags ordering_flags;  // per seed source slot
    // (source template ID, current-state template ID) -> contract
    std::map<std::pair<std::uint32_t, std::uint32_t>, CompactSourceContract> sources;
    // The executor contract of every template a trace row can name.
    OnTheFlyExecutorContracts executors;
    std::vector<ContactOrbitTransitionEntry> contact_orbit_transitions;  // by transition ID
    std::optional<std::uint32_t> cyclic_anchor_slot;
};

struct OnTheFlyGrammar {
    // 1 when a canonical query is a single trace over adjoint sources,
    // certified at `reference_anchor_slot`; 0 otherwise.
    std::uint32_t selector_shape_mode = 0;
    std::uint32_t reference_anchor_slot = 0;
    OnTheFlyCompactTemplates templates;
};

// Every seed state is checked against the loaded catalogue (Integrity
// "on-the-fly recurrence: compact source template is absent", "... compact
// current-state template is absent", "... compact source-state contract is
// stale", "... compact source-state semantic evidence differs from the
// template catalog", "... equal compact source identities have different
// prepared contracts"). `resolved` is `catalog` resolved by the seed
// identity check.
[[nodiscard]] Result<OnTheFlyCompactTemplates> build_on_the_fly_compact_templates(
    const recurrence::RecurrenceTemplateCatalog& catalog, const CompactProcessSeed& seed,
    recurrence::construct_detail::ConstructionCatalog resolved);

// Which source slots take part in the external-fermion ordering: the
// colour-singlet fermions (open-line fermions are paired instead). The
// anchors must sit at their slots; a bosonic source cannot hold an open-line
// role and an adjoint fermion has no ordering. Errors carry the
// "on-the-fly recurrence: " prefix: InvalidArgument "fermion-ordering source
// slot exceeds u32", "external-fermion ordering does not support adjoint
// fermion sources"; Integrity "fermion-ordering source anchor disagrees with
// its slot", "fermion-ordering endpoint role belongs to a bosonic source".
[[nodiscard]] Result<recurrence::FermionOrderingSourceFlags> order_external_fermion_slots(
    std::span<const SourceAnchor> anchors);

// One eligible quantum flow of a closure whose binding coupling the caller
// has resolved: its two input states and spins and whether its exact
// coupling is the binding coupling. InvalidArgument "on-the-fly recurrence:
// closure quantum flow is absent" (id outside the table), "... closure
// quantum flow must be binary"; lookups under the labels "closure quantum
// states", "closure quantum spins" and "closure quantum coupling".
[[nodiscard]] Result<recurrence::construct_detail::ClosureBinding> prepare_on_the_fly_closure_quantum_flow(
    const recurrence::RecurrenceTemplateInput& input, const recurrence::TemplateCatalogues& shared,
    std::uint32_t quantum_flow, const ExactComplexRational& binding_coupling, std::uint8_t output_factor_source);

// The process's grammar, once per runtime: the seed's identity against the
// catalogue first (its refusals pass through), then the compact templates.
[[nodiscard]] Result<OnTheFlyGrammar> prepare_on_the_fly_grammar(const recurrence::RecurrenceTemplateCatalog& catalog,
                                                                 const CompactProcessSeed& seed);

}  // namespace corvesta::on_the_fly
