// The 42 tables of the builder input (23, sorted by name) and of its
// fermion-pairing catalogue (19, in their fixed order), each described once
// in the form of core/foundations/column_views.hpp: `XColumns<C>` names the
// table and declares its typed columns in the inventory's order (with the
// bytes per row of a digest column). `XTable` is the reader's view of it and,
// where a record is one value per column, `XColumns<RowValue>` is the row
// the process-input reader gets; a table of one column is declared in one
// line (`OneColumnTable`, its member `value`). From these descriptions the
// inventories are built (recurrence_tables.cpp) and the row readers take
// their columns (builder_rows.cpp), so a column is named, typed and placed
// once. The five the template input has too are in shared_table_views.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/foundations/column_views.hpp"
#include "core/recurrence/input/shared_table_views.hpp"

namespace corvesta::recurrence {

// Builder-input tables.

template <template <class> class C>
struct BuilderBitsetRangesColumns {
    static constexpr std::string_view name = "bitset_ranges";
    // The empty braces value-initialise the member, so when a visitor stops early the columns it
    // did not reach still hold a defined value. The other descriptions rely on the same rule.
    C<std::uint32_t> id{};
    // `bit_count` is needed beside the range because the words are 64 bits wide: a set of 70 bits
    // takes two words, and the word count alone could not tell 70 bits from 128.
    C<std::uint64_t> start{}, count{}, bit_count{};
    // Visitor and descriptor are both template parameters, so the same function serves a const or
    // a mutable descriptor with whatever `C` it was built on. The visitor comes by non-const
    // reference and can keep state between calls, such as a running column position.
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // `&&` runs left to right and stops at the first false, so the order of these calls is the
        // column order and one refused column ends the walk. A member declared but not visited
        // still compiles and simply stays at its initial value, and so does a literal paired with
        // another member of the same type. Adding a column therefore means changing the member,
        // the literal and the position together, here and in the tables below.
        return v("id", s.id) && v("start", s.start) && v("count", s.count) && v("bit_count", s.bit_count);
    }
};
using BuilderBitsetRangesTable = TableView<BuilderBitsetRangesColumns>;

using BuilderBitsetWordsTable = OneColumnTable<"bitset_words", std::uint64_t, "value">;

// Bounds for a coupling that is identified by a string ID, which keeps the rows at a fixed width
// whatever the length of the name. The description carries both bounds as they are and does not
// compare them.
template <template <class> class C>
struct BuilderCouplingLimitsColumns {
    static constexpr std::string_view name = "coupling_limits";
    C<std::uint32_t> name_string_id{}, minimum{}, maximum{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("name_string_id", s.name_string_id) && v("minimum", s.minimum) && v("maximum", s.maximum);
    }
};
using BuilderCouplingLimitsTable = TableView<BuilderCouplingLimitsColumns>;

// A leg's fixed-size facts are stored inline, while its source states and its masks live in other
// tables and are reached by range or by ID.
template <template <class> class C>
struct BuilderExternalLegsColumns {
    static constexpr std::string_view name = "external_legs";
    C<std::uint32_t> source_slot{}, public_label{};
    // PDG codes are signed because an antiparticle has the negated code of its particle: 11 is the
    // electron and -11 the positron. An unsigned column would lose that distinction.
    C<std::int32_t> physical_pdg{}, outgoing_pdg{};
    // Flags are whole bytes, so the column type by itself also admits values other than 0 and 1.
    C<std::uint8_t> is_initial{}, is_fermionic{};
    // A range into `source_states`: start 4 and count 2 select rows 4 and 5. Those rows repeat the
    // leg's `source_slot`, so moving a state to another leg means changing both the range and the
    // row.
    C<std::uint64_t> source_state_start{}, source_state_count{};
    // The masks are held by ID, with the same 32-bit width as `bitset_ranges.id`, so legs with
    // equal masks can share one bitset.
    C<std::uint32_t> momentum_mask_id{}, support_mask_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("source_slot", s.source_slot) && v("public_label", s.public_label) &&
               v("physical_pdg", s.physical_pdg) && v("outgoing_pdg", s.outgoing_pdg) &&
               v("is_initial", s.is_initial) && v("is_fermionic", s.is_fermionic) &&
               v("source_state_start", s.source_state_start) && v("source_state_count", s.source_state_count) &&
               v("momentum_mask_id", s.momentum_mask_id) && v("support_mask_id", s.support_mask_id);
    }
};
using BuilderExternalLegsTable = TableView<BuilderExternalLegsColumns>;

