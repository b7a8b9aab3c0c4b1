// The read operations over a decoded plan's catalogues and retained tables,
// and the topology replays rebuilt from the retained tables: a sound LC
// replay and a sound colour replay rebuild into the compiled lane's records
// field by field; one edit of one retained value gives the check's own kind
// and message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/eager_plan/color_replay_reducer.hpp"
#include "core/evaluator/amplitude/color_replay_gather.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_replay.hpp"
#include "core/engine/eager_v3_manifest/eager_v3_retained_metadata.hpp"
#include "core/json/json.hpp"
#include "tests/core/qelbin/qelbin_test_support.hpp"

namespace corvesta {
namespace {

using qelbin_test::expect_failure;
using eager_v3::RetainedEagerColumn;
using eager_v3::RetainedEagerTable;
using K = CorvestaErrorKind;
// Fills the id and index slots that refer to nothing: the two trailing fields of an exact factor,
// the sequence ids of an absent LC replay, and whichever pair of contraction columns the entry's
// form does not use.
constexpr std::uint32_t kNone = kEagerAbsentId;
constexpr double kInf = std::numeric_limits<double>::infinity();

// T has to be spelled out at each call, because a braced list does not deduce it. It also fixes
// which vector alternative the column stores, and therefore which type `values_of` must ask for
// later.
template <class T>
RetainedEagerColumn column(std::string name, std::vector<T> values) {
    return RetainedEagerColumn{std::move(name), 1, std::move(values)};
}

// The row count is passed in and not derived from the columns, so an edit can make the two
// disagree on purpose. Builders that want a sound table must keep them equal by hand.
RetainedEagerTable table(std::string name, std::uint64_t rows, std::vector<RetainedEagerColumn> columns) {
    return RetainedEagerTable{std::move(name), rows, std::move(columns)};
}

// Both names must exist in the fixture: the result of each search is dereferenced without a test
// against end. The returned reference points into `tables`, so it lasts only until that table list
// or column list is changed in shape.
RetainedEagerColumn& column_of(std::vector<RetainedEagerTable>& tables, std::string_view t, std::string_view c) {
    auto& tb = *std::ranges::find(tables, t, &RetainedEagerTable::name);
    return *std::ranges::find(tb.columns, c, &RetainedEagerColumn::name);
}

// Hands out the stored vector itself, so assigning to the result edits the fixture in place. T
// must be the type the column was built with, since std::get throws std::bad_variant_access for
// another alternative.
template <class T>
std::vector<T>& values_of(std::vector<RetainedEagerTable>& tables, std::string_view t, std::string_view c) {
    return std::get<std::vector<T>>(column_of(tables, t, c).values);
}

// Changes the declared count and leaves the columns alone. An edit that adds or removes values
// calls this as well, otherwise the reader would stop at the row-count mismatch and not reach the
// check under test.
void set_rows(std::vector<RetainedEagerTable>& tables, std::string_view t, std::uint64_t rows) {
    std::ranges::find(tables, t, &RetainedEagerTable::name)->row_count = rows;
}

// Strings, sequences and factors the replay tables name.
EagerPlanV3 catalogues() {
    // The ids used by both table fixtures index into these lists, so inserting or reordering an
    // entry here shifts the meaning of the fixtures and of most expected values below.
    EagerPlanV3 p;
    p.string_catalog = {"sector-orbit", "ab12"};
    // One entry per outcome of the exact-weight parser: 0 is a rational source with its four
    // parts, 1 is valid JSON of another kind, and 2 does not parse.
    p.canonical_ir_catalog = {R"({"source": {"kind": "rational-complex", "value": ["1", "2", "0", "1"]}})",
                              R"({"source": {"kind": "binary64"}})", "not json"};
    // Each range is a start and a count into the flat value list. Sequence 0 is values 0 to 2,
    // giving {0, 1, 2}; sequence 1 starts at 3 with one value, giving {0}. Id 2 is the first
    // absent one.
    p.u32_sequence_ranges = {{0, 3}, {3, 1}};
    p.u32_sequence_values = {0, 1, 2, 0};
    p.i32_sequence_ranges = {{0, 2}};
    p.i32_sequence_values = {1, -1};
    // Factor 0 is 0.5+0.25i and serves wherever a complex value is wanted or must be refused.
    // Factor 1 is 1 with a negative zero imaginary part. Factor 2 is 0.5 and the only one tied to
    // an exact source, catalogue entry 0. Id 3 is the first absent factor.
    p.exact_factors = {
        {0, 0.5, 0.25, 0, 0, kNone, kNone}, {1, 1.0, -0.0, 0, 0, kNone, kNone}, {2, 0.5, 0.0, 0, 1, 0, kNone}};
    return p;
}

// ---------------------------------------------------------------------------
// Accessors

TEST(EagerRetainedMetadata, BitsetsResolveAndPrintInDecimal) {
    EagerPlanV3 p;
    p.bitset_ranges = {{0, 1}, {1, 2}, {3, 0}, {3, 2}, {5, 1}};
    // Words are combined least significant first. Range {1, 2} takes the words 0 and 1, which is 1
    // * 2^64 = 18446744073709551616; range {3, 2} takes two full words, which is 2^128 - 1. An
    // empty range and a single zero word both print as "0".
    p.bitset_words = {5, 0, 1, UINT64_MAX, UINT64_MAX, 0};
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "5"}, {1, "18446744073709551616"}, {2, "0"}, {3, "340282366920938463463374607431768211455"}, {4, "0"}};
    for (const auto& [id, text] : cases) EXPECT_EQ(eager_v3::eager_bitset_decimal_text(p, id).value(), text) << id;
    // Five ranges exist, so ids 0 to 4 resolve and 5 is the first one past the end.
    expect_failure(eager_v3::resolve_eager_bitset_words(p, 5), K::Integrity, "eager metadata references absent bitset");
    // Start 6 equals the number of words, so a count of 1 ends at 7 and passes the end of the list
    // by one.
    p.bitset_ranges[0] = {6, 1};
    expect_failure(eager_v3::resolve_eager_bitset_words(p, 0), K::Integrity, "eager bitset range is out of bounds");
    // 1 + UINT64_MAX wraps to 0, which a plain comparison of the end with the word count would
    // accept. The sum is therefore checked for overflow first, and that case has its own error
    // kind, Artifact in place of Integrity.
    p.bitset_ranges[0] = {1, UINT64_MAX};
    expect_failure(eager_v3::resolve_eager_bitset_words(p, 0), K::Artifact, "eager bitset range overflows");
}

