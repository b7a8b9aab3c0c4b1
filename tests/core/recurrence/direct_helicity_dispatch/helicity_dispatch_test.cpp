// The helicity dispatch: its invariants (every message), its binary form
// (round trip, layout, a mutation table over the reader's messages, crafted
// counts), the atomic publication and the check against the base plan.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/recurrence/direct_helicity_dispatch/detail/helicity_dispatch_internal.hpp"
#include "core/recurrence/direct_helicity_dispatch/helicity_dispatch.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta {
namespace {

using qelbin_test::ScratchDir;
using Bytes = std::vector<std::uint8_t>;
using Role = DirectExecutorRole;

// Checks tables that say which row groups of a schedule run for each resolved helicity. A support
// domain is a bit mask over helicities, a split row group is a run of rows that points to one
// mask, and a dispatch is the increasing list of the groups whose mask holds its helicity. The
// tests build sound parts with build_parts, pass them through validate_helicity_dispatch and break
// one thing at a time. The validated object then goes through the byte form, the publication to a
// file and the comparison with a base plan, each of which has its own refusals.
constexpr std::string_view kPrefix = "recurrence helicity dispatch: ";

// One piece of the schedule and the resolved helicities that need it.
struct Piece {
    std::uint16_t stage;
    Role role;
    std::uint32_t executor;
    // Taken over as given: the caller must let the rows of each role follow one another without a
    // gap, starting at 0.
    std::uint64_t row_start;
    std::uint32_t row_count;
    std::set<std::uint32_t> helicities;
};

// A naive reference builder: masks interned in first-use order, each
// dispatch the increasing list of the pieces whose mask holds it.
DirectHelicityDispatchParts build_parts(std::uint32_t resolved, const std::vector<Piece>& pieces) {
    DirectHelicityDispatchParts d;
    d.runtime_layout_digest = test::named_digest("layout");
    d.source_row_count = 2;
    d.amplitude_destination_count = 1;
    d.direct_executor_count = 4;
    d.resolved_helicity_count = resolved;
    // Maps a mask to its domain number, so that pieces with equal masks share one domain;
    // validation refuses a mask that is stored twice.
    std::map<std::vector<std::uint64_t>, std::uint32_t> interned;
    for (const Piece& p : pieces) {
        std::vector<std::uint64_t> words;
        // The set is ordered and the words grow only when a bit needs them, so the last word is
        // never zero, as the canonical form demands. Helicity 64, for example, makes two words and
        // sets bit 0 of the second; an empty set makes no words.
        for (std::uint32_t h : p.helicities) {
            if (words.size() <= h / 64) words.resize(h / 64 + 1, 0);
            words[h / 64] |= std::uint64_t{1} << (h % 64);
        }
        // The number offered is the count of domains so far, which is the position the new domain
        // takes if the mask is fresh. For a known mask emplace changes nothing and returns the
        // earlier number.
        auto [it, fresh] = interned.emplace(words, static_cast<std::uint32_t>(d.support_domains.size()));
        if (fresh) {
            // The start has to be read before the words are appended, since each domain must begin
            // where the one before it ended.
            d.support_domains.push_back({d.support_words.size(), static_cast<std::uint32_t>(words.size())});
            d.support_words.insert(d.support_words.end(), words.begin(), words.end());
        }
        d.split_row_groups.push_back({p.stage, p.role, p.executor, p.row_start, p.row_count, it->second});
        // Picks the row total that belongs to the piece's role, so the totals agree with the
        // pieces by construction. Whatever is neither a contribution nor a finalization counts as
        // a closure.
        std::uint64_t& rows = p.role == Role::Contribution   ? d.contribution_row_count
                              : p.role == Role::Finalization ? d.finalization_row_count
                                                             : d.closure_row_count;
        rows += p.row_count;
    }
    for (std::uint32_t h = 0; h < resolved; ++h) {
        // The start is the length of the ID table before this helicity adds its own, which keeps
        // the lists packed. A helicity that no piece names gets a list of length zero.
        ResolvedHelicityDispatch r{h, d.dispatch_group_ids.size(), 0};
        for (std::uint32_t j = 0; j < pieces.size(); ++j)
            if (pieces[j].helicities.count(h)) {
                d.dispatch_group_ids.push_back(j);
                ++r.group_id_count;
            }
        d.dispatches.push_back(r);
    }
    return d;
}

// Three resolved helicities over contributions 0..2, one finalization and two
// closures; the closure piece shares the first piece's mask.
DirectHelicityDispatchParts three_helicity_parts() {
    // The first and last piece share the mask 0b101, so four groups need only three domains. The
    // packed ID table becomes 0 2 3, 1 2, 0 2 3, with the lists starting at 0, 3 and 5; many edits
    // below rely on these positions.
    return build_parts(3, {{1, Role::Contribution, 1, 0, 2, {0, 2}},
                           {1, Role::Contribution, 1, 2, 1, {1}},
                           {1, Role::Finalization, 2, 0, 1, {0, 1, 2}},
                           {1, Role::Closure, 3, 0, 2, {0, 2}}});
}

DirectHelicityDispatch make(DirectHelicityDispatchParts parts) {
    auto made = validate_helicity_dispatch(std::move(parts));
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*made);
}

