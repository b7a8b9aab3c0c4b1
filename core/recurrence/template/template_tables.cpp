#include "core/recurrence/template/detail/template_tables.hpp"

#include <algorithm>
#include <queue>
#include <set>

#include "core/recurrence/input/input_checks.hpp"

namespace corvesta::recurrence::detail {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Dense ids and strictly increasing template string ids: the first two
// passes of every template table.
Status check_template_rows(std::string_view label, std::span<const std::uint32_t> ids,
                           std::span<const std::uint32_t> template_string_ids, std::uint64_t rows) {
    for (std::size_t i = 0; i < rows; ++i)
        if (ids[i] != i) return fail(invalid(fmt::format("{} row {} has noncanonical id {}", label, i, ids[i])));
    for (std::size_t i = 1; i < rows; ++i)
        if (!(template_string_ids[i - 1] < template_string_ids[i]))
            return fail(invalid(fmt::format("{} records are not in strict semantic-identity order at row {}", label, i)));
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
        if (kind[i] > 2) return fail(invalid(fmt::format("unsupported parameter kind {}", kind[i])));
        if (value_type[i] > 1) return fail(invalid(fmt::format("unsupported parameter value type {}", value_type[i])));
        if (mutable_flag[i] > 1)
            return fail(invalid(fmt::format("{} must be encoded as 0 or 1, found {}", "parameter mutable", mutable_flag[i])));
        const bool has_default = default_factor_id[i] != kNone;
        if (has_default) CORVESTA_TRY(check_template_id(default_factor_id[i], cat.exact_factors.size(), "parameter default"));
        const bool has_expression = expression[i] != kNone;
        if (has_expression) CORVESTA_TRY(check_template_id(expression[i], cat.digests.size(), "parameter exact expression"));
        const auto deps = CORVESTA_TRY(lookup_template_u32_sequence(in, dependency_sequence_id[i], "parameter dependencies"));
        for (std::size_t k = 1; k < deps.size(); ++k)
            if (!(deps[k - 1] < deps[k]))
                return fail(invalid(fmt::format("{} is not strictly ordered at item {}", "parameter dependencies", k)));
        CORVESTA_TRY(validate_row_references(deps, n, "parameter dependencies"));
        if (std::find(deps.begin(), deps.end(), i) != deps.end())
            return fail(invalid(fmt::format("parameter {} depends directly on itself", i)));
        if (kind[i] == 1 && !has_expression)
            return fail(invalid(fmt::format("derived parameter {} has no exact expression digest", i)));
        if (kind[i] != 1 && !has_default)
            return fail(invalid(fmt::format("external/constant parameter {} has no exact default", i)));
        if (value_type[i] == 0 && has_default && cat.exact_factors[default_factor_id[i]].imag.numerator != 0)
            return fail(invalid(fmt::format("real parameter {} has a complex default", i)));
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
        return fail(invalid(fmt::format("parameter dependency graph contains a cycle involving: {}", list)));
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
        if (orientation[i] > 2) return fail(invalid(fmt::format("unsupported current orientation {}", orientation[i])));
        if (statistics[i] > 1) return fail(invalid(fmt::format("unsupported particle statistics {}", statistics[i])));
        if (dimension[i] == 0) return fail(invalid(fmt::format("current state {} has zero dimension", i)));
        const auto ordering = CORVESTA_TRY(lookup_template_u32_sequence(in, tensor[i], "current tensor ordering"));
        if (ordering.size() != dimension[i])
            return fail(invalid(fmt::format("current state {} dimension {} does not match tensor ordering length {}", i,
                                            dimension[i], ordering.size())));
        for (std::uint32_t label_id : ordering) CORVESTA_TRY(check_template_id(label_id, strings, "current tensor label"));
        if (mass[i] != kNone) CORVESTA_TRY(check_template_id(mass[i], parameters, "current mass parameter"));
        if (width[i] != kNone) CORVESTA_TRY(check_template_id(width[i], parameters, "current width parameter"));
        CORVESTA_TRY(check_template_id(semantic_digest_id[i], cat.digests.size(), "current-state semantic digest"));
    }
    return {};
}

Status read_later_template_tables(const RecurrenceTemplateInput& in, const TemplateCatalogues&, TemplateReadState& state) {
    // The evaluator bindings name the prepared kernels the catalogue needs.
    TableColumns bindings = CORVESTA_TRY(TableColumns::of(in, "evaluator_bindings"));
    if (bindings.rows() > 0) {
        const auto kernels = CORVESTA_TRY(bindings.u32("prepared_kernel_id"));
        std::set<std::uint32_t> distinct;
        for (std::size_t i = 0; i < bindings.rows(); ++i)
            if (kernels[i] != kNone) distinct.insert(kernels[i]);
        state.prepared_kernel_count = static_cast<std::uint32_t>(distinct.size());
    }
    return {};
}

}  // namespace corvesta::recurrence::detail