// The u32 resolver takes a noun from its caller and puts it into the message, which is how the
// replay readers name the sequence that failed. The i32 resolver takes none and has fixed wording.
TEST(EagerRetainedMetadata, SequencesCheckTheirIdBeforeTheirRange) {
    EagerPlanV3 p = catalogues();
    EXPECT_EQ(eager_v3::resolve_retained_u32_sequence(p, 1, "color words").value(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(eager_v3::resolve_retained_i32_sequence(p, 0).value(), (std::vector<std::int32_t>{1, -1}));
    // Range 1 is now broken, yet asking for id 2 must still report an absent sequence. Only the
    // request for id 1 reaches the range itself and its overflow.
    p.u32_sequence_ranges[1] = {3, UINT64_MAX};
    expect_failure(eager_v3::resolve_retained_u32_sequence(p, 2, "color words"), K::Integrity,
                   "eager metadata references absent color words");
    expect_failure(eager_v3::resolve_retained_u32_sequence(p, 1, "color words"), K::Artifact,
                   "eager color words range overflows");
    // Start 1 plus count 2 ends at 3, while only two i32 values are stored.
    p.i32_sequence_ranges[0] = {1, 2};
    expect_failure(eager_v3::resolve_retained_i32_sequence(p, 0), K::Integrity,
                   "eager i32 sequence range is out of bounds");
    expect_failure(eager_v3::resolve_retained_i32_sequence(p, 1), K::Integrity,
                   "retained current references absent i32 sequence");
    // A helicity is written either as a bare number or as an array, depending on whether one value
    // or a list is passed.
    EXPECT_EQ(json::to_json(eager_v3::eager_helicity_json(-1)), "-1");
    EXPECT_EQ(json::to_json(eager_v3::eager_helicity_json(p.i32_sequence_values)), "[1,-1]");
}

TEST(EagerRetainedMetadata, MomentumSlotsProjectTheirLegs) {
    EagerPlanV3 p;
    p.momenta = {{0, 0, 0, 4}};
    // Read together with the expected slot: slot id 7, bitset id 0, first component 8, four
    // components. The slot stores the end of the component range, so 8 and 4 become 8 and 12.
    const EagerPlanMomentumRow row{7, 0, 8, 4};
    // Bits 0 and 3 are set, so the mask is 9 and the legs are {1, 4}: leg labels are one more than
    // the bit position.
    const std::uint64_t legs_1_4[] = {0b1001};
    const auto slot = eager_v3::eager_momentum_slot(row, legs_1_4, 4);
    ASSERT_TRUE(slot) << slot.error().message;
    EXPECT_EQ(*slot, (generic_plan::GenericMomentumSlotManifest{7, 9, {1, 4}, 8, 12, true}));
    // The spans differ in which limit they hit. `two_words` has a zero high word, `wide` sets bit
    // 64, which is leg 65, `leg_5` is one leg past a count of four, and `none` names no leg at
    // all.
    const std::uint64_t two_words[] = {5, 0}, wide[] = {1, 1}, leg_5[] = {0b10000}, none[] = {0, 0};
    // A second word is accepted as long as it is zero; what counts is the highest set bit and not
    // the number of stored words.
    EXPECT_EQ(eager_v3::eager_momentum_slot(row, two_words, 4).value().momentum_mask, 5u);
    expect_failure(eager_v3::eager_momentum_slot(row, leg_5, 4), K::Integrity,
                   "eager momentum mask exceeds the external-particle count");
    expect_failure(eager_v3::eager_momentum_slot(row, wide, 4), K::Integrity,
                   "eager momentum mask exceeds the external-particle count");
    // With 70 external particles leg 65 is within the count, so the previous refusal no longer
    // applies. What remains is that bit 64 does not fit the slot's 64-bit mask, reported as
    // Compatibility and not as damaged data.
    expect_failure(eager_v3::eager_momentum_slot(row, wide, 70), K::Compatibility,
                   "eager momentum metadata cannot project a bitset wider than 64 bits");
    expect_failure(eager_v3::eager_momentum_slot(row, none, 4), K::Integrity,
                   "eager momentum slot has an empty external mask");
    // Three components are refused before the (absent) bitset is looked at.
    p.momenta = {{0, 9, 0, 3}};
    expect_failure(eager_v3::collect_eager_momentum_records(p, 4), K::Integrity,
                   "eager momentum slot does not contain four components");
    // The same row with four components passes the first check and gets as far as the lookup of
    // bitset 9, which shows that the order of the two checks decides the message above.
    p.momenta = {{0, 9, 0, 4}};
    expect_failure(eager_v3::collect_eager_momentum_records(p, 4), K::Integrity,
                   "eager metadata references absent bitset");
}

TEST(EagerRetainedMetadata, FactorValuesWeightsLabelsAndTotals) {
    EagerPlanV3 p = catalogues();
    // Negative zero compares equal to zero, so factor 1 counts as real and must not be refused
    // because of its sign bit.
    EXPECT_EQ(eager_v3::eager_color_replay_real_value(p.exact_factors, 1, "w").value(), 1.0);  // imaginary -0.0
    expect_failure(eager_v3::eager_color_replay_real_value(p.exact_factors, 0, "w"), K::Integrity,
                   "eager color replay w is not real");
    // Three factors exist, so id 3 is absent. The "w" argument is the caller's name for the value
    // and appears in the message.
    expect_failure(eager_v3::eager_color_replay_finite_value(p.exact_factors, 3, "w"), K::Integrity,
                   "eager color replay w is absent");
    // The real part stays 0.5; an infinite imaginary part alone makes the whole factor not finite.
    p.exact_factors[0].imaginary = kInf;
    expect_failure(eager_v3::eager_color_replay_finite_value(p.exact_factors, 0, "w"), K::Integrity,
                   "eager color replay w is not finite");

    // The parts come back as strings, in the order real numerator, real denominator, imaginary
    // numerator, imaginary denominator: here 1/2 + 0/1 i, matching the factor's binary value 0.5.
    EXPECT_EQ(eager_v3::parse_eager_exact_color_weight(p, 2).value(), (std::array<std::string, 4>{"1", "2", "0", "1"}));
    // A factor without a rational source is a success that holds nothing, and not an error. The
    // absent factor id and absent source id tested below are errors, so callers have to tell the
    // two apart.
    EXPECT_FALSE(eager_v3::parse_eager_exact_color_weight(p, 1).value());  // not an exact source
    p.exact_factors[2].exact_ir_id = 1;  // another source kind
    EXPECT_FALSE(eager_v3::parse_eager_exact_color_weight(p, 2).value());
    expect_failure(eager_v3::parse_eager_exact_color_weight(p, 3), K::Integrity, "eager exact colour weight is absent");
    // Here the factor exists but its source id 3 points past the three catalogue entries, which
    // gives a different message from the absent factor above.
    p.exact_factors[2].exact_ir_id = 3;
    expect_failure(eager_v3::parse_eager_exact_color_weight(p, 2), K::Integrity,
                   "eager exact colour weight source is absent");
    // Only the prefix is compared, since the text after it describes the details of the parse
    // failure.
    p.exact_factors[2].exact_ir_id = 2;
    const auto not_json = eager_v3::parse_eager_exact_color_weight(p, 2);
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().message.starts_with("invalid exact colour weight source: "))
        << not_json.error().message;
    // Three parts in place of four: the JSON is valid and the kind is right, so the refusal comes
    // from the shape of the weight and carries another prefix than a parse failure.
    p.canonical_ir_catalog[0] = R"({"source": {"kind": "rational-complex", "value": ["1", "2", "0"]}})";
    p.exact_factors[2].exact_ir_id = 0;
    const auto three = eager_v3::parse_eager_exact_color_weight(p, 2);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().kind, K::Integrity);
    EXPECT_TRUE(three.error().message.starts_with("invalid rational colour weight: ")) << three.error().message;

    // Labels run from 1 to the external count and must strictly increase, but gaps are allowed, as
    // 2 is missing here.
    const std::uint64_t good[] = {1, 3, 4};
    EXPECT_EQ(eager_v3::collect_ordered_external_labels(good, 4, "legs").value(),
              (std::vector<std::uint64_t>{1, 3, 4}));
    // Each list breaks one rule for a count of four: empty, below 1, above 4, repeated, and
    // descending. They share one message.
    const std::vector<std::vector<std::uint64_t>> bad = {{}, {0, 1}, {1, 5}, {2, 2}, {3, 1}};
    for (const auto& labels : bad)
        expect_failure(eager_v3::collect_ordered_external_labels(labels, 4, "legs"), K::Artifact,
                       "legs contains invalid, duplicate, or unordered external labels");

    // The second row alone holds 2^32 - 1 components, so the total is 4294967299. A sum kept in 32
    // bits would wrap to 3, which is why the accumulator has to be wider than the row's field.
    const EagerPlanValueRow values[] = {{0, 0, 0, 4, EagerValueSlotKind::Source},
                                        {1, 0, 4, UINT32_MAX, EagerValueSlotKind::Source}};
    EXPECT_EQ(eager_v3::eager_value_component_total(values).value(), 4ull + UINT32_MAX);
    EXPECT_EQ(eager_v3::eager_momentum_component_total({}).value(), 0u);
}

