/*
 * Exercises the checked integer, collection and summation steps at the edges of their ranges, with
 * each accepted value set beside the nearest refused one where a limit is at stake. Many of the
 * tests turn a call's result into text, either the value or the error kind and message, and list
 * it in a table of Case rows that run() compares. Element types that a step must refuse are
 * checked during compilation through concepts. One test needs a process with little address space
 * and therefore does its work in a child. Floating sums are compared by bit pattern, because the
 * sign of zero matters there.
 */
#include "core/foundations/checked.hpp"
#include "core/foundations/decimal_digits.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace corvesta {
namespace {

// Held as 64 bits so that kU32Limit + 1 is really 4294967296; in a 32-bit type it would wrap to 0
// and the "one past the top" rows would test nothing.
constexpr std::uint64_t kU32Limit = 4294967295ull;

// Folds both sides of a Result into one string, so a single comparison covers the value, or the
// error's kind together with its exact message. T is deduced from the result and from the printer,
// so a printer for another type does not compile.
template <class T>
std::string outcome(const Result<T>& r, std::string (*show)(const T&)) {
    // The value is read only on success and the error only on failure; reading the wrong side of a
    // Result is not allowed.
    return r ? show(*r) : std::string(kind_name(r.error().kind)) + ": " + r.error().message;
}
// Prints elements in iteration order, so a vector shows its stored order and a set shows ascending
// order without duplicates. An empty range gives "[]", which stays distinct from an empty string.
template <class Range>
std::string join(const Range& values) {
    std::string out;
    for (const auto& v : values) {
        // An empty buffer marks the first element. This works because std::to_string never returns
        // an empty string, so after one element the buffer is filled.
        if (!out.empty()) out += ",";
        out += std::to_string(v);
    }
    return "[" + out + "]";
}
// These plain functions exist because outcome() takes a function pointer of an exact signature.
std::string show_u32s(const std::vector<std::uint32_t>& v) { return join(v); }
std::string show_u64s(const std::vector<std::uint64_t>& v) { return join(v); }
std::string show_set(const std::set<std::uint32_t>& v) { return join(v); }
std::string show_u64(const std::uint64_t& v) { return std::to_string(v); }
std::string show_u32(const std::uint32_t& v) { return std::to_string(v); }

// One table row. The call under test runs while the table is being built, so got already holds its
// finished text, and all calls of a table happen before its first comparison.
struct Case {
    const char* label;
    std::string got;
    const char* expected;
};
// Uses EXPECT rather than ASSERT, so a mismatch in one row does not hide the rows after it.
void run(std::span<const Case> cases) {
    for (const auto& c : cases) {
        // Adds the row's label to a failure message; without it, all rows would report the same
        // source position.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.got, c.expected);
    }
}

// The u32 range check takes every integer width and signedness as its
// exact value: no negative fits, and nothing beyond 2^32 - 1 wraps into it.
TEST(CheckedSteps, U32RangeOfEveryIntegerWidth) {
    // Holds booleans instead of text, since these checks answer yes or no and carry no error to
    // print.
    struct RangeCase {
        const char* label;
        bool fits;
        bool expected;
    };
    // The rows pick values that a plain conversion to u32 would make look valid: -1 would become
    // 4294967295, and 2^40 would become 0 because its low 32 bits are clear. For IDs the last
    // accepted value is 4294967294, one lower than for the plain range check.
    const RangeCase cases[] = {
        {"u64 zero", fits_u32(std::uint64_t{0}), true},
        {"u64 at the top", fits_u32(std::uint64_t{kU32Limit}), true},
        {"u64 one past the top", fits_u32(std::uint64_t{kU32Limit + 1}), false},
        {"u64 with only high bits", fits_u32(std::uint64_t{1} << 40), false},
        {"size_t largest", fits_u32(std::numeric_limits<std::size_t>::max()), false},
        {"u16 largest", fits_u32(std::numeric_limits<std::uint16_t>::max()), true},
        {"i32 minus one", fits_u32(std::int32_t{-1}), false},
        {"i64 minus one", fits_u32(std::int64_t{-1}), false},
        {"i64 smallest", fits_u32(std::numeric_limits<std::int64_t>::min()), false},
        {"i64 at the top", fits_u32(std::int64_t{kU32Limit}), true},
        {"i64 largest", fits_u32(std::numeric_limits<std::int64_t>::max()), false},
        // A new ID stops one short of the top: 2^32 - 1 is the absent value.
        {"id zero", fits_u32_id(std::size_t{0}), true},
        {"id one below absent", fits_u32_id(std::uint64_t{kU32Limit - 1}), true},
        {"id at absent", fits_u32_id(std::uint64_t{kU32Limit}), false},
        {"id one past the top", fits_u32_id(std::uint64_t{kU32Limit + 1}), false},
        {"id size_t largest", fits_u32_id(std::numeric_limits<std::size_t>::max()), false},
        {"id i64 minus one", fits_u32_id(std::int64_t{-1}), false},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.fits, c.expected);
    }
}

