// The count cross-checks of the eager container decoder on containers of the
// deterministic sample plan: a manifest that describes the container passes;
// a manifest or a container resealed with one count changed is refused with
// the count's own message; every byte of the count-bearing members flipped
// and resealed is read without leaving its member (the sanitizer build
// watches) and refused wherever the flip reaches a checked count; the
// retained tables decode from the same containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/eager_runtime/eager_container_writer.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_decode.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_load.hpp"
#include "tests/core/eager_runtime/sample_plan.hpp"
#include "tests/core/engine/eager_v3_manifest/eager_table_fields.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using namespace qelbin_test;
using eager_v3::EagerV3ExecutionManifest;
using eager_test::fields;

// Takes a container apart into members, changes bytes in a copy, writes the copy out as a new
// container and compares what the decoder says about it. Rewriting after the edit keeps the
// container itself consistent, so the fault is met by the decoder under test. Edits address a
// payload as 64 plus an offset, because a 64-byte section header precedes the records. The count
// and retained-table tests start from sample(), which also derives the matching manifest, and the
// record tests start from table_sample(), which hands back the plan to compare with. The last
// tests work on small hand-made plans and records.
struct Sample {
    std::vector<MemberData> members;
    EagerV3ExecutionManifest manifest;
};

// The list is taken by value, so the sort and the caller's edits never disturb the pristine
// members a test keeps. A failure to write or parse makes value() throw, which ends the test
// instead of passing for a refusal by the decoder.
QelbinContainer open_members(std::vector<MemberData> members) {
    std::ranges::sort(members, {}, &MemberData::path);
    std::vector<QelbinMemberSpec> specs = byte_specs(members);
    return parse_bytes(write_to_memory(specs).value(), true).value();
}

// The manifest the generator writes, read back from the container's own
// summary and metadata records.
// The sample plan's retained tables give two columns fewer values than
// their shape asks (the writer does not check); `consistent` mends them.
Sample sample(const ScratchDir& dir, bool consistent = true) {
    EagerPlanV3 plan = eager_test::sample_plan();
    // Passing false keeps the plan as it comes, which the retained-table test uses to provoke the
    // shape fault.
    if (consistent) {
        plan.retained_tables[0].columns[1].values = std::vector<std::uint32_t>(15, 7);  // currents.spin_state, 5 x 3
        plan.retained_tables[1].columns[1].values = std::vector<std::uint64_t>{0};      // metadata.nothing, 1 x 1
    }
    const auto destination = dir / "eager-runtime.qelbin";
    EXPECT_TRUE(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).has_value());
    const QelbinContainer c = parse_bytes(read_file(destination), true).value();
    Sample s;
    // The payload bytes are copied out because c ends with this function, while the members live
    // on and get edited.
    for (const QelbinMemberEntry& e : c.entries()) {
        const auto payload = c.member_payload(e.logical_path).value();
        s.members.push_back({e.logical_path, e.member_kind, Bytes(payload.begin(), payload.end())});
    }
    // The manifest is filled from the container's own records, so the two agree by construction
    // and a later disagreement comes from a test's edit.
    const auto f = eager_v3::read_eager_inspection_summary(c).value();
    const auto w = eager_v3::read_eager_metadata(c).value();
    EagerV3ExecutionManifest& m = s.manifest;
    m.key = plan.process_key;
    auto& i = m.plan.inspection_summary;
    i.model_name = plan.model_name;
    // The index into f is the number the decoder prints as "inspection field k". Fields 11, 13,
    // 14, 15 and 18 are not copied into the manifest, so a test that needs one of them reads it
    // from the container.
    i.current_count = f[0], i.value_count = f[1], i.momentum_count = f[2], i.source_count = f[3];
    i.parameter_count = f[4], i.stage_count = f[5], i.coupling_count = f[6], i.invocation_count = f[7];
    i.attachment_count = f[8], i.finalization_count = f[9], i.closure_count = f[10];
    i.selector_domain_count = f[12], i.reduction_group_count = f[16], i.reduction_entry_count = f[17];
    i.retained_table_count = f[19];
    // These three come from the metadata words instead of the inspection summary, which is why a
    // mismatch in them has a message of its own.
    i.current_component_count = w[1], i.value_component_count = w[2], i.momentum_component_count = w[3];
    return s;
}

// The path must exist: a failed search would dereference the end of the list. The reference stays
// good until the vector of members is changed in size or assigned anew.
Bytes& payload_of(std::vector<MemberData>& members, std::string_view path) {
    return std::ranges::find(members, path, &MemberData::path)->payload;
}

// The offset counts from the start of the first record, and the payload must hold eight bytes
// there. A negative delta works too, since the addition wraps modulo 2^64. The copies through
// memcpy allow a field at an unaligned place.
void add_u64(Bytes& payload, std::size_t record_offset, std::int64_t delta) {
    std::uint64_t v = 0;
    std::memcpy(&v, payload.data() + 64 + record_offset, 8);
    v += static_cast<std::uint64_t>(delta);
    std::memcpy(payload.data() + 64 + record_offset, &v, 8);
}

TEST(EagerContainerCounts, AFaithfulManifestPassesAndOneEditedCountIsNamed) {
    ScratchDir dir;
    const Sample s = sample(dir);
    const QelbinContainer c = open_members(s.members);
    ASSERT_TRUE(eager_v3::check_eager_container_counts(c, s.manifest))
        << eager_v3::check_eager_container_counts(c, s.manifest).error().message;

    // The container stays the same through this test; each block starts again from the good
    // manifest and changes one entry.
    EagerV3ExecutionManifest m = s.manifest;
    // selector_domain_count was filled from f[12], hence field 12 in the message.
    m.plan.inspection_summary.selector_domain_count += 1;
    expect_failure(eager_v3::check_eager_container_counts(c, m), CorvestaErrorKind::Integrity,
                   "execution-manifest inspection count disagrees with QELBIN field 12");
    m = s.manifest;
    // The component counts are compared as a group, so this message does not say which of them is
    // wrong.
    m.plan.inspection_summary.value_component_count += 1;
    expect_failure(eager_v3::check_eager_container_counts(c, m), CorvestaErrorKind::Integrity,
                   "execution-manifest component counts disagree with QELBIN metadata");
    m = s.manifest;
    // The model name is identity text, not a count, and is refused by its entry number.
    m.plan.inspection_summary.model_name = "SM";
    expect_failure(eager_v3::check_eager_container_counts(c, m), CorvestaErrorKind::Integrity,
                   "eager identity entry 6 does not match its manifest contract");
}

