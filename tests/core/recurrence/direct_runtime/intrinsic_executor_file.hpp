// Reader of the executor files of tests/support/recurrence/intrinsic_executors.py.
// Line 1, "catalog <path>": the canonical direct-template catalogue; every
// template whose payload binding is a built-in intrinsic becomes its
// executor through intrinsic_executor_spec (others stay not loaded).  Then,
// per executor ID, "<id> states <template>:<spin state>:<spin>:<orientation>:<helicity> ..."
// gives a source its particles, and an override line replaces the
// executor: "<id> none", "<id> contribution <intrinsic> <scale kind>
// <parameter> <real> <imag>", "<id> finalization <intrinsic>", "<id> closure
// <intrinsic>" or "<id> source <intrinsic>".
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"
#include "core/recurrence/direct_runtime/intrinsic_executors.hpp"
#include "core/recurrence/direct_runtime/plan_runtime.hpp"

namespace corvesta::recurrence::direct_runtime::testing {

struct ExecutorFile {
    Sha256Digest template_digest{};
    DirectExecutorBinding binding;
};

inline Result<ExecutorFile> read_intrinsic_executor_file(const char* path) {
    const auto bad = [] { return fail(CorvestaError::invalid_argument("malformed executor file")); };
    std::ifstream ef(path);
    std::string word, catalog_path;
    ef >> word >> catalog_path;
    if (word != "catalog") return bad();
    std::ifstream cf(catalog_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(cf), {}};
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
    std::string line;
    std::getline(ef, line);
    while (std::getline(ef, line)) {
        std::istringstream in(line);
        std::size_t id = 0;
        std::string kind;
        in >> id >> kind;
        if (id >= specs.size()) return bad();
        IntrinsicExecutorSpec& spec = specs[id];
        if (kind == "states") {
            for (std::string state; in >> state;) {
                IntrinsicSourceState s;
                int spin = 0, orientation = 0;
                if (std::sscanf(state.c_str(), "%u:%d:%d:%d:%d", &s.source_template, &s.spin_state, &spin,
                                &orientation, &s.helicity) != 5)
                    return bad();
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
    return ExecutorFile{*digest, {set->handles(), set->metadata(), set->capabilities(), set, false}};
}

}  // namespace corvesta::recurrence::direct_runtime::testing
