// Writes the sample eager plan (sample_plan.hpp) as an eager runtime
// container, for the Python cross-check of its records
// (tests/python/test_qelbin_eager.py).
//
//   eager_runtime_probe DEST     prints the container summary as JSON
#include <iostream>

#include <fmt/format.h>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "tests/core/eager_runtime/sample_plan.hpp"

int main(int argc, char** argv) {
    using namespace corvesta;
    if (argc != 2) {
        std::cerr << "usage: eager_runtime_probe DEST\n";
        return 2;
    }
    const EagerPlanV3 plan = eager_test::sample_plan();
    const auto summary = write_eager_plan_v3_container(eager_plan_v3_view(plan), argv[1]);
    if (!summary) {
        std::cerr << summary.error().message << "\n";
        return 1;
    }
    std::cout << fmt::format(
        "{{\"index_sha256\": \"{}\", \"sha256\": \"{}\", \"member_count\": {}, \"unpacked_size_bytes\": {}, "
        "\"size_bytes\": {}}}\n",
        to_hex(summary->index_sha256), to_hex(summary->sha256), summary->member_count, summary->unpacked_size_bytes,
        summary->size_bytes);
    return 0;
}
