/*
 * Checks color components, forests, port wirings, witnesses, source seeds and the state interner
 * against hand-written tables and brute-force models. Two helpers build components and forests
 * that must be valid, and a third asserts a refusal by its error kind and exact message. The table
 * tests pin chosen cases, while the random tests work out the expected answer a second, slower way
 * and compare. In the random wiring test both parents draw their slots from one shrinking list,
 * and the same wiring then runs through the library and through a plain model on vectors.
 */
#include "core/recurrence/color/color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace corvesta {
namespace {

using Kind = LcComponentKind;
using Word = std::vector<std::uint32_t>;
// The port lists below use these as the second field, so {0, S} is the start of component 0.
// Pairings and bindings hold port list positions instead: their 0 and 1 are indexes, not ends.
constexpr std::uint8_t S = kLcStrandStart;
constexpr std::uint8_t E = kLcStrandEnd;

// Takes only words that create accepts. It returns a value, so it has to use EXPECT: the ASSERT
// macros of gtest work only in functions returning void.
LcColorComponent component(Kind kind, Word word) {
    auto c = LcColorComponent::create(kind, std::move(word));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
}

// Same precondition as component(): shape, ports and components must form a valid state. Tests of
// refusals call LcColorForest::create directly instead.
LcColorForest forest(std::uint32_t shape, std::vector<LcColorPort> ports, std::vector<LcColorComponent> components) {
    auto f = LcColorForest::create(shape, std::move(ports), std::move(components));
    EXPECT_TRUE(f) << (f ? "" : f.error().message);
    return std::move(*f);
}

Word word_of(const LcColorComponent& c) { return Word(c.source_word().begin(), c.source_word().end()); }

// The ASSERT returns from this helper only, so error() is read just when there is one, and the
// caller's loop still goes on to its next row. The message is compared in full, so rewording an
// error in the library means changing the tables here too.
template <class T>
void expect_refusal(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message, message);
}

TEST(LcColorComponent, WordsAndTraces) {
    // Only traces are rotated, since a closed loop has no first slot; the other two kinds must
    // keep the given order. In the unsigned row the rotations of {7, 0xFFFFFFFF, 2} start with 7,
    // 0xFFFFFFFF and 2, and the one starting with 2 wins. Compared as signed numbers, 0xFFFFFFFF
    // would be -1 and would come first.
    const struct {
        const char* label;
        Kind kind;
        Word word;
        Word stored;
    } accepted[] = {
        {"one-slot trace", Kind::Trace, {3}, {3}},
        {"trace rotated to its least rotation", Kind::Trace, {3, 1, 2}, {1, 2, 3}},
        {"trace compares slots unsigned", Kind::Trace, {7, 0xFFFFFFFFu, 2}, {2, 7, 0xFFFFFFFFu}},
        {"open string keeps its order", Kind::OpenString, {3, 1, 2}, {3, 1, 2}},
        {"adjoint segment keeps its order", Kind::AdjointSegment, {9, 4}, {9, 4}},
    };
    for (const auto& row : accepted) {
        SCOPED_TRACE(row.label);
        const LcColorComponent c = component(row.kind, row.word);
        EXPECT_EQ(word_of(c), row.stored);
        EXPECT_EQ(c.kind(), row.kind);
    }
    // The repeats are placed next to each other, apart, and in a periodic word. {2, 1, 2, 1} has
    // two equal least rotations, both {1, 2, 1, 2}, and must be refused rather than stored.
    const struct {
        const char* label;
        Kind kind;
        Word word;
        const char* message;
    } refused[] = {
        {"empty", Kind::OpenString, {}, "an LC color component cannot have an empty source word"},
        {"slot twice in a trace",
         Kind::Trace,
         {2, 1, 2, 1},
         "an LC color component cannot contain a source slot more than once"},
        {"slot twice, apart",
         Kind::Trace,
         {5, 2, 7, 2},
         "an LC color component cannot contain a source slot more than once"},
        {"slot twice in an open string",
         Kind::OpenString,
         {4, 4},
         "an LC color component cannot contain a source slot more than once"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.label);
        expect_refusal(LcColorComponent::create(row.kind, row.word), row.message);
    }
    // The text shows the stored word, so the trace given as {3, 1, 2} prints as [1, 2, 3]. It also
    // pins the numbers printed for the kinds: 2 for a trace and 0 for an open string.
    EXPECT_EQ(diagnostic(component(Kind::Trace, {3, 1, 2})), "LCColorComponent { kind: 2, source_slots: [1, 2, 3] }");
    EXPECT_EQ(diagnostic(component(Kind::OpenString, {5})), "LCColorComponent { kind: 0, source_slots: [5] }");
}

TEST(LcColorComponent, TraceRotationIsTheLeastRotation) {
    // The constant seed gives the same generator output on each run. The order std::shuffle makes
    // from it may still differ between standard libraries.
    std::mt19937_64 rng(41);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t n = 1 + rng() % 12;
        // Odd trials draw slots from the whole u32 range (unsigned order matters).
        std::set<std::uint32_t> chosen;
        // The set drops repeated draws, so the loop runs until n different slots are in. Even
        // trials have 50 values to choose from and n is at most 12, so they can't run out.
        while (chosen.size() < n)
            chosen.insert(trial % 2 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 50));
        // The set hands the slots over in ascending order, which is already the least rotation.
        // Without the shuffle the test would pass even if create never rotated anything.
        Word word(chosen.begin(), chosen.end());
        std::shuffle(word.begin(), word.end(), rng);
        // Tries all the rotations and keeps the smallest in lexicographic order. The slots are
        // distinct, so the winner is unique and starts with the smallest slot: {4, 9, 2} gives {2,
        // 4, 9}.
        Word least = word;
        for (std::size_t r = 0; r < word.size(); ++r) {
            Word rotated = word;
            std::rotate(rotated.begin(), rotated.begin() + static_cast<std::ptrdiff_t>(r), rotated.end());
            least = std::min(least, rotated);
        }
        EXPECT_EQ(word_of(component(Kind::Trace, word)), least);
    }
}

