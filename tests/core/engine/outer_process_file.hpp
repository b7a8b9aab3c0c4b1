// The outer process that the execution-manifest probes read from a JSON file
// (the identity fields of the artifact's process entry that a manifest is
// checked against), as the artifact's own process record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/artifact/records.hpp"
#include "core/foundations/error.hpp"
#include "core/json/record.hpp"
#include "tests/support/probe_main.hpp"

namespace corvesta::test_probe {

struct OuterProcess {
    std::string id;
    std::string expression;
    std::string color_accuracy;
    std::vector<std::int32_t> external_pdgs;
    std::vector<std::string> required_runtime_capabilities;
};

inline const json::Record<OuterProcess>& json_record(json::Tag<OuterProcess>) {
    static const json::Record<OuterProcess> r(
        "OuterProcess",
        {
            json::required("id", &OuterProcess::id),
            json::required("expression", &OuterProcess::expression),
            json::required("color_accuracy", &OuterProcess::color_accuracy),
            json::required("external_pdgs", &OuterProcess::external_pdgs),
            json::required("required_runtime_capabilities", &OuterProcess::required_runtime_capabilities),
        });
    return r;
}

// The process described by the JSON file at `path`.
inline Result<artifact::ArtifactProcess> read_outer_process(const std::string& path) {
    const auto bytes = read_file(path);
    auto outer = json::read_record<OuterProcess>(std::span<const std::uint8_t>(bytes));
    if (!outer) return std::unexpected(outer.error());
    artifact::ArtifactProcess process;
    process.id = std::move(outer->id);
    process.expression = std::move(outer->expression);
    process.color_accuracy = std::move(outer->color_accuracy);
    process.external_pdgs = std::move(outer->external_pdgs);
    process.required_runtime_capabilities = std::move(outer->required_runtime_capabilities);
    return process;
}

}  // namespace corvesta::test_probe
