/*
 * Evaluates neighbouring contribution rows that share their vertex inputs once and spreads the
 * result to all their destinations. The build splits each callable group into steps: lone rows
 * become direct steps, longer runs are gathered into batches whose representative rows write to
 * scratch components just behind the plan's own currents. Execution picks the steps covering the
 * requested rows and, per batch, calls the kernel on the representatives and then scatters each
 * run with its factors; a single point with a fused vertex takes a fused kernel instead. Programs
 * hold indices into the plan's rows, so a program serves only the plan it was built from.
 */
#include "core/recurrence/direct_runtime/contribution_fanout.hpp"

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace db = direct_backend;
namespace intr = direct_arena::intrinsics;

// Row flag bits: a row with the first never joins a run, and a row with the second stores over its
// destination in the scatter where other rows add to it.
constexpr std::uint32_t kCertifiedReuse = 2;
constexpr std::uint32_t kInitializes = 1;

// The run key: neither row a certified reuse, the same vertex inputs and
// selector domain, and in shared-factor mode the same exact factor.
bool same_run(const DirectContributionRow& a, const DirectContributionRow& b, bool shared_factor) noexcept {
    // With a shared factor the kernel applies the representative's factor once for the whole run,
    // so rows of different factors cannot share it. Otherwise the scatter applies each factor and
    // the rows may differ in it. Destination and flags are left out of the key because the scatter
    // takes them from each row.
    return (a.flags & kCertifiedReuse) == 0 && (b.flags & kCertifiedReuse) == 0 && a.parent0 == b.parent0 &&
           a.parent1 == b.parent1 && a.momentum0 == b.momentum0 && a.momentum1 == b.momentum1 &&
           a.selector_domain == b.selector_domain && (!shared_factor || a.exact_factor == b.exact_factor);
}

// A capability the fused path can run: a fused vertex and its scale.
std::optional<intr::FusedVertex> fused_vertex(const std::optional<ContributionIntrinsicCapability>& cap) noexcept {
    // The null test on the context matters to execute_fanout_group, which dereferences the context
    // as soon as a vertex comes back from here.
    if (!cap || cap->kind == kNoFusedCapability || cap->context == nullptr) return std::nullopt;
    return intr::fused_vertex_of(cap->vertex_kind);
}

using Destinations = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;

// Vets a group before any step is made from it. Each destination must be exactly the component
// base of a propagated current in the group's stage, with the width the executor declares; an
// address inside a current is not found. The caller has already checked that the row range lies in
// the contributions.
Status check_group_rows(const DirectRecurrencePlanParts& p, const DirectRowGroup& g, std::uint32_t width,
                        const std::optional<ContributionIntrinsicCapability>& cap, const Destinations& destinations) {
    const auto within = [&](std::uint32_t parent, std::uint32_t span) {
        // The absent marker is refused by name, so a parent that is missing fails even where its
        // declared span is zero.
        if (parent == kDirectAbsent) return false;
        const auto end = checked_add(parent, span);
        return end && *end <= p.current_arena_components;
    };
    const bool present = cap && cap->kind != kNoFusedCapability;
    for (std::uint64_t r = g.row_start; r < g.row_start + g.row_count; ++r) {
        const DirectContributionRow& row = p.contributions[r];
        const auto it = destinations.find({g.stage, row.destination});
        if (it == destinations.end()) return fail_integrity("direct fanout contribution destination current is absent");
        if (it->second != width) {
            return fail_integrity(
                fmt::format("direct contribution executor {} declares {} destination components, expected {}",
                            g.executor, width, it->second));
        }
        // Without a usable capability the fused kernel is not chosen for this group, so only the
        // destination checks apply.
        if (!present) continue;
        if (!within(row.parent0, cap->parent_component_counts[0]) ||
            !within(row.parent1, cap->parent_component_counts[1]))
            return fail_integrity("direct fused fanout parent component span is incompatible with its intrinsic");
        // Momentum indices are checked for kind 1 alone; a capability of another kind passes
        // whatever they hold.
        if (cap->kind == 1 && (row.momentum0 >= p.momentum_forms.size() || row.momentum1 >= p.momentum_forms.size()))
            return fail_integrity("direct fused fanout momentum forms are incompatible with its intrinsic");
    }
    return {};
}