TEST(HelicityDispatch, ReferenceDispatchIsValidAndListsItsGroups) {
    const DirectHelicityDispatch d = make(three_helicity_parts());
    EXPECT_EQ(d.support_words().size(), 3u);
    EXPECT_EQ(d.parts().support_words, (std::vector<std::uint64_t>{0b101, 0b010, 0b111}));
    // Helicities 0 and 2 are the bits of 0b101 and take groups 0 and 3; helicity 1 takes group 1;
    // the finalization, group 2, has the mask 0b111 and appears in all three lists.
    const std::vector<std::vector<std::uint32_t>> expected = {{0, 2, 3}, {1, 2}, {0, 2, 3}};
    for (std::uint32_t h = 0; h < 3; ++h) {
        const auto ids = d.group_ids_for_helicity(h);
        ASSERT_TRUE(ids) << ids.error().message;
        EXPECT_EQ(std::vector<std::uint32_t>(ids->begin(), ids->end()), expected[h]) << h;
    }
    // Helicities run from 0 to 2 here, so 3 is the first without a dispatch.
    const auto absent = d.group_ids_for_helicity(3);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, std::string(kPrefix) + "resolved helicity 3 has no dispatch");
}

// Every invariant, broken one at a time on the reference dispatch.
TEST(HelicityDispatch, ValidationRefusesEveryBrokenInvariant) {
    using Edit = std::function<void(DirectHelicityDispatchParts&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
        // No case in the table overrides this: each broken invariant is reported as
        // InvalidArgument.
        CorvestaErrorKind kind = CorvestaErrorKind::InvalidArgument;
    };
    // The smallest count that no longer fits into 32 bits.
    const std::uint64_t big = std::uint64_t{1} << 32;
    // Each edit has to get past the checks that come before the one it aims at, so the expected
    // messages also fix the order of the checks. With 0 in place of 1, for example, helicity 1
    // lists 0 and 2, which is in range and increasing; the fault shows only when the mask of group
    // 1 asks for helicity 1 and the list has no 1 to offer.
    const std::vector<Case> cases = {
        {"source rows", [&](auto& d) { d.source_row_count = big; }, "source row count exceeds the u32 ID domain"},
        {"closure rows", [&](auto& d) { d.closure_row_count = big; }, "closure row count exceeds the u32 ID domain"},
        {"no executors", [](auto& d) { d.direct_executor_count = 0; },
         "dispatch requires nonempty source, contribution, closure, destination, executor, helicity, support-domain, "
         "and row-group tables"},
        {"no sources", [](auto& d) { d.source_row_count = 0; },
         "dispatch requires nonempty source, contribution, closure, destination, executor, helicity, support-domain, "
         "and row-group tables"},
        {"dispatch missing", [](auto& d) { d.dispatches.pop_back(); },
         "dispatch descriptor table does not cover every resolved helicity"},
        {"word start", [](auto& d) { d.support_domains[1].word_start = 2; },
         "support domain 1 does not continue the packed word table"},
        {"word range", [](auto& d) { d.support_domains[2].word_count = 2; },
         "support-domain word range is out of bounds"},
        {"word overflow", [](auto& d) { d.support_domains[0].word_start = ~std::uint64_t{0}; },
         "support domain 0 does not continue the packed word table"},
        {"zero last word", [](auto& d) { d.support_words[1] = 0; },
         "support domain 1 is not a canonical compact helicity mask"},
        {"outside the axis", [](auto& d) { d.support_words[2] = 0b1111; },
         "support domain 2 sets bits outside the resolved-helicity axis"},
        {"duplicate mask", [](auto& d) { d.support_words[1] = 0b101; },
         "support domain 1 duplicates an earlier interned mask"},
        {"words left over", [](auto& d) { d.support_words.push_back(1); },
         "support domains do not partition the support-word table"},
        {"empty group", [](auto& d) { d.split_row_groups[1].row_count = 0; }, "split row group 1 is empty"},
        {"source group", [](auto& d) { d.split_row_groups[0].role = Role::Source; },
         "static source groups must not appear in helicity dispatch"},
        {"missing executor", [](auto& d) { d.split_row_groups[2].executor = kSplitGroupNoExecutor; },
         "split row group 2 has a missing non-contribution executor"},
        {"executor bound", [](auto& d) { d.split_row_groups[3].executor = 4; },
         "split row group 3 executor is out of bounds"},
        {"domain bound", [](auto& d) { d.split_row_groups[0].support_domain = 3; },
         "split row group 0 support domain is out of bounds"},
        {"schedule order", [](auto& d) { d.split_row_groups[1].stage = 0; },
         "split row groups are not in canonical schedule order"},
        {"row gap", [](auto& d) { d.split_row_groups[1].row_start = 3; },
         "split row group 1 does not continue its role's row table"},
        {"rows uncovered", [](auto& d) { d.contribution_row_count = 4; },
         "split row groups do not partition every non-source base-plan row"},
        {"dispatch helicity", [](auto& d) { d.dispatches[1].helicity = 2; },
         "resolved-helicity dispatch 1 is not canonical"},
        {"dispatch start", [](auto& d) { d.dispatches[1].group_id_start = 2; },
         "resolved-helicity dispatch 1 is not canonical"},
        {"dispatch range", [](auto& d) { d.dispatches[2].group_id_count = 4; },
         "dispatch group-ID range is out of bounds"},
        {"repeated ID", [](auto& d) { d.dispatch_group_ids[1] = 0; },
         "resolved-helicity dispatch 0 has invalid or unordered group IDs"},
        {"unordered IDs", [](auto& d) { std::swap(d.dispatch_group_ids[3], d.dispatch_group_ids[4]); },
         "resolved-helicity dispatch 1 has invalid or unordered group IDs"},
        {"ID bound", [](auto& d) { d.dispatch_group_ids[4] = 4; },
         "resolved-helicity dispatch 1 has invalid or unordered group IDs"},
        {"IDs left over", [](auto& d) { d.dispatch_group_ids.push_back(0); },
         "resolved-helicity dispatches do not partition the group-ID table"},
        {"group not in mask", [](auto& d) { d.dispatch_group_ids[3] = 0; },  // helicity 1 lists 0 instead of 1
         "resolved-helicity dispatch 1 disagrees with support masks at group 1"},
        {"closure mask moved to helicity 1", [](auto& d) { d.split_row_groups[3].support_domain = 1; },
         "resolved-helicity dispatch 1 disagrees with support masks at group 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh parts, so edits do not add up.
        DirectHelicityDispatchParts parts = three_helicity_parts();
        c.edit(parts);
        const auto refused = validate_helicity_dispatch(std::move(parts));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, std::string(kPrefix) + c.message);
    }
}