// ---------------------------------------------------------------------------
// LC topology replay

std::vector<RetainedEagerTable> lc_tables(std::uint8_t kind = 1) {
    // One partition owns both member rows, starting at 0. Member 0 is the representative with no
    // label pairs; member 1 takes rows 0 and 1 of the permutation table, the swap of labels 1 and
    // 2. Physical sectors come from sequence 0, {0, 1, 2}, and materialized ones from sequence 1,
    // {0}. Sector 2 is in no partition and is listed as residual. Each start equals the sum of the
    // counts before it, which the reader demands.
    return {
        table("lc_replay_metadata", 1,
              {column<std::uint8_t>("present", {1}), column<std::uint8_t>("replay_kind", {kind}),
               column<std::uint32_t>("physical_sector_ids_sequence_id", {0}),
               column<std::uint32_t>("materialized_sector_ids_sequence_id", {1})}),
        table("lc_replay_partitions", 1,
              {column<std::uint32_t>("representative_sector_id", {0}),
               column<std::uint32_t>("materialized_sector_id", {0}), column<std::uint64_t>("member_start", {0}),
               column<std::uint64_t>("member_count", {2}), column<std::uint32_t>("proof_algorithm_string_id", {0}),
               column<std::uint32_t>("proof_digest_string_id", {1})}),
        table("lc_replay_members", 2,
              {column<std::uint32_t>("sector_id", {0, 1}), column<std::uint32_t>("factor_id", {1, 0}),
               column<std::int32_t>("sign", {1, -1}), column<std::uint64_t>("permutation_start", {0, 0}),
               column<std::uint64_t>("permutation_count", {0, 2})}),
        table("lc_replay_permutations", 2,
              {column<std::uint32_t>("representative_label", {1, 2}), column<std::uint32_t>("sector_label", {2, 1})}),
        table("lc_replay_residual_sectors", 1, {column<std::uint32_t>("sector_id", {2})}),
    };
}

std::vector<RetainedEagerTable> absent_lc_tables() {
    // Absence is written out and not expressed by missing tables: the metadata row stays, with
    // present 0, kind 0 and no sequence ids, while the other tables keep their columns but have no
    // rows.
    std::vector<RetainedEagerTable> t = lc_tables(0);
    values_of<std::uint8_t>(t, "lc_replay_metadata", "present") = {0};
    values_of<std::uint32_t>(t, "lc_replay_metadata", "physical_sector_ids_sequence_id") = {kNone};
    values_of<std::uint32_t>(t, "lc_replay_metadata", "materialized_sector_ids_sequence_id") = {kNone};
    for (RetainedEagerTable& tb : t) {
        // Metadata must keep its single row, since that row is what says the replay is absent.
        if (tb.name == "lc_replay_metadata") continue;
        tb.row_count = 0;
        for (RetainedEagerColumn& c : tb.columns)
            std::visit(
                [](auto& v) {
                    // The visitor is compiled for each alternative of the variant, so one without
                    // clear() has to be skipped at compile time for the call to build.
                    if constexpr (requires { v.clear(); }) v.clear();
                },
                c.values);
    }
    return t;
}

