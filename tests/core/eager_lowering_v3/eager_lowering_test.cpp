// The eager lowering input reader over hand-made column slices, and the
// lowering's own bound checks on tables that skipped the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/eager_lowering_v3/eager_lowering.hpp"
#include "core/foundations/digest.hpp"
#include "core/json/json.hpp"

namespace corvesta {
namespace {

// Drives hand-made one-row columns through the three steps read_eager_lowering_input,
// lower_eager_plan_v3 and census_eager_selector_work, and checks counts, order and exact error
// texts. MinimalInput owns the columns and view() lends them out, so the owner must live until the
// reader has run. Reader tests change the borrowed view, lowering tests change the tables after
// the reader has accepted them, and census tests change copies of a finished plan. A change made
// after one step therefore reaches the checks of the next. Errors are told apart by kind and full
// message, so rewording a message in the engine breaks these tests.
constexpr std::uint32_t M = kEagerAbsentId;

// One source current closed with itself by a direct root: the smallest input
// every check accepts.  The columns live here; `view()` borrows them.
struct MinimalInput {
    std::vector<std::string_view> strings{"1"}, irs{"(ir)"}, limitations{"binary64"};
    // One-row columns shared by many tables: `zero` serves both as a row's own id and as a
    // reference to row 0, which exists in the one-row tables. `missing` marks an optional
    // reference as absent.
    std::vector<std::uint32_t> zero{0}, four{4}, missing{M};
    std::vector<std::uint8_t> one_u8{1}, zero_u8{0};
    std::vector<U8Pair> order{{0, 1}};
    std::vector<std::uint64_t> u64_zero{0}, u64_one{1};
    std::vector<double> f64_one{1.0}, f64_zero{0.0};
    std::vector<std::int32_t> i32_one{1}, i32_minus{-1};
    // Row counts to declare for tables that have rows; view() works out a count for names not
    // listed here.
    std::map<std::string_view, std::uint64_t> rows;

    // The returned view points into this object's vectors, so call it on a named MinimalInput that
    // outlives the read. Changing a view's member afterwards swaps the borrowed slice and leaves
    // the vectors as they were.
    EagerLoweringInputView view() {
        EagerLoweringInputView v;
        v.abi = "pyvorantel-eager-lowering-input-v1";
        v.process_key = "tiny";
        v.model_name = "toy";
        v.string_catalog = strings;
        v.canonical_ir_catalog = irs;
        v.semantic_limitations = limitations;
        v.currents = {zero, four, one_u8, zero, zero, missing};
        v.sources = {zero, zero, zero, zero, zero, zero, zero, zero};
        v.roots = {zero, zero, zero, zero, zero, missing, zero, zero, zero, missing, order, zero, zero_u8};
        v.momentum_masks = {zero, zero};
        // One range starting at 0 with count 1 covers exactly the single word below. Ranges have
        // to follow one another from 0 and add up to the number of value rows.
        v.bitset_ranges = {u64_zero, u64_one, u64_one};
        v.bitset_words = u64_one;
        // The u32 catalog holds one empty sequence: start 0, count 0. Sequence id 0 is thus valid
        // although no u32 values are set, and the ranges cover 0 rows as expected.
        v.u32_sequence_ranges = {u64_zero, u64_zero};
        v.i32_sequence_ranges = {u64_zero, u64_one};
        v.i32_sequence_values = i32_one;
        v.exact_factors = {f64_one, f64_zero, zero, zero_u8, zero, missing};
        v.contraction_coefficients = {zero, zero, zero};
        v.coherent_groups = {zero, zero, zero};
        v.helicity_selectors = {zero, zero, zero, one_u8, zero_u8};
        v.color_selectors = {zero, zero, zero, one_u8};
        v.reduction_members = {zero, zero, zero};
        for (std::string_view name : eager_input_table_names()) {
            const bool single = name.ends_with("_metadata") || name == "metadata";
            // A count in `rows` wins, then metadata tables get 1 and the rest 0. The contains()
            // test comes first because operator[] would insert a missing name.
            const std::uint64_t count = rows.contains(name) ? rows[name] : single ? 1 : 0;
            // Pushed in the order of eager_input_table_names(), one entry per name even when the
            // table is empty, since the reader refuses an inventory of any other length.
            v.retained_tables.push_back({name, count, {}});
        }
        return v;
    }