TEST(EagerContainerCounts, AContainerResealedWithOneCountChangedIsRefused) {
    ScratchDir dir;
    const Sample s = sample(dir);
    const auto& i = s.manifest.plan.inspection_summary;
    // Builds the expected text for a stored count raised by one. With 7 records decoded, the
    // message ends in "7 does not match declared count 8": the decoded number comes first, and the
    // edited one is the declared one.
    const auto counts = [](std::string_view name, std::uint64_t decoded) {
        return std::string(name) + " count " + std::to_string(decoded) + " does not match declared count " +
               std::to_string(decoded + 1);
    };
    const QelbinContainer original = open_members(s.members);
    // The manifest has no figure for the strings, so the expected number is taken from the
    // catalogue itself before any edit.
    const std::uint64_t strings = eager_v3::read_eager_text_catalog(original, "catalogs/strings").value().size();
    struct Case {
        const char* path;
        std::size_t offset;  // of the u64 inside the record
        std::string message;
    };
    // A summary field k lies at 8 * k. A metadata word k lies at 40 + 8 * k, so 88 is word 6, 120
    // is word 10 and 200 is word 20, the last one.
    const Case cases[] = {
        {"inspection/summary.bin", 8 * 7, counts("inspection field 7", i.invocation_count)},
        {"inspection/summary.bin", 8 * 13,
         counts("inspection field 13", eager_v3::read_eager_inspection_summary(original).value()[13])},
        {"metadata/core.bin", 88, counts("string catalog", strings)},
        {"metadata/core.bin", 120, counts("metadata currents", i.current_count)},
        {"metadata/core.bin", 200,
         counts("metadata exact factors", eager_v3::read_eager_inspection_summary(original).value()[18])},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case edits its own copy, so the faults do not add up.
        std::vector<MemberData> members = s.members;
        add_u64(payload_of(members, c.path), c.offset, 1);
        expect_failure(eager_v3::check_eager_container_counts(open_members(members), s.manifest),
                       CorvestaErrorKind::Integrity, c.message);
    }
    // A table with one record fewer (its header resealed to match) is found
    // by the first pass against the summary.
    std::vector<MemberData> members = s.members;
    Bytes& currents = payload_of(members, "tables/currents.bin");
    // Without a record to drop, the resize and the subtraction below would run under zero.
    ASSERT_GT(i.current_count, 0u);
    // A current record is 24 bytes wide; dropping that many removes exactly the last one.
    currents.resize(currents.size() - 24);
    // Both header words must follow the shortened payload, or the section header would be refused
    // before any count is compared. Five records, for example, would become 4 and 96.
    const std::uint64_t rows = i.current_count - 1, length = rows * 24;
    std::memcpy(currents.data() + 24, &rows, 8);    // record count
    std::memcpy(currents.data() + 40, &length, 8);  // record bytes
    const auto r = eager_v3::check_eager_container_counts(open_members(members), s.manifest);
    ASSERT_FALSE(r);
    // Here the table is the smaller side and the summary still declares the old number, the
    // reverse of the cases above.
    EXPECT_EQ(r.error().message, "inspection field 0 count " + std::to_string(rows) +
                                     " does not match declared count " + std::to_string(i.current_count));
}

// The fixed words of the metadata record, each edited and resealed alone or
// with a later one: the first in stored order names the fault.
TEST(EagerContainerCounts, EachMetadataHeaderFaultIsNamedInStoredOrder) {
    ScratchDir dir;
    const Sample s = sample(dir);
    using Kind = CorvestaErrorKind;
    // An edit sets the byte to a value instead of flipping it, so the table shows what is stored.
    struct Edit {
        std::size_t offset;  // inside the record
        std::uint8_t value;
    };
    struct Case {
        const char* label;
        std::vector<Edit> edits;
        Kind kind;
        const char* message;
    };
    const char* schema = "unsupported eager plan-v3 serialization schema";
    const char* reserved = "metadata reserved bytes must be zero";
    const char* mapping = "eager metadata identity catalog mapping is not canonical";
    const char* trailing = "metadata trailing reserved bytes must be zero";
    // The offsets trace the record: schema at 0 to 3, revision at 4 and 5, reserved bytes at 6 and
    // 7, identity items from 8, their count at 36, the words from 40 and the trailing bytes from
    // 208. The high-byte cases show that the whole field is compared: byte 3 set to 1 adds 2^24 to
    // the schema. The last three cases hold two faults and expect the message of the earlier one.
    const Case cases[] = {
        {"schema 2", {{0, 2}}, Kind::Compatibility, schema},
        {"schema high byte", {{3, 1}}, Kind::Compatibility, schema},
        {"revision 2", {{4, 2}}, Kind::Compatibility, schema},
        {"revision high byte", {{5, 1}}, Kind::Compatibility, schema},
        {"reserved byte 6", {{6, 1}}, Kind::Integrity, reserved},
        {"reserved byte 7", {{7, 0x80}}, Kind::Integrity, reserved},
        {"identity item 0", {{8, 1}}, Kind::Integrity, mapping},
        {"identity item 6", {{32, 5}}, Kind::Integrity, mapping},
        {"identity count", {{36, 6}}, Kind::Integrity, mapping},
        {"identity count high byte", {{39, 1}}, Kind::Integrity, mapping},
        {"trailing byte 208", {{208, 1}}, Kind::Integrity, trailing},
        {"trailing byte 223", {{223, 1}}, Kind::Integrity, trailing},
        {"revision before reserved", {{4, 0}, {6, 1}}, Kind::Compatibility, schema},
        {"reserved before identity", {{7, 1}, {8, 9}}, Kind::Integrity, reserved},
        {"identity before trailing", {{36, 0}, {215, 1}}, Kind::Integrity, mapping},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<MemberData> members = s.members;
        Bytes& payload = payload_of(members, "metadata/core.bin");
        // One payload takes all edits of the case before the container is written again.
        for (const Edit& e : c.edits) payload[64 + e.offset] = e.value;
        expect_failure(eager_v3::read_eager_metadata(open_members(members)), c.kind, c.message);
    }
    // The words themselves are counts: any value reads back as stored.
    std::vector<MemberData> members = s.members;
    Bytes& payload = payload_of(members, "metadata/core.bin");
    // The 21 words fill offsets 40 to 207, right up to the trailing reserved bytes.
    for (std::size_t k = 0; k < 21; ++k) {
        // The values have the top bit set and differ by k, so a word read too narrow or from a
        // neighbour's place would show.
        const std::uint64_t v = 0xf0e0d0c0b0a09080ull + k;
        std::memcpy(payload.data() + 64 + 40 + 8 * k, &v, 8);
    }
    // The counts are nonsense for this container, yet reading succeeds: comparing them with the
    // tables is left to check_eager_container_counts.
    const auto words = eager_v3::read_eager_metadata(open_members(members));
    ASSERT_TRUE(words) << words.error().message;
    for (std::size_t k = 0; k < 21; ++k) EXPECT_EQ((*words)[k], 0xf0e0d0c0b0a09080ull + k) << k;
}