// The scalar facts about the whole input. Strings and the support mask are given by ID, so they
// can be resolved only with the string and bitset tables at hand.
template <template <class> class C>
struct BuilderHeaderColumns {
    static constexpr std::string_view name = "header";
    C<std::uint32_t> schema_version{}, abi_string_id{}, process_id_string_id{};
    C<std::uint8_t> layout{}, selected_flow_mode{}, selected_source_mode{};
    // Six of these count the rows of a table here: external legs, physical sectors, public flows,
    // replay partitions, coupling limits and parameter projections. Tables such as `source_states`
    // and `replay_targets` have no count in the header; their rows are reached through the ranges
    // of their owners. The last column is an ID and not a count, although it shares the
    // declaration.
    C<std::uint32_t> external_leg_count{}, physical_sector_count{}, public_flow_count{}, replay_partition_count{},
        coupling_limit_count{}, parameter_projection_count{}, process_support_mask_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("schema_version", s.schema_version) && v("abi_string_id", s.abi_string_id) &&
               v("process_id_string_id", s.process_id_string_id) && v("layout", s.layout) &&
               v("selected_flow_mode", s.selected_flow_mode) && v("selected_source_mode", s.selected_source_mode) &&
               v("external_leg_count", s.external_leg_count) && v("physical_sector_count", s.physical_sector_count) &&
               v("public_flow_count", s.public_flow_count) && v("replay_partition_count", s.replay_partition_count) &&
               v("coupling_limit_count", s.coupling_limit_count) &&
               v("parameter_projection_count", s.parameter_projection_count) &&
               v("process_support_mask_id", s.process_support_mask_id);
    }
};
using BuilderHeaderTable = TableView<BuilderHeaderColumns>;

// Digests are listed as pairs of role and digest instead of as header columns, so a further role
// adds a row and leaves the schema of both tables unchanged.
template <template <class> class C>
struct BuilderHeaderDigestsColumns {
    static constexpr std::string_view name = "header_digests";
    C<std::uint32_t> role_string_id{}, digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("role_string_id", s.role_string_id) && v("digest_id", s.digest_id);
    }
};
using BuilderHeaderDigestsTable = TableView<BuilderHeaderDigestsColumns>;

// The open strings of the physical sectors. A sector finds its rows through `open_string_start`
// and `open_string_count`, and the rows name that sector again in `sector_id`, so the two have to
// stay in step when rows are moved.
template <template <class> class C>
struct BuilderLcOpenStringsColumns {
    static constexpr std::string_view name = "lc_open_strings";
    // The two ends of a string are single source slots, while the adjoint and singlet members vary
    // in number and are therefore given as sequence IDs. All six columns have the same type, so
    // the compiler will not notice a slot used as a sequence ID.
    C<std::uint32_t> sector_id{}, ordinal{}, fundamental_source_slot{}, antifundamental_source_slot{},
        adjoint_sequence_id{}, singlet_sequence_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("sector_id", s.sector_id) && v("ordinal", s.ordinal) &&
               v("fundamental_source_slot", s.fundamental_source_slot) &&
               v("antifundamental_source_slot", s.antifundamental_source_slot) &&
               v("adjoint_sequence_id", s.adjoint_sequence_id) && v("singlet_sequence_id", s.singlet_sequence_id);
    }
};
using BuilderLcOpenStringsTable = TableView<BuilderLcOpenStringsColumns>;

