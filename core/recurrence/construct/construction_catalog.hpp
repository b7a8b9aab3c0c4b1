// The template catalogue and the process as the builder reads them: typed
// records of the rows it needs (current states, sources, transitions with
// their colour witnesses, propagators, word-reversal proofs, coupling orders)
// and the process's strings and exact factors. Built once per construction;
// every id read from a table is range-checked here, so the stages index
// these records without further checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/contact_orbit.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence::construct_detail {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

inline CorvestaError invalid(std::string message) {
    return {CorvestaErrorKind::InvalidArgument, std::move(message)};
}

struct CurrentStateRecord {
    std::int32_t particle = 0, anti_particle = 0;
    std::int32_t color_representation = 1;
    std::int32_t chirality = 0;
    std::uint32_t shape = 0;  // string id of the LC colour shape
    std::uint32_t auxiliary = kNone;
    std::uint8_t orientation = 0, statistics = 0;
};

struct SourceRecord {
    std::uint32_t state = 0;
    std::vector<std::uint32_t> flavour_flow;
    std::uint32_t quantum_flow = 0;
    LcSourceSeed seed;
    Sha256Digest seed_proof{};
};

struct PreparedWitness {
    std::uint32_t ordinal = 0;
    std::uint32_t left_shape = 0, right_shape = 0;
    LcColorWitness witness;
};

// The contact-orbit step a certified transition realises, with what the
// transition adds to an owner's rank.
struct TransitionContactOrbit {
    ResolvedContactOrbitStep step;
    ExactComplexRational binding_coupling;
    std::optional<ExactComplexRational> exchange_factor;
    std::vector<std::uint32_t> coupling_parameters;
    Sha256Digest transition_digest{};
};

struct PreparedTransition {
    std::uint32_t id = 0;
    std::uint32_t left_state = 0, right_state = 0, result_state = 0;
    std::vector<std::uint32_t> coupling_orders;
    ExactComplexRational factor;  // transition × colour-contraction coefficient
    std::vector<std::uint32_t> result_flavour_flow;
    std::uint32_t result_quantum_flow = 0;
    TransitionBinding binding;  // coupling witness, input order, flavour operation
    std::optional<TransitionContactOrbit> contact_orbit;  // the step this transition realises
    std::vector<PreparedWitness> witnesses;
};

struct TransitionReflectionProof {
    ExactComplexRational phase;
    std::vector<Sha256Digest> semantic_digests, witness_digests;
    Sha256Digest digest{};
};

struct ConstructionCatalog {
    std::vector<CurrentStateRecord> states;
    std::vector<SourceRecord> sources;
    std::vector<PreparedTransition> transitions;  // catalogue order
    // (smaller state, larger state) -> transition positions in catalogue order
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::size_t>> transition_index;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint8_t>> propagators;  // state -> (template, applies)
    std::map<std::uint32_t, TransitionReflectionProof> reversal_proofs;           // by transition id
    std::vector<std::string_view> coupling_order_names;                           // bytewise ascending
    std::vector<bool> closure_input_states;  // per state: an input of some closure
    bool has_closures = false;
    Sha256Digest block{};  // the catalogue's identity, copied into every key
};

[[nodiscard]] Result<ConstructionCatalog> read_construction_catalog(const RecurrenceTemplateCatalog& catalog);

struct ProcessCatalogs {
    std::vector<std::string_view> strings;
    std::vector<ExactComplexRational> factors;
};

[[nodiscard]] Result<ProcessCatalogs> resolve_process_catalogs(const RecurrenceBuilderTables& process);

[[nodiscard]] Result<std::span<const std::uint32_t>> process_sequence(const RecurrenceBuilderTables& process,
                                                                     std::uint32_t id, std::string_view label);

[[nodiscard]] Result<Sha256Digest> transition_reflection_proof_digest(const ExactComplexRational& phase,
                                                                      std::span<const Sha256Digest> semantic,
                                                                      std::span<const Sha256Digest> witness);
[[nodiscard]] Result<Sha256Digest> current_reflection_proof_digest(const ExactComplexRational& phase,
                                                                   std::span<const Sha256Digest> lineage,
                                                                   const Sha256Digest& subject);

}  // namespace corvesta::recurrence::construct_detail
