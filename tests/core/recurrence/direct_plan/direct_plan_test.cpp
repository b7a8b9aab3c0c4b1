// Direct plans: assembly with its flag normalisation, the validation's first
// failure for mutated parts, selector domains and census, the binary round
// trip, and refusals the byte-level table (tests/python) cannot reach.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/recurrence/direct_plan/direct_codec.hpp"
#include "core/recurrence/direct_plan/direct_plan.hpp"
#include "tests/core/recurrence/direct_plan/direct_plan_fixture.hpp"

namespace corvesta {
namespace {

using test::all_flow_union_parts;
using test::factor;
using test::seal_closure_proof;
using test::topology_replay_parts;

// Checks the round trip in both directions: the decoded plan equals the one encoded, and encoding
// it again gives the same bytes. The second comparison would catch a decoder that accepts a
// payload but yields rows the encoder writes differently.
TEST(DirectPlan, FixturesAssembleAndRoundTripByteForByte) {
    // The list holds the fixture functions themselves, so each pass builds fresh parts.
    for (auto make : {topology_replay_parts, all_flow_union_parts}) {
        auto plan = DirectRecurrencePlan::from_parts(make());
        ASSERT_TRUE(plan) << plan.error().message;
        const auto bytes = encode_direct_plan_bytes(*plan);
        ASSERT_TRUE(bytes) << bytes.error().message;
        auto decoded = decode_direct_plan(*bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, *plan);
        EXPECT_EQ(decoded->runtime_layout_digest(), plan->runtime_layout_digest());
        EXPECT_EQ(*encode_direct_plan_bytes(*decoded), *bytes);
        // The streaming encoder returns the number of bytes it wrote, which must agree with the
        // size of the payload built in memory.
        DirectPlanVectorSink sink;
        EXPECT_EQ(*encode_direct_plan(*plan, sink), bytes->size());
    }
}

TEST(DirectPlan, InitialisationFlagGoesToTheFirstRowOfEachDestination) {
    DirectRecurrencePlanParts p = topology_replay_parts();
    // A second contribution group for the same destination, both unflagged:
    // only the first row (in row-group order) initialises.
    p.contributions.push_back({0, 4, 0, 1, 8, 2, 0, 0});
    // The new group goes in at index 2, directly behind the existing contribution group and ahead
    // of the finalization group. Appending it at the end would break the stage and role order that
    // validation demands. It covers one row starting at row 1, the contribution just added.
    p.row_groups.insert(p.row_groups.begin() + 2,
                        {1, DirectExecutorRole::Contribution, DestinationOperation::Add, 1, 1, 1});
    auto plan = DirectRecurrencePlan::from_parts(p);
    ASSERT_TRUE(plan) << plan.error().message;
    // The normalised flags are read from the plan, not from p. The local parts stay unflagged, and
    // the next step relies on that when it flags only the second row.
    EXPECT_EQ(plan->parts().contributions[0].flags, 1u);
    EXPECT_EQ(plan->parts().contributions[1].flags, 0u);

    // A flagged second row is kept and the first stays unflagged.
    p.contributions[1].flags = 1;
    plan = DirectRecurrencePlan::from_parts(p);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->parts().contributions[0].flags, 0u);
    EXPECT_EQ(plan->parts().contributions[1].flags, 1u);

