#include "core/recurrence/template/detail/template_tables.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <set>

#include "core/foundations/diagnostics.hpp"
#include "core/foundations/digest.hpp"
#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence::detail {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Dense ids and strictly increasing template string ids: the first two
// passes of every template table.
Status check_template_rows(std::string_view label, std::span<const std::uint32_t> ids,
                           std::span<const std::uint32_t> template_string_ids, std::uint64_t rows) {
    CORVESTA_TRY(check_template_row_ids(ids, rows, label));
    for (std::size_t i = 1; i < rows; ++i)
        if (!(template_string_ids[i - 1] < template_string_ids[i]))
            return fail_invalid_argument(fmt::format("{} records are not in strict semantic-identity order at row {}", label, i));
    return {};
}

Status check_arity_permutation(std::span<const std::uint32_t> values, std::size_t arity, std::string_view label) {
    if (values.size() != arity)
        return fail_invalid_argument(fmt::format("{} length {} does not match arity {}", label, values.size(), arity));
    std::vector<bool> seen(arity, false);
    for (std::uint32_t v : values) {
        if (v >= arity || seen[v]) return fail_invalid_argument(fmt::format("{} is not a permutation of 0..{}", label, values.size()));
        seen[v] = true;
    }
    return {};
}

Status check_strictly_increasing(std::span<const std::uint32_t> values, std::string_view label) {
    for (std::size_t k = 1; k < values.size(); ++k)
        if (!(values[k - 1] < values[k]))
            return fail_invalid_argument(fmt::format("{} is not strictly ordered at item {}", label, k));
    return {};
}

// A u8 column holding a boolean.
Status check_template_flag(std::uint8_t value, std::string_view label) {
    if (value > 1) return fail_invalid_argument(fmt::format("{} must be encoded as 0 or 1, found {}", label, value));
    return {};
}

}  // namespace

Result<std::span<const std::uint32_t>> lookup_template_u32_sequence(const RecurrenceTemplateInput& in, std::uint32_t id,
                                                                    std::string_view label) {
    TableColumns ranges = CORVESTA_TRY(TableColumns::of(in, "u32_sequence_ranges"));
    TableColumns values = CORVESTA_TRY(TableColumns::of(in, "u32_sequence_values"));
    CORVESTA_TRY(check_template_id(id, ranges.rows(), label));
    const auto start = CORVESTA_TRY(ranges.u64("start"));
    const auto count = CORVESTA_TRY(ranges.u64("count"));
    const auto pool = CORVESTA_TRY(values.u32("value"));
    const CheckedRange r = CORVESTA_TRY(check_table_range(start[id], count[id], values.rows(), label));
    return pool.subspan(r.start, r.end - r.start);
}

Status read_parameter_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                TemplateReadState& state) {
    constexpr std::string_view label = "parameter";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "parameters"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto template_string_id = CORVESTA_TRY(t.u32("template_string_id"));
    const auto name_string_id = CORVESTA_TRY(t.u32("name_string_id"));
    const auto kind = CORVESTA_TRY(t.u8("kind"));
    const auto value_type = CORVESTA_TRY(t.u8("value_type"));
    const auto mutable_flag = CORVESTA_TRY(t.u8("mutable"));
    const auto default_factor_id = CORVESTA_TRY(t.u32("default_factor_id"));
    const auto expression = CORVESTA_TRY(t.u32("exact_expression_digest_id"));
    const auto dependency_sequence_id = CORVESTA_TRY(t.u32("dependency_sequence_id"));
    const auto semantic_digest_id = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, template_string_id, n));
    std::vector<std::span<const std::uint32_t>> dependencies(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        CORVESTA_TRY(register_template_string_owner(state, template_string_id[i], TemplateStringOwner::Parameter, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic_digest_id[i], label));
        CORVESTA_TRY(check_template_id(template_string_id[i], cat.strings.size(), "parameter template"));
        CORVESTA_TRY(check_template_id(name_string_id[i], cat.strings.size(), "parameter name"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], cat.digests.size(), "parameter semantic digest"));
        if (kind[i] > 2) return fail_invalid_argument(fmt::format("unsupported parameter kind {}", kind[i]));
        if (value_type[i] > 1) return fail_invalid_argument(fmt::format("unsupported parameter value type {}", value_type[i]));
        CORVESTA_TRY(check_template_flag(mutable_flag[i], "parameter mutable"));
        const bool has_default = default_factor_id[i] != kNone;
        if (has_default) CORVESTA_TRY(check_template_id(default_factor_id[i], cat.exact_factors.size(), "parameter default"));
        const bool has_expression = expression[i] != kNone;
        if (has_expression) CORVESTA_TRY(check_template_id(expression[i], cat.digests.size(), "parameter exact expression"));
        const auto deps = CORVESTA_TRY(lookup_template_u32_sequence(in, dependency_sequence_id[i], "parameter dependencies"));
        CORVESTA_TRY(check_strictly_increasing(deps, "parameter dependencies"));
        CORVESTA_TRY(validate_row_references(deps, n, "parameter dependencies"));
        if (std::find(deps.begin(), deps.end(), i) != deps.end())
            return fail_invalid_argument(fmt::format("parameter {} depends directly on itself", i));
        if (kind[i] == 1 && !has_expression)
            return fail_invalid_argument(fmt::format("derived parameter {} has no exact expression digest", i));
        if (kind[i] != 1 && !has_default)
            return fail_invalid_argument(fmt::format("external/constant parameter {} has no exact default", i));
        if (value_type[i] == 0 && has_default && cat.exact_factors[default_factor_id[i]].imag.numerator != 0)
            return fail_invalid_argument(fmt::format("real parameter {} has a complex default", i));
        dependencies[i] = deps;
    }
    // Kahn's order: a parameter is available once all its dependencies are taken.
    std::vector<std::size_t> in_degree(n);
    std::vector<std::vector<std::uint32_t>> dependents(n);
    std::queue<std::uint32_t> available;
    for (std::uint32_t i = 0; i < n; ++i) {
        in_degree[i] = dependencies[i].size();
        for (std::uint32_t d : dependencies[i]) dependents[d].push_back(i);
        if (in_degree[i] == 0) available.push(i);
    }
    std::uint64_t taken = 0;
    while (!available.empty()) {
        const std::uint32_t p = available.front();
        available.pop();
        ++taken;
        for (std::uint32_t d : dependents[p])
            if (--in_degree[d] == 0) available.push(d);
    }
    if (taken != n) {
        std::string list;
        for (std::uint32_t i = 0; i < n; ++i)
            if (in_degree[i] > 0) list += (list.empty() ? "" : ", ") + std::to_string(i);
        return fail_invalid_argument(fmt::format("parameter dependency graph contains a cycle involving: {}", list));
    }
    return {};
}

Status read_current_state_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                    TemplateReadState& state) {
    constexpr std::string_view label = "current state";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, "parameters")).rows();
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto template_string_id = CORVESTA_TRY(t.u32("template_string_id"));
    const auto species = CORVESTA_TRY(t.u32("species_string_id"));
    const auto orientation = CORVESTA_TRY(t.u8("orientation"));
    const auto statistics = CORVESTA_TRY(t.u8("statistics"));
    const auto representation = CORVESTA_TRY(t.i32("color_representation"));
    const auto basis = CORVESTA_TRY(t.u32("basis_string_id"));
    const auto tensor = CORVESTA_TRY(t.u32("tensor_ordering_sequence_id"));
    const auto dimension = CORVESTA_TRY(t.u32("dimension"));
    const auto shape = CORVESTA_TRY(t.u32("lc_color_shape_string_id"));
    const auto auxiliary = CORVESTA_TRY(t.u32("auxiliary_kind_string_id"));
    const auto mass = CORVESTA_TRY(t.u32("mass_parameter_id"));
    const auto width = CORVESTA_TRY(t.u32("width_parameter_id"));
    const auto semantic_digest_id = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, template_string_id, n));
    const std::size_t strings = cat.strings.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        CORVESTA_TRY(register_template_string_owner(state, template_string_id[i], TemplateStringOwner::CurrentState, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic_digest_id[i], label));
        CORVESTA_TRY(check_template_id(template_string_id[i], strings, "current-state template"));
        CORVESTA_TRY(check_template_id(species[i], strings, "current-state species"));
        CORVESTA_TRY(check_template_id(basis[i], strings, "current-state basis"));
        CORVESTA_TRY(check_template_id(shape[i], strings, "current-state LC color shape"));
        CORVESTA_TRY(check_lc_representation_kind(cat.strings[shape[i]], representation[i],
                                                  fmt::format("current state {}", i)));
        if (auxiliary[i] != kNone) CORVESTA_TRY(check_template_id(auxiliary[i], strings, "current-state auxiliary kind"));
        if (orientation[i] > 2) return fail_invalid_argument(fmt::format("unsupported current orientation {}", orientation[i]));
        if (statistics[i] > 1) return fail_invalid_argument(fmt::format("unsupported particle statistics {}", statistics[i]));
        if (dimension[i] == 0) return fail_invalid_argument(fmt::format("current state {} has zero dimension", i));
        const auto ordering = CORVESTA_TRY(lookup_template_u32_sequence(in, tensor[i], "current tensor ordering"));
        if (ordering.size() != dimension[i])
            return fail_invalid_argument(fmt::format("current state {} dimension {} does not match tensor ordering length {}", i,
                                                     dimension[i], ordering.size()));
        for (std::uint32_t label_id : ordering) CORVESTA_TRY(check_template_id(label_id, strings, "current tensor label"));
        if (mass[i] != kNone) CORVESTA_TRY(check_template_id(mass[i], parameters, "current mass parameter"));
        if (width[i] != kNone) CORVESTA_TRY(check_template_id(width[i], parameters, "current width parameter"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], cat.digests.size(), "current-state semantic digest"));
    }
    return {};
}

