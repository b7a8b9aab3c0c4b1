#include "core/engine/on_the_fly_cache/cache_state.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/engine/on_the_fly_evaluation/family_commit.hpp"
#include "core/engine/on_the_fly_evaluation/lc_preparation.hpp"
#include "core/engine/on_the_fly_evaluation/lc_totals.hpp"
#include "core/engine/on_the_fly_evaluation/request_chunks.hpp"
#include "core/engine/on_the_fly_load/on_the_fly_runtime.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/construct/closure_search.hpp"
#include "core/recurrence/construct/fermion_ordering.hpp"
#include "core/recurrence/construct/stage_operations.hpp"
#include "core/recurrence/construct/transition_binding.hpp"
#include "core/recurrence/input/direct_executor_role.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/coupling_policy/coupling_grammar.hpp"
#include "core/recurrence/on_the_fly/executor_contracts.hpp"
#include "core/recurrence/on_the_fly/family/query_family_union.hpp"
#include "core/recurrence/on_the_fly/family/query_family_schedule.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"
#include "core/recurrence/on_the_fly/seed_identity.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"

namespace corvesta::on_the_fly_cache {
namespace {

namespace otf = on_the_fly;
namespace lane_ns = on_the_fly_lane;

CorvestaError workload_disagrees() {
    return CorvestaError::integrity("saved OTF family and selected workload disagree");
}
CorvestaError projection_inconsistent() {
    return CorvestaError::integrity("saved OTF amplitude projection is inconsistent");
}
CorvestaError row_out_of_range(std::uint64_t row) {
    return CorvestaError::integrity(fmt::format("saved OTF family row {} is out of range", row));
}
CorvestaError dimensions_disagree() {
    return otf::on_the_fly_recurrence_integrity_error("saved OTF family dimensions disagree with its census");
}

// ---------------------------------------------------------------------------
// Lane records <-> cache records

OnTheFlyQueryFamilyCensusV1 census_record(const otf::QueryFamilyCensus& census) {
    OnTheFlyQueryFamilyCensusV1 record;
    const auto& fields = otf::query_family_census_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) record.counts[i] = census.*(fields[i].member);
    return record;
}

otf::QueryFamilyCensus lane_census(const OnTheFlyQueryFamilyCensusV1& record) {
    otf::QueryFamilyCensus census;
    const auto& fields = otf::query_family_census_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) census.*(fields[i].member) = record.counts[i];
    return census;
}

Result<OnTheFlyExecutorKeyV1> key_record(const otf::QueryFamilyExecutorKey& key) {
    if (key.is_identity_finalizer()) return OnTheFlyExecutorKeyV1(key.catalog_digest);
    if (!is_direct_executor_role(key.role) || key.binding_role >= kOperationKindCount)
        return fail_internal(fmt::format("OTF family operation kind {} has no cache encoding", key.binding_role));
    OnTheFlyOperationKeyV1 record;
    record.template_catalog_digest = key.catalog_digest;
    record.role = static_cast<DirectExecutorRole>(key.role);
    record.operation_kind = static_cast<OnTheFlyOperationKindV1>(key.binding_role);
    record.executor_template_id = key.executor_template_id;
    record.template_semantic_digest = key.template_semantic_digest;
    record.evaluator_binding_id = key.evaluator_binding;
    record.binding_semantic_digest = key.binding_semantic_digest;
    return OnTheFlyExecutorKeyV1(record);
}

otf::QueryFamilyExecutorKey lane_key(const OnTheFlyExecutorKeyV1& record) {
    otf::QueryFamilyExecutorKey key;
    if (const Sha256Digest* digest = std::get_if<Sha256Digest>(&record)) {
        key.catalog_digest = *digest;
        key.role = otf::kIdentityFinalizerRole;
        return key;
    }
    const OnTheFlyOperationKeyV1& op = std::get<OnTheFlyOperationKeyV1>(record);
    key.catalog_digest = op.template_catalog_digest;
    key.role = static_cast<std::uint16_t>(op.role);
    key.binding_role = static_cast<std::uint8_t>(op.operation_kind);
    key.executor_template_id = op.executor_template_id;
    key.template_semantic_digest = op.template_semantic_digest;
    key.evaluator_binding = op.evaluator_binding_id;
    key.binding_semantic_digest = op.binding_semantic_digest;
    return key;
}

OnTheFlyFamilyRowsV1 rows_record(const otf::QueryFamilyRowGroup& group) {
    return std::visit(
        [](const auto& rows) -> OnTheFlyFamilyRowsV1 {
            using Row = typename std::decay_t<decltype(rows)>::value_type;
            if constexpr (std::is_same_v<Row, otf::StoredSourceRow>) {
                std::vector<OnTheFlySourceRowV1> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.source_word0, r.destination_base, r.momentum_form, r.source_word1,
                                   static_cast<std::int32_t>(r.source_word2), r.exact_factor, r.source_word3});
                return out;
            } else if constexpr (std::is_same_v<Row, otf::StoredContributionRow>) {
                std::vector<OnTheFlyContributionRowV1> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                                   r.destination_base, r.exact_factor, r.contribution_word, r.flags});
                return out;
            } else if constexpr (std::is_same_v<Row, otf::StoredFinalizationRow>) {
                std::vector<OnTheFlyFinalizationRowV1> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back(
                        {r.destination_base, r.component_count, r.momentum_form, r.exact_factor, r.word0, r.word1});
                return out;
            } else {
                std::vector<OnTheFlyClosureRowV1> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.first_parent_base, r.second_parent_base, r.first_parent_form, r.second_parent_form,
                                   r.amplitude_destination, r.exact_factor, r.factor_block, r.component_count, r.word0,
                                   r.word1});
                return out;
            }
        },
        group.rows);
}

decltype(otf::QueryFamilyRowGroup::rows) lane_rows(const OnTheFlyFamilyRowsV1& record) {
    return std::visit(
        [](const auto& rows) -> decltype(otf::QueryFamilyRowGroup::rows) {
            using Row = typename std::decay_t<decltype(rows)>::value_type;
            if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1>) {
                std::vector<otf::StoredSourceRow> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.source_slot, r.destination, r.momentum_form, r.source_template_id,
                                   static_cast<std::uint32_t>(r.helicity), r.exact_factor, r.reserved});
                return out;
            } else if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
                std::vector<otf::StoredContributionRow> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.first_parent, r.second_parent, r.first_parent_momentum_form,
                                   r.second_parent_momentum_form, r.destination, r.exact_factor, r.reserved,
                                   r.first_contribution});
                return out;
            } else if constexpr (std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
                std::vector<otf::StoredFinalizationRow> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back(
                        {r.destination, r.component_count, r.momentum_form, r.exact_factor, r.word_low, r.word_high});
                return out;
            } else {
                std::vector<otf::StoredClosureRow> out;
                out.reserve(rows.size());
                for (const Row& r : rows)
                    out.push_back({r.left_parent, r.right_parent, r.left_parent_momentum_form,
                                   r.right_parent_momentum_form, r.reserved, r.exact_factor, r.closure_factor_start,
                                   r.component_count, r.word_low, r.word_high});
                return out;
            }
        },
        record);
}

Result<OnTheFlyFamilySnapshotV1> family_snapshot(const otf::QueryFamilyWorkspace& ws) {
    if (!ws.shape() || !ws.census || !ws.row_groups)
        return fail_internal("OTF retained family has no current workspace");
    const otf::QueryFamilyWorkspaceShape& shape = *ws.shape();
    OnTheFlyFamilySnapshotV1 s;
    s.strategy = OnTheFlyFamilyStrategyV1::OneShot;
    s.census = census_record(*ws.census);
    s.shape_word_1 = shape.external_slots;
    s.shape_half_word = shape.components;
    s.parameter_count = shape.parameter_count;
    s.shape_word_2 = shape.current_count;
    s.shape_word_3 = shape.destination_count;
    s.momentum_forms.reserve(shape.momentum_forms.size());
    for (const auto& form : shape.momentum_forms)
        s.momentum_forms.push_back(CORVESTA_TRY(recurrence::MomentumTerms::create(form)));
    s.exact_factors = shape.exact_factors;
    s.row_groups.reserve(ws.row_groups->size());
    for (const otf::QueryFamilyRowGroup& g : *ws.row_groups) {
        OnTheFlyRowGroupV1 record;
        record.semantic_digest = g.source_frame_key;
        record.group_word_1 = g.stage;
        if (!is_direct_executor_role(g.role)) return fail_internal("OTF retained family has no current workspace");
        record.role = static_cast<DirectExecutorRole>(g.role);
        record.group_word_2 = g.executor;
        record.executor = CORVESTA_TRY(key_record(g.executor_key));
        for (const auto& [key, permutation] : g.executor_bindings)
            record.bound_executors.push_back({CORVESTA_TRY(key_record(key)), {permutation[0], permutation[1]}});
        record.rows = rows_record(g);
        s.row_groups.push_back(std::move(record));
    }
    return s;
}

// ---------------------------------------------------------------------------
// Restoring