// The result has three outcomes: an error, a success without a value when the tables hold no
// replay of the requested kind, and a success with the record. The two assertions below separate
// them before the record is read.
TEST(EagerLcTopologyReplay, ASoundReplayRebuildsTheCompiledLaneRecord) {
    const EagerPlanV3 p = catalogues();
    const auto replay = eager_v3::read_retained_lc_topology_replay(p, lc_tables(), eager_v3::TopologyReplayKind::Lc);
    ASSERT_TRUE(replay) << replay.error().message;
    ASSERT_TRUE(replay->has_value());
    generic_plan::LcTopologyReplayManifest expected;
    expected.enabled = true;
    expected.mode = "external-label-permutation";
    expected.contract_version = 2;
    // Three is the length of physical sequence 0. The two member sectors 0 and 1 plus residual
    // sector 2 account for it.
    expected.physical_sector_count = 3;
    expected.replayed_sector_count = 2;
    expected.materialized_sector_ids = {0};
    expected.residual_sector_ids = {2};
    generic_plan::LcTopologyReplayGroupManifest group;
    group.representative_sector_id = 0;
    group.materialized_sector_id = 0;
    // Taken from the member rows' sector ids in table order, including the representative itself.
    group.active_sector_ids = {0, 1};
    group.proof = generic_plan::LcTopologyReplayProofManifest{"proven", "sector-orbit", "ab12"};
    // The second value is the sign times the real part of the factor, while the pair keeps the
    // factor unsigned. Member 1 uses factor 0 with sign -1, so it has -0.5 next to {0.5, 0.25};
    // member 0 uses factor 1 with sign 1, so it has 1.0 next to {1.0, -0.0}.
    group.sector_permutations = {{0, 1.0, 1, std::vector<double>{1.0, -0.0}, {}},
                                 {1, -0.5, -1, std::vector<double>{0.5, 0.25}, {{1, 2}, {2, 1}}}};
    expected.groups = {group};
    EXPECT_EQ(**replay, expected);

    // The same tables under kind 2 are the contracted-colour replay.
    EXPECT_FALSE(eager_v3::read_retained_lc_topology_replay(p, lc_tables(2), eager_v3::TopologyReplayKind::Lc).value());
    // Asking for the kind that is not stored is no error: the LC reader finds nothing under kind 2
    // and the colour reader nothing under kind 1. A caller can therefore try both readers on the
    // same tables.
    const auto colour = eager_v3::read_retained_color_topology_replay(p, lc_tables(2), "full");
    ASSERT_TRUE(colour && colour->has_value());
    // The contract version differs between the kinds, 2 for LC and 3 for colour, although no table
    // column holds it.
    EXPECT_EQ((*colour)->contract_version, 3u);
    // The accuracy is the caller's argument passed through; the tables do not store it.
    EXPECT_EQ((*colour)->color_accuracy, "full");
    EXPECT_EQ((*colour)->groups, expected.groups);
    EXPECT_FALSE(eager_v3::read_retained_color_topology_replay(p, lc_tables(1), "full").value());
    EXPECT_FALSE(
        eager_v3::read_retained_lc_topology_replay(p, absent_lc_tables(), eager_v3::TopologyReplayKind::Lc).value());
}

// One row of a refusal table. `apply` changes a fresh copy of a sound fixture, and `kind` is
// compared only when `message` is not empty.
struct TableEdit {
    const char* name;
    std::function<void(std::vector<RetainedEagerTable>&)> apply;
    K kind;
    const char* message;  // empty: none comes back
};

TEST(EagerLcTopologyReplay, EachEditIsRefusedWithItsOwnMessage) {
    using T = std::vector<RetainedEagerTable>&;
    // The reference return type is needed: without it the lambda would return a copy, and the
    // assignments in the edits below would change a temporary and leave the table as it was.
    const auto u8 = [](T t, const char* c) -> std::vector<std::uint8_t>& {
        return values_of<std::uint8_t>(t, "lc_replay_metadata", c);
    };
    const auto members_u64 = [](T t, const char* c) -> std::vector<std::uint64_t>& {
        return values_of<std::uint64_t>(t, "lc_replay_members", c);
    };
    // The first cases touch metadata, the later ones ranges, references and column layout. An edit
    // must leave the checks that run before its target satisfied, so several of them change more
    // than one column.
    const TableEdit edits[] = {
        {"stored kind 3", [&](T t) { u8(t, "replay_kind") = {3}; }, K::Integrity,
         "eager topology replay has an unknown replay kind"},
        {"present with kind 0", [&](T t) { u8(t, "replay_kind") = {0}; }, K::Integrity,
         "eager topology replay has an unknown replay kind"},
        {"present 2", [&](T t) { u8(t, "present") = {2}; }, K::Integrity,
         "eager LC topology replay metadata has an invalid presence contract"},
        {"present 2 of the other kind",
         [&](T t) {
             // The same invalid presence value as in the case before, now under the colour kind.
             // The LC reader decides by kind before it judges presence, so it reports no replay
             // instead of an error.
             u8(t, "present") = {2};
             u8(t, "replay_kind") = {2};
         },
         K::Internal, ""},
        {"no materialized sequence",
         [](T t) {
             // A present replay needs its sequence ids; one left at the absent marker contradicts
             // present = 1 and is caught before any sequence is resolved.
             values_of<std::uint32_t>(t, "lc_replay_metadata", "materialized_sector_ids_sequence_id") = {kNone};
         },
         K::Integrity, "eager LC topology replay metadata has an invalid presence contract"},
        {"absent physical sequence",
         [](T t) { values_of<std::uint32_t>(t, "lc_replay_metadata", "physical_sector_ids_sequence_id") = {2}; },
         K::Integrity, "eager metadata references absent LC physical sectors"},
        {"no residual table",
         [](T t) { std::erase_if(t, [](auto& x) { return x.name == "lc_replay_residual_sectors"; }); }, K::Integrity,
         "retained eager table \"lc_replay_residual_sectors\" is absent"},
        {"partition start 1", [](T t) { values_of<std::uint64_t>(t, "lc_replay_partitions", "member_start") = {1}; },
         K::Integrity, "eager LC replay partition members are not canonical and contiguous"},
        {"partition past the members",
         [](T t) { values_of<std::uint64_t>(t, "lc_replay_partitions", "member_count") = {3}; }, K::Integrity,
         "eager LC replay member range is out of bounds"},
        {"member range overflowing",
         [](T t) {  // a second partition from row 1
             // Row 0 is duplicated in each column so that the new partition is complete and only
             // its member range is out of the ordinary.
             for (auto& c : std::ranges::find(t, "lc_replay_partitions", &RetainedEagerTable::name)->columns)
                 std::visit(
                     [](auto& v) {
                         if constexpr (requires { v.push_back(v[0]); }) v.push_back(v[0]);
                     },
                     c.values);
             set_rows(t, "lc_replay_partitions", 2);
             // The first partition now takes row 0 alone and the second starts at 1, so the
             // contiguity rule holds. The reader then has to compute 1 + UINT64_MAX, which wraps
             // to 0, and must report the overflow and not an empty-looking range.
             values_of<std::uint64_t>(t, "lc_replay_partitions", "member_count") = {1, UINT64_MAX};
             values_of<std::uint64_t>(t, "lc_replay_partitions", "member_start") = {0, 1};
         },
         K::Artifact, "LC replay member range overflows"},
        {"permutation start lagging", [&](T t) { members_u64(t, "permutation_start")[1] = 1; }, K::Integrity,
         "eager LC replay permutations are not canonical and contiguous"},
        {"permutations past the table", [&](T t) { members_u64(t, "permutation_count")[1] = 3; }, K::Integrity,
         "eager LC replay permutation range is out of bounds"},
        {"permutation range overflowing",
         [&](T t) {
             // The same construction one level down: member 0 takes permutation 0, member 1 starts
             // at 1 as contiguity requires, and its end wraps.
             members_u64(t, "permutation_count") = {1, UINT64_MAX};
             members_u64(t, "permutation_start") = {0, 1};
         },
         K::Artifact, "LC replay permutation range overflows"},
        {"sign 200", [](T t) { values_of<std::int32_t>(t, "lc_replay_members", "sign")[0] = 200; }, K::Integrity,
         "eager LC replay sign does not fit i8"},
        {"absent factor", [](T t) { values_of<std::uint32_t>(t, "lc_replay_members", "factor_id")[1] = 3; },
         K::Integrity, "eager LC replay factor is absent"},
        {"absent digest",
         [](T t) { values_of<std::uint32_t>(t, "lc_replay_partitions", "proof_digest_string_id") = {7}; }, K::Integrity,
         "LC replay proof digest string 7 is absent"},
        {"a stray permutation row",
         [](T t) {
             // Both columns and the row count grow together, so the table itself is well formed.
             // The members still cover only rows 0 and 1, and row 2 is left over, which the reader
             // finds by comparing what it consumed with the table sizes.
             values_of<std::uint32_t>(t, "lc_replay_permutations", "representative_label").push_back(3);
             values_of<std::uint32_t>(t, "lc_replay_permutations", "sector_label").push_back(3);
             set_rows(t, "lc_replay_permutations", 3);
         },
         K::Integrity, "eager LC replay retained tables contain unreachable rows"},
        {"sign as u32",
         [](T t) { column_of(t, "lc_replay_members", "sign").values = std::vector<std::uint32_t>{1, 1}; }, K::Integrity,
         "retained eager column lc_replay_members.sign is not i32"},
        // The decoder gives every column a value per row; a table built
        // otherwise is the caller's fault, named as such.
        {"a column short of its rows",
         [](T t) { values_of<std::uint64_t>(t, "lc_replay_members", "permutation_count").pop_back(); }, K::Internal,
         "retained eager table lc_replay_members has a column of another row count"},
    };
    const EagerPlanV3 p = catalogues();
    for (const TableEdit& e : edits) {
        SCOPED_TRACE(e.name);
        // Built anew for each case, so no edit carries over into the next one.
        std::vector<RetainedEagerTable> t = lc_tables();
        e.apply(t);
        const auto r = eager_v3::read_retained_lc_topology_replay(p, t, eager_v3::TopologyReplayKind::Lc);
        // An empty message marks an edit after which the reader succeeds but returns no replay.
        if (*e.message == '\0') {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_FALSE(r->has_value());
        } else {
            expect_failure(r, e.kind, e.message);
        }
    }
    // An absent replay carries nothing.
    const TableEdit absent[] = {
        {"a residual row",
         [](T t) {
             // The value and the row count are both set, so the refusal is about an absent replay
             // having rows and not about a mismatched column.
             values_of<std::uint32_t>(t, "lc_replay_residual_sectors", "sector_id") = {2};
             set_rows(t, "lc_replay_residual_sectors", 1);
         },
         K::Integrity, "absent eager LC topology replay has retained payload rows"},
        {"a sequence",
         [](T t) { values_of<std::uint32_t>(t, "lc_replay_metadata", "physical_sector_ids_sequence_id") = {0}; },
         K::Integrity, "absent eager LC topology replay has retained payload rows"},
        {"a kind", [&](T t) { u8(t, "replay_kind") = {1}; }, K::Integrity,
         "absent eager topology replay has a nonzero replay kind"},
    };
    for (const TableEdit& e : absent) {
        SCOPED_TRACE(e.name);
        // The unedited fixture reads back as no replay in the test above, so a refusal here is due
        // to the edit alone.
        std::vector<RetainedEagerTable> t = absent_lc_tables();
        e.apply(t);
        expect_failure(eager_v3::read_retained_lc_topology_replay(p, t, eager_v3::TopologyReplayKind::Lc), e.kind,
                       e.message);
    }
}

