// The 33 template-input tables, each described once in the form of
// core/foundations/column_views.hpp: `XColumns<C>` names the table and
// declares its typed columns in the inventory's order (with the bytes per
// row of a digest column); `XTable` is the reader's view of it, `XColumns<
// RowValue>` the conversion's row. From that one description the inventory
// is built, every reader takes its columns and the conversion writes its
// rows. The id-range and i32-value tables share one description each and
// add their own names.
//
// `TableColumns::view<T>()` fills a view with the checks of the single-column
// lookups, column after column in the declared order; the first column that
// is missing, of another type or too short stops it with that column's fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/column_views.hpp"
#include "core/foundations/dense_code.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/lc_color_operation.hpp"
#include "core/recurrence/input/recurrence_tables.hpp"
#include "core/recurrence/input/shared_table_views.hpp"

namespace corvesta::recurrence {

// The id ranges into a value pool: a list id, the first value and the count.
template <template <class> class C>
struct TemplateIdRangeColumns {
    // C decides what a member is: a span over the whole column in a table view, one value in a
    // conversion row. In a view, row i is therefore spread over the members as id[i], start[i] and
    // count[i]. The empty braces leave a span empty and a row value zero until it is filled.
    C<std::uint32_t> id{};
    // Start and count are 64 bits wide while the id has 32. A range with start 4 and count 3
    // covers the values 4, 5 and 6; a count of 0 covers none, whatever its start.
    C<std::uint64_t> start{}, count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // Each call hands the visitor a stored column name and the member that belongs to it. The
        // && chain runs from left to right and stops at the first refusal, so the written order is
        // the column order and a fault is that of the earliest bad column. S is deduced, so the
        // same description can also visit a const row.
        return v("id", s.id) && v("start", s.start) && v("count", s.count);
    }
    // Compares member by member, which suits rows of plain values. For a view it is defined as
    // deleted, since std::span has no operator==, and this is no error until someone compares two
    // views.
    friend bool operator==(const TemplateIdRangeColumns&, const TemplateIdRangeColumns&) = default;
};
using TemplateIdRangeTable = TableView<TemplateIdRangeColumns>;

// A pool of i32 values that id ranges point into.
using TemplateI32ValueTable = OneColumnView<std::int32_t, "value">;

// The pattern used by the named tables below: a name, members typed through C, and columns()
// pairing each stored name with its member. A new column needs both a member and an entry in
// columns(); a member without an entry stays at its initial value and is never looked up.
template <template <class> class C>
struct CatalogHeaderColumns {
    // read_template_table finds the table by this text, so it must match the stored name exactly.
    // It also decides the table's place in template_table_inventory, which is kept in byte order.
    static constexpr std::string_view name = "catalog_header";
    // All twenty columns are u32: seven for the schema version and the ids of texts and digests,
    // then thirteen counts. Reading the view checks only that the columns exist, have this type
    // and are long enough; comparing a count with the rows of its table is left to the reader.
    C<std::uint32_t> schema_version{}, abi_string_id{}, canonicalization_abi_string_id{}, exact_scalar_abi_string_id{},
        compiled_model_digest_id{}, prepared_kernel_pack_digest_id{}, catalog_digest_id{}, parameter_count{},
        current_state_count{}, source_count{}, quantum_flow_count{}, contact_orbit_certificate_count{},
        contact_orbit_step_count{}, transition_count{}, propagator_count{}, closure_count{}, color_contraction_count{},
        symmetry_proof_count{}, runtime_helicity_contract_count{}, evaluator_binding_count{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // Since all members here have the same type, a name paired with the wrong member would
        // still compile and pass the type check, and two values would silently change places. Keep
        // each text equal to the name of its member.
        return v("schema_version", s.schema_version) && v("abi_string_id", s.abi_string_id) &&
               v("canonicalization_abi_string_id", s.canonicalization_abi_string_id) &&
               v("exact_scalar_abi_string_id", s.exact_scalar_abi_string_id) &&
               v("compiled_model_digest_id", s.compiled_model_digest_id) &&
               v("prepared_kernel_pack_digest_id", s.prepared_kernel_pack_digest_id) &&
               v("catalog_digest_id", s.catalog_digest_id) && v("parameter_count", s.parameter_count) &&
               v("current_state_count", s.current_state_count) && v("source_count", s.source_count) &&
               v("quantum_flow_count", s.quantum_flow_count) &&
               v("contact_orbit_certificate_count", s.contact_orbit_certificate_count) &&
               v("contact_orbit_step_count", s.contact_orbit_step_count) && v("transition_count", s.transition_count) &&
               v("propagator_count", s.propagator_count) && v("closure_count", s.closure_count) &&
               v("color_contraction_count", s.color_contraction_count) &&
               v("symmetry_proof_count", s.symmetry_proof_count) &&
               v("runtime_helicity_contract_count", s.runtime_helicity_contract_count) &&
               v("evaluator_binding_count", s.evaluator_binding_count);
    }
    friend bool operator==(const CatalogHeaderColumns&, const CatalogHeaderColumns&) = default;
};
using CatalogHeaderTable = TableView<CatalogHeaderColumns>;

