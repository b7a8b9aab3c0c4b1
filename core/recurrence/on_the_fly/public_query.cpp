/*
 * Turns helicity and colour IDs into ordinals on the two public axes, and positions on those axes
 * into decoded queries with a digest. Helicities are mixed-radix numbers over the slots; colours
 * go from an ID or public index to an unfolded ordinal, which the ranking functions map to a word.
 * Decoding joins both axes: it inverts the external permutation, selects one state per source and
 * builds the selector from the colour blocks in source slots. The walk at the end steps through
 * the product of the two selections and decodes one pair per call.
 */
#include "core/recurrence/on_the_fly/public_query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/foundations/checked.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/recurrence/on_the_fly/digest_stream.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

namespace {

// Keeps empty pieces: an empty text gives one, and "1,,2" gives three. Callers rely on the parser
// to refuse them. The pieces point into the text, which has to outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

// A decimal with an optional leading sign ('-' only when signed), digits
// only, within the type; nothing for anything else.
template <class T>
std::optional<T> parse_decimal(std::string_view piece) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // A minus is refused for an unsigned type even before zero, while a plus is accepted here
        // and left to the callers' canonical test.
        if (negative && !std::numeric_limits<T>::is_signed) return std::nullopt;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude wide, then apply the sign, so -2147483648 is read.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if constexpr (std::numeric_limits<T>::is_signed) {
        // The limits are those of a 32-bit signed type, the one used here; another signed width
        // would need its own. With a minus sign 2^31 is allowed, without one 2^31 - 1.
        const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
        if (magnitude > limit) return std::nullopt;
        return static_cast<T>(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
    } else {
        if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(magnitude);
    }
}

// Zero is written +0, which makes the sign mandatory in a canonical helicity ID.
std::string signed_text(std::int32_t v) { return v < 0 ? fmt::format("{}", v) : fmt::format("+{}", v); }

void absorb_components(DigestStream& d, std::span<const LcColorComponent> components) {
    // Counts go in ahead of the data, so the words [1, 2], [3] and [1], [2, 3] give different
    // streams although their slots run on alike.
    d.u64(components.size());
    for (const LcColorComponent& c : components) {
        d.u8(static_cast<std::uint8_t>(c.kind()));
        d.u64(c.source_word().size());
        for (const std::uint32_t slot : c.source_word()) d.u32(slot);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Helicity axis

Result<std::vector<std::int32_t>> public_helicity_ordinal(const LcSelectorDomain& domain, std::uint64_t ordinal) {
    if (ordinal >= domain.public_helicity_count)
        return fail_on_the_fly_selector("public helicity ordinal is out of bounds");
    std::vector<std::int32_t> values(domain.slots.size(), 0);
    // Reads the ordinal as a mixed-radix number whose last slot varies fastest. With 2 and 3
    // helicities, ordinal 4 gives position 4 % 3 = 1 in slot 1, then 4 / 3 = 1 and position 1 % 2
    // = 1 in slot 0.
    for (std::size_t i = domain.slots.size(); i-- > 0;) {
        const auto& helicities = domain.slots[i].helicities;
        // Also keeps the remainder and the division below from dividing by zero.
        if (helicities.empty()) return fail_on_the_fly_selector("public helicity is outside the compact seed");
        values[i] = helicities[ordinal % helicities.size()];
        ordinal /= helicities.size();
    }
    return values;
}

std::string format_helicity_id(std::span<const std::int32_t> values) {
    std::string out = "h:";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += signed_text(values[i]);
    }
    return out;
}

// Parses and checks the ID, moves its values from ID order to slot order, then packs their
// positions into an ordinal. Given the same values slot by slot, and distinct helicities in each
// slot, this undoes public_helicity_ordinal.
Result<std::uint64_t> helicity_id_ordinal(const LcSelectorDomain& domain, std::string_view id_text) {
    if (id_text.size() <= 1 || !id_text.starts_with("h:"))
        return fail_on_the_fly_selector(fmt::format("unknown helicity ID {}", id_text));
    if (id_text == "h:") return fail_on_the_fly_selector("helicity ID has no external values");
    std::vector<std::int32_t> values;
    for (const std::string_view piece : split_commas(id_text.substr(2))) {
        const auto value = parse_decimal<std::int32_t>(piece);
        if (!value) return fail_on_the_fly_selector(fmt::format("helicity ID {} has an invalid integer", id_text));
        // The parser takes more spellings than the formatter writes. 1, +01 and -0 all parse, but
        // print as +1, +1 and +0, so they are refused and each value keeps one spelling.
        if (signed_text(*value) != piece)
            return fail_on_the_fly_selector(fmt::format("helicity ID {} is not canonical", id_text));
        values.push_back(*value);
    }
    const std::size_t n = domain.slots.size();
    if (values.size() != n)
        return fail_on_the_fly_selector(
            fmt::format("helicity ID {} has {} values, expected {}", id_text, values.size(), n));
    if (domain.inverse_alias_permutation.size() < values.size())
        return fail(on_the_fly_selector_integrity_error("requested public helicity slot is absent"));
    // Empty until a value reaches the slot. A permutation that repeats a slot leaves another one
    // empty, and the packing below then refuses the ID.
    std::vector<std::optional<std::int32_t>> by_slot(n);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::uint32_t slot = domain.inverse_alias_permutation[k];
        if (slot >= n) return fail(on_the_fly_selector_integrity_error("requested public helicity slot is absent"));
        const auto& helicities = domain.slots[slot].helicities;
        if (std::find(helicities.begin(), helicities.end(), values[k]) == helicities.end())
            return fail_on_the_fly_selector(fmt::format(
                "helicity ID {} selects unavailable helicity {} at public slot {}", id_text, values[k], slot));
        by_slot[slot] = values[k];
    }
    std::uint64_t ordinal = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& helicities = domain.slots[i].helicities;
        const auto it = by_slot[i] ? std::find(helicities.begin(), helicities.end(), *by_slot[i]) : helicities.end();
        if (it == helicities.end()) return fail_on_the_fly_selector("public helicity is outside the compact seed");
        const auto position = static_cast<std::uint64_t>(it - helicities.begin());
        // Horner step with the first slot most significant. Positions 1 of 2 and 1 of 3 give 0 * 2
        // + 1 = 1, then 1 * 3 + 1 = 4, the ordinal that unpacks to the same positions.
        const auto next = checked_mul_add<std::uint64_t>(ordinal, helicities.size(), position);
        if (!next) return fail_on_the_fly_selector("public helicity ordinal exceeds usize");
        ordinal = *next;
    }
    return ordinal;
}

