/*
 * Names public helicities and colour flows from a selector domain, either one axis position at a
 * time or as a complete process-physics record. A single lookup resolves the position through the
 * optional selection to an ordinal, decodes that ordinal and formats the id; the record builder
 * walks ordinals from zero and takes no selection. Colour needs one step more than helicity,
 * because a public colour index is unfolded before it can be unranked into a flow. Nothing is kept
 * between calls: the domain is read-only, and a failed step returns its error instead of a partial
 * result.
 */
#include "core/engine/on_the_fly_lane/on_the_fly_selectors.hpp"

#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "core/foundations/checked.hpp"
#include "core/recurrence/on_the_fly/public_query.hpp"

namespace corvesta::on_the_fly_lane {

Result<std::uint64_t> physical_color_ordinal(const on_the_fly::LcSelectorDomain& domain, std::uint64_t k) {
    return on_the_fly::unfold_public_color_index(domain, k);
}

Result<std::string> public_lc_color_label(const on_the_fly::LcSelectorDomain& domain,
                                          const std::optional<std::vector<std::uint64_t>>& color_selection,
                                          std::uint64_t position) {
    const std::uint64_t ordinal = CORVESTA_TRY(
        on_the_fly::resolve_selected_position(color_selection, domain.unfolded_color_count, position, "color"));
    // Checked again after the selection is resolved, so that the unfolding below gets an ordinal
    // under the colour count whatever list the caller passed.
    if (ordinal >= domain.unfolded_color_count)
        return on_the_fly::fail_on_the_fly_selector("public LC color ordinal is out of bounds");
    const std::uint64_t unfolded = CORVESTA_TRY(on_the_fly::unfold_public_color_index(domain, ordinal));
    const on_the_fly::CanonicalLcFlow flow = CORVESTA_TRY(on_the_fly::unrank_lc_color_ordinal(domain, unfolded));
    std::vector<std::uint32_t> labels;
    labels.reserve(flow.word.size());
    // The flow's word uses the domain's canonical labels. Each is translated in word order, since
    // the order of the labels is part of the id, and a label with no alias fails the whole lookup
    // instead of being left out.
    for (const std::uint32_t label : flow.word) {
        const auto it = domain.canonical_to_alias_label.find(label);
        if (it == domain.canonical_to_alias_label.end())
            return fail(on_the_fly::on_the_fly_selector_integrity_error("representative LC label has no public alias"));
        labels.push_back(it->second);
    }
    return on_the_fly::format_lc_color_id(labels);
}

Result<std::string> selected_public_helicity_id(const on_the_fly::LcSelectorDomain& domain,
                                                std::span<const std::uint32_t> external_permutation,
                                                const std::optional<std::vector<std::uint64_t>>& helicity_selection,
                                                std::uint64_t position) {
    const std::uint64_t ordinal = CORVESTA_TRY(
        on_the_fly::resolve_selected_position(helicity_selection, domain.public_helicity_count, position, "helicity"));
    const std::vector<std::int32_t> values = CORVESTA_TRY(on_the_fly::public_helicity_ordinal(domain, ordinal));
    // A domain with a leg more or fewer than the seed would name a helicity
    // of another process.
    if (values.size() != external_permutation.size())
        return fail(on_the_fly::on_the_fly_selector_integrity_error(
            "representative helicity domain differs from the public permutation"));
    // The values are per public slot already: the id is the one the process
    // physics publishes for this ordinal.
    return on_the_fly::format_helicity_id(values);
}

namespace {

// sysconf reports a failure as a non-positive value. The result is then the largest u64, which
// switches the memory limit off instead of refusing every list. The product saturates for the same
// reason: a wrapped value would look like a very small machine.
std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

// The axes' counts come from the seed: a list too long for memory is an
// error of the artifact, never an exception out of the lane. They are
// products of the legs' state counts, so a seed of a few kilobytes can ask
// for more entries than the machine holds; with overcommit the reserve would
// succeed and the process be killed while the list fills. Each entry also
// owns its ids and values on the heap, a few words per leg.
template <class T>
Status reserve_metadata(std::vector<T>& list, std::uint64_t count, std::size_t legs, std::string_view what) {
    // The two throws below are caught in this same function, so an impossible count, a count over
    // the memory limit and a refused reserve all come back as the same kind of status.
    try {
        if (count > list.max_size()) throw std::length_error("capacity overflow");
        // A rough size, not an exact one: for 5 legs it is sizeof(T) + 4 × (5 × 8 + 32) =
        // sizeof(T) + 288 bytes per entry. A type that gains more per-leg data needs a larger
        // factor here, or the limit lets through lists that do not fit.
        const std::uint64_t entry_bytes = sizeof(T) + 4 * (legs * sizeof(std::uint64_t) + 32);
        const std::optional<std::uint64_t> bytes = checked_mul(count, entry_bytes);
        // An overflowing product has no value and counts as too large. This has to come before the
        // reserve, which may succeed for memory the machine cannot supply.
        if (!bytes || *bytes > physical_memory_bytes())
            throw std::length_error("the list needs more memory than this machine has");
        list.reserve(static_cast<std::size_t>(count));
    } catch (const std::exception& e) {
        return fail_invalid_argument(fmt::format("{} metadata allocation failed: {}", what, e.what()));
    }
    return {};
}

}  // namespace

Result<physics::ProcessPhysics> build_on_the_fly_selector_physics(const OnTheFlySelectorPhysicsSource& s) {
    // The domain is dereferenced from here on, for its slots even before the first helicity is
    // decoded.
    if (s.domain == nullptr) return fail_internal("process-physics cell has no value or deferred source");
    physics::ProcessPhysics p;
    p.schema_version = physics::kRuntimePhysicsSchemaVersion;
    p.kind = std::string(physics::kRuntimePhysicsKind);
    p.process_id = s.process_id;
    p.process = s.process;
    p.color_accuracy = s.color_accuracy;
    // Reserving the full count first keeps the list from reallocating in the loop. The strings and
    // vectors inside each entry still allocate on their own as they are built.
    CORVESTA_TRY(reserve_metadata(p.helicities, s.physical_helicity_count, s.domain->slots.size(), "helicity"));
    for (std::uint64_t k = 0; k < s.physical_helicity_count; ++k) {
        const std::vector<std::int32_t> values = CORVESTA_TRY(on_the_fly::public_helicity_ordinal(*s.domain, k));
        const std::string id = on_the_fly::format_helicity_id(values);
        p.helicities.push_back({id, k, values, true, false, id, 1.0});
    }
    p.coverage.helicities = "complete";
    if (s.contracted_color) {
        // Contracted colour has exactly one component, so physical_color_flow_count is not read on
        // this path.
        p.color_components.push_back(physics::ContractedColor{
            "color:contracted", 0, "coherent sparse contraction of the complete ordered color basis"});
        p.coverage.color = "contracted";
        p.coverage.color_kind = "contracted-color";
        p.reduction.kind = physics::ReductionKind::ContractedColor;
    } else {
        CORVESTA_TRY(
            reserve_metadata(p.color_components, s.physical_color_flow_count, s.domain->slots.size(), "color"));
        // The entry records k, its place on the public axis, while the flow comes from the
        // unfolded ordinal, which can differ from k. Storing the ordinal instead would break the
        // match between index and list position.
        for (std::uint64_t k = 0; k < s.physical_color_flow_count; ++k) {
            const std::uint64_t ordinal = CORVESTA_TRY(physical_color_ordinal(*s.domain, k));
            const on_the_fly::CanonicalLcFlow flow =
                CORVESTA_TRY(on_the_fly::unrank_lc_color_ordinal(*s.domain, ordinal));
            const std::string id = on_the_fly::format_lc_color_id(flow.word);
            p.color_components.push_back(physics::LcColorFlow{
                id, k, std::vector<std::uint64_t>(flow.word.begin(), flow.word.end()), true, id, 1.0});
        }
        p.coverage.color = "complete";
        p.coverage.color_kind = "physical-lc-flows";
        p.reduction.kind = physics::ReductionKind::LcDiagonal;
    }
    p.coverage.structural_zero_helicity_count = 0;
    // The middle flag depends on the colour mode: it is on for individual LC flows and off when
    // they are summed into the one contracted component.
    p.selectors = {true, !s.contracted_color, false};
    p.external_particles = s.external_particles;
    p.model_parameters = s.model_parameters;
    // Validation comes last because it needs the finished record, including the particles and
    // parameters copied just above.
    CORVESTA_TRY(p.validate());
    return p;
}

}  // namespace corvesta::on_the_fly_lane
