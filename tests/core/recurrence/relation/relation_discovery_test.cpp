// Exact relation discovery.  The digest and probe-point goldens were computed
// with Python's hashlib and struct from the byte layouts alone.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/recurrence/relation/relation_discovery.hpp"

namespace corvesta::recurrence {
namespace {

constexpr std::uint64_t P = kRelationFieldPrime;

// Builds n/d + (in/id)i, so q(0, 1, 5) is 5i and q(-1, 1, 2, 3) is -1 + 2i/3. The normalization
// results are unwrapped unchecked, so the denominators given must be nonzero.
ExactComplexRational q(Int128 n, Int128 d = 1, Int128 in = 0, Int128 id = 1) {
    return {ExactRational::new_normalized(n, d).value(), ExactRational::new_normalized(in, id).value()};
}

RelationTermKey key(std::uint32_t e, std::vector<std::uint32_t> cls, std::vector<std::uint32_t> mom) {
    return {e, std::move(cls), std::move(mom)};
}

// The digests are fixed as literals, so a change to the field order, widths or encoding of the
// hashed bytes shows up here.
TEST(RelationDigests, ByteLayoutsMatchIndependentGoldens) {
    RelationTermVector v;
    // The key starting with 7 goes in before the one starting with 3, so the golden also pins the
    // order in which the terms are hashed.
    v.emplace(key(7, {2}, {9}), q(1));
    v.emplace(key(3, {0, 1}, {5, 6}), q(-3, 4));
    const std::string vd = exact_row_vector_digest(v);
    EXPECT_EQ(vd, "372744d606bd05d006e954b357672b4e7bd72907d0b2b8d34f2f081b41df70af");
    EXPECT_EQ(exact_row_vector_digest({}), "ff5ff513d3b1580c02547950e1f08bf07027372c1181324f80236c83832f9315");
    std::string ab;
    // Thirty-two repeats make 64 hex characters, the length of a SHA-256 digest in text form.
    for (int i = 0; i < 32; ++i) ab += "ab";
    EXPECT_EQ(exact_row_vector_replay_digest(4, 2, q(-1, 1, 2, 3), vd, ab),
              "d3e7e283137bd7b54c39786e445d6505ceb2f47d23c5df0158359c42ef29101a");
    // Swapping the two IDs alone must change the digest; otherwise a proof could not tell the
    // current from its representative.
    EXPECT_NE(exact_row_vector_replay_digest(2, 4, q(-1, 1, 2, 3), vd, ab),
              exact_row_vector_replay_digest(4, 2, q(-1, 1, 2, 3), vd, ab));
}

TEST(RelationProjection, FieldArithmeticAndProbePoints) {
    // The results agree with four bits per decimal digit spread over a 61-bit field and rounded
    // up: 384/61 gives 7 and 320/61 gives 6. With no digits and no probes the count is still 2.
    // For 2^30 digits the bit count is 2^32, which would wrap to 0 in 32 bits, so the product
    // needs a wider type.
    EXPECT_EQ(effective_projection_count(96, 4), 7u);
    EXPECT_EQ(effective_projection_count(80, 2), 6u);
    EXPECT_EQ(effective_projection_count(0, 0), 2u);
    EXPECT_EQ(effective_projection_count(1u << 30, 5), 70409300u);
    EXPECT_EQ(project_exact_rational(q(-1).real).value(), P - 1);
    // One half is the residue whose double is 1: 2 x (P + 1)/2 = P + 1, which is 1 modulo P.
    EXPECT_EQ(project_exact_rational(q(1, 2).real).value(), (P + 1) / 2);
    // A denominator of 3P is 0 modulo P and has no inverse, so the projection reports an error
    // although the rational itself is valid.
    const auto bad = project_exact_rational(ExactRational::new_normalized(1, static_cast<Int128>(P) * 3).value());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "recurrence relation discovery: an exact denominator is zero in the numerical projection field");
    // The probe point must be reproducible from its arguments alone, since a golden could not hold
    // otherwise.
    const FieldComplex probe = relation_probe_point(1348032079, 3, key(3, {0, 1}, {5, 6}));
    EXPECT_EQ(probe.re, 308687115138035018u);
    EXPECT_EQ(probe.im, 487814990247580930u);

    RelationTermVector two{{key(1, {0}, {0}), q(2)}};
    RelationTermVector minus_six{{key(1, {0}, {0}), q(-6)}};
    // 2 and -6 at the same key differ only by a factor. Normalising scales the first component to
    // 1, which removes that factor and lets proportional vectors be compared for equality.
    auto a = normalise_projection(project_term_vector(two, 9, 7).value());
    auto b = normalise_projection(project_term_vector(minus_six, 9, 7).value());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)[0], (FieldComplex{1, 0}));
    // An empty vector has no nonzero component to scale by, so it has no normal form.
    EXPECT_FALSE(normalise_projection(project_term_vector({}, 9, 7).value()).has_value());
}

