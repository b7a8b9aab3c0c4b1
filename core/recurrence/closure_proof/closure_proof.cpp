/*
 * Builds, checks and hashes closure proofs: contribution rows, groups that own packed runs of
 * those rows, and reflection and three-line certificates that rows refer to by index. The create
 * functions validate single rows and certificates; check_closure_proof_rows then checks ids,
 * packing and exact factor sums across the tables. Candidate digests are sorted and hashed into a
 * domain certificate, which goes into the digest of the whole proof. ClosureProof::create runs
 * these steps in that order, restore also compares a stored digest, and the program checks match
 * groups that have a runtime term one to one with a program's closure terms.
 */
#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/foundations/checked.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/recurrence/input/input_checks.hpp"

namespace corvesta {

namespace {

// Each kind of digest starts its writer with its own tag, so equal field values of two kinds do
// not feed the hash the same input. Changing a tag changes the digests made with it, and stored
// ones then stop matching.
constexpr std::string_view kSelectorDomainTag = "pyvorantel-recurrence-closure-selector-domain-v2";
constexpr std::string_view kComponentFactorsTag = "pyvorantel-recurrence-closure-component-factors-v2";
// Has no pyvorantel prefix, unlike the other tags; adding one would change what
// closure_parent_current_digest returns.
constexpr std::string_view kParentCurrentTag = "recurrence-closure-parent-current-v2";
constexpr std::string_view kCandidateTag = "pyvorantel-recurrence-closure-candidate-v1";
constexpr std::string_view kCandidateDomainTag = "pyvorantel-recurrence-closure-candidate-domain-v1";
constexpr std::string_view kThreeLineTag = "pyvorantel-recurrence-three-line-traversal-v1";
constexpr std::string_view kClosureProofTag = "pyvorantel-recurrence-closure-proof-v2";

// The construction identity of a contribution: sector, helicity, template,
// quantum flow and builder parents in evaluator order.
struct ConstructionIdentity {
    std::uint32_t sector;
    std::optional<std::uint32_t> helicity;
    std::uint32_t template_id;
    std::optional<std::uint32_t> quantum_flow;
    std::vector<std::uint32_t> parents;
    // Compares the optionals as such, so a missing helicity differs from helicity 0, and compares
    // parents by length and order.
    friend bool operator==(const ConstructionIdentity&, const ConstructionIdentity&) = default;
};

// Lists the builder parents through the evaluator permutation, so rows that state the same parents
// in another builder order still compare equal: builder {7, 4} with evaluator {1, 0} gives {4, 7},
// the same as builder {4, 7} with {0, 1}.
ConstructionIdentity construction_identity(const ClosureProofContribution& c) {
    ConstructionIdentity identity{c.target_sector(), c.target_helicity(), c.template_id(), c.quantum_flow(), {}};
    identity.parents.reserve(c.parent_count());
    // The constructor made the permutation one of 0..parent count.
    for (std::size_t k = 0; k < c.parent_count(); ++k)
        identity.parents.push_back(c.builder_parent(c.evaluator_permutation(k)));
    return identity;
}

// insert reports false in .second for a value already in the set, so the scan stops at the first
// repeat. An empty list counts as distinct.
bool has_distinct_entries(std::span<const std::uint32_t> values) {
    std::unordered_set<std::uint32_t> seen;
    for (const std::uint32_t v : values)
        if (!seen.insert(v).second) return false;
    return true;
}

// Certificate row i must carry id i.
template <class Certificate>
Status check_dense_certificate_ids(std::span<const Certificate> certificates, std::string_view label) {
    // Contributions name certificates by row index, so an id that differs from its position would
    // stand for another certificate than the one looked up.
    for (std::size_t i = 0; i < certificates.size(); ++i)
        if (certificates[i].id != i)
            return fail_invalid_argument(fmt::format("{} row {} has non-dense id {}", label, i, certificates[i].id));
    return {};
}

}  // namespace

// --------------------------------------------------------------------------
// SemanticDigestWriter

void SemanticDigestWriter::optional_digest(const std::optional<Sha256Digest>& value) {
    // An absent value is written as a default-constructed digest through the same call as a
    // present one, so the hashed bytes carry no separate presence marker.
    digest(value.value_or(Sha256Digest{}));
}
// Hashes the four integers as they are stored, without reducing them here, so equal values hash
// alike when they are held in the same form. Real before imaginary and numerator before
// denominator is part of the digest format.
void SemanticDigestWriter::factor(const ExactComplexRational& value) {
    i128(value.real.numerator);
    i128(value.real.denominator);
    i128(value.imag.numerator);
    i128(value.imag.denominator);
}
// The length goes in before the entries so that neighbouring lists cannot run together: {1, 2}
// followed by {3} hashes differently from {1} followed by {2, 3}.
void SemanticDigestWriter::u32_list(std::span<const std::uint32_t> values) {
    u64(values.size());
    for (const auto v : values) u32(v);
}
void SemanticDigestWriter::u64_list(std::span<const std::uint64_t> values) {
    u64(values.size());
    for (const auto v : values) u64(v);
}
// Length first, as in u32_list; an empty list still contributes its count of 0.
void SemanticDigestWriter::digest_list(std::span<const Sha256Digest> values) {
    u64(values.size());
    for (const auto& v : values) digest(v);
}
// The finished hash has to pass require_nonzero_semantic_digest, so callers must handle a failure
// here even though absorbing the data does not fail.
Result<Sha256Digest> SemanticDigestWriter::finish() {
    return recurrence::require_nonzero_semantic_digest(finish_hash());
}

// --------------------------------------------------------------------------
// Certificates

Result<ReflectionCertificate> ReflectionCertificate::create(ReflectionCertificate r) {
    // The expected length is the list's own size, so this demands a permutation of the list's own
    // positions without fixing how many sources there are.
    CORVESTA_TRY(recurrence::validate_slot_permutation("reflection source permutation", r.source_permutation,
                                                       r.source_permutation.size()));
    if (r.exact_phase.is_zero()) return fail_invalid_argument("reflection phase must not be zero");
    // A fixed point is its own reciprocal, so its orbit has size 1 and the two identities are
    // equal. Otherwise the orbit has size 2 and the identities must differ. A set flag with size
    // 2, or size 2 with equal identities, is refused.
    const bool consistent = r.fixed_point ? (r.orbit_size == 1 && r.orbit_identity == r.reciprocal_identity)
                                          : (r.orbit_size == 2 && r.orbit_identity != r.reciprocal_identity);
    if (!consistent)
        return fail_invalid_argument("reflection fixed-point flag, orbit size, and reciprocal identities disagree");
    r.source_permutation.shrink_to_fit();
    return r;
}

// Fills the record by position, so the argument order has to follow the member order of the
// struct, and leaves the checks to the overload that takes the whole record.
Result<ReflectionCertificate> ReflectionCertificate::create(std::uint32_t id, const Sha256Digest& orbit_identity,
                                                            const Sha256Digest& reciprocal_identity,
                                                            std::vector<std::uint32_t> source_permutation,
                                                            const ExactComplexRational& exact_phase, bool fixed_point,
                                                            std::uint32_t orbit_size, std::uint32_t proof_algorithm,
                                                            const Sha256Digest& proof_digest) {
    return create(ReflectionCertificate{id, orbit_identity, reciprocal_identity, std::move(source_permutation),
                                        exact_phase, fixed_point, orbit_size, proof_algorithm, proof_digest});
}

// Whatever is not Direct is named Partner, so a further enumerator would need its own case here.
// The name also appears in the message about an inconsistent witness block order.
std::string_view three_line_traversal_kind_name(ThreeLineTraversalKind kind) noexcept {
    return kind == ThreeLineTraversalKind::Direct ? "Direct" : "Partner";
}

// Matches the codes one by one instead of casting, so a number without an enumerator is refused,
// with the code in the message, rather than turned into a kind that no later comparison expects.
Result<ThreeLineTraversalKind> decode_three_line_traversal_kind(std::uint32_t code) {
    if (code == 0) return ThreeLineTraversalKind::Direct;
    if (code == 1) return ThreeLineTraversalKind::Partner;
    return fail_invalid_argument(
        fmt::format("three-line traversal kind must be direct (0) or partner (1), found {}", code));
}

// Covers the traversal fields alone. The certificate's id and proof digest are separate arguments
// of create and are not hashed, so a certificate can move to another row without its proof digest
// changing.
Result<Sha256Digest> three_line_traversal_digest(const ThreeLineTraversalFields& f) {
    SemanticDigestWriter w(kThreeLineTag);
    (void)absorb_record(w, f);  // hashing cannot fail
    return w.finish();
}

// The order of the checks matters: the permutations are validated first so that their entries can
// serve as indexes further down, the source orders are shown to be nonempty before their last
// entries are read, and the digest is recomputed last, from fields already known to agree with one
// another.
Result<ThreeLineTraversalCertificate> ThreeLineTraversalCertificate::create(std::uint32_t id,
                                                                            ThreeLineTraversalFields f,
                                                                            const Sha256Digest& proof_digest) {
    CORVESTA_TRY(recurrence::validate_slot_permutation("three-line reference block order", f.reference_block_order, 3));
    CORVESTA_TRY(recurrence::validate_slot_permutation("three-line witness block order", f.witness_block_order, 3));
    CORVESTA_TRY(recurrence::validate_slot_permutation("three-line block permutation", f.block_permutation, 3));
    if (f.sink_block > 2)
        return fail_invalid_argument(fmt::format("three-line sink block ordinal {} is out of range", f.sink_block));
    // With the sink fixed at the end of both orders, a witness can differ from its reference just
    // in the first two blocks, which is what the Partner swap below relies on.
    if (f.reference_block_order[2] != f.sink_block || f.witness_block_order[2] != f.sink_block)
        return fail_invalid_argument("three-line reference and witness traversals must end at the sink block");
    // Entry i of the permutation names the reference position that supplies witness position i.
    // Reference {2, 0, 1} with permutation {1, 0, 2} requires the witness {0, 2, 1}.
    for (std::size_t i = 0; i < 3; ++i)
        if (f.witness_block_order[i] != f.reference_block_order[f.block_permutation[i]])
            return fail_invalid_argument(
                "three-line block permutation does not transport reference order to witness order");
    // The kind settles the witness order completely: Direct repeats the reference and Partner
    // swaps its first two blocks. For reference {2, 0, 1} that means {2, 0, 1} or {0, 2, 1}.
    std::vector<std::uint32_t> expected = f.reference_block_order;
    if (f.kind == ThreeLineTraversalKind::Partner) std::swap(expected[0], expected[1]);
    if (f.witness_block_order != expected)
        return fail_invalid_argument(fmt::format("three-line {} traversal has an inconsistent witness block order",
                                                 three_line_traversal_kind_name(f.kind)));
    // Together with the equal lengths required next, this makes both orders nonempty, which the
    // back() calls below need; back() on an empty vector is undefined.
    if (f.reference_source_order.empty())
        return fail_invalid_argument("three-line traversal requires a nonempty source order");
    if (f.witness_source_order.size() != f.reference_source_order.size())
        return fail_invalid_argument("three-line reference and witness source orders have inconsistent lengths");
    CORVESTA_TRY(recurrence::validate_slot_permutation("three-line source-position permutation",
                                                       f.source_position_permutation, f.reference_source_order.size()));
    // Source slots need not be the numbers 0..n - 1, unlike block ordinals, so they are tested for
    // repeats rather than as a permutation.
    if (!has_distinct_entries(f.reference_source_order) || !has_distinct_entries(f.witness_source_order))
        return fail_invalid_argument("three-line source orders must contain unique source slots");
    // Same direction as for the blocks: reference {5, 9, 3} with positions {1, 0, 2} requires the
    // witness {9, 5, 3}.
    for (std::size_t i = 0; i < f.witness_source_order.size(); ++i)
        if (f.witness_source_order[i] != f.reference_source_order[f.source_position_permutation[i]])
            return fail_invalid_argument(
                "three-line source-position permutation does not transport reference order to witness order");
    // Because the entries are distinct, the anchor then occurs once in each order, at the end. In
    // the example {5, 9, 3} and {9, 5, 3} the anchor has to be slot 3.
    if (f.reference_source_order.back() != f.closure_anchor_source_slot ||
        f.witness_source_order.back() != f.closure_anchor_source_slot)
        return fail_invalid_argument("three-line reference and witness source orders must end at the closure anchor");
    // The digest handed in must equal one computed from the fields just checked, so a record whose
    // fields no longer belong to its digest is refused.
    const Sha256Digest computed = CORVESTA_TRY(three_line_traversal_digest(f));
    if (computed != proof_digest) return fail_invalid_argument("three-line traversal proof digest mismatch");
    // Goes over pointers so that the vectors inside f are shrunk, not copies of them.
    for (auto* list : {&f.reference_block_order, &f.witness_block_order, &f.block_permutation,
                       &f.reference_source_order, &f.witness_source_order, &f.source_position_permutation})
        list->shrink_to_fit();
    return ThreeLineTraversalCertificate{id, std::move(f), proof_digest};
}

// --------------------------------------------------------------------------
// Proof rows

Result<ClosureProofContribution> ClosureProofContribution::create(ClosureProofContributionFields f) {
    // The number of builder parents sets the length that the other per-parent lists and the three
    // permutations must have.
    const std::size_t parents = f.builder_parent_ids.size();
    if (parents == 0) return fail_invalid_argument("closure proof contribution requires at least one parent");
    if (!fits_u32(parents)) return fail_invalid_argument("closure proof parent count exceeds u32");
    if (f.runtime_parent_ids.size() != parents || f.parent_semantic_digests.size() != parents ||
        f.parent_color_digests.size() != parents)
        return fail_invalid_argument(
            "closure proof builder/runtime parent IDs and semantic/color digests have inconsistent lengths");
    CORVESTA_TRY(recurrence::validate_slot_permutation("closure construction-parent permutation",
                                                       f.construction_parent_permutation, parents));
    CORVESTA_TRY(recurrence::validate_slot_permutation("closure reconstruction-parent permutation",
                                                       f.reconstruction_parent_permutation, parents));
    CORVESTA_TRY(recurrence::validate_slot_permutation("closure evaluator-parent permutation",
                                                       f.evaluator_parent_permutation, parents));
    // A zero factor or multiplicity would add nothing to the group's sum. A group of such checked
    // rows can still sum to zero, but by cancellation, as with factors 1 and -1, not because a row
    // is empty.
    if (f.factor.is_zero()) return fail_invalid_argument("closure proof contribution factor must not be zero");
    if (f.multiplicity == 0) return fail_invalid_argument("closure proof contribution multiplicity must be positive");
    // The pairing certificates are kept as a sorted set, so {5, 2, 5} is stored as {2, 5}. The
    // candidate digest hashes the list in stored order, so without this step the same set could
    // give different digests. std::unique drops just adjacent repeats, hence the sort before it.
    // Dropping repeats can also bring the row down to the two entries that the compact form holds.
    std::sort(f.pairing_certificates.begin(), f.pairing_certificates.end());
    f.pairing_certificates.erase(std::unique(f.pairing_certificates.begin(), f.pairing_certificates.end()),
                                 f.pairing_certificates.end());
    return make(std::move(f));
}

// Skips the checks of create and leaves the pairing certificates in the order given. Lists of odd
// lengths are still kept whole, because make falls back to the wide form for them, and that is why
// the runtime-parent accessors test their indexes on wide rows.
ClosureProofContribution ClosureProofContribution::unchecked(ClosureProofContributionFields f) {
    return make(std::move(f));
}

// Accepts just the shapes that the compact members can restore without loss: two parents
// throughout, three permutations of two entries, and at most two pairing certificates. A
// permutation of two entries is {0, 1} or {1, 0}, so its first entry is enough to rebuild it.
// Loosening a test here without widening the members would lose data in make.
bool ClosureProofContribution::fits_compact(const ClosureProofContributionFields& f) noexcept {
    const auto two = [](std::size_t n) { return n == 2; };
    const auto binary = [](const std::vector<std::uint32_t>& p) {
        return p.size() == 2 && ((p[0] == 0 && p[1] == 1) || (p[0] == 1 && p[1] == 0));
    };
    return two(f.builder_parent_ids.size()) && two(f.runtime_parent_ids.size()) &&
           two(f.parent_semantic_digests.size()) && two(f.parent_color_digests.size()) &&
           binary(f.construction_parent_permutation) && binary(f.reconstruction_parent_permutation) &&
           binary(f.evaluator_parent_permutation) && f.pairing_certificates.size() <= 2;
}

// Chooses the storage form. A compact row holds its values in the object itself; any other shape
// goes behind a shared pointer to const, so copies of a wide row share one block that none of them
// can change. A non-null wide_ is the mark of the wide form, and the compact members are then left
// at their defaults, so code reading them has to test wide_ first.
ClosureProofContribution ClosureProofContribution::make(ClosureProofContributionFields f) {
    ClosureProofContribution row;
    if (!fits_compact(f)) {
        row.wide_ = std::make_shared<const ClosureProofContributionFields>(std::move(f));
        return row;
    }
    // Splits an optional into a presence bit and a plain number. An absent value leaves the bit
    // clear and the number untouched, so it stays distinct from a present 0.
    const auto take = [&](std::uint8_t bit, const std::optional<std::uint32_t>& v, std::uint32_t& out) {
        if (!v) return;
        row.present_ |= bit;
        out = *v;
    };
    row.id_ = f.id;
    row.sector_ = f.target_sector;
    take(kDestination, f.target_destination, row.destination_);
    take(kHelicity, f.target_helicity, row.helicity_);
    row.template_ = f.template_id;
    row.template_digest_ = f.template_semantic_digest;
    take(kQuantumFlow, f.quantum_flow, row.flow_);
    for (std::size_t i = 0; i < 2; ++i) {
        row.builder_[i] = f.builder_parent_ids[i];
        // The two runtime parents have separate presence bits, since one may be bound while the
        // other is not.
        take(i == 0 ? kRuntime0 : kRuntime1, f.runtime_parent_ids[i], row.runtime_[i]);
        row.semantic_[i] = f.parent_semantic_digests[i];
        row.color_[i] = f.parent_color_digests[i];
    }
    // Keeps the first entry of each permutation as one bit: 0 stands for {0, 1} and 1 for {1, 0}.
    // With just the evaluator order swapped, only the bit at kEvaluatorShift is set. The entries
    // must be 0 or 1 for this to fit, which fits_compact has established.
    row.permutations_ = static_cast<std::uint8_t>((f.construction_parent_permutation[0] << kConstructionShift) |
                                                  (f.reconstruction_parent_permutation[0] << kReconstructionShift) |
                                                  (f.evaluator_parent_permutation[0] << kEvaluatorShift));
    row.witness_term_ = f.color_witness_term;
    row.witness_digest_ = f.color_witness_proof_digest;
    take(kThreeLine, f.three_line_certificate, row.three_line_);
    // Records how many of the two pairing slots are in use; readers stop at this count. The
    // narrowing cast loses nothing, as fits_compact limits the size to 2.
    row.pairing_count_ = static_cast<std::uint8_t>(f.pairing_certificates.size());
    for (std::size_t k = 0; k < f.pairing_certificates.size(); ++k) row.pairing_[k] = f.pairing_certificates[k];
    take(kReflection, f.reflection_certificate, row.reflection_);
    row.factor_ = f.factor;
    row.multiplicity_ = f.multiplicity;
    return row;
}

// Gives the whole record back from either form: a copy of the wide block, or the compact members
// unpacked into new vectors. It has to mirror make, so a field added to the compact form must be
// handled in both, and also in the candidate digest overload that reads the members directly if
// the digest is to cover it.
ClosureProofContributionFields ClosureProofContribution::fields() const {
    if (wide_) return *wide_;
    ClosureProofContributionFields f;
    f.id = id_;
    f.target_sector = sector_;
    f.target_destination = target_destination();
    f.target_helicity = target_helicity();
    f.template_id = template_;
    f.template_semantic_digest = template_digest_;
    f.quantum_flow = quantum_flow();
    f.builder_parent_ids = {builder_[0], builder_[1]};
    f.runtime_parent_ids = {runtime_parent(0), runtime_parent(1)};
    f.parent_semantic_digests = {semantic_[0], semantic_[1]};
    f.parent_color_digests = {color_[0], color_[1]};
    // Walks pairs of a destination list in f and the shift of its bit, so the three permutations
    // are rebuilt by the same statement, both entries coming from the single stored bit.
    for (const auto& [list, shift] : {std::pair{&f.construction_parent_permutation, kConstructionShift},
                                      std::pair{&f.reconstruction_parent_permutation, kReconstructionShift},
                                      std::pair{&f.evaluator_parent_permutation, kEvaluatorShift}})
        *list = {permutation_entry(shift, 0), permutation_entry(shift, 1)};
    f.color_witness_term = witness_term_;
    f.color_witness_proof_digest = witness_digest_;
    f.three_line_certificate = three_line_certificate();
    // Copies the slots in use and no more, so a row with one pairing certificate does not gain a
    // second from the unused slot.
    f.pairing_certificates.assign(pairing_.begin(), pairing_.begin() + pairing_count_);
    f.reflection_certificate = reflection_certificate();
    f.factor = factor_;
    f.multiplicity = multiplicity_;
    return f;
}

// For a wide row, an index past the end gives nullopt, the same answer as a parent that is not
// bound. A compact row has two parents and no such test, so there i must be 0 or 1.
std::optional<std::uint32_t> ClosureProofContribution::runtime_parent(std::size_t i) const noexcept {
    if (wide_) return i < wide_->runtime_parent_ids.size() ? wide_->runtime_parent_ids[i] : std::nullopt;
    return optional(i == 0 ? kRuntime0 : kRuntime1, runtime_[i]);
}

// Puts the runtime parents into the order that program terms list them in: runtime {11, 30} with
// evaluator permutation {1, 0} gives {30, 11}. One unbound parent makes the whole result nullopt,
// so a caller does not get a partial list.
std::optional<std::vector<std::uint32_t>> ClosureProofContribution::runtime_parents_in_evaluator_order() const {
    std::vector<std::uint32_t> out;
    const std::size_t n = wide_ ? wide_->evaluator_parent_permutation.size() : 2;
    const std::size_t runtime = wide_ ? wide_->runtime_parent_ids.size() : 2;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t index = evaluator_permutation(k);
        // Rows made by unchecked may carry a permutation entry beyond the runtime parents. That is
        // reported as an incomplete binding, like an unbound parent.
        if (index >= runtime) return std::nullopt;
        const std::optional<std::uint32_t> parent = runtime_parent(index);
        if (!parent) return std::nullopt;
        out.push_back(*parent);
    }
    return out;
}