TEST(LcColorForest, ValidationAndPortComponent) {
    const auto open = [](Word w) { return component(Kind::OpenString, std::move(w)); };
    // Each row breaks one rule and keeps the others. With two components the indexes are 0 and 1,
    // so port {2, S} is the first one outside. In the last row another port stands between the two
    // equal ones, so comparing neighbours alone would miss the repeat.
    const struct {
        const char* label;
        std::vector<LcColorPort> ports;
        std::vector<LcColorComponent> components;
        const char* message;
    } refused[] = {
        {"slot in two components",
         {},
         {open({1, 2}), open({3, 2})},
         "a dynamic LC color state cannot duplicate colored source slots"},
        {"port beyond the components",
         {{2, S}},
         {open({1}), open({2})},
         "LC color result port is outside the color forest"},
        {"port on a trace",
         {{0, S}},
         {component(Kind::Trace, {1, 2})},
         "a closed LC trace cannot expose a result port"},
        {"two ports on one endpoint",
         {{0, E}, {1, S}, {0, E}},
         {open({1}), open({2})},
         "two LC color result ports cannot bind the same strand endpoint"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.label);
        expect_refusal(LcColorForest::create(0, row.ports, row.components), row.message);
    }
    // There is a port component only when there are ports and they all sit on the same component.
    // Component 0 without a port in the third line doesn't prevent the answer 1.
    EXPECT_FALSE(forest(0, {}, {open({1})}).port_component());
    EXPECT_FALSE(forest(0, {{0, S}, {1, E}}, {open({1}), open({2})}).port_component());
    EXPECT_EQ(forest(0, {{1, S}, {1, E}}, {open({1}), open({2})}).port_component(), 1u);

    // The adjoint word is there for a state made of one adjoint segment, in stored order, and
    // absent for a state made of one open string.
    const LcColorForest adjoint = forest(4, {{0, E}}, {component(Kind::AdjointSegment, {4, 5})});
    ASSERT_TRUE(adjoint.adjoint_word());
    EXPECT_EQ(Word(adjoint.adjoint_word()->begin(), adjoint.adjoint_word()->end()), (Word{4, 5}));
    EXPECT_FALSE(forest(0, {}, {open({1})}).adjoint_word());
}

// Random valid states of open strings and adjoint segments with some ports.
LcColorForest random_state(std::mt19937_64& rng, Word& free_slots, std::size_t max_strands, bool with_traces) {
    // Slots are cut off the back of free_slots and removed from the caller's list. A second call
    // with the same list therefore can't reuse a slot, which is what keeps two parents disjoint.
    std::vector<LcColorComponent> components;
    // Gives 0 to max_strands components, so the empty state is drawn too. The loop ends early if
    // the slots run out.
    const std::size_t strands = rng() % (max_strands + 1);
    for (std::size_t s = 0; s < strands && !free_slots.empty(); ++s) {
        // The length is 1 to 3 but never more than what is left. The loop condition keeps
        // free_slots non-empty here; otherwise this would be a remainder by zero.
        const std::size_t length = 1 + rng() % std::min<std::size_t>(3, free_slots.size());
        Word word(free_slots.end() - static_cast<std::ptrdiff_t>(length), free_slots.end());
        free_slots.resize(free_slots.size() - length);
        // The number is cast straight to the kind, so this depends on the numeric values of the
        // enum. A trace is 2, as the diagnostic test pins, so the remainder by 2 leaves traces
        // out.
        const int pick = static_cast<int>(rng() % (with_traces ? 3 : 2));
        components.push_back(component(static_cast<Kind>(pick), word));
    }
    std::vector<LcColorPort> ports;
    for (std::uint32_t c = 0; c < components.size(); ++c) {
        // A forest refuses a port on a trace, so traces must be passed over for the state to be
        // valid.
        if (components[c].kind() == Kind::Trace) continue;
        // An end gets a port with a chance of two in three, at most once. Strands with no port,
        // one port or two ports all occur, and no endpoint is bound twice.
        for (std::uint8_t end : {S, E})
            if (rng() % 3 != 0) ports.push_back({c, end});
    }
    // Mixes the ports so that a port's position in the list says nothing about its component or
    // end. Code that confuses the two indexes then shows up.
    std::shuffle(ports.begin(), ports.end(), rng);
    return forest(static_cast<std::uint32_t>(rng() % 5), std::move(ports), std::move(components));
}

// Returns the slots 1 to count, each exactly once, in random order, so that pieces cut from the
// list are valid words.
Word shuffled_slots(std::mt19937_64& rng, std::uint32_t count) {
    Word slots(count);
    std::iota(slots.begin(), slots.end(), 1u);
    std::shuffle(slots.begin(), slots.end(), rng);
    return slots;
}