// A closure row refers to its lists, texts, factors and digests by u32 id, so every column here
// holds one value per row, however long the lists are. With 10 rows each column needs at least 10
// values, and row 3 is made up of element 3 of every span.
template <template <class> class C>
struct ClosuresColumns {
    static constexpr std::string_view name = "closures";
    // Eligible quantum flows are given as a sequence id, so one closure can refer to several,
    // where a transition row has a single quantum_flow_template_id. The result state is a plain
    // id, while the input states are again a sequence.
    C<std::uint32_t> id{}, template_string_id{}, input_state_sequence_id{}, result_state_template_id{},
        evaluator_binding_id{}, canonical_input_order_sequence_id{}, coupling_parameter_sequence_id{},
        coupling_order_set_id{}, eligible_quantum_flow_sequence_id{}, color_contraction_template_id{},
        binding_coupling_factor_id{}, exact_factor_id{};
    // The only u8 among the twenty columns, stored as a raw code. It sits between two u32 groups
    // because the members follow the column order, which also keeps a row filled by position in
    // step with columns().
    C<std::uint8_t> output_factor_source{};
    C<std::uint32_t> equivalence_class_string_id{}, input_exchange_factor_id{}, projection_string_id{},
        component_coefficient_sequence_id{}, chirality_relation_string_id{}, metric_signature_string_id{},
        semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // If output_factor_source were stored as u32, reading the view would get through the
        // twelve columns before it and stop at the thirteenth with a type error. The caller then
        // receives that error and no partly filled view.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("input_state_sequence_id", s.input_state_sequence_id) &&
               v("result_state_template_id", s.result_state_template_id) &&
               v("evaluator_binding_id", s.evaluator_binding_id) &&
               v("canonical_input_order_sequence_id", s.canonical_input_order_sequence_id) &&
               v("coupling_parameter_sequence_id", s.coupling_parameter_sequence_id) &&
               v("coupling_order_set_id", s.coupling_order_set_id) &&
               v("eligible_quantum_flow_sequence_id", s.eligible_quantum_flow_sequence_id) &&
               v("color_contraction_template_id", s.color_contraction_template_id) &&
               v("binding_coupling_factor_id", s.binding_coupling_factor_id) &&
               v("exact_factor_id", s.exact_factor_id) && v("output_factor_source", s.output_factor_source) &&
               v("equivalence_class_string_id", s.equivalence_class_string_id) &&
               v("input_exchange_factor_id", s.input_exchange_factor_id) &&
               v("projection_string_id", s.projection_string_id) &&
               v("component_coefficient_sequence_id", s.component_coefficient_sequence_id) &&
               v("chirality_relation_string_id", s.chirality_relation_string_id) &&
               v("metric_signature_string_id", s.metric_signature_string_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const ClosuresColumns&, const ClosuresColumns&) = default;
};
using ClosuresTable = TableView<ClosuresColumns>;

// Mixes four element types, so the members are split into groups wherever the type changes. The
// grouping has no effect on the stored table: its column order comes from columns() alone.
template <template <class> class C>
struct ColorContractionsColumns {
    static constexpr std::string_view name = "color_contractions";
    C<std::uint32_t> id{}, template_string_id{}, rule_kind_string_id{}, input_representation_sequence_id{};
    // A flag beside the value lets a row say that it has no output representation without
    // reserving one of the i32 values for that. A reader should look at the flag before it uses
    // output_representation.
    C<std::uint8_t> has_output_representation{};
    C<std::int32_t> output_representation{};
    C<std::uint32_t> ordered_open_string_arity{}, exact_coefficient_factor_id{};
    // Two separate pairs of start and count, in 64 bits like those of TemplateIdRangeColumns. With
    // witness_start 6 and witness_count 2 the row covers the entries 6 and 7. Nothing in the view
    // checks that a range ends within its target, so that has to be tested before indexing.
    C<std::uint64_t> witness_start{}, witness_count{}, nc_term_start{}, nc_term_count{};
    C<std::uint32_t> expression_digest_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The two pairs share one type, so the type check cannot tell a start from a count or a
        // witness range from a term range. Only the pairing of name and member here keeps them
        // apart.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("rule_kind_string_id", s.rule_kind_string_id) &&
               v("input_representation_sequence_id", s.input_representation_sequence_id) &&
               v("has_output_representation", s.has_output_representation) &&
               v("output_representation", s.output_representation) &&
               v("ordered_open_string_arity", s.ordered_open_string_arity) &&
               v("exact_coefficient_factor_id", s.exact_coefficient_factor_id) && v("witness_start", s.witness_start) &&
               v("witness_count", s.witness_count) && v("nc_term_start", s.nc_term_start) &&
               v("nc_term_count", s.nc_term_count) && v("expression_digest_id", s.expression_digest_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const ColorContractionsColumns&, const ColorContractionsColumns&) = default;
};
using ColorContractionsTable = TableView<ColorContractionsColumns>;

// Each term carries the id of its colour contraction, so several rows may hold the same
// color_contraction_id and the column is no unique key.
template <template <class> class C>
struct ColorNcTermsColumns {
    static constexpr std::string_view name = "color_nc_terms";
    C<std::uint32_t> color_contraction_id{};
    // Signed, so negative powers can be stored: a term may have exponent -1 as well as 2.
    // Converting the value to an unsigned type would turn -1 into 4294967295.
    C<std::int32_t> exponent{};
    C<std::uint32_t> factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("color_contraction_id", s.color_contraction_id) && v("exponent", s.exponent) &&
               v("factor_id", s.factor_id);
    }
    friend bool operator==(const ColorNcTermsColumns&, const ColorNcTermsColumns&) = default;
};
using ColorNcTermsTable = TableView<ColorNcTermsColumns>;

