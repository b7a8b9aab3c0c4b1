/*
 * Turns a group of contribution rows into steps that compute a vertex shared by adjacent rows
 * once, into a scratch slot, and then spread the result to the rows' destinations.
 * build_tiled_fanout_program makes the steps; the two prepare functions flatten them for one pitch
 * and one pair of factor planes, so they come after it and again whenever the program, the pitch
 * or the factor values change. scatter_fanout_runs does the spreading, from the flattened list
 * when it matches the view, otherwise with checks per bundle. fused_tile_loop offers a second road
 * whose runs name parents and targets but no scratch slot.
 */
#include "core/recurrence/direct_backend/fanout_program.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

// A row carrying this bit never joins a run: same_vertex refuses it on either side, so it ends up
// alone in a plain step.
constexpr std::uint32_t kCertifiedReuse = 2;

// Rows match when parents, momentum forms and `unread` agree. The factor has to agree only in
// shared-factor mode, where the representative keeps the row's factor and the scratch value
// already contains it; otherwise rows with different factors may share a run and flush splits them
// into bundles.
bool same_vertex(const intr::ContributionRow& a, const intr::ContributionRow& b, bool shared_factor) noexcept {
    return (a.flags & kCertifiedReuse) == 0 && (b.flags & kCertifiedReuse) == 0 && a.left == b.left &&
           a.right == b.right && a.left_momentum == b.left_momentum && a.right_momentum == b.right_momentum &&
           a.unread == b.unread && (!shared_factor || a.factor_index == b.factor_index);
}

// A run of two or more matching rows, as a range of row indices, waiting to be placed in a batch
// step.
struct Pending {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

// Closes the pending runs into one batch step. The builder flushes before every single row, so
// pending runs are adjacent and the step's row_start with its summed row_count covers one unbroken
// range of rows.
Status flush(std::span<const intr::ContributionRow> rows, bool shared_factor, std::uint32_t private_factor,
             std::vector<Pending>& pending, TiledFanoutProgram& p) {
    if (pending.empty()) return {};
    FanoutStep step;
    step.batch = true;
    step.row_start = pending.front().start;
    step.representative_start = static_cast<std::uint32_t>(p.representatives.size());
    step.run_start = static_cast<std::uint32_t>(p.runs.size());
    step.run_count = static_cast<std::uint32_t>(pending.size());
    // At least one run is pending here, so taking one width off below cannot wrap. With base 100,
    // width 4 and three runs the slots start at 100, 104 and 108, the scratch size is 12 and the
    // tested base is 108.
    const std::uint64_t scratch = static_cast<std::uint64_t>(pending.size()) * p.component_count;
    // The last run's scratch base must fit; the end of the scratch range is
    // the backend's current arena, which its compilation bounds by u32.
    if (!fits_u32(p.scratch_base + (scratch - p.component_count)))
        return fail_integrity("direct fanout scratch component base exceeds u32");
    if (!fits_u32(scratch)) return fail_integrity("direct fanout scratch size exceeds u32");
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto [start, length] = pending[i];
        FanoutRun run;
        run.row_start = start;
        run.row_count = length;
        run.scratch_base = p.scratch_base + static_cast<std::uint32_t>(i) * p.component_count;
        run.bundle_start = static_cast<std::uint32_t>(p.bundles.size());
        intr::ContributionRow rep = rows[start];
        rep.destination = run.scratch_base;
        // Bit 0 is the bit that complete_tiled_fanout_program reads as a target's store flag. The
        // representative must overwrite its slot, not add to it, because the next batch uses the
        // same slots again; the first row's other flag bits are dropped.
        rep.flags = 1;
        // With a shared factor the representative keeps its own factor index, so the slot holds
        // the finished value and a single bundle without a factor serves the whole run.
        if (shared_factor) {
            p.bundles.push_back({start, length, kNoFanoutFactor});
        } else {
            // The rows' factors may differ, so the slot is computed under the private factor and
            // each bundle applies its rows' own factor during the scatter.
            rep.factor_index = private_factor;
            p.uses_private_factor = true;
            // Only neighbouring rows with equal factors are joined, which keeps the writes in row
            // order: factor indices 5, 5, 7, 5 give three bundles of 2, 1 and 1 rows.
            for (std::uint32_t j = start; j < start + length;) {
                std::uint32_t end = j + 1;
                while (end < start + length && rows[end].factor_index == rows[j].factor_index) ++end;
                p.bundles.push_back({j, end - j, rows[j].factor_index});
                j = end;
            }
        }
        run.bundle_count = static_cast<std::uint32_t>(p.bundles.size()) - run.bundle_start;
        p.representatives.push_back(rep);
        p.runs.push_back(run);
        step.row_count += length;
    }
    // The largest batch decides the size, not the sum, since every batch starts again at
    // scratch_base.
    p.scratch_size = std::max(p.scratch_size, static_cast<std::uint32_t>(scratch));
    p.steps.push_back(step);
    pending.clear();
    return {};
}