TEST(HelicityDispatch, DispatchListingGroupsBeyondItsMasksIsRefusedAtTheEnd) {
    // Helicity 1 also lists the closure piece, whose mask lacks it; the
    // mismatch shows only after the last group.
    DirectHelicityDispatchParts d = three_helicity_parts();
    // The lists stay increasing and packed, with lengths 3, 3 and 3 and the last start moved from
    // 5 to 6. Otherwise one of the earlier range or order checks would refuse the parts first.
    d.dispatch_group_ids = {0, 2, 3, 1, 2, 3, 0, 2, 3};
    d.dispatches[1].group_id_count = 3;
    d.dispatches[2].group_id_start = 6;
    const auto refused = validate_helicity_dispatch(std::move(d));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              std::string(kPrefix) + "resolved-helicity dispatch contains groups absent from its support masks");
}

TEST(HelicityDispatch, MaskWidthAtTheWordBoundaries) {
    struct Case {
        std::uint32_t resolved;
        std::vector<std::uint64_t> words;
        bool accepted;
    };
    // Bit 63 is the last helicity of an axis of 64. An axis of 65 needs a second word, of which
    // only bit 0 counts: 1 there is helicity 64, while 2 would be helicity 65 and lies outside.
    // For an axis of 64 a second word is refused whatever its bits are.
    const std::vector<Case> cases = {
        {64, {std::uint64_t{1} << 63}, true},
        {65, {1, 1}, true},
        {65, {1, 2}, false},
        {64, {1, 1}, false},  // wider than the axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.resolved << " helicities, second word " << c.words.back());
        // The closure piece has an empty mask, so only piece 0 can appear in a dispatch and the
        // lists depend on the edited mask alone.
        DirectHelicityDispatchParts d =
            build_parts(c.resolved, {{0, Role::Contribution, 0, 0, 1, {0}}, {0, Role::Closure, 1, 0, 1, {}}});
        // Piece 0 takes the edited mask; the dispatches follow it.
        d.support_words = c.words;
        // The empty mask still needs a start that continues the table, so it begins right after
        // the edited words.
        d.support_domains = {{0, static_cast<std::uint32_t>(c.words.size())}, {c.words.size(), 0}};
        d.dispatch_group_ids.clear();
        for (std::uint32_t h = 0; h < c.resolved; ++h) {
            // The first condition keeps the read inside the words when the axis is wider than the
            // mask.
            const bool needs = h / 64 < c.words.size() && ((c.words[h / 64] >> (h % 64)) & 1);
            // The lists follow the edited mask, so a refusal can come only from the mask itself.
            // For the mask with bit 63 alone, helicities 0 to 62 get empty lists and helicity 63
            // gets group 0.
            d.dispatches[h] = {h, d.dispatch_group_ids.size(), needs ? 1u : 0u};
            if (needs) d.dispatch_group_ids.push_back(0);
        }
        const auto result = validate_helicity_dispatch(std::move(d));
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().message);
        if (!c.accepted) {
            // Two cases are refused and their axis widths differ, so the width is enough to choose
            // the message.
            EXPECT_EQ(result.error().message,
                      std::string(kPrefix) + (c.resolved == 65
                                                  ? "support domain 0 sets bits outside the resolved-helicity axis"
                                                  : "support domain 0 is not a canonical compact helicity mask"));
        }
    }
}

