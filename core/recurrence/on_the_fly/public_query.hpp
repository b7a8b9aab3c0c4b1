// The public (helicity, colour) queries of an on-the-fly runtime, from the
// texts a user writes to the decoded query that one query-local recursion is
// built for.
//
// Two public axes: the helicity axis (every combination of the public
// helicities of the external slots, a mixed-radix number with slot 0 most
// significant) and the LC colour axis (every canonical flow, in unfolded
// ordinal order with the reference flow first, or grouped by trace
// reflection).  Ids: "h:" and the signed helicities in the user's slot order
// ("h:+1,-1"), "flow:" and the labels of a canonical word ("flow:1,3,4,2"),
// or "flow:singlet".  Parsing refuses every non-canonical spelling instead
// of normalising it, so an id and an ordinal name each other one to one.
//
// `decode_lc_query` turns one (helicity ordinal, colour index) pair into a
// `DecodedLcQuery` over the compact seed: one source state per anchor, the
// structural selector (the colour components as words of construction
// source slots, with their digest and closure anchor) and the query digest
// that identifies the query across workers, caches and families.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/recurrence/color/color.hpp"
#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly {

inline constexpr std::string_view kStructuralSelectorDigestTag = "pyvorantel-on-the-fly-structural-selector-v1";
inline constexpr std::string_view kDecodedLcQueryDigestTag = "pyvorantel-on-the-fly-decoded-lc-query-v2";

// ---------------------------------------------------------------------------
// Public axes and ids

[[nodiscard]] Result<std::vector<std::int32_t>> public_helicity_ordinal(const LcSelectorDomain& domain,
                                                                        std::uint64_t ordinal);
[[nodiscard]] Result<std::uint64_t> helicity_id_ordinal(const LcSelectorDomain& domain, std::string_view id_text);
[[nodiscard]] std::string format_helicity_id(std::span<const std::int32_t> values);

// Public colour index <-> unfolded ordinal (the caller checks the index).
[[nodiscard]] Result<std::uint64_t> unfold_public_color_index(const LcSelectorDomain& domain, std::uint64_t index);
[[nodiscard]] Result<std::uint64_t> public_color_index_of(const LcSelectorDomain& domain, std::uint64_t unfolded);
[[nodiscard]] Result<std::uint64_t> enumerate_folded_traces(const LcSelectorDomain& domain, std::uint64_t index);

[[nodiscard]] Result<CanonicalLcFlow> resolve_lc_color_ids(const LcSelectorDomain& domain, std::string_view id_text);
[[nodiscard]] Result<std::uint64_t> lc_color_id_public_index(const LcSelectorDomain& domain, std::string_view id_text);
[[nodiscard]] std::string format_lc_color_id(std::span<const std::uint32_t> word);

// One colour-flow record of the physics description.
struct PublicColorFlowRecord {
    std::string id;
    std::uint64_t index = 0;
    std::vector<std::uint64_t> word;
    bool computed = true;
    std::string representative_id;
    double coefficient = 1.0;

    friend bool operator==(const PublicColorFlowRecord&, const PublicColorFlowRecord&) = default;
};
struct PublicColorComponent {
    std::string id;
    std::vector<std::uint32_t> labels;
    std::uint64_t index = 0;
};
[[nodiscard]] std::vector<PublicColorFlowRecord> build_public_color_flow_records(
    std::span<const PublicColorComponent> components);

// ---------------------------------------------------------------------------
// Public selections (a missing list is the whole axis)

struct ResolvedPublicSelection {
    std::optional<std::vector<std::uint64_t>> helicity_ordinals;
    std::optional<std::vector<std::uint64_t>> color_indices;
};

// Ids to sorted, deduplicated ordinal lists.
[[nodiscard]] Result<ResolvedPublicSelection> resolve_on_the_fly_public_selection(
    const LcSelectorDomain& domain, const std::optional<std::vector<std::string>>& helicity_ids,
    const std::optional<std::vector<std::string>>& color_ids);
[[nodiscard]] Result<std::optional<std::vector<std::uint64_t>>> check_selected_ordinals(
    const std::optional<std::vector<std::uint64_t>>& list, std::uint64_t axis_size, std::string_view name);
[[nodiscard]] Result<ResolvedPublicSelection> check_public_selection_ordinals(
    const LcSelectorDomain& domain, const std::optional<std::vector<std::uint64_t>>& helicity_ordinals,
    const std::optional<std::vector<std::uint64_t>>& color_indices);
[[nodiscard]] Result<std::uint64_t> resolve_selected_position(const std::optional<std::vector<std::uint64_t>>& list,
                                                              std::uint64_t axis_size, std::uint64_t position,
                                                              std::string_view name);

// ---------------------------------------------------------------------------
// Decoding against the compact seed