// Whether the whole-step loops give the bundle's values: every target ends
// at or below the scratch (so none is a source) and, sorted, any two
// distinct first components lie at least a width apart.  `sorted` is
// working space.  The end of its last target, or 0 when it is not proven.
std::uint64_t proven_whole_end(std::span<const intr::ScatterTarget> targets, std::uint64_t width,
                               std::uint64_t scratch_base, std::vector<std::uint32_t>& sorted) {
    sorted.clear();
    for (const intr::ScatterTarget& t : targets) {
        // The width is 64 bits wide, so this sum cannot wrap. A target that reaches into the
        // scratch could overwrite a source that is still to be read.
        if (t.destination + width > scratch_base) return 0;
        sorted.push_back(t.destination);
    }
    std::sort(sorted.begin(), sorted.end());
    // Equal first components are allowed, partial overlaps are not. With width 4, destinations 8,
    // 0, 8, 4 sort to 0, 4, 8, 8 and give the end 12, while 0, 6, 9 fails because 9 - 6 is less
    // than 4.
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] != sorted[i - 1] && sorted[i] - sorted[i - 1] < width) return 0;
    // The last sorted entry is the largest, so its end bounds all targets of the bundle.
    return sorted.empty() ? 0 : sorted.back() + width;
}

// The cases of apply_direct_factor, told apart once per bundle instead of
// once per value; the point loops spell each case's arithmetic.
std::uint32_t factor_form(double fr, double fi) noexcept {
    // The order of the tests matters: 1 and -1 are picked out before the general real case. A zero
    // factor counts as real, (0, 2) as imaginary, and a negative zero compares equal to 0 like a
    // positive one.
    if (fi == 0.0 && fr == 1.0) return intr::kScatterOne;
    if (fi == 0.0 && fr == -1.0) return intr::kScatterMinusOne;
    if (fi == 0.0) return intr::kScatterReal;
    if (fr == 0.0) return intr::kScatterImaginary;
    return intr::kScatterGeneral;
}

// The arguments of a whole-step scatter over `view`'s planes, its bundles
// still to be given.
intr::ScatterStepArgs scatter_step_args(const intr::DirectArenaView& view, std::uint64_t pitch, std::uint32_t n,
                                        std::uint64_t width) {
    intr::ScatterStepArgs args;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.pitch = pitch;
    args.points = n;
    args.components = static_cast<std::uint32_t>(width);
    return args;
}

}  // namespace

// Walks the rows once, in order, and cuts them into maximal runs of matching neighbours. Matching
// rows that are not adjacent are not brought together, because the steps must keep the row order.
// For vertices A A B C D D the steps are a batch over rows 0-1, a plain step over rows 2-3 and a
// batch over rows 4-5.
Result<TiledFanoutProgram> build_tiled_fanout_program(std::span<const intr::ContributionRow> rows,
                                                      std::uint32_t component_count, bool shared_factor,
                                                      std::uint32_t scratch_base, std::uint32_t private_factor,
                                                      std::uint32_t batch_runs) {
    if (!fits_u32(rows.size())) return fail_integrity("direct fanout group row count exceeds u32");
    // A request for zero runs becomes one, so the size test after each push below is sure to
    // trigger. The upper limit bounds the scratch a batch can take.
    batch_runs = std::clamp<std::uint32_t>(batch_runs, 1, kFanoutBatchRuns);
    TiledFanoutProgram p;
    p.component_count = component_count;
    p.scratch_base = scratch_base;
    std::vector<Pending> pending;
    const auto n = static_cast<std::uint32_t>(rows.size());
    for (std::uint32_t k = 0; k < n;) {
        // Each candidate is compared with the first row of the run, which is also the row flush
        // copies as the representative.
        std::uint32_t m = k + 1;
        while (m < n && same_vertex(rows[k], rows[m], shared_factor)) ++m;
        if (m - k == 1) {
            // The pending runs come before row k, so their step has to be appended before the
            // plain step that holds it.
            CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
            // A single row extends the last step only if that step is plain and ends exactly at k;
            // otherwise it opens a new plain step.
            if (!p.steps.empty() && !p.steps.back().batch && p.steps.back().row_start + p.steps.back().row_count == k) {
                ++p.steps.back().row_count;
            } else {
                p.steps.push_back({false, k, 1, 0, 0, 0});
            }
        } else {
            pending.push_back({k, m - k});
            if (pending.size() == batch_runs) CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
        }
        k = m;
    }
    // Runs at the end of the group have no later single row to close them.
    CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
    complete_tiled_fanout_program(p, rows);
    return p;
}

