/*
 * Validates the tables of a recurrence template input row by row and stops at the first rule a row
 * breaks. A reader views its table, checks row ids and string order, then tests each id against
 * the size of the table or catalogue it points into before using it as an index. The readers share
 * one TemplateReadState, which gathers the template string owners and the semantic digests already
 * used, so the order of the calls matters. Parameters and current states have entry points of
 * their own, and read_later_template_tables runs the remaining readers. Its last steps resolve
 * references that point forward: the evaluator bindings, the subjects of symmetry proofs and the
 * agreement of template rows with their bindings.
 */
#include "core/recurrence/template/detail/template_tables.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <utility>

#include "core/foundations/color_representation.hpp"
#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/lc_color_operation.hpp"
#include "core/foundations/particle_statistics.hpp"
#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/template/output_factor_source.hpp"
#include "core/recurrence/template/template_row_labels.hpp"

namespace corvesta::recurrence::detail {
namespace {

// Dense ids and strictly increasing template string ids: the first two
// passes of every template table.
Status check_template_rows(std::string_view label, std::span<const std::uint32_t> ids,
                           std::span<const std::uint32_t> template_string_ids, std::uint64_t rows) {
    // Once this passes, a row's position and its id can be used interchangeably, which the readers
    // rely on when they take an id from another table and index columns with it directly.
    CORVESTA_TRY(check_template_row_ids(ids, rows, label));
    // Starting at 1 lets an empty or one-row table pass. The comparison is strict, so it refuses
    // duplicates as well as disorder: the string ids 3, 5, 5 fail at row 2.
    for (std::size_t i = 1; i < rows; ++i)
        if (!(template_string_ids[i - 1] < template_string_ids[i]))
            return fail_invalid_argument(
                fmt::format("{} records are not in strict semantic-identity order at row {}", label, i));
    return {};
}

// Equal length, every value below the arity and no repeats together prove a permutation, so no
// final scan for gaps is needed. For arity 3, the list 2, 0, 1 passes, 0, 2, 2 fails on the second
// 2, and 0, 1, 3 fails on the range. An empty list passes for arity 0.
Status check_arity_permutation(std::span<const std::uint32_t> values, std::size_t arity, std::string_view label) {
    if (values.size() != arity)
        return fail_invalid_argument(fmt::format("{} length {} does not match arity {}", label, values.size(), arity));
    std::vector<bool> seen(arity, false);
    for (std::uint32_t v : values) {
        // The range test has to come first, because it keeps the index into seen within its arity
        // elements.
        if (v >= arity || seen[v])
            return fail_invalid_argument(fmt::format("{} is not a permutation of 0..{}", label, values.size()));
        seen[v] = true;
    }
    return {};
}

// Adjacent comparison is enough, since strict order carries over from neighbour to neighbour.
// Lists that pass hold no duplicates, and code further down uses that order: EvaluatorBindingLinks
// runs a binary search over a list checked here. Empty and one-item lists pass.
Status check_strictly_increasing(std::span<const std::uint32_t> values, std::string_view label) {
    for (std::size_t k = 1; k < values.size(); ++k)
        if (!(values[k - 1] < values[k]))
            return fail_invalid_argument(fmt::format("{} is not strictly ordered at item {}", label, k));
    return {};
}

// A u8 column holding a boolean.
Status check_template_flag(std::uint8_t value, std::string_view label) {
    // Later code does arithmetic with such flags, for example adding has_output_representation to
    // a count of endpoint slots, so a value such as 2 has to be refused here and not just read as
    // true.
    if (value > 1) return fail_invalid_argument(fmt::format("{} must be encoded as 0 or 1, found {}", label, value));
    return {};
}

// The identity of row i of a template table: its template string owned by
// this table alone, its semantic digest used once, and the string present.
template <class T>
Status check_template_identity(TemplateReadState& state, const T& t, std::size_t i, TemplateStringOwner owner,
                               std::string_view label, std::size_t strings, std::string_view template_label) {
    // The range of the semantic digest id is not tested here, so each caller tests it against the
    // digest catalogue itself. The strings argument is the size of the string catalogue, and
    // template_label is the wording used when the template string id is out of range.
    CORVESTA_TRY(register_template_string_owner(state, t.template_string_id[i], owner, label));
    CORVESTA_TRY(check_template_digest_reuse(state, t.semantic_digest_id[i], label));
    CORVESTA_TRY(check_template_id(t.template_string_id[i], strings, template_label));
    return {};
}

// The view of a template table whose rows its reader goes on to check: every
// column, then dense ids and template strings in strict semantic-identity
// order.
template <class T>
Result<T> checked_template_view(const TableColumns& table, std::string_view label) {
    // T has to offer id, template_string_id and rows columns. The evaluator bindings do not come
    // through here, because their rows are ordered by resolver key and not by template string.
    T t = CORVESTA_TRY(table.view<T>());
    CORVESTA_TRY(check_template_rows(label, t.id, t.template_string_id, t.rows));
    return t;
}

// The ranges of the range table `ranges_name` (view Ranges) over the value
// table `values_name` (view Values), or none found where a lookup would
// refuse either table or a column.
template <class Ranges, class Values, class E>
TemplateRangeSpans<E> find_template_ranges(const RecurrenceTemplateInput& in, std::string_view ranges_name,
                                           std::string_view values_name) {
    // Spans start out as not found and are handed back in that state on any failure. The error
    // itself is dropped here on purpose of the design: callers that find nothing repeat the lookup
    // through the slower route, which reports the reason with the label of the column being read.
    TemplateRangeSpans<E> spans;
    auto ranges_table = TableColumns::of(in, ranges_name);
    auto values_table = TableColumns::of(in, values_name);
    if (!ranges_table || !values_table) return spans;
    auto ranges = ranges_table->view<Ranges>();
    auto values = values_table->view<Values>();
    if (!ranges || !values) return spans;
    // From here on both tables and their columns have been read. id_count is the number of ranges
    // and value_count the number of values, the two limits a lookup by id needs before it can cut
    // a piece out of the values.
    spans.found = true;
    spans.id_count = ranges_table->rows();
    spans.value_count = values->rows;
    spans.start = ranges->start;
    spans.count = ranges->count;
    spans.values = values->value;
    return spans;
}

// The reader of one template table, handed the table once it holds rows.
using TemplateRowsReader = Status (*)(const RecurrenceTemplateInput&, const TemplateCatalogues&, TemplateReadState&,
                                      const TableColumns&);

// Runs `read` over the table T; a table without rows has nothing to check.
template <class T>
Status read_if_any(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat, TemplateReadState& state,
                   TemplateRowsReader read) {
    // The table is looked up even if it turns out to be empty, so a failing lookup is still
    // reported. With zero rows the function returns before any view is made, and the reader may
    // therefore assume at least one row.
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, T::name));
    if (table.rows() == 0) return {};
    return read(in, cat, state, table);
}

}  // namespace
}  // namespace corvesta::recurrence::detail

namespace corvesta::recurrence {

// Resolves one sequence id in two steps: the range row gives start and count, and the checked
// range is cut out of the values column. A start of 4 and a count of 3 give the range 4 to 7 with
// its end excluded, so the items 4, 5 and 6. The result is a span into the column and not a copy.
Result<std::span<const std::uint32_t>> lookup_template_u32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                                    std::string_view label) {
    TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, U32SequenceRangesTable::name));
    TableColumns values_table = CORVESTA_TRY(TableColumns::of(in, U32SequenceValuesTable::name));
    // The id has to be proved smaller than the number of ranges before it indexes start and count
    // below.
    CORVESTA_TRY(check_template_id(id, ranges_table.rows(), label));
    const auto ranges = CORVESTA_TRY(ranges_table.view<U32SequenceRangesTable>());
    const auto values = CORVESTA_TRY(values_table.view<U32SequenceValuesTable>());
    const CheckedRange r = CORVESTA_TRY(check_table_range(ranges.start[id], ranges.count[id], values.rows, label));
    return values.value.subspan(r.start, r.end - r.start);
}

// Does the table lookups once, at construction, so that later lookups by id need not repeat them.
// The object keeps a pointer to the input, which has to outlive it. A failure to find the tables
// is not reported here; it surfaces at the first lookup.
TemplateU32Sequences::TemplateU32Sequences(const RecurrenceTemplateInput& input)
    : input_(&input),
      spans_(detail::find_template_ranges<U32SequenceRangesTable, U32SequenceValuesTable, std::uint32_t>(
          input, U32SequenceRangesTable::name, U32SequenceValuesTable::name)) {}

// Tries the prepared spans first. If they give no answer, because the tables were not found or the
// id or its range does not fit, the full lookup runs again and produces the error text with the
// caller's label. The null test covers an object that has no input to fall back on.
Result<std::span<const std::uint32_t>> TemplateU32Sequences::lookup(std::uint32_t id, std::string_view label) const {
    if (const auto values = spans_.find(id)) return *values;
    if (input_ == nullptr) return fail_invalid_argument(fmt::format("{} has no template input to read", label));
    return lookup_template_u32_sequence(*input_, id, label);
}

// Callers use this on a raw column value before they treat it as a kind, so an unknown code stops
// the read. contract_name later uses the numeric value of the result as an array index, which
// makes this check a precondition for it.
Result<EvaluatorContractKind> require_evaluator_contract_kind(std::uint8_t code) {
    return require_dense_code<EvaluatorContractKind::ModelParameter>(code, "evaluator contract kind");
}

// The result decides which columns of an evaluator binding must be filled: a runtime template
// string for a Corvesta template, a prepared kernel id otherwise. The closure reader decodes the
// same column again to choose between its two sets of rules.
Result<EvaluatorCallableKind> require_evaluator_callable_kind(std::uint8_t code) {
    return require_dense_code<EvaluatorCallableKind::CorvestaTemplate>(code, "evaluator callable kind");
}

Result<TemplateParameterKind> decode_template_parameter_kind(std::uint8_t code) {
    return require_dense_code<TemplateParameterKind::Constant>(code, "parameter kind");
}

Result<ContactOrbitStage> decode_contact_orbit_stage(std::uint8_t code) {
    return require_dense_code<ContactOrbitStage::Final>(code, "contact-orbit stage");
}

// There are three outcomes: an error for an unknown code, an empty optional for the code that
// stands for no component, and a kind otherwise. The none code has to be handled before the
// decode, which knows nothing of it. Callers compare the optional directly with a kind, and an
// empty one never equals a kind.
Result<std::optional<LcComponentKind>> decode_lc_component_kind(std::uint8_t code) {
    if (code == kLcComponentKindNone) return std::optional<LcComponentKind>();
    return std::optional(CORVESTA_TRY(require_dense_code<LcComponentKind::Trace>(code, "LC color component kind")));
}

Result<LcWitnessRole> require_lc_witness_role(std::uint8_t code) {
    return require_dense_code<LcWitnessRole::None>(code, "LC color component role");
}

Result<TemplateParameterValueType> decode_template_parameter_value_type(std::uint8_t code) {
    return require_dense_code<TemplateParameterValueType::Complex>(code, "parameter value type");
}

}  // namespace corvesta::recurrence

namespace corvesta::recurrence::detail {

namespace {

// Checks the parameter rows in one pass, keeping the dependency list of each, and then proves that
// the dependency graph has no cycle. The graph needs all lists first, since a parameter may depend
// on a row that comes after it. The input argument is unnamed because it is present just to fit
// the TemplateRowsReader signature.
Status read_parameter_rows(const RecurrenceTemplateInput&, const TemplateCatalogues& cat, TemplateReadState& state,
                           const TableColumns& table) {
    constexpr std::string_view label = "parameter";
    const auto t = CORVESTA_TRY(checked_template_view<ParametersTable>(table, label));
    std::vector<std::span<const std::uint32_t>> dependencies(t.rows);
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(check_template_identity(state, t, i, TemplateStringOwner::Parameter, label, cat.strings.size(),
                                             "parameter template"));
        CORVESTA_TRY(check_template_id(t.name_string_id[i], cat.strings.size(), "parameter name"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], cat.digests.size(), "parameter semantic digest"));
        const TemplateParameterKind kind = CORVESTA_TRY(decode_template_parameter_kind(t.kind[i]));
        const TemplateParameterValueType value_type =
            CORVESTA_TRY(decode_template_parameter_value_type(t.value_type[i]));
        CORVESTA_TRY(check_template_flag(t.mutable_[i], "parameter mutable"));
        // kMissingCatalogId marks an optional column as absent. The flag is kept because whether a
        // default may be absent depends on the parameter kind, which is tested further down.
        const bool has_default = t.default_factor_id[i] != kMissingCatalogId;
        if (has_default)
            CORVESTA_TRY(check_template_id(t.default_factor_id[i], cat.exact_factors.size(), "parameter default"));
        const bool has_expression = t.exact_expression_digest_id[i] != kMissingCatalogId;
        if (has_expression)
            CORVESTA_TRY(
                check_template_id(t.exact_expression_digest_id[i], cat.digests.size(), "parameter exact expression"));
        // The lists are strictly increasing and refer to existing rows, so the graph code below
        // can index by them without tests and counts no dependency twice.
        const auto deps = CORVESTA_TRY(cat.u32_sequences.lookup(t.dependency_sequence_id[i], "parameter dependencies"));
        CORVESTA_TRY(check_strictly_increasing(deps, "parameter dependencies"));
        CORVESTA_TRY(validate_row_references(deps, t.rows, "parameter dependencies"));
        // A self-dependency is also a cycle, but catching it here gives a message that names the
        // one parameter at fault.
        if (std::find(deps.begin(), deps.end(), i) != deps.end())
            return fail_invalid_argument(fmt::format("parameter {} depends directly on itself", i));
        // What a parameter must carry depends on its kind: a derived one needs the digest of its
        // exact expression, while the other kinds need an exact default. A derived parameter may
        // carry a default as well, and the others may carry an expression digest; neither is
        // refused.
        if (kind == TemplateParameterKind::Derived && !has_expression)
            return fail_invalid_argument(fmt::format("derived parameter {} has no exact expression digest", i));
        if (kind != TemplateParameterKind::Derived && !has_default)
            return fail_invalid_argument(fmt::format("external/constant parameter {} has no exact default", i));
        // A real parameter may have a default with an imaginary part of zero, and the numerator
        // alone decides that. Testing has_default first keeps the absent marker from being used as
        // an index into the exact factors.
        if (value_type == TemplateParameterValueType::Real && has_default &&
            cat.exact_factors[t.default_factor_id[i]].imag.numerator != 0)
            return fail_invalid_argument(fmt::format("real parameter {} has a complex default", i));
        // The list is stored as a span into the sequence values, so nothing is copied for the
        // graph pass.
        dependencies[i] = deps;
    }
    // Kahn's order: a parameter is available once all its dependencies are taken.
    std::vector<std::size_t> in_degree(t.rows);
    // Edges are stored reversed, from a parameter to those that depend on it, so that taking a
    // parameter leads straight to the counters it lowers. With parameter 1 depending on 0 and 2
    // depending on 1, dependents is {1}, {2}, {} and the in-degrees are 0, 1, 1.
    std::vector<std::vector<std::uint32_t>> dependents(t.rows);
    std::queue<std::uint32_t> available;
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        in_degree[i] = dependencies[i].size();
        for (std::uint32_t d : dependencies[i]) dependents[d].push_back(i);
        if (in_degree[i] == 0) available.push(i);
    }
    std::uint64_t taken = 0;
    // A parameter enters the queue exactly when its counter reaches zero, so it is taken at most
    // once. In the chain 0, 1, 2 taking 0 releases 1 and taking 1 releases 2, and taken ends at 3.
    // The order itself is not kept; the count is all that is used.
    while (!available.empty()) {
        const std::uint32_t p = available.front();
        available.pop();
        ++taken;
        for (std::uint32_t d : dependents[p])
            if (--in_degree[d] == 0) available.push(d);
    }
    // Rows left over have a counter that never reached zero. If 1 and 2 depend on each other while
    // 0 stands alone, taken is 1 of 3 and the message lists "1, 2". A parameter that merely
    // depends on a member of a cycle is listed too, because its counter stays above zero as well.
    if (taken != t.rows) {
        std::string list;
        for (std::uint32_t i = 0; i < t.rows; ++i)
            if (in_degree[i] > 0) list += (list.empty() ? "" : ", ") + std::to_string(i);
        return fail_invalid_argument(fmt::format("parameter dependency graph contains a cycle involving: {}", list));
    }
    return {};
}

