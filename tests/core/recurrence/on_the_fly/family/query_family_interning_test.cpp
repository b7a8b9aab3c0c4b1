/*
 * Checks the tables that give factors, factor blocks and momentum forms their ids, and the lookup
 * and ordering of executor keys. Ids are handed out in first-seen order and returned again for
 * equal input, so the sequence of calls inside a test decides the expected numbers. A lowered id
 * limit stands in for the end of the u32 range. Executor keys are resolved against a small
 * catalogue of three mappings and must carry that catalogue's digest.
 */
#include "core/recurrence/on_the_fly/family/query_family_interning.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

using recurrence::MomentumTerm;

// Builds the real number n / d with a zero imaginary part.
ExactComplexRational exact(Int128 n, Int128 d = 1) {
    return {*ExactRational::new_normalized(n, d), *ExactRational::new_normalized(0, 1)};
}

TEST(QueryFamilyInterning, FactorsAndBlocksKeepFirstSeenIds) {
    QueryFamilyTables t;
    EXPECT_EQ(*t.intern_exact_factor(exact(1, 3)), 0u);
    EXPECT_EQ(*t.intern_exact_factor(exact(2)), 1u);
    EXPECT_EQ(*t.intern_exact_factor(exact(1, 3)), 0u);
    EXPECT_EQ(t.exact_factors().size(), 2u);
    // A block of known factors still gets a run of its own ...
    const std::vector<ExactComplexRational> block{exact(2), exact(1, 3), exact(5)};
    // The block takes ids 2, 3 and 4 and returns the first. Its factors must lie next to each
    // other, and the existing ids 1 and 0 for 2 and 1/3 cannot provide that.
    EXPECT_EQ(*t.intern_exact_factor_block(block), 2u);
    EXPECT_EQ(t.exact_factors().size(), 5u);
    EXPECT_EQ(*t.intern_exact_factor_block(block), 2u);
    // ... while single factors keep their first position, and a factor first
    // seen inside a block is found there.
    EXPECT_EQ(*t.intern_exact_factor(exact(2)), 1u);
    EXPECT_EQ(*t.intern_exact_factor(exact(5)), 4u);
    // A block is matched as a whole. Although 5 already has id 4 inside the longer block, the
    // block of 5 alone gets a new run at 5.
    EXPECT_EQ(*t.intern_exact_factor_block(std::vector<ExactComplexRational>{exact(5)}), 5u);
    auto empty = t.intern_exact_factor_block({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(empty.error().message, "on-the-fly recurrence: query-family exact-factor block is empty");
}

TEST(QueryFamilyInterning, IdsStopAtTheLimit) {
    QueryFamilyTables t;
    // With a limit of 3, single factors can take ids 0, 1 and 2.
    t.id_limit = 3;
    ASSERT_TRUE(t.intern_exact_factor(exact(1)));
    // The block would start at 1 and end at 1 + 2 = 3. An end equal to the limit is already
    // refused, although single factors may still take ids 1 and 2 afterwards.
    auto block = t.intern_exact_factor_block(std::vector<ExactComplexRational>{exact(2), exact(3)});
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().message, "on-the-fly recurrence: query-family exact-factor block exceeds u32");
    // The refused block left nothing behind, not even its first factor.
    EXPECT_EQ(t.exact_factors().size(), 1u);
    ASSERT_TRUE(t.intern_exact_factor(exact(2)));
    ASSERT_TRUE(t.intern_exact_factor(exact(3)));
    auto factor = t.intern_exact_factor(exact(4));
    ASSERT_FALSE(factor);
    EXPECT_EQ(factor.error().message, "on-the-fly recurrence: query-family exact-factor ID exceeds u32");
    // The table is full, so the start id 3 itself is out of range, which is reported apart from a
    // block that starts in range and runs past it.
    auto start = t.intern_exact_factor_block(std::vector<ExactComplexRational>{exact(9)});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "on-the-fly recurrence: query-family exact-factor block start exceeds u32");
    // Momentum forms obey the same limit but count on their own: the empty form gets id 0 despite
    // three stored factors, and the second form is refused.
    t.id_limit = 1;
    ASSERT_TRUE(t.intern_momentum_form(std::vector<MomentumTerm>{}));
    auto form = t.intern_momentum_form(std::vector<MomentumTerm>{{0, 1}});
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().message, "on-the-fly recurrence: query-family momentum-form ID exceeds u32");
}