namespace {

Status check_key_value_pairs(std::span<const std::string_view> strings, std::span<const std::uint32_t> list,
                             std::string_view label) {
    if (list.size() % 2 != 0) return fail_invalid_argument(fmt::format("{} must contain key/value pairs", label));
    std::string_view previous;
    for (std::size_t k = 0; k < list.size(); k += 2) {
        CORVESTA_TRY(check_template_id(list[k], strings.size(), fmt::format("{} key", label)));
        CORVESTA_TRY(check_template_id(list[k + 1], strings.size(), fmt::format("{} value", label)));
        const std::string_view key = strings[list[k]];
        if (k > 0 && !(previous < key)) return fail_invalid_argument(fmt::format("{} keys must be sorted and unique", label));
        previous = key;
    }
    return {};
}

Result<std::span<const std::int32_t>> resolve_template_id_range(const RecurrenceTemplateInput& in,
                                                                std::string_view range_table,
                                                                std::string_view value_table, std::uint32_t id,
                                                                std::string_view label) {
    TableColumns ranges = CORVESTA_TRY(TableColumns::of(in, range_table));
    TableColumns values = CORVESTA_TRY(TableColumns::of(in, value_table));
    CORVESTA_TRY(check_template_id(id, ranges.rows(), label));
    const auto start = CORVESTA_TRY(ranges.u64("start"));
    const auto count = CORVESTA_TRY(ranges.u64("count"));
    const auto pool = CORVESTA_TRY(values.i32("value"));
    const CheckedRange r = CORVESTA_TRY(check_table_range(start[id], count[id], values.rows(), label));
    return pool.subspan(r.start, r.end - r.start);
}

constexpr std::int32_t kSpinSentinel = std::numeric_limits<std::int32_t>::min();

CorvestaError spin_sentinel_error(std::string_view label) {
    return CorvestaError::invalid_argument(fmt::format("{} uses the reserved dynamic-union source-spin sentinel", label));
}

Status read_source_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat, TemplateReadState& state) {
    constexpr std::string_view label = "source";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "sources"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    TableColumns states = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    const auto state_shape = states.rows() > 0 ? CORVESTA_TRY(states.u32("lc_color_shape_string_id"))
                                               : std::span<const std::uint32_t>{};
    const auto state_representation = states.rows() > 0 ? CORVESTA_TRY(states.i32("color_representation"))
                                                        : std::span<const std::int32_t>{};
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, "parameters")).rows();
    const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings")).rows();
    const std::uint64_t flavour_flows = CORVESTA_TRY(TableColumns::of(in, "flavour_flow_ranges")).rows();
    const std::uint64_t quantum_flows = CORVESTA_TRY(TableColumns::of(in, "quantum_number_flow_ranges")).rows();
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto template_string_id = CORVESTA_TRY(t.u32("template_string_id"));
    const auto state_template_id = CORVESTA_TRY(t.u32("state_template_id"));
    const auto crossing = CORVESTA_TRY(t.u32("crossing_string_id"));
    const auto family = CORVESTA_TRY(t.u32("wavefunction_family_string_id"));
    const auto spin_state = CORVESTA_TRY(t.i32("spin_state"));
    const auto flavour = CORVESTA_TRY(t.u32("flavour_flow_id"));
    const auto quantum = CORVESTA_TRY(t.u32("quantum_number_flow_id"));
    const auto operation = CORVESTA_TRY(t.u8("lc_color_seed_operation"));
    const auto shape = CORVESTA_TRY(t.u32("lc_color_seed_shape_string_id"));
    const auto component_kind = CORVESTA_TRY(t.u8("lc_color_seed_component_kind"));
    const auto component_role = CORVESTA_TRY(t.u8("lc_color_seed_component_role"));
    const auto proof = CORVESTA_TRY(t.u32("lc_color_seed_proof_digest_id"));
    const auto provenance = CORVESTA_TRY(t.u32("lc_color_seed_provenance_sequence_id"));
    const auto expression = CORVESTA_TRY(t.u32("wavefunction_expression_digest_id"));
    const auto binding = CORVESTA_TRY(t.u32("evaluator_binding_id"));
    const auto mass = CORVESTA_TRY(t.u32("mass_parameter_id"));
    const auto width = CORVESTA_TRY(t.u32("width_parameter_id"));
    const auto semantic_digest_id = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, template_string_id, n));
    static constexpr std::string_view kFamilies[] = {"scalar", "fermion", "vector", "spin2", "ghost", "auxiliary"};
    const std::size_t strings = cat.strings.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (spin_state[i] == kSpinSentinel) return fail(spin_sentinel_error("source template spin state"));
        CORVESTA_TRY(register_template_string_owner(state, template_string_id[i], TemplateStringOwner::Source, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic_digest_id[i], label));
        const std::uint32_t s = CORVESTA_TRY(check_template_id(state_template_id[i], states.rows(), "source state"));
        CORVESTA_TRY(check_template_id(binding[i], bindings, "source evaluator"));
        CORVESTA_TRY(check_template_id(flavour[i], flavour_flows, "source flavour flow"));
        CORVESTA_TRY(check_template_id(quantum[i], quantum_flows, "source quantum-number flow"));
        if (shape[i] != state_shape[s]) return fail_invalid_argument("source LC color seed shape does not match its current state");
        CORVESTA_TRY(check_template_id(shape[i], strings, "source LC color seed shape"));
        const std::string_view word = cat.strings[shape[i]];
        CORVESTA_TRY(check_lc_representation_kind(word, state_representation[s], "source LC color seed"));
        if (operation[i] > 1) return fail_invalid_argument(fmt::format("unsupported LC source seed operation {}", operation[i]));
        if (component_kind[i] != 255 && component_kind[i] > 2)
            return fail_invalid_argument(fmt::format("unsupported LC color component kind {}", component_kind[i]));
        if (component_role[i] > 2)
            return fail_invalid_argument(fmt::format("unsupported LC color component role {}", component_role[i]));
        const bool singlet = word == "singlet-forest";
        const std::uint8_t certified_kind = singlet ? 255 : (word == "adjoint-segment" ? 1 : 0);
        if (operation[i] != (singlet ? 0 : 1) || component_kind[i] != certified_kind ||
            component_role[i] != (singlet ? 2 : 0))
            return fail_invalid_argument("source LC color seed does not match its certified output shape");
        CORVESTA_TRY(check_template_id(proof[i], cat.digests.size(), "source LC color seed proof"));
        const auto pairs = CORVESTA_TRY(lookup_template_u32_sequence(in, provenance[i], "source LC color seed provenance"));
        CORVESTA_TRY(check_key_value_pairs(cat.strings, pairs, "source LC color seed provenance"));
        if (mass[i] != kNone) CORVESTA_TRY(check_template_id(mass[i], parameters, "source mass parameter"));
        if (width[i] != kNone) CORVESTA_TRY(check_template_id(width[i], parameters, "source width parameter"));
        CORVESTA_TRY(check_template_id(template_string_id[i], strings, "source template"));
        CORVESTA_TRY(check_template_id(crossing[i], strings, "source crossing"));
        CORVESTA_TRY(check_template_id(family[i], strings, "source wavefunction family"));
        const std::string_view family_word = cat.strings[family[i]];
        if (std::find(std::begin(kFamilies), std::end(kFamilies), family_word) == std::end(kFamilies))
            return fail_invalid_argument(fmt::format("unsupported source wavefunction family {}", family_word));
        CORVESTA_TRY(check_template_id(expression[i], cat.digests.size(), "source wavefunction expression"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], cat.digests.size(), "source semantic digest"));
    }
    return {};
}

Status read_quantum_flow_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                   TemplateReadState& state) {
    constexpr std::string_view label = "quantum flow";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "quantum_flows"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    TableColumns states = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    const auto particle = states.rows() > 0 ? CORVESTA_TRY(states.i32("particle_id")) : std::span<const std::int32_t>{};
    const std::uint64_t flavour_flows = CORVESTA_TRY(TableColumns::of(in, "flavour_flow_ranges")).rows();
    const std::uint64_t quantum_flows = CORVESTA_TRY(TableColumns::of(in, "quantum_number_flow_ranges")).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges")).rows();
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto template_string_id = CORVESTA_TRY(t.u32("template_string_id"));
    const auto input_states = CORVESTA_TRY(t.u32("input_state_sequence_id"));
    const auto input_spins = CORVESTA_TRY(t.u32("input_spin_sequence_id"));
    const auto input_flavours = CORVESTA_TRY(t.u32("input_flavour_sequence_id"));
    const auto input_quantum = CORVESTA_TRY(t.u32("input_quantum_sequence_id"));
    const auto flavour_operation = CORVESTA_TRY(t.u32("flavour_flow_operation_string_id"));
    const auto quantum_operation = CORVESTA_TRY(t.u32("quantum_number_flow_operation_string_id"));
    const auto coupling = CORVESTA_TRY(t.u32("coupling_order_set_id"));
    const auto result_state = CORVESTA_TRY(t.u32("result_state_template_id"));
    const auto result_spin = CORVESTA_TRY(t.i32("result_spin_state"));
    const auto result_flavour = CORVESTA_TRY(t.u32("result_flavour_flow_id"));
    const auto result_quantum = CORVESTA_TRY(t.u32("result_quantum_number_flow_id"));
    const auto exact_coupling = CORVESTA_TRY(t.u32("exact_coupling_factor_id"));
    const auto predicate = CORVESTA_TRY(t.u32("predicate_digest_id"));
    const auto semantic_digest_id = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, template_string_id, n));
    std::map<std::uint32_t, std::uint32_t> particle_static;
    const std::size_t strings = cat.strings.size();
    for (std::size_t i = 0; i < n; ++i) {
        CORVESTA_TRY(register_template_string_owner(state, template_string_id[i], TemplateStringOwner::QuantumFlow, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic_digest_id[i], label));
        CORVESTA_TRY(check_template_id(template_string_id[i], strings, "quantum-flow template"));
        const auto inputs = CORVESTA_TRY(lookup_template_u32_sequence(in, input_states[i], "quantum-flow input states"));
        if (inputs.size() != 2) return fail_invalid_argument(fmt::format("quantum flow {} must have binary input arity", i));
        CORVESTA_TRY(validate_row_references(inputs, states.rows(), "quantum-flow input states"));
        const auto spins = CORVESTA_TRY(resolve_template_id_range(in, "i32_sequence_ranges", "i32_sequence_values",
                                                                  input_spins[i], "quantum-flow spins"));
        for (std::int32_t spin : spins)
            if (spin == kSpinSentinel) return fail(spin_sentinel_error("quantum-flow input spin state"));
        if (result_spin[i] == kSpinSentinel) return fail(spin_sentinel_error("quantum-flow result spin state"));
        const auto flavours = CORVESTA_TRY(lookup_template_u32_sequence(in, input_flavours[i], "quantum-flow flavour flows"));
        const auto quantum = CORVESTA_TRY(
            lookup_template_u32_sequence(in, input_quantum[i], "quantum-flow quantum-number flows"));
        if (spins.size() != 2 || flavours.size() != 2 || quantum.size() != 2)
            return fail_invalid_argument(fmt::format("quantum flow {} input contract columns have different arity", i));
        CORVESTA_TRY(validate_row_references(flavours, flavour_flows, "quantum-flow flavour flows"));
        CORVESTA_TRY(validate_row_references(quantum, quantum_flows, "quantum-flow quantum-number flows"));
        CORVESTA_TRY(check_template_id(flavour_operation[i], strings, "quantum-flow flavour operation"));
        const std::string_view operation = cat.strings[flavour_operation[i]];
        static constexpr std::string_view kOperations[] = {"constant-result", "append-left-result",
                                                           "append-right-result", "concat-left-right-result"};
        if (std::find(std::begin(kOperations), std::end(kOperations), operation) == std::end(kOperations))
            return fail_invalid_argument(fmt::format("quantum flow {} has unsupported flavour operation {}", i, operation));
        CORVESTA_TRY(check_template_id(quantum_operation[i], strings, "quantum-flow quantum-number operation"));
        if (cat.strings[quantum_operation[i]] != "particle-static-result")
            return fail_invalid_argument(fmt::format("quantum flow {} has unsupported quantum-number operation {}", i,
                                                     cat.strings[quantum_operation[i]]));
        const std::uint32_t result = CORVESTA_TRY(check_template_id(result_state[i], states.rows(), "quantum-flow result state"));
        CORVESTA_TRY(check_template_id(result_flavour[i], flavour_flows, "quantum-flow result flavour flow"));
        CORVESTA_TRY(check_template_id(result_quantum[i], quantum_flows, "quantum-flow result quantum-number flow"));
        const auto [it, inserted] = particle_static.emplace(result, result_quantum[i]);
        if (!inserted && it->second != result_quantum[i])
            return fail_invalid_argument(fmt::format("quantum flow {} violates particle-static quantum-number flow", i));
        const auto left = CORVESTA_TRY(resolve_template_id_range(in, "flavour_flow_ranges", "flavour_flow_values",
                                                                 flavours[0], "quantum-flow left flavour flow"));
        const auto right = CORVESTA_TRY(resolve_template_id_range(in, "flavour_flow_ranges", "flavour_flow_values",
                                                                  flavours[1], "quantum-flow right flavour flow"));
        const auto stored = CORVESTA_TRY(resolve_template_id_range(in, "flavour_flow_ranges", "flavour_flow_values",
                                                                   result_flavour[i], "quantum-flow result flavour flow"));
        const std::int32_t p = particle[result];
        std::vector<std::int32_t> expected;
        expected.reserve(left.size() + right.size() + 1);
        if (operation == "constant-result") {
            expected.push_back(p);
        } else if (operation == "concat-left-right-result") {
            expected.assign(left.begin(), left.end());
            expected.insert(expected.end(), right.begin(), right.end());
            expected.push_back(p);
        } else {
            const auto side = operation == "append-left-result" ? left : right;
            expected.assign(side.begin(), side.end());
            if (side.empty() || side.back() != p) expected.push_back(p);
        }
        if (!std::equal(expected.begin(), expected.end(), stored.begin(), stored.end()))
            return fail_invalid_argument(
                fmt::format("quantum flow {} flavour operation does not reproduce its stored result witness", i));
        CORVESTA_TRY(check_template_id(coupling[i], coupling_sets, "quantum-flow coupling-order set"));
        CORVESTA_TRY(check_template_id(exact_coupling[i], cat.exact_factors.size(), "quantum-flow exact coupling"));
        CORVESTA_TRY(check_template_id(predicate[i], cat.digests.size(), "quantum-flow predicate"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], cat.digests.size(), "quantum-flow semantic digest"));
    }
    return {};
}

