#include "core/physics/resolved_physics.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"
#include "core/foundations/cpu_features.hpp"

namespace corvesta::physics {
namespace {

// Process-wide; a successful resolution takes the next value, starting at 1.
std::atomic<std::uint64_t> g_resolution_counter{1};

// Finite and strictly greater than zero (positive subnormals pass).
bool positive_finite(double x) noexcept { return std::isfinite(x) && x > 0; }

// id -> position, built from a stable sort of the (id, position) pairs so that
// of two equal ids (which validation refuses) the first one stays.
template <class IdOf>
std::map<std::string, std::uint64_t> index_by_id(std::size_t count, IdOf id_of) {
    std::vector<std::pair<std::string_view, std::uint64_t>> pairs;
    pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(id_of(i), i);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::string, std::uint64_t> out;
    for (const auto& [id, position] : pairs) out.emplace(std::string(id), position);
    return out;
}

Result<std::uint64_t> helicity_position(const ResolvedPhysics& r, const ReductionGroup& g, const std::string& id) {
    const auto it = r.helicity_index_by_id.find(id);
    if (it == r.helicity_index_by_id.end())
        return fail_artifact(fmt::format("resolved reduction group {} references unknown helicity {}", g.id, id));
    return it->second;
}

Result<std::uint64_t> color_position(const ResolvedPhysics& r, const ReductionGroup& g, const std::string& id) {
    const auto it = r.color_index_by_id.find(id);
    if (it == r.color_index_by_id.end())
        return fail_artifact(fmt::format("resolved reduction group {} references unknown color {}", g.id, id));
    return it->second;
}

std::unexpected<CorvestaError> no_positive_helicity_weight(const ReductionGroup& g) {
    return fail_artifact(fmt::format("resolved reduction group {} has no positive helicity weight", g.id));
}
std::unexpected<CorvestaError> no_positive_member_weight(const ReductionGroup& g) {
    return fail_artifact(fmt::format("resolved reduction group {} has no positive member weight", g.id));
}

// Raw (position, coefficient) of every physical helicity and their sum in
// list order.
Status raw_helicity_weights(const ResolvedPhysics& r, const ReductionGroup& g, std::vector<HelicityWeight>& out,
                            double& sum) {
    if (g.physical_helicity_ids.empty()) return no_positive_helicity_weight(g);
    sum = 0.0;
    for (const std::string& id : g.physical_helicity_ids) {
        const std::uint64_t h = CORVESTA_TRY(helicity_position(r, g, id));
        const double coefficient = r.physics.helicities[h].coefficient;
        out.push_back({h, coefficient});
        sum += coefficient;
    }
    if (!positive_finite(sum)) return no_positive_helicity_weight(g);
    return {};
}

Result<std::uint64_t> member_count(const ReductionGroup& g) {
    const auto count = checked_mul(static_cast<std::uint64_t>(g.physical_helicity_ids.size()),
                                   static_cast<std::uint64_t>(g.physical_color_ids.size()));
    if (!count) return fail_artifact("resolved reduction member count overflows");
    return *count;
}

// Room for one member per (helicity, colour) pair. The product comes from
// the group's lists, which a group read from a container may fill with
// repeated ids, so a reservation the allocator refuses is an error, not a
// crash.
Status reserve_members(const ReductionGroup& g, std::vector<ReductionMember>& out) {
    const std::uint64_t count = CORVESTA_TRY(member_count(g));
    try {
        out.reserve(count);
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve reduction group member weights: {}", e.what()));
    }
    return {};
}

// Looks up every id of the group in the order in which the member walk first
// meets it (the first helicity, then every colour, then the other
// helicities), so that an unknown id is reported before any room is made.
Status check_member_ids(const ResolvedPhysics& r, const ReductionGroup& g) {
    for (std::size_t k = 0; k < g.physical_helicity_ids.size(); ++k) {
        CORVESTA_TRY(helicity_position(r, g, g.physical_helicity_ids[k]));
        if (k == 0)
            for (const std::string& cid : g.physical_color_ids) CORVESTA_TRY(color_position(r, g, cid));
    }
    return {};
}

// Members helicity-major with the raw product weights; returns their sum.
Result<double> raw_members(const ResolvedPhysics& r, const ReductionGroup& g, std::vector<ReductionMember>& out) {
    double sum = 0.0;
    for (const std::string& hid : g.physical_helicity_ids) {
        const std::uint64_t h = CORVESTA_TRY(helicity_position(r, g, hid));
        const double coefficient = r.physics.helicities[h].coefficient;
        for (const std::string& cid : g.physical_color_ids) {
            const std::uint64_t c = CORVESTA_TRY(color_position(r, g, cid));
            const double w = color_weight(r.physics.color_components[c]) * coefficient;
            out.push_back({h, c, w});
            sum += w;
        }
    }
    return sum;
}

// The tables a resolution builds whose sizes are products of counts read
// from the record, bounded before any of them is allocated.
Status check_resolved_table_sizes(const ProcessPhysics& p) {
    const std::uint64_t helicities = p.helicities.size();
    const std::uint64_t colors = p.color_components.size();
    const std::uint64_t listed_pairs = checked_mul(helicities, colors).value_or(kU64Max);
    // A helicity may sit in several groups (the colour structures of one
    // helicity at full colour are groups of their own), so the members may
    // outnumber the (helicity, colour) pairs; they may not outnumber both
    // the pairs and the ids the groups list, which the document holds.
    std::uint64_t members = 0;
    std::uint64_t listed_ids = 0;
    for (const ReductionGroup& g : p.reduction.groups) {
        const std::uint64_t count = CORVESTA_TRY(member_count(g));
        members = checked_add(members, count).value_or(kU64Max);
        const std::uint64_t ids = g.physical_helicity_ids.size() + g.physical_color_ids.size();
        listed_ids = checked_add(listed_ids, ids).value_or(kU64Max);
    }
    const std::uint64_t member_bound = std::min(std::max(listed_pairs, listed_ids), kMaxResolvedHelicityColorEntries);
    if (members > member_bound)
        return fail_artifact(fmt::format(
            "resolved reduction member table would hold {} (helicity, color) members, more than the {} allowed for "
            "{} helicities and {} color components",
            members, member_bound, helicities, colors));
    const std::uint64_t mask_entries =
        checked_mul(static_cast<std::uint64_t>(p.reduction.groups.size()), helicities).value_or(kU64Max);
    if (mask_entries > kMaxResolvedHelicityMaskEntries)
        return fail_artifact(fmt::format(
            "resolved reduction helicity mask table would hold {} entries ({} groups x {} helicities), more than "
            "the {} allowed",
            mask_entries, p.reduction.groups.size(), helicities, kMaxResolvedHelicityMaskEntries));
    return {};
}

Result<ResolvedReductionGroup> resolve_group(const ResolvedPhysics& r, const ReductionGroup& g) {
    ResolvedReductionGroup out;
    double helicity_sum = 0.0;
    CORVESTA_TRY(raw_helicity_weights(r, g, out.helicity_weights, helicity_sum));
    out.helicity_mask.assign(r.physics.helicities.size(), 0);
    for (HelicityWeight& w : out.helicity_weights) {
        out.helicity_indices.push_back(w.helicity_index);
        out.helicity_mask[w.helicity_index] = 1;
        w.weight /= helicity_sum;
    }

    if (g.physical_color_ids.empty())
        return fail_artifact(fmt::format("resolved reduction group {} has no positive color weight", g.id));
    double color_sum = 0.0;
    for (const std::string& id : g.physical_color_ids) {
        const std::uint64_t c = CORVESTA_TRY(color_position(r, g, id));
        const double w = color_weight(r.physics.color_components[c]);
        out.color_weights.push_back({c, w});
        color_sum += w;
    }
    if (!positive_finite(color_sum))
        return fail_artifact(fmt::format("resolved reduction group {} has no positive color weight", g.id));
    for (ColorWeight& w : out.color_weights) w.weight /= color_sum;

    CORVESTA_TRY(reserve_members(g, out.members));
    const double member_sum = CORVESTA_TRY(raw_members(r, g, out.members));
    if (!positive_finite(member_sum)) return no_positive_member_weight(g);
    for (ReductionMember& m : out.members) m.weight /= member_sum;
    return out;
}

}  // namespace

std::optional<std::int64_t> evaluator_group_id(std::string_view group_id) noexcept {
    if (const auto whole = parse_signed_decimal<std::int64_t>(group_id)) return *whole;
    const std::size_t colon = group_id.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (const auto tail = parse_signed_decimal<std::int64_t>(group_id.substr(colon + 1))) return *tail;
    return std::nullopt;
}

Result<ResolvedPhysics> resolve_physics(ProcessPhysics physics) {
    CORVESTA_TRY(physics.validate());
    ResolvedPhysics r;
    r.physics = std::move(physics);
    const ProcessPhysics& p = r.physics;

    r.helicity_index_by_id =
        index_by_id(p.helicities.size(), [&](std::size_t i) -> std::string_view { return p.helicities[i].id; });
    std::vector<std::uint64_t> representative(p.helicities.size());
    for (std::size_t e = 0; e < p.helicities.size(); ++e) {
        const Helicity& h = p.helicities[e];
        const auto it = r.helicity_index_by_id.find(h.representative_id);
        if (it == r.helicity_index_by_id.end())
            return fail_artifact(
                fmt::format("helicity {} references absent representative {}", h.id, h.representative_id));
        representative[e] = it->second;
    }
    r.helicity_classes.assign(p.helicities.size(), {});
    for (std::size_t e = 0; e < p.helicities.size(); ++e)
        if (!p.helicities[e].structural_zero) r.helicity_classes[representative[e]].push_back(e);

    r.color_index_by_id = index_by_id(p.color_components.size(), [&](std::size_t i) -> std::string_view {
        return color_component_id(p.color_components[i]);
    });

    CORVESTA_TRY(check_resolved_table_sizes(p));
    for (const ReductionGroup& g : p.reduction.groups) {
        const std::optional<std::int64_t> key = evaluator_group_id(g.id);
        if (!key)
            return fail_artifact(
                fmt::format("reduction group id {} does not contain the evaluator's numeric group id", g.id));
        // The evaluator sums a group's helicities coherently with one weight,
        // so every member must carry exactly the same coefficient.
        std::optional<std::uint64_t> first_bits;
        for (const std::string& id : g.physical_helicity_ids) {
            const std::uint64_t h = CORVESTA_TRY(helicity_position(r, g, id));
            const std::uint64_t bits = std::bit_cast<std::uint64_t>(p.helicities[h].coefficient);
            if (!first_bits) first_bits = bits;
            if (*first_bits != bits)
                return fail_artifact(
                    fmt::format("resolved reduction group {} has inconsistent helicity weights", g.id));
        }
        if (!r.reduction_groups_by_evaluator_id.emplace(*key, g).second)
            return fail_artifact(fmt::format("resolved reduction groups map to duplicate evaluator id {}", *key));
        ResolvedReductionGroup resolved = CORVESTA_TRY(resolve_group(r, g));
        r.resolved_reduction_groups.emplace(*key, std::move(resolved));
    }
    r.resolution_serial = g_resolution_counter.fetch_add(1, std::memory_order_relaxed);
    return r;
}

Status normalized_helicity_weights(const ResolvedPhysics& resolved, const ReductionGroup& group,
                                   std::vector<HelicityWeight>& out) {
    out.clear();
    try {
        out.reserve(group.physical_helicity_ids.size());
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("could not reserve normalized helicity weights: {}", e.what()));
    }
    double sum = 0.0;
    CORVESTA_TRY(raw_helicity_weights(resolved, group, out, sum));
    for (HelicityWeight& w : out) w.weight /= sum;
    return {};
}