// Appends `extra` records of `width` zero bytes to a member, its header resealed.
void append_records(Bytes& payload, std::uint64_t extra, std::uint32_t width) {
    // The payload must already hold a section header, because the old count is read from it.
    std::uint64_t count = 0, length = 0;
    std::memcpy(&count, payload.data() + 24, 8);
    count += extra;
    // The length covers the old records as well as the new ones: 10 records of 4 bytes and one
    // more give a count of 11 and a length of 44.
    length = count * width;
    payload.resize(payload.size() + extra * width, 0);
    std::memcpy(payload.data() + 24, &count, 8);
    std::memcpy(payload.data() + 40, &length, 8);
}

TEST(RetainedTables, SamplePlanDecodesAndEachLayoutFaultIsNamed) {
    ScratchDir dir;
    const Sample s = sample(dir);
    const auto tables = eager_v3::decode_retained_tables(open_members(s.members));
    ASSERT_TRUE(tables) << tables.error().message;
    ASSERT_FALSE(tables->empty());
    for (const auto& t : *tables)
        for (const auto& c : t.columns) {
            // A column is either kept with its values or reduced to the number of its values. The
            // predicate on table and column name must tell which, for each column decoded.
            const bool kept = !std::holds_alternative<eager_v3::RetainedValueCount>(c.values);
            EXPECT_EQ(kept, eager_v3::is_retained_value_column(t.name, c.name)) << t.name << "." << c.name;
        }
    // The prefix with its trailing underscore admits the table whatever the column is called; the
    // last line of this group shows that the name without the underscore does not match.
    EXPECT_TRUE(eager_v3::is_retained_value_column("lc_replay_", "anything"));
    EXPECT_TRUE(eager_v3::is_retained_value_column("currents", "particle_id"));
    // Names are compared with case.
    EXPECT_FALSE(eager_v3::is_retained_value_column("currents", "Particle_id"));
    EXPECT_FALSE(eager_v3::is_retained_value_column("lc_replay", "x"));

    // The second sample is written under the same file name, so it gets a directory of its own.
    ScratchDir other;
    expect_failure(eager_v3::decode_retained_tables(open_members(sample(other, false).members)),
                   CorvestaErrorKind::Integrity, "retained column shape does not match its value count");

    // Applies one edit to a copy of the good members and expects the decoder to refuse the result
    // with this kind and text.
    const auto refused = [&](auto edit, CorvestaErrorKind kind, const std::string& message) {
        std::vector<MemberData> members = s.members;
        edit(members);
        expect_failure(eager_v3::decode_retained_tables(open_members(members)), kind, message);
    };
    // The value 1 in a padding byte changes no field, so the padding check is what has to find it.
    refused([](auto& m) { payload_of(m, "retained/columns.bin")[64 + 14] = 1; }, CorvestaErrorKind::Integrity,
            "retained column padding must be zero");
    refused([](auto& m) { payload_of(m, "retained/tables.bin")[64 + 39] = 1; }, CorvestaErrorKind::Integrity,
            "retained table padding must be zero");
    refused([](auto& m) { payload_of(m, "retained/tables.bin")[64 + 32] = 1; }, CorvestaErrorKind::Integrity,
            "retained table padding must be zero");
    refused([](auto& m) { payload_of(m, "retained/columns.bin")[64 + 40 + 22] = 1; }, CorvestaErrorKind::Integrity,
            "retained column padding must be zero");
    // Every table's padding is read before any column's, and a column's
    // padding before any descriptor is checked.
    refused(
        [](auto& m) {
            // Two faults at once, and the one in the table descriptors is reported although the
            // column edit is made first.
            payload_of(m, "retained/columns.bin")[64 + 13] = 1;
            payload_of(m, "retained/tables.bin")[64 + 40 + 33] = 1;
        },
        CorvestaErrorKind::Integrity, "retained table padding must be zero");
    refused(
        [](auto& m) {
            // The flipped descriptor would be refused by itself, as a later case shows; with a
            // padding fault beside it, the padding message wins.
            payload_of(m, "retained/tables.bin")[64 + 0] ^= 1;
            payload_of(m, "retained/columns.bin")[64 + 40 + 20] = 1;
        },
        CorvestaErrorKind::Integrity, "retained column padding must be zero");
    // The added value has a correct header but no column that refers to it, so the catalogue holds
    // more than its descriptors reach.
    refused([](auto& m) { append_records(payload_of(m, "retained/values-u32.bin"), 1, 4); },
            CorvestaErrorKind::Integrity, "retained catalogs contain unreachable trailing data");
    // Byte 12 of a column descriptor is its primitive kind. An unknown one is a question of
    // compatibility, while the layout faults around it are questions of integrity.
    refused([](auto& m) { payload_of(m, "retained/columns.bin")[64 + 12] = 9; }, CorvestaErrorKind::Compatibility,
            "unknown retained primitive kind 9");
    refused([](auto& m) { payload_of(m, "retained/tables.bin")[64 + 0] ^= 1; }, CorvestaErrorKind::Integrity,
            "retained table descriptors are not canonical and contiguous");
    // The u64 at offset 8 of a table descriptor enters the shape its columns must have. Raised by
    // one, it asks for more values than the columns hold, while the descriptors are still
    // contiguous.
    refused([](auto& m) { add_u64(payload_of(m, "retained/tables.bin"), 8, 1); }, CorvestaErrorKind::Integrity,
            "retained column shape does not match its value count");
}