    // Two flagged rows are refused.
    p.contributions[0].flags = 1;
    // The message names the destination by its current, 2, and not by its arena base, 8. The count
    // of 2 comes from the flags set on both rows, since normalisation fills in a missing flag but
    // does not clear a surplus one.
    EXPECT_EQ(DirectRecurrencePlan::from_parts(p).error().message,
              "recurrence direct plan: current 2 must have exactly one destination-initializing contribution, found 2");
}

TEST(DirectPlan, CompactionKeepsTheDigestAndRefusesSerialisation) {
    auto plan = *DirectRecurrencePlan::from_parts(topology_replay_parts());
    // The digest is taken first because compacting consumes the plan: it is called on an rvalue.
    const Sha256Digest digest = plan.runtime_layout_digest();
    DirectRecurrencePlan compacted = std::move(plan).compact_for_runtime();
    EXPECT_FALSE(compacted.has_closure_proof_rows());
    EXPECT_TRUE(compacted.parts().closure_proof_contributions.empty());
    // Dropping the proof rows must not change the layout digest, so a compacted plan can still be
    // matched with the full one it came from.
    EXPECT_EQ(compacted.runtime_layout_digest(), digest);
    const auto refused = encode_direct_plan_bytes(compacted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "recurrence direct plan: runtime-compacted plan cannot be serialized without closure-proof rows");
}

// compute_runtime_layout_digest works on the parts as given and does not normalise them. The
// initialisation flag that from_parts would set has to be written by hand here, or even the
// unchanged fixture would differ from the base.
TEST(DirectPlan, LayoutDigestIgnoresProofRowsAndFollowsRowOrder) {
    const auto base = *DirectRecurrencePlan::from_parts(topology_replay_parts());
    DirectRecurrencePlanParts p = topology_replay_parts();
    p.contributions[0].flags = 1;  // as normalised
    // The count of 99 would fail validation against the proof rows, but the digest function does
    // not validate and does not absorb this field, so the result still matches the base.
    p.closure_candidate_domain_count = 99;
    EXPECT_EQ(*compute_runtime_layout_digest(p), base.runtime_layout_digest());
    p = topology_replay_parts();
    p.contributions[0].flags = 1;  // as normalised
    // Confirms that the fresh parts match the base before a single change is made, so the
    // inequality that follows can only come from the swap.
    EXPECT_EQ(*compute_runtime_layout_digest(p), base.runtime_layout_digest());
    std::swap(p.momentum_terms[0], p.momentum_terms[1]);
    EXPECT_NE(*compute_runtime_layout_digest(p), base.runtime_layout_digest());
    p = topology_replay_parts();
    p.contributions[0].flags = 1;
    // Validation refuses this operation on a contribution group, yet the digest can still be
    // computed, which shows that the operation field is part of it.
    p.row_groups[1].operation = DestinationOperation::Initialize;
    EXPECT_NE(*compute_runtime_layout_digest(p), base.runtime_layout_digest());
}

TEST(DirectPlan, SelectorDomainsAndCensus) {
    DirectRecurrencePlanParts p = topology_replay_parts();
    // With 128 sectors the valid numbers run from 0 to 127, so sector 128 further down is the
    // first one out of bounds.
    p.physical_lc_sectors = 128;
    // Each domain is a start and a count into selector_words. Domain 0 is one word of all ones and
    // is expected to hold sector 100, although that lies past the word's 64 bits. Domain 1 is the
    // single word 1, so it holds sector 0 but not sector 64, which its one word does not reach.
    p.selector_domains = {{0, 1}, {1, 1}};
    p.selector_words = {~std::uint64_t{0}, 1};
    EXPECT_TRUE(*selector_domain_contains(p, 0, 100));
    EXPECT_TRUE(*selector_domain_contains(p, 1, 0));
    EXPECT_FALSE(*selector_domain_contains(p, 1, 64));
    EXPECT_EQ(selector_domain_contains(p, 1, 128).error().message,
              "recurrence direct plan: physical selector sector is out of bounds");
    EXPECT_EQ(selector_domain_contains(p, 2, 0).error().message, "recurrence direct plan: selector domain is absent");

    const auto plan = *DirectRecurrencePlan::from_parts(topology_replay_parts());
    const DirectSelectorCensus census = *plan.selector_census(0);
    // The whole census is compared at once, so a change to the fixture that alters one of its
    // counts has to be carried over here.
    EXPECT_EQ(census, (DirectSelectorCensus{0, 3, 12, 2, 1, 1, 1, 1}));
    // Sector 0 is the only one in this fixture, so 1 is already out of range.
    EXPECT_EQ(plan.selector_census(1).error().message,
              "recurrence direct plan: physical selector sector is out of bounds");
}

// A permutation moves each parent together with its momentum: {1, 2, 3, 4} under {1, 0} becomes
// {2, 1, 4, 3}. A unary contribution accepts only the identity, because a swap would put the
// absent second parent first.
TEST(DirectPlan, ParentPermutation) {
    const ContributionParents binary{1, 2, 3, 4};
    const ContributionParents unary{1, kDirectAbsent, 3, kDirectAbsent};
    EXPECT_EQ(*permute_contribution_parents(unary, {0, 1}), unary);
    EXPECT_EQ(*permute_contribution_parents(binary, {1, 0}), (ContributionParents{2, 1, 4, 3}));
    EXPECT_EQ(permute_contribution_parents(unary, {1, 0}).error().message,
              "recurrence direct lowering: binary contribution parent permutation references an absent second parent");
    // {0, 0} and {1, 1} each name one parent twice and leave the other out, so neither is a
    // permutation.
    for (const auto& bad : {std::pair<std::uint8_t, std::uint8_t>{0, 0}, {1, 1}})
        EXPECT_EQ(permute_contribution_parents(binary, bad).error().message,
                  "recurrence direct lowering: direct contribution has an invalid parent permutation");
}

// One refusal case: a maker of valid parts, an edit that breaks them, and the message expected
// from validation. The name appears only in test output, to identify the failing case.
struct Mutation {
    std::string name;
    std::function<DirectRecurrencePlanParts()> make;
    std::function<void(DirectRecurrencePlanParts&)> mutate;
    std::string message;  // after "recurrence direct plan: "
};

// Builds new parts for every call before editing them, so cases cannot affect one another and may
// run in any order.
DirectRecurrencePlanParts with(std::function<DirectRecurrencePlanParts()> make,
                               const std::function<void(DirectRecurrencePlanParts&)>& mutate) {
    DirectRecurrencePlanParts p = make();
    mutate(p);
    return p;
}

// One case per check family, in the order validation runs them.
std::vector<Mutation> mutations() {
    const auto tr = topology_replay_parts;
    const auto afu = all_flow_union_parts;
    using P = DirectRecurrencePlanParts;
    // Validation stops at its first failure, so each edit must leave the earlier checks satisfied.
    // For the momentum forms, {0, 2} followed by {3, 1} leaves term 2 uncovered, which is a gap.
    // {0, 2}, {2, 1}, {3, 0} has no gap but ends at 3 of the 4 terms, so it fails on coverage
    // instead.
    return {
        {"tile", tr, [](P& p) { p.point_tile_size = 0; }, "point tile size must be positive"},
        {"destination count", tr, [](P& p) { p.amplitude_destination_count = 2; },
         "amplitude destination count does not match its descriptor catalog"},
        {"empty catalog", tr, [](P& p) { p.source_templates_or_dispatch_domains = 0; },
         "source templates or dispatch domains catalog must not be empty"},
        {"union contracts", afu, [](P& p) { p.runtime_helicity_variants = 0; },
         "all-flow-union requires runtime-helicity contracts and variants"},
        {"no exact factors", tr, [](P& p) { p.exact_factors.clear(); }, "plan must contain at least one exact factor"},
        {"signs", tr, [](P& p) { p.replay_momentum_signs[1] = 0; },
         "replay momentum signs must align one-to-one with source permutations"},
        {"partition gap", tr, [](P& p) { p.momentum_forms = {{0, 2}, {3, 1}, {4, 0}}; },
         "momentum form range 1 does not continue the canonical partition"},
        {"partition cover", tr, [](P& p) { p.momentum_forms = {{0, 2}, {2, 1}, {3, 0}}; },
         "momentum form ranges cover 3 items, expected 4"},
        {"partition out of bounds", tr, [](P& p) { p.selector_domains = {{0, 2}}; },
         "selector domain range 0 is out of bounds"},
        {"partition overflow", tr, [](P& p) { p.momentum_forms[2].term_start = ~std::uint64_t{0}; },
         "momentum form range 2 overflows u64"},
        {"current id", tr, [](P& p) { p.currents[1].semantic_id = 7; }, "current 1 has non-canonical semantic ID 7"},
        {"current state", tr, [](P& p) { p.currents[2].state_template = 2; },
         "current state template 2 is out of bounds 2"},
        {"current arena", tr, [](P& p) { p.currents[2].component_base = 9; },
         "current 2 component range exceeds the arena"},
        {"current overflow", tr, [](P& p) { p.currents[2].component_base = 0xFFFFFFFEu; },
         "current 2 component range overflows u32"},
        {"liveness inverted", tr, [](P& p) { p.currents[0].first_use = 3; },
         "current 0 has an inverted liveness interval"},
        {"duplicate base", tr, [](P& p) { p.currents[1].component_base = 0; },
         "stage 0 has duplicate current component base 0"},
        {"propagated source row", tr, [](P& p) { p.currents[2].source_row = 0; },
         "propagated current 2 must not have a source row"},
        {"source without row", tr, [](P& p) { p.currents[1].source_row = kDirectAbsent; },
         "source current 1 has no source row"},
        {"source row twice", tr, [](P& p) { p.currents[1].source_row = 0; },
         "source row 0 is referenced more than once"},
        {"finalization unowned", tr, [](P& p) { p.currents[2].finalization_row = kDirectAbsent; },
         "not every finalization row is referenced exactly once"},
        {"shared component", tr,
         [](P& p) {
             // Base 2 repeats no other base in stage 0, so the duplicate-base check lets it pass.
             // The component range still runs into that of current 0, which starts at 0, and
             // component 2 is the first one they share while both are live.
             p.currents[2].stage = 0;
             p.currents[2].component_base = 2;
             p.current_arena_components = 12;
         },
         "arena component 2 is shared by live currents 0 and 2"},
        {"source descriptor", tr, [](P& p) { p.sources[1].momentum_form = 0; },
         "source row 1 does not match its current descriptor"},
        {"fixed source dispatch", tr, [](P& p) { p.source_dispatch_variants.push_back({}); },
         "fixed-source recurrence must not carry runtime source-dispatch tables"},
        {"zero crossing", afu, [](P& p) { p.source_dispatch_variants[0].crossing_factor = 3; },
         "source-dispatch variant 0 has a zero crossing factor"},
        {"zero embedding", afu, [](P& p) { p.source_embeddings[1].source_component = 0; },
         "source-dispatch variant 0 has inconsistent zero embedding"},
        {"projection inverse", afu, [](P& p) { p.source_projections[1].full_component = 3; },
         "source-dispatch variant 0 projection does not invert its embedding"},
        {"repeated mapping", afu,
         [](P& p) {
             // The four edits belong together: variant 1 has to end up naming a source state that
             // is already mapped, with its source row and domain changed to fit. Setting only the
             // state index could stop at a different check.
             p.source_dispatch_variants[1].source_state_index = 1;
             p.sources[1].template_id = 1;
             p.source_dispatch_variants[1].source_row = 0;
             p.source_dispatch_variants[1].domain = 0;
         },
         "source-dispatch variant 1 repeats a source-state mapping"},
        {"zero coefficient", tr, [](P& p) { p.momentum_terms[3].coefficient = 0; },
         "momentum term 3 has a zero coefficient"},
        {"contribution parent", tr, [](P& p) { p.contributions[0].parent0 = 1; },
         "contribution parent 0 in row 0 does not name a current arena base"},
        {"contribution pair", tr, [](P& p) { p.contributions[0].momentum1 = kDirectAbsent; },
         "contribution parent 1 in row 0 has mismatched optional fields"},
        {"reuse second parent", tr, [](P& p) { p.contributions[0].flags = 2; },
         "certified-reuse contribution 0 must not carry a second parent"},
        {"finalization descriptor", tr, [](P& p) { p.finalizations[0].momentum_form = 1; },
         "finalization 0 does not match its current descriptor"},
        {"closure components", tr, [](P& p) { p.closures[0].component_factor_start = 2; },
         "closure 0 component-factor range is out of bounds"},
        {"closure destination", tr, [](P& p) { p.closures[0].destination = 1; },
         "closure 0 amplitude destination is out of bounds"},
        {"replay permutation", tr, [](P& p) { p.source_permutations = {1, 1}; },
         "replay target 0 source mapping is not a permutation"},
        {"replay helicity", tr, [](P& p) { p.replay_helicity_map = {1}; },
         "replay target 0 helicity mapping is not a bijection"},
        {"contracted helicity", tr,
         [](P& p) {
             // The count and the table are emptied together so that the range and its rows still
             // agree. What remains wrong is the coverage: the contracted strategy needs the one
             // resolved helicity mapped, and none is.
             p.strategy = RecurrenceStrategy::ContractedColorUnion;
             p.replay_targets[0].helicity_map_count = 0;
             p.replay_helicity_map.clear();
         },
         "contracted replay target 0 helicity map covers 0 of 1 resolved helicities"},
        {"union helicity map", afu,
         [](P& p) {
             // The opposite of the contracted case. The map added here is well formed, one entry
             // mapping helicity 0 to itself, and is refused because this strategy must not carry
             // one at all.
             p.replay_targets[0].helicity_map_count = 1;
             p.replay_helicity_map = {0};
         },
         "all-flow-union replay target 0 carries a helicity map"},
        {"destination id", tr, [](P& p) { p.amplitude_destinations[0].id = 3; },
         "amplitude destination 0 has non-canonical ID 3"},
        {"destination sector", tr,
         [](P& p) {
             // With two sectors, the selector word 1 has only bit 0 set and so admits sector 0
             // alone. Target sector 1 is within bounds but outside the domain, which is the
             // condition under test.
             p.physical_lc_sectors = 2;
             p.selector_words[0] = 1;
             p.amplitude_destinations[0].sector = 1;
         },
         "amplitude destination 0 selector domain excludes its target sector"},
        {"fixed selections", tr,
         [](P& p) {
             // The count and the added row agree, so the refusal comes from the presence of a
             // selection in a fixed-source plan and not from a broken range.
             p.resolved_helicities[0].source_selection_count = 1;
             p.resolved_source_selections.push_back({0, 0});
         },
         "fixed-source recurrence must not carry runtime source-dispatch tables"},
        {"state order", tr, [](P& p) { p.source_state_assignments[0].source_slot = 1; },
         "resolved helicity 0 source states are not in source-slot order"},
        {"selection mismatch", afu,
         [](P& p) {
             // The two variants keep distinct state indices, 0 and 1, so neither repeats the
             // other. The selection then leads to a state that differs from the helicity's public
             // assignment.
             p.source_dispatch_variants[0].source_state_index = 0;
             p.source_dispatch_variants[1].source_state_index = 1;
         },
         "resolved helicity 0 source selection does not match its public source-state assignment"},
        {"retained", afu, [](P& p) { p.retained_helicities = 2; },
         "all-flow-union resolved-helicity catalog does not cover retained helicities"},
        {"group zero rows", tr, [](P& p) { p.row_groups[3].row_count = 0; }, "row group 3 has zero rows"},
        {"group order", tr, [](P& p) { std::swap(p.row_groups[2], p.row_groups[3]); },
         "row groups are not in deterministic stage/role order"},
        {"union source executor", afu, [](P& p) { p.row_groups[0].executor = 0; },
         "internal row group 0 must use the missing-executor sentinel"},
        {"fixed source sentinel", tr, [](P& p) { p.row_groups[0].executor = kDirectAbsent; },
         "row-group direct executor 4294967295 is out of bounds 4"},
        {"group operation", tr, [](P& p) { p.row_groups[1].operation = DestinationOperation::Initialize; },
         "row group 1 has an operation incompatible with its role"},
        {"group cover", tr, [](P& p) { p.row_groups.pop_back(); },
         "row groups do not partition role 3: covered 0, expected 1"},
        {"unknown flags", tr, [](P& p) { p.contributions[0].flags = 5; }, "contribution 0 has unknown flags 0x5"},
        {"wrong stage", tr,
         [](P& p) {
             // The current moves to stage 3 along with the two groups behind the contribution
             // group, which keeps the stages in ascending order. The contribution group stays at
             // stage 1 and now targets a current of a later stage.
             p.currents[2].stage = 3;
             p.row_groups[2].stage = 3;
             p.row_groups[3].stage = 3;
         },
         "contribution 0 does not target a current in stage 1"},
        {"proof digest", tr, [](P& p) { p.closure_proof_semantic_completeness_digest[0] ^= 1; },
         "closure proof semantic completeness digest mismatch"},
        {"candidate count", tr, [](P& p) { p.closure_candidate_domain_count = 2; },
         "closure candidate-domain certificate does not match persisted proof rows"},
        {"proof rows relayed", tr,
         [](P& p) {
             // A proof group is changed by copying its fields, editing the copy and creating a new
             // group from it. The completeness digest is not recomputed here, unlike in the cases
             // below, and the expected failure is still the factor sum.
             ClosureProofGroupFields g = p.closure_proof_groups[0].fields();
             g.summed_factor = factor(2, 1);
             p.closure_proof_groups[0] = *ClosureProofGroup::create(g);
         },
         "closure proof group 0 exact factor does not equal its contribution sum"},
        {"closure names group", tr,
         [](P& p) {
             // The flags of a direct closure row are read as the index of its proof group, so row
             // 0 must carry 0. Sealing after the edit lets validation get as far as comparing the
             // row with its group.
             p.closures[0].flags = 4;
             seal_closure_proof(p);
         },
         "direct closure row 0 names proof group 4, expected 0"},
        {"closure factor", tr,
         [](P& p) {
             p.closures[0].exact_factor = 1;
             seal_closure_proof(p);
         },
         "direct closure row 0 factor does not match proof group 0"},
        {"closure component digest", tr,
         [](P& p) {
             // Only the group's component-factor digest changes; the closure row and its factors
             // stay as they were. The completeness digest is then recomputed straight from the
             // edited rows, because a stale one would be reported before the two component digests
             // are compared.
             ClosureProofGroupFields g = p.closure_proof_groups[0].fields();
             g.component_factor_digest = test::named_digest("other");
             p.closure_proof_groups[0] = *ClosureProofGroup::create(g);
             const ClosureProofRowsView rows = p.closure_proof_rows();
             p.closure_proof_semantic_completeness_digest = *closure_proof_digest(rows);
         },
         "direct closure row 0 component-factor digest does not match proof group 0"},
        {"closure parents", tr,
         [](P& p) {
             // The second parent and its momentum are set as a pair, since a parent without a
             // momentum would itself be malformed. The row is then complete but names a parent
             // that its proof group does not have.
             p.closures[0].parent1 = 4;
             p.closures[0].momentum1 = 1;
             seal_closure_proof(p);
         },
         "direct closure row 0 parents do not match proof group 0"},
    };
}

// The assertion ends the test if a case is accepted, since there would be no error to read. A
// wrong kind or message only records a failure, and the loop goes on to the remaining cases.
TEST(DirectPlan, ValidationReportsTheFirstFailedCheck) {
    for (const Mutation& m : mutations()) {
        const auto plan = DirectRecurrencePlan::from_parts(with(m.make, m.mutate));
        ASSERT_FALSE(plan) << m.name;
        EXPECT_EQ(plan.error().kind, CorvestaErrorKind::InvalidArgument) << m.name;
        EXPECT_EQ(plan.error().message, "recurrence direct plan: " + m.message) << m.name;
    }
}

// A group whose first contribution binds no runtime parent at all cannot be
// compared with its closure row's parents: refused, not read past.
TEST(DirectPlan, GroupWithoutRuntimeParentsIsRefused) {
    DirectRecurrencePlanParts p = topology_replay_parts();
    // Bypass the constructor (which requires a parent) the way a future
    // builder bug could: the rows checks accept an empty parent list, the
    // plan binding must not.
    ClosureProofContributionFields c = test::fixture_contribution_fields();
    // All the parallel parent lists and the three permutations are emptied together. Clearing only
    // some of them would leave lengths that disagree, and the case could then fail for that reason
    // instead of the missing binding.
    c.builder_parent_ids.clear();
    c.runtime_parent_ids.clear();
    c.parent_semantic_digests.clear();
    c.parent_color_digests.clear();
    for (auto* perm :
         {&c.construction_parent_permutation, &c.reconstruction_parent_permutation, &c.evaluator_parent_permutation})
        perm->clear();
    p.closure_proof_contributions = {ClosureProofContribution::unchecked(c)};
    // The contribution table has been replaced, so the proof must be sealed again before
    // validation can reach the check on the runtime parents.
    seal_closure_proof(p);
    const auto plan = DirectRecurrencePlan::from_parts(p);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message,
              "recurrence direct plan: nonzero closure proof group 0 has no complete runtime-parent binding");
}