Status reduction_group_member_weights(const ResolvedPhysics& resolved, const ReductionGroup& group,
                                      std::vector<ReductionMember>& out) {
    out.clear();
    CORVESTA_TRY(check_member_ids(resolved, group));
    CORVESTA_TRY(reserve_members(group, out));
    // The group need not be one of the resolution's (whose tables were
    // bounded when it was resolved) and may repeat its ids, so two short id
    // lists can describe more members than any process has. A granted
    // reservation is only address space; the members written below are not,
    // so a group past the bound is refused before any of them exists.
    if (const std::uint64_t count = CORVESTA_TRY(member_count(group)); count > kMaxResolvedHelicityColorEntries) {
        std::vector<ReductionMember>().swap(out);  // give the address space back
        return fail_artifact(
            fmt::format("resolved reduction group {} would hold {} (helicity, color) members, more than the {} allowed",
                        group.id, count, kMaxResolvedHelicityColorEntries));
    }
    const double sum = CORVESTA_TRY(raw_members(resolved, group, out));
    if (!positive_finite(sum)) return no_positive_member_weight(group);
    for (ReductionMember& m : out) m.weight /= sum;
    return {};
}

namespace {

template <class IdAt>
Result<std::vector<std::string>> ids_at(std::span<const std::uint64_t> positions, std::size_t count,
                                        std::string_view axis, IdAt id_at) {
    std::vector<std::string> out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (p >= count)
            return fail_invalid_argument(
                fmt::format("resolved physics has no {} at position {} of {}", axis, p, count));
        out.push_back(id_at(p));
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> helicity_ids_at(const ResolvedPhysics& resolved,
                                                 std::span<const std::uint64_t> positions) {
    return ids_at(positions, resolved.physics.helicities.size(), "helicity",
                  [&](std::uint64_t p) { return resolved.physics.helicities[p].id; });
}

Result<std::vector<std::string>> color_ids_at(const ResolvedPhysics& resolved,
                                              std::span<const std::uint64_t> positions) {
    return ids_at(positions, resolved.physics.color_components.size(), "color component",
                  [&](std::uint64_t p) { return color_component_id(resolved.physics.color_components[p]); });
}

Result<std::optional<InputCrossingMap>> check_input_crossing_map(std::optional<InputCrossingMap> map,
                                                                 std::uint64_t leg_count) {
    if (!map) return std::optional<InputCrossingMap>{};
    if (map->size() != leg_count)
        return fail_invalid_argument(
            fmt::format("input crossing map has {} entries, expected {}", map->size(), leg_count));
    std::stable_sort(map->begin(), map->end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    for (std::size_t i = 0; i < map->size(); ++i) {
        const InputCrossingEntry& e = (*map)[i];
        if (e.position != i || e.target >= leg_count)
            return fail_invalid_argument("input crossing map is not a complete in-range target lookup");
    }
    return map;
}

std::uint64_t host_simd_f64_lanes() noexcept { return engine_simd_f64_lanes(host_cpu_feature_mask()); }

PairTermLaneIter PairTermLaneIter::plain(std::span<const PairTerm> terms) noexcept {
    PairTermLaneIter it;
    it.terms_ = terms;
    return it;
}

Result<PairTermLaneIter> PairTermLaneIter::lanes(std::span<const std::uint64_t> table, std::uint64_t lanes,
                                                 std::span<const PairTerm> terms) {
    PairTermLaneIter it;
    it.lane_mode_ = true;
    it.table_ = table;
    it.terms_ = terms;
    it.lane_count_ = lanes;
    if (lanes == 0 || terms.empty()) return it;
    // Slot s occupies words s * lanes .. s * lanes + lanes - 1, so exactly
    // the slots below table.size() / lanes are whole; this bound keeps every
    // later index computation below table.size() without overflow.
    const std::uint64_t slots = table.size() / lanes;
    for (const PairTerm& t : terms) {
        for (std::uint64_t slot : {t.left, t.right})
            if (slot >= slots)
                return fail_integrity(
                    fmt::format("color pair term slot {} is outside the lane table of {} slots", slot, slots));
    }
    return it;
}

std::optional<PairTerm> PairTermLaneIter::next() noexcept {
    if (!lane_mode_) {
        if (term_ >= terms_.size()) return std::nullopt;
        return terms_[term_++];
    }
    if (lane_ >= lane_count_ || terms_.empty()) return std::nullopt;
    const PairTerm& t = terms_[term_];
    PairTerm out{table_[t.left * lane_count_ + lane_], table_[t.right * lane_count_ + lane_], t.weight, t.factor};
    if (++term_ == terms_.size()) {
        term_ = 0;
        ++lane_;
    }
    return out;
}

}  // namespace corvesta::physics