// Its id is what the certificate_id column of contact_orbit_steps is named for. When the table has
// no rows, view() still requires all eleven columns to exist with the right type, while
// view_if_any() returns an empty view without looking any of them up.
template <template <class> class C>
struct ContactOrbitCertificatesColumns {
    static constexpr std::string_view name = "contact_orbit_certificates";
    // The algorithm is identified by two columns, a text id and a version number. The version is
    // the number itself and not an id, so it must not be resolved through the string table as its
    // neighbours are.
    C<std::uint32_t> id{}, template_string_id{}, algorithm_string_id{}, algorithm_version{}, term_id{},
        vertex_string_id{}, particle_string_sequence_id{}, evaluator_class_string_id{},
        physical_leg_equivalence_sequence_id{}, reconstruction_factor_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("algorithm_string_id", s.algorithm_string_id) && v("algorithm_version", s.algorithm_version) &&
               v("term_id", s.term_id) && v("vertex_string_id", s.vertex_string_id) &&
               v("particle_string_sequence_id", s.particle_string_sequence_id) &&
               v("evaluator_class_string_id", s.evaluator_class_string_id) &&
               v("physical_leg_equivalence_sequence_id", s.physical_leg_equivalence_sequence_id) &&
               v("reconstruction_factor_id", s.reconstruction_factor_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const ContactOrbitCertificatesColumns&, const ContactOrbitCertificatesColumns&) = default;
};
using ContactOrbitCertificatesTable = TableView<ContactOrbitCertificatesColumns>;

// A contact-orbit step (its "stage" column): a partial step pairs two
// single legs into an intermediate, the final step joins what is left into
// the result leg.
enum class ContactOrbitStage : std::uint8_t { Partial = 0, Final = 1 };

// The stored code as a stage; InvalidArgument "unsupported contact-orbit
// stage {}" for a code outside the two.
[[nodiscard]] Result<ContactOrbitStage> decode_contact_orbit_stage(std::uint8_t code);

// A contact-orbit step's source-particle legs (left, right, output; an i32
// sequence) hold this for a side without a single source leg; read as u32
// it is kAbsentU32.
inline constexpr std::int32_t kNoContactSourceLeg = -1;

// Each row is one step of a certificate, given by certificate_id, so several steps can share a
// certificate. The covered legs vary in number and are kept as sequence ids, one for the left side
// and one for the right.
template <template <class> class C>
struct ContactOrbitStepsColumns {
    static constexpr std::string_view name = "contact_orbit_steps";
    C<std::uint32_t> id{}, template_string_id{}, certificate_id{};
    // The stage is stored as a raw code: 0 is Partial and 1 is Final. A code such as 2 still
    // passes the view's checks and is only refused by decode_contact_orbit_stage, so decode it
    // before branching on it.
    C<std::uint8_t> stage{}, result_leg{};
    // The source-particle sequence holds the left, right and output leg in that order, with
    // kNoContactSourceLeg where a side has no single source leg. A partial step that joins legs 0
    // and 1 into an intermediate has no single source leg for its output, giving 0, 1, -1.
    C<std::uint32_t> left_covered_leg_sequence_id{}, right_covered_leg_sequence_id{}, source_particle_leg_sequence_id{},
        reconstruction_factor_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("certificate_id", s.certificate_id) && v("stage", s.stage) && v("result_leg", s.result_leg) &&
               v("left_covered_leg_sequence_id", s.left_covered_leg_sequence_id) &&
               v("right_covered_leg_sequence_id", s.right_covered_leg_sequence_id) &&
               v("source_particle_leg_sequence_id", s.source_particle_leg_sequence_id) &&
               v("reconstruction_factor_id", s.reconstruction_factor_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const ContactOrbitStepsColumns&, const ContactOrbitStepsColumns&) = default;
};
using ContactOrbitStepsTable = TableView<ContactOrbitStepsColumns>;

using CouplingOrderRangesTable = NamedTable<TemplateIdRangeTable, "coupling_order_ranges">;

// Holds the terms of all sets in one table, one row for each name and power, so a set with two
// named orders takes two rows with the same set_id.
template <template <class> class C>
struct CouplingOrderTermsColumns {
    static constexpr std::string_view name = "coupling_order_terms";
    // The power is unsigned, unlike the exponent of color_nc_terms, so a negative order cannot be
    // stored. It is the value itself, whereas name_string_id has to be resolved to a text.
    C<std::uint32_t> set_id{}, name_string_id{}, power{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("set_id", s.set_id) && v("name_string_id", s.name_string_id) && v("power", s.power);
    }
    friend bool operator==(const CouplingOrderTermsColumns&, const CouplingOrderTermsColumns&) = default;
};
using CouplingOrderTermsTable = TableView<CouplingOrderTermsColumns>;

