/*
 * Compiles a recurrence plan and its executor catalogue into a runtime that works through the plan
 * tile by tile. Compilation copies the plan's tables into a tile program, cuts its row groups into
 * runs of one selector domain, and notes for each replay target which runs to execute and which
 * planes to zero. Two lists tie the later steps together: one holds a run per program group, the
 * other a template group per plan row group, from which destination selections and helicity splits
 * build groups of their own. A replay evaluation gathers a tile of momenta, fills, executes,
 * scales and then reads the amplitude planes. Parameters start at zero, so they have to be bound
 * before the first evaluation.
 */
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/row_encoding.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;
namespace db = direct_backend;
namespace {

// Appends the object bytes of one row. The copy goes through memcpy because a byte vector promises
// no alignment for Row, so Row must be trivially copyable. The old size is kept as an offset, not
// a pointer, since the resize may move the buffer.
template <class Row>
void append_row(std::vector<std::uint8_t>& out, const Row& row) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(Row));
    std::memcpy(out.data() + at, &row, sizeof(Row));
}

// The plan's rows in the layout the kernels read (the plan's records in C
// layout: the kernels' row structs name the same fields at the same offsets).
void encode_row(std::vector<std::uint8_t>& out, const DirectSourceRow& r) {
    db::SourceRow row;
    row.ordinal = r.slot;
    row.component = r.destination;
    row.momentum_index = r.momentum_form;
    row.table = r.template_id;
    row.binding_id = static_cast<std::uint32_t>(r.spin_state);
    row.factor_index = r.exact_factor;
    // The kernel struct calls this slot unread, yet it is still filled, so the encoded row carries
    // the plan's selector domain as well.
    row.unread = r.selector_domain;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectContributionRow& r) {
    intr::ContributionRow row;
    row.left = r.parent0;
    row.right = r.parent1;
    row.left_momentum = r.momentum0;
    row.right_momentum = r.momentum1;
    row.destination = r.destination;
    row.factor_index = r.exact_factor;
    row.unread = r.selector_domain;
    row.flags = r.flags;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectFinalizationRow& r) {
    intr::FinalizationRow row;
    row.component = r.component_base;
    row.component_count = r.component_count;
    row.momentum_index = r.momentum_form;
    row.factor_index = r.exact_factor;
    // Both values go into slots the kernel's struct marks as unread: the selector domain first,
    // then the flags.
    row.unread1[0] = r.selector_domain;
    row.unread1[1] = r.flags;
    append_row(out, row);
}
void encode_row(std::vector<std::uint8_t>& out, const DirectClosureRow& r) {
    intr::ClosureReduceRow row;
    row.left_component = r.parent0;
    row.right_component = r.parent1;
    row.unread0[0] = r.momentum0;
    row.unread0[1] = r.momentum1;
    row.amplitude_component = r.destination;
    row.row_factor = r.exact_factor;
    // A closure's component factors are given as a start and a count, so term_factor and
    // term_count have to come from the same plan row.
    row.term_factor = r.component_factor_start;
    row.term_count = r.component_count;
    // The selector domain starts two elements into unread1 and the flags six, four bytes each;
    // memcpy writes them without asking for alignment there. The two elements before them keep
    // whatever the row type gave them.
    std::memcpy(row.unread1 + 2, &r.selector_domain, 4);
    std::memcpy(row.unread1 + 6, &r.flags, 4);
    append_row(out, row);
}

// Length of the table that a role's row numbers index. compile_direct_backend uses it as the upper
// bound for row_start + row_count, so a group is checked against its own role's table. A role
// outside the four cases gives 0, which makes a group with rows fail that check.
std::uint64_t role_table_size(const DirectRecurrencePlanParts& p, DirectExecutorRole role) noexcept {
    switch (role) {
        case DirectExecutorRole::Source: return p.sources.size();
        case DirectExecutorRole::Contribution: return p.contributions.size();
        case DirectExecutorRole::Finalization: return p.finalizations.size();
        case DirectExecutorRole::Closure: return p.closures.size();
    }
    return 0;
}

// Selector domain of row r in the role's table. There is no bounds check here: the caller must
// already have shown that r lies below role_table_size, as the compile loop does before it calls
// append_runs.
std::uint32_t row_domain(const DirectRecurrencePlanParts& p, DirectExecutorRole role, std::uint64_t r) noexcept {
    switch (role) {
        case DirectExecutorRole::Source: return p.sources[r].selector_domain;
        case DirectExecutorRole::Contribution: return p.contributions[r].selector_domain;
        case DirectExecutorRole::Finalization: return p.finalizations[r].selector_domain;
        case DirectExecutorRole::Closure: return p.closures[r].selector_domain;
    }
    return 0;
}

// Appends count encoded rows to out without clearing it, so callers start from a group whose rows
// are empty. The range must already have been checked against the role's table.
void encode_rows(const DirectRecurrencePlanParts& p, DirectExecutorRole role, std::uint64_t start, std::uint32_t count,
                 std::vector<std::uint8_t>& out) {
    for (std::uint64_t r = start; r < start + count; ++r) {
        switch (role) {
            case DirectExecutorRole::Source: encode_row(out, p.sources[r]); break;
            case DirectExecutorRole::Contribution: encode_row(out, p.contributions[r]); break;
            case DirectExecutorRole::Finalization: encode_row(out, p.finalizations[r]); break;
            case DirectExecutorRole::Closure: encode_row(out, p.closures[r]); break;
        }
    }
}

// Cuts rows [start, end) of a group into runs of one selector domain, so
// that a sector selects whole runs, each a tile group like `base`.
void append_runs(const DirectRecurrencePlanParts& p, const DirectRowGroup& g, std::uint32_t group_index,
                 std::uint64_t end, const DirectTileRowGroup& base, DirectTileProgram& program,
                 std::vector<DirectRunGroup>& runs) {
    // Rows 10 to 15 with domains 3, 3, 7, 7, 7, 3 give the runs (10, 2), (12, 3) and (15, 1). The
    // last row is not joined to the first run, because that would change the order in which rows
    // execute. A group without rows gives no run.
    for (std::uint64_t r = g.row_start; r < end;) {
        const std::uint32_t domain = row_domain(p, g.role, r);
        // Starting one past r means each pass consumes at least one row, so the outer loop makes
        // progress even when neighbouring domains all differ.
        std::uint64_t stop = r + 1;
        while (stop < end && row_domain(p, g.role, stop) == domain) ++stop;
        // The copy takes the executor, layout and widths from base and gets its own rows. base
        // itself stays without rows, which lets the caller keep it as a template.
        DirectTileRowGroup run = base;
        run.row_count = static_cast<std::uint32_t>(stop - r);
        encode_rows(p, g.role, r, run.row_count, run.rows);
        // The program group and its run record are pushed together, so a run's index is also the
        // index of its tile-program group. The selectors store run indices and hand them to the
        // tile runtime as group numbers; pushing to one list alone would shift them all.
        program.groups.push_back(std::move(run));
        runs.push_back({group_index, domain, r, static_cast<std::uint32_t>(stop - r)});
        r = stop;
    }
}