// The factor is named by ID and its value is not stored in the row; a reader has to resolve
// `factor_id` before it can apply the normalization.
template <template <class> class C>
struct BuilderNormalizationColumns {
    static constexpr std::string_view name = "normalization";
    C<std::uint32_t> factor_id{}, convention_string_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("factor_id", s.factor_id) && v("convention_string_id", s.convention_string_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
};
using BuilderNormalizationTable = TableView<BuilderNormalizationColumns>;

template <template <class> class C>
struct BuilderParameterProjectionColumns {
    static constexpr std::string_view name = "parameter_projection";
    // Runtime slot, template and prepared parameter are three separate numberings of the same
    // integer type. A row is what connects them, so one number cannot stand in for another even
    // where the values happen to agree.
    C<std::uint32_t> runtime_slot{}, runtime_name_string_id{}, parameter_template_id{}, prepared_parameter_id{},
        component{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("runtime_slot", s.runtime_slot) && v("runtime_name_string_id", s.runtime_name_string_id) &&
               v("parameter_template_id", s.parameter_template_id) &&
               v("prepared_parameter_id", s.prepared_parameter_id) && v("component", s.component);
    }
};
using BuilderParameterProjectionTable = TableView<BuilderParameterProjectionColumns>;

// The rows have the same columns whatever their `kind`, since a table has no optional columns. The
// open strings are owned by range, and the trace, singlet and word sequences are referred to by
// ID.
template <template <class> class C>
struct BuilderPhysicalLcSectorsColumns {
    static constexpr std::string_view name = "physical_lc_sectors";
    C<std::uint32_t> sector_id{}, public_id_string_id{};
    // This one-byte column splits the 32-bit columns into two declarations, which keeps the
    // members in the same order as the visit below.
    C<std::uint8_t> kind{};
    C<std::uint32_t> closure_source_slot{}, closure_proof_algorithm_string_id{}, closure_proof_digest_id{};
    // With start 3 and count 2 the sector owns rows 3 and 4 of `lc_open_strings`; with count 0 it
    // owns none, and the start then selects nothing.
    C<std::uint64_t> open_string_start{}, open_string_count{};
    C<std::uint32_t> trace_sequence_id{}, singlet_sequence_id{}, word_sequence_id{}, support_mask_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("sector_id", s.sector_id) && v("public_id_string_id", s.public_id_string_id) && v("kind", s.kind) &&
               v("closure_source_slot", s.closure_source_slot) &&
               v("closure_proof_algorithm_string_id", s.closure_proof_algorithm_string_id) &&
               v("closure_proof_digest_id", s.closure_proof_digest_id) && v("open_string_start", s.open_string_start) &&
               v("open_string_count", s.open_string_count) && v("trace_sequence_id", s.trace_sequence_id) &&
               v("singlet_sequence_id", s.singlet_sequence_id) && v("word_sequence_id", s.word_sequence_id) &&
               v("support_mask_id", s.support_mask_id);
    }
};
using BuilderPhysicalLcSectorsTable = TableView<BuilderPhysicalLcSectorsColumns>;

// A flow points to the sector it is constructed from and holds its word and its slot permutation
// as sequence IDs, so flows of different lengths still fit rows of one width. The reduction weight
// is likewise a factor ID and not a number.
template <template <class> class C>
struct BuilderPublicLcFlowsColumns {
    static constexpr std::string_view name = "public_lc_flows";
    C<std::uint32_t> flow_id{}, public_id_string_id{}, construction_sector_id{}, word_sequence_id{},
        source_slot_permutation_sequence_id{}, reduction_weight_factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("flow_id", s.flow_id) && v("public_id_string_id", s.public_id_string_id) &&
               v("construction_sector_id", s.construction_sector_id) && v("word_sequence_id", s.word_sequence_id) &&
               v("source_slot_permutation_sequence_id", s.source_slot_permutation_sequence_id) &&
               v("reduction_weight_factor_id", s.reduction_weight_factor_id);
    }
};
using BuilderPublicLcFlowsTable = TableView<BuilderPublicLcFlowsColumns>;

// Groups sectors by replay: the partition row holds what its targets have in common, and the
// targets themselves are rows of `replay_targets` selected by the range.
template <template <class> class C>
struct BuilderReplayPartitionsColumns {
    static constexpr std::string_view name = "replay_partitions";
    // The representative and the materialized sector are separate columns, so code must not take
    // one for the other even if they are equal in some input.
    C<std::uint32_t> partition_id{}, representative_sector_id{}, materialized_sector_id{};
    C<std::uint64_t> target_start{}, target_count{};
    C<std::uint32_t> proof_algorithm_string_id{}, proof_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("partition_id", s.partition_id) && v("representative_sector_id", s.representative_sector_id) &&
               v("materialized_sector_id", s.materialized_sector_id) && v("target_start", s.target_start) &&
               v("target_count", s.target_count) && v("proof_algorithm_string_id", s.proof_algorithm_string_id) &&
               v("proof_digest_id", s.proof_digest_id);
    }
};
using BuilderReplayPartitionsTable = TableView<BuilderReplayPartitionsColumns>;

