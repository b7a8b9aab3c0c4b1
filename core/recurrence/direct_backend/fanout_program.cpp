#include "core/recurrence/direct_backend/fanout_program.hpp"

#include <algorithm>
#include <array>

#include "core/foundations/checked.hpp"
#include "core/recurrence/direct_backend/fused_fanout.hpp"

namespace corvesta::recurrence::direct_backend {
namespace intr = direct_arena::intrinsics;
namespace {

constexpr std::uint32_t kCertifiedReuse = 2;

bool same_vertex(const intr::ContributionRow& a, const intr::ContributionRow& b, bool shared_factor) noexcept {
    return (a.flags & kCertifiedReuse) == 0 && (b.flags & kCertifiedReuse) == 0 && a.left == b.left &&
           a.right == b.right && a.left_momentum == b.left_momentum && a.right_momentum == b.right_momentum &&
           a.unread == b.unread && (!shared_factor || a.factor_index == b.factor_index);
}

struct Pending {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

Status flush(std::span<const intr::ContributionRow> rows, bool shared_factor, std::uint32_t private_factor,
             std::vector<Pending>& pending, TiledFanoutProgram& p) {
    if (pending.empty()) return {};
    FanoutStep step;
    step.batch = true;
    step.row_start = pending.front().start;
    step.representative_start = static_cast<std::uint32_t>(p.representatives.size());
    step.run_start = static_cast<std::uint32_t>(p.runs.size());
    step.run_count = static_cast<std::uint32_t>(pending.size());
    const std::uint64_t scratch = static_cast<std::uint64_t>(pending.size()) * p.component_count;
    // The last run's scratch base must fit; the end of the scratch range is
    // the backend's current arena, which its compilation bounds by u32.
    if (p.scratch_base + (scratch - p.component_count) > kU32Max)
        return fail_integrity("direct fanout scratch component base exceeds u32");
    if (scratch > kU32Max) return fail_integrity("direct fanout scratch size exceeds u32");
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto [start, length] = pending[i];
        FanoutRun run;
        run.row_start = start;
        run.row_count = length;
        run.scratch_base = p.scratch_base + static_cast<std::uint32_t>(i) * p.component_count;
        run.bundle_start = static_cast<std::uint32_t>(p.bundles.size());
        intr::ContributionRow rep = rows[start];
        rep.destination = run.scratch_base;
        rep.flags = 1;
        if (shared_factor) {
            p.bundles.push_back({start, length, kNoFanoutFactor});
        } else {
            rep.factor_index = private_factor;
            p.uses_private_factor = true;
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
    p.scratch_size = std::max(p.scratch_size, static_cast<std::uint32_t>(scratch));
    p.steps.push_back(step);
    pending.clear();
    return {};
}

// The cases of apply_direct_factor, told apart once per bundle instead of
// once per value; the point loops spell each case's arithmetic.
std::uint32_t factor_form(double fr, double fi) noexcept {
    if (fi == 0.0 && fr == 1.0) return intr::kScatterOne;
    if (fi == 0.0 && fr == -1.0) return intr::kScatterMinusOne;
    if (fi == 0.0) return intr::kScatterReal;
    if (fr == 0.0) return intr::kScatterImaginary;
    return intr::kScatterGeneral;
}

}  // namespace

Result<TiledFanoutProgram> build_tiled_fanout_program(std::span<const intr::ContributionRow> rows,
                                                      std::uint32_t component_count, bool shared_factor,
                                                      std::uint32_t scratch_base, std::uint32_t private_factor) {
    if (rows.size() > kU32Max) return fail_integrity("direct fanout group row count exceeds u32");
    TiledFanoutProgram p;
    p.component_count = component_count;
    p.scratch_base = scratch_base;
    std::vector<Pending> pending;
    const auto n = static_cast<std::uint32_t>(rows.size());
    for (std::uint32_t k = 0; k < n;) {
        std::uint32_t m = k + 1;
        while (m < n && same_vertex(rows[k], rows[m], shared_factor)) ++m;
        if (m - k == 1) {
            CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
            if (!p.steps.empty() && !p.steps.back().batch && p.steps.back().row_start + p.steps.back().row_count == k) {
                ++p.steps.back().row_count;
            } else {
                p.steps.push_back({false, k, 1, 0, 0, 0});
            }
        } else {
            pending.push_back({k, m - k});
            if (pending.size() == kFanoutBatchRuns)
                CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
        }
        k = m;
    }
    CORVESTA_TRY(flush(rows, shared_factor, private_factor, pending, p));
    return p;
}

Status scatter_fanout_runs(const TiledFanoutProgram& program, const FanoutStep& step,
                           std::span<const intr::ContributionRow> rows, const intr::DirectArenaView& view,
                           std::uint32_t n) {
    if (view.pitch == 0 || view.current_real == nullptr || view.current_imag == nullptr || n > view.pitch)
        return fail_integrity("direct fanout current arena is unavailable");
    const std::uint64_t pitch = view.pitch;
    const std::uint64_t planes = view.current_len / pitch;
    const std::uint64_t width = program.component_count;
    const auto inside = [&](std::uint64_t base) { return base + width <= planes; };
    if (static_cast<std::uint64_t>(step.run_start) + step.run_count > program.runs.size())
        return fail_integrity("direct fanout run range is out of bounds");
    const intr::RowKernelTable& active = intr::active_row_kernels();
    const intr::RowKernelTable& loops = intr::scatter_loops(active, view);
    // Checked bundles gather here and go to the whole-step loops together;
    // a bundle those loops cannot take (a destination inside the scratch,
    // planes that overlap) flushes them and runs on its own, so every
    // bundle's writes still come in program order and a failing check
    // leaves exactly the earlier bundles' writes in place.
    const bool step_loops = intr::scatter_step_planes_fit(view);
    constexpr std::uint32_t kGathered = 64;
    constexpr std::uint32_t kPairedTargets = 16;
    std::array<intr::ScatterBundle, kGathered> gathered;
    intr::ScatterStepArgs step_args;
    step_args.current_real = view.current_real;
    step_args.current_imag = view.current_imag;
    step_args.pitch = pitch;
    step_args.points = n;
    step_args.components = static_cast<std::uint32_t>(width);
    step_args.bundles = gathered.data();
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
        if (run.scratch_base < program.scratch_base || !inside(run.scratch_base)) {
            flush();
            return fail_integrity("direct fanout source range is outside its private current arena");
        }
        if (static_cast<std::uint64_t>(run.bundle_start) + run.bundle_count > program.bundles.size()) {
            flush();
            return fail_integrity("direct fanout bundle range is out of bounds");
        }
        for (std::uint32_t b = run.bundle_start; b < run.bundle_start + run.bundle_count; ++b) {
            const FanoutBundle& bundle = program.bundles[b];
            if (static_cast<std::uint64_t>(bundle.row_start) + bundle.row_count > rows.size()) {
                flush();
                return fail_integrity("direct fanout bundle row range is out of bounds");
            }
            double fr = 1.0, fi = 0.0;
            if (bundle.factor != kNoFanoutFactor) {
                if (bundle.factor >= view.factor_count || view.factor_real == nullptr || view.factor_imag == nullptr) {
                    flush();
                    return fail_integrity("direct fanout scatter factor is out of bounds");
                }
                fr = view.factor_real[bundle.factor];
                fi = view.factor_imag[bundle.factor];
            }
            const std::uint32_t form = bundle.factor == kNoFanoutFactor ? intr::kScatterOne : factor_form(fr, fi);
            // The whole-step loops take a bundle whose targets lie below the
            // scratch (which starts at the program's scratch base, so no
            // target is a source) and start at one component or at least a
            // width apart; a bundle of many targets is not searched.
            bool whole = step_loops && bundle.row_count <= kPairedTargets;
            for (std::uint32_t row = bundle.row_start; row < bundle.row_start + bundle.row_count; ++row) {
                const std::uint64_t destination = rows[row].destination;
                if (!inside(destination)) {
                    flush();
                    return fail_integrity("direct fanout destination is outside the current arena");
                }
                whole = whole && destination + width <= program.scratch_base;
                for (std::uint32_t other = bundle.row_start; whole && other < row; ++other) {
                    const std::uint64_t d = rows[other].destination;
                    whole = d == destination || d + width <= destination || destination + width <= d;
                }
            }
            const std::uint64_t source = static_cast<std::uint64_t>(run.scratch_base) * pitch;
            if (whole) {
                gathered[step_args.bundle_count++] = {
                    source, rows.data() + bundle.row_start, bundle.row_count, form, fr, fi};
                if (step_args.bundle_count == kGathered) flush();
                continue;
            }
            flush();
            args.source = source;
            args.targets = rows.data() + bundle.row_start;
            args.target_count = bundle.row_count;
            args.fr = fr;
            args.fi = fi;
            loops.scatter[form](args);
        }
    }
    flush();
    return {};
}

}  // namespace corvesta::recurrence::direct_backend