// Recognises the built-in propagators by their function address. A finalization with any other
// entry, a prepared kernel among them, gets the general layout.
DirectRowLayout finalization_layout(intr::DirectExecutorEntry entry) noexcept {
    if (entry == &intr::weyl_propagator_a_kernel || entry == &intr::weyl_propagator_b_kernel)
        return DirectRowLayout::WeylPropagator;
    if (entry == &intr::vector_propagator_feynman_kernel) return DirectRowLayout::VectorPropagator;
    return DirectRowLayout::Finalization;
}

// Ascending maximal ranges of the marked indices.
AmplitudeClearRanges collect_ranges(const std::vector<std::uint8_t>& marks) {
    // Marks 0, 1, 1, 0, 1 give (1, 3) and (4, 5). The second number is the exclusive end, unlike
    // the result of merge_stage_ranges, where it is a count. No marks give an empty list.
    AmplitudeClearRanges out;
    for (std::uint32_t i = 0; i < marks.size();) {
        if (!marks[i]) {
            ++i;
            continue;
        }
        std::uint32_t end = i;
        while (end < marks.size() && marks[end]) ++end;
        out.emplace_back(i, end);
        i = end;
    }
    return out;
}

// Per stage, the [start, end) spans sorted and merged where they overlap or
// touch, stored as (start, count).
std::vector<DirectStageClear> merge_stage_ranges(
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>& spans) {
    // Spans [4, 8), [0, 4) and [10, 12) become (0, 8) and (10, 2). The lists are sorted in place,
    // so the caller's map is changed. Each list must hold at least one span because front() is
    // read unchecked; the callers meet this by creating a stage's entry only when they add a span
    // to it.
    std::vector<DirectStageClear> out;
    for (auto& [stage, list] : spans) {
        std::sort(list.begin(), list.end());
        DirectStageClear entry{stage, {}};
        std::uint32_t start = list.front().first, end = list.front().second;
        for (const auto& [a, b] : list) {
            if (a <= end) {
                // The maximum matters for a span lying inside the one before it: after [0, 8), the
                // span [2, 4) must not pull the end back to 4.
                end = std::max(end, b);
                continue;
            }
            entry.ranges.emplace_back(start, end - start);
            start = a;
            end = b;
        }
        entry.ranges.emplace_back(start, end - start);
        out.push_back(std::move(entry));
    }
    return out;
}

// Whether contribution `first`, the first of a tile's rows to reach current
// `cur`, writes every component of it before anything reads it: it
// initialises its destination, reads neither parent from there, and a
// certified reuse copies the whole current. Such a current needs no zeroing.
bool writes_current_first(const DirectContributionRow& first, const DirectCurrent& cur) noexcept {
    // In a certified-reuse row momentum0 is compared with the component count, because there it
    // gives the number of components copied. With a current of 4 components, a reuse row carrying
    // 2 would leave two components holding old values, so the answer is false and the current gets
    // zeroed.
    const bool reuse = (first.flags & kContributionCertifiedReuse) != 0;
    return (first.flags & kContributionInitializes) != 0 && first.destination != first.parent0 &&
           first.destination != first.parent1 && (!reuse || first.momentum0 == cur.component_count);
}

// The first contribution row of `groups` (runs, in the order a tile runs
// them) writing each (stage, component base).
std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint64_t> first_contributions(
    const DirectRecurrencePlanParts& p, const std::vector<DirectRunGroup>& runs,
    std::span<const std::uint32_t> groups) {
    // emplace keeps the entry already present, so the first row met wins, not the lowest row
    // number. The groups must therefore be listed in execution order. The stage is part of the key
    // because currents of different stages may share a component base.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint64_t> first;
    for (const std::uint32_t r : groups) {
        const auto& run = runs[r];
        const auto& g = p.row_groups[run.plan_group];
        if (g.role != DirectExecutorRole::Contribution) continue;
        for (std::uint64_t row = run.row_start; row < run.row_start + run.row_count; ++row)
            first.emplace(std::pair{g.stage, p.contributions[row].destination}, row);
    }
    return first;
}

// Adds `cur` to the spans a tile zeroes unless the first row reaching it
// writes it whole.
void add_unwritten_current(const DirectRecurrencePlanParts& p, const DirectCurrent& cur,
                           const std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint64_t>& first,
                           std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>& spans) {
    // A current that no listed contribution reaches is zeroed too, since then nothing would have
    // overwritten what an earlier use left there. The span is stored as start and exclusive end,
    // the form merge_stage_ranges expects.
    const auto it = first.find({cur.stage, cur.component_base});
    if (it != first.end() && writes_current_first(p.contributions[it->second], cur)) return;
    spans[cur.stage].emplace_back(cur.component_base, cur.component_base + cur.component_count);
}
}  // namespace

// Ranges of amplitude destinations that at least one closure row names. Marking first and
// collecting afterwards lets many closures share a destination and appear in any order. A
// destination equal to the destination count is already out of range and fails the build.
Result<AmplitudeClearRanges> build_amplitude_clear_map(const DirectRecurrencePlan& plan) {
    const auto& p = plan.parts();
    std::vector<std::uint8_t> marks(p.amplitude_destination_count, 0);
    for (const auto& c : p.closures) {
        if (c.destination >= marks.size()) return fail_integrity("amplitude clear range exceeds its arena");
        marks[c.destination] = 1;
    }
    return collect_ranges(marks);
}

// The one-sector counterpart of build_amplitude_clear_map. It decides from the selector domain of
// the destination records, not from the closure rows, so a destination of the sector is cleared
// even if no closure adds to it.
Result<AmplitudeClearRanges> build_selected_amplitude_clear_map(const DirectRecurrencePlan& plan,
                                                                std::uint32_t sector) {
    const auto& p = plan.parts();
    std::vector<std::uint8_t> marks(p.amplitude_destination_count, 0);
    for (const auto& d : p.amplitude_destinations) {
        if (!CORVESTA_TRY(plan.selector_domain_contains(d.selector_domain, sector))) continue;
        if (d.id >= marks.size()) {
            return fail_integrity("selected amplitude clear range exceeds its arena");
        }
        marks[d.id] = 1;
    }
    return collect_ranges(marks);
}