// ---------------------------------------------------------------------------
// Colour axis

namespace {

// Walks the folded public colour axis in order, handing each (public index,
// unfolded ordinal) to `visit` until it answers true; the classes come one
// after the other, each as its smaller member followed by its reflection,
// the reference class first.  Nothing when the walk ends unanswered.
template <class Visit>
Result<std::optional<std::uint64_t>> walk_folded_traces(const LcSelectorDomain& domain, Visit&& visit) {
    // Public index of the next ordinal handed out; it advances once per visit and not once per
    // loop step.
    std::uint64_t consumed = 0;
    // Rank of the reflected trace: ordinal to word, word reflected, word back to ordinal. An
    // ordinal that is its own mirror forms a class of one.
    const auto reflection_rank = [&domain](std::uint64_t ordinal) -> Result<std::uint64_t> {
        const CanonicalLcFlow flow = CORVESTA_TRY(unrank_lc_color_ordinal(domain, ordinal));
        const std::vector<std::uint32_t> reflected = CORVESTA_TRY(reflect_trace_word(flow.word));
        return rank_lc_color_flow(domain, reflected);
    };
    const std::optional<std::uint64_t> reference = domain.reference_ordinal;
    if (reference) {
        const std::uint64_t mirror = CORVESTA_TRY(reflection_rank(*reference));
        if (visit(consumed++, *reference)) return std::optional<std::uint64_t>(*reference);
        // The first condition guards the count too: for a self-mirrored reference the visit is
        // skipped and no index is used up.
        if (mirror != *reference && visit(consumed++, mirror)) return std::optional<std::uint64_t>(mirror);
    }
    for (std::uint64_t i = 0; i < domain.unfolded_color_count; ++i) {
        const std::uint64_t r = CORVESTA_TRY(reflection_rank(i));
        // When r < i this ordinal was already handed out as the mirror of r. With four ordinals,
        // no reference and mirrors 0-3 and 1-2, the order is 0, 3, 1, 2.
        if (r < i || (reference && i == *reference)) continue;
        if (visit(consumed++, i)) return std::optional<std::uint64_t>(i);
        if (r != i && visit(consumed++, r)) return std::optional<std::uint64_t>(r);
    }
    return std::optional<std::uint64_t>();
}

}  // namespace

// Walks the axis from its start up to the index, unranking and ranking again on the way, so the
// cost grows with the index. An index past the end is an integrity error, not a selector error.
Result<std::uint64_t> enumerate_folded_traces(const LcSelectorDomain& domain, std::uint64_t index) {
    if (domain.unfolded_color_count == 0)
        return fail(
            on_the_fly_selector_integrity_error("folded trace enumeration did not cover its public color axis"));
    const std::optional<std::uint64_t> found =
        CORVESTA_TRY(walk_folded_traces(domain, [index](std::uint64_t k, std::uint64_t) { return k == index; }));
    if (!found)
        return fail(
            on_the_fly_selector_integrity_error("folded trace enumeration did not cover its public color axis"));
    return *found;
}

