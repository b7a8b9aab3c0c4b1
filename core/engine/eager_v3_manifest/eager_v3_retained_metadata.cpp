/*
 * Turns ids and rows of an eager plan into checked values: bitsets, integer sequences, momentum
 * slots, factors, exact colour weights and layout totals. The range-based lookups share one helper
 * that tests the id, then the range arithmetic, then the bounds, so a bad catalogue entry ends in
 * an error before any value is read. Momentum records build on the bitset lookup, and real factors
 * on the finite-factor check. The functions keep no state between calls and only read the plan.
 */
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace corvesta::eager_v3 {

namespace {

// Entry `id` of a range catalogue resolved against its values: the id is
// checked first, then the range arithmetic.
template <class T>
Result<std::span<const T>> resolve_range(std::span<const EagerSequenceRange> ranges, std::span<const T> values,
                                         std::uint32_t id, std::string_view label, std::string absent) {
    // The id is tested first because the range row is read through it. The message arrives
    // ready-made, since its wording differs between catalogues.
    if (id >= ranges.size()) return fail_integrity(std::move(absent));
    const EagerSequenceRange& r = ranges[id];
    // Start and count come from the plan, so their sum is checked: a wrapped end could pass the
    // bounds test below.
    const auto end = checked_add<std::uint64_t>(r.start, r.count);
    if (!end) return fail_artifact(fmt::format("eager {} range overflows", label));
    // The end is exclusive and may equal the size. With 10 values, start 7 and count 3 is
    // accepted, while start 8 and count 3 is refused.
    if (*end > values.size()) return fail_integrity(fmt::format("eager {} range is out of bounds", label));
    return values.subspan(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.count));
}

template <class Row>
Result<std::uint64_t> component_total(std::span<const Row> rows, std::string_view label) {
    // An empty list totals 0. The sum is checked at each row, so it fails at the first row that
    // would pass 64 bits.
    std::uint64_t total = 0;
    for (const Row& row : rows) {
        const auto next = checked_add<std::uint64_t>(total, row.component_count);
        if (!next) return fail_artifact(fmt::format("eager {} layout overflows", label));
        total = *next;
    }
    return total;
}

}  // namespace

// Returns a view of the plan's words and not a copy, so the plan must outlive the result.
Result<std::span<const std::uint64_t>> resolve_eager_bitset_words(const EagerPlanV3& plan, std::uint32_t id) {
    return resolve_range<std::uint64_t>(plan.bitset_ranges, plan.bitset_words, id, "bitset",
                                        "eager metadata references absent bitset");
}

Result<std::string> eager_bitset_decimal_text(const EagerPlanV3& plan, std::uint32_t id) {
    const std::span<const std::uint64_t> words = CORVESTA_TRY(resolve_eager_bitset_words(plan, id));
    constexpr std::uint64_t kBase = 1000000000;
    // Starts as a single zero limb, so a bitset without words, or with only zero words, prints as
    // "0".
    std::vector<std::uint32_t> limbs{0};  // base 10^9, least significant first
    // Words are stored least significant first, so they are taken from the back. For the words {0,
    // 1} the limbs become 709551616, 446744073 and 18, printed as 18446744073709551616.
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
        // limbs = limbs * 2^64 + word, in two 32-bit steps so that every
        // intermediate fits 64 bits.
        for (const std::uint32_t half : {static_cast<std::uint32_t>(*w >> 32), static_cast<std::uint32_t>(*w)}) {
            std::uint64_t carry = half;
            for (std::uint32_t& limb : limbs) {
                // A limb is below 10^9 and the carry below 2^32, so the sum stays under 2^62 and
                // the next carry again fits 32 bits.
                const std::uint64_t v = (static_cast<std::uint64_t>(limb) << 32) + carry;
                limb = static_cast<std::uint32_t>(v % kBase);
                carry = v / kBase;
            }
            // The carry left over can need two limbs: 4294967295 is pushed as 294967295 and then
            // 4.
            while (carry != 0) {
                limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
                carry /= kBase;
            }
        }
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    // The top limb is printed without padding and each lower one is filled to nine digits. Without
    // the padding, 10^9 with its limbs 1 and 0 would print as "10".
    std::string out = std::to_string(limbs.back());
    for (auto limb = std::next(limbs.rbegin()); limb != limbs.rend(); ++limb) out += fmt::format("{:09}", *limb);
    return out;
}