// The steps depend on their order. The plan's tables are copied and its groups cut into runs
// first, then the tile runtime takes the program, then the replay selectors are worked out from
// the runs, and last the plan and catalogue are moved into the result. An error on the way returns
// without a runtime.
Result<DirectPlanRuntime> compile_direct_backend(DirectRecurrencePlan plan, DirectExecutorCatalog catalog,
                                                 std::uint16_t lorentz_components,
                                                 std::shared_ptr<const void> executor_owner,
                                                 const DirectBackendOptions& options) {
    // Zero is tested apart from other wrong counts to get its own message. Four is the one
    // accepted value, and gather_tile relies on it by using a fixed stride of 4 per leg.
    if (lorentz_components == 0) return fail(direct_runtime_error("Lorentz component count must be positive"));
    if (lorentz_components != 4) {
        return fail(direct_runtime_error(fmt::format(
            "external four-momentum fill requires 4 Lorentz components, runtime has {}", lorentz_components)));
    }
    // Executors are looked up by the IDs in the plan's row groups. In a catalogue built for
    // another layout the same ID could name a different kernel, so the digests are compared before
    // the first lookup.
    if (catalog.plan_runtime_layout_digest() != plan.runtime_layout_digest()) {
        return fail_integrity("direct fanout executor catalog belongs to a different plan");
    }
    // p refers into plan, which is why plan may not be moved from until the last use of p near the
    // end of the function.
    const auto& p = plan.parts();
    if (!fits_u32(p.exact_factors.size())) {
        return fail_integrity("direct exact-factor catalog exceeds u32");
    }
    if (!fits_u32(p.momentum_forms.size())) {
        return fail_integrity("direct momentum-form count exceeds u32");
    }
    // Under all-flow union the sources come from the union source fill: their
    // groups carry no executor and produce no tile-program group.
    const bool union_plan = p.strategy == RecurrenceStrategy::AllFlowUnion;

    DirectTileProgram program;
    program.external_source_count = p.external_sources;
    for (const auto& f : p.momentum_forms) {
        const std::uint32_t term_start = CORVESTA_TRY(narrow_u32_or(
            f.term_start, [] { return CorvestaError::integrity("direct momentum form terms are out of bounds"); }));
        program.momentum_forms.push_back({term_start, f.term_count});
    }
    for (const auto& t : p.momentum_terms) program.momentum_terms.push_back({t.source, t.coefficient});
    program.current_components = p.current_arena_components;
    program.amplitude_components = p.amplitude_destination_count;
    // Zeros are placeholders that fix the number of parameters; bind_parameters supplies the
    // values later.
    program.parameter_real.assign(p.parameter_values, 0.0);
    program.parameter_imag.assign(p.parameter_values, 0.0);
    for (const auto& f : p.exact_factors) {
        // Exact factors are turned into doubles here, once. Real and imaginary parts go to
        // separate arrays that share an index, and rows refer to a factor by its position in the
        // plan's list.
        program.factor_real.push_back(to_binary64(f.real));
        program.factor_imag.push_back(to_binary64(f.imag));
    }
    program.amplitude_clear = CORVESTA_TRY(build_amplitude_clear_map(plan));

    // The fanout pass: every contribution group with an executor agrees with
    // its executor's metadata and writes its stage's currents, and its rows
    // are cut into the steps the tile programs take theirs from.
    ContributionFanoutProgram fanout = CORVESTA_TRY(build_contribution_fanout_program(plan, catalog));

    // runs has one entry per tile-program group, while bases has one per plan row group, including
    // groups that give no run. Each path through the loop below must therefore push to bases once,
    // or bases[run.plan_group] would pick the wrong template.
    std::vector<DirectRunGroup> runs;
    std::vector<DirectTileRowGroup> bases;
    for (std::size_t gi = 0; gi < p.row_groups.size(); ++gi) {
        const auto& g = p.row_groups[gi];
        const std::uint64_t table = role_table_size(p, g.role);
        // One range check stands for the interaction and flattening passes;
        // it reports what the first of them to see the group says (the
        // fanout pass has checked the groups it covers).
        const auto rows_end = checked_add(g.row_start, static_cast<std::uint64_t>(g.row_count));
        if (!rows_end) return fail_integrity("direct interaction row range overflows usize");
        const std::uint64_t end = *rows_end;
        // An end equal to the table size is allowed because the range is half-open: rows 6 to 9 of
        // a table of 10 have end 10. This check is what lets row_domain and encode_rows index
        // without checks of their own.
        if (end > table) {
            return fail_integrity(
                g.role == DirectExecutorRole::Contribution ? "direct interaction contribution rows are absent"
                : g.role == DirectExecutorRole::Closure    ? "direct interaction closure rows are absent"
                                                           : "flattened direct row-group range is out of bounds");
        }
        if (union_plan && g.role == DirectExecutorRole::Source && g.executor == kDirectAbsent) {
            // A placeholder with neither entry nor rows. It keeps bases aligned with the plan's
            // row groups although no run is made.
            DirectTileRowGroup skipped;
            skipped.role = g.role;
            skipped.executor_id = kDirectAbsent;
            skipped.stage = g.stage;
            skipped.layout = DirectRowLayout::Source;
            bases.push_back(std::move(skipped));
            continue;
        }
        // A contribution group without executor copies certified relations.
        if (g.role == DirectExecutorRole::Contribution && g.executor == kDirectAbsent) {
            // There is no executor to look up, so entry and context keep their defaults and the
            // CertifiedReuse layout alone tells these rows apart from ordinary contributions. The
            // rows are encoded as contribution rows all the same.
            DirectTileRowGroup reuse;
            reuse.role = g.role;
            reuse.executor_id = kDirectAbsent;
            reuse.stage = g.stage;
            reuse.layout = DirectRowLayout::CertifiedReuse;
            append_runs(p, g, static_cast<std::uint32_t>(gi), end, reuse, program, runs);
            bases.push_back(std::move(reuse));
            continue;
        }
        // The lookup takes the role along with the ID, and its error ends the compilation.
        const auto handle = CORVESTA_TRY(catalog.lookup_executor(g.executor, g.role));
        DirectTileRowGroup base;
        base.role = g.role;
        base.stage = g.stage;
        base.executor_id = g.executor;
        base.entry = handle.entry;
        base.context = handle.context;
        base.native_library = handle.native_library;
        switch (g.role) {
            case DirectExecutorRole::Source: base.layout = DirectRowLayout::Source; break;
            case DirectExecutorRole::Finalization: base.layout = finalization_layout(handle.entry); break;
            case DirectExecutorRole::Closure: base.layout = DirectRowLayout::Closure; break;
            case DirectExecutorRole::Contribution: {
                // The fanout pass has found the metadata.
                const auto& meta = catalog.metadata(g.executor);
                base.layout = DirectRowLayout::Contribution;
                // The built-in vertices' shapes are proved row by row; a
                // prepared kernel is proved for its declared destination and
                // checks its parents itself.
                const auto shape = intrinsic_contribution_shape(handle.entry);
                // A built-in vertex writes its own width whatever the artifact
                // declares: a narrower declaration would let it write into the
                // next current, a wider one leave components unwritten.
                if (shape && shape->destination != meta->destination_component_count) {
                    return fail_integrity(
                        fmt::format("direct contribution executor {} declares {} destination components, expected {}",
                                    g.executor, meta->destination_component_count, shape->destination));
                }
                // For a prepared kernel no shape is known, so each parent is given a width of 1.
                // The destination width comes from the metadata in both cases; for a built-in
                // vertex the check above has just shown it equal to the shape's.
                base.left_width = shape ? shape->left : 1;
                base.right_width = shape ? shape->right : 1;
                base.destination_width = meta->destination_component_count;
                base.shared_factor = (meta->flags & kContributionSharedFactor) != 0;
                base.uses_momenta = shape && shape->uses_momenta;
                // A fused kind is set when three things agree: the catalogue offers a fused
                // capability, the entry is a built-in vertex, and both name the same vertex kind.
                // Otherwise the group keeps its default. A capability paired with a different
                // kernel would make the fused path compute another vertex.
                const auto& cap = catalog.capability(g.executor);
                if (cap && cap->kind != kNoFusedCapability && shape && cap->vertex_kind == shape->vertex_kind)
                    base.fused_kind = fused_vertex_of(shape->vertex_kind);
                break;
            }
        }
        // This has to come before the move into bases, as the runs are copied from base.
        append_runs(p, g, static_cast<std::uint32_t>(gi), end, base, program, runs);
        bases.push_back(std::move(base));
    }

    // A topology-replay plan, and a contracted-colour plan built with replay
    // targets, run one representative sector per target.
    const bool replays = !p.replay_targets.empty() && (p.strategy == RecurrenceStrategy::TopologyReplay ||
                                                       p.strategy == RecurrenceStrategy::ContractedColorUnion);
    // Interaction stages run only where a tile executes the whole program
    // (a plan without replay); they are built over the plan's own groups, so
    // only when every group is a single run of the tile program.
    if (options.interaction_stages && p.strategy == RecurrenceStrategy::ContractedColorUnion &&
        p.replay_targets.empty() && runs.size() == p.row_groups.size()) {
        std::vector<db::RowGroupDescriptor> descriptors(p.row_groups.size());
        for (std::size_t gi = 0; gi < p.row_groups.size(); ++gi) {
            const auto& g = p.row_groups[gi];
            auto& d = descriptors[gi];
            d.role = g.role;
            d.stage = g.stage;
            d.executor = g.executor;
            if (g.role == DirectExecutorRole::Contribution) {
                d.kind = db::kDescriptorContribution;
                // The descriptors borrow the plan's own rows, not the encoded bytes, so they are
                // valid only while plan stays in place. They are used up by the builder call
                // below, before the plan is moved.
                d.rows = std::span(p.contributions).subspan(g.row_start, g.row_count);
            } else if (g.role == DirectExecutorRole::Closure) {
                d.kind = db::kDescriptorClosure;
                d.closure_rows = std::span(p.closures).subspan(g.row_start, g.row_count);
            }
            // Such a group still gets its role, stage and rows in the descriptor, but no function,
            // metadata or capability.
            if (g.executor == kDirectAbsent) continue;
            const auto& tile_group = program.groups[gi];
            d.handle_role = tile_group.role;
            d.function = tile_group.entry;
            if (g.role == DirectExecutorRole::Contribution) {
                d.metadata = catalog.metadata(g.executor);
                d.capability = catalog.capability(g.executor);
                // Only the built-in vertices the kernel evaluates serve an interaction.
                const auto shape = intrinsic_contribution_shape(tile_group.entry);
                // The rest of the capability stays as it is; setting the interaction part to none
                // merely keeps this group out of interactions.
                if (d.capability && (!shape || shape->vertex_kind != d.capability->vertex_kind))
                    d.capability->interaction_part = kInteractionPartNone;
            }
        }
        program.interactions = CORVESTA_TRY(
            db::build_direct_interaction_stages(descriptors, p.currents, p.contributions.size(), p.strategy));
    }

    // A replay tile keeps only its representative's currents and amplitudes
    // hot: the cache fit sizes the tile for the largest representative.
    std::uint64_t cache_planes = 0;
    if (replays) {
        std::vector<std::uint32_t> representatives;
        for (const auto& t : p.replay_targets) representatives.push_back(t.representative);
        // std::unique removes only neighbouring duplicates, hence the sort. Several targets may
        // share a representative, and its census is needed once.
        std::sort(representatives.begin(), representatives.end());
        representatives.erase(std::unique(representatives.begin(), representatives.end()), representatives.end());
        for (const std::uint32_t sector : representatives) {
            const auto census = CORVESTA_TRY(plan.selector_census(sector));
            // With an arena of 100 components and a census of 30 components and 2 amplitudes, the
            // sum is 32 and the doubled count 64, for a real and an imaginary plane each. The
            // minimum caps the count at the arena size, since currents that reuse the same arena
            // components do not take up more planes than the arena has.
            const auto sum =
                checked_add(std::min<std::uint64_t>(p.current_arena_components, census.semantic_component_count),
                            std::uint64_t{census.amplitude_destination_count});
            if (!sum) return fail(direct_runtime_error("selected replay cache plane count overflows u64"));
            const auto doubled = checked_mul(*sum, std::uint64_t{2});
            if (!doubled) return fail(direct_runtime_error("selected replay cache scalar count overflows u64"));
            cache_planes = std::max(cache_planes, *doubled);
        }
        // Zero is the value passed for a plan that does not replay, so a replaying plan may not
        // end up with it.
        if (cache_planes == 0) {
            return fail(direct_runtime_error("topology-replay selector domains expose no cache-resident work"));
        }
    }
    // An option of 0 means that the plan's own tile size applies.
    const std::uint32_t tile_size = options.point_tile_size != 0 ? options.point_tile_size : p.point_tile_size;
    // Each tile group's rows as plan rows: its fanout program is the plan
    // program's steps over them.
    std::vector<DirectRowGroup> plan_rows;
    // One entry per run, in the same order as the program's groups. Stage, role and executor are
    // taken from the plan group and only the row range is narrowed, so the fanout steps can be
    // matched to each run.
    plan_rows.reserve(runs.size());
    for (const auto& run : runs) {
        DirectRowGroup rows = p.row_groups[run.plan_group];
        rows.row_start = run.row_start;
        rows.row_count = run.row_count;
        plan_rows.push_back(rows);
    }
    // The program is moved away here. What the later steps need from the groups is kept in runs
    // and bases.
    auto tiles = CORVESTA_TRY(DirectRecurrenceRuntime::create(std::move(program), tile_size, p.workspace_mib,
                                                              options.fuse_single_points, catalog.packed_singleton(),
                                                              cache_planes, options.tiled_fanout, &fanout, plan_rows));

    // Selector t belongs to replay target t, so run_replay can index this list directly with the
    // target number it is given.
    std::vector<DirectReplaySelector> selectors;
    std::map<std::uint32_t, std::vector<DirectStageClear>> stage_clear_by_representative;
    if (replays) {
        for (std::size_t t = 0; t < p.replay_targets.size(); ++t) {
            const auto& target = p.replay_targets[t];
            DirectReplaySelector s;
            s.replay_target = static_cast<std::uint32_t>(t);
            s.public_flow = target.public_flow;
            s.representative = target.representative;
            s.multiplicity = target.multiplicity;
            // One range serves two tables, the source permutation and the momentum signs, so its
            // end is checked against both. A start of 8 and a count of 4 give end 12; a sign table
            // of 11 entries is refused even if the permutation table is longer. The checked
            // addition keeps a wrapped sum from passing as a small end.
            const auto permutation_range_end =
                checked_add<std::uint64_t>(target.permutation_start, target.permutation_count).and_then(narrow_size);
            if (!permutation_range_end)
                return fail_integrity("direct recurrence replay source permutation range overflows usize");
            const std::uint64_t permutation_end = *permutation_range_end;
            if (permutation_end > p.source_permutations.size())
                return fail_integrity("direct recurrence replay source permutation is out of bounds");
            if (permutation_end > p.replay_momentum_signs.size())
                return fail_integrity("direct recurrence replay momentum-sign map is out of bounds");
            const auto helicity_map_end =
                checked_add<std::uint64_t>(target.helicity_map_start, target.helicity_map_count).and_then(narrow_size);
            if (!helicity_map_end) return fail_integrity("direct recurrence replay helicity-map range overflows usize");
            if (*helicity_map_end > p.replay_helicity_map.size())
                return fail_integrity("direct recurrence replay helicity map is out of bounds");
            if (target.phase_factor >= p.exact_factors.size())
                return fail_integrity("direct recurrence replay phase factor is out of bounds");
            s.phase_real = to_binary64(p.exact_factors[target.phase_factor].real);
            s.phase_imag = to_binary64(p.exact_factors[target.phase_factor].imag);
            // The iterator arithmetic below takes signed offsets. The casts come after the range
            // checks, so the offsets stay inside the tables.
            const auto first = static_cast<std::ptrdiff_t>(target.permutation_start);
            const auto count = static_cast<std::ptrdiff_t>(target.permutation_count);
            s.source_permutation.assign(p.source_permutations.begin() + first,
                                        p.source_permutations.begin() + first + count);
            s.momentum_signs.assign(p.replay_momentum_signs.begin() + first,
                                    p.replay_momentum_signs.begin() + first + count);
            const auto hfirst = static_cast<std::ptrdiff_t>(target.helicity_map_start);
            s.helicity_map.assign(
                p.replay_helicity_map.begin() + hfirst,
                p.replay_helicity_map.begin() + hfirst + static_cast<std::ptrdiff_t>(target.helicity_map_count));
            // Runs are visited in program order, so the group list is ascending and keeps the
            // execution order that first_contributions depends on. A run whose domain contains
            // several sectors joins the selector of each.
            for (std::size_t r = 0; r < runs.size(); ++r)
                if (CORVESTA_TRY(plan.selector_domain_contains(runs[r].selector_domain, s.representative)))
                    s.groups.push_back(static_cast<std::uint32_t>(r));
            if (s.groups.empty()) {
                return fail_integrity(
                    fmt::format("direct recurrence representative sector {} has no executable rows", s.representative));
            }
            s.clear = CORVESTA_TRY(build_selected_amplitude_clear_map(plan, s.representative));
            // The sector's propagated currents are zeroed before their stage's
            // first contribution group (a current may only receive
            // additions), except those the first row reaching them writes
            // whole. Targets of one representative run the same rows.
            auto known = stage_clear_by_representative.find(s.representative);
            // The clear list depends on the representative alone, so it is built for the first
            // target that names the sector and copied for the others.
            if (known == stage_clear_by_representative.end()) {
                // Only this sector's groups are searched. An initialising row that belongs to
                // another sector does not run in this tile and must not count as having written
                // the current.
                const auto first_rows = first_contributions(p, runs, s.groups);
                std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans;
                for (const auto& cur : p.currents) {
                    if (cur.node_kind != DirectNodeKind::Propagated) continue;
                    if (!CORVESTA_TRY(plan.selector_domain_contains(cur.selector_domain, s.representative))) continue;
                    add_unwritten_current(p, cur, first_rows, spans);
                }
                known = stage_clear_by_representative.emplace(s.representative, merge_stage_ranges(spans)).first;
            }
            s.stage_clear = known->second;
            // The stored value is the position in the plan's destination list. It serves as the
            // row of the amplitude planes, and the order of this list gives the columns of the
            // replay result.
            for (std::uint32_t d = 0; d < p.amplitude_destinations.size(); ++d)
                if (p.amplitude_destinations[d].sector == s.representative) s.destinations.push_back(d);
            selectors.push_back(std::move(s));
        }
    }

    std::vector<std::uint32_t> union_groups;
    std::vector<DirectStageClear> union_stage_clear;
    if (union_plan) {
        // Under union a full tile runs all the runs, so the group list is simply 0, 1, 2 and so
        // on.
        for (std::size_t g = 0; g < runs.size(); ++g) union_groups.push_back(static_cast<std::uint32_t>(g));
        // Every propagated current: a helicity's split groups may run a
        // current's later rows without the one that initialises it.
        std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans;
        for (const auto& cur : p.currents)
            if (cur.node_kind == DirectNodeKind::Propagated)
                spans[cur.stage].emplace_back(cur.component_base, cur.component_base + cur.component_count);
        union_stage_clear = merge_stage_ranges(spans);
    }

    // The plan moves here, so p must not be read from this point on. The private members are
    // filled in afterwards from the lists built above.
    DirectPlanRuntime rt(std::move(plan), std::move(catalog), std::move(tiles));
    rt.executor_owner_ = std::move(executor_owner);
    rt.fanout_ = std::move(fanout);
    rt.runs_ = std::move(runs);
    rt.bases_ = std::move(bases);
    rt.selectors_ = std::move(selectors);
    rt.union_sources_ = options.union_sources;
    rt.union_groups_ = std::move(union_groups);
    rt.union_stage_clear_ = std::move(union_stage_clear);
    return rt;
}