// Maps a public index to its unfolded ordinal. Without folding the index is not checked against
// the axis, so callers must do that first.
Result<std::uint64_t> unfold_public_color_index(const LcSelectorDomain& domain, std::uint64_t index) {
    if (domain.trace_reflections_folded) return enumerate_folded_traces(domain, index);
    if (domain.reference_ordinal) {
        // The reference is moved to the front and the ordinals below it shift up by one. With r =
        // 2 and four colours, indices 0, 1, 2, 3 give ordinals 2, 0, 1, 3.
        const std::uint64_t r = *domain.reference_ordinal;
        if (index == 0) return r;
        return index - 1 < r ? index - 1 : index;
    }
    return index;
}

Result<std::uint64_t> public_color_index_of(const LcSelectorDomain& domain, std::uint64_t unfolded) {
    if (domain.trace_reflections_folded) {
        // One walk of the axis instead of one enumeration per candidate index.
        std::uint64_t index = 0;
        const std::optional<std::uint64_t> found =
            CORVESTA_TRY(walk_folded_traces(domain, [&index, unfolded](std::uint64_t k, std::uint64_t ordinal) {
                // Written at every step, but the walk stops at the match, so the last value is the
                // index sought. If there is no match it means nothing and found is empty.
                index = k;
                return ordinal == unfolded;
            }));
        if (!found || index >= domain.unfolded_color_count)
            return fail(on_the_fly_selector_integrity_error("folded trace public axis omits an unfolded color member"));
        return index;
    }
    if (domain.reference_ordinal) {
        // With r = 2, ordinals 2, 0, 1, 3 go back to indices 0, 1, 2, 3.
        const std::uint64_t r = *domain.reference_ordinal;
        if (unfolded == r) return std::uint64_t{0};
        return unfolded < r ? unfolded + 1 : unfolded;
    }
    return unfolded;
}

std::string format_lc_color_id(std::span<const std::uint32_t> word) {
    if (word.empty()) return "flow:singlet";
    return fmt::format("flow:{}", fmt::join(word, ","));
}

Result<CanonicalLcFlow> resolve_lc_color_ids(const LcSelectorDomain& domain, std::string_view id_text) {
    if (id_text == "flow:singlet") {
        if (domain.kind != LcDomainKind::Singlet)
            return fail_on_the_fly_selector("flow:singlet is invalid for colored external particles");
        return CanonicalLcFlow{};
    }
    if (!id_text.starts_with("flow:")) return fail_on_the_fly_selector(fmt::format("unknown LC color ID {}", id_text));
    if (id_text == "flow:") return fail_on_the_fly_selector("LC color ID has no external labels");
    std::vector<std::uint32_t> labels;
    for (const std::string_view piece : split_commas(id_text.substr(5))) {
        const auto label = parse_decimal<std::uint32_t>(piece);
        if (!label) return fail_on_the_fly_selector(fmt::format("LC color ID {} has an invalid label", id_text));
        // Refuses +3 and 03, which parse as 3 but are not how it is printed.
        if (fmt::to_string(*label) != piece)
            return fail_on_the_fly_selector(fmt::format("LC color ID {} is not canonical", id_text));
        labels.push_back(*label);
    }
    if (format_lc_color_id(labels) != id_text)
        return fail_on_the_fly_selector(fmt::format("LC color ID {} is not canonical", id_text));
    CanonicalLcFlow flow;
    for (const std::uint32_t label : labels) {
        // The ID is written in alias labels, while the check and the ranking work on canonical
        // ones. The order of the labels is kept.
        const auto it = domain.alias_to_canonical_label.find(label);
        if (it == domain.alias_to_canonical_label.end())
            return fail_on_the_fly_selector("LC color ID contains an unknown external label");
        flow.word.push_back(it->second);
    }
    flow.blocks = CORVESTA_TRY(check_canonical_lc_flow(domain, flow.word));
    return flow;
}

// Three steps in a row: ID to canonical word, word to unfolded ordinal, ordinal to public index.
// The result counts on the public axis, where a reference, if there is one, comes first.
Result<std::uint64_t> lc_color_id_public_index(const LcSelectorDomain& domain, std::string_view id_text) {
    const CanonicalLcFlow flow = CORVESTA_TRY(resolve_lc_color_ids(domain, id_text));
    const std::uint64_t unfolded = CORVESTA_TRY(rank_lc_color_flow(domain, flow.word));
    return public_color_index_of(domain, unfolded);
}