// The repeat checks of components and states against a plain reference
// (sets, first faulty port first), for words, slot lists and port lists on
// both sides of the length where the checks change method, the repeat at
// either end or inside, and a faulty port before or after a repeated one.
TEST(LcColorForest, RepeatsAreFoundInShortAndLongLists) {
    const char* kRepeatedSlot = "an LC color component cannot contain a source slot more than once";
    const char* kSharedSlot = "a dynamic LC color state cannot duplicate colored source slots";
    const char* kOutside = "LC color result port is outside the color forest";
    const char* kSameEndpoint = "two LC color result ports cannot bind the same strand endpoint";
    std::mt19937_64 rng(47);
    // Draws from the whole u32 range until n different values are in, then shuffles them, because
    // the set returns them sorted.
    const auto distinct_slots = [&rng](std::size_t n) {
        std::set<std::uint32_t> chosen;
        while (chosen.size() < n) chosen.insert(static_cast<std::uint32_t>(rng()));
        Word w(chosen.begin(), chosen.end());
        std::shuffle(w.begin(), w.end(), rng);
        return w;
    };
    for (const std::size_t n : {2u, 5u, 31u, 32u, 33u, 34u, 64u, 200u}) {
        for (const char* repeat : {"none", "first at the end", "inside", "last at the front"}) {
            SCOPED_TRACE(std::to_string(n) + " slots, repeat " + repeat);
            Word word = distinct_slots(n);
            // Each placement overwrites one slot with a copy of another, so the word keeps its
            // length n. With n = 2 the three placements all give two equal neighbours.
            if (std::string_view(repeat) == "first at the end") word.back() = word.front();
            // Makes two neighbours equal at the middle: for n = 5 slot 2 becomes a copy of slot 1,
            // and for n = 2 slot 1 a copy of slot 0.
            if (std::string_view(repeat) == "inside") word[n / 2] = word[n / 2 - 1];
            if (std::string_view(repeat) == "last at the front") word.front() = word.back();
            // The expectation is taken from the word itself and not from the label, so it stays
            // right if the placements above change.
            const bool repeated = std::set<std::uint32_t>(word.begin(), word.end()).size() != word.size();
            const auto c = LcColorComponent::create(Kind::OpenString, word);
            if (repeated) expect_refusal(c, kRepeatedSlot);
            else EXPECT_TRUE(c);

            // The same slots as a state of strands of one to three slots
            // (a repeat inside one strand is refused above), with a port on
            // every end, perhaps one port twice and one beyond the strands.
            std::vector<LcColorComponent> strands;
            std::vector<Word> words;
            // Cuts the word into pieces of 1 to 3 slots, the last one limited to what is left. The
            // two equal slots may land in one piece or in two.
            for (std::size_t at = 0; at < word.size();) {
                const std::size_t length = std::min<std::size_t>(1 + rng() % 3, word.size() - at);
                words.emplace_back(word.begin() + static_cast<std::ptrdiff_t>(at),
                                   word.begin() + static_cast<std::ptrdiff_t>(at + length));
                at += length;
            }
            bool words_valid = true;
            // If both copies fell into one piece, that component is already refused and there are
            // no strands to build a state from. The round then ends at the continue below, having
            // checked the component only.
            for (const Word& w : words) {
                auto made = LcColorComponent::create(Kind::OpenString, w);
                if (!made) {
                    words_valid = false;
                    break;
                }
                strands.push_back(std::move(*made));
            }
            if (!words_valid) continue;
            std::vector<LcColorPort> ports;
            for (std::uint32_t s = 0; s < strands.size(); ++s)
                for (const std::uint8_t end : {S, E}) ports.push_back({s, end});
            std::shuffle(ports.begin(), ports.end(), rng);
            // In about half the rounds one existing port is copied to a random position. The word
            // has at least two slots, so there is at least one strand with two ports and the
            // remainders are never by zero. The copied element lives in the vector being changed,
            // which std::vector::insert has to handle for a single value.
            if (rng() % 2)
                ports.insert(ports.begin() + static_cast<std::ptrdiff_t>(rng() % ports.size()),
                             ports[rng() % ports.size()]);
            // The index strands.size() is one past the last strand. The position runs from the
            // front to the very end, so this port may come before or after the repeated one.
            if (rng() % 2)
                ports.insert(ports.begin() + static_cast<std::ptrdiff_t>(rng() % (ports.size() + 1)),
                             LcColorPort{static_cast<std::uint32_t>(strands.size()), S});

            // Holds the message the reference predicts, and stays empty while the state is valid.
            // Slots are examined before ports, so a shared slot decides the error even if a port
            // is faulty too.
            std::string expected;
            std::set<std::uint32_t> slots_seen;
            for (const Word& w : words)
                for (const std::uint32_t slot : w)
                    if (!slots_seen.insert(slot).second) expected = kSharedSlot;
            std::set<std::pair<std::uint32_t, std::uint8_t>> ends_seen;
            // The first faulty port in list order decides the message. With two strands, the ports
            // (0, S), (2, S), (0, S) give the error for a port outside, because the repeat comes
            // later.
            for (const LcColorPort& port : ports) {
                if (!expected.empty()) break;
                if (port.component >= strands.size()) expected = kOutside;
                else if (!ends_seen.insert({port.component, port.end}).second) expected = kSameEndpoint;
            }
            const auto state = LcColorForest::create(0, ports, strands);
            if (expected.empty()) EXPECT_TRUE(state) << state.error().message;
            else expect_refusal(state, expected);
        }
    }
}

TEST(LcColorForest, ReversalTwiceIsTheIdentity) {
    std::mt19937_64 rng(43);
    // Traces are included here, since reversing one also needs its rotation worked out anew. Four
    // strands of at most three slots use at most 12 of the 30 slots.
    for (int trial = 0; trial < 500; ++trial) {
        Word slots = shuffled_slots(rng, 30);
        const LcColorForest state = random_state(rng, slots, 4, true);
        const LcColorForest reversed = LcColorForest::from_components(state).value();
        EXPECT_EQ(LcColorForest::from_components(reversed).value(), state);
        // reflect and from_components must agree on the same input, so both are held to one
        // definition of reversal.
        EXPECT_EQ(state.reflect().value(), reversed);
    }
    // Reversal turns each word around and also turns around the order of the components. The open
    // string moves from index 0 to index 1 and its start becomes its end, so port {0, S} turns
    // into {1, E}. The shape stays 3.
    const LcColorForest state =
        forest(3, {{0, S}}, {component(Kind::OpenString, {1, 2}), component(Kind::Trace, {5, 3, 4})});
    const LcColorForest reversed = LcColorForest::from_components(state).value();
    ASSERT_EQ(reversed.components().size(), 2u);
    EXPECT_EQ(word_of(reversed.components()[0]), (Word{3, 5, 4}));  // trace [3,4,5] read backwards, re-canonicalised
    EXPECT_EQ(word_of(reversed.components()[1]), (Word{2, 1}));
    EXPECT_EQ(std::vector<LcColorPort>(reversed.result_ports().begin(), reversed.result_ports().end()),
              (std::vector<LcColorPort>{{1, E}}));
    EXPECT_EQ(reversed.shape_kind(), 3u);
}