// The selection's queries, resolved over the public axes once for each
// selection asked and kept in the lane's restore memo (the same axes give
// the same queries): null when the body has none.
Result<const on_the_fly_evaluation::OnTheFlySelectionQueries*> restore_selection(
    on_the_fly_load::OnTheFlyLoadedLane& loaded, const OnTheFlyCacheBody& body) {
    if (!body.selection) return nullptr;
    const OnTheFlySelectionIdentityV1& saved = *body.selection;
    on_the_fly_load::OnTheFlyRestoreMemo& memo = loaded.restore_memo;
    if (memo.selection && memo.selection_helicities == saved.helicities &&
        memo.selection_color_flows == saved.color_flows)
        return &*memo.selection;
    const otf::LcSelectorDomain& domain = loaded.lc_binding;
    on_the_fly_evaluation::OnTheFlySelectionQueries queries;
    if (const on_the_fly_load::BoundContractedColor* color = loaded.contracted_color.get()) {
        if (saved.color_flows) return fail_integrity("saved contracted OTF selection contains colour selectors");
        const auto helicities =
            CORVESTA_TRY(otf::check_selected_ordinals(saved.helicities, domain.public_helicity_count, "helicity"));
        const std::uint64_t h = helicities ? helicities->size() : domain.public_helicity_count;
        const std::uint64_t c = color->destination_map.size();
        if (!checked_mul(h, c)) return fail_integrity("saved OTF query count overflows");
        const std::uint32_t capacity = std::max<std::uint32_t>(1, color->lane_capacity);
        const on_the_fly_evaluation::OnTheFlyContractedContext context{&color->contraction, color->destination_map,
                                                                       color->lane_capacity};
        queries = CORVESTA_TRY(on_the_fly_evaluation::collect_contracted_selection_queries(
            domain, loaded.lane.seed, context, helicities, capacity));
    } else {
        otf::ResolvedPublicSelection resolved =
            CORVESTA_TRY(otf::check_public_selection_ordinals(domain, saved.helicities, saved.color_flows));
        queries = CORVESTA_TRY(on_the_fly_evaluation::collect_selected_lc_queries(
            domain, loaded.lane.seed, std::move(resolved.helicity_ordinals), std::move(resolved.color_indices)));
    }
    // Dropped first: a copy of the axes that fails leaves no stale key.
    memo.selection.reset();
    try {
        memo.selection_helicities = saved.helicities;
        memo.selection_color_flows = saved.color_flows;
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("OTF restored-selection allocation failed: {}", e.what()));
    }
    memo.selection = std::move(queries);
    return &*memo.selection;
}

// The process preparation again: the saved policy is what the seed gives,
// never taken from the file on trust. The lane's own preparation serves
// when it has one, else the memo's, made once; the seed's identity is
// checked once for the lane.
struct RestoredPreparation {
    const otf::OnTheFlyGrammar* grammar = nullptr;  // null: the body saved no policy
    const otf::OnTheFlyResolvedCouplingPolicyV1* policy = nullptr;
    bool prepared_now = false;  // from the memo, installed with the restore
};

Result<RestoredPreparation> restore_preparation(on_the_fly_load::OnTheFlyLoadedLane& loaded,
                                                const std::optional<OnTheFlyResolvedCouplingPolicyV1>& saved) {
    RestoredPreparation out;
    if (!saved) return out;
    const lane_ns::OnTheFlyLaneState& lane = loaded.lane;
    on_the_fly_load::OnTheFlyRestoreMemo& memo = loaded.restore_memo;
    const auto different = [] {
        return otf::on_the_fly_recurrence_integrity_error(
            "saved on-the-fly coupling policy belongs to a different process");
    };
    if (saved->seed_digest != lane.seed.semantic_digest ||
        saved->coupling_limits.size() != lane.seed.coupling_limits.size())
        return fail(different());
    if (!memo.seed_identity_checked) {
        CORVESTA_TRY(otf::check_compact_seed_identity(loaded.templates, lane.seed));
        memo.seed_identity_checked = true;
    }
    const otf::OnTheFlyResolvedCouplingPolicyV1* policy = nullptr;
    if (lane.grammar && lane.coupling_policy) {
        out.grammar = &*lane.grammar;
        policy = &*lane.coupling_policy;
    } else {
        if (!memo.grammar || !memo.coupling_policy) {
            memo.grammar.reset();
            memo.coupling_policy.reset();
            otf::OnTheFlyGrammar grammar = CORVESTA_TRY(otf::prepare_on_the_fly_grammar(loaded.templates, lane.seed));
            memo.coupling_policy =
                CORVESTA_TRY(otf::resolve_on_the_fly_coupling_policy(loaded.templates, grammar, lane.seed));
            memo.grammar = std::move(grammar);
        }
        out.grammar = &*memo.grammar;
        policy = &*memo.coupling_policy;
        out.prepared_now = true;
    }
    if (!(*policy == *saved)) return fail(different());
    out.policy = policy;
    return out;
}

std::uint32_t row_role(const OnTheFlyFamilyRowsV1& rows) { return static_cast<std::uint32_t>(rows.index()); }

// Runs `check(group, row, index)` over every row of the snapshot in stored
// order, `index` counting the rows across the groups (the number a fault
// names); the first fault ends the walk.
template <class Check>
Status for_each_family_row(const OnTheFlyFamilySnapshotV1& s, Check&& check) {
    std::uint64_t index = 0;
    for (const OnTheFlyRowGroupV1& g : s.row_groups) {
        const Status walked = std::visit(
            [&](const auto& rows) -> Status {
                for (const auto& r : rows) {
                    CORVESTA_TRY(check(g, r, index));
                    ++index;
                }
                return {};
            },
            g.rows);
        CORVESTA_TRY(walked);
    }
    return {};
}

// The family's tables as the builder interns them: each form once, each
// factor a row names the first entry of its value (a block may hold a value
// again), and every entry named by some row. A row moved to another entry
// leaves its old one unused or names a repeated value.
Status check_interned_tables(const OnTheFlyFamilySnapshotV1& s) {
    std::set<std::span<const recurrence::MomentumTerm>, decltype([](auto a, auto b) {
                 return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
             })>
        forms;
    for (const recurrence::MomentumTerms& form : s.momentum_forms)
        if (!forms.insert(form.terms()).second) return fail(dimensions_disagree());
    std::map<ExactComplexRational, std::uint32_t> first;
    for (std::size_t i = 0; i < s.exact_factors.size(); ++i)
        first.emplace(s.exact_factors[i], static_cast<std::uint32_t>(i));  // keeps the earliest
    std::vector<bool> factor_used(s.exact_factors.size(), false), form_used(s.momentum_forms.size(), false);
    CORVESTA_TRY(for_each_family_row(s, [&](const OnTheFlyRowGroupV1&, const auto& r, std::uint64_t row) -> Status {
        using Row = std::decay_t<decltype(r)>;
        if (first.at(s.exact_factors[r.exact_factor]) != r.exact_factor) return fail(row_out_of_range(row));
        factor_used[r.exact_factor] = true;
        if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1> || std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
            form_used[r.momentum_form] = true;
        } else if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
            form_used[r.first_parent_momentum_form] = form_used[r.second_parent_momentum_form] = true;
        } else {
            form_used[r.left_parent_momentum_form] = form_used[r.right_parent_momentum_form] = true;
            for (std::uint32_t k = 0; k < r.component_count; ++k) factor_used[r.closure_factor_start + k] = true;
        }
        return {};
    }));
    if (!std::ranges::all_of(factor_used, [](bool u) { return u; }) ||
        !std::ranges::all_of(form_used, [](bool u) { return u; }))
        return fail(dimensions_disagree());
    return {};
}

// The form of a sum of currents: terms by slot, coefficients added, zero
// terms dropped.
std::vector<recurrence::MomentumTerm> merged_form(std::span<const recurrence::MomentumTerm> a,
                                                  std::span<const recurrence::MomentumTerm> b) {
    std::map<std::uint32_t, std::int64_t> sum;
    for (const auto& t : a) sum[t.source_slot] += t.coefficient;
    for (const auto& t : b) sum[t.source_slot] += t.coefficient;
    std::vector<recurrence::MomentumTerm> out;
    for (const auto& [slot, c] : sum)
        if (c != 0) out.push_back({slot, static_cast<std::int32_t>(c)});
    return out;
}

// The momentum form of each current as the rows give it: stored where a
// source or finalization row names it, summed where only contributions
// write the current.
struct CurrentForms {
    std::map<std::uint32_t, std::uint32_t> stored;  // current base -> form
    std::map<std::uint32_t, std::vector<recurrence::MomentumTerm>> summed;
    std::set<std::uint32_t> contributed;

    std::optional<std::uint32_t> stored_form(std::uint32_t base) const {
        const auto it = stored.find(base);
        if (it == stored.end()) return std::nullopt;
        return it->second;
    }
};

// Each current takes its form from one source or finalization row.
Status collect_stored_forms(const OnTheFlyFamilySnapshotV1& s, CurrentForms& forms) {
    std::map<std::uint32_t, std::uint32_t>& form_of = forms.stored;
    return for_each_family_row(s, [&](const OnTheFlyRowGroupV1&, const auto& r, std::uint64_t row) -> Status {
        using Row = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1> || std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
            const auto [it, inserted] = form_of.emplace(r.destination, r.momentum_form);
            if (!inserted) return fail(row_out_of_range(row));
        }
        return {};
    });
}

// A current that only contributions write (no propagator follows) has
// the form they sum to: every one of them must sum to the same, over
// parents of disjoint slots, with as many slots as its stage says.
Status sum_contributed_forms(const OnTheFlyFamilySnapshotV1& s, CurrentForms& forms) {
    return for_each_family_row(s, [&](const OnTheFlyRowGroupV1& g, const auto& r, std::uint64_t row) -> Status {
        using Row = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
            const auto a = s.momentum_forms[r.first_parent_momentum_form].terms();
            const auto b = s.momentum_forms[r.second_parent_momentum_form].terms();
            const bool overlap = std::ranges::any_of(a, [&](const recurrence::MomentumTerm& t) {
                return std::ranges::any_of(
                    b, [&](const recurrence::MomentumTerm& u) { return u.source_slot == t.source_slot; });
            });
            std::vector<recurrence::MomentumTerm> sum = merged_form(a, b);
            if (overlap || sum.size() != std::uint64_t{g.group_word_1} + 1) return fail(row_out_of_range(row));
            forms.contributed.insert(r.destination);
            if (!forms.stored_form(r.destination)) {
                const auto [it, inserted] = forms.summed.emplace(r.destination, std::move(sum));
                if (!inserted && !std::ranges::equal(it->second, merged_form(a, b))) return fail(row_out_of_range(row));
            }
        }
        return {};
    });
}

