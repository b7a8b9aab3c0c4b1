// Points per second of the eager totals of e+ e- -> mu+ mu- on the
// Direct-Arena with native DirectTable kernels or JIT plane applications (a
// "jit" pack as NATIVE_PACK, built at LANES points per call), one core, with the time of a
// batch split into fill (amplitude clear, inputs, factor planes), kernel calls
// (stage callables and copies), closures and reduction.
//
//   eager_totals_bench ARTIFACT PACK NATIVE_PACK INPUTS [TILE [LANES]]
//
// The artifact, packs and an input batch come from run_eager_bench.py (the
// test-side generator); larger batches repeat its points cyclically.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/direct_arena/storage.hpp"
#include "core/eager_runtime/direct_execution_arena.hpp"
#include "tests/support/eager_native_lane.hpp"

namespace {

using namespace corvesta;
using clock_type = std::chrono::steady_clock;

// Replays the scheduler's tile loop with a timer after each phase, and reports throughput together
// with the share of time per phase. The bench function prepares one lane, then for each batch size
// builds the inputs, makes one untimed library run and repeats the timed loop on the same
// scheduler. Phase times add up over those repeats and over their tiles. Tiles share one
// workspace, accumulator and scratch buffer, so the steps inside a tile depend on their order:
// fill, stages, closures, reduction.
struct Phases {
    double fill = 0, kernel = 0, closure = 0, reduction = 0;
};

// Returns the time since t and moves t to the same clock reading, so successive laps join without
// a gap and no interval is counted twice.
double since(clock_type::time_point& t) {
    const auto now = clock_type::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

// The tile loop of the totals run, with a timer around each phase.
Status run_timed(eager_lane::EagerDirectArenaScheduler& s, const eager_lane::EagerBatchView& batch,
                 std::span<double> out, Phases& phases) {
    // Couplings and the entry list below are prepared once per batch, before the first lap: their
    // cost lowers points/s but appears in no phase.
    CORVESTA_TRY(eager_lane::load_eager_direct_couplings(s, batch.parameters));
    const auto& schedule = *s.default_schedule;
    std::vector<eager_runtime::EagerReductionEntry> entries;
    for (const std::uint64_t e : schedule.selected_reduction_entries) entries.push_back(s.reduction_entries[e]);
    auto& w = s.binding.workspace;
    const auto amplitudes = static_cast<std::uint32_t>(s.plan->amplitude_count);
    for (std::uint64_t start = 0; start < batch.points;) {
        // The last tile may be short: 1000 points at capacity 64 make 15 full tiles and one of 40.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch.points - start, w.tile_capacity()));
        auto t = clock_type::now();
        CORVESTA_TRY(w.set_active_points(n));
        // The workspace is reused from tile to tile, so the previous tile's amplitudes are cleared
        // before new ones are formed.
        CORVESTA_TRY(direct_arena::clear_split_plane_range(w.amplitude_real().as_mut_slice(),
                                                           w.amplitude_imaginary().as_mut_slice(), amplitudes,
                                                           w.pitch(), n, 0, amplitudes, "amplitude arena"));
        // Takes the whole batch with its point count and this tile's start, since a component's
        // values lie batch.points apart.
        CORVESTA_TRY(eager_runtime::fill_eager_tile_inputs(s.ranges, s.value_layout.intervals, w, s.initial_values,
                                                           s.value_slot_rows, s.momentum_slot_rows, false, batch.points,
                                                           start, n, batch.initial_values, batch.momenta));
        CORVESTA_TRY(
            eager_runtime::write_eager_factor_planes(s.couplings, schedule.factors, s.binding, batch.parameters));
        phases.fill += since(t);
        // Stages run in schedule order, and within one the copies sit between invocation and
        // finalization; that order must stay. The copies are charged to the kernel phase.
        for (const auto& stage : schedule.stages) {
            CORVESTA_TRY(eager_runtime::call_eager_direct_callable(stage.invocation_callables, s.binding, n));
            eager_runtime::copy_eager_current_components(stage.copies, w, n);
            CORVESTA_TRY(eager_runtime::call_eager_direct_callable(stage.finalization_callables, s.binding, n));
        }
        phases.kernel += since(t);
        CORVESTA_TRY(eager_runtime::call_eager_direct_callable(schedule.closure_callables, s.binding, n));
        eager_runtime::run_eager_direct_closures(schedule.direct_closures, w, s.reduction_accumulator, n);
        phases.closure += since(t);
        eager_runtime::reduce_eager_amplitudes(s.reduction_groups, entries, w, s.reduction_accumulator, s.point_scratch,
                                               n);
        // The scratch buffer is indexed from the tile's first point, out from the batch's: with
        // full tiles of 64, the third lands at 128. out needs room for batch.points values.
        std::copy_n(s.point_scratch.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(start));
        phases.reduction += since(t);
        start += n;
    }
    return {};
}

Status bench(int argc, char** argv) {
    const std::uint64_t tile = argc > 5 ? std::stoull(argv[5]) : 64;
    const std::uint64_t lanes = argc > 6 ? std::stoull(argv[6]) : 0;
    auto lane = CORVESTA_TRY(test_support::prepare_native_eager_lane(argv[1], argv[2], argv[3], tile, lanes));
    // The pack is read again here just for its backend name, which selects the label printed
    // below.
    const auto kernels = CORVESTA_TRY(test_support::read_kernel_pack_file(argv[3]));
    const std::string kind = kernels.backend == "jit"
                                 ? (lanes == 0 ? std::string("JIT plane applications (host width)")
                                               : "JIT plane applications, " + std::to_string(lanes) + " lane(s)")
                                 : std::string("native kernels");
    const auto sample = CORVESTA_TRY(test_support::read_eager_batch_file(argv[4], *lane.plan));
    const std::uint64_t values = lane.plan->value_component_count, momenta = lane.plan->momentum_component_count;
    std::printf("eager totals, e+ e- -> mu+ mu-, %s, tile %u, one core\n", kind.c_str(),
                lane.scheduler.binding.workspace.tile_capacity());
    std::printf("%10s %14s %9s %9s %9s %9s\n", "points", "points/s", "fill%", "kernel%", "closure%", "reduce%");
    for (const std::uint64_t points : {1ull, 8ull, 64ull, 1000ull, 1000000ull}) {
        std::vector<eager_plan::Complex> v(values * points);
        std::vector<double> m(momenta * points);
        // Values are grouped by component, so a larger batch is not the sample appended to itself:
        // the stride changes from sample.points to points. With a 64-point sample, point 70 of a
        // component takes that component's sample point 6.
        for (std::uint64_t c = 0; c < values; ++c)
            for (std::uint64_t p = 0; p < points; ++p)
                v[c * points + p] = sample.values[c * sample.points + p % sample.points];
        for (std::uint64_t c = 0; c < momenta; ++c)
            for (std::uint64_t p = 0; p < points; ++p)
                m[c * points + p] = sample.momenta[c * sample.points + p % sample.points];
        std::vector<double> out(points);
        const eager_lane::EagerBatchView batch{v, m, lane.parameters, points};
        CORVESTA_TRY(eager_lane::run_eager_direct_totals(lane.scheduler, batch, out));  // warm up, checks the batch
        Phases phases;
        std::uint64_t evaluated = 0;
        const auto t0 = clock_type::now();
        double elapsed = 0;
        // At least half a second and three full passes; the clock is checked between passes, so
        // large batches can run well past the half second.
        while (elapsed < 0.5 || evaluated < 3 * points) {
            CORVESTA_TRY(run_timed(lane.scheduler, batch, out, phases));
            evaluated += points;
            elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
        }
        // Shares are taken of the timed phases, not of elapsed, so they add up to 100% before
        // rounding. Phases of 0.1, 0.3, 0.05 and 0.05 s print as 20, 60, 10 and 10.
        const double sum = phases.fill + phases.kernel + phases.closure + phases.reduction;
        std::printf("%10llu %14.4g %9.1f %9.1f %9.1f %9.1f\n", static_cast<unsigned long long>(points),
                    double(evaluated) / elapsed, 100 * phases.fill / sum, 100 * phases.kernel / sum,
                    100 * phases.closure / sum, 100 * phases.reduction / sum);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // bench reads argv[1] to argv[4] without checking, so this test has to come first.
    if (argc < 5) {
        std::fprintf(stderr, "usage: eager_totals_bench ARTIFACT PACK NATIVE_PACK INPUTS [TILE [LANES]]\n");
        return 2;
    }
    const Status done = bench(argc, argv);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