TEST(LcColorParentPorts, Validation) {
    // A pairing reads {parent, port, parent, port} and a binding reads {parent, port}. In the
    // third row port 0 of parent 0 stands in both pairings, once on the left and once on the
    // right, so both sides must be searched. Binding a port twice gives the same message as
    // pairing and binding it.
    const struct {
        const char* label;
        std::array<std::uint8_t, 2> order;
        std::vector<LcColorPortPairing> pairings;
        std::vector<LcColorPortBinding> bindings;
        const char* message;
    } refused[] = {
        {"order", {0, 0}, {}, {}, "LC color component parent order must be [0, 1] or [1, 0]"},
        {"port paired with itself", {0, 1}, {{0, 1, 0, 1}}, {}, "an LC color port cannot be paired with itself"},
        {"port in two pairings",
         {1, 0},
         {{0, 0, 1, 0}, {1, 1, 0, 0}},
         {},
         "an LC color parent port is consumed by more than one pairing"},
        {"paired and bound",
         {0, 1},
         {{0, 0, 1, 0}},
         {{1, 0}},
         "an LC color parent port is both paired and exposed as a result port"},
        {"bound twice",
         {0, 1},
         {},
         {{1, 3}, {1, 3}},
         "an LC color parent port is both paired and exposed as a result port"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.label);
        expect_refusal(LcColorParentPorts::create(row.order, row.pairings, row.bindings), row.message);
    }
    EXPECT_TRUE(LcColorParentPorts::create({1, 0}, {{0, 0, 1, 7}}, {{0, 9}}));  // counts are checked by the wiring
}

// ---- Wiring -------------------------------------------------------------------

struct WiringCase {
    const char* label;
    LcColorForest left, right;
    LcColorParentPorts ports;
    std::vector<LcColorComponent> components;
    std::vector<LcColorPort> result_ports;
};

TEST(LcColorWiring, JoinsClosesAndCompacts) {
    const auto open = [](Word w) { return component(Kind::OpenString, std::move(w)); };
    const auto adjoint = [](Word w) { return component(Kind::AdjointSegment, std::move(w)); };
    const auto ports = [](std::array<std::uint8_t, 2> order, std::vector<LcColorPortPairing> p,
                          std::vector<LcColorPortBinding> b) {
        return LcColorParentPorts::create(order, std::move(p), std::move(b)).value();
    };
    // In the first case pairing {0, 1, 1, 0} joins port 1 of the left parent, the end of [1, 2],
    // to port 0 of the right one, the start of [3]. In the second it takes the left parent's port
    // 0, the start, so [1, 2] is turned to [2, 1] before [3] follows. The left strand's old end is
    // now the start of the result, which is why binding {0, 1} becomes {0, S}.
    const std::vector<WiringCase> cases = {
        {"end of [1,2] joined to the start of [3]",
         forest(0, {{0, S}, {0, E}}, {open({1, 2})}),
         forest(0, {{0, S}, {0, E}}, {open({3})}),
         ports({0, 1}, {{0, 1, 1, 0}}, {{0, 0}, {1, 1}}),
         {open({1, 2, 3})},
         {{0, S}, {0, E}}},
        {"start of [1,2] joined to the start of [3]: the first strand is reversed",
         forest(0, {{0, S}, {0, E}}, {open({1, 2})}),
         forest(0, {{0, S}, {0, E}}, {open({3})}),
         ports({0, 1}, {{0, 0, 1, 0}}, {{0, 1}, {1, 1}}),
         {open({2, 1, 3})},
         {{0, S}, {0, E}}},
        {"both ends of an adjoint segment close into a canonical trace",
         forest(0, {{0, E}, {0, S}}, {adjoint({5, 2, 9})}),
         forest(0, {}, {}),
         ports({0, 1}, {{0, 0, 0, 1}}, {}),
         {component(Kind::Trace, {2, 9, 5})},
         {}},
        {"join followed by a close into a trace",
         forest(0, {{0, S}, {0, E}}, {open({1, 2})}),
         forest(0, {{0, S}, {0, E}}, {open({3, 4})}),
         ports({0, 1}, {{0, 1, 1, 0}, {1, 1, 0, 0}}, {}),
         {component(Kind::Trace, {1, 2, 3, 4})},
         {}},
        {"join across parents kept at the lower index",
         forest(0, {{1, E}}, {open({7}), adjoint({1, 2})}),
         forest(0, {{0, S}, {0, E}}, {adjoint({3})}),
         ports({0, 1}, {{0, 0, 1, 0}}, {{1, 1}}),
         {open({7}), adjoint({1, 2, 3})},
         {{1, E}}},
        {"parent order [1, 0] puts the right components first",
         forest(0, {{0, E}}, {open({1, 2})}),
         forest(0, {{0, S}}, {open({3})}),
         ports({1, 0}, {}, {{0, 0}, {1, 0}}),
         {open({3}), open({1, 2})},
         {{1, E}, {0, S}}},
        {"joined strand dropped at the higher index, later strands move down",
         forest(0, {{0, E}}, {open({1}), open({2})}),
         forest(0, {{0, S}}, {open({3}), open({4})}),
         ports({1, 0}, {{1, 0, 0, 0}}, {}),
         {open({3, 1}), open({4}), open({2})},
         {}},
    };
    // In the join-then-close case the first pairing makes [1, 2, 3, 4], and the second finds both
    // its ports on that one strand and closes it. In the last case the strands are listed as [3],
    // [4], [1], [2]. Joining indexes 0 and 2 keeps 0 as [3, 1] and drops 2, so [2] moves from
    // index 3 to 2.
    for (const WiringCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto child = LcColorWiring::apply(c.ports, c.left, c.right, 6);
        ASSERT_TRUE(child) << child.error().message;
        // Comparing whole forests covers the shape, the components and the ports at once.
        EXPECT_EQ(*child, forest(6, c.result_ports, c.components));
    }
}