// Checks the rows that most other tables refer to. Later readers index the state columns for
// dimension, particle id, colour shape and representation, and compare their own columns with
// them.
Status read_current_state_rows(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                               TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "current state";
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, ParametersTable::name)).rows();
    const auto t = CORVESTA_TRY(checked_template_view<CurrentStatesTable>(table, label));
    const std::size_t strings = cat.strings.size();
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(check_template_identity(state, t, i, TemplateStringOwner::CurrentState, label, strings,
                                             "current-state template"));
        CORVESTA_TRY(check_template_id(t.species_string_id[i], strings, "current-state species"));
        CORVESTA_TRY(check_template_id(t.basis_string_id[i], strings, "current-state basis"));
        CORVESTA_TRY(check_template_id(t.lc_color_shape_string_id[i], strings, "current-state LC color shape"));
        // The colour shape is stored twice, as a word and as a representation number, and the two
        // have to agree. The word can be fetched because its id was checked just above. The label
        // is a lambda that formats the row number when it is called.
        CORVESTA_TRY(check_lc_representation_kind(cat.strings[t.lc_color_shape_string_id[i]], t.color_representation[i],
                                                  [&] { return fmt::format("current state {}", i); }));
        if (t.auxiliary_kind_string_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.auxiliary_kind_string_id[i], strings, "current-state auxiliary kind"));
        // The decoded orientation and statistics are discarded. The calls are here for their
        // refusal of codes they do not accept.
        CORVESTA_TRY(current_state_orientation(t.orientation[i]));
        CORVESTA_TRY(checked_particle_statistics(t.statistics[i]));
        // Zero is refused before the comparison with the tensor ordering, since an empty ordering
        // would otherwise match a dimension of zero and let a state without components through.
        if (t.dimension[i] == 0) return fail_invalid_argument(fmt::format("current state {} has zero dimension", i));
        const auto ordering =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.tensor_ordering_sequence_id[i], "current tensor ordering"));
        // There is one label for each component, so a state of dimension 4 needs exactly four
        // entries in its ordering. Each entry is then checked as a string id; repeated labels are
        // not tested for.
        if (ordering.size() != t.dimension[i])
            return fail_invalid_argument(
                fmt::format("current state {} dimension {} does not match tensor ordering length {}", i, t.dimension[i],
                            ordering.size()));
        for (std::uint32_t label_id : ordering)
            CORVESTA_TRY(check_template_id(label_id, strings, "current tensor label"));
        // Mass and width are optional and independent of each other. When present, they are row
        // numbers in the parameter table, whose size was read at the top.
        if (t.mass_parameter_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.mass_parameter_id[i], parameters, "current mass parameter"));
        if (t.width_parameter_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.width_parameter_id[i], parameters, "current width parameter"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], cat.digests.size(), "current-state semantic digest"));
    }
    return {};
}

}  // namespace

// Fills the shared state with the parameter template strings. The evaluator-binding reader looks
// up owners in that state, so bindings that serve parameters can be accepted only after this has
// run on the same state.
Status read_parameter_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                TemplateReadState& state) {
    return read_if_any<ParametersTable>(in, cat, state, read_parameter_rows);
}

// Registers the current-state template strings in the shared state. Symmetry proofs may name them
// as subjects, and the check of those subjects accepts just the strings that already have an
// owner.
Status read_current_state_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                    TemplateReadState& state) {
    return read_if_any<CurrentStatesTable>(in, cat, state, read_current_state_rows);
}

namespace {

// Reads a flat list of string ids as key, value, key, value. The keys are compared by their text
// and not by their id: the list 4, 9, 2, 7 passes if string 4 is "a" and string 2 is "b", although
// the ids fall. An empty list passes and an odd length is refused before any item is read.
Status check_key_value_pairs(std::span<const std::string_view> strings, std::span<const std::uint32_t> list,
                             std::string_view label) {
    if (list.size() % 2 != 0) return fail_invalid_argument(fmt::format("{} must contain key/value pairs", label));
    std::string_view previous;
    for (std::size_t k = 0; k < list.size(); k += 2) {
        CORVESTA_TRY(check_template_id(list[k], strings.size(), [&] { return fmt::format("{} key", label); }));
        CORVESTA_TRY(check_template_id(list[k + 1], strings.size(), [&] { return fmt::format("{} value", label); }));
        const std::string_view key = strings[list[k]];
        // The first key has no predecessor, so the order test starts with the second pair. The
        // strict comparison makes a repeated key fail just as an unsorted one does.
        if (k > 0 && !(previous < key))
            return fail_invalid_argument(fmt::format("{} keys must be sorted and unique", label));
        previous = key;
    }
    return {};
}

// The signed counterpart of lookup_template_u32_sequence, with the table names passed in because
// two pairs of tables share this layout: the i32 sequences and the flavour flows. The result is
// again a span into the values column.
Result<std::span<const std::int32_t>> resolve_template_id_range(const RecurrenceTemplateInput& in,
                                                                std::string_view range_table,
                                                                std::string_view value_table, std::uint32_t id,
                                                                std::string_view label) {
    TableColumns ranges_table = CORVESTA_TRY(TableColumns::of(in, range_table));
    TableColumns values_table = CORVESTA_TRY(TableColumns::of(in, value_table));
    CORVESTA_TRY(check_template_id(id, ranges_table.rows(), label));
    const auto ranges = CORVESTA_TRY(ranges_table.view<TemplateIdRangeTable>());
    const auto values = CORVESTA_TRY(values_table.view<TemplateI32ValueTable>());
    const CheckedRange r = CORVESTA_TRY(check_table_range(ranges.start[id], ranges.count[id], values.rows, label));
    return values.value.subspan(r.start, r.end - r.start);
}

// The i32 ranges of one range table over its value table, their tables
// found once. Answers exactly as resolve_template_id_range does.
class TemplateI32Ranges {
public:
    // Finds both tables at construction and keeps their names as well as the spans, since the
    // fallback in lookup has to search for the tables again by name. The names are held as string
    // views, so the text behind them has to outlive the object, as does the input.
    TemplateI32Ranges(const RecurrenceTemplateInput& in, std::string_view range_table, std::string_view value_table)
        : in_(&in),
          range_table_(range_table),
          value_table_(value_table),
          spans_(find_template_ranges<TemplateIdRangeTable, TemplateI32ValueTable, std::int32_t>(in, range_table,
                                                                                                 value_table)) {}

    // Misses go to resolve_template_id_range, so that a bad id or a table that could not be read
    // is reported in full. Readers build this object once before their row loop and call lookup
    // per row.
    Result<std::span<const std::int32_t>> lookup(std::uint32_t id, std::string_view label) const {
        if (const auto values = spans_.find(id)) return *values;
        return resolve_template_id_range(*in_, range_table_, value_table_, id, label);
    }

private:
    const RecurrenceTemplateInput* in_;
    std::string_view range_table_, value_table_;
    TemplateRangeSpans<std::int32_t> spans_;
};

TemplateI32Ranges i32_sequence_ranges(const RecurrenceTemplateInput& in) {
    return TemplateI32Ranges(in, I32SequenceRangesTable::name, I32SequenceValuesTable::name);
}

TemplateI32Ranges flavour_flow_ranges(const RecurrenceTemplateInput& in) {
    return TemplateI32Ranges(in, FlavourFlowRangesTable::name, FlavourFlowValuesTable::name);
}

// The lowest 32-bit value is set aside as a marker and may not appear as a spin state in the
// tables. The source and quantum-flow readers refuse it wherever a spin is read, so that a stored
// spin cannot be mistaken for the marker.
constexpr std::int32_t kSpinSentinel = std::numeric_limits<std::int32_t>::min();

CorvestaError spin_sentinel_error(std::string_view label) {
    return CorvestaError::invalid_argument(
        fmt::format("{} uses the reserved dynamic-union source-spin sentinel", label));
}

// Checks each source against its current state, whose colour shape and representation have to
// match the colour seed of the source. It does the steps of check_template_identity itself, with
// the range check of the template string coming later in the row.
Status read_source_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat, TemplateReadState& state,
                             const TableColumns& table) {
    constexpr std::string_view label = "source";
    // The whole state view is needed here and not just the row count, because the colour checks
    // read columns of the state. If there are no states, the first source fails on its state id.
    const auto states = CORVESTA_TRY(read_template_table_if_any<CurrentStatesTable>(in));
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, ParametersTable::name)).rows();
    const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, EvaluatorBindingsTable::name)).rows();
    const std::uint64_t flavour_flows = CORVESTA_TRY(TableColumns::of(in, FlavourFlowRangesTable::name)).rows();
    const std::uint64_t quantum_flows = CORVESTA_TRY(TableColumns::of(in, QuantumNumberFlowRangesTable::name)).rows();
    const auto t = CORVESTA_TRY(checked_template_view<SourcesTable>(table, label));
    static constexpr std::string_view kFamilies[] = {"scalar", "fermion", "vector", "spin2", "ghost", "auxiliary"};
    const std::size_t strings = cat.strings.size();
    for (std::size_t i = 0; i < t.rows; ++i) {
        if (t.spin_state[i] == kSpinSentinel) return fail(spin_sentinel_error("source template spin state"));
        CORVESTA_TRY(
            register_template_string_owner(state, t.template_string_id[i], TemplateStringOwner::Source, label));
        CORVESTA_TRY(check_template_digest_reuse(state, t.semantic_digest_id[i], label));
        const std::uint32_t s = CORVESTA_TRY(check_template_id(t.state_template_id[i], states.rows, "source state"));
        CORVESTA_TRY(check_template_id(t.evaluator_binding_id[i], bindings, "source evaluator"));
        CORVESTA_TRY(check_template_id(t.flavour_flow_id[i], flavour_flows, "source flavour flow"));
        CORVESTA_TRY(check_template_id(t.quantum_number_flow_id[i], quantum_flows, "source quantum-number flow"));
        // The ids are compared, not the words, so source and state have to name the very same
        // string entry. The state index s is valid here because check_template_id returned it.
        if (t.lc_color_seed_shape_string_id[i] != states.lc_color_shape_string_id[s])
            return fail_invalid_argument("source LC color seed shape does not match its current state");
        CORVESTA_TRY(check_template_id(t.lc_color_seed_shape_string_id[i], strings, "source LC color seed shape"));
        const std::string_view word = cat.strings[t.lc_color_seed_shape_string_id[i]];
        // The word is tested against the representation of the state, because the source has no
        // representation column of its own in this check.
        CORVESTA_TRY(check_lc_representation_kind(word, states.color_representation[s], "source LC color seed"));
        const LcSourceSeedOperation operation =
            CORVESTA_TRY(decode_lc_source_seed_operation(t.lc_color_seed_operation[i]));
        const std::optional<LcComponentKind> kind =
            CORVESTA_TRY(decode_lc_component_kind(t.lc_color_seed_component_kind[i]));
        const LcWitnessRole role = CORVESTA_TRY(require_lc_witness_role(t.lc_color_seed_component_role[i]));
        // A singlet seeds nothing; any other shape seeds one active component
        // of the kind its word names.
        const LcComponentKind shape_kind =
            word == "adjoint-segment" ? LcComponentKind::AdjointSegment : LcComponentKind::OpenString;
        // The seed columns are fully determined by the shape word, so they are compared with the
        // one combination allowed. A "singlet-forest" needs the empty operation, no kind and no
        // role; "adjoint-segment" needs a singleton of kind AdjointSegment with the active role;
        // any other shape needs a singleton OpenString with the active role. An absent kind fails
        // the last two, since an empty optional equals no value.
        const bool certified =
            word == "singlet-forest"
                ? operation == LcSourceSeedOperation::Empty && !kind && role == LcWitnessRole::None
                : operation == LcSourceSeedOperation::Singleton && kind == shape_kind && role == LcWitnessRole::Active;
        if (!certified) return fail_invalid_argument("source LC color seed does not match its certified output shape");
        CORVESTA_TRY(
            check_template_id(t.lc_color_seed_proof_digest_id[i], cat.digests.size(), "source LC color seed proof"));
        const auto pairs = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.lc_color_seed_provenance_sequence_id[i], "source LC color seed provenance"));
        // Provenance is stored as an even list of string ids forming pairs, with the keys in
        // rising text order, so the same set of facts has a single accepted order.
        CORVESTA_TRY(check_key_value_pairs(cat.strings, pairs, "source LC color seed provenance"));
        if (t.mass_parameter_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.mass_parameter_id[i], parameters, "source mass parameter"));
        if (t.width_parameter_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.width_parameter_id[i], parameters, "source width parameter"));
        CORVESTA_TRY(check_template_id(t.template_string_id[i], strings, "source template"));
        CORVESTA_TRY(check_template_id(t.crossing_string_id[i], strings, "source crossing"));
        CORVESTA_TRY(check_template_id(t.wavefunction_family_string_id[i], strings, "source wavefunction family"));
        const std::string_view family_word = cat.strings[t.wavefunction_family_string_id[i]];
        // The family is compared by its text. The same six words appear again in
        // check_evaluator_runtime_template, where the family is cut out of a runtime template
        // name, so a family added here also needs adding there.
        if (std::find(std::begin(kFamilies), std::end(kFamilies), family_word) == std::end(kFamilies))
            return fail_invalid_argument(fmt::format("unsupported source wavefunction family {}", family_word));
        CORVESTA_TRY(check_template_id(t.wavefunction_expression_digest_id[i], cat.digests.size(),
                                       "source wavefunction expression"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], cat.digests.size(), "source semantic digest"));
    }
    return {};
}

