/*
 * Checks the binary container written for an eager plan, down to single bytes. Whole-file tests
 * put a plan through write_plan, which writes it to a scratch directory and reads the file back;
 * parse_bytes, sections_of and texts_of then turn the image into members, sections and strings to
 * compare with the plan. Layout tests skip the file: they push hand-made rows into an
 * EagerMemberList and let expect_record_bytes compare each member's stream with hex text. The
 * remaining tests cover refusals, where error kind and message are both fixed, and what is left on
 * disk afterwards. Expected numbers are mostly written as literals, so a change of format has to
 * be repeated here by hand.
 */
#include "core/eager_runtime/eager_container_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <functional>
#include <map>
#include <string>

#include "core/foundations/byte_cursor.hpp"
#include "tests/core/eager_runtime/sample_plan.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"
#include "tests/support/outcome_golden.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using Kind = CorvestaErrorKind;

// One row of the member list below. The kinds are raw numbers instead of enumerators, so
// renumbering an enumerator shows up as a failure here instead of passing unnoticed.
struct ExpectedMember {
    const char* path;
    std::uint16_t member_kind;
    std::uint16_t section_kind;
    // Bytes per record, padding included. Members of raw text bytes use 1, so their record count
    // is also their byte count.
    std::uint32_t record_size;
};

// The 45 members in path order, as the loader's fixed expected-member list has them.
constexpr ExpectedMember kExpectedMembers[] = {
    {"catalogs/bitsets/populations.bin", 5, 1, 8},
    {"catalogs/bitsets/ranges.bin", 5, 1, 16},
    {"catalogs/bitsets/words.bin", 5, 1, 8},
    {"catalogs/exact-factors.bin", 5, 17, 40},
    {"catalogs/exact-ir/bytes.bin", 4, 1, 1},
    {"catalogs/exact-ir/ranges.bin", 4, 1, 16},
    {"catalogs/i32-sequences/ranges.bin", 5, 1, 16},
    {"catalogs/i32-sequences/values.bin", 5, 1, 4},
    {"catalogs/semantic-limitations/bytes.bin", 4, 1, 1},
    {"catalogs/semantic-limitations/ranges.bin", 4, 1, 16},
    {"catalogs/strings/bytes.bin", 4, 1, 1},
    {"catalogs/strings/ranges.bin", 4, 1, 16},
    {"catalogs/u32-sequences/ranges.bin", 5, 1, 16},
    {"catalogs/u32-sequences/values.bin", 5, 1, 4},
    {"inspection/summary.bin", 4, 18, 160},
    {"metadata/core.bin", 4, 1, 224},
    {"metadata/identity-bytes.bin", 4, 1, 1},
    {"metadata/identity-ranges.bin", 4, 1, 16},
    {"reductions/entries.bin", 5, 16, 24},
    {"reductions/groups.bin", 5, 15, 48},
    {"retained/columns.bin", 5, 1, 40},
    {"retained/name-bytes.bin", 4, 1, 1},
    {"retained/name-ranges.bin", 4, 1, 16},
    {"retained/tables.bin", 5, 1, 40},
    {"retained/values-f64-bits.bin", 5, 1, 8},
    {"retained/values-i32.bin", 5, 1, 4},
    {"retained/values-u32.bin", 5, 1, 4},
    {"retained/values-u64.bin", 5, 1, 8},
    {"retained/values-u8.bin", 5, 1, 1},
    {"selectors/colors.bin", 5, 13, 24},
    {"selectors/domains.bin", 5, 13, 16},
    {"selectors/helicities.bin", 5, 13, 24},
    {"selectors/memberships.bin", 5, 14, 4},
    {"tables/attachments.bin", 5, 10, 28},
    {"tables/closures.bin", 5, 12, 64},
    {"tables/couplings.bin", 5, 8, 16},
    {"tables/currents.bin", 5, 2, 24},
    {"tables/direct-coefficients.bin", 5, 12, 16},
    {"tables/finalizations.bin", 5, 11, 28},
    {"tables/invocations.bin", 5, 9, 56},
    {"tables/momenta.bin", 5, 4, 24},
    {"tables/parameters.bin", 5, 6, 32},
    {"tables/sources.bin", 5, 5, 40},
    {"tables/stages.bin", 5, 7, 56},
    {"tables/values.bin", 5, 3, 24},
};

// The result of one write: the summary the writer returned and the bytes found on disk, kept
// together so that a test can check one against the other.
struct Written {
    EagerContainerSummary summary;
    Bytes image;
};

// Writes the plan and reads the published file back. The name parameter lets one test keep two
// containers side by side in the same scratch directory. The value() call takes success for
// granted, so tests of refusals call the writer directly instead.
Written write_plan(const ScratchDir& dir, const EagerPlanV3& plan, const char* name = "eager-runtime.qelbin") {
    const auto destination = dir / name;
    const EagerContainerSummary summary = write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).value();
    // The file is read after the writer has returned, so the image is what was published at the
    // destination path, not a buffer handed over by the writer.
    return {summary, read_file(destination)};
}

// Every member parsed with the section-header parser, by path.
std::map<std::string, EagerRuntimeSection> sections_of(const QelbinContainer& c) {
    // Payloads are used as spans in the tests, so callers keep the parsed container and its image
    // in locals for as long as they read this map.
    std::map<std::string, EagerRuntimeSection> out;
    for (const QelbinMemberEntry& e : c.entries())
        out[e.logical_path] = EagerRuntimeSectionHeader::parse(c.member_payload(e.logical_path).value()).value();
    return out;
}

