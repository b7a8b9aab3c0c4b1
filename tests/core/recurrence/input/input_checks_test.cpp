// The shared checks of the recurrence inputs: one table of calls per family,
// each with the exact message (or success) it must give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/recurrence/input/input_checks.hpp"
#include "core/recurrence/input/multiword_mask.hpp"
#include "core/recurrence/input/row_labels.hpp"

namespace corvesta::recurrence {
namespace {

// Checks the validators of the recurrence inputs by calling them on small literal tables and
// comparing the whole error text. Rows of deferred calls go through a shared loop that treats a
// null message as "must pass"; checks that return a value are first reduced to a plain status. Two
// groups need their own loop, one to count how often a label is written and one to build mask
// catalogues from columns. Several rows break two rules at once or sit exactly on a limit, so they
// also fix the order of the checks and their boundaries.
struct Case {
    const char* label;
    std::function<Status()> call;
    const char* message;  // nullptr: must pass
};

// A wrong message lets the loop go on, but an unexpected success leaves this function and skips
// the remaining rows of the same call. The calling test itself continues.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Status s = c.call();
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            // This must be an ASSERT, since error() may be read only from a failed status.
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.message);
        }
    }
}

// Drops the value and keeps the error, so that checks returning different types fit the one
// signature the case tables store.
template <class T>
Status discard(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

using V = std::vector<std::uint32_t>;
using R = std::vector<TableRange>;

// Ranges are written as start and count. A packed table needs each range to start where the
// previous one ended and the last to end at the table length: {0, 2}, {2, 0}, {2, 3} ends at 2, 2
// and 5, which covers 5 values.
TEST(RecurrenceInputChecks, RangesAndPackedTables) {
    // The gap row ends at 3 + 2 = 5, the exact table length, so only the comparison of starts can
    // refuse it. In the overflow row the sum would wrap to 0 and look as if it were inside the
    // table, so the addition has to be checked before the length.
    run_cases({
        {"empty range at the end", [] { return discard(check_table_range(5, 0, 5, "t")); }, nullptr},
        {"one past the end", [] { return discard(check_table_range(5, 1, 5, "t")); },
         "t range 5..6 exceeds table length 5"},
        {"u64 overflow", [] { return discard(check_table_range(~0ull, 1, 5, "t")); },
         "t range start 18446744073709551615 plus count 1 exceeds u64"},
        {"packed with an empty range", [] { return validate_packed_ranges("p", R{{0, 2}, {2, 0}, {2, 3}}, 5); },
         nullptr},
        {"gap", [] { return validate_packed_ranges("p", R{{0, 2}, {3, 2}}, 5); },
         "p range 1 starts at 3, expected packed offset 2"},
        {"short cover", [] { return validate_packed_ranges("p", R{{0, 2}, {2, 2}}, 5); },
         "p packed ranges cover 4 values, table contains 5"},
        {"no ranges over values", [] { return validate_packed_ranges("p", R{}, 1); },
         "p packed ranges cover 0 values, table contains 1"},
        {"range beyond the values", [] { return validate_packed_ranges("p", R{{0, 7}}, 5); },
         "p 0 range 0..7 exceeds table length 5"},
        {"u32 length", [] { return discard(checked_u32_length(4294967296ull, "n")); },
         "n length 4294967296 exceeds u32"},
        {"u32::MAX length fits", [] { return discard(checked_u32_length(4294967295ull, "n")); }, nullptr},
        {"column lengths differ",
         [] {
             // The first column sets the expected length, so the error names b as the one that
             // differs and a as the reference.
             const NamedLength c[] = {{"a", 3}, {"b", 4}};
             return discard(check_table_column_lengths("t", c));
         },
         "t column b has length 4, expected 3 from a"},
        {"no columns", [] { return discard(check_table_column_lengths("t", {})); }, "t has no columns"},
    });
}

// A label given as a writer is written only for a failing check, and the
// failing check's message is the one the written text gives.
TEST(RecurrenceInputChecks, WrittenLabelsOnlyForTheError) {
    // Captured by reference in the label, and through it in every row below, so both have to
    // outlive the table of cases.
    int written = 0;
    const auto label = [&] {
        ++written;
        return std::string("row 7");
    };
    struct Written {
        const char* what;
        std::function<Status()> call;
        const char* message;  // nullptr: must pass without writing the label
    };
    const std::vector<Written> cases = {
        {"range inside", [&] { return discard(check_table_range(2, 3, 5, label)); }, nullptr},
        {"range past the end", [&] { return discard(check_table_range(5, 1, 5, label)); },
         "row 7 range 5..6 exceeds table length 5"},
        {"range end overflow", [&] { return discard(check_table_range(~0ull, 1, 5, label)); },
         "row 7 range start 18446744073709551615 plus count 1 exceeds u64"},
        {"range end", [&] { return discard(checked_range_end(1, 2, label)); }, nullptr},
        {"range end past u64", [&] { return discard(checked_range_end(~0ull, 2, label)); },
         "row 7 range start 18446744073709551615 plus count 2 exceeds u64"},
        {"u32 length", [&] { return discard(checked_u32_length(4294967295ull, label)); }, nullptr},
        {"u32 length past u32", [&] { return discard(checked_u32_length(4294967296ull, label)); },
         "row 7 length 4294967296 exceeds u32"},
    };
    // The shared loop does not fit here, because the counter has to be reset before each call and
    // read after it.
    for (const Written& c : cases) {
        SCOPED_TRACE(c.what);
        written = 0;
        const Status s = c.call();
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
            EXPECT_EQ(written, 0);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.message);
            // Exactly one, so a failing check may not build its label a second time while
            // composing the message.
            EXPECT_EQ(written, 1);
        }
    }
    // The packed-table checks name a failing range by its table and position.
    run_cases({
        {"packed ranges past the values", [] { return validate_packed_ranges("p", R{{0, 2}, {2, 4}}, 5); },
         "p 1 range 2..6 exceeds table length 5"},
        {"packed range end overflow", [] { return validate_packed_ranges("p", R{{0, 2}, {2, ~0ull}}, ~0ull); },
         "p 1 range start 2 plus count 18446744073709551615 exceeds u64"},
        {"column length past u32",
         [] {
             // 4294967296 also differs from the 3 of column a, yet the u32 message is expected:
             // the width of a column is checked before its length is compared.
             const NamedLength c[] = {{"a", 3}, {"b", 4294967296ull}};
             return discard(check_table_column_lengths("t", c));
         },
         "t.b length 4294967296 exceeds u32"},
    });
}

