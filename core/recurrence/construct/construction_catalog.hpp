// The template catalogue and the process as the builder reads them: typed
// records of the rows it needs (current states, sources, transitions with
// their colour witnesses, propagators, word-reversal proofs, coupling orders)
// and the process's strings and exact factors. Built once per construction;
// every id read from a table is range-checked here, so the stages index
// these records without further checks.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/construct/contact_orbit.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/input/recurrence_process.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence::construct_detail {

// An id the records hold where their row has none: the catalogue's own
// missing-id value, carried through unchanged.
inline constexpr std::uint32_t kNone = kMissingCatalogId;

struct CurrentStateRecord {
    std::int32_t particle = 0, anti_particle = 0;
    std::int32_t color_representation = kColorSinglet;
    std::int32_t chirality = 0;
    std::uint32_t shape = 0;  // string id of the LC colour shape
    std::uint32_t auxiliary = kNone;
    std::uint8_t orientation = 0, statistics = 0;
    std::uint32_t species = 0;  // string id
    std::uint32_t mass = kNone, width = kNone;
    std::uint32_t basis = 0;            // string id
    std::uint32_t tensor_ordering = 0;  // canonical u32 sequence id
    std::uint32_t dimension = 0;
};

// The fields two source templates must share to be variants of one runtime
// source: everything but identity, state, helicity, spin and proof digests.
struct SourceSemantics {
    std::uint32_t crossing = 0, family = 0;  // string ids
    std::uint32_t flavour_flow = 0, quantum_flow = 0;
    std::uint32_t mass = kNone, width = kNone;
    std::uint8_t seed_operation = 0, seed_component_kind = 0, seed_component_role = 0;
    std::uint32_t seed_shape = 0;
    std::uint32_t provenance = 0;  // sequence id
    friend bool operator==(const SourceSemantics&, const SourceSemantics&) = default;
};

struct SourceRecord {
    std::uint32_t state = 0;
    std::vector<std::uint32_t> flavour_flow;
    std::uint32_t quantum_flow = 0;
    LcSourceSeed seed;
    Sha256Digest seed_proof{};
    SourceSemantics semantics;
};

// A runtime-helicity contract and its variants, as stored: the builder
// checks the ranges and references itself when it groups sources.
struct RuntimeHelicityContractRecord {
    std::uint32_t id = 0, full_state = 0;
    std::uint32_t variant_offset = 0, variant_count = 0;
};
struct RuntimeHelicityVariantRecord {
    std::uint32_t id = 0, contract = 0, source_template = 0, source_state = 0;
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
    // The spins of its quantum flow: what the structural grammar reads.
    std::int32_t left_spin = 0, right_spin = 0, result_spin = 0;
    std::vector<std::uint32_t> coupling_orders;
    ExactComplexRational factor;  // transition × colour-contraction coefficient
    std::vector<std::uint32_t> result_flavour_flow;
    std::uint32_t result_quantum_flow = 0;
    // What a contribution records of the transition that formed it: its
    // quantum-flow template and that flow's semantic digest (the runtime
    // coupling), its output projection string and its colour contraction.
    std::uint32_t quantum_flow_template = 0;
    Sha256Digest quantum_flow_digest{};
    std::uint32_t output_projection = 0;
    std::uint32_t color_contraction = 0;
    TransitionBinding binding;  // coupling witness, input order, flavour operation
    std::optional<TransitionContactOrbit> contact_orbit;  // the step this transition realises
    std::vector<PreparedWitness> witnesses;
};

// One eligible quantum flow of a closure (or, for a closure that names
// none, the single unconstrained binding).
struct ClosureBinding {
    std::optional<std::uint32_t> quantum_flow;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> input_states;
    std::optional<std::pair<std::int32_t, std::int32_t>> input_helicities;
    ExactComplexRational coupling_real, coupling_imag;  // the binding coupling's two components
    std::uint8_t output_factor_source = 0;
    bool coupling_match = true;
};