Status check_finalized_currents_contributed(const OnTheFlyFamilySnapshotV1& s, const CurrentForms& forms) {
    return for_each_family_row(s, [&](const OnTheFlyRowGroupV1&, const auto& r, std::uint64_t row) -> Status {
        using Row = std::decay_t<decltype(r)>;
        // A propagator applies to a current some contribution wrote.
        if constexpr (std::is_same_v<Row, OnTheFlyFinalizationRowV1>)
            if (!forms.contributed.contains(r.destination)) return fail(row_out_of_range(row));
        return {};
    });
}

// Every row reads its parents at their forms, and the rows of each group
// come in the builder's order.
Status check_rows_in_builder_order(const OnTheFlyFamilySnapshotV1& s, const CurrentForms& forms) {
    const auto same_form = [&](std::uint32_t form, std::uint32_t base) {
        if (const auto f = forms.stored_form(base)) return s.momentum_forms[*f] == s.momentum_forms[form];
        const auto it = forms.summed.find(base);
        return it != forms.summed.end() && std::ranges::equal(it->second, s.momentum_forms[form].terms());
    };
    std::uint64_t row = 0;
    for (const OnTheFlyRowGroupV1& g : s.row_groups) {
        const Status ordered = std::visit(
            [&](const auto& rows) -> Status {
                using Row = typename std::decay_t<decltype(rows)>::value_type;
                if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1>) {
                    for (std::size_t i = 0; i < rows.size(); ++i, ++row)
                        if (i > 0 && std::tie(rows[i - 1].destination, rows[i - 1].source_slot) >=
                                         std::tie(rows[i].destination, rows[i].source_slot))
                            return fail(row_out_of_range(row));
                } else if constexpr (std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
                    for (std::size_t i = 0; i < rows.size(); ++i, ++row)
                        if (i > 0 && rows[i - 1].destination >= rows[i].destination) return fail(row_out_of_range(row));
                } else if constexpr (std::is_same_v<Row, OnTheFlyClosureRowV1>) {
                    for (std::size_t i = 0; i < rows.size(); ++i, ++row) {
                        const Row& r = rows[i];
                        if (!same_form(r.left_parent_momentum_form, r.left_parent) ||
                            !same_form(r.right_parent_momentum_form, r.right_parent) ||
                            (i > 0 &&
                             std::tie(rows[i - 1].reserved, rows[i - 1].left_parent, rows[i - 1].right_parent) >
                                 std::tie(r.reserved, r.left_parent, r.right_parent)))
                            return fail(row_out_of_range(row));
                    }
                } else {
                    // Rows sharing (word, parents, forms) with another row of
                    // the group come first within their word.
                    using Sharing =
                        std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
                    std::map<Sharing, std::uint64_t> counts;
                    const auto sharing = [](const Row& r) {
                        return Sharing{r.reserved, r.first_parent, r.second_parent, r.first_parent_momentum_form,
                                       r.second_parent_momentum_form};
                    };
                    for (const Row& r : rows) ++counts[sharing(r)];
                    const auto order = [&](const Row& r) {
                        return std::make_tuple(r.reserved, counts[sharing(r)] > 1 ? 0 : 1, r.first_parent,
                                               r.second_parent, r.first_parent_momentum_form,
                                               r.second_parent_momentum_form, r.exact_factor, r.destination);
                    };
                    for (std::size_t i = 0; i < rows.size(); ++i, ++row) {
                        const Row& r = rows[i];
                        if (!same_form(r.first_parent_momentum_form, r.first_parent) ||
                            !same_form(r.second_parent_momentum_form, r.second_parent) ||
                            (i > 0 && order(rows[i - 1]) > order(r)))
                            return fail(row_out_of_range(row));
                        if (const auto d = forms.stored_form(r.destination)) {
                            const auto sum = merged_form(s.momentum_forms[r.first_parent_momentum_form].terms(),
                                                         s.momentum_forms[r.second_parent_momentum_form].terms());
                            const auto terms = s.momentum_forms[*d].terms();
                            if (!std::ranges::equal(sum, terms)) return fail(row_out_of_range(row));
                        }
                    }
                }
                return {};
            },
            g.rows);
        CORVESTA_TRY(ordered);
    }
    return {};
}

// What ties the rows to each other, as the family builder lays them out:
// each current's form is the one its source or finalization row gives, a
// contribution reads its parents at their own forms and writes the sum of
// them, a closure reads its parents at their forms; and the rows of each
// group come in the builder's order. A row moved to another current, form
// or place breaks one of these even where every index is in range.
// (The range checks ran first, so every index below is valid.)
Status check_row_forms_and_order(const OnTheFlyFamilySnapshotV1& s) {
    CurrentForms forms;
    CORVESTA_TRY(collect_stored_forms(s, forms));
    CORVESTA_TRY(sum_contributed_forms(s, forms));
    CORVESTA_TRY(check_finalized_currents_contributed(s, forms));
    return check_rows_in_builder_order(s, forms);
}

// The source state a query selects at each of its slots, as the rows name
// it: (source template, spin state). Absent where the query names a state
// the seed does not hold (such a query never reaches a family).
using SourceChoice = std::pair<std::uint32_t, std::uint32_t>;

std::vector<std::optional<SourceChoice>> query_source_choices(const otf::CompactProcessSeed& seed,
                                                              const otf::LcQueryWithTargets& query,
                                                              std::uint32_t external_slots) {
    std::vector<std::optional<SourceChoice>> out(external_slots);
    for (const otf::SelectedSourceState& selected : query.query.source_helicity_states) {
        if (selected.source_slot >= external_slots || selected.source_slot >= seed.source_anchors.size()) continue;
        for (const otf::SourceState& state : seed.source_anchors[selected.source_slot].states)
            if (state.state_index == selected.state_index && state.public_helicity == selected.public_helicity) {
                out[selected.source_slot] =
                    SourceChoice{state.source_template_id, static_cast<std::uint32_t>(state.spin_state)};
                break;
            }
    }
    return out;
}

// The width of each current base.
Result<std::map<std::uint32_t, std::uint32_t>> current_widths(const OnTheFlyFamilySnapshotV1& s) {
    const std::uint64_t currents = s.shape_word_2;
    // The current layout: every current starts where a source, contribution
    // or finalization row writes it and ends where the next one starts.
    std::set<std::uint32_t> starts;
    CORVESTA_TRY(for_each_family_row(s, [&](const OnTheFlyRowGroupV1&, const auto& r, std::uint64_t row) -> Status {
        // A closure writes an amplitude, not a current.
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, OnTheFlyClosureRowV1>) {
            if (r.destination >= currents) return fail(row_out_of_range(row));
            starts.insert(r.destination);
        }
        return {};
    }));
    if (starts.empty() || *starts.begin() != 0) return fail(dimensions_disagree());
    std::map<std::uint32_t, std::uint32_t> width;
    for (auto it = starts.begin(); it != starts.end(); ++it) {
        const auto next = std::next(it);
        width[*it] = static_cast<std::uint32_t>((next == starts.end() ? currents : *next) - *it);
    }
    return width;
}

std::optional<std::uint32_t> width_of(const std::map<std::uint32_t, std::uint32_t>& width, std::uint32_t base) {
    const auto it = width.find(base);
    if (it == width.end()) return std::nullopt;
    return it->second;
}

// Each row's indices in range and its currents' widths those its
// executor's kernel reads in every row; every query destination closed.
Status check_rows_within_family(const OnTheFlyFamilySnapshotV1& s, const std::map<std::uint32_t, std::uint32_t>& width,
                                std::uint32_t external_slots,
                                std::span<const std::vector<std::optional<SourceChoice>>> choices) {
    const std::uint64_t destinations = s.shape_word_3;
    const std::uint64_t forms = s.momentum_forms.size(), factors = s.exact_factors.size();
    // Per executor (and source template): the widths its kernel reads.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<std::uint32_t, 3>> shapes;
    const auto same_shape = [&](std::uint32_t executor, std::uint32_t variant, std::array<std::uint32_t, 3> shape) {
        const auto [it, inserted] = shapes.emplace(std::pair{executor, variant}, shape);
        return inserted || it->second == shape;
    };
    std::vector<bool> written(static_cast<std::size_t>(destinations), false);
    CORVESTA_TRY(for_each_family_row(s, [&](const OnTheFlyRowGroupV1& g, const auto& r, std::uint64_t row) -> Status {
        const std::uint32_t executor = g.group_word_2;
        using Row = std::decay_t<decltype(r)>;
        const auto bad = [row] { return row_out_of_range(row); };
        if (r.exact_factor >= factors) return fail(bad());
        if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1>) {
            if (r.source_slot >= external_slots || r.momentum_form >= forms) return fail(bad());
            // A source current's form is its own slot's momentum.
            const auto terms = s.momentum_forms[r.momentum_form].terms();
            if (terms.size() != 1 || terms[0].source_slot != r.source_slot) return fail(bad());
            // A source row runs the template of a state some
            // restored query selects at its slot; another id or
            // spin state would reach a kernel that refuses it.
            const SourceChoice choice{r.source_template_id, static_cast<std::uint32_t>(r.helicity)};
            if (std::ranges::none_of(choices, [&](const auto& q) { return q[r.source_slot] == choice; }))
                return fail(bad());
            if (!same_shape(executor, r.source_template_id, {*width_of(width, r.destination), 0, 0}))
                return fail(bad());
        } else if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
            const auto a = width_of(width, r.first_parent), b = width_of(width, r.second_parent);
            if (!a || !b || r.first_parent_momentum_form >= forms || r.second_parent_momentum_form >= forms ||
                r.first_contribution != 0)
                return fail(bad());
            if (!same_shape(executor, kAbsentU32, {*a, *b, *width_of(width, r.destination)})) return fail(bad());
        } else if constexpr (std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
            if (r.momentum_form >= forms || r.component_count != *width_of(width, r.destination)) return fail(bad());
        } else {
            const auto a = width_of(width, r.left_parent), b = width_of(width, r.right_parent);
            if (!a || !b || *a != r.component_count || *b != r.component_count || r.component_count == 0 ||
                r.left_parent_momentum_form >= forms || r.right_parent_momentum_form >= forms ||
                r.reserved >= destinations ||
                static_cast<std::uint64_t>(r.closure_factor_start) + r.component_count > factors)
                return fail(bad());
            written[r.reserved] = true;
        }
        return {};
    }));
    // Every query with a destination has its closures.
    if (!std::ranges::all_of(written, [](bool w) { return w; })) return fail(dimensions_disagree());
    return {};
}

