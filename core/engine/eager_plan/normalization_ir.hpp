// The runtime normalization of an eager plan, carried as a canonical-IR text
// that the plan's retained "metadata" table names: the colour, global
// coupling, average and identical-particle factors and the two coupling
// powers, and the normalization they give at the plan's colour accuracy.
//
// The text is read strictly, as every other record: an unknown member is
// refused, so a misspelt factor name cannot silently leave its factor at 1.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/foundations/error.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace corvesta::eager_plan {

struct EagerNormalizationIr {
    double color_factor = 1.0;
    double global_coupling_factor = 1.0;
    double average_factor = 1.0;
    double identical_factor = 1.0;
    std::uint64_t qcd_coupling_power = 0;
    std::uint64_t electroweak_coupling_power = 0;
    friend bool operator==(const EagerNormalizationIr&, const EagerNormalizationIr&) = default;
};

const json::Record<EagerNormalizationIr>& json_record(json::Tag<EagerNormalizationIr>);

// The IR text with id `ir_id` (for the message): Serialization "could not
// parse eager runtime normalization canonical IR {id}: {reader's message}".
[[nodiscard]] Result<EagerNormalizationIr> parse_eager_normalization_ir(std::string_view text, std::uint64_t ir_id);

// Integrity "invalid eager runtime normalization IR" unless the colour,
// global and average factors are finite, the identical factor finite and
// above zero and the average factor above zero.
[[nodiscard]] Status validate_eager_normalization_ir(const EagerNormalizationIr& ir);

// The IR the retained "metadata" table's "normalization_ir_id" names, parsed
// and validated; Integrity "runtime normalization references absent
// canonical IR {id}" when the catalogue has no such text.
[[nodiscard]] Result<EagerNormalizationIr> read_eager_normalization_ir(
    const EagerPlanV3& plan, std::span<const eager_v3::RetainedEagerTable> retained);

// (global x c) / (identical x average), c the colour factor at leading
// colour and 1 otherwise; Integrity "eager runtime normalization is not
// finite".
[[nodiscard]] Result<double> eager_runtime_normalization(const EagerNormalizationIr& ir, bool leading_color);

}  // namespace corvesta::eager_plan