    // These counts must agree with the column lengths set in view(), as the reader compares the
    // two. A new one-row table needs an entry here as well; u32_sequence_values has none because
    // its column stays empty.
    MinimalInput() {
        for (std::string_view table :
             {"currents", "sources", "roots", "momentum_masks", "bitset_ranges", "bitset_words", "u32_sequence_ranges",
              "i32_sequence_ranges", "i32_sequence_values", "exact_factors", "contraction_coefficients",
              "coherent_groups", "helicity_selectors", "color_selectors", "reduction_members"})
            rows[table] = 1;
    }
};

// Hashes the length as eight little-endian bytes before the text, so that "ab" then "c" differs
// from "a" then "bc". A length of 300 gives the bytes 44, 1 and six zeros.
void put_text(Sha256& h, std::string_view text) {
    std::uint8_t n[8];
    for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
    h.update(std::span<const std::uint8_t>(n, 8));
    h.update(text);
}
// Hashes the low `bytes` bytes of v, lowest first, and drops the higher ones. With bytes = 4, 258
// becomes 2, 1, 0, 0. The buffer limits `bytes` to 8.
void put_u64(Sha256& h, std::uint64_t v, int bytes) {
    std::uint8_t b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, static_cast<std::size_t>(bytes)));
}

// The embedded schema document: its tables are the ABI's table list and its
// columns hash to the fingerprint the engine compares inputs against.
TEST(EagerLoweringInput, EmbeddedSchemaRecomputesItsFingerprint) {
    auto document = json::parse_value(eager_input_schema_document());
    ASSERT_TRUE(document) << document.error().message;
    const json::Object& root = *document->as_object();
    // Compares the stated fingerprint here and the recomputed one at the end, so neither the
    // document's columns nor the engine's constant can change alone.
    EXPECT_EQ(*root.find("schema_sha256")->as_string(), eager_input_schema_sha256());
    const json::Array& tables = *root.find("tables")->as_array();
    ASSERT_EQ(tables.size(), kEagerInputTableCount);
    Sha256 h;
    // The order and widths are part of the fingerprint: table count in 8 bytes, then for each
    // table its name, its column count in 4 bytes and its columns.
    put_u64(h, tables.size(), 8);
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const json::Object& table = *tables[t].as_object();
        EXPECT_EQ(*table.find("name")->as_string(), eager_input_table_names()[t]);
        put_text(h, *table.find("name")->as_string());
        const json::Array& columns = *table.find("columns")->as_array();
        put_u64(h, columns.size(), 4);
        for (const json::Value& column : columns) {
            const json::Array& c = *column.as_array();
            const json::Array& trailing = *c[2].as_array();
            put_text(h, *c[0].as_string());
            put_text(h, *c[1].as_string());
            // The rank takes one byte and is one more than the number of trailing sizes; the extra
            // dimension contributes no size of its own. Trailing sizes [2] hash as rank 2, then 2
            // in eight bytes.
            put_u64(h, 1 + trailing.size(), 1);
            for (const json::Value& d : trailing) put_u64(h, *d.as_u64(), 8);
        }
    }
    EXPECT_EQ(to_hex(h.finish()), eager_input_schema_sha256());
}

TEST(EagerLoweringInput, MinimalInputLowersIntoOneClosure) {
    MinimalInput input;
    auto tables = read_eager_lowering_input(input.view());
    ASSERT_TRUE(tables) << tables.error().message;
    // Lowering consumes the tables, so they must not be read after this move.
    auto plan = lower_eager_plan_v3(std::move(*tables));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->closures.size(), 1u);
    EXPECT_EQ(plan->closures[0].coefficient_count, 1u);
    EXPECT_EQ(plan->values.size(), 1u);
    EXPECT_EQ(plan->selector_domains.size(), 2u);  // the empty domain, then {0}
    EXPECT_EQ(plan->retained_tables.size(), kEagerInputTableCount);
    auto census = census_eager_selector_work(*plan);
    ASSERT_TRUE(census) << census.error().message;
    EXPECT_EQ(census->all_flow_current_count, 1u);
    // The lone source current is counted, but with no interactions there is nothing to evaluate.
    EXPECT_EQ(census->all_flow_evaluation_count, 0u);
}