// One group's steps, segment by segment of one selector domain: a batch
// never holds runs of two domains and a direct step never crosses one, so
// a domain's rows are a whole run of steps.
Status append_group_steps(std::span<const DirectContributionRow> rows, const DirectRowGroup& g, std::uint32_t width,
                          bool shared_factor, ContributionFanoutProgram& program) {
    PendingFanoutRuns pending;
    pending.reserve(kFanoutBatchRunLimit);
    const std::uint64_t n = g.row_count;
    // Each pass takes one maximal stretch of equal selector domain: rows with domains 0, 0, 0, 1,
    // 1 give the segments 0 to 3 and 3 to 5.
    for (std::uint64_t segment = 0; segment < n;) {
        std::uint64_t segment_end = segment + 1;
        while (segment_end < n &&
               rows[g.row_start + segment_end].selector_domain == rows[g.row_start + segment].selector_domain)
            ++segment_end;
        // The number of steps before this segment. A direct step may be extended only if it lies
        // beyond this mark, which keeps it from growing across a domain or out of the previous
        // group, since all groups share one step list.
        const std::size_t segment_steps = program.steps.size();
        pending.clear();
        // Cuts the segment into runs. For rows A A B C C, the pair A is held back, B flushes it
        // and becomes a direct step, and the pair C is flushed at the segment's end, so the steps
        // are batch, direct, batch with 2, 1 and 2 rows.
        for (std::uint64_t k = segment; k < segment_end;) {
            std::uint64_t m = k + 1;
            while (m < segment_end && same_run(rows[g.row_start + k], rows[g.row_start + m], shared_factor)) ++m;
            if (m - k == 1) {
                // The held runs come before this row, so their batch must be written first.
                // Otherwise the steps would leave row order, and select_fanout_steps, which
                // demands that each step begin where the last one ended, would refuse them.
                CORVESTA_TRY(flush_fanout_batch(rows, g.row_start, width, shared_factor, pending, program));
                const std::uint64_t r = g.row_start + k;
                FanoutStep* last = program.steps.size() > segment_steps ? &program.steps.back() : nullptr;
                // Adjacent lone rows share one kernel call. If the flush above has just added a
                // batch, the last step is that batch and a new direct step begins.
                if (last != nullptr && last->kind == kFanoutDirectStep &&
                    checked_add(last->row_start, std::uint64_t{last->row_count}) == r) {
                    if (last->row_count == kU32Max)
                        return fail_integrity("direct fanout direct-step row count exceeds u32");
                    ++last->row_count;
                } else {
                    FanoutStep step;
                    step.row_count = 1;
                    step.row_start = r;
                    program.steps.push_back(step);
                }
            } else {
                // Starts are counted from the group's first row, not from the plan's. Pending runs
                // always adjoin one another, because a lone row between two runs forces a flush.
                pending.emplace_back(k, m - k);
                // Flushing at the limit bounds how many scratch slots one batch can ask for.
                if (pending.size() == kFanoutBatchRunLimit)
                    CORVESTA_TRY(flush_fanout_batch(rows, g.row_start, width, shared_factor, pending, program));
            }
            k = m;
        }
        // Empties the list before the domain changes; with nothing pending it does nothing.
        CORVESTA_TRY(flush_fanout_batch(rows, g.row_start, width, shared_factor, pending, program));
        segment = segment_end;
    }
    return {};
}

// (re, im) applied in the form its value picks, so that unit, negated,
// real and imaginary factors cost no complex product.
enum class FactorForm : std::uint8_t { Identity, Negation, Real, Imaginary, Complex };

// Unit and negated factors have a zero imaginary part too, so they are tested before Real. A
// factor of 0 + 0i therefore counts as Real and multiplies, which lets a NaN or a signed zero in
// the source show in the result.
FactorForm factor_form(double re, double im) noexcept {
    if (im == 0.0 && re == 1.0) return FactorForm::Identity;
    if (im == 0.0 && re == -1.0) return FactorForm::Negation;
    if (im == 0.0) return FactorForm::Real;
    if (re == 0.0) return FactorForm::Imaginary;
    return FactorForm::Complex;
}