TEST(HelicityDispatch, EmptyMaskPieceIsNamedByNoDispatch) {
    // A contribution may go without an executor, whereas the table above shows other roles refused
    // for it. Its three rows still count towards the contribution total although no helicity runs
    // them.
    const DirectHelicityDispatch d = make(build_parts(
        2, {{0, Role::Contribution, kSplitGroupNoExecutor, 0, 3, {}}, {0, Role::Closure, 1, 0, 1, {0, 1}}}));
    EXPECT_EQ(d.support_domains()[0].word_count, 0u);
    // One entry for each of the two helicities, both naming the closure, group 1.
    EXPECT_EQ(d.dispatch_group_ids().size(), 2u);
}

// --------------------------------------------------------------------------
// Binary form

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    // The byte is widened to 64 bits before the shift; as an int it could not be moved by 32 bits
    // or more.
    for (int i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

TEST(HelicityDispatchCodec, RoundTripKeepsEveryFieldAndTheLayout) {
    const DirectHelicityDispatch d = make(three_helicity_parts());
    const Bytes bytes = encode_helicity_dispatch_bytes(d);
    // 120 + 16·S + 8·W + 24·G + 24·D + 4·I
    EXPECT_EQ(bytes.size(), 120u + 16 * 3 + 8 * 3 + 24 * 4 + 24 * 3 + 4 * 8);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "QELRHDS1");
    EXPECT_EQ(get_le(bytes, 8, 4), 1u);
    EXPECT_EQ(get_le(bytes, 56, 8), 3u);   // contribution rows
    EXPECT_EQ(get_le(bytes, 72, 8), 2u);   // closure rows
    EXPECT_EQ(get_le(bytes, 88, 4), 3u);   // resolved helicities
    EXPECT_EQ(get_le(bytes, 92, 4), 3u);   // support domains
    EXPECT_EQ(get_le(bytes, 96, 4), 4u);   // split groups
    EXPECT_EQ(get_le(bytes, 100, 4), 3u);  // dispatches
    EXPECT_EQ(get_le(bytes, 104, 8), 3u);  // support words
    EXPECT_EQ(get_le(bytes, 112, 8), 8u);  // group IDs
    // The group table follows the header, three domains of 16 bytes and three words of 8, so it
    // starts at byte 192.
    const std::size_t groups = 120 + 48 + 24;
    // Group 3 starts at 192 + 72 = 264; its first two bytes hold the stage and the next two the
    // role.
    EXPECT_EQ(get_le(bytes, groups + 24 * 3 + 2, 2), 3u);  // the closure piece's role code
    // The group IDs are the last table, so the final four bytes are the last entry of helicity 2's
    // list.
    EXPECT_EQ(get_le(bytes, bytes.size() - 4, 4), 3u);      // the last group ID
    const auto decoded = decode_helicity_dispatch(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, d);
}

