// The executor contracts of an on-the-fly process: for every source,
// transition, propagator and closure template a query-local trace can name,
// the IDs stored in its catalogue row and in the row of its evaluator
// binding, with the two rows' semantic digests. Read once from the template
// catalogue when the process is prepared; every executor row of a trace
// carries the operation key built from one of them, which names the
// prepared executor that runs the row.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

// The roles of the recurrence input, one enumeration for the builder and the lane.
using corvesta::DirectExecutorRole;

// The contract of one source, transition or closure template.
struct CompactExecutorTemplate {
    std::uint32_t template_id = 0;           // the ID stored in the template's row
    std::uint32_t evaluator_binding_id = 0;  // the ID stored in its evaluator binding's row
    Sha256Digest semantic_digest{};
    Sha256Digest evaluator_digest{};
    friend bool operator==(const CompactExecutorTemplate&, const CompactExecutorTemplate&) = default;
};

struct CompactPropagatorTemplate {
    std::uint32_t propagator_id = 0;
    std::uint32_t evaluator_binding_id = 0;
    Sha256Digest semantic_digest{};
    Sha256Digest evaluator_digest{};
    friend bool operator==(const CompactPropagatorTemplate&, const CompactPropagatorTemplate&) = default;
};

struct OperationKey {
    Sha256Digest template_catalog_digest{};  // the seed's direct-template catalogue digest
    std::uint32_t executor_template_id = 0;
    Sha256Digest template_semantic_digest{};
    std::uint32_t evaluator_binding_id = 0;
    Sha256Digest binding_semantic_digest{};
    DirectExecutorRole role = DirectExecutorRole::Source;
    std::uint8_t binding_role = 0;  // equal to role
    friend bool operator==(const OperationKey&, const OperationKey&) = default;
};

struct OnTheFlyExecutorContracts {
    std::map<std::pair<std::uint32_t, std::uint32_t>, CompactExecutorTemplate> sources;  // (source ID, state)
    std::map<std::uint32_t, CompactExecutorTemplate> transitions;                       // by transition ID
    std::map<std::uint32_t, CompactPropagatorTemplate> propagators;                     // by propagator template ID
    std::map<std::uint32_t, CompactExecutorTemplate> closures;                          // by closure ID
    // Per closure ID: the coefficient of each parent component in the
    // closure's contraction (its row's component coefficients).
    std::map<std::uint32_t, std::vector<ExactComplexRational>> closure_coefficients;
};

// The propagator of every current state that applies one, in ascending
// state order. Integrity "on-the-fly recurrence: propagator executor
// template is absent", "... propagator executor binding is absent", "...
// equal propagator identities have different prepared contracts";
// InvalidArgument "{label} digest {} is absent" for the labels "propagator
// semantic" and "propagator evaluator semantic".
[[nodiscard]] Result<std::map<std::uint32_t, CompactPropagatorTemplate>> build_compact_propagator_templates(
    const recurrence::RecurrenceTemplateInput& input, std::span<const Sha256Digest> digests,
    const std::map<std::uint32_t, std::pair<std::uint32_t, std::uint8_t>>& propagator_contracts);

// Every contract of the prepared catalogue: the sources of `seed`, every
// transition and closure of `catalog`, its propagators and the closures'
// component coefficients. Integrity "... {kind} executor template is
// absent" / "... {kind} executor binding is absent" with kind "source",
// "transition" or "closure"; InvalidArgument "closure component coefficient
// factor {} is absent".
[[nodiscard]] Result<OnTheFlyExecutorContracts> read_on_the_fly_executor_contracts(
    const recurrence::RecurrenceTemplateInput& input, const recurrence::construct_detail::ConstructionCatalog& catalog,
    const CompactProcessSeed& seed);

[[nodiscard]] OperationKey executor_operation_key(const CompactExecutorTemplate& t, const Sha256Digest& direct_catalog,
                                                  DirectExecutorRole role);

// Role finalization; Integrity "on-the-fly recurrence: propagator executor
// contract is absent" when `propagator` is not in the map.
[[nodiscard]] Result<OperationKey> find_propagator_executor_contract(
    const std::map<std::uint32_t, CompactPropagatorTemplate>& propagators, const CompactProcessSeed& seed,
    std::uint32_t propagator);

}  // namespace corvesta::on_the_fly
