/*
 * Validates the manifest of a compiled execution together with the auxiliary executions nested in
 * it. The manifest is first reduced to a tree of outlines, which hold the compared fields and
 * point back at the evaluator records; most checks walk that tree, while the helicity-selector and
 * recurrence checks need the full manifest. The entry point compares the capability lists with the
 * outer manifest, then checks portability, file confinement, the shape of the auxiliary
 * executions, the derived capabilities and last the helicity recurrences. The first fault ends the
 * run and is returned.
 */
#include "core/engine/runtime_load/compiled_execution_checks.hpp"
#include "core/engine/runtime_load/helicity_recurrence_proofs.hpp"

#include <set>
#include <variant>

#include <fmt/format.h>

#include "core/engine/vocabulary/capability_lists.hpp"
#include "core/engine/runtime_load/evaluator_paths.hpp"
#include "core/evaluator/serialized_tree.hpp"
#include "core/foundations/checked.hpp"

namespace corvesta::runtime_load {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
    for (const std::string& s : list)
        if (s == id) return true;
    return false;
}

// The amplitude stage is stored apart from the other stages, so a plain loop over set.stages would
// miss it. It is visited last, and an error from an earlier visit ends the walk before it.
template <class Visit>
Status each_stage(const evaluator::GenericStageEvaluatorArtifactsManifest& set, Visit visit) {
    for (const evaluator::GenericSerializedStageEvaluatorManifest& stage : set.stages) CORVESTA_TRY(visit(stage));
    return visit(set.amplitude_stage);
}

bool has_color_selector_slots(const evaluator::GenericSerializedStageEvaluatorManifest& stage) {
    for (const auto& slot : stage.output_slots)
        if (!slot.color_selector_domain_ids.empty()) return true;
    return false;
}

// Capabilities and runtime availability are left out on purpose of the comparison's scope: an
// auxiliary execution may differ from its primary in those, but not in the process it describes.
bool same_process_contract(const CompiledExecutionOutline& a, const CompiledExecutionOutline& b) {
    return a.process == b.process && a.key == b.key && a.color_accuracy == b.color_accuracy &&
           a.external_pdg_order == b.external_pdg_order;
}

CapabilitySet to_set(const evaluator::CapabilitySet& s) { return CapabilitySet(s.begin(), s.end()); }

// A wrapped sum could land on zero, which the portable check reads as having no portable evaluator
// at all, so overflow is an error of its own.
Result<std::uint64_t> add_leaf_count(std::uint64_t n, std::uint64_t k) {
    const auto sum = corvesta::checked_add(n, k);
    if (!sum) return fail_integrity("portable evaluator leaf count overflows");
    return *sum;
}

}  // namespace