// What differs from one target to the next within a partition. `partition_id` repeats the owner
// that the partition's range already implies, so regrouping targets touches both tables.
template <template <class> class C>
struct BuilderReplayTargetsColumns {
    static constexpr std::string_view name = "replay_targets";
    // The two permutations act on different numberings, external legs and source slots, and are
    // not interchangeable although both are plain sequence IDs.
    C<std::uint32_t> partition_id{}, sector_id{}, external_permutation_sequence_id{},
        source_slot_permutation_sequence_id{}, amplitude_phase_factor_id{};
    // The sign is signed and kept apart from the phase factor, so a reader that applies only
    // `amplitude_phase_factor_id` drops it.
    C<std::int32_t> fermion_sign{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("partition_id", s.partition_id) && v("sector_id", s.sector_id) &&
               v("external_permutation_sequence_id", s.external_permutation_sequence_id) &&
               v("source_slot_permutation_sequence_id", s.source_slot_permutation_sequence_id) &&
               v("amplitude_phase_factor_id", s.amplitude_phase_factor_id) && v("fermion_sign", s.fermion_sign);
    }
};
using BuilderReplayTargetsTable = TableView<BuilderReplayTargetsColumns>;

using BuilderSelectedPublicFlowCoverageTable =
    OneColumnTable<"selected_public_flow_coverage", std::uint32_t, "flow_id">;

// Coverage is listed as pairs because a state index has meaning only together with its slot: state
// 1 of slot 0 and state 1 of slot 2 are different entries.
template <template <class> class C>
struct BuilderSelectedSourceCoverageColumns {
    static constexpr std::string_view name = "selected_source_coverage";
    C<std::uint32_t> source_slot{}, source_state_index{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("source_slot", s.source_slot) && v("source_state_index", s.source_state_index);
    }
};
using BuilderSelectedSourceCoverageTable = TableView<BuilderSelectedSourceCoverageColumns>;

// The kind is a string ID here, unlike the byte code in `physical_lc_sectors`, so a reader has to
// look up the text before it can branch on it.
template <template <class> class C>
struct BuilderSemanticTemplateReferencesColumns {
    static constexpr std::string_view name = "semantic_template_references";
    C<std::uint32_t> kind_string_id{}, template_id{}, semantic_digest_id{}, prepared_kernel_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("kind_string_id", s.kind_string_id) && v("template_id", s.template_id) &&
               v("semantic_digest_id", s.semantic_digest_id) && v("prepared_kernel_id", s.prepared_kernel_id);
    }
};
using BuilderSemanticTemplateReferencesTable = TableView<BuilderSemanticTemplateReferencesColumns>;

template <template <class> class C>
struct BuilderSourceStatesColumns {
    static constexpr std::string_view name = "source_states";
    C<std::uint32_t> source_slot{}, state_index{};
    // Helicity, chirality and spin state are signed since they can take negative values, as
    // `momentum_sign` below must. They are stored independently, so none of them has to be derived
    // from another.
    C<std::int32_t> public_helicity{}, chirality{}, spin_state{};
    C<std::uint32_t> current_state_template_id{}, source_template_id{};
    C<std::int32_t> momentum_sign{};
    C<std::uint32_t> crossing_phase_factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("source_slot", s.source_slot) && v("state_index", s.state_index) &&
               v("public_helicity", s.public_helicity) && v("chirality", s.chirality) &&
               v("spin_state", s.spin_state) && v("current_state_template_id", s.current_state_template_id) &&
               v("source_template_id", s.source_template_id) && v("momentum_sign", s.momentum_sign) &&
               v("crossing_phase_factor_id", s.crossing_phase_factor_id);
    }
};
using BuilderSourceStatesTable = TableView<BuilderSourceStatesColumns>;

// Described once with the template input's (shared_table_views.hpp); the
// sequence ranges have the string ranges' columns.
using BuilderStringBytesTable = StringBytesTable;
using BuilderStringRangesTable = StringRangesTable;
using BuilderU32SequenceRangesTable = NamedTable<StringRangesTable, "u32_sequence_ranges">;

// Fermion-pairing tables.