// The rows against the family's dimensions: every current base, form,
// factor, block and destination in range, as many currents as the census
// counts, each current's width the same for every row that names it, and
// each executor reading the same widths in every row (one kernel, one
// shape).
Status check_family_rows(const OnTheFlyFamilySnapshotV1& s, std::uint32_t external_slots,
                         std::span<const std::vector<std::optional<SourceChoice>>> choices) {
    for (const recurrence::MomentumTerms& form : s.momentum_forms)
        for (const recurrence::MomentumTerm& t : form.terms())
            if (t.source_slot >= external_slots) return fail(dimensions_disagree());
    const std::map<std::uint32_t, std::uint32_t> width = CORVESTA_TRY(current_widths(s));
    // Every union current is written by its own rows, so the rows lay out
    // exactly the currents the union kept.
    if (width.size() != lane_census(s.census).union_unique_current_count) return fail(dimensions_disagree());
    CORVESTA_TRY(check_rows_within_family(s, width, external_slots, choices));
    CORVESTA_TRY(check_interned_tables(s));
    return check_row_forms_and_order(s);
}

// The values the builder gives each row regardless of the selection, read
// again from the seed and the prepared templates: a source current carries
// its state's crossing phase as its factor and its slot's momentum at the
// state's sign; a finalization applies the propagator as prepared (factor
// one); a closure's component block is its template's coefficients; and the
// words the builder leaves zero are zero. A row edited to another entry of
// the tables, or a table entry edited in place, changes one of these while
// every index stays in range. (The range checks ran first.)
Status check_row_values(const OnTheFlyFamilySnapshotV1& s, const otf::CompactProcessSeed& seed,
                        const otf::OnTheFlyExecutorContracts& contracts) {
    const auto block_is = [&](std::uint32_t start, std::span<const ExactComplexRational> values) {
        return std::ranges::equal(std::span(s.exact_factors).subspan(start, values.size()), values);
    };
    return for_each_family_row(s, [&](const OnTheFlyRowGroupV1& g, const auto& r, std::uint64_t row) -> Status {
        const auto* op = std::get_if<OnTheFlyOperationKeyV1>(&g.executor);
        using Row = std::decay_t<decltype(r)>;
        const auto bad = [row] { return row_out_of_range(row); };
        const ExactComplexRational& factor = s.exact_factors[r.exact_factor];
        if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1>) {
            if (r.reserved != 0 || r.source_slot >= seed.source_anchors.size()) return fail(bad());
            const recurrence::MomentumTerm term = s.momentum_forms[r.momentum_form].terms()[0];
            const auto& states = seed.source_anchors[r.source_slot].states;
            if (std::ranges::none_of(states, [&](const otf::SourceState& state) {
                    return state.source_template_id == r.source_template_id && state.spin_state == r.helicity &&
                           state.momentum_sign == term.coefficient && state.crossing_phase == factor;
                }))
                return fail(bad());
        } else if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
            if (r.reserved != 0) return fail(bad());
        } else if constexpr (std::is_same_v<Row, OnTheFlyFinalizationRowV1>) {
            if (r.word_low != 0 || r.word_high != 0 || !(factor == ExactComplexRational::one())) return fail(bad());
        } else {
            if (r.word_low != 0 || r.word_high != 0 || op == nullptr) return fail(bad());
            const auto coefficients = contracts.closure_coefficients.find(op->executor_template_id);
            if (coefficients == contracts.closure_coefficients.end() ||
                coefficients->second.size() != r.component_count ||
                !block_is(r.closure_factor_start, coefficients->second))
                return fail(bad());
        }
        return {};
    });
}

// The colour each current carries and the state it is of, as the
// construction derives them: a source current starts from its source's
// colour seed; a contribution joins its parents' colours through a witness
// of one of the transitions its group's executor runs, with that
// transition's factor. Every contribution row must be such a join: of its
// parents' colours into its destination's colour (the one colour all the
// destination's rows give) with exactly the row's factor. A contribution
// whose sign was flipped, or that was moved into the current of another
// colour order over the same slots, keeps every index, form and run intact
// and fails only this. (The range checks ran first.)
struct DerivedCurrent {
    std::uint32_t state = 0;
    LcColorForest color;
    std::vector<std::uint32_t> support;  // ascending slots
    std::uint32_t stage = 0;
};

struct JoinedColor {
    std::uint32_t state = 0;
    LcColorForest color;
    friend bool operator==(const JoinedColor&, const JoinedColor&) = default;
};

// Whether the construction numbered `a` before `b`, where that follows from
// what the rows hold: sources come first in slot order, then the currents
// stage by stage. Two composites of one stage: unknown.
std::optional<bool> numbered_before(const DerivedCurrent& a, const DerivedCurrent& b) {
    if (a.stage != b.stage) return a.stage < b.stage;
    if (a.stage == 0) return a.support.front() < b.support.front();
    return std::nullopt;
}

bool component_less(const LcColorComponent& a, const LcColorComponent& b) {
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return std::ranges::lexicographical_compare(a.source_word(), b.source_word());
}

// Every closure row whose two parents' colours are known must carry a
// factor the query's closure search gives for them: its template's factor,
// colour factor and (for the other evaluation order) exchange factor, the
// parents' fermion-ordering sign, a colour witness that closes exactly the
// query's colour, and the couplings of bindings of one quantum flow, which
// the search sums into one closure. The parents' spins are not known here,
// so any of those bindings may have applied. A closure of a query whose
// trace may be folded with its reflection can close the reflected trace at
// a phase the rows do not hold: such a witness leaves its row unchecked.
// A row no witness closes into its query's colour at all belongs to
// another query's colour flow: the projection names the wrong query.
Status check_closure_factors(const OnTheFlyFamilySnapshotV1& s, std::span<const std::uint64_t> first_row,
                             const std::map<std::uint32_t, DerivedCurrent>& derived,
                             const otf::OnTheFlyCompactTemplates& templates,
                             std::span<const otf::DecodedLcQuery* const> query_of_destination, bool folded,
                             std::size_t source_slots) {
    const recurrence::construct_detail::ConstructionCatalog& catalog = templates.catalog;
    using Factor = ExactComplexRational;
    constexpr std::size_t kMostSummedBindings = 6;  // 2^6 - 1 sums of one flow's couplings
    for (std::size_t g = 0; g < s.row_groups.size(); ++g) {
        const auto* rows = std::get_if<std::vector<OnTheFlyClosureRowV1>>(&s.row_groups[g].rows);
        const auto* op = std::get_if<OnTheFlyOperationKeyV1>(&s.row_groups[g].executor);
        if (rows == nullptr || op == nullptr) continue;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const OnTheFlyClosureRowV1& r = (*rows)[i];
            const auto bad = [at = first_row[g] + i] { return row_out_of_range(at); };
            const auto fl = derived.find(r.left_parent), gr = derived.find(r.right_parent);
            if (fl == derived.end() || gr == derived.end() || r.reserved >= query_of_destination.size() ||
                query_of_destination[r.reserved] == nullptr)
                continue;
            const DerivedCurrent& f = fl->second;
            const DerivedCurrent& c = gr->second;
            const otf::DecodedLcQuery& query = *query_of_destination[r.reserved];
            const auto& wanted = query.selector.components;
            const bool may_reflect = folded && wanted.size() == 1 && wanted[0].kind() == LcComponentKind::Trace &&
                                     wanted[0].source_word().size() == source_slots;
            const auto found = catalog.closures.find({std::min(f.state, c.state), std::max(f.state, c.state)});
            if (found == catalog.closures.end() || f.state >= catalog.states.size() || c.state >= catalog.states.size())
                return fail(bad());
            const Result<Factor> sign = recurrence::external_fermion_ordering_sign(
                templates.ordering_states, f.state, c.state, f.support, c.support, templates.ordering_flags);
            if (!sign) return fail(bad());
            const std::uint32_t left_shape = catalog.states[f.state].shape, right_shape = catalog.states[c.state].shape;
            const Factor& factor = s.exact_factors[r.exact_factor];
            bool unchecked = false, matched = false, closes = false;
            for (const recurrence::construct_detail::PreparedClosure& p : found->second) {
                if (p.template_id != op->executor_template_id || matched || unchecked) continue;
                // The couplings of the bindings that may apply, per quantum flow.
                std::map<std::optional<std::uint32_t>, std::vector<Factor>> couplings;
                for (const recurrence::construct_detail::ClosureBinding& b : p.bindings) {
                    if (b.input_states && (b.input_states->first != f.state || b.input_states->second != c.state))
                        continue;
                    if (Result<Factor> coupling = recurrence::check_closure_binding_coupling(b))
                        couplings[b.quantum_flow].push_back(*coupling);
                }
                std::vector<Factor> sums;
                for (const auto& [flow, terms] : couplings) {
                    if (terms.size() > kMostSummedBindings) {
                        unchecked = true;
                        break;
                    }
                    for (std::uint32_t subset = 1; subset < (1u << terms.size()); ++subset) {
                        Factor sum = Factor::zero();
                        bool summed = true;
                        for (std::size_t k = 0; k < terms.size() && summed; ++k)
                            if ((subset >> k & 1u) != 0) summed = Factor::checked_add_assign(sum, terms[k]).has_value();
                        if (summed) sums.push_back(sum);
                    }
                }
                if (unchecked) break;
                std::vector<Factor> exchanges{Factor::one()};
                if (p.input_exchange_factor) exchanges.push_back(*p.input_exchange_factor);
                for (const recurrence::construct_detail::ClosureColorWitness& w : p.witnesses) {
                    if (w.left_shape != left_shape || w.right_shape != right_shape) continue;
                    Result<std::vector<LcColorComponent>> closed = w.witness.closed_components(f.color, c.color);
                    if (!closed) continue;
                    std::ranges::sort(*closed, component_less);
                    if (!(*closed == wanted)) {
                        if (may_reflect) unchecked = true;
                        continue;
                    }
                    closes = true;
                    for (const Factor& exchange : exchanges) {
                        Result<Factor> common = Factor::checked_mul(p.exact_factor, exchange);
                        for (const Factor* m : {&p.color_factor, &*sign, &w.witness.exact_factor()})
                            if (common) common = Factor::checked_mul(*common, *m);
                        if (!common) continue;
                        for (const Factor& sum : sums) {
                            const Result<Factor> candidate = Factor::checked_mul(*common, sum);
                            if (candidate && *candidate == factor) matched = true;
                        }
                    }
                }
            }
            if (!matched && !unchecked) return fail(closes ? bad() : projection_inconsistent());
        }
    }
    return {};
}