struct SelectedSourceState {
    std::uint32_t source_slot = 0;
    std::uint32_t state_index = 0;
    std::int32_t public_helicity = 0;

    friend bool operator==(const SelectedSourceState&, const SelectedSourceState&) = default;
};

// The decoded colour part of a query.
struct StructuralSelector {
    std::vector<LcColorComponent> components;  // canonical order
    Sha256Digest digest{};
    std::uint32_t closure_anchor = 0;

    friend bool operator==(const StructuralSelector&, const StructuralSelector&) = default;
};

// A public LC flow in public slots, by shape.
enum class LcFlowShape : std::uint8_t { Singlet, SingleTrace, OpenLines };
struct LcFlow {
    LcFlowShape shape = LcFlowShape::Singlet;
    std::vector<std::vector<std::uint32_t>> blocks;  // one word for a single trace
};

[[nodiscard]] Result<std::vector<SelectedSourceState>> select_query_source_states(
    const CompactProcessSeed& seed, std::span<const std::int32_t> public_helicities);
[[nodiscard]] Result<StructuralSelector> decode_public_query(const CompactProcessSeed& seed,
                                                             std::span<const std::uint32_t> source_of_public_slot,
                                                             const LcFlow& flow);
[[nodiscard]] Result<std::vector<std::uint32_t>> map_public_slots_to_sources(
    std::span<const std::uint32_t> public_slots, std::span<const std::uint32_t> source_of_public_slot,
    std::string_view name);
[[nodiscard]] std::set<std::uint32_t> collect_colored_source_slots(const CompactProcessSeed& seed);
[[nodiscard]] Status check_selector_covers_colored_sources(const CompactProcessSeed& seed,
                                                           std::span<const std::vector<std::uint32_t>> blocks);
[[nodiscard]] bool prove_selector_physical_shape(const CompactProcessSeed& seed,
                                                 std::span<const LcColorComponent> components);
[[nodiscard]] Result<Sha256Digest> digest_structural_selector(std::span<const LcColorComponent> components);

struct DecodedLcQuery {
    std::vector<std::uint32_t> external_permutation;  // public slot per source slot
    std::vector<SelectedSourceState> source_helicity_states;
    StructuralSelector selector;
    Sha256Digest seed_digest{};
    Sha256Digest digest{};

    [[nodiscard]] std::uint32_t selector_anchor_slot() const noexcept { return selector.closure_anchor; }
    [[nodiscard]] const Sha256Digest& structural_selector_digest() const noexcept { return selector.digest; }

    friend bool operator==(const DecodedLcQuery&, const DecodedLcQuery&) = default;
};

[[nodiscard]] Result<Sha256Digest> digest_decoded_lc_query(const DecodedLcQuery& query);

[[nodiscard]] Result<DecodedLcQuery> decode_lc_query(const LcSelectorDomain& domain, const CompactProcessSeed& seed,
                                                     std::uint64_t helicity_ordinal, std::uint64_t color_index);

struct ReductionTarget {
    std::uint64_t helicity_position = 0;
    std::uint64_t color_position = 0;
    double weight = 0.0;

    friend bool operator==(const ReductionTarget&, const ReductionTarget&) = default;
};
struct LcQueryWithTargets {
    DecodedLcQuery query;
    std::vector<ReductionTarget> targets;
};
[[nodiscard]] Result<LcQueryWithTargets> reduce_on_the_fly_lc_query_targets(DecodedLcQuery query,
                                                                            std::vector<ReductionTarget> targets);

// ---------------------------------------------------------------------------
// The facade's steps over the public axes

// What the runtime's public selectors read: the bound domain and its seed.
struct OnTheFlySelectorContext {
    const LcSelectorDomain* domain = nullptr;
    const CompactProcessSeed* seed = nullptr;
};

// The ordinal of one requested id on its axis.
[[nodiscard]] Result<std::uint64_t> on_the_fly_helicity_ordinal(const OnTheFlySelectorContext& context,
                                                                std::string_view id);
[[nodiscard]] Result<std::uint64_t> on_the_fly_color_ordinal(const OnTheFlySelectorContext& context,
                                                             std::string_view id);

// The walk over the selected LC queries, helicity-major.
struct SelectedLcQueryWalk {
    OnTheFlySelectorContext context;
    std::optional<std::vector<std::uint64_t>> helicity_selection;
    std::optional<std::vector<std::uint64_t>> color_selection;
    std::uint64_t next_ordinal = 0;
};

// Nothing when the walk is over, else the next query with its one target
// (helicity position, colour position, weight 1) or the step's error.
[[nodiscard]] std::optional<Result<LcQueryWithTargets>> next_selected_lc_query(SelectedLcQueryWalk& walk);

}  // namespace corvesta::on_the_fly