// Rebuilds the strings of a text catalogue from its two members. The ranges member holds one
// 16-byte record per string, a u64 start and a u64 length, and the start is a byte offset into the
// payload of the bytes member. Strings come back in record order, so comparing the vectors also
// checks the ids, which are positions.
std::vector<std::string> texts_of(const std::map<std::string, EagerRuntimeSection>& s, const std::string& ranges,
                                  const std::string& bytes) {
    std::vector<std::string> out;
    const EagerRuntimeSection& r = s.at(ranges);
    const EagerRuntimeSection& b = s.at(bytes);
    ByteCursor cursor(r.payload, ranges);
    for (std::uint64_t i = 0; i < r.record_count; ++i) {
        // The declarators are evaluated left to right, so the start is read before the length, as
        // they lie in the record. Splitting or swapping them would change which word is taken for
        // which.
        const std::uint64_t start = cursor.read_u64_le().value(), length = cursor.read_u64_le().value();
        // A length of zero gives an empty string even when the start equals the payload size, as
        // with the range (170, 0) in the empty plan.
        out.emplace_back(reinterpret_cast<const char*>(b.payload.data() + start), length);
    }
    return out;
}

// Compares the container with the fixed member list first, then with the sizes of the plan's own
// tables, and last with the returned summary. The first part catches a member that is missing,
// renamed or out of order; the second catches rows lost or doubled on the way.
TEST(EagerContainerWriter, SamplePlanMembersKindsAndCounts) {
    ScratchDir dir;
    const EagerPlanV3 plan = eager_test::sample_plan();
    const Written w = write_plan(dir, plan);
    const QelbinContainer c = parse_bytes(w.image, true).value();

    // An assertion that stops the test, because the loop below indexes the entries by position in
    // kExpectedMembers.
    ASSERT_EQ(c.member_count(), 45u);
    for (std::size_t i = 0; i < std::size(kExpectedMembers); ++i) {
        // Entry i is compared with row i, so the stored order is checked along with the names. The
        // payload is then looked up by path, which ties the section header to the same member.
        const ExpectedMember& m = kExpectedMembers[i];
        SCOPED_TRACE(m.path);
        EXPECT_EQ(c.entries()[i].logical_path, m.path);
        EXPECT_EQ(c.entries()[i].member_kind.to_u16(), m.member_kind);
        const auto section = EagerRuntimeSectionHeader::parse(c.member_payload(m.path).value()).value();
        EXPECT_EQ(std::to_underlying(section.kind), m.section_kind);
        EXPECT_EQ(section.record_size, m.record_size);
    }

    const auto s = sections_of(c);
    // Record counts for 41 of the 45 members. Left out are exact-ir/ranges,
    // semantic-limitations/bytes, identity-bytes and retained/name-bytes. Counts given as plain
    // numbers depend on the contents of sample_plan and must follow it when it changes.
    const std::pair<const char*, std::size_t> counts[] = {
        {"tables/currents.bin", plan.currents.size()},
        {"tables/values.bin", plan.values.size()},
        {"tables/momenta.bin", plan.momenta.size()},
        {"tables/sources.bin", plan.sources.size()},
        {"tables/parameters.bin", plan.parameters.size()},
        {"tables/stages.bin", plan.stages.size()},
        {"tables/couplings.bin", plan.couplings.size()},
        {"tables/invocations.bin", plan.invocations.size()},
        {"tables/attachments.bin", plan.attachments.size()},
        {"tables/finalizations.bin", plan.finalizations.size()},
        {"tables/closures.bin", plan.closures.size()},
        {"tables/direct-coefficients.bin", 0},
        {"selectors/domains.bin", plan.selector_domains.size()},
        {"selectors/memberships.bin", plan.selector_memberships.size()},
        {"selectors/helicities.bin", plan.helicity_selectors.size()},
        {"selectors/colors.bin", plan.color_selectors.size()},
        {"reductions/groups.bin", plan.reduction_groups.size()},
        {"reductions/entries.bin", plan.reduction_entries.size()},
        {"catalogs/exact-factors.bin", plan.exact_factors.size()},
        {"catalogs/bitsets/ranges.bin", plan.bitset_ranges.size()},
        {"catalogs/bitsets/populations.bin", plan.bitset_populations.size()},
        {"catalogs/bitsets/words.bin", plan.bitset_words.size()},
        {"catalogs/u32-sequences/ranges.bin", plan.u32_sequence_ranges.size()},
        {"catalogs/u32-sequences/values.bin", 0},
        {"catalogs/i32-sequences/ranges.bin", plan.i32_sequence_ranges.size()},
        {"catalogs/i32-sequences/values.bin", plan.i32_sequence_values.size()},
        {"metadata/core.bin", 1},
        {"inspection/summary.bin", 1},
        {"metadata/identity-ranges.bin", 7},
        {"catalogs/strings/ranges.bin", 3},
        {"catalogs/strings/bytes.bin", 10},
        {"catalogs/exact-ir/bytes.bin", 6},
        {"catalogs/semantic-limitations/ranges.bin", 0},
        {"retained/tables.bin", 3},
        {"retained/columns.bin", 7},
        {"retained/name-ranges.bin", 10},
        {"retained/values-u32.bin", 8},
        {"retained/values-u8.bin", 2},
        {"retained/values-u64.bin", 1},
        {"retained/values-i32.bin", 2},
        {"retained/values-f64-bits.bin", 3},
    };
    for (const auto& [path, count] : counts) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.at(path).record_count, count);
    }
    EXPECT_EQ(texts_of(s, "catalogs/strings/ranges.bin", "catalogs/strings/bytes.bin"), plan.string_catalog);
    // Table and column names share one catalogue: 3 tables and 7 columns give the 10 names.
    // RetainedTablesFlattenIntoNamesColumnsAndValueRuns shows the order, each table's name
    // directly before those of its columns.
    EXPECT_EQ(texts_of(s, "retained/name-ranges.bin", "retained/name-bytes.bin"),
              (std::vector<std::string>{"currents", "particle_id", "spin_state", "metadata", "flags", "nothing",
                                        "masks", "signs", "weights", "coherent_groups"}));

    // The summary is the container as published.
    EXPECT_EQ(w.summary.member_count, 45u);
    EXPECT_EQ(w.summary.size_bytes, w.image.size());
    EXPECT_EQ(w.summary.sha256, sha256(w.image));
    EXPECT_EQ(w.summary.index_sha256, c.index_sha256());
    std::uint64_t unpacked = 0;
    // The unpacked size counts the 64-byte section header of every member as well as its payload,
    // so even a member without records adds 64.
    for (const auto& [path, section] : s) unpacked += 64 + section.payload_length;
    EXPECT_EQ(w.summary.unpacked_size_bytes, unpacked);
    // The same total taken from the container's own accounting, so the summary is checked by two
    // separate routes.
    EXPECT_EQ(w.summary.unpacked_size_bytes, c.total_payload_length());
}