// The input columns of quantum flow i: two states, their spins, flavour flows
// and quantum-number flows. The flavour flows feed the witness check.
Result<std::span<const std::uint32_t>> check_quantum_flow_inputs(const TemplateU32Sequences& sequences,
                                                                 const TemplateI32Ranges& i32_sequences,
                                                                 const QuantumFlowsTable& t, std::size_t i,
                                                                 std::uint64_t states, std::uint64_t flavour_flows,
                                                                 std::uint64_t quantum_flows) {
    // The number of inputs is fixed at two before the other columns are read. The witness check
    // later indexes the returned flavour flows with 0 and 1, which holds because of the length
    // test further down.
    const auto inputs = CORVESTA_TRY(sequences.lookup(t.input_state_sequence_id[i], "quantum-flow input states"));
    if (inputs.size() != 2)
        return fail_invalid_argument(fmt::format("quantum flow {} must have binary input arity", i));
    CORVESTA_TRY(validate_row_references(inputs, states, "quantum-flow input states"));
    const auto spins = CORVESTA_TRY(i32_sequences.lookup(t.input_spin_sequence_id[i], "quantum-flow spins"));
    // The reserved marker is looked for in every spin of the list before the length of the list is
    // tested, so a list that has both problems is reported for the marker.
    for (std::int32_t spin : spins)
        if (spin == kSpinSentinel) return fail(spin_sentinel_error("quantum-flow input spin state"));
    if (t.result_spin_state[i] == kSpinSentinel) return fail(spin_sentinel_error("quantum-flow result spin state"));
    const auto flavours = CORVESTA_TRY(sequences.lookup(t.input_flavour_sequence_id[i], "quantum-flow flavour flows"));
    const auto quantum =
        CORVESTA_TRY(sequences.lookup(t.input_quantum_sequence_id[i], "quantum-flow quantum-number flows"));
    // The columns run in parallel: item 0 of each belongs to the left input and item 1 to the
    // right one. Any other length would leave an input without a spin, a flavour flow or a
    // quantum-number flow.
    if (spins.size() != 2 || flavours.size() != 2 || quantum.size() != 2)
        return fail_invalid_argument(fmt::format("quantum flow {} input contract columns have different arity", i));
    CORVESTA_TRY(validate_row_references(flavours, flavour_flows, "quantum-flow flavour flows"));
    CORVESTA_TRY(validate_row_references(quantum, quantum_flows, "quantum-flow quantum-number flows"));
    return flavours;
}

// The flavour operation of quantum flow i, after both of its operations are
// known ones.
Result<std::string_view> check_quantum_flow_operations(const TemplateCatalogues& cat, const QuantumFlowsTable& t,
                                                       std::size_t i) {
    const std::size_t strings = cat.strings.size();
    CORVESTA_TRY(check_template_id(t.flavour_flow_operation_string_id[i], strings, "quantum-flow flavour operation"));
    const std::string_view operation = cat.strings[t.flavour_flow_operation_string_id[i]];
    // This list has to stay in step with check_flavour_flow_witness, which handles the constant
    // and concatenating operations by name and treats whatever is left as one of the two append
    // operations. A word let through here without a branch there would be computed as
    // "append-right-result".
    static constexpr std::string_view kOperations[] = {"constant-result", "append-left-result", "append-right-result",
                                                       "concat-left-right-result"};
    if (std::find(std::begin(kOperations), std::end(kOperations), operation) == std::end(kOperations))
        return fail_invalid_argument(fmt::format("quantum flow {} has unsupported flavour operation {}", i, operation));
    CORVESTA_TRY(check_template_id(t.quantum_number_flow_operation_string_id[i], strings,
                                   "quantum-flow quantum-number operation"));
    // One quantum-number operation is accepted. It says that the result flow depends on the result
    // particle state alone, and the reader enforces that across rows with its particle_static map.
    if (cat.strings[t.quantum_number_flow_operation_string_id[i]] != "particle-static-result")
        return fail_invalid_argument(fmt::format("quantum flow {} has unsupported quantum-number operation {}", i,
                                                 cat.strings[t.quantum_number_flow_operation_string_id[i]]));
    return operation;
}

// The stored result flavour flow of quantum flow i is what its operation
// makes of the two input flavour flows and the result particle p.
Status check_flavour_flow_witness(const TemplateI32Ranges& flavour_flows, const QuantumFlowsTable& t, std::size_t i,
                                  std::string_view operation, std::span<const std::uint32_t> flavours, std::int32_t p) {
    // Recomputes the result instead of trusting the stored one, so a flow whose operation and
    // stored result disagree is refused. All three lookups go through the flavour-flow tables and
    // check their ids themselves.
    const auto left = CORVESTA_TRY(flavour_flows.lookup(flavours[0], "quantum-flow left flavour flow"));
    const auto right = CORVESTA_TRY(flavour_flows.lookup(flavours[1], "quantum-flow right flavour flow"));
    const auto stored =
        CORVESTA_TRY(flavour_flows.lookup(t.result_flavour_flow_id[i], "quantum-flow result flavour flow"));
    std::vector<std::int32_t> expected;
    expected.reserve(left.size() + right.size() + 1);
    // With left 1, 2, right 3 and result particle 5, the constant operation gives 5, and
    // concatenation gives 1, 2, 3, 5. Concatenation appends the particle even when the right flow
    // already ends with it, unlike the append operations below.
    if (operation == "constant-result") {
        expected.push_back(p);
    } else if (operation == "concat-left-right-result") {
        expected.assign(left.begin(), left.end());
        expected.insert(expected.end(), right.begin(), right.end());
        expected.push_back(p);
    } else {
        const auto side = operation == "append-left-result" ? left : right;
        expected.assign(side.begin(), side.end());
        // An append does not repeat a particle that already ends the flow. With p equal to 5, the
        // side 1, 2 becomes 1, 2, 5, while the side 1, 5 stays as it is. An empty side gives just
        // 5, and the test for empty has to come before back(), which needs an element.
        if (side.empty() || side.back() != p) expected.push_back(p);
    }
    // The form of std::equal with both ends compares the lengths too, so a stored flow that is
    // merely a prefix of the expected one is refused.
    if (!std::equal(expected.begin(), expected.end(), stored.begin(), stored.end()))
        return fail_invalid_argument(
            fmt::format("quantum flow {} flavour operation does not reproduce its stored result witness", i));
    return {};
}

// Runs the input, operation and witness checks on each flow and adds one rule that spans rows:
// flows with the same result state have the same result quantum-number flow. Transitions and
// closures later compare their states and coupling-order set with rows accepted here.
Status read_quantum_flow_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                   TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "quantum flow";
    const auto states = CORVESTA_TRY(read_template_table_if_any<CurrentStatesTable>(in));
    const std::uint64_t flavour_flows = CORVESTA_TRY(TableColumns::of(in, FlavourFlowRangesTable::name)).rows();
    const std::uint64_t quantum_flows = CORVESTA_TRY(TableColumns::of(in, QuantumNumberFlowRangesTable::name)).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, CouplingOrderRangesTable::name)).rows();
    const auto t = CORVESTA_TRY(checked_template_view<QuantumFlowsTable>(table, label));
    // Maps a result state to the quantum-number flow first seen for it. If the first row with
    // result state 3 names flow 8, a later row with state 3 and flow 9 is refused, while another
    // row with flow 8 passes.
    std::map<std::uint32_t, std::uint32_t> particle_static;
    const std::size_t strings = cat.strings.size();
    // Built once ahead of the loop, since building them looks up the tables by name and a lookup
    // per row would repeat that work.
    const TemplateI32Ranges i32_sequences = i32_sequence_ranges(in);
    const TemplateI32Ranges flavour_flow_values = flavour_flow_ranges(in);
    for (std::size_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(check_template_identity(state, t, i, TemplateStringOwner::QuantumFlow, label, strings,
                                             "quantum-flow template"));
        const auto flavours = CORVESTA_TRY(check_quantum_flow_inputs(cat.u32_sequences, i32_sequences, t, i,
                                                                     states.rows, flavour_flows, quantum_flows));
        const std::string_view operation = CORVESTA_TRY(check_quantum_flow_operations(cat, t, i));
        const std::uint32_t result =
            CORVESTA_TRY(check_template_id(t.result_state_template_id[i], states.rows, "quantum-flow result state"));
        CORVESTA_TRY(check_template_id(t.result_flavour_flow_id[i], flavour_flows, "quantum-flow result flavour flow"));
        CORVESTA_TRY(check_template_id(t.result_quantum_number_flow_id[i], quantum_flows,
                                       "quantum-flow result quantum-number flow"));
        // emplace leaves an existing entry untouched and returns it, so one call both records the
        // first flow of a state and fetches the earlier one for comparison.
        const auto [it, inserted] = particle_static.emplace(result, t.result_quantum_number_flow_id[i]);
        if (!inserted && it->second != t.result_quantum_number_flow_id[i])
            return fail_invalid_argument(
                fmt::format("quantum flow {} violates particle-static quantum-number flow", i));
        // The particle comes from the result state, whose index was checked a few steps earlier.
        // It is the value that each flavour operation appends or emits.
        CORVESTA_TRY(
            check_flavour_flow_witness(flavour_flow_values, t, i, operation, flavours, states.particle_id[result]));
        CORVESTA_TRY(check_template_id(t.coupling_order_set_id[i], coupling_sets, "quantum-flow coupling-order set"));
        CORVESTA_TRY(
            check_template_id(t.exact_coupling_factor_id[i], cat.exact_factors.size(), "quantum-flow exact coupling"));
        CORVESTA_TRY(check_template_id(t.predicate_digest_id[i], cat.digests.size(), "quantum-flow predicate"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], cat.digests.size(), "quantum-flow semantic digest"));
    }
    return {};
}

// Compares numerators and denominators as stored, without reducing them, so one means 1/1 with an
// imaginary part of 0/1. Reconstruction factors of contact orbits have to be written in this form.
bool is_exact_one(const ExactComplexRational& f) {
    return f.real.numerator == 1 && f.real.denominator == 1 && f.imag.numerator == 0 && f.imag.denominator == 1;
}

// Matches zero in its stored form of 0/1 for both parts. Callers use it to refuse factors that
// would make a witness, an exchange or an Nc term vanish.
bool is_exact_zero(const ExactComplexRational& f) {
    return f.real.numerator == 0 && f.real.denominator == 1 && f.imag.numerator == 0 && f.imag.denominator == 1;
}

// Certificate c, after its identity: its algorithm, vertex, evaluator class,
// physical legs with their equivalence classes, and reconstruction factor.
Status check_contact_orbit_certificate(const RecurrenceTemplateInput&, const TemplateCatalogues& cat,
                                       const ContactOrbitCertificatesTable& certificates, std::uint32_t c) {
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    constexpr std::string_view algorithm_label = "contact-orbit certificate algorithm";
    const std::uint32_t a =
        CORVESTA_TRY(check_template_id(certificates.algorithm_string_id[c], strings, algorithm_label));
    // An algorithm or evaluator class that is not known is reported as a Compatibility error,
    // whereas malformed rows are reported as invalid arguments. A caller can thus tell input
    // written for other rules from input that is broken.
    if (cat.strings[a] != "compiler-certified-contact-orbit")
        return fail(
            CorvestaError(CorvestaErrorKind::Compatibility,
                          fmt::format("unsupported {} {}; expected {}", algorithm_label, quoted_text(cat.strings[a]),
                                      quoted_text("compiler-certified-contact-orbit"))));
    // The version has to equal 2; both lower and higher numbers are refused.
    if (certificates.algorithm_version[c] != 2)
        return fail_invalid_argument(fmt::format("contact-orbit certificate {} has unsupported algorithm version {}", c,
                                                 certificates.algorithm_version[c]));
    CORVESTA_TRY(check_template_id(certificates.vertex_string_id[c], strings, "contact-orbit certificate vertex"));
    const std::uint32_t e = CORVESTA_TRY(
        check_template_id(certificates.evaluator_class_string_id[c], strings, "contact-orbit evaluator class"));
    if (cat.strings[e] != "scalar-heft-colored-contact-tree" &&
        cat.strings[e] != "constant-scalar-literal-singlet-self-conjugate-boson")
        return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                  fmt::format("unsupported contact-orbit evaluator class {}", cat.strings[e])));
    const auto legs = CORVESTA_TRY(
        cat.u32_sequences.lookup(certificates.particle_string_sequence_id[c], "contact-orbit certificate particles"));
    const auto leg_classes =
        CORVESTA_TRY(cat.u32_sequences.lookup(certificates.physical_leg_equivalence_sequence_id[c],
                                              "contact-orbit certificate physical-leg equivalence classes"));
    // The two lists are parallel, one class for each physical leg. The equal length matters beyond
    // this function: the reader takes the arity of a certificate from the length of the class list
    // when it checks the steps.
    if ((legs.size() != 4 && legs.size() != 5) || leg_classes.size() != legs.size())
        return fail_invalid_argument(
            fmt::format("contact-orbit certificate {} must describe four or five physical legs", c));
    for (std::uint32_t particle : legs)
        CORVESTA_TRY(check_template_id(particle, strings, "contact-orbit certificate particle"));
    std::map<std::uint32_t, std::uint32_t> seen;
    // Classes are numbered in the order in which particles first appear, which leaves one valid
    // numbering for a list of legs. The particle strings 7, 9, 7, 3 require the classes 0, 1, 0,
    // 2. The map size is taken before the insertion, so a particle seen for the first time gets
    // the number of distinct particles before it, and a repeated one keeps its earlier class.
    for (std::size_t k = 0; k < legs.size(); ++k) {
        const auto [it, inserted] = seen.emplace(legs[k], static_cast<std::uint32_t>(seen.size()));
        if (leg_classes[k] != it->second)
            return fail_invalid_argument(
                fmt::format("contact-orbit certificate {} has noncanonical physical-leg equivalence classes", c));
    }
    CORVESTA_TRY(check_template_id(certificates.reconstruction_factor_id[c], cat.exact_factors.size(),
                                   "contact-orbit certificate reconstruction factor"));
    if (!is_exact_one(cat.exact_factors[certificates.reconstruction_factor_id[c]]))
        return fail_invalid_argument(fmt::format("contact-orbit certificate {} reconstruction factor is not one", c));
    CORVESTA_TRY(
        check_template_id(certificates.semantic_digest_id[c], digests, "contact-orbit certificate semantic digest"));
    return {};
}