std::vector<PublicColorFlowRecord> build_public_color_flow_records(std::span<const PublicColorComponent> components) {
    std::vector<PublicColorFlowRecord> records;
    records.reserve(components.size());
    for (const PublicColorComponent& c : components)
        records.push_back(
            {c.id, c.index, std::vector<std::uint64_t>(c.labels.begin(), c.labels.end()), true, c.id, 1.0});
    return records;
}

// ---------------------------------------------------------------------------
// Public selections

Result<ResolvedPublicSelection> resolve_on_the_fly_public_selection(
    const LcSelectorDomain& domain, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_ids) {
    // A list that is absent leaves its result empty, which stands for the whole axis; a list that
    // is present but has no entries is refused.
    ResolvedPublicSelection out;
    // Drops repeats and the caller's order: IDs at 5, 2, 5 become {2, 5}. Positions in a selection
    // therefore count in axis order, not in the order the IDs were given.
    const auto sorted_unique = [](std::vector<std::uint64_t> v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    if (helicity_ids) {
        if (helicity_ids->empty()) return fail_on_the_fly_selector("helicity selection is empty");
        std::vector<std::uint64_t> ordinals;
        for (const std::string& id : *helicity_ids) ordinals.push_back(CORVESTA_TRY(helicity_id_ordinal(domain, id)));
        out.helicity_ordinals = sorted_unique(std::move(ordinals));
    }
    if (color_ids) {
        if (color_ids->empty()) return fail_on_the_fly_selector("LC color selection is empty");
        std::vector<std::uint64_t> indices;
        for (const std::string& id : *color_ids) indices.push_back(CORVESTA_TRY(lc_color_id_public_index(domain, id)));
        out.color_indices = sorted_unique(std::move(indices));
    }
    return out;
}

// Refuses a list that the ID route would sort, so {2, 5} passes while {5, 2} and {2, 2} do not.
// Bounds are tested for the whole list before its order, which fixes the error for a list that
// fails both.
Result<std::optional<std::vector<std::uint64_t>>> check_selected_ordinals(
    const std::optional<std::vector<std::uint64_t>>& list, std::uint64_t axis_size, std::string_view name) {
    if (!list) return std::optional<std::vector<std::uint64_t>>();
    if (list->empty()) return fail_on_the_fly_selector(fmt::format("{} selection is empty", name));
    for (const std::uint64_t ordinal : *list)
        if (ordinal >= axis_size)
            return fail_on_the_fly_selector(fmt::format("selected {} ordinal is out of bounds", name));
    for (std::size_t i = 1; i < list->size(); ++i)
        if ((*list)[i] <= (*list)[i - 1])
            return fail_on_the_fly_selector(fmt::format("selected {} ordinals are not strictly increasing", name));
    return list;
}

Result<ResolvedPublicSelection> check_public_selection_ordinals(
    const LcSelectorDomain& domain, const std::optional<std::vector<std::uint64_t>>& helicity_ordinals,
    const std::optional<std::vector<std::uint64_t>>& color_indices) {
    ResolvedPublicSelection out;
    out.helicity_ordinals =
        CORVESTA_TRY(check_selected_ordinals(helicity_ordinals, domain.public_helicity_count, "helicity"));
    // The colour axis is bounded by the unfolded count with or without folding, because folding
    // only reorders the axis and still gives each reflection its own index.
    out.color_indices = CORVESTA_TRY(check_selected_ordinals(color_indices, domain.unfolded_color_count, "color"));
    return out;
}

Result<std::uint64_t> resolve_selected_position(const std::optional<std::vector<std::uint64_t>>& list,
                                                std::uint64_t axis_size, std::uint64_t position,
                                                std::string_view name) {
    std::optional<std::span<const std::uint64_t>> selection;
    if (list) selection = std::span<const std::uint64_t>(*list);
    return resolve_selected_ordinal(selection, axis_size, position, name);
}

// ---------------------------------------------------------------------------
// Decoding against the seed

Result<std::vector<SelectedSourceState>> select_query_source_states(const CompactProcessSeed& seed,
                                                                    std::span<const std::int32_t> public_helicities) {
    std::vector<SelectedSourceState> out;
    out.reserve(seed.source_anchors.size());
    for (const SourceAnchor& anchor : seed.source_anchors) {
        const std::uint32_t s = anchor.source_slot;
        if (s >= seed.external_gather_permutation.size() ||
            seed.external_gather_permutation[s] >= public_helicities.size())
            return fail(on_the_fly_recurrence_integrity_error("external permutation source slot is absent"));
        // The permutation leads from the source slot to the public slot whose helicity applies.
        // With entry 2 at s = 0, source 0 takes the third public helicity.
        const std::int32_t h = public_helicities[seed.external_gather_permutation[s]];
        std::uint64_t matches = 0;
        std::uint32_t state_index = 0;
        for (const SourceState& state : anchor.states)
            if (state.public_helicity == h) {
                // The loop does not stop at the first hit, so a second state with the same
                // helicity is counted and refused as ambiguous.
                ++matches;
                state_index = state.state_index;
            }
        if (matches != 1)
            return fail(on_the_fly_recurrence_argument_error(fmt::format(
                "source slot {} has {} states for public helicity {}, expected exactly one", s, matches, h)));
        out.push_back({s, state_index, h});
    }
    return out;
}

Result<std::vector<std::uint32_t>> map_public_slots_to_sources(std::span<const std::uint32_t> public_slots,
                                                               std::span<const std::uint32_t> source_of_public_slot,
                                                               std::string_view name) {
    if (public_slots.empty()) return fail(on_the_fly_recurrence_argument_error(fmt::format("{} is empty", name)));
    std::vector<std::uint32_t> out;
    out.reserve(public_slots.size());
    for (const std::uint32_t p : public_slots) {
        if (p >= source_of_public_slot.size())
            return fail(on_the_fly_recurrence_argument_error(fmt::format("{} public slot is out of bounds", name)));
        // Order is kept and repeats pass through; check_selector_covers_colored_sources catches
        // those. With the table {1, 2, 0}, public slots 0, 2 become sources 1, 0.
        out.push_back(source_of_public_slot[p]);
    }
    return out;
}

std::set<std::uint32_t> collect_colored_source_slots(const CompactProcessSeed& seed) {
    std::set<std::uint32_t> slots;
    for (const SourceAnchor& a : seed.source_anchors)
        if (a.color_role != SourceColorRole::Colorless) slots.insert(a.source_slot);
    return slots;
}

Status check_selector_covers_colored_sources(const CompactProcessSeed& seed,
                                             std::span<const std::vector<std::uint32_t>> blocks) {
    // The insert catches a slot used twice. Comparing the two sets then catches a coloured slot
    // left out as well as a colourless one put in.
    std::set<std::uint32_t> seen;
    for (const auto& block : blocks)
        for (const std::uint32_t slot : block)
            if (!seen.insert(slot).second)
                return fail(on_the_fly_recurrence_argument_error("decoded selector repeats a colored source slot"));
    if (seen != collect_colored_source_slots(seed))
        return fail(
            on_the_fly_recurrence_argument_error("decoded selector does not cover every colored source exactly once"));
    return {};
}

namespace {

// Roles by source slot; a slot outside the anchors has none.
std::optional<SourceColorRole> role_of(const CompactProcessSeed& seed, std::uint32_t slot) {
    // Looks up by position, so anchor i has to describe source slot i. An empty result equals no
    // role and makes the callers' tests fail.
    if (slot >= seed.source_anchors.size()) return std::nullopt;
    return seed.source_anchors[slot].color_role;
}

bool is_open_line_block(const CompactProcessSeed& seed, std::span<const std::uint32_t> word) {
    if (word.size() < 2) return false;
    if (role_of(seed, word.front()) != SourceColorRole::Fundamental) return false;
    if (role_of(seed, word.back()) != SourceColorRole::Antifundamental) return false;
    // With two slots there is nothing between the ends and the loop does not run, so a bare pair
    // is a valid line.
    for (std::size_t i = 1; i + 1 < word.size(); ++i)
        if (role_of(seed, word[i]) != SourceColorRole::Adjoint) return false;
    return true;
}

bool component_less(const LcColorComponent& a, const LcColorComponent& b) {
    // Kind first, then the words slot by slot, where a word that is a prefix of another comes
    // first.
    if (a.kind() != b.kind()) return a.kind() < b.kind();
    return std::lexicographical_compare(a.source_word().begin(), a.source_word().end(), b.source_word().begin(),
                                        b.source_word().end());
}

}  // namespace

// Tests an already built selector against the seed and answers only yes or no. After the common
// test that each coloured slot occurs once, the seed decides the shape: no components without
// colour, open lines when there are pairing classes, otherwise one trace of adjoints.
bool prove_selector_physical_shape(const CompactProcessSeed& seed, std::span<const LcColorComponent> components) {
    std::set<std::uint32_t> seen;
    for (const LcColorComponent& c : components)
        for (const std::uint32_t slot : c.source_word())
            if (!seen.insert(slot).second) return false;
    const std::set<std::uint32_t> colored = collect_colored_source_slots(seed);
    if (seen != colored) return false;
    if (colored.empty()) return components.empty() && seed.pairing_classes.empty();
    if (!seed.pairing_classes.empty()) {
        if (components.empty()) return false;
        for (const LcColorComponent& c : components)
            if (c.kind() != LcComponentKind::OpenString || !is_open_line_block(seed, c.source_word())) return false;
        return true;
    }
    if (components.size() != 1 || components.front().kind() != LcComponentKind::Trace) return false;
    for (const std::uint32_t slot : components.front().source_word())
        if (role_of(seed, slot) != SourceColorRole::Adjoint) return false;
    return true;
}

Result<Sha256Digest> digest_structural_selector(std::span<const LcColorComponent> components) {
    DigestStream d(kStructuralSelectorDigestTag);
    absorb_components(d, components);
    return d.finish();
}

// Translates the flow's blocks from public to source slots, tests them against the roles in the
// seed, and sets closure anchor, components and digest. The singlet and single-trace cases return
// from the switch; open lines leave it and are handled below.
Result<StructuralSelector> decode_public_query(const CompactProcessSeed& seed,
                                               std::span<const std::uint32_t> source_of_public_slot,
                                               const LcFlow& flow) {
    StructuralSelector out;
    switch (flow.shape) {
        case LcFlowShape::Singlet: {
            if (!collect_colored_source_slots(seed).empty())
                return fail(on_the_fly_recurrence_argument_error(
                    "singlet selector is invalid for a process with colored external sources"));
            if (!seed.pairing_classes.empty())
                return fail(
                    on_the_fly_recurrence_integrity_error("singlet seed unexpectedly contains pairing classes"));
            // Without colour the anchor is the first fermion in anchor order, or slot 0 when there
            // is none.
            out.closure_anchor = 0;
            for (const SourceAnchor& a : seed.source_anchors)
                if (a.is_fermion) {
                    out.closure_anchor = a.source_slot;
                    break;
                }
            out.digest = CORVESTA_TRY(digest_structural_selector(out.components));
            return out;
        }
        case LcFlowShape::SingleTrace: {
            if (!seed.pairing_classes.empty())
                return fail(on_the_fly_recurrence_argument_error(
                    "single-trace selector is invalid for a seed with open-line pairing classes"));
            // A flow without blocks becomes an empty word here, which the mapping then refuses;
            // reading front() directly would be undefined.
            const std::span<const std::uint32_t> word =
                flow.blocks.empty() ? std::span<const std::uint32_t>() : std::span(flow.blocks.front());
            std::vector<std::vector<std::uint32_t>> mapped(1);
            mapped[0] = CORVESTA_TRY(map_public_slots_to_sources(word, source_of_public_slot, "single-trace word"));
            CORVESTA_TRY(check_selector_covers_colored_sources(seed, mapped));
            for (const std::uint32_t slot : mapped[0])
                if (role_of(seed, slot) != SourceColorRole::Adjoint)
                    return fail(on_the_fly_recurrence_argument_error(
                        "single-trace selector contains a non-adjoint external source"));
            LcColorComponent trace =
                CORVESTA_TRY(LcColorComponent::create(LcComponentKind::Trace, std::move(mapped[0])));
            out.closure_anchor = trace.source_word().back();
            out.components.push_back(std::move(trace));
            out.digest = CORVESTA_TRY(digest_structural_selector(out.components));
            return out;
        }
        case LcFlowShape::OpenLines: break;
    }
    if (flow.blocks.empty() || seed.pairing_classes.empty())
        return fail(
            on_the_fly_recurrence_argument_error("open-line selector requires pairing classes and nonempty blocks"));
    std::vector<std::vector<std::uint32_t>> blocks;
    for (const auto& block : flow.blocks)
        blocks.push_back(CORVESTA_TRY(map_public_slots_to_sources(block, source_of_public_slot, "open-line block")));
    // Makes the blocks disjoint and complete, on which the search for the smallest slot below
    // relies.
    CORVESTA_TRY(check_selector_covers_colored_sources(seed, blocks));
    for (const auto& block : blocks)
        if (!is_open_line_block(seed, block))
            return fail(on_the_fly_recurrence_argument_error(
                "open-line block must be fundamental, zero or more adjoints, antifundamental"));
    std::sort(blocks.begin(), blocks.end());
    // The recursion closes at the end of the line that precedes, cyclically
    // in lexicographic order, the line holding the smallest coloured slot.
    const std::uint32_t smallest = *collect_colored_source_slots(seed).begin();
    // The blocks are disjoint, so one alone holds the slot. For sorted blocks [2, 1], [3, 0] the
    // smallest slot 0 lies in the second; the rotation gives [3, 0], [2, 1] and the anchor is 1. A
    // single line closes at its own end.
    std::size_t holder = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (std::find(blocks[i].begin(), blocks[i].end(), smallest) != blocks[i].end()) holder = i;
    std::rotate(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(holder), blocks.end());
    // Read before the loop below moves the blocks out.
    out.closure_anchor = blocks.back().back();
    for (auto& block : blocks)
        out.components.push_back(CORVESTA_TRY(LcColorComponent::create(LcComponentKind::OpenString, std::move(block))));
    // The rotation was needed only for the anchor. Sorting again gives the components, and with
    // them the digest, an order that does not depend on it.
    std::sort(out.components.begin(), out.components.end(), component_less);
    out.digest = CORVESTA_TRY(digest_structural_selector(out.components));
    return out;
}

// The order and width of the fields define the digest, and lists are preceded by their length. The
// query's own digest field is not read, so it has to be set again after a change to any field
// hashed here.
Result<Sha256Digest> digest_decoded_lc_query(const DecodedLcQuery& query) {
    DigestStream d(kDecodedLcQueryDigestTag);
    d.bytes(query.seed_digest);
    d.bytes(query.selector.digest);
    d.u64(query.external_permutation.size());
    for (const std::uint32_t p : query.external_permutation) d.u32(p);
    d.u32(query.selector.closure_anchor);
    d.u64(query.source_helicity_states.size());
    for (const SelectedSourceState& s : query.source_helicity_states) {
        d.u32(s.source_slot);
        d.u32(s.state_index);
        d.i32(s.public_helicity);
    }
    absorb_components(d, query.selector.components);
    return d.finish();
}

Result<DecodedLcQuery> decode_lc_query(const LcSelectorDomain& domain, const CompactProcessSeed& seed,
                                       std::uint64_t helicity_ordinal, std::uint64_t color_index) {
    const std::vector<std::int32_t> helicities = CORVESTA_TRY(public_helicity_ordinal(domain, helicity_ordinal));
    // Has to come before the unfolding, which without folding would hand on an index past the
    // axis.
    if (color_index >= domain.unfolded_color_count)
        return fail_on_the_fly_selector("public LC color ordinal is out of bounds");
    const std::uint64_t unfolded = CORVESTA_TRY(unfold_public_color_index(domain, color_index));
    const CanonicalLcFlow flow = CORVESTA_TRY(unrank_lc_color_ordinal(domain, unfolded));

    std::vector<std::uint32_t> permutation = domain.gather_map;
    // Domain and seed each carry the permutation; the states are looked up through the seed's copy
    // and the blocks through this one, so they must be equal.
    if (permutation != seed.external_gather_permutation)
        return fail(on_the_fly_recurrence_integrity_error("query external permutation differs from its compact seed"));
    const std::size_t n = seed.source_anchors.size();
    CORVESTA_TRY(checked_bijection_u32("query external permutation", permutation, n));
    if (helicities.size() != n)
        return fail(on_the_fly_recurrence_argument_error(
            "public-helicity selector does not cover every external slot exactly once"));
    // Inverse of the permutation, with kAbsentU32 marking public slots not yet reached. {2, 0, 1}
    // becomes {1, 2, 0}: source 0 sits at public slot 2, source 1 at 0, source 2 at 1.
    std::vector<std::uint32_t> source_of_public(n, kAbsentU32);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t s = permutation[i];
        if (s >= n)
            return fail(on_the_fly_recurrence_argument_error("external permutation public slot is out of bounds"));
        if (source_of_public[s] != kAbsentU32)
            return fail(on_the_fly_recurrence_argument_error("external permutation repeats a public slot"));
        source_of_public[s] = CORVESTA_TRY(
            narrow_u32_or(i, [] { return on_the_fly_recurrence_u32_overflow_error("construction source slot"); }));
    }
    for (const std::uint32_t s : source_of_public)
        if (s == kAbsentU32)
            return fail(on_the_fly_recurrence_argument_error("external permutation omits a public slot"));

    DecodedLcQuery query;
    query.source_helicity_states = CORVESTA_TRY(select_query_source_states(seed, helicities));
    LcFlow lc_flow;
    lc_flow.shape = domain.kind == LcDomainKind::Singlet       ? LcFlowShape::Singlet
                    : domain.kind == LcDomainKind::SingleTrace ? LcFlowShape::SingleTrace
                                                               : LcFlowShape::OpenLines;
    lc_flow.blocks = flow.blocks;
    query.selector = CORVESTA_TRY(decode_public_query(seed, source_of_public, lc_flow));
    query.external_permutation = std::move(permutation);
    query.seed_digest = seed.semantic_digest;
    // A placeholder that the digest function does not read; the real value replaces it in the next
    // step.
    query.digest.fill(0xFF);
    query.digest = CORVESTA_TRY(digest_decoded_lc_query(query));
    return query;
}