// Computes the factored value once per component and point and hands it to every row of the bundle
// in row order. The form is a template argument, so the inner loop carries no test for it. With
// pitch 8 and source 100, component 1 at point 3 is read from 101 * 8 + 3 = 811.
template <FactorForm Form>
void scatter_values(const intr::DirectArenaView& view, std::uint64_t source, std::uint64_t pitch, std::uint32_t points,
                    std::uint32_t components, std::span<const DirectContributionRow> rows, double re, double im) {
    for (std::uint32_t j = 0; j < components; ++j) {
        for (std::uint32_t k = 0; k < points; ++k) {
            const std::uint64_t at = (source + j) * pitch + k;
            const double yr = view.current_real[at];
            const double yi = view.current_imag[at];
            double vr = yr;
            double vi = yi;
            if constexpr (Form == FactorForm::Negation) {
                vr = -yr;
                vi = -yi;
            } else if constexpr (Form == FactorForm::Real) {
                vr = yr * re;
                vi = yi * re;
            } else if constexpr (Form == FactorForm::Imaginary) {
                // Multiplying by i * im swaps the parts and negates one: 2 + 3i times 4i gives -12
                // + 8i. Both parts come from the saved yr and yi.
                vr = -yi * im;
                vi = yr * im;
            } else if constexpr (Form == FactorForm::Complex) {
                vr = re * yr - im * yi;
                vi = re * yi + im * yr;
            }
            for (const DirectContributionRow& row : rows) {
                const std::uint64_t to = (std::uint64_t{row.destination} + j) * pitch + k;
                // An initializing row overwrites whatever the destination held. Where a later row
                // of the same bundle has the same destination, it adds to that value, so the rows
                // must keep their order.
                if ((row.flags & kInitializes) != 0) {
                    view.current_real[to] = vr;
                    view.current_imag[to] = vi;
                } else {
                    view.current_real[to] += vr;
                    view.current_imag[to] += vi;
                }
            }
        }
    }
}

// Run `index` of a batch step from its scratch range into its rows'
// destinations, bundle by bundle; `planes` is the view's current plane
// count.  Every bundle is checked whole before it writes, so a failure
// leaves exactly the earlier bundles' writes.
Status scatter_fanout_run(const DirectRecurrencePlanParts& p, const ContributionFanoutProgram& program,
                          const db::FusedFanoutRun& run, std::uint32_t index, std::uint32_t components,
                          const intr::DirectArenaView& view, std::uint32_t points, std::uint64_t planes) {
    // Recomputes the slot that flush_fanout_batch gave the run's representative: with scratch base
    // 100 and width 4, run 2 reads components 108 to 112. The two calculations must stay the same.
    const auto offset = checked_mul(index, components);
    const auto base = offset ? checked_add(program.scratch_base, *offset) : std::nullopt;
    const auto end = base ? checked_add(*base, components) : std::nullopt;
    if (!end) return fail_integrity("direct fanout source range overflows u32");
    if (*base < program.scratch_base || *end > planes)
        return fail_integrity("direct fanout source range is outside its private current arena");
    const auto bundles_end = checked_add(run.first_bundle, std::uint64_t{run.bundle_count});
    if (!bundles_end) return fail_integrity("direct fanout bundle range overflows usize");
    if (*bundles_end > program.bundles.size()) return fail_integrity("direct fanout bundle range is out of bounds");
    // A view without factor planes holds no factor.
    const std::uint32_t factors = view.factor_real == nullptr || view.factor_imag == nullptr ? 0 : view.factor_count;
    for (std::uint64_t b = run.first_bundle; b < *bundles_end; ++b) {
        const db::FusedFanoutBundle& bundle = program.bundles[b];
        const auto rows_end = checked_add(bundle.first_row, std::uint64_t{bundle.row_count});
        if (!rows_end) return fail_integrity("direct fanout bundle row range overflows usize");
        if (*rows_end > p.contributions.size())
            return fail_integrity("direct fanout bundle row range is out of bounds");
        // A bundle without a factor comes from shared-factor mode, where the kernel has already
        // applied it; scaling again here would apply it twice.
        const bool has_factor = bundle.factor_index != db::kNoFanoutFactor;
        if (has_factor && bundle.factor_index >= factors)
            return fail_integrity("direct fanout scatter factor is out of bounds");
        const auto targets = std::span(p.contributions).subspan(bundle.first_row, bundle.row_count);
        for (const DirectContributionRow& row : targets)
            if (std::uint64_t{row.destination} + components > planes)
                return fail_integrity("direct fanout destination is outside the current arena");
        // Placed after the checks, so a malformed bundle is reported even when there is nothing to
        // write.
        if (points == 0 || components == 0) continue;
        // A missing factor becomes 1 + 0i and so takes the plain copying form below.
        const double re = has_factor ? view.factor_real[bundle.factor_index] : 1.0;
        const double im = has_factor ? view.factor_imag[bundle.factor_index] : 0.0;
        const std::uint64_t pitch = view.pitch;
        // The form is chosen once per bundle, outside the loops over components and points.
        switch (factor_form(re, im)) {
            case FactorForm::Identity:
                scatter_values<FactorForm::Identity>(view, *base, pitch, points, components, targets, re, im);
                break;
            case FactorForm::Negation:
                scatter_values<FactorForm::Negation>(view, *base, pitch, points, components, targets, re, im);
                break;
            case FactorForm::Real:
                scatter_values<FactorForm::Real>(view, *base, pitch, points, components, targets, re, im);
                break;
            case FactorForm::Imaginary:
                scatter_values<FactorForm::Imaginary>(view, *base, pitch, points, components, targets, re, im);
                break;
            case FactorForm::Complex:
                scatter_values<FactorForm::Complex>(view, *base, pitch, points, components, targets, re, im);
                break;
        }
    }
    return {};
}