TEST(LcColorWiring, Refusals) {
    const auto open = [](Word w) { return component(Kind::OpenString, std::move(w)); };
    // Together the parents expose three ports, and a wiring has to use each of them exactly once.
    // Slot 2 in shared_slot also occurs in two_ports, for the two rows about a slot held by both
    // parents.
    const LcColorForest two_ports = forest(0, {{0, S}, {0, E}}, {open({1, 2})});
    const LcColorForest one_port = forest(0, {{0, S}}, {open({3})});
    const LcColorForest shared_slot = forest(0, {{0, S}}, {open({2, 5})});
    // Except for the first row, each wiring names three ports in total, so the count is right and
    // the refusal comes from the fault in the label. The last two rows use the same parents:
    // joining them would give [1, 2, 2, 5], refused as a component, while keeping them apart is
    // refused as a state.
    const struct {
        const char* label;
        LcColorParentPorts ports;  // raw records: the wiring checks them itself
        const LcColorForest* left;
        const LcColorForest* right;
        const char* message;
    } rows[] = {
        {"port count",
         {{0, 1}, {{0, 0, 1, 0}}, {}},
         &two_ports,
         &one_port,
         "LC color wiring does not consume every parent result port exactly once"},
        {"absent parent port",
         {{0, 1}, {{0, 2, 1, 0}}, {{0, 0}}},
         &two_ports,
         &one_port,
         "LC color wiring references an absent parent result port"},
        {"absent parent",
         {{0, 1}, {{2, 0, 1, 0}}, {{0, 0}}},
         &two_ports,
         &one_port,
         "LC color wiring references an absent parent result port"},
        {"absent bound port",
         {{0, 1}, {{0, 1, 1, 0}}, {{0, 5}}},
         &two_ports,
         &one_port,
         "LC color wiring references an absent parent result port"},
        {"port consumed twice",
         {{0, 1}, {{0, 0, 1, 0}}, {{1, 0}}},
         &two_ports,
         &one_port,
         "LC color wiring consumes one parent result port twice"},
        {"bad parent order",
         {{1, 1}, {}, {{0, 0}, {0, 1}, {1, 0}}},
         &two_ports,
         &one_port,
         "LC color component parent order must be [0, 1] or [1, 0]"},
        {"a slot of both parents, joined",
         {{0, 1}, {{0, 1, 1, 0}}, {{0, 0}}},
         &two_ports,
         &shared_slot,
         "an LC color component cannot contain a source slot more than once"},
        {"a slot of both parents, kept apart",
         {{0, 1}, {}, {{0, 0}, {0, 1}, {1, 0}}},
         &two_ports,
         &shared_slot,
         "a dynamic LC color state cannot duplicate colored source slots"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        expect_refusal(LcColorWiring::apply(row.ports, *row.left, *row.right, 0), row.message);
    }
}

// An independent model of the wiring: strands as plain words, ports as
// (strand, end) references.  Joining A at ea to B at eb concatenates A read
// towards ea with B read away from eb; A's other end becomes the start and
// B's other end the end.  Closing makes a trace in its least rotation.
struct NaiveChild {
    // Turns false when a join would put one slot twice into a strand. The components and ports are
    // then left empty.
    bool ok = true;
    std::vector<LcColorComponent> components;
    std::vector<LcColorPort> ports;
};

// Works through the pairings in list order on plain words and keeps a table of where each parent
// port now sits. Port and parent numbers are used as indexes unchecked, so the wiring must already
// be valid for these two parents.
NaiveChild naive_wiring(const LcColorParentPorts& wiring, const LcColorForest& left, const LcColorForest& right) {
    struct Strand {
        Word word;
        Kind kind;
        // A strand that was joined into another is only marked, not erased. The indexes held in
        // refs would otherwise shift after each join; the renumbering happens once, at the end.
        bool alive = true;
    };
    std::vector<Strand> strands;
    std::array<std::size_t, 2> offset{};
    const std::array<const LcColorForest*, 2> parents{&left, &right};
    // Lists the strands in parent order and notes where each parent begins. With order [1, 0] and
    // a right parent of two components, the right one starts at 0 and the left one at 2.
    for (const std::uint8_t p : wiring.parent_order) {
        offset[p] = strands.size();
        for (const LcColorComponent& c : parents[p]->components()) strands.push_back({word_of(c), c.kind()});
    }
    std::array<std::vector<std::pair<std::size_t, int>>, 2> refs;  // (strand, end) of every parent port
    for (std::size_t p = 0; p < 2; ++p)
        for (const LcColorPort& port : parents[p]->result_ports())
            refs[p].push_back({port.component + offset[p], port.end});
    NaiveChild out;
    for (const LcColorPortPairing& pairing : wiring.pairings) {
        // The bindings are copies, and they have to be: the loop at the end of a join rewrites
        // refs while still comparing against a and b.
        const auto [a, ea] = refs[pairing.parent_a][pairing.port_a];
        const auto [b, eb] = refs[pairing.parent_b][pairing.port_b];
        // Both ports lie on one strand, so this pairing closes it. The two may have been on
        // different strands at first and have come together through an earlier pairing.
        if (a == b) {
            Word least = strands[a].word;
            for (std::size_t r = 0; r < least.size(); ++r) {
                Word rotated = strands[a].word;
                std::rotate(rotated.begin(), rotated.begin() + static_cast<std::ptrdiff_t>(r), rotated.end());
                least = std::min(least, rotated);
            }
            // Both ends of the strand are used up by this pairing, so no later pairing or binding
            // refers to it.
            strands[a] = {least, Kind::Trace};
            continue;
        }
        Word joined = strands[a].word;
        // A has to finish at the joined end and B has to begin there. With A = [1, 2] joined at
        // its start and B = [3, 4] joined at its end, A turns to [2, 1], B to [4, 3], and the
        // result is [2, 1, 4, 3].
        if (ea == S) std::reverse(joined.begin(), joined.end());
        Word tail = strands[b].word;
        if (eb == E) std::reverse(tail.begin(), tail.end());
        joined.insert(joined.end(), tail.begin(), tail.end());
        if (std::set<std::uint32_t>(joined.begin(), joined.end()).size() != joined.size()) {
            out.ok = false;
            return out;
        }
        // The result stays an adjoint segment only if both sides are; joining with an open string
        // makes an open string.
        const Kind kind = strands[a].kind == Kind::AdjointSegment && strands[b].kind == Kind::AdjointSegment
                              ? Kind::AdjointSegment
                              : Kind::OpenString;
        // The result takes the lower index whichever side was named first in the pairing. The word
        // order still follows a and b, not the indexes.
        const std::size_t keep = std::min(a, b), drop = std::max(a, b);
        strands[keep] = {joined, kind};
        strands[drop].alive = false;
        for (auto& table : refs)
            for (auto& ref : table) {
                // A's free end is now the start of the kept strand and B's the end. The else
                // matters: with a = 2 and b = 0 the kept index is 0, so a port just moved to {0,
                // S} would match b as well and end up at the end. Ports already used are rewritten
                // too, but they aren't read again.
                if (ref.first == a) ref = {keep, S};
                else if (ref.first == b) ref = {keep, E};
            }
    }
    // Maps the old strand indexes to those of the child, closing the gaps left by joins. Entries
    // of dropped strands stay 0 and aren't read, since refs now points to the kept ones.
    std::vector<std::uint32_t> index(strands.size());
    for (std::size_t i = 0; i < strands.size(); ++i) {
        if (!strands[i].alive) continue;
        index[i] = static_cast<std::uint32_t>(out.components.size());
        out.components.push_back(component(strands[i].kind, strands[i].word));
    }
    // The child's ports follow the order of the bindings, not the order of the strands.
    for (const LcColorPortBinding& binding : wiring.result_bindings) {
        const auto [strand, end] = refs[binding.parent][binding.port];
        out.ports.push_back({index[strand], static_cast<std::uint8_t>(end)});
    }
    return out;
}

TEST(LcColorWiring, AgreesWithNaiveStringJoining) {
    std::mt19937_64 rng(47);
    int joined = 0, closed = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        // Two parents of at most three strands with three slots each need at most 18 of the 24
        // slots, so the list never runs out.
        Word slots = shuffled_slots(rng, 24);
        // Traces are left out of the parents, so a trace in the child can only come from a closing
        // pairing. The count of closed strands below relies on this.
        const LcColorForest left = random_state(rng, slots, 3, false);
        const LcColorForest right = random_state(rng, slots, 3, false);
        std::vector<std::pair<std::uint8_t, std::uint8_t>> refs;
        // Lists the ports of both parents as (parent, port index). With three strands a parent has
        // at most six ports, which fits the 8-bit counter.
        for (std::uint8_t p = 0; p < 2; ++p)
            for (std::uint8_t i = 0; i < (p == 0 ? left : right).result_ports().size(); ++i) refs.push_back({p, i});
        std::shuffle(refs.begin(), refs.end(), rng);
        // Draws from no pairing up to as many as the ports allow. With five ports that is 0, 1 or
        // 2.
        const std::size_t pairings = refs.empty() ? 0 : rng() % (refs.size() / 2 + 1);
        std::vector<LcColorPortPairing> pairing_list;
        std::vector<LcColorPortBinding> binding_list;
        for (std::size_t i = 0; i < pairings; ++i)
            pairing_list.push_back(
                {refs[2 * i].first, refs[2 * i].second, refs[2 * i + 1].first, refs[2 * i + 1].second});
        // Ports left over from the pairings are bound, so each one is used exactly once, as the
        // wiring demands. With five ports and two pairings, entries 0 to 3 are paired and entry 4
        // is bound.
        for (std::size_t i = 2 * pairings; i < refs.size(); ++i)
            binding_list.push_back({refs[i].first, refs[i].second});
        const std::array<std::uint8_t, 2> order =
            rng() % 2 ? std::array<std::uint8_t, 2>{0, 1} : std::array<std::uint8_t, 2>{1, 0};
        const LcColorParentPorts wiring = LcColorParentPorts::create(order, pairing_list, binding_list).value();

        const NaiveChild expected = naive_wiring(wiring, left, right);
        const auto child = LcColorWiring::apply(wiring, left, right, 2);
        ASSERT_TRUE(expected.ok) << "slots are distinct across parents";
        ASSERT_TRUE(child) << "trial " << trial << ": " << child.error().message;
        EXPECT_EQ(*child, forest(2, expected.ports, expected.components)) << "trial " << trial;
        // Counts the trials with at least one pairing, including those that only close a strand.
        joined += pairings > 0;
        for (const LcColorComponent& c : child->components()) closed += c.kind() == Kind::Trace;
    }
    // Guards against a test that passes without testing much: if the generators changed so that
    // joins or closures became rare, these limits would fail.
    EXPECT_GT(joined, 1000);
    EXPECT_GT(closed, 100);
}