// Describes a state once, and other tables then refer to it by id, for instance through
// state_template_id or result_state_template_id. A changed id therefore also has to be changed in
// the tables that refer to it.
template <template <class> class C>
struct CurrentStatesColumns {
    static constexpr std::string_view name = "current_states";
    C<std::uint32_t> id{}, template_string_id{};
    // Both ids are signed, unlike the template ids around them, so a negative particle number
    // keeps its value. They are numbers of particles and not row positions in this table.
    C<std::int32_t> particle_id{}, anti_particle_id{};
    C<std::uint32_t> species_string_id{};
    // Two raw codes of one byte each. Reading the view gives them back undecoded, so a reader has
    // to handle values it does not know.
    C<std::uint8_t> orientation{}, statistics{};
    C<std::int32_t> color_representation{};
    C<std::uint32_t> basis_string_id{}, tensor_ordering_sequence_id{}, dimension{};
    // Signed, which lets -1, 0 and 1 be stored as they are. It is an i32 column, so looking it up
    // as u32 fails on the column kind and does not reinterpret the bits.
    C<std::int32_t> chirality{};
    C<std::uint32_t> lc_color_shape_string_id{}, auxiliary_kind_string_id{}, mass_parameter_id{}, width_parameter_id{},
        semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("template_string_id", s.template_string_id) && v("particle_id", s.particle_id) &&
               v("anti_particle_id", s.anti_particle_id) && v("species_string_id", s.species_string_id) &&
               v("orientation", s.orientation) && v("statistics", s.statistics) &&
               v("color_representation", s.color_representation) && v("basis_string_id", s.basis_string_id) &&
               v("tensor_ordering_sequence_id", s.tensor_ordering_sequence_id) && v("dimension", s.dimension) &&
               v("chirality", s.chirality) && v("lc_color_shape_string_id", s.lc_color_shape_string_id) &&
               v("auxiliary_kind_string_id", s.auxiliary_kind_string_id) &&
               v("mass_parameter_id", s.mass_parameter_id) && v("width_parameter_id", s.width_parameter_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const CurrentStatesColumns&, const CurrentStatesColumns&) = default;
};
using CurrentStatesTable = TableView<CurrentStatesColumns>;

// The evaluator contract a binding serves (`contract_kind`).
enum class EvaluatorContractKind : std::uint8_t {
    // The numbers are the stored codes, so reordering or renumbering the kinds would change the
    // meaning of existing inputs. They run from 0 without gaps, which the dense decoding below
    // relies on.
    Source = 0,
    Vertex = 1,
    Propagator = 2,
    Closure = 3,
    // The last enumerator is also the upper bound in decode_evaluator_contract_kind. A kind added
    // after it would be refused as unknown until that bound names the new one.
    ModelParameter = 4
};

// The contract a stored code names; none for a code outside the enumeration.
[[nodiscard]] constexpr std::optional<EvaluatorContractKind> decode_evaluator_contract_kind(
    std::uint8_t code) noexcept {
    // Accepts the codes from 0 up to the named last enumerator: 4 gives ModelParameter, 5 gives an
    // empty optional. Use this form where an unknown code is no error in itself, and
    // require_evaluator_contract_kind where it has to stop the caller.
    return dense_code<EvaluatorContractKind::ModelParameter>(code);
}
// The same, refused with InvalidArgument "unsupported evaluator contract kind {}".
[[nodiscard]] Result<EvaluatorContractKind> require_evaluator_contract_kind(std::uint8_t code);

// How a binding's callable is provided (`callable_kind`): a prepared kernel
// of the kernel pack, or a runtime template of the engine's own.
enum class EvaluatorCallableKind : std::uint8_t { PreparedKernel = 0, CorvestaTemplate = 1 };

// The same, refused with InvalidArgument "unsupported evaluator callable kind {}".
[[nodiscard]] Result<EvaluatorCallableKind> require_evaluator_callable_kind(std::uint8_t code);

// Ties a contract to the callable that serves it. Closures, propagators, sources and transitions
// each have an evaluator_binding_id column, so several tables can share one binding row.
template <template <class> class C>
struct EvaluatorBindingsColumns {
    static constexpr std::string_view name = "evaluator_bindings";
    C<std::uint32_t> id{}, resolver_key_string_id{}, prepared_kernel_id{};
    // Kept as u8 and not as the enumeration, because the typed lookups read only u8, u32, u64 and
    // i32. The view accepts any byte here, and require_evaluator_contract_kind turns it into a
    // kind or an error.
    C<std::uint8_t> contract_kind{};
    C<std::uint32_t> callable_signature_digest_id{}, input_state_sequence_id{}, output_state_template_id{},
        input_layout_sequence_id{}, output_layout_sequence_id{}, exact_expression_digest_sequence_id{},
        semantic_template_sequence_id{};
    // Code 0 stands for a prepared kernel and 1 for a runtime template. Decode it before choosing
    // between prepared_kernel_id and runtime_template_string_id, since both columns hold a value
    // in every row whichever kind the binding has.
    C<std::uint8_t> callable_kind{};
    C<std::uint32_t> runtime_template_string_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The names callable_kind and contract_kind both belong to u8 members, so exchanging them
        // would pass the type check. A contract code of 0 or 1 would then also decode as a
        // callable kind without any error.
        return v("id", s.id) && v("resolver_key_string_id", s.resolver_key_string_id) &&
               v("prepared_kernel_id", s.prepared_kernel_id) && v("contract_kind", s.contract_kind) &&
               v("callable_signature_digest_id", s.callable_signature_digest_id) &&
               v("input_state_sequence_id", s.input_state_sequence_id) &&
               v("output_state_template_id", s.output_state_template_id) &&
               v("input_layout_sequence_id", s.input_layout_sequence_id) &&
               v("output_layout_sequence_id", s.output_layout_sequence_id) &&
               v("exact_expression_digest_sequence_id", s.exact_expression_digest_sequence_id) &&
               v("semantic_template_sequence_id", s.semantic_template_sequence_id) &&
               v("callable_kind", s.callable_kind) && v("runtime_template_string_id", s.runtime_template_string_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const EvaluatorBindingsColumns&, const EvaluatorBindingsColumns&) = default;
};
using EvaluatorBindingsTable = TableView<EvaluatorBindingsColumns>;

using FlavourFlowRangesTable = NamedTable<TemplateIdRangeTable, "flavour_flow_ranges">;

using FlavourFlowValuesTable = NamedTable<TemplateI32ValueTable, "flavour_flow_values">;

using I32SequenceRangesTable = NamedTable<TemplateIdRangeTable, "i32_sequence_ranges">;