// The transitions each contribution executor key runs.
std::map<otf::QueryFamilyExecutorKey, std::vector<const recurrence::construct_detail::PreparedTransition*>>
contribution_transition_runs(const otf::CompactProcessSeed& seed, const otf::OnTheFlyCompactTemplates& templates) {
    const recurrence::construct_detail::ConstructionCatalog& catalog = templates.catalog;
    std::map<otf::QueryFamilyExecutorKey, std::vector<const recurrence::construct_detail::PreparedTransition*>> runs;
    for (const recurrence::construct_detail::PreparedTransition& t : catalog.transitions) {
        const auto contract = templates.executors.transitions.find(t.id);
        if (contract == templates.executors.transitions.end()) continue;
        runs[otf::family_executor_key(otf::executor_operation_key(contract->second, seed.direct_catalog_digest,
                                                                  DirectExecutorRole::Contribution))]
            .push_back(&t);
    }
    return runs;
}

// The row number each group of the snapshot starts at.
std::vector<std::uint64_t> group_first_rows(const OnTheFlyFamilySnapshotV1& s) {
    std::vector<std::uint64_t> first_row(s.row_groups.size(), 0);
    for (std::uint64_t g = 0, row = 0; g < s.row_groups.size(); ++g) {
        first_row[g] = row;
        row +=
            std::visit([](const auto& rows) { return static_cast<std::uint64_t>(rows.size()); }, s.row_groups[g].rows);
    }
    return first_row;
}

// The colour of each source row's current, from the seed's anchor state the
// row names; and the stages of the contribution groups.
Status derive_source_colors(const OnTheFlyFamilySnapshotV1& s, std::span<const std::uint64_t> first_row,
                            const otf::CompactProcessSeed& seed, const otf::OnTheFlyCompactTemplates& templates,
                            std::map<std::uint32_t, DerivedCurrent>& derived, std::set<std::uint32_t>& stages) {
    for (std::size_t g = 0; g < s.row_groups.size(); ++g) {
        if (std::holds_alternative<std::vector<OnTheFlyContributionRowV1>>(s.row_groups[g].rows))
            stages.insert(s.row_groups[g].group_word_1);
        const auto* rows = std::get_if<std::vector<OnTheFlySourceRowV1>>(&s.row_groups[g].rows);
        if (rows == nullptr) continue;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const OnTheFlySourceRowV1& r = (*rows)[i];
            const auto bad = [at = first_row[g] + i] { return row_out_of_range(at); };
            const otf::SourceAnchor& anchor = seed.source_anchors[r.source_slot];
            const recurrence::MomentumTerm term = s.momentum_forms[r.momentum_form].terms()[0];
            const auto state = std::ranges::find_if(anchor.states, [&](const otf::SourceState& st) {
                return st.source_template_id == r.source_template_id && st.spin_state == r.helicity &&
                       st.momentum_sign == term.coefficient && st.crossing_phase == s.exact_factors[r.exact_factor];
            });
            if (state == anchor.states.end()) return fail(bad());
            const auto contract = templates.sources.find({state->source_template_id, state->current_state_template_id});
            if (contract == templates.sources.end()) return fail(bad());
            Result<LcColorForest> color = lc_source_seed_component(contract->second.seed, anchor.source_slot,
                                                                   contract->second.color_representation);
            if (!color) return fail(bad());
            derived.emplace(r.destination,
                            DerivedCurrent{state->current_state_template_id, std::move(*color), {r.source_slot}, 0});
        }
    }
    return {};
}

// The colours a contribution row may write: every bound transition over
// its parents, in either order, whose witness joins their colours with
// the row's exact factor.
std::vector<JoinedColor> row_join_colors(const OnTheFlyContributionRowV1& r,
                                         const std::pair<const std::uint32_t, DerivedCurrent>& parent0,
                                         const std::pair<const std::uint32_t, DerivedCurrent>& parent1,
                                         std::span<const recurrence::construct_detail::PreparedTransition* const> bound,
                                         const recurrence::construct_detail::ConstructionCatalog& catalog,
                                         const otf::OnTheFlyCompactTemplates& templates,
                                         const ExactComplexRational& factor) {
    std::vector<JoinedColor> joins;
    for (const auto* t : bound)
        for (const bool swapped : {false, true}) {
            const auto& [left_base, left] = swapped ? parent1 : parent0;
            const auto& [right_base, right] = swapped ? parent0 : parent1;
            if (t->left_state != left.state || t->right_state != right.state || left.state >= catalog.states.size() ||
                right.state >= catalog.states.size())
                continue;
            const std::optional<bool> known = numbered_before(left, right);
            for (const bool left_first : {true, false}) {
                if (known && *known != left_first) continue;
                // Equal states are joined with the earlier-numbered parent on the left.
                if (left.state == right.state && !left_first) continue;
                const std::uint32_t lid = left_first ? 0 : 1, rid = 1 - lid;
                const recurrence::OrderedTransitionInputs ordered =
                    recurrence::order_transition_inputs(t->binding, lid, rid);
                const std::uint32_t first = ordered.first == lid ? left_base : right_base;
                const std::uint32_t second = ordered.first == lid ? right_base : left_base;
                if (first != r.first_parent || second != r.second_parent) continue;
                const Result<ExactComplexRational> sign =
                    recurrence::external_fermion_ordering_sign(templates.ordering_states, left.state, right.state,
                                                               left.support, right.support, templates.ordering_flags);
                if (!sign) continue;
                const Result<ExactComplexRational> base = recurrence::transition_base_factor(*t, ordered, *sign);
                if (!base) continue;
                for (const recurrence::construct_detail::PreparedWitness& w : t->witnesses) {
                    if (w.left_shape != catalog.states[left.state].shape ||
                        w.right_shape != catalog.states[right.state].shape)
                        continue;
                    recurrence::MaskedParentColors colors;
                    if (!recurrence::mask_parent_colors(0, left.color, right.color, std::nullopt, std::nullopt, colors))
                        continue;
                    Result<std::optional<LcColorForest>> result =
                        w.witness.result_color_shape(*colors.left, *colors.right);
                    if (!result || !*result) continue;
                    Result<ExactComplexRational> joined =
                        ExactComplexRational::checked_mul(*base, w.witness.exact_factor());
                    if (joined) joined = ExactComplexRational::checked_mul(*joined, colors.phase);
                    if (!joined || !(*joined == factor)) continue;
                    JoinedColor c{t->result_state, std::move(**result)};
                    if (std::ranges::find(joins, c) == joins.end()) joins.push_back(std::move(c));
                }
            }
        }
    return joins;
}

// Per destination of this stage: the colours every row so far
// allows, and the first row that named it.
constexpr std::uint64_t kNotToldApart = kU64Max;  // a parent not told apart
struct Allowed {
    std::vector<JoinedColor> colors;
    std::uint64_t named = kNotToldApart;
    std::vector<std::uint32_t> support;
};

// The colour of each current a stage's contribution rows write, where they
// tell it apart.
Status derive_stage_colors(const OnTheFlyFamilySnapshotV1& s, std::span<const otf::QueryFamilyRowGroup> groups,
                           std::span<const std::uint64_t> first_row, const otf::OnTheFlyCompactTemplates& templates,
                           const std::map<otf::QueryFamilyExecutorKey,
                                          std::vector<const recurrence::construct_detail::PreparedTransition*>>& runs,
                           std::uint32_t stage, std::map<std::uint32_t, DerivedCurrent>& derived) {
    const recurrence::construct_detail::ConstructionCatalog& catalog = templates.catalog;
    std::map<std::uint32_t, Allowed> allowed;
    for (std::size_t g = 0; g < s.row_groups.size(); ++g) {
        const OnTheFlyRowGroupV1& group = s.row_groups[g];
        const auto* rows = std::get_if<std::vector<OnTheFlyContributionRowV1>>(&group.rows);
        if (rows == nullptr || group.group_word_1 != stage) continue;
        // Each bound key once, however often the file lists it.
        std::set<otf::QueryFamilyExecutorKey> keys{groups[g].executor_key};
        for (const auto& binding : groups[g].executor_bindings) keys.insert(binding.first);
        std::vector<const recurrence::construct_detail::PreparedTransition*> bound;
        for (const otf::QueryFamilyExecutorKey& key : keys)
            if (const auto it = runs.find(key); it != runs.end())
                bound.insert(bound.end(), it->second.begin(), it->second.end());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const OnTheFlyContributionRowV1& r = (*rows)[i];
            const std::uint64_t row = first_row[g] + i;
            const auto p0 = derived.find(r.first_parent), p1 = derived.find(r.second_parent);
            if (derived.contains(r.destination)) return fail(row_out_of_range(row));
            if (p0 == derived.end() || p1 == derived.end()) {
                allowed[r.destination].named = kNotToldApart;  // not told apart, nor what reads it
                continue;
            }
            std::vector<JoinedColor> joins =
                row_join_colors(r, *p0, *p1, bound, catalog, templates, s.exact_factors[r.exact_factor]);
            if (joins.empty()) return fail(row_out_of_range(row));
            const auto [it, fresh] = allowed.try_emplace(r.destination);
            Allowed& a = it->second;
            if (fresh) {
                a.colors = std::move(joins);
                a.named = row;
                std::ranges::merge(p0->second.support, p1->second.support, std::back_inserter(a.support));
                continue;
            }
            if (a.named == kNotToldApart) continue;
            std::erase_if(a.colors, [&](const JoinedColor& c) { return std::ranges::find(joins, c) == joins.end(); });
            if (a.colors.empty()) return fail(row_out_of_range(row));
        }
    }
    // A current whose rows leave one colour carries it on; one they
    // leave several is not told apart further (nor what reads it).
    for (auto& [base, a] : allowed) {
        if (a.named == kNotToldApart || a.colors.size() != 1) continue;
        derived.emplace(base, DerivedCurrent{a.colors.front().state, std::move(a.colors.front().color),
                                             std::move(a.support), stage});
    }
    return {};
}