Result<ClosureProofGroup> ClosureProofGroup::create(const ClosureProofGroupFields& f) {
    // Called for its overflow check, the computed end being dropped. Whether the range lies inside
    // the contribution table can be decided only later, in check_closure_proof_rows, where the
    // table is at hand.
    CORVESTA_TRY(
        recurrence::checked_range_end(f.contribution_start, f.contribution_count, "closure proof-group contribution"));
    // A group that cancels exactly has no runtime closure, so it may name neither a term nor a
    // direct row. A nonzero group must name a term, while its direct row stays optional. Whether
    // the stated factor is really the sum of the rows is settled in check_closure_proof_rows.
    if (f.summed_factor.is_zero() && (f.runtime_term || f.direct_row))
        return fail_invalid_argument("exact-zero closure proof group must not reference a runtime closure");
    if (!f.summed_factor.is_zero() && !f.runtime_term)
        return fail_invalid_argument("nonzero closure proof group requires a runtime closure term");
    return ClosureProofGroup(f);
}

// --------------------------------------------------------------------------
// Digests

Result<Sha256Digest> closure_selector_domain_digest(std::span<const std::uint64_t> words) {
    // Hashes the words in the order given, so a caller has to list the same domain in the same
    // order to get the same digest.
    SemanticDigestWriter w(kSelectorDomainTag);
    w.u64_list(words);
    return w.finish();
}

