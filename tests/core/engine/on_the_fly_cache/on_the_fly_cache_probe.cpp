// The cache file as tests/python/test_on_the_fly_cache.py sees it from
// outside: `write PATH` saves the fixture body (cache_fixture.hpp) under the
// fixture's runtime identity; `read PATH` loads a file for that runtime and
// prints whether it decoded to the fixture body and the SHA-256 of the file
// its body encodes back to.
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/engine/native_runtime_writer.hpp"
#include "core/engine/on_the_fly_cache/cache_file.hpp"
#include "tests/core/engine/on_the_fly_cache/cache_fixture.hpp"
#include "tests/support/probe_main.hpp"

namespace {

using namespace corvesta;
using namespace corvesta::on_the_fly_cache;

engine::NativeRuntime fixture_runtime() {
    const OnTheFlyCacheHeader header = test_fixture::header();
    engine::NativeRuntime runtime;
    engine::NativeRuntimeWriter(runtime).lane() = engine::ExecutionLane::OnTheFly;
    engine::NativeRuntimeWriter(runtime).identity().artifact_id = header.artifact_id;
    engine::NativeRuntimeWriter(runtime).identity().process_key = header.process_key;
    engine::NativeRuntimeWriter(runtime).identity().external_permutation = header.external_permutation;
    return runtime;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return test_probe::usage("on_the_fly_cache_probe write|read PATH");
    const std::string command = argv[1];
    const engine::NativeRuntime runtime = fixture_runtime();
    if (command == "write") {
        if (auto saved = save_on_the_fly_cache(runtime, test_fixture::body(), argv[2]); !saved)
            return test_probe::report_error(saved.error());
        std::cout << "{\"ok\": true}\n";
        return 0;
    }
    if (command == "read") {
        const auto body = load_on_the_fly_cache(runtime, argv[2]);
        if (!body) return test_probe::report_error(body.error());
        const auto again = encode_on_the_fly_cache(test_fixture::header(), *body);
        std::cout << fmt::format("{{\"ok\": true, \"is_fixture\": {}, \"reencoded_sha256\": \"{}\"}}\n",
                                 *body == test_fixture::body() ? "true" : "false", sha256_hex(again));
        return 0;
    }
    return test_probe::usage("on_the_fly_cache_probe write|read PATH");
}