Status check_contribution_colors(const OnTheFlyFamilySnapshotV1& s, std::span<const otf::QueryFamilyRowGroup> groups,
                                 const otf::CompactProcessSeed& seed, const otf::OnTheFlyCompactTemplates& templates,
                                 std::span<const otf::DecodedLcQuery* const> query_of_destination, bool folded) {
    const auto runs = contribution_transition_runs(seed, templates);
    const std::vector<std::uint64_t> first_row = group_first_rows(s);
    std::map<std::uint32_t, DerivedCurrent> derived;  // current base -> its colour
    std::set<std::uint32_t> stages;  // of the contribution groups, ascending
    CORVESTA_TRY(derive_source_colors(s, first_row, seed, templates, derived, stages));
    for (const std::uint32_t stage : stages)
        CORVESTA_TRY(derive_stage_colors(s, groups, first_row, templates, runs, stage, derived));
    return check_closure_factors(s, first_row, derived, templates, query_of_destination, folded,
                                 seed.source_anchors.size());
}

struct RestoredFamily {
    otf::QueryFamilyWorkspace workspace;
    lane_ns::SemanticBindings bindings;
};

Result<RestoredFamily> restore_saved_query_family(lane_ns::OnTheFlyLaneState& lane, const OnTheFlyFamilySnapshotV1& s,
                                                  const otf::OnTheFlyCompactTemplates& templates,
                                                  std::span<const std::vector<std::optional<SourceChoice>>> choices,
                                                  std::span<const otf::DecodedLcQuery* const> query_of_destination,
                                                  bool folded, std::uint32_t point_capacity) {
    CORVESTA_TRY(on_the_fly_evaluation::check_family_pack_identity(lane));
    const otf::OnTheFlyExecutorContracts& contracts = templates.executors;

    // Executor keys, each authenticated once.
    lane_ns::SemanticBindings bindings;
    const auto bind = [&](const OnTheFlyExecutorKeyV1& record) -> Result<otf::QueryFamilyExecutorKey> {
        otf::QueryFamilyExecutorKey key = lane_key(record);
        if (bindings.contains(key)) return key;
        // The key must be the one the prepared templates build, and only
        // then is it looked up among the loaded executors.
        CORVESTA_TRY(
            on_the_fly_evaluation::check_operation_key_catalog(contracts, lane.seed.direct_catalog_digest, key));
        bindings.emplace(key, CORVESTA_TRY(on_the_fly_evaluation::authenticate_family_executor_key(lane, key)));
        return key;
    };
    std::vector<otf::QueryFamilyRowGroup> groups;
    groups.reserve(s.row_groups.size());  // decoded: bounded by the file
    for (const OnTheFlyRowGroupV1& g : s.row_groups) {
        otf::QueryFamilyRowGroup group;
        group.executor_key = CORVESTA_TRY(bind(g.executor));
        // A group runs a kernel of its own role (finalizations may run the
        // identity finalizer).
        if (!group.executor_key.is_identity_finalizer() &&
            group.executor_key.role != static_cast<std::uint16_t>(g.role))
            return fail_integrity("saved on-the-fly operation differs from its prepared kernel");
        for (const OnTheFlyBoundExecutorV1& b : g.bound_executors)
            group.executor_bindings.emplace_back(CORVESTA_TRY(bind(b.key)),
                                                 recurrence::ParentPermutation{b.parent_order[0], b.parent_order[1]});
        group.source_frame_key = g.semantic_digest;
        group.stage = g.group_word_1;
        group.executor = g.group_word_2;
        group.role = static_cast<std::uint16_t>(g.role);
        if (row_role(g.rows) != group.role) return fail(dimensions_disagree());
        group.rows = lane_rows(g.rows);
        groups.push_back(std::move(group));
    }

    if (s.strategy != OnTheFlyFamilyStrategyV1::OneShot && s.strategy != OnTheFlyFamilyStrategyV1::Streamed)
        return fail(otf::on_the_fly_recurrence_integrity_error("saved OTF family has an unsupported strategy"));
    CORVESTA_TRY(otf::check_query_family_schedule(otf::schedule_view(groups)));
    const otf::QueryFamilyCensus census = lane_census(s.census);
    // Each query of the family has its one amplitude destination.
    if (census.source_frame_partition_count != 1 || s.shape_word_2 != census.union_unique_current_component_count ||
        s.shape_word_3 != census.union_amplitude_destination_count || census.query_count != s.shape_word_3)
        return fail(dimensions_disagree());
    CORVESTA_TRY(otf::check_query_family_census_consistency(census));
    // One source frame: every group names the same one.
    if (std::ranges::any_of(s.row_groups, [&](const OnTheFlyRowGroupV1& g) {
            return g.semantic_digest != s.row_groups.front().semantic_digest;
        }))
        return fail(dimensions_disagree());
    // The census counts the union's rows and calls: the rows must be those.
    std::array<std::uint64_t, 4> group_count{}, row_count{};
    for (const otf::QueryFamilyRowGroup& g : groups) {
        ++group_count[g.role];
        row_count[g.role] += g.row_count();
    }
    if (group_count != std::array<std::uint64_t, 4>{census.union_source_executor_call_groups,
                                                    census.union_contribution_executor_call_groups,
                                                    census.union_finalization_executor_call_groups,
                                                    census.union_closure_executor_call_groups} ||
        row_count != std::array<std::uint64_t, 4>{census.union_source_rows, census.union_contribution_rows,
                                                  census.union_finalization_rows, census.union_closure_rows})
        return fail(dimensions_disagree());
    if (s.parameter_count != lane.catalogs.prepared_parameter_count ||
        (!lane.families.parameter_state().empty() && s.parameter_count != lane.families.parameter_state().size()))
        return fail(
            otf::on_the_fly_recurrence_integrity_error("saved OTF parameter layout differs from the loaded model"));
    if (s.shape_word_1 != lane.seed.source_anchors.size() || s.shape_half_word != 4) return fail(dimensions_disagree());
    CORVESTA_TRY(check_family_rows(s, s.shape_word_1, choices));
    CORVESTA_TRY(check_row_values(s, lane.seed, contracts));
    CORVESTA_TRY(check_contribution_colors(s, groups, lane.seed, templates, query_of_destination, folded));

    otf::QueryFamily family;
    family.momentum_forms.reserve(s.momentum_forms.size());
    for (const recurrence::MomentumTerms& form : s.momentum_forms)
        family.momentum_forms.emplace_back(form.terms().begin(), form.terms().end());
    family.exact_factors = s.exact_factors;
    family.row_groups = std::move(groups);
    family.census = census;
    family.selected_source_count = s.shape_word_1;
    family.parameter_count = s.parameter_count;
    family.component_count = s.shape_word_2;
    family.amplitude_destination_count = s.shape_word_3;
    family.momentum_components = s.shape_half_word;
    RestoredFamily out;
    out.workspace =
        CORVESTA_TRY(on_the_fly_evaluation::build_family_workspace(lane, bindings, std::move(family), point_capacity));
    out.bindings = std::move(bindings);
    return out;
}

// The projection's entries number the family's destinations in query
// order, as the family was built: 0, 1, 2, ... for the queries with one.
Status check_projection(const LcProjectionV1& projection, const std::optional<OnTheFlyFamilySnapshotV1>& family) {
    if (projection.census.has_value() != family.has_value()) return fail(projection_inconsistent());
    if (family && !(*projection.census == family->census)) return fail(projection_inconsistent());
    std::uint64_t next = 0;
    for (const std::optional<std::uint64_t>& entry : projection.query_entries) {
        if (!entry) continue;
        if (!family || *entry != next) return fail(projection_inconsistent());
        ++next;
    }
    if (family && next != family->shape_word_3) return fail(projection_inconsistent());
    return {};
}

// The trace word of a query whose colour is one closed trace, else none.
// Every current of such a query's recursion carries a colour segment of
// that trace, so the slots it spans are one cyclic run of the word (a run
// read backwards is a run too, so a trace folded with its reflection keeps
// them). Open strings are not checked this way: a current there may hold
// two pieces of one string that a later join connects.
std::optional<std::span<const std::uint32_t>> single_trace_word(const otf::DecodedLcQuery& query) {
    const auto& components = query.selector.components;
    if (components.size() != 1 || components[0].kind() != LcComponentKind::Trace) return std::nullopt;
    return components[0].source_word();
}