// Step s, after its identity, against the arity of its certificate: its
// stage, result leg, covered legs, source-particle legs and lineage.
Status check_contact_orbit_step(const TemplateI32Ranges& i32_sequences, const TemplateCatalogues& cat,
                                const ContactOrbitStepsTable& steps, std::uint32_t s, std::size_t arity) {
    const std::size_t digests = cat.digests.size();
    const ContactOrbitStage stage = CORVESTA_TRY(decode_contact_orbit_stage(steps.stage[s]));
    // Legs are numbered from 0, so with an arity of 4 the result leg may be 0 to 3.
    if (steps.result_leg[s] >= arity)
        return fail_invalid_argument(fmt::format("contact-orbit step {} result leg is outside arity", s));
    const auto l = CORVESTA_TRY(
        cat.u32_sequences.lookup(steps.left_covered_leg_sequence_id[s], "contact-orbit left covered legs"));
    const auto r = CORVESTA_TRY(
        cat.u32_sequences.lookup(steps.right_covered_leg_sequence_id[s], "contact-orbit right covered legs"));
    const auto in_arity = [&](std::uint32_t leg) { return leg < arity; };
    // Each side has to cover at least one leg. The range test comes before the legs are collected,
    // so the size comparisons that follow count real legs of the certificate.
    if (l.empty() || r.empty() || !std::all_of(l.begin(), l.end(), in_arity) ||
        !std::all_of(r.begin(), r.end(), in_arity))
        return fail_invalid_argument(fmt::format("contact-orbit step {} has invalid covered legs", s));
    std::set<std::uint32_t> covered;
    for (std::uint32_t leg : l) covered.insert(leg);
    for (std::uint32_t leg : r) covered.insert(leg);
    // The set merges equal legs, so a smaller size reveals a repeat within a side or across the
    // two. Left 0, 1 and right 1 give a set of 2 against 3 listed legs and are refused.
    if (covered.size() != l.size() + r.size())
        return fail_invalid_argument(fmt::format("contact-orbit step {} repeats a covered leg", s));
    const auto sources = CORVESTA_TRY(
        i32_sequences.lookup(steps.source_particle_leg_sequence_id[s], "contact-orbit source-particle legs"));
    // There are always three slots: left, right and result. A slot holds a leg number or the
    // marker for none. Which slots must hold what depends on the stage and is settled in the
    // lineage tests below.
    if (sources.size() != 3 || !std::all_of(sources.begin(), sources.end(), [&](std::int32_t v) {
            return v == kNoContactSourceLeg || (v >= 0 && static_cast<std::size_t>(v) < arity);
        }))
        return fail_invalid_argument(fmt::format("contact-orbit step {} has invalid source-particle legs", s));
    CORVESTA_TRY(check_template_id(steps.reconstruction_factor_id[s], cat.exact_factors.size(),
                                   "contact-orbit step reconstruction factor"));
    if (!is_exact_one(cat.exact_factors[steps.reconstruction_factor_id[s]]))
        return fail_invalid_argument(fmt::format("contact-orbit step {} reconstruction factor is not one", s));
    // A side that covers one leg is that leg, so it can name a source particle. A side that covers
    // two legs stands for no single particle and gives the marker instead.
    const auto leg_or_none = [](std::span<const std::uint32_t> list) {
        return list.size() == 1 ? static_cast<std::int32_t>(list[0]) : kNoContactSourceLeg;
    };
    // The final step has to account for all legs: those covered and the result leg make up the
    // arity. With arity 4, left 0, 1 and right 2 and result 3 cover 3 + 1 legs, and the sources
    // must be none, 2, 3. With arity 5 and at most two legs a side, both sides must cover two, so
    // left 0, 1, right 2, 3 and result 4 need the sources none, none, 4.
    if (stage == ContactOrbitStage::Final) {
        bool ok =
            l.size() <= 2 && r.size() <= 2 && covered.size() + 1 == arity && !covered.contains(steps.result_leg[s]);
        ok = ok && sources[0] == leg_or_none(l) && sources[1] == leg_or_none(r) && sources[2] == steps.result_leg[s];
        if (!ok) return fail_invalid_argument(fmt::format("contact-orbit final step {} has inconsistent lineage", s));
    } else {
        // A partial step joins two single legs and leaves the third slot at none, as no result
        // particle is reached yet. Left 0 and right 1 with result leg 2 need the sources 0, 1,
        // none. The result leg may not be one of the two legs being joined.
        const bool ok = l.size() == 1 && r.size() == 1 && sources[0] == static_cast<std::int32_t>(l[0]) &&
                        sources[1] == static_cast<std::int32_t>(r[0]) && sources[2] == kNoContactSourceLeg &&
                        !covered.contains(steps.result_leg[s]);
        if (!ok) return fail_invalid_argument(fmt::format("contact-orbit partial step {} has inconsistent lineage", s));
    }
    CORVESTA_TRY(check_template_id(steps.semantic_digest_id[s], digests, "contact-orbit step semantic digest"));
    return {};
}

// Reads certificates before steps, since a step is checked against the arity of its certificate.
// It does not go through read_if_any, because the steps table has to be looked at even when there
// are no certificates: a step is then refused for naming a certificate that does not exist.
Status read_contact_orbit_certificates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                       TemplateReadState& state) {
    const std::size_t strings = cat.strings.size();
    TableColumns certificates_table = CORVESTA_TRY(TableColumns::of(in, ContactOrbitCertificatesTable::name));
    std::vector<std::uint32_t> arity_sequence;
    if (certificates_table.rows() > 0) {
        constexpr std::string_view label = "contact-orbit certificate";
        const auto certificates = CORVESTA_TRY(certificates_table.view<ContactOrbitCertificatesTable>());
        CORVESTA_TRY(check_template_rows(label, certificates.id, certificates.template_string_id, certificates.rows));
        for (std::uint32_t c = 0; c < certificates.rows; ++c) {
            CORVESTA_TRY(check_template_identity(state, certificates, c, TemplateStringOwner::ContactOrbitCertificate,
                                                 label, strings, "contact-orbit certificate template"));
            CORVESTA_TRY(check_contact_orbit_certificate(in, cat, certificates, c));
        }
        const auto classes = certificates.physical_leg_equivalence_sequence_id;
        // Keeps one sequence id per certificate so that the arity can be looked up after the
        // certificate view has gone out of scope. The class list can stand in for the leg list
        // because their lengths were proved equal.
        arity_sequence.assign(classes.begin(), classes.begin() + static_cast<std::ptrdiff_t>(certificates.rows));
    }
    TableColumns steps_table = CORVESTA_TRY(TableColumns::of(in, ContactOrbitStepsTable::name));
    if (steps_table.rows() == 0) return {};
    constexpr std::string_view label = "contact-orbit step";
    const auto steps = CORVESTA_TRY(steps_table.view<ContactOrbitStepsTable>());
    CORVESTA_TRY(check_template_rows(label, steps.id, steps.template_string_id, steps.rows));
    const TemplateI32Ranges i32_sequences = i32_sequence_ranges(in);
    for (std::uint32_t s = 0; s < steps.rows; ++s) {
        CORVESTA_TRY(check_template_identity(state, steps, s, TemplateStringOwner::ContactOrbitStep, label, strings,
                                             "contact-orbit step template"));
        // The bound is the number of certificates, which is also the length of arity_sequence.
        // With no certificates it is 0, so the step fails here and the empty vector is never
        // indexed.
        const std::uint32_t c = CORVESTA_TRY(
            check_template_id(steps.certificate_id[s], certificates_table.rows(), "contact-orbit step certificate"));
        const std::size_t arity =
            CORVESTA_TRY(cat.u32_sequences.lookup(arity_sequence[c], "contact-orbit step certificate arity")).size();
        CORVESTA_TRY(check_contact_orbit_step(i32_sequences, cat, steps, s, arity));
    }
    return {};
}

// port_count knows port numbers for these representations alone, so the port check and the tighter
// open-string bound both test this first.
bool is_standard_representation(std::int32_t r) {
    return r == kColorSinglet || is_fundamental_endpoint(r) || r == kColorAdjoint;
}

// The number of ends a colour line can attach to: two for an adjoint, one for a fundamental
// endpoint, none for a singlet. An unknown representation also gives 0, so callers rule those out
// beforehand with is_standard_representation; otherwise such an input would look as if it had
// nothing to consume.
std::uint32_t port_count(std::int32_t r) { return r == kColorAdjoint ? 2 : is_fundamental_endpoint(r) ? 1 : 0; }

// The endpoints of contraction c: its optional output representation and
// enough endpoint slots, and fundamental endpoints, for its open strings.
Status check_color_endpoints(const ColorContractionsTable& t, std::uint32_t c, std::span<const std::int32_t> reps) {
    // The flag is proved to be 0 or 1 before it is added to the slot count. An absent output has
    // to store 0 in its representation column, so a contraction without an output has just one
    // accepted encoding.
    CORVESTA_TRY(check_template_flag(t.has_output_representation[c], "color output-representation presence"));
    if (t.has_output_representation[c] == 0 && t.output_representation[c] != 0)
        return fail_invalid_argument(
            fmt::format("color contraction {} has no output representation but carries nonzero payload {}", c,
                        t.output_representation[c]));
    // Each open string needs two ends. Two inputs and an output make 3 slots, and integer division
    // allows 3 / 2 = 1 open string; declaring 2 is refused. The declared arity is compared after
    // the division, which avoids doubling a large stored number.
    const std::uint64_t slots = reps.size() + t.has_output_representation[c];
    if (slots / 2 < t.ordered_open_string_arity[c])
        return fail_invalid_argument(
            fmt::format("color contraction {} declares {} ordered open strings but has only {} endpoint slots", c,
                        t.ordered_open_string_arity[c], slots));
    bool all_standard = std::all_of(reps.begin(), reps.end(), is_standard_representation) &&
                        (t.has_output_representation[c] == 0 || is_standard_representation(t.output_representation[c]));
    // With standard representations the bound can be tightened from slots to fundamental
    // endpoints. Three slots of which one is an adjoint leave two endpoints, so f / 2 allows 1
    // string; with a single endpoint the bound is 0. If any representation is not standard, just
    // the looser slot bound applies.
    if (all_standard) {
        std::uint64_t f = 0;
        for (std::int32_t r : reps) f += is_fundamental_endpoint(r);
        if (t.has_output_representation[c] == 1) f += is_fundamental_endpoint(t.output_representation[c]);
        if (f / 2 < t.ordered_open_string_arity[c])
            return fail_invalid_argument(
                fmt::format("color contraction {} declares {} ordered open strings but its standard "
                            "representations provide only {} fundamental endpoints",
                            c, t.ordered_open_string_arity[c], f));
    }
    return {};
}

// The result of witness r of contraction c: its operation, component kind and
// role, and for all but a closure its result shape.
Status check_lc_witness_result(const TemplateCatalogues& cat, const ColorContractionsTable& t, std::uint32_t c,
                               const LcColorTransitionWitnessesTable& w, std::uint64_t r,
                               std::span<const std::int32_t> reps) {
    const std::size_t strings = cat.strings.size();
    // The raw code is compared with Close, the highest one accepted, before the cast, so the enum
    // variable holds a supported operation in the branches below.
    const std::uint8_t op = w.component_operation[r];
    if (op > std::to_underlying(LcColorComponentOperation::Close))
        return fail_invalid_argument(fmt::format("LC color witness operation {} is not supported", op));
    const auto operation = static_cast<LcColorComponentOperation>(op);
    const std::optional<LcComponentKind> kind = CORVESTA_TRY(decode_lc_component_kind(w.result_component_kind[r]));
    const LcWitnessRole role = CORVESTA_TRY(require_lc_witness_role(w.result_component_role[r]));
    // A closure ends the colour flow, so it has no role, no output representation and no result
    // shape. Its component kind is not free either and follows from the two inputs. Both elements
    // of reps exist because check_lc_witness insists on two before it calls this function.
    if (operation == LcColorComponentOperation::Close) {
        if (role != LcWitnessRole::None) return fail_invalid_argument("LC color closure result role must be none");
        // Closing a fundamental line leaves an open string, closing two
        // adjoints a trace, closing two singlets nothing.
        bool matches = false;
        // The two orders of a fundamental and an antifundamental are equivalent here. Pairs
        // outside the listed ones, such as two fundamentals, are reported as unsupported inputs
        // and not as a mismatch of the kind.
        if ((reps[0] == kColorAntifundamental && reps[1] == kColorFundamental) ||
            (reps[0] == kColorFundamental && reps[1] == kColorAntifundamental))
            matches = kind == LcComponentKind::OpenString;
        else if (reps[0] == kColorAdjoint && reps[1] == kColorAdjoint) matches = kind == LcComponentKind::Trace;
        else if (reps[0] == kColorSinglet && reps[1] == kColorSinglet) matches = !kind;
        else return fail_invalid_argument("LC color closure has unsupported input representations");
        if (!matches) return fail_invalid_argument("LC color closure component kind does not match its inputs");
        if (t.has_output_representation[c] == 1 || w.result_shape_string_id[r] != kMissingCatalogId)
            return fail_invalid_argument(
                "LC color closure witness must have neither an output representation nor a result shape");
    } else {
        if (operation == LcColorComponentOperation::ConcatenateJoin) {
            if (!kind || role == LcWitnessRole::None)
                return fail_invalid_argument("LC color join witness requires component kind and role");
            // The role of a join follows from its output: a singlet output, conjugate or not,
            // makes the joined component passive, and any other output keeps it active.
            const LcWitnessRole expected_role =
                (t.output_representation[c] == kColorSinglet || t.output_representation[c] == kColorConjugateSinglet)
                    ? LcWitnessRole::Passive
                    : LcWitnessRole::Active;
            if (role != expected_role)
                return fail_invalid_argument("LC color join role does not match its output representation");
        } else {
            // Outside joins and closures the component kind has to be absent. The two inheriting
            // operations carry an active component on, so their role is active, and the remaining
            // operations need the role none.
            if (kind) return fail_invalid_argument("only LC color join/closure witnesses may declare a component kind");
            const bool inherits = operation == LcColorComponentOperation::InheritLeft ||
                                  operation == LcColorComponentOperation::InheritRight;
            const LcWitnessRole expected_role = inherits ? LcWitnessRole::Active : LcWitnessRole::None;
            if (role != expected_role)
                return fail_invalid_argument("LC color witness result role does not match its operation");
        }
        // This applies to joins as well as to the other operations that are not closures. Once an
        // output is known to exist, the shape word of the witness can be compared with its
        // representation.
        if (t.has_output_representation[c] == 0)
            return fail_invalid_argument("non-closure LC color witness requires an output representation");
        CORVESTA_TRY(check_template_id(w.result_shape_string_id[r], strings, "LC color witness result shape"));
        CORVESTA_TRY(check_lc_representation_kind(cat.strings[w.result_shape_string_id[r]], t.output_representation[c],
                                                  "LC color witness result"));
    }
    return {};
}

// The ports of witness r: every parent port consumed exactly once by its
// input-port pairings and result-port bindings.
Status check_lc_witness_ports(const TemplateU32Sequences& sequences, const LcColorTransitionWitnessesTable& w,
                              std::uint64_t r, std::span<const std::int32_t> reps) {
    // Both lists hold (parent, port) pairs in flat form. A pairing joins two of them and takes
    // four numbers, while a binding takes two and its place in the list is the port of the result.
    // For two adjoints, the pairing 0, 1, 1, 0 joins port 1 of parent 0 to port 0 of parent 1, and
    // the bindings 0, 0, 1, 1 pass on the other two ports.
    const auto pairings =
        CORVESTA_TRY(sequences.lookup(w.input_port_pairing_sequence_id[r], "LC color witness input-port pairings"));
    const auto bindings =
        CORVESTA_TRY(sequences.lookup(w.result_port_binding_sequence_id[r], "LC color witness result-port bindings"));
    if (pairings.size() % 4 != 0)
        return fail_invalid_argument("LC color witness input-port pairings are not divisible by four");
    if (bindings.size() % 2 != 0)
        return fail_invalid_argument("LC color witness result-port bindings are not divisible by two");
    std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
    // Marks one port as used, after proving that parent and port exist. Parent has to be 0 or 1
    // before it indexes reps, and the representation has to be standard before port_count is
    // meaningful.
    const auto take = [&](std::uint32_t parent, std::uint32_t port) -> Status {
        if (parent > 1) return fail_invalid_argument("LC color witness port references an absent parent");
        const std::int32_t rep = reps[parent];
        if (!is_standard_representation(rep))
            return fail_invalid_argument("LC color witness port uses an unsupported representation");
        if (rep == kColorSinglet || port >= port_count(rep))
            return fail_invalid_argument("LC color witness port references an absent local port");
        // The set is shared by pairings and bindings, so a port that is joined inside the witness
        // cannot also be passed on to the result.
        if (!taken.emplace(parent, port).second)
            return fail_invalid_argument("LC color witness consumes one parent port more than once");
        return {};
    };
    // Both loops advance by two numbers because each call takes one end. The two ends of a pairing
    // are therefore handled in two turns.
    for (std::size_t q = 0; q < pairings.size(); q += 2) CORVESTA_TRY(take(pairings[q], pairings[q + 1]));
    for (std::size_t q = 0; q < bindings.size(); q += 2) CORVESTA_TRY(take(bindings[q], bindings[q + 1]));
    std::uint64_t total = 0;
    for (std::int32_t rep : reps) {
        if (!is_standard_representation(rep))
            return fail_invalid_argument("LC color witness uses an unsupported representation");
        total += port_count(rep);
    }
    // Every port taken exists and was taken once, so equal counts prove that none was left out.
    // Two adjoints have 2 + 2 = 4 ports and need four entries; two singlets have none, so both
    // lists have to be empty. A fundamental with an adjoint needs 1 + 2 = 3.
    if (taken.size() != total)
        return fail_invalid_argument("LC color witness does not consume every parent port exactly once");
    return {};
}

