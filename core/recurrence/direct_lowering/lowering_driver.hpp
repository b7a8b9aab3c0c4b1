// The first phases of a direct lowering: the caller's options and digests
// bound to the catalogues they were declared against, the prepared
// direct-template map checked against the evaluator bindings it names, and
// the catalogue lookups and finalization rows that follow from the program
// alone.  All refusals are InvalidArgument with the lowering prefix, except an
// unknown evaluator contract kind, which carries no prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/direct_arena/layout.hpp"
#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/direct_lowering/closure_blocks.hpp"
#include "core/recurrence/direct_lowering/direct_template_catalog.hpp"
#include "core/recurrence/direct_lowering/exact_factor_table.hpp"
#include "core/recurrence/direct_lowering/helicity_dispatch_lowering.hpp"
#include "core/recurrence/direct_lowering/lowered_rows.hpp"
#include "core/recurrence/direct_lowering/relation_application.hpp"
#include "core/recurrence/direct_lowering/selector_domains.hpp"
#include "core/recurrence/program/recurrence_program.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::recurrence {

struct DirectLoweringOptions {
    Sha256Digest schedule_semantic_digest{};
    Sha256Digest prepared_kernel_pack_digest{};
    Sha256Digest direct_template_catalog_digest{};
    std::uint32_t point_tile_size = 0;
    std::uint32_t workspace_mib = 0;
};

// Options, prepared-pack and direct-template binding, prepared runtime
// parameter slots, the direct-template map against the evaluator bindings,
// binding coverage and the catalogue identity of every current, in that order.
[[nodiscard]] Status check_direct_lowering_bindings(const RecurrenceProgram& program,
                                                    const RecurrenceTemplateCatalog& templates,
                                                    const PreparedDirectTemplateCatalog& executors,
                                                    const DirectLoweringOptions& options);

// The binding ID when binding `binding` serves `role`; `label` names the user.
[[nodiscard]] Result<std::uint32_t> evaluator_binding_for_role(const RecurrenceTemplateInput& templates,
                                                               std::uint32_t binding, corvesta::DirectExecutorRole role,
                                                               std::string_view label);
// The contribution's quantum-flow witness exists and its semantic digest,
// nonzero, is `coupling`, the contribution's runtime coupling digest.
[[nodiscard]] Status check_contribution_coupling_digest(const RecurrenceTemplateInput& templates,
                                                        const ProgramContribution& contribution,
                                                        const Sha256Digest& coupling);
// The dimension of a state template of the validated catalogue.
[[nodiscard]] Result<std::uint32_t> state_template_dimension(const RecurrenceTemplateInput& templates,
                                                             std::uint32_t state);
// Per current, the dimension of its state template (at most 65535).
[[nodiscard]] Result<std::vector<std::uint32_t>> current_component_counts(const RecurrenceProgram& program,
                                                                          const RecurrenceTemplateInput& templates);
[[nodiscard]] Result<const direct_arena::DirectArenaInterval*> arena_assignment_for_current(
    const direct_arena::DirectArenaLayout& arena, std::uint32_t current);

struct RowLoweringInputs {
    const RecurrenceTemplateInput& templates;
    const PreparedDirectTemplateCatalog& executors;
    const direct_arena::DirectArenaLayout& arena;
    const MomentumFormTables& momentum_forms;
    const ExactFactorTable& factors;
    std::span<const std::uint32_t> selector_domains;  // per current
};

// One row per finalization in program order; a finalization without a
// propagator whose factor is exactly one makes no row, any other such factor
// is applied by the identity finalizer.
[[nodiscard]] Result<std::vector<LoweredFinalizationRow>> lower_finalization_rows(const RecurrenceProgram& program,
                                                                                  const RowLoweringInputs& inputs);

// One row per source current in current order: its one external slot, its
// fixed source template (whose state must have the current's dimension) and
// the prepared source executor of that template's evaluator binding.
[[nodiscard]] Result<std::vector<LoweredSourceRow>> lower_source_rows(const RecurrenceProgram& program,
                                                                      const RowLoweringInputs& inputs);
// One row per contribution in program order: the parents' states against the
// transition's ordered input states (the exchanged pair too when the
// transition has an input-exchange factor), the result state, the parent
// momenta, and the parents in the executor's order.
// With `spent` (the program's own contributions, which the caller frees
// right after), the pages of the contributions already lowered are given
// back to the system as the lowered rows grow: the program's table and the
// lowered rows are the two largest tables of a big lowering, and held whole
// at once they were its peak. Nothing may read those contributions again.
[[nodiscard]] Result<std::vector<LoweredContributionRow>> lower_contribution_rows(
    const RecurrenceProgram& program, const RowLoweringInputs& inputs,
    std::vector<ProgramContribution>* spent = nullptr);