// Ids and slots count from zero, so a value equal to the length is already out of range. Rows
// named "first" break two rules or sit where two checks could speak, and pin which error is
// reported.
TEST(RecurrenceInputChecks, ReferencesSlotsAndWords) {
    // In the word map, entry i picks the source word that must equal target word i. With map {1,
    // 0} and source {7, 9}, position 0 picks 9 and position 1 picks 7, so target {9, 7} passes and
    // target {7, 9} fails at position 0.
    run_cases({
        {"empty references", [] { return validate_row_references(V{}, 0, "r"); }, nullptr},
        {"reference equal to the target length", [] { return validate_row_references(V{0, 3}, 3, "r"); },
         "r row 1 references id 3, target length is 3"},
        {"target beyond u32", [] { return validate_row_references(V{}, 1ull << 32, "r"); },
         "r target length 4294967296 exceeds u32"},
        {"canonical rows repeat", [] { return check_strict_canonical_rows(V{1, 1}, 5, "rows"); },
         "rows are not in strict canonical order at row 1"},
        {"canonical rows reference first", [] { return check_strict_canonical_rows(V{5}, 5, "rows"); },
         "rows references id 5, target length is 5"},
        {"slot permutation", [] { return validate_slot_permutation("s", V{1, 0, 2}, 3); }, nullptr},
        {"slot permutation repeat", [] { return validate_slot_permutation("s", V{0, 0, 1}, 3); },
         "s repeats slot 0 at row 1"},
        {"slot permutation range", [] { return validate_slot_permutation("s", V{0, 3, 1}, 3); },
         "s row 1 references out-of-range slot 3"},
        {"slot list", [] { return check_source_slot_list(V{2, 0, 1}, 3, "l"); }, nullptr},
        {"slot list count first", [] { return check_source_slot_list(V{2, 0, 1}, 4, "l"); },
         "l has 3 entries, expected 4"},
        {"slot list repeat", [] { return check_source_slot_list(V{0, 2, 2, 3}, 4, "l"); }, "l repeats source slot 2"},
        {"external slots repeat", [] { return check_external_source_slots(V{2, 0, 2}, 3, "trace"); },
         "trace repeats external source slot 2"},
        {"word map", [] { return check_replay_word_map("m", V{1, 0}, V{7, 9}, V{9, 7}); }, nullptr},
        {"word map position", [] { return check_replay_word_map("m", V{1, 0}, V{7, 9}, V{7, 9}); },
         "m maps word position 0 to 9, expected 7"},
        {"word map source", [] { return check_replay_word_map("m", V{2}, V{7, 9}, V{7}); },
         "m source word references id 2, target length is 2"},
        {"dense ids", [] { return check_process_digest_catalog_ids(V{0, 2, 1}); },
         "process digest catalog row 1 contains id 2, expected 1"},
        {"input ABIs, builder first", [] { return check_recurrence_input_abi_kind("x", "y"); },
         "unsupported recurrence builder input ABI x"},
        {"flag", [] { return discard(check_zero_or_one_column(2)); },
         "external_legs.is_fermionic must be zero or one, found 2"},
        {"digest with only the last byte set",
         [] {
             // All bytes but the last are zero, so a check that stopped before the end of the
             // digest would wrongly refuse it.
             Sha256Digest d{};
             d[31] = 1;
             return discard(require_nonzero_semantic_digest(d));
         },
         nullptr},
    });
}