// Derives the targets and the `whole` marks from the rows and starts from cleared values, so it
// may run again on the same program. The prepared scatter holds pointers into `targets` and relies
// on the marks, so it has to be prepared after this.
void complete_tiled_fanout_program(TiledFanoutProgram& p, std::span<const intr::ContributionRow> rows) {
    p.targets.clear();
    p.targets.reserve(rows.size());
    // Target i belongs to row i, which lets a bundle's row_start and row_count index the targets
    // directly.
    for (const intr::ContributionRow& row : rows) p.targets.push_back({row.destination, row.flags & 1u});
    p.whole_end = 0;
    std::vector<std::uint32_t> sorted;
    for (FanoutBundle& bundle : p.bundles) {
        // A bundle outside the rows is never proven; its scatter refuses it.
        const bool inside = static_cast<std::uint64_t>(bundle.row_start) + bundle.row_count <= p.targets.size();
        const std::uint64_t end =
            inside ? proven_whole_end(std::span(p.targets).subspan(bundle.row_start, bundle.row_count),
                                      p.component_count, p.scratch_base, sorted)
                   : 0;
        // A bundle without targets writes nothing and needs no proof.
        bundle.whole = inside && (end != 0 || bundle.row_count == 0);
        // Keeps the highest end of the proven bundles, so the scatter can compare one number with
        // the arena instead of testing each target.
        p.whole_end = std::max(p.whole_end, end);
    }
}

// Stores each bundle's factor and its form ahead of time. The scatter still reads the factor from
// the view and uses the stored form only if the values are equal, so a stale binding costs a new
// classification and does not change the result.
void bind_tiled_fanout_factors(TiledFanoutProgram& program, std::span<const double> factor_real,
                               std::span<const double> factor_imag) noexcept {
    for (FanoutBundle& bundle : program.bundles) {
        // Bundles without a factor, or with an index outside either plane, keep the values they
        // had.
        if (bundle.factor == kNoFanoutFactor || bundle.factor >= factor_real.size() ||
            bundle.factor >= factor_imag.size())
            continue;
        bundle.fr = factor_real[bundle.factor];
        bundle.fi = factor_imag[bundle.factor];
        bundle.form = factor_form(bundle.fr, bundle.fi);
    }
}

