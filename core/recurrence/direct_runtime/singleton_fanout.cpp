/*
 * Compiles contribution row groups into one-point programs and replays them. The compile step cuts
 * each admitted row table into runs of rows with equal vertex inputs, sends single or
 * self-overlapping runs to direct steps and gathers the others into batches of runs and factor
 * bundles. The replay walks a group's steps in order and hands each to the fused kernel or to the
 * group's own executor. Both sides use group-relative row positions, and the steps of a group
 * cover its rows from 0 without gaps, which the replay checks with a cursor. The step, run and
 * bundle tables are shared by the whole program, so groups and steps refer to them by start and
 * count.
 */
#include "core/recurrence/direct_runtime/singleton_fanout.hpp"

#include <algorithm>
#include <array>

#include "core/foundations/checked.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/direct_runtime/executor_catalog.hpp"

namespace corvesta::recurrence::direct_runtime {
namespace {

namespace db = direct_backend;
namespace intr = direct_arena::intrinsics;
using Pending = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Bit tested in a row's flags. A single row that carries it makes admitted refuse its whole
// descriptor, so the same test in same_run is a second barrier.
constexpr std::uint32_t kCertifiedReuse = 2;

// Two rows share a run when neither is a certified reuse and their vertex
// inputs and selector domain agree; the exact factor is the bundles'.
bool same_run(const DirectContributionRow& a, const DirectContributionRow& b) noexcept {
    // The flags are tested on both rows first, so a flagged row matches nothing, not even a row
    // equal to it. The exact factor is left out of the comparison because push_fanout_run splits a
    // run by factor afterwards.
    return (a.flags & kCertifiedReuse) == 0 && (b.flags & kCertifiedReuse) == 0 && a.parent0 == b.parent0 &&
           a.parent1 == b.parent1 && a.momentum0 == b.momentum0 && a.momentum1 == b.momentum1 &&
           a.selector_domain == b.selector_domain;
}

// The descriptor qualifies for a program; a failed condition is no error.
bool admitted(const db::RowGroupDescriptor& d, std::uint32_t currents, std::uint32_t parameters,
              std::uint32_t exact_factors) noexcept {
    // A capability without a fused kernel cannot run batch steps.
    if (d.kind != db::kDescriptorContribution || !d.metadata || !d.capability || d.function == nullptr ||
        d.capability->kind == db::kNoFusedCapability || !intr::fused_vertex_of(d.capability->vertex_kind).has_value() ||
        d.capability->context == nullptr)
        return false;
    // The step and run records store row positions as u32. This bound is what lets the compile
    // loop narrow rows.size() for the group's row count without another test.
    if (d.rows.empty() || !fits_u32(d.rows.size())) return false;
    if (d.capability->required_parameter_count > parameters) return false;
    const std::uint32_t width = d.capability->destination_component_count;
    return std::all_of(d.rows.begin(), d.rows.end(), [&](const DirectContributionRow& r) {
        // The sum is checked, so a destination near the top of u32 is refused rather than wrapped
        // to a small index. With width 4, destination 10 needs at least 14 current components.
        const auto end = checked_add(r.destination, width);
        return (r.flags & kCertifiedReuse) == 0 && r.exact_factor < exact_factors && end && *end <= currents;
    });
}

// Must run after admitted, which has tested that the capability is present. A failure here is an
// integrity error that ends the compilation, whereas a descriptor refused by admitted is just left
// without a program.
Status check_rows(const db::RowGroupDescriptor& d, std::uint32_t currents, std::uint32_t momentum_forms) {
    const db::ContributionIntrinsicCapability& cap = *d.capability;
    const auto within = [&](std::uint32_t parent, std::uint32_t span) {
        // The absence marker is refused before any arithmetic, so it is not mistaken for a
        // component index.
        if (parent == kDirectAbsent) return false;
        const auto end = checked_add(parent, span);
        return end && *end <= currents;
    };
    for (const DirectContributionRow& r : d.rows) {
        if (!within(r.parent0, cap.parent_component_counts[0]) || !within(r.parent1, cap.parent_component_counts[1]))
            return fail_integrity("direct fused fanout parent component span is incompatible with its intrinsic");
        // Only capabilities of kind 1 have their rows' momentum forms compared with the plane
        // count; for other kinds the two fields are not looked at.
        if (cap.kind == 1 && (r.momentum0 >= momentum_forms || r.momentum1 >= momentum_forms))
            return fail_integrity("direct fused fanout momentum forms are incompatible with its intrinsic");
    }
    return {};
}

// Some row of rows [k, m), one run, writes a component its parents hold:
// fused, the later rows would read the vertex from before that write, so
// the run stays with the executor, which reads its parents row by row.
bool writes_its_parents(std::span<const DirectContributionRow> rows, std::size_t k, std::size_t m,
                        const db::ContributionIntrinsicCapability& cap, intr::FusedVertex vertex) noexcept {
    // The capability and the kernel each state widths. Taking the larger of the two for each
    // operand makes the overlap test cover the wider of the two accesses.
    const std::array<std::uint32_t, 3> kernel = db::fused_fanout_widths(vertex);
    const std::uint64_t left = std::max(cap.parent_component_counts[0], kernel[0]);
    const std::uint64_t right = std::max(cap.parent_component_counts[1], kernel[1]);
    const std::uint64_t width = std::max(cap.destination_component_count, kernel[2]);
    // Half-open ranges, held in 64 bits so that the sums of u32 values cannot wrap. A parent at
    // [8, 12) is apart from a destination at [12, 16), but not from one at [10, 14).
    const auto apart = [](std::uint64_t a, std::uint64_t an, std::uint64_t b, std::uint64_t bn) {
        return a + an <= b || b + bn <= a;
    };
    // Rows of a run have equal parents by same_run, so row k's parents stand for the whole run.
    // The last row is tested as well, and an overlap there also keeps the run off the fused
    // kernel.
    for (std::size_t r = k; r < m; ++r)
        if (!apart(rows[r].destination, width, rows[k].parent0, left) ||
            !apart(rows[r].destination, width, rows[k].parent1, right))
            return true;
    return false;
}

}  // namespace

// Only neighbouring rows with equal factors share a bundle, so the row order is kept. Factors 5,
// 5, 7, 5 from start 10 give the bundles (10, 2 rows, factor 5), (12, 1 row, factor 7) and (13, 1
// row, factor 5), and one run of length 4 with 3 bundles.
Status push_fanout_run(std::span<const DirectContributionRow> rows, std::uint64_t start, std::uint64_t length,
                       std::vector<db::FusedFanoutRun>& runs, std::vector<db::FusedFanoutBundle>& bundles) {
    const auto end = checked_add(start, length);
    if (!end) return fail_integrity("direct fanout row range overflows usize");
    if (*end > rows.size()) return fail_integrity("direct fanout row range is out of bounds");
    if (!fits_u32(length)) return fail_integrity("direct fanout run exceeds u32");
    // The bundle table already holds the bundles of earlier runs, so the run records its offset
    // before anything is appended.
    const std::uint64_t first_bundle = bundles.size();
    for (std::uint64_t j = 0; j < length;) {
        std::uint64_t k = j + 1;
        while (k < length && rows[start + k].exact_factor == rows[start + j].exact_factor) ++k;
        const auto bundle_start = checked_add(start, j);
        if (!bundle_start) return fail_integrity("direct fanout bundle start overflows");
        if (!fits_u32(k - j)) return fail_integrity("direct fanout factor bundle exceeds u32");
        bundles.push_back({*bundle_start, static_cast<std::uint32_t>(k - j), rows[start + j].exact_factor});
        j = k;
    }
    const std::uint64_t bundle_count = bundles.size() - first_bundle;
    if (!fits_u32(bundle_count)) return fail_integrity("direct fanout run bundle count exceeds u32");
    runs.push_back({start, first_bundle, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(bundle_count)});
    return {};
}

Status flush_singleton_fanout_batch(std::span<const DirectContributionRow> rows, Pending& pending,
                                    std::vector<SingletonFanoutStep>& steps, std::vector<db::FusedFanoutRun>& runs,
                                    std::vector<db::FusedFanoutBundle>& bundles) {
    if (pending.empty()) return {};
    // Taken before the loop appends, this becomes the step's offset into the shared run table.
    const std::uint64_t first_run = runs.size();
    std::uint32_t cursor = pending.front().first;
    std::uint32_t total = 0;
    for (const auto& [start, length] : pending) {
        // The step stores just its first row and a total, so the runs must follow each other
        // without a gap. Pending runs (4, 3) and (7, 2) become one step with row start 4, 5 rows
        // and 2 runs. A length below 2 is refused because single rows belong in direct steps.
        if (start != cursor || length < 2)
            return fail_integrity("singleton fanout pending runs are not contiguous reusable classes");
        CORVESTA_TRY(push_fanout_run(rows, start, length, runs, bundles));
        const auto rows_total = checked_add(total, length);
        if (!rows_total) return fail_integrity("singleton fanout batch row count exceeds u32");
        total = *rows_total;
        const auto next = checked_add(cursor, length);
        if (!next) return fail_integrity("singleton fanout pending-run coverage exceeds u32");
        cursor = *next;
    }
    if (!fits_u32(pending.size())) return fail_integrity("singleton fanout batch run count exceeds u32");
    steps.push_back(
        {kSingletonBatchStep, pending.front().first, total, static_cast<std::uint32_t>(pending.size()), first_run});
    pending.clear();
    return {};
}

Result<SingletonFanoutProgram> compile_fused_fanout_group(std::span<const db::RowGroupDescriptor> descriptors,
                                                          std::uint32_t currents, std::uint32_t momentum_forms,
                                                          std::uint32_t parameters, std::uint32_t exact_factors) {
    SingletonFanoutProgram program;
    // One slot for each descriptor, left empty for those that get no program, so that a
    // descriptor's position also finds its group at run time.
    program.groups.resize(descriptors.size());
    Pending pending;
    pending.reserve(kSingletonBatchRuns);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const db::RowGroupDescriptor& d = descriptors[i];
        if (!admitted(d, currents, parameters, exact_factors)) continue;
        CORVESTA_TRY(check_rows(d, currents, momentum_forms));
        const std::span<const DirectContributionRow> rows = d.rows;
        // Marks where this group's steps begin. It is used to drop them again, to count them, and
        // to keep a direct step from merging into the preceding group's last step.
        const std::size_t step_start = program.steps.size();
        bool batched = false;
        pending.clear();
        // The admission test found the capability's vertex.
        const intr::FusedVertex vertex = *intr::fused_vertex_of(d.capability->vertex_kind);
        // Rows with vertex inputs A A B C C C, with no overlapping writes, give a batch step over
        // rows 0 to 1, a direct step for row 2 and a batch step over rows 3 to 5.
        for (std::size_t k = 0; k < rows.size();) {
            std::size_t m = k + 1;
            while (m < rows.size() && same_run(rows[m], rows[k])) ++m;
            if (m - k == 1 || writes_its_parents(rows, k, m, *d.capability, vertex)) {
                if (!pending.empty()) batched = true;
                // The pending runs lie before row k, so they must become a step first; otherwise
                // the steps would no longer be in row order and the replay's cursor check would
                // fail.
                CORVESTA_TRY(flush_singleton_fanout_batch(rows, pending, program.steps, program.runs, program.bundles));
                // Looked up after the flush, because the flush may append a step and move the
                // vector's storage, which would leave an earlier pointer dangling.
                SingletonFanoutStep* last = program.steps.size() > step_start ? &program.steps.back() : nullptr;
                if (last != nullptr && last->kind == kSingletonDirectStep &&
                    std::uint64_t{last->row_start} + last->row_count == k) {
                    if (std::uint64_t{last->row_count} + (m - k) > kU32Max)
                        return fail_integrity("singleton fanout direct-step count exceeds u32");
                    // Adjacent direct rows grow one step, so the executor gets them in a single
                    // call: a step of row 2 alone becomes rows 2 to 3 when k is 3.
                    last->row_count += static_cast<std::uint32_t>(m - k);
                } else {
                    if (!fits_u32(m - k)) return fail_integrity("singleton fanout direct-step count exceeds u32");
                    program.steps.push_back(
                        {kSingletonDirectStep, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(m - k), 0, 0});
                }
            } else {
                if (!fits_u32(m - k)) return fail_integrity("singleton fanout run count exceeds u32");
                pending.emplace_back(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(m - k));
                // A full list is flushed at once, which bounds each batch step to
                // kSingletonBatchRuns runs; the next run starts a new list.
                if (pending.size() == kSingletonBatchRuns) {
                    batched = true;
                    CORVESTA_TRY(
                        flush_singleton_fanout_batch(rows, pending, program.steps, program.runs, program.bundles));
                }
            }
            k = m;
        }
        if (!pending.empty()) batched = true;
        CORVESTA_TRY(flush_singleton_fanout_batch(rows, pending, program.steps, program.runs, program.bundles));
        const std::size_t step_count = program.steps.size() - step_start;
        if (!fits_u32(step_count)) return fail_integrity("singleton fanout group step count exceeds u32");
        if (!batched) {
            // Without a batch the group holds direct steps only, so removing its steps undoes
            // everything it added: runs and bundles are appended by batches alone.
            program.steps.resize(step_start);
            continue;
        }
        // The handle is examined only for groups that did get a batch, so a group without one is
        // skipped with no error even if its handle is absent.
        if (!d.handle_role) return fail_integrity("singleton fanout group has no raw contribution handle");
        if (*d.handle_role != DirectExecutorRole::Contribution)
            return fail_integrity("singleton fanout group has a non-contribution raw handle");
        SingletonFanoutGroup group;
        group.raw_handle_role = *d.handle_role;
        // Kept as a bare pointer, so what it points to must outlive the program.
        group.executor_context = d.context;
        group.executor_function = d.function;
        group.capability = *d.capability;
        group.step_start = step_start;
        group.executor_id = d.executor;
        group.row_count = static_cast<std::uint32_t>(rows.size());
        group.step_count = static_cast<std::uint32_t>(step_count);
        program.groups[i] = group;
    }
    program.steps.shrink_to_fit();
    program.runs.shrink_to_fit();
    program.bundles.shrink_to_fit();
    return program;
}