// Passes the plan's own rows to the kernel, with their real destinations, factors and flags, so
// nothing is scattered afterwards. A bad kernel status is turned into an error that names the
// contribution role and the executor.
Status run_direct_rows(const DirectRecurrencePlanParts& p, const FanoutStep& step, const DirectRowGroup& group,
                       intr::DirectExecutorEntry entry, const void* context, const intr::DirectArenaView& view,
                       std::uint32_t points) {
    const auto end = checked_add(step.row_start, std::uint64_t{step.row_count});
    if (!end) return fail_integrity("direct fanout direct-row range overflows usize");
    if (*end > p.contributions.size()) return fail_integrity("direct fanout direct-row range is out of bounds");
    const std::uint32_t status = entry(context, p.contributions.data() + step.row_start, step.row_count, points, view);
    return check_direct_executor_status(DirectExecutorRole::Contribution, group.executor,
                                        static_cast<std::int32_t>(status));
}

// The run at position i of the returned span belongs to the step's representative i, and its
// position also fixes its scratch slot. The span points into the program and must not outlive it.
Result<std::span<const db::FusedFanoutRun>> step_runs(const ContributionFanoutProgram& program,
                                                      const FanoutStep& step) {
    const auto end = checked_add(step.run_start, std::uint64_t{step.run_count});
    if (!end) return fail_integrity("direct fanout run range overflows usize");
    if (*end > program.runs.size()) return fail_integrity("direct fanout run range is out of bounds");
    return std::span(program.runs).subspan(step.run_start, step.run_count);
}

}  // namespace

// Turns the pending runs into one batch step and clears the list; an empty list is a no-op, so
// callers may flush freely. With group start 40, runs (3, 2) and (5, 4), scratch base 100 and
// width 4, the representatives are rows 43 and 45 writing to 100 and 104, and the step covers 6
// rows from 43 and needs 8 scratch components.
Status flush_fanout_batch(std::span<const DirectContributionRow> rows, std::uint64_t group_row_start,
                          std::uint32_t component_count, bool shared_factor, PendingFanoutRuns& pending,
                          ContributionFanoutProgram& program) {
    if (pending.empty()) return {};
    const auto batch_start = checked_add(group_row_start, pending.front().first);
    if (!batch_start) return fail_integrity("direct fanout row start overflows u64");
    const std::uint64_t representative_start = program.representative_rows.size();
    const std::uint64_t run_start = program.runs.size();
    std::uint32_t batch_rows = 0;
    for (std::uint64_t i = 0; i < pending.size(); ++i) {
        const auto [start, length] = pending[i];
        const auto t = checked_add(group_row_start, start);
        if (!t) return fail_integrity("direct fanout row index overflows usize");
        if (*t >= rows.size()) return fail_integrity("direct fanout representative row is out of bounds");
        // The offset is formed in 64 bits and narrowed only after the range test, so a large batch
        // fails instead of wrapping onto another slot.
        const auto offset = checked_mul(i, std::uint64_t{component_count});
        const auto base = offset && fits_u32(*offset)
                              ? checked_add(program.scratch_base, static_cast<std::uint32_t>(*offset))
                              : std::nullopt;
        if (!base) return fail_integrity("direct fanout scratch component base exceeds u32");
        DirectContributionRow representative = rows[*t];
        representative.destination = *base;
        // The representative overwrites its slot, which therefore needs no clearing between
        // batches. The rows' own flags stay in the plan, where the scatter reads them.
        representative.flags = kInitializes;
        // Rows of this run may have different factors, so the kernel is given the private unit
        // factor and the scatter scales afterwards. Setting the flag makes execute_fanout_group
        // insist that the factor really is one.
        if (!shared_factor) {
            representative.exact_factor = program.private_factor_index;
            program.private_factor_used = true;
        }
        program.representative_rows.push_back(representative);
        if (!fits_u32(length)) return fail_integrity("direct fanout run exceeds u32");
        if (shared_factor) {
            // The run records the bundle count as the index of its bundle, so it has to be pushed
            // before the bundle itself.
            program.runs.push_back({*t, program.bundles.size(), static_cast<std::uint32_t>(length), 1});
            program.bundles.push_back({*t, static_cast<std::uint32_t>(length), db::kNoFanoutFactor});
        } else {
            CORVESTA_TRY(push_fanout_run(rows, *t, length, program.runs, program.bundles));
        }
        // Since the pending runs adjoin, the sum of their lengths is also the length of the
        // unbroken row range the step covers.
        const auto total = checked_add(batch_rows, static_cast<std::uint32_t>(length));
        if (!total) return fail_integrity("direct fanout batch row count exceeds u32");
        batch_rows = *total;
    }
    if (!fits_u32(pending.size())) return fail_integrity("direct fanout batch exceeds u32");
    const auto scratch = checked_mul(std::uint64_t{pending.size()}, std::uint64_t{component_count});
    if (!scratch || !fits_u32(*scratch)) return fail_integrity("direct fanout scratch size exceeds u32");
    // Batches reuse the same slots, each being scattered before the next is evaluated, so the
    // program needs room for its largest batch and not for the sum.
    program.scratch_size = std::max(program.scratch_size, static_cast<std::uint32_t>(*scratch));
    FanoutStep step;
    step.kind = kFanoutBatchStep;
    step.row_count = batch_rows;
    step.representative_count = static_cast<std::uint32_t>(pending.size());
    step.run_count = step.representative_count;
    step.component_count = component_count;
    step.row_start = *batch_start;
    step.representative_start = representative_start;
    step.run_start = run_start;
    program.steps.push_back(step);
    pending.clear();
    return {};
}