// Writes out, for each batch step that qualifies, a flat list of bundles with plane offsets,
// target pointers and factors resolved. The factor values are copied, while the scatter later
// matches the factor planes by address and count alone, so values changed in place call for a new
// preparation.
void prepare_tiled_fanout_scatter(TiledFanoutProgram& program, std::uint64_t pitch, std::span<const double> factor_real,
                                  std::span<const double> factor_imag) {
    PreparedFanoutScatter out;
    out.pitch = pitch;
    out.factor_real = factor_real.data();
    out.factor_imag = factor_imag.data();
    out.factor_count = factor_real.size();
    out.targets = program.targets.data();
    const std::uint64_t width = program.component_count;
    // The conditions the per-call road tests before it takes the whole-step
    // loops, each here once: a step that meets them all there takes them for
    // every bundle, in order, and so does its gathered copy.
    const bool usable = pitch != 0 && fits_u32(pitch) && factor_imag.size() == factor_real.size() &&
                        program.whole_end <= program.scratch_base;
    out.planes_needed = program.whole_end;
    out.steps.resize(program.steps.size());
    // If the program as a whole is not usable, the steps keep their size but none is marked ready,
    // and each goes the checked way at run time.
    for (std::size_t s = 0; usable && s < program.steps.size(); ++s) {
        const FanoutStep& step = program.steps[s];
        if (!step.batch || static_cast<std::uint64_t>(step.run_start) + step.run_count > program.runs.size()) continue;
        const std::size_t first = out.bundles.size();
        // Held apart from planes_needed until the step succeeds, so a rejected step does not raise
        // the arena size asked of the others.
        std::uint64_t needed = 0;
        bool ready = true;
        for (std::uint32_t r = step.run_start; ready && r < step.run_start + step.run_count; ++r) {
            const FanoutRun& run = program.runs[r];
            ready = run.scratch_base >= program.scratch_base &&
                    static_cast<std::uint64_t>(run.bundle_start) + run.bundle_count <= program.bundles.size();
            needed = std::max(needed, run.scratch_base + width);
            for (std::uint32_t b = run.bundle_start; ready && b < run.bundle_start + run.bundle_count; ++b) {
                const FanoutBundle& bundle = program.bundles[b];
                const bool no_factor = bundle.factor == kNoFanoutFactor;
                ready = bundle.whole &&
                        static_cast<std::uint64_t>(bundle.row_start) + bundle.row_count <= program.targets.size() &&
                        (no_factor || bundle.factor < out.factor_count);
                if (!ready) break;
                const double fr = no_factor ? 1.0 : factor_real[bundle.factor];
                const double fi = no_factor ? 0.0 : factor_imag[bundle.factor];
                // Component bases become offsets into the planes here: scratch base 100 at pitch 8
                // is offset 800.
                out.bundles.push_back({run.scratch_base * pitch, program.targets.data() + bundle.row_start,
                                       bundle.row_count, no_factor ? intr::kScatterOne : factor_form(fr, fi), fr, fi});
            }
        }
        // Removes the part already gathered for this step, so the next step's bundles follow
        // directly on the last accepted ones.
        if (!ready || !fits_u32(out.bundles.size() - first)) {
            out.bundles.resize(first);
            continue;
        }
        // Steps refer to their bundles by index, not by pointer, because the vector may still move
        // while it grows.
        out.steps[s] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(out.bundles.size() - first),
                        true};
        out.planes_needed = std::max(out.planes_needed, needed);
    }
    program.prepared = std::move(out);
}

