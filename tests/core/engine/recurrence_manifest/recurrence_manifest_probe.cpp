// A command-line front end of the recurrence execution-manifest loader for
// the Python tables (tests/python/test_recurrence_execution_manifest.py).
//
//   recurrence_manifest_probe parse MANIFEST OUTER   parse MANIFEST for the outer
//                                                    process described by the JSON file OUTER
//   recurrence_manifest_probe load ARTIFACT PROCESS  open an artifact directory and load
//                                                    the manifest of PROCESS through its inventory
//
//   recurrence_manifest_probe batch CASES            those runs, one a line of CASES
//                                                    (tests/support/probe_batch.hpp)
//
// Each prints {"ok": true, ...} or {"ok": false, "kind": ..., "message": ...}.
#include <iostream>

#include <fmt/format.h>

#include "core/artifact/loaded_artifact.hpp"
#include "core/engine/recurrence_manifest/recurrence_manifest.hpp"
#include "tests/core/engine/outer_process_file.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;

using test_probe::json_string;
using test_probe::read_file;
constexpr auto& report = test_probe::report_error;

int success(const RecurrenceExecutionManifest& m) {
    std::cout << fmt::format("{{\"ok\": true, \"key\": {}, \"layout\": {}, \"flows\": {}, \"templates\": {}}}\n",
                             json_string(m.key),
                             json_string(lc_flow_layout_name(m.plan.inspection_summary.lc_flow_layout)),
                             m.runtime_metadata.public_color_flows.size(), m.runtime_metadata.source_templates.size());
    return 0;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "parse") {
        const auto process = test_probe::read_outer_process(args[2]);
        if (!process) return report(process.error());
        const auto text = read_file(args[1]);
        const auto manifest = parse_recurrence_execution_manifest(
            text, fmt::format("processes/{}/execution.json", process->id), *process);
        if (!manifest) return report(manifest.error());
        return success(*manifest);
    }
    if (args.size() == 3 && args[0] == "load") {
        auto opened = artifact::open_process_artifact(args[1], std::optional<std::string>(args[2]));
        if (!opened) return report(opened.error());
        const auto manifest = load_recurrence_execution_manifest(opened->artifact, opened->selection.process);
        if (!manifest) return report(manifest.error());
        return success(*manifest);
    }
    return test_probe::usage("recurrence_manifest_probe parse MANIFEST OUTER | load ARTIFACT PROCESS");
}

}  // namespace

int main(int argc, char** argv) {
    if (test_probe::is_batch(argc, argv)) return test_probe::run_batch("recurrence_manifest_probe", argv[2], run);
    return run(argc, argv);
}