// Covers steps that narrow u64 values to u32 or number things from a base. A failure anywhere
// replaces the whole result, so no partial list is returned.
TEST(CheckedSteps, NarrowingAndNumbering) {
    const std::vector<std::uint64_t> slots{0, kU32Limit};
    // The bad value sits between two good ones, so neither the first nor the last element alone
    // can decide the outcome.
    const std::vector<std::uint64_t> too_large{1, kU32Limit + 1, 2};
    // A flagged position yields base plus index: with base 2, indexes 1 and 2 give 3 and 4. With
    // base 4294967294, index 2 reaches 4294967296 and the call is refused. When no flag is set,
    // even a base of u64 max is accepted, because no slot number has to be formed.
    const std::vector<std::uint8_t> flags{0, 1, 1};
    // The 2 at index 1 shows that a flag is compared with 1 and not merely tested for being
    // nonzero; indexes 0 and 3 remain.
    const std::vector<std::uint8_t> other_flags{1, 2, 0, 1};
    const std::vector<std::string> entries{"a", "b"};
    // Prints entry and ID pairs, each followed by a space. From base 4294967295 the first entry
    // still gets a valid ID and the second would need 4294967296, so two entries fail where one
    // succeeds. Unlike fits_u32_id, this step does accept the top value.
    const auto number = [](const std::vector<std::string>& e, std::uint64_t base) {
        const auto r = collect_exact_factor_ids_as_u32(e, base);
        if (!r) return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
        std::string out;
        for (const auto& n : *r) out += n.entry + "=" + std::to_string(n.id) + " ";
        return out;
    };
    const std::vector<std::uint64_t> groups{7, 2, 7};
    // Two values are too large, and the expected message names 4294967296, the earlier one in the
    // list.
    const std::vector<std::uint64_t> bad_groups{7, 4294967296ull, 1ull << 40};
    // For projected IDs the argument is a count, so the largest ID is one less. A count of
    // 4294967297 would need ID 4294967296 and is the smallest count refused for range; the count
    // just below it is used in the memory test that follows.
    const Case cases[] = {
        {"public slots up to u32 max", outcome(collect_public_slots_as_u32(slots), show_u32s), "[0,4294967295]"},
        {"public slot beyond u32", outcome(collect_public_slots_as_u32(too_large), show_u32s),
         "Integrity: on-the-fly selector: public slot exceeds u32"},
        {"public slots, empty", outcome(collect_public_slots_as_u32(std::vector<std::uint64_t>{}), show_u32s), "[]"},
        {"external source slots from 2", outcome(collect_external_source_slots_as_u32(flags, 2), show_u32s), "[3,4]"},
        {"only flag 1 counts", outcome(collect_external_source_slots_as_u32(other_flags, 0), show_u32s), "[0,3]"},
        {"external source slot beyond u32",
         outcome(collect_external_source_slots_as_u32(flags, kU32Limit - 1), show_u32s),
         "InvalidArgument: external source slot exceeds u32"},
        {"external start far beyond u32, no source",
         outcome(collect_external_source_slots_as_u32(std::vector<std::uint8_t>{0, 0}, kU64Max), show_u32s), "[]"},
        {"external start at u64 max", outcome(collect_external_source_slots_as_u32(flags, kU64Max), show_u32s),
         "InvalidArgument: external source slot exceeds u32"},
        {"exact factor ids from 0", number(entries, 0), "a=0 b=1 "},
        {"exact factor ids from u32 max", number(entries, kU32Limit), "InvalidArgument: exact factor ID exceeds u32"},
        {"exact factor ids, one entry at u32 max", number({"a"}, kU32Limit), "a=4294967295 "},
        {"projected ids", outcome(collect_projected_query_local_current_ids(3), show_set), "[0,1,2]"},
        {"projected ids, none", outcome(collect_projected_query_local_current_ids(0), show_set), "[]"},
        {"projected ids beyond u32", outcome(collect_projected_query_local_current_ids(kU32Limit + 2), show_set),
         "InvalidArgument: on-the-fly recurrence: projected query-local current ID exceeds u32"},
        {"projected ids, u64 max", outcome(collect_projected_query_local_current_ids(kU64Max), show_set),
         "InvalidArgument: on-the-fly recurrence: projected query-local current ID exceeds u32"},
        {"coherent groups", outcome(collect_eager_coherent_groups(groups), show_set), "[2,7]"},
        {"coherent group beyond u32", outcome(collect_eager_coherent_groups(bad_groups), show_set),
         "Integrity: eager coherent group 4294967296 does not fit the selector-domain ABI"},
    };
    run(cases);
}

// 2^32 identifiers need far more room than the process may take: the
// refusal is an error, not an abort. Run in a child whose address space is
// capped a little above what it already uses, so the result does not depend
// on the kernel's overcommit policy. The address sanitizer reserves its
// shadow memory up front, so a cap cannot be placed under it.
TEST(CheckedStepsDeathTest, ProjectedIdsBeyondMemoryAreAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space cap";
#else
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, so threads already running in the parent cannot leave locks held in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child and reports through its exit code: 0 for the expected refusal, 1 for any
    // other result, 2 if the memory use cannot be read, 3 if the limit cannot be set. The separate
    // codes tell a broken setup from a wrong result.
    const auto capped_call = [] {
        // The first number in statm is the total virtual size in pages, the same quantity that
        // RLIMIT_AS restricts.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        // _Exit leaves at once, without running exit handlers or static destructors inherited from
        // the test program.
        if (!(statm >> pages)) std::_Exit(2);
        const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // Sets the soft and hard limits to current use plus 256 MiB. The values of 2^32 four-byte
        // IDs alone take 16 GiB, so the request cannot fit, while the small allocations needed for
        // the error text still can.
        const rlimit cap{used + (std::uint64_t{256} << 20), used + (std::uint64_t{256} << 20)};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
        // Exactly 2^32 IDs end at 4294967295, which fits u32. The range check therefore passes and
        // the refusal has to come from the allocation.
        const auto r = collect_projected_query_local_current_ids(kU32Limit + 1);
        // Testing !r first matters, since error() may be read only on a failed result. The kind is
        // the same as for a range error, so the message is what shows that memory was the cause.
        const bool refused = !r && r.error().kind == CorvestaErrorKind::InvalidArgument &&
                             r.error().message ==
                                 "on-the-fly recurrence: could not allocate 4294967296 projected query-local current "
                                 "IDs: std::bad_alloc";
        std::_Exit(refused ? 0 : 1);
    };
    // A child killed by a signal, as after an abort, does not count as exiting with code 0. The
    // empty pattern accepts any output on stderr.
    EXPECT_EXIT(capped_call(), ::testing::ExitedWithCode(0), "");
#endif
}

// A step reads its elements as one integer type; an element type that the
// conversion would change (wider, signed, bool, floating) does not compile,
// so a caller with u64 ids narrows them through the checked steps first.
template <class R>
concept PublicSlotsAccept = requires(R&& r) { collect_public_slots_as_u32(std::forward<R>(r)); };
// Such a concept turns false only if the step refuses the type in its declaration. A failure
// inside the function body would stop the build instead, so the constraints must stay in the
// signatures.
template <class R>
concept PruneCountsAccept = requires(R&& r) { sum_color_target_prune_counts(std::forward<R>(r)); };
template <class R>
concept SourceFlagsAccept = requires(R&& r) { collect_external_source_slots_as_u32(std::forward<R>(r), 0); };
template <class R>
concept WitnessCodesAccept = requires(R&& r) { sum_lc_color_witness_representation_weights(std::forward<R>(r)); };
// Takes the two element types separately, so the assertions can vary one while the other stays
// valid.
template <class Ids, class Counts>
concept PersistedComponentsAccept =
    requires(Ids&& ids, const Counts& counts) { sum_persisted_current_components(std::forward<Ids>(ids), counts); };