TEST(RetainedTables, TypedAccessorsNameEveryMismatch) {
    using eager_v3::RetainedEagerColumn;
    using eager_v3::RetainedEagerTable;
    // These tables are built directly and skip the decoder, so they can hold shapes that it would
    // refuse.
    RetainedEagerTable one{"metadata", 1, {}};
    one.columns.push_back(RetainedEagerColumn{"normalization_ir_id", 1, std::vector<std::uint32_t>{7}});
    one.columns.push_back(RetainedEagerColumn{"mask", 1, std::vector<std::uint64_t>{9}});
    one.columns.push_back(RetainedEagerColumn{"flag", 1, std::vector<std::uint8_t>{1}});
    one.columns.push_back(RetainedEagerColumn{"weight", 1, std::vector<double>{0.5}});
    // Two components per row: the type is right for the u32 accessor and the shape is not.
    one.columns.push_back(RetainedEagerColumn{"pair", 2, std::vector<std::uint32_t>{1, 2}});
    // A column of which just the count was kept has no values to give, and a typed accessor
    // reports it as the wrong type.
    one.columns.push_back(RetainedEagerColumn{"hidden", 1, eager_v3::RetainedValueCount{1}});
    RetainedEagerTable two{"currents", 2, {}};
    // One value in a table of two rows: it looks like a scalar by its length and is still refused
    // as one.
    two.columns.push_back(RetainedEagerColumn{"particle_id", 1, std::vector<std::uint32_t>{11}});
    two.columns.push_back(RetainedEagerColumn{"empty", 1, std::vector<std::uint32_t>{}});
    two.columns.push_back(RetainedEagerColumn{"sign", 1, std::vector<std::int32_t>{-1, 1}});

    EXPECT_EQ(eager_v3::retained_u32_scalar(one, "normalization_ir_id").value(), 7u);
    EXPECT_EQ(eager_v3::retained_u64_scalar(one, "mask").value(), 9u);
    EXPECT_EQ(eager_v3::retained_u8_scalar(one, "flag").value(), 1u);
    EXPECT_EQ(eager_v3::retained_i32_column(two, "sign").value().size(), 2u);
    // The column accessor does not compare the length with the table's two rows; an empty column
    // comes back empty, while the scalar accessor below refuses it.
    EXPECT_TRUE(eager_v3::retained_u32_column(two, "empty").value().empty());

    const auto integrity = [](const auto& result, const std::string& message) {
        expect_failure(result, CorvestaErrorKind::Integrity, message);
    };
    integrity(eager_v3::retained_u32_scalar(two, "particle_id"),
              "retained eager scalar currents.particle_id has the wrong shape");
    integrity(eager_v3::retained_u32_scalar(two, "empty"), "retained eager scalar currents.empty has the wrong shape");
    // The weight has the shape of a scalar, so its type is the one thing wrong with it.
    integrity(eager_v3::retained_u32_scalar(one, "weight"), "retained eager column metadata.weight is not u32");
    integrity(eager_v3::retained_i32_column(one, "weight"), "retained eager column metadata.weight is not i32");
    integrity(eager_v3::retained_u64_column(one, "weight"), "retained eager column metadata.weight is not u64");
    integrity(eager_v3::retained_u8_scalar(one, "weight"), "retained eager column metadata.weight is not u8");
    integrity(eager_v3::retained_u32_column(one, "hidden"), "retained eager column metadata.hidden is not u32");
    integrity(eager_v3::retained_u32_column(one, "pair"),
              "retained eager column metadata.pair has a non-canonical shape");
    integrity(eager_v3::retained_u32_column(one, "nothing"), "retained eager column metadata.nothing is absent");

    // The repeated table sits on both sides of the other one, so the search has to go on after its
    // first hit to see the duplicate.
    const std::vector<RetainedEagerTable> tables{two, one, two};
    // The result holds a pointer to the table found, not a copy of it, hence the arrow.
    EXPECT_EQ(eager_v3::find_retained_table(tables, "metadata").value()->name, "metadata");
    integrity(eager_v3::find_retained_table(tables, "currents"), "retained eager table \"currents\" is duplicated");
    integrity(eager_v3::find_retained_table(tables, "Currents"), "retained eager table \"Currents\" is absent");
}

TEST(EagerCouplingTable, RowsRoundTripAndBadLengthsAreRefused) {
    // Two u32 parameter ids, then the constant's real and imaginary parts,
    // written out by hand.
    Bytes row(24);
    // 0xFFFFFFFF marks a coupling without an imaginary parameter; it must come back as
    // kNoEagerParameter.
    const std::uint32_t real_id = 3, imag_id = 0xFFFFFFFFu;
    // Negative zero compares equal to zero, so its sign has to be tested separately below.
    const double re = -0.0, im = 0.3;
    std::memcpy(row.data(), &real_id, 4);
    std::memcpy(row.data() + 4, &imag_id, 4);
    std::memcpy(row.data() + 8, &re, 8);
    std::memcpy(row.data() + 16, &im, 8);
    Bytes table = row;
    // Two equal rows let the checks read fields from either one, and reading the second shows that
    // a row starts every 24 bytes.
    table.insert(table.end(), row.begin(), row.end());
    const auto decoded = eager_v3::decode_eager_coupling_table(table).value();
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].real_parameter, 3u);
    EXPECT_EQ(decoded[1].imag_parameter, kNoEagerParameter);
    EXPECT_TRUE(std::signbit(decoded[0].constant_real));
    EXPECT_EQ(decoded[0].constant_imag, 0.3);
    // Encoding must give back the same bytes, including the sign of the zero and the marker id.
    EXPECT_EQ(eager_v3::encode_eager_coupling_table(decoded).value(), table);
    EXPECT_TRUE(eager_v3::decode_eager_coupling_table({}).value().empty());

    // One byte short of two rows: 48 - 1 = 47, which 24 does not divide.
    table.pop_back();
    expect_failure(eager_v3::decode_eager_coupling_table(table), CorvestaErrorKind::Artifact,
                   "eager coupling table has 47 bytes, not a multiple of 24");
    std::vector<EagerCoupling> bad = decoded;
    // The encoder refuses an infinite constant, and as an invalid argument: the fault is in what
    // the caller passed, not in a stored artifact.
    bad[1].constant_real = std::numeric_limits<double>::infinity();
    const auto refused = eager_v3::encode_eager_coupling_table(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CorvestaErrorKind::InvalidArgument);
}