// ---------------------------------------------------------------------------
// Colour topology replay and colour contraction

std::vector<RetainedEagerTable> colour_tables() {
    // Two physical groups and one mapping that routes 0 to 1 with factor 0 and 1 to 0 with factor
    // 1. The groups use colour words {0, 1, 2} and {0}, share the helicities {1, -1}, and have
    // weights 1.0 and 0.5 from factors 1 and 2. The contraction is in expanded form: its one entry
    // names groups by id, leaves the local indices unset, and the component table is empty.
    return {
        table("color_replay_metadata", 1,
              {column<std::uint8_t>("present", {1}), column<std::uint32_t>("contract_version", {1}),
               column<std::uint64_t>("physical_group_count", {2}), column<std::uint64_t>("mapping_count", {1})}),
        table("color_replay_physical_groups", 2,
              {column<std::uint32_t>("group_id", {0, 1}), column<std::uint32_t>("color_sector_id", {0, 1}),
               column<std::uint32_t>("color_word_sequence_id", {0, 1}),
               column<std::uint32_t>("helicity_values_sequence_id", {0, 0}),
               column<std::uint32_t>("helicity_weight_factor_id", {1, 2})}),
        table("color_replay_mappings", 1,
              {column<std::uint64_t>("permutation_start", {0}), column<std::uint64_t>("permutation_count", {1}),
               column<std::uint64_t>("route_start", {0}), column<std::uint64_t>("route_count", {2})}),
        table("color_replay_permutations", 1,
              {column<std::uint32_t>("representative_label", {1}), column<std::uint32_t>("sector_label", {2})}),
        table("color_replay_routes", 2,
              {column<std::uint32_t>("source_group_id", {0, 1}), column<std::uint32_t>("target_group_id", {1, 0}),
               column<std::uint32_t>("factor_id", {0, 1})}),
        table("color_replay_contraction_metadata", 1,
              {column<std::uint8_t>("present", {1}), column<std::uint64_t>("group_count", {2}),
               column<std::uint8_t>("includes_color_factor", {1}), column<std::uint8_t>("repeated", {0}),
               column<std::uint64_t>("component_count", {0})}),
        table("color_replay_contraction_component_groups", 0, {column<std::uint32_t>("group_id", {})}),
        table("color_replay_contraction_entries", 1,
              {column<std::uint32_t>("left_group_id", {0}), column<std::uint32_t>("right_group_id", {1}),
               column<std::uint32_t>("left_group_index", {kNone}), column<std::uint32_t>("right_group_index", {kNone}),
               column<std::uint32_t>("weight_factor_id", {2}), column<std::uint32_t>("symmetry_factor_id", {1})}),
    };
}

