/*
 * Checks how public selections of helicities and colour flows become ordinals, and how those
 * ordinals become concrete queries. Most tests build a seed from a short SeedSpec and bind it to
 * an LcSelectorDomain, which later calls use to rank words, parse IDs or walk the selected
 * queries. Conversions are mostly tested in both directions, ordinal to value and back, so the
 * enumeration order itself is fixed here. Failures are compared by exact message and error kind,
 * and some inputs break two rules at once to show which one is reported first. Changing an order,
 * a message or the sequence of checks in the library therefore shows up as a failure here.
 */
#include "core/recurrence/on_the_fly/public_query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recurrence/on_the_fly/lc_ordinals.hpp"
#include "tests/core/recurrence/on_the_fly/seed_fixture.hpp"

namespace corvesta::on_the_fly {
namespace {

using test_fixture::make_seed;
using test_fixture::SeedSpec;
using Word = std::vector<std::uint32_t>;

// Selector errors carry this prefix and recurrence errors the one below. Tests compare the whole
// message, so the prefix also shows which layer refused the input.
std::string sel(std::string_view text) { return "on-the-fly selector: " + std::string(text); }
std::string rec(std::string_view text) { return "on-the-fly recurrence: " + std::string(text); }

// The kind defaults to Selector, so a call that names no kind still checks it.
template <class T>
void expect_error(const Result<T>& r, const std::string& message,
                  CorvestaErrorKind kind = CorvestaErrorKind::Selector) {
    // ASSERT leaves this helper when a value came back, so error() is not read from a successful
    // result. The calling test carries on with its next statement.
    ASSERT_FALSE(r.has_value()) << "expected " << message;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().kind, kind);
}

// Binds a seed built from the spec and returns the domain by value, so a test may alter its copy.
// The default request has no reference word, no adjoint basis and no folding.
LcSelectorDomain bind(const SeedSpec& spec, SelectorBindingRequest request = {}) {
    const auto domain = bind_lc_public_color(make_seed(spec), request);
    EXPECT_TRUE(domain.has_value()) << domain.error().message;
    return *domain;
}

TEST(LcRanking, PermutationsAndCompositions) {
    const Word abc = {10, 20, 30};
    // Permutations are numbered in lexicographic order of positions in the input. Ordinal 3 is
    // 1*2! + 1*1!: take index 1 of {10, 20, 30}, which is 20, then index 1 of the remaining {10,
    // 30}, which is 30, and 10 is left.
    const std::vector<Word> expected = {{10, 20, 30}, {10, 30, 20}, {20, 10, 30},
                                        {20, 30, 10}, {30, 10, 20}, {30, 20, 10}};
    for (std::uint64_t o = 0; o < 6; ++o) {
        EXPECT_EQ(*unrank_permutation(abc, o), expected[o]);
        EXPECT_EQ(*rank_permutation(abc, expected[o]), o);
    }
    expect_error(unrank_permutation(abc, 6), sel("permutation ordinal is out of bounds"));
    // An empty list has 0! = 1 permutation, so ordinal 0 is valid and ordinal 1 is already past
    // the end.
    EXPECT_EQ(*unrank_permutation({}, 0), Word{});
    expect_error(unrank_permutation({}, 1), sel("permutation ordinal is out of bounds"));
    // 20! is 2432902008176640000 and fits in 64 bits, while 21! is about 5.1e19 and does not. The
    // count is checked even for ordinal 0, so 21 values are refused although their first
    // permutation would be easy to give.
    Word twenty(20);
    for (std::uint32_t i = 0; i < 20; ++i) twenty[i] = i;
    EXPECT_TRUE(unrank_permutation(twenty, 0).has_value());
    twenty.push_back(20);
    expect_error(unrank_permutation(twenty, 0), sel("permutation count exceeds usize"));
    // A repeated value and a value missing from the base list give the same error. A wrong length
    // has its own message.
    expect_error(rank_permutation(abc, Word{10, 10, 30}), sel("selected values are not a permutation"));
    expect_error(rank_permutation(abc, Word{10, 40, 30}), sel("selected values are not a permutation"));
    expect_error(rank_permutation(abc, Word{10}), sel("selected permutation has the wrong length"));

    // Splitting 2 items into 3 bins has C(4, 2) = 6 results, ordered by the first bin, then the
    // second. A first bin of 0 leaves 2 items for two bins, which takes ordinals 0 to 2, so {1, 0,
    // 1} comes at ordinal 3.
    const std::vector<std::vector<std::uint64_t>> two_into_three = {{0, 0, 2}, {0, 1, 1}, {0, 2, 0},
                                                                    {1, 0, 1}, {1, 1, 0}, {2, 0, 0}};
    for (std::uint64_t o = 0; o < 6; ++o) {
        EXPECT_EQ(*unrank_weak_composition(2, 3, o), two_into_three[o]);
        EXPECT_EQ(*rank_weak_composition(two_into_three[o]), o);
    }
    expect_error(unrank_weak_composition(2, 3, 6), sel("weak-composition ordinal is out of bounds"));
    // Zero items in zero bins unrank to the empty composition, but ranking an empty composition is
    // refused below. The two functions are not inverses for this input.
    EXPECT_EQ(*unrank_weak_composition(0, 0, 0), std::vector<std::uint64_t>{});
    expect_error(unrank_weak_composition(1, 0, 0), sel("nonempty sequence cannot be split into zero bins"));
    // A single bin has one possible filling, so its rank is 0 whatever the total.
    EXPECT_EQ(*rank_weak_composition(std::vector<std::uint64_t>{0}), 0u);
    EXPECT_EQ(*rank_weak_composition(std::vector<std::uint64_t>{5}), 0u);
    expect_error(rank_weak_composition({}), sel("weak composition has no bins"));

    // With 0 as second argument the count is (n-1)!, since one label of the cycle is held fixed: 5
    // gives 4! = 24. With 1 two labels are held and the count is (n-2)!: 5 gives 3! = 6.
    EXPECT_EQ(*single_trace_count(1, 0), 1u);
    EXPECT_EQ(*single_trace_count(2, 1), 1u);
    EXPECT_EQ(*single_trace_count(3, 1), 1u);
    EXPECT_EQ(*single_trace_count(5, 0), 24u);
    EXPECT_EQ(*single_trace_count(5, 1), 6u);
    EXPECT_EQ(*binomial(62, 31), 465428353255261088ULL);
    EXPECT_EQ(*binomial(9, 0), 1u);
    // C(66, 33) fits in u64, but its running product does not: refused.
    expect_error(binomial(66, 33), sel("open-line split count exceeds usize"));
    // The third argument replaces the quantity named in the overflow message, so that callers can
    // report what they were counting.
    expect_error(binomial(80, 40, "weak-composition count"), sel("weak-composition count exceeds usize"));
    // Reflection keeps the first label in place and reverses the others, so the cyclic anchor
    // survives: 4 | 7 9 5 becomes 4 | 5 9 7.
    EXPECT_EQ(*reflect_trace_word(Word{4, 7, 9, 5}), (Word{4, 5, 9, 7}));
    expect_error(reflect_trace_word({}), sel("cannot reflect an empty trace word"));
}

TEST(LcOrdinals, TwoOpenLinesWithTwoGluons) {
    // Fundamental 1, 3; antifundamental 2, 4; adjoint 5, 6.
    const LcSelectorDomain d = bind({"FAFAGG", {}, {}, {}, {}});
    EXPECT_EQ(d.kind, LcDomainKind::OpenLines);
    // The count is 2! pairings of line ends, times 2! gluon orders, times 3 ways to split two
    // gluons over two lines, which gives 12.
    EXPECT_EQ(d.unfolded_color_count, 12u);
    // The split varies fastest, then the gluon order, then the pairing, so the ordinal is
    // 6*pairing + 3*gluon order + split. Ordinal 1 puts one gluon on each line, ordinal 3 swaps
    // gluons 5 and 6, and ordinal 6 pairs 1 with 4 and 3 with 2.
    const std::vector<std::pair<std::uint64_t, Word>> table = {
        {0, {1, 2, 3, 5, 6, 4}}, {1, {1, 5, 2, 3, 6, 4}}, {2, {1, 5, 6, 2, 3, 4}},
        {3, {1, 2, 3, 6, 5, 4}}, {6, {1, 4, 3, 5, 6, 2}},
    };
    for (const auto& [ordinal, word] : table) {
        SCOPED_TRACE(ordinal);
        const CanonicalLcFlow flow = *unrank_lc_color_ordinal(d, ordinal);
        EXPECT_EQ(flow.word, word);
        EXPECT_EQ(*rank_lc_color_flow(d, word), ordinal);
    }
    // Words hold external labels, but blocks hold zero-based slots. With the labels 1 to 6 used
    // here, word 1 5 2 | 3 6 4 becomes slots 0 4 1 | 2 5 3.
    EXPECT_EQ(unrank_lc_color_ordinal(d, 1)->blocks, (std::vector<Word>{{0, 4, 1}, {2, 5, 3}}));
    expect_error(unrank_lc_color_ordinal(d, 12), sel("unfolded LC color ordinal is out of bounds"));
    // Label 2 is antifundamental and closes the first block, so the next block would begin with
    // gluon 5.
    expect_error(check_canonical_lc_flow(d, Word{1, 2, 5, 3, 6, 4}),
                 sel("open-line LC flow block must start at a fundamental label"));
    expect_error(check_canonical_lc_flow(d, Word{1, 5, 2, 3, 6}),
                 sel("LC color ID must cover every colored external label exactly once"));
    // The length is right here, but 6 appears twice and 4 is absent. It gets the same message as
    // the shorter word above.
    expect_error(check_canonical_lc_flow(d, Word{1, 5, 2, 3, 6, 6}),
                 sel("LC color ID must cover every colored external label exactly once"));
    // Both blocks are well formed, but the one starting at 3 precedes the one starting at 1.
    // Requiring ascending starts leaves one spelling for each flow.
    expect_error(check_canonical_lc_flow(d, Word{3, 5, 6, 4, 1, 2}),
                 sel("open-line LC flow blocks are not in canonical fundamental-label order"));
    // Fundamental label 3 turns up before the block opened by 1 has reached an antifundamental
    // label.
    expect_error(check_canonical_lc_flow(d, Word{1, 5, 6, 3, 2, 4}),
                 sel("open-line LC flow block must end at an antifundamental label"));
}

TEST(LcOrdinals, SingleTracesAndTheAdjointBasis) {
    // The labels 2, 5, 7 have gaps, so a mix-up of labels with slot numbers would show in the
    // words below.
    const SeedSpec gluons{"GGG", {}, {}, {}, {2, 5, 7}};
    const LcSelectorDomain plain = bind(gluons);
    EXPECT_EQ(plain.unfolded_color_count, 2u);
    EXPECT_EQ(unrank_lc_color_ordinal(plain, 0)->word, (Word{2, 5, 7}));
    EXPECT_EQ(unrank_lc_color_ordinal(plain, 1)->word, (Word{2, 7, 5}));
    // 5 2 7 is a rotation of 2 7 5, the word at ordinal 1. The same trace is refused when it does
    // not start at its smallest label.
    expect_error(check_canonical_lc_flow(plain, Word{5, 2, 7}),
                 sel("single-trace LC flow must use the minimum adjoint label as cyclic anchor"));

    // The adjoint basis pins the first and last labels, 2 and 7, so just 5 can move and one order
    // remains. With four gluons two labels move, which gives 2! = 2.
    const LcSelectorDomain basis = bind(gluons, {std::nullopt, true, false});
    EXPECT_EQ(basis.unfolded_color_count, 1u);
    EXPECT_EQ(unrank_lc_color_ordinal(basis, 0)->word, (Word{2, 5, 7}));
    expect_error(check_canonical_lc_flow(basis, Word{2, 7, 5}),
                 sel("adjoint color flow must preserve both fixed endpoint labels"));
    // Ranking refuses the same word as the check above but words the error differently, so both
    // messages have to be kept.
    expect_error(rank_lc_color_flow(basis, Word{2, 7, 5}), sel("adjoint color flow endpoints differ"));
    EXPECT_EQ(bind({"GGGG", {}, {}, {}, {}}, {std::nullopt, true, false}).unfolded_color_count, 2u);
    EXPECT_EQ(bind({"FAGG", {}, {}, {}, {}}).unfolded_color_count, 2u);

    const LcSelectorDomain singlet = bind({"LLLL", {}, {}, {}, {}});
    EXPECT_EQ(singlet.kind, LcDomainKind::Singlet);
    EXPECT_EQ(singlet.unfolded_color_count, 1u);
    // A process without colour still has one ordinal, which stands for the empty flow. The colour
    // axis is thus not empty even here.
    EXPECT_EQ(*unrank_lc_color_ordinal(singlet, 0), CanonicalLcFlow{});
    expect_error(rank_lc_color_flow(singlet, Word{1}), sel("singlet color ordinal received a colored word"));
}

TEST(LcBinding, RefusesInconsistentSeedsAndPolicies) {
    const CompactProcessSeed quarks = make_seed({"FAFAG", {}, {}, {}, {}});
    struct Row {
        const char* name;
        CompactProcessSeed seed;
        SelectorBindingRequest request;
        std::string message;
        CorvestaErrorKind kind;
    };
    // Each of these three seeds has one defect: helicity 1 listed twice at slot 0, slot 0 used
    // twice in the gather map, and label 5 given to both particles. The gather map is overwritten
    // after make_seed has built an otherwise normal seed.
    CompactProcessSeed repeated_helicity = make_seed({"GG", {}, {}, {{1, 1}, {1}}, {}});
    CompactProcessSeed repeated_slot = make_seed({"GG", {}, {}, {}, {}});
    repeated_slot.external_gather_permutation = {0, 0};
    CompactProcessSeed repeated_label = make_seed({"GG", {}, {}, {}, {5, 5}});
    // Contradictory seeds and policies that do not suit the process are Integrity errors. A bad
    // reference word is a Selector error. The last row uses 1 4 3 2, the reflection of 1 2 3 4,
    // which is the smaller member and so represents the class. An empty reference word is not the
    // same as no reference: nullopt binds a coloured process, Word{} does not.
    const std::vector<Row> rows = {
        {"repeated public helicity",
         repeated_helicity,
         {},
         sel("source slot 0 repeats public helicity 1"),
         CorvestaErrorKind::Integrity},
        {"gather map repeats a slot",
         repeated_slot,
         {},
         sel("gather map repeats a public external slot"),
         CorvestaErrorKind::Integrity},
        {"repeated label",
         repeated_label,
         {},
         sel("compact seed repeats a public external label"),
         CorvestaErrorKind::Integrity},
        {"adjoint basis with quarks",
         quarks,
         {std::nullopt, true, false},
         sel("adjoint color basis requires at least two adjoint external sources, no fundamental lines and no "
             "trace-reflection folding"),
         CorvestaErrorKind::Integrity},
        {"folding open lines",
         quarks,
         {std::nullopt, false, true},
         sel("trace-reflection folding is valid only for a pure single-trace LC domain"),
         CorvestaErrorKind::Integrity},
        {"empty reference on a coloured process",
         quarks,
         {Word{}, false, false},
         sel("empty reference color word is valid only for a singlet process"),
         CorvestaErrorKind::Selector},
        {"non-canonical reference",
         quarks,
         {Word{3, 4, 1, 5, 2}, false, false},
         sel("open-line LC flow blocks are not in canonical fundamental-label order"),
         CorvestaErrorKind::Selector},
        {"folded reference that is not the smaller member",
         make_seed({"GGGG", {}, {}, {}, {}}),
         {Word{1, 4, 3, 2}, false, true},
         sel("folded trace reference must be the canonical member of its reflection class"),
         CorvestaErrorKind::Selector},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_error(bind_lc_public_color(row.seed, row.request), row.message, row.kind);
    }
    // Pairing 1 with 4 is the second pairing. Each pairing has 2 splits of the single gluon, and
    // the split with no gluon on the first line comes first, so the ordinal is 1*2 + 0 = 2.
    EXPECT_EQ(bind({"FAFAG", {}, {}, {}, {}}, {Word{1, 4, 3, 5, 2}, false, false}).reference_ordinal, 2u);
}

TEST(LcBinding, AliasPermutationsRelabelTheUserFacingIds) {
    const LcSelectorDomain canonical = bind({"GGG", {}, {}, {}, {}});
    // Alias permutations are zero-based while labels start at one, so {1, 0, 2} swaps labels 1 and
    // 2. A swap is its own inverse, so both maps send 1 to 2.
    const std::vector<std::uint64_t> alias = {1, 0, 2};
    const LcSelectorDomain d = *map_artifact_alias_permutation(canonical, alias);
    EXPECT_EQ(d.canonical_to_alias_label.at(1), 2u);
    EXPECT_EQ(d.alias_to_canonical_label.at(1), 2u);
    expect_error(map_artifact_alias_permutation(canonical, std::vector<std::uint64_t>{0, 0, 2}),
                 sel("artifact alias does not define a complete public external permutation"),
                 CorvestaErrorKind::Integrity);
    // Labels 1, 2, 4 are not the plain run 1, 2, 3, so a real permutation is refused. The identity
    // is still accepted below, as it relabels nothing.
    const LcSelectorDomain odd_labels = bind({"GGG", {}, {}, {}, {1, 2, 4}});
    expect_error(map_artifact_alias_permutation(odd_labels, alias),
                 sel("permuted public selection requires canonical one-based external labels"),
                 CorvestaErrorKind::Integrity);
    EXPECT_TRUE(map_artifact_alias_permutation(odd_labels, std::vector<std::uint64_t>{0, 1, 2}).has_value());
    // The user writes "flow:2,3,1" in alias labels: canonical 1 3 2 (ordinal 1).
    EXPECT_EQ(*lc_color_id_public_index(d, "flow:2,3,1"), 1u);

    // A rotation tells a permutation from its inverse, which a swap cannot. Label 1 maps to
    // rotation[0] + 1 = 3 and label 3 to rotation[2] + 1 = 2, while the inverse would give 2 and
    // 1.
    const std::vector<std::uint64_t> rotation = {2, 0, 1};
    EXPECT_EQ(*remap_alias_color_flow_labels(Word{1, 3}, rotation), (Word{3, 2}));
    // Labels are one-based, so 0 has no entry in the permutation, and 4 lies past its three
    // entries. These errors are of kind Artifact and carry no selector prefix.
    expect_error(remap_alias_color_flow_labels(Word{0}, rotation), "LC color-flow labels must be one-based",
                 CorvestaErrorKind::Artifact);
    expect_error(remap_alias_color_flow_labels(Word{4}, rotation), "LC color-flow label exceeds alias permutation",
                 CorvestaErrorKind::Artifact);
}

TEST(PublicAxes, HelicityAndColourIdGrammar) {
    const LcSelectorDomain two = bind({"GG", {}, {}, {{-1, 1}, {1, -1}}, {}});
    // The last slot varies fastest, and each slot's helicities keep the order in which the seed
    // lists them, without sorting. Slot 1 lists 1 before -1, so ordinal 0 is {-1, 1}, and ordinal
    // 3 = 1*2 + 1 takes the second entry of both slots.
    const std::vector<std::vector<std::int32_t>> values = {{-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
    for (std::uint64_t o = 0; o < 4; ++o) EXPECT_EQ(*public_helicity_ordinal(two, o), values[o]);
    EXPECT_EQ(format_helicity_id(values[0]), "h:-1,+1");
    // Zero is written with a plus sign. The lowest 32-bit value is spelled as a subtraction
    // because 2147483648 does not fit in an int.
    EXPECT_EQ(format_helicity_id(std::vector<std::int32_t>{0, -2147483647 - 1}), "h:+0,-2147483648");
    EXPECT_EQ(*helicity_id_ordinal(two, "h:+1,-1"), 3u);
    expect_error(public_helicity_ordinal(two, 4), sel("public helicity ordinal is out of bounds"));

    struct Row {
        const char* id;
        std::string message;
    };
    // An ID can fail at several stages. A value that parses but is not spelled the way
    // format_helicity_id writes it is "not canonical", as with 1 for +1 or -0 for +0. Text that
    // does not parse, or a value above 2147483647, is an invalid integer. A well-spelled 2 fails
    // last, because slot 0 does not offer it.
    const std::vector<Row> helicity_rows = {
        {"h:1,-1", sel("helicity ID h:1,-1 is not canonical")},
        {"h:+01,-1", sel("helicity ID h:+01,-1 is not canonical")},
        {"h:-0,-1", sel("helicity ID h:-0,-1 is not canonical")},
        {"h:+1", sel("helicity ID h:+1 has 1 values, expected 2")},
        {"h:", sel("helicity ID has no external values")},
        {"h", sel("unknown helicity ID h")},
        {"x:+1", sel("unknown helicity ID x:+1")},
        {"h:+1,,-1", sel("helicity ID h:+1,,-1 has an invalid integer")},
        {"h:+,-1", sel("helicity ID h:+,-1 has an invalid integer")},
        {"h:+1,-1x", sel("helicity ID h:+1,-1x has an invalid integer")},
        {"h:+2147483648,-1", sel("helicity ID h:+2147483648,-1 has an invalid integer")},
        {"h:+2,-1", sel("helicity ID h:+2,-1 selects unavailable helicity 2 at public slot 0")},
    };
    for (const Row& row : helicity_rows) {
        SCOPED_TRACE(row.id);
        expect_error(helicity_id_ordinal(two, row.id), row.message);
    }

    const LcSelectorDomain gluons = bind({"GGGG", {}, {}, {}, {}});
    EXPECT_EQ(format_lc_color_id(Word{1, 3, 4, 2}), "flow:1,3,4,2");
    EXPECT_EQ(format_lc_color_id(Word{}), "flow:singlet");
    EXPECT_EQ(*lc_color_id_public_index(gluons, "flow:1,3,4,2"), *rank_lc_color_flow(gluons, Word{1, 3, 4, 2}));
    // Labels are unsigned 32-bit numbers, so -1 and 4294967296 are invalid, while +1 and 01 parse
    // and are refused for their spelling. IDs that pass the grammar are then checked against the
    // domain: label 9 is unknown, and 2,1,3,4 does not start at the smallest label.
    const std::vector<Row> colour_rows = {
        {"flow:01,2,3,4", sel("LC color ID flow:01,2,3,4 is not canonical")},
        {"flow:+1,2,3,4", sel("LC color ID flow:+1,2,3,4 is not canonical")},
        {"flow:1,,2", sel("LC color ID flow:1,,2 has an invalid label")},
        {"flow:-1,2,3,4", sel("LC color ID flow:-1,2,3,4 has an invalid label")},
        {"flow:1,2,3,4294967296", sel("LC color ID flow:1,2,3,4294967296 has an invalid label")},
        {"flow:", sel("LC color ID has no external labels")},
        {"flow", sel("unknown LC color ID flow")},
        {"flow:singlet", sel("flow:singlet is invalid for colored external particles")},
        {"flow:1,2,3,9", sel("LC color ID contains an unknown external label")},
        {"flow:2,1,3,4", sel("single-trace LC flow must use the minimum adjoint label as cyclic anchor")},
    };
    for (const Row& row : colour_rows) {
        SCOPED_TRACE(row.id);
        expect_error(lc_color_id_public_index(gluons, row.id), row.message);
    }
    // The ID flow:singlet was refused above for a coloured process. It is valid here, where it
    // selects the single colour ordinal.
    const LcSelectorDomain singlet = bind({"LL", {}, {}, {}, {}});
    EXPECT_EQ(*lc_color_id_public_index(singlet, "flow:singlet"), 0u);
}

TEST(PublicAxes, ColourAxisOrder) {
    const LcSelectorDomain d = bind({"FAFAGG", {}, {}, {}, {}});
    LcSelectorDomain referenced = d;
    // The reference flow moves to index 0, and the flows before it shift up by one. With reference
    // 5, index 1 shows ordinal 0 and index 5 shows ordinal 4, while indices from 6 on are
    // unchanged.
    referenced.reference_ordinal = 5;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> index_to_unfolded = {{0, 5}, {1, 0}, {5, 4}, {6, 6}};
    for (const auto& [index, unfolded] : index_to_unfolded) {
        EXPECT_EQ(*unfold_public_color_index(referenced, index), unfolded);
        EXPECT_EQ(*public_color_index_of(referenced, unfolded), index);
    }
    // Folded single trace of 1 2 3 4: classes {1234, 1432}, {1243, 1342}, {1324, 1423}.
    const LcSelectorDomain folded = bind({"GGGG", {}, {}, {}, {}}, {std::nullopt, false, true});
    // Folding reorders the axis without shortening it. Each class contributes its smaller word and
    // then the reflection, and classes follow the order of their smaller words, so indices 2k and
    // 2k + 1 belong together.
    const std::vector<Word> axis = {{1, 2, 3, 4}, {1, 4, 3, 2}, {1, 2, 4, 3}, {1, 3, 4, 2}, {1, 3, 2, 4}, {1, 4, 2, 3}};
    for (std::uint64_t k = 0; k < axis.size(); ++k) {
        const std::uint64_t unfolded = *unfold_public_color_index(folded, k);
        EXPECT_EQ(unrank_lc_color_ordinal(folded, unfolded)->word, axis[k]);
        EXPECT_EQ(*public_color_index_of(folded, unfolded), k);
    }
    // The axis has six words at indices 0 to 5, so 6 is one past its end. This is reported as an
    // Integrity error, not as a Selector error.
    expect_error(enumerate_folded_traces(folded, 6),
                 sel("folded trace enumeration did not cover its public color axis"), CorvestaErrorKind::Integrity);
    // With folding, a reference brings its whole class to the front. 1 2 4 3 and its reflection 1
    // 3 4 2 take indices 0 and 1, and 1 2 3 4 moves to index 2.
    const LcSelectorDomain folded_ref = bind({"GGGG", {}, {}, {}, {}}, {Word{1, 2, 4, 3}, false, true});
    EXPECT_EQ(unrank_lc_color_ordinal(folded_ref, *unfold_public_color_index(folded_ref, 0))->word, (Word{1, 2, 4, 3}));
    EXPECT_EQ(unrank_lc_color_ordinal(folded_ref, *unfold_public_color_index(folded_ref, 1))->word, (Word{1, 3, 4, 2}));
    EXPECT_EQ(unrank_lc_color_ordinal(folded_ref, *unfold_public_color_index(folded_ref, 2))->word, (Word{1, 2, 3, 4}));
}

TEST(PublicSelections, IdsToOrdinalLists) {
    const LcSelectorDomain two = bind({"GG", {}, {}, {{-1, 1}, {1, -1}}, {}});
    // The IDs arrive unsorted and with a repeat, as ordinals 3, 0, 3, and come back sorted without
    // duplicates as 0, 3. The omitted colour list stays unset and does not become an empty list.
    const auto resolved = *resolve_on_the_fly_public_selection(
        two, std::vector<std::string>{"h:+1,-1", "h:-1,+1", "h:+1,-1"}, std::nullopt);
    EXPECT_EQ(resolved.helicity_ordinals, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_FALSE(resolved.color_indices.has_value());
    // An empty list is an error, unlike an omitted one. The valid colour ID beside it does not
    // help.
    expect_error(
        resolve_on_the_fly_public_selection(two, std::vector<std::string>{}, std::vector<std::string>{"flow:1,2"}),
        sel("helicity selection is empty"));
    expect_error(resolve_on_the_fly_public_selection(two, std::nullopt, std::vector<std::string>{}),
                 sel("LC color selection is empty"));
    // Ordinal 3 is within the count of 4, so the repeat alone causes this error. Lists passed here
    // must already be sorted and free of duplicates.
    expect_error(check_selected_ordinals(std::vector<std::uint64_t>{3, 3}, 4, "helicity"),
                 sel("selected helicity ordinals are not strictly increasing"));
    expect_error(check_selected_ordinals(std::vector<std::uint64_t>{9}, 4, "helicity"),
                 sel("selected helicity ordinal is out of bounds"));
    expect_error(check_selected_ordinals(std::vector<std::uint64_t>{}, 4, "helicity"),
                 sel("helicity selection is empty"));
    // A position indexes the selected list and gives the ordinal stored there, so position 1 of
    // {2, 7} is 7. Position 2 is refused although it is below the axis size 9, because the list
    // has two entries. Without a list the limit is the axis size itself.
    EXPECT_EQ(*resolve_selected_position(std::vector<std::uint64_t>{2, 7}, 9, 1, "color"), 7u);
    expect_error(resolve_selected_position(std::vector<std::uint64_t>{2, 7}, 9, 2, "color"),
                 sel("selected color position is out of bounds"));
    expect_error(resolve_selected_position(std::nullopt, 9, 9, "color"), sel("color position is out of bounds"));

    const CompactProcessSeed seed = make_seed({"GG", {}, {}, {{-1, 1}, {1, -1}}, {}});
    // The context is built from the addresses of the domain and the seed, so both must outlive it.
    const OnTheFlySelectorContext context{&two, &seed};
    EXPECT_EQ(*on_the_fly_helicity_ordinal(context, "h:+1,+1"), 2u);
    EXPECT_EQ(*on_the_fly_color_ordinal(context, "flow:1,2"), 0u);
    expect_error(on_the_fly_color_ordinal(context, "flow:2,1"),
                 sel("single-trace LC flow must use the minimum adjoint label as cyclic anchor"));
}

TEST(PublicQueries, SelectedQueriesAreWalkedHelicityMajor) {
    const SeedSpec spec{"GGGG", {}, {}, {}, {}};
    const CompactProcessSeed seed = make_seed(spec);
    const LcSelectorDomain d = bind(spec);
    // Two helicities and three colours give six steps. The final 0 starts the walk at its first
    // step, and each call to next_selected_lc_query moves it on.
    SelectedLcQueryWalk walk{{&d, &seed}, std::vector<std::uint64_t>{1, 14}, std::vector<std::uint64_t>{0, 3, 5}, 0};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> visited;
    while (auto step = next_selected_lc_query(walk)) {
        ASSERT_TRUE(step->has_value()) << (*step).error().message;
        ASSERT_EQ((*step)->targets.size(), 1u);
        const ReductionTarget& t = (*step)->targets[0];
        EXPECT_EQ(t.weight, 1.0);
        // Targets hold positions within the selections, not ordinals. Position pair (1, 2) stands
        // for helicity ordinal 14 and colour ordinal 5, which is why the selections are indexed
        // again before the direct decode.
        visited.emplace_back(t.helicity_position, t.color_position);
        const DecodedLcQuery expected = *decode_lc_query(d, seed, (*walk.helicity_selection)[t.helicity_position],
                                                         (*walk.color_selection)[t.color_position]);
        EXPECT_EQ((*step)->query, expected);
    }
    EXPECT_EQ(visited,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));

    // A failing step is returned as a present optional that holds an error, whereas the end of the
    // walk is an empty optional. Callers have to test both levels. Ordinal 16 is the first past
    // the helicity axis.
    SelectedLcQueryWalk bad{{&d, &seed}, std::vector<std::uint64_t>{16}, std::nullopt, 0};
    const auto step = next_selected_lc_query(bad);
    ASSERT_TRUE(step.has_value());
    expect_error(*step, sel("public helicity ordinal is out of bounds"));
    expect_error(decode_lc_query(d, seed, 0, 6), sel("public LC color ordinal is out of bounds"));
    // Both ordinals are out of range here, and the helicity is the one reported.
    expect_error(decode_lc_query(d, seed, 16, 6), sel("public helicity ordinal is out of bounds"));
    // Decoding the same pair twice gives the same digest, and changing just the colour gives a
    // different one.
    EXPECT_EQ(decode_lc_query(d, seed, 3, 2)->digest, decode_lc_query(d, seed, 3, 2)->digest);
    EXPECT_NE(decode_lc_query(d, seed, 3, 2)->digest, decode_lc_query(d, seed, 3, 1)->digest);

    // The gather map is changed in the domain but not in the seed. Decoding compares the two and
    // refuses the pair before it can yield a query with mixed-up slots.
    LcSelectorDomain stale = d;
    stale.gather_map = {1, 0, 2, 3};
    expect_error(decode_lc_query(stale, seed, 0, 0), rec("query external permutation differs from its compact seed"),
                 CorvestaErrorKind::Integrity);
}

TEST(PublicQueries, StructuralSelectors) {
    // A single-trace word in any rotation gives the least rotation, closed at its last slot.
    const CompactProcessSeed gluons = make_seed({"GGGGGGGG", {}, {}, {}, {}});
    const Word identity = {0, 1, 2, 3, 4, 5, 6, 7};
    const StructuralSelector trace =
        *decode_public_query(gluons, identity, {LcFlowShape::SingleTrace, {{5, 2, 7, 0, 1, 3, 4, 6}}});
    const StructuralSelector rotated =
        *decode_public_query(gluons, identity, {LcFlowShape::SingleTrace, {{0, 1, 3, 4, 6, 5, 2, 7}}});
    EXPECT_EQ(trace, rotated);
    EXPECT_EQ(Word(trace.components[0].source_word().begin(), trace.components[0].source_word().end()),
              (Word{0, 1, 3, 4, 6, 5, 2, 7}));
    EXPECT_EQ(trace.closure_anchor, 7u);
    // Slots 0 and 2 fundamental, 1 and 4 antifundamental, 3 adjoint.
    const CompactProcessSeed lines = make_seed({"FAFGA", {}, {}, {}, {}});
    const Word slots = {0, 1, 2, 3, 4};
    // The order in which blocks are given does not matter, since both selectors compare equal. The
    // closure is slot 4, the end of the block that does not contain slot 0.
    const StructuralSelector a = *decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{0, 3, 1}, {2, 4}}});
    const StructuralSelector b = *decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{2, 4}, {0, 3, 1}}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.closure_anchor, 4u);
    // Blocks [2, 5] and [4, 0, 3] with 0 adjoint: the smallest coloured slot is in the second sorted block.
    const CompactProcessSeed shifted = make_seed({"GSFAFA", {}, {}, {}, {}});
    // The anchor is 5, the end of [2, 5], and not 3, the end of the last sorted block. As in the
    // case above, it ends the block without the smallest coloured slot.
    EXPECT_EQ(decode_public_query(shifted, Word{0, 1, 2, 3, 4, 5}, {LcFlowShape::OpenLines, {{2, 5}, {4, 0, 3}}})
                  ->closure_anchor,
              5u);
    // Adds the recurrence prefix and makes the kind explicit, since the default of expect_error is
    // Selector and would not fit these cases.
    const auto expect_rec = [](const Result<StructuralSelector>& r, std::string_view text, CorvestaErrorKind kind) {
        expect_error(r, rec(text), kind);
    };
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{0, 3, 1}, {2}, {4}}}),
               "open-line block must be fundamental, zero or more adjoints, antifundamental",
               CorvestaErrorKind::InvalidArgument);
    // The block {0, 3, 3} also ends in an adjoint, which breaks the block shape, yet the repeat is
    // what gets reported.
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{0, 3, 3}, {2, 4}}}),
               "decoded selector repeats a colored source slot", CorvestaErrorKind::InvalidArgument);
    // Both blocks are well formed, but gluon slot 3 belongs to neither.
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{0, 1}, {2, 4}}}),
               "decoded selector does not cover every colored source exactly once", CorvestaErrorKind::InvalidArgument);
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::Singlet, {}}),
               "singlet selector is invalid for a process with colored external sources",
               CorvestaErrorKind::InvalidArgument);
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::SingleTrace, {{0, 1, 2, 3, 4}}}),
               "single-trace selector is invalid for a seed with open-line pairing classes",
               CorvestaErrorKind::InvalidArgument);
    expect_rec(decode_public_query(gluons, identity, {LcFlowShape::OpenLines, {{0, 1}}}),
               "open-line selector requires pairing classes and nonempty blocks", CorvestaErrorKind::InvalidArgument);
    expect_rec(decode_public_query(lines, slots, {LcFlowShape::OpenLines, {{0, 3, 1}, {2, 9}}}),
               "open-line block public slot is out of bounds", CorvestaErrorKind::InvalidArgument);
    // Slot 2 is a colourless scalar and must stay out of the trace. Adding it gives the same
    // coverage error as leaving out a coloured slot.
    const CompactProcessSeed mixed = make_seed({"GGS", {}, {}, {}, {}});
    EXPECT_TRUE(decode_public_query(mixed, Word{0, 1, 2}, {LcFlowShape::SingleTrace, {{1, 0}}}).has_value());
    expect_rec(decode_public_query(mixed, Word{0, 1, 2}, {LcFlowShape::SingleTrace, {{1, 0, 2}}}),
               "decoded selector does not cover every colored source exactly once", CorvestaErrorKind::InvalidArgument);

    // Singlet: closure at slot 0 without fermions, else at the first fermion.
    const CompactProcessSeed scalars = make_seed({"SS", {}, {}, {}, {}});
    EXPECT_EQ(decode_public_query(scalars, Word{0, 1}, {LcFlowShape::Singlet, {}})->closure_anchor, 0u);
    const CompactProcessSeed leptons = make_seed({"SLL", {}, {}, {}, {}});
    EXPECT_EQ(decode_public_query(leptons, Word{0, 1, 2}, {LcFlowShape::Singlet, {}})->closure_anchor, 1u);

    EXPECT_TRUE(checked_bijection_u32("values", Word{}, 0).has_value());
    // The length is checked separately from the contents. {0, 0, 2} has three entries but lacks 1,
    // while {0, 1} is refused for its length.
    EXPECT_EQ(checked_bijection_u32("values", Word{0, 0, 2}, 3).error().message, rec("values is not a bijection"));
    EXPECT_EQ(checked_bijection_u32("values", Word{0, 1}, 3).error().message, rec("values has length 2, expected 3"));

    for (const auto& comp : a.components) EXPECT_EQ(comp.kind(), LcComponentKind::OpenString);
    EXPECT_TRUE(prove_selector_physical_shape(lines, a.components));
    EXPECT_TRUE(prove_selector_physical_shape(gluons, trace.components));
    // The trace comes from the eight-gluon seed and does not match a seed with open lines. A
    // mismatch gives false, not an error.
    EXPECT_FALSE(prove_selector_physical_shape(lines, trace.components));
}