// Spreads one batch step's scratch slots to their destinations for the first n points. The
// representatives must already have been evaluated into the scratch of this view.
Status scatter_fanout_runs(const TiledFanoutProgram& program, const FanoutStep& step, const intr::DirectArenaView& view,
                           std::uint32_t n) {
    // A component plane has room for `pitch` points, so a larger n would run into the next
    // component.
    if (view.pitch == 0 || view.current_real == nullptr || view.current_imag == nullptr || n > view.pitch)
        return fail_integrity("direct fanout current arena is unavailable");
    const std::uint64_t pitch = view.pitch;
    // Rounding down leaves out an incomplete last plane. A length of 4096 at pitch 32 gives 128
    // planes, so with width 6 the highest base that passes `inside` is 122.
    const std::uint64_t planes = view.current_len / pitch;
    const std::uint64_t width = program.component_count;
    const auto inside = [&](std::uint64_t base) { return base + width <= planes; };
    const PreparedFanoutScatter& prepared = program.prepared;
    const FanoutStep* steps = program.steps.data();
    // The prepared list is used only for the pitch, targets and factor planes it was made from,
    // and only if `step` is an element of program.steps, since its index is taken by pointer
    // difference. std::less orders even unrelated pointers, which the plain operator does not
    // promise. A copied program has its own targets and so takes the checked way.
    if (prepared.pitch == pitch && prepared.steps.size() == program.steps.size() &&
        prepared.targets == program.targets.data() && view.factor_real == prepared.factor_real &&
        view.factor_imag == prepared.factor_imag && view.factor_count == prepared.factor_count &&
        !std::less<>{}(&step, steps) && std::less<>{}(&step, steps + program.steps.size())) {
        const PreparedFanoutStep& gathered = prepared.steps[static_cast<std::size_t>(&step - steps)];
        if (gathered.ready && prepared.planes_needed <= planes && intr::scatter_step_planes_fit(view)) {
            if (gathered.count == 0) return {};
            intr::ScatterStepArgs args = scatter_step_args(view, pitch, n, width);
            args.bundles = prepared.bundles.data() + gathered.first;
            args.bundle_count = gathered.count;
            intr::active_row_kernels().scatter_step(args);
            return {};
        }
    }
    if (static_cast<std::uint64_t>(step.run_start) + step.run_count > program.runs.size())
        return fail_integrity("direct fanout run range is out of bounds");
    // The whole-step loops are called through `active`, while single bundles go through the table
    // that scatter_loops picks for this view.
    const intr::RowKernelTable& active = intr::active_row_kernels();
    const intr::RowKernelTable& loops = intr::scatter_loops(active, view);
    const std::span<const intr::ScatterTarget> targets = program.targets;
    // A view without factor planes holds no factor.
    const std::uint32_t factor_count =
        view.factor_real == nullptr || view.factor_imag == nullptr ? 0 : view.factor_count;
    // Bundles proven when the program was built (`whole`) gather here and
    // go to the whole-step loops together, their targets untested: each ends
    // at or below `whole_end`, which lies inside these planes and at or
    // below the scratch, where every source starts.  Any other bundle
    // flushes them, has each target tested and runs on its own, so every
    // bundle's writes still come in program order and a failing check
    // leaves exactly the earlier bundles' writes in place.
    const bool step_loops =
        intr::scatter_step_planes_fit(view) && program.whole_end <= program.scratch_base && program.whole_end <= planes;
    // Size of the local buffer, not a limit on a step: a full buffer is handed to the kernel and
    // filled again.
    constexpr std::uint32_t kGathered = 64;
    std::array<intr::ScatterBundle, kGathered> gathered;
    intr::ScatterStepArgs step_args = scatter_step_args(view, pitch, n, width);
    step_args.bundles = gathered.data();
    // Runs the gathered bundles and empties the buffer; with nothing gathered it does nothing, so
    // it can be called before any return. Inside this function it hides the builder's flush.
    const auto flush = [&] {
        if (step_args.bundle_count == 0) return;
        active.scatter_step(step_args);
        step_args.bundle_count = 0;
    };
    // One bundle's scatter per call, over every component, target and point.
    intr::ScatterRowArgs args;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.pitch = pitch;
    args.components = static_cast<std::uint32_t>(width);
    args.points = n;
    for (std::uint32_t r = step.run_start; r < step.run_start + step.run_count; ++r) {
        const FanoutRun& run = program.runs[r];
        // A source must start in the scratch and end inside the arena. The bundles gathered so far
        // have passed their checks and are written before the error is returned.
        if (run.scratch_base < program.scratch_base || !inside(run.scratch_base)) {
            flush();
            return fail_integrity("direct fanout source range is outside its private current arena");
        }
        if (static_cast<std::uint64_t>(run.bundle_start) + run.bundle_count > program.bundles.size()) {
            flush();
            return fail_integrity("direct fanout bundle range is out of bounds");
        }
        const std::uint64_t source = static_cast<std::uint64_t>(run.scratch_base) * pitch;
        for (std::uint32_t b = run.bundle_start; b < run.bundle_start + run.bundle_count; ++b) {
            const FanoutBundle& bundle = program.bundles[b];
            if (static_cast<std::uint64_t>(bundle.row_start) + bundle.row_count > targets.size()) {
                flush();
                return fail_integrity("direct fanout bundle row range is out of bounds");
            }
            double fr = 1.0, fi = 0.0;
            std::uint32_t form = intr::kScatterOne;
            if (bundle.factor != kNoFanoutFactor) {
                if (bundle.factor >= factor_count) {
                    flush();
                    return fail_integrity("direct fanout scatter factor is out of bounds");
                }
                fr = view.factor_real[bundle.factor];
                fi = view.factor_imag[bundle.factor];
                // The form only depends on comparisons with 0 and ±1, which
                // equal values share; a NaN never equals and is told apart.
                form = fr == bundle.fr && fi == bundle.fi ? bundle.form : factor_form(fr, fi);
            }
            const intr::ScatterTarget* first = targets.data() + bundle.row_start;
            // Nothing is written yet at this point; the bundle waits in the buffer until it fills,
            // an unproven bundle or a failed check comes, or the step ends.
            if (step_loops && bundle.whole) {
                gathered[step_args.bundle_count++] = {source, first, bundle.row_count, form, fr, fi};
                if (step_args.bundle_count == kGathered) flush();
                continue;
            }
            // The gathered bundles come earlier in the program, so they must be written before
            // this one.
            flush();
            // All targets are tested before the first write, so a bundle that fails here leaves
            // none of its own values behind.
            for (std::uint32_t t = 0; t < bundle.row_count; ++t) {
                if (!inside(first[t].destination))
                    return fail_integrity("direct fanout destination is outside the current arena");
            }
            args.source = source;
            args.targets = first;
            args.target_count = bundle.row_count;
            args.fr = fr;
            args.fi = fi;
            loops.scatter[form](args);
        }
    }
    // Writes the last, partly filled buffer.
    flush();
    return {};
}

}  // namespace corvesta::recurrence::direct_backend