// The result has two layers: the outer one fails when the exact arithmetic cannot be done, and the
// inner optional is empty when the vectors are not proportional.
TEST(RelationRatio, ProportionalityCases) {
    const RelationTermVector v{{key(1, {0}, {0}), q(3, 2)}, {key(2, {0, 1}, {0, 1}), q(0, 1, 5)}};
    RelationTermVector neg;
    for (const auto& [k, c] : v) neg.emplace(k, ExactComplexRational::checked_neg(c).value());
    EXPECT_EQ(exact_term_vector_ratio(v, v).value(), q(1));
    // The ratio is the first argument over the second, and one factor must hold at every key.
    EXPECT_EQ(exact_term_vector_ratio(neg, v).value(), q(-1));
    RelationTermVector mixed{{key(1, {0}, {0}), q(3)}, {key(2, {0, 1}, {0, 1}), q(0, 1, 15)}};
    EXPECT_FALSE(exact_term_vector_ratio(mixed, v).value().has_value());  // 2 at the first key, 3 later
    // Two empty vectors are equal, but no factor is determined, so the answer is no ratio and not
    // 1.
    EXPECT_FALSE(exact_term_vector_ratio({}, {}).value().has_value());
    // Same coefficients as v, but the first key differs in its last list; the keys must match
    // before coefficients can be compared.
    RelationTermVector moved{{key(1, {0}, {1}), q(3, 2)}, {key(2, {0, 1}, {0, 1}), q(0, 1, 5)}};
    EXPECT_FALSE(exact_term_vector_ratio(moved, v).value().has_value());
    const Int128 big = kInt128Max / 2;
    // The first key gives the ratio 1 / (1/4) = 4, and testing it at the second key needs 4 x big,
    // about twice the Int128 maximum. That is an arithmetic error, not a finding that the vectors
    // are unrelated.
    RelationTermVector huge_a{{key(1, {0}, {0}), q(1)}, {key(2, {0}, {0}), q(big)}};
    RelationTermVector huge_b{{key(1, {0}, {0}), q(1, 4)}, {key(2, {0}, {0}), q(big)}};
    EXPECT_FALSE(exact_term_vector_ratio(huge_a, huge_b).has_value());  // big * 4 overflows
}

RelationCurrent source(std::uint32_t id) {
    RelationCurrent c;
    c.current_id = id;
    c.is_source = true;
    return c;
}
// Stage 1 suits currents built straight from sources; a test that builds on formed currents raises
// the stage itself.
RelationCurrent formed(std::uint32_t id, std::vector<RelationTerm> terms) {
    RelationCurrent c;
    c.current_id = id;
    c.stage = 1;
    c.terms = std::move(terms);
    return c;
}
RelationTerm term(std::vector<std::uint32_t> parents, ExactComplexRational f, std::uint32_t executor = 4) {
    // Sized from parents before parents is moved from on the next line. One momentum form per
    // parent keeps the arity valid, and equal zeros, like the shared default executor, let terms
    // with the same parents match.
    std::vector<std::uint32_t> momenta(parents.size(), 0);
    return {std::move(parents), std::move(momenta), f, executor};
}

RelationDiscoveryPolicy mode(RelationDiscoveryMode m) {
    RelationDiscoveryPolicy p;
    p.mode = m;
    return p;
}