template <template <class> class C>
struct FermionHeaderColumns {
    // The builder input has a table called "header" too. The name is therefore unique only within
    // its own catalogue, and a lookup needs the right inventory as well as the name.
    static constexpr std::string_view name = "header";
    // Counts of things that have a 32-bit ID or slot are 32 bits wide, as with `endpoint_count`
    // and `endpoint_id`.
    C<std::uint32_t> schema_version{}, abi_string_id{}, process_key_string_id{}, proof_algorithm_string_id{},
        source_count{}, endpoint_count{}, pairing_class_count{}, rule_count{};
    // These count the rows of the flat tables that endpoints, classes and rules address by range.
    // They are 64 bits wide to match the `_start` and `_count` columns of those owners, so a range
    // can be checked against its total without narrowing.
    C<std::uint64_t> endpoint_state_template_count{}, endpoint_anti_state_template_count{}, endpoint_basis_count{},
        endpoint_color_representation_count{}, class_fundamental_slot_count{}, class_antifundamental_slot_count{},
        class_reference_pairing_count{}, rule_class_pairing_index_count{}, rule_endpoint_pairing_count{},
        rule_source_permutation_count{}, rule_lineage_count{};
    C<std::uint32_t> exact_integer_count{};
    C<std::uint64_t> exact_integer_limb_count{};
    C<std::uint32_t> string_count{};
    C<std::uint64_t> string_byte_count{};
    // It has the width of `line_id` in `rule_lineages`, so the two compare directly. It is read
    // from the data and is not a constant of this description.
    C<std::uint32_t> no_fermion_line{};
    C<std::uint8_t> topology_digest{}, semantic_digest{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The third argument is the bytes per row of a digest, and 32 is the length of a SHA-256
        // digest. The member's `std::uint8_t` is the type of one byte and not of the whole digest:
        // row 2 of such a column occupies bytes 64 to 95.
        return v("schema_version", s.schema_version) && v("abi_string_id", s.abi_string_id) &&
               v("process_key_string_id", s.process_key_string_id) &&
               v("proof_algorithm_string_id", s.proof_algorithm_string_id) && v("source_count", s.source_count) &&
               v("endpoint_count", s.endpoint_count) && v("pairing_class_count", s.pairing_class_count) &&
               v("rule_count", s.rule_count) && v("endpoint_state_template_count", s.endpoint_state_template_count) &&
               v("endpoint_anti_state_template_count", s.endpoint_anti_state_template_count) &&
               v("endpoint_basis_count", s.endpoint_basis_count) &&
               v("endpoint_color_representation_count", s.endpoint_color_representation_count) &&
               v("class_fundamental_slot_count", s.class_fundamental_slot_count) &&
               v("class_antifundamental_slot_count", s.class_antifundamental_slot_count) &&
               v("class_reference_pairing_count", s.class_reference_pairing_count) &&
               v("rule_class_pairing_index_count", s.rule_class_pairing_index_count) &&
               v("rule_endpoint_pairing_count", s.rule_endpoint_pairing_count) &&
               v("rule_source_permutation_count", s.rule_source_permutation_count) &&
               v("rule_lineage_count", s.rule_lineage_count) && v("exact_integer_count", s.exact_integer_count) &&
               v("exact_integer_limb_count", s.exact_integer_limb_count) && v("string_count", s.string_count) &&
               v("string_byte_count", s.string_byte_count) && v("no_fermion_line", s.no_fermion_line) &&
               v("topology_digest", s.topology_digest, 32) && v("semantic_digest", s.semantic_digest, 32);
    }
};
using FermionHeaderTable = TableView<FermionHeaderColumns>;

// An endpoint owns rows in four flat tables: state templates, anti-state templates, bases and
// color representations. Those rows do not name their endpoint, so their order carries the
// ownership, and inserting one shifts the start of later ranges.
template <template <class> class C>
struct FermionEndpointsColumns {
    static constexpr std::string_view name = "endpoints";
    C<std::uint32_t> endpoint_id{}, source_slot{}, public_label{}, species_class_id{}, species_string_id{};
    C<std::uint8_t> particle_orientation{}, color_orientation{};
    // Each start has its own count, and the state and anti-state lists may differ in length. One
    // count cannot be used for both.
    C<std::uint64_t> state_template_start{}, state_template_count{}, anti_state_template_start{},
        anti_state_template_count{}, basis_start{}, basis_count{}, color_representation_start{},
        color_representation_count{};
    C<std::uint8_t> contract_digest{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("endpoint_id", s.endpoint_id) && v("source_slot", s.source_slot) &&
               v("public_label", s.public_label) && v("species_class_id", s.species_class_id) &&
               v("species_string_id", s.species_string_id) && v("particle_orientation", s.particle_orientation) &&
               v("color_orientation", s.color_orientation) && v("state_template_start", s.state_template_start) &&
               v("state_template_count", s.state_template_count) &&
               v("anti_state_template_start", s.anti_state_template_start) &&
               v("anti_state_template_count", s.anti_state_template_count) && v("basis_start", s.basis_start) &&
               v("basis_count", s.basis_count) && v("color_representation_start", s.color_representation_start) &&
               v("color_representation_count", s.color_representation_count) &&
               v("contract_digest", s.contract_digest, 32);
    }
};
using FermionEndpointsTable = TableView<FermionEndpointsColumns>;

