// The checks a generic source record must pass on every lane that fills
// sources from it: slot references against the storages, the typed source
// IR against the record's flattened members, and the canonical source IR
// kept per momentum slot and per oriented particle, which every later source
// of the same slot or particle must repeat exactly. The compiled lane runs
// them over its plan's source fill; the eager plan loading over the records
// it rebuilds from its canonical IR, so both lanes accept the same sources.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/generic_plan/current_storage.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/generic_plan/source_ir.hpp"
#include "core/engine/generic_plan/value_storage.hpp"
#include "core/foundations/error.hpp"
#include "core/json/value.hpp"

namespace corvesta::generic_plan {

// Artifact errors, the first failing condition.
[[nodiscard]] Status check_slot_reference(const GenericSlotRefManifest& reference, std::uint64_t current_id,
                                          std::span<const GenericCurrentSlotManifest> current_slots);
[[nodiscard]] Status check_value_slot_reference(const GenericValueSlotRefManifest& reference, std::uint64_t current_id,
                                                std::optional<std::string_view> variant,
                                                std::span<const GenericValueSlotManifest> value_slots);
// A number above 0, or a text of decimal digits or "0x"/"0X" and hexadecimal
// digits, not all zero.
[[nodiscard]] bool is_positive_json_integer(const json::Value& value);

// The identity transform, factors +1 and phase exactly (1, 0).
[[nodiscard]] bool is_identity_crossing(const GenericCrossingIrManifest& crossing) noexcept;

// The state with the crossing's factors applied (checked 32-bit products), or
// the short reason it cannot be crossed.
struct CrossedSourceState {
    std::int32_t helicity = 0;
    std::int32_t chirality = 0;
    GenericSourceSpinStateManifest spin_state;
};
[[nodiscard]] std::variant<CrossedSourceState, std::string_view> cross_source_state(
    const GenericSourceStateIrManifest& state, const GenericCrossingIrManifest& crossing);

[[nodiscard]] Status check_crossing_ir(std::uint64_t source, std::string_view name,
                                       const GenericCrossingIrManifest& crossing);

// The typed source IR of source `position` against its flattened members.
[[nodiscard]] Status read_generic_source_kind(std::uint64_t position, const GenericSourceRecordManifest& source);

// The first source IR seen per input momentum slot and per canonical
// particle id; kept for all sources of one plan.
struct GenericCanonicalSourceIrs {
    std::map<std::uint64_t, GenericSourceIrManifest> by_momentum_slot;
    std::map<std::string, GenericSourceIrManifest, std::less<>> by_particle;
};

[[nodiscard]] Status build_generic_source_records(GenericCanonicalSourceIrs& canonical, std::uint64_t position,
                                                  const GenericSourceRecordManifest& source);

}  // namespace corvesta::generic_plan