Result<ContributionFanoutProgram> build_contribution_fanout_program(const DirectRecurrencePlan& plan,
                                                                    const DirectExecutorCatalog& catalog) {
    const auto& p = plan.parts();
    ContributionFanoutProgram program;
    // execute_fanout_group compares this digest before it trusts any index in the program.
    program.plan_digest = plan.runtime_layout_digest();
    // Scratch begins at the first component past the plan's currents, so it cannot overlap a
    // destination that belongs to the plan.
    program.scratch_base = p.current_arena_components;
    // Cold compilation refuses a catalogue of more factors first; an index
    // of u32::MAX would then never be unity.
    program.private_factor_index = narrow_u32(p.exact_factors.size()).value_or(kU32Max);
    // Maps (stage, component base) to width for propagated currents, the ones check_group_rows
    // accepts as destinations.
    Destinations destinations;
    for (const auto& c : p.currents)
        if (c.node_kind == DirectNodeKind::Propagated) destinations[{c.stage, c.component_base}] = c.component_count;
    for (const DirectRowGroup& g : p.row_groups) {
        // Groups without an executor have no kernel to call and get no entry, so asking for their
        // steps later is an error.
        if (g.role != DirectExecutorRole::Contribution || g.executor == kDirectAbsent) continue;
        const std::optional<ContributionMetadata> none;
        const auto& meta = g.executor < catalog.size() ? catalog.metadata(g.executor) : none;
        // An executor index past the end of the catalogue ends up here as well, through the empty
        // value above. A missing capability, in contrast, is accepted and merely rules out the
        // fused path.
        if (!meta) {
            return fail_integrity(
                fmt::format("direct contribution executor {} has no authenticated execution metadata", g.executor));
        }
        const std::optional<ContributionIntrinsicCapability> absent;
        const auto& cap = g.executor < catalog.size() ? catalog.capability(g.executor) : absent;
        // This range check lets check_group_rows and append_group_steps index the contributions
        // without testing each row.
        const auto end = checked_add(g.row_start, std::uint64_t{g.row_count});
        if (!end) return fail_integrity("direct fanout row-group range overflows usize");
        if (*end > p.contributions.size()) return fail_integrity("direct fanout row-group range is out of bounds");
        const std::uint32_t width = meta->destination_component_count;
        const bool shared_factor = (meta->flags & kContributionSharedFactor) != 0;
        CORVESTA_TRY(check_group_rows(p, g, width, cap, destinations));
        const std::uint64_t step_start = program.steps.size();
        CORVESTA_TRY(append_group_steps(p.contributions, g, width, shared_factor, program));
        const std::uint64_t step_count = program.steps.size() - step_start;
        if (!fits_u32(step_count)) return fail_integrity("direct fanout group step count exceeds u32");
        // The binary search in select_fanout_steps needs these entries in ascending order of
        // row_start; they are appended in the order of the plan's row groups.
        program.groups.push_back(
            {g.row_start, step_start, g.executor, g.row_count, static_cast<std::uint32_t>(step_count), g.stage});
    }
    program.groups.shrink_to_fit();
    program.steps.shrink_to_fit();
    program.representative_rows.shrink_to_fit();
    program.runs.shrink_to_fit();
    program.bundles.shrink_to_fit();
    return program;
}

