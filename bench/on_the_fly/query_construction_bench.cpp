// Construction time and memory of one on-the-fly query: the query-local
// recursion of g g -> (n - 2) g at leading colour, built from the compact
// seed and the semantic catalogue that run_query_construction_bench.py
// writes, for the reference trace and one MHV helicity, with and without
// reflection folding.
//
//   on_the_fly_query_bench DIR [--repeats N]
//
// DIR holds catalog.json (the semantic template catalogue) and seed.bin (the
// compact process seed). Prints one line per mode: best and median seconds
// per construction, the peak heap bytes live during one construction (this
// binary counts its allocations), the bytes the finished recursion keeps,
// and the constructed, live and closure counts. Then the request rows: every
// colour flow of that helicity built through one table of shared sweeps, as
// the lane builds a request on one worker (best and median seconds for all
// of them, and per query).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/recurrence/on_the_fly/construction.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"

// Every allocation of this binary is counted: live bytes and their peak.
namespace {

std::size_t g_live = 0, g_peak = 0;

void* counted_allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    g_live += malloc_usable_size(p);
    g_peak = std::max(g_peak, g_live);
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    g_live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

using namespace corvesta;
using namespace corvesta::on_the_fly;

static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [--repeats N]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    int repeats = 9;
    if (argc >= 4 && std::string(argv[2]) == "--repeats") repeats = std::atoi(argv[3]);
    const std::string text = read_file(dir + "/catalog.json");
    auto value = json::parse_value(text);
    if (!value) return std::fprintf(stderr, "catalog: %s\n", value.error().message.c_str()), 1;
    auto catalog = recurrence::load_semantic_catalog_json(*value);
    if (!catalog) return std::fprintf(stderr, "catalog: %s\n", catalog.error().message.c_str()), 1;
    const std::string bytes = read_file(dir + "/seed.bin");
    auto seed = decode_on_the_fly_process_seed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!seed) return std::fprintf(stderr, "seed: %s\n", seed.error().message.c_str()), 1;
    auto grammar = prepare_on_the_fly_grammar(*catalog, *seed);
    if (!grammar) return std::fprintf(stderr, "grammar: %s\n", grammar.error().message.c_str()), 1;
    auto domain = bind_lc_public_color(*seed, {});
    if (!domain) return std::fprintf(stderr, "domain: %s\n", domain.error().message.c_str()), 1;
    const OnTheFlyResolvedCouplingPolicyV1 policy{seed->semantic_digest, seed->coupling_limits};
    // MHV helicities (+, +, -, ..., -): state index 1 on slots 0 and 1.
    const std::size_t n = seed->source_anchors.size();
    const std::uint64_t helicity = 3ull << (n - 2);
    auto decoded = decode_lc_query(*domain, *seed, helicity, 0);
    if (!decoded) return std::fprintf(stderr, "query: %s\n", decoded.error().message.c_str()), 1;
    auto query =
        check_decoded_query_shape(grammar->selector_shape_mode, grammar->reference_anchor_slot, *seed, *decoded);
    if (!query) return std::fprintf(stderr, "query: %s\n", query.error().message.c_str()), 1;
    for (const bool fold : {false, true}) {
        const QueryConstructionInputs in{&*catalog, seed->direct_catalog_digest, &*seed, &policy, &*grammar, fold};
        std::vector<double> times;
        std::size_t peak = 0, kept = 0;
        std::optional<QueryConstructionOutcome> last;
        for (int r = 0; r < repeats; ++r) {
            DecodedLcQuery copy = *query;
            last.reset();
            const std::size_t before = g_live;
            g_peak = g_live;
            const auto t0 = std::chrono::steady_clock::now();
            auto outcome = construct_query_local_recurrence(in, std::move(copy));
            const auto t1 = std::chrono::steady_clock::now();
            if (!outcome) return std::fprintf(stderr, "construction: %s\n", outcome.error().message.c_str()), 1;
            peak = g_peak - before;
            kept = g_live - before;
            last = std::move(*outcome);
            times.push_back(std::chrono::duration<double>(t1 - t0).count());
        }
        std::sort(times.begin(), times.end());
        const QueryLocalRecurrence& rec = *last->recurrence;
        std::printf(
            "legs %zu fold %d: best %.6f s median %.6f s peak %zu B kept %zu B constructed %llu currents "
            "%u contributions, live %u currents %u contributions %u closures\n",
            n, fold ? 1 : 0, times.front(), times[times.size() / 2], peak, kept,
            static_cast<unsigned long long>(rec.constructed_current_count), rec.trace.constructed_contribution_count,
            rec.trace.live_current_count, rec.trace.live_contribution_count, rec.trace.live_closure_count);
    }
    // Every colour flow of the helicity, as one request on one worker builds them.
    std::vector<DecodedLcQuery> flows;
    for (std::uint64_t c = 0; c < domain->unfolded_color_count; ++c) {
        auto flow = decode_lc_query(*domain, *seed, helicity, c);
        if (!flow) return std::fprintf(stderr, "query: %s\n", flow.error().message.c_str()), 1;
        auto canonical = check_decoded_query_shape(grammar->selector_shape_mode, grammar->reference_anchor_slot, *seed,
                                                   std::move(*flow));
        if (!canonical) return std::fprintf(stderr, "query: %s\n", canonical.error().message.c_str()), 1;
        flows.push_back(std::move(*canonical));
    }
    const int request_repeats = std::max(1, std::min(repeats, flows.size() > 200 ? 3 : repeats));
    for (const bool fold : {false, true}) {
        std::vector<double> times;
        for (int r = 0; r < request_repeats; ++r) {
            SharedQuerySweeps sweeps(2);
            QueryConstructionInputs in{&*catalog, seed->direct_catalog_digest, &*seed, &policy, &*grammar, fold};
            in.sweeps = &sweeps;
            const auto t0 = std::chrono::steady_clock::now();
            for (const DecodedLcQuery& q : flows) {
                auto outcome = construct_query_local_recurrence(in, q);
                if (!outcome) return std::fprintf(stderr, "construction: %s\n", outcome.error().message.c_str()), 1;
            }
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        const double q = static_cast<double>(flows.size());
        std::printf(
            "legs %zu fold %d one helicity, %zu flows shared: best %.6f s median %.6f s, per query best %.6f ms "
            "median %.6f ms\n",
            n, fold ? 1 : 0, flows.size(), times.front(), times[times.size() / 2], 1e3 * times.front() / q,
            1e3 * times[times.size() / 2] / q);
    }
    return 0;
}