TEST(EagerContainerCounts, EveryByteOfTheCountMembersFlippedIsReadSafely) {
    ScratchDir dir;
    const Sample s = sample(dir);
    // Supplies images of the container with one payload byte changed; the check at offset zero
    // below compares such an image with one written in full.
    const FlippableContainer container(s.members);
    for (const char* path :
         {"metadata/core.bin", "inspection/summary.bin", "metadata/identity-ranges.bin", "metadata/identity-bytes.bin",
          "catalogs/strings/ranges.bin", "retained/tables.bin", "tables/currents.bin", "retained/columns.bin",
          "retained/name-ranges.bin", "retained/values-u32.bin"}) {
        std::vector<MemberData> pristine = s.members;
        const std::size_t size = payload_of(pristine, path).size();
        std::size_t refused = 0;
        for (std::size_t at = 0; at < size; ++at) {
            const Bytes image = container.flipped(path, at, 0x10);
            // A full write for each offset would repeat the whole container for every byte, so one
            // comparison per member stands for the rest.
            if (at == 0) {  // the writer's bytes for the flipped member
                std::vector<MemberData> members = pristine;
                payload_of(members, path)[at] ^= 0x10;
                ASSERT_TRUE(image == written_image(members)) << path;
            }
            const QelbinContainer c = parse_bytes(image, true).value();
            // Both readers run on each damaged image, since their results are stored before they
            // are combined; a refusal by the first does not hide the second from the image.
            const bool counts = eager_v3::check_eager_container_counts(c, s.manifest).has_value();
            const bool retained = eager_v3::decode_retained_tables(c).has_value();
            if (!counts || !retained) ++refused;
        }
        SCOPED_TRACE(path);
        // The section header and every count are checked; only bytes that no
        // count check reads (record fields the table decoders own) may pass.
        EXPECT_GE(refused, 64u);
    }
}