// Replaces the zeros the program was compiled with. It can be called again to change the
// parameters without compiling anew, as the values live in the tile runtime's planes.
Status DirectPlanRuntime::bind_parameters(std::span<const std::complex<double>> values) {
    return tiles_.fill_recurrence_parameter_planes(values);
}

// Turns point-major momenta into one contiguous stretch per leg and component. With 3 legs, first
// = 4 and n = 2, component 2 of leg 1 at q = 1 is read from ((4 + 1) * 3 + 1) * 4 + 2 = 66 and
// written to (4 + 2) * 2 + 1 = 13. The stride is n, not the tile capacity, so a short last tile is
// packed too. The input length is not checked here; run_replay has done that.
Status DirectPlanRuntime::gather_tile(std::span<const double> momenta, std::uint64_t first, std::uint32_t n) {
    const std::uint64_t legs = plan_.parts().external_sources;
    tile_momenta_.resize(static_cast<std::size_t>(n) * legs * 4);
    for (std::uint64_t s = 0; s < legs; ++s)
        for (std::uint64_t mu = 0; mu < 4; ++mu)
            for (std::uint32_t q = 0; q < n; ++q)
                tile_momenta_[(4 * s + mu) * n + q] = momenta[((first + q) * legs + s) * 4 + mu];
    return {};
}