using I32SequenceValuesTable = NamedTable<TemplateI32ValueTable, "i32_sequence_values">;

// The stored LC colour component kind (`lc_color_seed_component_kind`,
// `result_component_kind`) of a seed or witness that declares no component;
// the declared kinds are the codes of LcComponentKind.
inline constexpr std::uint8_t kLcComponentKindNone = 255;

// The kind a stored code declares, none for kLcComponentKindNone;
// InvalidArgument "unsupported LC color component kind {}" for any other
// code outside LcComponentKind.
[[nodiscard]] Result<std::optional<LcComponentKind>> decode_lc_component_kind(std::uint8_t code);

// The role a transition witness gives its result component
// (`result_component_role`): active or passive in the colour-ordered
// product, or none (a closure, or an operation without a result component).
enum class LcWitnessRole : std::uint8_t { Active = 0, Passive = 1, None = 2 };

// The same, refused with InvalidArgument "unsupported LC color component role {}".
[[nodiscard]] Result<LcWitnessRole> require_lc_witness_role(std::uint8_t code);

// One row is one witness of a colour contraction. The contraction id repeats over its witnesses,
// and ordinal is stored beside it, so the two together tell the rows apart where the id alone
// cannot.
template <template <class> class C>
struct LcColorTransitionWitnessesColumns {
    static constexpr std::string_view name = "lc_color_transition_witnesses";
    C<std::uint32_t> color_contraction_id{}, ordinal{}, left_shape_string_id{}, right_shape_string_id{};
    // Five one-byte codes whose values for none differ: the kind uses kLcComponentKindNone, 255,
    // and the role uses LcWitnessRole::None, 2. A witness without a result component thus holds
    // 255 and 2. Decode each with its own function, since a kind of 2 does not mean none and a
    // role of 255 is refused.
    C<std::uint8_t> input_permutation{}, reverse_parent_mask{}, component_operation{}, result_component_kind{},
        result_component_role{};
    // The port pairing, port binding and provenance are lists and are held by sequence id, while
    // the shape, factor and proof are single entries. A witness row thus keeps a fixed width
    // whatever the number of its ports.
    C<std::uint32_t> result_shape_string_id{}, exact_factor_id{}, proof_digest_id{}, input_port_pairing_sequence_id{},
        result_port_binding_sequence_id{}, provenance_sequence_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("color_contraction_id", s.color_contraction_id) && v("ordinal", s.ordinal) &&
               v("left_shape_string_id", s.left_shape_string_id) &&
               v("right_shape_string_id", s.right_shape_string_id) && v("input_permutation", s.input_permutation) &&
               v("reverse_parent_mask", s.reverse_parent_mask) && v("component_operation", s.component_operation) &&
               v("result_component_kind", s.result_component_kind) &&
               v("result_component_role", s.result_component_role) &&
               v("result_shape_string_id", s.result_shape_string_id) && v("exact_factor_id", s.exact_factor_id) &&
               v("proof_digest_id", s.proof_digest_id) &&
               v("input_port_pairing_sequence_id", s.input_port_pairing_sequence_id) &&
               v("result_port_binding_sequence_id", s.result_port_binding_sequence_id) &&
               v("provenance_sequence_id", s.provenance_sequence_id);
    }
    friend bool operator==(const LcColorTransitionWitnessesColumns&,
                           const LcColorTransitionWitnessesColumns&) = default;
};
using LcColorTransitionWitnessesTable = TableView<LcColorTransitionWitnessesColumns>;

// Parameter rows are referred to by id from other tables, for instance through mass_parameter_id
// and width_parameter_id in current_states, propagators and sources.
template <template <class> class C>
struct ParametersColumns {
    static constexpr std::string_view name = "parameters";
    C<std::uint32_t> id{}, template_string_id{}, name_string_id{};
    // The trailing underscore is there because mutable is a C++ keyword; the stored column is
    // still called "mutable". The other two are raw codes decoded by the functions below: kind 1
    // with value_type 1 is a derived complex parameter, and a kind of 3 is refused only on
    // decoding.
    C<std::uint8_t> kind{}, value_type{}, mutable_{};
    // Which of these columns matters depends on the kind: a derived parameter follows from its
    // exact expression, a constant one keeps its default. The columns are present for every row
    // all the same, so check the kind before following an id.
    C<std::uint32_t> default_factor_id{}, exact_expression_digest_id{}, dependency_sequence_id{},
        prepared_parameter_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The name passed for mutable_ has to stay "mutable". Using the member's spelling would
        // make the lookup fail with a missing column.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("name_string_id", s.name_string_id) && v("kind", s.kind) && v("value_type", s.value_type) &&
               v("mutable", s.mutable_) && v("default_factor_id", s.default_factor_id) &&
               v("exact_expression_digest_id", s.exact_expression_digest_id) &&
               v("dependency_sequence_id", s.dependency_sequence_id) &&
               v("prepared_parameter_id", s.prepared_parameter_id) && v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const ParametersColumns&, const ParametersColumns&) = default;
};
using ParametersTable = TableView<ParametersColumns>;

// The role of a parameter as its "kind" column stores it: an external one is
// set by the caller, a derived one follows from its exact expression, a
// constant one keeps its default.
enum class TemplateParameterKind : std::uint8_t { External = 0, Derived = 1, Constant = 2 };

// The stored code as a kind; a code outside the three is refused.
[[nodiscard]] Result<TemplateParameterKind> decode_template_parameter_kind(std::uint8_t code);