Result<bool> run_singleton_fanout_steps(const SingletonFanoutProgram& program, std::size_t descriptor, const void* rows,
                                        std::uint64_t row_count, const intr::DirectArenaView& view) {
    if (descriptor >= program.groups.size() || !program.groups[descriptor]) return false;
    const SingletonFanoutGroup& group = *program.groups[descriptor];
    if (row_count != group.row_count) return fail_integrity("singleton fanout rows changed after cold compilation");
    const auto steps_end = checked_add(group.step_start, std::uint64_t{group.step_count});
    if (!steps_end) return fail_integrity("singleton fanout step range overflows");
    if (*steps_end > program.steps.size()) return fail_integrity("singleton fanout step range is out of bounds");
    if (group.raw_handle_role != DirectExecutorRole::Contribution)
        return fail_integrity("singleton fanout raw handle changed role");
    const auto vertex = intr::fused_vertex_of(group.capability.vertex_kind);
    std::uint32_t cursor = 0;
    // The cursor holds the next row not yet run. Steps (0, 2 rows), (2, 1 row), (3, 3 rows) move
    // it to 2, 3 and 6, and it must end at the group's row count.
    for (std::uint64_t s = group.step_start; s < *steps_end; ++s) {
        const SingletonFanoutStep& step = program.steps[s];
        if (step.row_start != cursor)
            return fail_integrity("singleton fanout steps do not continuously cover their row group");
        if (step.kind == kSingletonBatchStep) {
            const auto runs_end = checked_add(step.run_start, std::uint64_t{step.run_count});
            if (!runs_end) return fail_integrity("singleton fanout run range overflows");
            if (*runs_end > program.runs.size()) return fail_integrity("singleton fanout run range is out of bounds");
            // A compiled group always has a fused vertex and its context.
            if (!vertex || group.capability.context == nullptr)
                return fail_integrity("singleton fanout raw handle changed role");
            // The runs are narrowed to this step, but the bundle table is passed whole, because
            // each run stores its first bundle as a position in the full table.
            const db::FanoutBatch batch{
                rows, row_count, std::span(program.runs).subspan(step.run_start, step.run_count), program.bundles};
            CORVESTA_TRY(db::run_fused_fanout_kernel(*vertex, *group.capability.context, view, batch));
        } else {
            if (std::uint64_t{cursor} + step.row_count > row_count)
                return fail_integrity("singleton fanout direct range is out of bounds");
            if (group.executor_function == nullptr) return fail_integrity("singleton fanout raw handle changed role");
            // The executor receives a pointer to the step's first packed record and a point count
            // of 1; its status is turned into an error before the cursor moves on.
            const std::uint32_t status = group.executor_function(
                group.executor_context,
                static_cast<const std::uint8_t*>(rows) + std::uint64_t{step.row_start} * sizeof(intr::ContributionRow),
                step.row_count, 1, view);
            CORVESTA_TRY(check_direct_executor_status(DirectExecutorRole::Contribution, group.executor_id,
                                                      static_cast<std::int32_t>(status)));
        }
        const auto next = checked_add(cursor, step.row_count);
        if (!next) return fail_integrity("singleton fanout step coverage overflows u32");
        cursor = *next;
    }
    if (cursor != group.row_count) return fail_integrity("singleton fanout steps do not cover their row group");
    return true;
}

}  // namespace corvesta::recurrence::direct_runtime