// Fixes the IDs to u32 and varies the map, so a refusal can be put down to the map's type.
template <class Map>
concept LabelMapAccepted = requires(const Map& map) { map_lc_color_id_labels(std::vector<std::uint32_t>{}, map); };
template <class Ids>
concept CountedIdsAccept = requires(Ids&& ids) { count_ids_into_ordered_map(std::forward<Ids>(ids), {}); };

// A u32 element is accepted where u64 is read, because widening an unsigned value keeps it exact.
static_assert(PublicSlotsAccept<std::vector<std::uint64_t>> && PublicSlotsAccept<std::vector<std::uint32_t>>);
// A signed -1 would turn into u64 max and a double would lose its fraction, so both are refused
// even though C++ would convert them silently.
static_assert(!PublicSlotsAccept<std::vector<std::int64_t>> && !PublicSlotsAccept<std::vector<double>> &&
              !PublicSlotsAccept<std::vector<bool>>);
static_assert(PruneCountsAccept<std::vector<std::uint64_t>> && !PruneCountsAccept<std::vector<std::int32_t>>);
// Narrowing flags to u8 could invent a source: 257 would become 1, the value that marks one.
static_assert(SourceFlagsAccept<std::vector<std::uint8_t>> && !SourceFlagsAccept<std::vector<std::uint32_t>>);
static_assert(WitnessCodesAccept<std::vector<std::int32_t>> && WitnessCodesAccept<std::vector<std::int8_t>>);
// The codes are signed, so a u32 of 4294967293 would turn into -3, which is a supported code, and
// an i64 could wrap in the same way.
static_assert(!WitnessCodesAccept<std::vector<std::int64_t>> && !WitnessCodesAccept<std::vector<std::uint32_t>>);
static_assert(PersistedComponentsAccept<std::vector<std::uint32_t>, std::vector<std::uint16_t>>);
// Here only the ID type is wrong, and in the next assertion only the count type, so each
// constraint is tested by itself.
static_assert(!PersistedComponentsAccept<std::vector<std::uint64_t>, std::vector<std::uint16_t>>);
static_assert(!PersistedComponentsAccept<std::vector<std::uint32_t>, std::vector<std::uint32_t>>);
static_assert(LabelMapAccepted<std::map<std::uint32_t, std::uint32_t>>);
// A u64 label could lose its high bits and an i32 label of -1 would become 4294967295, so the
// mapped type is checked as well as the IDs.
static_assert(!LabelMapAccepted<std::map<std::uint32_t, std::uint64_t>> &&
              !LabelMapAccepted<std::map<std::uint32_t, std::int32_t>>);
static_assert(CountedIdsAccept<std::vector<std::uint16_t>> && !CountedIdsAccept<std::vector<std::uint64_t>>);

// Covers steps that look up positions in a table. Results follow the order of the request and keep
// repeats, and one bad position fails the whole call.
TEST(CheckedSteps, Gathering) {
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    const std::vector<std::optional<Range>> assigned{Range{0, 4}, Range{4, 6}};
    // The second argument in the rows is the number of the first value. With 3, the gap at index 1
    // is value 4, and the error names that one and not the later gap at value 5.
    const std::vector<std::optional<Range>> gap{Range{0, 4}, std::nullopt, std::nullopt};
    const auto ranges = [](const auto& r) {
        if (!r) return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
        std::string out;
        for (const auto& [a, b] : *r) out += std::to_string(a) + "-" + std::to_string(b) + " ";
        return out;
    };
    // The bounds are begin and end with the end left out: 1 to 3 reads indexes 1 and 2, giving 11
    // and 12. Longer ranges fail at 3, the first index past the table, and an empty range reads
    // nothing.
    const std::vector<std::uint64_t> slot_table{10, 11, 12};
    // When a selection is given, positions index into it, so 0 to 2 yields 5 and 9, and position 2
    // is out of bounds although the domain size passed is 100. Without one, the positions
    // themselves are the ordinals and the domain size is the limit.
    const std::vector<std::uint64_t> selection{5, 9};
    // The hole at index 1 and the index 3 past the end are expected to give the same error, so
    // callers cannot tell the two apart from the message.
    const std::vector<std::optional<std::uint32_t>> sectors{4, std::nullopt, 6};
    const std::map<std::uint32_t, std::uint32_t> labels{{1, 10}, {2, 20}};
    // The permutation says where to read from: {2, 0, 1} takes 9, then 7, then 8. Reading it the
    // other way, as where to write to, would give 8, 9, 7, so the row fixes the direction.
    const std::vector<std::uint32_t> word{7, 8, 9};
    const Case cases[] = {
        {"arena ranges", ranges(collect_direct_arena_value_ranges(assigned, 3)), "0-4 4-6 "},
        {"arena value without range", ranges(collect_direct_arena_value_ranges(gap, 3)),
         "InvalidArgument: direct-arena value 4 was not assigned a physical range"},
        {"value slots", outcome(collect_eager_direct_value_slots(1, 3, slot_table), show_u64s), "[11,12]"},
        {"value slots, empty range", outcome(collect_eager_direct_value_slots(2, 2, slot_table), show_u64s), "[]"},
        {"value slot beyond table", outcome(collect_eager_direct_value_slots(0, 5, slot_table), show_u64s),
         "Artifact: eager direct value references unknown slot 3"},
        {"momentum slot beyond table", outcome(collect_eager_direct_momentum_slots(0, 4, slot_table), show_u64s),
         "Artifact: eager direct momentum references unknown slot 3"},
        {"colour ordinals with selection",
         outcome(collect_selected_color_ordinals(0, 2, std::span<const std::uint64_t>(selection), 100), show_u64s),
         "[5,9]"},
        {"colour ordinals beyond selection",
         outcome(collect_selected_color_ordinals(1, 3, std::span<const std::uint64_t>(selection), 100), show_u64s),
         "Selector: on-the-fly selector: selected color position is out of bounds"},
        {"colour ordinals from the domain", outcome(collect_selected_color_ordinals(1, 3, std::nullopt, 3), show_u64s),
         "[1,2]"},
        {"colour ordinals beyond the domain",
         outcome(collect_selected_color_ordinals(2, 4, std::nullopt, 3), show_u64s),
         "Selector: on-the-fly selector: color position is out of bounds"},
        {"amplitude sectors",
         outcome(collect_amplitude_selector_sectors(std::vector<std::uint32_t>{2, 0}, sectors), show_u32s), "[6,4]"},
        {"empty sector",
         outcome(collect_amplitude_selector_sectors(std::vector<std::uint32_t>{0, 1}, sectors), show_u32s),
         "InvalidArgument: recurrence direct lowering: amplitude selector sector is out of bounds"},
        {"sector beyond table",
         outcome(collect_amplitude_selector_sectors(std::vector<std::uint32_t>{3}, sectors), show_u32s),
         "InvalidArgument: recurrence direct lowering: amplitude selector sector is out of bounds"},
        {"LC colour labels", outcome(map_lc_color_id_labels(std::vector<std::uint32_t>{2, 1, 2}, labels), show_u32s),
         "[20,10,20]"},
        {"unknown LC colour label",
         outcome(map_lc_color_id_labels(std::vector<std::uint32_t>{1, 3}, labels), show_u32s),
         "Selector: on-the-fly selector: LC color ID contains an unknown external label"},
        {"reflection permutation",
         outcome(apply_closure_reflection_permutation(std::vector<std::uint32_t>{2, 0, 1}, word), show_u32s),
         "[9,7,8]"},
        {"permutation beyond the word",
         outcome(apply_closure_reflection_permutation(std::vector<std::uint32_t>{0, 3}, word), show_u32s),
         "InvalidArgument: closure reflection permutation does not cover its trace word"},
        {"reflection source slots",
         outcome(collect_closure_reflection_source_slots(std::vector<std::uint32_t>{1, 1}, word), show_u32s), "[8,8]"},
        {"reflection omits a slot",
         outcome(collect_closure_reflection_source_slots(std::vector<std::uint32_t>{4}, word), show_u32s),
         "Integrity: on-the-fly recurrence: closure reflection omits a source slot"},
    };
    run(cases);
}

