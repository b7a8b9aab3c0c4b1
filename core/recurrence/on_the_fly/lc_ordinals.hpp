// The public selector domain of an on-the-fly runtime and the dense ordinals
// of its leading-colour (LC) flows.
//
// A public LC flow is a word of external labels: one open line per
// fundamental label (fundamental, some adjoints, antifundamental), one closed
// trace of all adjoint labels for a pure-gluon process, or the empty word for
// a colourless one.  Every canonical flow has an "unfolded" ordinal; the
// ordinal is a mixed-radix number (which antifundamental closes each line, the
// order of the adjoint labels, how many adjoints each line receives) built on
// the exact primitives below: permutation ranks in the factorial number
// system and weak-composition ranks.  All arithmetic is checked u64; a count
// that does not fit is an error, never a saturated value.
//
// `bind_lc_public_color` builds the domain once at load from the compact seed
// and the manifest's selector policy; afterwards it is read-only and may be
// shared by any number of threads.  Failures are Selector errors "on-the-fly
// selector: ..." unless they describe an inconsistent seed or domain
// (Integrity, same prefix).  Binding and alias mapping grow their lists and
// label maps by what the seed holds: a refused allocation is the Selector
// error "on-the-fly selector: helicity-domain allocation failed: {reason}",
// never an exception.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"

namespace corvesta::on_the_fly {

// Selector "on-the-fly selector: {text}" and its Integrity twin.
[[nodiscard]] CorvestaError on_the_fly_selector_error(std::string_view text);
[[nodiscard]] CorvestaError on_the_fly_selector_integrity_error(std::string_view text);
// Selector "on-the-fly selector: {name} exceeds usize".
[[nodiscard]] CorvestaError on_the_fly_selector_overflow_error(std::string_view name);
// The selector failure, ready to return from a function returning a Result.
[[nodiscard]] inline std::unexpected<CorvestaError> fail_on_the_fly_selector(std::string_view text) {
    return fail(on_the_fly_selector_error(text));
}

// ---------------------------------------------------------------------------
// Combinatorial primitives

// The permutation of `values` with that ordinal; ordinal 0 is `values` itself
// and ordinals follow the lexicographic order of positions in `values`.
[[nodiscard]] Result<std::vector<std::uint32_t>> unrank_permutation(std::span<const std::uint32_t> values,
                                                                    std::uint64_t ordinal);
// The ordinal of `selected` as a permutation of `reference`.
[[nodiscard]] Result<std::uint64_t> rank_permutation(std::span<const std::uint32_t> reference,
                                                     std::span<const std::uint32_t> selected);
// C(n, k) for n >= k; `name` names the count in its overflow message.
[[nodiscard]] Result<std::uint64_t> binomial(std::uint64_t n, std::uint64_t k,
                                             std::string_view name = "open-line split count");
[[nodiscard]] Result<std::uint64_t> checked_factorial(std::uint64_t n, std::string_view name);
// (n - fixed - 1)! single-trace orders of n adjoint labels; fixed is 0 or 1.
[[nodiscard]] Result<std::uint64_t> single_trace_count(std::uint64_t n, std::uint64_t fixed_endpoints);
// Weak compositions in lexicographic order, first bin most significant.
[[nodiscard]] Result<std::uint64_t> rank_weak_composition(std::span<const std::uint64_t> bins);
[[nodiscard]] Result<std::vector<std::uint64_t>> unrank_weak_composition(std::uint64_t total, std::uint64_t bin_count,
                                                                         std::uint64_t ordinal);
// The same closed trace read backwards from the same anchor.
[[nodiscard]] Result<std::vector<std::uint32_t>> reflect_trace_word(std::span<const std::uint32_t> word);

// ---------------------------------------------------------------------------
// The selector domain

enum class LcDomainKind : std::uint8_t { Singlet = 0, SingleTrace = 1, OpenLines = 2 };

struct PublicSlotEntry {
    std::vector<std::int32_t> helicities;  // in the anchor's state order, no repeats
    std::uint32_t source_slot = 0;
    std::uint32_t public_slot = 0;
    std::uint32_t label = 0;
    SourceColorRole color_role = SourceColorRole::Colorless;
    std::uint8_t flag = 0;  // the anchor's fermion flag

    friend bool operator==(const PublicSlotEntry&, const PublicSlotEntry&) = default;
};

struct LcSelectorDomain {
    std::optional<std::uint64_t> reference_ordinal;
    std::vector<std::uint32_t> gather_map;  // public slot per source slot
    std::vector<std::uint32_t> alias_permutation;
    std::vector<std::uint32_t> inverse_alias_permutation;
    std::vector<PublicSlotEntry> slots;  // indexed by public slot
    std::vector<std::uint32_t> fundamental_labels;
    std::vector<std::uint32_t> antifundamental_labels;
    std::vector<std::uint32_t> adjoint_labels;
    std::map<std::uint32_t, std::uint32_t> canonical_to_alias_label;
    std::map<std::uint32_t, std::uint32_t> alias_to_canonical_label;
    std::map<std::uint32_t, std::uint32_t> label_to_slot;
    std::uint64_t public_helicity_count = 0;
    std::uint64_t unfolded_color_count = 0;
    bool adjoint_basis = false;
    bool trace_reflections_folded = false;
    LcDomainKind kind = LcDomainKind::Singlet;

    friend bool operator==(const LcSelectorDomain&, const LcSelectorDomain&) = default;
};

// A canonical flow: its word of labels and its blocks of public slots (one
// for a single trace, one per open line, none for the singlet).
struct CanonicalLcFlow {
    std::vector<std::uint32_t> word;
    std::vector<std::vector<std::uint32_t>> blocks;

    friend bool operator==(const CanonicalLcFlow&, const CanonicalLcFlow&) = default;
};

// What the loader takes from the manifest's selector policy.
struct SelectorBindingRequest {
    std::optional<std::vector<std::uint32_t>> reference_color_word;
    bool adjoint_basis = false;
    bool trace_reflections_folded = false;
};

[[nodiscard]] Result<LcSelectorDomain> bind_lc_public_color(const CompactProcessSeed& seed,
                                                            const SelectorBindingRequest& request);
// Rebinds the user-facing labels through an artifact alias's public permutation.
[[nodiscard]] Result<LcSelectorDomain> map_artifact_alias_permutation(LcSelectorDomain domain,
                                                                      std::span<const std::uint64_t> alias_permutation);
// One-based labels through an alias permutation (Artifact errors, no prefix).
[[nodiscard]] Result<std::vector<std::uint32_t>> remap_alias_color_flow_labels(
    std::span<const std::uint32_t> labels, std::span<const std::uint64_t> alias_permutation);

[[nodiscard]] Result<CanonicalLcFlow> unrank_lc_color_ordinal(const LcSelectorDomain& domain, std::uint64_t ordinal);
// The blocks of a non-empty canonical word, or why it is not canonical.
[[nodiscard]] Result<std::vector<std::vector<std::uint32_t>>> check_canonical_lc_flow(
    const LcSelectorDomain& domain, std::span<const std::uint32_t> word);
[[nodiscard]] Result<std::uint64_t> rank_lc_color_flow(const LcSelectorDomain& domain,
                                                       std::span<const std::uint32_t> word);
[[nodiscard]] Result<std::vector<std::uint32_t>> map_lc_word_to_slots(const LcSelectorDomain& domain,
                                                                      std::span<const std::uint32_t> word);
[[nodiscard]] std::vector<std::uint32_t> open_line_block_first_labels(
    const LcSelectorDomain& domain, std::span<const std::vector<std::uint32_t>> blocks);

}  // namespace corvesta::on_the_fly