// Counts of the proof tables cannot be bounded by a record size; a huge count
// with almost nothing behind it must end in the truncation error without
// reserving storage for it (4294967295 contributions would need terabytes).
TEST(DirectPlanCodec, HugeProofCountsFailWithoutReserving) {
    const auto plan = *DirectRecurrencePlan::from_parts(topology_replay_parts());
    const std::vector<std::uint8_t> bytes = *encode_direct_plan_bytes(plan);
    // Reads the row count of one table from the header: a little-endian u64 at offset 280 plus 8
    // for each table before it. Each byte is widened to 64 bits before the shift, so the upper
    // bytes are not lost.
    const auto count_at = [&](std::size_t table) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < 8; ++k) v |= std::uint64_t{bytes[280 + 8 * table + k]} << (8 * k);
        return v;
    };
    // Bytes per record of the 23 fixed-size tables, in the order of their counts in the header. A
    // change to a record's encoding must be repeated here, or the computed offset below will be
    // wrong.
    constexpr std::uint64_t kRecordSizes[23] = {44, 28, 32, 24, 40, 28, 16, 8, 16, 8, 44, 4,
                                                4,  4,  32, 44, 8,  64, 12, 8, 8,  4, 64};
    // The header ends at 496: 280 bytes, then 27 counts of 8 bytes, 23 for the fixed-size tables
    // and 4 for the proof tables. Adding count times record size for each of the 23 gives the
    // offset where the proof bodies begin.
    std::size_t proof_bodies = 496;
    for (std::size_t table = 0; table < 23; ++table) proof_bodies += count_at(table) * kRecordSizes[table];
    const char* first_fields[4] = {"closure proof contribution ID", "closure proof group ID",
                                   "reflection certificate ID", "three-line traversal certificate ID"};
    for (std::size_t table = 0; table < 4; ++table) {
        // Three bytes are kept after that offset, one too few for the u32 that opens each kind of
        // proof record. This is where "need 4, have 3" comes from.
        std::vector<std::uint8_t> crafted(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(proof_bodies + 3));
        // Rewrites the four proof counts, which start at 280 + 8 * 23 = 464. The table under test
        // gets 0xFF in its low four bytes, giving 4294967295, and the others get zero. The decoder
        // thus reaches the chosen table with nothing read before it, and the reported offset is
        // the same in all four runs.
        for (std::size_t other = 0; other < 4; ++other)
            for (std::size_t k = 0; k < 8; ++k)
                crafted[280 + 8 * (23 + other) + k] = other == table && k < 4 ? 0xFF : 0;
        const auto decoded = decode_direct_plan(crafted);
        ASSERT_FALSE(decoded) << table;
        EXPECT_EQ(decoded.error().message,
                  fmt::format("recurrence direct-plan codec: truncated {} at byte {}: need 4, have 3",
                              first_fields[table], proof_bodies));
    }
}

}  // namespace
}  // namespace corvesta