bool is_exact_one(const ExactComplexRational& f) {
    return f.real.numerator == 1 && f.real.denominator == 1 && f.imag.numerator == 0 && f.imag.denominator == 1;
}

bool is_exact_zero(const ExactComplexRational& f) {
    return f.real.numerator == 0 && f.real.denominator == 1 && f.imag.numerator == 0 && f.imag.denominator == 1;
}

Status read_contact_orbit_certificates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                       TemplateReadState& state) {
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    TableColumns certificates = CORVESTA_TRY(TableColumns::of(in, "contact_orbit_certificates"));
    std::vector<std::uint32_t> arity_sequence;
    if (certificates.rows() > 0) {
        constexpr std::string_view label = "contact-orbit certificate";
        const auto id = CORVESTA_TRY(certificates.u32("id"));
        const auto name = CORVESTA_TRY(certificates.u32("template_string_id"));
        const auto algorithm = CORVESTA_TRY(certificates.u32("algorithm_string_id"));
        const auto version = CORVESTA_TRY(certificates.u32("algorithm_version"));
        const auto vertex = CORVESTA_TRY(certificates.u32("vertex_string_id"));
        const auto particles = CORVESTA_TRY(certificates.u32("particle_string_sequence_id"));
        const auto evaluator_class = CORVESTA_TRY(certificates.u32("evaluator_class_string_id"));
        const auto classes = CORVESTA_TRY(certificates.u32("physical_leg_equivalence_sequence_id"));
        const auto factor = CORVESTA_TRY(certificates.u32("reconstruction_factor_id"));
        const auto semantic = CORVESTA_TRY(certificates.u32("semantic_digest_id"));
        CORVESTA_TRY(check_template_rows(label, id, name, certificates.rows()));
        for (std::uint32_t c = 0; c < certificates.rows(); ++c) {
            CORVESTA_TRY(register_template_string_owner(state, name[c], TemplateStringOwner::ContactOrbitCertificate, label));
            CORVESTA_TRY(check_template_digest_reuse(state, semantic[c], label));
            CORVESTA_TRY(check_template_id(name[c], strings, "contact-orbit certificate template"));
            constexpr std::string_view algorithm_label = "contact-orbit certificate algorithm";
            const std::uint32_t a = CORVESTA_TRY(check_template_id(algorithm[c], strings, algorithm_label));
            if (cat.strings[a] != "compiler-certified-contact-orbit")
                return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                          fmt::format("unsupported {} {}; expected {}", algorithm_label,
                                                      quoted_text(cat.strings[a]),
                                                      quoted_text("compiler-certified-contact-orbit"))));
            if (version[c] != 2)
                return fail_invalid_argument(fmt::format("contact-orbit certificate {} has unsupported algorithm version {}", c,
                                                         version[c]));
            CORVESTA_TRY(check_template_id(vertex[c], strings, "contact-orbit certificate vertex"));
            const std::uint32_t e = CORVESTA_TRY(check_template_id(evaluator_class[c], strings, "contact-orbit evaluator class"));
            if (cat.strings[e] != "scalar-heft-colored-contact-tree" &&
                cat.strings[e] != "constant-scalar-literal-singlet-self-conjugate-boson")
                return fail(CorvestaError(CorvestaErrorKind::Compatibility,
                                          fmt::format("unsupported contact-orbit evaluator class {}", cat.strings[e])));
            const auto legs = CORVESTA_TRY(lookup_template_u32_sequence(in, particles[c], "contact-orbit certificate particles"));
            const auto leg_classes = CORVESTA_TRY(lookup_template_u32_sequence(
                in, classes[c], "contact-orbit certificate physical-leg equivalence classes"));
            if ((legs.size() != 4 && legs.size() != 5) || leg_classes.size() != legs.size())
                return fail_invalid_argument(fmt::format("contact-orbit certificate {} must describe four or five physical legs", c));
            for (std::uint32_t particle : legs)
                CORVESTA_TRY(check_template_id(particle, strings, "contact-orbit certificate particle"));
            std::map<std::uint32_t, std::uint32_t> seen;
            for (std::size_t k = 0; k < legs.size(); ++k) {
                const auto [it, inserted] = seen.emplace(legs[k], static_cast<std::uint32_t>(seen.size()));
                if (leg_classes[k] != it->second)
                    return fail_invalid_argument(fmt::format(
                        "contact-orbit certificate {} has noncanonical physical-leg equivalence classes", c));
            }
            CORVESTA_TRY(check_template_id(factor[c], cat.exact_factors.size(), "contact-orbit certificate reconstruction factor"));
            if (!is_exact_one(cat.exact_factors[factor[c]]))
                return fail_invalid_argument(fmt::format("contact-orbit certificate {} reconstruction factor is not one", c));
            CORVESTA_TRY(check_template_id(semantic[c], digests, "contact-orbit certificate semantic digest"));
        }
        arity_sequence.assign(classes.begin(), classes.begin() + static_cast<std::ptrdiff_t>(certificates.rows()));
    }
    TableColumns steps = CORVESTA_TRY(TableColumns::of(in, "contact_orbit_steps"));
    if (steps.rows() == 0) return {};
    constexpr std::string_view label = "contact-orbit step";
    const auto id = CORVESTA_TRY(steps.u32("id"));
    const auto name = CORVESTA_TRY(steps.u32("template_string_id"));
    const auto certificate = CORVESTA_TRY(steps.u32("certificate_id"));
    const auto stage = CORVESTA_TRY(steps.u8("stage"));
    const auto result_leg = CORVESTA_TRY(steps.u8("result_leg"));
    const auto left = CORVESTA_TRY(steps.u32("left_covered_leg_sequence_id"));
    const auto right = CORVESTA_TRY(steps.u32("right_covered_leg_sequence_id"));
    const auto source_legs = CORVESTA_TRY(steps.u32("source_particle_leg_sequence_id"));
    const auto factor = CORVESTA_TRY(steps.u32("reconstruction_factor_id"));
    const auto semantic = CORVESTA_TRY(steps.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, name, steps.rows()));
    for (std::uint32_t s = 0; s < steps.rows(); ++s) {
        CORVESTA_TRY(register_template_string_owner(state, name[s], TemplateStringOwner::ContactOrbitStep, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic[s], label));
        CORVESTA_TRY(check_template_id(name[s], strings, "contact-orbit step template"));
        const std::uint32_t c = CORVESTA_TRY(check_template_id(certificate[s], certificates.rows(), "contact-orbit step certificate"));
        const std::size_t arity =
            CORVESTA_TRY(lookup_template_u32_sequence(in, arity_sequence[c], "contact-orbit step certificate arity")).size();
        if (stage[s] > 1) return fail_invalid_argument(fmt::format("unsupported contact-orbit stage {}", stage[s]));
        if (result_leg[s] >= arity) return fail_invalid_argument(fmt::format("contact-orbit step {} result leg is outside arity", s));
        const auto l = CORVESTA_TRY(lookup_template_u32_sequence(in, left[s], "contact-orbit left covered legs"));
        const auto r = CORVESTA_TRY(lookup_template_u32_sequence(in, right[s], "contact-orbit right covered legs"));
        const auto in_arity = [&](std::uint32_t leg) { return leg < arity; };
        if (l.empty() || r.empty() || !std::all_of(l.begin(), l.end(), in_arity) || !std::all_of(r.begin(), r.end(), in_arity))
            return fail_invalid_argument(fmt::format("contact-orbit step {} has invalid covered legs", s));
        std::set<std::uint32_t> covered;
        for (std::uint32_t leg : l) covered.insert(leg);
        for (std::uint32_t leg : r) covered.insert(leg);
        if (covered.size() != l.size() + r.size())
            return fail_invalid_argument(fmt::format("contact-orbit step {} repeats a covered leg", s));
        const auto sources = CORVESTA_TRY(resolve_template_id_range(in, "i32_sequence_ranges", "i32_sequence_values",
                                                                    source_legs[s], "contact-orbit source-particle legs"));
        if (sources.size() != 3 || !std::all_of(sources.begin(), sources.end(), [&](std::int32_t v) {
                return v == -1 || (v >= 0 && static_cast<std::size_t>(v) < arity);
            }))
            return fail_invalid_argument(fmt::format("contact-orbit step {} has invalid source-particle legs", s));
        CORVESTA_TRY(check_template_id(factor[s], cat.exact_factors.size(), "contact-orbit step reconstruction factor"));
        if (!is_exact_one(cat.exact_factors[factor[s]]))
            return fail_invalid_argument(fmt::format("contact-orbit step {} reconstruction factor is not one", s));
        const auto leg_or_none = [](std::span<const std::uint32_t> list) {
            return list.size() == 1 ? static_cast<std::int32_t>(list[0]) : -1;
        };
        if (stage[s] == 1) {
            bool ok = l.size() <= 2 && r.size() <= 2 && covered.size() + 1 == arity && !covered.contains(result_leg[s]);
            ok = ok && sources[0] == leg_or_none(l) && sources[1] == leg_or_none(r) && sources[2] == result_leg[s];
            if (!ok) return fail_invalid_argument(fmt::format("contact-orbit final step {} has inconsistent lineage", s));
        } else {
            const bool ok = l.size() == 1 && r.size() == 1 && sources[0] == static_cast<std::int32_t>(l[0]) &&
                            sources[1] == static_cast<std::int32_t>(r[0]) && sources[2] == -1 &&
                            !covered.contains(result_leg[s]);
            if (!ok) return fail_invalid_argument(fmt::format("contact-orbit partial step {} has inconsistent lineage", s));
        }
        CORVESTA_TRY(check_template_id(semantic[s], digests, "contact-orbit step semantic digest"));
    }
    return {};
}

bool is_standard_representation(std::int32_t r) { return r == 1 || r == 3 || r == -3 || r == 8; }

std::uint32_t port_count(std::int32_t r) { return r == 8 ? 2 : (r == 3 || r == -3) ? 1 : 0; }