// A topology-replay plan is refused because its momenta must go through a target's permutation and
// signs, which evaluate_replay applies. The tile runtime's counters keep growing over calls, so
// the profile receives the difference between two snapshots. That difference is added even when
// the evaluation fails, as out is returned only afterwards.
Result<std::vector<std::complex<double>>> DirectPlanRuntime::evaluate(std::span<const double> momenta,
                                                                      std::uint64_t points,
                                                                      DirectRoleProfile* profile) {
    if (plan_.parts().strategy == RecurrenceStrategy::TopologyReplay) {
        return fail(direct_runtime_error("identity momentum fill requires a complete-color recurrence plan"));
    }
    const DirectRuntimeProfile before = tiles_.profile();
    auto out = tiles_.evaluate(momenta, points, profile != nullptr);
    if (profile) add_profile_difference(before, tiles_.profile(), *profile);
    return out;
}

// Follows evaluate, including its refusal and its profile accounting, but for a single tile, and
// hands back amplitude planes in place of a list of complex values.
Result<DirectAmplitudePlanes> DirectPlanRuntime::evaluate_tile(std::span<const double> momenta, std::uint32_t points,
                                                               DirectRoleProfile* profile) {
    if (plan_.parts().strategy == RecurrenceStrategy::TopologyReplay) {
        return fail(direct_runtime_error("identity momentum fill requires a complete-color recurrence plan"));
    }
    const DirectRuntimeProfile before = tiles_.profile();
    auto out = tiles_.evaluate_tile(momenta, points, profile != nullptr);
    if (profile) add_profile_difference(before, tiles_.profile(), *profile);
    return out;
}