// Copies the range, so the result does not depend on the plan's lifetime.
Result<std::vector<std::int32_t>> resolve_retained_i32_sequence(const EagerPlanV3& plan, std::uint32_t id) {
    const auto values =
        CORVESTA_TRY(resolve_range<std::int32_t>(plan.i32_sequence_ranges, plan.i32_sequence_values, id, "i32 sequence",
                                                 "retained current references absent i32 sequence"));
    return std::vector<std::int32_t>(values.begin(), values.end());
}

Result<std::vector<std::uint32_t>> resolve_retained_u32_sequence(const EagerPlanV3& plan, std::uint32_t id,
                                                                 std::string_view label) {
    const auto values =
        CORVESTA_TRY(resolve_range<std::uint32_t>(plan.u32_sequence_ranges, plan.u32_sequence_values, id, label,
                                                  fmt::format("eager metadata references absent {}", label)));
    return std::vector<std::uint32_t>(values.begin(), values.end());
}

// Widens to the 64-bit integer that the JSON value is built from.
json::Value eager_helicity_json(std::int32_t helicity) { return json::Value(static_cast<std::int64_t>(helicity)); }

// The form for several helicities: an array in the given order, empty for an empty span.
json::Value eager_helicity_json(std::span<const std::int32_t> helicities) {
    json::Array out;
    out.reserve(helicities.size());
    for (const std::int32_t h : helicities) out.emplace_back(static_cast<std::int64_t>(h));
    return json::Value(std::move(out));
}

Result<generic_plan::GenericMomentumSlotManifest> eager_momentum_slot(const EagerPlanMomentumRow& row,
                                                                      std::span<const std::uint64_t> words,
                                                                      std::uint64_t external_count) {
    // The stop computed below adds a fixed 4, so another stored count would describe a different
    // slot layout.
    if (row.component_count != 4) return fail_integrity("eager momentum slot does not contain four components");
    generic_plan::GenericMomentumSlotManifest slot;
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (unsigned k = 0; k < 64; ++k) {
            // Visits bits from low to high, so the labels come out ascending and without
            // duplicates.
            if ((words[i] >> k & 1) == 0) continue;
            const auto base = checked_mul<std::uint64_t>(i, 64);
            if (!base) return fail_artifact("eager momentum label overflows");
            // Labels count from 1: a first word of 5 has bits 0 and 2 set and gives labels 1 and
            // 3, and bit 0 of the second word gives 65.
            const std::uint64_t label = *base + k + 1;  // below 2^64: base is a multiple of 64
            if (label > external_count)
                return fail_integrity("eager momentum mask exceeds the external-particle count");
            slot.external_labels.push_back(label);
        }
    }
    if (slot.external_labels.empty()) return fail_integrity("eager momentum slot has an empty external mask");
    // The mask field takes only the first word. This runs after the label loop, so a high bit
    // beyond the external count is reported as an integrity failure, and one within it as a
    // compatibility failure.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i] != 0)
            return fail_compatibility("eager momentum metadata cannot project a bitset wider than 64 bits");
    slot.momentum_slot_id = row.slot_id;
    slot.momentum_mask = words.empty() ? 0 : words[0];
    slot.component_start = row.component_start;
    // The stop is exclusive: a start of 8 gives 12. A start within 4 of the 64-bit limit is
    // refused instead of wrapping.
    const auto stop = checked_add<std::uint64_t>(row.component_start, 4);
    if (!stop) return fail_artifact("eager momentum layout overflows");
    slot.component_stop = *stop;
    slot.real_valued = true;
    return slot;
}

Result<std::vector<generic_plan::GenericMomentumSlotManifest>> collect_eager_momentum_records(
    const EagerPlanV3& plan, std::uint64_t external_count) {
    std::vector<generic_plan::GenericMomentumSlotManifest> out;
    out.reserve(plan.momenta.size());  // one per row held in memory
    for (const EagerPlanMomentumRow& row : plan.momenta) {
        // Tested ahead of the bitset lookup, so a row with both faults reports its component
        // count. Records keep the order of the rows, and the first failing row ends the
        // collection.
        if (row.component_count != 4) return fail_integrity("eager momentum slot does not contain four components");
        const auto words = CORVESTA_TRY(resolve_eager_bitset_words(plan, row.bitset_id));
        out.push_back(CORVESTA_TRY(eager_momentum_slot(row, words, external_count)));
    }
    return out;
}

