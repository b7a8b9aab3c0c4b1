// Throughput of a contracted-colour lane's colour work per point tile.
//
// For g g -> g g, g g g and g g g g at full colour (the trace-basis colour
// matrices of Gell-Mann traces over 6, 24 and 120 orderings, two helicity
// components), the test-side generator's payloads in repeated storage
// (direct road) and as convolution kernels of S_3, S_4, S_5 (symmetric-group
// road) are contracted over random tile amplitudes; and a Walsh payload of
// three q qbar g g systems.  Prints points per second of the colour work
// alone (the recursion that fills the planes is not included), for tiles of
// 8 points (those of many-leg processes) and of 64: through the direct tile
// view, through the dense replay planes a contracted lane stages its tiles
// in, and through the direct view after AVX code has left the upper halves
// of the vector registers dirty, as a library the caller ran before
// (OpenBLAS's matrix product, say) may; legacy SSE code mixed with VEX code
// stalls in that state (x86-64 with AVX2 only; elsewhere the last column
// repeats the first); and through the dense planes walking the entries one
// by one, without the entry program a lane builds when it is prepared.
//
//   color_work_bench FIXTURE_DIR   (build/<config>/tests/color_fixtures)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/engine/recurrence_backend/color_contraction_routes.hpp"
#include "core/engine/recurrence_backend/color_contraction_tiles.hpp"

// Writes all 256 bits of ymm1 and returns without vzeroupper, so the upper
// halves stay dirty until some code clears them (the clean column clears
// them first with vzeroupper).  Written in assembly: the compiler would end
// a function of its own with vzeroupper.  ymm1 is caller-saved, so the call
// clobbers nothing the caller keeps.
#if defined(__x86_64__)
extern "C" void corvesta_bench_dirty_upper_vector_halves();
extern "C" void corvesta_bench_clean_upper_vector_halves();
__asm__(
    ".text\n"
    ".globl corvesta_bench_clean_upper_vector_halves\n"
    ".type corvesta_bench_clean_upper_vector_halves, @function\n"
    "corvesta_bench_clean_upper_vector_halves:\n"
    "\tvzeroupper\n"
    "\tret\n"
    ".size corvesta_bench_clean_upper_vector_halves, .-corvesta_bench_clean_upper_vector_halves\n");
__asm__(
    ".text\n"
    ".globl corvesta_bench_dirty_upper_vector_halves\n"
    ".type corvesta_bench_dirty_upper_vector_halves, @function\n"
    "corvesta_bench_dirty_upper_vector_halves:\n"
    "\tvpcmpeqd %ymm1, %ymm1, %ymm1\n"
    "\tret\n"
    ".size corvesta_bench_dirty_upper_vector_halves, .-corvesta_bench_dirty_upper_vector_halves\n");
#endif

namespace {

using namespace corvesta;

void set_upper_halves(bool dirty) {
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2")) return;
    if (dirty) corvesta_bench_dirty_upper_vector_halves();
    else corvesta_bench_clean_upper_vector_halves();
#else
    (void)dirty;
#endif
}

// The generator's file name of a fixture: lower case, runs of other
// characters as one '-'.
std::string slug(const std::string& text) {
    std::string out;
    for (const char raw : text) {
        const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
        else if (!out.empty() && out.back() != '-') out.push_back('-');
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

bool read(const std::string& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: color_work_bench FIXTURE_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    physics::ResolvedPhysics physics;
    for (std::uint64_t c = 0; c < 2; ++c) {
        physics::Helicity h;
        h.id = "h" + std::to_string(c);
        h.computed = true;
        h.coefficient = 1.0;
        physics.physics.helicities.push_back(h);
        physics.helicity_classes.push_back({c});
    }
    std::printf("%-36s %10s %6s %14s %14s %14s %14s\n", "payload", "groups", "tile", "points/s", "dense planes",
                "dirty upper", "dense walk");
    for (const char* label :
         {"4 gluons repeated", "4 gluons symmetric group", "5 gluons repeated", "5 gluons symmetric group",
          "6 gluons repeated", "6 gluons symmetric group", "3 q qbar g g systems Walsh"}) {
        std::vector<std::uint8_t> bytes;
        if (!read(dir + "/" + slug(std::string("gluon ") + label) + ".bin", bytes)) {
            std::fprintf(stderr, "missing fixture %s\n", label);
            return 1;
        }
        auto decoded = decode_color_contraction_payload(bytes);
        if (!decoded || !check_contracted_color_reducer(*decoded)) {
            std::fprintf(stderr, "bad payload %s\n", label);
            return 1;
        }
        const RuntimeColorContraction& c = *decoded;
        const std::vector<std::uint64_t> resolved{0, 1};
        auto map = build_contracted_helicity_map(c, resolved, c.destination_count);
        if (!map) {
            std::fprintf(stderr, "%s: %s\n", label, map.error().message.c_str());
            return 1;
        }
        // Tiles of 8 points, as a contracted lane runs g g -> 4 g and beyond, and of 64.
        for (const std::uint32_t tile : {8u, 64u}) {
            std::mt19937_64 rng(3);
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            std::vector<double> re(c.destination_count * tile), im(c.destination_count * tile);
            for (double& v : re) v = u(rng);
            for (double& v : im) v = u(rng);
            std::vector<std::uint32_t> keys(c.destination_count, 0);
            const DirectTileAmplitudeView view{std::nullopt, re,   im,   keys,
                                               std::nullopt, tile, tile, c.destination_count};
            std::vector<double> scratch_re(static_cast<std::size_t>(c.local_group_count) * tile);
            std::vector<double> scratch_im(scratch_re.size());
            std::optional<SymmetricGroupColorWorkspace> workspace;
            if (const SymmetricGroupColorKernels* k = c.symmetric_group_kernels())
                workspace = SymmetricGroupColorWorkspace::create(*k, tile).value();
            // The entry program a lane builds when it is prepared (the direct
            // road's); the last column walks the entries without it.
            const ColorEntryProgram program = build_color_entry_program(c, *map);
            const ColorWorkTileInputs inputs{
                &c, *map, &physics, 1.0, nullptr, scratch_re, scratch_im, workspace ? &*workspace : nullptr, &program};
            ColorWorkTileInputs walked = inputs;
            walked.entry_program = nullptr;
            std::vector<double> out(tile, 0.0);
            PointTotalColorSink sink{out, 0};
            bool ok = true;
            const auto per_call = [&](bool dirty) {
                return bench::seconds_per_call([&] {
                    set_upper_halves(dirty);
                    ok = ok && color_work_tile_for_points_alt(view, inputs, sink).has_value();
                });
            };
            const double seconds = per_call(false);
            const double dirty = per_call(true);
            // The replay planes a contracted lane stages its tiles in.
            const ContractedReplayPlanes planes{re, im, tile, tile, c.destination_count};
            const double dense = bench::seconds_per_call([&] {
                set_upper_halves(false);
                ok = ok && color_work_tile_for_points(planes, inputs, sink).has_value();
            });
            const double walk = bench::seconds_per_call([&] {
                set_upper_halves(false);
                ok = ok && color_work_tile_for_points(planes, walked, sink).has_value();
            });
            if (!ok) {
                std::fprintf(stderr, "%s: tile failed\n", label);
                return 1;
            }
            std::printf("%-36s %10u %6u %14.3e %14.3e %14.3e %14.3e\n", label, c.group_count, tile, tile / seconds,
                        tile / dense, tile / dirty, tile / walk);
        }
    }
    return 0;
}