// ---- Witnesses and seeds --------------------------------------------------------

const ExactComplexRational kOne = ExactComplexRational::one();

// Puts the arguments that vary most first and gives the rest harmless defaults: identity
// permutation, no reversal, factor one. It returns the Result unopened, so that refusals can be
// checked too.
Result<LcColorWitness> witness(LcColorComponentOperation op, std::optional<Kind> kind,
                               std::optional<LcComponentRole> role, std::optional<std::uint32_t> shape,
                               LcColorParentPorts ports = {}, std::uint8_t mask = 0,
                               std::array<std::uint8_t, 2> permutation = {0, 1}, ExactComplexRational factor = kOne) {
    return LcColorWitness::check_contract(permutation, mask, op, kind, role, shape, std::move(ports), factor,
                                          ProofDigest{});
}

TEST(LcColorWitness, ContractChecks) {
    using Op = LcColorComponentOperation;
    constexpr auto active = LcComponentRole::Active;
    constexpr auto passive = LcComponentRole::Passive;
    const ExactComplexRational zero = ExactComplexRational::zero();
    // Zero real part and imaginary part one. The factor isn't zero, so it must be accepted; a
    // check of the real part alone would refuse it.
    const ExactComplexRational imaginary{ExactRational::zero(), ExactRational::one()};
    // The witnesses are made while the table is built and only examined in the loop. A mask of 3,
    // both parents reversed, is accepted and 4 is refused. A closure may name a component kind but
    // no role or shape, while an inheritance needs an active role and a shape but no kind.
    const struct {
        const char* label;
        Result<LcColorWitness> result;
        const char* message;  // null: accepted
    } rows[] = {
        {"input permutation", witness(Op::ConcatenateJoin, Kind::OpenString, active, 1, {}, 0, {1, 1}),
         "LC color witness input permutation must be [0, 1] or [1, 0]"},
        {"reversal mask", witness(Op::ConcatenateJoin, Kind::OpenString, active, 1, {}, 4),
         "LC color witness has an invalid parent-reversal mask"},
        {"zero factor", witness(Op::ConcatenateJoin, Kind::OpenString, active, 1, {}, 0, {0, 1}, zero),
         "an executable LC color witness cannot have zero factor"},
        {"imaginary factor", witness(Op::ConcatenateJoin, Kind::OpenString, active, 1, {}, 3, {1, 0}, imaginary),
         nullptr},
        {"inheritance without shape", witness(Op::InheritLeft, std::nullopt, active, std::nullopt),
         "an LC inheritance witness requires an active result role and shape"},
        {"inheritance with a component kind", witness(Op::InheritRight, Kind::Trace, active, 2),
         "an LC inheritance witness requires an active result role and shape"},
        {"inheritance passive", witness(Op::InheritRight, std::nullopt, passive, 2),
         "an LC inheritance witness requires an active result role and shape"},
        {"inheritance", witness(Op::InheritLeft, std::nullopt, active, 2), nullptr},
        {"join without role", witness(Op::ConcatenateJoin, Kind::OpenString, std::nullopt, 1),
         "an LC join witness requires result component, role, and shape contracts"},
        {"closure with a role", witness(Op::Close, std::nullopt, active, std::nullopt),
         "an LC closure witness cannot declare an active result color state"},
        {"closure with a shape", witness(Op::Close, std::nullopt, std::nullopt, 0),
         "an LC closure witness cannot declare an active result color state"},
        {"closure with a component kind", witness(Op::Close, Kind::Trace, std::nullopt, std::nullopt), nullptr},
        {"keep with a role", witness(Op::ConcatenateKeep, std::nullopt, passive, 1),
         "a passive LC witness requires only a result shape contract"},
        {"empty with a kind", witness(Op::Empty, Kind::OpenString, std::nullopt, 1),
         "a passive LC witness requires only a result shape contract"},
        {"empty", witness(Op::Empty, std::nullopt, std::nullopt, 1), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.message == nullptr) {
            EXPECT_TRUE(row.result) << row.result.error().message;
        } else {
            expect_refusal(row.result, row.message);
        }
    }
}

