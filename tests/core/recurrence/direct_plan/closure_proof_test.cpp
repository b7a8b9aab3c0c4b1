// Closure proof records, certificates and checks: constructor refusals in
// their order, normalisations, and the proof-level checks.  The digest byte
// layouts are checked against Python in tests/python.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/recurrence/closure_proof/closure_proof.hpp"
#include "core/recurrence/closure_proof/closure_proof_records.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta {
namespace {

using test::factor;
using test::fixture_contribution_fields;
using test::named_digest;

// Checks closure proofs from the single record up to the check against a program. Record
// constructors are tried first with one altered field or a few, which fixes both the messages and
// the order of the checks. The helper Rows then gathers contributions, groups and certificates,
// and its view feeds the row checks, the candidate-domain certificate and the proof digest. The
// last tests bind those rows to runtime terms and destinations. Each layer assumes that the
// records below it were accepted by their own constructors.
TEST(ClosureProofContribution, RefusalsInOrder) {
    using F = ClosureProofContributionFields;
    // Two cases carry two faults to pin the order. Construction {1, 1} is reported ahead of
    // evaluator {2, 0}, and a zero factor ahead of a zero multiplicity. With two parents a
    // permutation must hold slots 0 and 1 once each, so {0} is too short and slot 2 is out of
    // range.
    const std::vector<std::pair<std::function<void(F&)>, std::string>> cases = {
        {[](F& f) { f.builder_parent_ids.clear(); }, "closure proof contribution requires at least one parent"},
        {[](F& f) { f.parent_color_digests.pop_back(); },
         "closure proof builder/runtime parent IDs and semantic/color digests have inconsistent lengths"},
        {[](F& f) {
             f.construction_parent_permutation = {1, 1};
             f.evaluator_parent_permutation = {2, 0};
         },
         "closure construction-parent permutation repeats slot 1 at row 1"},
        {[](F& f) { f.reconstruction_parent_permutation = {0}; },
         "closure reconstruction-parent permutation has length 1, expected 2"},
        {[](F& f) { f.evaluator_parent_permutation = {2, 0}; },
         "closure evaluator-parent permutation row 0 references out-of-range slot 2"},
        {[](F& f) {
             f.factor = ExactComplexRational::zero();
             f.multiplicity = 0;
         },
         "closure proof contribution factor must not be zero"},
        {[](F& f) { f.multiplicity = 0; }, "closure proof contribution multiplicity must be positive"},
    };
    for (const auto& [mutate, message] : cases) {
        // Each case starts from the valid fixture again, so earlier edits cannot cause the
        // message.
        F f = fixture_contribution_fields();
        mutate(f);
        const auto made = ClosureProofContribution::create(f);
        ASSERT_FALSE(made) << message;
        EXPECT_EQ(made.error().message, message);
        EXPECT_EQ(made.error().kind, CorvestaErrorKind::InvalidArgument);
    }
}

// A row keeps two-parent fields compactly and any other shape whole; either
// way it must give back its fields and store and digest exactly the bytes
// the record layout of those fields gives.
TEST(ClosureProofContribution, CompactAndWideRowsKeepTheirRecordBytes) {
    using F = ClosureProofContributionFields;
    // Runs a write function against a writer that appends to a vector and returns the collected
    // bytes. A failed write fails the test but still returns what was collected.
    const auto bytes_of = [](auto&& put) {
        std::vector<std::uint8_t> out;
        // The unary plus turns the captureless lambda into a plain function pointer.
        auto w = append_writer(
            out, +[](std::string_view text) { return CorvestaError::invalid_argument(std::string(text)); });
        EXPECT_TRUE(put(w));
        return out;
    };
    const std::vector<std::pair<std::string, std::function<void(F&)>>> cases = {
        {"fixture", [](F&) {}},
        {"absent optionals and a dead parent",
         [](F& f) {
             f.target_destination = std::nullopt;
             f.target_helicity = std::nullopt;
             f.three_line_certificate = std::nullopt;
             f.reflection_certificate = std::nullopt;
             f.quantum_flow = 7;
             // An absent runtime parent keeps its place in the list, so the lengths still agree
             // with the two builder parents.
             f.runtime_parent_ids = {std::nullopt, 4};
         }},
        {"swapped permutations, one pairing",
         [](F& f) {
             f.construction_parent_permutation = {1, 0};
             f.reconstruction_parent_permutation = {0, 1};
             f.evaluator_parent_permutation = {1, 0};
             // The pairing lists of length 1, 0 and 3 test whether a row gives back its own count
             // and not a fixed one.
             f.pairing_certificates = {9};
         }},
        {"no pairing", [](F& f) { f.pairing_certificates.clear(); }},
        {"three pairings", [](F& f) { f.pairing_certificates = {4, 1, 8}; }},
        {"three parents",
         [](F& f) {
             // Every per-parent list must grow to three entries together, or the length check
             // would refuse the row before its storage is tested.
             f.builder_parent_ids = {5, 6, 8};
             f.runtime_parent_ids = {2, std::nullopt, 1};
             f.parent_semantic_digests.push_back(named_digest("parent semantic 2"));
             f.parent_color_digests.push_back(named_digest("parent color 2"));
             f.construction_parent_permutation = {2, 0, 1};
             f.reconstruction_parent_permutation = {0, 2, 1};
             f.evaluator_parent_permutation = {1, 2, 0};
         }},
        {"one parent",
         [](F& f) {
             // The lists shrink together for the same reason, and each permutation of one parent
             // can only be {0}.
             f.builder_parent_ids = {5};
             f.runtime_parent_ids = {2};
             f.parent_semantic_digests.pop_back();
             f.parent_color_digests.pop_back();
             f.construction_parent_permutation = {0};
             f.reconstruction_parent_permutation = {0};
             f.evaluator_parent_permutation = {0};
         }},
    };
    const Sha256Digest selector = named_digest("selector");
    // One certificate digest is present and the other absent, so the candidate digest is compared
    // with both kinds of input.
    const std::optional<Sha256Digest> three_line = named_digest("three-line"), none;
    for (const auto& [name, mutate] : cases) {
        F f = fixture_contribution_fields();
        mutate(f);
        F expected = f;
        // The constructor sorts pairing certificates, so the expected fields must be sorted too:
        // {4, 1, 8} becomes {1, 4, 8}. Removing repeats is not needed, since the cases here add
        // none.
        std::sort(expected.pairing_certificates.begin(), expected.pairing_certificates.end());
        const auto row = ClosureProofContribution::create(f);
        ASSERT_TRUE(row) << name;
        EXPECT_EQ(row->fields(), expected) << name;
        // The expected side writes the plain fields through write_record, which knows nothing of
        // the row's compact form, so a packing error shows as a byte difference.
        EXPECT_EQ(bytes_of([&](auto& w) { return row->write(w); }),
                  bytes_of([&](auto& w) { return write_record(w, expected); }))
            << name;
        // The absorbed bytes are compared separately from the written ones, because they come from
        // a different pair of functions.
        EXPECT_EQ(bytes_of([&](auto& w) { return row->absorb(w); }),
                  bytes_of([&](auto& w) { return absorb_record(w, expected); }))
            << name;
        // The digest can be taken from a row or from its fields, and both must agree, or the same
        // proof would get two identities.
        EXPECT_EQ(*closure_candidate_digest(selector, *row, three_line, none),
                  *closure_candidate_digest(selector, expected, three_line, none))
            << name;
        EXPECT_EQ(row->target_destination(), expected.target_destination) << name;
        EXPECT_EQ(row->quantum_flow(), expected.quantum_flow) << name;
        // The single-parent accessor must return an empty value for a dead parent, not a number,
        // for one, two or three parents.
        for (std::size_t i = 0; i < expected.runtime_parent_ids.size(); ++i)
            EXPECT_EQ(row->runtime_parent(i), expected.runtime_parent_ids[i]) << name;
    }
}

TEST(ClosureProofContribution, NormalisesPairingsAndOrdersRuntimeParents) {
    ClosureProofContributionFields f = fixture_contribution_fields();
    // The repeated 5 is dropped and the rest sorted, which gives {2, 5}.
    f.pairing_certificates = {5, 2, 5};
    f.factor = factor(0, 1, 3, 1);  // purely imaginary is not zero
    // Evaluator position 0 takes runtime parent 1, which is 9, and position 1 takes parent 0,
    // which is 7.
    f.evaluator_parent_permutation = {1, 0};
    f.runtime_parent_ids = {7, 9};
    const auto made = *ClosureProofContribution::create(f);
    EXPECT_EQ(made.fields().pairing_certificates, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(*made.runtime_parents_in_evaluator_order(), (std::vector<std::uint32_t>{9, 7}));
    // A contribution with an absent runtime parent is accepted, but it has no evaluator order at
    // all, not a shortened one.
    f.runtime_parent_ids = {7, std::nullopt};
    EXPECT_FALSE(ClosureProofContribution::create(f)->runtime_parents_in_evaluator_order());
}

TEST(ClosureProofGroup, ZeroAndNonzeroGroups) {
    ClosureProofGroupFields g;
    // A group whose factors cancel to zero needs no runtime closure, so it is valid with no
    // reference set.
    g.summed_factor = ExactComplexRational::zero();
    EXPECT_TRUE(ClosureProofGroup::create(g));
    g.direct_row = 0;
    EXPECT_EQ(ClosureProofGroup::create(g).error().message,
              "exact-zero closure proof group must not reference a runtime closure");
    // The reset removes the direct row, so the next refusal can only come from the missing runtime
    // term.
    g = {};
    g.summed_factor = factor(1, 3);
    EXPECT_EQ(ClosureProofGroup::create(g).error().message,
              "nonzero closure proof group requires a runtime closure term");
    // Index 0 is a real term; what counts is that the optional holds a value.
    g.runtime_term = 0;
    EXPECT_TRUE(ClosureProofGroup::create(g));
    // The start is the largest 64-bit value, so adding the count 1 would wrap round to 0 and look
    // like a tiny range.
    g.contribution_start = ~std::uint64_t{0};
    g.contribution_count = 1;
    EXPECT_EQ(ClosureProofGroup::create(g).error().message,
              "closure proof-group contribution range start 18446744073709551615 plus count 1 exceeds u64");
}

TEST(ReflectionCertificate, ChecksInOrder) {
    // The flag same chooses whether the two identities are equal, as they are for a configuration
    // that is its own reflection.
    const auto make = [](std::vector<std::uint32_t> perm, ExactComplexRational phase, bool fixed, std::uint32_t size,
                         bool same) {
        return ReflectionCertificate::create(0, named_digest("a"), same ? named_digest("a") : named_digest("b"),
                                             std::move(perm), phase, fixed, size, 0, named_digest("p"));
    };
    // A fixed point is consistent when the flag is set, the orbit has size 1 and the identities
    // are equal.
    EXPECT_TRUE(make({0}, factor(1, 1), true, 1, true));
    // Flag and size describe a pair, but the equal identities describe a fixed point.
    EXPECT_EQ(make({0}, factor(1, 1), false, 2, true).error().message,
              "reflection fixed-point flag, orbit size, and reciprocal identities disagree");
    // The contradiction from the previous call is still there, so this shows that the phase is
    // checked before the orbit.
    EXPECT_EQ(make({0}, ExactComplexRational::zero(), false, 2, true).error().message,
              "reflection phase must not be zero");
    // With all three faults present the permutation is reported, which makes it the first of these
    // checks.
    EXPECT_EQ(make({0, 0}, ExactComplexRational::zero(), false, 2, true).error().message,
              "reflection source permutation repeats slot 0 at row 1");
}

TEST(ThreeLineTraversalCertificate, ChecksInOrder) {
    // The fixture supplies both the fields and the digest that matches them; the cases change the
    // fields and keep the digest.
    const ThreeLineTraversalCertificate valid = test::fixture_three_line(0);
    using F = ThreeLineTraversalFields;
    const std::vector<std::pair<std::function<void(F&)>, std::string>> cases = {
        {[](F& f) { f.reference_block_order = {0, 1}; }, "three-line reference block order has length 2, expected 3"},
        {[](F& f) { f.sink_block = 3; }, "three-line sink block ordinal 3 is out of range"},
        {[](F& f) { f.sink_block = 1; }, "three-line reference and witness traversals must end at the sink block"},
        {[](F& f) { f.witness_block_order = {0, 1, 2}; },
         "three-line block permutation does not transport reference order to witness order"},
        {[](F& f) { f.kind = ThreeLineTraversalKind::Direct; },
         "three-line Direct traversal has an inconsistent witness block order"},
        {[](F& f) {
             // The three lists are emptied together so that they still agree in length and only
             // the missing order is at fault.
             f.reference_source_order.clear();
             f.witness_source_order.clear();
             f.source_position_permutation.clear();
         },
         "three-line traversal requires a nonempty source order"},
        {[](F& f) { f.witness_source_order.pop_back(); },
         "three-line reference and witness source orders have inconsistent lengths"},
        {[](F& f) {
             // Both orders hold the same repeat, so they still agree in length and the test for
             // unique slots is the one that speaks.
             f.reference_source_order = {4, 4, 2};
             f.witness_source_order = {4, 4, 2};
         },
         "three-line source orders must contain unique source slots"},
        {[](F& f) { f.witness_source_order = {2, 4, 7}; },
         "three-line source-position permutation does not transport reference order to witness order"},
        {[](F& f) { f.closure_anchor_source_slot = 4; },
         "three-line reference and witness source orders must end at the closure anchor"},
        {[](F& f) { f.pairing_rule = 6; }, "three-line traversal proof digest mismatch"},
    };
    for (const auto& [mutate, message] : cases) {
        F f = valid.fields;
        mutate(f);
        // The old digest no longer fits any edited fields, yet the structural faults give their
        // own messages, so the digest is compared last. The changed pairing rule breaks no
        // structural check and is caught by the digest alone.
        const auto made = ThreeLineTraversalCertificate::create(0, f, valid.proof_digest);
        ASSERT_FALSE(made) << message;
        EXPECT_EQ(made.error().message, message);
    }
    // The ID is not part of the proof digest.
    EXPECT_TRUE(ThreeLineTraversalCertificate::create(9, valid.fields, valid.proof_digest));
}

struct Rows {
    std::vector<ClosureProofContribution> contributions;
    std::vector<ClosureProofGroup> groups;
    // One certificate of each kind is present by default, because the fixture contribution refers
    // to certificate 0 of both kinds. A test that clears a list makes that reference dangle.
    std::vector<ReflectionCertificate> reflections{test::fixture_reflection()};
    std::vector<ThreeLineTraversalCertificate> three_lines{test::fixture_three_line(0)};
    [[nodiscard]] ClosureProofRowsView view() const { return {contributions, groups, reflections, three_lines}; }
};

ClosureProofContribution contribution(std::uint32_t id, ExactComplexRational f, std::uint32_t multiplicity,
                                      std::uint32_t destination = 0) {
    // Starts from the valid fixture and changes just the fields the sums and destinations depend
    // on. The dereference at the end assumes success, so callers must pass a nonzero factor and a
    // positive multiplicity.
    ClosureProofContributionFields c = fixture_contribution_fields();
    c.id = id;
    c.factor = f;
    c.multiplicity = multiplicity;
    c.target_destination = destination;
    return *ClosureProofContribution::create(c);
}

ClosureProofGroup group(std::uint32_t id, std::uint64_t start, std::uint64_t count, ExactComplexRational sum,
                        std::optional<std::uint32_t> term) {
    ClosureProofGroupFields g;
    g.id = id;
    g.runtime_term = term;
    g.contribution_start = start;
    g.contribution_count = count;
    g.summed_factor = sum;
    // The three digests share one value, as these tests do not look at them individually.
    g.component_factor_digest = g.candidate_selector_digest = g.selector_domain_digest = named_digest("selector");
    // A nonzero sum must come with a term, or the constructor refuses the group and this
    // dereference has no value to return.
    return *ClosureProofGroup::create(g);
}

TEST(ClosureProofRows, PackedGroupsAndExactSums) {
    Rows rows;
    // The third contribution lies outside the first group, so a second group has to pick it up at
    // offset 2.
    rows.contributions = {contribution(0, factor(1, 2), 2, 0), contribution(1, factor(1, 1), 1, 5),
                          contribution(2, factor(1, 1), 1)};
    // Multiplicities 2 and 1 with factors 1/2 and 1 sum to exactly 2; the
    // destinations differ, the construction identity does not.
    rows.groups = {group(0, 0, 2, factor(2, 1), 0), group(1, 2, 1, factor(1, 1), 1)};
    EXPECT_TRUE(check_closure_proof_rows(rows.view()));

    // Without the second group, contribution 2 belongs to none, and leftovers are refused.
    rows.groups = {group(0, 0, 2, factor(2, 1), 0)};
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof groups consume 2 of 3 contributions");
    // Groups must follow each other without gaps: the first ends at 0 + 2 = 2, so a start of 3
    // would skip contribution 2.
    rows.groups = {group(0, 0, 2, factor(2, 1), 0), group(1, 3, 0, factor(1, 1), 1)};
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof group 1 starts at 3, expected packed offset 2");
    // The contributions give 2 * 1/2 + 1 * 1 = 2, so a claimed sum of 3 is wrong.
    rows.groups = {group(0, 0, 2, factor(3, 1), 0), group(1, 2, 1, factor(1, 1), 1)};
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof group 0 exact factor does not equal its contribution sum");
    // One group now spans all three rows, so packing and coverage hold, and the changed template
    // alone separates contribution 2 from the other two.
    rows.groups = {group(0, 0, 3, factor(3, 1), 0)};
    rows.contributions[2] = [] {
        ClosureProofContributionFields c = fixture_contribution_fields();
        c.id = 2;
        c.template_id = 8;
        return *ClosureProofContribution::create(c);
    }();
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof group 0 mixes distinct construction identities");
}

TEST(ClosureProofRows, CertificateReferences) {
    Rows rows;
    ClosureProofContributionFields c = fixture_contribution_fields();
    // The three-line certificate was made for sector 0, so a contribution to sector 4 may not rely
    // on it.
    c.target_sector = 4;
    rows.contributions = {*ClosureProofContribution::create(c)};
    rows.groups = {group(0, 0, 1, factor(1, 1), 0)};
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof contribution 0 sector 4 does not match three-line traversal certificate 0 sector 0");
    // The sector mismatch is still present, but the absent reflection certificate is reported, so
    // that reference is resolved first.
    rows.reflections.clear();
    EXPECT_EQ(check_closure_proof_rows(rows.view()).error().message,
              "closure proof contribution 0 references absent reflection certificate 0");
    // Deriving the candidate domain looks up the certificates itself and refuses with its own
    // wording, even when the row check has not run.
    EXPECT_EQ(check_closure_candidate_domain(rows.view()).error().message,
              "closure candidate references absent reflection certificate 0");
}

// Proofs with no rows are valid and still have a digest. The test goes on to the order of
// candidates, to claimed certificates that do not fit, and to which fields reach which digest.
TEST(ClosureProof, EmptyProofAndCandidateOrder) {
    Rows empty;
    empty.reflections.clear();
    empty.three_lines.clear();
    EXPECT_TRUE(check_closure_proof_rows(empty.view()));
    const auto domain = *check_closure_candidate_domain(empty.view());
    EXPECT_EQ(domain.candidate_count, 0u);
    EXPECT_TRUE(closure_proof_digest(empty.view()));

    const Sha256Digest a = named_digest("a");
    const Sha256Digest b = named_digest("b");
    // The order of candidates does not matter, but repeats do count: {a, b, a} has three
    // candidates, not two.
    EXPECT_EQ(*closure_candidate_domain_digest({a, b, a}), *closure_candidate_domain_digest({b, a, a}));
    EXPECT_EQ(closure_candidate_domain_digest({a, b, a})->candidate_count, 3u);

    // A claimed certificate off by one is refused; restore also checks the
    // stored completeness digest.
    Rows rows;
    rows.contributions = {contribution(0, factor(1, 1), 1)};
    rows.groups = {group(0, 0, 1, factor(1, 1), 0)};
    const auto claimed = *check_closure_candidate_domain(rows.view());
    auto off = claimed;
    // The digest stays correct and only the count is wrong, so both parts of the certificate must
    // be compared.
    ++off.candidate_count;
    EXPECT_EQ(
        ClosureProof::create(rows.contributions, rows.groups, rows.reflections, rows.three_lines, off).error().message,
        "closure candidate-domain certificate does not match persisted proof rows");
    const auto proof =
        *ClosureProof::create(rows.contributions, rows.groups, rows.reflections, rows.three_lines, claimed);
    EXPECT_EQ(proof.semantic_digest, *closure_proof_digest(rows.view()));
    // The certificate is the right one here, which leaves the stored digest as the only mismatch.
    EXPECT_EQ(ClosureProof::restore(rows.contributions, rows.groups, rows.reflections, rows.three_lines, claimed,
                                    named_digest("other"))
                  .error()
                  .message,
              "closure proof semantic completeness digest mismatch");

    // Contribution and runtime-parent IDs enter the proof digest but not the
    // candidate digests.
    ClosureProofContributionFields changed = fixture_contribution_fields();
    changed.runtime_parent_ids = {3, 0};
    // Factor and multiplicity are set back to the values used in rows, so they cannot explain a
    // different digest.
    changed.factor = factor(1, 1);
    changed.multiplicity = 1;
    Rows other = rows;
    other.contributions = {*ClosureProofContribution::create(changed)};
    // The reordered runtime parents leave the candidate domain unchanged, while the proof digest
    // below must differ.
    EXPECT_EQ(*check_closure_candidate_domain(other.view()), claimed);
    EXPECT_NE(*closure_proof_digest(other.view()), proof.semantic_digest);
}

TEST(ClosureProof, ProgramCheck) {
    Rows rows;
    rows.contributions = {contribution(0, factor(1, 1), 1)};
    rows.groups = {group(0, 0, 1, factor(1, 1), 0)};
    const std::vector<ClosureProofProgramDestination> destinations = {{0, 0, 0}};
    // The check reads the terms' factors and parents where the program keeps them.
    const ExactComplexRational one = factor(1, 1);
    // This is the order in which the fixture's evaluator permutation puts its runtime parents. The
    // swapped list holds the same ids in the other order.
    const std::vector<std::uint32_t> evaluator_order = {2, 0}, swapped = {0, 2};
    // The term holds a pointer to the factor, so that object must outlive the checks.
    std::vector<ClosureProofProgramTerm> terms = {{&one, evaluator_order, 0, 3, std::nullopt}};
    // The program starts with three currents, enough for parent ids 0 and 2, and with the digest
    // that belongs to the rows.
    ClosureProofProgramView program{3, destinations, terms, rows.view(), *closure_proof_digest(rows.view())};
    EXPECT_TRUE(check_program_closure_proof(program));

    // A missing factor counts as a mismatch and must not be dereferenced.
    terms[0].factor = nullptr;
    EXPECT_EQ(check_program_closure_proof(program).error().message,
              "closure proof group 0 factor does not match runtime closure term 0");
    terms[0].factor = &one;
    // The same parents in another order are refused, so the comparison is by position and not by
    // set.
    terms[0].parents = swapped;
    EXPECT_EQ(check_program_closure_proof(program).error().message,
              "closure proof group 0 does not describe runtime closure term 0");
    terms[0].parents = evaluator_order;
    terms.push_back(terms[0]);
    // Appending may move the vector's storage, so the program's view of the terms must be set
    // again. The copied term has no group, and each runtime term needs one.
    program.terms = terms;
    EXPECT_EQ(check_program_closure_proof(program).error().message,
              "runtime closure term 1 has no closure proof group");
    // With two currents, parent id 2 is out of range. It is reported although term 1 still has no
    // group, so parents are checked first.
    program.current_count = 2;
    EXPECT_EQ(check_program_closure_proof(program).error().message,
              "closure proof contribution 0 references absent runtime parent current 2");
    // Two binding faults remain, yet the digest is reported, so the full check compares it before
    // it looks at the binding.
    program.stored_semantic_digest = named_digest("x");
    EXPECT_EQ(check_program_closure_proof(program).error().message,
              "recurrence closure proof semantic completeness digest mismatch");
    // The binding check alone takes the stored digest as given, and still
    // sees a binding fault.
    EXPECT_EQ(check_program_closure_binding(program).error().message,
              "closure proof contribution 0 references absent runtime parent current 2");
    // With the parent back in range, the next fault appears, the term without a group, while the
    // stored digest is still wrong.
    program.current_count = 3;
    EXPECT_EQ(check_program_closure_binding(program).error().message,
              "runtime closure term 1 has no closure proof group");
    terms.pop_back();
    // The view must be shortened together with the vector, or it would still include the removed
    // term. The binding then passes in spite of the wrong digest.
    program.terms = terms;
    EXPECT_TRUE(check_program_closure_binding(program));
}

// The digest over rows and a domain the caller derived is the digest over
// the rows; a different domain gives a different digest.
TEST(ClosureProof, DigestWithItsDerivedDomainIsTheRowsDigest) {
    Rows rows;
    rows.contributions = {contribution(0, factor(1, 1), 1), contribution(1, factor(2, 3), 1)};
    // The group's sum must be exact: 1 + 2/3 = 5/3.
    rows.groups = {group(0, 0, 2, factor(5, 3), 0)};
    const auto domain = *check_closure_candidate_domain(rows.view());
    // Each of the two contributions counts as one candidate.
    EXPECT_EQ(domain.candidate_count, 2u);
    EXPECT_EQ(*closure_proof_digest(rows.view(), domain), *closure_proof_digest(rows.view()));
    auto other = domain;
    // Flipping one bit of the domain digest must change the result, which shows that the given
    // domain enters the proof digest and is not derived again from the rows.
    other.digest[0] ^= 1;
    EXPECT_NE(*closure_proof_digest(rows.view(), other), *closure_proof_digest(rows.view()));
}

}  // namespace
}  // namespace corvesta
