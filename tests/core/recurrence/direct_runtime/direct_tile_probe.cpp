// `direct_tile_probe PROGRAM MOMENTA POINTS TILE OUT`: runs a hand-built
// direct program (tests/support/recurrence/direct_tiles.py) over point-major
// momenta with the given tile size and writes the amplitudes (point-major,
// complex as two f64), or prints the error and exits 1.  A sixth argument
// "plain" runs one-point tiles through the row kernels instead of fused fanouts
// and interaction stages, "no-interactions" without interaction stages.  A
// program with an interaction section prints a second line "interactions K
// terminal T" (the stages built and those that absorbed the closure).
//
// `direct_tile_probe batch CASES`: those runs, one a line of CASES
// (tests/support/probe_batch.hpp).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/core/recurrence/direct_runtime/direct_tile_program.hpp"
#include "tests/support/probe_batch.hpp"
#include "tests/support/whole_file.hpp"

using namespace corvesta::recurrence::direct_runtime;

namespace {

int run(int argc, char** argv) {
    if (argc != 6 && argc != 7) return 2;
    const std::string mode = argc == 7 ? argv[6] : "";
    const bool fuse = mode != "plain";
    const std::vector<std::uint8_t> program_bytes = corvesta::test_support::read_whole_file(argv[1]);
    const std::vector<char> mbytes =
        corvesta::test_support::read_whole_file_as<std::vector<char>>(argv[2]).value_or(std::vector<char>());
    std::vector<double> momenta(mbytes.size() / 8);
    std::memcpy(momenta.data(), mbytes.data(), momenta.size() * 8);
    const std::uint64_t points = std::stoull(argv[3]);
    const auto tile = static_cast<std::uint32_t>(std::stoul(argv[4]));
    corvesta::recurrence::direct_runtime::testing::ProgramContexts ctx;
    auto program = corvesta::recurrence::direct_runtime::testing::read_tile_program(program_bytes, ctx);
    if (!program) {
        std::printf("%s\n", program.error().message.c_str());
        return 1;
    }
    // Interaction stages are single-point kernels: "plain" and
    // "no-interactions" run their groups row by row.
    const bool sectioned = !program->interactions.entries.empty();
    if (mode == "plain" || mode == "no-interactions") program->interactions = {};
    std::size_t stages = program->interactions.stages.size(), terminal = 0;
    for (const auto& s : program->interactions.stages) terminal += s.program.terminal_rows.empty() ? 0 : 1;
    auto runtime = DirectRecurrenceRuntime::create(std::move(*program), tile, 64, fuse);
    if (!runtime) {
        std::printf("%s\n", runtime.error().message.c_str());
        return 1;
    }
    auto amplitudes = runtime->evaluate(momenta, points);
    if (!amplitudes) {
        std::printf("%s\n", amplitudes.error().message.c_str());
        return 1;
    }
    std::ofstream out(argv[5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(amplitudes->data()),
              static_cast<std::streamsize>(amplitudes->size() * sizeof((*amplitudes)[0])));
    std::printf("tile %u pitch %u\n", runtime->tile_capacity(), runtime->pitch());
    if (sectioned) std::printf("interactions %zu terminal %zu\n", stages, terminal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvesta::test_probe::is_batch(argc, argv))
        return corvesta::test_probe::run_batch("direct_tile_probe", argv[2], run);
    return run(argc, argv);
}