// A coupling names a factor by index and carries two companion numbers through unchanged. The
// factor's parts become text made of their exact bits.
TEST(CheckedSteps, EagerCouplingFactors) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The table deliberately holds a NaN and an infinity. The row that refers only to factor 0
    // still succeeds, so finiteness is checked for the factors in use and not for the table as a
    // whole.
    const std::vector<EagerFactorParts> factors{{1.0, -0.0}, {2.5, nan}, {inf, 0.0}};
    const auto texts = [&factors](std::vector<EagerCouplingFactorRef> couplings) {
        const auto r = collect_eager_coupling_factors(couplings, factors);
        if (!r) return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
        std::string out;
        for (const auto& t : *r)
            out += t.factor.real + " " + t.factor.imag + " " + std::to_string(t.first_companion) + "/" +
                   std::to_string(t.second_companion) + ";";
        return out;
    };
    // Minus zero keeps its sign bit as 8000000000000000. In the NaN row the first coupling is good
    // and the second is not, which fails the entire call. Index 3 equals the table size and has
    // its own "absent" message.
    const Case cases[] = {
        {"one and minus zero", texts({{0, 7, 8}}), "binary64:3ff0000000000000 binary64:8000000000000000 7/8;"},
        {"no couplings", texts({}), ""},
        {"imaginary NaN", texts({{0, 0, 0}, {1, 0, 0}}), "Integrity: eager coupling factor is not finite"},
        {"real infinity", texts({{2, 0, 0}}), "Integrity: eager coupling factor is not finite"},
        {"absent factor", texts({{3, 0, 0}}), "Integrity: eager coupling factor is absent"},
    };
    run(cases);
    // 0.5 has an exponent field of 1022, hex 3fe, and an empty fraction. The next check uses the
    // smallest subnormal, whose text must keep its leading zeros to stay sixteen digits long.
    EXPECT_EQ(binary64_exact_text(0.5), "binary64:3fe0000000000000");
    EXPECT_EQ(binary64_exact_text(std::bit_cast<double>(std::uint64_t{1})), "binary64:0000000000000001");
}

