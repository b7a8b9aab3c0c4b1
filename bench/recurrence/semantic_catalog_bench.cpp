// Reading time of the semantic template catalogue: parse of the JSON text,
// authentication (row and catalogue digests) and reading into the typed
// records, for a catalogue of ROWS rows per table and one ten times larger.
// The rows are the test fixture's sample of each record kind under new
// identities. Prints the best and the median of REPEATS runs per step.
//
//   semantic_catalog_bench [ROWS] [REPEATS]     (defaults 40 and 21)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "tests/core/recurrence/template_json/catalog_fixture.hpp"

namespace json = corvesta::json;
namespace rec = corvesta::recurrence;

namespace {

std::string catalog_text(std::size_t rows_per_table) {
    json::Value catalog = rec::test::catalog_value(true);
    for (const rec::SemanticCatalogTable& t : rec::kSemanticCatalogTables) {
        json::Array& rows = rec::test::table_rows(catalog, t.member);
        const json::Value sample = rows[0];
        rows.clear();
        for (std::size_t i = 0; i < rows_per_table; ++i) {
            json::Value row = sample;
            char id[32];
            std::snprintf(id, sizeof id, "t%08zu", i);
            row.as_object()->insert_or_assign(std::string(t.identity_key), std::string(id));
            rows.push_back(std::move(row));
        }
    }
    rec::test::seal(catalog);
    return json::to_json(catalog);
}

template <class F>
void measure(const char* label, std::size_t bytes, int repeats, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-28s best %9.3f ms  median %9.3f ms  (%.1f MB/s best)\n", label, times.front() * 1e3,
                times[times.size() / 2] * 1e3, static_cast<double>(bytes) / times.front() / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 21;
    for (const std::size_t n : {rows, rows * 10}) {
        const std::string text = catalog_text(n);
        std::printf("%zu rows per table (%zu rows), %zu bytes\n", n, n * 13, text.size());
        const json::Value parsed = *json::parse_value(text);
        measure("parse", text.size(), repeats, [&] {
            auto v = json::parse_value(text);
            if (!v) std::abort();
        });
        measure("authenticate", text.size(), repeats, [&] {
            if (!rec::authenticate_semantic_catalog_json(parsed)) std::abort();
        });
        measure("read (copy included)", text.size(), repeats, [&] {
            if (!rec::read_semantic_catalog_json(parsed)) std::abort();
        });
    }
    return 0;
}
