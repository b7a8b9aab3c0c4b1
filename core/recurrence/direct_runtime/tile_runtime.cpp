/*
 * Evaluates a compiled tile program of packed rows for up to a tile's worth of points at once.
 * Creation proves the row tables against the arena, enlarges the arena for fanout scratch,
 * allocates the planes and plans momentum fills, fanouts and blocked spans. Each evaluation first
 * fills the momentum planes, then clears amplitudes and walks the row groups in order, picking for
 * each the interaction stage, blocked span, reuse copy, fused or tiled fanout, or plain executor.
 * A fill record links the two phases: a tile is refused unless its momenta were filled for the
 * same point count. Results stay in the workspace until they are read out.
 */
#include "core/recurrence/direct_runtime/tile_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_backend/source_kernels.hpp"
#include "core/recurrence/direct_runtime/blocked_spans.hpp"
#include "core/recurrence/direct_runtime/certified_reuse.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/workspace_budget.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace intr = direct_arena::intrinsics;
namespace {

// A value outside the enumeration yields 0, which prove_row_group reports as an error before it
// divides by the stride.
std::size_t row_bytes(DirectRowLayout layout) noexcept {
    switch (layout) {
        case DirectRowLayout::Source: return direct_backend::kSourceRowBytes;
        case DirectRowLayout::Finalization:
        case DirectRowLayout::WeylPropagator:
        case DirectRowLayout::VectorPropagator: return intr::kFinalizationRowBytes;
        case DirectRowLayout::Contribution:
        case DirectRowLayout::CertifiedReuse: return intr::kContributionRowBytes;
        case DirectRowLayout::Closure: return intr::kClosureReduceRowBytes;
    }
    return 0;
}

// The table is a plain byte buffer, so the record is copied out rather than read through a cast
// pointer, which could break alignment and aliasing rules. The index is not tested here: callers
// stay below a row count that prove_row_group has compared with the buffer size.
template <class Row>
Row row_at(const DirectTileRowGroup& g, std::uint32_t r) {
    Row row;
    std::memcpy(&row, g.rows.data() + static_cast<std::size_t>(r) * sizeof(Row), sizeof row);
    return row;
}

// A contribution group through its fanout program: direct steps hand their
// rows to the executor, batch steps its representatives and then scatter.
// The executors read the packed row bytes as they lie and the scatter its
// program's own targets, so nothing is copied or allocated here.
//
// A batch step prepared for the fused road runs its vertices and their
// scatter in one pass when the view is the one it was prepared for: the
// same values and writes, without the scratch.
Status run_tiled_fanout(const DirectTileRowGroup& g, const direct_backend::TiledFanoutProgram& program,
                        const intr::DirectArenaView& view, std::uint32_t n) {
    intr::FusedTileStepArgs fused_args;
    // A null loop means this view does not take the fused road, and each step then goes through
    // the executor. With a loop, a step still needs its own ready mark, so one program can mix
    // both roads.
    const intr::FusedTileStepLoop fused = direct_backend::fused_tile_loop(program, g.context, view, n, fused_args);
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
        const auto& step = program.steps[s];
        if (fused != nullptr && program.fused.steps[s].ready) {
            fused_args.runs = program.fused.runs.data() + program.fused.steps[s].first;
            fused_args.run_count = program.fused.steps[s].count;
            // The number of runs in the table behind this step's last one. With 10 runs in all, a
            // step that begins at run 4 and has 3 runs leaves 3 after it.
            fused_args.runs_after = static_cast<std::uint32_t>(
                program.fused.runs.size() - (std::size_t{program.fused.steps[s].first} + fused_args.run_count));
            fused(fused_args);
            continue;
        }
        std::uint32_t status = 0;
        if (!step.batch) {
            // The sum is formed in 64 bits, so two large u32 values cannot wrap and pass the test.
            if (static_cast<std::uint64_t>(step.row_start) + step.row_count > g.row_count)
                return fail_integrity("direct fanout direct-row range is out of bounds");
            status = g.entry(g.context,
                             g.rows.data() + static_cast<std::size_t>(step.row_start) * intr::kContributionRowBytes,
                             step.row_count, n, view);
            CORVESTA_TRY(check_direct_executor_status(g.role, g.executor_id, static_cast<std::int32_t>(status)));
            continue;
        }
        if (static_cast<std::uint64_t>(step.representative_start) + step.run_count > program.representatives.size())
            return fail_integrity("direct fanout representative range is out of bounds");
        // The representatives are evaluated for all n points before anything is scattered, since
        // the scatter reads what they wrote. The status is checked in between, so values of a
        // failed call are not spread to the destinations.
        status =
            g.entry(g.context, program.representatives.data() + step.representative_start, step.run_count, n, view);
        CORVESTA_TRY(check_direct_executor_status(g.role, g.executor_id, static_cast<std::int32_t>(status)));
        CORVESTA_TRY(direct_backend::scatter_fanout_runs(program, step, view, n));
    }
    return {};
}

// The scatter and the fused road of a group's fanout program gathered for
// views of `pitch` over the catalogue `program` holds; the fused road only
// for an intrinsic vertex whose widths are the group's (its rows were
// proved with them).
void prepare_fanout(direct_backend::TiledFanoutProgram& fanout, const DirectTileRowGroup& g, std::uint64_t pitch,
                    const DirectTileProgram& program) {
    direct_backend::prepare_tiled_fanout_scatter(fanout, pitch, program.factor_real, program.factor_imag);
    const auto shape = intrinsic_contribution_shape(g.entry);
    const bool fits = shape && g.layout == DirectRowLayout::Contribution && g.left_width == shape->left &&
                      g.right_width == shape->right && g.destination_width == shape->destination;
    // The call is made in either case; a group that does not fit passes kAbsentU32 in place of a
    // vertex kind.
    direct_backend::prepare_fused_tile_fanout(fanout, fits ? shape->vertex_kind : kAbsentU32, pitch,
                                              program.factor_real, program.factor_imag);
}

// first + width ≤ limit without wrap-around.
bool within(std::uint64_t first, std::uint64_t width, std::uint64_t limit) noexcept {
    // The width is compared first so that the subtraction cannot go below zero. For limit 8, first
    // 5 with width 3 fits because 5 <= 5, and first 6 does not.
    return width <= limit && first <= limit - width;
}

// Whether a contribution group runs its rows as they stand rather than
// through a fanout program: a compiled native library's vertex, whose rows
// give the fanout's bits. Its vertex on a tile costs about what the
// scatter of its value to two targets does, and the scatter, which writes
// the scratch and reads it back, waits on memory besides (measured, one
// pinned core, AVX-512 variant, the same build with and without it:
// g g -> t tbar g g g 450 -> 500 points/s, t tbar g g about the same). A
// JIT kernel's vertex costs several times more and keeps its fanout
// (measured: t tbar g g 4.8e3 -> 3.8e3 without). The rows give the
// fanout's bits where they share their factor per run (the representative
// carries it and the scatter applies none) or every factor is exactly 1 or
// -1: the scatter then stores or negates the value the representative
// formed with the private unity, and a row's own scale is the coupling or
// its negation (negation is exact; a factor's zero imaginary part adds only
// zeros to finite values).
bool runs_rows_directly(const DirectTileRowGroup& group, std::span<const intr::ContributionRow> rows,
                        std::span<const double> factor_real, std::span<const double> factor_imag) noexcept {
    if (!group.native_library) return false;
    if (group.shared_factor) return true;
    // The index is compared with both catalogue lengths before it is used, because && stops at the
    // first false term. One row with a factor such as 0.5 is enough to keep the whole group on its
    // fanout.
    return std::all_of(rows.begin(), rows.end(), [&](const intr::ContributionRow& row) {
        const std::uint32_t f = row.factor_index;
        return f < factor_real.size() && f < factor_imag.size() && factor_imag[f] == 0.0 &&
               (factor_real[f] == 1.0 || factor_real[f] == -1.0);
    });
}

// Interaction stages name their groups consistently and every index their
// kernel reads lies below requirement bounds that fit the arena (the
// kernel tests each index against those bounds).
Status prove_interaction_stages(const DirectTileProgram& program) {
    const auto& entries = program.interactions.entries;
    const auto& stages = program.interactions.stages;
    // A program without interaction stages has both tables empty and passes at once. If either has
    // content, there must be exactly one entry for each row group.
    if (entries.empty() && stages.empty()) return {};
    if (entries.size() != program.groups.size())
        return fail_integrity("direct interaction entries do not cover the row groups");
    for (std::size_t g = 0; g < entries.size(); ++g) {
        // The tag bound relies on kInteractionCovered being the largest valid tag. The stage index
        // is compared only for entries that belong to a stage; an entry that runs its group alone
        // may hold any value there.
        if (entries[g].tag > direct_backend::kInteractionCovered ||
            (entries[g].tag != direct_backend::kInteractionRunGroup && entries[g].stage >= stages.size()))
            return fail_integrity(fmt::format("direct interaction entry of row group {} is malformed", g));
    }
    for (std::size_t k = 0; k < stages.size(); ++k) {
        const auto& s = stages[k];
        const auto& p = s.program;
        // Checks the link back from a group to its stage: the entry must carry the expected tag
        // and name stage k, so two stages cannot claim the same group.
        const auto names = [&](std::uint32_t g, std::uint32_t tag) {
            return g < entries.size() && entries[g].tag == tag && entries[g].stage == k;
        };
        // The first member must be the one that triggers the stage, and the other members and the
        // closure group must be marked covered. run_groups depends on this to run a stage exactly
        // once and to skip the groups it has absorbed. The emptiness test stands first because
        // front() needs an element.
        bool ok = !s.members.empty() && names(s.members.front(), direct_backend::kInteractionRunStage) &&
                  std::all_of(s.members.begin() + 1, s.members.end(),
                              [&](std::uint32_t g) { return names(g, direct_backend::kInteractionCovered); }) &&
                  (!s.closure_group || names(*s.closure_group, direct_backend::kInteractionCovered));
        // These bounds are compared after create has added the fanout scratch and the private
        // unity, so they are held against the grown arena and catalogue.
        ok = ok && p.current_components <= program.current_components &&
             p.momentum_count <= program.momentum_forms.size() && p.parameter_count <= program.parameter_real.size() &&
             p.factor_count <= program.factor_real.size() && p.amplitude_components <= program.amplitude_components;
        if (!ok) return fail_integrity(fmt::format("direct interaction stage {} does not fit the arena", k));
    }
    return {};
}