// Covers sums whose total must fit a fixed width. The same overflowing input gives a different
// kind or message from step to step, so the exact texts are part of what is checked.
TEST(CheckedSteps, SumsAndFolds) {
    // Adds up to exactly 18446744073709551615, the last total that fits; the next list is one more
    // than that.
    const std::vector<std::uint64_t> near_limit{kU64Max - 1, 1};
    const std::vector<std::uint64_t> overflowing{kU64Max, 1};
    // Set bits are 8 + 1 + 0 = 9. The 4 passed along with the words is not added to the total.
    const std::vector<std::uint64_t> words{0xFF, 1ull << 63, 0};
    // IDs 0 and 2 pick 3 and 4, for 7. The large count at index 1 would show up in the total if
    // unselected entries were added too.
    const std::vector<std::uint16_t> component_counts{3, 65535, 4};
    // 65537 entries of 65535 add up to exactly 4294967295, so the 65538th is the first that cannot
    // fit. A shorter list would no longer overflow.
    const std::vector<std::uint16_t> big_counts(65538, 65535);
    std::vector<std::uint32_t> all_ids(65538);
    for (std::uint32_t i = 0; i < all_ids.size(); ++i) all_ids[i] = i;
    // An error made beforehand, used to show that a missing member hands back the prepared result
    // as it is, failure included.
    const Result<std::uint64_t> prepared_error = fail_artifact("prepared");
    // With a member size, 5 + 10 gives 15 and the prepared 9 is ignored; without one, the 9 is
    // returned. An amplitude index becomes a count by adding one, so 4294967295 has no valid
    // count. The witness codes 3, -3, 8, 1 give 4 although they add up to 9, because it is their
    // weights that are summed.
    const Case cases[] = {
        {"member size added", outcome(add_recurrence_runtime_member_size(5, 9, 10), show_u64), "15"},
        {"no member: prepared result", outcome(add_recurrence_runtime_member_size(std::nullopt, 9, 10), show_u64), "9"},
        {"no member: prepared error kept",
         outcome(add_recurrence_runtime_member_size(std::nullopt, prepared_error, 10), show_u64), "Artifact: prepared"},
        {"member size overflow", outcome(add_recurrence_runtime_member_size(2, 9, kU64Max - 1), show_u64),
         "Artifact: recurrence runtime member sizes overflow u64"},
        {"amplitudes, no rows", outcome(count_eager_amplitudes_checked(std::nullopt), show_u32), "0"},
        {"amplitudes, index 0", outcome(count_eager_amplitudes_checked(0u), show_u32), "1"},
        {"amplitudes, largest u32 - 1", outcome(count_eager_amplitudes_checked(4294967294u), show_u32), "4294967295"},
        {"amplitudes, largest u32", outcome(count_eager_amplitudes_checked(4294967295u), show_u32),
         "Artifact: eager amplitude count exceeds u32"},
        {"witness weights",
         outcome(sum_lc_color_witness_representation_weights(std::vector<std::int32_t>{3, -3, 8, 1}), show_u64), "4"},
        {"witness weights, none",
         outcome(sum_lc_color_witness_representation_weights(std::vector<std::int32_t>{}), show_u64), "0"},
        {"witness code 6",
         outcome(sum_lc_color_witness_representation_weights(std::vector<std::int32_t>{3, 6}), show_u64),
         "InvalidArgument: LC color witness uses an unsupported representation"},
        {"witness code -8",
         outcome(sum_lc_color_witness_representation_weights(std::vector<std::int32_t>{-8}), show_u64),
         "InvalidArgument: LC color witness uses an unsupported representation"},
        {"prune counts at the limit", outcome(sum_color_target_prune_counts(near_limit), show_u64),
         "18446744073709551615"},
        {"prune counts overflow", outcome(sum_color_target_prune_counts(overflowing), show_u64),
         "InvalidArgument: recurrence color-target prune count exceeds usize"},
        {"retained columns overflow", outcome(sum_retained_column_counts(overflowing), show_u64),
         "Artifact: decoded retained column count exceeds usize"},
        {"retained columns, none", outcome(sum_retained_column_counts(std::vector<std::uint64_t>{}), show_u64), "0"},
        {"closure proofs overflow", outcome(sum_closure_proof_contribution_counts(overflowing), show_u64),
         "InvalidArgument: closure proof-contribution count exceeds usize"},
        {"bitset population", outcome(sum_bitset_population_checked(words, 4), show_u64), "9"},
        {"persisted components",
         outcome(sum_persisted_current_components(std::set<std::uint32_t>{0, 2}, component_counts), show_u32), "7"},
        {"persisted components overflow u32", outcome(sum_persisted_current_components(all_ids, big_counts), show_u32),
         "Integrity: on-the-fly recurrence: persisted active current component count exceeds u32"},
    };
    run(cases);

    // The map of closure proofs is summed in key order through its values.
    const std::map<std::uint32_t, std::uint64_t> proofs{{3, 2}, {1, 5}};
    EXPECT_EQ(sum_closure_proof_contribution_counts(proofs | std::views::values).value(), 7u);
}

// Allocation totals continue from a starting pair of request count and byte count, and absent
// requests leave both as they were.
TEST(CheckedSteps, DirectArenaAllocation) {
    using Request = std::optional<DirectArenaBufferRequest>;
    const auto count = [](DirectArenaAllocationTotals start, std::vector<Request> requests) {
        const auto r = direct_arena_allocation_byte_count(start, requests);
        if (!r) return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
        return std::to_string(r->request_count) + " requests, " + std::to_string(r->byte_count) + " bytes";
    };
    // Request {1, 3} adds one request and 3 * 8 = 24 bytes, while {0, 0} adds nothing. When both
    // totals would overflow, the request count is reported. The byte total can fail in two ways
    // with one message: in the sum, where 16 is added to u64 max - 7, or in the product, where
    // 2^61 * 8 is already 2^64.
    const Case cases[] = {
        {"fixed planes only", count({2, 64}, {}), "2 requests, 64 bytes"},
        {"allocated and absent requests",
         count({0, 0}, {DirectArenaBufferRequest{1, 3}, std::nullopt, DirectArenaBufferRequest{0, 0}}),
         "1 requests, 24 bytes"},
        {"request count overflows first", count({kU64Max, kU64Max}, {DirectArenaBufferRequest{1, 1}}),
         "InvalidArgument: Direct-Arena allocation request count overflows u64"},
        {"byte count overflows", count({0, kU64Max - 7}, {DirectArenaBufferRequest{1, 2}}),
         "InvalidArgument: Direct-Arena requested byte count overflows u64"},
        {"byte product overflows", count({0, 0}, {DirectArenaBufferRequest{1, 1ull << 61}}),
         "InvalidArgument: Direct-Arena requested byte count overflows u64"},
    };
    run(cases);
}

// The summing steps are templates that take the caller's own record types, so these two structs
// carry just the fields needed here. Their member names matter to the templates and cannot be
// changed freely.
struct TestHelicity {
    std::string id;
    double coefficient;
};
struct TestPhysics {
    std::vector<TestHelicity> helicities;
};