// Faults in the hand-over: each is refused with its message before any
// index is followed.
TEST(EagerLoweringInput, RefusesFaultsWithTheirMessages) {
    // The cases borrow these columns through reference captures and slices, so they are declared
    // before the table and live to the end of the test.
    const std::vector<std::uint64_t> two{2};
    const std::vector<std::uint64_t> start_one{1};
    const std::vector<std::uint32_t> three{3};
    const std::vector<std::uint32_t> none;
    const std::vector<std::uint8_t> flag_two{2};
    // Range 0 starts at 0 and covers UINT64_MAX rows, so range 1 starts exactly where it is
    // expected to. Only adding its one row overflows, which gets past the start check and reaches
    // the u64 check.
    const std::vector<std::uint64_t> starts{0, UINT64_MAX}, counts{UINT64_MAX, 1}, ones{1, 1}, huge{UINT64_MAX};
    const struct Case {
        const char* name;
        std::function<void(EagerLoweringInputView&)> mutate;
        std::string message;
    } cases[] = {
        {"bitset range start", [&](auto& v) { v.bitset_ranges.start = start_one; },
         "bitset catalog range 0 starts at 1, expected 0"},
        {"i32 ranges past values", [&](auto& v) { v.i32_sequence_ranges.count = two; },
         "i32 sequence catalog ranges cover 2 rows, expected 1"},
        {"helicity sequence id", [&](auto& v) { v.helicity_selectors.values_sequence_id = three; },
         "i32 sequence ID 3 references an absent row (count 1)"},
        {"root group", [&](auto& v) { v.roots.coherent_group_id = three; },
         "root coherent group ID 3 references an absent row (count 1)"},
        {"source current", [&](auto& v) { v.sources.current_id = three; },
         "source current ID 3 references an absent row (count 1)"},
        {"short column", [&](auto& v) { v.sources.current_id = none; }, "sources.current_id has 0 rows, expected 1"},
        {"flag", [&](auto& v) { v.currents.is_source = flag_two; }, "currents.is_source[0] must be zero or one"},
        {"retained inventory", [&](auto& v) { v.retained_tables.pop_back(); },
         "eager lowering retained table inventory has 63 entries, expected 64"},
        {"retained row count", [&](auto& v) { v.retained_tables[0].row_count = 5; },
         "retained table bitset_ranges has 5 rows, expected 1"},
        {"bitset ranges summing past u64",
         [&](auto& v) {
             v.bitset_ranges = {starts, counts, ones};
             // Entry 0 is bitset_ranges; its declared count must follow the two-row columns, or
             // the case would also carry a row count mismatch.
             v.retained_tables[0].row_count = 2;
         },
         "bitset catalog range 1 exceeds u64"},
        {"sequence range past its values", [&](auto& v) { v.u32_sequence_ranges.count = huge; },
         "u32 sequence catalog ranges cover 18446744073709551615 rows, expected 0"},
        {"unsupported tables", [&](auto& v) { v.unsupported_tables = {"a", "b"}; },
         "eager lowering input contains unsupported tables: a, b"},
    };
    for (const Case& c : cases) {
        // A fresh input and view per case keep one mutation from reaching the next.
        MinimalInput input;
        EagerLoweringInputView view = input.view();
        c.mutate(view);
        auto result = read_eager_lowering_input(view);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, CorvestaErrorKind::InvalidArgument) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

// Tables that bypassed the reader: an id out of range is an Internal error,
// never an access out of bounds.
TEST(EagerLowering, OutOfRangeIdsAreInternalErrors) {
    const struct Case {
        const char* name;
        std::function<void(EagerLoweringTables&)> mutate;
        std::string message;
    } cases[] = {
        {"momentum bitset", [](auto& t) { t.momentum_masks[0].bitset_id = 9; },
         "eager lowering momentum bitset ID 9 is out of range (count 1)"},
        {"current bitset", [](auto& t) { t.currents[0].momentum_mask_bitset_id = 7; },
         "eager lowering current momentum bitset ID 7 is out of range (count 1)"},
        {"root current", [](auto& t) { t.roots[0].left_current_id = 3; },
         "eager lowering root left current ID 3 is out of range (count 1)"},
        {"source current", [](auto& t) { t.sources[0].current_id = 5; },
         "eager lowering source current ID 5 is out of range (count 1)"},
        {"group representative", [](auto& t) { t.interaction_groups.push_back({0, 1, 6}); },
         "eager lowering interaction group representative ID 6 is out of range (count 0)"},
        {"root coherent group", [](auto& t) { t.roots[0].coherent_group_id = 4; },
         "eager lowering root coherent group ID 4 is out of range (count 1)"},
        {"coupling sequence", [](auto& t) { t.couplings.push_back({0, 8}); },
         "u32 sequence ID 8 references an absent row (count 1)"},
    };
    for (const Case& c : cases) {
        MinimalInput input;
        auto tables = read_eager_lowering_input(input.view());
        ASSERT_TRUE(tables) << tables.error().message;
        // Applied only after the reader has accepted the input, as it would refuse such ids
        // itself.
        c.mutate(*tables);
        auto plan = lower_eager_plan_v3(std::move(*tables));
        ASSERT_FALSE(plan) << c.name;
        // Sequence lookups report a bad id as InvalidArgument, in the wording the reader uses, so
        // the coupling case expects that kind and the other cases Internal.
        const bool reference = c.message.starts_with("u32 sequence");
        EXPECT_EQ(plan.error().kind, reference ? CorvestaErrorKind::InvalidArgument : CorvestaErrorKind::Internal)
            << c.name;
        EXPECT_EQ(plan.error().message, c.message) << c.name;
    }
}

// The minimal tables plus one interaction per entry of `sizes` (its stage
// subset size), each in its own group, reading the source current and
// writing a current of its own; they bypass the reader.
EagerLoweringTables with_stages(const std::vector<std::uint32_t>& sizes) {
    // `sizes` may be empty, which leaves the minimal tables unchanged.
    MinimalInput input;
    EagerLoweringTables t = *read_eager_lowering_input(input.view());
    for (std::uint32_t k = 0; k < sizes.size(); ++k) {
        // The source holds id 0, so interaction k writes current k + 1. The id is taken before the
        // push so that it equals the row's index.
        const auto current = static_cast<std::uint32_t>(t.currents.size());
        t.currents.push_back({.id = current, .dimension = 4, .momentum_mask_bitset_id = 0, .propagator_ir_id = 0});
        EagerInteractionRow row;
        row.id = k;
        row.stage_subset_size = sizes[k];
        row.result_current_id = current;
        row.evaluation_group_id = k;
        row.kernel_id = 0;
        t.interactions.push_back(row);
        // Group k has one member, found at position k of the member list, and interaction k
        // represents it. The two pushes must stay in step.
        t.interaction_groups.push_back({k, 1, k});
        t.interaction_group_members.push_back(k);
    }
    return t;
}

// Stages are the distinct subset sizes in ascending order, each holding its
// groups in group order and finalizing the currents it produces in
// ascending order; checked against a plain sort of the sizes, for few
// sizes in runs and for more sizes than the short list keeps, unordered.
TEST(EagerLowering, StagesAreTheSortedDistinctSizes) {
    std::vector<std::uint32_t> many;
    // As 37 and 101 share no factor, k from 0 to 100 gives every size from 1 to 101 once,
    // beginning 1, 38, 75, 11; the last 49 entries repeat earlier ones.
    for (std::uint32_t k = 0; k < 150; ++k) many.push_back(1 + (k * 37) % 101);  // 101 sizes, unordered, repeated
    // For the first list, stage 1 holds groups 2 and 3, stage 2 holds group 4 and stage 3 holds
    // groups 0, 1 and 5, with invocation starts 0, 2 and 3.
    const std::vector<std::vector<std::uint32_t>> cases = {{3, 3, 1, 1, 2, 3}, {7}, many};
    for (const std::vector<std::uint32_t>& sizes : cases) {
        SCOPED_TRACE(sizes.size());
        auto plan = lower_eager_plan_v3(with_stages(sizes));
        ASSERT_TRUE(plan) << plan.error().message;
        std::vector<std::uint32_t> distinct = sizes;
        std::sort(distinct.begin(), distinct.end());
        // std::unique removes only neighbouring duplicates, hence the sort first.
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        ASSERT_EQ(plan->stages.size(), distinct.size());
        std::uint64_t invocation = 0;
        for (std::size_t s = 0; s < distinct.size(); ++s) {
            const EagerPlanStageRow& stage = plan->stages[s];
            EXPECT_EQ(stage.stage_index, s + 1);
            EXPECT_EQ(stage.stage_subset_size, distinct[s]);
            EXPECT_EQ(stage.invocation_start, invocation);
            std::vector<std::uint32_t> groups, produced;
            // Scanning k upwards yields both expected lists already in ascending order.
            for (std::uint32_t k = 0; k < sizes.size(); ++k)
                if (sizes[k] == distinct[s]) groups.push_back(k), produced.push_back(k + 1);  // current 0 is the source
            // Both counts are asserted before the loop below uses them to index the plan.
            ASSERT_EQ(stage.invocation_count, groups.size());
            ASSERT_EQ(stage.finalization_count, produced.size());
            for (std::size_t g = 0; g < groups.size(); ++g) {
                EXPECT_EQ(plan->invocations[stage.invocation_start + g].group_id, groups[g]);
                EXPECT_EQ(plan->finalizations[stage.finalization_start + g].current_id, produced[g]);
            }
            // The running total requires the stages' invocation ranges to follow one another
            // without gaps or overlap.
            invocation += groups.size();
        }
    }
}

// A current written in two stages is refused by the reader; past it, the
// lowering reports it as its own fault instead of finalizing it twice.
TEST(EagerLowering, CurrentProducedInTwoStagesIsAnInternalError) {
    EagerLoweringTables t = with_stages({1, 2});
    // Interactions of sizes 1 and 2 now both write current 1, and current 2 is left without a
    // producer.
    t.interactions[1].result_current_id = t.interactions[0].result_current_id;
    auto plan = lower_eager_plan_v3(std::move(t));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(plan.error().message, "eager lowering current 1 is produced in two stages");
}

TEST(EagerSelectorWorkCensus, RefusesDomainsAndCurrentsOutsideThePlan) {
    MinimalInput input;
    auto plan = lower_eager_plan_v3(*read_eager_lowering_input(input.view()));
    ASSERT_TRUE(plan);
    // Each broken plan starts from its own copy, so a message can come only from the change made
    // to that copy.
    EagerPlanV3 unknown_domain = *plan;
    // Domain 7 does not exist: the minimal plan has two domains, ids 0 and 1.
    unknown_domain.invocations.push_back({0, 0, 0, 0, 0, 0, M, 0, 0, 0, 7});
    auto census = census_eager_selector_work(unknown_domain);
    ASSERT_FALSE(census);
    EXPECT_EQ(census.error().message, "eager selector-work census references an unknown domain");
    EagerPlanV3 stray_current = *plan;
    // The attachment names current 42 in a plan with one current. The invocation added with it
    // carries M in the place where the previous case had domain 7, so the current is what gets
    // refused.
    stray_current.attachments.push_back({0, 42, 0, 0, 0, 0, M});
    stray_current.invocations.push_back({0, 0, 0, 0, 0, 0, M, 0, 0, 1, M});
    census = census_eager_selector_work(stray_current);
    ASSERT_FALSE(census);
    EXPECT_EQ(census.error().kind, CorvestaErrorKind::Internal);
    EXPECT_EQ(census.error().message, "eager lowering selector-work current ID 42 is out of range (count 1)");
    EagerPlanV3 no_members = *plan;
    no_members.reduction_entries.clear();
    census = census_eager_selector_work(no_members);
    ASSERT_FALSE(census);
    EXPECT_EQ(census.error().message, "eager selector-work census has no physical selector memberships");
}

}  // namespace
}  // namespace corvesta