Result<LcQueryWithTargets> reduce_on_the_fly_lc_query_targets(DecodedLcQuery query,
                                                              std::vector<ReductionTarget> targets) {
    if (targets.empty()) return fail_invalid_argument("on-the-fly LC query has no selected reduction target");
    // The pairs are a sorted copy, used only to find repeats, so the targets keep the order they
    // came in. Two targets with the same positions are refused even if their weights differ.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    pairs.reserve(targets.size());
    for (const ReductionTarget& t : targets) pairs.emplace_back(t.helicity_position, t.color_position);
    std::sort(pairs.begin(), pairs.end());
    if (std::adjacent_find(pairs.begin(), pairs.end()) != pairs.end())
        return fail_invalid_argument("on-the-fly LC query repeats a resolved reduction target");
    // Weights of 1 and -1 add up to zero and are refused like weights that are all zero. A NaN or
    // infinite weight makes the sum non-finite and ends the loop.
    double sum = 0.0;
    for (const ReductionTarget& t : targets) {
        if (!std::isfinite(sum)) break;
        sum += t.weight;
    }
    if (!std::isfinite(sum)) return fail_invalid_argument("on-the-fly LC reduction coefficient sum is not finite");
    if (sum == 0.0) return fail_invalid_argument("on-the-fly LC query has zero total reduction weight");
    targets.shrink_to_fit();
    return LcQueryWithTargets{std::move(query), std::move(targets)};
}

