// The recurrence process input: the builder input
// "pyvorantel-recurrence-builder-input-v2" of one process, decoded and
// cross-checked into a RecurrenceProcess.
//
// `build_recurrence_process` takes the owned row tables of the bridge
// (builder_rows.hpp) and runs every check in a fixed order: the catalogues
// (strings, u32 sequences, masks, digests, exact factors), the header and its
// digest roles, the semantic-template references, dense ids, catalogue
// references, external legs and source states, physical LC sectors with their
// closure-anchor proofs, public LC flows, topology replay, coverage, coupling
// limits and the parameter projection, the normalization and the optional
// fermion-pairing catalogue. The first failure is returned unchanged.
// Nothing is repaired: every catalogue must already be canonical.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/input/builder_rows.hpp"
#include "core/recurrence/input/lc_flow_layout.hpp"

namespace corvesta::recurrence {

enum class ProcessTemplateKind : std::uint8_t {
    Parameter = 0,
    CurrentState = 1,
    Source = 2,
    QuantumFlow = 3,
    Transition = 4,
    Propagator = 5,
    Closure = 6,
    ColorContraction = 7,
    SymmetryProof = 8,
};
[[nodiscard]] std::string_view process_template_kind_text(ProcessTemplateKind kind) noexcept;
[[nodiscard]] std::optional<ProcessTemplateKind> parse_process_template_kind(std::string_view text) noexcept;

struct ProcessTemplateReference {
    ProcessTemplateKind kind = ProcessTemplateKind::Parameter;
    std::uint32_t template_id = 0;
    Sha256Digest semantic_digest{};
    std::optional<std::uint32_t> prepared_kernel_id;
};

// The checked summary of a process's fermion-pairing catalogue.
struct FermionPairingCatalog {
    Sha256Digest pairing_digest{};  // declared, and equal to the digest of the 19 tables
    Sha256Digest topology_digest{};
    Sha256Digest semantic_digest{};
    std::uint32_t source_count = 0;
    std::uint32_t endpoint_count = 0;
    std::uint32_t pairing_class_count = 0;
    std::uint32_t rule_count = 0;
};

struct RecurrenceProcessSummary {
    std::string process_id;
    LcFlowLayout layout = LcFlowLayout::TopologyReplay;
    std::uint32_t external_leg_count = 0;
    std::uint32_t source_state_count = 0;
    std::uint32_t physical_sector_count = 0;
    std::uint32_t public_flow_count = 0;
    std::uint32_t replay_partition_count = 0;
    std::uint32_t replay_target_count = 0;
    std::uint32_t template_reference_count = 0;
    bool selected_flow_mode = false;
    bool selected_source_mode = false;
    std::vector<ProcessTemplateReference> template_references;  // sorted by (kind code, template id)
    Sha256Digest input_digest{};
    Sha256Digest process_digest{};
    Sha256Digest model_catalog_digest{};
    Sha256Digest prepared_catalog_digest{};
    Sha256Digest color_plan_digest{};
    std::map<std::string, Sha256Digest> extra_digest_roles;
    std::optional<FermionPairingCatalog> fermion_pairing;
};

// A process whose builder input passed every check; it owns that input.
struct RecurrenceProcess {
    RecurrenceBuilderTables input;
    RecurrenceProcessSummary summary;
};

// Every check of the builder input, in order; the summary on success.
[[nodiscard]] Result<RecurrenceProcessSummary> read_recurrence_builder_input_v2(const RecurrenceBuilderTables& input);
[[nodiscard]] Result<RecurrenceProcess> build_recurrence_process(RecurrenceBuilderTables input);

// Read-only lookups into the decoded catalogues, for the readers after this
// one (the authentication and the recursion builder).
[[nodiscard]] Result<std::span<const std::uint32_t>> lookup_process_u32_sequence(const RecurrenceBuilderTables& input,
                                                                                 std::uint32_t id,
                                                                                 std::string_view label);

}  // namespace corvesta::recurrence