namespace corvesta::recurrence::direct_backend {
namespace {

// Component counts of a fused vertex's two parents and of its result, and whether it reads
// momentum forms.
struct FusedShape {
    std::uint32_t left;
    std::uint32_t right;
    std::uint32_t destination;
    bool momenta;
};

// Kinds outside these three have no shape, which keeps both the preparation and the loop lookup
// from going on with them.
std::optional<FusedShape> fused_shape(std::uint32_t kind) noexcept {
    switch (kind) {
        case intr::kVertexTensorVector: return FusedShape{6, 4, 4, false};
        case intr::kVertexWedge: return FusedShape{4, 4, 6, false};
        case intr::kVertexThreeVector: return FusedShape{4, 4, 4, true};
        default: return std::nullopt;
    }
}

// One batch step's fused runs and writes appended to `out`, or false (and
// `out` as it was) when the step may not take the fused road.
bool gather_fused_step(const TiledFanoutProgram& program, const FanoutStep& step, const FusedShape& shape,
                       std::uint64_t pitch, std::span<const double> factor_real, std::span<const double> factor_imag,
                       PreparedFusedTile& out, std::vector<std::pair<std::uint64_t, std::uint64_t>>& parents) {
    const std::size_t first_run = out.runs.size();
    const std::size_t first_write = out.writes.size();
    // Cuts both lists back to their length on entry. Earlier steps' entries lie before that length
    // and stay as they are.
    const auto undo = [&] {
        out.runs.resize(first_run);
        out.writes.resize(first_write);
        return false;
    };
    if (!step.batch || static_cast<std::uint64_t>(step.run_start) + step.run_count > program.runs.size() ||
        static_cast<std::uint64_t>(step.representative_start) + step.run_count > program.representatives.size())
        return false;
    const std::uint64_t bases = program.scratch_base;
    const std::uint64_t width = program.component_count;
    // Worked on as local copies and stored only when the step is accepted, so a refused step
    // leaves the requirements unchanged.
    std::uint64_t planes = out.planes_needed;
    std::uint64_t momentum_rows = out.momentum_rows_needed;
    parents.clear();
    for (std::uint32_t i = 0; i < step.run_count; ++i) {
        const FanoutRun& run = program.runs[step.run_start + i];
        const intr::ContributionRow& rep = program.representatives[step.representative_start + i];
        // Parents are plan currents: below the scratch, whole.
        if (rep.left == intr::kNoRowIndex || rep.right == intr::kNoRowIndex ||
            static_cast<std::uint64_t>(rep.left) + shape.left > bases ||
            static_cast<std::uint64_t>(rep.right) + shape.right > bases || rep.factor_index >= factor_real.size())
            return undo();
        if (shape.momenta) {
            if (rep.left_momentum == intr::kNoRowIndex || rep.right_momentum == intr::kNoRowIndex) return undo();
            // Momentum form m takes rows 4m to 4m + 3, so form 2 needs 12 rows.
            momentum_rows = std::max(
                {momentum_rows, std::uint64_t{4} * rep.left_momentum + 4, std::uint64_t{4} * rep.right_momentum + 4});
        }
        parents.emplace_back(rep.left, rep.left + shape.left);
        parents.emplace_back(rep.right, rep.right + shape.right);
        planes = std::max({planes, static_cast<std::uint64_t>(rep.left) + shape.left,
                           static_cast<std::uint64_t>(rep.right) + shape.right});
        if (static_cast<std::uint64_t>(run.bundle_start) + run.bundle_count > program.bundles.size()) return undo();
        intr::FusedTileRun fused{};
        fused.left = rep.left * pitch;
        fused.right = rep.right * pitch;
        fused.left_momentum = shape.momenta ? std::uint64_t{4} * rep.left_momentum * pitch : 0;
        fused.right_momentum = shape.momenta ? std::uint64_t{4} * rep.right_momentum * pitch : 0;
        // This is the representative's factor: the shared one, or the private one when the rows'
        // factors differ. The bundle's factor goes with each write instead, so both are kept, as
        // in the scratch road.
        fused.fr = factor_real[rep.factor_index];
        fused.fi = factor_imag[rep.factor_index];
        // A run finds its writes by position in the one common list, which stays valid when that
        // list grows.
        fused.write_start = static_cast<std::uint32_t>(out.writes.size());
        for (std::uint32_t b = run.bundle_start; b < run.bundle_start + run.bundle_count; ++b) {
            const FanoutBundle& bundle = program.bundles[b];
            const bool no_factor = bundle.factor == kNoFanoutFactor;
            if (!bundle.whole ||
                static_cast<std::uint64_t>(bundle.row_start) + bundle.row_count > program.targets.size() ||
                (!no_factor && bundle.factor >= factor_real.size()))
                return undo();
            const double fr = no_factor ? 1.0 : factor_real[bundle.factor];
            const double fi = no_factor ? 0.0 : factor_imag[bundle.factor];
            const std::uint32_t form = no_factor ? intr::kScatterOne : factor_form(fr, fi);
            for (std::uint32_t t = bundle.row_start; t < bundle.row_start + bundle.row_count; ++t) {
                const intr::ScatterTarget& target = program.targets[t];
                if (target.destination + width > bases) return undo();
                planes = std::max(planes, target.destination + width);
                out.writes.push_back({target.destination * pitch, target.store, form, fr, fi});
            }
        }
        // Tests the whole list as well as this run's share, since the next run's write_start is
        // the list's length narrowed to 32 bits.
        if (!fits_u32(out.writes.size() - fused.write_start) || !fits_u32(out.writes.size())) return undo();
        fused.write_count = static_cast<std::uint32_t>(out.writes.size() - fused.write_start);
        out.runs.push_back(fused);
    }
    // The runs' parents are read after earlier runs' targets are written:
    // no target may reach a parent component of the step.
    // Sorted by first component, each parent's end made the largest end of
    // it and the parents before it: of the parents that start before a
    // target ends, the last then tells whether any reaches into it.
    std::sort(parents.begin(), parents.end());
    // The running maximum is needed because parents differ in width. For parents 0-5 and 1-4 and a
    // width-4 target at 5, the last parent starting before 9 ends at 5 and shows no overlap;
    // raised to 6, it reveals that component 5 is shared.
    for (std::size_t i = 1; i < parents.size(); ++i)
        parents[i].second = std::max(parents[i].second, parents[i - 1].second);
    for (std::size_t w = first_write; w < out.writes.size(); ++w) {
        const std::uint64_t d = out.writes[w].destination / pitch;
        const auto end = std::lower_bound(parents.begin(), parents.end(), d + width,
                                          [](const auto& p, std::uint64_t x) { return p.first < x; });
        if (end != parents.begin() && std::prev(end)->second > d) return undo();
    }
    out.planes_needed = planes;
    out.momentum_rows_needed = momentum_rows;
    return true;
}

}  // namespace

// Flattens the batch steps that the fused kernel of `vertex_kind` can run, copying factor values
// as the scatter preparation does. Steps that do not qualify stay unready and the others are still
// usable. It replaces any earlier preparation, also when the new one turns out inactive.
void prepare_fused_tile_fanout(TiledFanoutProgram& program, std::uint32_t vertex_kind, std::uint64_t pitch,
                               std::span<const double> factor_real, std::span<const double> factor_imag) {
    PreparedFusedTile out;
    const auto shape = fused_shape(vertex_kind);
    if (!shape || shape->destination != program.component_count || pitch == 0 || !fits_u32(pitch) ||
        factor_real.size() != factor_imag.size()) {
        program.fused = std::move(out);
        return;
    }
    out.vertex_kind = vertex_kind;
    out.pitch = pitch;
    out.factor_real = factor_real.data();
    out.factor_imag = factor_imag.data();
    out.factor_count = factor_real.size();
    out.steps.resize(program.steps.size());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parents;
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
        const std::size_t first = out.runs.size();
        if (!gather_fused_step(program, program.steps[s], *shape, pitch, factor_real, factor_imag, out, parents))
            continue;
        out.steps[s] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(out.runs.size() - first), true};
        out.active = true;
    }
    // Step starts and counts were narrowed to 32 bits above, so a longer run list would make them
    // wrong and the whole preparation is dropped.
    if (!fits_u32(out.runs.size())) out = PreparedFusedTile{};
    program.fused = std::move(out);
}