TEST(LcColorWitness, ApplicationToParents) {
    using Op = LcColorComponentOperation;
    const auto open = [](Word w) { return component(Kind::OpenString, std::move(w)); };
    const LcColorForest left = forest(1, {{0, S}, {0, E}}, {open({1, 2})});
    const LcColorForest right = forest(1, {{0, S}, {0, E}}, {open({3, 4})});
    // Joins the end of the left string to the start of the right one, and exposes the two outer
    // ends. Without reversal this would give [1, 2, 3, 4].
    const LcColorParentPorts join = LcColorParentPorts::create({0, 1}, {{0, 1, 1, 0}}, {{0, 0}, {1, 1}}).value();

    // Mask 3 reads both parents reversed: [2,1] + [4,3].
    const LcColorWitness both =
        witness(Op::ConcatenateJoin, Kind::OpenString, LcComponentRole::Active, 9, join, 3).value();
    // There are two layers here: value() opens the Result, and what remains is an optional, empty
    // for an operation that leaves no color state.
    const auto child = both.result_color_shape(left, right).value();
    ASSERT_TRUE(child);
    EXPECT_EQ(*child, forest(9, {{0, S}, {0, E}}, {open({2, 1, 4, 3})}));
    const LcColorWitness plain =
        witness(Op::ConcatenateJoin, Kind::OpenString, LcComponentRole::Active, 9, join, 0).value();
    // Reflecting the parents by hand and applying mask 0 must match mask 3 on the parents as they
    // are. The same wiring works in both, so a reversed [2, 1] must again have its start at port 0
    // and its end at port 1.
    EXPECT_EQ(plain.result_color_shape(left.reflect().value(), right.reflect().value()).value(), child);
    EXPECT_EQ(left, forest(1, {{0, S}, {0, E}}, {open({1, 2})}));  // parents untouched

    // A closure pairing every port: components only.
    const LcColorParentPorts close_all = LcColorParentPorts::create({0, 1}, {{0, 1, 1, 0}, {1, 1, 0, 0}}, {}).value();
    const LcColorWitness closure = witness(Op::Close, std::nullopt, std::nullopt, std::nullopt, close_all).value();
    const auto closed = closure.closed_components(left, right).value();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], component(Kind::Trace, {1, 2, 3, 4}));
    // A closure leaves no color state, so the call succeeds with an empty optional instead of
    // failing.
    EXPECT_EQ(closure.result_color_shape(left, right).value(), std::nullopt);

    // The witness itself can be made, but its wiring still binds two ports. The refusal comes only
    // when it is applied to parents, and from both calls.
    const LcColorWitness leaky = witness(Op::Close, std::nullopt, std::nullopt, std::nullopt, join).value();
    expect_refusal(leaky.closed_components(left, right), "an LC closure leaves an exposed color port");
    expect_refusal(leaky.result_color_shape(left, right), "an LC closure leaves an exposed color port");
    expect_refusal(plain.closed_components(left, right),
                   "closed-components is available only for an LC closure witness");
    // The right parent has no ports here while the wiring expects two from it, so the error of the
    // wiring step comes through unchanged.
    expect_refusal(closure.closed_components(left, forest(1, {}, {})),
                   "LC color wiring does not consume every parent result port exactly once");
}