// The blocked spans of a program whose tiles hold `tile` points: see
// DirectBlockedSpan and partition_blocked_span.  A span is a run of at least
// two built-in contribution groups of one stage (or one group of many rows).
// Each block's part of a group gets its own fanout program over the plan's
// scratch and private factor; a span whose parts would need more of either
// runs unblocked.  A built-in closure group right after the span joins it.
struct BlockedPlan {
    // Each span lists its parts as positions in groups, and fanouts has one entry at the same
    // position for each group. The two vectors must therefore grow together, also for parts that
    // have no fanout.
    std::vector<DirectBlockedSpan> spans;
    std::vector<DirectTileRowGroup> groups;
    std::vector<direct_backend::TiledFanoutProgram> fanouts;
};

// A block's fanout batches hold at most kBlockBatchRuns runs, so that the
// scratch a batch writes and its scatter reads back stays in the
// first-level cache.
constexpr std::uint32_t kBlockBatchRuns = 16;
// Compared with the rows of all groups of a candidate span together: three neighbouring groups of
// 400 rows give 1200 and are considered, while two of them give 800 and run unblocked.
constexpr std::uint32_t kBlockedSpanMinRows = 1024;

// A zero destination width or an entry that is not a built-in contribution kernel ends a span, so
// a group served by another executor separates the groups on either side of it.
bool blockable(const DirectTileRowGroup& g) noexcept {
    return g.layout == DirectRowLayout::Contribution && g.destination_width != 0 &&
           intrinsic_contribution_shape(g.entry).has_value();
}

// The entry is compared by address, so only a group that runs exactly this kernel can be split
// among the blocks; the layout alone does not qualify it.
bool fusable_closure(const DirectTileRowGroup& g) noexcept {
    return g.layout == DirectRowLayout::Closure && g.entry == &intr::closure_reduce_kernel;
}

// Sets read[c] for the components below `bases` that the groups outside
// [first, first + count) and `closure` read.
void mark_reads_outside(const DirectTileProgram& program, std::uint32_t first, std::uint32_t count,
                        std::uint32_t closure, std::uint32_t bases, std::vector<std::uint8_t>& read) {
    // Ranges are cut off at the first scratch component. With bases 10, a read of 4 components
    // from 8 marks 8 and 9 only. The sum is 64-bit and does not wrap for the u32 starts and widths
    // that come from the rows.
    const auto mark = [&](std::uint64_t start, std::uint64_t width) {
        for (std::uint64_t c = start; c < std::min<std::uint64_t>(start + width, bases); ++c) read[c] = 1;
    };
    for (std::uint32_t gi = 0; gi < program.groups.size(); ++gi) {
        if ((gi >= first && gi < first + count) || gi == closure) continue;
        const auto& g = program.groups[gi];
        for (std::uint32_t r = 0; r < g.row_count; ++r) {
            switch (g.layout) {
                case DirectRowLayout::Source: break;  // writes only
                case DirectRowLayout::Finalization:
                case DirectRowLayout::WeylPropagator:
                case DirectRowLayout::VectorPropagator: {
                    const auto row = row_at<intr::FinalizationRow>(g, r);
                    mark(row.component, row.component_count);
                    break;
                }
                case DirectRowLayout::Contribution: {
                    const auto row = row_at<intr::ContributionRow>(g, r);
                    mark(row.left, g.left_width);
                    mark(row.right, g.right_width);
                    break;
                }
                case DirectRowLayout::CertifiedReuse: {
                    // A certified reuse row holds its component width in left_momentum, not a
                    // momentum index, as prove_row_group also reads it. It has one parent, so only
                    // the left range is marked.
                    const auto row = row_at<intr::ContributionRow>(g, r);
                    mark(row.left, row.left_momentum);
                    break;
                }
                case DirectRowLayout::Closure: {
                    const auto row = row_at<intr::ClosureReduceRow>(g, r);
                    mark(row.left_component, row.term_count);
                    mark(row.right_component, row.term_count);
                    break;
                }
            }
        }
    }
}

// One span's blocks, or nothing when the span does not qualify.  `bases`
// are the components below the fanout scratch, `scratch` its size.
Result<bool> plan_span(const DirectTileProgram& program, std::uint32_t first, std::uint32_t count, std::uint32_t pitch,
                       std::uint32_t bases, std::uint32_t scratch, bool unity, bool tiled_fanout,
                       std::vector<std::uint32_t>& parent, BlockedPlan& out) {
    // The packed bytes are copied into typed rows with their group's widths beside them, because
    // the records themselves do not carry component widths.
    std::vector<BlockSpanGroup> span_groups(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto& g = program.groups[first + k];
        span_groups[k].rows.resize(g.row_count);
        std::memcpy(span_groups[k].rows.data(), g.rows.data(),
                    span_groups[k].rows.size() * sizeof(intr::ContributionRow));
        span_groups[k].destination_width = g.destination_width;
        span_groups[k].left_width = g.left_width;
        span_groups[k].right_width = g.right_width;
    }
    BlockedSpanInput input;
    input.groups = span_groups;
    std::vector<intr::ClosureReduceRow> closure_rows;
    const std::uint32_t closure = first + count;
    if (closure < program.groups.size() && fusable_closure(program.groups[closure])) {
        const auto& g = program.groups[closure];
        closure_rows.resize(g.row_count);
        std::memcpy(closure_rows.data(), g.rows.data(), closure_rows.size() * sizeof(intr::ClosureReduceRow));
        input.closure = std::span<const intr::ClosureReduceRow>(closure_rows);
    }
    input.amplitude_components = program.amplitude_components;
    input.bases = bases;
    input.pitch = pitch;
    input.mark_outside_reads = [&](std::vector<std::uint8_t>& read) {
        mark_reads_outside(program, first, count, closure, bases, read);
    };
    std::optional<BlockedSpanLayout> layout = partition_blocked_span(input, parent);
    // No layout means the rows could not be divided usefully under these inputs. That is a normal
    // outcome: the caller keeps the groups and runs them one after another.
    if (!layout) return false;
    const auto& parts = layout->parts;
    const auto& closures = layout->closures;
    const auto blocks = static_cast<std::uint32_t>(parts.size());
    BlockedPlan plan;
    // The group count takes in the closure when it was split along, and run_groups skips that many
    // groups. A span at group 3 with two contribution groups and a closure has count 3, so the
    // walk resumes at group 6.
    DirectBlockedSpan span{first, closures.empty() ? count : count + 1, {}};
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto& part = parts[b][k];
            // A block need not have rows of each group. Empty parts are dropped, because a group
            // with zero rows would be refused by prove_row_group.
            if (part.empty()) continue;
            // Starting from a copy of the original group keeps its entry, context, role, widths
            // and executor id; only the row table and its count are replaced by the block's share.
            DirectTileRowGroup g = program.groups[first + k];
            g.row_count = static_cast<std::uint32_t>(part.size());
            g.rows.resize(part.size() * sizeof(intr::ContributionRow));
            std::memcpy(g.rows.data(), part.data(), g.rows.size());
            direct_backend::TiledFanoutProgram fanout;
            if (tiled_fanout) {
                // The private factor's index is the number of plan factors without the appended
                // unity. With 12 plan factors and a unity at index 12, the catalogue holds 13 and
                // 12 is passed, the same position create used.
                fanout = CORVESTA_TRY(direct_backend::build_tiled_fanout_program(
                    part, g.destination_width, g.shared_factor, bases,
                    static_cast<std::uint32_t>(program.factor_real.size() - (unity ? 1 : 0)), kBlockBatchRuns));
                // The arena has already been sized, so a block cannot ask for more scratch or for
                // a unity that was not appended. Returning here discards only the local plan and
                // leaves out unchanged.
                if (fanout.scratch_size > scratch || (fanout.uses_private_factor && !unity)) return false;
                direct_backend::bind_tiled_fanout_factors(fanout, program.factor_real, program.factor_imag);
            }
            // Positions refer to the final combined tables: the groups already stored by earlier
            // spans come first, then those of this local plan.
            span.parts.push_back(static_cast<std::uint32_t>(out.groups.size() + plan.groups.size()));
            plan.groups.push_back(std::move(g));
            plan.fanouts.push_back(std::move(fanout));
        }
        // The closure share is placed behind the block's contribution parts. Parts run in list
        // order, so the closure reads the block's currents after the contributions have been
        // added.
        if (!closures.empty() && !closures[b].empty()) {
            DirectTileRowGroup g = program.groups[closure];
            g.row_count = static_cast<std::uint32_t>(closures[b].size());
            g.rows.resize(closures[b].size() * sizeof(intr::ClosureReduceRow));
            std::memcpy(g.rows.data(), closures[b].data(), g.rows.size());
            span.parts.push_back(static_cast<std::uint32_t>(out.groups.size() + plan.groups.size()));
            plan.groups.push_back(std::move(g));
            // An empty program keeps the two vectors aligned. It has no batches, so
            // run_blocked_span calls the closure kernel directly on the rows.
            plan.fanouts.emplace_back();
        }
    }
    for (std::size_t i = 0; i < plan.groups.size(); ++i) {
        if (!plan.fanouts[i].has_batches()) continue;
        // Representatives are rows made by the fanout builder and write into the scratch, so the
        // proof of the plan's own rows does not cover them. The copied group supplies the widths
        // they are proved with.
        DirectTileRowGroup reps = plan.groups[i];
        reps.row_count = static_cast<std::uint32_t>(plan.fanouts[i].representatives.size());
        reps.rows.resize(plan.fanouts[i].representatives.size() * sizeof(intr::ContributionRow));
        std::memcpy(reps.rows.data(), plan.fanouts[i].representatives.data(), reps.rows.size());
        CORVESTA_TRY(prove_row_group(reps, first, program.current_components, program.amplitude_components,
                                     program.momentum_forms.size(), program.factor_real.size()));
    }
    // Nothing reaches out before this point, so neither a refused span nor an error leaves half of
    // its parts behind.
    out.spans.push_back(std::move(span));
    for (auto& g : plan.groups) out.groups.push_back(std::move(g));
    for (auto& f : plan.fanouts) out.fanouts.push_back(std::move(f));
    return true;
}