// The string IDs the endpoints own by ranges: their state templates,
// anti-state templates and bases.
using FermionEndpointStateTemplateIdsTable = OneColumnTable<"endpoint_state_template_ids", std::uint32_t, "string_id">;
using FermionEndpointAntiStateTemplateIdsTable =
    OneColumnTable<"endpoint_anti_state_template_ids", std::uint32_t, "string_id">;
using FermionEndpointBasisIdsTable = OneColumnTable<"endpoint_basis_ids", std::uint32_t, "string_id">;

using FermionEndpointColorRepresentationsTable =
    OneColumnTable<"endpoint_color_representations", std::int32_t, "value">;

// A class covers slots of one species. Its two slot lists and its reference pairings are ranges in
// flat tables whose rows do not repeat the class ID.
template <template <class> class C>
struct FermionPairingClassesColumns {
    static constexpr std::string_view name = "pairing_classes";
    C<std::uint32_t> class_id{}, species_class_id{}, species_string_id{};
    // `pairing_count` has no start beside it: it is a plain number and not the length of a range,
    // unlike `reference_pairing_count`. One-to-one pairings of n slots with n slots number n!, and
    // 13! = 6,227,020,800 already exceeds 32 bits.
    C<std::uint64_t> fundamental_slot_start{}, fundamental_slot_count{}, antifundamental_slot_start{},
        antifundamental_slot_count{}, reference_pairing_start{}, reference_pairing_count{}, pairing_count{};
    C<std::uint8_t> proof_digest{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("class_id", s.class_id) && v("species_class_id", s.species_class_id) &&
               v("species_string_id", s.species_string_id) && v("fundamental_slot_start", s.fundamental_slot_start) &&
               v("fundamental_slot_count", s.fundamental_slot_count) &&
               v("antifundamental_slot_start", s.antifundamental_slot_start) &&
               v("antifundamental_slot_count", s.antifundamental_slot_count) &&
               v("reference_pairing_start", s.reference_pairing_start) &&
               v("reference_pairing_count", s.reference_pairing_count) && v("pairing_count", s.pairing_count) &&
               v("proof_digest", s.proof_digest, 32);
    }
};
using FermionPairingClassesTable = TableView<FermionPairingClassesColumns>;

// The source slots a pairing class or rule owns by ranges.
using FermionClassFundamentalSlotsTable = OneColumnTable<"class_fundamental_slots", std::uint32_t, "source_slot">;
using FermionClassAntifundamentalSlotsTable =
    OneColumnTable<"class_antifundamental_slots", std::uint32_t, "source_slot">;

// This description has no `name` of its own. Two tables share it, the reference pairings of the
// classes and the endpoint pairings of the rules, and `NamedTable` gives each its name. A change
// to these columns alters both.
template <template <class> class C>
struct FermionSlotPairColumns {
    C<std::uint32_t> fundamental_source_slot{}, antifundamental_source_slot{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("fundamental_source_slot", s.fundamental_source_slot) &&
               v("antifundamental_source_slot", s.antifundamental_source_slot);
    }
};
using FermionSlotPairTable = TableView<FermionSlotPairColumns>;

using FermionClassReferencePairingsTable = NamedTable<FermionSlotPairTable, "class_reference_pairings">;

