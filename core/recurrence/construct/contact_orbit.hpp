// Contact orbits: a four- or five-leg contact vertex rebuilt from binary
// transitions, each realising one step (a partial step pairs two single legs
// into an intermediate, the final step joins what is left into the result
// leg). This module checks a step's lineage, decides which parent plays
// which side of a step, and picks the one owner of every contact term among
// the contributions of a stage that reach it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/integer_limits.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"
#include "core/recurrence/template/template_table_views.hpp"

namespace corvesta::recurrence {

inline constexpr std::uint32_t kNoContactLeg = kAbsentU32;

// A step seen together with its certificate.
struct ResolvedContactOrbitStep {
    ExactComplexRational certificate_reconstruction = ExactComplexRational::one();
    ExactComplexRational step_reconstruction = ExactComplexRational::one();
    Sha256Digest certificate_digest{}, step_digest{};
    std::vector<std::uint32_t> leg_classes;  // one physical-leg class per vertex leg
    std::string evaluator_class;
    std::uint32_t certificate = 0;
    std::uint32_t result_leg = 0;
    std::vector<std::uint32_t> left_covered, right_covered;  // one or two legs, ascending
    std::uint32_t left_source_leg = kNoContactLeg, right_source_leg = kNoContactLeg, output_source_leg = kNoContactLeg;
    ContactOrbitStage stage = ContactOrbitStage::Partial;
};

// What a side of a step is, physically.
struct ContactOrbitSideSignature {
    std::optional<std::uint32_t> source_class;
    std::pair<std::uint32_t, std::uint32_t> covered_classes{};
    std::uint8_t covered_count = 0;
    friend auto operator<=>(const ContactOrbitSideSignature&, const ContactOrbitSideSignature&) = default;
};

// What the side mapping needs of a parent current.
struct ParentSideView {
    std::span<const std::uint32_t> support;
    std::uint32_t state = 0;
    bool source = false;  // a source current with a source binding
    bool formed = false;  // a formed current without one
};

struct ContactOrbitSideMapping {
    std::array<ContactOrbitSideSignature, 2> signatures;
    std::array<std::uint32_t, 2> input_states{};
    std::array<std::vector<std::uint32_t>, 2> covered;
    std::array<std::uint32_t, 2> source_legs{};
    std::array<std::uint8_t, 2> parent_side{};  // side of the first and of the second parent (0 left, 1 right)
};

// One or two distinct legs, returned ascending.
[[nodiscard]] Result<std::vector<std::uint32_t>> parse_contact_orbit_covered_legs(std::span<const std::uint32_t> legs);
[[nodiscard]] Status check_contact_orbit_lineage(const ResolvedContactOrbitStep& step);
[[nodiscard]] Result<ContactOrbitSideSignature> contact_orbit_side_signature(std::span<const std::uint32_t> covered,
                                                                             std::span<const std::uint32_t> leg_classes,
                                                                             std::uint32_t source_leg);
[[nodiscard]] Result<std::optional<std::uint32_t>> contact_orbit_output_particle_class(
    std::uint32_t output_leg, std::span<const std::uint32_t> leg_classes);
// None when no assignment of the two parents to the step's sides fits.
[[nodiscard]] Result<std::optional<ContactOrbitSideMapping>> map_contact_orbit_parents_to_sides(
    const ResolvedContactOrbitStep& step, const ParentSideView& first, const ParentSideView& second,
    std::uint32_t left_input_state, std::uint32_t right_input_state);

// The physical parts of a parent current's key that a side record ranks by;
// the caller fills them from the parent's key (the rank adds the two
// parents' key ranks).
//
// Every contribution of a partial step is a term of its own (an intermediate
// current per pair of parents), and so is a final-step contribution
// intermediate x single; only the same two parents met twice are one term.
// A contact term {A, B, C} of a destination S is reached once per choice of
// its single block; its owner is the route whose single block holds the
// highest slot of S. Whether a route owns its term is a property of the
// route alone, so the owners cover every term exactly once, at any size;
// the other final-step routes are dropped.
struct ContactOrbitParentParts {
    std::uint32_t state = 0;
    std::uint8_t non_source = 0;
    std::int32_t helicity = 0;
    std::vector<std::uint32_t> flavour_flow;
    std::uint32_t quantum_flow = 0;
    std::vector<std::uint32_t> coupling_orders;
    friend auto operator<=>(const ContactOrbitParentParts&, const ContactOrbitParentParts&) = default;
};

struct ContactOrbitSideRecord {
    ContactOrbitParentParts parent;
    ContactOrbitSideSignature signature;
    std::vector<std::uint32_t> covered;
    std::uint32_t source_leg = kNoContactLeg;
    friend auto operator<=>(const ContactOrbitSideRecord&, const ContactOrbitSideRecord&) = default;
};

// One contribution's claim on a contact term. Candidates of equal rank
// reach the same term; only one of them keeps it.
struct ContactOrbitOwnerRank {
    std::uint32_t certificate = 0;
    Sha256Digest certificate_digest{};
    ContactOrbitStage stage = ContactOrbitStage::Partial;
    std::uint32_t result_class = 0;
    std::uint64_t destination = 0;  // the destination's rank among the keys the caller compares
    std::array<ContactOrbitSideRecord, 2> sides;  // ascending: exchanging the parents changes nothing
    std::array<std::uint64_t, 2> parents{};        // the parents' key ranks, ascending: each pair is its own term
    std::optional<std::uint32_t> output_class;
    std::string evaluator_class;
    std::vector<std::uint32_t> coupling_parameters;
    // Exact values compare by value: real part, then imaginary part.
    ExactComplexRational binding_coupling;
    ExactComplexRational owner_factor;  // transition factor × colour coefficient × witness factor
    std::optional<ExactComplexRational> exchange_factor;
    friend auto operator<=>(const ContactOrbitOwnerRank&, const ContactOrbitOwnerRank&) = default;
};

// What tells two candidates of equal rank apart; compared after the rank.
struct ContactOrbitOwnerPayload {
    std::uint64_t destination = 0, first_parent = 0, second_parent = 0;  // key ranks, as the rank's destination
    std::vector<std::uint32_t> left_covered, right_covered;
    Sha256Digest step_digest{}, transition_digest{};
    std::array<std::uint32_t, 3> source_legs{};
    std::uint32_t witness = 0;
    friend auto operator<=>(const ContactOrbitOwnerPayload&, const ContactOrbitOwnerPayload&) = default;
};

struct CertifiedContactOrbitOwner {
    ContactOrbitOwnerRank rank;
    ContactOrbitOwnerPayload payload;
    // A final-step contribution whose single block does not hold the
    // destination's highest slot: every term it carries has another owner.
    bool redundant = false;
};

struct ContactOrbitOwnerCandidate {
    std::pair<std::uint64_t, std::uint64_t> token{};
    std::optional<CertifiedContactOrbitOwner> owner;
};

// What the transition contributes to an owner's rank.
struct ContactOrbitApplicationView {
    ExactComplexRational factor;  // transition exact factor × colour coefficient
    ExactComplexRational witness_factor;
    ExactComplexRational binding_coupling;
    std::optional<ExactComplexRational> exchange_factor;
    std::vector<std::uint32_t> coupling_parameters;
    Sha256Digest transition_digest{};
    std::uint32_t witness = 0;
};

struct ContactOrbitParentInput {
    std::span<const std::uint32_t> support;  // ascending source slots
    ParentSideView view;
    ContactOrbitParentParts parts;
    std::uint64_t key = 0;  // the rank of its full key among the keys the caller compares
};

[[nodiscard]] Result<CertifiedContactOrbitOwner> certify_contact_orbit_owner(
    const ResolvedContactOrbitStep& step, std::uint32_t left_input_state, std::uint32_t right_input_state,
    const ContactOrbitApplicationView& application, std::span<const std::uint32_t> destination_support,
    std::uint64_t destination_key, const ContactOrbitParentInput& first, const ContactOrbitParentInput& second);

// The tokens of the kept candidates, ascending: every candidate without an
// owner, and per exact rank the candidate whose payload sorts first; a
// redundant candidate is never kept.
[[nodiscard]] Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> select_contact_orbit_owners(
    std::span<const ContactOrbitOwnerCandidate> candidates, std::size_t declared_count);

}  // namespace corvesta::recurrence