// Keeps the profile accounting in one place: run_replay has many early returns, and with the
// snapshots taken around it the work done before a failure is still counted.
Result<std::vector<std::complex<double>>> DirectPlanRuntime::evaluate_replay(
    std::uint32_t replay_target, std::span<const double> momenta, std::uint64_t points, DirectRoleProfile* profile,
    const DirectReplayDestinationSelection* selection) {
    const DirectRuntimeProfile before = tiles_.profile();
    auto out = run_replay(replay_target, momenta, points, profile != nullptr, selection);
    if (profile) add_profile_difference(before, tiles_.profile(), *profile);
    return out;
}

// Evaluates one replay target for all points and returns points * width values, with the
// destinations of a point side by side. The columns follow the selection's destination IDs if one
// is given, otherwise the selector's own list.
Result<std::vector<std::complex<double>>> DirectPlanRuntime::run_replay(
    std::uint32_t replay_target, std::span<const double> momenta, std::uint64_t points, bool profiled,
    const DirectReplayDestinationSelection* selection) {
    if (replay_target >= selectors_.size()) {
        return fail(direct_runtime_error(fmt::format("replay target {} is not in the plan", replay_target)));
    }
    const auto& s = selectors_[replay_target];
    // Targets of one representative share its restricted rows; another
    // sector's rows would run under this target's permutation.
    if (selection != nullptr && selection->representative != s.representative)
        return fail(direct_runtime_error("replay destination program has a different representative"));
    const std::uint64_t legs = plan_.parts().external_sources;
    // The order of the tests matters. Zero legs are caught before the division, and the division
    // bounds points before the product is formed, so the product cannot overflow. With 5 legs a
    // point takes 20 doubles: for 3 points, 59 doubles fail the second test and 61 fail the third.
    // Zero points with an empty batch pass and give an empty result.
    if (legs == 0 || points > momenta.size() / (4 * legs) || momenta.size() != points * legs * 4) {
        return fail(direct_runtime_error("point-major external momentum batch has the wrong length"));
    }
    // The multiplicity is folded into the phase, so each amplitude is scaled once. A multiplicity
    // of 2 with phase (0, 1) gives the factor (0, 2).
    const double m = static_cast<double>(s.multiplicity);
    const double fr = m * s.phase_real;
    const double fi = m * s.phase_imag;
    const std::uint32_t tile = tiles_.tile_capacity();
    const std::vector<std::uint32_t>& destinations = selection ? selection->destination_ids : s.destinations;
    const std::size_t width = destinations.size();
    std::vector<std::complex<double>> out(points * width);
    // The last tile may be short: 10 points with a tile of 4 run as 4, 4 and 2.
    for (std::uint64_t first = 0; first < points; first += tile) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile, points - first));
        CORVESTA_TRY(gather_tile(momenta, first, n));
        // The same key goes to the momentum fill and to the execution, so both name one target and
        // its representative.
        const DirectReplayKey key{replay_target, s.representative};
        if (profiled) {
            CORVESTA_TRY(
                tiles_.fill_replay_momenta_profiled(n, tile_momenta_, s.source_permutation, s.momentum_signs, key));
        } else {
            CORVESTA_TRY(tiles_.fill_replay_momenta(n, tile_momenta_, s.source_permutation, s.momentum_signs, key));
        }
        if (selection) {
            // A selection brings its own encoded groups, with rows that are not groups of the
            // compiled program, so it goes through the external call. Without one, the selector's
            // group indices refer to the program directly.
            CORVESTA_TRY(profiled ? tiles_.execute_external_tile_profiled(
                                        n, selection->groups, selection->destination_clear, selection->stage_clear, key)
                                  : tiles_.execute_external_tile(n, selection->groups, selection->destination_clear,
                                                                 selection->stage_clear, key));
        } else {
            CORVESTA_TRY(profiled ? tiles_.execute_selected_tile_profiled(n, s.groups, s.clear, s.stage_clear, key)
                                  : tiles_.execute_selected_tile(n, s.groups, s.clear, s.stage_clear, key));
        }
        // Scaling changes the planes in place, so it must run once after each execution and before
        // the values are read out below.
        CORVESTA_TRY(profiled ? tiles_.scale_amplitudes_profiled(destinations, n, fr, fi)
                              : tiles_.scale_amplitudes(destinations, n, fr, fi));
        // Destination by destination, in the amplitude planes' own order (see
        // DirectRecurrenceRuntime::evaluate), read in place: scale_amplitudes
        // has checked every destination against the planes.
        const direct_arena::DirectArenaWorkspace& planes = tiles_.workspace();
        // Neighbouring destinations lie pitch doubles apart, whatever n is, so the offset must use
        // the pitch and not the number of points in this tile.
        const std::uint64_t pitch = planes.pitch();
        std::complex<double>* to = out.data() + first * width;
        for (std::size_t d = 0; d < width; ++d) {
            const double* re = planes.amplitude_real().as_ptr() + destinations[d] * pitch;
            const double* im = planes.amplitude_imaginary().as_ptr() + destinations[d] * pitch;
            // With width 3 and first = 4, point q = 1 and column d = 2 land at 4 * 3 + 1 * 3 + 2 =
            // 17 of the result.
            for (std::uint32_t q = 0; q < n; ++q) to[q * width + d] = {re[q], im[q]};
        }
    }
    return out;
}