// Whether a parameter holds a real or a complex value (its "value_type"
// column).
enum class TemplateParameterValueType : std::uint8_t { Real = 0, Complex = 1 };

// The stored code as a value type; InvalidArgument "unsupported parameter
// value type {}" for a code outside the two.
[[nodiscard]] Result<TemplateParameterValueType> decode_template_parameter_value_type(std::uint8_t code);

// Numerator and denominator are kept as two separate expression digests. The state is named by
// state_template_id, and mass and width by parameter ids, so their numerical values are not part
// of a row.
template <template <class> class C>
struct PropagatorsColumns {
    static constexpr std::string_view name = "propagators";
    C<std::uint32_t> id{}, template_string_id{}, state_template_id{};
    // A yes or no stored as u8, as the typed lookups have no boolean type. The view does not limit
    // it to 0 and 1, so a reader that needs exactly these has to check.
    C<std::uint8_t> applies_propagator{};
    C<std::uint32_t> evaluator_binding_id{}, numerator_expression_digest_id{}, denominator_expression_digest_id{},
        mass_parameter_id{}, width_parameter_id{}, gauge_string_id{}, linearity_proof_template_id{},
        semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The mass and width ids stand next to each other with the same type, so a swap here would
        // go unnoticed by the lookup and give each the other's parameter.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("state_template_id", s.state_template_id) && v("applies_propagator", s.applies_propagator) &&
               v("evaluator_binding_id", s.evaluator_binding_id) &&
               v("numerator_expression_digest_id", s.numerator_expression_digest_id) &&
               v("denominator_expression_digest_id", s.denominator_expression_digest_id) &&
               v("mass_parameter_id", s.mass_parameter_id) && v("width_parameter_id", s.width_parameter_id) &&
               v("gauge_string_id", s.gauge_string_id) &&
               v("linearity_proof_template_id", s.linearity_proof_template_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const PropagatorsColumns&, const PropagatorsColumns&) = default;
};
using PropagatorsTable = TableView<PropagatorsColumns>;

// Lists its inputs by state, spin, flavour and quantum-number sequence and its result by single
// ids. The four input sequences are separate columns, so any agreement between their lengths has
// to be checked by whoever reads them.
template <template <class> class C>
struct QuantumFlowsColumns {
    static constexpr std::string_view name = "quantum_flows";
    C<std::uint32_t> id{}, template_string_id{}, input_state_sequence_id{}, input_spin_sequence_id{},
        input_flavour_sequence_id{}, input_quantum_sequence_id{}, flavour_flow_operation_string_id{},
        quantum_number_flow_operation_string_id{}, coupling_order_set_id{}, result_state_template_id{};
    // The result's spin state is stored directly as a signed number, while the flavour and
    // quantum-number flows of the result are ids. It therefore needs no lookup, and a negative
    // value is valid in the column.
    C<std::int32_t> result_spin_state{};
    C<std::uint32_t> result_flavour_flow_id{}, result_quantum_number_flow_id{}, exact_coupling_factor_id{},
        predicate_digest_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // Sixteen columns, of which only result_spin_state is not u32. A type check can catch a
        // mistake in that one pairing; for the other fifteen the names here are the only guard.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("input_state_sequence_id", s.input_state_sequence_id) &&
               v("input_spin_sequence_id", s.input_spin_sequence_id) &&
               v("input_flavour_sequence_id", s.input_flavour_sequence_id) &&
               v("input_quantum_sequence_id", s.input_quantum_sequence_id) &&
               v("flavour_flow_operation_string_id", s.flavour_flow_operation_string_id) &&
               v("quantum_number_flow_operation_string_id", s.quantum_number_flow_operation_string_id) &&
               v("coupling_order_set_id", s.coupling_order_set_id) &&
               v("result_state_template_id", s.result_state_template_id) &&
               v("result_spin_state", s.result_spin_state) && v("result_flavour_flow_id", s.result_flavour_flow_id) &&
               v("result_quantum_number_flow_id", s.result_quantum_number_flow_id) &&
               v("exact_coupling_factor_id", s.exact_coupling_factor_id) &&
               v("predicate_digest_id", s.predicate_digest_id) && v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const QuantumFlowsColumns&, const QuantumFlowsColumns&) = default;
};
using QuantumFlowsTable = TableView<QuantumFlowsColumns>;

using QuantumNumberFlowRangesTable = NamedTable<TemplateIdRangeTable, "quantum_number_flow_ranges">;

// Like coupling_order_terms, keeps the terms of many owners in one table, here under flow_id. The
// value of a term is an expression text given by id and not a number, so it has to be resolved
// before it can be interpreted.
template <template <class> class C>
struct QuantumNumberFlowTermsColumns {
    static constexpr std::string_view name = "quantum_number_flow_terms";
    C<std::uint32_t> flow_id{}, name_string_id{}, expression_string_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("flow_id", s.flow_id) && v("name_string_id", s.name_string_id) &&
               v("expression_string_id", s.expression_string_id);
    }
    friend bool operator==(const QuantumNumberFlowTermsColumns&, const QuantumNumberFlowTermsColumns&) = default;
};
using QuantumNumberFlowTermsTable = TableView<QuantumNumberFlowTermsColumns>;