// Offsets of the reference payload's tables.
constexpr std::size_t kDomains = 120, kWords = kDomains + 48, kGroups = kWords + 24, kDispatches = kGroups + 96,
                      kIds = kDispatches + 72;

TEST(HelicityDispatchCodec, ReaderRefusesEveryCraftedPayload) {
    const Bytes valid = encode_helicity_dispatch_bytes(make(three_helicity_parts()));
    using Edit = std::function<Bytes(Bytes)>;
    // Returns an edit for the table. The inner lambda captures by value because it is called after
    // at32 has returned.
    const auto at32 = [](std::size_t at, std::uint32_t v) {
        return [=](Bytes b) {
            put_u32(b, at, v);
            return b;
        };
    };
    const auto at64 = [](std::size_t at, std::uint64_t v) {
        return [=](Bytes b) {
            put_u64(b, at, v);
            return b;
        };
    };
    // Keeps the first n bytes, so a message can be worked out by hand: a cut at 110 leaves 6 of
    // the 8 bytes of the field at 104.
    const auto cut = [](std::size_t n) {
        return [=](Bytes b) {
            b.resize(n);
            return b;
        };
    };
    struct Case {
        const char* name;
        Edit edit;
        std::string message;
    };
    const std::string p(kPrefix);
    // The tables of the reference start at bytes 120, 168, 192, 288 and 360 and end at 392. A
    // count from the header is compared with the bytes that are left before its table is read, so
    // the cut at 366 is reported as a count that does not fit and not as a truncated ID. The last
    // two edits leave the layout intact and are caught by the invariants: with the mask 0b001
    // helicity 2 still lists group 0 first, while group 2 is the first whose mask holds it.
    const std::vector<Case> cases = {
        {"empty", cut(0), p + "truncated magic at byte 0: need 8, have 0"},
        {"short magic", cut(5), p + "truncated magic at byte 0: need 8, have 5"},
        {"magic",
         [](Bytes b) {
             // Byte 7 is the last character of the magic, here changed from 1 to 2.
             b[7] = '2';
             return b;
         },
         p + "payload has the wrong magic"},
        {"version", at32(8, 2), p + "payload has an unsupported version"},
        {"header reserved", at32(12, 9), p + "header reserved must be zero, found 9"},
        {"digest cut", cut(40), p + "truncated runtime-layout digest at byte 16: need 32, have 24"},
        {"zero digest",
         [](Bytes b) {
             // The runtime-layout digest takes the 32 bytes from 16 to 47.
             std::fill(b.begin() + 16, b.begin() + 48, 0);
             return b;
         },
         p + "semantic digest must not be all zero"},
        {"header cut", cut(110), p + "truncated support-word count at byte 104: need 8, have 6"},
        {"domains too many", at32(92, 1000), p + "support domain count cannot fit in the remaining payload"},
        {"words too many", at64(104, 1000), p + "support word count cannot fit in the remaining payload"},
        {"words above u32", at64(104, std::uint64_t{1} << 32), p + "support word count exceeds the u32 ID domain"},
        {"groups too many", at32(96, 100), p + "split row group count cannot fit in the remaining payload"},
        {"dispatches too many", at32(100, 100), p + "dispatch count cannot fit in the remaining payload"},
        {"IDs above u32", at64(112, ~std::uint64_t{0}), p + "dispatch group ID count exceeds the u32 ID domain"},
        {"IDs too many", at64(112, 9), p + "dispatch group ID count cannot fit in the remaining payload"},
        {"domain reserved", at32(kDomains + 12, 1), p + "support-domain reserved must be zero, found 1"},
        {"role code",
         [](Bytes b) {
             // The low byte of the first group's role. The refusal comes from the role decoding
             // that belongs to the direct plan, which is why the expected text has another prefix.
             b[kGroups + 2] = 4;
             return b;
         },
         "recurrence direct plan: unknown direct-executor-role discriminant 4"},
        {"source role",
         [](Bytes b) {
             // Code 0 is a known role, the source, so the decoding accepts it and the dispatch's
             // own invariant refuses it.
             b[kGroups + 2] = 0;
             return b;
         },
         p + "static source groups must not appear in helicity dispatch"},
        {"leading reserved", at32(kDispatches + 4, 7), p + "dispatch leading reserved must be zero, found 7"},
        {"trailing reserved", at32(kDispatches + 20, 3), p + "dispatch trailing reserved must be zero, found 3"},
        {"cut in group IDs", cut(kIds + 6), p + "dispatch group ID count cannot fit in the remaining payload"},
        {"trailing byte",
         [](Bytes b) {
             b.push_back(0);
             return b;
         },
         p + "payload contains 1 trailing bytes"},
        {"group ID edited", at32(kIds, 4), p + "resolved-helicity dispatch 0 has invalid or unordered group IDs"},
        {"mask edited", at64(kWords, 0b001),
         p + "resolved-helicity dispatch 2 disagrees with support masks at group 2"},
    };
    test_support::expect_refusals(
        cases, [&](const Case& c) { return decode_helicity_dispatch(c.edit(valid)); },
        CorvestaErrorKind::InvalidArgument);
}