// Witness r, the k-th of contraction c.
Status check_lc_witness(const RecurrenceTemplateInput&, const TemplateCatalogues& cat, const ColorContractionsTable& t,
                        std::uint32_t c, const LcColorTransitionWitnessesTable& w, std::uint64_t r, std::uint64_t k,
                        std::span<const std::int32_t> reps) {
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    // Witness rows repeat the contraction they belong to and their position in it. Both are
    // compared with what the range of the contraction implies, so k restarts at 0 with each
    // contraction while r runs through the whole table.
    if (w.color_contraction_id[r] != c)
        return fail_invalid_argument(
            fmt::format("LC color witness names contraction {}, expected {}", w.color_contraction_id[r], c));
    if (w.ordinal[r] != k)
        return fail_invalid_argument(
            fmt::format("LC color witness for contraction {} has ordinal {}, expected {}", c, w.ordinal[r], k));
    CORVESTA_TRY(check_template_id(w.left_shape_string_id[r], strings, "LC color witness left shape"));
    CORVESTA_TRY(check_template_id(w.right_shape_string_id[r], strings, "LC color witness right shape"));
    for (const auto& [word_id, word_label] : {std::pair(w.left_shape_string_id[r], "LC color witness left shape"),
                                              std::pair(w.right_shape_string_id[r], "LC color witness right shape")}) {
        // These four shapes are the ones accepted for the parents of a witness. The result shape
        // is not compared with this list; it is checked against the output representation instead.
        static constexpr std::string_view kShapes[] = {"singlet-forest", "fundamental-open-string",
                                                       "antifundamental-open-string", "adjoint-segment"};
        const std::string_view word = cat.strings[word_id];
        if (std::find(std::begin(kShapes), std::end(kShapes), word) == std::end(kShapes))
            return fail_invalid_argument(
                fmt::format("{} has unsupported LC color shape {}", word_label, quoted_text(word)));
    }
    // This has to come before reps[0] and reps[1] are read below and in the functions called from
    // here. A contraction with another number of inputs cannot have a witness, and since the
    // reader demands at least one witness, it is refused altogether.
    if (reps.size() != 2)
        return fail_invalid_argument(
            fmt::format("LC color witness for contraction {} requires exactly two input representations", c));
    // With two inputs there are two possible orders, so the permutation fits in the values 0 and
    // 1.
    if (w.input_permutation[r] > 1)
        return fail_invalid_argument(
            fmt::format("LC color witness input permutation must be 0 or 1, found {}", w.input_permutation[r]));
    CORVESTA_TRY(
        check_lc_representation_kind(cat.strings[w.left_shape_string_id[r]], reps[0], "LC color witness input"));
    CORVESTA_TRY(
        check_lc_representation_kind(cat.strings[w.right_shape_string_id[r]], reps[1], "LC color witness input"));
    // The mask holds one bit for each parent, so 0 to 3 covers neither, either or both of them.
    if (w.reverse_parent_mask[r] > 3)
        return fail_invalid_argument(
            fmt::format("LC color witness reverse-parent mask {} exceeds two inputs", w.reverse_parent_mask[r]));
    CORVESTA_TRY(check_lc_witness_result(cat, t, c, w, r, reps));
    CORVESTA_TRY(check_template_id(w.exact_factor_id[r], factors, "LC color witness factor"));
    if (is_exact_zero(cat.exact_factors[w.exact_factor_id[r]]))
        return fail_invalid_argument("LC color witness factor must be nonzero");
    CORVESTA_TRY(check_template_id(w.proof_digest_id[r], digests, "LC color witness proof"));
    CORVESTA_TRY(check_lc_witness_ports(cat.u32_sequences, w, r, reps));
    const auto provenance =
        CORVESTA_TRY(cat.u32_sequences.lookup(w.provenance_sequence_id[r], "LC color witness provenance"));
    CORVESTA_TRY(check_key_value_pairs(cat.strings, provenance, "LC color witness provenance"));
    return {};
}

// The Nc polynomial of contraction c: rows [nc.start, nc.end) of the terms.
Status check_color_nc_terms(const TemplateCatalogues& cat, const ColorNcTermsTable& terms, std::uint32_t c,
                            const CheckedRange& nc) {
    // The terms are a sparse polynomial in Nc with one row per power in rising order. The
    // polynomial Nc squared minus 1 has two rows, exponent 0 with factor -1 and exponent 2 with
    // factor 1, and the zero term for exponent 1 is left out. An empty range passes.
    const std::size_t factors = cat.exact_factors.size();
    for (std::uint64_t r = nc.start; r < nc.end; ++r) {
        if (terms.color_contraction_id[r] != c)
            return fail_invalid_argument(
                fmt::format("color Nc term names contraction {}, expected {}", terms.color_contraction_id[r], c));
        if (terms.exponent[r] < 0)
            return fail_invalid_argument(fmt::format("color contraction {} has a negative Nc exponent", c));
        // The comparison starts with the second row of the range. Looking back from the first
        // would compare it with the last term of the contraction before it, whose powers are
        // unrelated.
        if (r > nc.start && !(terms.exponent[r - 1] < terms.exponent[r]))
            return fail_invalid_argument(fmt::format("color contraction {} Nc powers are not strictly ordered", c));
        CORVESTA_TRY(check_template_id(terms.factor_id[r], factors, "color Nc coefficient"));
        // Zero terms have to be left out altogether, so that equal polynomials cannot differ in
        // the rows they list.
        if (is_exact_zero(cat.exact_factors[terms.factor_id[r]]))
            return fail_invalid_argument(fmt::format("color contraction {} retains an exact-zero Nc term", c));
    }
    return {};
}

// Each contraction owns a run of witness rows and a run of Nc terms. The reader first proves that
// the runs together fit the two child tables, then checks each contraction along with its own
// rows, so child rows are visited through their owner.
Status read_color_contraction_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                        TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "color contraction";
    TableColumns w_table = CORVESTA_TRY(TableColumns::of(in, LcColorTransitionWitnessesTable::name));
    TableColumns terms_table = CORVESTA_TRY(TableColumns::of(in, ColorNcTermsTable::name));
    const auto t = CORVESTA_TRY(checked_template_view<ColorContractionsTable>(table, label));
    {
        // Packed runs follow one another without gaps or overlaps and use up the child table.
        // Witness counts of 2, 1 and 3 need the starts 0, 2 and 3 and a table of 6 rows. Without
        // this, rows that belong to no contraction would go unchecked. The extra scope releases
        // both vectors before the main loop.
        std::vector<TableRange> term_ranges, witness_ranges;
        for (std::size_t i = 0; i < t.rows; ++i) {
            term_ranges.push_back({t.nc_term_start[i], t.nc_term_count[i]});
            witness_ranges.push_back({t.witness_start[i], t.witness_count[i]});
        }
        CORVESTA_TRY(validate_packed_ranges("color Nc polynomial", term_ranges, terms_table.rows()));
        CORVESTA_TRY(validate_packed_ranges("LC color transition witnesses", witness_ranges, w_table.rows()));
    }
    const auto w = CORVESTA_TRY(w_table.view_if_any<LcColorTransitionWitnessesTable>());
    const auto terms = CORVESTA_TRY(terms_table.view_if_any<ColorNcTermsTable>());
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    const TemplateI32Ranges i32_sequences = i32_sequence_ranges(in);
    for (std::uint32_t c = 0; c < t.rows; ++c) {
        CORVESTA_TRY(check_template_identity(state, t, c, TemplateStringOwner::ColorContraction, label, strings,
                                             "color template"));
        CORVESTA_TRY(check_template_id(t.rule_kind_string_id[c], strings, "color rule kind"));
        const auto reps =
            CORVESTA_TRY(i32_sequences.lookup(t.input_representation_sequence_id[c], "color input representations"));
        CORVESTA_TRY(check_color_endpoints(t, c, reps));
        const CheckedRange witnesses = CORVESTA_TRY(
            check_table_range(t.witness_start[c], t.witness_count[c], w.rows, "LC color transition witnesses"));
        // An empty run is acceptable for the Nc terms but not for the witnesses, so each
        // contraction has at least one transition witness.
        if (witnesses.start == witnesses.end)
            return fail_invalid_argument(
                fmt::format("color contraction {} has no executable LC transition witness", c));
        // Passes the offset inside the run as the expected ordinal. Reps is looked up once for the
        // contraction and shared by all of its witnesses.
        for (std::uint64_t r = witnesses.start; r < witnesses.end; ++r)
            CORVESTA_TRY(check_lc_witness(in, cat, t, c, w, r, r - witnesses.start, reps));
        CORVESTA_TRY(check_template_id(t.exact_coefficient_factor_id[c], factors, "color exact coefficient"));
        CORVESTA_TRY(check_template_id(t.expression_digest_id[c], digests, "color expression"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[c], digests, "color semantic digest"));
        const CheckedRange nc =
            CORVESTA_TRY(check_table_range(t.nc_term_start[c], t.nc_term_count[c], terms.rows, "color Nc terms"));
        CORVESTA_TRY(check_color_nc_terms(cat, terms, c, nc));
    }
    return {};
}

// The columns a transition and a closure (`kind`) share: the colour
// contraction, the binding coupling, the exact factor, the output-factor
// source, the equivalence class and the optional input-exchange factor.
template <class T>
Status check_binding_columns(const T& t, std::size_t i, std::string_view kind, const TemplateCatalogues& cat,
                             std::uint64_t contractions) {
    // Column names are the same in both tables, so one template serves both. The kind argument
    // goes into the messages, and most labels are lambdas that build their text when called.
    const std::size_t strings = cat.strings.size(), factors = cat.exact_factors.size();
    CORVESTA_TRY(check_template_id(t.color_contraction_template_id[i], contractions,
                                   [&] { return fmt::format("{} color contraction", kind); }));
    CORVESTA_TRY(check_template_id(t.binding_coupling_factor_id[i], factors,
                                   [&] { return fmt::format("{} binding coupling", kind); }));
    CORVESTA_TRY(
        check_template_id(t.exact_factor_id[i], factors, [&] { return fmt::format("{} exact factor", kind); }));
    if (!output_factor_source_from(t.output_factor_source[i]))
        return fail_invalid_argument(fmt::format("unsupported output-factor source {}", t.output_factor_source[i]));
    CORVESTA_TRY(check_template_id(t.equivalence_class_string_id[i], strings,
                                   [&] { return fmt::format("{} equivalence class", kind); }));
    // The exchange factor may be absent, but one that is present must not be zero. Absence and a
    // zero factor are thus kept apart.
    if (t.input_exchange_factor_id[i] != kMissingCatalogId) {
        CORVESTA_TRY(check_template_id(t.input_exchange_factor_id[i], factors,
                                       [&] { return fmt::format("{} input-exchange factor", kind); }));
        if (is_exact_zero(cat.exact_factors[t.input_exchange_factor_id[i]]))
            return fail_invalid_argument(fmt::format("{} {} has a zero input-exchange factor", kind, i));
    }
    return {};
}

// Checks a transition's own columns and then compares it with the quantum flow it names and the
// contact-orbit steps it lists. It has to follow the readers of those two tables, which have
// already checked the rows it compares with.
Status read_transition_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "transition";
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, CurrentStatesTable::name)).rows();
    TableColumns flows_table = CORVESTA_TRY(TableColumns::of(in, QuantumFlowsTable::name));
    TableColumns steps_table = CORVESTA_TRY(TableColumns::of(in, ContactOrbitStepsTable::name));
    const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, EvaluatorBindingsTable::name)).rows();
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, ParametersTable::name)).rows();
    const std::uint64_t contractions = CORVESTA_TRY(TableColumns::of(in, ColorContractionsTable::name)).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, CouplingOrderRangesTable::name)).rows();
    const auto flows = CORVESTA_TRY(flows_table.view_if_any<QuantumFlowsTable>());
    const auto steps = CORVESTA_TRY(steps_table.view_if_any<ContactOrbitStepsTable>());
    const auto t = CORVESTA_TRY(checked_template_view<TransitionsTable>(table, label));
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(check_template_identity(state, t, i, TemplateStringOwner::Transition, label, strings,
                                             "transition template"));
        const auto inputs =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.input_state_sequence_id[i], "transition input states"));
        // The quantum flows accepted earlier have exactly two input states, and the comparison at
        // the end of the row demands the same list, so a transition that passes has two inputs as
        // well. This test gives the plain case of an empty list its own message.
        if (inputs.empty()) return fail_invalid_argument(fmt::format("transition {} has no inputs", i));
        CORVESTA_TRY(validate_row_references(inputs, states, "transition input states"));
        CORVESTA_TRY(check_template_id(t.result_state_template_id[i], states, "transition result state"));
        const std::uint32_t f =
            CORVESTA_TRY(check_template_id(t.quantum_flow_template_id[i], flows.rows, "transition quantum flow"));
        CORVESTA_TRY(check_template_id(t.evaluator_binding_id[i], bindings, "transition evaluator"));
        const std::size_t arity = inputs.size();
        const auto permutation = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.canonical_input_order_sequence_id[i], "transition canonical input order"));
        // The canonical order has to name each input position once. For two inputs that means 0, 1
        // or 1, 0.
        CORVESTA_TRY(check_arity_permutation(permutation, arity, "transition canonical input order"));
        const auto conventions = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.momentum_convention_sequence_id[i], "transition momentum convention"));
        if (conventions.size() != arity)
            return fail_invalid_argument(
                fmt::format("transition {} momentum convention does not cover every input", i));
        for (std::uint32_t v : conventions)
            CORVESTA_TRY(check_template_id(v, strings, "transition momentum convention"));
        const auto coupling_parameters = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.coupling_parameter_sequence_id[i], "transition coupling parameters"));
        CORVESTA_TRY(check_strictly_increasing(coupling_parameters, "transition coupling parameters"));
        CORVESTA_TRY(validate_row_references(coupling_parameters, parameters, "transition coupling parameters"));
        CORVESTA_TRY(check_template_id(t.coupling_order_set_id[i], coupling_sets, "transition coupling-order set"));
        CORVESTA_TRY(check_binding_columns(t, i, "transition", cat, contractions));
        CORVESTA_TRY(check_template_id(t.output_projection_string_id[i], strings, "transition output projection"));
        const auto step_list = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.contact_orbit_step_sequence_id[i], "transition contact-orbit steps"));
        const auto digest_list = CORVESTA_TRY(cat.u32_sequences.lookup(
            t.contact_orbit_step_semantic_digest_sequence_id[i], "transition contact-orbit step semantic digests"));
        // Steps and digests are parallel lists, and the loops below index the digest list with
        // step positions, so the lengths have to agree first. A transition with no steps has two
        // empty lists and passes.
        if (step_list.size() != digest_list.size())
            return fail_invalid_argument(fmt::format("transition {} has incomplete contact-orbit step bindings", i));
        for (std::size_t k = 1; k < step_list.size(); ++k)
            if (!(step_list[k - 1] < step_list[k]))
                return fail_invalid_argument(fmt::format("transition {} contact-orbit steps are not canonical", i));
        for (std::size_t k = 0; k < step_list.size(); ++k) {
            const std::uint32_t st =
                CORVESTA_TRY(check_template_id(step_list[k], steps.rows, "transition contact-orbit step"));
            // The transition stores the digest id of each step next to the step number. If the
            // steps table changes and the transition is not updated with it, the two no longer
            // agree and the row is refused.
            if (digest_list[k] != steps.semantic_digest_id[st])
                return fail_invalid_argument(
                    fmt::format("transition {} contact-orbit step digest does not match its record", i));
            CORVESTA_TRY(check_template_id(digest_list[k], digests, "transition contact-orbit step semantic digest"));
        }
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], digests, "transition semantic digest"));
        // Transition and flow have to agree on the input states in order, on the coupling-order
        // set and on the result state. f was checked against the number of flows above, so the
        // flow columns can be indexed with it.
        const auto flow_states =
            CORVESTA_TRY(cat.u32_sequences.lookup(flows.input_state_sequence_id[f], "quantum-flow input states"));
        if (!std::equal(flow_states.begin(), flow_states.end(), inputs.begin(), inputs.end()) ||
            flows.coupling_order_set_id[f] != t.coupling_order_set_id[i] ||
            flows.result_state_template_id[f] != t.result_state_template_id[i])
            return fail_invalid_argument(
                fmt::format("transition {} and quantum-flow state/coupling contracts do not match", i));
    }
    return {};
}