Status read_color_contraction_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                        TemplateReadState& state) {
    constexpr std::string_view label = "color contraction";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "color_contractions"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    TableColumns w = CORVESTA_TRY(TableColumns::of(in, "lc_color_transition_witnesses"));
    TableColumns terms = CORVESTA_TRY(TableColumns::of(in, "color_nc_terms"));
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto name = CORVESTA_TRY(t.u32("template_string_id"));
    const auto rule = CORVESTA_TRY(t.u32("rule_kind_string_id"));
    const auto inputs_id = CORVESTA_TRY(t.u32("input_representation_sequence_id"));
    const auto has_output = CORVESTA_TRY(t.u8("has_output_representation"));
    const auto output = CORVESTA_TRY(t.i32("output_representation"));
    const auto arity = CORVESTA_TRY(t.u32("ordered_open_string_arity"));
    const auto coefficient = CORVESTA_TRY(t.u32("exact_coefficient_factor_id"));
    const auto witness_start = CORVESTA_TRY(t.u64("witness_start"));
    const auto witness_count = CORVESTA_TRY(t.u64("witness_count"));
    const auto term_start = CORVESTA_TRY(t.u64("nc_term_start"));
    const auto term_count = CORVESTA_TRY(t.u64("nc_term_count"));
    const auto expression = CORVESTA_TRY(t.u32("expression_digest_id"));
    const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, name, n));
    {
        std::vector<TableRange> term_ranges, witness_ranges;
        for (std::size_t i = 0; i < n; ++i) {
            term_ranges.push_back({term_start[i], term_count[i]});
            witness_ranges.push_back({witness_start[i], witness_count[i]});
        }
        CORVESTA_TRY(validate_packed_ranges("color Nc polynomial", term_ranges, terms.rows()));
        CORVESTA_TRY(validate_packed_ranges("LC color transition witnesses", witness_ranges, w.rows()));
    }
    std::span<const std::uint32_t> w_owner, w_ordinal, w_left, w_right, w_result_shape, w_factor, w_proof, w_pairings,
        w_bindings, w_provenance;
    std::span<const std::uint8_t> w_permutation, w_reverse, w_operation, w_kind, w_role;
    if (w.rows() > 0) {
        w_owner = CORVESTA_TRY(w.u32("color_contraction_id"));
        w_ordinal = CORVESTA_TRY(w.u32("ordinal"));
        w_left = CORVESTA_TRY(w.u32("left_shape_string_id"));
        w_right = CORVESTA_TRY(w.u32("right_shape_string_id"));
        w_permutation = CORVESTA_TRY(w.u8("input_permutation"));
        w_reverse = CORVESTA_TRY(w.u8("reverse_parent_mask"));
        w_operation = CORVESTA_TRY(w.u8("component_operation"));
        w_kind = CORVESTA_TRY(w.u8("result_component_kind"));
        w_role = CORVESTA_TRY(w.u8("result_component_role"));
        w_result_shape = CORVESTA_TRY(w.u32("result_shape_string_id"));
        w_factor = CORVESTA_TRY(w.u32("exact_factor_id"));
        w_proof = CORVESTA_TRY(w.u32("proof_digest_id"));
        w_pairings = CORVESTA_TRY(w.u32("input_port_pairing_sequence_id"));
        w_bindings = CORVESTA_TRY(w.u32("result_port_binding_sequence_id"));
        w_provenance = CORVESTA_TRY(w.u32("provenance_sequence_id"));
    }
    std::span<const std::uint32_t> t_owner, t_factor;
    std::span<const std::int32_t> t_exponent;
    if (terms.rows() > 0) {
        t_owner = CORVESTA_TRY(terms.u32("color_contraction_id"));
        t_exponent = CORVESTA_TRY(terms.i32("exponent"));
        t_factor = CORVESTA_TRY(terms.u32("factor_id"));
    }
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    for (std::uint32_t c = 0; c < n; ++c) {
        CORVESTA_TRY(register_template_string_owner(state, name[c], TemplateStringOwner::ColorContraction, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic[c], label));
        CORVESTA_TRY(check_template_id(name[c], strings, "color template"));
        CORVESTA_TRY(check_template_id(rule[c], strings, "color rule kind"));
        const auto reps = CORVESTA_TRY(resolve_template_id_range(in, "i32_sequence_ranges", "i32_sequence_values",
                                                                 inputs_id[c], "color input representations"));
        CORVESTA_TRY(check_template_flag(has_output[c], "color output-representation presence"));
        if (has_output[c] == 0 && output[c] != 0)
            return fail_invalid_argument(fmt::format("color contraction {} has no output representation but carries nonzero payload {}",
                                                     c, output[c]));
        const std::uint64_t slots = reps.size() + has_output[c];
        if (slots / 2 < arity[c])
            return fail_invalid_argument(fmt::format("color contraction {} declares {} ordered open strings but has only {} endpoint slots",
                                                     c, arity[c], slots));
        bool all_standard = std::all_of(reps.begin(), reps.end(), is_standard_representation) &&
                            (has_output[c] == 0 || is_standard_representation(output[c]));
        if (all_standard) {
            std::uint64_t f = 0;
            for (std::int32_t r : reps) f += (r == 3 || r == -3);
            if (has_output[c] == 1) f += (output[c] == 3 || output[c] == -3);
            if (f / 2 < arity[c])
                return fail_invalid_argument(fmt::format("color contraction {} declares {} ordered open strings but its standard "
                                                         "representations provide only {} fundamental endpoints",
                                                         c, arity[c], f));
        }
        const CheckedRange witnesses = CORVESTA_TRY(
            check_table_range(witness_start[c], witness_count[c], w.rows(), "LC color transition witnesses"));
        if (witnesses.start == witnesses.end)
            return fail_invalid_argument(fmt::format("color contraction {} has no executable LC transition witness", c));
        for (std::uint64_t r = witnesses.start; r < witnesses.end; ++r) {
            const std::uint64_t k = r - witnesses.start;
            if (w_owner[r] != c)
                return fail_invalid_argument(fmt::format("LC color witness names contraction {}, expected {}", w_owner[r], c));
            if (w_ordinal[r] != k)
                return fail_invalid_argument(fmt::format("LC color witness for contraction {} has ordinal {}, expected {}", c,
                                                         w_ordinal[r], k));
            CORVESTA_TRY(check_template_id(w_left[r], strings, "LC color witness left shape"));
            CORVESTA_TRY(check_template_id(w_right[r], strings, "LC color witness right shape"));
            for (const auto& [word_id, word_label] : {std::pair(w_left[r], "LC color witness left shape"),
                                                      std::pair(w_right[r], "LC color witness right shape")}) {
                static constexpr std::string_view kShapes[] = {"singlet-forest", "fundamental-open-string",
                                                               "antifundamental-open-string", "adjoint-segment"};
                const std::string_view word = cat.strings[word_id];
                if (std::find(std::begin(kShapes), std::end(kShapes), word) == std::end(kShapes))
                    return fail_invalid_argument(fmt::format("{} has unsupported LC color shape {}", word_label, quoted_text(word)));
            }
            if (reps.size() != 2)
                return fail_invalid_argument(fmt::format("LC color witness for contraction {} requires exactly two input representations", c));
            if (w_permutation[r] > 1)
                return fail_invalid_argument(fmt::format("LC color witness input permutation must be 0 or 1, found {}", w_permutation[r]));
            CORVESTA_TRY(check_lc_representation_kind(cat.strings[w_left[r]], reps[0], "LC color witness input"));
            CORVESTA_TRY(check_lc_representation_kind(cat.strings[w_right[r]], reps[1], "LC color witness input"));
            if (w_reverse[r] > 3)
                return fail_invalid_argument(fmt::format("LC color witness reverse-parent mask {} exceeds two inputs", w_reverse[r]));
            const std::uint8_t op = w_operation[r], kind = w_kind[r], role = w_role[r];
            if (op > 5) return fail_invalid_argument(fmt::format("LC color witness operation {} is not supported", op));
            if (kind != 255 && kind > 2) return fail_invalid_argument(fmt::format("unsupported LC color component kind {}", kind));
            if (role > 2) return fail_invalid_argument(fmt::format("unsupported LC color component role {}", role));
            if (op == 5) {
                if (role != 2) return fail_invalid_argument("LC color closure result role must be none");
                std::uint8_t required;
                if ((reps[0] == -3 && reps[1] == 3) || (reps[0] == 3 && reps[1] == -3)) required = 0;
                else if (reps[0] == 8 && reps[1] == 8) required = 2;
                else if (reps[0] == 1 && reps[1] == 1) required = 255;
                else return fail_invalid_argument("LC color closure has unsupported input representations");
                if (kind != required) return fail_invalid_argument("LC color closure component kind does not match its inputs");
                if (has_output[c] == 1 || w_result_shape[r] != kNone)
                    return fail_invalid_argument("LC color closure witness must have neither an output representation nor a result shape");
            } else {
                if (op == 0) {
                    if (kind == 255 || role == 2) return fail_invalid_argument("LC color join witness requires component kind and role");
                    const std::uint8_t expected_role = (output[c] == 1 || output[c] == -1) ? 1 : 0;
                    if (role != expected_role) return fail_invalid_argument("LC color join role does not match its output representation");
                } else {
                    if (kind != 255) return fail_invalid_argument("only LC color join/closure witnesses may declare a component kind");
                    const std::uint8_t expected_role = (op == 2 || op == 3) ? 0 : 2;
                    if (role != expected_role) return fail_invalid_argument("LC color witness result role does not match its operation");
                }
                if (has_output[c] == 0) return fail_invalid_argument("non-closure LC color witness requires an output representation");
                CORVESTA_TRY(check_template_id(w_result_shape[r], strings, "LC color witness result shape"));
                CORVESTA_TRY(check_lc_representation_kind(cat.strings[w_result_shape[r]], output[c], "LC color witness result"));
            }
            CORVESTA_TRY(check_template_id(w_factor[r], factors, "LC color witness factor"));
            if (is_exact_zero(cat.exact_factors[w_factor[r]])) return fail_invalid_argument("LC color witness factor must be nonzero");
            CORVESTA_TRY(check_template_id(w_proof[r], digests, "LC color witness proof"));
            const auto pairings = CORVESTA_TRY(lookup_template_u32_sequence(in, w_pairings[r], "LC color witness input-port pairings"));
            const auto bindings = CORVESTA_TRY(lookup_template_u32_sequence(in, w_bindings[r], "LC color witness result-port bindings"));
            if (pairings.size() % 4 != 0) return fail_invalid_argument("LC color witness input-port pairings are not divisible by four");
            if (bindings.size() % 2 != 0) return fail_invalid_argument("LC color witness result-port bindings are not divisible by two");
            std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
            const auto take = [&](std::uint32_t parent, std::uint32_t port) -> Status {
                if (parent > 1) return fail_invalid_argument("LC color witness port references an absent parent");
                const std::int32_t rep = reps[parent];
                if (!is_standard_representation(rep)) return fail_invalid_argument("LC color witness port uses an unsupported representation");
                if (rep == 1 || port >= port_count(rep)) return fail_invalid_argument("LC color witness port references an absent local port");
                if (!taken.emplace(parent, port).second)
                    return fail_invalid_argument("LC color witness consumes one parent port more than once");
                return {};
            };
            for (std::size_t q = 0; q < pairings.size(); q += 2) CORVESTA_TRY(take(pairings[q], pairings[q + 1]));
            for (std::size_t q = 0; q < bindings.size(); q += 2) CORVESTA_TRY(take(bindings[q], bindings[q + 1]));
            std::uint64_t total = 0;
            for (std::int32_t rep : reps) {
                if (!is_standard_representation(rep)) return fail_invalid_argument("LC color witness uses an unsupported representation");
                total += port_count(rep);
            }
            if (taken.size() != total) return fail_invalid_argument("LC color witness does not consume every parent port exactly once");
            const auto provenance = CORVESTA_TRY(lookup_template_u32_sequence(in, w_provenance[r], "LC color witness provenance"));
            CORVESTA_TRY(check_key_value_pairs(cat.strings, provenance, "LC color witness provenance"));
        }
        CORVESTA_TRY(check_template_id(coefficient[c], factors, "color exact coefficient"));
        CORVESTA_TRY(check_template_id(expression[c], digests, "color expression"));
        CORVESTA_TRY(check_template_id(semantic[c], digests, "color semantic digest"));
        const CheckedRange nc = CORVESTA_TRY(check_table_range(term_start[c], term_count[c], terms.rows(), "color Nc terms"));
        for (std::uint64_t r = nc.start; r < nc.end; ++r) {
            if (t_owner[r] != c)
                return fail_invalid_argument(fmt::format("color Nc term names contraction {}, expected {}", t_owner[r], c));
            if (t_exponent[r] < 0) return fail_invalid_argument(fmt::format("color contraction {} has a negative Nc exponent", c));
            if (r > nc.start && !(t_exponent[r - 1] < t_exponent[r]))
                return fail_invalid_argument(fmt::format("color contraction {} Nc powers are not strictly ordered", c));
            CORVESTA_TRY(check_template_id(t_factor[r], factors, "color Nc coefficient"));
            if (is_exact_zero(cat.exact_factors[t_factor[r]]))
                return fail_invalid_argument(fmt::format("color contraction {} retains an exact-zero Nc term", c));
        }
    }
    return {};
}

