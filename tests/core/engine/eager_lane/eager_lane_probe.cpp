// A command-line front end of the eager Direct-Arena backend for
// tests/python/test_eager_native_totals.py.
//
//   eager_lane_probe totals ARTIFACT PACK NATIVE_PACK TILE INPUTS [LANES]
//
// Opens the artifact, decodes its eager plan with the kernel pack PACK,
// prepares its model parameters and lays the plan out; binds the native
// DirectTable kernels that NATIVE_PACK names (libraries and evaluator states
// are declared payloads of the artifact under "model/eager-kernels"),
// prepares the Direct-Arena backend with point tile size TILE and runs the
// eager totals over the batch in INPUTS (u64 points, then the value rows as
// complex pairs and the momentum rows, component-major). Prints
// {"ok": true, "totals": [...], "tile": T} (normalised) or the error.
// NATIVE_PACK may be a "jit" pack, its plane applications built at LANES
// points per call (1 or 4; the host's choice without it).
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/eager_native_lane.hpp"

namespace {

using namespace corvesta;

Result<std::string> totals(const std::string& artifact_root, const std::string& pack_path,
                           const std::string& native_path, std::uint64_t tile, const std::string& inputs_path,
                           std::uint64_t lanes) {
    auto lane =
        CORVESTA_TRY(test_support::prepare_native_eager_lane(artifact_root, pack_path, native_path, tile, lanes));
    const auto batch = CORVESTA_TRY(test_support::read_eager_batch_file(inputs_path, *lane.plan));
    std::vector<double> out(batch.points);
    CORVESTA_TRY(eager_lane::run_eager_direct_totals(
        lane.scheduler, {batch.values, batch.momenta, lane.parameters, batch.points}, out));
    for (double& v : out) v *= lane.normalization;
    return fmt::format("{{\"ok\": true, \"tile\": {}, \"totals\": [{:.17g}]}}",
                       lane.scheduler.binding.workspace.tile_capacity(), fmt::join(out, ", "));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 6 || args.size() == 7) && args[0] == "totals") {
        const auto out = totals(args[1], args[2], args[3], std::stoull(args[4]), args[5],
                                args.size() == 7 ? std::stoull(args[6]) : 0);
        if (!out) return test_probe::report_error(out.error());
        std::cout << *out << "\n";
        return 0;
    }
    return test_probe::usage("eager_lane_probe totals ARTIFACT PACK NATIVE_PACK TILE INPUTS [LANES]");
}