// Finds the rows a subset of a target's amplitudes needs by walking back from the wanted closures
// through the currents they read. The needed rows are then encoded as separate groups, together
// with matching clear ranges. The result fits any target with the same representative, which
// run_replay checks before using it.
Result<std::shared_ptr<const DirectReplayDestinationSelection>> DirectPlanRuntime::select_replay_destinations(
    std::uint32_t replay_target, std::span<const std::uint32_t> destination_ids) const {
    if (replay_target >= selectors_.size()) {
        return fail(direct_runtime_error(fmt::format("replay target {} is not in the plan", replay_target)));
    }
    const auto& sel = selectors_[replay_target];
    const auto& p = plan_.parts();
    // Requiring each ID to exceed the one before covers order and uniqueness at once. An empty
    // list passes and leads to a selection without rows.
    for (std::size_t i = 1; i < destination_ids.size(); ++i)
        if (destination_ids[i] <= destination_ids[i - 1])
            return fail(direct_runtime_error("replay amplitude destination IDs must be sorted and unique"));
    std::vector<std::uint8_t> wanted(p.amplitude_destination_count, 0);
    for (const std::uint32_t d : destination_ids) {
        // Both bounds are tested before the record is read, as d indexes the destination records
        // here and the wanted marks below. The sector test keeps out amplitudes that this
        // representative's rows do not produce.
        if (d >= p.amplitude_destinations.size() || d >= wanted.size() ||
            p.amplitude_destinations[d].sector != sel.representative)
            return fail(direct_runtime_error("replay amplitude destination is outside the selected representative"));
        wanted[d] = 1;
    }
    // Currents by (stage, base), and by base in order of first use.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> at_stage;
    // Currents may share a component base when they live at different times, so a base alone does
    // not identify one. Writers are found by stage and base, parents by base and lifetime.
    std::map<std::uint32_t, std::vector<std::uint32_t>> at_base;
    for (std::uint32_t c = 0; c < p.currents.size(); ++c) {
        const auto& cur = p.currents[c];
        // Two currents at one stage and base could not be told apart by stage_current, so a
        // repeated address is an error.
        if (!at_stage.emplace(std::pair{cur.stage, cur.component_base}, c).second)
            return fail(direct_runtime_error("replay current address is repeated within a stage"));
        at_base[cur.component_base].push_back(c);
    }
    for (auto& [base, list] : at_base) {
        // live_parent relies on ascending first use. Ties are broken by last use and then by
        // index, which makes the choice independent of how the sort treats equal elements.
        std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            const auto& x = p.currents[a];
            const auto& y = p.currents[b];
            return std::tie(x.first_use, x.last_use, a) < std::tie(y.first_use, y.last_use, b);
        });
    }
    const auto stage_current = [&](std::uint16_t stage, std::uint32_t base) -> Result<std::uint32_t> {
        const auto it = at_stage.find({stage, base});
        if (it == at_stage.end()) return fail(direct_runtime_error("replay contribution has no current at its stage"));
        return it->second;
    };
    const auto live_parent = [&](std::uint16_t stage, std::uint32_t base) -> Result<std::uint32_t> {
        const auto it = at_base.find(base);
        if (it == at_base.end()) return fail(direct_runtime_error("replay parent current address is absent"));
        // Picks the last current at the base whose first use is not after the stage, then requires
        // it to live that long. If base 8 holds one current for stages 1 to 3 and another for 4 to
        // 6, stage 3 gives the first and stage 5 the second; stage 7 also lands on the second but
        // fails, because its last use is 6.
        std::optional<std::uint32_t> found;
        for (const std::uint32_t c : it->second)
            if (p.currents[c].first_use <= stage) found = c;
        if (!found || p.currents[*found].last_use < stage)
            return fail(direct_runtime_error("replay parent current is not live at its use stage"));
        return *found;
    };

    std::vector<std::uint8_t> sources(p.sources.size()), contributions(p.contributions.size()),
        finalizations(p.finalizations.size()), closures(p.closures.size()), currents(p.currents.size());
    // For each current, the rows that write it in execution order, whether needed or not. The
    // front entry is therefore the first contribution to run, which the clear ranges below depend
    // on.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint16_t>>> registered_contributions(p.currents.size());
    std::vector<std::vector<std::uint64_t>> registered_finalizations(p.currents.size());
    std::vector<std::uint32_t> stack;
    for (const std::uint32_t r : sel.groups) {
        const auto& run = runs_[r];
        const auto& g = p.row_groups[run.plan_group];
        for (std::uint64_t row = run.row_start; row < run.row_start + run.row_count; ++row) {
            switch (g.role) {
                // Source rows are not registered here; the walk marks them through the source_row
                // of the currents it reaches.
                case DirectExecutorRole::Source: break;
                case DirectExecutorRole::Contribution: {
                    const std::uint32_t c = CORVESTA_TRY(stage_current(g.stage, p.contributions[row].destination));
                    registered_contributions[c].emplace_back(row, g.stage);
                    break;
                }
                case DirectExecutorRole::Finalization: {
                    const std::uint32_t c = CORVESTA_TRY(stage_current(g.stage, p.finalizations[row].component_base));
                    registered_finalizations[c].push_back(row);
                    break;
                }
                case DirectExecutorRole::Closure: {
                    const auto& cl = p.closures[row];
                    // Closures of destinations that were not asked for are dropped here, so their
                    // parents never enter the walk through them.
                    if (cl.destination >= wanted.size() || !wanted[cl.destination]) break;
                    closures[row] = 1;
                    stack.push_back(CORVESTA_TRY(live_parent(g.stage, cl.parent0)));
                    // parent1 may be absent, whereas parent0 is looked up unconditionally. Both
                    // are resolved at the closure's stage.
                    if (cl.parent1 != kDirectAbsent) stack.push_back(CORVESTA_TRY(live_parent(g.stage, cl.parent1)));
                    break;
                }
            }
        }
    }
    while (!stack.empty()) {
        const std::uint32_t c = stack.back();
        stack.pop_back();
        // A current can be pushed once per reader. Expanding it only the first time keeps the work
        // bounded and ends the walk even if a row reads the current it writes.
        if (currents[c]) continue;
        currents[c] = 1;
        const auto& cur = p.currents[c];
        if (cur.source_row != kDirectAbsent && cur.source_row < sources.size()) sources[cur.source_row] = 1;
        for (const std::uint64_t f : registered_finalizations[c]) finalizations[f] = 1;
        // A current may be the sum of several contributions, so once it is needed all the rows
        // that write it are kept. Leaving one out would change its value, not just save work.
        for (const auto& [row, stage] : registered_contributions[c]) {
            contributions[row] = 1;
            const auto& con = p.contributions[row];
            stack.push_back(CORVESTA_TRY(live_parent(stage, con.parent0)));
            if (con.parent1 != kDirectAbsent) stack.push_back(CORVESTA_TRY(live_parent(stage, con.parent1)));
        }
    }

    auto out = std::make_shared<DirectReplayDestinationSelection>();
    out->representative = sel.representative;
    out->destination_ids.assign(destination_ids.begin(), destination_ids.end());
    // Goes through the groups in the selector's order, so the rows that are kept run in the same
    // sequence as in the full program.
    for (const std::uint32_t r : sel.groups) {
        const auto& run = runs_[r];
        const auto& g = p.row_groups[run.plan_group];
        const auto& flags = g.role == DirectExecutorRole::Source         ? sources
                            : g.role == DirectExecutorRole::Contribution ? contributions
                            : g.role == DirectExecutorRole::Finalization ? finalizations
                                                                         : closures;
        const std::uint64_t end = run.row_start + run.row_count;
        // A run of rows 20 to 25 with flags 1, 1, 0, 1, 1, 0 yields the groups (20, 2) and (23,
        // 2). Each stretch must be contiguous in the plan because a group is described by a start
        // and a count.
        for (std::uint64_t row = run.row_start; row < end;) {
            if (!flags[row]) {
                ++row;
                continue;
            }
            std::uint64_t stop = row;
            while (stop < end && flags[stop]) ++stop;
            DirectRowGroup picked = g;
            picked.row_start = row;
            picked.row_count = static_cast<std::uint32_t>(stop - row);
            // row_groups and groups grow together, so the entries at one index describe the same
            // rows, once as a plan range and once encoded.
            out->row_groups.push_back(picked);
            // The template has no rows of its own, so encode_rows starts from an empty buffer and
            // row_count matches what it appends.
            DirectTileRowGroup tile_group = bases_[run.plan_group];
            tile_group.row_count = picked.row_count;
            encode_rows(p, g.role, row, picked.row_count, tile_group.rows);
            out->groups.push_back(std::move(tile_group));
            row = stop;
        }
    }
    // Currents whose first registered contribution does not initialise them
    // start from zero.
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans;
    for (std::uint32_t c = 0; c < p.currents.size(); ++c) {
        const auto& cur = p.currents[c];
        // Currents the walk did not reach are skipped since no kept row uses them, and source
        // currents because they are filled by source rows, not summed up.
        if (!currents[c] || cur.node_kind == DirectNodeKind::Source) continue;
        const auto& regs = registered_contributions[c];
        // All contributions of a needed current are kept, so the first registered one is also the
        // first to run in this selection. With no contribution registered the current is zeroed.
        if (!regs.empty() && writes_current_first(p.contributions[regs.front().first], cur)) continue;
        spans[cur.stage].emplace_back(cur.component_base, cur.component_base + cur.component_count);
    }
    out->stage_clear = merge_stage_ranges(spans);
    // The marks come from the request and not from the closures found, so a wanted destination
    // that no closure reaches is still cleared and reads as zero.
    out->destination_clear = collect_ranges(wanted);
    // The groups are checked before the selection is handed out, so a failure returns an error and
    // no selection.
    CORVESTA_TRY(tiles_.prove_external_groups(out->groups));
    return std::shared_ptr<const DirectReplayDestinationSelection>(std::move(out));
}