// Rebuilds the capability set from the evaluators and the structure of the execution and requires
// the declared list to equal it. Nested executions go first: their declared lists are merged into
// this one's set further down, so they must already have been held against their own contents.
Status check_execution_capabilities(const CompiledExecutionOutline& m) {
    if (m.helicity_sum_execution) CORVESTA_TRY(check_execution_capabilities(*m.helicity_sum_execution));
    for (const auto& nested : m.helicity_selector_executions) CORVESTA_TRY(check_execution_capabilities(nested));
    for (const auto& [sector, nested] : m.color_selector_executions) CORVESTA_TRY(check_execution_capabilities(nested));

    CapabilitySet derived;
    if (const auto* mp = m.model_parameter_evaluator) {
        CORVESTA_TRY(evaluator::check_evaluator_runtime_capability(mp->evaluator));
        const CapabilitySet e = to_set(CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(mp->evaluator)));
        // The evaluator's own list has to agree before its capabilities count towards the
        // execution, so a mismatch is reported at the evaluator and not as a vague difference of
        // the whole set.
        CORVESTA_TRY(
            check_evaluator_capability_list(mp->required_runtime_capabilities, e, "model-parameter evaluator"));
        derived.insert(e.begin(), e.end());
    }
    if (const auto* set = m.stage_evaluators) {
        // s is the union over the stages. The two flags combine differently: one stage with
        // selector slots is enough for selector_slots, while a single stage without a plane arena,
        // the amplitude stage included, clears every_plane_arena.
        CapabilitySet s;
        bool selector_slots = false;
        bool every_plane_arena = true;
        CORVESTA_TRY(each_stage(*set, [&](const evaluator::GenericSerializedStageEvaluatorManifest& stage) -> Status {
            CORVESTA_TRY(evaluator::check_evaluator_runtime_capability(stage.evaluator));
            const evaluator::CapabilitySet e = CORVESTA_TRY(evaluator::evaluator_runtime_capabilities(stage.evaluator));
            s.insert(e.begin(), e.end());
            selector_slots = selector_slots || has_color_selector_slots(stage);
            every_plane_arena = every_plane_arena && stage.compiled_plane_arena.has_value();
            return {};
        }));
        const bool selector_metadata = (m.has_helicity_recurrence && m.has_helicity_materialization) || selector_slots;
        // The stage evaluators do not reveal this capability, so it is taken from the declared
        // list and only held against the metadata. Declaring it without metadata fails; having
        // metadata without declaring it passes here and leaves s unchanged.
        if (contains(set->required_runtime_capabilities, kRuntimeSelectorsCapability)) {
            if (!selector_metadata)
                return fail_integrity("compiled runtime-selector capability has no selector metadata");
            s.emplace(kRuntimeSelectorsCapability);
        }
        // The same one-way rule as for the selectors: with three stages of which two carry an
        // arena, a set that declares the capability fails, and one that does not declare it goes
        // on.
        if (contains(set->required_runtime_capabilities, kPlaneArenaCapability)) {
            if (!every_plane_arena)
                return fail_integrity("compiled-plane-arena-v1 capability has incomplete stage metadata");
            s.emplace(kPlaneArenaCapability);
        }
        // Must follow the two blocks above, since a declared selector or arena capability would
        // otherwise be missing from s and be refused as a mismatch.
        CORVESTA_TRY(check_evaluator_capability_list(set->required_runtime_capabilities, s, "stage evaluator set"));
        derived.insert(s.begin(), s.end());
    }
    // A helicity-sum execution takes precedence: the dual-lane capability then replaces the
    // primary-recurrence one, even when this execution has a materialized recurrence itself.
    if (m.helicity_sum_execution) {
        derived.insert(m.helicity_sum_execution->required_runtime_capabilities.begin(),
                       m.helicity_sum_execution->required_runtime_capabilities.end());
        derived.emplace(kHelicityDualLaneCapability);
    } else if (m.has_helicity_recurrence && m.has_helicity_materialization) {
        derived.emplace(kHelicityPrimaryRecurrenceCapability);
    }
    // Whatever the nested executions declare becomes a requirement of the parent as well. The
    // runtime-selector capability may be added here and again for the colour selectors; the set
    // absorbs the repetition.
    if (!m.helicity_selector_executions.empty()) {
        for (const auto& nested : m.helicity_selector_executions)
            derived.insert(nested.required_runtime_capabilities.begin(), nested.required_runtime_capabilities.end());
        derived.emplace(kHelicitySelectorUnionCapability);
        derived.emplace(kRuntimeSelectorsCapability);
    }
    if (!m.color_selector_executions.empty()) {
        for (const auto& [sector, nested] : m.color_selector_executions)
            derived.insert(nested.required_runtime_capabilities.begin(), nested.required_runtime_capabilities.end());
        derived.emplace(kColorTopologyLanesCapability);
        derived.emplace(kRuntimeSelectorsCapability);
    }
    // The two texts are the ones compiled_execution_outline writes and must be changed together
    // with it. Any other value, such as that of an execution without a factorized block, adds no
    // capability.
    if (m.repeated_block_factorization == "klein-four-walsh") derived.emplace(kWalshCapability);
    if (m.repeated_block_factorization == "elementary-abelian-walsh") derived.emplace(kWalshC2kCapability);
    if (m.has_color_contraction_payload) derived.emplace("corvesta.color-contraction.symmetric-group-fft.v1");

    CapabilitySet declared;
    // A declared list with a repeated entry goes straight to the error, even if its distinct
    // entries would match the derived set.
    if (as_duplicate_free_set(m.required_runtime_capabilities, declared)) {
        if (declared == derived) return {};
        CapabilitySet lenient = derived;
        // One omission is tolerated: with a derived set of X and the primary-recurrence
        // capability, declaring only X passes. The erase count must be 1, so the tolerance applies
        // only when that capability was derived, and leaving out anything else still fails.
        if (lenient.erase(std::string(kHelicityPrimaryRecurrenceCapability)) == 1 && declared == lenient) return {};
    }
    return fail_integrity(fmt::format("execution manifest capabilities {} do not match evaluator capabilities {}",
                                      format_capability_list(m.required_runtime_capabilities),
                                      format_capability_set(derived)));
}

// Nested executions are checked with the same directory, so their evaluator paths are resolved
// from the primary's directory as well. A directory that has no path relative to the artifact root
// is refused before any reference is looked at.
Status check_evaluator_root_inside_artifact(const artifact::LoadedArtifact& artifact, const fs::path& directory,
                                            const CompiledExecutionOutline& m) {
    const auto base = relative_to_artifact_root(artifact.root, directory);
    if (!base) return fail_security("evaluator root escapes the verified artifact root");
    // The generic form uses forward slashes on every platform, so the references are checked
    // against the same text everywhere.
    const std::string base_text = base->generic_string();
    if (m.model_parameter_evaluator)
        CORVESTA_TRY(check_evaluator_state_references(artifact, base_text, m.model_parameter_evaluator->evaluator));
    if (m.stage_evaluators)
        CORVESTA_TRY(each_stage(*m.stage_evaluators, [&](const evaluator::GenericSerializedStageEvaluatorManifest& s) {
            return check_evaluator_state_references(artifact, base_text, s.evaluator);
        }));
    if (m.helicity_sum_execution)
        CORVESTA_TRY(check_evaluator_root_inside_artifact(artifact, directory, *m.helicity_sum_execution));
    for (const auto& nested : m.helicity_selector_executions)
        CORVESTA_TRY(check_evaluator_root_inside_artifact(artifact, directory, nested));
    for (const auto& [sector, nested] : m.color_selector_executions)
        CORVESTA_TRY(check_evaluator_root_inside_artifact(artifact, directory, nested));
    return {};
}

// Returns the sum of the leaf counts of the evaluators in this execution and in those nested in
// it. With 1 for the model parameters, 2 and 3 for two stages and 4 for a nested execution, the
// result is 10.
Result<std::uint64_t> check_portable_evaluator_manifest(const CompiledExecutionOutline& m) {
    std::uint64_t n = 0;
    if (m.model_parameter_evaluator)
        n = CORVESTA_TRY(check_portable_compiled_evaluators(m.model_parameter_evaluator->evaluator));
    if (m.stage_evaluators)
        CORVESTA_TRY(
            each_stage(*m.stage_evaluators, [&](const evaluator::GenericSerializedStageEvaluatorManifest& s) -> Status {
                n = CORVESTA_TRY(add_leaf_count(n, CORVESTA_TRY(check_portable_compiled_evaluators(s.evaluator))));
                // Arena leaves carry their own optimization level, which the check of the stage
                // evaluator's tree does not get to see. They are tested here but add nothing to
                // the count.
                if (s.compiled_plane_arena)
                    for (const auto& leaf : s.compiled_plane_arena->leaves)
                        if (!is_portable_optimization_level(leaf.optimization_level))
                            return fail_compatibility(kPortableEvaluatorMessage);
                return {};
            }));
    if (m.helicity_sum_execution)
        n = CORVESTA_TRY(add_leaf_count(n, CORVESTA_TRY(check_portable_evaluator_manifest(*m.helicity_sum_execution))));
    for (const auto& nested : m.helicity_selector_executions)
        n = CORVESTA_TRY(add_leaf_count(n, CORVESTA_TRY(check_portable_evaluator_manifest(nested))));
    for (const auto& [sector, nested] : m.color_selector_executions)
        n = CORVESTA_TRY(add_leaf_count(n, CORVESTA_TRY(check_portable_evaluator_manifest(nested))));
    // Zero is a fault only for an execution that claims to be runnable. The recursion applies this
    // to each execution by itself, so a runnable nested one without leaves fails even when its
    // parent has some.
    if (n == 0 && m.runtime_available) return fail_compatibility(kPortableEvaluatorMessage);
    return n;
}

// Absence is valid and passes at once. Otherwise the nested execution must bring its own reduction
// and describe the same process; it may have a helicity recurrence, but not together with a
// materialization.
Status check_helicity_sum_execution(const CompiledExecutionOutline& m) {
    if (!m.helicity_sum_execution) return {};
    const CompiledExecutionOutline& n = *m.helicity_sum_execution;
    if (n.helicity_sum_execution || !n.helicity_selector_executions.empty())
        return fail_integrity("compiled helicity-sum execution cannot contain another auxiliary execution");
    if (!n.has_physics_reduction) return fail_integrity("compiled helicity-sum execution has no reduction override");
    if (n.has_helicity_recurrence && n.has_helicity_materialization)
        return fail_integrity("compiled helicity-sum execution cannot contain helicity materialization");
    if (!same_process_contract(n, m))
        return fail_integrity("compiled helicity-sum execution does not match its primary process contract");
    return {};
}

namespace {

using DomainStates = std::vector<std::pair<std::uint64_t, std::int32_t>>;

// Drops the domain id and keeps label and helicity, so domains of different executions can be
// compared although each numbers its own. The listed order counts: the same states in another
// order give an unequal result.
DomainStates states_of(const helicity_lane::HelicitySelectorDomainManifest& d) {
    DomainStates out;
    for (const auto& s : d.source_states) out.emplace_back(s.external_label, s.helicity);
    return out;
}

// Being a set, the result does not depend on the order or numbering of the domains, and domains
// with equal states collapse into one. Incomplete domains are left out.
std::set<DomainStates> complete_contract(const helicity_lane::HelicityRecurrenceManifest& r) {
    std::set<DomainStates> out;
    for (const auto& d : r.selector_domains)
        if (d.complete) out.insert(states_of(d));
    return out;
}

// A structural-zero id names a position in its own domain list; one beyond
// it has no contract to compare, so it is refused rather than read.
Result<std::set<DomainStates>> structural_zero_contract(const helicity_lane::HelicityRecurrenceManifest& r) {
    std::set<DomainStates> out;
    for (std::uint64_t id : r.structural_zero_selector_domain_ids) {
        if (id >= r.selector_domains.size())
            return fail_integrity(
                fmt::format("helicity-selector structural-zero domain {} lies beyond {} selector domains", id,
                            r.selector_domains.size()));
        out.insert(states_of(r.selector_domains[id]));
    }
    return out;
}

// The layout a parent-closure execution shares with its primary: the whole
// parameter layout, both storages' component counts, the momentum slots'
// count and ids and the external-particle count.
bool same_layout(const manifest_records::ExecutionPlan& a, const manifest_records::ExecutionPlan& b) {
    if (!(a.parameter_layout == b.parameter_layout) ||
        a.value_storage.component_count != b.value_storage.component_count ||
        a.current_storage.component_count != b.current_storage.component_count ||
        a.momentum_slots.size() != b.momentum_slots.size() ||
        a.external_particles.size() != b.external_particles.size())
        return false;
    // The sizes were found equal above, so k is valid in both lists. Ids are compared position by
    // position: 0, 1 against 1, 0 is a different layout.
    for (std::size_t k = 0; k < a.momentum_slots.size(); ++k)
        if (a.momentum_slots[k].momentum_slot_id != b.momentum_slots[k].momentum_slot_id) return false;
    return true;
}

// Looks at the runtime schema alone, unlike the outline, which also accepts the compiled section.
// Callers rely on this: after a true result they dereference the schema's recurrence and its
// materialization without a further test.
bool materialized(const manifest_records::ExecutionManifest& m) {
    return m.runtime_schema.helicity_recurrence && m.runtime_schema.helicity_recurrence->materialization;
}

}  // namespace