// ---------------------------------------------------------------------------
// The facade's steps

Result<std::uint64_t> on_the_fly_helicity_ordinal(const OnTheFlySelectorContext& context, std::string_view id) {
    // The context's domain pointer is followed without a test, so it must be set.
    const LcSelectorDomain& domain = *context.domain;
    const ResolvedPublicSelection resolved = CORVESTA_TRY(
        resolve_on_the_fly_public_selection(domain, std::vector<std::string>{std::string(id)}, std::nullopt));
    return resolve_selected_position(resolved.helicity_ordinals, domain.public_helicity_count, 0, "helicity");
}

Result<std::uint64_t> on_the_fly_color_ordinal(const OnTheFlySelectorContext& context, std::string_view id) {
    const LcSelectorDomain& domain = *context.domain;
    const ResolvedPublicSelection resolved = CORVESTA_TRY(
        resolve_on_the_fly_public_selection(domain, std::nullopt, std::vector<std::string>{std::string(id)}));
    // The result is a public colour index, not an unfolded ordinal.
    return resolve_selected_position(resolved.color_indices, domain.unfolded_color_count, 0, "color");
}

std::optional<Result<LcQueryWithTargets>> next_selected_lc_query(SelectedLcQueryWalk& walk) {
    const LcSelectorDomain& domain = *walk.context.domain;
    const std::uint64_t h = walk.helicity_selection ? walk.helicity_selection->size() : domain.public_helicity_count;
    const std::uint64_t c = walk.color_selection ? walk.color_selection->size() : domain.unfolded_color_count;
    const auto product = checked_mul(h, c);
    // The walk is not advanced here, so a further call gives the same error again; a caller that
    // loops has to stop on it.
    if (!product) return Result<LcQueryWithTargets>(fail_on_the_fly_selector("selected LC query count exceeds usize"));
    const std::uint64_t total = *product;
    const std::uint64_t d = walk.next_ordinal;
    // Also covers an empty axis: with c = 0 the total is 0 and the divisions below are not
    // reached.
    if (d >= total) return std::nullopt;
    // Advanced before the decoding, so a pair that fails is not tried again and the next call goes
    // on with the following one.
    walk.next_ordinal = d + 1;
    // Colour varies fastest. With 2 helicities and 3 colours, step 4 is helicity position 4 / 3 =
    // 1 and colour position 4 % 3 = 1.
    const std::uint64_t helicity_position = d / c;
    const std::uint64_t color_position = d % c;
    const auto step = [&]() -> Result<LcQueryWithTargets> {
        const std::uint64_t helicity = CORVESTA_TRY(resolve_selected_position(
            walk.helicity_selection, domain.public_helicity_count, helicity_position, "helicity"));
        const std::uint64_t color = CORVESTA_TRY(
            resolve_selected_position(walk.color_selection, domain.unfolded_color_count, color_position, "color"));
        DecodedLcQuery query = CORVESTA_TRY(decode_lc_query(domain, *walk.context.seed, helicity, color));
        // The target records positions within the selections, not the ordinals found above.
        return reduce_on_the_fly_lc_query_targets(std::move(query), {{helicity_position, color_position, 1.0}});
    };
    return step();
}

}  // namespace corvesta::on_the_fly
