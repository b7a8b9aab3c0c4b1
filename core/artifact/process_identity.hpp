// Whether a manifest written for one process of an artifact declares that
// process: every execution manifest repeats the identity of the process entry
// it serves, and a loader refuses one that names another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/artifact/records.hpp"

namespace corvesta::artifact {

// Key, expression, colour accuracy and PDG order are the process's own.
[[nodiscard]] inline bool declares_process(const ArtifactProcess& process, std::string_view key,
                                           std::string_view expression, std::string_view color_accuracy,
                                           std::span<const std::int32_t> external_pdg_order) {
    return key == process.id && expression == process.expression && color_accuracy == process.color_accuracy &&
           std::ranges::equal(external_pdg_order, process.external_pdgs);
}

}  // namespace corvesta::artifact