struct ClosureColorWitness {
    std::uint32_t term_offset = 0;
    std::uint32_t left_shape = 0, right_shape = 0;
    std::uint8_t parent_permutation = 0;
    LcColorWitness witness;
    Sha256Digest digest{};
};

struct PreparedClosure {
    std::optional<ExactComplexRational> input_exchange_factor;
    std::vector<ClosureBinding> bindings;
    std::vector<ClosureColorWitness> witnesses;
    std::uint32_t template_id = 0;
    ExactComplexRational exact_factor, color_factor;
    Sha256Digest semantic_digest{};
    std::pair<std::uint32_t, std::uint32_t> input_states{};
    std::uint64_t witness_term_base = 0;
    std::array<std::uint32_t, 2> canonical_input_order{0, 1};
};

// A quantum flow's inputs, as the structural grammar reads them.
struct QuantumFlowInputs {
    std::vector<std::uint32_t> states;
    std::vector<std::int32_t> spins;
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
    // (smaller input state, larger input state) -> closures in catalogue order
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<PreparedClosure>> closures;
    std::uint32_t closure_template_count = 0;
    // Per closure (catalogue order): its input states and eligible quantum flows.
    std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> closure_grammar;
    std::vector<QuantumFlowInputs> quantum_flow_inputs;
    std::vector<RuntimeHelicityContractRecord> runtime_helicity_contracts;  // catalogue order
    std::vector<RuntimeHelicityVariantRecord> runtime_helicity_variants;
    Sha256Digest block{};  // the catalogue's identity, copied into every key
};

[[nodiscard]] Result<ConstructionCatalog> read_construction_catalog(const RecurrenceTemplateCatalog& catalog);

// The current-state templates alone, in catalogue order: what a decoded
// seed's states are checked against without reading the whole catalogue.
[[nodiscard]] Result<std::vector<CurrentStateRecord>> read_current_state_records(const RecurrenceTemplateInput& in);

// True exactly when two source templates may be variants of one runtime source.
[[nodiscard]] bool source_templates_share_semantics(const SourceRecord& a, const SourceRecord& b);

// A process source state against its source template's canonical current
// state: both templates present, the state's chirality carried by the
// effective template, and the two describing one particle (a final-state leg
// uses the canonical template itself; an initial leg may cross to another
// chirality, nothing else). InvalidArgument with the first failed check.
[[nodiscard]] Status resolve_source_current_state_templates(bool is_initial, std::uint32_t source_template_id,
                                                            std::int32_t state_chirality,
                                                            std::uint32_t effective_state_id,
                                                            std::uint32_t canonical_state_id,
                                                            std::span<const CurrentStateRecord> states);

struct ProcessCatalogs {
    std::vector<std::string_view> strings;
    std::vector<ExactComplexRational> factors;
};

[[nodiscard]] Result<ProcessCatalogs> resolve_process_catalogs(const RecurrenceBuilderTables& process);

[[nodiscard]] Result<std::span<const std::uint32_t>> process_sequence(const RecurrenceBuilderTables& process,
                                                                      std::uint32_t id, std::string_view label);

// Entry `id` of the template input's packed u32 or i32 sequence pool; an
// absent id or a range outside the pool is refused under `label`.
[[nodiscard]] Result<std::span<const std::uint32_t>> template_u32_sequence(const RecurrenceTemplateInput& in,
                                                                           std::uint32_t id, std::string_view label);
[[nodiscard]] Result<std::span<const std::int32_t>> template_i32_sequence(const RecurrenceTemplateInput& in,
                                                                          std::uint32_t id, std::string_view label);

[[nodiscard]] Result<Sha256Digest> transition_reflection_proof_digest(const ExactComplexRational& phase,
                                                                      std::span<const Sha256Digest> semantic,
                                                                      std::span<const Sha256Digest> witness);
[[nodiscard]] Result<Sha256Digest> current_reflection_proof_digest(const ExactComplexRational& phase,
                                                                   std::span<const Sha256Digest> lineage,
                                                                   const Sha256Digest& subject);

}  // namespace corvesta::recurrence::construct_detail
