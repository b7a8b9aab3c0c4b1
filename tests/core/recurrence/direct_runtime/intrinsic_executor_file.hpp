// Reader of the executor files of tests/support/recurrence/intrinsic_executors.py.
// Line 1, "catalog <path>": the canonical direct-template catalogue; every
// template whose payload binding is a built-in intrinsic becomes its
// executor through intrinsic_executor_spec (others stay not loaded).  Then,
// per executor ID, "<id> states <template>:<spin state>:<spin>:<orientation>:<helicity>[:<mass parameter>] ..."
// gives a source its particles (massless without a mass parameter), and an override line replaces the
// executor: "<id> none", "<id> contribution <intrinsic> <scale kind>
// <parameter> <real> <imag>", "<id> finalization <intrinsic>", "<id> closure
// <intrinsic>" or "<id> source <intrinsic>".  A line "native <folder> <id>
// ..." binds those executors' prepared native calls to the library their
// bindings name, read from that folder (native_executors.hpp).
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/native_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"
#include "tests/support/whole_file.hpp"

namespace corvesta::recurrence::direct_runtime::testing {

struct ExecutorFile {
    Sha256Digest template_digest{};
    DirectExecutorBinding binding;
};

inline Result<ExecutorFile> read_intrinsic_executor_file(const char* path) {
    const auto bad = [] { return fail_invalid_argument("malformed executor file"); };
    std::ifstream ef(path);
    std::string word, catalog_path;
    ef >> word >> catalog_path;
    if (word != "catalog") return bad();
    const std::string text = test_support::read_whole_text(catalog_path);
    const json::Value catalog = CORVESTA_TRY(json::parse_value(text));
    const json::Object* root = catalog.as_object();
    const json::Value* digest_member = root ? root->find("catalog_digest") : nullptr;
    const json::Value* templates = root ? root->find("templates") : nullptr;
    if (digest_member == nullptr || digest_member->as_string() == nullptr || templates == nullptr ||
        templates->as_array() == nullptr)
        return bad();
    const auto digest = parse_lower_hex_sha256(*digest_member->as_string());
    if (!digest) return bad();
    std::vector<IntrinsicExecutorSpec> specs;
    for (const auto& t : *templates->as_array()) {
        const json::Object* object = t.as_object();
        if (object == nullptr) return bad();
        auto spec = intrinsic_executor_spec(*object);
        specs.push_back(spec ? std::move(*spec) : IntrinsicExecutorSpec{});
    }
    std::string line, libraries;
    std::vector<std::uint8_t> native_ids;
    std::getline(ef, line);
    while (std::getline(ef, line)) {
        std::istringstream in(line);
        if (line.starts_with("native ")) {
            std::string keyword;
            in >> keyword >> libraries;
            native_ids.assign(specs.size(), 0);
            for (std::size_t id = 0; in >> id;) {
                if (id >= specs.size()) return bad();
                native_ids[id] = 1;
            }
            continue;
        }
        std::size_t id = 0;
        std::string kind;
        in >> id >> kind;
        if (id >= specs.size()) return bad();
        IntrinsicExecutorSpec& spec = specs[id];
        if (kind == "states") {
            for (std::string state; in >> state;) {
                IntrinsicSourceState s;
                int spin = 0, orientation = 0;
                unsigned mass = 0;
                const int read = std::sscanf(state.c_str(), "%u:%d:%d:%d:%d:%u", &s.source_template, &s.spin_state,
                                             &spin, &orientation, &s.helicity, &mass);
                if (read != 5 && read != 6) return bad();
                if (read == 6) s.mass_parameter = mass;
                s.spin = static_cast<std::uint8_t>(spin);
                s.orientation = static_cast<std::uint8_t>(orientation);
                spec.sources.push_back(s);
            }
            continue;
        }
        spec = IntrinsicExecutorSpec{};
        if (kind == "none") continue;
        spec.role = kind == "source"         ? DirectExecutorRole::Source
                    : kind == "contribution" ? DirectExecutorRole::Contribution
                    : kind == "finalization" ? DirectExecutorRole::Finalization
                                             : DirectExecutorRole::Closure;
        in >> spec.intrinsic_id;
        if (spec.role == DirectExecutorRole::Contribution)
            in >> spec.scale.kind >> spec.scale.parameter_index >> spec.scale.real >> spec.scale.imag;
    }
    // A source intrinsic without particles is not loaded.
    for (auto& spec : specs)
        if (spec.role == DirectExecutorRole::Source && spec.sources.empty()) spec = IntrinsicExecutorSpec{};
    auto set = CORVESTA_TRY(IntrinsicExecutorSet::bind(specs));
    ExecutorFile out{*digest, {set->handles(), set->metadata(), set->capabilities(), set, false, std::nullopt}};
    if (libraries.empty()) return out;
    // Each prepared kernel is declared as the compiled evaluator of the
    // library its binding names; the library's bytes still have to match
    // the binding's digest.
    std::vector<std::optional<NativeExecutorSpec>> natives;
    for (std::size_t id = 0; id < specs.size(); ++id) {
        const json::Value& t = (*templates->as_array())[id];
        if (!native_ids[id]) {
            natives.emplace_back();
            continue;
        }
        const json::Value* binding = t.as_object()->find("payload_binding");
        const json::Object* b = binding != nullptr ? binding->as_object() : nullptr;
        if (b == nullptr) return bad();
        json::Object manifest;
        manifest.push_back("kind", json::Value(std::string("compiled-complex-evaluator")));
        const json::Value* application_path = b->find("source_application_path");
        manifest.push_back("library_path", application_path != nullptr ? *application_path : json::Value());
        const json::Value declared{std::move(manifest)};
        natives.push_back(CORVESTA_TRY(native_executor_spec(*t.as_object(), [&](std::uint32_t) { return &declared; })));
    }
    const auto read = [&](std::string_view relative) -> Result<std::vector<std::uint8_t>> {
        if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string_view::npos)
            return fail_security("library path leaves the folder");
        auto bytes =
            test_support::read_whole_file_as<std::vector<std::uint8_t>>(libraries + "/" + std::string(relative));
        if (!bytes) return fail_artifact(fmt::format("cannot read library {}", relative));
        return std::move(*bytes);
    };
    auto native = CORVESTA_TRY(NativeExecutorSet::bind(natives, read));
    CORVESTA_TRY(overlay_executor_binding(
        out.binding,
        {native->handles(), native->metadata(),
         std::vector<std::optional<ContributionIntrinsicCapability>>(natives.size()), native, false, std::nullopt}));
    return out;
}

}  // namespace corvesta::recurrence::direct_runtime::testing