Status read_transition_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 TemplateReadState& state) {
    constexpr std::string_view label = "transition";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "transitions"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, "current_states")).rows();
    TableColumns flows = CORVESTA_TRY(TableColumns::of(in, "quantum_flows"));
    TableColumns steps = CORVESTA_TRY(TableColumns::of(in, "contact_orbit_steps"));
    const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings")).rows();
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, "parameters")).rows();
    const std::uint64_t contractions = CORVESTA_TRY(TableColumns::of(in, "color_contractions")).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges")).rows();
    const auto flow_inputs = flows.rows() > 0 ? CORVESTA_TRY(flows.u32("input_state_sequence_id")) : std::span<const std::uint32_t>{};
    const auto flow_coupling = flows.rows() > 0 ? CORVESTA_TRY(flows.u32("coupling_order_set_id")) : std::span<const std::uint32_t>{};
    const auto flow_result = flows.rows() > 0 ? CORVESTA_TRY(flows.u32("result_state_template_id")) : std::span<const std::uint32_t>{};
    const auto step_digest = steps.rows() > 0 ? CORVESTA_TRY(steps.u32("semantic_digest_id")) : std::span<const std::uint32_t>{};
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto name = CORVESTA_TRY(t.u32("template_string_id"));
    const auto inputs_id = CORVESTA_TRY(t.u32("input_state_sequence_id"));
    const auto result = CORVESTA_TRY(t.u32("result_state_template_id"));
    const auto flow = CORVESTA_TRY(t.u32("quantum_flow_template_id"));
    const auto binding = CORVESTA_TRY(t.u32("evaluator_binding_id"));
    const auto order = CORVESTA_TRY(t.u32("canonical_input_order_sequence_id"));
    const auto momentum = CORVESTA_TRY(t.u32("momentum_convention_sequence_id"));
    const auto couplings = CORVESTA_TRY(t.u32("coupling_parameter_sequence_id"));
    const auto coupling_set = CORVESTA_TRY(t.u32("coupling_order_set_id"));
    const auto contraction = CORVESTA_TRY(t.u32("color_contraction_template_id"));
    const auto binding_coupling = CORVESTA_TRY(t.u32("binding_coupling_factor_id"));
    const auto exact = CORVESTA_TRY(t.u32("exact_factor_id"));
    const auto output_source = CORVESTA_TRY(t.u8("output_factor_source"));
    const auto equivalence = CORVESTA_TRY(t.u32("equivalence_class_string_id"));
    const auto exchange = CORVESTA_TRY(t.u32("input_exchange_factor_id"));
    const auto projection = CORVESTA_TRY(t.u32("output_projection_string_id"));
    const auto step_ids = CORVESTA_TRY(t.u32("contact_orbit_step_sequence_id"));
    const auto step_digests = CORVESTA_TRY(t.u32("contact_orbit_step_semantic_digest_sequence_id"));
    const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, name, n));
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        CORVESTA_TRY(register_template_string_owner(state, name[i], TemplateStringOwner::Transition, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic[i], label));
        CORVESTA_TRY(check_template_id(name[i], strings, "transition template"));
        const auto inputs = CORVESTA_TRY(lookup_template_u32_sequence(in, inputs_id[i], "transition input states"));
        if (inputs.empty()) return fail_invalid_argument(fmt::format("transition {} has no inputs", i));
        CORVESTA_TRY(validate_row_references(inputs, states, "transition input states"));
        CORVESTA_TRY(check_template_id(result[i], states, "transition result state"));
        const std::uint32_t f = CORVESTA_TRY(check_template_id(flow[i], flows.rows(), "transition quantum flow"));
        CORVESTA_TRY(check_template_id(binding[i], bindings, "transition evaluator"));
        const std::size_t arity = inputs.size();
        const auto permutation = CORVESTA_TRY(lookup_template_u32_sequence(in, order[i], "transition canonical input order"));
        CORVESTA_TRY(check_arity_permutation(permutation, arity, "transition canonical input order"));
        const auto conventions = CORVESTA_TRY(lookup_template_u32_sequence(in, momentum[i], "transition momentum convention"));
        if (conventions.size() != arity)
            return fail_invalid_argument(fmt::format("transition {} momentum convention does not cover every input", i));
        for (std::uint32_t v : conventions) CORVESTA_TRY(check_template_id(v, strings, "transition momentum convention"));
        const auto coupling_parameters =
            CORVESTA_TRY(lookup_template_u32_sequence(in, couplings[i], "transition coupling parameters"));
        CORVESTA_TRY(check_strictly_increasing(coupling_parameters, "transition coupling parameters"));
        CORVESTA_TRY(validate_row_references(coupling_parameters, parameters, "transition coupling parameters"));
        CORVESTA_TRY(check_template_id(coupling_set[i], coupling_sets, "transition coupling-order set"));
        CORVESTA_TRY(check_template_id(contraction[i], contractions, "transition color contraction"));
        CORVESTA_TRY(check_template_id(binding_coupling[i], factors, "transition binding coupling"));
        CORVESTA_TRY(check_template_id(exact[i], factors, "transition exact factor"));
        if (output_source[i] > 2) return fail_invalid_argument(fmt::format("unsupported output-factor source {}", output_source[i]));
        CORVESTA_TRY(check_template_id(equivalence[i], strings, "transition equivalence class"));
        if (exchange[i] != kNone) {
            CORVESTA_TRY(check_template_id(exchange[i], factors, "transition input-exchange factor"));
            if (is_exact_zero(cat.exact_factors[exchange[i]]))
                return fail_invalid_argument(fmt::format("transition {} has a zero input-exchange factor", i));
        }
        CORVESTA_TRY(check_template_id(projection[i], strings, "transition output projection"));
        const auto step_list = CORVESTA_TRY(lookup_template_u32_sequence(in, step_ids[i], "transition contact-orbit steps"));
        const auto digest_list = CORVESTA_TRY(
            lookup_template_u32_sequence(in, step_digests[i], "transition contact-orbit step semantic digests"));
        if (step_list.size() != digest_list.size())
            return fail_invalid_argument(fmt::format("transition {} has incomplete contact-orbit step bindings", i));
        for (std::size_t k = 1; k < step_list.size(); ++k)
            if (!(step_list[k - 1] < step_list[k]))
                return fail_invalid_argument(fmt::format("transition {} contact-orbit steps are not canonical", i));
        for (std::size_t k = 0; k < step_list.size(); ++k) {
            const std::uint32_t st = CORVESTA_TRY(check_template_id(step_list[k], steps.rows(), "transition contact-orbit step"));
            if (digest_list[k] != step_digest[st])
                return fail_invalid_argument(fmt::format("transition {} contact-orbit step digest does not match its record", i));
            CORVESTA_TRY(check_template_id(digest_list[k], digests, "transition contact-orbit step semantic digest"));
        }
        CORVESTA_TRY(check_template_id(semantic[i], digests, "transition semantic digest"));
        const auto flow_states = CORVESTA_TRY(lookup_template_u32_sequence(in, flow_inputs[f], "quantum-flow input states"));
        if (!std::equal(flow_states.begin(), flow_states.end(), inputs.begin(), inputs.end()) ||
            flow_coupling[f] != coupling_set[i] || flow_result[f] != result[i])
            return fail_invalid_argument(fmt::format("transition {} and quantum-flow state/coupling contracts do not match", i));
    }
    return {};
}

Status read_propagator_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                 TemplateReadState& state) {
    constexpr std::string_view label = "propagator";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "propagators"));
    const std::uint64_t n = t.rows();
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, "current_states")).rows();
    std::vector<std::optional<std::uint32_t>> propagator_of(states);
    if (n > 0) {
        const std::uint64_t bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings")).rows();
        const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, "parameters")).rows();
        const std::uint64_t proofs = CORVESTA_TRY(TableColumns::of(in, "symmetry_proofs")).rows();
        const auto id = CORVESTA_TRY(t.u32("id"));
        const auto name = CORVESTA_TRY(t.u32("template_string_id"));
        const auto state_id = CORVESTA_TRY(t.u32("state_template_id"));
        const auto applies = CORVESTA_TRY(t.u8("applies_propagator"));
        const auto binding = CORVESTA_TRY(t.u32("evaluator_binding_id"));
        const auto numerator = CORVESTA_TRY(t.u32("numerator_expression_digest_id"));
        const auto denominator = CORVESTA_TRY(t.u32("denominator_expression_digest_id"));
        const auto mass = CORVESTA_TRY(t.u32("mass_parameter_id"));
        const auto width = CORVESTA_TRY(t.u32("width_parameter_id"));
        const auto gauge = CORVESTA_TRY(t.u32("gauge_string_id"));
        const auto linearity = CORVESTA_TRY(t.u32("linearity_proof_template_id"));
        const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
        CORVESTA_TRY(check_template_rows(label, id, name, n));
        const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
        for (std::uint32_t i = 0; i < n; ++i) {
            CORVESTA_TRY(register_template_string_owner(state, name[i], TemplateStringOwner::Propagator, label));
            CORVESTA_TRY(check_template_digest_reuse(state, semantic[i], label));
            CORVESTA_TRY(check_template_id(name[i], strings, "propagator template"));
            const std::uint32_t s = CORVESTA_TRY(check_template_id(state_id[i], states, "propagator state"));
            if (propagator_of[s])
                return fail_invalid_argument(fmt::format("current state {} has propagator rows {} and {}", s, *propagator_of[s], i));
            propagator_of[s] = i;
            CORVESTA_TRY(check_template_flag(applies[i], "applies_propagator"));
            if (binding[i] != kNone) CORVESTA_TRY(check_template_id(binding[i], bindings, "propagator evaluator"));
            if (numerator[i] != kNone) CORVESTA_TRY(check_template_id(numerator[i], digests, "propagator numerator"));
            if (denominator[i] != kNone) CORVESTA_TRY(check_template_id(denominator[i], digests, "propagator denominator"));
            const int present = (binding[i] != kNone) + (numerator[i] != kNone) + (denominator[i] != kNone);
            if (applies[i] == 1 && present != 3)
                return fail_invalid_argument(fmt::format("active propagator {} requires evaluator, numerator, and denominator", i));
            if (applies[i] == 0 && present != 0)
                return fail_invalid_argument(fmt::format("identity propagator {} carries evaluator or expression metadata", i));
            if (mass[i] != kNone) CORVESTA_TRY(check_template_id(mass[i], parameters, "propagator mass parameter"));
            if (width[i] != kNone) CORVESTA_TRY(check_template_id(width[i], parameters, "propagator width parameter"));
            if (gauge[i] != kNone) CORVESTA_TRY(check_template_id(gauge[i], strings, "propagator gauge"));
            if (linearity[i] != kNone) CORVESTA_TRY(check_template_id(linearity[i], proofs, "propagator linearity proof"));
            CORVESTA_TRY(check_template_id(semantic[i], digests, "propagator semantic digest"));
        }
    }
    for (std::size_t s = 0; s < states; ++s)
        if (!propagator_of[s]) return fail_invalid_argument(fmt::format("current state {} has no active or identity propagator", s));
    return {};
}