// Currents are listed by ID, sources first, so a certificate always points from a later current to
// an earlier representative here.
TEST(RelationDiscovery, CertifiesExactRelationsAndPropagatesClasses) {
    const auto policy = mode(RelationDiscoveryMode::Diagnostic);
    // 2 = 3/2 (0,1); 3 = -3/2 (0,1) -> 3 = -1 x 2.
    auto r =
        discover_current_relations(
            {source(0), source(1), formed(2, {term({0, 1}, q(3, 2))}), formed(3, {term({0, 1}, q(-3, 2))})}, policy)
            .value();
    ASSERT_EQ(r.certificates.size(), 1u);
    EXPECT_EQ(r.certificates[0].current_id, 3u);
    EXPECT_EQ(r.certificates[0].representative_id, 2u);
    // The factor multiplies the representative: -3/2 = -1 x 3/2.
    EXPECT_EQ(r.certificates[0].factor, q(-1));
    EXPECT_EQ(r.tested_hypothesis_count, 1u);
    EXPECT_EQ(r.rejected_hypothesis_count, 0u);
    EXPECT_EQ(r.effective_projection_count, 7u);
    // The proof digest can be recomputed from the certificate's own fields, so a certificate can
    // be checked without running the discovery again.
    EXPECT_EQ(r.certificates[0].proof_sha256,
              exact_row_vector_replay_digest(3, 2, q(-1), r.certificates[0].current_term_vector_sha256,
                                             r.certificates[0].representative_term_vector_sha256));

    // 3 = 2 x 2, so 5 formed from 3 is keyed on 2 with its coefficient doubled
    // and certified as 2 x 4, formed the same way from 2 directly.
    std::vector<RelationCurrent> chain = {source(0),
                                          source(1),
                                          formed(2, {term({0, 1}, q(1))}),
                                          formed(3, {term({0, 1}, q(2))}),
                                          formed(4, {term({2, 0}, q(1))}),
                                          formed(5, {term({3, 0}, q(1))})};
    // Currents 4 and 5 take a parent from stage 1, so they move on from the stage that formed()
    // sets.
    for (auto* c : {&chain[4], &chain[5]}) c->stage = 2;
    r = discover_current_relations(chain, policy).value();
    // One certificate for 3 = 2 x 2 and one for 5, which rests on it: without the first, 5 would
    // be keyed on 3 and would not match 4.
    ASSERT_EQ(r.certificates.size(), 2u);
    EXPECT_EQ(r.certificates[1].current_id, 5u);
    EXPECT_EQ(r.certificates[1].representative_id, 4u);
    EXPECT_EQ(r.certificates[1].factor, q(2));

    // Exactly cancelling terms leave an empty vector, never tested; a
    // different selector domain is never compared.
    r = discover_current_relations({source(0), source(1), formed(2, {term({0, 1}, q(1)), term({0, 1}, q(-1))}),
                                    formed(3, {term({0, 1}, q(1))}),
                                    [] {
                                        auto c = formed(4, {term({0, 1}, q(3))});
                                        // By coefficients alone current 4 is 3 x current 3, so
                                        // only the differing domain keeps the pair from being
                                        // tested.
                                        c.selector_domain_id = 1;
                                        return c;
                                    }()},
                                   policy)
            .value();
    EXPECT_TRUE(r.certificates.empty());
    EXPECT_EQ(r.tested_hypothesis_count, 0u);
}

TEST(RelationDiscovery, UnprojectableCoefficientLeavesTheCurrentUnscreened) {
    // Current 2's coefficient has a denominator divisible by 2^61 - 1: it
    // cannot be screened, but the lowering goes on and relates 4 to 3.
    const Int128 p = static_cast<Int128>(P);
    // Current 2 is exactly proportional to 3 and 4 as well, but without a projection it is never
    // offered as a representative, so 3 takes that place and 4 = -2 x 3.
    auto r = discover_current_relations({source(0), source(1), formed(2, {term({0, 1}, q(1, 2 * p))}),
                                         formed(3, {term({0, 1}, q(5))}), formed(4, {term({0, 1}, q(-10))})},
                                        mode(RelationDiscoveryMode::CertifiedReuse));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->unscreened_current_count, 1u);
    ASSERT_EQ(r->certificates.size(), 1u);
    EXPECT_EQ(r->certificates[0].current_id, 4u);
    EXPECT_EQ(r->certificates[0].representative_id, 3u);
    EXPECT_EQ(r->certificates[0].factor, q(-2));
}

TEST(RelationDiscovery, OffModeRootAndInputRefusals) {
    const std::string root = "95fb882a424de00e54b4401eaafdd8c75ef97de65ec4d7795cbb34a0d5a14cc1";
    // Off mode returns before the input is checked: a lone current with ID 5 at position 0 is
    // accepted here, while a misplaced ID is refused in Diagnostic mode below. No projections are
    // planned either.
    auto off = discover_current_relations({formed(5, {})}, RelationDiscoveryPolicy::default_policy()).value();
    EXPECT_EQ(off.rejection_root, root);
    EXPECT_EQ(off.effective_projection_count, 0u);
    auto empty = discover_current_relations({}, mode(RelationDiscoveryMode::Diagnostic)).value();
    // With nothing rejected the root is the same constant in both modes, while the projection
    // count still follows the policy even for an empty list.
    EXPECT_EQ(empty.rejection_root, root);
    EXPECT_EQ(empty.effective_projection_count, 7u);
    const std::string prefix = "recurrence relation discovery: ";
    // A current's ID must equal its position in the list.
    EXPECT_EQ(
        discover_current_relations({source(0), formed(5, {})}, mode(RelationDiscoveryMode::Diagnostic)).error().message,
        prefix + "current 1 has non-canonical ID 5");
    // Parent 2 exists but comes after current 1; a term may refer only to currents before its own.
    EXPECT_EQ(discover_current_relations({source(0), formed(1, {term({0, 2}, q(1))}), source(2)},
                                         mode(RelationDiscoveryMode::Diagnostic))
                  .error()
                  .message,
              prefix + "current 1 relation term references non-topological parent 2");
    auto bad_arity = term({0}, q(1));
    // Two momentum forms for a single parent.
    bad_arity.parent_momentum_form_ids = {0, 0};
    EXPECT_EQ(discover_current_relations({source(0), formed(1, {bad_arity})}, mode(RelationDiscoveryMode::Diagnostic))
                  .error()
                  .message,
              prefix + "current 1 has an invalid relation term arity");
}