Result<std::array<double, 2>> eager_color_replay_finite_value(std::span<const EagerPlanExactFactorRow> factors,
                                                              std::uint32_t index, std::string_view label) {
    if (index >= factors.size()) return fail_integrity(fmt::format("eager color replay {} is absent", label));
    const EagerPlanExactFactorRow& f = factors[index];
    // Infinity and NaN are refused in either part, so callers can do arithmetic on the pair
    // without testing again.
    if (!std::isfinite(f.real) || !std::isfinite(f.imaginary))
        return fail_integrity(fmt::format("eager color replay {} is not finite", label));
    return std::array<double, 2>{f.real, f.imaginary};
}

Result<double> eager_color_replay_real_value(std::span<const EagerPlanExactFactorRow> factors, std::uint32_t index,
                                             std::string_view label) {
    const std::array<double, 2> value = CORVESTA_TRY(eager_color_replay_finite_value(factors, index, label));
    // Negative zero compares equal to zero and passes. NaN cannot reach this test, as the call
    // above refuses it.
    if (value[1] != 0.0) return fail_integrity(fmt::format("eager color replay {} is not real", label));
    return value[0];
}

Result<std::optional<std::array<std::string, 4>>> parse_eager_exact_color_weight(const EagerPlanV3& plan,
                                                                                 std::uint32_t factor_id) {
    using Weight = std::optional<std::array<std::string, 4>>;
    if (factor_id >= plan.exact_factors.size()) return fail_integrity("eager exact colour weight is absent");
    const EagerPlanExactFactorRow& factor = plan.exact_factors[factor_id];
    // A factor with another source code has no exact weight to offer. That is a normal result, so
    // callers must handle an empty optional.
    if (factor.exact_source != 1) return Weight();
    if (factor.exact_ir_id >= plan.canonical_ir_catalog.size())
        return fail_integrity("eager exact colour weight source is absent");
    const auto document = json::parse_value_detailed(plan.canonical_ir_catalog[factor.exact_ir_id]);
    if (!document)
        return fail_integrity(fmt::format("invalid exact colour weight source: {}", document.error().message));
    // Each step passes a null pointer on, so a document of another shape ends as "no weight" at
    // the kind test. Text that does not parse as JSON has already failed above.
    const json::Object* object = document->as_object();
    const json::Value* source = object != nullptr ? object->find("source") : nullptr;
    const json::Object* source_object = source != nullptr ? source->as_object() : nullptr;
    const json::Value* kind = source_object != nullptr ? source_object->find("kind") : nullptr;
    const std::string* kind_text = kind != nullptr ? kind->as_string() : nullptr;
    if (kind_text == nullptr || *kind_text != "rational-complex") return Weight();
    const json::Value* value = source_object->find("value");
    // A missing value is replaced by a default JSON value, so it goes through the same reader as a
    // malformed one. From here on the kind is known to match, and a read failure is an error
    // instead of an empty result.
    const auto weight = json::read_value_as<std::array<std::string, 4>>(value != nullptr ? *value : json::Value());
    if (!weight) return fail_integrity(fmt::format("invalid rational colour weight: {}", weight.error().message));
    return Weight(*weight);
}

Result<std::vector<std::uint64_t>> collect_ordered_external_labels(std::span<const std::uint64_t> labels,
                                                                   std::uint64_t largest, std::string_view label) {
    // An empty list counts as unordered and is refused.
    bool ordered = !labels.empty();
    // Requires strictly rising labels within 1..largest and stops at the first violation: 1, 3, 3
    // fails at the third label. The i == 0 test keeps the comparison from reading before the
    // start.
    for (std::size_t i = 0; ordered && i < labels.size(); ++i)
        ordered = labels[i] >= 1 && labels[i] <= largest && (i == 0 || labels[i] > labels[i - 1]);
    if (!ordered)
        return fail_artifact(fmt::format("{} contains invalid, duplicate, or unordered external labels", label));
    return std::vector<std::uint64_t>(labels.begin(), labels.end());
}

// The checked sum of the component counts over the value rows; the momentum version below differs
// only in its row type and message label.
Result<std::uint64_t> eager_value_component_total(std::span<const EagerPlanValueRow> values) {
    return component_total(values, "value");
}

Result<std::uint64_t> eager_momentum_component_total(std::span<const EagerPlanMomentumRow> momenta) {
    return component_total(momenta, "momentum");
}

}  // namespace corvesta::eager_v3