// Whether the slots of `form` that lie on `word` are none, all, or one
// cyclic run of it.
bool spans_one_run(std::span<const std::uint32_t> word, std::span<const recurrence::MomentumTerm> form) {
    const auto on = [&](std::size_t i) {
        return std::ranges::any_of(form, [&](const recurrence::MomentumTerm& t) { return t.source_slot == word[i]; });
    };
    std::size_t inside = 0, runs = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const bool here = on(i);
        inside += here ? 1 : 0;
        runs += here && !on((i + word.size() - 1) % word.size()) ? 1 : 0;
    }
    return inside == 0 || inside == word.size() || runs == 1;
}

// The slots of `form` in the order `word` runs through them, from the
// start of their run; empty when they are all of the word or none of it
// (no start), or not one run (refused before this is asked).
std::vector<std::uint32_t> run_along(std::span<const std::uint32_t> word,
                                     std::span<const recurrence::MomentumTerm> form) {
    const auto on = [&](std::size_t i) {
        return std::ranges::any_of(form, [&](const recurrence::MomentumTerm& t) { return t.source_slot == word[i]; });
    };
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (!on(i) || on((i + word.size() - 1) % word.size())) continue;
        for (std::size_t k = 0; k < word.size() && on((i + k) % word.size()); ++k)
            out.push_back(word[(i + k) % word.size()]);
        break;
    }
    return out;
}

// Each projection entry names the destination of the query at its
// position: the currents its closures read go back to source rows of that
// query's states, one per slot, and together cover every slot; and for a
// query of one colour trace each of those currents spans one run of the
// trace. An entry moved to another query's position names closures of
// other states, or of another colour flow. (The family's rows were
// range-checked before, so every base and form is valid.)
Status check_projection_queries(const LcProjectionV1& projection, const OnTheFlyFamilySnapshotV1& s,
                                std::span<const otf::LcQueryWithTargets> queries,
                                std::span<const std::vector<std::optional<SourceChoice>>> choices) {
    if (projection.query_entries.size() != choices.size() || queries.size() != choices.size())
        return fail(projection_inconsistent());
    using Parent = std::pair<std::uint32_t, std::uint32_t>;  // (current base, its momentum form)
    std::map<std::uint32_t, std::vector<Parent>> parents;    // current base -> contribution parents
    std::map<std::uint32_t, const OnTheFlySourceRowV1*> source_at;
    std::map<std::uint64_t, std::vector<Parent>> closure_parents;  // destination -> parents read
    for (const OnTheFlyRowGroupV1& g : s.row_groups) {
        std::visit(
            [&](const auto& rows) {
                using Row = typename std::decay_t<decltype(rows)>::value_type;
                for (const Row& r : rows) {
                    if constexpr (std::is_same_v<Row, OnTheFlySourceRowV1>) {
                        source_at.emplace(r.destination, &r);
                    } else if constexpr (std::is_same_v<Row, OnTheFlyContributionRowV1>) {
                        auto& p = parents[r.destination];
                        p.emplace_back(r.first_parent, r.first_parent_momentum_form);
                        p.emplace_back(r.second_parent, r.second_parent_momentum_form);
                    } else if constexpr (std::is_same_v<Row, OnTheFlyClosureRowV1>) {
                        auto& p = closure_parents[r.reserved];
                        p.emplace_back(r.left_parent, r.left_parent_momentum_form);
                        p.emplace_back(r.right_parent, r.right_parent_momentum_form);
                    }
                }
            },
            g.rows);
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> strings;  // current base -> its slots along the traces
    for (std::size_t q = 0; q < choices.size(); ++q) {
        const std::optional<std::uint64_t>& entry = projection.query_entries[q];
        if (!entry) continue;
        const auto closures = closure_parents.find(*entry);
        if (closures == closure_parents.end()) return fail(projection_inconsistent());
        const std::optional<std::span<const std::uint32_t>> trace = single_trace_word(queries[q].query);
        std::vector<bool> covered(choices[q].size(), false);
        std::set<std::uint32_t> seen;
        std::vector<Parent> open = closures->second;
        while (!open.empty()) {
            const auto [base, form] = open.back();
            open.pop_back();
            if (!seen.insert(base).second) continue;
            if (trace && !spans_one_run(*trace, s.momentum_forms[form].terms())) return fail(projection_inconsistent());
            if (trace) {
                // Each query reads a current's colour string along its own
                // trace; a current reached by several queries is one
                // string, so they all read it the same way.
                std::vector<std::uint32_t> string = run_along(*trace, s.momentum_forms[form].terms());
                if (!string.empty()) {
                    const auto [it, inserted] = strings.emplace(base, std::move(string));
                    if (!inserted && it->second != run_along(*trace, s.momentum_forms[form].terms()))
                        return fail(projection_inconsistent());
                }
            }
            if (const auto src = source_at.find(base); src != source_at.end()) {
                const OnTheFlySourceRowV1& r = *src->second;
                const SourceChoice choice{r.source_template_id, static_cast<std::uint32_t>(r.helicity)};
                if (r.source_slot >= covered.size() || choices[q][r.source_slot] != choice)
                    return fail(projection_inconsistent());
                covered[r.source_slot] = true;
            }
            if (const auto p = parents.find(base); p != parents.end())
                open.insert(open.end(), p->second.begin(), p->second.end());
        }
        if (!std::ranges::all_of(covered, [](bool c) { return c; })) return fail(projection_inconsistent());
    }
    return {};
}

}  // namespace

Result<OnTheFlyCacheBody> collect_on_the_fly_cache_body(const on_the_fly_load::OnTheFlyLoadedLane& loaded) {
    const lane_ns::OnTheFlyLaneState& lane = loaded.lane;
    CORVESTA_TRY(
        check_on_the_fly_cache_retention({lane.selections.retained.size(), lane.selections.last,
                                          lane.lc.retained.size(), lane.lc.selected, lane.families.retained().size()}));
    OnTheFlyCacheBody body;
    body.coupling_policy = lane.coupling_policy;
    body.process_preparation_count = lane.process_preparation_count;
    if (lane.selections.retained.empty() || lane.lc.retained.empty()) return body;
    const lane_ns::OnTheFlyPreparedSelection& selection = lane.selections.retained.front();
    const lane_ns::LcFamilyRecord& record = lane.lc.retained.front();
    body.selection =
        OnTheFlySelectionIdentityV1{selection.requested_helicity_ordinals, selection.requested_color_ordinals};
    LcProjectionV1 projection;
    projection.query_entries = record.projection;
    if (record.census) projection.census = census_record(*record.census);
    projection.point_capacity = record.point_capacity;
    if (record.has_executable_family) {
        const auto active = lane.families.active_index();
        if (!record.arena_handle || !active || record.arena_handle->first != lane.families.generation() ||
            record.arena_handle->second != *active || *active >= lane.families.retained().size())
            return fail_internal("OTF retained family has no current workspace");
        body.family = CORVESTA_TRY(family_snapshot(lane.families.retained()[*active]));
    }
    if (loaded.contracted_color) {
        body.contracted_projection = ContractedProjectionV1{
            selection.helicity_ordinals, loaded.contracted_color->destination_map.size(), std::move(projection)};
    } else {
        body.lc_projection = std::move(projection);
    }
    return body;
}