TEST(RelationDiscoveryPolicyArguments, ChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        RelationDiscoveryArguments args;
        const char* message;  // nullptr: accepted
    };
    // Precision and both probe counts sit exactly on their minimum, so lowering one of them by 1
    // must be refused.
    const RelationDiscoveryArguments ok{"off", 80, 2, 2, 1e-12, 0.0, 0, "lc"};
    // Each row edits a fresh copy of the accepted arguments, so no change leaks from one row into
    // the next.
    auto with = [&](auto edit) {
        RelationDiscoveryArguments a = ok;
        edit(a);
        return a;
    };
    // Modes match exactly, with no case folding or trimming, and a quote inside the refused text
    // is escaped in the message. Limits are tested on both sides: 1024 digits pass and 1025 fail,
    // and the largest double below 1 passes as relative tolerance while 1 fails.
    const Case cases[] = {
        {ok, nullptr},
        {with([](auto& a) { a.mode = "Off"; }), R"(unsupported mode "Off")"},
        {with([](auto& a) { a.mode = " off"; }), R"(unsupported mode " off")"},
        {with([](auto& a) { a.mode = "certified_reuse"; }), R"(unsupported mode "certified_reuse")"},
        {with([](auto& a) { a.mode = "a\"b"; }), R"(unsupported mode "a\"b")"},
        {with([](auto& a) { a.precision_digits = 79; }), "precision must be at least 80 decimal digits"},
        {with([](auto& a) { a.precision_digits = kMaxRelationPrecisionDigits; }), nullptr},
        {with([](auto& a) { a.precision_digits = kMaxRelationPrecisionDigits + 1; }),
         "precision must be at most 1024 decimal digits"},
        {with([](auto& a) { a.precision_digits = 0xFFFFFFFFu; }), "precision must be at most 1024 decimal digits"},
        {with([](auto& a) { a.probe_count = 1; }), "at least two probes are required"},
        {with([](auto& a) { a.verification_probe_count = 1; }), "at least two verification probes are required"},
        {with([](auto& a) {
             // One positive tolerance is enough; the other may be zero.
             a.relative_tolerance = 0.0;
             a.absolute_tolerance = 1e-30;
         }),
         nullptr},
        {with([](auto& a) {
             // Negative zero compares equal to zero, so it does not count as a negative tolerance.
             a.relative_tolerance = -0.0;
             a.absolute_tolerance = 1e-30;
         }),
         nullptr},
        {with([](auto& a) {
             // Nor does negative zero count as positive, so this pair leaves no positive
             // tolerance.
             a.relative_tolerance = -0.0;
             a.absolute_tolerance = 0.0;
         }),
         "relative and absolute tolerances must be finite and nonnegative, and at least one must be positive"},
        {with([&](auto& a) {
             // A valid relative tolerance does not excuse the NaN. Since NaN < 0 is false, a plain
             // sign test would let it through.
             a.relative_tolerance = 1e-30;
             a.absolute_tolerance = nan;
         }),
         "relative and absolute tolerances must be finite and nonnegative, and at least one must be positive"},
        {with([](auto& a) {
             // However small, a negative value is refused, and a positive absolute tolerance does
             // not make up for it.
             a.relative_tolerance = -1e-300;
             a.absolute_tolerance = 1.0;
         }),
         "relative and absolute tolerances must be finite and nonnegative, and at least one must be positive"},
        // A relative window of width 1 or more holds every earlier current,
        // which makes the screening of a contract class quadratic.
        {with([](auto& a) { a.relative_tolerance = std::nextafter(1.0, 0.0); }), nullptr},
        {with([](auto& a) { a.relative_tolerance = 1.0; }), "relative tolerance must be below 1"},
        {with([](auto& a) { a.relative_tolerance = 1e300; }), "relative tolerance must be below 1"},
        {with([](auto& a) { a.color_accuracy = "LC"; }), R"(unsupported color accuracy "LC")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        auto policy = build_relation_discovery_policy(c.args);
        if (c.message == nullptr) {
            EXPECT_TRUE(policy.has_value());
            continue;
        }
        ASSERT_FALSE(policy.has_value());
        // The table holds only the text after the common prefix.
        EXPECT_EQ(policy.error().message, std::string("recurrence relation discovery: ") + c.message);
        EXPECT_EQ(policy.error().kind, CorvestaErrorKind::InvalidArgument);
    }
}

}  // namespace
}  // namespace corvesta::recurrence