// Writes the count and then four integers per factor. Nothing is sorted, so the position of a
// component is part of what the digest states.
Result<Sha256Digest> closure_component_factors_digest(std::span<const ExactComplexRational> factors) {
    SemanticDigestWriter w(kComponentFactorsTag);
    w.u64(factors.size());
    for (const auto& f : factors) w.factor(f);
    return w.finish();
}

// The three fields have fixed widths, so they need no lengths; their order is part of the digest.
Result<Sha256Digest> closure_parent_current_digest(std::uint32_t current_id, std::uint32_t state_template,
                                                   std::uint32_t color_state_id) {
    SemanticDigestWriter w(kParentCurrentTag);
    w.u32(current_id);
    w.u32(state_template);
    w.u32(color_state_id);
    return w.finish();
}

namespace {

// What a candidate digest covers, in its order, whichever way the row keeps
// its fields (whole, or compact with its permutations as bits).
struct CandidateDigestFields {
    std::uint32_t target_sector;
    std::uint32_t template_id;
    // The references and spans borrow from the row being hashed, or from arrays local to the
    // caller, so a value of this type must not outlive the call it is built for.
    const Sha256Digest& template_semantic_digest;
    std::optional<std::uint32_t> quantum_flow;
    std::span<const std::uint32_t> builder_parent_ids;
    std::span<const std::uint32_t> construction_parent_permutation;
    std::span<const std::uint32_t> reconstruction_parent_permutation;
    std::span<const std::uint32_t> evaluator_parent_permutation;
    std::span<const std::uint32_t> pairing_certificates;
    std::span<const Sha256Digest> parent_semantic_digests;
    std::span<const Sha256Digest> parent_color_digests;
    std::uint32_t color_witness_term;
    const Sha256Digest& color_witness_proof_digest;
    const ExactComplexRational& factor;
    std::uint32_t multiplicity;
};

// Sets the field order for both closure_candidate_digest overloads, so a row hashes alike in the
// compact and the wide form. Left out are the row's id, target destination, target helicity and
// runtime parents: binding a row to runtime currents or renumbering it does not change its
// candidate digest.
Result<Sha256Digest> candidate_digest(const Sha256Digest& candidate_selector_digest, const CandidateDigestFields& c,
                                      const std::optional<Sha256Digest>& three_line_proof_digest,
                                      const std::optional<Sha256Digest>& reflection_proof_digest) {
    SemanticDigestWriter w(kCandidateTag);
    w.digest(candidate_selector_digest);
    w.u32(c.target_sector);
    w.u32(c.template_id);
    w.digest(c.template_semantic_digest);
    w.optional_u32(c.quantum_flow);
    w.u32_list(c.builder_parent_ids);
    w.u32_list(c.construction_parent_permutation);
    w.u32_list(c.reconstruction_parent_permutation);
    w.u32_list(c.evaluator_parent_permutation);
    w.u32_list(c.pairing_certificates);
    w.digest_list(c.parent_semantic_digests);
    w.digest_list(c.parent_color_digests);
    w.u32(c.color_witness_term);
    w.digest(c.color_witness_proof_digest);
    // Three-line and reflection certificates enter by proof digest, not by id, so reordering those
    // tables leaves the candidate digest as it was.
    w.optional_digest(three_line_proof_digest);
    w.optional_digest(reflection_proof_digest);
    w.factor(c.factor);
    w.u32(c.multiplicity);
    return w.finish();
}

}  // namespace

Result<Sha256Digest> closure_candidate_digest(const Sha256Digest& candidate_selector_digest,
                                              const ClosureProofContributionFields& c,
                                              const std::optional<Sha256Digest>& three_line_proof_digest,
                                              const std::optional<Sha256Digest>& reflection_proof_digest) {
    // Plain fields need not have passed ClosureProofContribution::create, so the parent lists are
    // compared here. Lists of different lengths would otherwise be hashed without complaint, since
    // each one carries its own count.
    if (c.parent_semantic_digests.size() != c.builder_parent_ids.size() ||
        c.parent_color_digests.size() != c.builder_parent_ids.size())
        return fail_invalid_argument(
            "closure candidate parent IDs and semantic/color digests have inconsistent lengths");
    return candidate_digest(
        candidate_selector_digest,
        {c.target_sector, c.template_id, c.template_semantic_digest, c.quantum_flow, c.builder_parent_ids,
         c.construction_parent_permutation, c.reconstruction_parent_permutation, c.evaluator_parent_permutation,
         c.pairing_certificates, c.parent_semantic_digests, c.parent_color_digests, c.color_witness_term,
         c.color_witness_proof_digest, c.factor, c.multiplicity},
        three_line_proof_digest, reflection_proof_digest);
}

// Hashes a compact row straight from its members, without building the vectors that fields()
// would. Two parents are a given in that form, so it needs no length check; a wide row goes
// through the overload for plain fields, which makes one.
Result<Sha256Digest> closure_candidate_digest(const Sha256Digest& candidate_selector_digest,
                                              const ClosureProofContribution& row,
                                              const std::optional<Sha256Digest>& three_line_proof_digest,
                                              const std::optional<Sha256Digest>& reflection_proof_digest) {
    if (row.wide_)
        return closure_candidate_digest(candidate_selector_digest, *row.wide_, three_line_proof_digest,
                                        reflection_proof_digest);
    const auto permutation = [&](unsigned shift) {
        return std::array<std::uint32_t, 2>{row.permutation_entry(shift, 0), row.permutation_entry(shift, 1)};
    };
    // These arrays back the spans passed below and live until the call returns. Being two entries
    // long, they are hashed with the same count and values as the vectors of the plain fields.
    const std::array<std::uint32_t, 2> construction = permutation(ClosureProofContribution::kConstructionShift);
    const std::array<std::uint32_t, 2> reconstruction = permutation(ClosureProofContribution::kReconstructionShift);
    const std::array<std::uint32_t, 2> evaluator = permutation(ClosureProofContribution::kEvaluatorShift);
    return candidate_digest(
        candidate_selector_digest,
        {row.sector_, row.template_, row.template_digest_, row.quantum_flow(), row.builder_, construction,
         reconstruction, evaluator, std::span(row.pairing_.data(), row.pairing_count_), row.semantic_, row.color_,
         row.witness_term_, row.witness_digest_, row.factor_, row.multiplicity_},
        three_line_proof_digest, reflection_proof_digest);
}

// Sorting makes the result independent of the order of rows and groups. Repeats are kept, so a
// candidate listed twice gives another digest than one listed once, and the count includes both.
// The list is taken by value because it is reordered here.
Result<ClosureCandidateDomainCertificate> closure_candidate_domain_digest(std::vector<Sha256Digest> candidates) {
    std::sort(candidates.begin(), candidates.end());
    SemanticDigestWriter w(kCandidateDomainTag);
    w.digest_list(candidates);
    return ClosureCandidateDomainCertificate{CORVESTA_TRY(w.finish()), candidates.size()};
}

// --------------------------------------------------------------------------
// Checks

Status check_closure_proof_rows(const ClosureProofRowsView& rows) {
    // The tables' sizes and ids come first, then the references from contributions to
    // certificates, then the groups against the rows they cover. The first failure ends the check,
    // so the message names the earliest problem in this order.
    if (!fits_u32(rows.contributions.size()))
        return fail_invalid_argument("closure proof contribution count exceeds u32");
    if (!fits_u32(rows.groups.size())) return fail_invalid_argument("closure proof group count exceeds u32");
    if (!fits_u32(rows.reflection_certificates.size()))
        return fail_invalid_argument("reflection certificate count exceeds u32");
    if (!fits_u32(rows.three_line_certificates.size()))
        return fail_invalid_argument("three-line traversal certificate count exceeds u32");
    CORVESTA_TRY(check_dense_certificate_ids(rows.reflection_certificates, "reflection certificate"));
    CORVESTA_TRY(check_dense_certificate_ids(rows.three_line_certificates, "three-line traversal certificate"));
    for (std::size_t i = 0; i < rows.contributions.size(); ++i) {
        const ClosureProofContribution& c = rows.contributions[i];
        // Groups address contributions by row position, so the id has to be that position.
        if (c.id() != i)
            return fail_invalid_argument(
                fmt::format("closure proof contribution row {} has non-dense id {}", i, c.id()));
        const std::optional<std::uint32_t> reflection = c.reflection_certificate();
        if (reflection && *reflection >= rows.reflection_certificates.size())
            return fail_invalid_argument(fmt::format(
                "closure proof contribution {} references absent reflection certificate {}", i, *reflection));
        if (const std::optional<std::uint32_t> three_line = c.three_line_certificate()) {
            if (*three_line >= rows.three_line_certificates.size())
                return fail_invalid_argument(
                    fmt::format("closure proof contribution {} references absent three-line traversal certificate {}",
                                i, *three_line));
            const auto& cert = rows.three_line_certificates[*three_line];
            // Several contributions may name the same certificate, provided that they target the
            // sector it states.
            if (cert.fields.sector != c.target_sector())
                return fail_invalid_argument(fmt::format(
                    "closure proof contribution {} sector {} does not match three-line traversal certificate {} sector {}",
                    i, c.target_sector(), *three_line, cert.fields.sector));
        }
    }
    // Holds the end of the previous group. Since each group must start there, and the last end
    // must equal the table length, every contribution belongs to exactly one group. Groups of 2
    // and 3 rows start at 0 and 2, and the table must then have 5 rows.
    std::uint64_t packed = 0;
    for (std::size_t g = 0; g < rows.groups.size(); ++g) {
        const auto& group = rows.groups[g].fields();
        if (group.id != g)
            return fail_invalid_argument(fmt::format("closure proof group row {} has non-dense id {}", g, group.id));
        if (group.contribution_start != packed)
            return fail_invalid_argument(fmt::format("closure proof group {} starts at {}, expected packed offset {}",
                                                     g, group.contribution_start, packed));
        const auto [start, end] = CORVESTA_TRY(
            recurrence::check_table_range(group.contribution_start, group.contribution_count, rows.contributions.size(),
                                          fmt::format("closure proof group {} contribution", g)));
        // An empty group would leave the packing intact, so the offsets alone would not reveal it.
        if (start == end) return fail_invalid_argument(fmt::format("closure proof group {} has no contributions", g));
        packed = CORVESTA_TRY(
            recurrence::checked_range_end(start, group.contribution_count, "closure proof-group contribution"));
        // Adds factor times multiplicity over the rows in exact arithmetic: factor 1/2 taken 3
        // times and factor -1/2 taken once give 3/2 - 1/2 = 1. A checked operation that fails ends
        // the whole check, so no approximate sum is compared.
        ExactComplexRational sum = ExactComplexRational::zero();
        std::optional<ConstructionIdentity> identity;
        for (std::uint64_t k = start; k < end; ++k) {
            const ClosureProofContribution& c = rows.contributions[k];
            const ExactComplexRational multiplicity{ExactRational{c.multiplicity(), 1}, ExactRational::zero()};
            const ExactComplexRational term = CORVESTA_TRY(ExactComplexRational::checked_mul(c.factor(), multiplicity));
            CORVESTA_TRY(ExactComplexRational::checked_add_assign(sum, term));
            // The first row sets the identity and the others must equal it. Parents are compared
            // in evaluator order, so rows of one group may list their builder parents in different
            // orders.
            ConstructionIdentity here = construction_identity(c);
            if (!identity) identity = std::move(here);
            else if (*identity != here)
                return fail_invalid_argument(
                    fmt::format("closure proof group {} mixes distinct construction identities", g));
        }
        // ClosureProofGroup::create accepted the summed factor as stated; this is where it is
        // compared with the rows.
        if (sum != group.summed_factor)
            return fail_invalid_argument(
                fmt::format("closure proof group {} exact factor does not equal its contribution sum", g));
        // A nonzero group needs a runtime term and, in each row, a destination and a bound runtime
        // parent for every evaluator position. A group that cancels may leave the row bindings
        // out, but must not name a term or a direct row.
        if (!sum.is_zero()) {
            if (!group.runtime_term)
                return fail_invalid_argument(
                    fmt::format("nonzero closure proof group {} has no runtime closure term", g));
            for (std::uint64_t k = start; k < end; ++k) {
                const auto& row = rows.contributions[k];
                if (!row.target_destination() || !row.runtime_parents_in_evaluator_order())
                    return fail_invalid_argument(
                        fmt::format("nonzero closure proof group {} lacks a complete runtime binding", g));
            }
        } else if (group.runtime_term || group.direct_row) {
            return fail_invalid_argument(
                fmt::format("exact-zero closure proof group {} references a runtime closure", g));
        }
    }
    // Catches rows left over after the last group. Without groups the offset stays 0, so a proof
    // with no groups passes only if it has no contributions.
    if (packed != rows.contributions.size())
        return fail_invalid_argument(
            fmt::format("closure proof groups consume {} of {} contributions", packed, rows.contributions.size()));
    return {};
}

// Goes group by group because the selector digest that opens a candidate digest belongs to the
// group, not to the row. It checks ranges and certificate references itself, as
// closure_proof_digest can reach it without check_closure_proof_rows; packing, ids and factor sums
// are left to that function.
Result<ClosureCandidateDomainCertificate> check_closure_candidate_domain(const ClosureProofRowsView& rows) {
    std::vector<Sha256Digest> candidates;
    candidates.reserve(rows.contributions.size());
    for (const auto& group_row : rows.groups) {
        const auto& group = group_row.fields();
        const auto [start, end] = CORVESTA_TRY(
            recurrence::check_table_range(group.contribution_start, group.contribution_count, rows.contributions.size(),
                                          "closure candidate-domain contribution"));
        for (std::uint64_t k = start; k < end; ++k) {
            const ClosureProofContribution& c = rows.contributions[k];
            // Stays empty when the row names no certificate; otherwise the row's index is
            // exchanged for the proof digest stored under it.
            std::optional<Sha256Digest> three_line;
            if (const std::optional<std::uint32_t> id = c.three_line_certificate()) {
                if (*id >= rows.three_line_certificates.size())
                    return fail_invalid_argument(
                        fmt::format("closure candidate references absent three-line certificate {}", *id));
                three_line = rows.three_line_certificates[*id].proof_digest;
            }
            std::optional<Sha256Digest> reflection;
            if (const std::optional<std::uint32_t> id = c.reflection_certificate()) {
                if (*id >= rows.reflection_certificates.size())
                    return fail_invalid_argument(
                        fmt::format("closure candidate references absent reflection certificate {}", *id));
                reflection = rows.reflection_certificates[*id].proof_digest;
            }
            candidates.push_back(
                CORVESTA_TRY(closure_candidate_digest(group.candidate_selector_digest, c, three_line, reflection)));
        }
    }
    return closure_candidate_domain_digest(std::move(candidates));
}

// Computes the candidate domain from the rows and then hashes everything. A caller that already
// has the domain certificate uses the other overload and does not hash the candidates twice.
Result<Sha256Digest> closure_proof_digest(const ClosureProofRowsView& rows) {
    const ClosureCandidateDomainCertificate domain = CORVESTA_TRY(check_closure_candidate_domain(rows));
    return closure_proof_digest(rows, domain);
}

// Hashes the tables in the order in which visit_proof_tables presents them, the count of each
// before its rows, and closes with the candidate count and domain digest. The domain is hashed as
// given, so it has to be the one computed from these same rows.
Result<Sha256Digest> closure_proof_digest(const ClosureProofRowsView& rows,
                                          const ClosureCandidateDomainCertificate& domain) {
    // Hashing cannot fail: the Status of each absorbed row is always good.
    SemanticDigestWriter w(kClosureProofTag);
    (void)visit_proof_tables(rows.contributions, rows.groups, rows.reflection_certificates,
                             rows.three_line_certificates,
                             [&](std::string_view label, const auto& table_rows, const auto& table) {
                                 (void)w.count(label, table_rows.size());
                                 for (const auto& row : table_rows) (void)table.absorb(w, row);
                                 return Status{};
                             });
    w.u64(domain.candidate_count);
    w.digest(domain.digest);
    return w.finish();
}

// Accepts a proof when its rows pass the structural checks and the claimed domain certificate
// equals the one recomputed from them. The semantic digest is computed here, not taken from the
// caller; restore is the entry point that compares it with a stored one.
Result<ClosureProof> ClosureProof::create(std::vector<ClosureProofContribution> contributions,
                                          std::vector<ClosureProofGroup> groups,
                                          std::vector<ReflectionCertificate> reflection_certificates,
                                          std::vector<ThreeLineTraversalCertificate> three_line_certificates,
                                          const ClosureCandidateDomainCertificate& claimed) {
    // The view borrows the four vectors, so the checks and hashing that read through it have to be
    // finished before shrink_to_fit, which may reallocate, and before the vectors are moved into
    // the proof.
    const ClosureProofRowsView rows{contributions, groups, reflection_certificates, three_line_certificates};
    CORVESTA_TRY(check_closure_proof_rows(rows));
    const ClosureCandidateDomainCertificate recomputed = CORVESTA_TRY(check_closure_candidate_domain(rows));
    if (recomputed != claimed)
        return fail_invalid_argument("closure candidate-domain certificate does not match persisted proof rows");
    const Sha256Digest digest = CORVESTA_TRY(closure_proof_digest(rows, recomputed));
    contributions.shrink_to_fit();
    groups.shrink_to_fit();
    reflection_certificates.shrink_to_fit();
    three_line_certificates.shrink_to_fit();
    return ClosureProof{std::move(contributions),           std::move(groups), std::move(reflection_certificates),
                        std::move(three_line_certificates), claimed,           digest};
}

// Runs the whole of create before it looks at the stored digest, so rows read back meet the same
// conditions as new ones, and a structural fault is reported in preference to a digest mismatch.
Result<ClosureProof> ClosureProof::restore(std::vector<ClosureProofContribution> contributions,
                                           std::vector<ClosureProofGroup> groups,
                                           std::vector<ReflectionCertificate> reflection_certificates,
                                           std::vector<ThreeLineTraversalCertificate> three_line_certificates,
                                           const ClosureCandidateDomainCertificate& claimed,
                                           const Sha256Digest& stored_semantic_digest) {
    ClosureProof proof =
        CORVESTA_TRY(create(std::move(contributions), std::move(groups), std::move(reflection_certificates),
                            std::move(three_line_certificates), claimed));
    if (proof.semantic_digest != stored_semantic_digest)
        return fail_invalid_argument("closure proof semantic completeness digest mismatch");
    return proof;
}

// Checks the rows, then the digest of the whole proof, then the match with the program. The
// candidate domain is recomputed along with the digest, so no claimed domain certificate is
// needed. The row check comes first because the binding step does not repeat its checks of ids,
// packing and factor sums.
Status check_program_closure_proof(const ClosureProofProgramView& program) {
    const ClosureProofRowsView& rows = program.rows;
    CORVESTA_TRY(check_closure_proof_rows(rows));
    if (CORVESTA_TRY(closure_proof_digest(rows)) != program.stored_semantic_digest)
        return fail_invalid_argument("recurrence closure proof semantic completeness digest mismatch");
    return check_program_closure_binding(program);
}

// Works in three passes: contributions against destinations and currents, groups against closure
// terms, and last a search for terms that no group claimed. It takes for granted rows that satisfy
// check_closure_proof_rows, so whoever calls it directly has to have run that check.
Status check_program_closure_binding(const ClosureProofProgramView& program) {
    const ClosureProofRowsView& rows = program.rows;
    for (std::size_t i = 0; i < rows.contributions.size(); ++i) {
        const ClosureProofContribution& c = rows.contributions[i];
        // A row without a destination is passed over; the row check allows that just in groups
        // that sum to zero.
        if (const std::optional<std::uint32_t> target = c.target_destination()) {
            const std::uint32_t d = *target;
            if (d >= program.destinations.size())
                return fail_invalid_argument(
                    fmt::format("closure proof contribution {} references absent destination {}", i, d));
            const auto& destination = program.destinations[d];
            if (destination.physical_sector != c.target_sector() ||
                destination.resolved_helicity != c.target_helicity())
                return fail_invalid_argument(fmt::format(
                    "closure proof contribution {} target does not match destination {}", i, destination.id));
        }
        // Goes through the parents in stored order and skips unbound ones; a bound parent must be
        // below current_count.
        for (std::size_t k = 0; k < c.runtime_parent_count(); ++k)
            if (const std::optional<std::uint32_t> parent = c.runtime_parent(k);
                parent && *parent >= program.current_count)
                return fail_invalid_argument(fmt::format(
                    "closure proof contribution {} references absent runtime parent current {}", i, *parent));
    }
    // Holds, per term, the id of the group that claimed it. A second claim is caught during the
    // loop and a missing one after it, so groups with a runtime term and the program's terms pair
    // off one to one.
    std::vector<std::optional<std::uint32_t>> owners(program.terms.size());
    for (const auto& group_row : rows.groups) {
        const auto& g = group_row.fields();
        // Stands before the skip below so that a direct row is refused even in a group that has no
        // runtime term.
        if (g.direct_row)
            return fail_invalid_argument(
                fmt::format("program closure proof group {} must not contain a lowered direct row ID", g.id));
        // Such a group has nothing to match in the program; given the row check, its factor is
        // zero.
        if (!g.runtime_term) continue;
        const std::uint32_t t = *g.runtime_term;
        if (t >= program.terms.size())
            return fail_invalid_argument(
                fmt::format("closure proof group {} references absent runtime closure term {}", g.id, t));
        if (owners[t])
            return fail_invalid_argument(fmt::format("runtime closure term {} is owned by multiple proof groups", t));
        owners[t] = g.id;
        const ClosureProofProgramTerm& term = program.terms[t];
        // The term holds its factor by pointer. Null counts as a mismatch and is tested first so
        // that it is not dereferenced.
        if (term.factor == nullptr || *term.factor != g.summed_factor)
            return fail_invalid_argument(
                fmt::format("closure proof group {} factor does not match runtime closure term {}", g.id, t));
        // Checks the range again, which keeps the loop inside the contribution table whatever was
        // checked before the call.
        const auto [start, end] = CORVESTA_TRY(
            recurrence::check_table_range(g.contribution_start, g.contribution_count, rows.contributions.size(),
                                          fmt::format("closure proof group {} contribution", g.id)));
        for (std::uint64_t k = start; k < end; ++k) {
            const ClosureProofContribution& row = rows.contributions[k];
            const auto parents = row.runtime_parents_in_evaluator_order();
            // Every row of the group has to describe the term, not just the first. Parents are
            // compared in evaluator order, so runtime {11, 30} with permutation {1, 0} matches a
            // term whose parents are {30, 11}. An incomplete binding is a mismatch and is tested
            // before the list is dereferenced.
            if (row.target_destination() != term.destination || row.template_id() != term.template_id ||
                row.quantum_flow() != term.quantum_flow || !parents || !std::ranges::equal(*parents, term.parents))
                return fail_invalid_argument(
                    fmt::format("closure proof group {} does not describe runtime closure term {}", g.id, t));
        }
    }
    // Tests whether an owner is present, not its value, so a term owned by group 0 passes.
    for (std::size_t t = 0; t < owners.size(); ++t)
        if (!owners[t])
            return fail_invalid_argument(fmt::format("runtime closure term {} has no closure proof group", t));
    return {};
}

}  // namespace corvesta
