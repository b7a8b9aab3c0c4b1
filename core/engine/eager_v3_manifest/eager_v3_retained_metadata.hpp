// Small read operations over a decoded eager plan's catalogues and retained
// tables: bitsets, sequences, exact colour weights and factor values,
// momentum slots, external-label lists and component totals. None changes
// the plan; each failure is an error that the caller passes on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/eager_runtime/eager_plan_v3.hpp"
#include "core/engine/generic_plan/stages.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::eager_v3 {

// The words of bitset `id`, borrowed from the plan.
[[nodiscard]] Result<std::span<const std::uint64_t>> resolve_eager_bitset_words(const EagerPlanV3& plan,
                                                                                std::uint32_t id);
// The bitset's value (word 0 least significant) in decimal; "0" for no words.
[[nodiscard]] Result<std::string> eager_bitset_decimal_text(const EagerPlanV3& plan, std::uint32_t id);

[[nodiscard]] Result<std::vector<std::int32_t>> resolve_retained_i32_sequence(const EagerPlanV3& plan,
                                                                              std::uint32_t id);
// `label` names the sequence in the messages.
[[nodiscard]] Result<std::vector<std::uint32_t>> resolve_retained_u32_sequence(const EagerPlanV3& plan,
                                                                               std::uint32_t id,
                                                                               std::string_view label);

// A source helicity: one value as a JSON number, a list as an array.
[[nodiscard]] json::Value eager_helicity_json(std::int32_t helicity);
[[nodiscard]] json::Value eager_helicity_json(std::span<const std::int32_t> helicities);

// A momentum row as the compiled lane's momentum slot: four components, the
// external legs of its bitset (bit k of word i is leg 64 i + k + 1).
[[nodiscard]] Result<generic_plan::GenericMomentumSlotManifest> eager_momentum_slot(
    const EagerPlanMomentumRow& row, std::span<const std::uint64_t> words, std::uint64_t external_count);
[[nodiscard]] Result<std::vector<generic_plan::GenericMomentumSlotManifest>> collect_eager_momentum_records(
    const EagerPlanV3& plan, std::uint64_t external_count);

// The value of exact factor `index` as [real, imaginary], both finite;
// `label` names it in "eager color replay {} is absent / is not finite".
[[nodiscard]] Result<std::array<double, 2>> eager_color_replay_finite_value(
    std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index, std::string_view label);
// Its real part, the imaginary part being zero (of either sign).
[[nodiscard]] Result<double> eager_color_replay_real_value(std::span<const EagerPlanExactFactorRow> factors,
                                                           std::uint32_t index, std::string_view label);

// The four decimal texts of an exact factor's rational colour weight, when
// its exact-IR source is a "rational-complex" source; none otherwise.
[[nodiscard]] Result<std::optional<std::array<std::string, 4>>> parse_eager_exact_color_weight(const EagerPlanV3& plan,
                                                                                               std::uint32_t factor_id);

// A copy of nonempty, strictly increasing labels within 1..largest; Artifact
// "{label} contains invalid, duplicate, or unordered external labels".
[[nodiscard]] Result<std::vector<std::uint64_t>> collect_ordered_external_labels(std::span<const std::uint64_t> labels,
                                                                                 std::uint64_t largest,
                                                                                 std::string_view label);

[[nodiscard]] Result<std::uint64_t> eager_value_component_total(std::span<const EagerPlanValueRow> values);
[[nodiscard]] Result<std::uint64_t> eager_momentum_component_total(std::span<const EagerPlanMomentumRow> momenta);

}  // namespace corvesta::eager_v3