// Demands exactly one propagator row for each current state, whether it applies a propagator or is
// an identity. It does not go through read_if_any, because an empty table still has to be compared
// with the states: it is accepted only if there are no states either.
Status read_propagator_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 TemplateReadState& state) {
    constexpr std::string_view label = "propagator";
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, PropagatorsTable::name));
    const std::uint64_t n = table.rows();
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, CurrentStatesTable::name)).rows();
    // Holds, for each state, the row of its propagator. Keeping the row number and not just a flag
    // lets the duplicate error name both rows.
    std::vector<std::optional<std::uint32_t>> propagator_of(states);
    if (n > 0) {
        const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, EvaluatorBindingsTable::name)).rows();
        const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, ParametersTable::name)).rows();
        const std::uint64_t proofs = CORVESTA_TRY(TableColumns::of(in, SymmetryProofsTable::name)).rows();
        const auto t = CORVESTA_TRY(checked_template_view<PropagatorsTable>(table, label));
        const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
        for (std::uint32_t i = 0; i < n; ++i) {
            CORVESTA_TRY(check_template_identity(state, t, i, TemplateStringOwner::Propagator, label, strings,
                                                 "propagator template"));
            const std::uint32_t s = CORVESTA_TRY(check_template_id(t.state_template_id[i], states, "propagator state"));
            if (propagator_of[s])
                return fail_invalid_argument(
                    fmt::format("current state {} has propagator rows {} and {}", s, *propagator_of[s], i));
            propagator_of[s] = i;
            CORVESTA_TRY(check_template_flag(t.applies_propagator[i], "applies_propagator"));
            if (t.evaluator_binding_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.evaluator_binding_id[i], bindings, "propagator evaluator"));
            if (t.numerator_expression_digest_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.numerator_expression_digest_id[i], digests, "propagator numerator"));
            if (t.denominator_expression_digest_id[i] != kMissingCatalogId)
                CORVESTA_TRY(
                    check_template_id(t.denominator_expression_digest_id[i], digests, "propagator denominator"));
            // Adds up three booleans, so present runs from 0 to 3. An active row needs all three
            // of evaluator, numerator and denominator, and an identity row needs none; with 1 or 2
            // present, the row fails for either value of the flag.
            const int present = (t.evaluator_binding_id[i] != kMissingCatalogId) +
                                (t.numerator_expression_digest_id[i] != kMissingCatalogId) +
                                (t.denominator_expression_digest_id[i] != kMissingCatalogId);
            if (t.applies_propagator[i] == 1 && present != 3)
                return fail_invalid_argument(
                    fmt::format("active propagator {} requires evaluator, numerator, and denominator", i));
            if (t.applies_propagator[i] == 0 && present != 0)
                return fail_invalid_argument(
                    fmt::format("identity propagator {} carries evaluator or expression metadata", i));
            // Mass, width, gauge and linearity proof are optional for active and identity rows
            // alike and are not part of the count above.
            if (t.mass_parameter_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.mass_parameter_id[i], parameters, "propagator mass parameter"));
            if (t.width_parameter_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.width_parameter_id[i], parameters, "propagator width parameter"));
            if (t.gauge_string_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.gauge_string_id[i], strings, "propagator gauge"));
            if (t.linearity_proof_template_id[i] != kMissingCatalogId)
                CORVESTA_TRY(check_template_id(t.linearity_proof_template_id[i], proofs, "propagator linearity proof"));
            CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], digests, "propagator semantic digest"));
        }
    }
    // Duplicates were refused in the loop above, so an empty entry here is the remaining way for
    // the match of states and propagators to fail.
    for (std::size_t s = 0; s < states; ++s)
        if (!propagator_of[s])
            return fail_invalid_argument(fmt::format("current state {} has no active or identity propagator", s));
    return {};
}

// The four runtime-helicity tables: a contract owns a packed run of variants,
// a variant packed runs of embeddings and of projections.
struct RuntimeHelicityTables {
    RuntimeHelicityContractsTable contracts;
    RuntimeHelicityVariantsTable variants;
    RuntimeHelicityEmbeddingsTable embeddings;
    RuntimeHelicityProjectionsTable projections;
};

Status check_runtime_helicity_packing(const RuntimeHelicityTables& h) {
    // The names are bound by position, so they have to stand in the order in which
    // RuntimeHelicityTables declares its members. Reordering the struct would silently give each
    // name another table or fail to compile.
    const auto& [contracts, variants, embeddings, projections] = h;
    CORVESTA_TRY(
        check_template_rows("runtime-helicity contract", contracts.id, contracts.template_string_id, contracts.rows));
    CORVESTA_TRY(check_template_row_ids(variants.id, variants.rows, "runtime-helicity variant"));
    // One vector is reused for the three levels and cleared between them. Contracts have to cover
    // the variants table in full, and variants have to cover the embeddings and the projections
    // tables.
    std::vector<TableRange> ranges;
    for (std::size_t i = 0; i < contracts.rows; ++i)
        ranges.push_back({contracts.variant_offset[i], contracts.variant_count[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity variants", ranges, variants.rows));
    ranges.clear();
    // The embedding and projection runs are both listed by variant, so both loops run over
    // variants and differ in the columns they read.
    for (std::size_t i = 0; i < variants.rows; ++i)
        ranges.push_back({variants.embedding_offset[i], variants.embedding_count[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity embeddings", ranges, embeddings.rows));
    ranges.clear();
    for (std::size_t i = 0; i < variants.rows; ++i)
        ranges.push_back({variants.projection_offset[i], variants.projection_count[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity projections", ranges, projections.rows));
    return {};
}

// The embedding rows er of variant v: one a full component in order, each
// from a source component below s_dim with a nonzero factor, or from none
// with a zero one.
Status check_runtime_helicity_embeddings(const TemplateCatalogues& cat,
                                         const RuntimeHelicityEmbeddingsTable& embeddings, std::uint64_t v,
                                         CheckedRange er, std::uint64_t s_dim) {
    // There is one embedding row for each component of the full state, and it tells which source
    // component fills it. For a full state of 4 and a source of 2, the rows could name the sources
    // 0, none, 1, none with factors that are nonzero, zero, nonzero, zero.
    for (std::uint64_t e = er.start; e < er.end; ++e) {
        if (embeddings.variant_id[e] != v || embeddings.full_component[e] != e - er.start)
            return fail_invalid_argument(fmt::format("runtime-helicity variant {} has noncanonical embedding rows", v));
        CORVESTA_TRY(
            check_template_id(embeddings.factor_id[e], cat.exact_factors.size(), "runtime-helicity embedding factor"));
        const ExactComplexRational& factor = cat.exact_factors[embeddings.factor_id[e]];
        // A fraction is zero when its numerator is, so the denominators are not looked at here.
        const bool zero = factor.real.numerator == 0 && factor.imag.numerator == 0;
        // The absent marker is tested first, because it is not a component number and the range
        // test in the other branch is meant for real components. Absence and a zero factor have to
        // go together in both directions.
        if (embeddings.source_component[e] == kMissingCatalogId) {
            if (!zero) return fail_invalid_argument("an absent runtime-helicity source component has nonzero factor");
        } else if (embeddings.source_component[e] >= s_dim || zero) {
            return fail_invalid_argument("a runtime-helicity source embedding is out of range or zero");
        }
    }
    return {};
}

// Variant v of contract c: its source used by no other variant, the source's
// state, and embeddings and projections that invert each other between the
// full state (dimension f_dim) and the source state.
Status check_runtime_helicity_variant(const TemplateCatalogues& cat, const RuntimeHelicityTables& h,
                                      const CurrentStatesTable& states, const SourcesTable& sources, std::uint32_t c,
                                      std::uint64_t v, std::uint64_t f_dim, std::set<std::uint32_t>& used_sources) {
    const auto& variants = h.variants;
    const auto& embeddings = h.embeddings;
    const auto& projections = h.projections;
    // Variants repeat the number of their contract, which has to match the contract whose run they
    // lie in.
    if (variants.contract_id[v] != c)
        return fail_invalid_argument(
            fmt::format("runtime-helicity variant {} names contract {}, expected {}", v, variants.contract_id[v], c));
    const std::uint32_t src =
        CORVESTA_TRY(check_template_id(variants.source_template_id[v], sources.rows, "runtime-helicity source"));
    // The set is created by the caller ahead of the loop over contracts, so a source is limited to
    // one variant in the whole table and not just within its contract.
    if (!used_sources.insert(src).second)
        return fail_invalid_argument(
            fmt::format("source template {} belongs to multiple runtime-helicity variants", src));
    const std::uint32_t st = CORVESTA_TRY(
        check_template_id(variants.source_state_template_id[v], states.rows, "runtime-helicity source state"));
    // The state is stored in the variant and in the source. The comparison keeps s_dim below equal
    // to the dimension of the state that the source really has.
    if (st != sources.state_template_id[src])
        return fail_invalid_argument(
            fmt::format("runtime-helicity variant {} source-state contract is inconsistent", v));
    CORVESTA_TRY(check_template_id(variants.proof_digest_id[v], cat.digests.size(), "runtime-helicity variant proof"));
    const std::uint64_t s_dim = states.dimension[st];
    const CheckedRange er = CORVESTA_TRY(check_table_range(variants.embedding_offset[v], variants.embedding_count[v],
                                                           embeddings.rows, "runtime-helicity embedding"));
    const CheckedRange pr = CORVESTA_TRY(check_table_range(variants.projection_offset[v], variants.projection_count[v],
                                                           projections.rows, "runtime-helicity projection"));
    // Embeddings are listed by full component and projections by source component, so the run
    // lengths have to be f_dim and s_dim. This also guarantees that the lookups of embedding rows
    // by full component below stay inside the run.
    if (er.end - er.start != f_dim || pr.end - pr.start != s_dim)
        return fail_invalid_argument(
            fmt::format("runtime-helicity variant {} dimensions do not match its current states", v));
    CORVESTA_TRY(check_runtime_helicity_embeddings(cat, embeddings, v, er, s_dim));
    // Projection row q says which full component holds source component q - pr.start. The range
    // test on full_component comes before it is used as an offset into the embedding run.
    for (std::uint64_t q = pr.start; q < pr.end; ++q) {
        if (projections.variant_id[q] != v || projections.source_component[q] != q - pr.start ||
            projections.full_component[q] >= f_dim)
            return fail_invalid_argument(fmt::format("runtime-helicity variant {} has invalid projection rows", v));
        // Following a projection to the full state and the embedding back has to return to the
        // same source component. With embedding sources 0, none, 1, none the projections 0, 2
        // pass, since row 0 holds source 0 and row 2 holds source 1; the projections 0, 1 fail, as
        // row 1 has no source.
        if (embeddings.source_component[er.start + projections.full_component[q]] != q - pr.start)
            return fail_invalid_argument(
                fmt::format("runtime-helicity variant {} embedding and projection disagree", v));
    }
    return {};
}

Status read_runtime_helicity_contracts(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                       TemplateReadState& state) {
    TableColumns contracts_table = CORVESTA_TRY(TableColumns::of(in, RuntimeHelicityContractsTable::name));
    TableColumns variants_table = CORVESTA_TRY(TableColumns::of(in, RuntimeHelicityVariantsTable::name));
    TableColumns embeddings_table = CORVESTA_TRY(TableColumns::of(in, RuntimeHelicityEmbeddingsTable::name));
    TableColumns projections_table = CORVESTA_TRY(TableColumns::of(in, RuntimeHelicityProjectionsTable::name));
    // Returns early only if all four tables are empty. Rows in a child table without any contract
    // still reach the packing check, which compares the runs with the real row counts.
    if (contracts_table.rows() == 0 && variants_table.rows() == 0 && embeddings_table.rows() == 0 &&
        projections_table.rows() == 0)
        return {};
    const RuntimeHelicityTables h{CORVESTA_TRY(contracts_table.view_if_any<RuntimeHelicityContractsTable>()),
                                  CORVESTA_TRY(variants_table.view_if_any<RuntimeHelicityVariantsTable>()),
                                  CORVESTA_TRY(embeddings_table.view_if_any<RuntimeHelicityEmbeddingsTable>()),
                                  CORVESTA_TRY(projections_table.view_if_any<RuntimeHelicityProjectionsTable>())};
    // Packing has to be proved before the contracts are walked, since the loop reaches variants,
    // embeddings and projections just through the runs of their owners.
    CORVESTA_TRY(check_runtime_helicity_packing(h));
    const auto& contracts = h.contracts;
    const auto states = CORVESTA_TRY(read_template_table_if_any<CurrentStatesTable>(in));
    const auto sources = CORVESTA_TRY(read_template_table_if_any<SourcesTable>(in));
    std::set<std::uint32_t> used_sources;
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t c = 0; c < contracts.rows; ++c) {
        CORVESTA_TRY(check_template_identity(state, contracts, c, TemplateStringOwner::RuntimeHelicity,
                                             "runtime-helicity contract", strings, "runtime-helicity template"));
        CORVESTA_TRY(
            check_template_id(contracts.proof_algorithm_string_id[c], strings, "runtime-helicity proof algorithm"));
        CORVESTA_TRY(check_template_id(contracts.proof_digest_id[c], digests, "runtime-helicity proof"));
        CORVESTA_TRY(check_template_id(contracts.semantic_digest_id[c], digests, "runtime-helicity semantic digest"));
        const std::uint32_t full = CORVESTA_TRY(
            check_template_id(contracts.full_state_template_id[c], states.rows, "runtime-helicity full state"));
        const CheckedRange vr = CORVESTA_TRY(check_table_range(contracts.variant_offset[c], contracts.variant_count[c],
                                                               h.variants.rows, "runtime-helicity variants"));
        // A contract without variants would offer no source for its full state and is refused,
        // although an empty run is valid for the packing check.
        if (vr.start == vr.end)
            return fail_invalid_argument(fmt::format("runtime-helicity contract {} has no variants", c));
        for (std::uint64_t v = vr.start; v < vr.end; ++v)
            CORVESTA_TRY(
                check_runtime_helicity_variant(cat, h, states, sources, c, v, states.dimension[full], used_sources));
    }
    return {};
}

// Checks a proof as far as its own row and the catalogues allow. Its subjects are tested here as
// string ids only; whether they name real templates is left to read_symmetry_proof_subjects,
// because transitions, propagators and closures register their strings after this reader has run.
Status read_symmetry_proof_templates(const RecurrenceTemplateInput&, const TemplateCatalogues& cat,
                                     TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "symmetry proof";
    const auto t = CORVESTA_TRY(checked_template_view<SymmetryProofsTable>(table, label));
    // Names carry their version, and the comparison is on the whole text, so a proof with another
    // version suffix is refused until its name is added here.
    static constexpr std::string_view kAlgorithms[] = {"exact-expression-identity-v1",
                                                       "canonical-crossing-bijection-v1",
                                                       "canonical-current-word-reversal-v1",
                                                       "canonical-kernel-input-exchange-v1",
                                                       "canonical-recurrence-union-witness-v1",
                                                       "canonical-trace-amplitude-reversal-v1",
                                                       "canonical-recurrence-replay-witness-v1",
                                                       "prepared-kernel-independent-current-block-v1",
                                                       "canonical-model-contract-label-equivariance-v1",
                                                       "canonical-source-transition-dependency-shape-v1",
                                                       "prepared-kernel-homogeneous-complex-linear-current-v1"};
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(
            check_template_identity(state, t, i, TemplateStringOwner::SymmetryProof, label, strings, "proof template"));
        const std::uint32_t a =
            CORVESTA_TRY(check_template_id(t.proof_algorithm_string_id[i], strings, "proof algorithm"));
        if (std::find(std::begin(kAlgorithms), std::end(kAlgorithms), cat.strings[a]) == std::end(kAlgorithms))
            return fail_invalid_argument(
                fmt::format("symmetry proof {} uses unsupported algorithm {}", i, quoted_text(cat.strings[a])));
        const auto subject_list =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.subject_template_sequence_id[i], "proof subjects"));
        if (subject_list.empty()) return fail_invalid_argument(fmt::format("symmetry proof {} has no subjects", i));
        for (std::uint32_t subject : subject_list)
            CORVESTA_TRY(check_template_id(subject, strings, "proof subject template"));
        const auto perm =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.input_permutation_sequence_id[i], "proof input permutation"));
        // The list supplies its own length as the arity, so this tests that the entries are 0 up
        // to the length minus one, each once. Whether the length fits the inputs of the subjects
        // is not decided here.
        CORVESTA_TRY(check_arity_permutation(perm, perm.size(), "proof input permutation"));
        CORVESTA_TRY(check_template_id(t.exact_phase_factor_id[i], cat.exact_factors.size(), "proof exact phase"));
        // A symmetry relates expressions by a phase, and a zero phase would relate anything to
        // nothing.
        if (is_exact_zero(cat.exact_factors[t.exact_phase_factor_id[i]]))
            return fail_invalid_argument(fmt::format("symmetry proof {} has zero phase", i));
        const auto expression_list =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.expression_digest_sequence_id[i], "proof expression digests"));
        if (expression_list.empty())
            return fail_invalid_argument(fmt::format("symmetry proof {} has no expression digests", i));
        CORVESTA_TRY(validate_row_references(expression_list, digests, "proof expression digests"));
        CORVESTA_TRY(check_template_id(t.witness_digest_id[i], digests, "proof witness"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], digests, "proof semantic digest"));
    }
    return {};
}