// The sample plan's whole container as the writer stores it: a member
// stored in another order, under another section kind or with a field moved
// shows as the first byte that differs from the file kept in the tree.
TEST(EagerContainerWriter, SamplePlanImageMatchesItsGoldenBytes) {
    // Compares the complete image, including the parts between and around the members that the
    // other tests do not look at byte by byte. A deliberate change of the format therefore needs a
    // matching change of the hex file.
    ScratchDir dir;
    const Written w = write_plan(dir, eager_test::sample_plan());
    test_golden::expect_bytes_match_golden(w.image, "tests/fixtures/records/eager_container_sample_plan.hex");
}

// The records each member streams after its 64-byte section header, in
// hex, against one expected text per member in order.
void expect_record_bytes(const EagerMemberList& members, std::span<const char* const> expected) {
    // Stops here when the counts differ, since the loop indexes both lists together. It also
    // catches a comma lost between two expected texts, because adjacent string literals would then
    // join into one.
    ASSERT_EQ(members.size(), expected.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].path);
        // Large enough for a header and one record of any kind passed in: the metadata record is
        // the largest at 224 bytes, which makes 288 with its header. The helper reads once, so a
        // member that needs more than 512 bytes would require a larger buffer or a loop.
        Bytes out(512);
        const std::size_t n = members[i].reader->read(out).value();
        // The header is cut off, so the expected texts hold records alone. The subspan ends at n,
        // which keeps the unused zero bytes of the buffer out of the comparison.
        EXPECT_EQ(to_hex(std::span(out).subspan(64, n - 64)), expected[i]);
    }
}

// An empty plan still yields every member. The 3546 bytes are 45 headers of 64 (2880), the
// metadata record (224), the summary record (160), seven identity ranges of 16 (112) and 170
// identity bytes.
TEST(EagerContainerWriter, EmptyPlanIsFortyFiveMembersOf3546Bytes) {
    ScratchDir dir;
    const EagerPlanV3 plan;  // empty process key and model name too
    const Written w = write_plan(dir, plan);
    EXPECT_EQ(w.summary.member_count, 45u);
    EXPECT_EQ(w.summary.unpacked_size_bytes, 3546u);
    const QelbinContainer c = parse_bytes(w.image, true).value();
    const auto s = sections_of(c);
    const auto& identity_bytes = s.at("metadata/identity-bytes.bin");
    // The five fixed identity strings have 34, 24, 34, 44 and 34 bytes, which add up to 170. The
    // process key and the model name add nothing here.
    EXPECT_EQ(identity_bytes.record_count, 170u);
    EXPECT_EQ(
        texts_of(s, "metadata/identity-ranges.bin", "metadata/identity-bytes.bin"),
        (std::vector<std::string>{"pyvorantel-eager-lowering-input-v1", "pyvorantel-eager-plan-v3",
                                  "pyvorantel-eager-runtime-layout-v1", "corvesta.eager-runtime-layout.complex-f64.v1",
                                  "pyvorantel-eager-runtime-container", "", ""}));
    // The last two ranges are (170, 0).
    const auto ranges = s.at("metadata/identity-ranges.bin").payload;
    // Five ranges of 16 bytes come first, so byte 80 is where the sixth starts. Its start is 0xaa,
    // which is 170, the end of the identity bytes: an empty string keeps the running offset
    // instead of falling back to zero.
    EXPECT_EQ(to_hex(ranges.subspan(80)),
              "aa000000000000000000000000000000"
              "aa000000000000000000000000000000");
    // A sample of members that have no records in an empty plan. They are present with a header
    // and a count of zero, so a reader can look up a path without first asking whether it exists.
    for (const char* path : {"retained/tables.bin", "retained/columns.bin", "retained/name-bytes.bin",
                             "retained/values-u8.bin", "retained/values-f64-bits.bin", "tables/currents.bin"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.at(path).record_count, 0u);
    }
    // Metadata record: schema, revision, identity mapping, then zero counts.
    const auto metadata = s.at("metadata/core.bin").payload;
    // The 40 bytes are a u32, a u16, two zero bytes, seven u32 identity indices 0 to 6, and the
    // u32 count 7. They are the same for an empty plan because they describe the format and not
    // the contents.
    EXPECT_EQ(to_hex(metadata.first(40)),
              "01000000"
              "0100"
              "0000"
              "00000000010000000200000003000000040000000500000006000000"
              "07000000");
    // The remaining 184 bytes are 21 u64 words and 16 closing zero bytes, together with the first
    // 40 the full 224.
    EXPECT_TRUE(std::all_of(metadata.begin() + 40, metadata.end(), [](std::uint8_t b) { return b == 0; }));
}