namespace corvesta {
namespace {

// Every truncation of a valid payload is refused, and every single-byte
// change is either refused or decodes to a valid plan; the
// sanitizer build runs this to show that no crafted payload reads outside its
// bytes.
TEST(DirectPlanCodec, TruncationsAndByteFlipsNeverCrash) {
    for (auto make : {test::topology_replay_parts, test::all_flow_union_parts}) {
        const auto plan = *DirectRecurrencePlan::from_parts(make());
        const std::vector<std::uint8_t> bytes = *encode_direct_plan_bytes(plan);
        // Starts with the empty payload and stops one byte short of the full one, so every proper
        // prefix is tried.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const auto decoded = decode_direct_plan(std::span(bytes).first(n));
            ASSERT_FALSE(decoded) << n;
            EXPECT_EQ(decoded.error().kind, CorvestaErrorKind::InvalidArgument);
        }
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            // The masks flip the lowest bit, the highest bit and all bits of a byte, giving a
            // small change, a large one and a complete inversion at each position.
            for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
                // A fresh copy for each change, so exactly one byte differs from the valid
                // payload.
                std::vector<std::uint8_t> changed = bytes;
                changed[at] ^= mask;
                const auto decoded = decode_direct_plan(changed);
                // An accepted change is one the assembly normalises (a
                // cleared initialisation flag) or a value no check constrains;
                // the plan it gives round-trips.
                if (decoded) {
                    // The comparison is between plans and not with the changed bytes, because
                    // normalisation may make the encoding of an accepted plan differ from the
                    // payload it was read from.
                    EXPECT_EQ(*decode_direct_plan(*encode_direct_plan_bytes(*decoded)), *decoded) << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvesta

namespace corvesta {
namespace {

// Refuses the very first write, standing in for a full disk without touching the file system.
class FailingSink final : public DirectPlanSink {
public:
    Status write(std::span<const std::uint8_t>) override { return fail_artifact("No space left on device"); }
};

TEST(DirectPlanCodec, SinkFailureIsASerializationError) {
    const auto plan = *DirectRecurrencePlan::from_parts(test::topology_replay_parts());
    FailingSink sink;
    const auto written = encode_direct_plan(plan, sink);
    ASSERT_FALSE(written);
    // The sink reports an artifact error, but the caller sees a serialization error: the encoder
    // replaces the kind and keeps the sink's text at the end of its own message.
    EXPECT_EQ(written.error().kind, CorvestaErrorKind::Serialization);
    EXPECT_EQ(written.error().message, "could not stream recurrence direct-plan payload: No space left on device");
}

// A contribution group whose range leaves the table is skipped by the flag
// scan and reported by validation, not read.
TEST(DirectPlan, OutOfRangeContributionGroupIsReportedNotScanned) {
    DirectRecurrencePlanParts p = test::topology_replay_parts();
    // The fixture has a single contribution, row 0, so a group starting at row 1 lies wholly past
    // the table. The start is also wrong for the partition, as the first group of a role must
    // begin at row 0, and that is the failure reported.
    p.row_groups[1].row_start = 1;
    const auto plan = DirectRecurrencePlan::from_parts(p);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, "recurrence direct plan: row group 1 does not continue its role's row partition");
}

}  // namespace
}  // namespace corvesta

namespace corvesta {
namespace {

// With every table empty the digest absorbs exactly 416 bytes: the tag and
// its zero byte, the strategy, three digests, thirteen u32 scalars, the
// retained-helicity count, 23 zero row counts and the proof digest.
TEST(RuntimeLayoutDigest, EmptyTablesAbsorb416Bytes) {
    // These parts would not pass from_parts, which requires exact factors and non-empty catalogs.
    // The digest function does not validate, so its byte layout can be checked here without any
    // rows.
    DirectRecurrencePlanParts p;
    p.strategy = RecurrenceStrategy::ContractedColorUnion;
    p.point_tile_size = 7;
    p.direct_executors = 9;
    // Eight different bytes, so a wrong byte order or a truncated width would change the digest.
    // The four digests below differ from one another for the same reason: swapping two of them
    // would show.
    p.retained_helicities = 0x0102030405060708ull;
    p.semantic_digest = test::named_digest("s");
    p.prepared_pack_digest = test::named_digest("p");
    p.direct_template_catalog_digest = test::named_digest("d");
    p.closure_proof_semantic_completeness_digest = test::named_digest("c");
    std::vector<std::uint8_t> message;
    // Appends the low bytes of a value, least significant first; for example, put(2, 4) adds 02 00
    // 00 00.
    const auto put = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) message.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto put_digest = [&](const Sha256Digest& d) { message.insert(message.end(), d.begin(), d.end()); };
    constexpr std::string_view tag = "pyvorantel-recurrence-runtime-layout-v2";
    message.insert(message.end(), tag.begin(), tag.end());
    message.push_back(0);
    put(2, 4);
    put_digest(p.semantic_digest);
    put_digest(p.prepared_pack_digest);
    put_digest(p.direct_template_catalog_digest);
    // Only the first and last of the thirteen scalars are set, the tile size 7 and the executor
    // count 9. This fixes both ends of the sequence, while the zeros between them are the defaults
    // of the untouched fields.
    for (const std::uint32_t v : {7u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 9u}) put(v, 4);
    put(p.retained_helicities, 8);
    for (int table = 0; table < 23; ++table) put(0, 8);
    put_digest(p.closure_proof_semantic_completeness_digest);
    // The sum is 39 + 1 for the tag and its zero byte, 4 for the strategy, 96 for three digests,
    // 52 for the scalars, 8 for the helicity count, 184 for the row counts and 32 for the proof
    // digest. Checking it first separates a mistake in this hand-built message from a changed
    // layout.
    ASSERT_EQ(message.size(), 416u);
    EXPECT_EQ(*compute_runtime_layout_digest(p), sha256(message));
}

}  // namespace
}  // namespace corvesta