// Top of the helicity tables: a contract has a range of variants, and a variant has one range of
// embeddings and one of projections.
template <template <class> class C>
struct RuntimeHelicityContractsColumns {
    static constexpr std::string_view name = "runtime_helicity_contracts";
    // The offset and count are u32, unlike the u64 starts and counts elsewhere, so widen them
    // before adding. In 32 bits 4294967290 + 10 wraps to 4, and a bounds test on that sum would
    // pass a range that lies far outside the table.
    C<std::uint32_t> id{}, template_string_id{}, full_state_template_id{}, variant_offset{}, variant_count{},
        proof_algorithm_string_id{}, proof_digest_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("full_state_template_id", s.full_state_template_id) && v("variant_offset", s.variant_offset) &&
               v("variant_count", s.variant_count) && v("proof_algorithm_string_id", s.proof_algorithm_string_id) &&
               v("proof_digest_id", s.proof_digest_id) && v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const RuntimeHelicityContractsColumns&, const RuntimeHelicityContractsColumns&) = default;
};
using RuntimeHelicityContractsTable = TableView<RuntimeHelicityContractsColumns>;

// One row ties a component of the full state to a component of the source state, together with a
// factor. The rows of one variant carry its id in variant_id.
template <template <class> class C>
struct RuntimeHelicityEmbeddingsColumns {
    static constexpr std::string_view name = "runtime_helicity_embeddings";
    C<std::uint32_t> variant_id{}, full_component{}, source_component{}, factor_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // Here full_component comes before source_component, the reverse of
        // runtime_helicity_projections. Both are u32, so copying the order or a positional row
        // from one table to the other would exchange the components without an error.
        return v("variant_id", s.variant_id) && v("full_component", s.full_component) &&
               v("source_component", s.source_component) && v("factor_id", s.factor_id);
    }
    friend bool operator==(const RuntimeHelicityEmbeddingsColumns&, const RuntimeHelicityEmbeddingsColumns&) = default;
};
using RuntimeHelicityEmbeddingsTable = TableView<RuntimeHelicityEmbeddingsColumns>;

// The counterpart of the embeddings with source_component first. It has no factor column, so a
// projection row only says which components belong together.
template <template <class> class C>
struct RuntimeHelicityProjectionsColumns {
    static constexpr std::string_view name = "runtime_helicity_projections";
    C<std::uint32_t> variant_id{}, source_component{}, full_component{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("variant_id", s.variant_id) && v("source_component", s.source_component) &&
               v("full_component", s.full_component);
    }
    friend bool operator==(const RuntimeHelicityProjectionsColumns&,
                           const RuntimeHelicityProjectionsColumns&) = default;
};
using RuntimeHelicityProjectionsTable = TableView<RuntimeHelicityProjectionsColumns>;

// Links upwards through contract_id and downwards through its two ranges. With embedding_offset 8
// and embedding_count 4 a variant covers the embeddings 8 to 11, and the next free offset is 12.
template <template <class> class C>
struct RuntimeHelicityVariantsColumns {
    static constexpr std::string_view name = "runtime_helicity_variants";
    // Two pairs of offset and count, each meant for its own table. All four are u32, so using the
    // embedding pair on the projections would compile and fail only through wrong rows. Test both
    // ranges against the row count of their table before indexing.
    C<std::uint32_t> id{}, contract_id{}, source_template_id{}, source_state_template_id{}, embedding_offset{},
        embedding_count{}, projection_offset{}, projection_count{}, proof_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("contract_id", s.contract_id) && v("source_template_id", s.source_template_id) &&
               v("source_state_template_id", s.source_state_template_id) && v("embedding_offset", s.embedding_offset) &&
               v("embedding_count", s.embedding_count) && v("projection_offset", s.projection_offset) &&
               v("projection_count", s.projection_count) && v("proof_digest_id", s.proof_digest_id);
    }
    friend bool operator==(const RuntimeHelicityVariantsColumns&, const RuntimeHelicityVariantsColumns&) = default;
};
using RuntimeHelicityVariantsTable = TableView<RuntimeHelicityVariantsColumns>;

// A source row joins a state to a helicity and spin state, its flows, a colour seed and the
// binding that evaluates it. One state can appear in several rows, for example once for each
// helicity.
template <template <class> class C>
struct SourcesColumns {
    static constexpr std::string_view name = "sources";
    C<std::uint32_t> id{}, template_string_id{}, state_template_id{}, crossing_string_id{},
        wavefunction_family_string_id{};
    // Signed like the spin state of a quantum flow's result, so values such as -1 and 1 are stored
    // directly. Comparing them with an unsigned value would convert -1 to 4294967295.
    C<std::int32_t> helicity{}, spin_state{};
    C<std::uint32_t> flavour_flow_id{}, quantum_number_flow_id{};
    C<std::uint8_t> lc_color_seed_operation{};
    C<std::uint32_t> lc_color_seed_shape_string_id{};
    // The kind uses the same codes as a witness's result_component_kind, with kLcComponentKindNone
    // for a seed without a component. Pass it through decode_lc_component_kind, which gives an
    // empty optional for 255, and not straight to a cast to LcComponentKind.
    C<std::uint8_t> lc_color_seed_component_kind{}, lc_color_seed_component_role{};
    C<std::uint32_t> lc_color_seed_proof_digest_id{}, lc_color_seed_provenance_sequence_id{},
        wavefunction_expression_digest_id{}, evaluator_binding_id{}, mass_parameter_id{}, width_parameter_id{},
        semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The colour seed's columns keep their stored order although the types change between u8
        // and u32. Grouping them by type here would alter the declared column order, from which
        // the inventory is built.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("state_template_id", s.state_template_id) && v("crossing_string_id", s.crossing_string_id) &&
               v("wavefunction_family_string_id", s.wavefunction_family_string_id) && v("helicity", s.helicity) &&
               v("spin_state", s.spin_state) && v("flavour_flow_id", s.flavour_flow_id) &&
               v("quantum_number_flow_id", s.quantum_number_flow_id) &&
               v("lc_color_seed_operation", s.lc_color_seed_operation) &&
               v("lc_color_seed_shape_string_id", s.lc_color_seed_shape_string_id) &&
               v("lc_color_seed_component_kind", s.lc_color_seed_component_kind) &&
               v("lc_color_seed_component_role", s.lc_color_seed_component_role) &&
               v("lc_color_seed_proof_digest_id", s.lc_color_seed_proof_digest_id) &&
               v("lc_color_seed_provenance_sequence_id", s.lc_color_seed_provenance_sequence_id) &&
               v("wavefunction_expression_digest_id", s.wavefunction_expression_digest_id) &&
               v("evaluator_binding_id", s.evaluator_binding_id) && v("mass_parameter_id", s.mass_parameter_id) &&
               v("width_parameter_id", s.width_parameter_id) && v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const SourcesColumns&, const SourcesColumns&) = default;
};
using SourcesTable = TableView<SourcesColumns>;