Status read_runtime_helicity_contracts(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                       TemplateReadState& state) {
    TableColumns contracts = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_contracts"));
    TableColumns variants = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_variants"));
    TableColumns embeddings = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_embeddings"));
    TableColumns projections = CORVESTA_TRY(TableColumns::of(in, "runtime_helicity_projections"));
    if (contracts.rows() == 0 && variants.rows() == 0 && embeddings.rows() == 0 && projections.rows() == 0) return {};
    const auto c_id = contracts.rows() ? CORVESTA_TRY(contracts.u32("id")) : std::span<const std::uint32_t>{};
    const auto c_name = contracts.rows() ? CORVESTA_TRY(contracts.u32("template_string_id")) : std::span<const std::uint32_t>{};
    const auto c_full = contracts.rows() ? CORVESTA_TRY(contracts.u32("full_state_template_id")) : std::span<const std::uint32_t>{};
    const auto c_offset = contracts.rows() ? CORVESTA_TRY(contracts.u32("variant_offset")) : std::span<const std::uint32_t>{};
    const auto c_count = contracts.rows() ? CORVESTA_TRY(contracts.u32("variant_count")) : std::span<const std::uint32_t>{};
    const auto c_algorithm = contracts.rows() ? CORVESTA_TRY(contracts.u32("proof_algorithm_string_id")) : std::span<const std::uint32_t>{};
    const auto c_proof = contracts.rows() ? CORVESTA_TRY(contracts.u32("proof_digest_id")) : std::span<const std::uint32_t>{};
    const auto c_semantic = contracts.rows() ? CORVESTA_TRY(contracts.u32("semantic_digest_id")) : std::span<const std::uint32_t>{};
    const auto v_id = variants.rows() ? CORVESTA_TRY(variants.u32("id")) : std::span<const std::uint32_t>{};
    const auto v_contract = variants.rows() ? CORVESTA_TRY(variants.u32("contract_id")) : std::span<const std::uint32_t>{};
    const auto v_source = variants.rows() ? CORVESTA_TRY(variants.u32("source_template_id")) : std::span<const std::uint32_t>{};
    const auto v_state = variants.rows() ? CORVESTA_TRY(variants.u32("source_state_template_id")) : std::span<const std::uint32_t>{};
    const auto v_eoff = variants.rows() ? CORVESTA_TRY(variants.u32("embedding_offset")) : std::span<const std::uint32_t>{};
    const auto v_ecount = variants.rows() ? CORVESTA_TRY(variants.u32("embedding_count")) : std::span<const std::uint32_t>{};
    const auto v_poff = variants.rows() ? CORVESTA_TRY(variants.u32("projection_offset")) : std::span<const std::uint32_t>{};
    const auto v_pcount = variants.rows() ? CORVESTA_TRY(variants.u32("projection_count")) : std::span<const std::uint32_t>{};
    const auto v_proof = variants.rows() ? CORVESTA_TRY(variants.u32("proof_digest_id")) : std::span<const std::uint32_t>{};
    const auto e_variant = embeddings.rows() ? CORVESTA_TRY(embeddings.u32("variant_id")) : std::span<const std::uint32_t>{};
    const auto e_full = embeddings.rows() ? CORVESTA_TRY(embeddings.u32("full_component")) : std::span<const std::uint32_t>{};
    const auto e_source = embeddings.rows() ? CORVESTA_TRY(embeddings.u32("source_component")) : std::span<const std::uint32_t>{};
    const auto e_factor = embeddings.rows() ? CORVESTA_TRY(embeddings.u32("factor_id")) : std::span<const std::uint32_t>{};
    const auto p_variant = projections.rows() ? CORVESTA_TRY(projections.u32("variant_id")) : std::span<const std::uint32_t>{};
    const auto p_source = projections.rows() ? CORVESTA_TRY(projections.u32("source_component")) : std::span<const std::uint32_t>{};
    const auto p_full = projections.rows() ? CORVESTA_TRY(projections.u32("full_component")) : std::span<const std::uint32_t>{};
    CORVESTA_TRY(check_template_rows("runtime-helicity contract", c_id, c_name, contracts.rows()));
    CORVESTA_TRY(check_template_row_ids(v_id, variants.rows(), "runtime-helicity variant"));
    std::vector<TableRange> ranges;
    for (std::size_t i = 0; i < contracts.rows(); ++i) ranges.push_back({c_offset[i], c_count[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity variants", ranges, variants.rows()));
    ranges.clear();
    for (std::size_t i = 0; i < variants.rows(); ++i) ranges.push_back({v_eoff[i], v_ecount[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity embeddings", ranges, embeddings.rows()));
    ranges.clear();
    for (std::size_t i = 0; i < variants.rows(); ++i) ranges.push_back({v_poff[i], v_pcount[i]});
    CORVESTA_TRY(validate_packed_ranges("runtime-helicity projections", ranges, projections.rows()));
    TableColumns states = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    const auto dimension = states.rows() ? CORVESTA_TRY(states.u32("dimension")) : std::span<const std::uint32_t>{};
    TableColumns sources = CORVESTA_TRY(TableColumns::of(in, "sources"));
    const auto source_state = sources.rows() ? CORVESTA_TRY(sources.u32("state_template_id")) : std::span<const std::uint32_t>{};
    std::set<std::uint32_t> used_sources;
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    for (std::uint32_t c = 0; c < contracts.rows(); ++c) {
        CORVESTA_TRY(register_template_string_owner(state, c_name[c], TemplateStringOwner::RuntimeHelicity,
                                                    "runtime-helicity contract"));
        CORVESTA_TRY(check_template_digest_reuse(state, c_semantic[c], "runtime-helicity contract"));
        CORVESTA_TRY(check_template_id(c_name[c], strings, "runtime-helicity template"));
        CORVESTA_TRY(check_template_id(c_algorithm[c], strings, "runtime-helicity proof algorithm"));
        CORVESTA_TRY(check_template_id(c_proof[c], digests, "runtime-helicity proof"));
        CORVESTA_TRY(check_template_id(c_semantic[c], digests, "runtime-helicity semantic digest"));
        const std::uint32_t full = CORVESTA_TRY(check_template_id(c_full[c], states.rows(), "runtime-helicity full state"));
        const std::uint64_t f_dim = dimension[full];
        const CheckedRange vr = CORVESTA_TRY(check_table_range(c_offset[c], c_count[c], variants.rows(), "runtime-helicity variants"));
        if (vr.start == vr.end) return fail_invalid_argument(fmt::format("runtime-helicity contract {} has no variants", c));
        for (std::uint64_t v = vr.start; v < vr.end; ++v) {
            if (v_contract[v] != c)
                return fail_invalid_argument(fmt::format("runtime-helicity variant {} names contract {}, expected {}", v,
                                                         v_contract[v], c));
            const std::uint32_t src = CORVESTA_TRY(check_template_id(v_source[v], sources.rows(), "runtime-helicity source"));
            if (!used_sources.insert(src).second)
                return fail_invalid_argument(fmt::format("source template {} belongs to multiple runtime-helicity variants", src));
            const std::uint32_t st = CORVESTA_TRY(check_template_id(v_state[v], states.rows(), "runtime-helicity source state"));
            if (st != source_state[src])
                return fail_invalid_argument(fmt::format("runtime-helicity variant {} source-state contract is inconsistent", v));
            CORVESTA_TRY(check_template_id(v_proof[v], digests, "runtime-helicity variant proof"));
            const std::uint64_t s_dim = dimension[st];
            const CheckedRange er = CORVESTA_TRY(check_table_range(v_eoff[v], v_ecount[v], embeddings.rows(), "runtime-helicity embedding"));
            const CheckedRange pr = CORVESTA_TRY(check_table_range(v_poff[v], v_pcount[v], projections.rows(), "runtime-helicity projection"));
            if (er.end - er.start != f_dim || pr.end - pr.start != s_dim)
                return fail_invalid_argument(fmt::format("runtime-helicity variant {} dimensions do not match its current states", v));
            for (std::uint64_t e = er.start; e < er.end; ++e) {
                if (e_variant[e] != v || e_full[e] != e - er.start)
                    return fail_invalid_argument(fmt::format("runtime-helicity variant {} has noncanonical embedding rows", v));
                CORVESTA_TRY(check_template_id(e_factor[e], factors, "runtime-helicity embedding factor"));
                const ExactComplexRational& factor = cat.exact_factors[e_factor[e]];
                const bool zero = factor.real.numerator == 0 && factor.imag.numerator == 0;
                if (e_source[e] == kNone) {
                    if (!zero) return fail_invalid_argument("an absent runtime-helicity source component has nonzero factor");
                } else if (e_source[e] >= s_dim || zero) {
                    return fail_invalid_argument("a runtime-helicity source embedding is out of range or zero");
                }
            }
            for (std::uint64_t q = pr.start; q < pr.end; ++q) {
                if (p_variant[q] != v || p_source[q] != q - pr.start || p_full[q] >= f_dim)
                    return fail_invalid_argument(fmt::format("runtime-helicity variant {} has invalid projection rows", v));
                if (e_source[er.start + p_full[q]] != q - pr.start)
                    return fail_invalid_argument(fmt::format("runtime-helicity variant {} embedding and projection disagree", v));
            }
        }
    }
    return {};
}

Status read_symmetry_proof_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                     TemplateReadState& state) {
    constexpr std::string_view label = "symmetry proof";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "symmetry_proofs"));
    if (t.rows() == 0) return {};
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto name = CORVESTA_TRY(t.u32("template_string_id"));
    const auto algorithm = CORVESTA_TRY(t.u32("proof_algorithm_string_id"));
    const auto subjects = CORVESTA_TRY(t.u32("subject_template_sequence_id"));
    const auto permutation = CORVESTA_TRY(t.u32("input_permutation_sequence_id"));
    const auto phase = CORVESTA_TRY(t.u32("exact_phase_factor_id"));
    const auto expressions = CORVESTA_TRY(t.u32("expression_digest_sequence_id"));
    const auto witness = CORVESTA_TRY(t.u32("witness_digest_id"));
    const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, name, t.rows()));
    static constexpr std::string_view kAlgorithms[] = {
        "exact-expression-identity-v1", "canonical-crossing-bijection-v1", "canonical-current-word-reversal-v1",
        "canonical-kernel-input-exchange-v1", "canonical-recurrence-union-witness-v1",
        "canonical-trace-amplitude-reversal-v1", "canonical-recurrence-replay-witness-v1",
        "prepared-kernel-independent-current-block-v1", "canonical-model-contract-label-equivariance-v1",
        "canonical-source-transition-dependency-shape-v1", "prepared-kernel-homogeneous-complex-linear-current-v1"};
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t i = 0; i < t.rows(); ++i) {
        CORVESTA_TRY(register_template_string_owner(state, name[i], TemplateStringOwner::SymmetryProof, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic[i], label));
        CORVESTA_TRY(check_template_id(name[i], strings, "proof template"));
        const std::uint32_t a = CORVESTA_TRY(check_template_id(algorithm[i], strings, "proof algorithm"));
        if (std::find(std::begin(kAlgorithms), std::end(kAlgorithms), cat.strings[a]) == std::end(kAlgorithms))
            return fail_invalid_argument(fmt::format("symmetry proof {} uses unsupported algorithm {}", i, quoted_text(cat.strings[a])));
        const auto subject_list = CORVESTA_TRY(lookup_template_u32_sequence(in, subjects[i], "proof subjects"));
        if (subject_list.empty()) return fail_invalid_argument(fmt::format("symmetry proof {} has no subjects", i));
        for (std::uint32_t subject : subject_list) CORVESTA_TRY(check_template_id(subject, strings, "proof subject template"));
        const auto perm = CORVESTA_TRY(lookup_template_u32_sequence(in, permutation[i], "proof input permutation"));
        CORVESTA_TRY(check_arity_permutation(perm, perm.size(), "proof input permutation"));
        CORVESTA_TRY(check_template_id(phase[i], cat.exact_factors.size(), "proof exact phase"));
        if (is_exact_zero(cat.exact_factors[phase[i]])) return fail_invalid_argument(fmt::format("symmetry proof {} has zero phase", i));
        const auto expression_list = CORVESTA_TRY(lookup_template_u32_sequence(in, expressions[i], "proof expression digests"));
        if (expression_list.empty()) return fail_invalid_argument(fmt::format("symmetry proof {} has no expression digests", i));
        CORVESTA_TRY(validate_row_references(expression_list, digests, "proof expression digests"));
        CORVESTA_TRY(check_template_id(witness[i], digests, "proof witness"));
        CORVESTA_TRY(check_template_id(semantic[i], digests, "proof semantic digest"));
    }
    return {};
}