// Minus zero is the neutral start for a floating sum: -0.0 + x is x for every x, whereas 0.0 +
// -0.0 is 0.0 and would lose the sign.
TEST(CheckedSteps, FloatingSumsStartAtNegativeZero) {
    const TestPhysics physics{{{"h0", 0.5}, {"h1", 0.25}, {"h2", -0.0}}};
    const std::set<std::string> selected{"h1"};
    const std::set<std::string> none_selected{"x"};
    // Position 1 appears twice and counts twice: 0.5 + 0.25 - 0.0 + 0.25 is 1.0, and with only h1
    // selected the sum is 0.25 + 0.25 = 0.5. These values are exact in binary, so no rounding
    // enters.
    const std::vector<std::uint64_t> all{0, 1, 2, 1};
    struct FloatCase {
        const char* label;
        double got;
        double expected;
    };
    // A null set pointer means no filter at all, unlike none_selected, which matches no ID and
    // leaves the sum at its start. The last row adds a single -0.0 and must keep its sign.
    const FloatCase cases[] = {
        {"all positions, list order",
         sum_selected_helicity_coefficients(all, physics.helicities,
                                            static_cast<const std::set<std::string>*>(nullptr)),
         1.0},
        {"selected only", sum_selected_helicity_coefficients(all, physics.helicities, &selected), 0.5},
        {"nothing listed",
         sum_selected_helicity_coefficients(std::vector<std::uint64_t>{}, physics.helicities, &selected), -0.0},
        {"nothing selected", sum_selected_physical_coefficients(all, physics, &none_selected), -0.0},
        {"physics record",
         sum_selected_physical_coefficients(std::vector<std::uint64_t>{2}, physics,
                                            static_cast<const std::set<std::string>*>(nullptr)),
         -0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Compares bits because == treats 0.0 and -0.0 as equal and would accept a sum that
        // started at plain zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(c.got), std::bit_cast<std::uint64_t>(c.expected));
    }
}

// These helpers report a broken assumption, where they report one at all, by an empty result
// without an error message.
TEST(CheckedSteps, CollectionsUnderAnInvariant) {
    // Only lists 0 and 3 hold exactly one entry. List 1 has too many and list 2 has none, and
    // asking for either empties the whole result, even next to a good one.
    const std::vector<std::vector<std::uint32_t>> lists{{4}, {5, 6}, {}, {7}};
    EXPECT_EQ(collect_singleton_entries(std::vector<std::uint64_t>{3, 0}, lists), (std::vector<std::uint32_t>{7, 4}));
    EXPECT_FALSE(collect_singleton_entries(std::vector<std::uint64_t>{0, 1}, lists).has_value());
    EXPECT_FALSE(collect_singleton_entries(std::vector<std::uint64_t>{2}, lists).has_value());
    // Asking for nothing succeeds with an empty vector, which is different from the missing value
    // returned on failure.
    EXPECT_EQ(collect_singleton_entries(std::vector<std::uint64_t>{}, lists), std::vector<std::uint32_t>{});

    std::vector<std::optional<std::string>> slots{"b", "a"};
    // Takes the entries over from the moved argument, in slot order without sorting; slots should
    // not be read afterwards.
    EXPECT_EQ(unwrap_permuted_entries(std::move(slots)), (std::vector<std::string>{"b", "a"}));

    // Counting continues from the map passed in: ID 1 goes from 4 to 5, and ID 3 starts at zero
    // and reaches 2.
    const auto counts = count_ids_into_ordered_map(std::vector<std::uint32_t>{3, 1, 3}, {{1, 4}});
    EXPECT_EQ(counts, (std::map<std::uint32_t, std::uint64_t>{{1, 5}, {3, 2}}));

    // The first field marks an entry as already assigned, which leaves out its size. Positions 0,
    // 1, 2, 0 give 3 + 4 + 3 = 10, so a repeated position is added again.
    const std::vector<EntryAssignmentSize> entries{{false, 3}, {true, 100}, {false, 4}};
    EXPECT_EQ(sum_unassigned_entry_sizes(std::vector<std::uint64_t>{0, 1, 2, 0}, entries), 10u);
    EXPECT_EQ(sum_unassigned_entry_sizes(std::vector<std::uint64_t>{}, entries), 0u);
}

// Each chunk lists input positions and becomes the set of currents its value inputs depend on. A
// value input reaches its current by two routes, through its slot and through the owner of its
// global component, and the two must agree.
TEST(CheckedSteps, CompiledSelectorStageChunks) {
    using Input = std::optional<CompiledSelectorStageInput>;
    const std::vector<Input> inputs{
        CompiledSelectorStageInput{"value", 10, 0},           // 0: slot 10 -> current 2, owner 2
        CompiledSelectorStageInput{"momentum", 0, 0},         // 1
        CompiledSelectorStageInput{"model_parameter", 0, 0},  // 2
        std::nullopt,                                         // 3: absent
        CompiledSelectorStageInput{"value", 11, 1},           // 4: slot 11 -> current 0, owner 0
        CompiledSelectorStageInput{"value", 99, 0},           // 5: slot unknown
        CompiledSelectorStageInput{"value", 10, 2},           // 6: global component without owner
        CompiledSelectorStageInput{"value", 10, 9},           // 7: global component beyond the table
        CompiledSelectorStageInput{"value", 10, 1},           // 8: owner 0 disagrees with current 2
        CompiledSelectorStageInput{"value", 12, 3},           // 9: current 5 is stale
        CompiledSelectorStageInput{"coupling", 0, 0},         // 10: unsupported kind
    };
    const std::map<std::uint64_t, std::uint64_t> slot_to_current{{10, 2}, {11, 0}, {12, 5}};
    // Indexed by global component, the third field of an input. Component 2 has no owner and 9
    // lies past the end; both are reported as unowned.
    const std::vector<std::optional<std::uint64_t>> owners{2, 0, std::nullopt, 5};
    // Prints the sets side by side without a separator, so an empty set still shows as "[]" and
    // the number of chunks stays visible. With the final argument 3, current 2 is accepted, while
    // current 5 is stale even though slot map and owner table agree on it.
    const auto build = [&](std::vector<std::vector<std::uint64_t>> chunks) {
        const auto r = build_compiled_selector_stage_chunks("stage \"A\"", chunks, inputs, slot_to_current, owners, 3);
        if (!r) return std::string(kind_name(r.error().kind)) + ": " + r.error().message;
        std::string out;
        for (const auto& set : *r) out += join(set);
        return out;
    };
    // In the first row, input 4 gives current 0 and input 0 gives current 2, twice, while momentum
    // and model parameter inputs add nothing. The second chunk therefore stays empty but keeps its
    // place. The stage name contains quotes, so the messages must show them escaped; raw strings
    // let the backslashes appear here as they are printed.
    const Case cases[] = {
        {"values, repeated and unordered", build({{4, 0, 1, 0}, {1, 2}}), "[0,2][]"},
        {"no chunks", build({}), ""},
        {"input beyond the table", build({{0}, {11}}),
         R"(Artifact: compiled selector stage "stage \"A\"" chunk references an absent input component)"},
        {"absent input", build({{3}}),
         R"(Artifact: compiled selector stage "stage \"A\"" chunk references an absent input component)"},
        {"unknown value slot", build({{5}}),
         R"(Artifact: compiled selector stage "stage \"A\"" references absent value slot 99)"},
        {"unowned global component", build({{6}}),
         R"(Artifact: compiled selector stage "stage \"A\"" references unowned global value component 2)"},
        {"global component beyond the table", build({{7}}),
         R"(Artifact: compiled selector stage "stage \"A\"" references unowned global value component 9)"},
        {"dependencies disagree", build({{8}}),
         R"(Artifact: compiled selector stage "stage \"A\"" value-slot and global-component dependencies disagree)"},
        {"stale current", build({{9}}),
         R"(Artifact: compiled selector stage "stage \"A\"" references stale current 5)"},
        {"unsupported kind quoted", build({{1, 10}}),
         R"(Artifact: compiled selector stage "stage \"A\"" has unsupported input kind "coupling")"},
    };
    run(cases);
}

TEST(CheckedSteps, SelectedLcQueries) {
    // Builds a source that is called repeatedly: an empty optional means the end, otherwise it
    // holds a value or an error. A failing_at of -1 matches no ordinal, so nothing fails.
    const auto sequence = [](int count, int failing_at) {
        // The counter lives inside the returned lambda, hence mutable, and every call to
        // sequence() starts a new one at zero.
        return [count, failing_at, k = 0]() mutable -> std::optional<Result<int>> {
            if (k == count) return std::nullopt;
            const int ordinal = k++;
            std::optional<Result<int>> item;
            if (ordinal == failing_at)
                item.emplace(std::unexpect, CorvestaErrorKind::Selector,
                             "on-the-fly selector: selected LC query count exceeds usize");
            else item.emplace(ordinal * 10);
            return item;
        };
    };
    const auto collected = collect_selected_lc_queries(sequence(3, -1));
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(*collected, (std::vector<int>{0, 10, 20}));
    EXPECT_TRUE(collect_selected_lc_queries(sequence(0, -1)).value().empty());
    // The second item fails after one good value, and three good ones would follow. A collector
    // that kept only the last outcome, or returned what it had so far, would be caught here.
    const auto failed = collect_selected_lc_queries(sequence(5, 1));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CorvestaErrorKind::Selector);
    EXPECT_EQ(failed.error().message, "on-the-fly selector: selected LC query count exceeds usize");
}