// Finds the steps covering a group's rows, where the group may be a piece of one the program was
// built for, as long as both ends fall between steps. If the steps cover 10 to 14, 14 to 15 and 15
// to 20, then 14 to 20 yields the last two, while 14 to 17 is refused. The returned span points
// into the program.
Result<std::span<const FanoutStep>> select_fanout_steps(const ContributionFanoutProgram& program,
                                                        const DirectRowGroup& group) {
    if (group.role != DirectExecutorRole::Contribution || group.executor == kDirectAbsent)
        return fail_integrity("direct fanout requested for a non-callable contribution group");
    const std::uint64_t b = group.row_start;
    const auto e = checked_add(b, std::uint64_t{group.row_count});
    if (!e) return fail_integrity("direct fanout row range overflows u64");
    // The search stops at the first group starting after b, so the one before it is the last that
    // starts at or before b and the only candidate for owner.
    const auto after = std::upper_bound(program.groups.begin(), program.groups.end(), b,
                                        [](std::uint64_t row, const FanoutGroup& g) { return row < g.row_start; });
    const FanoutGroup* owner = after == program.groups.begin() ? nullptr : &*std::prev(after);
    // Stage and executor must match as well as the rows, and the owner must reach the end of the
    // request. The saturating sum cannot wrap to a small end.
    if (owner == nullptr || owner->stage != group.stage || owner->executor != group.executor ||
        saturating_add(owner->row_start, std::uint64_t{owner->row_count}) < *e)
        return fail_integrity("direct contribution row group is absent from its fanout program");
    const auto steps_end = checked_add(owner->step_start, std::uint64_t{owner->step_count});
    if (!steps_end) return fail_integrity("direct fanout step range overflows usize");
    if (*steps_end > program.steps.size()) return fail_integrity("direct fanout group step range is out of bounds");
    std::uint64_t first = owner->step_start;
    while (first < *steps_end && program.steps[first].row_start != b) ++first;
    if (first == *steps_end) return fail_integrity("selected direct fanout range does not begin on a step boundary");
    std::uint64_t cursor = b;
    std::uint64_t last = first;
    // Steps are taken until the cursor reaches the end. It overshoots when the end falls inside a
    // step and stops short when the owner runs out of steps; the comparison after the loop catches
    // both.
    for (; cursor < *e && last < *steps_end; ++last) {
        const FanoutStep& step = program.steps[last];
        if (step.row_start != cursor)
            return fail_integrity("direct fanout steps do not continuously cover their row group");
        const auto next = checked_add(cursor, std::uint64_t{step.row_count});
        if (!next) return fail_integrity("direct fanout step coverage overflows u64");
        cursor = *next;
    }
    if (cursor != *e) return fail_integrity("selected direct fanout range does not end on a step boundary");
    return std::span(program.steps).subspan(first, last - first);
}

