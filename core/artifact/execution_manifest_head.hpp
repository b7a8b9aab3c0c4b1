// The head every execution manifest opens with, whatever its lane: schema
// and kind, the capabilities its lane needs, and the identity of the process
// entry it serves. Each lane's manifest derives from it and declares its
// record as these members, in this order, then its own:
//
//     struct LaneManifest : artifact::ExecutionManifestHead { ... };
//     static const json::Record<LaneManifest> r(
//         "LaneManifest", artifact::with_execution_manifest_head<LaneManifest>({...own members...}));
//
// and checks the identity against its outer process with declares_process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/artifact/process_identity.hpp"
#include "core/json/record.hpp"

namespace corvesta::artifact {

struct ExecutionManifestHead {
    std::uint32_t schema_version = 0;
    std::string kind;
    std::vector<std::string> required_runtime_capabilities;
    std::string process;
    std::string key;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdg_order;
    friend bool operator==(const ExecutionManifestHead&, const ExecutionManifestHead&) = default;

    [[nodiscard]] bool is(std::uint32_t schema, std::string_view wanted_kind) const noexcept {
        return schema_version == schema && kind == wanted_kind;
    }
};

// Whether the capability list may be left out (read as empty): only the
// compiled lane's manifests, which predate the list, allow it.
enum class HeadCapabilities : std::uint8_t { Required, Defaulted };

// The head's members as fields of the manifest `M` (derived from the head),
// followed by `own`.
template <class M>
[[nodiscard]] std::vector<json::Field<M>> with_execution_manifest_head(
    std::initializer_list<json::Field<M>> own, HeadCapabilities capabilities = HeadCapabilities::Required) {
    using H = ExecutionManifestHead;
    // A member of the head named as a member of M, which the readers take.
    const auto member = []<class T>(T H::* m) -> T M::* { return m; };
    std::vector<json::Field<M>> fields;
    fields.reserve(7 + own.size());
    fields.push_back(json::required("schema_version", member(&H::schema_version)));
    fields.push_back(json::required("kind", member(&H::kind)));
    fields.push_back(capabilities == HeadCapabilities::Defaulted
                         ? json::defaulted("required_runtime_capabilities", member(&H::required_runtime_capabilities))
                         : json::required("required_runtime_capabilities", member(&H::required_runtime_capabilities)));
    fields.push_back(json::required("process", member(&H::process)));
    fields.push_back(json::required("key", member(&H::key)));
    fields.push_back(json::required("color_accuracy", member(&H::color_accuracy)));
    fields.push_back(json::required("external_pdg_order", member(&H::external_pdg_order)));
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
}

[[nodiscard]] inline bool declares_process(const ArtifactProcess& process, const ExecutionManifestHead& head) {
    return declares_process(process, head.key, head.process, head.color_accuracy, head.external_pdg_order);
}

}  // namespace corvesta::artifact