Status read_symmetry_proof_subjects(const RecurrenceTemplateInput& in, const TemplateReadState& state) {
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "symmetry_proofs"));
    if (t.rows() == 0) return {};
    const auto subjects = CORVESTA_TRY(t.u32("subject_template_sequence_id"));
    for (std::size_t n = 0; n < t.rows(); ++n) {
        const auto list = CORVESTA_TRY(lookup_template_u32_sequence(in, subjects[n], "proof subjects"));
        for (std::uint32_t subject : list)
            if (!state.string_owners.contains(subject))
                return fail_invalid_argument(fmt::format("symmetry proof {} references unknown template string id {}", n, subject));
    }
    return {};
}

Status read_closure_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat, TemplateReadState& state) {
    constexpr std::string_view label = "closure";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "closures"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    const std::uint64_t states = CORVESTA_TRY(TableColumns::of(in, "current_states")).rows();
    const std::uint64_t parameters = CORVESTA_TRY(TableColumns::of(in, "parameters")).rows();
    const std::uint64_t contractions = CORVESTA_TRY(TableColumns::of(in, "color_contractions")).rows();
    const std::uint64_t coupling_sets = CORVESTA_TRY(TableColumns::of(in, "coupling_order_ranges")).rows();
    TableColumns flows = CORVESTA_TRY(TableColumns::of(in, "quantum_flows"));
    TableColumns bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    const auto flow_inputs = flows.rows() ? CORVESTA_TRY(flows.u32("input_state_sequence_id")) : std::span<const std::uint32_t>{};
    const auto flow_result = flows.rows() ? CORVESTA_TRY(flows.u32("result_state_template_id")) : std::span<const std::uint32_t>{};
    const auto flow_coupling = flows.rows() ? CORVESTA_TRY(flows.u32("coupling_order_set_id")) : std::span<const std::uint32_t>{};
    const auto callable = bindings.rows() ? CORVESTA_TRY(bindings.u8("callable_kind")) : std::span<const std::uint8_t>{};
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto name = CORVESTA_TRY(t.u32("template_string_id"));
    const auto inputs_id = CORVESTA_TRY(t.u32("input_state_sequence_id"));
    const auto result = CORVESTA_TRY(t.u32("result_state_template_id"));
    const auto binding = CORVESTA_TRY(t.u32("evaluator_binding_id"));
    const auto order = CORVESTA_TRY(t.u32("canonical_input_order_sequence_id"));
    const auto couplings = CORVESTA_TRY(t.u32("coupling_parameter_sequence_id"));
    const auto coupling_set = CORVESTA_TRY(t.u32("coupling_order_set_id"));
    const auto eligible = CORVESTA_TRY(t.u32("eligible_quantum_flow_sequence_id"));
    const auto contraction = CORVESTA_TRY(t.u32("color_contraction_template_id"));
    const auto binding_coupling = CORVESTA_TRY(t.u32("binding_coupling_factor_id"));
    const auto exact = CORVESTA_TRY(t.u32("exact_factor_id"));
    const auto output_source = CORVESTA_TRY(t.u8("output_factor_source"));
    const auto equivalence = CORVESTA_TRY(t.u32("equivalence_class_string_id"));
    const auto exchange = CORVESTA_TRY(t.u32("input_exchange_factor_id"));
    const auto projection = CORVESTA_TRY(t.u32("projection_string_id"));
    const auto coefficients = CORVESTA_TRY(t.u32("component_coefficient_sequence_id"));
    const auto chirality = CORVESTA_TRY(t.u32("chirality_relation_string_id"));
    const auto metric = CORVESTA_TRY(t.u32("metric_signature_string_id"));
    const auto semantic = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, name, n));
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size(), factors = cat.exact_factors.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        CORVESTA_TRY(register_template_string_owner(state, name[i], TemplateStringOwner::Closure, label));
        CORVESTA_TRY(check_template_digest_reuse(state, semantic[i], label));
        CORVESTA_TRY(check_template_id(name[i], strings, "closure template"));
        const auto inputs = CORVESTA_TRY(lookup_template_u32_sequence(in, inputs_id[i], "closure input states"));
        if (inputs.empty()) return fail_invalid_argument(fmt::format("closure {} has no inputs", i));
        CORVESTA_TRY(validate_row_references(inputs, states, "closure input states"));
        if (result[i] != kNone) CORVESTA_TRY(check_template_id(result[i], states, "closure result state"));
        const std::uint32_t b = CORVESTA_TRY(check_template_id(binding[i], bindings.rows(), "closure evaluator"));
        const auto perm = CORVESTA_TRY(lookup_template_u32_sequence(in, order[i], "closure canonical input order"));
        CORVESTA_TRY(check_arity_permutation(perm, inputs.size(), "closure canonical input order"));
        const auto params = CORVESTA_TRY(lookup_template_u32_sequence(in, couplings[i], "closure coupling parameters"));
        CORVESTA_TRY(check_strictly_increasing(params, "closure coupling parameters"));
        CORVESTA_TRY(validate_row_references(params, parameters, "closure coupling parameters"));
        CORVESTA_TRY(check_template_id(coupling_set[i], coupling_sets, "closure coupling-order set"));
        const auto witnesses = CORVESTA_TRY(lookup_template_u32_sequence(in, eligible[i], "closure eligible quantum flows"));
        CORVESTA_TRY(check_strictly_increasing(witnesses, "closure eligible quantum flows"));
        CORVESTA_TRY(validate_row_references(witnesses, flows.rows(), "closure eligible quantum flows"));
        if (callable[b] > 1) return fail_invalid_argument(fmt::format("unsupported evaluator callable kind {}", callable[b]));
        if (callable[b] == 1) {
            if (!witnesses.empty())
                return fail_invalid_argument(fmt::format("direct Corvesta closure {} carries prepared quantum-flow witnesses", i));
            if (result[i] != kNone)
                return fail_invalid_argument(fmt::format("direct Corvesta closure {} carries a result-state contract", i));
        } else {
            if (witnesses.empty())
                return fail_invalid_argument(fmt::format("prepared closure {} has no eligible quantum-flow witness", i));
            if (result[i] == kNone) return fail_invalid_argument(fmt::format("prepared closure {} has no result-state contract", i));
            for (std::uint32_t f : witnesses) {
                const auto flow_states = CORVESTA_TRY(lookup_template_u32_sequence(in, flow_inputs[f], "closure quantum-flow input states"));
                if (!std::equal(flow_states.begin(), flow_states.end(), inputs.begin(), inputs.end()))
                    return fail_invalid_argument(fmt::format("closure {} and eligible quantum flow {} have different input-state contracts", i, f));
                if (flow_result[f] != result[i])
                    return fail_invalid_argument(fmt::format("closure {} and eligible quantum flow {} have different result-state contracts", i, f));
                if (flow_coupling[f] != coupling_set[i])
                    return fail_invalid_argument(fmt::format("closure {} and eligible quantum flow {} have different coupling-order contracts", i, f));
            }
        }
        CORVESTA_TRY(check_template_id(contraction[i], contractions, "closure color contraction"));
        CORVESTA_TRY(check_template_id(binding_coupling[i], factors, "closure binding coupling"));
        CORVESTA_TRY(check_template_id(exact[i], factors, "closure exact factor"));
        if (output_source[i] > 2) return fail_invalid_argument(fmt::format("unsupported output-factor source {}", output_source[i]));
        CORVESTA_TRY(check_template_id(equivalence[i], strings, "closure equivalence class"));
        if (exchange[i] != kNone) {
            CORVESTA_TRY(check_template_id(exchange[i], factors, "closure input-exchange factor"));
            if (is_exact_zero(cat.exact_factors[exchange[i]]))
                return fail_invalid_argument(fmt::format("closure {} has a zero input-exchange factor", i));
        }
        CORVESTA_TRY(check_template_id(projection[i], strings, "closure projection"));
        const auto coefficient_list = CORVESTA_TRY(lookup_template_u32_sequence(in, coefficients[i], "closure component coefficients"));
        CORVESTA_TRY(validate_row_references(coefficient_list, factors, "closure component coefficients"));
        CORVESTA_TRY(check_template_id(chirality[i], strings, "closure chirality relation"));
        const std::string_view relation = cat.strings[chirality[i]];
        if (relation != "any" && relation != "equal" && relation != "opposite")
            return fail_invalid_argument(fmt::format("closure {} has unsupported chirality relation {}", i, relation));
        if (metric[i] != kNone) CORVESTA_TRY(check_template_id(metric[i], strings, "closure metric signature"));
        CORVESTA_TRY(check_template_id(semantic[i], digests, "closure semantic digest"));
    }
    return {};
}

// The owner kinds a binding may serve, with the contract kind that serves them.
std::optional<std::uint8_t> serving_contract(TemplateStringOwner owner) {
    switch (owner) {
        case TemplateStringOwner::Parameter: return 4;
        case TemplateStringOwner::Source: return 0;
        case TemplateStringOwner::Transition: return 1;
        case TemplateStringOwner::Propagator: return 2;
        case TemplateStringOwner::Closure: return 3;
        default: return std::nullopt;
    }
}

constexpr std::string_view kContractNames[] = {"Source", "Vertex", "Propagator", "Closure", "ModelParameter"};

struct CallableContract {
    std::uint32_t signature;
    std::uint8_t contract;
    std::vector<std::uint32_t> input_layout, output_layout, expressions;
    friend bool operator==(const CallableContract&, const CallableContract&) = default;
};