// Runs the selected steps in order and returns a byte count for the scattered batches; direct
// steps add nothing to it, and the fused path returns zero. The checks up to the step selection
// come before any kernel call, but an error in a later step leaves the writes of the earlier ones
// in place.
Result<std::uint64_t> execute_fanout_group(const DirectRecurrencePlan& plan, const DirectRowGroup& group,
                                           const ContributionFanoutProgram& program, intr::DirectExecutorEntry entry,
                                           const void* context,
                                           const std::optional<ContributionIntrinsicCapability>& capability,
                                           const intr::DirectArenaView& view, std::uint32_t points) {
    const auto& p = plan.parts();
    if (program.plan_digest != plan.runtime_layout_digest())
        return fail_integrity("direct contribution fanout program belongs to a different plan");
    if (entry == nullptr) return fail_integrity("direct fanout requested for a non-callable contribution group");
    // The scatter writes the first `points` lanes of every plane it names.
    if (view.pitch == 0 || view.current_real == nullptr || view.current_imag == nullptr || points > view.pitch)
        return fail_integrity("direct fanout current arena is unavailable");
    // The division rounds down, so a trailing part of a plane does not count as usable.
    const std::uint64_t planes = view.current_len / view.pitch;
    if (!fits_u32(planes)) return fail_integrity("direct fanout current plane count exceeds u32");
    // The arena must hold the scratch behind the plan's currents: base 100 and size 8 need at
    // least 108 planes.
    const auto scratch_end = checked_add(program.scratch_base, program.scratch_size);
    if (!scratch_end) return fail_integrity("direct fanout scratch range overflows u32");
    if (*scratch_end > planes || program.scratch_base != p.current_arena_components)
        return fail_integrity("direct fanout scratch range is outside its private current arena");
    // Representatives carry this factor, so any other value would scale every run before the
    // scatter applies the real factors. The comparison is by bits, which also refuses an imaginary
    // part of minus zero.
    if (program.private_factor_used) {
        const std::uint32_t f = program.private_factor_index;
        const bool unity = view.factor_real != nullptr && view.factor_imag != nullptr && f < view.factor_count &&
                           std::bit_cast<std::uint64_t>(view.factor_real[f]) == std::bit_cast<std::uint64_t>(1.0) &&
                           std::bit_cast<std::uint64_t>(view.factor_imag[f]) == std::bit_cast<std::uint64_t>(0.0);
        if (!unity) return fail_integrity("direct fanout private exact factor is not complex unity");
    }
    const std::span<const FanoutStep> steps = CORVESTA_TRY(select_fanout_steps(program, group));
    // The view keeps the parameter and factor counts as u32, so the
    // catalogues' lengths fit by construction.
    if (steps.empty()) return std::uint64_t{0};
    const auto vertex = fused_vertex(capability);
    // A single point with a fused vertex skips the representatives and the separate scatter: the
    // fused kernel receives the plan's rows with the step's runs and bundles. Lone rows still go
    // through the ordinary kernel.
    if (points == 1 && vertex) {
        for (const FanoutStep& step : steps) {
            if (step.kind != kFanoutBatchStep) {
                CORVESTA_TRY(run_direct_rows(p, step, group, entry, context, view, 1));
                continue;
            }
            const auto runs = CORVESTA_TRY(step_runs(program, step));
            const db::FanoutBatch batch{p.contributions.data(), p.contributions.size(), runs, program.bundles};
            CORVESTA_TRY(db::run_fused_fanout_kernel(*vertex, *capability->context, view, batch));
        }
        return std::uint64_t{0};
    }
    std::uint64_t traffic = 0;
    for (const FanoutStep& step : steps) {
        if (step.kind != kFanoutBatchStep) {
            CORVESTA_TRY(run_direct_rows(p, step, group, entry, context, view, points));
            continue;
        }
        const auto representatives_end =
            checked_add(step.representative_start, std::uint64_t{step.representative_count});
        if (!representatives_end) return fail_integrity("direct fanout representative range overflows usize");
        if (*representatives_end > program.representative_rows.size())
            return fail_integrity("direct fanout representative range is out of bounds");
        // One call evaluates all runs of the batch into their scratch slots. A bad status returns
        // before the scatter, so a failed result is not spread to the destinations.
        const std::uint32_t status = entry(context, program.representative_rows.data() + step.representative_start,
                                           step.representative_count, points, view);
        CORVESTA_TRY(check_direct_executor_status(DirectExecutorRole::Contribution, group.executor,
                                                  static_cast<std::int32_t>(status)));
        const auto runs = CORVESTA_TRY(step_runs(program, step));
        // Runs are scattered in row order, so destinations that take several contributions add
        // them in the plan's order.
        for (std::uint32_t i = 0; i < runs.size(); ++i)
            CORVESTA_TRY(scatter_fanout_run(p, program, runs[i], i, step.component_count, view, points, planes));
        // For 4 components, 6 rows and 8 points this is 24 * 256 = 6144. The sums saturate, so a
        // huge count stays at the maximum and does not fail the group.
        const std::uint64_t bytes =
            saturating_mul(saturating_mul(std::uint64_t{step.component_count}, std::uint64_t{step.row_count}),
                           saturating_mul(std::uint64_t{points}, std::uint64_t{32}));
        traffic = saturating_add(traffic, bytes);
    }
    return traffic;
}