// The same contraction as a repeated block of two components.
void make_repeated(std::vector<RetainedEagerTable>& t) {
    // Switching form takes all of these edits at once. The flag, the component count and the
    // component rows must agree, and the entry has to move from group ids 0 and 1 to local indices
    // 0 and 1, because the reader refuses an entry that fills the columns of the other form.
    // Weight and symmetry factors stay as they are.
    values_of<std::uint8_t>(t, "color_replay_contraction_metadata", "repeated") = {1};
    values_of<std::uint64_t>(t, "color_replay_contraction_metadata", "component_count") = {2};
    values_of<std::uint32_t>(t, "color_replay_contraction_component_groups", "group_id") = {0, 1};
    set_rows(t, "color_replay_contraction_component_groups", 2);
    values_of<std::uint32_t>(t, "color_replay_contraction_entries", "left_group_id") = {kNone};
    values_of<std::uint32_t>(t, "color_replay_contraction_entries", "right_group_id") = {kNone};
    values_of<std::uint32_t>(t, "color_replay_contraction_entries", "left_group_index") = {0};
    values_of<std::uint32_t>(t, "color_replay_contraction_entries", "right_group_index") = {1};
}

std::vector<RetainedEagerTable> absent_colour_tables() {
    std::vector<RetainedEagerTable> t = colour_tables();
    for (RetainedEagerTable& tb : t) {
        // The two metadata tables keep one row even when the replay is absent; the rest lose
        // theirs.
        const bool scalar = tb.name == "color_replay_metadata" || tb.name == "color_replay_contraction_metadata";
        if (!scalar) tb.row_count = 0;
        for (RetainedEagerColumn& c : tb.columns)
            std::visit(
                [&](auto& v) {
                    if constexpr (requires { v.clear(); }) {
                        // Zeroing sets `present` to 0 and also clears the version, counts and
                        // flags, since the reader treats a nonzero leftover such as `repeated` as
                        // payload.
                        if (scalar) std::ranges::fill(v, 0);
                        else v.clear();
                    }
                },
                c.values);
    }
    return t;
}