Status read_evaluator_binding_templates(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                        TemplateReadState& state) {
    constexpr std::string_view label = "evaluator binding";
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    const std::uint64_t n = t.rows();
    if (n == 0) return {};
    TableColumns states = CORVESTA_TRY(TableColumns::of(in, "current_states"));
    const auto dimension = states.rows() > 0 ? CORVESTA_TRY(states.u32("dimension")) : std::span<const std::uint32_t>{};
    const auto id = CORVESTA_TRY(t.u32("id"));
    const auto resolver = CORVESTA_TRY(t.u32("resolver_key_string_id"));
    const auto kernel = CORVESTA_TRY(t.u32("prepared_kernel_id"));
    const auto contract = CORVESTA_TRY(t.u8("contract_kind"));
    const auto signature = CORVESTA_TRY(t.u32("callable_signature_digest_id"));
    const auto input_states = CORVESTA_TRY(t.u32("input_state_sequence_id"));
    const auto output_state = CORVESTA_TRY(t.u32("output_state_template_id"));
    const auto input_layout = CORVESTA_TRY(t.u32("input_layout_sequence_id"));
    const auto output_layout = CORVESTA_TRY(t.u32("output_layout_sequence_id"));
    const auto expressions = CORVESTA_TRY(t.u32("exact_expression_digest_sequence_id"));
    const auto templates = CORVESTA_TRY(t.u32("semantic_template_sequence_id"));
    const auto callable = CORVESTA_TRY(t.u8("callable_kind"));
    const auto runtime_template = CORVESTA_TRY(t.u32("runtime_template_string_id"));
    const auto semantic_digest_id = CORVESTA_TRY(t.u32("semantic_digest_id"));
    CORVESTA_TRY(check_template_rows(label, id, resolver, n));
    std::map<std::uint32_t, std::uint32_t> claimed;
    std::map<std::uint32_t, CallableContract> kernel_contracts, template_contracts;
    std::set<std::uint32_t> kernels;
    const std::size_t strings = cat.strings.size(), digests = cat.digests.size();
    for (std::uint32_t i = 0; i < n; ++i) {
        CORVESTA_TRY(check_template_digest_reuse(state, semantic_digest_id[i], label));
        CORVESTA_TRY(check_template_id(resolver[i], strings, "evaluator resolver key"));
        if (contract[i] > 4) return fail_invalid_argument(fmt::format("unsupported evaluator contract kind {}", contract[i]));
        if (callable[i] > 1) return fail_invalid_argument(fmt::format("unsupported evaluator callable kind {}", callable[i]));
        CORVESTA_TRY(check_template_id(signature[i], digests, "evaluator callable signature"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], digests, "evaluator semantic digest"));
        const auto inputs = CORVESTA_TRY(lookup_template_u32_sequence(in, input_states[i], "evaluator input states"));
        CORVESTA_TRY(validate_row_references(inputs, states.rows(), "evaluator input states"));
        const bool has_output = output_state[i] != kNone;
        if (has_output) CORVESTA_TRY(check_template_id(output_state[i], states.rows(), "evaluator output state"));
        const auto in_layout = CORVESTA_TRY(lookup_template_u32_sequence(in, input_layout[i], "evaluator input layout"));
        const auto out_layout = CORVESTA_TRY(lookup_template_u32_sequence(in, output_layout[i], "evaluator output layout"));
        const auto exprs = CORVESTA_TRY(lookup_template_u32_sequence(in, expressions[i], "evaluator exact expressions"));
        if (in_layout.empty() || out_layout.empty() || exprs.empty())
            return fail_invalid_argument(fmt::format("evaluator binding {} has an empty layout or expression contract", i));
        CORVESTA_TRY(validate_row_references(in_layout, strings, "evaluator input layout"));
        CORVESTA_TRY(validate_row_references(out_layout, strings, "evaluator output layout"));
        CORVESTA_TRY(validate_row_references(exprs, digests, "evaluator exact expressions"));
        if (out_layout.size() != exprs.size())
            return fail_invalid_argument(fmt::format("evaluator binding {} output layout and exact expressions do not align", i));
        if (has_output) {
            if (out_layout.size() != dimension[output_state[i]])
                return fail_invalid_argument(fmt::format("evaluator binding {} output layout does not match state dimension", i));
            if (contract[i] > 2) return fail_invalid_argument(fmt::format("evaluator binding {} cannot produce a current state", i));
        } else if (contract[i] < 3) {
            return fail_invalid_argument(fmt::format("evaluator binding {} requires an output state", i));
        }
        if (callable[i] == 1) {
            if (kernel[i] != kNone || runtime_template[i] == kNone)
                return fail_invalid_argument(fmt::format("Corvesta-template evaluator binding {} has invalid callable identity", i));
            const std::uint32_t text_id = CORVESTA_TRY(check_template_id(runtime_template[i], strings, "evaluator runtime template"));
            const std::string_view text = cat.strings[text_id];
            const std::string h = to_hex(cat.digests[signature[i]]).substr(0, 24);
            if (contract[i] == 3) {
                if (text != "corvesta.closure-reduce.v1:" + h)
                    return fail_invalid_argument(fmt::format(
                        "Corvesta closure evaluator binding {} has an unauthenticated runtime template", i));
            } else if (contract[i] == 0) {
                constexpr std::string_view prefix = "corvesta.source-fill.";
                const std::string suffix = ".v1:" + h;
                if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
                    return fail_invalid_argument(fmt::format(
                        "Corvesta source evaluator binding {} has an unauthenticated runtime template", i));
                const std::string_view family = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
                static constexpr std::string_view kFamilies[] = {"spin2", "ghost", "scalar", "vector", "fermion", "auxiliary"};
                if (std::find(std::begin(kFamilies), std::end(kFamilies), family) == std::end(kFamilies))
                    return fail_invalid_argument(fmt::format("Corvesta source evaluator binding {} has unsupported family {}", i,
                                                             quoted_text(family)));
            } else {
                return fail_invalid_argument(fmt::format("Corvesta runtime templates are not registered for evaluator binding {} contract {}",
                                                         i, kContractNames[contract[i]]));
            }
        } else {
            if (kernel[i] == kNone || runtime_template[i] != kNone)
                return fail_invalid_argument(fmt::format("prepared-kernel evaluator binding {} has invalid callable identity", i));
            kernels.insert(kernel[i]);
        }
        const auto served = CORVESTA_TRY(lookup_template_u32_sequence(in, templates[i], "evaluator semantic templates"));
        if (served.empty()) return fail_invalid_argument(fmt::format("evaluator binding {} has no semantic templates", i));
        CORVESTA_TRY(check_strictly_increasing(served, "evaluator semantic templates"));
        for (std::uint32_t s : served) {
            const auto owner = state.string_owners.find(s);
            if (owner == state.string_owners.end())
                return fail_invalid_argument(fmt::format("evaluator binding {} references unknown semantic template string id {}", i, s));
            if (serving_contract(owner->second) != contract[i])
                return fail_invalid_argument(fmt::format("evaluator binding {} contract kind does not match semantic template {}", i, s));
            const auto [it, inserted] = claimed.emplace(s, i);
            if (!inserted)
                return fail_invalid_argument(fmt::format("semantic template {} belongs to evaluator bindings {} and {}", s,
                                                         it->second, i));
        }
        CallableContract tuple{signature[i], contract[i], {in_layout.begin(), in_layout.end()},
                               {out_layout.begin(), out_layout.end()}, {exprs.begin(), exprs.end()}};
        auto& contracts = callable[i] == 1 ? template_contracts : kernel_contracts;
        const auto [it, inserted] = contracts.emplace(callable[i] == 1 ? runtime_template[i] : kernel[i], tuple);
        if (!inserted && !(it->second == tuple))
            return fail_invalid_argument(fmt::format("{} has inconsistent evaluator callable contracts",
                                                     callable[i] == 1 ? "Corvesta runtime template" : "prepared kernel ID"));
    }
    state.prepared_kernel_count = static_cast<std::uint32_t>(kernels.size());
    return {};
}

Status check_template_evaluator_binding(const RecurrenceTemplateInput& in, std::uint32_t binding, std::uint8_t contract,
                                        std::span<const std::uint32_t> inputs, std::uint32_t output,
                                        std::uint32_t template_string_id) {
    TableColumns t = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    if (binding >= t.rows()) return fail_invalid_argument(fmt::format("unknown evaluator binding {}", binding));
    const auto contract_kind = CORVESTA_TRY(t.u8("contract_kind"));
    const auto input_states = CORVESTA_TRY(t.u32("input_state_sequence_id"));
    const auto output_state = CORVESTA_TRY(t.u32("output_state_template_id"));
    const auto served = CORVESTA_TRY(t.u32("semantic_template_sequence_id"));
    if (contract_kind[binding] != contract)
        return fail_invalid_argument(fmt::format("semantic template string id {} uses the wrong evaluator contract kind",
                                                 template_string_id));
    const auto states = CORVESTA_TRY(lookup_template_u32_sequence(in, input_states[binding], "evaluator states"));
    if (!std::equal(states.begin(), states.end(), inputs.begin(), inputs.end()))
        return fail_invalid_argument(fmt::format("semantic template string id {} evaluator input states do not match",
                                                 template_string_id));
    if (output_state[binding] != output)
        return fail_invalid_argument(fmt::format("semantic template string id {} evaluator output state does not match",
                                                 template_string_id));
    const auto list = CORVESTA_TRY(lookup_template_u32_sequence(in, served[binding], "evaluator semantic templates"));
    if (!std::binary_search(list.begin(), list.end(), template_string_id))
        return fail_invalid_argument(fmt::format("semantic template string id {} is absent from its evaluator binding",
                                                 template_string_id));
    return {};
}

Status link_template_evaluator_states(const RecurrenceTemplateInput& in) {
    TableColumns sources = CORVESTA_TRY(TableColumns::of(in, "sources"));
    if (sources.rows() > 0) {
        const auto names = CORVESTA_TRY(sources.u32("template_string_id"));
        const auto binding = CORVESTA_TRY(sources.u32("evaluator_binding_id"));
        const auto state_id = CORVESTA_TRY(sources.u32("state_template_id"));
        for (std::size_t i = 0; i < sources.rows(); ++i)
            CORVESTA_TRY(check_template_evaluator_binding(in, binding[i], 0, {}, state_id[i], names[i]));
    }
    TableColumns transitions = CORVESTA_TRY(TableColumns::of(in, "transitions"));
    if (transitions.rows() > 0) {
        const auto names = CORVESTA_TRY(transitions.u32("template_string_id"));
        const auto binding = CORVESTA_TRY(transitions.u32("evaluator_binding_id"));
        const auto inputs = CORVESTA_TRY(transitions.u32("input_state_sequence_id"));
        const auto result = CORVESTA_TRY(transitions.u32("result_state_template_id"));
        for (std::size_t i = 0; i < transitions.rows(); ++i) {
            const auto states = CORVESTA_TRY(lookup_template_u32_sequence(in, inputs[i], "transition states"));
            CORVESTA_TRY(check_template_evaluator_binding(in, binding[i], 1, states, result[i], names[i]));
        }
    }
    TableColumns propagators = CORVESTA_TRY(TableColumns::of(in, "propagators"));
    if (propagators.rows() > 0) {
        const auto names = CORVESTA_TRY(propagators.u32("template_string_id"));
        const auto binding = CORVESTA_TRY(propagators.u32("evaluator_binding_id"));
        const auto state_id = CORVESTA_TRY(propagators.u32("state_template_id"));
        for (std::size_t i = 0; i < propagators.rows(); ++i)
            if (binding[i] != kNone) {
                const std::uint32_t single[] = {state_id[i]};
                CORVESTA_TRY(check_template_evaluator_binding(in, binding[i], 2, single, state_id[i], names[i]));
            }
    }
    TableColumns closures = CORVESTA_TRY(TableColumns::of(in, "closures"));
    if (closures.rows() > 0) {
        const auto names = CORVESTA_TRY(closures.u32("template_string_id"));
        const auto binding = CORVESTA_TRY(closures.u32("evaluator_binding_id"));
        const auto inputs = CORVESTA_TRY(closures.u32("input_state_sequence_id"));
        for (std::size_t i = 0; i < closures.rows(); ++i) {
            const auto states = CORVESTA_TRY(lookup_template_u32_sequence(in, inputs[i], "closure states"));
            CORVESTA_TRY(check_template_evaluator_binding(in, binding[i], 3, states, kNone, names[i]));
        }
    }
    return {};
}

}  // namespace

Status read_later_template_tables(const RecurrenceTemplateInput& in, const TemplateCatalogues& cat,
                                  TemplateReadState& state) {
    CORVESTA_TRY(read_source_templates(in, cat, state));
    CORVESTA_TRY(read_runtime_helicity_contracts(in, cat, state));
    CORVESTA_TRY(read_quantum_flow_templates(in, cat, state));
    CORVESTA_TRY(read_contact_orbit_certificates(in, cat, state));
    CORVESTA_TRY(read_color_contraction_templates(in, cat, state));
    CORVESTA_TRY(read_symmetry_proof_templates(in, cat, state));
    CORVESTA_TRY(read_transition_templates(in, cat, state));
    CORVESTA_TRY(read_propagator_templates(in, cat, state));
    CORVESTA_TRY(read_closure_templates(in, cat, state));
    CORVESTA_TRY(read_evaluator_binding_templates(in, cat, state));
    CORVESTA_TRY(read_symmetry_proof_subjects(in, state));
    CORVESTA_TRY(link_template_evaluator_states(in));
    return {};
}

}  // namespace corvesta::recurrence::detail