// Copies the selected steps into a self-contained program whose row numbers count from the group's
// first row and whose run and bundle indices refer to its own lists. The steps should be those
// select_fanout_steps returned for this same group. Scratch components keep their numbers, so the
// arena layout is the same as for the untiled program.
Result<db::TiledFanoutProgram> tiled_fanout_from_steps(const ContributionFanoutProgram& program,
                                                       std::span<const FanoutStep> steps, const DirectRowGroup& group,
                                                       std::span<const intr::ContributionRow> rows,
                                                       std::uint32_t component_count, bool shared_factor) {
    // The rows and width must be those the program was built for.
    if (rows.size() != group.row_count)
        return fail_integrity("direct contribution row group is absent from its fanout program");
    const std::uint64_t b = group.row_start;
    // Rows of the group, counted from its first; steps, runs and bundles
    // of a selected range lie inside it.
    const auto local = [&](std::uint64_t row, std::uint64_t count) -> std::optional<std::uint32_t> {
        // The tests run in an order that keeps the subtractions from wrapping. With b 40 and 10
        // rows, row 43 with count 6 becomes 3, while count 8 is refused because only 7 rows
        // remain.
        if (row < b || row - b > rows.size() || count > rows.size() - (row - b)) return std::nullopt;
        return static_cast<std::uint32_t>(row - b);
    };
    db::TiledFanoutProgram out;
    out.component_count = component_count;
    out.scratch_base = program.scratch_base;
    for (const FanoutStep& step : steps) {
        const auto start = local(step.row_start, step.row_count);
        if (!start) return fail_integrity("direct fanout steps do not continuously cover their row group");
        if (step.kind != kFanoutBatchStep) {
            out.steps.push_back({false, *start, step.row_count, 0, 0, 0});
            continue;
        }
        const auto runs = CORVESTA_TRY(step_runs(program, step));
        const auto representatives_end = checked_add(step.representative_start, std::uint64_t{runs.size()});
        if (!representatives_end || *representatives_end > program.representative_rows.size())
            return fail_integrity("direct fanout representative range is out of bounds");
        if (step.component_count != component_count)
            return fail_integrity("direct contribution row group is absent from its fanout program");
        // Takes the list sizes as start indices, so it must be built before the loop below appends
        // this step's representatives and runs.
        db::FanoutStep tiled{true,
                             *start,
                             step.row_count,
                             static_cast<std::uint32_t>(out.representatives.size()),
                             static_cast<std::uint32_t>(out.runs.size()),
                             static_cast<std::uint32_t>(runs.size())};
        for (std::uint32_t i = 0; i < runs.size(); ++i) {
            const DirectContributionRow& r = program.representative_rows[step.representative_start + i];
            out.representatives.push_back({r.parent0, r.parent1, r.momentum0, r.momentum1, r.destination,
                                           r.exact_factor, r.selector_domain, r.flags});
            const auto run_row = local(runs[i].first_row, runs[i].row_count);
            const auto bundles_end = checked_add(runs[i].first_bundle, std::uint64_t{runs[i].bundle_count});
            if (!run_row || !bundles_end || *bundles_end > program.bundles.size())
                return fail_integrity("direct fanout bundle range is out of bounds");
            db::FanoutRun run;
            run.row_start = *run_row;
            run.row_count = runs[i].row_count;
            // Matches the destination of representative i, which flush_fanout_batch set from the
            // same base and width; the width test above guarantees that they agree.
            run.scratch_base = program.scratch_base + i * component_count;
            run.bundle_start = static_cast<std::uint32_t>(out.bundles.size());
            run.bundle_count = runs[i].bundle_count;
            for (std::uint64_t k = runs[i].first_bundle; k < *bundles_end; ++k) {
                const db::FusedFanoutBundle& bundle = program.bundles[k];
                const auto bundle_row = local(bundle.first_row, bundle.row_count);
                if (!bundle_row) return fail_integrity("direct fanout bundle row range is out of bounds");
                db::FanoutBundle tiled_bundle;
                tiled_bundle.row_start = *bundle_row;
                tiled_bundle.row_count = bundle.row_count;
                // The marker for no factor is carried over unchanged, so shared-factor runs are
                // still recognisable.
                tiled_bundle.factor = bundle.factor_index;
                out.bundles.push_back(tiled_bundle);
            }
            out.runs.push_back(run);
        }
        const auto scratch = checked_mul(std::uint64_t{runs.size()}, std::uint64_t{component_count});
        if (!scratch || !fits_u32(*scratch)) return fail_integrity("direct fanout scratch size exceeds u32");
        out.scratch_size = std::max(out.scratch_size, static_cast<std::uint32_t>(*scratch));
        // Set by batch steps only: direct rows bring their own factors and do not need the unit
        // one.
        out.uses_private_factor = out.uses_private_factor || !shared_factor;
        out.steps.push_back(tiled);
    }
    db::complete_tiled_fanout_program(out, rows);
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime
