// From traced queries to an executable family workspace of the on-the-fly
// lane.  The traces' operation keys are authenticated twice, against the
// prepared direct-template catalogue and against the loaded executor pool,
// and collected in the pending semantic bindings; the traces are folded
// into one query family with its census and digest; the family's row groups
// are bound to the loaded kernels and packed into the records the kernels
// read, and the result is installed as the arena's pending workspace, unless
// a workspace under the same key already serves the request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/on_the_fly_lane/on_the_fly_lane.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/executor_contracts.hpp"
#include "core/recurrence/on_the_fly/family/query_family_census.hpp"
#include "core/recurrence/on_the_fly/family/query_family_union.hpp"
#include "core/recurrence/on_the_fly/trace.hpp"

namespace corvesta::on_the_fly_evaluation {

// One traced query of a request, in request order.
struct QueryTraceView {
    const on_the_fly::QueryLocalTrace* trace = nullptr;
    on_the_fly::QueryProjectionProof proof;
};

// The loaded kernel of every executor of the lane's pool, the source
// executors bound to the lane's source dispatch domains; built once.
// Integrity "prepared executor role is absent" for a source executor with
// no domains.
[[nodiscard]] Result<std::shared_ptr<const on_the_fly_lane::OnTheFlyExecutorTable>> on_the_fly_executor_table(
    on_the_fly_lane::OnTheFlyLaneState& lane);

// The lane's catalogues against the loaded pack: Integrity "on-the-fly
// recurrence templates do not belong to the loaded prepared pack",
// "on-the-fly direct-template catalog does not match the loaded prepared
// pack".  Changes nothing.
[[nodiscard]] Status check_family_pack_identity(const on_the_fly_lane::OnTheFlyLaneState& lane);

// A saved operation key against the executor contracts of the prepared
// templates: the key must be the one the contract of its kind and template
// builds, so its role, IDs and digests cannot be steered by a file.
// Integrity "on-the-fly recurrence: operation key belongs to a different
// direct-template catalog", "... identity finalizer is not a
// prepared-operation key", "... {kind} operation row is absent", "... {kind}
// operation catalog or executor role is not canonical", "... {kind}
// evaluator binding is absent", "... {kind} operation key disagrees with
// authenticated template semantics" (kinds "source", "transition",
// "propagator", "closure").  An identity finalizer's key names only the
// catalogue.
[[nodiscard]] Status check_operation_key_catalog(const on_the_fly::OnTheFlyExecutorContracts& contracts,
                                                 const Sha256Digest& direct_catalog,
                                                 const on_the_fly::QueryFamilyExecutorKey& key);

// Opens an empty pending transaction after check_family_pack_identity.
[[nodiscard]] Status check_family_prepared_pack(on_the_fly_lane::OnTheFlyLaneState& lane);

// The prepared executor an operation key runs on, authenticated against the
// prepared direct-template catalogue and the loaded pool: Integrity
// "prepared pool and authenticated direct-template mapping disagree",
// "prepared recurrence catalog has no {role} semantic binding {}",
// "prepared executor {} has no authenticated role", "prepared recurrence
// executor {} has role {}, expected {}", "on-the-fly source-domain binding
// is absent", "prepared recurrence executor {} is not loaded"; the
// catalogue's lookup errors.
[[nodiscard]] Result<on_the_fly_lane::SemanticBinding> authenticate_family_executor_key(
    const on_the_fly_lane::OnTheFlyLaneState& lane, const on_the_fly::QueryFamilyExecutorKey& key);

// Opens the transaction and binds every row key of the traces.  Integrity
// "on-the-fly compact process identity does not match the loaded prepared
// pack", "prepared pool and authenticated direct-template mapping
// disagree", "prepared recurrence executor {} is not loaded", "prepared
// recurrence executor {} has role {}, expected {}", "on-the-fly source-domain
// binding is absent"; InvalidArgument "on-the-fly prepared executor family
// is empty".  On failure the lane has no pending transaction.
[[nodiscard]] Status bind_family_transaction(on_the_fly_lane::OnTheFlyLaneState& lane,
                                             std::span<const QueryTraceView> views);

// Binds every row key of the traces into the open transaction (the streamed
// road opens it once with check_family_prepared_pack and extends it chunk by
// chunk).  Internal "on-the-fly semantic binding transaction is not open";
// the binding errors of bind_family_transaction, after which the lane has no
// pending transaction.
[[nodiscard]] Status extend_family_transaction(on_the_fly_lane::OnTheFlyLaneState& lane,
                                               std::span<const QueryTraceView> views);

// Drops the pending transaction and the current bindings.
void reset_semantic_bindings(on_the_fly_lane::OnTheFlyLaneState& lane) noexcept;

// The one-shot census and commit: reuse of the active retained or the
// pending workspace with the same key, else the accumulation of every view,
// the union family and its commit as the pending workspace.  True when the
// active retained workspace serves.  InvalidArgument "on-the-fly recurrence:
// query-family census requires at least one query", "... executable query
// families currently require one compact source frame"; Integrity "...
// query-family one-shot destination range is inconsistent"; the errors of
// build_family_workspace, the accumulation's and the union builder's.
[[nodiscard]] Result<bool> census_one_shot_query_family(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                        std::span<const QueryTraceView> views,
                                                        std::uint32_t point_capacity);

// The streamed commit: the accumulated family is finished (digest, union,
// consistency) and served by the active retained or the pending workspace
// under the same streamed key (its query count and census digest), else
// installed as the new pending workspace.  True when the active retained
// workspace serves.  Internal "on-the-fly family retention has no pending
// semantic bindings" without an open transaction; the finishing, binding
// and allocation errors.
[[nodiscard]] Result<bool> commit_streamed_query_family(on_the_fly_lane::OnTheFlyLaneState& lane,
                                                        on_the_fly::QueryFamilyAccumulator& accumulator,
                                                        std::uint32_t point_capacity);

// Every group's executor bindings and representative key against the
// authenticated bindings, in group order: Integrity "on-the-fly operation
// has no exact authenticated prepared executor" (a key not bound),
// "on-the-fly recurrence: query-family prepared executor binding changed
// after row materialization" (another executor, role or parent order),
// "on-the-fly recurrence: query-family representative executor differs
// from its row group".
[[nodiscard]] Status resolve_query_family_executors(std::span<const on_the_fly::QueryFamilyRowGroup> groups,
                                                    const on_the_fly_lane::SemanticBindings& bindings);

// Packs a family's row groups in the byte layout the Direct-Arena kernels
// read and binds each to its loaded kernel, after
// resolve_query_family_executors over the given bindings.  Integrity
// "on-the-fly recurrence: query-family group executor is not loaded".
[[nodiscard]] Result<on_the_fly::QueryFamilyProgram> bind_family_program(
    const on_the_fly_lane::SemanticBindings& bindings, const on_the_fly_lane::OnTheFlyExecutorTable& table,
    std::span<const on_the_fly::QueryFamilyRowGroup> groups);

// What the one-point road reads of the executor a family group runs on:
// its loaded handle and, for a built-in contribution vertex, its fused form
// and authenticated metadata.
struct ResolvedGroupExecutor {
    on_the_fly::QueryFamilyExecutorHandle handle;
    std::uint32_t executor = 0;
    std::optional<recurrence::direct_backend::ContributionIntrinsicCapability> capability;
    std::optional<recurrence::direct_backend::ContributionMetadata> metadata;
};

// One executor per group of a bound program, from the lane's pool.
// Integrity "on-the-fly lane has no prepared executor pool".
[[nodiscard]] Result<std::vector<ResolvedGroupExecutor>> resolve_family_group_executors(
    const on_the_fly_lane::OnTheFlyLaneState& lane, const on_the_fly::QueryFamilyProgram& program);

// True when the family has groups and every group's representative and
// row bindings name the group's own executor under its role: the workspace
// of such a family may take the one-point layout.
[[nodiscard]] bool groups_exactly_bound(std::span<const on_the_fly::QueryFamilyRowGroup> groups,
                                        const on_the_fly_lane::SemanticBindings& bindings);

// The groups as the stage and fanout builders read them (kind 0
// contribution, 1 closure, 2 any other), with the contribution rows they
// point into and the groups' summed contribution count.
struct FamilyDirectProgram {
    std::vector<recurrence::direct_backend::RowGroupDescriptor> rows;
    std::vector<std::vector<DirectContributionRow>> contributions;  // per group; what `rows` point into
    std::uint64_t total_contributions = 0;
};
// Integrity "on-the-fly recurrence: query-family direct-program binding has
// the wrong group count"; InvalidArgument "... query-family contribution
// count exceeds usize".
[[nodiscard]] Result<FamilyDirectProgram> bind_family_direct_program(
    std::span<const on_the_fly::QueryFamilyRowGroup> groups, std::span<const ResolvedGroupExecutor> executors);

// The interaction stages of the groups under `mode` (the plan strategy the
// stage builder applies), without currents, so no closure is absorbed.
// The builder's grouping reads the family's contribution count,
// `family_contributions`, which the groups may run fewer rows than.
[[nodiscard]] Result<recurrence::direct_backend::DirectInteractionStages> bind_direct_program_and_stages(
    std::span<const on_the_fly::QueryFamilyRowGroup> groups, std::span<const ResolvedGroupExecutor> executors,
    std::uint32_t mode, std::uint64_t family_contributions);

// The one-point fanout program of the family's groups over its workspace
// shape.  InvalidArgument "on-the-fly recurrence: query-family
// momentum-form count exceeds u32", "... query-family exact-factor count
// exceeds u32"; the binding's and compile_fused_fanout_group's errors.
[[nodiscard]] Result<recurrence::direct_runtime::SingletonFanoutProgram> prepare_family_fanouts(
    std::span<const on_the_fly::QueryFamilyRowGroup> groups, const on_the_fly::QueryFamilyWorkspaceShape& shape,
    std::span<const ResolvedGroupExecutor> executors);

// The workspace a family executes on: its program bound under `bindings`,
// its planes for `point_capacity` points, its census and its row groups
// (kept for the cache).  The key is the caller's.
[[nodiscard]] Result<on_the_fly::QueryFamilyWorkspace> build_family_workspace(
    on_the_fly_lane::OnTheFlyLaneState& lane, const on_the_fly_lane::SemanticBindings& bindings,
    on_the_fly::QueryFamily family, std::uint32_t point_capacity);

}  // namespace corvesta::on_the_fly_evaluation
