// Two small products of an on-the-fly process's compact templates: the
// index of the transitions that carry a contact-orbit certificate, and the
// cyclic anchor slot of a process whose sources are all one self-conjugate,
// bosonic, colour-adjoint state and whose catalogue contracts two such
// states directly (the anchor then closes every single-trace query).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/foundations/error.hpp"
#include "core/recurrence/construct/construction_catalog.hpp"
#include "core/recurrence/on_the_fly/seed_codec.hpp"
#include "core/recurrence/template/template_catalog.hpp"

namespace corvesta::on_the_fly {

struct ContactOrbitTransitionEntry {
    std::uint32_t left_state = 0, right_state = 0;  // the transition list's key, smaller first
    std::uint64_t position = 0;                     // in that list
    std::uint32_t transition = 0;
    friend bool operator==(const ContactOrbitTransitionEntry&, const ContactOrbitTransitionEntry&) = default;
};

// Sorted by transition ID; empty when no transition carries a certificate.
// Integrity "on-the-fly recurrence: contact-orbit transition index contains
// duplicate IDs" when two transitions share an ID and some carry one;
// InvalidArgument "on-the-fly recurrence: contact-orbit transition-index
// allocation failed: {}".
[[nodiscard]] Result<std::vector<ContactOrbitTransitionEntry>> build_contact_orbit_transition_index(
    const recurrence::construct_detail::ConstructionCatalog& catalog);

// The smallest source slot when the process admits a cyclic closure anchor,
// none otherwise (no error). Integrity "on-the-fly recurrence: cyclic-anchor
// current-state template is absent", "... cyclic-anchor coupling-order set is
// absent", "... cyclic-anchor closure evaluator is absent", "... cyclic-anchor
// color contraction is absent"; InvalidArgument "unsupported current
// orientation {}", "unsupported particle statistics {}", "unsupported
// output-factor source {}", "unsupported evaluator callable kind {}",
// "unsupported evaluator contract kind {}" and the pool lookups' own texts.
[[nodiscard]] Result<std::optional<std::uint32_t>> find_cyclic_anchor_slot(
    const recurrence::RecurrenceTemplateInput& input, const recurrence::TemplateCatalogues& shared,
    const CompactProcessSeed& seed);

}  // namespace corvesta::on_the_fly