TEST(RecurrenceInputChecks, UnicodeDescriptionsFollowTheFirstInvalidSequence) {
    // An empty description means that the text is valid UTF-8.
    EXPECT_EQ(utf8_error_description("abc"), "");
    EXPECT_EQ(utf8_error_description("\xff"), "invalid utf-8 sequence of 1 bytes from index 0");
    // The input ends inside a three-byte sequence, which counts as incomplete, not invalid, and
    // has no byte count in its message.
    EXPECT_EQ(utf8_error_description("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
    // Here the x arrives where a third byte was due, so the two bytes before it form the invalid
    // sequence. The x also ends the hex escape in the literal; a hex digit there would be read as
    // part of it.
    EXPECT_EQ(utf8_error_description("ab\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
    // These bytes would encode the surrogate U+D800. After 0xED the second byte may not exceed
    // 0x9F, so 0xA0 is refused and only the first byte is counted.
    EXPECT_EQ(utf8_error_description("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

// Each mask is a packed range of 64-bit words with a declared number of set bits. The accepted
// order agrees with reading the words as one number, lowest word first.
TEST(RecurrenceInputChecks, MultiwordMasks) {
    struct MaskCase {
        const char* label;
        R ranges;
        std::vector<std::uint64_t> populations, words;
        const char* message;
    };
    // [0, 1] stands for 2^64 and so follows [7], although its first word is smaller. A trailing
    // zero word would give the same mask a second spelling, and equal neighbours fail because the
    // order is strict. The word 3 has two bits set, which contradicts a declared population of 1.
    const MaskCase cases[] = {
        {"empty catalogue", {}, {}, {}, nullptr},
        {"empty catalogue over words", {}, {}, {1}, "multiword mask packed ranges cover 0 values, table contains 1"},
        {"single empty mask", {{0, 0}}, {0}, {}, nullptr},
        {"two empty masks",
         {{0, 0}, {0, 0}},
         {0, 0},
         {},
         "multiword mask catalog is not in strict canonical order at row 1"},
        {"[5] then [3]",
         {{0, 1}, {1, 1}},
         {2, 2},
         {5, 3},
         "multiword mask catalog is not in strict canonical order at row 1"},
        {"[3] then [5]", {{0, 1}, {1, 1}}, {2, 2}, {3, 5}, nullptr},
        {"[7] then [0, 1]", {{0, 1}, {1, 2}}, {3, 1}, {7, 0, 1}, nullptr},
        {"[0, 1] then [7]",
         {{0, 2}, {2, 1}},
         {1, 3},
         {0, 1, 7},
         "multiword mask catalog is not in strict canonical order at row 1"},
        {"trailing zero word", {{0, 2}}, {1}, {1, 0}, "multiword mask 0 has a noncanonical trailing zero word"},
        {"population", {{0, 1}}, {1}, {3}, "multiword mask 0 declares population 1, found 2"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Status s = read_multiword_mask_catalog({c.ranges, c.populations, c.words}, true);
        if (c.message == nullptr) {
            EXPECT_TRUE(s.has_value()) << s.error().message;
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().message, c.message);
        }
    }
    const R ranges{{0, 1}};
    const std::vector<std::uint64_t> populations{1}, words{8};
    const MultiwordMaskCatalog catalog{ranges, populations, words};
    // With one mask in the catalogue the only valid id is 0.
    auto found = lookup_multiword_mask(catalog, 1);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message, "multiword mask id 1 exceeds catalog length 1");
    auto mask = lookup_multiword_mask(catalog, 0);
    ASSERT_TRUE(mask.has_value());
    // The word 8 is binary 1000, so bit 3 is the one set bit, matching the declared population of
    // 1.
    EXPECT_TRUE(multiword_mask_bit(*mask, 3));
    // Bit 64 would lie in a second word that this mask does not have; it has to read as unset.
    EXPECT_FALSE(multiword_mask_bit(*mask, 64));
}

}  // namespace
}  // namespace corvesta::recurrence