TEST(QueryFamilyInterning, MomentumFormsAreOrderedAndCopied) {
    // Forms compare term by term, so coefficient -1 sorts before +1 and a form sorts before a
    // longer one that begins with it.
    const MomentumFormTerms minus{{1, -1}}, plus{{1, 1}}, longer{{1, 1}, {0, 1}};
    EXPECT_LT(minus, plus);
    EXPECT_LT(plus, longer);
    QueryFamilyTables t;
    // Ids follow first use, not sort order: plus gets 0 although minus sorts before it. The empty
    // form is a value of its own and gets 2.
    EXPECT_EQ(*t.intern_momentum_form(plus), 0u);
    EXPECT_EQ(*t.intern_momentum_form(minus), 1u);
    EXPECT_EQ(*t.intern_momentum_form(plus), 0u);
    EXPECT_EQ(*t.intern_momentum_form(std::vector<MomentumTerm>{}), 2u);
    EXPECT_EQ(*momentum_form_at(t.momentum_forms(), 1, "source"), minus);
    // Ids 0 to 2 exist, so 3 is the first absent one. The caller's label opens the message and
    // tells which operand was at fault.
    auto absent = momentum_form_at(t.momentum_forms(), 3, "source");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "on-the-fly recurrence: source momentum form is absent");

    const std::map<std::uint32_t, std::uint32_t> bases{{4, 12}};
    EXPECT_EQ(*component_base_of(bases, 4, "closure parent 0"), 12u);
    auto base = component_base_of(bases, 5, "closure parent 1");
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message, "on-the-fly recurrence: closure parent 1 current component base is absent");

    std::uint32_t counter = UINT32_MAX - 1;
    // The counter goes from UINT32_MAX - 1 to UINT32_MAX; the next row is refused.
    ASSERT_TRUE(count_dynamic_contribution_row(counter));
    auto over = count_dynamic_contribution_row(counter);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "on-the-fly recurrence: dynamic contribution rows exceeds u32");
}

Sha256Digest digest(std::uint8_t v) {
    Sha256Digest d{};
    d.fill(v);
    return d;
}

TEST(QueryFamilyInterning, ExecutorKeysResolveAgainstTheirCatalog) {
    using recurrence::DirectTemplateMapping;
    using recurrence::DirectTemplateMappingKey;
    // The executor ids 0, 1 and 2 follow the order of the list, and only the first mapping swaps
    // its operands.
    const std::vector<DirectTemplateMapping> mappings{
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Contribution, 7), 0, {1, 0}},
        {DirectTemplateMappingKey::evaluator(DirectExecutorRole::Closure, 2), 1, {0, 1}},
        {DirectTemplateMappingKey::identity(), 2, {0, 1}},
    };
    auto catalog = recurrence::PreparedDirectTemplateCatalog::build(digest(1), mappings);
    ASSERT_TRUE(catalog) << catalog.error().message;

    QueryFamilyExecutorKey contribution;
    contribution.catalog_digest = digest(1);
    contribution.role = 1;
    contribution.evaluator_binding = 7;
    // The mapping's permutation comes back as it is.
    EXPECT_EQ(*resolve_family_executor(*catalog, contribution), (ResolvedFamilyExecutor{0, {1, 0}}));
    QueryFamilyExecutorKey closure = contribution;
    closure.role = 3;
    closure.evaluator_binding = 2;
    EXPECT_EQ(*resolve_family_executor(*catalog, closure), (ResolvedFamilyExecutor{1, {0, 1}}));
    EXPECT_EQ(*resolve_family_executor_id(*catalog, closure), 1u);
    // The copied evaluator binding 7 stays in the key but plays no part: the finalizer role leads
    // to the identity mapping, executor 2.
    QueryFamilyExecutorKey identity = contribution;
    identity.role = kIdentityFinalizerRole;
    EXPECT_EQ(*resolve_family_executor(*catalog, identity), (ResolvedFamilyExecutor{2, {0, 1}}));
    EXPECT_EQ(*resolve_family_executor_id(*catalog, identity), 2u);

    // Another catalogue's key is refused before any lookup, the identity
    // finalizer's too.
    for (QueryFamilyExecutorKey key : {contribution, identity}) {
        key.catalog_digest = digest(2);
        auto foreign = resolve_family_executor(*catalog, key);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(foreign.error().message,
                  "on-the-fly recurrence: query-family executor key belongs to a different prepared catalog");
        EXPECT_FALSE(resolve_family_executor_id(*catalog, key));
    }
    QueryFamilyExecutorKey unknown = closure;
    // The digest and role match, but no closure mapping has binding 8. The error comes from the
    // catalogue lookup, and rfind at position 0 tests only its prefix.
    unknown.evaluator_binding = 8;
    auto missing = resolve_family_executor(*catalog, unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("recurrence direct lowering: ", 0), 0u) << missing.error().message;
}

TEST(QueryFamilyInterning, ExecutorKeyOrder) {
    QueryFamilyExecutorKey a;
    a.catalog_digest = digest(1);
    a.role = 3;
    QueryFamilyExecutorKey b = a;
    b.catalog_digest = digest(2);
    b.role = 0;
    EXPECT_LT(a, b);  // the catalogue digest decides before the role
    QueryFamilyExecutorKey finalizer_low = a, finalizer_high = a;
    finalizer_low.role = finalizer_high.role = kIdentityFinalizerRole;
    finalizer_low.catalog_digest = digest(9);
    finalizer_high.binding_semantic_digest = digest(1);
    EXPECT_LT(b, finalizer_low);  // every binding before every finalizer
    EXPECT_LT(finalizer_low, finalizer_high);  // finalizers by their binding digest alone
    QueryFamilyExecutorKey same = finalizer_low;
    // Finalizer keys with different catalogue digests compare equal, so an ordered container would
    // merge them. Resolving one still checks that digest.
    same.catalog_digest = digest(4);
    EXPECT_EQ(same <=> finalizer_low, std::strong_ordering::equal);
}

}  // namespace
}  // namespace corvesta::on_the_fly