namespace {

// The workload's parts belong together: a projection of the kind the lane
// evaluates where a selection was saved, with its family and coupling
// policy. Returns the projection (null where none was saved).
Result<const LcProjectionV1*> check_workload_parts(const on_the_fly_load::OnTheFlyLoadedLane& loaded,
                                                   const OnTheFlyCacheBody& body,
                                                   const on_the_fly_evaluation::OnTheFlySelectionQueries* selection) {
    const bool contracted = selection != nullptr && loaded.contracted_color != nullptr;
    if (body.lc_projection && body.contracted_projection) return fail(workload_disagrees());
    if (body.contracted_projection.has_value() != (selection && contracted) ||
        body.lc_projection.has_value() != (selection && !contracted))
        return fail(workload_disagrees());
    const LcProjectionV1* projection = body.lc_projection           ? &*body.lc_projection
                                       : body.contracted_projection ? &body.contracted_projection->lc
                                                                    : nullptr;
    if ((projection != nullptr && projection->census.has_value()) != body.family.has_value())
        return fail(workload_disagrees());
    // The amplitudes live only in the family: a projection of either colour
    // without one evaluates every query to zero, which it may only claim
    // where no entry names an amplitude (the claim is proved below).
    if (projection != nullptr && !body.family &&
        std::ranges::any_of(projection->query_entries, [](const auto& e) { return e.has_value(); }))
        return fail(workload_disagrees());
    if (projection != nullptr && !body.coupling_policy) return fail(workload_disagrees());
    return projection;
}

// The projection against the family and the selection; returns the point
// capacity the restored lane evaluates at.
Result<std::uint32_t> check_projection_against_selection(
    const on_the_fly_load::OnTheFlyLoadedLane& loaded, const OnTheFlyCacheBody& body, const LcProjectionV1* projection,
    const on_the_fly_evaluation::OnTheFlySelectionQueries* selection, bool contracted) {
    std::uint32_t capacity = 1;
    if (projection != nullptr) {
        CORVESTA_TRY(check_projection(*projection, body.family));
        if (projection->query_entries.size() != selection->queries.size()) {
            if (!contracted) return fail_integrity("saved OTF LC projection has the wrong query count");
            return fail_integrity("saved OTF contracted projection has the wrong selected axes");
        }
        if (contracted) {
            const ContractedProjectionV1& c = *body.contracted_projection;
            const std::uint64_t colors = loaded.contracted_color->destination_map.size();
            if (c.helicity_ordinals != selection->selection.helicity_ordinals || c.structural_color_count != colors)
                return fail_integrity("saved OTF contracted projection has the wrong selected axes");
        }
        if (projection->point_capacity == 0) return fail(projection_inconsistent());
        // The saved capacity is a hint from the file and must not decide how
        // much the restore allocates: the workspace holds a first chunk, and
        // the first request grows it to its chunk.
        capacity = on_the_fly_evaluation::on_the_fly_first_chunk_capacity(loaded.lane, projection->point_capacity);
        if (contracted)
            capacity = std::min(capacity, std::max<std::uint32_t>(1, loaded.contracted_color->lane_capacity));
    }
    return capacity;
}

// A projection without a family (leading or contracted colour) says that
// every query of the selection is structurally zero, as the lane finds when
// no query of a selection builds a recursion (it then keeps no family). The
// claim is proved the way the lane made it: each query, built again, yields
// none.
Status check_structurally_zero_selection(const on_the_fly_load::OnTheFlyLoadedLane& loaded,
                                         const OnTheFlyCacheBody& body, const LcProjectionV1* projection,
                                         const on_the_fly_evaluation::OnTheFlySelectionQueries* selection,
                                         const RestoredPreparation& preparation) {
    if (projection == nullptr || body.family || selection == nullptr) return {};
    if (preparation.grammar == nullptr || preparation.policy == nullptr) return fail(workload_disagrees());
    const lane_ns::OnTheFlyLaneState& lane = loaded.lane;
    const otf::QueryConstructionInputs inputs{&loaded.templates,   lane.direct_templates.catalog_digest(),
                                              &lane.seed,          preparation.policy,
                                              preparation.grammar, loaded.lc_binding.trace_reflections_folded};
    for (const otf::LcQueryWithTargets& q : selection->queries) {
        const otf::DecodedLcQuery query = CORVESTA_TRY(otf::check_decoded_query_shape(
            preparation.grammar->selector_shape_mode, preparation.grammar->reference_anchor_slot, lane.seed, q.query));
        const otf::QueryConstructionOutcome outcome =
            CORVESTA_TRY(otf::construct_query_local_recurrence(inputs, query));
        if (outcome.recurrence) return fail(workload_disagrees());
    }
    return {};
}

// The saved family, restored over the prepared templates and checked
// against the projection's queries (none where the body saved none).
Result<std::optional<RestoredFamily>> restore_family_of_body(
    on_the_fly_load::OnTheFlyLoadedLane& loaded, const OnTheFlyCacheBody& body, const LcProjectionV1* projection,
    const on_the_fly_evaluation::OnTheFlySelectionQueries* selection, const RestoredPreparation& preparation,
    std::uint32_t capacity) {
    lane_ns::OnTheFlyLaneState& lane = loaded.lane;
    std::optional<RestoredFamily> family;
    std::vector<std::vector<std::optional<SourceChoice>>> choices;
    if (body.family) {
        choices.reserve(selection->queries.size());  // the restored selection's, not the file's
        for (const otf::LcQueryWithTargets& query : selection->queries)
            choices.push_back(query_source_choices(lane.seed, query, body.family->shape_word_1));
        if (!preparation.grammar) return fail(workload_disagrees());  // a family needs its policy (step 2)
        // The query each destination closes (the projection was checked to
        // number them in query order).
        std::vector<const otf::DecodedLcQuery*> query_of_destination(body.family->shape_word_3, nullptr);
        for (std::size_t q = 0; q < projection->query_entries.size(); ++q)
            if (const auto& entry = projection->query_entries[q]; entry && *entry < query_of_destination.size())
                query_of_destination[*entry] = &selection->queries[q].query;
        family = CORVESTA_TRY(restore_saved_query_family(lane, *body.family, preparation.grammar->templates, choices,
                                                         query_of_destination,
                                                         loaded.lc_binding.trace_reflections_folded, capacity));
        CORVESTA_TRY(check_projection_queries(*projection, *body.family, selection->queries, choices));
    }
    return family;
}

// What the restore installs beside the family: the record of the retained
// family and the selection it evaluates.
struct RestoredRecord {
    std::optional<lane_ns::LcFamilyRecord> record;
    std::optional<lane_ns::OnTheFlyPreparedSelection> selection;
};

Result<RestoredRecord> reserve_restored_record(lane_ns::OnTheFlyLaneState& lane, const LcProjectionV1* projection,
                                               const on_the_fly_evaluation::OnTheFlySelectionQueries* selection,
                                               const std::optional<RestoredFamily>& family, std::uint32_t capacity) {
    // The room the commit below moves the restored family into, and the
    // record and selection lists' room, taken while a refusal still leaves
    // the lane as it was: from the commit on nothing may fail.
    if (family) CORVESTA_TRY(lane.families.reserve_retained_room("OTF restored-family"));
    // The selection is copied out of the memo, which keeps it for the next
    // restore.
    std::optional<lane_ns::LcFamilyRecord> record;
    std::optional<lane_ns::OnTheFlyPreparedSelection> restored_selection;
    if (projection != nullptr) {
        try {
            lane.lc.retained.reserve(1);
            lane.selections.retained.reserve(1);
            record.emplace();
            record->projection = projection->query_entries;
            record->queries = selection->queries;
            restored_selection = selection->selection;
        } catch (const std::exception& e) {
            return fail_invalid_argument(fmt::format("OTF restored-selection allocation failed: {}", e.what()));
        }
        record->has_executable_family = family.has_value();
        if (projection->census) record->census = lane_census(*projection->census);
        record->point_capacity = capacity;
    }
    return RestoredRecord{std::move(record), std::move(restored_selection)};
}

// Until here nothing of the lane changed; from here on nothing may fail
// but the family's commit, which leaves the lane as it was.
Status install_restored_state(on_the_fly_load::OnTheFlyLoadedLane& loaded, std::optional<RestoredFamily>& family,
                              RestoredRecord restored, const RestoredPreparation& preparation) {
    lane_ns::OnTheFlyLaneState& lane = loaded.lane;
    std::optional<lane_ns::LcFamilyRecord>& record = restored.record;
    std::optional<lane_ns::OnTheFlyPreparedSelection>& restored_selection = restored.selection;
    CORVESTA_TRY(on_the_fly_evaluation::discard_pending_lc_family(lane));
    if (family) {
        lane.families.set_pending(std::move(family->workspace));
        if (Status committed = lane.families.commit_pending_query_family_candidate(); !committed) {
            (void)lane.families.drop_pending();
            return committed;
        }
    } else {
        CORVESTA_TRY(lane.families.next_query_family_generation());
    }
    lane.lc.retained.clear();
    lane.lc.selected.reset();
    lane.pending_bindings.reset();
    lane.current_bindings.clear();
    // Cleared, not reassigned: the lists keep the room reserve_restored_record took.
    lane.selections.retained.clear();
    lane.selections.last.reset();
    lane.selections.pending.reset();
    if (record) {
        if (family) record->arena_handle = std::pair{lane.families.generation(), std::uint64_t{0}};
        lane.lc.retained.push_back(std::move(*record));
        lane.lc.selected = 0;
        if (family) lane.current_bindings = std::move(family->bindings);
        lane.selections.retained.push_back(std::move(*restored_selection));
        lane.selections.last = 0;
    }
    // The memo's preparation moves into the lane, which keeps it from now on.
    if (preparation.grammar == nullptr) {
        lane.grammar.reset();
        lane.coupling_policy.reset();
    } else if (preparation.prepared_now) {
        on_the_fly_load::OnTheFlyRestoreMemo& memo = loaded.restore_memo;
        lane.grammar = std::move(memo.grammar);
        lane.coupling_policy = std::move(memo.coupling_policy);
        memo.grammar.reset();
        memo.coupling_policy.reset();
        if (lane.process_preparation_count != kU64Max) ++lane.process_preparation_count;
    }
    return {};
}

}  // namespace

Status restore_on_the_fly_cache_state(on_the_fly_load::OnTheFlyLoadedLane& loaded, const OnTheFlyCacheBody& body) {
    // 1. The selection over the public axes.
    const on_the_fly_evaluation::OnTheFlySelectionQueries* selection = CORVESTA_TRY(restore_selection(loaded, body));

    // 2. The workload's parts belong together.
    const bool contracted = selection != nullptr && loaded.contracted_color != nullptr;
    const LcProjectionV1* projection = CORVESTA_TRY(check_workload_parts(loaded, body, selection));

    // 3. The coupling policy and the templates, prepared again.
    RestoredPreparation preparation = CORVESTA_TRY(restore_preparation(loaded, body.coupling_policy));

    // 5 and 6. The projection against the family and the selection.
    const std::uint32_t capacity =
        CORVESTA_TRY(check_projection_against_selection(loaded, body, projection, selection, contracted));

    CORVESTA_TRY(check_structurally_zero_selection(loaded, body, projection, selection, preparation));

    // 7. The family.
    std::optional<RestoredFamily> family =
        CORVESTA_TRY(restore_family_of_body(loaded, body, projection, selection, preparation, capacity));

    RestoredRecord record = CORVESTA_TRY(reserve_restored_record(loaded.lane, projection, selection, family, capacity));

    // 8. Install.
    return install_restored_state(loaded, family, std::move(record), preparation);
}

Status save_on_the_fly_runtime_cache(const engine::NativeRuntime& runtime, const std::filesystem::path& path) {
    const on_the_fly_load::OnTheFlyLoadedLane* loaded = on_the_fly_load::on_the_fly_lane_of(runtime);
    if (loaded == nullptr) return fail_compatibility("save() requires an on-the-fly runtime");
    const OnTheFlyCacheBody body = CORVESTA_TRY(collect_on_the_fly_cache_body(*loaded));
    return save_on_the_fly_cache(runtime, body, path);
}

Status load_on_the_fly_runtime_cache(engine::NativeRuntime& runtime, const std::filesystem::path& path) {
    const OnTheFlyCacheBody body = CORVESTA_TRY(load_on_the_fly_cache(runtime, path));
    on_the_fly_load::OnTheFlyLoadedLane* loaded = on_the_fly_load::on_the_fly_lane_of(runtime);
    if (loaded == nullptr) return fail_compatibility("load_cache() requires an on-the-fly runtime");
    return restore_on_the_fly_cache_state(*loaded, body);
}

}  // namespace corvesta::on_the_fly_cache