// A second pass over the proofs, run once the other readers have registered their template
// strings. A subject that is a valid string but belongs to no template is refused here. The
// sequences resolve again without new range checks on the strings, which the first pass already
// did.
Status read_symmetry_proof_subjects(const RecurrenceTemplateInput& in, const TemplateU32Sequences& sequences,
                                    const TemplateReadState& state) {
    TableColumns table = CORVESTA_TRY(TableColumns::of(in, SymmetryProofsTable::name));
    if (table.rows() == 0) return {};
    const auto t = CORVESTA_TRY(table.view<SymmetryProofsTable>());
    for (std::size_t n = 0; n < t.rows; ++n) {
        const auto list = CORVESTA_TRY(sequences.lookup(t.subject_template_sequence_id[n], "proof subjects"));
        for (std::uint32_t subject : list)
            if (!state.string_owners.contains(subject))
                return fail_invalid_argument(
                    fmt::format("symmetry proof {} references unknown template string id {}", n, subject));
    }
    return {};
}

// Checks the columns that closures have in common and then splits by the callable kind of the
// evaluator binding. A direct Corvesta template takes no quantum-flow witnesses and no result
// state, while a prepared closure needs both, and each witness has to match the closure.
Status read_closure_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                              TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "closure";
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, CurrentStatesTable::name)).rows();
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, ParametersTable::name)).rows();
    const std::uint64_t contractions = CORVESTA_TRY(TableColumns::of(in, ColorContractionsTable::name)).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, CouplingOrderRangesTable::name)).rows();
    TableColumns flows_table = CORVESTA_TRY(TableColumns::of(in, QuantumFlowsTable::name));
    TableColumns bindings_table = CORVESTA_TRY(TableColumns::of(in, EvaluatorBindingsTable::name));
    // The bindings are viewed here although their own reader runs later, because the callable kind
    // decides which rules apply. The kind is therefore decoded and checked on the spot.
    const auto flows = CORVESTA_TRY(flows_table.view_if_any<QuantumFlowsTable>());
    const auto bindings = CORVESTA_TRY(bindings_table.view_if_any<EvaluatorBindingsTable>());
    const auto t = CORVESTA_TRY(checked_template_view<ClosuresTable>(table, label));
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(
            check_template_identity(state, t, i, TemplateStringOwner::Closure, label, strings, "closure template"));
        const auto inputs =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.input_state_sequence_id[i], "closure input states"));
        if (inputs.empty()) return fail_invalid_argument(fmt::format("closure {} has no inputs", i));
        CORVESTA_TRY(validate_row_references(inputs, states, "closure input states"));
        if (t.result_state_template_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.result_state_template_id[i], states, "closure result state"));
        // The returned row number b indexes the callable kind further down.
        const std::uint32_t b =
            CORVESTA_TRY(check_template_id(t.evaluator_binding_id[i], bindings.rows, "closure evaluator"));
        const auto perm = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.canonical_input_order_sequence_id[i], "closure canonical input order"));
        CORVESTA_TRY(check_arity_permutation(perm, inputs.size(), "closure canonical input order"));
        const auto params =
            CORVESTA_TRY(cat.u32_sequences.lookup(t.coupling_parameter_sequence_id[i], "closure coupling parameters"));
        CORVESTA_TRY(check_strictly_increasing(params, "closure coupling parameters"));
        CORVESTA_TRY(validate_row_references(params, parameters, "closure coupling parameters"));
        CORVESTA_TRY(check_template_id(t.coupling_order_set_id[i], coupling_sets, "closure coupling-order set"));
        const auto witnesses = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.eligible_quantum_flow_sequence_id[i], "closure eligible quantum flows"));
        // Strict order gives each set of eligible flows one accepted listing and keeps a flow from
        // being listed twice. The reference check makes the flow columns indexable in the loop
        // below.
        CORVESTA_TRY(check_strictly_increasing(witnesses, "closure eligible quantum flows"));
        CORVESTA_TRY(validate_row_references(witnesses, flows.rows, "closure eligible quantum flows"));
        const EvaluatorCallableKind callable = CORVESTA_TRY(require_evaluator_callable_kind(bindings.callable_kind[b]));
        if (callable == EvaluatorCallableKind::CorvestaTemplate) {
            if (!witnesses.empty())
                return fail_invalid_argument(
                    fmt::format("direct Corvesta closure {} carries prepared quantum-flow witnesses", i));
            if (t.result_state_template_id[i] != kMissingCatalogId)
                return fail_invalid_argument(
                    fmt::format("direct Corvesta closure {} carries a result-state contract", i));
        } else {
            if (witnesses.empty())
                return fail_invalid_argument(
                    fmt::format("prepared closure {} has no eligible quantum-flow witness", i));
            if (t.result_state_template_id[i] == kMissingCatalogId)
                return fail_invalid_argument(fmt::format("prepared closure {} has no result-state contract", i));
            // Each eligible flow has to agree with the closure on three points: input states in
            // the same order, result state and coupling-order set. They are tested apart so that
            // the message names the one that differs. A single flow that does not match refuses
            // the closure.
            for (std::uint32_t f : witnesses) {
                const auto flow_states = CORVESTA_TRY(
                    cat.u32_sequences.lookup(flows.input_state_sequence_id[f], "closure quantum-flow input states"));
                if (!std::equal(flow_states.begin(), flow_states.end(), inputs.begin(), inputs.end()))
                    return fail_invalid_argument(fmt::format(
                        "closure {} and eligible quantum flow {} have different input-state contracts", i, f));
                if (flows.result_state_template_id[f] != t.result_state_template_id[i])
                    return fail_invalid_argument(fmt::format(
                        "closure {} and eligible quantum flow {} have different result-state contracts", i, f));
                if (flows.coupling_order_set_id[f] != t.coupling_order_set_id[i])
                    return fail_invalid_argument(fmt::format(
                        "closure {} and eligible quantum flow {} have different coupling-order contracts", i, f));
            }
        }
        CORVESTA_TRY(check_binding_columns(t, i, "closure", cat, contractions));
        CORVESTA_TRY(check_template_id(t.projection_string_id[i], strings, "closure projection"));
        const auto coefficient_list = CORVESTA_TRY(
            cat.u32_sequences.lookup(t.component_coefficient_sequence_id[i], "closure component coefficients"));
        // The coefficients are ids of exact factors. The list may be empty, and its length is not
        // compared with the dimension of a state here.
        CORVESTA_TRY(validate_row_references(coefficient_list, factors, "closure component coefficients"));
        CORVESTA_TRY(check_template_id(t.chirality_relation_string_id[i], strings, "closure chirality relation"));
        const std::string_view relation = cat.strings[t.chirality_relation_string_id[i]];
        if (relation != "any" && relation != "equal" && relation != "opposite")
            return fail_invalid_argument(fmt::format("closure {} has unsupported chirality relation {}", i, relation));
        if (t.metric_signature_string_id[i] != kMissingCatalogId)
            CORVESTA_TRY(check_template_id(t.metric_signature_string_id[i], strings, "closure metric signature"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], digests, "closure semantic digest"));
    }
    return {};
}

// The owner kinds a binding may serve, with the contract kind that serves them.
std::optional<EvaluatorContractKind> serving_contract(TemplateStringOwner owner) {
    switch (owner) {
        case TemplateStringOwner::Parameter: return EvaluatorContractKind::ModelParameter;
        case TemplateStringOwner::Source: return EvaluatorContractKind::Source;
        case TemplateStringOwner::Transition: return EvaluatorContractKind::Vertex;
        case TemplateStringOwner::Propagator: return EvaluatorContractKind::Propagator;
        case TemplateStringOwner::Closure: return EvaluatorContractKind::Closure;
        default: return std::nullopt;
    }
}

std::string_view contract_name(EvaluatorContractKind contract) {
    // The names are indexed by the numeric value of the contract kind, so they have to stay in the
    // order of the enumerators. A kind added to the enum needs its name at the matching position,
    // or the index runs past the array.
    constexpr std::string_view kNames[] = {"Source", "Vertex", "Propagator", "Closure", "ModelParameter"};
    return kNames[static_cast<std::size_t>(contract)];
}

// Sources, vertices and propagators produce a current state; closures and
// model parameters do not.
bool produces_current_state(EvaluatorContractKind contract) {
    return contract == EvaluatorContractKind::Source || contract == EvaluatorContractKind::Vertex ||
           contract == EvaluatorContractKind::Propagator;
}

// What is promised about a callable, in a form that can be compared. Bindings that share a kernel
// or a runtime template need equal values in all five members, and the defaulted operator compares
// them, so a member added here joins the comparison by itself.
struct CallableContract {
    std::uint32_t signature;
    EvaluatorContractKind contract;
    std::vector<std::uint32_t> input_layout, output_layout, expressions;
    friend bool operator==(const CallableContract&, const CallableContract&) = default;
};

// The callable contract of evaluator binding i: its input states, optional
// output state, and the layouts and exact expressions of its callable.
Result<CallableContract> check_evaluator_contract(const TemplateU32Sequences& sequences,
                                                  const EvaluatorBindingsTable& t, std::uint32_t i,
                                                  EvaluatorContractKind contract, const CurrentStatesTable& states,
                                                  std::size_t strings, std::size_t digests) {
    const auto inputs = CORVESTA_TRY(sequences.lookup(t.input_state_sequence_id[i], "evaluator input states"));
    CORVESTA_TRY(validate_row_references(inputs, states.rows, "evaluator input states"));
    // The flag is kept because two rules depend on it: the layout has to match the dimension of an
    // output that exists, and the presence of the output has to fit the contract kind.
    const bool has_output = t.output_state_template_id[i] != kMissingCatalogId;
    if (has_output)
        CORVESTA_TRY(check_template_id(t.output_state_template_id[i], states.rows, "evaluator output state"));
    const auto in_layout = CORVESTA_TRY(sequences.lookup(t.input_layout_sequence_id[i], "evaluator input layout"));
    const auto out_layout = CORVESTA_TRY(sequences.lookup(t.output_layout_sequence_id[i], "evaluator output layout"));
    const auto exprs =
        CORVESTA_TRY(sequences.lookup(t.exact_expression_digest_sequence_id[i], "evaluator exact expressions"));
    if (in_layout.empty() || out_layout.empty() || exprs.empty())
        return fail_invalid_argument(fmt::format("evaluator binding {} has an empty layout or expression contract", i));
    CORVESTA_TRY(validate_row_references(in_layout, strings, "evaluator input layout"));
    CORVESTA_TRY(validate_row_references(out_layout, strings, "evaluator output layout"));
    CORVESTA_TRY(validate_row_references(exprs, digests, "evaluator exact expressions"));
    // Each output entry is computed by one exact expression, so the lists run in parallel.
    // Together with the dimension test below, a binding whose output state has dimension 4 needs
    // four output layout entries and four expressions.
    if (out_layout.size() != exprs.size())
        return fail_invalid_argument(
            fmt::format("evaluator binding {} output layout and exact expressions do not align", i));
    if (has_output) {
        if (out_layout.size() != states.dimension[t.output_state_template_id[i]])
            return fail_invalid_argument(
                fmt::format("evaluator binding {} output layout does not match state dimension", i));
        if (!produces_current_state(contract))
            return fail_invalid_argument(fmt::format("evaluator binding {} cannot produce a current state", i));
    } else if (produces_current_state(contract)) {
        return fail_invalid_argument(fmt::format("evaluator binding {} requires an output state", i));
    }
    // The lists are copied into vectors, so the contract owns its data and can be kept in the
    // reader's maps and compared with later bindings.
    return CallableContract{t.callable_signature_digest_id[i],
                            contract,
                            {in_layout.begin(), in_layout.end()},
                            {out_layout.begin(), out_layout.end()},
                            {exprs.begin(), exprs.end()}};
}