// Every single-byte change and every cut is refused or decodes to a valid
// dispatch; nothing reads outside the payload (the sanitizer build runs this).
TEST(HelicityDispatchCodec, SingleByteMutationsAndCutsNeverMisread) {
    const Bytes valid = encode_helicity_dispatch_bytes(make(three_helicity_parts()));
    // Takes each proper prefix, from 0 to 391 bytes. The header fixes the size of every table, so
    // a shorter payload can never be complete.
    for (std::size_t n = 0; n < valid.size(); ++n)
        EXPECT_FALSE(decode_helicity_dispatch(std::span(valid).first(n))) << "cut at " << n;
    for (std::size_t i = 0; i < valid.size(); ++i)
        for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes b = valid;
            // None of the three patterns is zero, so the byte does change: in its lowest bit, its
            // highest bit or all eight.
            b[i] ^= flip;
            const auto decoded = decode_helicity_dispatch(b);
            // Some changes hit a field that no invariant ties down and are accepted. Encoding the
            // result must then give back the changed bytes, which shows that the reader dropped or
            // normalised nothing.
            if (decoded) {
                EXPECT_EQ(encode_helicity_dispatch_bytes(*decoded), b) << "byte " << i;
            }
        }
}

// --------------------------------------------------------------------------
// Publication

TEST(HelicityDispatchPublish, WritesTheEncodedBytesAndTheirDigest) {
    // A buffer of 16 bytes makes the 392-byte payload go out in many writes, while the default
    // size holds it whole until the flush. File and digest must not depend on that.
    for (const std::size_t buffer : {std::size_t{16}, kQelbinStreamingBufferSize}) {
        SCOPED_TRACE(buffer);
        ScratchDir dir;
        const DirectHelicityDispatch d = make(three_helicity_parts());
        const auto path = dir / std::string(kHelicityDispatchFileName);
        const auto published =
            helicity_dispatch_detail::publish_helicity_dispatch(qelbin_test::real_ops_copy(), path, d, buffer);
        ASSERT_TRUE(published) << published.error().message;
        const Bytes file = qelbin_test::read_file(path);
        EXPECT_EQ(file, encode_helicity_dispatch_bytes(d));
        EXPECT_EQ(published->size_bytes, file.size());
        EXPECT_EQ(published->sha256, sha256(file));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask removes the file-type bits that st_mode also carries, leaving the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The destination is the only name in the directory, so no temporary file is left over.
        EXPECT_EQ(dir.names(), (std::set<std::string>{std::string(kHelicityDispatchFileName)}));
    }
}