Result<BlockedPlan> plan_blocked_spans(const DirectTileProgram& program, std::uint32_t pitch, std::uint32_t bases,
                                       std::uint32_t scratch, bool unity, bool tiled_fanout) {
    BlockedPlan out;
    std::vector<std::uint32_t> parent;
    const auto& groups = program.groups;
    // Each maximal stretch of neighbouring blockable groups of one stage is tried once. A stage
    // change or a group that is not blockable ends it, so a span does not mix stages.
    for (std::size_t g = 0; g < groups.size();) {
        if (!blockable(groups[g])) {
            ++g;
            continue;
        }
        std::size_t end = g + 1;
        std::uint64_t rows = groups[g].row_count;
        while (end < groups.size() && blockable(groups[end]) && groups[end].stage == groups[g].stage) {
            rows += groups[end].row_count;
            ++end;
        }
        // Only errors are passed on. A result of false is ignored on purpose of the contract: the
        // span is then absent from the plan and its groups run in the ordinary way.
        if (rows >= kBlockedSpanMinRows)
            CORVESTA_TRY(plan_span(program, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(end - g), pitch,
                                   bases, scratch, unity, tiled_fanout, parent, out));
        // The walk continues behind the stretch whether or not it was blocked, so no group can end
        // up in two spans.
        g = end;
    }
    return out;
}

}  // namespace

CorvestaError direct_runtime_error(std::string_view text) {
    return CorvestaError::invalid_argument(fmt::format("direct recurrence execution runtime: {}", text));
}

void add_saturating(std::uint64_t& counter, std::uint64_t amount) noexcept {
    counter = saturating_add(counter, amount);
}

// Keeps nanoseconds below one billion. Adding 2.5 s to 0 s and 700,000,000 ns gives a partial
// total of 1,200,000,000, so seconds grow by 2 + 1 and 200,000,000 ns remain. Zero or negative
// spans are ignored.
void DirectDuration::add(std::chrono::steady_clock::duration elapsed) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    if (ns <= 0) return;
    constexpr std::uint64_t kBillion = 1'000'000'000;
    const std::uint64_t total = static_cast<std::uint64_t>(nanoseconds) + static_cast<std::uint64_t>(ns) % kBillion;
    add_saturating(seconds, static_cast<std::uint64_t>(ns) / kBillion + total / kBillion);
    nanoseconds = static_cast<std::uint32_t>(total % kBillion);
}