// A Corvesta-template callable of evaluator binding i: a runtime template
// text authenticated by the callable signature, for a contract that has one.
Status check_evaluator_runtime_template(const TemplateCatalogues& cat, const EvaluatorBindingsTable& t, std::uint32_t i,
                                        EvaluatorContractKind contract) {
    // A runtime template excludes a prepared kernel and the other way round. The reader applies
    // the mirrored test to prepared-kernel bindings, so a row names exactly one callable.
    if (t.prepared_kernel_id[i] != kMissingCatalogId || t.runtime_template_string_id[i] == kMissingCatalogId)
        return fail_invalid_argument(
            fmt::format("Corvesta-template evaluator binding {} has invalid callable identity", i));
    const std::uint32_t text_id = CORVESTA_TRY(
        check_template_id(t.runtime_template_string_id[i], cat.strings.size(), "evaluator runtime template"));
    const std::string_view text = cat.strings[text_id];
    // The first 24 hex characters of the callable signature digest are tied into the name of the
    // template, so the text cannot be combined with another signature. The digest id is used as an
    // index without a test here, because the reader checks it before calling.
    const std::string h = to_hex(cat.digests[t.callable_signature_digest_id[i]]).substr(0, 24);
    if (contract == EvaluatorContractKind::Closure) {
        if (text != "corvesta.closure-reduce.v1:" + h)
            return fail_invalid_argument(
                fmt::format("Corvesta closure evaluator binding {} has an unauthenticated runtime template", i));
    } else if (contract == EvaluatorContractKind::Source) {
        constexpr std::string_view prefix = "corvesta.source-fill.";
        const std::string suffix = ".v1:" + h;
        // The length test has to come first: without it a short text could match prefix and suffix
        // in overlapping characters, and the subtraction that follows would wrap around. The
        // prefix has 21 characters and the suffix 4 + 24 = 28, so at least 49 are needed.
        if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
            return fail_invalid_argument(
                fmt::format("Corvesta source evaluator binding {} has an unauthenticated runtime template", i));
        // What remains between prefix and suffix is the family. A name for "fermion" has 21 + 7 +
        // 28 = 56 characters, and the cut takes 56 - 21 - 28 = 7 of them. A text of exactly 49
        // gives an empty family, which is not in the list and is refused.
        const std::string_view family = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        static constexpr std::string_view kFamilies[] = {"spin2", "ghost", "scalar", "vector", "fermion", "auxiliary"};
        if (std::find(std::begin(kFamilies), std::end(kFamilies), family) == std::end(kFamilies))
            return fail_invalid_argument(
                fmt::format("Corvesta source evaluator binding {} has unsupported family {}", i, quoted_text(family)));
    } else {
        // Runtime templates exist for closures and sources. Bindings for vertices, propagators and
        // model parameters therefore have to use a prepared kernel.
        return fail_invalid_argument(
            fmt::format("Corvesta runtime templates are not registered for evaluator binding {} contract {}", i,
                        contract_name(contract)));
    }
    return {};
}

// The semantic templates evaluator binding i serves: known ones of its
// contract kind, each claimed by this binding alone.
Status claim_evaluator_templates(const TemplateU32Sequences& sequences, const EvaluatorBindingsTable& t,
                                 std::uint32_t i, EvaluatorContractKind contract, const TemplateReadState& state,
                                 std::map<std::uint32_t, std::uint32_t>& claimed) {
    // Needs the owners of all templates a binding can serve, which is why bindings are read after
    // parameters, sources, transitions, propagators and closures.
    const auto served =
        CORVESTA_TRY(sequences.lookup(t.semantic_template_sequence_id[i], "evaluator semantic templates"));
    if (served.empty()) return fail_invalid_argument(fmt::format("evaluator binding {} has no semantic templates", i));
    // EvaluatorBindingLinks later searches this same list with a binary search, which gives right
    // answers only on sorted data.
    CORVESTA_TRY(check_strictly_increasing(served, "evaluator semantic templates"));
    for (std::uint32_t s : served) {
        const auto owner = state.string_owners.find(s);
        if (owner == state.string_owners.end())
            return fail_invalid_argument(
                fmt::format("evaluator binding {} references unknown semantic template string id {}", i, s));
        if (serving_contract(owner->second) != contract)
            return fail_invalid_argument(
                fmt::format("evaluator binding {} contract kind does not match semantic template {}", i, s));
        // The map belongs to the reader and covers all bindings, so a template claimed by bindings
        // 2 and 5 is refused at 5, and the message can name both since the earlier owner is
        // stored.
        const auto [it, inserted] = claimed.emplace(s, i);
        if (!inserted)
            return fail_invalid_argument(
                fmt::format("semantic template {} belongs to evaluator bindings {} and {}", s, it->second, i));
    }
    return {};
}

// Checks each binding by itself, then compares bindings that share a callable: the same prepared
// kernel or runtime template has to come with the same contract everywhere. It also counts the
// distinct kernels for the shared state.
Status read_evaluator_binding_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                        TemplateReadState& state, const TableColumns& table) {
    constexpr std::string_view label = "evaluator binding";
    const auto states = CORVESTA_TRY(read_template_table_if_any<CurrentStatesTable>(in));
    const auto t = CORVESTA_TRY(table.view<EvaluatorBindingsTable>());
    // The resolver key takes the place of the template string as the ordering column. Bindings
    // have no template string of their own, so no owner is registered and the digest reuse is
    // tested directly in the loop.
    CORVESTA_TRY(check_template_rows(label, t.id, t.resolver_key_string_id, t.rows));
    std::map<std::uint32_t, std::uint32_t> claimed;
    // Two maps are needed because the keys are numbers of different kinds. A kernel with id 4 and
    // a runtime template with string id 4 are unrelated and must not be compared with each other.
    std::map<std::uint32_t, CallableContract> kernel_contracts, template_contracts;
    std::set<std::uint32_t> kernels;
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t i = 0; i < t.rows; ++i) {
        CORVESTA_TRY(check_template_digest_reuse(state, t.semantic_digest_id[i], label));
        CORVESTA_TRY(check_template_id(t.resolver_key_string_id[i], strings, "evaluator resolver key"));
        const EvaluatorContractKind contract = CORVESTA_TRY(require_evaluator_contract_kind(t.contract_kind[i]));
        const EvaluatorCallableKind callable = CORVESTA_TRY(require_evaluator_callable_kind(t.callable_kind[i]));
        const bool runtime_template = callable == EvaluatorCallableKind::CorvestaTemplate;
        CORVESTA_TRY(check_template_id(t.callable_signature_digest_id[i], digests, "evaluator callable signature"));
        CORVESTA_TRY(check_template_id(t.semantic_digest_id[i], digests, "evaluator semantic digest"));
        const CallableContract tuple =
            CORVESTA_TRY(check_evaluator_contract(cat.u32_sequences, t, i, contract, states, strings, digests));
        if (runtime_template) {
            CORVESTA_TRY(check_evaluator_runtime_template(cat, t, i, contract));
        } else {
            if (t.prepared_kernel_id[i] == kMissingCatalogId || t.runtime_template_string_id[i] != kMissingCatalogId)
                return fail_invalid_argument(
                    fmt::format("prepared-kernel evaluator binding {} has invalid callable identity", i));
            // A set, because several bindings may name one kernel. The kernel ids 0, 1, 1, 3 give
            // a count of 3.
            kernels.insert(t.prepared_kernel_id[i]);
        }
        CORVESTA_TRY(claim_evaluator_templates(cat.u32_sequences, t, i, contract, state, claimed));
        auto& contracts = runtime_template ? template_contracts : kernel_contracts;
        // The first binding of a callable stores its contract, and emplace leaves that entry in
        // place for later ones. They may serve other templates and have other input states, but
        // signature, contract kind, layouts and expressions have to be equal.
        const auto [it, inserted] =
            contracts.emplace(runtime_template ? t.runtime_template_string_id[i] : t.prepared_kernel_id[i], tuple);
        if (!inserted && !(it->second == tuple))
            return fail_invalid_argument(
                fmt::format("{} has inconsistent evaluator callable contracts",
                            runtime_template ? "Corvesta runtime template" : "prepared kernel ID"));
    }
    // Written after all rows have passed, so a failed read leaves the count as it was. It is left
    // alone too when the table has no rows, since this reader is then not called.
    state.prepared_kernel_count = static_cast<std::uint32_t>(kernels.size());
    return {};
}

// The evaluator bindings that the template rows name, each checked against
// the row: the bindings table and its columns are read once, at the first
// row that needs them, and kept with the outcome (a refusal too), so every
// row is answered as a lookup of the table for that row alone would be.
class EvaluatorBindingLinks {
public:
    // Keeps a reference to the sequences, so they have to outlive the object. A failed table
    // lookup is stored and not reported yet, because an input without any row that names a binding
    // should not fail for it.
    EvaluatorBindingLinks(const RecurrenceTemplateInput& in, const TemplateU32Sequences& sequences)
        : sequences_(sequences), table_(TableColumns::of(in, EvaluatorBindingsTable::name)) {}

    // Compares one template row with the binding it names: contract kind, input states in order,
    // output state, and the presence of the row's template string in the list that the binding
    // serves. The last point closes the loop, as the binding's reader checked the opposite
    // direction.
    Status check(std::uint32_t binding, EvaluatorContractKind contract, std::span<const std::uint32_t> inputs,
                 std::uint32_t output, std::uint32_t template_string_id) {
        if (!table_) return fail(table_.error());
        if (binding >= table_->rows())
            return fail_invalid_argument(fmt::format("unknown evaluator binding {}", binding));
        // The optional tells whether the view has been attempted, and the Result inside tells
        // whether it succeeded. The first call that gets this far fills it, and later ones reuse
        // it, including a stored failure. The double dereference below goes through both layers.
        if (!view_) view_.emplace(table_->view<EvaluatorBindingsTable>());
        if (!*view_) return fail(view_->error());
        const EvaluatorBindingsTable& t = **view_;
        if (decode_evaluator_contract_kind(t.contract_kind[binding]) != contract)
            return fail_invalid_argument(fmt::format(
                "semantic template string id {} uses the wrong evaluator contract kind", template_string_id));
        const auto states = CORVESTA_TRY(sequences_.lookup(t.input_state_sequence_id[binding], "evaluator states"));
        if (!std::equal(states.begin(), states.end(), inputs.begin(), inputs.end()))
            return fail_invalid_argument(
                fmt::format("semantic template string id {} evaluator input states do not match", template_string_id));
        // Both sides may hold the absent marker, which then counts as equal. Closures rely on
        // that, since their bindings have no output state.
        if (t.output_state_template_id[binding] != output)
            return fail_invalid_argument(fmt::format(
                "semantic template string id {} evaluator output state does not match", template_string_id));
        const auto list =
            CORVESTA_TRY(sequences_.lookup(t.semantic_template_sequence_id[binding], "evaluator semantic templates"));
        // Works because claim_evaluator_templates required the served list to be strictly
        // increasing.
        if (!std::binary_search(list.begin(), list.end(), template_string_id))
            return fail_invalid_argument(
                fmt::format("semantic template string id {} is absent from its evaluator binding", template_string_id));
        return {};
    }

private:
    const TemplateU32Sequences& sequences_;
    Result<TableColumns> table_;
    std::optional<Result<EvaluatorBindingsTable>> view_;
};

// Walks the four tables whose rows name an evaluator binding and hands each row to one shared
// EvaluatorBindingLinks. It needs the bindings to have been read before, for their served lists to
// be sorted. Model parameters have no binding column to follow and are left to the check on the
// side of the bindings.
Status link_template_evaluator_states(const RecurrenceTemplateInput& in, const TemplateU32Sequences& sequences) {
    EvaluatorBindingLinks bindings(in, sequences);
    const auto sources = CORVESTA_TRY(read_template_table_if_any<SourcesTable>(in));
    // A source has no inputs, so its binding has to list no input states, and the output has to be
    // the state of the source.
    for (std::size_t i = 0; i < sources.rows; ++i)
        CORVESTA_TRY(bindings.check(sources.evaluator_binding_id[i], EvaluatorContractKind::Source, {},
                                    sources.state_template_id[i], sources.template_string_id[i]));
    const auto transitions = CORVESTA_TRY(read_template_table_if_any<TransitionsTable>(in));
    for (std::size_t i = 0; i < transitions.rows; ++i) {
        const auto states = CORVESTA_TRY(sequences.lookup(transitions.input_state_sequence_id[i], "transition states"));
        CORVESTA_TRY(bindings.check(transitions.evaluator_binding_id[i], EvaluatorContractKind::Vertex, states,
                                    transitions.result_state_template_id[i], transitions.template_string_id[i]));
    }
    const auto propagators = CORVESTA_TRY(read_template_table_if_any<PropagatorsTable>(in));
    for (std::size_t i = 0; i < propagators.rows; ++i) {
        // Identity propagators carry no evaluator, as read_propagator_templates enforces, so there
        // is nothing to compare for them.
        if (propagators.evaluator_binding_id[i] == kMissingCatalogId) continue;
        // A propagator maps a state to itself: its binding has to have that one state as input and
        // the same state as output.
        const std::uint32_t single[] = {propagators.state_template_id[i]};
        CORVESTA_TRY(bindings.check(propagators.evaluator_binding_id[i], EvaluatorContractKind::Propagator, single,
                                    propagators.state_template_id[i], propagators.template_string_id[i]));
    }
    const auto closures = CORVESTA_TRY(read_template_table_if_any<ClosuresTable>(in));
    for (std::size_t i = 0; i < closures.rows; ++i) {
        const auto states = CORVESTA_TRY(sequences.lookup(closures.input_state_sequence_id[i], "closure states"));
        // The output is given as absent even for a prepared closure that names a result state.
        // That state is compared with the eligible quantum flows, while a closure binding is not
        // allowed an output state at all.
        CORVESTA_TRY(bindings.check(closures.evaluator_binding_id[i], EvaluatorContractKind::Closure, states,
                                    kMissingCatalogId, closures.template_string_id[i]));
    }
    return {};
}

}  // namespace

// The order follows the references. Quantum flows and contact-orbit steps come before the
// transitions that are compared with them, and the bindings come after every reader that registers
// a template they can serve. The proof subjects come late for the same reason. The parameter and
// current-state readers have to run first on the same state, since their strings can be served or
// named as subjects too.
Status read_later_template_tables(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                  TemplateReadState& state) {
    CORVESTA_TRY(read_if_any<SourcesTable>(in, cat, state, read_source_templates));
    CORVESTA_TRY(read_runtime_helicity_contracts(in, cat, state));
    CORVESTA_TRY(read_if_any<QuantumFlowsTable>(in, cat, state, read_quantum_flow_templates));
    CORVESTA_TRY(read_contact_orbit_certificates(in, cat, state));
    CORVESTA_TRY(read_if_any<ColorContractionsTable>(in, cat, state, read_color_contraction_templates));
    CORVESTA_TRY(read_if_any<SymmetryProofsTable>(in, cat, state, read_symmetry_proof_templates));
    CORVESTA_TRY(read_if_any<TransitionsTable>(in, cat, state, read_transition_templates));
    CORVESTA_TRY(read_propagator_templates(in, cat, state));
    CORVESTA_TRY(read_if_any<ClosuresTable>(in, cat, state, read_closure_templates));
    CORVESTA_TRY(read_if_any<EvaluatorBindingsTable>(in, cat, state, read_evaluator_binding_templates));
    CORVESTA_TRY(read_symmetry_proof_subjects(in, cat.u32_sequences, state));
    CORVESTA_TRY(link_template_evaluator_states(in, cat.u32_sequences));
    return {};
}

}  // namespace corvesta::recurrence::detail
