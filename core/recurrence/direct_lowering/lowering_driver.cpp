#include "core/recurrence/direct_lowering/lowering_driver.hpp"

#include <fmt/format.h>

#include <set>

#include "core/recurrence/direct_lowering/current_records.hpp"

namespace corvesta::recurrence {
namespace {

using Role = corvesta::DirectExecutorRole;

constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr std::uint8_t kModelParameterContract = 4;

std::string hex(const Sha256Digest& digest) { return to_hex(std::span<const std::uint8_t>(digest)); }

CorvestaError unsupported_contract_kind(std::uint32_t kind) {
    return CorvestaError::invalid_argument(fmt::format("unsupported evaluator contract kind {}", kind));
}

struct EvaluatorBindingColumns {
    std::span<const std::uint32_t> ids;
    std::span<const std::uint8_t> contract_kinds;
};

Result<EvaluatorBindingColumns> evaluator_binding_columns(const RecurrenceTemplateInput& templates) {
    TableColumns t = CORVESTA_TRY(TableColumns::of(templates, "evaluator_bindings"));
    return EvaluatorBindingColumns{CORVESTA_TRY(t.u32("id")), CORVESTA_TRY(t.u8("contract_kind"))};
}

Status check_prepared_runtime_slots(const RecurrenceTemplateInput& templates) {
    TableColumns t = CORVESTA_TRY(TableColumns::of(templates, "parameters"));
    const std::span<const std::uint32_t> ids = CORVESTA_TRY(t.u32("id"));
    const std::span<const std::uint32_t> slots = CORVESTA_TRY(t.u32("prepared_parameter_id"));
    const std::uint64_t count = t.rows();
    std::set<std::uint32_t> claimed;
    for (std::uint64_t row = 0; row < count; ++row) {
        const std::uint32_t slot = slots[row];
        if (slot == kNoSlot) continue;
        if (slot >= count)
            return fail(direct_lowering_error(fmt::format(
                "parameter template {} prepared runtime slot {} is out of bounds {}", ids[row], slot, count)));
        if (!claimed.insert(slot).second)
            return fail(direct_lowering_error(
                fmt::format("prepared runtime parameter slot {} is assigned more than once", slot)));
    }
    return {};
}

Status check_direct_template_mapping(const EvaluatorBindingColumns& bindings,
                                     const PreparedDirectTemplateCatalog& executors) {
    for (const auto& entry : executors.mappings()) {
        const DirectTemplateMappingKey& key = entry.first;
        if (key.identity_finalizer) continue;
        const std::uint32_t binding = key.evaluator_binding_id;
        if (binding >= bindings.ids.size())
            return fail(direct_lowering_error(
                fmt::format("prepared direct-template mapping references absent evaluator binding {}", binding)));
        const std::uint8_t kind = bindings.contract_kinds[binding];
        if (kind > kModelParameterContract) return fail(unsupported_contract_kind(kind));
        if (kind == kModelParameterContract)
            return fail(direct_lowering_error(
                fmt::format("model-parameter evaluator binding {} cannot be a direct row executor", binding)));
        const Role expected = static_cast<Role>(kind);
        if (key.role != expected)
            return fail(direct_lowering_error(
                fmt::format("prepared direct-template mapping for evaluator binding {} has role {}, expected {}",
                            binding, direct_executor_role_display(key.role), direct_executor_role_display(expected))));
    }
    return {};
}

Status check_binding_coverage(const EvaluatorBindingColumns& bindings, const PreparedDirectTemplateCatalog& executors) {
    for (std::size_t binding = 0; binding < bindings.ids.size(); ++binding) {
        const std::uint8_t kind = bindings.contract_kinds[binding];
        if (kind > kModelParameterContract) return fail(unsupported_contract_kind(kind));
        if (kind == kModelParameterContract) continue;
        CORVESTA_TRY(executors.executor_for_binding(static_cast<Role>(kind), static_cast<std::uint32_t>(binding)));
    }
    return {};
}

}  // namespace

Status check_direct_lowering_bindings(const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
                                      const PreparedDirectTemplateCatalog& executors,
                                      const DirectLoweringOptions& options) {
    if (options.point_tile_size == 0 || options.workspace_mib == 0)
        return fail(direct_lowering_error("point tile size and workspace MiB must both be positive"));
    const RecurrenceTemplateInput& input = templates.input;
    if (options.prepared_kernel_pack_digest != input.prepared_kernel_pack_digest)
        return fail(direct_lowering_error(fmt::format("prepared-pack digest {} does not match validated template pack {}",
                                                      hex(options.prepared_kernel_pack_digest),
                                                      hex(input.prepared_kernel_pack_digest))));
    if (options.direct_template_catalog_digest != executors.catalog_digest())
        return fail(direct_lowering_error(fmt::format("direct-template catalog digest {} does not match resolver catalog {}",
                                                      hex(options.direct_template_catalog_digest),
                                                      hex(executors.catalog_digest()))));
    CORVESTA_TRY(check_prepared_runtime_slots(input));
    const EvaluatorBindingColumns bindings = CORVESTA_TRY(evaluator_binding_columns(input));
    CORVESTA_TRY(check_direct_template_mapping(bindings, executors));
    CORVESTA_TRY(check_binding_coverage(bindings, executors));
    for (const ProgramCurrent& current : program.currents) {
        if (current.key.catalog_block != input.catalog_digest)
            return fail(direct_lowering_error(
                fmt::format("current {} template-catalog digest does not match the validated catalog", current.id)));
    }
    return {};
}

Result<std::uint32_t> evaluator_binding_for_role(const RecurrenceTemplateInput& templates, std::uint32_t binding,
                                                 Role role, std::string_view label) {
    if (binding == kMissingEvaluatorBinding)
        return fail(direct_lowering_error(
            fmt::format("{} has no prepared evaluator binding to use as a provisional direct executor", label)));
    const EvaluatorBindingColumns bindings = CORVESTA_TRY(evaluator_binding_columns(templates));
    if (binding >= bindings.ids.size())
        return fail(direct_lowering_error(fmt::format("{} references absent evaluator binding {}", label, binding)));
    const std::uint8_t kind = bindings.contract_kinds[binding];
    if (kind > kModelParameterContract) return fail(unsupported_contract_kind(kind));
    if (bindings.ids[binding] != binding || kind != static_cast<std::uint8_t>(role))
        return fail(direct_lowering_error(fmt::format("{} evaluator binding {} has the wrong direct role", label, binding)));
    return binding;
}

Result<std::uint32_t> state_template_dimension(const RecurrenceTemplateInput& templates, std::uint32_t state) {
    TableColumns t = CORVESTA_TRY(TableColumns::of(templates, "current_states"));
    const std::span<const std::uint32_t> dimensions = CORVESTA_TRY(t.u32("dimension"));
    if (state >= t.rows())
        return fail(direct_lowering_error(fmt::format("state template {} is absent from the validated catalog", state)));
    return dimensions[state];
}

Result<std::vector<std::uint32_t>> current_component_counts(const RecurrenceProgram& program,
                                                            const RecurrenceTemplateInput& templates) {
    std::vector<std::uint32_t> counts;
    counts.reserve(program.currents.size());
    for (const ProgramCurrent& current : program.currents) {
        const std::uint32_t dimension = CORVESTA_TRY(state_template_dimension(templates, current.key.current_state));
        if (dimension > 0xFFFF)
            return fail(direct_lowering_error(fmt::format(
                "current {} state dimension {} exceeds the direct-row u16 component domain", current.id, dimension)));
        counts.push_back(dimension);
    }
    return counts;
}

Result<const direct_arena::DirectArenaInterval*> arena_assignment_for_current(const direct_arena::DirectArenaLayout& arena,
                                                                              std::uint32_t current) {
    if (current >= arena.intervals.size() || arena.intervals[current].value_id != current)
        return fail(direct_lowering_error(fmt::format("arena assignment for semantic current {} is absent", current)));
    return &arena.intervals[current];
}

Result<std::vector<LoweredFinalizationRow>> lower_finalization_rows(const RecurrenceProgram& program,
                                                                    const FinalizationRowInputs& in) {
    TableColumns propagators = CORVESTA_TRY(TableColumns::of(in.templates, "propagators"));
    const std::span<const std::uint32_t> states = CORVESTA_TRY(propagators.u32("state_template_id"));
    const std::span<const std::uint8_t> active = CORVESTA_TRY(propagators.u8("applies_propagator"));
    const std::span<const std::uint32_t> bindings = CORVESTA_TRY(propagators.u32("evaluator_binding_id"));
    std::vector<LoweredFinalizationRow> rows;
    for (const ProgramFinalization& finalization : program.finalizations) {
        if (finalization.current >= program.currents.size())
            return fail(direct_lowering_error("finalization current is absent"));
        const ProgramCurrent& current = program.currents[finalization.current];
        std::uint32_t executor = 0;
        if (finalization.propagator) {
            const std::uint32_t propagator = *finalization.propagator;
            if (propagator >= propagators.rows())
                return fail(direct_lowering_error(fmt::format(
                    "finalization {} references absent propagator template {}", finalization.id, propagator)));
            if (active[propagator] == 0 || states[propagator] != current.key.current_state)
                return fail(direct_lowering_error(fmt::format(
                    "finalization {} does not match an active propagator for current {}", finalization.id, current.id)));
            const std::uint32_t binding = CORVESTA_TRY(
                evaluator_binding_for_role(in.templates, bindings[propagator], Role::Finalization, "finalization"));
            executor = CORVESTA_TRY(in.executors.executor_for_binding(Role::Finalization, binding)).direct_executor_id;
        } else {
            if (finalization.factor == ExactComplexRational::one()) continue;
            executor = CORVESTA_TRY(in.executors.identity_finalizer_executor());
        }
        const direct_arena::DirectArenaInterval* arena = CORVESTA_TRY(arena_assignment_for_current(in.arena, current.id));
        LoweredFinalizationRow row;
        row.executor = executor;
        row.current = current.id;
        row.stage = CORVESTA_TRY(current_stage_from_support(current.key.support.size(), current.id));
        if (arena->width > 0xFFFF)
            return fail(direct_lowering_error(fmt::format("current {} component count exceeds u16", current.id)));
        row.row.component_base = arena->base;
        row.row.component_count = static_cast<std::uint16_t>(arena->width);
        row.row.momentum_form = CORVESTA_TRY(lookup_momentum_form(in.momentum_forms, current.key.momentum));
        row.row.exact_factor = CORVESTA_TRY(lookup_exact_factor(in.factors, finalization.factor));
        if (current.id >= in.selector_domains.size()) return fail(direct_lowering_error("selector current is absent"));
        row.row.selector_domain = in.selector_domains[current.id];
        row.row.flags = 0;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace corvesta::recurrence
