// Reader of the executor files of tests/support/recurrence/intrinsic_executors.py:
// "catalog <digest hex>", then one line per executor ID: "<id> none",
// "<id> source <intrinsic> <template>:<spin state>:<spin>:<orientation>:<helicity> ...",
// "<id> contribution <intrinsic> <scale kind> <parameter> <real> <imag>",
// "<id> finalization <intrinsic>" or "<id> closure <intrinsic>".  Binds the
// executors for build_direct_plan_runtime.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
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
    std::string word, digest_hex;
    ef >> word >> digest_hex;
    const auto digest = parse_lower_hex_sha256(digest_hex);
    if (word != "catalog" || !digest) return bad();
    std::vector<IntrinsicExecutorSpec> specs;
    std::string line;
    std::getline(ef, line);
    while (std::getline(ef, line)) {
        std::istringstream in(line);
        std::size_t id = 0;
        std::string role;
        in >> id >> role;
        if (id != specs.size()) return bad();
        IntrinsicExecutorSpec spec;
        if (role != "none") {
            spec.role = role == "source"         ? DirectExecutorRole::Source
                        : role == "contribution" ? DirectExecutorRole::Contribution
                        : role == "finalization" ? DirectExecutorRole::Finalization
                                                 : DirectExecutorRole::Closure;
            in >> spec.intrinsic_id;
            if (spec.role == DirectExecutorRole::Contribution) {
                in >> spec.scale.kind >> spec.scale.parameter_index >> spec.scale.real >> spec.scale.imag;
            } else if (spec.role == DirectExecutorRole::Source) {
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
            }
        }
        specs.push_back(std::move(spec));
    }
    auto set = CORVESTA_TRY(IntrinsicExecutorSet::bind(specs));
    return ExecutorFile{*digest, {set->handles(), set->metadata(), set->capabilities(), set, false}};
}

}  // namespace corvesta::recurrence::direct_runtime::testing