// The stage after every current's: the largest current stage plus one (1
// without currents).
[[nodiscard]] Result<std::uint16_t> closure_stage(const RecurrenceProgram& program);

// One row per runtime closure term in program order, at `stage`: the parents'
// states against the closure template's, the quantum-flow witness among the
// template's eligible flows, and the template's component coefficients (one
// per parent component) placed once in the exact-factor table.  The proof
// group is bound later.
[[nodiscard]] Result<std::vector<LoweredClosureRow>> lower_closure_rows(
    const RecurrenceProgram& program, const RowLoweringInputs& inputs, std::span<const std::uint32_t> closure_domains,
    std::uint16_t stage, std::vector<ExactComplexRational>& factors, ComponentFactorBlockIndex& blocks);

// Whether two parent states are the transition's input states in canonical
// order (or, when exchange is allowed, the reversed pair); lists of any
// other length never match.
[[nodiscard]] Result<bool> match_binary_parent_states(std::span<const std::uint32_t> input_states,
                                                      std::span<const std::uint32_t> canonical_order,
                                                      bool exchange_allowed,
                                                      std::span<const std::uint32_t> parent_states);

// Binds every closure row, in final order, to its proof group: the row's
// flags name the group, the group names the row and the digests of the row's
// component factors and selector domain.  Every runtime closure term must be
// lowered exactly once.
[[nodiscard]] Result<std::vector<ClosureProofGroup>> bind_closure_proof_groups(
    const RecurrenceProgram& program, std::vector<LoweredClosureRow>& rows,
    std::span<const ExactComplexRational> factors, std::span<const SelectorDomain> domains,
    std::span<const std::uint64_t> words);

struct DirectLoweringResult {
    DirectRecurrencePlanParts parts;
    std::optional<RelationDiscoveryOutcome> relations;  // absent in mode "off"
    std::optional<HelicityDispatchSplit> helicity_split;  // with a helicity support
};

// The whole lowering of one program, pure: nothing is published.  With an
// all-flow helicity support every lowered contribution, finalization and
// closure row also gets its support mask (`helicity_split`). With `spent`
// (the program itself, which the caller no longer needs) each of its tables
// goes as soon as its rows are lowered and the closure-proof contributions
// and certificates move into the plan instead of being copied: at
// g g -> 6 g the program's contributions alone are 1.8 GB beside their rows.
// What is left of a spent program is for destruction only.
[[nodiscard]] Result<DirectLoweringResult> lower_direct_plan(const RecurrenceProgram& program,
                                                             const RecurrenceTemplateCatalog& templates,
                                                             const PreparedDirectTemplateCatalog& executors,
                                                             const DirectLoweringOptions& options,
                                                             const RelationDiscoveryPolicy& policy,
                                                             const AllFlowHelicitySupport* support = nullptr,
                                                             RecurrenceProgram* spent = nullptr);

// An all-flow-union program's plan and its resolved-helicity dispatch: the
// program's helicity support is projected first (its errors unchanged), the
// plan lowered with relation discovery off and the dispatch cut from its
// row masks and checked against the plan.
[[nodiscard]] Result<std::pair<DirectRecurrencePlan, DirectHelicityDispatch>> lower_helicity_dispatch(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options);
// The same for a caller done with the program, which is spent as by
// `lower_direct_plan_with_policy` below.
[[nodiscard]] Result<std::pair<DirectRecurrencePlan, DirectHelicityDispatch>> lower_helicity_dispatch(
    RecurrenceProgram&& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options);
// The lowering validated into a plan by `DirectRecurrencePlan::from_parts`.
[[nodiscard]] Result<std::pair<DirectRecurrencePlan, std::optional<RelationDiscoveryOutcome>>>
lower_direct_plan_with_policy(const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
                              const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options,
                              const RelationDiscoveryPolicy& policy);
// The same for a caller done with the program: its tables go as they are
// lowered and its closure-proof rows move into the plan (at g g -> 6 g a
// copy was a gigabyte beside the program); the program is left for
// destruction only.
[[nodiscard]] Result<std::pair<DirectRecurrencePlan, std::optional<RelationDiscoveryOutcome>>>
lower_direct_plan_with_policy(RecurrenceProgram&& program, const RecurrenceTemplateCatalog& templates,
                              const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options,
                              const RelationDiscoveryPolicy& policy);
[[nodiscard]] Result<DirectRecurrencePlan> lower_direct_plan_with_default_policy(
    const RecurrenceProgram& program, const RecurrenceTemplateCatalog& templates,
    const PreparedDirectTemplateCatalog& executors, const DirectLoweringOptions& options);

}  // namespace corvesta::recurrence