// Reads the metadata and summary records of the sample plan as plain u64 words and compares them
// in stored order. The two records list different tables: the metadata words have no entry for
// parameters or couplings, for example, while the summary does, so a position in one says nothing
// about the other.
TEST(EagerContainerWriter, MetadataAndSummaryRecordsCountThePlan) {
    ScratchDir dir;
    const EagerPlanV3 plan = eager_test::sample_plan();
    const Written w = write_plan(dir, plan);
    const QelbinContainer c = parse_bytes(w.image, true).value();
    const auto s = sections_of(c);
    ByteCursor metadata(s.at("metadata/core.bin").payload, "metadata");
    // Passes over the fixed prefix that EmptyPlanIsFortyFiveMembersOf3546Bytes checks, so that the
    // cursor stands on the first of the 21 words.
    ASSERT_TRUE(metadata.skip(40).has_value());
    std::vector<std::uint64_t> words;
    for (int k = 0; k < 21; ++k) words.push_back(metadata.read_u64_le().value());
    // The first ten values come from settings of the sample plan and are literals. From the
    // eleventh on they are table sizes, taken from the plan so that they follow it when rows are
    // added.
    EXPECT_EQ(words, (std::vector<std::uint64_t>{7,
                                                 11,
                                                 12,
                                                 13,
                                                 14,
                                                 15,
                                                 3,
                                                 1,
                                                 0,
                                                 3,
                                                 plan.currents.size(),
                                                 plan.values.size(),
                                                 plan.momenta.size(),
                                                 plan.sources.size(),
                                                 plan.stages.size(),
                                                 plan.invocations.size(),
                                                 plan.closures.size(),
                                                 0,
                                                 plan.helicity_selectors.size(),
                                                 plan.color_selectors.size(),
                                                 plan.exact_factors.size()}));
    ByteCursor summary(s.at("inspection/summary.bin").payload, "summary");
    std::vector<std::uint64_t> fields;
    // Twenty words of 8 bytes are the whole 160-byte record, so no part of it goes unread.
    for (int k = 0; k < 20; ++k) fields.push_back(summary.read_u64_le().value());
    EXPECT_EQ(fields, (std::vector<std::uint64_t>{plan.currents.size(),
                                                  plan.values.size(),
                                                  plan.momenta.size(),
                                                  plan.sources.size(),
                                                  plan.parameters.size(),
                                                  plan.stages.size(),
                                                  plan.couplings.size(),
                                                  plan.invocations.size(),
                                                  plan.attachments.size(),
                                                  plan.finalizations.size(),
                                                  plan.closures.size(),
                                                  0,
                                                  plan.selector_domains.size(),
                                                  plan.selector_memberships.size(),
                                                  plan.helicity_selectors.size(),
                                                  plan.color_selectors.size(),
                                                  plan.reduction_groups.size(),
                                                  plan.reduction_entries.size(),
                                                  plan.exact_factors.size(),
                                                  3}));
}

// Follows a small set of tables through both steps: build_eager_retained_members_data gives out
// ids and offsets, then push_eager_retained_members encodes them. Names are numbered in one run
// (t0 0, a 1, b 2, t1 3, c 4, d 5), columns in another, and values in one run per element type.
TEST(EagerContainerWriter, RetainedTablesFlattenIntoNamesColumnsAndValueRuns) {
    // Two tables with 2 and 1 columns: two u32 columns of 5 and 3 values, an
    // 8-bit column after them, and a column without values.
    std::vector<RetainedEagerTable> tables(2);
    tables[0] = {.name = "t0", .row_count = 5, .columns = {}};
    // The parentheses matter: this makes five values equal to 1, while braces would make the two
    // values 5 and 1.
    tables[0].columns.push_back({.name = "a", .values = std::vector<std::uint32_t>(5, 1), .elements_per_row = 1});
    // Three values in a table of five rows with four elements per row: the builder is expected to
    // take the counts as given and to record 3, not 20.
    tables[0].columns.push_back({.name = "b", .values = std::vector<std::uint32_t>(3, 2), .elements_per_row = 4});
    tables[1] = {.name = "t1", .row_count = 2, .columns = {}};
    // The only 8-bit column, so its values start at 0 of the u8 run although two u32 columns come
    // before it.
    tables[1].columns.push_back({.name = "c", .values = std::vector<std::uint8_t>{9, 8}, .elements_per_row = 1});
    tables[1].columns.push_back({.name = "d", .values = std::vector<std::uint32_t>{}, .elements_per_row = 1});
    // The tables stay alive next to the data built from them, because the segments of a value list
    // are pointer-and-length views.
    const EagerRetainedMembersData data = build_eager_retained_members_data(tables).value();

    ASSERT_EQ(data.tables.size(), 2u);
    EXPECT_EQ(data.tables[0].name_id, 0u);
    EXPECT_EQ(data.tables[0].first_column, 0u);
    EXPECT_EQ(data.tables[0].column_count, 2u);
    EXPECT_EQ(data.tables[1].table_id, 1u);
    // Name id 3, because t0 and its columns a and b have taken 0 to 2. The first column is 2 for
    // the same reason: columns are numbered across tables, while column_index starts again at 0 in
    // each one.
    EXPECT_EQ(data.tables[1].name_id, 3u);
    EXPECT_EQ(data.tables[1].first_column, 2u);
    // The fields of a column record that are compared, in the order both std::tie calls use. The
    // field types match those of the record's layout: four u32, one byte and two u64.
    struct Column {
        std::uint32_t table, index, name;
        std::uint8_t kind;
        std::uint32_t per_row;
        std::uint64_t first, count;
    };
    // In the rows, kind 1 is the u8 column and 2 a u32 column. The first values of a, b and d are
    // 0, 5 and 8, since each column starts where the previous one of its type ended; d has no
    // values and still gets the running offset 8.
    const Column expected[] = {
        {0, 0, 1, 2, 1, 0, 5}, {0, 1, 2, 2, 4, 5, 3}, {1, 0, 4, 1, 1, 0, 2}, {1, 1, 5, 2, 1, 8, 0}};
    ASSERT_EQ(data.columns.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const EagerRetainedColumnRecord& r = data.columns[i];
        const Column& e = expected[i];
        EXPECT_EQ(std::tie(r.table_id, r.column_index, r.name_id, r.value_kind, r.values_per_row, r.first_value,
                           r.value_count),
                  std::tie(e.table, e.index, e.name, e.kind, e.per_row, e.first, e.count));
    }
    EXPECT_EQ(data.u32_values.declared_count, 8u);
    EXPECT_EQ(data.u8_values.declared_count, 2u);
    // The total is in bytes, not names: 2 + 1 + 1 + 2 + 1 + 1 = 8.
    EXPECT_EQ(data.names.total, 8u);  // "t0" "a" "b" "t1" "c" "d"

    // The encoded column record of "b": u32 0, u32 1, u32 2, kind byte, 3 zero
    // bytes, u32 per-row, 4 zero bytes, u64 first, u64 count.
    EagerMemberList members;
    ASSERT_TRUE(push_eager_retained_members(members, data).has_value());
    // The nine members arrive in the order the pusher adds them, which is not path order: columns
    // is at index 3 here, yet it is the first retained member in the container. Code that indexes
    // this list must not assume the order of kExpectedMembers.
    ASSERT_EQ(members.size(), 9u);
    EXPECT_EQ(members[3].path, "retained/columns.bin");
    // One header and four column records of 40 bytes. The read is expected to fill the buffer
    // exactly, which shows that nothing follows the fourth record.
    Bytes out(64 + 4 * 40);
    ASSERT_EQ(members[3].reader->read(out).value(), out.size());
    // Skips the header and the record of a, so the 40 bytes compared are those of b.
    EXPECT_EQ(to_hex(std::span(out).subspan(64 + 40, 40)),
              "00000000"
              "01000000"
              "02000000"
              "02"
              "000000"
              "04000000"
              "00000000"
              "0500000000000000"
              "0300000000000000");
}