TEST(LcSourceSeed, ColourStatesOfSources) {
    using Op = LcSourceSeedOperation;
    // The second field is the shape, which turns up as the shape of the resulting state.
    const LcSourceSeed adjoint{Op::Singleton, 4, Kind::AdjointSegment, LcComponentRole::Active};
    const LcSourceSeed quark{Op::Singleton, 2, Kind::OpenString, LcComponentRole::Active};
    const LcSourceSeed passive{Op::Singleton, 2, Kind::OpenString, LcComponentRole::Passive};
    const LcSourceSeed empty{Op::Empty, 7, std::nullopt, LcComponentRole::Active};

    // An adjoint source exposes both ends, the end first. A fundamental one exposes only its end
    // and an antifundamental one only its start, though both use the same seed. The slot passed in
    // becomes the one-slot word.
    EXPECT_EQ(lc_source_seed_component(adjoint, 7, kColorAdjoint).value(),
              forest(4, {{0, E}, {0, S}}, {component(Kind::AdjointSegment, {7})}));
    EXPECT_EQ(lc_source_seed_component(quark, 3, kColorFundamental).value(),
              forest(2, {{0, E}}, {component(Kind::OpenString, {3})}));
    EXPECT_EQ(lc_source_seed_component(quark, 3, kColorAntifundamental).value(),
              forest(2, {{0, S}}, {component(Kind::OpenString, {3})}));
    // An empty seed gives a state with no components or ports. The slot number 5 appears nowhere
    // in it, and only the shape 7 is carried over.
    const LcColorForest singlet = lc_source_seed_component(empty, 5, kColorSinglet).value();
    EXPECT_TRUE(singlet.components().empty());
    EXPECT_TRUE(singlet.result_ports().empty());
    EXPECT_EQ(singlet.shape_kind(), 7u);

    // The kind in the seed isn't enough: the representation has to suit it as well. A passive role
    // is refused for a colored source, and an empty seed accepts no colored representation.
    expect_refusal(lc_source_seed_component(quark, 3, 6),
                   "a singleton LC source seed has unsupported representation 6");
    expect_refusal(lc_source_seed_component(passive, 3, kColorFundamental),
                   "a colored LC source seed must expose active result ports");
    expect_refusal(lc_source_seed_component(empty, 3, kColorFundamental),
                   "an empty LC source seed requires the singlet representation");
}

TEST(DynamicLcColorStateInterner, DenseIdsForDistinctStates) {
    const auto open = [](Word w) { return component(Kind::OpenString, std::move(w)); };
    DynamicLcColorStateInterner interner;
    // The variants differ from the first state in one part only, the port's end or the shape, so
    // an interner that ignored either would give two of them the same id.
    const LcColorForest a = forest(1, {{0, S}}, {open({1, 2})});
    const LcColorForest other_end = forest(1, {{0, E}}, {open({1, 2})});
    const LcColorForest other_shape = forest(2, {{0, S}}, {open({1, 2})});
    const LcColorForest empty = forest(1, {}, {});
    // New states get the next number in order of first appearance, and a known state gets its old
    // id back without using up a number. That is why the shape variant gets 2 although it is the
    // fourth call.
    EXPECT_EQ(interner.intern(a).value(), 0u);
    EXPECT_EQ(interner.intern(other_end).value(), 1u);
    EXPECT_EQ(interner.intern(a).value(), 0u);
    EXPECT_EQ(interner.intern(other_shape).value(), 2u);
    EXPECT_EQ(interner.intern(empty).value(), 3u);
    // This forest is a newly built object, so the lookup has to go by content and not by identity.
    EXPECT_EQ(interner.intern(forest(1, {{0, S}}, {open({1, 2})})).value(), 0u);
    ASSERT_EQ(interner.size(), 4u);
    EXPECT_EQ(interner.state(1), other_end);
    EXPECT_EQ(interner.state(3), empty);

    // After the move the ids must still be found, so the lookup and the stored states have to move
    // together.
    DynamicLcColorStateInterner moved = std::move(interner);
    EXPECT_EQ(moved.intern(other_shape).value(), 2u);

    // The argument limits how many states fit, which lets the overflow error be reached with three
    // states. The refused call must leave the size at 2, and a state already known must still get
    // its id from a full interner.
    DynamicLcColorStateInterner small(2);
    EXPECT_EQ(small.intern(a).value(), 0u);
    EXPECT_EQ(small.intern(other_end).value(), 1u);
    expect_refusal(small.intern(empty), "dynamic LC color-state interner exceeds u32");
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(small.intern(a).value(), 0u);
}

}  // namespace
}  // namespace corvesta