// Returns the kernel loop for this view with `args` filled apart from the runs, or null if the
// preparation does not fit the view. On null `args` is untouched and the caller has to take
// another road. The pitch and factor planes must be the ones prepared for, because offsets and
// factor values are already fixed in the runs.
intr::FusedTileStepLoop fused_tile_loop(const TiledFanoutProgram& program, const void* context,
                                        const intr::DirectArenaView& view, std::uint32_t n,
                                        intr::FusedTileStepArgs& args) noexcept {
    const PreparedFusedTile& f = program.fused;
    if (!f.active || context == nullptr || f.steps.size() != program.steps.size() || view.pitch != f.pitch || n == 0 ||
        n > view.pitch || view.current_real == nullptr || view.current_imag == nullptr ||
        view.factor_real != f.factor_real || view.factor_imag != f.factor_imag || view.factor_count != f.factor_count)
        return nullptr;
    const std::uint64_t pitch = view.pitch;
    // The real and imaginary planes must not overlap, and the arena has to hold the highest parent
    // and target component found during preparation.
    if (view.current_len / pitch < f.planes_needed ||
        !planes_apart(view.current_real, view.current_len, view.current_imag, view.current_len))
        return nullptr;
    const auto shape = fused_shape(f.vertex_kind);
    if (!shape) return nullptr;
    if (shape->momenta) {
        // Momentum offsets were computed with the current pitch, so the momentum planes must share
        // it. Both the length of the buffer and the number of forms have to cover the highest row
        // used, and the buffer must lie apart from the planes being written.
        if (view.momentum == nullptr || view.momentum_components != 4 || view.momentum_pitch != view.pitch ||
            view.momentum_len / pitch < f.momentum_rows_needed ||
            std::uint64_t{4} * view.momentum_count < f.momentum_rows_needed ||
            !planes_apart(view.momentum, view.momentum_len, view.current_real, view.current_len) ||
            !planes_apart(view.momentum, view.momentum_len, view.current_imag, view.current_len))
            return nullptr;
    }
    // Copying the bytes into a local object asks no particular alignment of `context`, which must
    // point to at least a whole IntrinsicScale.
    intr::IntrinsicScale scale;
    std::memcpy(&scale, context, sizeof scale);
    double sr = 0.0;
    double si = 0.0;
    // The scale is resolved from the view on each call and is not part of the preparation, so it
    // may differ between calls.
    if (!intr::resolve_contribution_scale(scale, view, sr, si)) return nullptr;
    const intr::FusedTileStepLoop loop = intr::active_row_kernels().fused_tile[f.vertex_kind];
    if (loop == nullptr) return nullptr;
    args.current_real = view.current_real;
    args.current_imag = view.current_imag;
    args.momentum = shape->momenta ? view.momentum : nullptr;
    args.pitch = pitch;
    args.points = n;
    // Left empty for the caller, who sets them to one ready step's range of fused.runs before
    // calling the loop.
    args.runs = nullptr;
    args.run_count = 0;
    args.runs_after = 0;
    args.prefetch_runs = intr::prefetch_distance(view.current_len, intr::kPrefetchFusedRuns);
    // The full list, not one step's part, because write_start counts from its beginning.
    args.writes = f.writes.data();
    args.scale_real = sr;
    args.scale_imag = si;
    return loop;
}

}  // namespace corvesta::recurrence::direct_backend