// Encodes one row each of closures, values and exact factors, the layouts with unaligned words,
// interior padding and floating-point fields. Copying the rows as they lie in memory would not in
// general give these bytes, so the offsets are spelled out.
TEST(EagerContainerWriter, RecordLayoutsPutFieldsAtTheirOffsets) {
    EagerMemberList members;
    // Fields are given by position, so the order here is that of the struct's declaration. Wide
    // fields repeat one byte, which shows at once where a field landed; the byte order within a
    // word is checked by the rows of the next test.
    const EagerPlanClosureRow closure{
        1, 2, 3, 4, 5, 6, 7, 0x08080808, 0x99, 10, 11, 0x0c0c0c0c0c0c0c0cull, 0x0d0d0d0d0d0d0d0dull, 14};
    const EagerPlanValueRow value{1, 2, 0x0303030303030303ull, 4, EagerValueSlotKind::Propagated};
    // Negative zero compares equal to zero but has its sign bit set. Expecting 0000000000000080
    // makes sure that the bit pattern is stored and the sign is not lost.
    const EagerPlanExactFactorRow factor{1, -0.0, 1.0, 4, 1, 5, kEagerAbsentId};
    // The pointer to member chooses the table, and with it the path and layout. The rows are named
    // locals passed as spans, and they live until expect_record_bytes has read them at the end of
    // the test.
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::closures>(members, std::span(&closure, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::values>(members, std::span(&value, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::exact_factors>(members, std::span(&factor, 1)).has_value());
    // One text per member in the order of the pushes above, not in path order. The line breaks
    // inside a text mark fields, and only a comma ends a member.
    const char* expected[] = {
        // closures: eight u32, byte at 32, three zero bytes, u32 36, u32 40, u64 at 44 and 52 (unaligned), u32 60
        "01000000020000000300000004000000050000000600000007000000"
        "08080808"
        "99"
        "000000"
        "0a000000"
        "0b000000"
        "0c0c0c0c0c0c0c0c"
        "0d0d0d0d0d0d0d0d"
        "0e000000",
        // values: bytes 21 to 23 stay zero
        "01000000"
        "02000000"
        "0303030303030303"
        "04000000"
        "03"
        "000000",
        // exact factors: padding 4..7 and 29..31, binary64 bit patterns
        "01000000"
        "00000000"
        "0000000000000080"
        "000000000000f03f"
        "04000000"
        "01"
        "000000"
        "05000000"
        "ffffffff",
    };
    expect_record_bytes(members, expected);
}

// The other described rows, one record each with distinct bytes in every
// wide field, against their layouts written out by hand.
TEST(EagerContainerWriter, EveryRowLayoutMatchesItsHandWrittenBytes) {
    EagerMemberList members;
    // 0x0102030405060708 has eight different bytes, so the expected 0807060504030201 proves
    // little-endian order and would also reveal a word cut to 32 bits.
    const EagerPlanCurrentRow current{0x71, 0x0102030405060708ull, 0x72, 0x73, 1};
    const EagerPlanMomentumRow momentum{0x11, 0x12, 0x1314151617181920ull, 0x21};
    const EagerPlanSourceRow source{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // kEagerAbsentId and the signed -1 both become ffffffff, so these two neighbouring fields
    // cannot be told apart in the output if they are swapped.
    const EagerPlanParameterRow parameter{0x61, 0x62, 0x63, 0x64, kEagerAbsentId, -1, 1};
    // The fields 4 to 7 are small numbers here but take eight bytes each in the record: two u32
    // and six u64 make the 56 bytes of a stage.
    const EagerPlanStageRow stage{1, 2, 0x0303030303030303ull, 4, 5, 6, 7, 0x0808080808080808ull};
    const EagerPlanCouplingRow coupling{1, kEagerAbsentId, 3, 4};
    const EagerPlanInvocationRow invocation{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 2, 0x3132333435363738ull,
                                            0x41, 0x51};
    const EagerPlanAttachmentRow attachment{1, 2, 3, 4, 5, 6, 7};
    const EagerPlanFinalizationRow finalization{kEagerAbsentId, 2, 3, 4, 5, 6, 7};
    const EagerPlanDirectCoefficientRow coefficient{1, 2, 3};
    const EagerPlanSelectorDomainRow domain{0x0102030405060708ull, 9};
    const EagerPlanHelicitySelectorRow helicity{1, 2, 3, 4, 1, 1};
    const EagerPlanColorSelectorRow color{1, 2, 3, 4, 1};
    const EagerPlanReductionGroupRow group{1, 2, 3, 4, 0x0505050505050505ull, 6, 7};
    const EagerPlanReductionEntryRow entry{EagerReductionEntryKind::ColorContraction, 2, 3, 4, 5, 6};
    const EagerSequenceRange range{0x0102030405060708ull, 0x1112131415161718ull};
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::currents>(members, std::span(&current, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::momenta>(members, std::span(&momentum, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::sources>(members, std::span(&source, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::parameters>(members, std::span(&parameter, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::stages>(members, std::span(&stage, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::couplings>(members, std::span(&coupling, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::invocations>(members, std::span(&invocation, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::attachments>(members, std::span(&attachment, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::finalizations>(members, std::span(&finalization, 1)).has_value());
    ASSERT_TRUE(
        push_eager_table_member<&EagerPlanV3::direct_coefficients>(members, std::span(&coefficient, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::selector_domains>(members, std::span(&domain, 1)).has_value());
    ASSERT_TRUE(
        push_eager_table_member<&EagerPlanV3::helicity_selectors>(members, std::span(&helicity, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::color_selectors>(members, std::span(&color, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::reduction_groups>(members, std::span(&group, 1)).has_value());
    ASSERT_TRUE(push_eager_table_member<&EagerPlanV3::reduction_entries>(members, std::span(&entry, 1)).has_value());
    // Range records have no table of their own to select by pointer to member. Members with the
    // same 16-byte layout occur under several paths and under both member kinds in
    // kExpectedMembers, so path and kind are passed in.
    ASSERT_TRUE(push_eager_u128_records_member(members, "catalogs/bitsets/ranges.bin", std::span(&range, 1),
                                               QelbinMemberKind::EagerRuntimeTable)
                    .has_value());
    // Sixteen texts for the fifteen table members and the range member, again in push order. A new
    // push belongs at the same position in both lists.
    const char* expected[] = {
        // currents: u64 at 4, unaligned
        "71000000"
        "0807060504030201"
        "72000000"
        "73000000"
        "01000000",
        // momenta: four bytes of padding at the end
        "11000000"
        "12000000"
        "2019181716151413"
        "21000000"
        "00000000",
        // sources: nine u32, padding
        "010000000200000003000000040000000500000006000000070000000800000009000000"
        "00000000",
        // parameters: the i32 -1 as its two's complement
        "61000000"
        "62000000"
        "63000000"
        "64000000"
        "ffffffff"
        "ffffffff"
        "01000000"
        "00000000",
        // stages
        "01000000"
        "02000000"
        "0303030303030303"
        "0400000000000000"
        "0500000000000000"
        "0600000000000000"
        "0700000000000000"
        "0808080808080808",
        // couplings
        "01000000"
        "ffffffff"
        "03000000"
        "04000000",
        // invocations: byte at 28, three zero bytes, u64 at 32 and 40, u32 48, four zero bytes
        "21000000"
        "22000000"
        "23000000"
        "24000000"
        "25000000"
        "26000000"
        "27000000"
        "02"
        "000000"
        "3837363534333231"
        "4100000000000000"
        "51000000"
        "00000000",
        // attachments
        "01000000020000000300000004000000050000000600000007000000",
        // finalizations
        "ffffffff020000000300000004000000050000000600000007000000",
        // direct coefficients: padding
        "01000000"
        "02000000"
        "03000000"
        "00000000",
        // selector domains
        "0807060504030201"
        "0900000000000000",
        // helicity selectors: two flag bytes, six zero bytes
        "01000000"
        "02000000"
        "03000000"
        "04000000"
        "01"
        "01"
        "000000000000",
        // colour selectors: one flag byte, seven zero bytes
        "01000000"
        "02000000"
        "03000000"
        "04000000"
        "01"
        "00000000000000",
        // reduction groups: padding after the u32 at 0
        "01000000"
        "00000000"
        "0200000000000000"
        "0300000000000000"
        "0400000000000000"
        "0505050505050505"
        "06000000"
        "07000000",
        // reduction entries: kind byte, three zero bytes
        "03"
        "000000"
        "02000000"
        "03000000"
        "04000000"
        "05000000"
        "06000000",
        // ranges
        "0807060504030201"
        "1817161514131211",
    };
    expect_record_bytes(members, expected);
}

// The metadata and summary records, one each with distinct bytes in every
// word, against their layouts written out by hand: word k of the metadata
// holds 0xa0 + k in its low byte and k + 1 in its high byte, count k of the
// summary 0xc0 + k in its low word's low byte and k + 1 in its high word's.
TEST(EagerContainerWriter, MetadataAndSummaryLayoutsMatchTheirHandWrittenBytes) {
    // Word 0 becomes 0x01000000000000a0 and is stored as a000000000000001; word 20 has 0xb4 at the
    // low end and 0x15 at the high end. Every word differs at both ends, so swapped or truncated
    // words are visible.
    std::array<std::uint64_t, 21> words{};
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = (0xa0 + k) | (std::uint64_t{k + 1} << 56);
    // Fills the record without naming its fields. std::bit_cast compiles only when both types have
    // the same size, so a field added to the record breaks the build here until the 21 words and
    // the expected text are updated.
    const auto metadata = std::bit_cast<EagerMetadataRecord>(words);
    EagerInspectionSummaryRecord summary;
    // The marks sit in the low and high 32-bit halves, so a count stored as a u32 would lose the
    // second one. Count 0 is 0x00000001000000c0, stored as c000000001000000.
    for (std::size_t k = 0; k < summary.counts.size(); ++k)
        summary.counts[k] = (0xc0 + k) | (std::uint64_t{k + 1} << 32);
    EagerMemberList members;
    ASSERT_TRUE(push_eager_metadata_member(members, metadata).has_value());
    ASSERT_TRUE(push_eager_inspection_summary_member(members, summary).has_value());
    const char* expected[] = {
        // metadata: schema u32 1, revision u16 1, two zero bytes, the identity
        // mapping 0..6 and its count 7, the 21 words, sixteen zero bytes
        "01000000"
        "0100"
        "0000"
        "00000000010000000200000003000000040000000500000006000000"
        "07000000"
        "a000000000000001"
        "a100000000000002"
        "a200000000000003"
        "a300000000000004"
        "a400000000000005"
        "a500000000000006"
        "a600000000000007"
        "a700000000000008"
        "a800000000000009"
        "a90000000000000a"
        "aa0000000000000b"
        "ab0000000000000c"
        "ac0000000000000d"
        "ad0000000000000e"
        "ae0000000000000f"
        "af00000000000010"
        "b000000000000011"
        "b100000000000012"
        "b200000000000013"
        "b300000000000014"
        "b400000000000015"
        "00000000000000000000000000000000",
        // summary: the twenty counts and nothing else
        "c000000001000000"
        "c100000002000000"
        "c200000003000000"
        "c300000004000000"
        "c400000005000000"
        "c500000006000000"
        "c600000007000000"
        "c700000008000000"
        "c800000009000000"
        "c90000000a000000"
        "ca0000000b000000"
        "cb0000000c000000"
        "cc0000000d000000"
        "cd0000000e000000"
        "ce0000000f000000"
        "cf00000010000000"
        "d000000011000000"
        "d100000012000000"
        "d200000013000000"
        "d300000014000000",
    };
    expect_record_bytes(members, expected);
}

// The plan's ABI name must match exactly. The cases try an older version, a longer name with the
// right prefix, an empty name and a different letter case, and for each the existing file has to
// survive unchanged.
TEST(EagerContainerWriter, RefusesOtherPlanAbisWithoutTouchingTheDestination) {
    ScratchDir dir;
    const auto destination = dir / "eager-runtime.qelbin";
    write_file(destination, bytes_of("old"));
    const EagerPlanV3 plan = eager_test::sample_plan();
    for (const char* abi : {"pyvorantel-eager-plan-v2", "pyvorantel-eager-plan-v3x", "", "PYVORANTEL-EAGER-PLAN-V3"}) {
        SCOPED_TRACE(abi);
        // A new view for each case; only the view's name is replaced, so the plan itself stays
        // valid and the ABI check is the one thing that can fail.
        EagerPlanV3View view = eager_plan_v3_view(plan);
        view.abi = abi;
        expect_failure(write_eager_plan_v3_container(view, destination), Kind::Compatibility,
                       std::string("cannot serialize unsupported eager plan ABI ") + abi);
        EXPECT_EQ(read_file(destination), bytes_of("old"));
        // The directory listing shows that a refused write leaves no temporary or partial file
        // beside the old one.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"eager-runtime.qelbin"}));
    }
}

// Covers publication over an existing file and into a directory that is not there.
TEST(EagerContainerWriter, ReplacesTheDestinationAndReportsPublicationErrors) {
    ScratchDir dir;
    const EagerPlanV3 plan = eager_test::sample_plan();
    const auto destination = dir / "eager-runtime.qelbin";
    // The old file is made of other bytes of a fixed length. If any of them remained after the
    // write, the digest of the file would no longer agree with the summary.
    write_file(destination, pattern_bytes(20000));
    const EagerContainerSummary summary = write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).value();
    EXPECT_EQ(summary.sha256, sha256(read_file(destination)));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"eager-runtime.qelbin"}));

    // The missing directory is reported as an invalid argument and is not created, which the check
    // after this call confirms.
    expect_failure(write_eager_plan_v3_container(eager_plan_v3_view(plan), dir / "missing" / "eager-runtime.qelbin"),
                   Kind::InvalidArgument, "qelbin destination directory does not exist: " + (dir / "missing").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Skipping the whole-file digest changes only the summary: the same bytes
// are published, with the same index digest, and the file digest reads zero.
TEST(EagerContainerWriter, SkippedFileDigestPublishesTheSameBytes) {
    ScratchDir dir;
    const EagerPlanV3 plan = eager_test::sample_plan();
    // The reference run with the digest computed. It uses its own file name so that the second
    // write does not replace it.
    const Written computed = write_plan(dir, plan, "computed.qelbin");
    const auto destination = dir / "skipped.qelbin";
    const EagerContainerSummary skipped =
        write_eager_plan_v3_container(eager_plan_v3_view(plan), destination, EagerFileDigest::Skipped).value();
    EXPECT_EQ(read_file(destination), computed.image);
    EXPECT_EQ(skipped.index_sha256, computed.summary.index_sha256);
    EXPECT_EQ(skipped.member_count, computed.summary.member_count);
    EXPECT_EQ(skipped.unpacked_size_bytes, computed.summary.unpacked_size_bytes);
    EXPECT_EQ(skipped.size_bytes, computed.summary.size_bytes);
    EXPECT_EQ(skipped.sha256, Sha256Digest{});
    // Shows that the reference run really did carry the digest of its file, so the zero digest
    // above comes from the option and not from the plan.
    EXPECT_EQ(computed.summary.sha256, sha256(computed.image));
}

// Calls the pushers directly with input that the writer would not normally build. An unknown
// catalogue prefix is an internal error, while a value count that disagrees with its segments is a
// serialization error.
TEST(EagerContainerWriter, PusherErrors) {
    EagerMemberList members;
    expect_failure(push_eager_text_catalog_members(members, "retained/name", EagerTextCatalog{}), Kind::Internal,
                   "unknown eager text catalog prefix: retained/name");

    const std::uint32_t three[] = {1, 2, 3};
    const std::uint32_t four[] = {4, 5, 6, 7};
    EagerRetainedMembersData data;
    // The segments hold 3 + 4 = 7 values against 8 declared. The rest of the data stays empty, so
    // this mismatch is the only reason for the failure.
    data.u32_values = {.segments = {three, four}, .declared_count = 8};
    expect_failure(push_eager_retained_members(members, data), Kind::Serialization,
                   "segmented primitive count mismatch: declared 8, encoded 7");

    // The opposite case, two values against one declared: the counts must be equal, and too many
    // values are refused just like too few.
    const std::uint64_t words[] = {1, 2};
    expect_failure(
        push_segmented_primitive_member(members, "retained/values-u64.bin",
                                        EagerValueList<std::uint64_t>{.segments = {words}, .declared_count = 1}),
        Kind::Serialization, "segmented primitive count mismatch: declared 1, encoded 2");
    // Starts again from an empty list, so that at(0) below is the member pushed next, whatever the
    // failed calls above may have left behind.
    members.clear();
    ASSERT_TRUE(
        push_segmented_primitive_member(members, "retained/values-u64.bin",
                                        EagerValueList<std::uint64_t>{.segments = {words, {}}, .declared_count = 2})
            .has_value());
    EXPECT_EQ(members.at(0).reader->header().payload_length, 16u);
}

// Counts that cannot be represented are refused before any stream is built.
// The views below only claim their lengths: every row fails on the lengths
// alone, so no byte behind them is ever read.
TEST(EagerContainerWriter, CountsBeyondU64AreRefused) {
    // Static, so that the lambdas below can take their addresses without a capture. The views need
    // a valid pointer to start from, even though their lengths go far beyond the one object.
    static const char text_byte = 'x';
    static const std::uint64_t word = 0;
    static const double value = 0.0;
    static const std::uint32_t u32_value = 0;
    // Two lengths of 2^63 add up to 2^64, one more than a u64 can hold, so a plain sum would wrap
    // to 0.
    constexpr std::size_t kHalf = std::size_t{1} << 63;
    // One overflow with the call that provokes it. std::function lets the different lambdas share
    // one array, and the label names the case in a failure message.
    struct Case {
        const char* label;
        std::function<Status(EagerMemberList&)> push;
        Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"text catalogue bytes",
         [](EagerMemberList&) -> Status {
             const std::string_view texts[] = {{&text_byte, kHalf}, {&text_byte, kHalf}};
             CORVESTA_TRY(make_eager_text_catalog(texts));
             return {};
         },
         Kind::Serialization, "text catalog byte count exceeds u64"},
        {"segmented value count",
         [](EagerMemberList& members) {
             // The declared count is 0 on purpose: it equals the wrapped sum of the two halves. A
             // plain comparison of counts would accept it, so only an explicit overflow check can
             // produce the expected error.
             const EagerValueList<std::uint64_t> values{.segments = {{&word, kHalf}, {&word, kHalf}},
                                                        .declared_count = 0};
             return push_segmented_primitive_member(members, "retained/values-u64.bin", values);
         },
         Kind::Serialization, "segmented primitive count exceeds u64"},
        {"8-byte payload length",
         [](EagerMemberList& members) {
             // At 8 bytes each, 2^61 + 1 values need 2^64 + 8 bytes, which would wrap to a payload
             // of 8. The declared count agrees with the segment, so the count check passes and the
             // length check has to refuse it.
             const std::uint64_t count = (std::uint64_t{1} << 61) + 1;
             const EagerValueList<double> values{.segments = {{&value, count}}, .declared_count = count};
             return push_segmented_primitive_member(members, "retained/values-f64-bits.bin", values);
         },
         Kind::InvalidArgument, "eager section payload length exceeds u64"},
        {"4-byte payload length",
         [](EagerMemberList& members) {
             EagerRetainedMembersData data;
             // At 4 bytes each, 2^62 values need exactly 2^64 bytes, which would wrap to 0 and
             // look like an empty member. This case goes through the retained members, the path by
             // which u32 columns reach the container.
             const std::uint64_t count = std::uint64_t{1} << 62;
             data.u32_values = {.segments = {{&u32_value, count}}, .declared_count = count};
             return push_eager_retained_members(members, data);
         },
         Kind::InvalidArgument, "eager section payload length exceeds u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new list for each case, so no case sees members pushed by an earlier one.
        EagerMemberList members;
        expect_failure(c.push(members), c.kind, c.message);
    }
}

}  // namespace
}  // namespace corvesta