// Prepares the groups of a helicity dispatch and the list of group IDs for each helicity. The
// members are assigned only after the checks and lookups have succeeded, so a failed call leaves
// an earlier binding as it was.
Status DirectPlanRuntime::bind_helicity_dispatch(const DirectHelicityDispatch& dispatch) {
    CORVESTA_TRY(validate_helicity_dispatch_for_plan(dispatch, plan_));
    const auto& p = plan_.parts();
    std::vector<DirectTileRowGroup> split;
    split.reserve(dispatch.split_row_groups().size());
    // The split groups refine the plan's non-source groups in schedule
    // order (the plan check above), so one pass finds each one's base.
    std::size_t base = 0;
    for (const SplitRowGroup& s : dispatch.split_row_groups()) {
        // base moves forward only and may serve several splits. With a base group of rows 0 to 9,
        // splits starting at 0 and 4 both stay on it, while one starting at 10 moves on. Source
        // groups are passed over, as is a group with another role or stage.
        while (base < p.row_groups.size() &&
               (p.row_groups[base].role == DirectExecutorRole::Source || p.row_groups[base].role != s.role ||
                p.row_groups[base].stage != s.stage ||
                s.row_start >= p.row_groups[base].row_start + p.row_groups[base].row_count))
            ++base;
        // The loop stops at a group that ends after the split's first row; this test adds that the
        // group also begins at or before it. Without it a split starting in a gap would take the
        // template of the following group.
        if (base >= p.row_groups.size() || s.row_start < p.row_groups[base].row_start)
            return fail_integrity("direct recurrence helicity dispatch group has no base row group");
        // Entry, context, layout and widths come from the plan group, so a split runs the same
        // kernel as its base and differs only in its rows.
        DirectTileRowGroup group = bases_[base];
        group.row_count = s.row_count;
        encode_rows(p, s.role, s.row_start, s.row_count, group.rows);
        split.push_back(std::move(group));
    }
    CORVESTA_TRY(tiles_.prove_external_groups(split));
    // One ID list per resolved helicity, indexed by the helicity number. The split list keeps the
    // dispatch's order, with one entry for each of its row groups.
    std::vector<std::vector<std::uint32_t>> per_helicity(dispatch.resolved_helicity_count());
    for (std::uint32_t h = 0; h < per_helicity.size(); ++h) {
        const auto ids = CORVESTA_TRY(dispatch.group_ids_for_helicity(h));
        per_helicity[h].assign(ids.begin(), ids.end());
    }
    union_split_groups_ = std::move(split);
    union_helicity_groups_ = std::move(per_helicity);
    return {};
}

// Takes a plan and an executor binding to a runtime with its parameters already set. The catalogue
// is built while the plan is still in place, since both are moved into compile_direct_backend
// afterwards. The binding's owner goes along with them, so that it lives as long as the runtime
// holding its handles.
Result<DirectPlanRuntime> build_direct_plan_runtime(DirectRecurrencePlan plan,
                                                    const Sha256Digest& loaded_template_digest,
                                                    DirectExecutorBinding executors,
                                                    std::span<const std::complex<double>> parameters,
                                                    const DirectBackendOptions& options) {
    auto catalog =
        CORVESTA_TRY(build_direct_executor_catalog(plan, loaded_template_digest, std::move(executors.handles),
                                                   std::move(executors.metadata), std::move(executors.capabilities)));
    catalog.set_packed_singleton(executors.packed_singleton);
    DirectBackendOptions with_sources = options;
    // A union source fill that comes with the executors takes precedence over the one in the
    // options; without one, the options' value stands.
    if (executors.union_sources) with_sources.union_sources = executors.union_sources;
    auto runtime = CORVESTA_TRY(
        compile_direct_backend(std::move(plan), std::move(catalog), 4, std::move(executors.owner), with_sources));
    // Binding is the last step and its failure is returned as an error, so a caller does not
    // receive a runtime still holding zero parameters.
    CORVESTA_TRY(runtime.bind_parameters(parameters));
    return runtime;
}

// Gives other code the same row encoding the runtime uses. Rows are appended to out, and the
// caller must make sure that start + count stays within the role's table.
void encode_direct_plan_rows(const DirectRecurrencePlanParts& plan, DirectExecutorRole role, std::uint64_t start,
                             std::uint32_t count, std::vector<std::uint8_t>& out) {
    encode_rows(plan, role, start, count, out);
}

}  // namespace corvesta::recurrence::direct_runtime
