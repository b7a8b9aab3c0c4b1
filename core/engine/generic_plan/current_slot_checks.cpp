#include "core/engine/generic_plan/current_slot_checks.hpp"

#include <cmath>
#include <fmt/format.h>
#include <string>

namespace corvesta::generic_plan {

namespace {

bool reference_range_is_consistent(std::uint64_t start, std::uint64_t stop, std::uint64_t dimension) {
    // stop - start == dimension without the addition that could wrap.
    return dimension != 0 && stop >= start && stop - start == dimension;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Status check_slot_reference(const GenericSlotRefManifest& reference, std::uint64_t expected_current,
                            std::span<const GenericCurrentSlotManifest> current_slots) {
    if (reference.current_id != expected_current ||
        !reference_range_is_consistent(reference.component_start, reference.component_stop, reference.dimension)) {
        return std::unexpected(CorvestaError::artifact(
            fmt::format("generic slot reference for current {} is inconsistent", expected_current)));
    }
    if (expected_current >= current_slots.size()) {
        return std::unexpected(CorvestaError::artifact(
            fmt::format("generic slot reference for current {} points outside current storage", expected_current)));
    }
    const GenericCurrentSlotManifest& slot = current_slots[expected_current];
    if (slot.current_id != reference.current_id || slot.component_start != reference.component_start ||
        slot.component_stop != reference.component_stop || slot.dimension != reference.dimension) {
        return std::unexpected(CorvestaError::artifact(
            fmt::format("generic slot reference for current {} does not match current storage", expected_current)));
    }
    return {};
}

bool is_positive_json_integer(const json::Value& value) noexcept {
    if (const std::uint64_t* u = value.as_u64()) return *u > 0;
    if (value.as_i64() != nullptr) return false;  // parsed integers held as i64 are negative
    if (const double* f = value.as_f64()) return std::isfinite(*f) && *f > 0.0;
    const std::string* text = value.as_string();
    if (text == nullptr || text->empty()) return false;
    std::string_view digits = *text;
    bool hex = false;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        hex = true;
        digits.remove_prefix(2);
        if (digits.empty()) return false;
    }
    bool non_zero = false;
    for (char c : digits) {
        const bool ok = hex ? is_hex_digit(c) : (c >= '0' && c <= '9');
        if (!ok) return false;
        if (c != '0') non_zero = true;
    }
    return non_zero;
}

}  // namespace corvesta::generic_plan