// Holds each helicity-selector execution against the primary. Common rules come first; then a
// nested-runtime execution must repeat the primary's domain contracts and have a schedule for each
// domain it serves, while the other mode, the parent closure, must share the primary's layout and
// own neither replay nor materialization.
Status load_compiled_helicity_selectors(const manifest_records::ExecutionManifest& primary) {
    if (primary.helicity_selector_executions.empty()) return {};
    if (!materialized(primary))
        return fail_integrity("compiled helicity-selector executions require primary helicity materialization");
    const helicity_lane::HelicityRecurrenceManifest& own = *primary.runtime_schema.helicity_recurrence;
    // Lives across the whole loop, so a domain can belong to one execution only. If execution 0
    // lists domains 0 and 1 and execution 1 lists 1 and 2, the second fails at domain 1.
    std::set<std::uint64_t> claimed;
    for (std::size_t i = 0; i < primary.helicity_selector_executions.size(); ++i) {
        const auto& e = primary.helicity_selector_executions[i];
        if (e.selector_domain_ids.empty())
            return fail_integrity(fmt::format("compiled helicity-selector execution {} has no selector domains", i));
        for (std::uint64_t d : e.selector_domain_ids) {
            // The range test has to precede the indexing below. A domain's id must also equal its
            // position, because d serves as an index here and again when the twin domain is
            // searched.
            if (d >= own.selector_domains.size())
                return fail_integrity(
                    fmt::format("compiled helicity-selector execution {} references unknown selector domain {}", i, d));
            if (own.selector_domains[d].id != d || !own.selector_domains[d].complete)
                return fail_integrity(fmt::format(
                    "compiled helicity-selector execution {} references incomplete selector domain {}", i, d));
            if (!claimed.insert(d).second)
                return fail_integrity(
                    fmt::format("compiled helicity-selector executions contain duplicate selector domain {}", d));
        }
        // An entry without an execution has to be caught before the dereference. The outline
        // leaves such entries out silently, so the checks that walk the outline do not report
        // them.
        if (!e.execution) return fail_internal("helicity-selector execution is absent");
        const manifest_records::ExecutionManifest& n = *e.execution;
        if (n.helicity_sum_execution || !n.color_selector_executions.empty())
            return fail_integrity(
                "compiled helicity-selector execution cannot contain a helicity-sum or color-selector auxiliary execution");
        const bool nested_runtime = e.schedule_mode == generic_plan::GenericHelicitySelectorScheduleMode::NestedRuntime;
        if (!n.helicity_selector_executions.empty() && !nested_runtime)
            return fail_integrity("only a nested-runtime helicity-selector execution may contain closure lanes");
        if (!n.physics_reduction)
            return fail_integrity("compiled helicity-selector execution has no reduction override");
        // Compares the same four fields as same_process_contract, which takes outlines and not
        // full manifests.
        if (n.process != primary.process || n.key != primary.key || n.color_accuracy != primary.color_accuracy ||
            n.external_pdg_order != primary.external_pdg_order)
            return fail_integrity("compiled helicity-selector execution does not match its primary process contract");
        if (!nested_runtime) {
            if (n.compiled.lc_topology_replay || n.compiled.color_topology_replay ||
                n.runtime_schema.amplitude_stage.color_topology_replay)
                return fail_integrity("parent-closure helicity-selector execution cannot own colour-topology replay");
            if (materialized(n))
                return fail_integrity(
                    "parent-closure helicity-selector execution cannot contain helicity materialization");
            if (!same_layout(n.runtime_schema, primary.runtime_schema))
                return fail_integrity(
                    "parent-closure helicity-selector execution layout does not match its primary execution");
            // The remaining checks concern the execution's own recurrence, which only the
            // nested-runtime mode must have.
            continue;
        }
        // Guards the dereferences of the recurrence and its materialization below.
        if (!materialized(n))
            return fail_integrity("nested-runtime helicity-selector execution requires helicity materialization");
        const helicity_lane::HelicityRecurrenceManifest& theirs = *n.runtime_schema.helicity_recurrence;
        if (complete_contract(theirs) != complete_contract(own))
            return fail_integrity(fmt::format(
                "nested-runtime helicity-selector execution {} disagrees with the primary complete-helicity domain contract",
                i));
        // A structural-zero id out of range on either side returns its own error before the two
        // sets are compared.
        if (CORVESTA_TRY(structural_zero_contract(theirs)) != CORVESTA_TRY(structural_zero_contract(own)))
            return fail_integrity(fmt::format(
                "nested-runtime helicity-selector execution {} disagrees with the primary structural-zero domain contract",
                i));
        std::set<std::uint64_t> scheduled;
        for (const auto& s : theirs.materialization->selector_schedules) scheduled.insert(s.selector_domain_id);
        for (std::uint64_t d : e.selector_domain_ids) {
            // Ids are local to each execution, so the primary's domain is found again by its
            // states. Domain 3 of the primary may be domain 0 of the nested execution, and then 0
            // is the id that must appear among its schedules.
            const DomainStates wanted = states_of(own.selector_domains[d]);
            const helicity_lane::HelicitySelectorDomainManifest* twin = nullptr;
            for (const auto& candidate : theirs.selector_domains)
                if (candidate.complete && states_of(candidate) == wanted) {
                    twin = &candidate;
                    break;
                }
            // Domain d is complete and the complete contracts were found equal, so a twin is
            // expected to exist; the test keeps the dereference below from depending on that
            // earlier comparison.
            if (twin == nullptr)
                return fail_integrity(
                    fmt::format("nested-runtime helicity-selector execution {} omits selector domain {}", i, d));
            if (!scheduled.contains(twin->id))
                return fail_integrity(fmt::format(
                    "nested-runtime helicity-selector execution {} has no materialized schedule for selector domain {}",
                    i, d));
        }
    }
    return {};
}