// The primitives against literal boundaries: the largest value, one below
// it, zero, and the first carry or borrow, unsigned and signed.
TEST(CheckedSteps, PrimitivesAtTheirBoundaries) {
    constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint32_t m32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::int32_t i32max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t i32min = std::numeric_limits<std::int32_t>::min();
    // Prints an optional, with "none" for a refused operation, so that it cannot be confused with
    // a result of 0.
    const auto text = [](const auto& r) { return r ? std::to_string(*r) : std::string("none"); };
    // Several rows use 2^64 - 1 = (2^32 - 1) * (2^32 + 1), or 65535 * 65537 for u32, to reach the
    // maximum by a product with nothing left over. In mul_add both steps can fail: -1 * i32 max
    // fits, but adding i32 min to it does not. Appending a digit works as value * 10 + digit, so
    // 1844674407370955161 takes a 5 but not a 6. The narrow_size rows depend on the width of
    // size_t.
    const Case cases[] = {
        {"u64 add: max + 0", text(checked_add<std::uint64_t>(m, 0)), "18446744073709551615"},
        {"u64 add: (max - 1) + 1", text(checked_add<std::uint64_t>(m - 1, 1)), "18446744073709551615"},
        {"u64 add: max + 1 carries", text(checked_add<std::uint64_t>(m, 1)), "none"},
        {"u64 add: high halves carry", text(checked_add<std::uint64_t>(1ull << 63, 1ull << 63)), "none"},
        {"u32 add: max + 1 carries in u32", text(checked_add<std::uint32_t>(m32, 1)), "none"},
        {"u32 add: (max - 1) + 1", text(checked_add<std::uint32_t>(m32 - 1, 1)), "4294967295"},
        {"u64 sub: 0 - 0", text(checked_sub<std::uint64_t>(0, 0)), "0"},
        {"u64 sub: 0 - 1 borrows", text(checked_sub<std::uint64_t>(0, 1)), "none"},
        {"u64 sub: max - max", text(checked_sub<std::uint64_t>(m, m)), "0"},
        {"u64 mul: max * 1", text(checked_mul<std::uint64_t>(m, 1)), "18446744073709551615"},
        {"u64 mul: max * 0", text(checked_mul<std::uint64_t>(m, 0)), "0"},
        {"u64 mul: 2^32 * 2^32 carries", text(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32)), "none"},
        {"u64 mul: (2^32 - 1) * (2^32 + 1)", text(checked_mul<std::uint64_t>(m32, 1ull << 32 | 1)),
         "18446744073709551615"},
        {"u32 mul: 65536 * 65536 carries in u32", text(checked_mul<std::uint32_t>(65536, 65536)), "none"},
        {"i32 add: max + 1", text(checked_add<std::int32_t>(i32max, 1)), "none"},
        {"i32 add: min + -1", text(checked_add<std::int32_t>(i32min, -1)), "none"},
        {"i32 add: max + min", text(checked_add<std::int32_t>(i32max, i32min)), "-1"},
        {"i32 sub: min - 1", text(checked_sub<std::int32_t>(i32min, 1)), "none"},
        {"i32 sub: -1 - max", text(checked_sub<std::int32_t>(-1, i32max)), "-2147483648"},
        {"i32 mul: min * -1", text(checked_mul<std::int32_t>(i32min, -1)), "none"},
        {"i32 mul: max * -1", text(checked_mul<std::int32_t>(i32max, -1)), "-2147483647"},
        {"i32 mul: -65536 * 32768", text(checked_mul<std::int32_t>(-65536, 32768)), "-2147483648"},
        {"mul_add: 3 * 4 + 5", text(checked_mul_add<std::uint64_t>(3, 4, 5)), "17"},
        {"mul_add: 0 * max + max", text(checked_mul_add<std::uint64_t>(0, m, m)), "18446744073709551615"},
        {"mul_add: product carries", text(checked_mul_add<std::uint64_t>(1ull << 32, 1ull << 32, 0)), "none"},
        {"mul_add: sum carries", text(checked_mul_add<std::uint64_t>(m32, 1ull << 32 | 1, 1)), "none"},
        {"mul_add: (max - 1) * 1 + 1", text(checked_mul_add<std::uint64_t>(m - 1, 1, 1)), "18446744073709551615"},
        {"mul_add u32: 65535 * 65537 + 0", text(checked_mul_add<std::uint32_t>(65535, 65537, 0)), "4294967295"},
        {"mul_add u32: 65535 * 65537 + 1 carries", text(checked_mul_add<std::uint32_t>(65535, 65537, 1)), "none"},
        {"mul_add i32: -1 * max + min carries", text(checked_mul_add<std::int32_t>(-1, i32max, i32min)), "none"},
        {"mul_add i32: -1 * max + -1", text(checked_mul_add<std::int32_t>(-1, i32max, -1)), "-2147483648"},
        {"saturating add: (max - 1) + 1", std::to_string(saturating_add<std::uint64_t>(m - 1, 1)),
         "18446744073709551615"},
        {"saturating add: max + 1 holds at max", std::to_string(saturating_add<std::uint64_t>(m, 1)),
         "18446744073709551615"},
        {"saturating add u32: max + max holds at the u32 max", std::to_string(saturating_add<std::uint32_t>(m32, m32)),
         "4294967295"},
        {"saturating add: 2 + 3", std::to_string(saturating_add<std::uint64_t>(2, 3)), "5"},
        {"saturating mul: 2^32 * 2^32 holds at max",
         std::to_string(saturating_mul<std::uint64_t>(1ull << 32, 1ull << 32)), "18446744073709551615"},
        {"saturating mul: (2^32 - 1) * (2^32 + 1)", std::to_string(saturating_mul<std::uint64_t>(m32, 1ull << 32 | 1)),
         "18446744073709551615"},
        {"saturating mul: 0 * max", std::to_string(saturating_mul<std::uint64_t>(0, m)), "0"},
        {"narrow_size: u64 max on a 64-bit host", text(narrow_size(m)),
         sizeof(std::size_t) >= 8 ? "18446744073709551615" : "none"},
        {"narrow_size: 2^32", text(narrow_size(1ull << 32)), sizeof(std::size_t) >= 8 ? "4294967296" : "none"},
        {"decimal digit: u64 max reached", text(append_decimal_digit<std::uint64_t>(1844674407370955161ull, 5)),
         "18446744073709551615"},
        {"decimal digit: one past u64 max", text(append_decimal_digit<std::uint64_t>(1844674407370955161ull, 6)),
         "none"},
        {"decimal digit: next decade past u64", text(append_decimal_digit<std::uint64_t>(1844674407370955162ull, 0)),
         "none"},
        {"decimal digit: i64 max as the limit",
         text(append_decimal_digit<std::uint64_t>(922337203685477580ull, 7, (1ull << 63) - 1)), "9223372036854775807"},
        {"decimal digit: one past the limit",
         text(append_decimal_digit<std::uint64_t>(922337203685477580ull, 8, (1ull << 63) - 1)), "none"},
        {"decimal digit: i32 max", text(append_decimal_digit<std::int32_t>(214748364, 7)), "2147483647"},
        {"decimal digit: one past i32 max", text(append_decimal_digit<std::int32_t>(214748364, 8)), "none"},
        {"decimal digit: 0 then 0", text(append_decimal_digit<std::uint64_t>(0, 0)), "0"},
    };
    run(cases);
    // Forces evaluation during compilation, so checked_mul_add has to stay usable in constant
    // expressions.
    static_assert(checked_mul_add<std::uint64_t>(2, 3, 4) == std::optional<std::uint64_t>{10});
}