TEST(PublicQueries, SourceStatesAndReductionTargets) {
    const CompactProcessSeed seed = make_seed({"GG", {}, {1, 0}, {{-1, 1}, {1, 1 + 2}}, {}});
    // Helicities are given per public slot and results per source slot. The permutation {1, 0}
    // crosses them, so source slot 0 receives -1 and source slot 1 receives 3.
    const auto states = *select_query_source_states(seed, std::vector<std::int32_t>{3, -1});
    EXPECT_EQ(states, (std::vector<SelectedSourceState>{{0, 1, -1}, {1, 4, 3}}));
    // A helicity list shorter than the public slots is refused, not read beyond.
    expect_error(select_query_source_states(seed, std::vector<std::int32_t>{3}),
                 rec("external permutation source slot is absent"), CorvestaErrorKind::Integrity);
    // Public slot 0 feeds source slot 1, which offers helicities 1 and 3 but not 2, so the message
    // names slot 1 with 0 states.
    expect_error(select_query_source_states(seed, std::vector<std::int32_t>{2, -1}),
                 rec("source slot 1 has 0 states for public helicity 2, expected exactly one"),
                 CorvestaErrorKind::InvalidArgument);

    const LcSelectorDomain d = bind({"GG", {}, {}, {}, {}});
    const CompactProcessSeed plain = make_seed({"GG", {}, {}, {}, {}});
    const DecodedLcQuery q = *decode_lc_query(d, plain, 0, 0);
    struct Row {
        const char* name;
        std::vector<ReductionTarget> targets;
        std::string message;
    };
    // A target repeats when both positions match, whatever the weights. Weights 1 and -1 cancel to
    // a zero total, which is refused. Two weights of 1e308 are finite on their own, but their sum
    // exceeds the largest double, about 1.8e308, and NaN ends in the same error.
    const std::vector<Row> rows = {
        {"none", {}, "on-the-fly LC query has no selected reduction target"},
        {"repeat", {{0, 1, 0.5}, {0, 1, 0.5}}, "on-the-fly LC query repeats a resolved reduction target"},
        {"zero", {{0, 0, 1.0}, {0, 1, -1.0}}, "on-the-fly LC query has zero total reduction weight"},
        {"overflow", {{0, 0, 1e308}, {0, 1, 1e308}}, "on-the-fly LC reduction coefficient sum is not finite"},
        {"nan",
         {{0, 0, std::numeric_limits<double>::quiet_NaN()}},
         "on-the-fly LC reduction coefficient sum is not finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expect_error(reduce_on_the_fly_lc_query_targets(q, row.targets), row.message,
                     CorvestaErrorKind::InvalidArgument);
    }
    // The accepted targets keep the order they were given in, with (1, 0) before (0, 0). The
    // weights need not add up to 1: here they total 0.75.
    const auto kept = *reduce_on_the_fly_lc_query_targets(q, {{1, 0, 0.25}, {0, 0, 0.5}});
    EXPECT_EQ(kept.targets, (std::vector<ReductionTarget>{{1, 0, 0.25}, {0, 0, 0.5}}));
}

}  // namespace
}  // namespace corvesta::on_the_fly