TEST(EagerColorReplay, ASoundReplayRebuildsTheAmplitudeReplayAndItsContraction) {
    const EagerPlanV3 p = catalogues();
    // The last argument asks for exact weights. With false, the entries' exact weight stays empty
    // even though factor 2 has a rational source.
    const auto records = eager_v3::read_retained_color_replay_metadata(p, colour_tables(), false);
    ASSERT_TRUE(records) << records.error().message;
    ASSERT_TRUE(records->has_value());
    const auto& [replay, contraction] = **records;
    EXPECT_EQ(replay.contract_version, 1u);
    EXPECT_EQ(replay.physical_group_count, 2u);
    ASSERT_EQ(replay.physical_groups.size(), 2u);
    EXPECT_EQ(replay.physical_groups[0],
              (generic_plan::GenericColorTopologyReplayPhysicalGroupManifest{0, {1, -1}, 0, {0, 1, 2}, 1.0}));
    // Colour words are stored as u32 sequences and widened to 64 bits in the record.
    EXPECT_EQ(replay.physical_groups[1].color_word, std::vector<std::uint64_t>{0});
    EXPECT_EQ(replay.physical_groups[1].helicity_weight, 0.5);
    ASSERT_EQ(replay.mappings.size(), 1u);
    EXPECT_EQ(replay.mappings[0].label_permutation,
              (std::vector<generic_plan::LcTopologyReplayLabelPermutationManifest>{{1, 2}}));
    // Route factors may be complex, unlike helicity weights and symmetry factors, so factor 0 is
    // kept whole as {0.5, 0.25}.
    EXPECT_EQ(replay.mappings[0].group_routes, (std::vector<generic_plan::GenericColorTopologyReplayGroupRouteManifest>{
                                                   {0, 1, {0.5, 0.25}}, {1, 0, {1.0, -0.0}}}));
    EXPECT_TRUE(contraction.supported);
    EXPECT_FALSE(contraction.reason);
    EXPECT_EQ(contraction.group_count, 2u);
    EXPECT_TRUE(contraction.includes_color_factor);
    EXPECT_FALSE(contraction.repeated_block);
    // The entry pairs groups 0 and 1 with weight factor 2, {0.5, 0.0}. Its last value, 1.0, is
    // symmetry factor 1 reduced to its real part.
    EXPECT_EQ(contraction.entries,
              (std::vector<generic_plan::GenericColorContractionEntryManifest>{{0, 1, {0.5, 0.0}, std::nullopt, 1.0}}));

    // With exact weights each entry carries the weight factor's rational.
    const auto exact = eager_v3::read_retained_color_replay_metadata(p, colour_tables(), true);
    ASSERT_TRUE(exact && exact->has_value());
    EXPECT_EQ((*exact)->second.entries[0].exact_weight, (std::array<std::string, 4>{"1", "2", "0", "1"}));

    std::vector<RetainedEagerTable> t = colour_tables();
    make_repeated(t);
    const auto repeated = eager_v3::read_retained_color_replay_metadata(p, t, false);
    ASSERT_TRUE(repeated) << repeated.error().message;
    // In repeated form the entry lives in the block and the outer entry list stays empty, so a
    // consumer has to look at the block first.
    const auto& block = (*repeated)->second.repeated_block;
    ASSERT_TRUE(block);
    EXPECT_TRUE((*repeated)->second.entries.empty());
    EXPECT_EQ(block->component_count, 2u);
    EXPECT_EQ(block->component_group_ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(block->entries, (std::vector<generic_plan::GenericRepeatedColorContractionEntryManifest>{
                                  {0, 1, {0.5, 0.0}, std::nullopt, 1.0}}));

    EXPECT_FALSE(eager_v3::read_retained_color_replay_metadata(p, absent_colour_tables(), false).value());
}

TEST(EagerColorReplay, EachEditIsRefusedWithItsOwnMessage) {
    using T = std::vector<RetainedEagerTable>&;
    // Several independent metadata checks share this message, so the case name in the trace is
    // what tells a failing one from the others.
    constexpr const char* kInconsistent = "eager color replay amplitude metadata is inconsistent";
    const auto meta_u64 = [](T t, const char* c) -> std::vector<std::uint64_t>& {
        return values_of<std::uint64_t>(t, "color_replay_metadata", c);
    };
    const auto contraction_u8 = [](T t, const char* c) -> std::vector<std::uint8_t>& {
        return values_of<std::uint8_t>(t, "color_replay_contraction_metadata", c);
    };
    // Versions, counts and flags come first, then ranges, then the values the rows refer to. As in
    // the LC list, an edit that adds rows adjusts the counts belonging to them, so that its own
    // check is the one reached.
    const TableEdit edits[] = {
        {"contract version 2",
         [](T t) { values_of<std::uint32_t>(t, "color_replay_metadata", "contract_version") = {2}; }, K::Integrity,
         kInconsistent},
        {"no mappings", [&](T t) { meta_u64(t, "mapping_count") = {0}; }, K::Integrity, kInconsistent},
        {"a group row short", [&](T t) { meta_u64(t, "physical_group_count") = {3}; }, K::Integrity, kInconsistent},
        {"without colour factor", [&](T t) { contraction_u8(t, "includes_color_factor") = {0}; }, K::Integrity,
         kInconsistent},
        {"repeated 2", [&](T t) { contraction_u8(t, "repeated") = {2}; }, K::Integrity, kInconsistent},
        {"one component",
         [](T t) {
             // The repeated layout is otherwise complete, which leaves the component count of 1 as
             // the only fault.
             make_repeated(t);
             values_of<std::uint64_t>(t, "color_replay_contraction_metadata", "component_count") = {1};
         },
         K::Integrity, kInconsistent},
        {"expanded with a component row",
         [](T t) {
             // The component table belongs to the repeated form alone; in expanded form even one
             // well-formed row is refused.
             values_of<std::uint32_t>(t, "color_replay_contraction_component_groups", "group_id") = {0};
             set_rows(t, "color_replay_contraction_component_groups", 1);
         },
         K::Integrity, kInconsistent},
        {"route start lagging", [](T t) { values_of<std::uint64_t>(t, "color_replay_mappings", "route_start") = {1}; },
         K::Integrity, "eager color replay mappings are not canonical and contiguous"},
        {"routes past the table",
         [](T t) { values_of<std::uint64_t>(t, "color_replay_mappings", "route_count") = {3}; }, K::Integrity,
         "eager color replay mapping range is out of bounds"},
        {"routes overflowing",
         [&](T t) {  // a second mapping from route 1
             // The mapping count and the table's rows must rise together, or the metadata check
             // would answer first. The second mapping has an empty permutation range at 1 and a
             // route range starting at 1, both contiguous, so only 1 + UINT64_MAX is left to fail.
             meta_u64(t, "mapping_count") = {2};
             set_rows(t, "color_replay_mappings", 2);
             values_of<std::uint64_t>(t, "color_replay_mappings", "permutation_start") = {0, 1};
             values_of<std::uint64_t>(t, "color_replay_mappings", "permutation_count") = {1, 0};
             values_of<std::uint64_t>(t, "color_replay_mappings", "route_start") = {0, 1};
             values_of<std::uint64_t>(t, "color_replay_mappings", "route_count") = {1, UINT64_MAX};
         },
         K::Artifact, "color replay route range overflows"},
        {"a route left over", [](T t) { values_of<std::uint64_t>(t, "color_replay_mappings", "route_count") = {1}; },
         K::Integrity, "eager color replay retained tables contain unreachable rows"},
        {"a complex helicity weight",
         [](T t) { values_of<std::uint32_t>(t, "color_replay_physical_groups", "helicity_weight_factor_id")[0] = 0; },
         K::Integrity, "eager color replay helicity weight is not real"},
        {"an absent colour word",
         [](T t) { values_of<std::uint32_t>(t, "color_replay_physical_groups", "color_word_sequence_id")[1] = 2; },
         K::Integrity, "eager metadata references absent color replay word"},
        {"an absent route factor", [](T t) { values_of<std::uint32_t>(t, "color_replay_routes", "factor_id")[0] = 3; },
         K::Integrity, "eager color replay route factor is absent"},
        {"expanded with a local index",
         [](T t) { values_of<std::uint32_t>(t, "color_replay_contraction_entries", "left_group_index") = {0}; },
         K::Integrity, "expanded eager color replay contraction contains local indices"},
        {"repeated with a group id",
         [](T t) {
             // The local indices remain set by the helper, so the entry now has both forms of
             // reference on its right side.
             make_repeated(t);
             values_of<std::uint32_t>(t, "color_replay_contraction_entries", "right_group_id") = {1};
         },
         K::Integrity, "repeated eager color replay contraction contains physical group IDs"},
        {"no entries",
         [](T t) {
             // The entry columns are all u32, so one alternative can be named for the whole loop.
             // Clearing them together with the row count gives a well-formed empty table, and the
             // refusal is for having nothing to contract.
             for (auto& c :
                  std::ranges::find(t, "color_replay_contraction_entries", &RetainedEagerTable::name)->columns)
                 std::get<std::vector<std::uint32_t>>(c.values).clear();
             set_rows(t, "color_replay_contraction_entries", 0);
         },
         K::Integrity, "eager color replay physical contraction is empty"},
        {"a complex symmetry factor",
         [](T t) { values_of<std::uint32_t>(t, "color_replay_contraction_entries", "symmetry_factor_id") = {0}; },
         K::Integrity, "eager color replay contraction symmetry is not real"},
    };
    // Not const, because a factor is spoiled after the loop; the cases inside the loop need it
    // sound.
    EagerPlanV3 p = catalogues();
    for (const TableEdit& e : edits) {
        SCOPED_TRACE(e.name);
        std::vector<RetainedEagerTable> t = colour_tables();
        e.apply(t);
        expect_failure(eager_v3::read_retained_color_replay_metadata(p, t, false), e.kind, e.message);
    }
    // Of the sound colour tables only a route uses factor 0; weights and symmetry use factors 1
    // and 2. The infinity therefore shows up as a route factor error.
    p.exact_factors[0].imaginary = kInf;
    expect_failure(eager_v3::read_retained_color_replay_metadata(p, colour_tables(), false), K::Integrity,
                   "eager color replay route factor is not finite");

    std::vector<RetainedEagerTable> absent = absent_colour_tables();
    // `present` is still 0, so the nonzero flag is a leftover in an otherwise absent replay. The
    // call takes fresh catalogues, as `p` now holds an infinite factor.
    values_of<std::uint8_t>(absent, "color_replay_contraction_metadata", "repeated") = {1};
    expect_failure(eager_v3::read_retained_color_replay_metadata(catalogues(), absent, false), K::Integrity,
                   "absent eager color replay contains retained payload rows");
}

// The reducer the eager load keeps: the rebuilt replay checked against the
// load's coherent groups by the compiled lane's route builder.
// The reader's sound tables with the label swap completed: the reader takes
// the pair list as stored, the route builder needs a whole permutation.
std::vector<RetainedEagerTable> swap_tables() {
    std::vector<RetainedEagerTable> t = colour_tables();
    // The stored pair 1 to 2 alone leaves label 2 without an image; adding 2 to 1 closes the swap.
    values_of<std::uint32_t>(t, "color_replay_permutations", "representative_label") = {1, 2};
    values_of<std::uint32_t>(t, "color_replay_permutations", "sector_label") = {2, 1};
    set_rows(t, "color_replay_permutations", 2);
    // The mapping has to claim both rows, otherwise the second would be left unreachable and the
    // reader would refuse the tables.
    values_of<std::uint64_t>(t, "color_replay_mappings", "permutation_count") = {2};
    return t;
}

TEST(EagerColorReplay, TheReducerCarriesCheckedRoutesAndUnitAmplitudeLists) {
    const EagerPlanV3 p = catalogues();
    // Each group lists its amplitude indices first and its id third: group 0 owns amplitudes 0 and
    // 2, group 1 owns amplitude 1. The ids match the group ids the stored routes name, and
    // together the members cover the three amplitudes passed as the last argument.
    const std::vector<eager_plan::EagerCoherentGroup> groups = {{{0, 2}, {}, 0, 1.0, 1.0}, {{1}, {}, 1, 1.0, 1.0}};
    const auto reducer = eager_plan::build_color_replay_reducer(p, swap_tables(), groups, 3);
    ASSERT_TRUE(reducer) << reducer.error().message;
    ASSERT_TRUE(reducer->has_value());
    const auto& r = **reducer;
    ASSERT_EQ(r.evaluator.amplitude_gather->mappings.size(), 1u);
    // The label pairs count from 1 and the moves from 0, so (1, 2) and (2, 1) become (0, 1) and
    // (1, 0).
    EXPECT_EQ(r.evaluator.amplitude_gather->mappings[0].moves,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}}));
    // A route reads factor, source, target. The one into target 0 comes first here, although the
    // table stores the one into target 1 first.
    EXPECT_EQ(r.evaluator.amplitude_gather->mappings[0].routes,
              (std::vector<amplitude::ColorTopologyReplayRoute>{{{1.0, -0.0}, 1, 0}, {{0.5, 0.25}, 0, 1}}));
    // The group's weight of 0.5 stays with the gather. The per-amplitude weight lists checked
    // below are plain ones, so they do not apply it a second time.
    EXPECT_EQ(r.evaluator.amplitude_gather->physical_groups[1].helicity_weight, 0.5);
    ASSERT_EQ(r.coherent_groups.size(), 2u);
    EXPECT_EQ(r.coherent_groups[0].amplitude_members, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(r.amplitude_count, 3u);
    ASSERT_TRUE(r.evaluator.amplitude_gather);
    EXPECT_EQ(r.evaluator.component_count, 3u);
    EXPECT_EQ(r.evaluator.coherent_groups[1].id, 1);
    EXPECT_EQ(r.evaluator.helicity_weights, std::vector<double>(3, 1.0));
    EXPECT_EQ(r.evaluator.all_sector_weights, std::vector<double>(3, 1.0));
    // One zero-initialised output per amplitude, sized when the reducer is built.
    EXPECT_EQ(r.evaluator.amplitude_outputs, std::vector<std::complex<double>>(3));
    EXPECT_TRUE(r.evaluator.coherent);
    EXPECT_FALSE(r.evaluator.contraction);

    // The shared replay operations run on it: one point of component-major eager amplitudes.
    auto e = r.evaluator;
    ASSERT_TRUE(amplitude::require_replay_amplitude_gather(e, 1));
    const std::vector<std::complex<double>> values = {{1.0, 2.0}, {3.0, -1.0}, {0.5, 0.5}};
    ASSERT_TRUE(amplitude::replay_eager_amplitude_outputs(e, values, 1, 0));
    // Target 0 is fed from group 1, whose only member is amplitude 1: (3 - i) * 1 = 3 - i.
    EXPECT_EQ(e.amplitude_gather->gathered[0], values[1] * std::complex<double>(1.0, -0.0));
    // Target 1 is fed from group 0, so amplitudes 0 and 2 are summed before the factor applies:
    // (1.5 + 2.5i) * (0.5 + 0.25i) = 0.125 + 1.625i. The helicity weight 0.5 of physical group 1
    // is not part of the gathered value.
    EXPECT_EQ(e.amplitude_gather->gathered[1], (values[0] + values[2]) * std::complex<double>(0.5, 0.25));

    // An amplitude count of zero still gives a reducer, with empty per-amplitude lists.
    const auto empty = eager_plan::build_color_replay_reducer(p, swap_tables(), groups, 0);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_TRUE((*empty)->evaluator.helicity_weights.empty());
    EXPECT_TRUE((*empty)->evaluator.amplitude_outputs.empty());

    // An absent replay is a success without a reducer, so a caller must test for the value as well
    // as for an error.
    const auto none = eager_plan::build_color_replay_reducer(p, absent_colour_tables(), groups, 3);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Reader and route-builder errors pass through unchanged.
    expect_failure(eager_plan::build_color_replay_reducer(p, colour_tables(), groups, 3), K::Artifact,
                   "color topology replay label permutation is not a permutation");
    std::vector<RetainedEagerTable> t = swap_tables();
    // The label swap is complete here, so the refusal comes from the reader, with its Integrity
    // kind and its wording intact, and not from the route builder.
    values_of<std::uint32_t>(t, "color_replay_metadata", "contract_version") = {2};
    expect_failure(eager_plan::build_color_replay_reducer(p, t, groups, 3), K::Integrity,
                   "eager color replay amplitude metadata is inconsistent");
    // The routes name groups 0 and 1, while these ids are 5 and 6. The tables are sound on their
    // own, so only the comparison with the load's groups can find this.
    const std::vector<eager_plan::EagerCoherentGroup> others = {{{0}, {}, 5, 1.0, 1.0}, {{1}, {}, 6, 1.0, 1.0}};
    expect_failure(eager_plan::build_color_replay_reducer(p, swap_tables(), others, 3), K::Artifact,
                   "color topology replay route names an unknown materialized group");
    // The evaluator's group ids are signed, and UINT64_MAX would turn into -1 if it were simply
    // converted, so the range is checked and the id refused.
    const std::vector<eager_plan::EagerCoherentGroup> wide = {{{0}, {}, 0, 1.0, 1.0}, {{1}, {}, UINT64_MAX, 1.0, 1.0}};
    expect_failure(eager_plan::build_color_replay_reducer(p, swap_tables(), wide, 3), K::Integrity,
                   "eager coherent group id exceeds the signed 64-bit range");
}

}  // namespace
}  // namespace corvesta