// Products of several factors: u64 rows whose exact products Python's
// integers gave (math.prod, compared with 2**64), and every u8 triple
// against the product in int.
TEST(CheckedSteps, ProductsOfSeveralFactors) {
    using U = std::uint64_t;
    constexpr U m = std::numeric_limits<U>::max();
    const auto text = [](const auto& r) { return r ? std::to_string(*r) : std::string("none"); };
    // 15 * 1229782938247303441 is exactly 2^64 - 1, so raising the last factor by one must fail. A
    // zero factor makes the true product 0 wherever it stands, so an overflow met earlier, as in
    // 2^40 * 2^40 * 0, must not decide the answer.
    const Case cases[] = {
        {"one factor", text(checked_product<U>({7})), "7"},
        {"2^32 * 2^32 carries", text(checked_product<U>({U{1} << 32, U{1} << 32})), "none"},
        {"(2^32 - 1) * (2^32 + 1)", text(checked_product<U>({4294967295u, 4294967297u})), "18446744073709551615"},
        {"3 * 5 * (2^64 - 1) / 15", text(checked_product<U>({3, 5, 1229782938247303441u})), "18446744073709551615"},
        {"one more carries", text(checked_product<U>({3, 5, 1229782938247303442u})), "none"},
        {"2^21 * 2^21 * 2^22 carries", text(checked_product<U>({U{1} << 21, U{1} << 21, U{1} << 22})), "none"},
        {"2^21 * 2^21 * 2^21", text(checked_product<U>({U{1} << 21, U{1} << 21, U{1} << 21})), "9223372036854775808"},
        {"zero after a product that carries", text(checked_product<U>({U{1} << 40, U{1} << 40, 0})), "0"},
        {"zero first", text(checked_product<U>({0, U{1} << 63, 4})), "0"},
        {"ones before the maximum", text(checked_product<U>({1, 1, 1, m})), "18446744073709551615"},
        {"size: 2^32 * 2^31 * 1", text(checked_size_product({U{1} << 32, U{1} << 31, U{1}})),
         sizeof(std::size_t) >= 8 ? "9223372036854775808" : "none"},
        {"size: 2^32 * 2^32 carries", text(checked_size_product({U{1} << 32, U{1} << 32})), "none"},
        {"size: zero", text(checked_size_product({m, m, U{0}})), "0"},
    };
    run(cases);
    static_assert(checked_product<std::uint32_t>({65535, 65537}) == std::optional<std::uint32_t>{4294967295u});

    // Counts all disagreements over the 256^3 = 16777216 triples, so the final check can report
    // how many there were.
    int mismatches = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            for (int c = 0; c < 256; ++c) {
                // The largest product, 255^3 = 16581375, fits an int, so this reference value is
                // exact.
                const int exact = a * b * c;
                const std::optional<std::uint8_t> expected =
                    exact <= 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(exact)) : std::nullopt;
                const auto got = checked_product<std::uint8_t>(
                    {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)});
                // The order of the test matters: the counter rises only on a mismatch, and details
                // are printed for the first five, so a broken product does not flood the log.
                if (got != expected && ++mismatches <= 5) ADD_FAILURE() << a << " * " << b << " * " << c;
            }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace corvesta
