// The row records of the builder input and of its fermion-pairing catalogue,
// gathered from the owned tables of the bridge: one record per row with the
// columns' element types, the flat catalogues copied whole. Gathering checks
// names and element types only; what the values mean is checked by the
// process-input reader (recurrence_process.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/input/builder_table_views.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"

namespace corvesta::recurrence {

// The colour structure of a physical LC sector, stored as a u8.
enum class LcSectorKind : std::uint8_t { Singlet = 0, OpenLines = 1, SingleTrace = 2 };
// InvalidArgument "unsupported recurrence LC sector kind {code}".
[[nodiscard]] Result<LcSectorKind> decode_lc_sector_kind(std::uint8_t code);

// The rows that hold one value per column are the tables' own descriptions
// (builder_table_views.hpp); a physical LC sector's kind is an LcSectorKind.
using BuilderHeaderRow = BuilderHeaderColumns<RowValue>;
using BuilderHeaderDigestRow = BuilderHeaderDigestsColumns<RowValue>;
using BuilderExactFactorRow = ExactFactorsColumns<RowValue>;
using BuilderExternalLegRow = BuilderExternalLegsColumns<RowValue>;
using BuilderSourceStateRow = BuilderSourceStatesColumns<RowValue>;
using BuilderLcOpenStringRow = BuilderLcOpenStringsColumns<RowValue>;
using BuilderPublicLcFlowRow = BuilderPublicLcFlowsColumns<RowValue>;
using BuilderReplayTargetRow = BuilderReplayTargetsColumns<RowValue>;
using BuilderNormalizationRow = BuilderNormalizationColumns<RowValue>;
using BuilderReplayPartitionRow = BuilderReplayPartitionsColumns<RowValue>;
using BuilderPhysicalLcSectorRow = BuilderPhysicalLcSectorsColumns<RowValue>;
using BuilderParameterProjectionRow = BuilderParameterProjectionColumns<RowValue>;
using BuilderSelectedSourceCoverageRow = BuilderSelectedSourceCoverageColumns<RowValue>;
using BuilderSemanticTemplateReferenceRow = BuilderSemanticTemplateReferencesColumns<RowValue>;
using BuilderCouplingLimitRow = BuilderCouplingLimitsColumns<RowValue>;
using BuilderBitsetRange = BuilderBitsetRangesColumns<RowValue>;

// The rows that gather a digest cell or start/count pairs into one member.
struct BuilderDigestRow {
    Sha256Digest value;
    std::uint32_t id;
};

struct FermionPairingHeaderRow {
    std::uint32_t schema_version, abi_string_id, process_key_string_id, proof_algorithm_string_id, source_count,
        endpoint_count, pairing_class_count, rule_count;
    std::uint64_t endpoint_state_template_count, endpoint_anti_state_template_count, endpoint_basis_count,
        endpoint_color_representation_count, class_fundamental_slot_count, class_antifundamental_slot_count,
        class_reference_pairing_count, rule_class_pairing_index_count, rule_endpoint_pairing_count,
        rule_source_permutation_count, rule_lineage_count;
    std::uint32_t exact_integer_count;
    std::uint64_t exact_integer_limb_count;
    std::uint32_t string_count;
    std::uint64_t string_byte_count;
    std::uint32_t no_fermion_line;
    Sha256Digest topology_digest, semantic_digest;
};
struct FermionEndpointRow {
    std::uint32_t endpoint_id, source_slot, public_label, species_class_id, species_string_id;
    std::uint8_t particle_orientation, color_orientation;
    TableRange state_template, anti_state_template, basis, color_representation;
    Sha256Digest contract_digest;
};
struct FermionPairingClassRow {
    std::uint32_t class_id, species_class_id, species_string_id;
    TableRange fundamental_slot, antifundamental_slot, reference_pairing;
    std::uint64_t pairing_count;
    Sha256Digest proof_digest;
};
struct FermionRuleRow {
    std::uint32_t rule_id;
    TableRange class_pairing_index, endpoint_pairing, source_permutation, lineage;
    std::int32_t fermion_parity;
    std::uint32_t real_numerator_integer_id, real_denominator_integer_id, imag_numerator_integer_id,
        imag_denominator_integer_id;
    std::uint64_t multiplicity;
    std::uint32_t proof_algorithm_string_id;
    Sha256Digest proof_digest;
};
struct FermionExactIntegerRow {
    std::uint32_t integer_id;
    std::int32_t sign;
    TableRange limb;
};
using FermionRuleClassPairingIndexRow = FermionRuleClassPairingIndicesColumns<RowValue>;
using FermionSlotPair = FermionSlotPairColumns<RowValue>;

// The checked-form hand-over of a fermion-pairing catalogue.
struct FermionPairingColumnarInput {
    std::string abi;  // kFermionPairingAbi
    std::vector<FermionPairingHeaderRow> header;
    std::vector<FermionEndpointRow> endpoints;
    std::vector<FermionPairingClassRow> pairing_classes;
    std::vector<FermionRuleRow> rules;
    std::vector<FermionRuleClassPairingIndexRow> rule_class_pairing_indices;
    std::vector<FermionExactIntegerRow> exact_integers;
    Sha256Digest declared_digest{};
    std::vector<std::uint32_t> endpoint_state_template_ids, endpoint_anti_state_template_ids, endpoint_basis_ids;
    std::vector<std::int32_t> endpoint_color_representations;
    std::vector<std::uint32_t> class_fundamental_slots, class_antifundamental_slots;
    std::vector<FermionSlotPair> class_reference_pairings, rule_endpoint_pairings;
    std::vector<std::uint32_t> rule_source_slot_permutations, rule_lineages;
    std::vector<std::uint64_t> exact_integer_limbs;
    std::vector<TableRange> string_ranges;
    std::vector<std::uint8_t> string_bytes;
};

// Everything the process-input reader reads, owned.
struct RecurrenceBuilderTables {
    std::optional<FermionPairingColumnarInput> fermion_pairing;
    std::vector<BuilderBitsetRange> bitset_ranges;
    std::vector<BuilderCouplingLimitRow> coupling_limits;
    std::vector<BuilderDigestRow> digest_catalog;
    std::vector<BuilderExactFactorRow> exact_factors;
    std::vector<BuilderExternalLegRow> external_legs;
    std::vector<BuilderHeaderRow> header;
    std::vector<BuilderHeaderDigestRow> header_digests;
    std::vector<BuilderLcOpenStringRow> lc_open_strings;
    std::vector<BuilderNormalizationRow> normalization;
    std::vector<BuilderParameterProjectionRow> parameter_projection;
    std::vector<BuilderPhysicalLcSectorRow> physical_lc_sectors;
    std::vector<BuilderPublicLcFlowRow> public_lc_flows;
    std::vector<BuilderReplayPartitionRow> replay_partitions;
    std::vector<BuilderReplayTargetRow> replay_targets;
    std::vector<std::uint32_t> selected_public_flow_coverage;
    std::vector<BuilderSelectedSourceCoverageRow> selected_source_coverage;
    std::vector<BuilderSemanticTemplateReferenceRow> semantic_template_references;
    std::vector<BuilderSourceStateRow> source_states;
    std::string abi;
    Sha256Digest input_digest{};
    std::vector<std::uint64_t> bitset_words;
    std::vector<TableRange> string_ranges;
    std::vector<std::uint8_t> string_bytes;
    std::vector<TableRange> u32_sequence_ranges;
    std::vector<std::uint32_t> u32_sequence_values;
};

// Parses a declared digest text: 64 lowercase hexadecimal characters, not all zero.
[[nodiscard]] Result<Sha256Digest> parse_semantic_digest_hex(std::string_view text, std::string_view label);

// The fermion-pairing tables as checked records; none when the input carries
// neither tables nor a digest. The declared digest is compared with the one
// computed over the 19 tables.
[[nodiscard]] Result<std::optional<FermionPairingColumnarInput>> read_fermion_pairing_input(
    const RecurrenceBuilderInput& input);
[[nodiscard]] Result<RecurrenceBuilderTables> read_builder_tables(const RecurrenceBuilderInput& input);

}  // namespace corvesta::recurrence
