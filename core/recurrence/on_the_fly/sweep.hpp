// The query-local sweep: the currents of one query grown stage by stage
// from its source currents, in the manner of a Berends-Giele recursion. A
// current of support size k joins two live parents of disjoint supports
// whose sizes add up to k through a prepared transition; candidates with
// equal keys merge into one current that collects all their contributions.
// The closure anchor's source is kept out: the closures join it with the
// complement currents (every other slot) afterwards.
//
// Each stage ends with the builder's contact-orbit owner selection (one
// contribution per contact term) and, when the query folds colour
// reflections, the folding of mirror-image open lines onto their canonical
// member, which carries a folded reflection certificate.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/on_the_fly/query_local.hpp"
#include "core/recurrence/on_the_fly/templates.hpp"

namespace corvesta::on_the_fly {

// The fields of a key that tell a stage's currents apart, mixed; equal keys
// hash alike, and the index compares whole keys.
struct QueryLocalKeyHash {
    static std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
        return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
    std::size_t operator()(const RecurrenceKey& k) const noexcept { return with_component(k, k.color_state); }
    // The hash of `k.rebuild_with_component(color_state)`.
    static std::size_t with_component(const RecurrenceKey& k, std::uint32_t color_state) noexcept {
        std::uint64_t h = mix(k.non_source, k.current_state);
        h = mix(h, color_state);
        for (const std::uint32_t s : k.support) h = mix(h, s);
        h = mix(h, static_cast<std::uint32_t>(k.helicity.value));
        for (const auto& [slot, state] : k.helicity.ancestry) h = mix(mix(h, slot), state);
        for (const std::uint32_t o : k.coupling_orders) h = mix(h, o);
        return static_cast<std::size_t>(h);
    }
};

// Currents by key; looked up and erased, never walked in order.
using QueryLocalKeyIndex = std::unordered_map<RecurrenceKey, std::uint32_t, QueryLocalKeyHash>;

struct QueryLocalSweepInputs {
    const OnTheFlyCompactTemplates* templates = nullptr;
    const CompactProcessSeed* seed = nullptr;
    std::span<const std::optional<std::uint32_t>> coupling_limits;
    std::uint32_t source_count = 0;  // n
    std::uint32_t closure_anchor = 0;
    bool fold_reflections = false;
};

[[nodiscard]] Status sweep_query_local_currents(const QueryLocalSweepInputs& inputs,
                                                DynamicLcColorStateInterner& interner, QueryLocalKeyIndex& index,
                                                std::vector<QueryLocalCurrent>& currents);

// The IDs, ascending, of the currents whose support is exactly `complement`;
// InvalidArgument "on-the-fly recurrence: closure complement current ID exceeds u32".
[[nodiscard]] Result<std::vector<std::uint32_t>> collect_closure_complement_currents(
    std::span<const QueryLocalCurrent> currents, std::span<const std::uint32_t> complement);

}  // namespace corvesta::on_the_fly