TEST(HelicityDispatchPublish, ExistingDestinationIsNeverReplaced) {
    ScratchDir dir;
    const auto path = dir / "dispatch.bin";
    const Bytes other = {1, 2, 3};
    qelbin_test::write_file(path, other);
    const auto refused = publish_helicity_dispatch(path, make(three_helicity_parts()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "recurrence helicity-dispatch destination already exists: " + path.string());
    // The refusal must leave both the old content and the directory as they were.
    EXPECT_EQ(qelbin_test::read_file(path), other);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"dispatch.bin"}));

    // The parent directory is not created on demand; its absence is refused under the dispatch's
    // own prefix.
    const auto missing = publish_helicity_dispatch(dir / "absent" / "d.bin", make(three_helicity_parts()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              std::string(kPrefix) + "destination directory does not exist: " + (dir / "absent").string());
}

TEST(HelicityDispatchPublish, InjectedFailuresLeaveNothingBehind) {
    using qelbin_ops::PosixOps;
    // Fails the way the system call does, with -1 and errno set.
    const auto eio_write = [](int, const void*, std::size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    struct Case {
        const char* name;
        // Chooses where a failing write shows. With 16 bytes the buffer fills while the payload is
        // still being streamed; with the default size the first write happens in the final flush.
        // The same injected error therefore gives two messages and two kinds.
        std::size_t buffer;
        std::function<void(PosixOps&)> inject;
        CorvestaErrorKind kind;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"stream", 16, [&](PosixOps& ops) { ops.write = eio_write; }, CorvestaErrorKind::Serialization,
         "could not stream recurrence helicity dispatch: "},
        {"flush", kQelbinStreamingBufferSize, [&](PosixOps& ops) { ops.write = eio_write; },
         CorvestaErrorKind::Artifact, "could not flush recurrence helicity dispatch "},
        {"permissions", 16,
         [](PosixOps& ops) {
             // The cases from here on let the writes succeed and fail one later step each, so
             // there is written data to clean up.
             ops.fchmod = [](int, mode_t) {
                 errno = EPERM;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not set recurrence helicity dispatch permissions "},
        {"sync", 16,
         [](PosixOps& ops) {
             ops.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not sync recurrence helicity dispatch "},
        {"rename", 16,
         [](PosixOps& ops) {
             // Fails the last step, when the file is complete but does not yet have its final
             // name.
             ops.rename_noreplace = [](const char*, const char*) {
                 errno = EXDEV;
                 return -1;
             };
         },
         CorvestaErrorKind::Artifact, "could not atomically publish recurrence helicity dispatch "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The injection changes a copy, so the next case starts from the real operations again.
        PosixOps ops = qelbin_test::real_ops_copy();
        c.inject(ops);
        const auto result = helicity_dispatch_detail::publish_helicity_dispatch(ops, dir / "d.bin",
                                                                                make(three_helicity_parts()), c.buffer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u) << result.error().message;
        // Neither the destination nor a temporary file may remain after a failure.
        EXPECT_TRUE(dir.names().empty());
    }
}

// --------------------------------------------------------------------------
// Against the base plan

// The all-flow-union fixture plan: one resolved helicity and one
// contribution, finalization and closure group after the dispatched sources.
DirectHelicityDispatchParts fixture_dispatch(const DirectRecurrencePlan& plan) {
    DirectHelicityDispatchParts d = build_parts(1, {{1, Role::Contribution, 1, 0, 1, {0}},
                                                    {1, Role::Finalization, 2, 0, 1, {0}},
                                                    {1, Role::Closure, 3, 0, 1, {0}}});
    // build_parts sets a digest of its own, which would fail the comparison with the plan, so the
    // plan's digest replaces it.
    d.runtime_layout_digest = plan.runtime_layout_digest();
    return d;
}

TEST(HelicityDispatchPlan, DispatchMatchesItsPlanOrIsRefusedInOrder) {
    const auto plan = DirectRecurrencePlan::from_parts(test::all_flow_union_parts());
    ASSERT_TRUE(plan) << plan.error().message;
    const auto replay = DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    ASSERT_TRUE(replay) << replay.error().message;
    const DirectHelicityDispatch d = make(fixture_dispatch(*plan));
    const auto matched = validate_helicity_dispatch_for_plan(d, *plan);
    EXPECT_TRUE(matched) << matched.error().message;

    struct Case {
        const char* name;
        std::function<void(DirectHelicityDispatchParts&)> edit;
        const DirectRecurrencePlan* against;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The first case also has a wrong digest, yet the kind of plan is reported, so that check
    // comes first. It is an InvalidArgument, while the disagreements with a fitting plan are
    // Integrity errors.
    const std::vector<Case> cases = {
        {"replay plan", [](auto& p) { p.runtime_layout_digest = test::named_digest("other"); }, &*replay,
         CorvestaErrorKind::InvalidArgument,
         std::string(kPrefix) + "helicity dispatch requires an all-flow-union direct plan"},
        {"digest", [](auto& p) { p.runtime_layout_digest = test::named_digest("other"); }, &*plan,
         CorvestaErrorKind::Integrity, "recurrence helicity dispatch runtime-layout digest does not match its plan"},
        {"dimensions", [](auto& p) { p.source_row_count = 3; }, &*plan, CorvestaErrorKind::Integrity,
         "recurrence helicity dispatch dimensions do not match its plan"},
        {"executor", [](auto& p) { p.split_row_groups[1].executor = 1; }, &*plan, CorvestaErrorKind::Integrity,
         "recurrence helicity dispatch split group does not match its base row group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectHelicityDispatchParts parts = fixture_dispatch(*plan);
        c.edit(parts);
        // make expects the edited parts to be valid by themselves, so an edit may break only the
        // agreement with the plan. Executor 1 for the finalization, for example, is still within
        // the bound of 4.
        const DirectHelicityDispatch edited = make(std::move(parts));
        const auto refused = validate_helicity_dispatch_for_plan(edited, *c.against);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

TEST(HelicityDispatchPlan, SplitGroupsRefineTheBaseRowGroups) {
    // Contribution rows 0..9 and 10..19, same stage and role, two executors.
    const std::vector<DirectRowGroup> base = {
        {0, Role::Source, DestinationOperation::Initialize, 0, 0, 2},
        {1, Role::Contribution, DestinationOperation::Add, 1, 0, 10},
        {1, Role::Contribution, DestinationOperation::Add, 2, 10, 10},
    };
    // Stage, role and support domain stay fixed, so the cases differ only in executor and rows.
    const auto piece = [](std::uint32_t executor, std::uint64_t start, std::uint32_t count) {
        return SplitRowGroup{1, Role::Contribution, executor, start, count, 0};
    };
    struct Case {
        const char* name;
        std::vector<SplitRowGroup> split;
        std::string message;  // empty: accepted
    };
    // A base group may be cut into several pieces, but they must cover its rows in order with the
    // same executor. In the crossing case the second piece runs from row 4 to row 13 and so passes
    // the boundary at 10. In the suffix case the last piece stops at row 14 and leaves rows 15 to
    // 19 uncovered. The left-over piece starts at row 20, after all base rows are used up.
    const std::vector<Case> cases = {
        {"refined", {piece(1, 0, 4), piece(1, 4, 6), piece(2, 10, 10)}, ""},
        {"crossing",
         {piece(1, 0, 4), piece(1, 4, 10), piece(2, 14, 6)},
         "recurrence helicity dispatch split group crosses a base row-group boundary"},
        {"other executor",
         {piece(1, 0, 4), piece(2, 4, 6), piece(2, 10, 10)},
         "recurrence helicity dispatch split group does not match its base row group"},
        {"suffix missing",
         {piece(1, 0, 10), piece(2, 10, 5)},
         "recurrence helicity dispatch omits a base-plan row-group suffix"},
        {"left over",
         {piece(1, 0, 10), piece(2, 10, 10), piece(2, 20, 1)},
         "recurrence helicity dispatch has groups beyond the base-plan schedule"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_split_groups_against_base(base, c.split);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << result.error().message;
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(result.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta
