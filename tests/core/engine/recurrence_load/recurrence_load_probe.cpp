// A command-line front end of the root-schedule remap, so that the Python
// tests can compare a bound plan with tables they permuted themselves
// (tests/python/test_recurrence_process_remap.py).
//
//   recurrence_load_probe remap PLAN REMAP_JSON OUT
//       decodes the plan payload PLAN, checks the remap record (a
//       RecurrenceProcessRemap in JSON), binds the plan and writes the bound
//       plan's payload to OUT
//
// Prints one JSON object; failures as {"ok": false, "kind", "message"}.
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "core/engine/recurrence_load/process_remap.hpp"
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
    std::cout << fmt::format("{{\"ok\": true, \"runtime_layout_digest\": \"{}\"}}\n", to_hex(bound->runtime_layout_digest()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "remap") return remap(args[1], args[2], args[3]);
    return test_probe::usage("recurrence_load_probe remap PLAN REMAP_JSON OUT");
}
