// Selecting a process by default, id, alias, expression text and concrete
// expression, with the alias permutation and the tie-break by displacement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/artifact/process_selection.hpp"

namespace corvesta::artifact {
namespace {

// Exercises the choice of one process from a list, given an optional default id and an optional
// request. A request may be a process id, an alias id, the text of an expression, or an expression
// whose particles are reordered within their own side. The tests follow that path from splitting
// expressions into tokens, through pairing tokens, to the full selection with its permutation.
// Successful cases check the selected fields and failing cases check the exact message, including
// the order in which candidate ids are listed.
ArtifactProcess process(std::string id, std::string expression, std::vector<std::int32_t> pdgs) {
    ArtifactProcess p;
    p.id = std::move(id);
    p.expression = std::move(expression);
    p.color_accuracy = "lc";
    p.external_pdgs = std::move(pdgs);
    // Reads p.id because the parameter id has already been moved from.
    p.physics_path = "processes/" + p.id + "/physics.json";
    return p;
}

// Failures of the selection share this one error kind, so the cases need to store only the
// message.
CorvestaError selector(std::string message) { return {CorvestaErrorKind::Selector, std::move(message)}; }

std::vector<ArtifactProcess> ee_mumu_with_alias() {
    ArtifactProcess p = process("ee_mumu", "e+ e- > mu+ mu-", {-11, 11, -13, 13});
    // The last list maps each process leg to its position in the alias. Leg 0, with code -11, goes
    // to position 1, where the alias list holds -11; legs 2 and 3 stay in place.
    p.aliases.push_back({"ee_mumu_swapped", "e- e+ > mu+ mu-", {11, -11, -13, 13}, {1, 0, 2, 3}});
    return {p};
}

TEST(ProcessExpression, TokensAreRunsOfNonWhiteSpace) {
    EXPECT_EQ(normalize_process_expression("  e+   e-  >  mu+ mu- "), "e+ e- > mu+ mu-");
    // White space here goes beyond ASCII: the no-break space U+00A0 and the ideographic space
    // U+3000 separate tokens as tabs and newlines do.
    EXPECT_EQ(normalize_process_expression("e+\u00a0e-\u3000>\tmu+\nmu-"), "e+ e- > mu+ mu-");
    EXPECT_EQ(normalize_process_expression(" \t "), "");
    const auto parsed = parse_process_expression("g g > t t~ g");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->incoming, (std::vector<std::string>{"g", "g"}));
    EXPECT_EQ(parsed->outgoing, (std::vector<std::string>{"t", "t~", "g"}));
    EXPECT_EQ(parsed->canonical, "g g > t t~ g");
    // The arrow must be a token of its own, appear exactly once and have a particle on both sides.
    // "a>b" is a single token and ">>" is not an arrow, so both fail.
    for (const char* bad : {"e+ e- >> mu+", "> e+ e-", "e+ > > e-", "e+ e-", "a>b", "e+ >", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_process_expression(bad));
    }
}

TEST(ProcessExpression, IdenticalTokensPairInOrder) {
    const std::vector<std::string> p = {"g", "g", "u"};
    const std::vector<std::string> r = {"u", "g", "g"};
    // Each entry is the place of a process token in the request plus the offset 2. The first g
    // takes request index 1 and gives 3, the second takes index 2 and gives 4, and u at index 0
    // gives 2.
    EXPECT_EQ(match_expression_tokens(p, r, 2), (std::vector<std::uint64_t>{3, 4, 2}));
    // The lengths agree, but the request offers one g where two are needed, so no pairing exists.
    EXPECT_FALSE(match_expression_tokens(p, std::vector<std::string>{"g", "u", "u"}, 0));
}

TEST(ProcessSelection, RoutesAndTheirFields) {
    const auto processes = ee_mumu_with_alias();
    struct Case {
        const char* label;
        std::optional<std::string> request;
        std::string selected_id;
        std::string expression;
        std::vector<std::int32_t> pdgs;
        std::vector<std::uint64_t> permutation;
        bool alias;
        // True only for the reordered request. Text that equals a process or alias expression
        // after white space is normalized does not count as concrete.
        bool concrete;
    };
    // In the last case the outgoing particles are swapped, so leg 2 moves to position 3 and leg 3
    // to position 2, giving {0, 1, 3, 2}.
    const std::vector<Case> cases = {
        {"default of one process",
         std::nullopt,
         "ee_mumu",
         "e+ e- > mu+ mu-",
         {-11, 11, -13, 13},
         {0, 1, 2, 3},
         false,
         false},
        {"process id", "ee_mumu", "ee_mumu", "e+ e- > mu+ mu-", {-11, 11, -13, 13}, {0, 1, 2, 3}, false, false},
        {"alias id",
         "ee_mumu_swapped",
         "ee_mumu_swapped",
         "e- e+ > mu+ mu-",
         {11, -11, -13, 13},
         {1, 0, 2, 3},
         true,
         false},
        {"expression up to whitespace",
         "  e+   e-  >  mu+ mu- ",
         "ee_mumu",
         "e+ e- > mu+ mu-",
         {-11, 11, -13, 13},
         {0, 1, 2, 3},
         false,
         false},
        {"alias expression text",
         "e-  e+ > mu+ mu-",
         "ee_mumu_swapped",
         "e- e+ > mu+ mu-",
         {11, -11, -13, 13},
         {1, 0, 2, 3},
         true,
         false},
        {"concrete outgoing swap",
         "e+ e- > mu- mu+",
         "ee_mumu",
         "e+ e- > mu- mu+",
         {-11, 11, 13, -13},
         {0, 1, 3, 2},
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // No default id is passed, so the first case relies on the list holding a single process.
        const Result<ProcessSelection> s = select_process(processes, std::nullopt, c.request);
        ASSERT_TRUE(s) << s.error().message;
        // Selecting an alias still returns the underlying process here; the alias shows up in the
        // selected id, expression, codes and permutation.
        EXPECT_EQ(s->process.id, "ee_mumu");
        EXPECT_EQ(s->selected_id, c.selected_id);
        EXPECT_EQ(s->expression, c.expression);
        EXPECT_EQ(s->external_pdgs, c.pdgs);
        EXPECT_EQ(s->external_permutation, c.permutation);
        EXPECT_EQ(s->alias.has_value(), c.alias);
        EXPECT_EQ(s->concrete, c.concrete);
        // The permutation places every process leg at its selected position.
        for (std::size_t i = 0; i < s->process.external_pdgs.size(); ++i)
            EXPECT_EQ(s->external_pdgs[s->external_permutation[i]], s->process.external_pdgs[i]);
    }
}

TEST(ProcessSelection, ConcreteMatchOfASecondProcessWithoutAlias) {
    // Without the alias the swapped request is a concrete match of the process.
    const std::vector<ArtifactProcess> processes = {process("ee_mumu", "e+ e- > mu+ mu-", {-11, 11, -13, 13})};
    const auto s = select_process(processes, std::nullopt, std::string("e- e+ > mu+ mu-"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->concrete);
    // The process token e+ is at index 0 and stands at index 1 of the request, and e- the other
    // way round. The same request against the alias list would be an alias match.
    EXPECT_EQ(s->external_permutation, (std::vector<std::uint64_t>{1, 0, 2, 3}));
    EXPECT_EQ(s->external_pdgs, (std::vector<std::int32_t>{11, -11, -13, 13}));
}

TEST(ProcessSelection, LeastDisplacementWinsATie) {
    const std::vector<ArtifactProcess> processes = {process("p1", "a b > c d", {1, 2, 3, 4}),
                                                    process("p2", "b a > c d", {2, 1, 3, 4})};
    // Both processes fit. For p1 the permutation is {1, 0, 3, 2}, which moves four legs by one
    // place, a total of 4; for p2 it is {0, 1, 3, 2}, a total of 2, so p2 wins.
    const auto s = select_process(processes, std::nullopt, std::string("b a > d c"));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->selected_id, "p2");
    EXPECT_EQ(s->external_permutation, (std::vector<std::uint64_t>{0, 1, 3, 2}));
}

TEST(ProcessSelection, IdenticalParticlesKeepTheirOrder) {
    const std::vector<ArtifactProcess> processes = {process("gg", "g g > g g", {21, 21, 21, 21})};
    const auto s = select_process(processes, std::nullopt, std::string("g  g > g g"));
    ASSERT_TRUE(s);
    // The double space disappears in normalization, so this is a match by text and the identity
    // permutation follows.
    EXPECT_FALSE(s->concrete);
    EXPECT_EQ(s->external_permutation, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(ProcessSelection, Failures) {
    // The two expressions differ only in spacing and so are the same text once normalized. The ids
    // are listed as "A_ee, ee_mumu", sorted and not in list order.
    const std::vector<ArtifactProcess> two = {process("ee_mumu", "e+ e- > mu+ mu-", {-11, 11, -13, 13}),
                                              process("A_ee", "e+ e- >  mu+ mu-", {-11, 11, -13, 13})};
    // For "b a > c d" process p1 needs {1, 0, 2, 3} and p2 needs {0, 1, 3, 2}. Both have a
    // displacement of 2, so nothing breaks the tie.
    const std::vector<ArtifactProcess> pair = {process("p1", "a b > c d", {1, 2, 3, 4}),
                                               process("p2", "b a > d c", {2, 1, 4, 3})};
    struct Case {
        const char* label;
        // Points at the local lists, which must outlive the table.
        const std::vector<ArtifactProcess>* processes;
        std::optional<std::string> request;
        std::string message;
    };
    const auto one = ee_mumu_with_alias();
    // The wording depends on the request. Without a '>' it is reported as an unknown id, with a
    // malformed arrow as a bad expression. When the particles fit as a whole but not side by side,
    // as in "e+ mu+ > e- mu-", the boundary message is used.
    const std::vector<Case> cases = {
        {"no default", &two, std::nullopt,
         "this process-set artifact has no default process; select a process or alias id"},
        {"ambiguous text", &two, "e+ e- > mu+ mu-",
         "process expression \"e+ e- > mu+ mu-\" is ambiguous; select one of these stable ids: A_ee, ee_mumu"},
        {"unknown id", &one, "p9", "unknown process id or alias id \"p9\""},
        {"two arrows", &one, "e+ e- >> mu+ mu-",
         "concrete process expression \"e+ e- >> mu+ mu-\" must contain one '>' with at least one particle on each side"},
        {"empty left side", &one, "> e+ e-",
         "concrete process expression \"> e+ e-\" must contain one '>' with at least one particle on each side"},
        {"double arrow token", &one, "e+ > > e-",
         "concrete process expression \"e+ > > e-\" must contain one '>' with at least one particle on each side"},
        {"fewer particles", &one, "e+ e- > mu+",
         "unknown process id, alias id, or concrete process expression \"e+ e- > mu+\""},
        {"across the boundary", &one, "e+ mu+ > e- mu-",
         "process expression \"e+ mu+ > e- mu-\" would move a particle across the '>' boundary; only permutations "
         "within the incoming and outgoing sides are supported (matching stable ids: ee_mumu)"},
        {"permutation tie", &pair, "b a > c d",
         "process expression \"b a > c d\" is permutation-ambiguous; select one of these stable ids: p1, p2"},
        {"request quoted with escapes", &one, "a\"b\tc", "unknown process id or alias id \"a\\\"b\\tc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto s = select_process(*c.processes, std::nullopt, c.request);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), selector(c.message));
    }
}

TEST(ProcessSelection, DefaultProcessIdMayNameAnAlias) {
    const auto processes = ee_mumu_with_alias();
    // The default id is looked up among alias ids as well, so it is not limited to process ids.
    const auto s = select_process(processes, std::string("ee_mumu_swapped"), std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selected_id, "ee_mumu_swapped");
}

}  // namespace
}  // namespace corvesta::artifact