// A proof refers to its subjects, input permutation and expression digests as sequences, and to
// its phase as an exact factor id. The view only fetches these ids; it does not verify the proof
// they describe.
template <template <class> class C>
struct SymmetryProofsColumns {
    static constexpr std::string_view name = "symmetry_proofs";
    C<std::uint32_t> id{}, template_string_id{}, proof_algorithm_string_id{}, subject_template_sequence_id{},
        input_permutation_sequence_id{}, exact_phase_factor_id{}, expression_digest_sequence_id{}, witness_digest_id{},
        semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("proof_algorithm_string_id", s.proof_algorithm_string_id) &&
               v("subject_template_sequence_id", s.subject_template_sequence_id) &&
               v("input_permutation_sequence_id", s.input_permutation_sequence_id) &&
               v("exact_phase_factor_id", s.exact_phase_factor_id) &&
               v("expression_digest_sequence_id", s.expression_digest_sequence_id) &&
               v("witness_digest_id", s.witness_digest_id) && v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const SymmetryProofsColumns&, const SymmetryProofsColumns&) = default;
};
using SymmetryProofsTable = TableView<SymmetryProofsColumns>;

// Shares most of its columns with closures but adds the momentum convention and the contact-orbit
// steps, and names one quantum flow. The order of the shared columns is not the same throughout,
// so rows of the two tables cannot be filled by one positional list.
template <template <class> class C>
struct TransitionsColumns {
    static constexpr std::string_view name = "transitions";
    // binding_coupling_factor_id and exact_factor_id are separate columns of the same type. Both
    // are ids of factors and not factors, so they cannot be multiplied or compared as values
    // before they are resolved.
    C<std::uint32_t> id{}, template_string_id{}, input_state_sequence_id{}, result_state_template_id{},
        quantum_flow_template_id{}, evaluator_binding_id{}, canonical_input_order_sequence_id{},
        momentum_convention_sequence_id{}, coupling_parameter_sequence_id{}, coupling_order_set_id{},
        color_contraction_template_id{}, binding_coupling_factor_id{}, exact_factor_id{};
    C<std::uint8_t> output_factor_source{};
    // The contact-orbit steps and their semantic digests are given as two sequences. They have
    // separate ids and so may differ in length, which a reader that walks them in parallel has to
    // rule out first.
    C<std::uint32_t> equivalence_class_string_id{}, input_exchange_factor_id{}, output_projection_string_id{},
        contact_orbit_step_sequence_id{}, contact_orbit_step_semantic_digest_sequence_id{}, semantic_digest_id{};
    template <class V, class S>
    static constexpr bool columns(V& v, S& s) {
        // The column output_projection_string_id is called projection_string_id in closures. The
        // names are matched exactly, so an entry copied from there would report a missing column.
        return v("id", s.id) && v("template_string_id", s.template_string_id) &&
               v("input_state_sequence_id", s.input_state_sequence_id) &&
               v("result_state_template_id", s.result_state_template_id) &&
               v("quantum_flow_template_id", s.quantum_flow_template_id) &&
               v("evaluator_binding_id", s.evaluator_binding_id) &&
               v("canonical_input_order_sequence_id", s.canonical_input_order_sequence_id) &&
               v("momentum_convention_sequence_id", s.momentum_convention_sequence_id) &&
               v("coupling_parameter_sequence_id", s.coupling_parameter_sequence_id) &&
               v("coupling_order_set_id", s.coupling_order_set_id) &&
               v("color_contraction_template_id", s.color_contraction_template_id) &&
               v("binding_coupling_factor_id", s.binding_coupling_factor_id) &&
               v("exact_factor_id", s.exact_factor_id) && v("output_factor_source", s.output_factor_source) &&
               v("equivalence_class_string_id", s.equivalence_class_string_id) &&
               v("input_exchange_factor_id", s.input_exchange_factor_id) &&
               v("output_projection_string_id", s.output_projection_string_id) &&
               v("contact_orbit_step_sequence_id", s.contact_orbit_step_sequence_id) &&
               v("contact_orbit_step_semantic_digest_sequence_id", s.contact_orbit_step_semantic_digest_sequence_id) &&
               v("semantic_digest_id", s.semantic_digest_id);
    }
    friend bool operator==(const TransitionsColumns&, const TransitionsColumns&) = default;
};
using TransitionsTable = TableView<TransitionsColumns>;

using U32SequenceRangesTable = NamedTable<TemplateIdRangeTable, "u32_sequence_ranges">;

}  // namespace corvesta::recurrence