// Colour-selector executions are leaves of the tree: none may hold an auxiliary execution of any
// of the three kinds. Each needs its own reduction and a sector id that no other one uses, and an
// empty list passes.
Status check_color_selector_executions(const CompiledExecutionOutline& m) {
    std::set<std::int64_t> seen;
    for (const auto& [sector, n] : m.color_selector_executions) {
        if (!seen.insert(sector).second)
            return fail_integrity(
                fmt::format("compiled color-selector executions contain duplicate materialized sector {}", sector));
        if (n.helicity_sum_execution || !n.helicity_selector_executions.empty() || !n.color_selector_executions.empty())
            return fail_integrity("compiled color-selector execution cannot contain auxiliary executions");
        if (!n.has_physics_reduction)
            return fail_integrity("compiled color-selector execution has no reduction override");
        if (!same_process_contract(n, m))
            return fail_integrity("compiled color-selector execution does not match its primary process contract");
    }
    return {};
}

// The outline keeps raw pointers to the evaluator records inside m, and the nested outlines do the
// same, so m must outlive the result and must not be changed while it is in use.
CompiledExecutionOutline compiled_execution_outline(const manifest_records::ExecutionManifest& m) {
    CompiledExecutionOutline o;
    o.key = m.key;
    o.process = m.process;
    o.color_accuracy = m.color_accuracy;
    o.external_pdg_order = m.external_pdg_order;
    o.required_runtime_capabilities = m.required_runtime_capabilities;
    o.runtime_available = m.compiled.runtime_available;
    if (m.compiled.model_parameter_evaluator) o.model_parameter_evaluator = &*m.compiled.model_parameter_evaluator;
    if (m.compiled.stage_evaluators) o.stage_evaluators = &*m.compiled.stage_evaluators;
    // Any alternative other than KleinFourWalsh is named as the elementary-abelian one, so a
    // further alternative in the variant needs a case of its own here. Without a factorized block
    // the text is left untouched.
    if (const auto& contraction = m.runtime_schema.amplitude_stage.color_contraction)
        if (contraction->repeated_block && contraction->repeated_block->factorized_block)
            o.repeated_block_factorization =
                std::holds_alternative<generic_plan::KleinFourWalsh>(*contraction->repeated_block->factorized_block)
                    ? "klein-four-walsh"
                    : "elementary-abelian-walsh";
    o.has_color_contraction_payload = m.color_contraction_payload.has_value();
    // The recurrence may be recorded in the runtime schema or in the compiled section, and either
    // is enough here; whether the two agree is a matter for the recurrence check.
    o.has_helicity_recurrence =
        m.runtime_schema.helicity_recurrence.has_value() || m.compiled.helicity_recurrence.has_value();
    o.has_helicity_materialization =
        (m.runtime_schema.helicity_recurrence && m.runtime_schema.helicity_recurrence->materialization) ||
        (m.compiled.helicity_recurrence && m.compiled.helicity_recurrence->materialization);
    o.has_physics_reduction = m.physics_reduction.has_value();
    if (m.helicity_sum_execution)
        o.helicity_sum_execution =
            std::make_shared<const CompiledExecutionOutline>(compiled_execution_outline(*m.helicity_sum_execution));
    // Entries without an execution are skipped, so a position in the outline's list need not be
    // the position in the manifest's list and should not be used in its place.
    for (const auto& e : m.helicity_selector_executions)
        if (e.execution) o.helicity_selector_executions.push_back(compiled_execution_outline(*e.execution));
    for (const auto& e : m.color_selector_executions)
        if (e.execution)
            o.color_selector_executions.emplace_back(e.materialized_sector_id,
                                                     compiled_execution_outline(*e.execution));
    return o;
}