std::uint64_t DirectDuration::total_nanoseconds() const noexcept {
    const auto scaled = checked_mul(seconds, std::uint64_t{1'000'000'000});
    // A product beyond 64 bits is reported as the largest value, so an extreme duration reads as
    // very long rather than wrapping to a short one.
    if (!scaled) return kU64Max;
    std::uint64_t out = *scaled;
    add_saturating(out, nanoseconds);
    return out;
}

void add_profile_difference(const DirectRuntimeProfile& before, const DirectRuntimeProfile& after,
                            DirectRoleProfile& out) noexcept {
    // A counter that is lower afterwards than before, for instance because the profile was reset
    // in between, contributes 0 instead of a huge wrapped difference.
    const auto less = [](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
    for (std::size_t r = 0; r < 4; ++r) {
        add_saturating(out.nanoseconds[r], less(before.role_durations.role[r].total_nanoseconds(),
                                                after.role_durations.role[r].total_nanoseconds()));
        add_saturating(out.calls[r], less(before.role_counters.calls[r], after.role_counters.calls[r]));
        add_saturating(out.rows[r], less(before.role_counters.rows[r], after.role_counters.rows[r]));
    }
    add_saturating(out.tiles, less(before.tiles_executed, after.tiles_executed));
}

// Tests every row's indices against the given arena sizes and stops at the first that does not
// fit, naming group, row and field. The fused kernels and the momentum-free parts of the loops
// index without tests of their own, so rows must pass here before a tile runs them.
Status prove_row_group(const DirectTileRowGroup& group, std::size_t group_index, std::uint64_t current_components,
                       std::uint64_t amplitude_components, std::uint64_t momentum_forms, std::uint64_t factor_count) {
    const std::size_t stride = row_bytes(group.layout);
    // Certified reuse groups may lack an entry because run_groups executes them itself and does
    // not call through the pointer.
    if ((group.entry == nullptr && group.layout != DirectRowLayout::CertifiedReuse) || stride == 0) {
        return fail_integrity(fmt::format("direct row group {} has no executor entry", group_index));
    }
    // Dividing the buffer size avoids a product that could overflow, and rounds down so that a
    // partial record does not count: with a stride of 24, 100 bytes hold 4 rows. An empty group is
    // refused too.
    if (group.row_count == 0 || group.rows.size() / stride < group.row_count) {
        return fail_integrity(
            fmt::format("direct row group {} row table does not hold {} rows", group_index, group.row_count));
    }
    for (std::uint32_t r = 0; r < group.row_count; ++r) {
        const char* bad = nullptr;
        switch (group.layout) {
            case DirectRowLayout::Source: {
                const auto row = row_at<direct_backend::SourceRow>(group, r);
                if (row.component >= current_components) bad = "component";
                else if (row.momentum_index >= momentum_forms) bad = "momentum";
                else if (row.factor_index >= factor_count) bad = "factor";
                break;
            }
            case DirectRowLayout::Finalization:
            case DirectRowLayout::WeylPropagator:
            case DirectRowLayout::VectorPropagator: {
                const auto row = row_at<intr::FinalizationRow>(group, r);
                // The two propagator layouts have fixed widths of 2 and 4 components, which the
                // row must state as well. A plain finalization row sets its own width, and zero is
                // refused. Only the propagator layouts have their momentum index tested.
                const std::uint32_t want = group.layout == DirectRowLayout::WeylPropagator     ? 2
                                           : group.layout == DirectRowLayout::VectorPropagator ? 4
                                                                                               : row.component_count;
                if (want == 0 || row.component_count != want ||
                    !within(row.component, row.component_count, current_components))
                    bad = "component";
                else if (row.factor_index >= factor_count) bad = "factor";
                else if (group.layout != DirectRowLayout::Finalization && row.momentum_index >= momentum_forms)
                    bad = "momentum";
                break;
            }
            case DirectRowLayout::Contribution: {
                const auto row = row_at<intr::ContributionRow>(group, r);
                // The component widths come from the group, since a contribution row stores only
                // first components. Momentum indices are compared just for groups that use
                // momenta, so other rows may hold anything in those fields.
                if (!within(row.left, group.left_width, current_components) ||
                    !within(row.right, group.right_width, current_components))
                    bad = "parent";
                else if (!within(row.destination, group.destination_width, current_components)) bad = "destination";
                else if (row.factor_index >= factor_count) bad = "factor";
                else if (group.uses_momenta &&
                         (row.left_momentum >= momentum_forms || row.right_momentum >= momentum_forms))
                    bad = "momentum";
                break;
            }
            case DirectRowLayout::CertifiedReuse: {
                const auto row = row_at<intr::ContributionRow>(group, r);
                // A reuse row has one parent. The right parent and its momentum must be marked
                // absent, the reuse flag must be set, and left_momentum serves as the number of
                // components copied, so it may not be zero.
                if ((row.flags & 2u) == 0 || row.right != kAbsentU32 || row.right_momentum != kAbsentU32 ||
                    row.left_momentum == 0)
                    bad = "relation";
                else if (!within(row.left, row.left_momentum, current_components)) bad = "parent";
                else if (!within(row.destination, row.left_momentum, current_components)) bad = "destination";
                else if (row.factor_index >= factor_count) bad = "factor";
                break;
            }
            case DirectRowLayout::Closure: {
                const auto row = row_at<intr::ClosureReduceRow>(group, r);
                // One closure row covers term_count consecutive components on both sides and as
                // many consecutive term factors. With left component 4 and 3 terms it reads
                // components 4 to 6, and term factor 10 reads factors 10 to 12.
                if (row.term_count == 0 || !within(row.left_component, row.term_count, current_components) ||
                    !within(row.right_component, row.term_count, current_components))
                    bad = "component";
                else if (row.amplitude_component >= amplitude_components) bad = "destination";
                else if (row.row_factor >= factor_count || !within(row.term_factor, row.term_count, factor_count))
                    bad = "factor";
                break;
            }
        }
        if (bad != nullptr) {
            return fail_integrity(
                fmt::format("direct row group {} row {} {} is outside the arena", group_index, r, bad));
        }
    }
    return {};
}

// The order of the steps matters. The plan's rows are proved first, then the fanouts are built
// against the original sizes, the arena and catalogue grow, the generated rows are proved against
// the grown sizes, and only then is storage allocated. The program is taken by value because it is
// changed on the way and moved into the runtime at the end.
Result<DirectRecurrenceRuntime> DirectRecurrenceRuntime::create(
    DirectTileProgram program, std::uint32_t point_tile_size, std::uint32_t workspace_mib, bool fuse_single_points,
    bool packed_singleton, std::uint64_t cache_resident_planes, bool tiled_fanout,
    const ContributionFanoutProgram* plan_fanout, std::span<const DirectRowGroup> plan_rows) {
    const std::uint64_t forms = program.momentum_forms.size();
    const std::uint64_t factors = program.factor_real.size();
    if (program.factor_imag.size() != factors || program.parameter_imag.size() != program.parameter_real.size()) {
        return fail(direct_runtime_error("catalog real and imaginary parts differ in length"));
    }
    if (!fits_u32(factors)) return fail(direct_runtime_error("factor catalog exceeds u32"));
    if (!fits_u32(program.parameter_real.size())) return fail(direct_runtime_error("parameter catalog exceeds u32"));
    // Each form takes four planes, one for each momentum component. The count is multiplied with
    // an overflow check and must also fit u32.
    const auto momentum_plane_count = checked_mul<std::uint64_t>(forms, 4).and_then(narrow_u32);
    if (!momentum_plane_count) return fail(direct_runtime_error("momentum plane count exceeds u32"));
    const std::uint64_t momentum_planes = *momentum_plane_count;
    // plan_form_fills and fill_forms index the term table without tests, so each form's range is
    // proved here, and the loop after it does the same for the external source a term names.
    for (const auto& f : program.momentum_forms) {
        if (!within(f.term_start, f.term_count, program.momentum_terms.size())) {
            return fail_integrity("direct momentum form terms are out of bounds");
        }
    }
    for (const auto& t : program.momentum_terms) {
        if (t.source_slot >= program.external_source_count) {
            return fail_integrity("direct momentum term names an absent external source");
        }
    }
    for (std::size_t g = 0; g < program.groups.size(); ++g) {
        CORVESTA_TRY(prove_row_group(program.groups[g], g, program.current_components, program.amplitude_components,
                                     forms, factors));
    }
    // Fanout programs: their scratch lies after the plan's currents and their
    // private unity after the plan's factors; the representative rows are
    // proved like any other rows once the arena has grown.
    std::vector<direct_backend::TiledFanoutProgram> tiled(program.groups.size());
    // The scratch is the largest need of any group, not the sum, because groups run one after
    // another and can reuse the same components: needs of 8 and 12 give 12.
    std::uint32_t scratch = 0;
    bool unity = false;
    for (std::size_t g = 0; tiled_fanout && g < program.groups.size(); ++g) {
        const auto& group = program.groups[g];
        if (group.layout != DirectRowLayout::Contribution || group.destination_width == 0) continue;
        std::vector<intr::ContributionRow> rows(group.row_count);
        std::memcpy(rows.data(), group.rows.data(), rows.size() * sizeof(intr::ContributionRow));
        // Such a group keeps an empty fanout program, and the walk over the tile then calls its
        // executor on the plan's rows.
        if (runs_rows_directly(group, rows, program.factor_real, program.factor_imag)) continue;
        if (plan_fanout != nullptr) {
            // The plan's row list is read with the group's own position, so it must reach at least
            // as far as the groups.
            if (g >= plan_rows.size())
                return fail_integrity("direct contribution row group is absent from its fanout program");
            const auto steps = CORVESTA_TRY(select_fanout_steps(*plan_fanout, plan_rows[g]));
            tiled[g] = CORVESTA_TRY(tiled_fanout_from_steps(*plan_fanout, steps, plan_rows[g], rows,
                                                            group.destination_width, group.shared_factor));
        } else {
            // Both sizes are those before any growth: the scratch begins at the first component
            // behind the plan's currents, and the private unity takes the index just behind the
            // plan's factors.
            tiled[g] = CORVESTA_TRY(direct_backend::build_tiled_fanout_program(
                rows, group.destination_width, group.shared_factor, program.current_components,
                static_cast<std::uint32_t>(factors)));
        }
        scratch = std::max(scratch, tiled[g].scratch_size);
        unity = unity || tiled[g].uses_private_factor;
    }
    // Checked before the u32 component count is increased, so the addition below cannot wrap. The
    // following test does the same for the one factor that a private unity adds.
    if (!fits_u32(static_cast<std::uint64_t>(program.current_components) + scratch))
        return fail(direct_runtime_error("direct fanout current arena exceeds u32"));
    if (unity && factors == kU32Max) return fail(direct_runtime_error("factor catalog exceeds u32"));
    program.current_components += scratch;
    if (unity) {
        // Appended once, however many groups use it, with value 1 + 0i. Its index equals the old
        // factor count, the number that was passed to the fanout builder.
        program.factor_real.push_back(1.0);
        program.factor_imag.push_back(0.0);
    }
    // Binding waits until the unity has been appended, so it sees the complete catalogue.
    for (auto& fanout : tiled)
        direct_backend::bind_tiled_fanout_factors(fanout, program.factor_real, program.factor_imag);
    for (std::size_t g = 0; g < tiled.size(); ++g) {
        if (!tiled[g].has_batches()) continue;
        // A copy of the group lends its widths and layout to the representatives, which are then
        // proved against the enlarged component and factor counts.
        DirectTileRowGroup reps = program.groups[g];
        reps.row_count = static_cast<std::uint32_t>(tiled[g].representatives.size());
        reps.rows.resize(tiled[g].representatives.size() * sizeof(intr::ContributionRow));
        std::memcpy(reps.rows.data(), tiled[g].representatives.data(), reps.rows.size());
        CORVESTA_TRY(prove_row_group(reps, g, program.current_components, program.amplitude_components, forms,
                                     program.factor_real.size()));
    }
    CORVESTA_TRY(prove_interaction_stages(program));
    for (const auto& [start, end] : program.amplitude_clear) {
        if (start > end || end > program.amplitude_components) {
            return fail_integrity("direct recurrence amplitude clear range is out of bounds");
        }
    }
    // Each current and each amplitude component needs one real and one imaginary plane; the
    // momentum planes are real only and are counted apart.
    const std::uint64_t planes =
        2 * (static_cast<std::uint64_t>(program.current_components) + program.amplitude_components);
    // A residency hint of 0 stands for all planes, or for 1 when the program has none, and a
    // larger hint is cut down to the number that exists.
    const std::uint32_t tile =
        CORVESTA_TRY(direct_runtime_tile_points(point_tile_size, workspace_mib, planes, momentum_planes,
                                                cache_resident_planes != 0 ? std::min(cache_resident_planes, planes)
                                                : planes == 0              ? 1
                                                                           : planes));
    // Besides the workspace, a tile stages 4 values per external source and
    // point; the plan's source count is a bare u32, so it counts too.
    const std::uint64_t staged = checked_mul_add(static_cast<std::uint64_t>(program.external_source_count),
                                                 std::uint64_t{4}, planes + momentum_planes)
                                     .value_or(kU64Max);
    // A staged count that overflowed arrives here as kU64Max, so the check sees the largest
    // possible size instead of a small wrapped one.
    CORVESTA_TRY(check_direct_workspace_scalars(tile, staged));
    DirectRecurrenceRuntime rt;
    // A runtime that starts packed gets storage for a single point with pitch 1, while its
    // capacity is still the full tile. The larger storage is allocated by
    // select_direct_point_layout when more than one point is first asked for.
    if (packed_singleton) {
        rt.workspace_ = CORVESTA_TRY(direct_arena::DirectArenaWorkspace::allocate_planes(
            program.current_components, program.amplitude_components, 1, 1));
        rt.momentum_ =
            CORVESTA_TRY(direct_arena::allocate_direct_arena_storage(momentum_planes, "packed singleton momentum"));
        rt.switchable_ = true;
        rt.packed_active_ = true;
    } else {
        rt.workspace_ = CORVESTA_TRY(
            direct_arena::DirectArenaWorkspace::create(program.current_components, program.amplitude_components, tile));
        rt.momentum_ = CORVESTA_TRY(
            direct_arena::allocate_direct_arena_storage(momentum_planes * rt.workspace_.pitch(), "momentum"));
    }
    // An empty momentum buffer, as for a program without forms, counts as no allocation.
    rt.allocation_requests_ = rt.workspace_.allocation_requests() + (rt.momentum_.empty() ? 0 : 1);
    rt.tile_capacity_ = tile;
    rt.form_fills_ = plan_form_fills(program.momentum_terms, program.momentum_forms);
    rt.fanouts_.resize(program.groups.size());
    for (std::size_t g = 0; g < program.groups.size(); ++g) {
        const auto& group = program.groups[g];
        // Groups passed over here keep an empty fused program. run_groups recognises that by its
        // empty run list and takes another road.
        if (!fuse_single_points || !group.fused_kind) continue;
        const FusedVertex vertex = *group.fused_kind;
        // The fused steps test no index: the rows were proved above with the
        // group's widths, so those must be the widths the vertex touches.
        const auto shape =
            intrinsic_contribution_shape(direct_backend::contribution_kernel(static_cast<std::uint32_t>(vertex)));
        if (group.layout != DirectRowLayout::Contribution || !shape || group.context == nullptr ||
            group.left_width != shape->left || group.right_width != shape->right ||
            group.destination_width != shape->destination || (shape->uses_momenta && !group.uses_momenta)) {
            return fail_integrity(fmt::format("direct row group {} cannot be fused", g));
        }
        // The same rows serve two fanouts: this fused program is used for one-point tiles, the
        // tiled one for the general case.
        std::vector<intr::ContributionRow> rows(group.row_count);
        std::memcpy(rows.data(), group.rows.data(), rows.size() * sizeof(intr::ContributionRow));
        rt.fanouts_[g] = direct_backend::build_fused_fanout_program(rows, vertex);
    }
    // The fanout scatters gathered for the tile pitch and the catalogue the
    // runtime's views name (its vectors move into the runtime with their
    // storage and never change afterwards).
    for (std::size_t g = 0; g < tiled.size(); ++g) {
        if (tiled[g].has_batches()) prepare_fanout(tiled[g], program.groups[g], rt.workspace_.pitch(), program);
    }
    // The blocked spans serve tiles of several points only.
    if (!packed_singleton && tile > 1) {
        // The scratch was added to the component count above, so subtracting it gives back the
        // first scratch component, which is where the per-block fanouts must place theirs.
        const std::uint32_t bases = program.current_components - scratch;
        auto blocked =
            CORVESTA_TRY(plan_blocked_spans(program, rt.workspace_.pitch(), bases, scratch, unity, tiled_fanout));
        // Only the first group of a span holds the span's index; the others keep the marker. If no
        // plan is made, the vector stays empty, and the size test in run_groups switches spans
        // off.
        rt.blocked_span_at_.assign(program.groups.size(), kNoBlockedSpan);
        for (std::size_t k = 0; k < blocked.spans.size(); ++k)
            rt.blocked_span_at_[blocked.spans[k].first_group] = static_cast<std::uint32_t>(k);
        rt.blocked_spans_ = std::move(blocked.spans);
        rt.block_groups_ = std::move(blocked.groups);
        rt.block_fanouts_ = std::move(blocked.fanouts);
        for (std::size_t k = 0; k < rt.block_fanouts_.size(); ++k) {
            if (rt.block_fanouts_[k].has_batches())
                prepare_fanout(rt.block_fanouts_[k], rt.block_groups_[k], rt.workspace_.pitch(), program);
        }
    }
    rt.tiled_fanouts_ = std::move(tiled);
    // Moved last, because everything above still reads the program. Moving a vector hands over its
    // buffer, so pointers into the factor catalogue remain valid.
    rt.program_ = std::move(program);
    return rt;
}

// Accepts 1 up to the tile capacity, in packed storage too, since the layout is switched to fit
// afterwards.
Status DirectRecurrenceRuntime::check_point_count(std::uint32_t n) const {
    if (n == 0) return fail(direct_runtime_error("point count must be positive"));
    if (n > tile_capacity_) {
        return fail(direct_runtime_error(fmt::format("point count {} exceeds point tile size {}", n, tile_capacity_)));
    }
    return {};
}

// Exchanges the active and the alternate buffers without copying. The fill record is dropped
// because it described the storage that has just become the alternate; a caller that carried
// momenta over sets it again.
void DirectRecurrenceRuntime::swap_point_storage() noexcept {
    std::swap(workspace_, alternate_workspace_);
    std::swap(momentum_, alternate_momentum_);
    fill_ = {};
    packed_active_ = !packed_active_;
}

// Point 0 of plane r lies at r times the pitch in either storage. From pitch 16 to pitch 1 this
// copies element 16 r to element r. It must run before the swap, while the source is still the
// active buffer.
void DirectRecurrenceRuntime::copy_point_zero_momenta() noexcept {
    const std::uint64_t rows = 4 * program_.momentum_forms.size();
    const std::uint64_t from = workspace_.pitch();
    const std::uint64_t to = alternate_workspace_.pitch();
    double* dst = alternate_momentum_.as_mut_ptr();
    const double* src = momentum_.as_ptr();
    // Without momentum storage on either side there is nothing to copy.
    if (dst == nullptr || src == nullptr) return;
    for (std::uint64_t r = 0; r < rows; ++r) dst[r * to] = src[r * from];
}

Status DirectRecurrenceRuntime::select_direct_point_layout(std::uint32_t n) {
    // A runtime created without the packed layout has only tile storage and serves single points
    // from it.
    if (!switchable_) return {};
    const bool want_packed = n == 1;
    if (want_packed == packed_active_) return {};
    if (!want_packed) {
        if (!has_alternate_) {
            const std::uint64_t forms = program_.momentum_forms.size();
            // Both buffers are built in locals first. If either allocation fails, the members have
            // not been touched and the runtime still has its packed storage.
            auto ws = CORVESTA_TRY(direct_arena::DirectArenaWorkspace::create(
                program_.current_components, program_.amplitude_components, tile_capacity_));
            auto mom = CORVESTA_TRY(direct_arena::allocate_direct_arena_storage(4 * forms * ws.pitch(), "momentum"));
            allocation_requests_ += ws.allocation_requests() + (mom.empty() ? 0 : 1);
            // The gathered fanout scatters follow the tiles, which now run
            // in this storage; one-point tiles take the per-bundle road.
            for (std::size_t g = 0; g < tiled_fanouts_.size(); ++g) {
                if (tiled_fanouts_[g].has_batches())
                    prepare_fanout(tiled_fanouts_[g], program_.groups[g], ws.pitch(), program_);
            }
            alternate_workspace_ = std::move(ws);
            alternate_momentum_ = std::move(mom);
            has_alternate_ = true;
        }
        // Only point 0 is carried over and the fill record is empty after the swap, so a tile of
        // several points needs a fresh momentum fill before it can run.
        copy_point_zero_momenta();
        swap_point_storage();
        return {};
    }
    // To the packed layout: a one-point fill stays valid with its kind and
    // key; an identity fill of the whole tile keeps its point zero.
    const DirectFillRecord before = fill_;
    copy_point_zero_momenta();
    swap_point_storage();
    if (before.points == 1) fill_ = before;
    else fill_.points = !before.replay && before.points == tile_capacity_ ? 1 : 0;
    return {};
}

Status DirectRecurrenceRuntime::fill_recurrence_parameter_planes(std::span<const std::complex<double>> values) {
    if (values.size() != program_.parameter_real.size()) {
        return fail(direct_runtime_error(fmt::format("parameter count {} differs from the plan's {}", values.size(),
                                                     program_.parameter_real.size())));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values are overwritten in place and the length stays the same, so parameter bounds
        // proved at creation continue to hold.
        program_.parameter_real[i] = values[i].real();
        program_.parameter_imag[i] = values[i].imag();
    }
    return {};
}

Status DirectRecurrenceRuntime::fill_identity_momenta(std::uint32_t n, std::span<const double> momenta) {
    // The empty permutation is what makes fill_forms read the legs in their own order, and the
    // missing key marks the record as an identity fill.
    return fill_momenta(n, momenta, {}, {}, std::nullopt, nullptr);
}

Status DirectRecurrenceRuntime::fill_identity_momenta_profiled(std::uint32_t n, std::span<const double> momenta) {
    return fill_momenta(n, momenta, {}, {}, std::nullopt, &profile_);
}

Status DirectRecurrenceRuntime::check_replay_selector(std::span<const std::uint32_t> permutation,
                                                      std::span<const std::int32_t> signs) const {
    // fill_forms looks up both the permutation and the signs by source slot without tests, so both
    // must have one entry for each external source. The loop below then makes sure that each leg
    // found there exists in the momentum buffer.
    if (permutation.size() != program_.external_source_count) {
        return fail_integrity("direct recurrence replay selector source permutation has an inconsistent length");
    }
    if (signs.size() != permutation.size()) {
        return fail_integrity("direct recurrence replay selector has inconsistent momentum-sign coverage");
    }
    for (const std::uint32_t leg : permutation) {
        if (leg >= program_.external_source_count) {
            return fail_integrity("direct recurrence replay selector names an absent external leg");
        }
    }
    return {};
}

Status DirectRecurrenceRuntime::fill_replay_momenta(std::uint32_t n, std::span<const double> momenta,
                                                    std::span<const std::uint32_t> permutation,
                                                    std::span<const std::int32_t> signs, DirectReplayKey key) {
    CORVESTA_TRY(check_replay_selector(permutation, signs));
    // The key is stored with the fill, and a later replay run must present the same key, so
    // amplitudes cannot be computed from another selector's momenta.
    return fill_momenta(n, momenta, permutation, signs, key, nullptr);
}

Status DirectRecurrenceRuntime::fill_replay_momenta_profiled(std::uint32_t n, std::span<const double> momenta,
                                                             std::span<const std::uint32_t> permutation,
                                                             std::span<const std::int32_t> signs, DirectReplayKey key) {
    CORVESTA_TRY(check_replay_selector(permutation, signs));
    return fill_momenta(n, momenta, permutation, signs, key, &profile_);
}

namespace {

// Where the momentum of external leg `leg`, component μ, point p of a tile
// of n points sits: component-major (the fills' own layout, (4·leg + μ)·n + p)
// or point-major (a batch's, (p·legs + leg)·4 + μ, so no transposed copy of
// it is made first).  Only the reading differs: every form gets the same
// terms in the same order.
template <bool PointMajor>
struct MomentumSource {
    // With 5 legs, leg 2 and component 1, the point-major start is offset 9 and the stride 20, so
    // point 3 sits at 69. In a component-major tile of 8 points the start is 72 and the stride 1.
    const double* data;
    std::uint64_t n, legs;
    [[nodiscard]] const double* at(std::uint64_t leg, std::uint64_t mu) const noexcept {
        return PointMajor ? data + 4 * leg + mu : data + (4 * leg + mu) * n;
    }
    [[nodiscard]] std::uint64_t stride() const noexcept { return PointMajor ? 4 * legs : 1; }
};

using Clock = std::chrono::steady_clock;

// The mask keeps the index within the four slots of the role arrays.
std::size_t role_of(const DirectTileRowGroup& g) noexcept { return static_cast<std::size_t>(g.role) & 3u; }

// The plain run's profile hooks: all empty, so its instantiation of the tile
// steps is the bare loop and never reads the clock.
struct Unprofiled {
    // run_interaction_stage branches on this constant at compile time, so the split timing it
    // needs for profiling is not even instantiated in a plain run.
    static constexpr bool kProfiled = false;
    struct Mark {};
    struct Schedule {};
    [[nodiscard]] static Mark now() noexcept { return {}; }
    [[nodiscard]] static Schedule schedule() noexcept { return {}; }
    static void add_time(std::size_t, Mark) noexcept {}
    static void count_kernel(std::uint64_t, std::uint64_t) noexcept {}
    static void count_role(std::size_t, std::uint64_t) noexcept {}
    static void count_group(const DirectTileRowGroup&, std::uint64_t) noexcept {}
    template <class Update>
    static void count(Update&&) noexcept {}
};

// The profiled run's hooks: each advances the runtime's accumulators.
struct Profiled {
    static constexpr bool kProfiled = true;
    using Mark = Clock::time_point;
    // Times a whole run into the schedule time, also when it fails.
    struct Schedule {
        // The start time is a member initialiser, so the clock is read when the object is built,
        // and the destructor adds the elapsed time on each way out of the run.
        DirectRuntimeProfile& profile;
        Mark started = Clock::now();
        ~Schedule() { profile.schedule.add(Clock::now() - started); }
    };
    DirectRuntimeProfile& profile;
    [[nodiscard]] static Mark now() noexcept { return Clock::now(); }
    [[nodiscard]] Schedule schedule() const noexcept { return Schedule{profile}; }
    void add_time(std::size_t role, Mark since) const noexcept {
        profile.role_durations.role[role].add(Clock::now() - since);
    }
    // One call adds its rows and its points separately; point_calls grows by n, not by rows times
    // n.
    void count_kernel(std::uint64_t rows, std::uint64_t points) const noexcept {
        add_saturating(profile.kernel_calls.calls, 1);
        add_saturating(profile.kernel_calls.rows, rows);
        add_saturating(profile.kernel_calls.point_calls, points);
    }
    void count_role(std::size_t role, std::uint64_t rows) const noexcept {
        add_saturating(profile.role_counters.calls[role], 1);
        add_saturating(profile.role_counters.rows[role], rows);
    }
    // One executor call of a group's rows over n points.
    void count_group(const DirectTileRowGroup& g, std::uint64_t n) const noexcept {
        count_kernel(g.row_count, n);
        count_role(role_of(g), g.row_count);
    }
    template <class Update>
    void count(Update&& update) const noexcept {
        update(profile);
    }
};

// Picks a run's instantiation once per call, never inside its steps.
template <class Run>
Status with_profiler(DirectRuntimeProfile* profile, Run&& run) {
    // The callable is instantiated for both hook types, and both instantiations must return the
    // same status type.
    return profile ? run(Profiled{*profile}) : run(Unprofiled{});
}

}  // namespace

// Common path of the identity, replay and batch fills. The size test comes before the layout
// switch, so a buffer of the wrong length leaves both the storage and the fill record as they
// were.
Status DirectRecurrenceRuntime::fill_momenta(std::uint32_t n, std::span<const double> momenta,
                                             std::span<const std::uint32_t> permutation,
                                             std::span<const std::int32_t> signs, std::optional<DirectReplayKey> key,
                                             DirectRuntimeProfile* profile, bool point_major) {
    CORVESTA_TRY(check_point_count(n));
    const std::uint64_t expected = static_cast<std::uint64_t>(n) * program_.external_source_count * 4;
    if (momenta.size() != expected) {
        return fail(direct_runtime_error(
            fmt::format("point-major external momentum length is {}, expected {}", momenta.size(), expected)));
    }
    // The layout is settled before anything is written, because fill_forms takes both the
    // destination buffer and the pitch from the active storage.
    CORVESTA_TRY(select_direct_point_layout(n));
    const auto started = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (point_major) {
        fill_forms(MomentumSource<true>{momenta.data(), n, program_.external_source_count}, n, permutation, signs);
    } else {
        fill_forms(MomentumSource<false>{momenta.data(), n, program_.external_source_count}, n, permutation, signs);
    }
    // Written after the fill, since fill_forms still needs the previous point count to zero the
    // points left over from a larger tile.
    fill_ = {n, key.has_value(), key.value_or(DirectReplayKey{})};
    if (profile) {
        const std::uint64_t forms = program_.momentum_forms.size();
        add_saturating(profile->momentum_fill_calls, 1);
        add_saturating(profile->momentum_forms_filled, forms);
        add_saturating(profile->momentum_terms_filled, program_.momentum_terms.size());
        add_saturating(profile->momentum_values_filled,
                       checked_mul(4 * forms, static_cast<std::uint64_t>(n)).value_or(kU64Max));
        profile->momentum_fill.add(std::chrono::steady_clock::now() - started);
    }
    return {};
}

// Writes the four component rows of each form in the order set by plan_form_fills. That order is
// essential: a form that extends or copies another reads the other's row, which must already hold
// this tile's values.
template <class Source>
void DirectRecurrenceRuntime::fill_forms(const Source& source, std::uint32_t n,
                                         std::span<const std::uint32_t> permutation,
                                         std::span<const std::int32_t> signs) noexcept {
    const bool replay = !permutation.empty();
    const std::uint64_t pitch = workspace_.pitch();
    const std::uint64_t stride = source.stride();
    double* plane = momentum_.as_mut_ptr();
    for (const DirectFormFill& fill : form_fills_) {
        for (std::uint64_t mu = 0; mu < 4; ++mu) {
            // Rows never overlap each other nor the caller's momenta: the
            // restrict keeps the loads out of the stores' way.
            double* __restrict row = plane + (4 * fill.form + mu) * pitch;
            const double* __restrict from = fill.from == kFormFromZero ? nullptr : plane + (4 * fill.from + mu) * pitch;
            std::uint32_t t = fill.first_term;
            // A fill without terms is either an exact copy of an earlier form or an empty form,
            // which becomes zero.
            if (t == fill.end_term) {
                if (from == nullptr) {
                    for (std::uint32_t p = 0; p < n; ++p) row[p] = 0.0;
                } else {
                    for (std::uint32_t p = 0; p < n; ++p) row[p] = from[p];
                }
            }
            for (; t < fill.end_term; ++t) {
                const auto& term = program_.momentum_terms[t];
                // In a replay, slot s reads leg permutation[s] and its coefficient is multiplied
                // by signs[s]. A term on slot 1 with coefficient -1, permutation[1] = 2 and
                // signs[1] = -1 adds leg 2 with factor +1.
                const std::uint64_t leg = replay ? permutation[term.source_slot] : term.source_slot;
                const double c =
                    replay ? static_cast<double>(term.coefficient) * static_cast<double>(signs[term.source_slot])
                           : static_cast<double>(term.coefficient);
                const double* __restrict src = source.at(leg, mu);
                // The row's first term adds to zero, or to the form it
                // extends; later terms add to the row.
                if (t != fill.first_term) {
#pragma GCC unroll 4
                    for (std::uint32_t p = 0; p < n; ++p) {
                        const double product = src[p * stride] * c;
                        row[p] = row[p] + product;
                    }
                } else if (from == nullptr) {
#pragma GCC unroll 4
                    for (std::uint32_t p = 0; p < n; ++p) {
                        const double product = src[p * stride] * c;
                        // Adding to 0.0 has an effect: under the default rounding it turns a
                        // product of -0.0 into +0.0, the same result as adding to a cleared row.
                        row[p] = 0.0 + product;
                    }
                } else {
#pragma GCC unroll 4
                    for (std::uint32_t p = 0; p < n; ++p) {
                        const double product = src[p * stride] * c;
                        row[p] = from[p] + product;
                    }
                }
            }
            // No momentum of an earlier, larger tile stays behind the active points.
            for (std::uint32_t p = n; p < fill_.points; ++p) row[p] = 0.0;
        }
    }
}

// Saves work by building a form on an earlier one. For the term lists a, ab, abc, ab the order is
// forms 0, 1, 3, 2: form 0 starts from zero, form 1 adds b to form 0, form 3 copies form 1, and
// form 2 adds c to form 1.
std::vector<DirectFormFill> plan_form_fills(std::span<const DirectTileMomentumTerm> terms,
                                            std::span<const DirectTileMomentumForm> forms) {
    // Term lists as bytes, the key of the forms already planned.
    const auto key = [&](std::uint32_t start, std::uint32_t count) {
        // The string starts out zeroed and the two fields are copied one by one, so padding bytes
        // of the struct cannot make equal terms compare as different.
        std::string out(static_cast<std::size_t>(count) * sizeof(DirectTileMomentumTerm), '\0');
        for (std::uint32_t i = 0; i < count; ++i) {
            const DirectTileMomentumTerm& t = terms[start + i];
            std::memcpy(out.data() + i * sizeof t, &t.source_slot, sizeof t.source_slot);
            std::memcpy(out.data() + i * sizeof t + sizeof t.source_slot, &t.coefficient, sizeof t.coefficient);
        }
        return out;
    };
    std::vector<std::uint32_t> order(forms.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
    // Shorter forms come first, so a form's prefix, if it exists in the list, has been planned
    // before the form itself. The stable sort keeps the original order among forms of equal
    // length.
    std::ranges::stable_sort(order, {}, [&](std::uint32_t k) { return forms[k].term_count; });
    std::unordered_map<std::string, std::uint32_t> planned;
    std::vector<DirectFormFill> out;
    out.reserve(forms.size());
    for (const std::uint32_t k : order) {
        const DirectTileMomentumForm& f = forms[k];
        const std::uint32_t end = f.term_start + f.term_count;
        DirectFormFill fill{k, kFormFromZero, f.term_start, end};
        std::string whole = key(f.term_start, f.term_count);
        if (const auto same = planned.find(whole); same != planned.end()) {
            // The first and the end term are equal, which fill_forms reads as a copy with nothing
            // to add.
            fill = {k, same->second, end, end};
        } else if (f.term_count >= 2) {
            // Only the prefix without the last term is looked up, so an extension adds exactly one
            // term. Forms of a single term start from zero, as their prefix would be empty.
            if (const auto prefix = planned.find(whole.substr(0, whole.size() - sizeof(DirectTileMomentumTerm)));
                prefix != planned.end())
                fill = {k, prefix->second, end - 1, end};
        }
        // emplace leaves an existing key alone, so several equal forms all copy the first one
        // planned.
        planned.emplace(std::move(whole), k);
        out.push_back(fill);
    }
    return out;
}

// Collects raw pointers into the active storage and the catalogues. A view goes stale when the
// point storage is swapped, so run_groups binds a new one for each tile after the layout has been
// chosen.
intr::DirectArenaView DirectRecurrenceRuntime::bound_view() {
    intr::DirectArenaView v;
    v.current_real = workspace_.current_real().as_mut_ptr();
    v.current_imag = workspace_.current_imaginary().as_mut_ptr();
    v.current_len = workspace_.current_real().len();
    v.amplitude_real = workspace_.amplitude_real().as_mut_ptr();
    v.amplitude_imag = workspace_.amplitude_imaginary().as_mut_ptr();
    v.amplitude_len = workspace_.amplitude_real().len();
    v.pitch = workspace_.pitch();
    v.momentum = momentum_.as_ptr();
    v.momentum_len = momentum_.len();
    v.momentum_count = static_cast<std::uint32_t>(program_.momentum_forms.size());
    v.momentum_components = 4;
    v.momentum_pitch = workspace_.pitch();
    v.parameter_real = program_.parameter_real.data();
    v.parameter_imag = program_.parameter_imag.data();
    v.parameter_count = static_cast<std::uint32_t>(program_.parameter_real.size());
    v.factor_real = program_.factor_real.data();
    v.factor_imag = program_.factor_imag.data();
    v.factor_count = static_cast<std::uint32_t>(program_.factor_real.size());
    return v;
}

Status DirectRecurrenceRuntime::execute_tile(std::uint32_t n) {
    // The final argument declares that positions in this walk are the program's own group indices,
    // which is what permits the interaction stages and blocked spans.
    return run_groups(
        n, program_.groups.size(),
        [&](std::size_t i) { return std::tuple{&program_.groups[i], &fanouts_[i], tiled_fanout(i)}; },
        program_.amplitude_clear, {}, Unprofiled{}, true);
}

Status DirectRecurrenceRuntime::execute_tile_profiled(std::uint32_t n) {
    return run_groups(
        n, program_.groups.size(),
        [&](std::size_t i) { return std::tuple{&program_.groups[i], &fanouts_[i], tiled_fanout(i)}; },
        program_.amplitude_clear, {}, Profiled{profile_}, true);
}

// The two kinds of range are written differently: amplitude clears are start and end, stage clears
// start and width. Stages must strictly increase because run_groups finds them by binary search,
// and a repeated stage would have its second entry ignored.
Status DirectRecurrenceRuntime::check_ranges(std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                             std::span<const DirectStageClear> stage_clear) const {
    for (const auto& [start, end] : clear) {
        if (start > end || end > program_.amplitude_components) {
            return fail_integrity("direct recurrence amplitude clear range is out of bounds");
        }
    }
    for (std::size_t k = 0; k < stage_clear.size(); ++k) {
        if (k > 0 && stage_clear[k].stage <= stage_clear[k - 1].stage) {
            return fail_integrity("direct recurrence stage clears are not sorted by stage");
        }
        for (const auto& [start, count] : stage_clear[k].ranges) {
            if (!within(start, count, program_.current_components)) {
                return fail_integrity("direct recurrence stage clear range is out of bounds");
            }
        }
    }
    return {};
}

Status DirectRecurrenceRuntime::check_replay_fill(std::uint32_t n, const std::optional<DirectReplayKey>& replay) {
    if (!replay) return {};
    CORVESTA_TRY(check_point_count(n));
    // The layout is chosen before the record is compared, because a switch changes the record: a
    // fill made for one point survives the move to packed storage, others may not.
    CORVESTA_TRY(select_direct_point_layout(n));
    if (fill_.points != n || !fill_.replay || fill_.key != *replay)
        return fail(
            direct_runtime_error("replay tile momentum forms were not filled for this selector and point count"));
    return {};
}

Status DirectRecurrenceRuntime::run_selected(std::uint32_t n, std::span<const std::uint32_t> groups,
                                             std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                             std::span<const DirectStageClear> stage_clear,
                                             const std::optional<DirectReplayKey>& replay,
                                             DirectRuntimeProfile* profile) {
    // All checks of the replay key, the group indices and the clear ranges come before the first
    // write to the arena, so a refused selection leaves the amplitudes as they were.
    CORVESTA_TRY(check_replay_fill(n, replay));
    for (const std::uint32_t g : groups) {
        if (g >= program_.groups.size()) {
            return fail_integrity("direct recurrence selected row group is out of bounds");
        }
    }
    CORVESTA_TRY(check_ranges(clear, stage_clear));
    return with_profiler(profile, [&](const auto& profiler) {
        return run_groups(
            n, groups.size(),
            [&](std::size_t i) {
                // Positions in the selection are mapped to program groups here, and each group
                // brings its own fused and tiled fanouts along.
                return std::tuple{&program_.groups[groups[i]], &fanouts_[groups[i]], tiled_fanout(groups[i])};
            },
            clear, stage_clear, profiler);
    });
}

Status DirectRecurrenceRuntime::execute_selected_tile(std::uint32_t n, std::span<const std::uint32_t> groups,
                                                      std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                                      std::span<const DirectStageClear> stage_clear,
                                                      std::optional<DirectReplayKey> replay) {
    return run_selected(n, groups, clear, stage_clear, replay, nullptr);
}

Status DirectRecurrenceRuntime::execute_selected_tile_profiled(
    std::uint32_t n, std::span<const std::uint32_t> groups,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> clear, std::span<const DirectStageClear> stage_clear,
    std::optional<DirectReplayKey> replay) {
    return run_selected(n, groups, clear, stage_clear, replay, &profile_);
}

// Checks rows supplied from outside against the grown arena of this runtime. run_external does not
// repeat the proof, so it has to be made before such groups are run.
Status DirectRecurrenceRuntime::prove_external_groups(std::span<const DirectTileRowGroup> groups) const {
    for (std::size_t g = 0; g < groups.size(); ++g) {
        CORVESTA_TRY(prove_row_group(groups[g], g, program_.current_components, program_.amplitude_components,
                                     program_.momentum_forms.size(), program_.factor_real.size()));
    }
    return {};
}

Status DirectRecurrenceRuntime::run_external(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                             std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                             std::span<const DirectStageClear> stage_clear,
                                             const std::optional<DirectReplayKey>& replay,
                                             DirectRuntimeProfile* profile) {
    CORVESTA_TRY(check_replay_fill(n, replay));
    CORVESTA_TRY(check_ranges(clear, stage_clear));
    // Typed null pointers give the tuple the same types as the program's own groups. With both
    // fanouts absent, each group goes to its executor, or to the reuse routine for that layout.
    const direct_backend::FusedFanoutProgram* none = nullptr;
    const direct_backend::TiledFanoutProgram* plain = nullptr;
    return with_profiler(profile, [&](const auto& profiler) {
        return run_groups(
            n, groups.size(), [&](std::size_t i) { return std::tuple{&groups[i], none, plain}; }, clear, stage_clear,
            profiler);
    });
}

Status DirectRecurrenceRuntime::run_split(std::uint32_t n, std::span<const DirectTileRowGroup> split,
                                          std::span<const std::uint32_t> ids,
                                          std::span<const DirectStageClear> stage_clear,
                                          DirectRuntimeProfile* profile) {
    // The ids select from the given split table, not from the program's groups, so they are
    // compared with its size. The amplitudes cleared are nevertheless the program's own ranges.
    for (const std::uint32_t g : ids)
        if (g >= split.size()) return fail_integrity("direct recurrence selected row group is out of bounds");
    CORVESTA_TRY(check_ranges(program_.amplitude_clear, stage_clear));
    const direct_backend::FusedFanoutProgram* none = nullptr;
    const direct_backend::TiledFanoutProgram* plain = nullptr;
    return with_profiler(profile, [&](const auto& profiler) {
        return run_groups(
            n, ids.size(), [&](std::size_t i) { return std::tuple{&split[ids[i]], none, plain}; },
            program_.amplitude_clear, stage_clear, profiler);
    });
}

Status DirectRecurrenceRuntime::execute_external_tile(std::uint32_t n, std::span<const DirectTileRowGroup> groups,
                                                      std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                                      std::span<const DirectStageClear> stage_clear,
                                                      std::optional<DirectReplayKey> replay) {
    return run_external(n, groups, clear, stage_clear, replay, nullptr);
}

Status DirectRecurrenceRuntime::execute_external_tile_profiled(
    std::uint32_t n, std::span<const DirectTileRowGroup> groups,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> clear, std::span<const DirectStageClear> stage_clear,
    std::optional<DirectReplayKey> replay) {
    return run_external(n, groups, clear, stage_clear, replay, &profile_);
}

// The common loop over one tile. The group callable maps a position to a row group with its
// optional fanouts, so program, selected and external groups share it. Layout, fill record, active
// points and amplitude clears are settled in that order before the first group runs. Groups then
// run strictly in sequence, since later rows read currents that earlier ones wrote, and the first
// failure ends the tile with its partial results left in the arena.
template <class Group, class Profiler>
Status DirectRecurrenceRuntime::run_groups(std::uint32_t n, std::size_t count, Group group,
                                           std::span<const std::pair<std::uint32_t, std::uint32_t>> clear,
                                           std::span<const DirectStageClear> stage_clear, const Profiler& profiler,
                                           bool whole_program) {
    CORVESTA_TRY(check_point_count(n));
    CORVESTA_TRY(select_direct_point_layout(n));
    if (fill_.points != n) return fail(direct_runtime_error("momentum forms were not filled for this point count"));
    CORVESTA_TRY(workspace_.set_active_points(n));
    auto split = workspace_.split_complex_planes();
    for (const auto& [start, end] : clear) {
        // The ranges hold an end while the clear takes a width. Ranges were proved to have start
        // <= end, so the difference cannot wrap, and only the n active points of each plane are
        // zeroed.
        CORVESTA_TRY(direct_arena::clear_split_plane_range(split.amplitude_real, split.amplitude_imaginary,
                                                           program_.amplitude_components, workspace_.pitch(), n, start,
                                                           end - start, "amplitude arena"));
    }
    // Bound after the layout selection, which may have exchanged the buffers the view points into.
    const intr::DirectArenaView view = bound_view();
    [[maybe_unused]] const auto scheduled = profiler.schedule();
    clear_direct_executor_error();
    std::optional<std::uint16_t> cleared_stage;
    for (std::size_t gi = 0; gi < count; ++gi) {
        // A one-point tile of the whole program runs each interaction stage
        // at its first member group and skips the groups it covers.
        const auto& entries = program_.interactions.entries;
        // Entries are indexed by program position, so this is limited to walks over the whole
        // program. A stage runs at its first member, and the covered members and closure are
        // skipped when the loop reaches them.
        if (whole_program && n == 1 && gi < entries.size()) {
            if (entries[gi].tag == direct_backend::kInteractionCovered) continue;
            if (entries[gi].tag == direct_backend::kInteractionRunStage) {
                CORVESTA_TRY(run_interaction_stage(entries[gi].stage, view, profiler));
                continue;
            }
        }
        // A span bypasses the stage clearing further down, so it is used only when no stage clears
        // were requested.
        if (whole_program && n > 1 && stage_clear.empty() && gi < blocked_span_at_.size() &&
            blocked_span_at_[gi] != kNoBlockedSpan) {
            const auto& span = blocked_spans_[blocked_span_at_[gi]];
            CORVESTA_TRY(run_blocked_span(span, view, n, profiler));
            // The loop's own increment supplies the last step, hence one less than the span's
            // group count.
            gi += span.group_count - 1;
            continue;
        }
        const auto [gp, fanout, tiled] = group(gi);
        const auto& g = *gp;
        // Each stage's currents that only receive additions are zeroed once,
        // before the stage's first contribution group.
        if (g.role == DirectExecutorRole::Contribution && !stage_clear.empty() && cleared_stage != g.stage) {
            // Remembered even when the stage has no clear entry, so the search is made once for
            // each stage. Contribution groups of one stage must stand together: if a stage came
            // back after another, its currents would be zeroed again and the earlier sums lost.
            cleared_stage = g.stage;
            const auto it = std::lower_bound(stage_clear.begin(), stage_clear.end(), g.stage,
                                             [](const DirectStageClear& c, std::uint16_t s) { return c.stage < s; });
            if (it != stage_clear.end() && it->stage == g.stage) {
                for (const auto& [start, width] : it->ranges) {
                    CORVESTA_TRY(direct_arena::clear_split_plane_range(
                        split.current_real, split.current_imaginary, program_.current_components, workspace_.pitch(), n,
                        start, width, "selected recurrence current arena"));
                }
            }
        }
        const auto role = role_of(g);
        // Certified reuse counts as a call only once it succeeded.
        if (g.layout == DirectRowLayout::CertifiedReuse) {
            const auto before = profiler.now();
            CORVESTA_TRY(execute_certified_reuse_group(g.rows.data(), g.row_count, view, n));
            profiler.add_time(role, before);
            profiler.count_group(g, n);
            continue;
        }
        // Executor calls and fanouts count as calls before they run; a fused
        // fanout counts its role's call once it succeeded.
        const bool fused = n == 1 && fanout != nullptr && !fanout->runs.empty();
        // Before this point the group is known not to be certified reuse. Counting ahead of the
        // call means a failing executor still shows up in the kernel and role counters.
        profiler.count_kernel(g.row_count, n);
        if (!fused) profiler.count_role(role, g.row_count);
        const auto before = profiler.now();
        if (fused) {
            intr::IntrinsicScale scale;
            // The context holds the scale as raw bytes and is copied into a local. For groups with
            // a fused program, create has tested that the context is not null.
            std::memcpy(&scale, g.context, sizeof scale);
            // Two kinds are named and the remaining case goes to the wedge kernel, so a further
            // vertex kind needs its own branch here.
            const Status done = g.fused_kind == FusedVertex::ThreeVector
                                    ? direct_backend::fused_three_vector_fanout(scale, view, *fanout)
                                : g.fused_kind == FusedVertex::TensorVector
                                    ? direct_backend::fused_tensor_vector_fanout(scale, view, *fanout)
                                    : direct_backend::fused_vector_wedge_fanout(scale, view, *fanout);
            if (!done) return fail(done.error());
            profiler.add_time(role, before);
            profiler.count_role(role, g.row_count);
            profiler.count([&](DirectRuntimeProfile& p) {
                add_saturating(p.role_counters.fused_fanout_groups, 1);
                // One point: every row scatters its destination's real and
                // imaginary component values.
                add_saturating(p.role_counters.scatter_bytes,
                               static_cast<std::uint64_t>(g.row_count) * g.destination_width * 2 * sizeof(double));
            });
            continue;
        }
        if (tiled != nullptr) {
            const Status done = run_tiled_fanout(g, *tiled, view, n);
            // The time is added before the status is examined, so a failed fanout is included in
            // its role's duration; the plain executor call below follows the same order.
            profiler.add_time(role, before);
            CORVESTA_TRY(done);
            continue;
        }
        const std::uint32_t status = g.entry(g.context, g.rows.data(), g.row_count, n, view);
        profiler.add_time(role, before);
        CORVESTA_TRY(check_direct_executor_status(g.role, g.executor_id, static_cast<std::int32_t>(status)));
    }
    // Reached only when every group succeeded, so the counter holds completed tiles.
    profiler.count([](DirectRuntimeProfile& p) { add_saturating(p.tiles_executed, 1); });
    return {};
}

// Runs the parts in list order: the share of each group in block 0, then those of block 1, and so
// on. The parts were proved when the plan was made and cover the same rows as the span's groups,
// so the original groups are not run again.
template <class Profiler>
Status DirectRecurrenceRuntime::run_blocked_span(const DirectBlockedSpan& span, const intr::DirectArenaView& view,
                                                 std::uint32_t n, const Profiler& profiler) {
    // Counted as the span's own groups would be: one call of each group
    // with all its rows, before the blocks run, and each part's time to its
    // group's role.
    for (std::uint32_t k = 0; k < span.group_count; ++k) profiler.count_group(program_.groups[span.first_group + k], n);
    Status done{};
    for (const std::uint32_t part : span.parts) {
        const auto& g = block_groups_[part];
        const auto& fanout = block_fanouts_[part];
        const auto before = profiler.now();
        if (fanout.has_batches()) {
            done = run_tiled_fanout(g, fanout, view, n);
        } else {
            const std::uint32_t status = g.entry(g.context, g.rows.data(), g.row_count, n, view);
            done = check_direct_executor_status(g.role, g.executor_id, static_cast<std::int32_t>(status));
        }
        profiler.add_time(role_of(g), before);
        // Stops at the first failing part, after its time has been recorded, and returns that
        // part's error.
        if (!done) break;
    }
    return done;
}

// Executes the members of one stage, and its closure if it has one, as a single fused step. The
// plain version hands the whole stage to one call; the profiled version runs the interaction and
// the terminal closure separately so that each can be timed.
template <class Profiler>
Status DirectRecurrenceRuntime::run_interaction_stage(std::uint32_t index, const intr::DirectArenaView& view,
                                                      const Profiler& profiler) {
    const auto& stages = program_.interactions.stages;
    if constexpr (!Profiler::kProfiled) {
        return direct_backend::run_direct_interaction_stage(stages, index, view);
    } else {
        if (index >= stages.size()) return fail_integrity("direct interaction stage index is out of bounds");
        const auto& s = stages[index];
        const auto started = Clock::now();
        Status done = direct_backend::run_direct_interaction(s.bundle(), view, s.program);
        Clock::duration terminal{};
        // The closure is skipped when the interaction failed, because it reads the currents that
        // the interaction writes.
        if (done && !s.program.terminal_rows.empty()) {
            const auto closing = Clock::now();
            done = direct_backend::run_terminal_interaction(view, s.program);
            terminal = std::max(Clock::now() - closing, Clock::duration{});
        }
        const auto total = Clock::now() - started;
        // The terminal closure's time is the closure role's; the rest of the
        // stage is the contributions'.
        DirectRuntimeProfile& profile = profiler.profile;
        profile.role_durations.role[3].add(terminal);
        // The closure's share is taken out of the total so that it is not counted under both
        // roles. A total of 10 us with 3 us of closure gives 7 us to the contributions; clamping
        // keeps the difference from going negative.
        profile.role_durations.role[1].add(total > terminal ? total - terminal : Clock::duration{});
        // Durations are already stored at this point, while the call and row counters below
        // advance only for a stage that succeeded.
        CORVESTA_TRY(done);
        add_saturating(profile.role_counters.interaction_stages, 1);
        // Each member group counts as one call of its role, as if the groups had run singly, so
        // the profiles of both roads can be compared.
        add_saturating(profile.role_counters.calls[1], s.members.size());
        add_saturating(profile.role_counters.rows[1], s.row_total);
        // A stage runs one point.
        for (const std::uint32_t g : s.members) profiler.count_kernel(program_.groups[g].row_count, 1);
        // The closure is counted only if the stage ran terminal rows and names the group they came
        // from.
        if (!s.program.terminal_rows.empty() && s.closure_group) {
            profiler.count_role(3, s.closure_rows);
            profiler.count_kernel(program_.groups[*s.closure_group].row_count, 1);
        }
        return {};
    }
}

// Multiplies the listed amplitudes in place by the complex factor fr + i fi. A destination that
// appears twice is multiplied twice.
Status DirectRecurrenceRuntime::scale(std::span<const std::uint32_t> destinations, std::uint32_t n, double fr,
                                      double fi) {
    if (n > workspace_.active_points())
        return fail(direct_runtime_error("replay mapping covers more points than the tile"));
    const std::uint64_t pitch = workspace_.pitch();
    double* ar = workspace_.amplitude_real().as_mut_ptr();
    double* ai = workspace_.amplitude_imaginary().as_mut_ptr();
    // All destinations are checked before the first is changed, so an invalid list leaves the
    // amplitudes untouched.
    for (const std::uint32_t t : destinations) {
        if (t >= program_.amplitude_components) {
            return fail_integrity("direct recurrence replay destination is out of bounds");
        }
    }
    // The real and imaginary planes are separate storage, so each
    // destination's point loop runs over two unaliased rows.
    for (const std::uint32_t t : destinations) {
        double* __restrict re = ar + t * pitch;
        double* __restrict im = ai + t * pitch;
        for (std::uint32_t p = 0; p < n; ++p) {
            // Both parts are read before either is written, because the new real and imaginary
            // values each need both old ones. The factor 0 + 1i turns 2 + 3i into -3 + 2i.
            const double a = re[p];
            const double b = im[p];
            re[p] = fr * a - fi * b;
            im[p] = b * fr + a * fi;
        }
    }
    return {};
}

Status DirectRecurrenceRuntime::scale_amplitudes(std::span<const std::uint32_t> destinations, std::uint32_t n,
                                                 double fr, double fi) {
    return scale(destinations, n, fr, fi);
}

Status DirectRecurrenceRuntime::scale_amplitudes_profiled(std::span<const std::uint32_t> destinations, std::uint32_t n,
                                                          double fr, double fi) {
    const auto started = std::chrono::steady_clock::now();
    const Status done = scale(destinations, n, fr, fi);
    // The elapsed time is recorded for failed calls as well, while the call and value counters
    // below move only on success.
    profile_.replay_mapping.add(std::chrono::steady_clock::now() - started);
    if (!done) return done;
    add_saturating(profile_.replay_mapping_calls, 1);
    add_saturating(
        profile_.replay_values_mapped,
        checked_mul(static_cast<std::uint64_t>(destinations.size()), static_cast<std::uint64_t>(n)).value_or(kU64Max));
    return {};
}

// Tests no bounds: the component must lie below the amplitude count, and the point among those of
// the last tile, or the value read is not one of its results.
std::complex<double> DirectRecurrenceRuntime::amplitude(std::uint32_t component, std::uint32_t point) const noexcept {
    const std::uint64_t i = static_cast<std::uint64_t>(component) * workspace_.pitch() + point;
    return {workspace_.amplitude_real().as_ptr()[i], workspace_.amplitude_imaginary().as_ptr()[i]};
}

Result<DirectAmplitudePlanes> DirectRecurrenceRuntime::evaluate_tile(std::span<const double> momenta, std::uint32_t n,
                                                                     bool profiled) {
    // Takes the momenta point by point, as a batch stores them, so no transposed copy is needed
    // before the fill. An error in the fill stops the call before any group runs.
    CORVESTA_TRY(fill_momenta(n, momenta, {}, {}, std::nullopt, profiled ? &profile_ : nullptr, true));
    CORVESTA_TRY(profiled ? execute_tile_profiled(n) : execute_tile(n));
    // The planes are slices of the workspace, so they must be read before the next tile overwrites
    // them. Neighbouring components are a pitch apart, which can exceed the n valid points.
    return DirectAmplitudePlanes{workspace_.amplitude_real().as_slice(), workspace_.amplitude_imaginary().as_slice(),
                                 workspace_.pitch(), program_.amplitude_components, n};
}

Result<std::vector<std::complex<double>>> DirectRecurrenceRuntime::evaluate(std::span<const double> momenta,
                                                                            std::uint64_t points, bool profiled) {
    const std::uint64_t legs = program_.external_source_count;
    // Dividing the buffer length bounds points first, so the product in the last comparison cannot
    // overflow. Zero legs are refused before the division; zero points with an empty buffer are
    // accepted and give an empty result.
    if (legs == 0 || points > momenta.size() / (4 * legs) || momenta.size() != points * legs * 4) {
        return fail(direct_runtime_error("point-major external momentum batch has the wrong length"));
    }
    const std::uint64_t amps = program_.amplitude_components;
    std::vector<std::complex<double>> out(points * amps);
    for (std::uint64_t first = 0; first < points; first += tile_capacity_) {
        // The last tile takes what is left: 150 points with a capacity of 64 run as 64, 64 and 22.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile_capacity_, points - first));
        const DirectAmplitudePlanes planes = CORVESTA_TRY(
            evaluate_tile(momenta.subspan(first * legs * 4, static_cast<std::size_t>(n) * legs * 4), n, profiled));
        // Component by component, in the planes' own order: walking point by
        // point instead reads one cache line per component for every point,
        // and a large amplitude arena then comes from memory once per point.
        for (std::uint64_t c = 0; c < amps; ++c) {
            const double* re = planes.real.data() + c * planes.pitch;
            const double* im = planes.imaginary.data() + c * planes.pitch;
            // The output is ordered by point, then by component. For the tile that starts at point
            // 64, with 3 amplitudes, its point 2 and component 1 go to (64 + 2) * 3 + 1 = 199.
            for (std::uint32_t p = 0; p < n; ++p) out[(first + p) * amps + c] = {re[p], im[p]};
        }
    }
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime
