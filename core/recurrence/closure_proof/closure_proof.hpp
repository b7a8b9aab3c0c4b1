// Closure proofs: the rows that bind every amplitude closure of a recursion
// to the parent pairings, colour witnesses, factors and certificates it was
// built from, and the SHA-256 semantic digests that tie those rows to the
// stored plans.
//
// The digest byte layouts are formats: a direct plan stores the digests, so
// any change of order, width or separator makes every stored plan fail its
// check.  Every digest here is domain-separated (ASCII tag, one 0 byte),
// little-endian at fixed widths, absent optional u32 as kAbsentU32, absent
// optional digests as 32 zero bytes, lists led by a u64 count, exact factors
// as their four i128 values; an all-zero result is refused.
//
// Records are only made by their constructors (`create`), which check their
// invariants; a decoded plan rebuilds every stored row through them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/foundations/error.hpp"
#include "core/foundations/fixed_record.hpp"
#include "core/foundations/hashing_writer.hpp"
#include "core/recurrence/exact/exact_complex_rational.hpp"

namespace corvesta {

// Feeds one semantic digest incrementally: the shared hashing writer, with
// the recurrence's composite values and the nonzero rule of its digests.
class SemanticDigestWriter : public HashingWriter {
public:
    using HashingWriter::HashingWriter;

    void u8(std::uint8_t value) { put_le(value); }
    void u16(std::uint16_t value) { put_le(value); }
    void u32(std::uint32_t value) { put_le(value); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void u64(std::uint64_t value) { put_le(value); }
    void i128(Int128 value) { put_le(value); }
    void optional_u32(std::optional<std::uint32_t> value) { u32(value.value_or(kAbsentU32)); }
    void digest(const Sha256Digest& value) { put_raw(value); }
    void optional_digest(const std::optional<Sha256Digest>& value);
    void factor(const ExactComplexRational& value);
    void u32_list(std::span<const std::uint32_t> values);
    void u64_list(std::span<const std::uint64_t> values);
    void digest_list(std::span<const Sha256Digest> values);

    // The digest, or the shared all-zero refusal ("semantic digest must not
    // be all zero").
    [[nodiscard]] Result<Sha256Digest> finish();
};

// --------------------------------------------------------------------------
// Certificates

// The reflection of a closure orbit: two orbit identities related by a
// permutation of the source slots and an exact phase.
struct ReflectionCertificate {
    std::uint32_t id = 0;
    Sha256Digest orbit_identity{};
    Sha256Digest reciprocal_identity{};
    std::vector<std::uint32_t> source_permutation;
    ExactComplexRational exact_phase = ExactComplexRational::one();
    bool fixed_point = false;
    std::uint32_t orbit_size = 2;
    std::uint32_t proof_algorithm = 0;
    Sha256Digest proof_digest{};

    // Checks, in order: the permutation ("reflection source permutation"),
    // a nonzero phase ("reflection phase must not be zero"), and that a
    // fixed point has orbit size 1 and equal identities while any other has
    // orbit size 2 and distinct ones ("reflection fixed-point flag, orbit
    // size, and reciprocal identities disagree").
    [[nodiscard]] static Result<ReflectionCertificate> create(ReflectionCertificate fields);
    // The same, for builders that hold the fields apart.
    [[nodiscard]] static Result<ReflectionCertificate> create(std::uint32_t id, const Sha256Digest& orbit_identity,
                                                              const Sha256Digest& reciprocal_identity,
                                                              std::vector<std::uint32_t> source_permutation,
                                                              const ExactComplexRational& exact_phase, bool fixed_point,
                                                              std::uint32_t orbit_size, std::uint32_t proof_algorithm,
                                                              const Sha256Digest& proof_digest);

    friend bool operator==(const ReflectionCertificate&, const ReflectionCertificate&) = default;
};

enum class ThreeLineTraversalKind : std::uint8_t { Direct = 0, Partner = 1 };

[[nodiscard]] std::string_view three_line_traversal_kind_name(ThreeLineTraversalKind kind) noexcept;
// "three-line traversal kind must be direct (0) or partner (1), found {}".
[[nodiscard]] Result<ThreeLineTraversalKind> decode_three_line_traversal_kind(std::uint32_t code);

struct ThreeLineTraversalFields {
    std::uint32_t sector = 0;
    ThreeLineTraversalKind kind = ThreeLineTraversalKind::Direct;
    std::uint32_t sink_block = 0;
    std::vector<std::uint32_t> reference_block_order;
    std::vector<std::uint32_t> witness_block_order;
    std::vector<std::uint32_t> block_permutation;
    std::vector<std::uint32_t> reference_source_order;
    std::vector<std::uint32_t> witness_source_order;
    std::vector<std::uint32_t> source_position_permutation;
    std::uint32_t closure_anchor_source_slot = 0;
    std::uint32_t pairing_rule = 0;

    friend bool operator==(const ThreeLineTraversalFields&, const ThreeLineTraversalFields&) = default;
};

// Tag "pyvorantel-recurrence-three-line-traversal-v1"; the certificate ID is
// not hashed.
[[nodiscard]] Result<Sha256Digest> three_line_traversal_digest(const ThreeLineTraversalFields& fields);

struct ThreeLineTraversalCertificate {
    std::uint32_t id = 0;
    ThreeLineTraversalFields fields;
    Sha256Digest proof_digest{};

    // Checks the block and source traversals and the claimed proof digest.
    [[nodiscard]] static Result<ThreeLineTraversalCertificate> create(std::uint32_t id, ThreeLineTraversalFields fields,
                                                                      const Sha256Digest& proof_digest);
    // The same, from a whole (decoded) certificate.
    [[nodiscard]] static Result<ThreeLineTraversalCertificate> create(ThreeLineTraversalCertificate certificate) {
        return create(certificate.id, std::move(certificate.fields), certificate.proof_digest);
    }

    friend bool operator==(const ThreeLineTraversalCertificate&, const ThreeLineTraversalCertificate&) = default;
};

// --------------------------------------------------------------------------
// Proof rows

struct ClosureProofContributionFields {
    std::uint32_t id = 0;
    std::uint32_t target_sector = 0;
    std::optional<std::uint32_t> target_destination;
    std::optional<std::uint32_t> target_helicity;
    std::uint32_t template_id = 0;
    Sha256Digest template_semantic_digest{};
    std::optional<std::uint32_t> quantum_flow;
    std::vector<std::uint32_t> builder_parent_ids;
    std::vector<std::optional<std::uint32_t>> runtime_parent_ids;
    std::vector<Sha256Digest> parent_semantic_digests;
    std::vector<Sha256Digest> parent_color_digests;
    std::vector<std::uint32_t> construction_parent_permutation;
    std::vector<std::uint32_t> reconstruction_parent_permutation;
    std::vector<std::uint32_t> evaluator_parent_permutation;
    std::uint32_t color_witness_term = 0;
    Sha256Digest color_witness_proof_digest{};
    std::optional<std::uint32_t> three_line_certificate;
    std::vector<std::uint32_t> pairing_certificates;
    std::optional<std::uint32_t> reflection_certificate;
    ExactComplexRational factor = ExactComplexRational::one();
    std::uint32_t multiplicity = 1;

    friend bool operator==(const ClosureProofContributionFields&, const ClosureProofContributionFields&) = default;
};

// One way the builder paired parent currents into an amplitude closure.
//
// A big recursion holds millions of these rows, so a row keeps its fields
// compactly: the two parents every builder closure has, their three
// permutations as bits and up to two pairing certificates inline, with no
// heap storage.  A row of any other shape (a decoded plan may hold one) keeps
// its fields whole.  `fields()` makes the fields again.
class ClosureProofContribution {
public:
    // Checks the parent lists, the three permutations, a nonzero factor and
    // a positive multiplicity; sorts the pairing certificates and drops
    // their repetitions.
    [[nodiscard]] static Result<ClosureProofContribution> create(ClosureProofContributionFields fields);
    // The row exactly as given, without the checks of `create`: for tests
    // that model a builder which skipped them.
    [[nodiscard]] static ClosureProofContribution unchecked(ClosureProofContributionFields fields);

    [[nodiscard]] ClosureProofContributionFields fields() const;

    [[nodiscard]] std::uint32_t id() const noexcept { return wide_ ? wide_->id : id_; }
    [[nodiscard]] std::uint32_t target_sector() const noexcept { return wide_ ? wide_->target_sector : sector_; }
    [[nodiscard]] std::optional<std::uint32_t> target_destination() const noexcept {
        return wide_ ? wide_->target_destination : optional(kDestination, destination_);
    }
    [[nodiscard]] std::optional<std::uint32_t> target_helicity() const noexcept {
        return wide_ ? wide_->target_helicity : optional(kHelicity, helicity_);
    }
    [[nodiscard]] std::uint32_t template_id() const noexcept { return wide_ ? wide_->template_id : template_; }
    [[nodiscard]] std::optional<std::uint32_t> quantum_flow() const noexcept {
        return wide_ ? wide_->quantum_flow : optional(kQuantumFlow, flow_);
    }
    [[nodiscard]] std::optional<std::uint32_t> three_line_certificate() const noexcept {
        return wide_ ? wide_->three_line_certificate : optional(kThreeLine, three_line_);
    }
    [[nodiscard]] std::optional<std::uint32_t> reflection_certificate() const noexcept {
        return wide_ ? wide_->reflection_certificate : optional(kReflection, reflection_);
    }
    [[nodiscard]] const ExactComplexRational& factor() const noexcept { return wide_ ? wide_->factor : factor_; }
    [[nodiscard]] std::uint32_t multiplicity() const noexcept { return wide_ ? wide_->multiplicity : multiplicity_; }
    [[nodiscard]] std::size_t parent_count() const noexcept { return wide_ ? wide_->builder_parent_ids.size() : 2; }
    // Builder parent i, for i below the parent count.
    [[nodiscard]] std::uint32_t builder_parent(std::size_t i) const noexcept {
        return wide_ ? wide_->builder_parent_ids[i] : builder_[i];
    }
    [[nodiscard]] std::size_t runtime_parent_count() const noexcept {
        return wide_ ? wide_->runtime_parent_ids.size() : 2;
    }
    // Runtime parent i (none when dead), for i below the runtime parent
    // count.
    [[nodiscard]] std::optional<std::uint32_t> runtime_parent(std::size_t i) const noexcept;
    // Entry i of the evaluator-parent permutation, for i below the parent
    // count.
    [[nodiscard]] std::uint32_t evaluator_permutation(std::size_t i) const noexcept {
        return wide_ ? wide_->evaluator_parent_permutation[i] : permutation_entry(kEvaluatorShift, i);
    }
    // r[i] = runtime_parent_ids[evaluator_parent_permutation[i]], or none when
    // one of them is absent.
    [[nodiscard]] std::optional<std::vector<std::uint32_t>> runtime_parents_in_evaluator_order() const;

    // The stored record (`write_record` of the fields) and the digested one
    // (`absorb_record` of the fields), written from the compact row.
    template <class W>
    Status write(W& w) const;
    template <class W>
    Status absorb(W& w) const;

    friend bool operator==(const ClosureProofContribution& a, const ClosureProofContribution& b) {
        return a.fields() == b.fields();
    }

private:
    enum Present : std::uint8_t {
        kDestination = 1,
        kHelicity = 2,
        kQuantumFlow = 4,
        kThreeLine = 8,
        kReflection = 16,
        kRuntime0 = 32,
        kRuntime1 = 64,
    };
    // Bit k of `permutations_` + shift: entry 0 of that permutation is 1.
    static constexpr unsigned kConstructionShift = 0, kReconstructionShift = 1, kEvaluatorShift = 2;

    ClosureProofContribution() = default;
    [[nodiscard]] std::optional<std::uint32_t> optional(std::uint8_t bit, std::uint32_t value) const noexcept {
        return (present_ & bit) != 0 ? std::optional<std::uint32_t>(value) : std::nullopt;
    }
    [[nodiscard]] std::uint32_t permutation_entry(unsigned shift, std::size_t i) const noexcept {
        const std::uint32_t first = (permutations_ >> shift) & 1u;
        return i == 0 ? first : 1u - first;
    }
    [[nodiscard]] static bool fits_compact(const ClosureProofContributionFields& f) noexcept;
    [[nodiscard]] static ClosureProofContribution make(ClosureProofContributionFields f);
    // The fields in stored order up to the parent lists, the lists in the
    // given order (`digest` true: the permutations first), then the rest.
    template <class W>
    Status put_fields(W& w, bool digest) const;
    friend Result<Sha256Digest> closure_candidate_digest(const Sha256Digest&, const ClosureProofContribution&,
                                                         const std::optional<Sha256Digest>&,
                                                         const std::optional<Sha256Digest>&);

    ExactComplexRational factor_ = ExactComplexRational::one();
    std::shared_ptr<const ClosureProofContributionFields> wide_;
    Sha256Digest template_digest_{};
    Sha256Digest witness_digest_{};
    std::array<Sha256Digest, 2> semantic_{};
    std::array<Sha256Digest, 2> color_{};
    std::uint32_t id_ = 0, sector_ = 0, destination_ = 0, helicity_ = 0, template_ = 0, flow_ = 0;
    std::uint32_t witness_term_ = 0, three_line_ = 0, reflection_ = 0, multiplicity_ = 1;
    std::array<std::uint32_t, 2> builder_{}, runtime_{}, pairing_{};
    std::uint8_t present_ = 0, permutations_ = 0, pairing_count_ = 0;
};

struct ClosureProofGroupFields {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> runtime_term;
    std::optional<std::uint32_t> direct_row;
    std::uint64_t contribution_start = 0;
    std::uint64_t contribution_count = 0;
    ExactComplexRational summed_factor = ExactComplexRational::one();
    Sha256Digest component_factor_digest{};
    Sha256Digest candidate_selector_digest{};
    Sha256Digest selector_domain_digest{};

    friend bool operator==(const ClosureProofGroupFields&, const ClosureProofGroupFields&) = default;
};

// A packed range of contributions forming one runtime closure term (or an
// exact zero).
class ClosureProofGroup {
public:
    [[nodiscard]] static Result<ClosureProofGroup> create(const ClosureProofGroupFields& fields);
    [[nodiscard]] const ClosureProofGroupFields& fields() const noexcept { return fields_; }

    friend bool operator==(const ClosureProofGroup&, const ClosureProofGroup&) = default;

private:
    explicit ClosureProofGroup(const ClosureProofGroupFields& fields) : fields_(fields) {}
    ClosureProofGroupFields fields_;
};

// The four proof tables, borrowed.
struct ClosureProofRowsView {
    std::span<const ClosureProofContribution> contributions;
    std::span<const ClosureProofGroup> groups;
    std::span<const ReflectionCertificate> reflection_certificates;
    std::span<const ThreeLineTraversalCertificate> three_line_certificates;
};

struct ClosureCandidateDomainCertificate {
    Sha256Digest digest{};
    std::uint64_t candidate_count = 0;
    friend bool operator==(const ClosureCandidateDomainCertificate&,
                           const ClosureCandidateDomainCertificate&) = default;
};

// --------------------------------------------------------------------------
// Digests

[[nodiscard]] Result<Sha256Digest> closure_selector_domain_digest(std::span<const std::uint64_t> words);
[[nodiscard]] Result<Sha256Digest> closure_component_factors_digest(std::span<const ExactComplexRational> factors);
[[nodiscard]] Result<Sha256Digest> closure_parent_current_digest(std::uint32_t current_id, std::uint32_t state_template,
                                                                 std::uint32_t color_state_id);
[[nodiscard]] Result<Sha256Digest> closure_candidate_digest(const Sha256Digest& candidate_selector_digest,
                                                            const ClosureProofContributionFields& contribution,
                                                            const std::optional<Sha256Digest>& three_line_proof_digest,
                                                            const std::optional<Sha256Digest>& reflection_proof_digest);
// The same, for a proof row.
[[nodiscard]] Result<Sha256Digest> closure_candidate_digest(const Sha256Digest& candidate_selector_digest,
                                                            const ClosureProofContribution& contribution,
                                                            const std::optional<Sha256Digest>& three_line_proof_digest,
                                                            const std::optional<Sha256Digest>& reflection_proof_digest);
// Sorts the candidates bytewise (duplicates kept) and digests them.
[[nodiscard]] Result<ClosureCandidateDomainCertificate> closure_candidate_domain_digest(
    std::vector<Sha256Digest> candidates);

// --------------------------------------------------------------------------
// Checks

// Row counts, dense IDs, certificate references, packed group ranges, group
// sums and construction identities, runtime bindings.
[[nodiscard]] Status check_closure_proof_rows(const ClosureProofRowsView& rows);
// The candidate-domain certificate recomputed from the rows.
[[nodiscard]] Result<ClosureCandidateDomainCertificate> check_closure_candidate_domain(
    const ClosureProofRowsView& rows);
// The closure proof semantic completeness digest
// (tag "pyvorantel-recurrence-closure-proof-v2").
[[nodiscard]] Result<Sha256Digest> closure_proof_digest(const ClosureProofRowsView& rows);
// The same digest for rows whose candidate domain the caller has just
// recomputed (`check_closure_candidate_domain` of these rows): a candidate
// digest per contribution is most of the work, and callers that check the
// domain need it anyway.
[[nodiscard]] Result<Sha256Digest> closure_proof_digest(const ClosureProofRowsView& rows,
                                                        const ClosureCandidateDomainCertificate& domain);

// The closure proof of a whole recursion program or plan.
struct ClosureProof {
    std::vector<ClosureProofContribution> contributions;
    std::vector<ClosureProofGroup> groups;
    std::vector<ReflectionCertificate> reflection_certificates;
    std::vector<ThreeLineTraversalCertificate> three_line_certificates;
    ClosureCandidateDomainCertificate candidate_domain;
    Sha256Digest semantic_digest{};

    [[nodiscard]] ClosureProofRowsView rows() const noexcept {
        return {contributions, groups, reflection_certificates, three_line_certificates};
    }

    // Checks the rows, requires the recomputed candidate domain to equal the
    // claimed one and computes the semantic digest.
    [[nodiscard]] static Result<ClosureProof> create(std::vector<ClosureProofContribution> contributions,
                                                     std::vector<ClosureProofGroup> groups,
                                                     std::vector<ReflectionCertificate> reflection_certificates,
                                                     std::vector<ThreeLineTraversalCertificate> three_line_certificates,
                                                     const ClosureCandidateDomainCertificate& claimed);
    // `create`, then the digest must equal the stored one.
    [[nodiscard]] static Result<ClosureProof> restore(
        std::vector<ClosureProofContribution> contributions, std::vector<ClosureProofGroup> groups,
        std::vector<ReflectionCertificate> reflection_certificates,
        std::vector<ThreeLineTraversalCertificate> three_line_certificates,
        const ClosureCandidateDomainCertificate& claimed, const Sha256Digest& stored_semantic_digest);
};

// What the program check reads of a recursion program.
struct ClosureProofProgramDestination {
    std::uint32_t id = 0;
    std::uint32_t physical_sector = 0;
    std::optional<std::uint32_t> resolved_helicity;
};
// Lent from the program's own closure term: a copy of every term (its
// factor and an allocation for its parents) was a transient of a big
// program's validation as large as the terms themselves.
struct ClosureProofProgramTerm {
    const ExactComplexRational* factor = nullptr;  // none matches no group
    std::span<const std::uint32_t> parents;        // program current IDs in evaluator order
    std::uint32_t destination = 0;
    std::uint32_t template_id = 0;
    std::optional<std::uint32_t> quantum_flow;
};
struct ClosureProofProgramView {
    std::uint64_t current_count = 0;
    std::span<const ClosureProofProgramDestination> destinations;
    std::span<const ClosureProofProgramTerm> terms;
    ClosureProofRowsView rows;
    Sha256Digest stored_semantic_digest{};
};

// The proof belongs to its program: its rows and digest, then its binding
// (`check_program_closure_binding`).
[[nodiscard]] Status check_program_closure_proof(const ClosureProofProgramView& program);
// The binding alone, for proofs that `ClosureProof::create` has just checked
// and digested from these very rows: destinations, parents and one owning
// group per runtime closure term.
[[nodiscard]] Status check_program_closure_binding(const ClosureProofProgramView& program);

}  // namespace corvesta