// Runs the checks in an order that matters: both outer capability lists must first agree with the
// execution's own, and the shape of the auxiliary executions is settled before capabilities are
// derived from them.
Status check_compiled_execution_manifest(const artifact::LoadedArtifact& artifact,
                                         const artifact::ArtifactProcess& outer,
                                         const manifest_records::ExecutionManifest& m, const fs::path& directory) {
    const artifact::ArtifactManifest& outer_manifest = artifact.manifest;
    CORVESTA_TRY(check_exact_capability_set(outer_manifest.runtime.required_runtime_capabilities,
                                            m.required_runtime_capabilities,
                                            "outer runtime and direct execution manifest"));
    CORVESTA_TRY(check_exact_capability_set(outer.required_runtime_capabilities, m.required_runtime_capabilities,
                                            "outer process and direct execution manifest"));
    const CompiledExecutionOutline outline = compiled_execution_outline(m);
    // Only an artifact built for the portable target has to pass this. The leaf count it returns
    // is not needed, just its failure.
    if (outer_manifest.producer.target.triple == kPortableTarget)
        CORVESTA_TRY(check_portable_evaluator_manifest(outline));
    // Every evaluator file is confined before anything of it is read.
    CORVESTA_TRY(check_evaluator_root_inside_artifact(artifact, directory, outline));
    CORVESTA_TRY(check_helicity_sum_execution(outline));
    CORVESTA_TRY(load_compiled_helicity_selectors(m));
    CORVESTA_TRY(check_color_selector_executions(outline));
    CORVESTA_TRY(check_execution_capabilities(outline));
    return check_helicity_recurrences(m);
}

// Walks the full manifests, since cross_helicity_recurrence_sources takes one and not an outline.
// Each execution is checked before those nested in it, and entries without an execution are passed
// over.
Status check_helicity_recurrences(const manifest_records::ExecutionManifest& m) {
    CORVESTA_TRY(cross_helicity_recurrence_sources(m));
    if (m.helicity_sum_execution) CORVESTA_TRY(check_helicity_recurrences(*m.helicity_sum_execution));
    for (const auto& e : m.helicity_selector_executions)
        if (e.execution) CORVESTA_TRY(check_helicity_recurrences(*e.execution));
    for (const auto& e : m.color_selector_executions)
        if (e.execution) CORVESTA_TRY(check_helicity_recurrences(*e.execution));
    return {};
}

}  // namespace corvesta::runtime_load