// The record readers ("tables/", selectors, reductions, exact factors and the
// primitive catalogue members): every field of every row of the sample plan
// comes back from its record (the sample gives each field a distinct value),
// and each padding run, flag and kind byte the layouts name is refused by
// its name.
template <class Row>
void expect_rows(const Result<std::vector<Row>>& decoded, const std::vector<Row>& expected, std::string_view table) {
    SCOPED_TRACE(std::string(table));
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The sizes must agree before the loop indexes both vectors. A failed assertion leaves this
    // helper and not the test that called it, so later tables are still compared.
    ASSERT_EQ(decoded->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(fields((*decoded)[i]), fields(expected[i])) << "row " << i;
}

// Every "tables/" reader over one container; the first failure, if any.
Status decode_all_tables(const QelbinContainer& c) {
    // The member pointer selects the table and its row type. Two faults in different members are
    // reported in the order of these lines, because the function returns at the first error.
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::attachments>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::closures>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::couplings>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::currents>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::direct_coefficients>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::finalizations>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::invocations>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::momenta>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::parameters>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::sources>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::stages>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::values>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::exact_factors>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_entries>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::reduction_groups>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::color_selectors>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::selector_domains>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::helicity_selectors>(c));
    CORVESTA_TRY(eager_v3::decode_eager_table<&EagerPlanV3::selector_memberships>(c));
    for (const char* path :
         {"catalogs/bitsets/ranges.bin", "catalogs/u32-sequences/ranges.bin", "catalogs/i32-sequences/ranges.bin"})
        CORVESTA_TRY(eager_v3::decode_eager_range_records(c, path));
    // The bitset catalogue keeps its words and its populations as plain u64 records, so one reader
    // serves both.
    CORVESTA_TRY(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/words.bin"));
    CORVESTA_TRY(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/populations.bin"));
    CORVESTA_TRY(eager_v3::decode_eager_u32_records(c, "catalogs/u32-sequences/values.bin"));
    CORVESTA_TRY(eager_v3::decode_eager_i32_records(c, "catalogs/i32-sequences/values.bin"));
    return {};
}

// The sample plan with value-slot kinds the reader accepts and one direct
// coefficient, written and read back as members.
std::vector<MemberData> table_sample(const ScratchDir& dir, EagerPlanV3& plan) {
    // The plan goes back to the caller through the reference, as the rows the decoder is expected
    // to return.
    plan = eager_test::sample_plan();
    // Gives the kinds 1, 2, 3, 1 and so on. The reader refuses 0 and 4, so these are the accepted
    // values with both limits in use.
    for (std::size_t i = 0; i < plan.values.size(); ++i)
        plan.values[i].kind = static_cast<EagerValueSlotKind>(1 + i % 3);
    // Three different ids in the one row, so that exchanged fields would not compare equal.
    plan.direct_coefficients = {{0x0C00005Au, 0x0C00015Au, 0x0C00025Au}};
    for (std::size_t i = 0; i < plan.reduction_entries.size(); ++i)
        plan.reduction_entries[i].kind = static_cast<EagerReductionEntryKind>(1 + i % 3);
    for (std::size_t i = 0; i < plan.helicity_selectors.size(); ++i) {
        // The two flags are opposite in each row (0 and 1, then 1 and 0), so a reader that mixed
        // them up would be caught.
        plan.helicity_selectors[i].computed = i % 2;
        plan.helicity_selectors[i].structural_zero = 1 - i % 2;
    }
    for (std::size_t i = 0; i < plan.color_selectors.size(); ++i) plan.color_selectors[i].computed = 1 - i % 2;
    // The sources alternate between 0 and 1; 2 is already an unknown source.
    for (std::size_t i = 0; i < plan.exact_factors.size(); ++i) plan.exact_factors[i].exact_source = i % 2;
    plan.u32_sequence_values = {7};  // a value member that is not empty
    const auto destination = dir / "eager-runtime.qelbin";
    EXPECT_TRUE(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).has_value());
    const QelbinContainer c = parse_bytes(read_file(destination), true).value();
    std::vector<MemberData> members;
    for (const QelbinMemberEntry& e : c.entries()) {
        const auto payload = c.member_payload(e.logical_path).value();
        members.push_back({e.logical_path, e.member_kind, Bytes(payload.begin(), payload.end())});
    }
    return members;
}

TEST(EagerTableMembers, EveryFieldOfTheSamplePlanDecodes) {
    ScratchDir dir;
    EagerPlanV3 plan;
    // The call fills plan before anything below reads it.
    const QelbinContainer c = open_members(table_sample(dir, plan));
    // The walk over EagerPlanTables compares a table added there without a new line here, while
    // decode_all_tables needs its own entry for it.
    ASSERT_TRUE(for_each_field<EagerPlanTables>([&]<class Table>(const Table& table) -> Status {
        expect_rows(eager_v3::decode_eager_table<Table::plan_member>(c), eager_table_rows(table, plan), table.path);
        return {};
    }));
    // The catalogue members are plain ranges or numbers read by path, so each is compared with the
    // plan's vector by hand.
    expect_rows(eager_v3::decode_eager_range_records(c, "catalogs/bitsets/ranges.bin"), plan.bitset_ranges, "bitsets");
    expect_rows(eager_v3::decode_eager_range_records(c, "catalogs/u32-sequences/ranges.bin"), plan.u32_sequence_ranges,
                "u32 ranges");
    expect_rows(eager_v3::decode_eager_range_records(c, "catalogs/i32-sequences/ranges.bin"), plan.i32_sequence_ranges,
                "i32 ranges");
    expect_rows(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/words.bin"), plan.bitset_words, "words");
    expect_rows(eager_v3::decode_eager_u64_records(c, "catalogs/bitsets/populations.bin"), plan.bitset_populations,
                "populations");
    expect_rows(eager_v3::decode_eager_u32_records(c, "catalogs/u32-sequences/values.bin"), plan.u32_sequence_values,
                "u32 values");
    expect_rows(eager_v3::decode_eager_i32_records(c, "catalogs/i32-sequences/values.bin"), plan.i32_sequence_values,
                "i32 values");
    // A path of another width is the caller's fault, not the container's.
    expect_failure(eager_v3::decode_eager_u64_records(c, "catalogs/u32-sequences/values.bin"),
                   CorvestaErrorKind::Internal,
                   "catalogs/u32-sequences/values.bin is not an eager member of 8-byte records");
}

TEST(EagerTableMembers, EachPaddingAndKindFaultIsNamedAndFieldsAreNotPadding) {
    ScratchDir dir;
    EagerPlanV3 plan;
    const std::vector<MemberData> pristine = table_sample(dir, plan);
    // With an empty message the kind is not looked at; those rows change a byte that belongs to a
    // field, and decoding must still succeed.
    struct Case {
        const char* path;
        std::vector<std::pair<std::size_t, std::uint8_t>> bytes;  // record offset, value
        CorvestaErrorKind kind;
        const char* message;  // empty: still decodes
    };
    // Rows with two edits fix the order of the checks. In a value row, for example, padding byte
    // 23 is reported although the kind at 20 is also unknown, and in a helicity row the computed
    // flag at 16 comes before the structural zero at 17.
    const Case cases[] = {
        {"tables/values.bin", {{21, 1}}, CorvestaErrorKind::Integrity, "value row padding must be zero"},
        {"tables/values.bin", {{23, 1}, {20, 9}}, CorvestaErrorKind::Integrity, "value row padding must be zero"},
        {"tables/values.bin", {{20, 0}}, CorvestaErrorKind::Compatibility, "unknown eager value-slot kind 0"},
        {"tables/values.bin", {{20, 4}}, CorvestaErrorKind::Compatibility, "unknown eager value-slot kind 4"},
        {"tables/values.bin", {{20, 3}}, CorvestaErrorKind::Internal, ""},
        {"tables/momenta.bin", {{20, 1}}, CorvestaErrorKind::Integrity, "momentum row padding must be zero"},
        {"tables/sources.bin", {{39, 1}}, CorvestaErrorKind::Integrity, "source row padding must be zero"},
        {"tables/parameters.bin", {{28, 1}}, CorvestaErrorKind::Integrity, "parameter row padding must be zero"},
        {"tables/invocations.bin", {{30, 1}}, CorvestaErrorKind::Integrity, "invocation row padding must be zero"},
        {"tables/invocations.bin",
         {{30, 1}, {53, 1}},
         CorvestaErrorKind::Integrity,
         "invocation row padding must be zero"},
        {"tables/invocations.bin", {{55, 1}}, CorvestaErrorKind::Integrity, "invocation row padding must be zero"},
        {"tables/invocations.bin", {{28, 7}}, CorvestaErrorKind::Internal, ""},  // source byte checked later
        {"tables/closures.bin", {{34, 1}}, CorvestaErrorKind::Integrity, "closure row padding must be zero"},
        {"tables/closures.bin", {{28, 0xff}, {31, 0xff}}, CorvestaErrorKind::Internal, ""},  // coupling_factor_id
        {"tables/direct-coefficients.bin",
         {{12, 1}},
         CorvestaErrorKind::Integrity,
         "direct coefficient row padding must be zero"},
        {"tables/currents.bin", {{20, 0xff}}, CorvestaErrorKind::Internal, ""},
        {"tables/stages.bin", {{55, 0xff}}, CorvestaErrorKind::Internal, ""},
        {"tables/attachments.bin", {{0, 0xff}}, CorvestaErrorKind::Internal, ""},
        {"catalogs/exact-factors.bin", {{5, 1}}, CorvestaErrorKind::Integrity, "exact factor padding must be zero"},
        {"catalogs/exact-factors.bin",
         {{31, 1}, {28, 2}},
         CorvestaErrorKind::Integrity,
         "exact factor padding must be zero"},
        {"catalogs/exact-factors.bin", {{28, 2}}, CorvestaErrorKind::Compatibility, "unknown exact-factor source 2"},
        {"catalogs/exact-factors.bin", {{15, 0x7f}, {14, 0xf0}}, CorvestaErrorKind::Internal, ""},  // an infinity
        {"reductions/entries.bin",
         {{0, 0}, {2, 1}},
         CorvestaErrorKind::Integrity,
         "reduction entry padding must be zero"},
        {"reductions/entries.bin", {{0, 0}}, CorvestaErrorKind::Compatibility, "unknown eager reduction entry kind 0"},
        {"reductions/entries.bin", {{0, 4}}, CorvestaErrorKind::Compatibility, "unknown eager reduction entry kind 4"},
        {"reductions/groups.bin", {{7, 1}}, CorvestaErrorKind::Integrity, "reduction group padding must be zero"},
        {"selectors/colors.bin",
         {{23, 1}, {16, 2}},
         CorvestaErrorKind::Integrity,
         "color selector padding must be zero"},
        {"selectors/colors.bin",
         {{16, 2}},
         CorvestaErrorKind::Integrity,
         "color computed flag must be encoded as zero or one"},
        {"selectors/helicities.bin", {{18, 1}}, CorvestaErrorKind::Integrity, "helicity selector padding must be zero"},
        {"selectors/helicities.bin",
         {{16, 2}, {17, 2}},
         CorvestaErrorKind::Integrity,
         "helicity computed flag must be encoded as zero or one"},
        {"selectors/helicities.bin",
         {{17, 2}},
         CorvestaErrorKind::Integrity,
         "helicity structural-zero flag must be encoded as zero or one"},
        {"selectors/domains.bin", {{15, 0xff}}, CorvestaErrorKind::Internal, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + k.message);
        std::vector<MemberData> members = pristine;
        Bytes& payload = payload_of(members, k.path);
        for (const auto& [at, value] : k.bytes) payload[64 + at] = value;
        // All readers run, not just the one for the edited member, so an accepted edit must leave
        // every table readable.
        const Status s = decode_all_tables(open_members(members));
        if (*k.message == '\0') {
            EXPECT_TRUE(s) << s.error().message;
        } else {
            expect_failure(s, k.kind, k.message);
        }
    }
    // Another section kind or record width is a shape fault naming the member.
    std::vector<MemberData> members = pristine;
    Bytes& values = payload_of(members, "tables/values.bin");
    // Byte 12 of the section header holds the section kind. The shape in the message is the pair
    // of kind and record width, so 2 in place of 3 gives (2, 24).
    values[12] = 2;
    expect_failure(eager_v3::decode_eager_table<&EagerPlanV3::values>(open_members(members)),
                   CorvestaErrorKind::Compatibility,
                   "eager QELBIN member tables/values.bin has shape (2, 24), expected (3, 24)");
    members = pristine;
    Bytes& widened = payload_of(members, "tables/values.bin");
    std::uint64_t count = 0;
    std::memcpy(&count, widened.data() + 24, 8);
    const std::uint32_t width = 28;
    // The record count stays and the length follows the new width, so the header agrees with
    // itself and the width is the one fault: two records would give 56 bytes in a payload of 120.
    const std::uint64_t length = count * width;
    std::memcpy(widened.data() + 16, &width, 4);
    std::memcpy(widened.data() + 40, &length, 8);
    widened.resize(64 + length, 0);
    expect_failure(eager_v3::decode_eager_table<&EagerPlanV3::values>(open_members(members)),
                   CorvestaErrorKind::Compatibility,
                   "eager QELBIN member tables/values.bin has shape (3, 28), expected (3, 24)");
}

// The first record of four tables replaced by bytes written out by hand
// (little-endian, u64 fields unaligned where the layout puts them there,
// each byte of a wide field distinct): the decoder reads each field from its
// place, independently of the writer.
TEST(EagerTableMembers, HandWrittenRecordsDecodeFieldByField) {
    ScratchDir dir;
    EagerPlanV3 plan;
    std::vector<MemberData> members = table_sample(dir, plan);
    const auto put = [&](std::string_view path, std::string_view hex) {
        Bytes& payload = payload_of(members, path);
        // The member needs at least one record to write over; the bytes after the first record
        // keep what the writer put there.
        ASSERT_GE(payload.size(), 64 + hex.size() / 2) << path;
        // Two hexadecimal digits make one byte, taken in file order, so the strings below read as
        // the bytes lie in the record.
        for (std::size_t i = 0; i < hex.size() / 2; ++i)
            payload[64 + i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    };
    // Eight u32 fields fill bytes 0 to 31, then comes the factor source with three bytes of
    // padding. After two more u32 fields the first u64 starts at 44, which is not a multiple of
    // eight.
    put("tables/closures.bin",
        "01000000"
        "02000000"
        "03000000"
        "04000000"
        "05000000"
        "06000000"
        "07000000"
        "08080808"
        "02"
        "000000"
        "0a000000"
        "0b000000"
        "0807060504030201"
        "1817161514131211"
        "0e000000");
    // The source byte lies at 28 and its padding up to 31, so the two u64 fields start at 32 and
    // 40. The last four bytes are padding again.
    put("tables/invocations.bin",
        "21000000"
        "22000000"
        "23000000"
        "24000000"
        "25000000"
        "26000000"
        "27000000"
        "01"
        "000000"
        "3837363534333231"
        "4100000000000000"
        "51000000"
        "00000000");
    // The sixth field, ffffffff at offset 20, is the signed complex component and must decode as
    // -1.
    put("tables/parameters.bin",
        "61000000"
        "62000000"
        "63000000"
        "64000000"
        "65000000"
        "ffffffff"
        "01000000"
        "00000000");
    // The u64 start follows a single u32 and so lies at offset 4.
    put("tables/currents.bin",
        "71000000"
        "0807060504030201"
        "72000000"
        "73000000"
        "01000000");
    const QelbinContainer c = open_members(members);

    const EagerPlanClosureRow closure = eager_v3::decode_eager_table<&EagerPlanV3::closures>(c).value().at(0);
    // The bytes 08 07 06 05 04 03 02 01 read as 0x0102030405060708, lowest byte first.
    EXPECT_EQ(fields(closure), fields(EagerPlanClosureRow{1, 2, 3, 4, 5, 6, 7, 0x08080808u, 2, 10, 11,
                                                          0x0102030405060708ull, 0x1112131415161718ull, 14}));
    const EagerPlanInvocationRow invocation = eager_v3::decode_eager_table<&EagerPlanV3::invocations>(c).value().at(0);
    EXPECT_EQ(fields(invocation), fields(EagerPlanInvocationRow{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 1,
                                                                0x3132333435363738ull, 0x41, 0x51}));
    const EagerPlanParameterRow parameter = eager_v3::decode_eager_table<&EagerPlanV3::parameters>(c).value().at(0);
    // Were the component read as unsigned, it would widen to 0x00000000FFFFFFFF and differ from
    // the -1 expected here.
    EXPECT_EQ(fields(parameter), fields(EagerPlanParameterRow{0x61, 0x62, 0x63, 0x64, 0x65, -1, 1}));
    const EagerPlanCurrentRow current = eager_v3::decode_eager_table<&EagerPlanV3::currents>(c).value().at(0);
    EXPECT_EQ(fields(current), fields(EagerPlanCurrentRow{0x71, 0x0102030405060708ull, 0x72, 0x73, 1}));
}

TEST(EagerTableMembers, EveryByteOfEveryRecordMemberFlippedIsReadSafely) {
    ScratchDir dir;
    EagerPlanV3 plan;
    const std::vector<MemberData> pristine = table_sample(dir, plan);
    const FlippableContainer container(pristine);
    for (const MemberData& m : pristine) {
        // Every member the readers above own (the text catalogues have theirs).
        const bool text = m.path.starts_with("catalogs/strings") || m.path.starts_with("catalogs/exact-ir") ||
                          m.path.starts_with("catalogs/semantic-limitations");
        // Members outside these four directories, such as the metadata and retained ones, are not
        // read by decode_all_tables and are skipped.
        if (text || !(m.path.starts_with("tables/") || m.path.starts_with("selectors/") ||
                      m.path.starts_with("reductions/") || m.path.starts_with("catalogs/")))
            continue;
        for (std::size_t at = 0; at < m.payload.size(); ++at) {
            // The mask changes the highest and the lowest bit of the byte together.
            const Bytes image = container.flipped(m.path, at, 0x81);
            if (at == 0) {  // the writer's bytes for the flipped member
                std::vector<MemberData> members = pristine;
                payload_of(members, m.path)[at] ^= 0x81;
                ASSERT_TRUE(image == written_image(members)) << m.path;
            }
            // The sanitizer build watches the reads.
            (void)decode_all_tables(parse_bytes(image, true).value());
        }
        std::vector<MemberData> members = pristine;
        // The refusal also shows that decode_all_tables opens this member at all: a member it
        // never read could be damaged without any effect.
        payload_of(members, m.path)[2] ^= 1;  // the section magic
        EXPECT_FALSE(decode_all_tables(open_members(members))) << m.path;
    }
}

// The sequence catalogues decoded for requested ids only, after the whole
// catalogue's ranges have been checked.
TEST(EagerSequenceCatalogs, RequestedSequencesDecodeAndEachFaultIsNamed) {
    // Writes the plan into the directory and parses the file, so the catalogues are checked on
    // what the container stores.
    const auto open_plan = [](const ScratchDir& dir, const EagerPlanV3& plan) {
        const auto destination = dir / "eager-runtime.qelbin";
        EXPECT_TRUE(write_eager_plan_v3_container(eager_plan_v3_view(plan), destination).has_value());
        return parse_bytes(read_file(destination), true).value();
    };
    EagerPlanV3 plan = eager_test::sample_plan();
    // Each range is a start and a count, and each start is the end of the one before: 0 + 2 = 2, 2
    // + 0 = 2, and 2 + 1 = 3 covers the three values. The empty range in the middle is valid.
    plan.u32_sequence_ranges = {{0, 2}, {2, 0}, {2, 1}};
    plan.u32_sequence_values = {5, 6, 7};
    plan.i32_sequence_ranges = {{0, 1}};
    plan.i32_sequence_values = {-3};
    ScratchDir dir;
    const QelbinContainer c = open_plan(dir, plan);
    const auto colours = eager_v3::decode_u32_sequence_catalog(c, {0, 1, 2});
    ASSERT_TRUE(colours) << colours.error().message;
    // The empty sequence keeps its entry with no values, so an empty sequence differs from one
    // that was not requested.
    EXPECT_EQ(*colours, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {5, 6}}, {1, {}}, {2, {7}}}));
    const auto helicities = eager_v3::decode_i32_sequence_catalog(c, {0});
    ASSERT_TRUE(helicities) << helicities.error().message;
    EXPECT_EQ(*helicities, (std::map<std::uint32_t, std::vector<std::int32_t>>{{0, {-3}}}));
    const auto none = eager_v3::decode_u32_sequence_catalog(c, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Three ranges have the ids 0 to 2. The valid id 1 beside it does not save the request.
    expect_failure(eager_v3::decode_u32_sequence_catalog(c, {1, 3}), CorvestaErrorKind::Integrity,
                   "color u32 sequence 3 is outside a catalog of length 3");

    // The whole catalogue is checked even when nothing is requested.
    plan.u32_sequence_ranges = {{0, 2}, {3, 1}};
    // The second range should start at 2 and starts at 3. It ends at 4, the number of values, so
    // the gap is the one thing wrong.
    plan.u32_sequence_values = {5, 6, 7, 8};
    ScratchDir gap;
    expect_failure(eager_v3::decode_u32_sequence_catalog(open_plan(gap, plan), {}), CorvestaErrorKind::Integrity,
                   "color u32 sequence ranges are not contiguous");
    plan.i32_sequence_ranges = {{0, 1}};
    // One range of one value leaves the second value unclaimed. The u32 ranges of this plan are
    // still broken from above, which the i32 reader does not notice.
    plan.i32_sequence_values = {-3, 4};
    ScratchDir short_cover;
    expect_failure(eager_v3::decode_i32_sequence_catalog(open_plan(short_cover, plan), {0}),
                   CorvestaErrorKind::Integrity, "helicity i32 sequence ranges do not cover their value catalog");
}

// A field read at an offset of a fixed-width record: in-range fields are
// little-endian, a field that starts past the end or runs over it is refused
// without touching memory beyond the record, and an offset whose end would
// wrap is refused before any arithmetic on it.
TEST(EagerFixedWidthFields, OffsetsInsideReadAndOutsideAreRefused) {
    const std::vector<std::uint8_t> record{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(eager_v3::read_fixed_u32(record, 0).value(), 0x04030201u);
    // A field that ends exactly at the end of the record, 8 + 4 = 12, is still inside.
    EXPECT_EQ(eager_v3::read_fixed_u32(record, 8).value(), 0x0C0B0A09u);
    EXPECT_EQ(eager_v3::read_fixed_u64(record, 4).value(), 0x0C0B0A0908070605ull);
    struct Case {
        const char* label;
        Result<std::uint64_t> read;
        const char* message;
    };
    // Widens the u32 result to u64, so that reads of both widths fit into one table of cases.
    const auto u32_at = [&](std::size_t offset) -> Result<std::uint64_t> {
        auto v = eager_v3::read_fixed_u32(record, offset);
        if (!v) return std::unexpected(v.error());
        return *v;
    };
    // The last two cases mark where the end wraps. With kMax - 8 the end is kMax itself, which can
    // be represented and is simply past the record; with kMax - 7 it would be one more and wrap to
    // zero, which has its own message. The u32 read at kMax is reported as truncated.
    const Case cases[] = {
        {"u32 running over the end", u32_at(9), "truncated eager fixed-width record"},
        {"u32 starting at the end", u32_at(12), "truncated eager fixed-width record"},
        {"u32 starting past the end", u32_at(13), "truncated eager fixed-width record"},
        {"u32 at the largest offset", u32_at(kMax), "truncated eager fixed-width record"},
        {"u64 running over the end", eager_v3::read_fixed_u64(record, 5), "truncated eager fixed-width record"},
        {"u64 starting past the end", eager_v3::read_fixed_u64(record, 100), "truncated eager fixed-width record"},
        {"u64 whose end wraps", eager_v3::read_fixed_u64(record, kMax - 7), "eager fixed-width record offset overflow"},
        {"u64 at the last offset that cannot wrap", eager_v3::read_fixed_u64(record, kMax - 8),
         "truncated eager fixed-width record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The assertion must come before the error is read, because a result that holds a value
        // has no error to look at.
        ASSERT_FALSE(c.read.has_value());
        EXPECT_EQ(c.read.error().kind, CorvestaErrorKind::Integrity);
        EXPECT_EQ(c.read.error().message, c.message);
    }
}

}  // namespace
}  // namespace corvesta
