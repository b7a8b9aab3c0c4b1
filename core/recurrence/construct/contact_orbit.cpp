/*
 * Turns contributions to a contact vertex into comparable claims and keeps one claim for each
 * term. certify_contact_orbit_owner checks the step's lineage, proves that the two parent supports
 * merge into the destination, assigns the parents to the step's sides, and then fills a rank that
 * identifies the term and a payload that tells apart routes to it. select_contact_orbit_owners
 * sorts the certified candidates by rank and payload and returns the tokens of those kept. Inputs
 * that break a rule end in an integrity error, whereas a redundant route is a normal result that
 * selection drops.
 */
#include "core/recurrence/construct/contact_orbit.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvesta::recurrence {
namespace {

bool is_exact_one(const ExactComplexRational& v) { return v == ExactComplexRational::one(); }

// A side stands for an external leg directly when it covers exactly one; a side covering two is an
// intermediate and has no source leg.
std::uint32_t single_or_none(const std::vector<std::uint32_t>& legs) {
    return legs.size() == 1 ? legs[0] : kNoContactLeg;
}

}  // namespace

// The result is ascending so that the same pair compares equal however it was written: {3, 1} and
// {1, 3} both give {1, 3}. An empty list is refused.
Result<std::vector<std::uint32_t>> parse_contact_orbit_covered_legs(std::span<const std::uint32_t> legs) {
    // Tested ahead of the one-or-two rule so that 256 legs or more get their own message; 3 legs
    // fall through to the next check.
    if (legs.size() >= 256) return fail_integrity("contact-orbit covered-leg count exceeds u8");
    if (legs.size() != 1 && legs.size() != 2)
        return fail_integrity("contact-orbit covered-leg count must be one or two");
    std::vector<std::uint32_t> out(legs.begin(), legs.end());
    if (out.size() == 2) {
        if (out[0] == out[1]) return fail_integrity("contact-orbit covered legs are not unique");
        if (out[1] < out[0]) std::swap(out[0], out[1]);
    }
    return out;
}

// Certification runs this first and relies on it: afterwards the result leg and the covered legs
// are known to be valid indices into leg_classes.
Status check_contact_orbit_lineage(const ResolvedContactOrbitStep& step) {
    if (!is_exact_one(step.certificate_reconstruction) || !is_exact_one(step.step_reconstruction))
        return fail_integrity("contact-orbit owner requires exact unit reconstruction");
    const std::size_t legs = step.leg_classes.size();
    if (legs != 4 && legs != 5) return fail_integrity("contact-orbit certificate does not describe four or five legs");
    if (step.result_leg >= legs) return fail_integrity("contact-orbit result leg is outside arity");
    // One set of marks serves both sides, so a leg repeated within a side is caught as well as a
    // leg claimed by both.
    std::vector<bool> marked(legs, false);
    for (const auto* side : {&step.left_covered, &step.right_covered})
        for (std::uint32_t leg : *side) {
            // The bound has to be tested before the leg is used as an index into the marks.
            if (leg >= legs) return fail_integrity("contact-orbit covered leg is outside arity");
            if (leg == step.result_leg || marked[leg])
                return fail_integrity("contact-orbit covered-leg partition is invalid");
            marked[leg] = true;
        }
    if (step.stage == ContactOrbitStage::Final) {
        // In a final step the covered legs and the result leg together make up the whole vertex.
        // With four legs and result leg 3, left {0, 1} and right {2} pass when the left source leg
        // is absent, the right one is 2 and the output one is 3.
        bool ok = step.output_source_leg == step.result_leg &&
                  step.left_source_leg == single_or_none(step.left_covered) &&
                  step.right_source_leg == single_or_none(step.right_covered);
        for (std::size_t leg = 0; leg < legs; ++leg)
            if (leg != step.result_leg && !marked[leg]) ok = false;
        if (!ok) return fail_integrity("contact-orbit final owner lineage is inconsistent");
    } else {
        // A partial step pairs two single legs and leaves the rest uncovered, so its output is not
        // an external leg. The size tests must stay ahead of the [0] accesses, which would read an
        // empty list otherwise.
        const bool ok = step.left_covered.size() == 1 && step.right_covered.size() == 1 &&
                        step.output_source_leg == kNoContactLeg && step.left_source_leg == step.left_covered[0] &&
                        step.right_source_leg == step.right_covered[0];
        if (!ok) return fail_integrity("contact-orbit partial owner lineage is inconsistent");
    }
    return {};
}

// The signature holds classes, not leg numbers, so two sides covering different legs of the same
// class compare equal. The side mapping uses this to decide whether two assignments are physically
// the same.
Result<ContactOrbitSideSignature> contact_orbit_side_signature(std::span<const std::uint32_t> covered,
                                                               std::span<const std::uint32_t> leg_classes,
                                                               std::uint32_t source_leg) {
    ContactOrbitSideSignature s;
    for (std::uint32_t leg : covered)
        if (leg >= leg_classes.size()) return fail_integrity("contact-orbit covered leg is outside arity");
    if (covered.size() == 2) {
        // The classes are put in order, so legs of classes 7 and 4 give (4, 7) whichever is listed
        // first.
        s.covered_classes = std::minmax(leg_classes[covered[0]], leg_classes[covered[1]]);
    } else if (covered.size() == 1) {
        s.covered_classes = {leg_classes[covered[0]], 0};
    }
    // The count separates cases whose classes look alike: one leg of class 0 and two legs of class
    // 0 both store (0, 0).
    s.covered_count = static_cast<std::uint8_t>(covered.size());
    if (source_leg == kNoContactLeg) return s;
    // An absent leg has already returned with no source class. Any other value with the top bit
    // set is reported as an unknown sentinel, and a smaller one beyond the table, such as 7 with
    // five legs, as outside arity.
    if (source_leg >= 0x80000000u) return fail_integrity("contact-orbit source particle leg uses an unknown sentinel");
    if (source_leg >= leg_classes.size()) return fail_integrity("contact-orbit source particle leg is outside arity");
    s.source_class = leg_classes[source_leg];
    return s;
}

// An absent output leg is a success holding an empty optional, as partial steps need; only a
// malformed leg number is an error.
Result<std::optional<std::uint32_t>> contact_orbit_output_particle_class(std::uint32_t output_leg,
                                                                         std::span<const std::uint32_t> leg_classes) {
    constexpr std::string_view label = "output source particle leg";
    if (output_leg == kNoContactLeg) return std::optional<std::uint32_t>{};
    if (output_leg >= 0x80000000u)
        return fail_integrity(fmt::format("contact-orbit {} uses an unknown sentinel", label));
    if (output_leg >= leg_classes.size())
        return fail_integrity(fmt::format("contact-orbit {} is outside arity", label));
    return std::optional<std::uint32_t>{leg_classes[output_leg]};
}

// Both assignments are tried, first parent left and first parent right. An empty optional means
// that neither fits, which is not an error at this level, though certification treats it as one.
Result<std::optional<ContactOrbitSideMapping>> map_contact_orbit_parents_to_sides(const ResolvedContactOrbitStep& step,
                                                                                  const ParentSideView& first,
                                                                                  const ParentSideView& second,
                                                                                  std::uint32_t left_input_state,
                                                                                  std::uint32_t right_input_state) {
    ContactOrbitSideMapping m;
    m.signatures[0] =
        CORVESTA_TRY(contact_orbit_side_signature(step.left_covered, step.leg_classes, step.left_source_leg));
    m.signatures[1] =
        CORVESTA_TRY(contact_orbit_side_signature(step.right_covered, step.leg_classes, step.right_source_leg));
    m.input_states = {left_input_state, right_input_state};
    m.covered = {step.left_covered, step.right_covered};
    m.source_legs = {step.left_source_leg, step.right_source_leg};
    // An intermediate (a side without a source-particle leg) only a formed
    // current can play; a side with one takes a source or a formed current.
    const auto fits = [&](const ParentSideView& p, int side) {
        // A parent with no support can play neither side, and its state must equal the input state
        // of the side it is tried on.
        if (p.support.empty() || p.state != m.input_states[side]) return false;
        return m.source_legs[side] == kNoContactLeg ? p.formed : (p.formed || p.source);
    };
    const bool straight = fits(first, 0) && fits(second, 1);
    const bool swapped = fits(second, 0) && fits(first, 1);
    if (!straight && !swapped) return std::optional<ContactOrbitSideMapping>{};
    // When both assignments fit, the input states are necessarily equal, so the signatures decide.
    // Two single legs of class 5 are interchangeable and the straight assignment is taken; classes
    // 5 and 6 would give two different physical results, so no choice is made.
    if (straight && swapped && !(left_input_state == right_input_state && m.signatures[0] == m.signatures[1]))
        return fail_integrity("contact-orbit parent-to-side mapping is ambiguous across distinct physical assignments");
    m.parent_side = straight ? std::array<std::uint8_t, 2>{0, 1} : std::array<std::uint8_t, 2>{1, 0};
    return std::optional<ContactOrbitSideMapping>{std::move(m)};
}

// Both parent supports and the destination support must be ascending, since the merge and the
// binary search below depend on it.
Result<CertifiedContactOrbitOwner> certify_contact_orbit_owner(
    const ResolvedContactOrbitStep& step, std::uint32_t left_input_state, std::uint32_t right_input_state,
    const ContactOrbitApplicationView& application, std::span<const std::uint32_t> destination_support,
    std::uint64_t destination_key, const ContactOrbitParentInput& first, const ContactOrbitParentInput& second) {
    CORVESTA_TRY(check_contact_orbit_lineage(step));
    // The parents' supports must merge, disjointly, into the destination's.
    const auto& a = first.support;
    const auto& b = second.support;
    // The first comparison keeps the subtraction from wrapping. Once the sizes add up exactly, the
    // merge below cannot index past the end of the destination.
    if (a.size() > destination_support.size() || b.size() != destination_support.size() - a.size())
        return fail_integrity("contact-orbit parent supports do not reproduce the destination");
    // Walks both supports in ascending order and compares each slot with the destination: {0, 3}
    // and {1} reproduce {0, 1, 3}. Slots shared by both parents meet at the heads of the two
    // lists, and the equality test rejects them.
    for (std::size_t i = 0, j = 0, d = 0; i < a.size() || j < b.size(); ++d) {
        std::uint32_t next;
        if (i < a.size() && j < b.size() && a[i] == b[j])
            return fail_integrity("contact-orbit parent supports are not disjoint");
        if (j == b.size() || (i < a.size() && a[i] < b[j])) next = a[i++];
        else next = b[j++];
        if (next != destination_support[d])
            return fail_integrity("contact-orbit parent supports do not reproduce the destination");
    }
    const auto mapping = CORVESTA_TRY(
        map_contact_orbit_parents_to_sides(step, first.view, second.view, left_input_state, right_input_state));
    if (!mapping) return fail_integrity("contact-orbit parent-to-side mapping is absent");
    CertifiedContactOrbitOwner owner;
    ContactOrbitOwnerRank& r = owner.rank;
    r.certificate = step.certificate;
    r.certificate_digest = step.certificate_digest;
    r.stage = step.stage;
    r.result_class = step.leg_classes[step.result_leg];
    r.destination = destination_key;
    const ContactOrbitParentInput* parents[2] = {&first, &second};
    for (int p = 0; p < 2; ++p) {
        const int side = mapping->parent_side[p];
        // Records are stored by side, not by parent order, so parent_side translates between the
        // two.
        r.sides[side] = {parents[p]->parts, mapping->signatures[side], mapping->covered[side],
                         mapping->source_legs[side]};
    }
    r.parents = {std::min(first.key, second.key), std::max(first.key, second.key)};
    if (step.stage == ContactOrbitStage::Final && !destination_support.empty()) {
        // The single block is the side with a source-particle leg (the right
        // side when both or neither have one); the owner's holds the
        // destination's highest slot.
        const bool left_single = mapping->source_legs[0] != kNoContactLeg;
        const bool right_single = mapping->source_legs[1] != kNoContactLeg;
        const int single = left_single && !right_single ? 0 : 1;
        const std::uint32_t highest = destination_support.back();
        // The supports are disjoint and cover the destination, so exactly one parent holds the
        // highest slot. For destination {0, 1, 2} with the pair on the left and the single on the
        // right, pair {0, 1} with single {2} is kept, while pair {0, 2} with single {1} is
        // redundant.
        const int holder = std::binary_search(a.begin(), a.end(), highest) ? 0 : 1;
        owner.redundant = mapping->parent_side[holder] != single;
    }
    // Sorting has to wait until both records are filled by side index. It makes mirrored routes
    // equal in rank.
    if (r.sides[1] < r.sides[0]) std::swap(r.sides[0], r.sides[1]);
    r.output_class = CORVESTA_TRY(contact_orbit_output_particle_class(step.output_source_leg, step.leg_classes));
    r.evaluator_class = step.evaluator_class;
    r.coupling_parameters = application.coupling_parameters;
    r.binding_coupling = application.binding_coupling;
    // The product is exact and checked, so a failed multiplication ends the certification instead
    // of entering the rank.
    r.owner_factor = CORVESTA_TRY(ExactComplexRational::checked_mul(application.factor, application.witness_factor));
    r.exchange_factor = application.exchange_factor;
    // The payload keeps the parents and sides in the order given, unlike the rank, so routes that
    // differ only in that order can still be told apart.
    ContactOrbitOwnerPayload& q = owner.payload;
    q.destination = r.destination;
    q.first_parent = first.key;
    q.second_parent = second.key;
    q.left_covered = step.left_covered;
    q.right_covered = step.right_covered;
    q.step_digest = step.step_digest;
    q.transition_digest = application.transition_digest;
    q.source_legs = {step.left_source_leg, step.right_source_leg, step.output_source_leg};
    q.witness = application.witness;
    return owner;
}

// The candidate count must match the declared one exactly; a mismatch in either direction is an
// error before any selection.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> select_contact_orbit_owners(
    std::span<const ContactOrbitOwnerCandidate> candidates, std::size_t declared_count) {
    if (candidates.size() > declared_count)
        return fail_integrity("contact-orbit exact-size owner iterator exceeded its declared length");
    if (candidates.size() < declared_count)
        return fail_integrity("contact-orbit exact-size owner iterator changed length");
    std::vector<const ContactOrbitOwnerCandidate*> sorted;
    sorted.reserve(candidates.size());
    for (const auto& c : candidates) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](const ContactOrbitOwnerCandidate* x, const ContactOrbitOwnerCandidate* y) {
                  // Candidates without an owner come first, so the ones that follow form unbroken
                  // runs of equal rank. The token is the last tie-breaker, which makes the order
                  // independent of the input order.
                  if (x->owner.has_value() != y->owner.has_value()) return !x->owner.has_value();
                  if (x->owner) {
                      if (auto c = x->owner->rank <=> y->owner->rank; c != 0) return c < 0;
                      if (auto c = x->owner->payload <=> y->owner->payload; c != 0) return c < 0;
                  }
                  return x->token < y->token;
              });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tokens;
    tokens.reserve(candidates.size());
    for (std::size_t i = 0; i < sorted.size();) {
        const ContactOrbitOwnerCandidate& head = *sorted[i++];
        // Only this candidate is skipped, so the next one of the same rank, if there is one, can
        // still become the head of the run.
        if (head.owner && head.owner->redundant) continue;
        tokens.push_back(head.token);
        if (!head.owner) continue;
        // The rest of the run is dropped. With payloads P1 < P2 and tokens (0, 4) and (0, 2), P1
        // wins and (0, 4) is kept although it is the larger token. An equal payload under another
        // token leaves nothing to choose by and is an error; the same token repeated is simply
        // absorbed.
        for (; i < sorted.size() && sorted[i]->owner && sorted[i]->owner->rank == head.owner->rank; ++i)
            if (sorted[i]->owner->payload == head.owner->payload && sorted[i]->token != head.token)
                return fail_integrity("contact-orbit owner candidates have a conflicting exact rank");
    }
    // Sorting gives the promised order and brings equal tokens together, so comparing neighbours
    // finds any token kept twice, for example from two candidates without an owner.
    std::sort(tokens.begin(), tokens.end());
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i] == tokens[i - 1])
            return fail_integrity("contact-orbit owner selection produced duplicate tokens");
    return tokens;
}

}  // namespace corvesta::recurrence
