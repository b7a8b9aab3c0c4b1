// A command-line front end of the root-schedule remap, so that the Python
// tests can compare a bound plan with tables they permuted themselves
// (tests/python/test_recurrence_process_remap.py).
//
//   recurrence_load_probe remap PLAN REMAP_JSON OUT
//       decodes the plan payload PLAN, checks the remap record (a
//       RecurrenceProcessRemap in JSON), binds the plan and writes the bound
//       plan's payload to OUT
//
//   recurrence_load_probe prepare ARTIFACT [PROCESS]
//       runs the load of a recurrence artifact up to the inputs of the
//       lane's preparation and prints a summary of them
//
// Prints one JSON object; failures as {"ok": false, "kind", "message"}.
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/engine/recurrence_load/process_remap.hpp"
#include "core/engine/runtime_load/process_load.hpp"
#include "core/json/record.hpp"
#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;

int remap(const std::string& plan_path, const std::string& remap_path, const std::string& out) {
    const auto plan = decode_direct_plan(test_probe::read_file(plan_path));
    if (!plan) return test_probe::report_error(plan.error());
    const auto record = json::read_record<RecurrenceProcessRemap>(test_probe::read_file(remap_path));
    if (!record) return test_probe::report_error(record.error());
    if (const auto ok = validate_process_ready_bijections(*record); !ok) return test_probe::report_error(ok.error());
    const auto bound = bind_root_schedule_to_process(*plan, *record);
    if (!bound) return test_probe::report_error(bound.error());
    const auto bytes = encode_direct_plan_bytes(*bound);
    if (!bytes) return test_probe::report_error(bytes.error());
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::cout << fmt::format("{{\"ok\": true, \"runtime_layout_digest\": \"{}\"}}\n",
                             to_hex(bound->runtime_layout_digest()));
    return 0;
}

template <class T>
std::string json_list(const std::vector<T>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", values[i]);
    return out + "]";
}

int prepare(const std::string& artifact_path, const std::optional<std::string>& process) {
    auto opened = runtime_load::open_runtime_artifact(artifact_path, process);
    if (!opened) return test_probe::report_error(opened.error());
    const auto* manifest = std::get_if<std::unique_ptr<RecurrenceExecutionManifest>>(&opened->execution.manifest);
    if (manifest == nullptr)
        return test_probe::report_error(CorvestaError::invalid_argument("not a recurrence artifact"));
    const auto physics = runtime_load::read_process_physics(opened->artifact, opened->selection.process);
    if (!physics) return test_probe::report_error(physics.error());
    const auto prepared = runtime_load::load_recurrence_runtime(opened->artifact, opened->execution.evaluator_directory,
                                                                **manifest, *physics);
    if (!prepared) return test_probe::report_error(prepared.error());
    const RecurrenceCommonRuntime& c = prepared->inputs.common;
    std::vector<std::size_t> domain_sizes;
    for (const auto& d : prepared->inputs.source_domains) domain_sizes.push_back(d.size());
    std::vector<std::uint32_t> executor_ids;
    for (const auto& e : prepared->executors.executors) executor_ids.push_back(e.id);
    std::vector<std::uint32_t> bound_ids;
    std::vector<std::string> fused;  // [id, class, variant, destination components] of each contribution
    const PreparedExecutorPool& pool = *prepared->executor_pool;
    for (std::size_t id = 0; id < pool.bound.size(); ++id) {
        if (pool.bound[id]) bound_ids.push_back(static_cast<std::uint32_t>(id));
        if (pool.shapes[id])
            fused.push_back(fmt::format("[{}, {}, {}, {}]", id, pool.fused[id].kind_class, pool.fused[id].variant,
                                        pool.shapes[id]->destination_components));
    }
    std::cout << fmt::format(
        "{{\"ok\": true, \"key\": \"{}\", \"stage_count\": {}, \"normalization\": {}, \"color_factor\": {}, "
        "\"parameter_values\": {}, \"public_flow_bindings\": {}, \"helicity_mapping\": {}, "
        "\"source_domain_sizes\": {}, \"executor_ids\": {}, \"bound_executor_ids\": {}, \"contributions\": [{}], "
        "\"prepared_defaults\": {}, "
        "\"runtime_layout_digest\": \"{}\", \"color_contraction\": {}}}\n",
        c.key, c.stage_count, c.normalization, c.color_factor, json_list(c.parameter_values),
        json_list(prepared->public_flow_bindings), json_list(prepared->helicity_mapping), json_list(domain_sizes),
        json_list(executor_ids), json_list(bound_ids), fmt::join(fused, ", "),
        prepared->inputs.prepared_defaults.size(), to_hex(prepared->plan.runtime_layout_digest()),
        prepared->color_contraction.has_value() ? "true" : "false");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "remap") return remap(args[1], args[2], args[3]);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "prepare")
        return prepare(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    return test_probe::usage("recurrence_load_probe remap PLAN REMAP_JSON OUT | prepare ARTIFACT [PROCESS]");
}