// A rule gathers four ranges, a parity and an exact complex coefficient. The ranges lead to the
// `rule_` tables below, whose rows do not carry the rule ID and so belong to a rule by position
// alone.
template <template <class> class C>
struct FermionRulesColumns {
    static constexpr std::string_view name = "rules";
    C<std::uint32_t> rule_id{};
    C<std::uint64_t> class_pairing_index_start{}, class_pairing_index_count{}, endpoint_pairing_start{},
        endpoint_pairing_count{}, source_permutation_start{}, source_permutation_count{}, lineage_start{},
        lineage_count{};
    C<std::int32_t> fermion_parity{};
    // The coefficient is a complex number with rational parts, held as four IDs into
    // `exact_integers`. For 1/2 - 3i/4 they refer to 1, 2, -3 and 4, so no rounding enters; the
    // IDs themselves are not the values.
    C<std::uint32_t> real_numerator_integer_id{}, real_denominator_integer_id{}, imag_numerator_integer_id{},
        imag_denominator_integer_id{};
    C<std::uint64_t> multiplicity{};
    C<std::uint32_t> proof_algorithm_string_id{};
    C<std::uint8_t> proof_digest{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("rule_id", s.rule_id) && v("class_pairing_index_start", s.class_pairing_index_start) &&
               v("class_pairing_index_count", s.class_pairing_index_count) &&
               v("endpoint_pairing_start", s.endpoint_pairing_start) &&
               v("endpoint_pairing_count", s.endpoint_pairing_count) &&
               v("source_permutation_start", s.source_permutation_start) &&
               v("source_permutation_count", s.source_permutation_count) && v("lineage_start", s.lineage_start) &&
               v("lineage_count", s.lineage_count) && v("fermion_parity", s.fermion_parity) &&
               v("real_numerator_integer_id", s.real_numerator_integer_id) &&
               v("real_denominator_integer_id", s.real_denominator_integer_id) &&
               v("imag_numerator_integer_id", s.imag_numerator_integer_id) &&
               v("imag_denominator_integer_id", s.imag_denominator_integer_id) && v("multiplicity", s.multiplicity) &&
               v("proof_algorithm_string_id", s.proof_algorithm_string_id) && v("proof_digest", s.proof_digest, 32);
    }
};
using FermionRulesTable = TableView<FermionRulesColumns>;

// Selects a pairing within a class. The index is 64 bits wide like
// `pairing_classes.pairing_count`, so narrowing it would lose indices of large classes.
template <template <class> class C>
struct FermionRuleClassPairingIndicesColumns {
    static constexpr std::string_view name = "rule_class_pairing_indices";
    C<std::uint32_t> class_id{};
    C<std::uint64_t> pairing_index{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("class_id", s.class_id) && v("pairing_index", s.pairing_index);
    }
};
using FermionRuleClassPairingIndicesTable = TableView<FermionRuleClassPairingIndicesColumns>;

using FermionRuleEndpointPairingsTable = NamedTable<FermionSlotPairTable, "rule_endpoint_pairings">;
using FermionRuleSourceSlotPermutationsTable =
    OneColumnTable<"rule_source_slot_permutations", std::uint32_t, "source_slot">;

using FermionRuleLineagesTable = OneColumnTable<"rule_lineages", std::uint32_t, "line_id">;

// Integers of any size, stored as a sign and a range of 64-bit limbs. The limbs are unsigned, so
// the sign needs its own column, and a magnitude such as 2^64 + 5 takes two limbs.
template <template <class> class C>
struct FermionExactIntegersColumns {
    static constexpr std::string_view name = "exact_integers";
    C<std::uint32_t> integer_id{};
    C<std::int32_t> sign{};
    C<std::uint64_t> limb_start{}, limb_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("integer_id", s.integer_id) && v("sign", s.sign) && v("limb_start", s.limb_start) &&
               v("limb_count", s.limb_count);
    }
};
using FermionExactIntegersTable = TableView<FermionExactIntegersColumns>;

using FermionExactIntegerLimbsTable = OneColumnTable<"exact_integer_limbs", std::uint64_t, "value">;

// The catalogue's own string ranges, with an explicit `string_id` column. Start 10 and count 4
// select bytes 10 to 13, and a count of 0 describes an empty string that needs no bytes.
template <template <class> class C>
struct FermionStringRangesColumns {
    static constexpr std::string_view name = "string_ranges";
    C<std::uint32_t> string_id{};
    C<std::uint64_t> start{}, count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("string_id", s.string_id) && v("start", s.start) && v("count", s.count);
    }
};
using FermionStringRangesTable = TableView<FermionStringRangesColumns>;

}  // namespace corvesta::recurrence
