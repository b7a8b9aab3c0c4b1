/*
 * Pins down the results of small predicates and searches over lists, sets, maps and strings. Two
 * of the tables store each result as it is computed while the table is built, and two others store
 * the inputs and make the call inside the loop; both kinds compare row by row under a label that a
 * failure prints. Between the runtime tests, a block of concepts and static_asserts fixes at
 * compile time which element types the searches accept. The tests share no mutable state, so their
 * order does not matter.
 */
#include "core/foundations/predicates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvesta {
namespace {

using Texts = std::vector<std::string>;
using U32s = std::vector<std::uint32_t>;

// True reports a broken order here, so lists with no neighbouring pair, empty or of one element,
// give false. The strict checks also reject equal neighbours, while u32_values_not_ascending lets
// 0, 0, 3 pass. The duplicate checks look at neighbours only: 2, 1, 2 gives false, so a caller who
// wants every duplicate found must sort first.
TEST(Predicates, OrderingAndUniqueness) {
    struct Case {
        const char* label;
        // Filled while the array is initialised, so every call has already run before the loop
        // sets its first trace label.
        bool got;
        bool expected;
    };
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Text order is by unsigned byte. The byte 0xC3 is 195 and sorts after "z" at 122; read as a
    // signed char it would be -61 and the row would flip to true. A proper prefix sorts first, so
    // "avx" before "avx2" is ascending.
    const Case cases[] = {
        {"empty texts", strings_not_strictly_ascending_eager_load(Texts{}), false},
        {"one text", strings_not_strictly_ascending_eager_load(Texts{"z"}), false},
        {"equal neighbours", strings_not_strictly_ascending_eager_load_2(Texts{"avx2", "avx2"}), true},
        {"descending", strings_not_strictly_ascending_eager_manifest(Texts{"fma", "avx2"}), true},
        {"proper prefix first", strings_not_strictly_ascending_evaluator_payload(Texts{"avx", "avx2"}), false},
        {"bytes compare unsigned", strings_not_strictly_ascending_runtime_load(Texts{"z", "\xc3\xa9"}), false},
        {"upper case before lower", strings_not_strictly_ascending_runtime_load(Texts{"b", "B"}), true},
        {"duplicate ids", has_adjacent_duplicate_ids(U32s{1, 2, 2}), true},
        {"distinct ids", has_adjacent_duplicate_ids(U32s{2, 1, 2}), false},
        {"ids equal", ids_not_strictly_ascending(U32s{1, 1}), true},
        {"ids ascending", ids_not_strictly_ascending(U32s{1, 4, 9}), false},
        {"ids, one", ids_not_strictly_ascending(U32s{9}), false},
        {"duplicate strings", has_adjacent_duplicate_strings(Texts{"e-", "e-"}), true},
        {"distinct strings", has_adjacent_duplicate_strings(Texts{"e-", "e+", "e-"}), false},
        {"duplicate pairs", has_adjacent_duplicate_pairs(Pairs{{1, 2}, {1, 2}}), true},
        {"pairs differing in one half", has_adjacent_duplicate_pairs(Pairs{{1, 2}, {1, 3}, {2, 3}}), false},
        {"duplicate u32", has_adjacent_duplicate_u32(U32s{5, 5}), true},
        {"u32 equal neighbours allowed", u32_values_not_ascending(U32s{0, 0, 3}), false},
        {"u32 decreasing", u32_values_not_ascending(U32s{0, 3, 2}), true},
        {"u32 empty", u32_values_not_ascending(U32s{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(Predicates, Capabilities) {
    const Texts caps{"corvesta.compiled.runtime-selectors.v1", "other"};
    EXPECT_TRUE(has_compiled_runtime_selectors_capability(caps));
    // Holding one capability says nothing about another: the list is not empty, yet it lacks this
    // name.
    EXPECT_FALSE(has_compiled_plane_arena_capability(caps));
    EXPECT_TRUE(has_compiled_plane_arena_capability(Texts{"compiled-plane-arena-v1"}));
    // The trailing space makes a different string; names match whole, without trimming or prefix
    // matching.
    EXPECT_FALSE(has_compiled_plane_arena_capability(Texts{"compiled-plane-arena-v1 "}));
    EXPECT_FALSE(has_compiled_runtime_selectors_capability(Texts{}));
}

// Neighbouring offsets cut the remap table into ranges, and each range must read 0, 1, 2 and so on
// from its own start. Offsets 0, 2, 3 over 0, 1, 0 give the ranges 0, 1 and 0, both dense. With 0,
// 1, 1 the second range starts at 1 and is refused.
TEST(Predicates, RangeNotDenseIdentity) {
    struct Case {
        const char* label;
        U32s offsets, remap;
        // The count is the limit for the running position, not for the number of ranges in one
        // call: from start 1 with count 2, the first range takes position 1 and the second is
        // refused at position 2.
        std::uint64_t count, start;
        bool expected;
        // The position moves on for the refused range too. With one slot and two ranges the second
        // is refused, yet the position ends at 2; a bad first range leaves it at 1. A single
        // offset forms no range and leaves the 7 as it was.
        std::uint64_t position_after;
    };
    const Case cases[] = {
        {"dense ranges", {0, 2, 3}, {0, 1, 0}, 2, 0, false, 2},
        {"second range not dense", {0, 2, 3}, {0, 1, 1}, 2, 0, true, 2},
        {"more ranges than slots", {0, 2, 3}, {0, 1, 0}, 1, 0, true, 2},
        {"running position from the caller", {0, 2, 3}, {0, 1, 0}, 2, 1, true, 3},
        {"empty ranges are dense", {0, 0, 0}, {}, 2, 0, false, 2},
        {"no pairs", {4}, {}, 0, 7, false, 7},
        {"offsets beyond the table", {0, 5}, {0, 1}, 9, 0, true, 1},
        {"decreasing offsets", {2, 1}, {0, 1, 2}, 9, 0, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh variable for each row, because the call advances it through a reference.
        std::uint64_t position = c.start;
        EXPECT_EQ(range_not_dense_identity(c.offsets, c.remap, c.count, position), c.expected);
        EXPECT_EQ(position, c.position_after);
    }
}

TEST(Predicates, HelicityLanePositionFilter) {
    // Position 0 has its mask entry set, position 1 has it clear, and 2 is the first position past
    // the end.
    const std::vector<std::uint8_t> mask{1, 0};
    struct Case {
        const char* label;
        std::optional<std::uint64_t> position;
        HelicityLaneState state;
        bool expected;
    };
    const HelicityLaneState plain{mask};
    // A set mask entry gives true even with all four flags on. For a clear entry the answer is
    // true only when no flag is on, and the last four rows switch on one flag each, so dropping
    // any single flag from the condition fails its own row. A missing or out-of-range position
    // gives false.
    const Case cases[] = {
        {"no position", std::nullopt, plain, false},
        {"beyond the mask", 2, plain, false},
        {"materialised", 0, {mask, true, true, true, true}, true},
        {"not materialised, plain", 1, plain, true},
        {"colour selection given", 1, {mask, true, false, false, false}, false},
        {"single-marker physics", 1, {mask, false, true, false, false}, false},
        {"colour-topology replay", 1, {mask, false, false, true, false}, false},
        {"LC-topology replay", 1, {mask, false, false, false, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(helicity_lane_position_filter(c.position, c.state), c.expected);
    }
    // The largest u64 counts as the marker only when it is the sole element; a second ID or an
    // empty list gives false.
    EXPECT_TRUE(is_single_marker_component_ids(std::vector<std::uint64_t>{18446744073709551615ull}));
    EXPECT_FALSE(is_single_marker_component_ids(std::vector<std::uint64_t>{18446744073709551615ull, 1}));
    EXPECT_FALSE(is_single_marker_component_ids(std::vector<std::uint64_t>{}));
}

TEST(Predicates, SearchesOverIndicesAndSets) {
    using U64s = std::vector<std::uint64_t>;
    using Set32 = std::set<std::uint32_t>;
    using Set64 = std::set<std::uint64_t>;
    const std::vector<bool> occupied{false, true, false};
    const U32s groups{4, 4, 5};
    const std::vector<std::uint8_t> flags{1, 0, 1};
    // IDs 0 and 2 both have owner 9, so the smaller one is returned. Owner 8 belongs to ID 1,
    // which the searched set {0, 2} does not hold, so that search finds nothing.
    const U32s owners{9, 8, 9};
    const Set64 some64{2, 5};
    const Set32 set32{4, 9};
    const Set32 only4{4};
    const Set32 empty32;
    const std::map<std::uint32_t, std::uint32_t> mapping{{4, 1}, {9, 1}};
    // Differs from the first map only at ID 9, so a search for value 1 must get past ID 4 to
    // notice it.
    const std::map<std::uint32_t, std::uint32_t> other_mapping{{4, 1}, {9, 2}};
    // Turns an optional into text, so that one table can hold both optional and bool results;
    // "none" cannot be confused with a printed number.
    const auto opt = [](std::optional<std::uint32_t> v) { return v ? std::to_string(*v) : std::string("none"); };
    struct Case {
        const char* label;
        std::string got;
        const char* expected;
    };
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // Entries 0 and 2 are equal. With entry 0 excluded the other still matches, while {3, 4}
    // occurs once and excluding its index leaves no match. An excluded index of 9 lies past the
    // end and excludes nothing.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{{1, 2}, {3, 4}, {1, 2}};
    // A null set behaves like an empty one: nothing is found in it, and every ID is outside it.
    // The list search then returns the first ID in list order, 9 from {9, 4}, whereas the search
    // over a std::set returns the smallest, 4. For mapped values, a missing ID or a null map
    // counts as a different value, but an empty ID set has nothing to differ and gives false.
    const Case cases[] = {
        {"occupied slot listed", b(any_indexed_slot_occupied(U64s{0, 1}, occupied)), "true"},
        {"no occupied slot listed", b(any_indexed_slot_occupied(U64s{0, 2}, occupied)), "false"},
        {"no index listed", b(any_indexed_slot_occupied(U64s{}, occupied)), "false"},
        {"different group", b(find_index_with_different_group(U64s{0, 2}, groups, 4)), "true"},
        {"same group", b(find_index_with_different_group(U64s{0, 1}, groups, 4)), "false"},
        {"index in set", b(find_first_index_in_set(U64s{1, 5}, &some64)), "true"},
        {"index not in set", b(find_first_index_in_set(U64s{1, 3}, &some64)), "false"},
        {"set absent", b(find_first_index_in_set(U64s{2}, static_cast<const Set64*>(nullptr))), "false"},
        {"first id not in set", opt(find_first_id_not_in_set(U32s{4, 7, 8}, &set32)), "7"},
        {"every id in set", opt(find_first_id_not_in_set(U32s{9, 4}, &set32)), "none"},
        {"set absent: first id", opt(find_first_id_not_in_set(U32s{9, 4}, static_cast<const Set32*>(nullptr))), "9"},
        {"empty set: first id", opt(find_first_id_not_in_set(U32s{9, 4}, &empty32)), "9"},
        {"empty list", opt(find_first_id_not_in_set(U32s{}, static_cast<const Set32*>(nullptr))), "none"},
        {"other matching pair", b(find_other_matching_pair(pairs, 0, {1, 2})), "true"},
        {"only the excluded pair matches", b(find_other_matching_pair(pairs, 1, {3, 4})), "false"},
        {"one half differs", b(find_other_matching_pair(pairs, 9, {1, 4})), "false"},
        {"member in second set", b(any_member_in_optional_set(some64, &some64)), "true"},
        {"second set absent", b(any_member_in_optional_set(some64, static_cast<const Set64*>(nullptr))), "false"},
        {"id with clear flag", b(find_id_with_clear_flag(Set64{0, 1}, flags)), "true"},
        {"no clear flag", b(find_id_with_clear_flag(Set64{0, 2}, flags)), "false"},
        {"outside second set", opt(first_id_outside_optional_set(set32, &only4)), "9"},
        {"second set absent: smallest", opt(first_id_outside_optional_set(set32, static_cast<const Set32*>(nullptr))),
         "4"},
        {"all inside", opt(first_id_outside_optional_set(only4, &set32)), "none"},
        {"matching owner, smallest id", opt(find_id_with_matching_owner(Set32{0, 2}, owners, 9)), "0"},
        {"no matching owner", opt(find_id_with_matching_owner(Set32{0, 2}, owners, 8)), "none"},
        {"every id maps to the value", b(find_id_with_other_mapped_value(set32, &mapping, 1)), "false"},
        {"an id maps elsewhere", b(find_id_with_other_mapped_value(set32, &other_mapping, 1)), "true"},
        {"an id is missing", b(find_id_with_other_mapped_value(Set32{4, 5}, &mapping, 1)), "true"},
        {"map absent, non-empty set",
         b(find_id_with_other_mapped_value(set32, static_cast<const std::map<std::uint32_t, std::uint32_t>*>(nullptr),
                                           1)),
         "true"},
        {"map absent, empty set",
         b(find_id_with_other_mapped_value(empty32, static_cast<const std::map<std::uint32_t, std::uint32_t>*>(nullptr),
                                           1)),
         "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.expected);
    }
}

// The searches read ids, indices and table entries as one integer type; an
// element type the conversion would change does not compile (a u64 group of
// 2^32 + 4 must not pass for group 4, a flag 256 for a clear flag).
template <class Indices, class Groups>
concept GroupSearchAccepts =
    requires(const Indices& i, const Groups& g) { find_index_with_different_group(i, g, std::uint32_t{4}); };
// A requires expression turns a rejected call into false instead of a build error. That works only
// while the function states its limits in its declaration; a static_assert in its body would not
// make the concept false.
template <class Ids, class Flags>
concept FlagSearchAccepts = requires(const Ids& i, const Flags& f) { find_id_with_clear_flag(i, f); };
template <class Ids, class Owners>
concept OwnerSearchAccepts =
    requires(const Ids& i, const Owners& o) { find_id_with_matching_owner(i, o, std::uint32_t{9}); };
template <class Ids>
concept OutsideSearchAccepts = requires(const Ids& i) {
    // Both calls must compile for the concept to hold, so its negation shows only that at least
    // one of the two refuses. The calls are never evaluated.
    first_id_outside_optional_set(i, static_cast<const std::set<std::uint32_t>*>(nullptr));
    find_first_id_not_in_set(i, static_cast<const std::set<std::uint32_t>*>(nullptr));
};
template <class Indices>
concept SlotSearchAccepts = requires(const Indices& i) { any_indexed_slot_occupied(i, std::vector<bool>{}); };
template <class Items>
concept EqualSetSearchAccepts = requires(const Items& items) {
    find_entry_with_equal_set(items, std::vector<std::set<std::uint32_t>>{}, std::set<std::uint32_t>{});
};

using U64Vector = std::vector<std::uint64_t>;
using U32Vector = std::vector<std::uint32_t>;
using U8Vector = std::vector<std::uint8_t>;
static_assert(GroupSearchAccepts<U64Vector, U32Vector> && GroupSearchAccepts<U32Vector, std::vector<std::uint16_t>>);
// Signed indices are refused as well, since -1 would become a huge unsigned index.
static_assert(!GroupSearchAccepts<U64Vector, U64Vector> && !GroupSearchAccepts<std::vector<std::int64_t>, U32Vector>);
static_assert(FlagSearchAccepts<std::set<std::uint64_t>, U8Vector> &&
              !FlagSearchAccepts<std::set<std::uint64_t>, U32Vector>);
// Widths are checked on both sides: 64-bit IDs are refused, and so are 64-bit owners.
static_assert(OwnerSearchAccepts<std::set<std::uint32_t>, U32Vector> &&
              !OwnerSearchAccepts<std::set<std::uint64_t>, U32Vector> &&
              !OwnerSearchAccepts<std::set<std::uint32_t>, U64Vector>);
static_assert(OutsideSearchAccepts<std::set<std::uint32_t>> && !OutsideSearchAccepts<std::set<std::uint64_t>> &&
              !OutsideSearchAccepts<std::vector<std::int32_t>>);
static_assert(SlotSearchAccepts<U64Vector> && !SlotSearchAccepts<std::vector<std::int64_t>>);
// The pair's halves are checked separately: the index must not be signed, and a 32-bit tag is
// refused because it may not fit the 8-bit one.
static_assert(EqualSetSearchAccepts<std::vector<std::pair<std::uint64_t, std::uint8_t>>> &&
              !EqualSetSearchAccepts<std::vector<std::pair<std::int64_t, std::uint8_t>>> &&
              !EqualSetSearchAccepts<std::vector<std::pair<std::uint64_t, std::uint32_t>>>);

// Mapped values of another signedness compare by value: -1 is not 4294967295.
TEST(Predicates, MappedValuesCompareByValue) {
    const std::set<std::uint32_t> ids{4};
    const std::map<std::uint32_t, std::int32_t> negative{{4, -1}};
    // Cut to 32 bits this value would be 1 and would wrongly match the 1 searched for below.
    const std::map<std::uint32_t, std::uint64_t> wide{{4, (std::uint64_t{1} << 32) + 1}};
    const std::map<std::uint32_t, std::int32_t> same{{4, 7}};
    EXPECT_TRUE(find_id_with_other_mapped_value(ids, &negative, 4294967295u));
    EXPECT_TRUE(find_id_with_other_mapped_value(ids, &wide, 1));
    // Differing signedness alone is no mismatch: 7 equals 7.
    EXPECT_FALSE(find_id_with_other_mapped_value(ids, &same, 7));
}

TEST(Predicates, FindEntryWithEqualSet) {
    using Set32 = std::set<std::uint32_t>;
    const std::vector<Set32> table{{1, 2}, {}, {3}, {1, 2}};
    // Each item is a table index and a tag. Items are searched in their own order, not the
    // table's, and the result carries both halves of the item that matched.
    const std::vector<std::pair<std::uint64_t, std::uint8_t>> items{{2, 0}, {0, 1}, {1, 0}, {3, 1}};
    EXPECT_EQ(find_entry_with_equal_set(items, table, Set32{1, 2}), (IndexTag{0, 1}));
    EXPECT_EQ(find_entry_with_equal_set(items, table, Set32{}), (IndexTag{1, 0}));
    // {2} is a subset of {1, 2}, but only an equal set matches.
    EXPECT_EQ(find_entry_with_equal_set(items, table, Set32{2}), std::nullopt);

    // Continuing over the same items finds the second match, then nothing.
    auto it = items.begin();
    // The iterator is taken by reference and left just past the match, so these three calls depend
    // on their order. The first stops after {0, 1}, the second skips {1, 0} and matches {3, 1},
    // and the third starts at the end.
    EXPECT_EQ(find_entry_with_equal_set(it, items.end(), table, Set32{1, 2}), (IndexTag{0, 1}));
    EXPECT_EQ(find_entry_with_equal_set(it, items.end(), table, Set32{1, 2}), (IndexTag{3, 1}));
    EXPECT_EQ(find_entry_with_equal_set(it, items.end(), table, Set32{1, 2}), std::nullopt);
    EXPECT_TRUE(it == items.end());
}

TEST(Predicates, PortableCIdentifiers) {
    // A lone underscore or a single letter is enough, and digits may follow the first character.
    for (const std::string_view name : {"_k1", "a9_b", "_", "Z"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_portable_c_identifier(name));
    }
    // Covers the empty name, a leading digit, and characters outside ASCII letters, digits and
    // underscore. The dollar sign is refused although some C compilers accept it as an extension.
    for (const std::string_view name : {"", "9a", "a-b", "a b", "caf\xc3\xa9", "a$"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_portable_c_identifier(name));
    }
}

}  // namespace
}  // namespace corvesta
