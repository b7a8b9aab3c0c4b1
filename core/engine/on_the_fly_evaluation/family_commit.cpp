/*
 * Turns traced queries into an executable query-family workspace and leaves it as the pending
 * workspace of the lane's arena. Operation keys are first authenticated against the loaded
 * executor pool into the lane's pending bindings; the family's row groups are then resolved
 * through those bindings, packed into kernel rows, and given interaction stages and fused fanouts
 * for the one-point road. The executor table is built on first use and cached on the lane. A
 * transaction of pending bindings has to be open before it can be extended or a streamed family
 * committed, while the one-shot road falls back to the current bindings when none is open.
 */
#include "core/engine/on_the_fly_evaluation/family_commit.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/direct_arena/intrinsics.hpp"
#include "core/engine/recurrence_backend/catalog_binding.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/native_executors.hpp"
#include "core/recurrence/on_the_fly/family/query_family_sharing.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/template/template_table_views.hpp"

namespace corvesta::on_the_fly_evaluation {

using on_the_fly_lane::OnTheFlyExecutorTable;
using on_the_fly_lane::OnTheFlyLaneState;
using on_the_fly_lane::SemanticBinding;
using on_the_fly_lane::SemanticBindings;
namespace {

namespace rd = recurrence::direct_runtime;
namespace otf = on_the_fly;

// Indexed by the numeric executor role and used for error text, so the order has to follow the
// role values and an index has to be checked against 4 first.
constexpr std::string_view kRoleNames[4] = {"Source", "Contribution", "Finalization", "Closure"};

// The table's handles carry bare context and entry pointers into the pool and the bound source
// set. The table keeps this object as its owner, so whoever holds the table also keeps what its
// handles point at alive.
struct TableOwner {
    std::shared_ptr<const PreparedExecutorPool> pool;
    std::shared_ptr<rd::IntrinsicExecutorSet> sources;
};

// Appends the little-endian bytes of each value.
template <class... Values>
void put(std::vector<std::uint8_t>& out, Values... values) {
    // Each value takes exactly the size of its argument type, so the types passed in decide the
    // row layout. The bytes are copied in host order without a swap; the little-endian layout
    // therefore rests on a little-endian host.
    const auto one = [&out](auto v) {
        std::uint8_t bytes[sizeof(v)];
        std::memcpy(bytes, &v, sizeof(v));
        out.insert(out.end(), bytes, bytes + sizeof(v));
    };
    (one(values), ...);
}

// The rows of one group as the kernels read them: source rows of 28 bytes,
// contribution rows of 32, finalization rows of 24, closure rows of 40.
Result<std::vector<std::uint8_t>> pack_rows(const otf::QueryFamilyRowGroup& group) {
    // The try block covers the growth of this buffer: running out of memory comes back as an
    // argument error and does not escape as an exception.
    std::vector<std::uint8_t> out;
    try {
        std::visit(
            [&](const auto& rows) {
                using Row = typename std::decay_t<decltype(rows)>::value_type;
                for (const Row& r : rows) {
                    if constexpr (std::is_same_v<Row, otf::StoredSourceRow>) {
                        put(out, r.source_word0, r.destination_base, r.momentum_form, r.source_word1, r.source_word2,
                            r.exact_factor, r.source_word3);
                    } else if constexpr (std::is_same_v<Row, otf::StoredContributionRow>) {
                        put(out, r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                            r.destination_base, r.exact_factor, r.contribution_word, r.flags);
                    } else if constexpr (std::is_same_v<Row, otf::StoredFinalizationRow>) {
                        // The explicit 16-bit zero pads the component count to a full word.
                        // Without it the row would be 22 bytes instead of 24, and the momentum
                        // form and each later word would sit two bytes early. The closure row
                        // below pads its count the same way to reach 40.
                        put(out, r.destination_base, r.component_count, std::uint16_t{0}, r.momentum_form,
                            r.exact_factor, r.word0, r.word1);
                    } else {
                        put(out, r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                            r.amplitude_destination, r.exact_factor, r.factor_block, r.component_count,
                            std::uint16_t{0}, r.word0, r.word1);
                    }
                }
            },
            group.rows);
    } catch (const std::exception& e) {
        return fail(
            otf::on_the_fly_recurrence_argument_error(fmt::format("query-family row allocation failed: {}", e.what())));
    }
    return out;
}

// An open transaction wins over the committed bindings, even when it is still empty. The pointer
// leads into the lane itself, so it must not be kept across a call that resets or extends the
// pending bindings.
const SemanticBindings* active_bindings(const OnTheFlyLaneState& lane) {
    return lane.pending_bindings ? &*lane.pending_bindings : &lane.current_bindings;
}

// The union family's executable workspace, bound to the loaded kernels and
// installed as the arena's pending workspace under `key`.
Status install_pending_workspace(OnTheFlyLaneState& lane, otf::QueryFamily family, const otf::QueryFamilyKey& key,
                                 std::uint32_t point_capacity);

// Builds the identity of a one-shot family from the digests and proof each view already carries,
// in view order. No accumulation is needed for it, so the arena can be asked for an existing
// workspace before any trace is processed.
otf::QueryFamilyKey one_shot_key(const OnTheFlyLaneState& lane, std::span<const QueryTraceView> views) {
    otf::QueryFamilyKey key;
    key.kind = otf::QueryFamilyKey::Kind::OneShot;
    key.catalog_digest = lane.direct_templates.catalog_digest();
    key.entries.reserve(views.size());  // one entry per traced query the caller holds
    for (const QueryTraceView& v : views)
        key.entries.push_back(
            {v.trace->source_frame_digest, v.trace->selected_query_digest, v.trace->structural_trace_digest, v.proof});
    return key;
}

}  // namespace

// Builds one handle per executor id, with the id as the index, and caches the table on the lane. A
// cached table is returned without looking at the pool again, so a lane given other executors or
// source domains needs its cached table cleared to see them.
Result<std::shared_ptr<const OnTheFlyExecutorTable>> on_the_fly_executor_table(OnTheFlyLaneState& lane) {
    if (lane.executor_table) return lane.executor_table;
    if (!lane.executors) return fail_integrity("on-the-fly lane has no prepared executor pool");
    const PreparedExecutorPool& pool = *lane.executors;
    const std::size_t count = pool.entries.size();
    auto table = std::make_shared<OnTheFlyExecutorTable>();
    auto owner = std::make_shared<TableOwner>();
    owner->pool = lane.executors;
    table->handles.resize(count);
    std::vector<rd::IntrinsicExecutorSpec> sources(count);
    bool any_source = false;
    for (std::size_t id = 0; id < count; ++id) {
        // The order of the cases matters: a built-in entry is taken before a native one, and the
        // source fill is considered only for an id that has neither. An id that matches no case
        // keeps its default handle, and a group naming it is refused later by bind_family_program
        // when that handle is not present.
        const std::optional<PoolExecutorEntry>& e = pool.entries[id];
        if (e && e->entry != nullptr) {
            table->handles[id] = {true, e->role, e->context, e->entry};
        } else if (e && e->native != nullptr) {
            const rd::DirectExecutorHandle h = rd::native_executor_handle(e->role, e->native->entry);
            table->handles[id] = {h.loaded(), e->role, h.context, h.entry};
        } else if (id < pool.roles.size() && pool.roles[id] == std::to_underlying(DirectExecutorRole::Source)) {
            // A source executor runs the built-in source fill over the lane's
            // dispatch domains.
            if (!lane.source_dispatch_domains) continue;
            sources[id] = recurrence_lane::source_spec_from_domains(*lane.source_dispatch_domains);
            any_source = true;
        }
    }
    // The specs are bound as one vector of pool size, so a returned handle's index is again the
    // executor id. Ids that are not built-in sources have a blank spec and are skipped here, which
    // keeps the handles set in the loop above from being overwritten.
    if (any_source) {
        owner->sources = CORVESTA_TRY(rd::IntrinsicExecutorSet::bind(sources));
        const std::vector<rd::DirectExecutorHandle> handles = owner->sources->handles();
        for (std::size_t id = 0; id < count && id < handles.size(); ++id)
            if (!sources[id].intrinsic_id.empty() && handles[id].loaded())
                table->handles[id] = {true, *handles[id].role, handles[id].context, handles[id].entry};
    }
    // The lane's cache is set only after the owner is in place. A failed source binding returns
    // earlier and leaves the cache empty, so the next call builds the table afresh.
    table->owner = std::move(owner);
    lane.executor_table = table;
    return lane.executor_table;
}

// Compares digests only and changes nothing on the lane. The three catalog digests tie the lane's
// templates to the loaded pack; the direct-template catalog is compared separately because its
// digest is taken from the lane's own catalog object, and it has its own message.
Status check_family_pack_identity(const OnTheFlyLaneState& lane) {
    if (!lane.executors)
        return fail_integrity("on-the-fly recurrence templates do not belong to the loaded prepared pack");
    const PreparedExecutorPool& pool = *lane.executors;
    if (lane.catalogs.template_catalog_digest != pool.recurrence_template_catalog ||
        lane.catalogs.compiled_model_digest != pool.compiled_model ||
        lane.catalogs.prepared_kernel_pack_digest != pool.prepared_kernel_pack)
        return fail_integrity("on-the-fly recurrence templates do not belong to the loaded prepared pack");
    if (lane.direct_templates.catalog_digest() != pool.catalog)
        return fail_integrity("on-the-fly direct-template catalog does not match the loaded prepared pack");
    return {};
}

// Checks a key in widening steps: catalog digest, kind, existence of the contract, role and
// template id, evaluator binding, and last the semantic digests. The later steps read the contract
// found by the earlier ones, so the order cannot be changed freely.
Status check_operation_key_catalog(const otf::OnTheFlyExecutorContracts& contracts, const Sha256Digest& direct_catalog,
                                   const otf::QueryFamilyExecutorKey& key) {
    const auto integrity = [](std::string_view text) { return fail(otf::on_the_fly_recurrence_integrity_error(text)); };
    if (key.catalog_digest != direct_catalog)
        return integrity("operation key belongs to a different direct-template catalog");
    // An identity finalizer has no contract to look up, so the catalog digest is the only thing
    // checked for it.
    if (key.is_identity_finalizer()) return {};
    constexpr std::string_view kLabels[4] = {"source", "transition", "propagator", "closure"};
    using Contract = recurrence::EvaluatorContractKind;
    const std::optional<Contract> kind = recurrence::decode_evaluator_contract_kind(key.binding_role);
    // Both refusals must come before the label lookup below: kLabels has four entries, and the
    // kind is used directly as its index. They also let the default case of the switch stand for
    // closures.
    if (kind == Contract::ModelParameter) return integrity("identity finalizer is not a prepared-operation key");
    if (!kind) return integrity("operation key belongs to a different direct-template catalog");
    const std::string_view label = kLabels[static_cast<std::size_t>(*kind)];
    // The contract of the key's kind and template, as the trace builds keys.
    std::optional<otf::CompactExecutorTemplate> contract;
    const auto by_id = [&](const std::map<std::uint32_t, otf::CompactExecutorTemplate>& table) {
        if (const auto it = table.find(key.executor_template_id); it != table.end()) contract = it->second;
    };
    switch (*kind) {
        case Contract::Source:
            // The sources are not looked up by template id as the other tables are, so they are
            // scanned and the first one whose template id matches is taken.
            for (const auto& [id, t] : contracts.sources)
                if (t.template_id == key.executor_template_id) {
                    contract = t;
                    break;
                }
            break;
        case Contract::Vertex: by_id(contracts.transitions); break;
        case Contract::Propagator:
            if (const auto it = contracts.propagators.find(key.executor_template_id); it != contracts.propagators.end())
                contract = otf::CompactExecutorTemplate{it->second.propagator_id, it->second.evaluator_binding_id,
                                                        it->second.semantic_digest, it->second.evaluator_digest};
            break;
        default: by_id(contracts.closures); break;
    }
    if (!contract) return integrity(fmt::format("{} operation row is absent", label));
    if (key.role != key.binding_role || contract->template_id != key.executor_template_id)
        return integrity(fmt::format("{} operation catalog or executor role is not canonical", label));
    if (contract->evaluator_binding_id != key.evaluator_binding)
        return integrity(fmt::format("{} evaluator binding is absent", label));
    // The expected key is derived afresh from the contract and the direct catalog. A key with the
    // right ids but digests from other template contents passes the checks above and is stopped
    // here.
    const otf::OperationKey expected =
        otf::executor_operation_key(*contract, direct_catalog, static_cast<DirectExecutorRole>(key.binding_role));
    if (expected.template_semantic_digest != key.template_semantic_digest ||
        expected.binding_semantic_digest != key.binding_semantic_digest)
        return integrity(fmt::format("{} operation key disagrees with authenticated template semantics", label));
    return {};
}

// Opens a binding transaction. The old one is dropped before the identity check, so a mismatch
// leaves no transaction open and a following extend is refused; success leaves an empty one to be
// filled.
Status check_family_prepared_pack(OnTheFlyLaneState& lane) {
    lane.pending_bindings.reset();
    CORVESTA_TRY(check_family_pack_identity(lane));
    lane.pending_bindings.emplace();
    return {};
}

// Reaches the executor by two independent routes, the lane's direct templates and the pool's
// semantic bindings, and accepts it only when both name the same executor and parent permutation.
// After that the pool's own role record and the presence of a runnable kernel are checked. Nothing
// is stored; the caller keeps the binding.
Result<SemanticBinding> authenticate_family_executor_key(const OnTheFlyLaneState& lane,
                                                         const otf::QueryFamilyExecutorKey& key) {
    if (!lane.executors) return fail_integrity("on-the-fly lane has no prepared executor pool");
    const PreparedExecutorPool& pool = *lane.executors;
    const otf::ResolvedFamilyExecutor resolved = CORVESTA_TRY(otf::resolve_family_executor(lane.direct_templates, key));
    const auto role = static_cast<DirectExecutorRole>(key.role);
    const auto r = static_cast<std::size_t>(role);
    // The role comes from the key as a plain number, and this bound is what makes the kRoleNames
    // lookup in the message below valid.
    if (r >= 4) return fail_integrity("prepared pool and authenticated direct-template mapping disagree");
    const auto entry = pool.semantic_bindings.find({key.role, key.evaluator_binding});
    if (entry == pool.semantic_bindings.end())
        return fail_integrity(fmt::format("prepared recurrence catalog has no {} semantic binding {}", kRoleNames[r],
                                          key.evaluator_binding));
    if (entry->second.second != resolved.executor || entry->second.first != resolved.parent_permutation)
        return fail_integrity("prepared pool and authenticated direct-template mapping disagree");
    const std::uint32_t e = resolved.executor;
    if (e >= pool.roles.size() || pool.roles[e] == kUnprovidedExecutorRole)
        return fail_integrity(fmt::format("prepared executor {} has no authenticated role", e));
    if (pool.roles[e] != key.role)
        return fail_integrity(
            fmt::format("prepared recurrence executor {} has role {}, expected {}", e, pool.roles[e], key.role));
    // A source needs no loaded kernel in the pool, because the executor table fills its handle
    // from the lane's dispatch domains; those domains are therefore what must exist. Other roles
    // need either a built-in or a native entry.
    if (role == DirectExecutorRole::Source) {
        if (!lane.source_dispatch_domains) return fail_integrity("on-the-fly source-domain binding is absent");
    } else if (e >= pool.entries.size() || !pool.entries[e] ||
               (pool.entries[e]->entry == nullptr && pool.entries[e]->native == nullptr)) {
        return fail_integrity(fmt::format("prepared recurrence executor {} is not loaded", e));
    }
    return SemanticBinding{e, resolved.parent_permutation, role};
}

// Opens a fresh transaction and fills it from the views. An empty family or a failed extension
// closes it again, so callers see either a complete set of bindings or none, and the committed
// current bindings stay untouched throughout.
Status bind_family_transaction(OnTheFlyLaneState& lane, std::span<const QueryTraceView> views) {
    CORVESTA_TRY(check_family_prepared_pack(lane));
    if (views.empty()) {
        lane.pending_bindings.reset();
        return fail_invalid_argument("on-the-fly prepared executor family is empty");
    }
    if (Status extended = extend_family_transaction(lane, views); !extended) {
        lane.pending_bindings.reset();
        return extended;
    }
    return {};
}

// Adds the executors of further views to the open transaction. The bindings are moved out of the
// lane first and put back only at the end, so a failure midway leaves no transaction open, and
// bindings gathered by earlier calls go with it. A caller has to start over with
// check_family_prepared_pack or bind_family_transaction.
Status extend_family_transaction(OnTheFlyLaneState& lane, std::span<const QueryTraceView> views) {
    if (!lane.pending_bindings) return fail_internal("on-the-fly semantic binding transaction is not open");
    SemanticBindings bindings = std::move(*lane.pending_bindings);
    lane.pending_bindings.reset();
    // The pool pointer is not tested here: opening the transaction has already refused a lane
    // without executors, so the executors must not be removed while it is open.
    const PreparedExecutorPool& pool = *lane.executors;
    const otf::CompactProcessSeed& seed = lane.seed;
    std::uint64_t bound = 0;
    // Nearly every row names an executor an earlier row named: those are
    // passed over by equality before the ordered table is searched.
    std::unordered_set<otf::QueryFamilyExecutorKey, otf::QueryFamilyExecutorKeyHash> seen;
    for (const QueryTraceView& view : views) {
        // Tested before the view is counted, so kU32Max views are accepted and the next one is
        // refused.
        if (bound == kU32Max) return fail_integrity("on-the-fly trace-family count exceeds u32");
        if (seed.template_catalog_digest != pool.recurrence_template_catalog ||
            seed.model_digest != pool.compiled_model || seed.prepared_pack_digest != pool.prepared_kernel_pack ||
            seed.direct_catalog_digest != pool.catalog || view.trace->source_frame_digest != seed.semantic_digest)
            return fail_integrity("on-the-fly compact process identity does not match the loaded prepared pack");
        for (const otf::TraceRow& row : view.trace->rows) {
            const otf::QueryFamilyExecutorKey key = otf::family_executor_key(row.operation);
            if (seen.contains(key)) continue;
            // A key bound by an earlier extension is reused without authenticating it again. When
            // authentication fails, the macro returns before emplace runs, so no half-made binding
            // enters the map.
            if (!bindings.contains(key))
                bindings.emplace(key, CORVESTA_TRY(authenticate_family_executor_key(lane, key)));
            seen.insert(key);
        }
        ++bound;
    }
    lane.pending_bindings = std::move(bindings);
    return {};
}

// Forgets both the open transaction and the committed bindings, so a later family has to
// authenticate its executors from the start.
void reset_semantic_bindings(OnTheFlyLaneState& lane) noexcept {
    lane.pending_bindings.reset();
    lane.current_bindings.clear();
}

// Guards the gap between materializing the rows and binding them: the rows were laid out for
// particular executors and parent orders, so a binding that now says otherwise would run them on
// the wrong kernel or with swapped parents.
Status resolve_query_family_executors(std::span<const otf::QueryFamilyRowGroup> groups,
                                      const SemanticBindings& bindings) {
    const auto lookup = [&](const otf::QueryFamilyExecutorKey& key) -> Result<const SemanticBinding*> {
        const auto it = bindings.find(key);
        if (it == bindings.end())
            return fail_integrity("on-the-fly operation has no exact authenticated prepared executor");
        return &it->second;
    };
    for (const otf::QueryFamilyRowGroup& group : groups) {
        // A group can gather several operation keys that share one executor. Each of them must
        // still lead to that executor with the role and the parent order recorded for it.
        for (const auto& [key, permutation] : group.executor_bindings) {
            const SemanticBinding* entry = CORVESTA_TRY(lookup(key));
            if (entry->executor != group.executor || static_cast<std::uint16_t>(entry->role) != group.role ||
                entry->parent_order != permutation)
                return fail(otf::on_the_fly_recurrence_integrity_error(
                    "query-family prepared executor binding changed after row materialization"));
        }
        // The representative key is compared by executor and role only, since the group stores no
        // parent order beside it.
        const SemanticBinding* entry = CORVESTA_TRY(lookup(group.executor_key));
        if (entry->executor != group.executor || static_cast<std::uint16_t>(entry->role) != group.role)
            return fail(otf::on_the_fly_recurrence_integrity_error(
                "query-family representative executor differs from its row group"));
    }
    return {};
}

// resolve_query_family_executors over the given bindings.  Integrity
// "on-the-fly recurrence: query-family group executor is not loaded".
[[nodiscard]] Result<otf::QueryFamilyProgram> bind_family_program(const SemanticBindings& bindings,
                                                                  const OnTheFlyExecutorTable& table,
                                                                  std::span<const otf::QueryFamilyRowGroup> groups) {
    // Resolving comes first so that no row is packed for a binding that has changed. In the loop
    // below, groups and handles are appended in pairs, which keeps handles[g] the kernel of
    // groups[g]; later steps depend on that pairing.
    CORVESTA_TRY(resolve_query_family_executors(groups, bindings));
    otf::QueryFamilyProgram program;
    try {
        program.groups.reserve(groups.size());
        program.handles.reserve(groups.size());
    } catch (const std::exception& e) {
        return fail(otf::on_the_fly_recurrence_argument_error(
            fmt::format("query-family program allocation failed: {}", e.what())));
    }
    for (const otf::QueryFamilyRowGroup& group : groups) {
        // The index bound has to come first, as the other two tests read the handle. The role is
        // compared too, because a loaded kernel of another role would read the packed rows with
        // the wrong layout.
        if (group.executor >= table.handles.size() || !table.handles[group.executor].present ||
            static_cast<std::uint16_t>(table.handles[group.executor].role) != group.role)
            return fail(otf::on_the_fly_recurrence_integrity_error("query-family group executor is not loaded"));
        otf::QueryFamilyExecutionGroup g;
        g.role = static_cast<DirectExecutorRole>(group.role);
        g.rows = CORVESTA_TRY(pack_rows(group));
        g.row_count = group.row_count();
        g.executor_id = group.executor;
        g.schedule_stage = group.stage;
        program.groups.push_back(std::move(g));
        program.handles.push_back(table.handles[group.executor]);
    }
    return program;
}

// Gives each group its handle plus what the direct backend needs to know about a contribution
// kernel. Groups of other roles, and contributions without a recorded shape, keep the default
// metadata and capability.
Result<std::vector<ResolvedGroupExecutor>> resolve_family_group_executors(const OnTheFlyLaneState& lane,
                                                                          const otf::QueryFamilyProgram& program) {
    if (!lane.executors) return fail_integrity("on-the-fly lane has no prepared executor pool");
    const PreparedExecutorPool& pool = *lane.executors;
    std::vector<ResolvedGroupExecutor> out;
    out.reserve(program.groups.size());
    for (std::size_t g = 0; g < program.groups.size() && g < program.handles.size(); ++g) {
        ResolvedGroupExecutor e;
        e.handle = program.handles[g];
        e.executor = program.groups[g].executor_id;
        const std::uint32_t id = e.executor;
        if (program.groups[g].role == DirectExecutorRole::Contribution && id < pool.entries.size() &&
            pool.entries[id] && id < pool.shapes.size() && pool.shapes[id]) {
            const PoolExecutorEntry& entry = *pool.entries[id];
            // The metadata the recurrence lane binds for the same executor.
            const bool built_in = entry.entry != nullptr;
            // The shared-factor flag is set only for a built-in kernel whose shape uses the exact
            // factor. A native kernel gets its component count but a flag of 0, whatever its shape
            // says.
            e.metadata = recurrence::direct_backend::ContributionMetadata{
                pool.shapes[id]->destination_components,
                static_cast<std::uint8_t>(built_in && pool.shapes[id]->uses_exact_factor
                                              ? recurrence::direct_backend::kContributionSharedFactor
                                              : 0)};
            // Only the kernel the handle runs may be fused.
            if (built_in && entry.entry == e.handle.entry && entry.context == e.handle.context)
                e.capability = recurrence_lane::fused_contribution_capability(entry);
        }
        out.push_back(e);
    }
    return out;
}

// The yes-or-no form of the executor check: it compares executor and role but not the parent
// order, and reports a missing key as false instead of an error. An empty list gives false,
// although all_of alone would give true.
bool groups_exactly_bound(std::span<const otf::QueryFamilyRowGroup> groups, const SemanticBindings& bindings) {
    if (groups.empty()) return false;
    const auto names_group = [&](const otf::QueryFamilyExecutorKey& key, const otf::QueryFamilyRowGroup& group) {
        const auto it = bindings.find(key);
        return it != bindings.end() && it->second.executor == group.executor &&
               static_cast<std::uint16_t>(it->second.role) == group.role;
    };
    return std::all_of(groups.begin(), groups.end(), [&](const otf::QueryFamilyRowGroup& group) {
        return names_group(group.executor_key, group) &&
               std::all_of(group.executor_bindings.begin(), group.executor_bindings.end(),
                           [&](const auto& binding) { return names_group(binding.first, group); });
    });
}

// Builds one descriptor per row group for the direct backend, pairing groups[g] with executors[g],
// hence the size check. Contribution rows are copied into storage held by the result, so the
// result carries the rows its descriptors were made from.
Result<FamilyDirectProgram> bind_family_direct_program(std::span<const otf::QueryFamilyRowGroup> groups,
                                                       std::span<const ResolvedGroupExecutor> executors) {
    namespace db = recurrence::direct_backend;
    if (groups.size() != executors.size())
        return fail(otf::on_the_fly_recurrence_integrity_error(
            "query-family direct-program binding has the wrong group count"));
    FamilyDirectProgram out;
    try {
        out.rows.resize(groups.size());
        out.contributions.resize(groups.size());
    } catch (const std::exception& e) {
        return fail(otf::on_the_fly_recurrence_argument_error(
            fmt::format("query-family program allocation failed: {}", e.what())));
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const otf::QueryFamilyRowGroup& group = groups[g];
        const ResolvedGroupExecutor& executor = executors[g];
        db::RowGroupDescriptor& d = out.rows[g];
        d.role = static_cast<DirectExecutorRole>(group.role);
        d.stage = group.stage;
        d.executor = group.executor;
        // A handle that is not present leaves the descriptor's function and context at their
        // defaults, so stale values from an unloaded executor are not passed on.
        if (executor.handle.present) {
            d.handle_role = executor.handle.role;
            d.function = executor.handle.entry;
            d.context = executor.handle.context;
        }
        if (const auto* rows = std::get_if<std::vector<otf::StoredContributionRow>>(&group.rows)) {
            d.kind = db::kDescriptorContribution;
            // The outer vector was sized before the loop, so this reference stays valid while the
            // rows are added. They are complete before d.rows is set from them.
            std::vector<DirectContributionRow>& copied = out.contributions[g];
            try {
                copied.reserve(rows->size());
            } catch (const std::exception& e) {
                return fail(otf::on_the_fly_recurrence_argument_error(
                    fmt::format("query-family program allocation failed: {}", e.what())));
            }
            for (const otf::StoredContributionRow& r : *rows)
                copied.push_back({r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                                  r.destination_base, r.exact_factor, r.contribution_word, r.flags});
            d.rows = copied;
            d.capability = executor.capability;
            d.metadata = executor.metadata;
            // The total runs over all contribution groups and is added with an overflow check, so
            // it fails instead of wrapping to a small count.
            const auto total = checked_add(out.total_contributions, std::uint64_t{rows->size()});
            if (!total)
                return fail(otf::on_the_fly_recurrence_argument_error("query-family contribution count exceeds usize"));
            out.total_contributions = *total;
        } else if (std::holds_alternative<std::vector<otf::StoredClosureRow>>(group.rows)) {
            d.kind = db::kDescriptorClosure;
        }
    }
    return out;
}

// The direct program is needed only while the stages are built and is dropped on return. The
// contribution count is passed in separately because it may differ from the rows given: the caller
// counts the family before repeated currents are shared.
Result<recurrence::direct_backend::DirectInteractionStages> bind_direct_program_and_stages(
    std::span<const otf::QueryFamilyRowGroup> groups, std::span<const ResolvedGroupExecutor> executors,
    std::uint32_t mode, std::uint64_t family_contributions) {
    const FamilyDirectProgram program = CORVESTA_TRY(bind_family_direct_program(groups, executors));
    return recurrence::direct_backend::build_direct_interaction_stages(program.rows, {}, family_contributions,
                                                                       static_cast<RecurrenceStrategy>(mode));
}

// Both counts are checked before they are narrowed to 32 bits below; an unchecked cast would
// silently cut a larger count and give the fanout compiler wrong table sizes.
Result<recurrence::direct_runtime::SingletonFanoutProgram> prepare_family_fanouts(
    std::span<const otf::QueryFamilyRowGroup> groups, const otf::QueryFamilyWorkspaceShape& shape,
    std::span<const ResolvedGroupExecutor> executors) {
    const FamilyDirectProgram program = CORVESTA_TRY(bind_family_direct_program(groups, executors));
    if (!fits_u32(shape.momentum_forms.size()))
        return fail(otf::on_the_fly_recurrence_u32_overflow_error("query-family momentum-form count"));
    if (!fits_u32(shape.exact_factors.size()))
        return fail(otf::on_the_fly_recurrence_u32_overflow_error("query-family exact-factor count"));
    return recurrence::direct_runtime::compile_fused_fanout_group(
        program.rows, shape.current_count, static_cast<std::uint32_t>(shape.momentum_forms.size()),
        shape.parameter_count, static_cast<std::uint32_t>(shape.exact_factors.size()));
}

// Takes the family by value and empties it step by step, so the order of the moves matters: the
// exact factors are moved out only after sharing has read them, and the row groups last, since the
// run may still be a view of them.
Result<otf::QueryFamilyWorkspace> build_family_workspace(OnTheFlyLaneState& lane, const SemanticBindings& bindings,
                                                         otf::QueryFamily family, std::uint32_t point_capacity) {
    const std::shared_ptr<const OnTheFlyExecutorTable> table = CORVESTA_TRY(on_the_fly_executor_table(lane));
    // Tiles run each repeated current once; the cache keeps the family's
    // rows. The sharing keeps the bits (but for the sign of a zero) where
    // every kernel is linear in each parent and in its factor, as the
    // built-in ones are: a family with any other executor runs its own rows.
    const bool built_in = std::ranges::all_of(family.row_groups, [&](const otf::QueryFamilyRowGroup& g) {
        return g.executor < table->handles.size() &&
               recurrence::direct_backend::is_built_in_kernel(table->handles[g.executor].entry);
    });
    std::vector<otf::QueryFamilyRowGroup> shared;
    if (built_in)
        shared =
            CORVESTA_TRY(otf::share_repeated_currents(family.row_groups, family.exact_factors, family.component_count));
    // Both arms are named vectors of the same type, so the span views one of them directly and no
    // temporary is made. Both must stay in place and unchanged until the fanouts are prepared.
    const std::span<const otf::QueryFamilyRowGroup> runs = built_in ? shared : family.row_groups;
    otf::QueryFamilyProgram program = CORVESTA_TRY(bind_family_program(bindings, *table, runs));
    // A profile counts the family's rows, as its walk serves them all.
    if (runs.size() != family.row_groups.size()) return fail_internal("on-the-fly shared row groups lost a group");
    // Sharing may drop rows but must keep the groups and their order, as index g is used on both
    // sides. If a group of 10 rows is shared down to 7, its row_count is 7 and its
    // family_row_count is 10.
    for (std::size_t g = 0; g < runs.size(); ++g) program.groups[g].family_row_count = family.row_groups[g].row_count();
    auto shape = std::make_shared<otf::QueryFamilyWorkspaceShape>();
    shape->external_slots = family.selected_source_count;
    shape->momentum_forms = std::move(family.momentum_forms);
    shape->components = family.momentum_components;
    shape->exact_factors = std::move(family.exact_factors);
    shape->current_count = family.component_count;
    shape->destination_count = family.amplitude_destination_count;
    shape->parameter_count = family.parameter_count;
    const bool exact = groups_exactly_bound(runs, bindings);
    otf::QueryFamilyWorkspace workspace =
        CORVESTA_TRY(otf::allocate_query_family_workspace(shape, point_capacity, exact));
    // The one-point road: interaction stages in place of their groups, then
    // fused fanouts for the other built-in contribution groups.
    const std::vector<ResolvedGroupExecutor> executors = CORVESTA_TRY(resolve_family_group_executors(lane, program));
    // Counts the family's own rows, not the shared ones: the group of 10 contributions run as 7
    // adds 10 here.
    std::uint64_t contributions = 0;
    for (const otf::QueryFamilyRowGroup& g : family.row_groups)
        if (std::holds_alternative<std::vector<otf::StoredContributionRow>>(g.rows)) contributions += g.row_count();
    recurrence::direct_backend::DirectInteractionStages stages = CORVESTA_TRY(bind_direct_program_and_stages(
        runs, executors, std::to_underlying(RecurrenceStrategy::ContractedColorUnion), contributions));
    // Each group learns its part in the staged road: it starts a stage, is covered by one already
    // started, or runs by itself. The entries are read here before the stages are moved into the
    // program.
    for (std::size_t g = 0; g < program.groups.size() && g < stages.entries.size(); ++g) {
        const recurrence::direct_backend::InteractionEntry& entry = stages.entries[g];
        using Stage = otf::QueryFamilyExecutionGroup::Stage;
        program.groups[g].stage = entry.tag == recurrence::direct_backend::kInteractionRunStage  ? Stage::Starts
                                  : entry.tag == recurrence::direct_backend::kInteractionCovered ? Stage::Inside
                                                                                                 : Stage::None;
        program.groups[g].stage_index = entry.stage;
    }
    program.stages = std::move(stages.stages);
    program.fanouts = CORVESTA_TRY(prepare_family_fanouts(runs, *shape, executors));
    workspace.program = std::move(program);
    workspace.census = family.census;
    workspace.census_digest = family.census_digest;
    // Kept for the cache: a saved family is its row groups.
    try {
        // This empties the family's row groups, which is allowed only now that the program, stages
        // and fanouts no longer need them. The cached copy holds the unshared rows.
        workspace.row_groups =
            std::make_shared<const std::vector<otf::QueryFamilyRowGroup>>(std::move(family.row_groups));
    } catch (const std::exception& e) {
        return fail(
            otf::on_the_fly_recurrence_argument_error(fmt::format("query-family row allocation failed: {}", e.what())));
    }
    return workspace;
}

namespace {

// The active retained or the pending workspace serving `key`, if one does:
// true for the retained one, false for the pending one (grown to the
// capacity). Otherwise a pending workspace of another key is dropped and
// nothing serves.
Result<std::optional<bool>> serve_existing_family(otf::QueryFamilyArena& arena, const otf::QueryFamilyKey& key,
                                                  std::uint32_t point_capacity) {
    // Only the active retained family is compared; another retained family with the same key is
    // not looked for. The lookup also receives the wanted point capacity.
    if (const auto active = arena.active_index();
        active && *active < arena.retained().size() && arena.retained()[*active].key == key)
        return std::optional<bool>(CORVESTA_TRY(arena.lookup_query_family_handle(*active, point_capacity)));
    if (otf::QueryFamilyWorkspace* pending = arena.pending()) {
        if (pending->key == key) {
            // Capacity only grows: a request for 64 points on a workspace made for 128 leaves it
            // as it is, while 256 resizes it.
            if (point_capacity > pending->point_capacity()) CORVESTA_TRY(arena.resize_query_family(point_capacity));
            return std::optional<bool>(false);
        }
        CORVESTA_TRY(arena.drop_pending());
    }
    return std::optional<bool>();
}

}  // namespace

// Builds a family from views already at hand unless the arena serves one under the same key. The
// result is true for the retained workspace and false for a pending one, found or newly built. The
// test below asks whether the optional holds a value, so a served false also returns early and is
// not taken for a miss.
Result<bool> census_one_shot_query_family(OnTheFlyLaneState& lane, std::span<const QueryTraceView> views,
                                          std::uint32_t point_capacity) {
    otf::QueryFamilyArena& arena = lane.families;
    const otf::QueryFamilyKey key = one_shot_key(lane, views);
    if (const std::optional<bool> served = CORVESTA_TRY(serve_existing_family(arena, key, point_capacity)))
        return *served;

    otf::QueryFamilyAccumulator accumulator(lane.direct_templates.catalog_digest());
    // Amplitude destinations are expected to run from 0 to the number of views. The start is taken
    // before the first trace and the count compared after the last, so a query that was merged or
    // lost is refused.
    const std::uint32_t start = accumulator.census().query_count;
    for (const QueryTraceView& view : views)
        CORVESTA_TRY(accumulator.accumulate_query_trace(lane.direct_templates, *view.trace, view.proof));
    if (start != 0 || accumulator.census().query_count != views.size())
        return fail(
            otf::on_the_fly_recurrence_integrity_error("query-family one-shot destination range is inconsistent"));
    // No views give a count of 0 and so pass the range check above; they are refused here before
    // an empty family is finished.
    if (views.empty())
        return fail(otf::on_the_fly_recurrence_argument_error("query-family census requires at least one query"));
    otf::QueryFamily family = CORVESTA_TRY(accumulator.finish_query_family(lane.direct_templates));
    CORVESTA_TRY(install_pending_workspace(lane, std::move(family), key, point_capacity));
    return false;
}

// The streamed counterpart of the one-shot road: the traces are already in the accumulator, and
// the pending bindings must have been extended along with them. It insists on an open transaction
// and does not fall back to the current bindings.
Result<bool> commit_streamed_query_family(OnTheFlyLaneState& lane, otf::QueryFamilyAccumulator& accumulator,
                                          std::uint32_t point_capacity) {
    if (!lane.pending_bindings) return fail_internal("on-the-fly family retention has no pending semantic bindings");
    // The family has to be finished first because the key is made from its query count and census
    // digest. An existing workspace therefore saves the building of a new one, but not this step.
    otf::QueryFamily family = CORVESTA_TRY(accumulator.finish_query_family(lane.direct_templates));
    otf::QueryFamilyKey key;
    key.kind = otf::QueryFamilyKey::Kind::Streamed;
    key.catalog_digest = lane.direct_templates.catalog_digest();
    key.query_count = family.census.query_count;
    key.census_digest = family.census_digest;
    otf::QueryFamilyArena& arena = lane.families;
    if (const std::optional<bool> served = CORVESTA_TRY(serve_existing_family(arena, key, point_capacity)))
        return *served;
    CORVESTA_TRY(install_pending_workspace(lane, std::move(family), key, point_capacity));
    return false;
}

namespace {

Status install_pending_workspace(OnTheFlyLaneState& lane, otf::QueryFamily family, const otf::QueryFamilyKey& key,
                                 std::uint32_t point_capacity) {
    otf::QueryFamilyArena& arena = lane.families;
    if (family.census.source_frame_partition_count != 1)
        return fail(otf::on_the_fly_recurrence_argument_error(
            "executable query families currently require one compact source frame"));

    // Prefers the pending bindings when a transaction is open. Building may fail in many places,
    // and until set_pending runs the arena has not been given the new workspace.
    otf::QueryFamilyWorkspace workspace =
        CORVESTA_TRY(build_family_workspace(lane, *active_bindings(lane), std::move(family), point_capacity));
    workspace.key = key;
    // The commit after the first successful execution moves the pending
    // workspace into the retained list: its room is taken now, while a
    // refusal still leaves everything as it was.
    CORVESTA_TRY(arena.reserve_retained_room("query-family retained-family"));
    // Comes last, after the building and the reservation have succeeded, so the arena receives
    // only a complete workspace that already carries its key.
    arena.set_pending(std::move(workspace));
    return {};
}

}  // namespace

}  // namespace corvesta::on_the_fly_evaluation
