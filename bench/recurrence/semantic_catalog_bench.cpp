// Reading time of the semantic template catalogue: parse of the JSON text,
// authentication (row and catalogue digests) and reading into the typed
// records, for a catalogue of ROWS rows per table and one ten times larger;
// then the conversion of the typed records into template-input tables (the
// shared catalogues gathered, every row converted) for a catalogue whose
// references resolve: the fixture's rows, its evaluator keys on its one
// binding, each with ROWS - 1 copies under new identities that refer to the
// originals, and ten times that. Prints the best and the median of REPEATS
// runs per step.
//
//   semantic_catalog_bench [ROWS] [REPEATS]     (defaults 40 and 21)
//
// Given catalogue files instead (by default the generator's QCD catalogue
// and ten disjoint copies of it in one, from the test fixtures), each is
// timed step by step as the on-the-fly load runs it: parse of the text,
// authentication, reading into records, conversion into the template
// input, the template-input reader, and the whole road.
//
//   semantic_catalog_bench [FILE.json...] [--repeats N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/recurrence/template_json/semantic_catalog.hpp"
#include "core/recurrence/template_json/template_conversion.hpp"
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

// The originals stay (the copies' references name them); the copies take
// the original identity with a suffix, and each table is sorted again.
rec::SemanticCatalogJson resolvable_catalog(std::size_t rows_per_table) {
    json::Value catalog = rec::test::catalog_value(true);
    for (const char* t : {"sources", "propagators", "closures"})
        rec::test::table_rows(catalog, t)[0].as_object()->insert_or_assign("evaluator_resolver_key",
                                                                           std::string("eval.vertex"));
    for (const rec::SemanticCatalogTable& t : rec::kSemanticCatalogTables) {
        json::Array& rows = rec::test::table_rows(catalog, t.member);
        const json::Value sample = rows[0];
        const std::string id = *sample.as_object()->find(t.identity_key)->as_string();
        for (std::size_t i = 1; i < rows_per_table; ++i) {
            json::Value row = sample;
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "~%08zu", i);
            row.as_object()->insert_or_assign(std::string(t.identity_key), id + suffix);
            rows.push_back(std::move(row));
        }
    }
    rec::test::seal(catalog);
    auto typed = rec::read_semantic_catalog_json(std::move(catalog));
    if (!typed) std::abort();
    return std::move(*typed);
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
    std::printf("  %-28s best %9.3f ms  median %9.3f ms", label, times.front() * 1e3, times[times.size() / 2] * 1e3);
    if (bytes != 0) std::printf("  (%.1f MB/s best)", static_cast<double>(bytes) / times.front() / 1e6);
    std::printf("\n");
}

void measure_file(const std::string& path, int repeats) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first = json::parse_value(text);
    if (!first) {
        std::printf("%s: %s\n", path.c_str(), first.error().message.c_str());
        std::exit(1);
    }
    const json::Value parsed = std::move(*first);
    std::size_t rows = 0;
    for (const rec::SemanticCatalogTable& t : rec::kSemanticCatalogTables)
        rows += parsed.as_object()->find(t.member)->as_array()->size();
    auto typed = rec::read_semantic_catalog_json(parsed);
    if (!typed) {
        std::printf("%s: %s\n", path.c_str(), typed.error().message.c_str());
        std::exit(1);
    }
    auto input = rec::build_template_input(*typed);
    if (!input || !rec::check_recurrence_template_input(*input)) {
        std::printf("%s: conversion refused\n", path.c_str());
        std::exit(1);
    }
    std::printf("%s: %zu rows, %zu bytes\n", path.c_str(), rows, text.size());
    measure("parse", text.size(), repeats, [&] {
        if (!json::parse_value(text)) std::abort();
    });
    measure("authenticate", text.size(), repeats, [&] {
        if (!rec::authenticate_semantic_catalog_json(parsed)) std::abort();
    });
    measure("read (copy included)", text.size(), repeats, [&] {
        if (!rec::read_semantic_catalog_json(parsed)) std::abort();
    });
    measure("convert to template input", 0, repeats, [&] {
        if (!rec::build_template_input(*typed)) std::abort();
    });
    measure("template-input reader", 0, repeats, [&] {
        if (!rec::check_recurrence_template_input(*input)) std::abort();
    });
    measure("whole road from text", text.size(), repeats, [&] {
        auto v = json::parse_value(text);
        if (!v || !rec::authenticate_semantic_catalog_json(*v) || !rec::parse_semantic_catalog_json(std::move(*v)))
            std::abort();
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    int file_repeats = 21;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--repeats" && i + 1 < argc) file_repeats = std::atoi(argv[++i]);
        else if (arg.ends_with(".json")) files.emplace_back(arg);
    }
#ifdef CORVESTA_SEMANTIC_FIXTURES
    if (files.empty() && (argc == 1 || std::string_view(argv[1]).starts_with("--")))
        for (const char* name : {"qcd.semantic.json", "qcd_x10.semantic.json"})
            files.push_back(std::string(CORVESTA_SEMANTIC_FIXTURES) + "/" + name);
#endif
    if (!files.empty()) {
        for (const std::string& f : files) measure_file(f, file_repeats);
        return 0;
    }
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
    for (const std::size_t n : {rows, rows * 10}) {
        const rec::SemanticCatalogJson typed = resolvable_catalog(n);
        const auto probe = rec::build_template_input(typed);
        if (!probe) {
            std::printf("conversion refused: %s\n", probe.error().message.c_str());
            return 1;
        }
        std::uint64_t cells = 0;
        for (const auto& t : probe->tables)
            for (const auto& c : t.columns) cells += c.element_count();
        std::printf("%zu rows per table (%zu rows) -> %zu template-input values\n", n, n * 13,
                    static_cast<std::size_t>(cells));
        measure("convert to template input", 0, repeats, [&] {
            if (!rec::build_template_input(typed)) std::abort();
        });
    }
    return 0;
}
