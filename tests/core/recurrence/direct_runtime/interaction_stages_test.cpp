// Interaction stages built from row-group descriptors: which groups form a
// stage, the tables the kernel walks (class shapes, partner factors taken
// through the destination permutation, initialising rows), the terminal
// closure, and the runtime's refusal of a stage that does not fit its arena.
#include "core/recurrence/direct_backend/interaction_stages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/recurrence/direct_backend/intrinsic_selection.hpp"
#include "core/recurrence/direct_runtime/tile_runtime.hpp"
#include "tests/core/recurrence/direct_runtime/direct_tile_program.hpp"
#include "tests/support/direct_arena_view.hpp"

namespace corvesta::recurrence::direct_backend {
namespace {
namespace intr = direct_arena::intrinsics;

// Checks how row-group descriptors are combined into interaction stages and how those stages run.
// World holds a small consistent set of rows, currents and descriptors; build turns it into stages
// and gives each descriptor a tag: 1 for the group that runs the stage, 2 for a group the stage
// covers, 0 for one that runs by itself. Most tests edit a World and compare tags or the tables of
// the stage program. The last two execute stages, through the tile runtime with its counters and
// through direct calls on randomly altered rows. Descriptors and stages point into their World,
// which must outlive them.
constexpr std::uint32_t kAbsent = kDirectAbsent;

// Fills in the row's seventh field as 0, so the last argument lands in flags, where 1 means
// overwrite the destination and 0 means add to it.
DirectContributionRow row(std::uint32_t p0, std::uint32_t p1, std::uint32_t m0, std::uint32_t m1, std::uint32_t dest,
                          std::uint32_t factor, std::uint32_t flags) {
    return {p0, p1, m0, m1, dest, factor, 0, flags};
}

// Stage 1: a three-vector group (vector currents 0 and 4 → destinations 20
// and 24; then 28 and 32 → the same destinations), its tensor–vector partner
// group (tensor 40 with vector 4 and tensor 46 with vector 0, destinations
// in the other order) and, optionally, a wedge group; stage 2: the closure
// of the destinations with the shared current 52.
struct World {
    // The descriptors store the addresses of these scales, and the stages pass them on as
    // contexts. The tests compare those addresses, so a World must not be copied or moved once it
    // has been built.
    intr::IntrinsicScale colour{0, 0, 1.0, 0.0}, tensor_vector{0, 0, 0.5, 0.0}, wedge{0, 0, 2.0, 0.0};
    // Two classes of rows with equal parents, each writing 20 and then 24. The first class
    // overwrites, the second adds; without an overwriting first write the stage would add to old
    // content, and none is built.
    std::vector<DirectContributionRow> vector_rows{row(0, 4, 0, 1, 20, 0, 1), row(0, 4, 0, 1, 24, 1, 1),
                                                   row(28, 32, 2, 3, 20, 2, 0), row(28, 32, 2, 3, 24, 3, 0)};
    // Each partner class shares one vector and its momentum with a vector class. The first class
    // writes 24 before 20, so its factors 4 and 5 must be reordered to line up with the vector
    // outputs.
    std::vector<DirectContributionRow> partner_rows{row(40, 4, 0, 1, 24, 4, 0), row(40, 4, 0, 1, 20, 5, 0),
                                                    row(46, 0, 0, 0, 20, 6, 0), row(46, 0, 0, 0, 24, 7, 0)};
    // Six-wide destinations under the same parents, momenta, factors and flags as vector_rows, row
    // for row. One unequal factor is enough to prevent the stage, as a later test shows.
    std::vector<DirectContributionRow> tensor_rows{row(0, 4, 0, 1, 60, 0, 1), row(0, 4, 0, 1, 66, 1, 1),
                                                   row(28, 32, 2, 3, 60, 2, 0), row(28, 32, 2, 3, 66, 3, 0)};
    // The shared current 52 is the second parent in one row and the first in the other. Both rows
    // use the four component factors from 9 on, so the highest factor index is 12.
    std::vector<DirectClosureRow> closure_rows{{20, 52, 0, 0, 0, 8, 9, 4, 0, 0}, {52, 24, 0, 0, 1, 8, 9, 4, 0, 0}};
    std::vector<DirectCurrent> currents;
    std::vector<RowGroupDescriptor> descriptors;
    // Counts the four vector and four partner rows. The builder takes it as the size of the whole
    // plan, and a tensor group joins only when it is very large, so tests raise this number
    // without adding rows.
    std::uint64_t total_rows = 8;
    RecurrenceStrategy strategy = RecurrenceStrategy::ContractedColorUnion;

    World() {
        // Currents of stage 0 count as sources and all others as propagated. The last argument is
        // the last stage that reads the current.
        const auto current = [&](std::uint32_t base, std::uint16_t count, std::uint16_t stage, std::uint32_t last) {
            DirectCurrent c;
            c.node_kind = stage == 0 ? DirectNodeKind::Source : DirectNodeKind::Propagated;
            c.component_base = base;
            c.component_count = count;
            c.stage = stage;
            c.last_use = last;
            currents.push_back(c);
        };
        for (const std::uint32_t base : {0u, 4u, 28u, 32u}) current(base, 4, 0, 1);
        current(40, 6, 0, 1);
        current(46, 6, 0, 1);
        current(52, 4, 0, 2);
        // Destinations 20 and 24 are last read in stage 2, the stage of the closure.
        current(20, 4, 1, 2);
        current(24, 4, 1, 2);
        current(60, 6, 1, 3);
        current(66, 6, 1, 3);
        descriptors = {contribution(vector_rows, 4, 0, colour, 4), contribution(partner_rows, 2, 2, tensor_vector, 4)};
        RowGroupDescriptor closure;
        closure.kind = kDescriptorClosure;
        closure.role = DirectExecutorRole::Closure;
        closure.handle_role = DirectExecutorRole::Closure;
        // The closure joins a stage only with this very kernel. The case that substitutes another
        // function keeps the stage but leaves the closure on its own.
        closure.function = &intr::closure_reduce_kernel;
        closure.closure_rows = closure_rows;
        closure.stage = 2;
        closure.executor = 9;
        descriptors.push_back(closure);
    }
    // Describes one group for the builder. Rows and scale are referenced, not copied, so an edit
    // that moves the row storage has to be followed by setting the descriptor's rows again.
    RowGroupDescriptor contribution(const std::vector<DirectContributionRow>& rows, std::uint32_t vertex,
                                    std::uint8_t part, const intr::IntrinsicScale& scale, std::uint32_t width) {
        RowGroupDescriptor d;
        d.kind = kDescriptorContribution;
        d.role = DirectExecutorRole::Contribution;
        d.rows = rows;
        d.handle_role = DirectExecutorRole::Contribution;
        d.metadata = ContributionMetadata{width, 0};
        ContributionIntrinsicCapability cap;
        cap.context = &scale;
        // Vertex 2 has a six-component tensor as its first parent; the other vertices used here
        // take two four-component vectors.
        cap.parent_component_counts[0] = vertex == 2 ? 6 : 4;
        cap.parent_component_counts[1] = 4;
        cap.vertex_kind = vertex;
        cap.destination_component_count = width;
        // Part 0 is the vector group, 1 the tensor group and 2 the partner group. A stage needs
        // one vector and one partner part, and a third member must be the tensor part.
        cap.interaction_part = part;
        cap.kind = vertex == 4 ? 1 : 0;
        d.capability = cap;
        d.stage = 1;
        d.executor = static_cast<std::uint32_t>(descriptors.size());
        return d;
    }
    // Inserts at index 2, between the partner group and the closure. The contribution groups stay
    // consecutive, which a stage requires, and the closure moves to index 3.
    void add_tensor_group() { descriptors.insert(descriptors.begin() + 2, contribution(tensor_rows, 3, 1, wedge, 6)); }
    // Expects success even when no stage results: groups that do not fit together are an ordinary
    // outcome with tags of 0, not an error. There is one entry per descriptor, so tags can be
    // compared by position.
    DirectInteractionStages build() const {
        auto built = build_direct_interaction_stages(descriptors, currents, total_rows, strategy);
        EXPECT_TRUE(built) << built.error().message;
        EXPECT_EQ(built->entries.size(), descriptors.size());
        return built ? *built : DirectInteractionStages{};
    }
};

std::vector<std::uint32_t> tags(const DirectInteractionStages& s) {
    std::vector<std::uint32_t> out;
    for (const auto& e : s.entries) out.push_back(e.tag);
    return out;
}

TEST(DirectInteractionStages, VectorAndPartnerGroupsFormOneStageWithTheClosure) {
    const World w;
    const auto built = w.build();
    ASSERT_EQ(built.stages.size(), 1u);
    EXPECT_EQ(tags(built), (std::vector<std::uint32_t>{1, 2, 2}));
    const auto& stage = built.stages[0];
    EXPECT_EQ(stage.members, (std::vector<std::uint32_t>{0, 1}));
    // Four vector rows plus four partner rows; the closure's two rows are not included.
    EXPECT_EQ(stage.row_total, 8u);
    EXPECT_EQ(stage.vector_context, &w.colour);
    EXPECT_EQ(stage.partner_context, &w.tensor_vector);
    EXPECT_EQ(stage.tensor_context, nullptr);
    const auto& p = stage.program;
    ASSERT_EQ(p.rows.size(), 2u);
    // Class (0, 4) matched tensor 40 through its vector B (orientation 1)
    // and tensor 46 through its vector A; class (28, 32) has no partner.
    const std::vector<std::uint32_t> first(p.rows[0].words, p.rows[0].words + 12);
    // In order: tensor 40 with orientation 1, tensor 46 with orientation 0, parents 0 and 4,
    // momenta 0 and 1, then the half-open ranges of vector outputs, 0 to 2, and of tensor outputs,
    // empty here. Orientation 1 means that the tensor pairs with the second vector, here 4.
    EXPECT_EQ(first, (std::vector<std::uint32_t>{40, 1, 46, 0, 0, 4, 0, 1, 0, 2, 0, 0}));
    // An orientation of 2 marks a missing partner tensor, as for class (28, 32). Its vector
    // outputs are entries 2 and 3.
    EXPECT_EQ(p.rows[1].words[1], 2u);
    EXPECT_EQ(p.rows[1].words[8], 2u);
    EXPECT_EQ(p.rows[1].words[9], 4u);
    ASSERT_EQ(p.vector_outputs.size(), 4u);
    // Destination 20: vertex factor 0, partner factors of the rows writing 20.
    EXPECT_EQ(p.vector_outputs[0].component, 20u);
    // The factors follow the destination, not the row position. For 20 the first partner class has
    // its match in its second row, factor 5, and the second class in its first row, factor 6. For
    // 24 it is the other way round, giving 4 and 7.
    EXPECT_EQ(p.vector_outputs[0].factor_first_tensor, 5u);
    EXPECT_EQ(p.vector_outputs[0].factor_second_tensor, 6u);
    EXPECT_EQ(p.vector_outputs[1].factor_first_tensor, 4u);
    EXPECT_EQ(p.vector_outputs[1].factor_second_tensor, 7u);
    EXPECT_EQ(p.vector_outputs[0].overwrite, 1);
    EXPECT_EQ(p.vector_outputs[2].overwrite, 0);
    // False because the vector group comes first in the plan; the case with the partner group in
    // front expects true.
    EXPECT_FALSE(p.deferred_first_part);
    // The closure rides along: either parent may be the vector current.
    ASSERT_EQ(p.terminal_rows.size(), 2u);
    // This closure row lists 52 first and 24 second, so the vector current had to be taken from
    // the second parent.
    EXPECT_EQ(p.terminal_rows[1].current_component, 24u);
    EXPECT_EQ(p.terminal_rows[1].amplitude_component, 1u);
    EXPECT_EQ(p.closure_component, 52u);
    EXPECT_EQ(p.closure_factor, 9u);
    // The highest amplitude destination is 1, so two components are needed. Like the bounds
    // further down, this is a count, one more than the largest index used.
    EXPECT_EQ(p.amplitude_components, 2u);
    EXPECT_EQ(stage.closure_group, 2u);
    // Requirement bounds: shared current 52 + 4, momentum form 3, factor 9 + 4.
    EXPECT_EQ(p.current_components, 56u);
    EXPECT_EQ(p.momentum_count, 4u);
    EXPECT_EQ(p.factor_count, 13u);
}

TEST(DirectInteractionStages, StructuralMismatchesBuildNothing) {
    struct Case {
        const char* name;
        std::function<void(World&)> edit;
        // Expected tags, one for each descriptor left after the edit, so their number changes with
        // cases that add or remove groups.
        std::vector<std::uint32_t> tags;
        // Set where the edit still allows a stage with its closure, with the first part deferred.
        bool terminal = false;
    };
    const std::vector<Case> cases = {
        {"one contribution group", [](World& w) { w.descriptors.erase(w.descriptors.begin() + 1); }, {0, 0}},
        {"four contribution groups",
         [](World& w) {
             // The tensor group is the third contribution and the copied vector group the fourth.
             // With the closure that makes five descriptors, and none of them ends up in a stage.
             w.add_tensor_group();
             w.descriptors.insert(w.descriptors.begin(), w.descriptors[0]);
         },
         {0, 0, 0, 0, 0}},
        {"indices not consecutive",
         [](World& w) {
             // A finalization group of the same stage between the two contributions. Their rows
             // still match, but they are no longer neighbours, and that alone prevents the stage.
             RowGroupDescriptor other;
             other.role = DirectExecutorRole::Finalization;
             other.stage = 1;
             w.descriptors.insert(w.descriptors.begin() + 1, other);
         },
         {0, 0, 0, 0}},
        {"two vector parts", [](World& w) { w.descriptors[1].capability->interaction_part = 0; }, {0, 0, 0}},
        {"three members without a tensor part",
         [](World& w) {
             w.add_tensor_group();
             // Gives the third group the partner part, so there are two partner groups and no
             // tensor group.
             w.descriptors[2].capability->interaction_part = 2;
         },
         {0, 0, 0, 0}},
        {"destination first written without initialising", [](World& w) { w.vector_rows[1].flags = 0; }, {0, 0, 0}},
        {"vector class repeats a destination",
         [](World& w) {
             w.vector_rows[1].destination = 20;
             // The partner row is changed in the same way, so both classes still name the same
             // destinations and the repeat itself is what rules out the stage.
             w.partner_rows[0].destination = 20;
         },
         {0, 0, 0}},
        {"partner class without a match",
         [](World& w) { w.partner_rows[0].momentum1 = w.partner_rows[1].momentum1 = 2; },
         {0, 0, 0}},
        {"partner class matching two vector classes",
         [](World& w) {
             // Turns the second class into parents 0 and 28, with vector 0 again under momentum 0.
             // The partner rows of tensor 46 use that vector and momentum, so they now match both
             // classes and cannot be assigned to one.
             for (int r : {2, 3}) w.vector_rows[r] = row(0, 28, 0, 2, w.vector_rows[r].destination, r, 0);
         },
         {0, 0, 0}},
        {"shared-factor metadata", [](World& w) { w.descriptors[0].metadata->flags = 1; }, {0, 0, 0}},
        {"certified-reuse row", [](World& w) { w.partner_rows[3].flags = 2; }, {0, 0, 0}},
        {"another strategy keeps the stage, not the closure",
         [](World& w) { w.strategy = RecurrenceStrategy::TopologyReplay; },
         {1, 2, 0}},
        {"a second closure group", [](World& w) { w.descriptors.push_back(w.descriptors.back()); }, {1, 2, 0, 0}},
        {"the closure kernel is not the built-in one",
         [](World& w) { w.descriptors[2].function = &intr::identity_finalize_kernel; },
         {1, 2, 0}},
        {"a vector destination read by a later contribution",
         [](World& w) {
             RowGroupDescriptor later = w.descriptors[0];
             later.rows = std::span(w.vector_rows).subspan(0, 0);
             // In stage 2 this group is no member of the stage built from stage 1, but it reads
             // one of that stage's destinations.
             later.stage = 2;
             w.descriptors.push_back(later);
             // Current 20 is now read by a contribution as well as by the closure. The closure can
             // no longer be the only reader, so it stays separate while the vector and partner
             // groups keep their stage. The emptied use of tensor_rows is just storage for this
             // row.
             w.tensor_rows = {row(20, 4, 0, 1, 60, 0, 1)};
             w.descriptors.back().rows = w.tensor_rows;
         },
         {1, 2, 0, 0}},
        {"shared current differs between closure rows", [](World& w) { w.closure_rows[1].parent0 = 28; }, {1, 2, 0}},
        {"partner group first",
         [](World& w) {
             std::swap(w.descriptors[0], w.descriptors[1]);
             // The partner group now writes the destinations first, so its first class has to
             // overwrite and the vector class has to add. Swapping the groups without moving the
             // flags would break the rule that a first write initialises.
             for (int r : {0, 1}) {
                 w.partner_rows[r].flags = 1;
                 w.vector_rows[r].flags = 0;
             }
         },
         {1, 2, 2},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.edit(w);
        // Edits of the row vectors move their storage: point the
        // descriptors at them again.
        for (auto& d : w.descriptors) {
            // The stage test leaves out the later three-vector group of one case, whose rows live
            // in tensor_rows and must not be replaced by the vector rows.
            if (d.capability && d.capability->vertex_kind == 4 && d.stage == 1) d.rows = w.vector_rows;
            if (d.capability && d.capability->vertex_kind == 2) d.rows = w.partner_rows;
            if (d.role == DirectExecutorRole::Closure) d.closure_rows = w.closure_rows;
        }
        const auto built = w.build();
        EXPECT_EQ(tags(built), c.tags);
        if (c.terminal) {
            ASSERT_EQ(built.stages.size(), 1u);
            EXPECT_TRUE(built.stages[0].program.deferred_first_part);
            EXPECT_FALSE(built.stages[0].program.terminal_rows.empty());
        }
    }
}

TEST(DirectInteractionStages, ATensorGroupJoinsOnlyInVeryLargeContractedPlans) {
    World small;
    small.add_tensor_group();
    const auto two = small.build();
    // With few rows in the plan the tensor group runs alone with tag 0. The closure behind it, at
    // index 3, still joins the stage.
    EXPECT_EQ(tags(two), (std::vector<std::uint32_t>{1, 2, 0, 2}));
    ASSERT_EQ(two.stages.size(), 1u);
    EXPECT_TRUE(two.stages[0].program.tensor_outputs.empty());

    World large;
    large.add_tensor_group();
    large.total_rows = 1'000'000;
    const auto three = large.build();
    // With a million rows the tags trade places: the tensor group is covered by the stage and the
    // closure runs on its own.
    EXPECT_EQ(tags(three), (std::vector<std::uint32_t>{1, 2, 2, 0}));
    ASSERT_EQ(three.stages.size(), 1u);
    const auto& p = three.stages[0].program;
    ASSERT_EQ(p.tensor_outputs.size(), 4u);
    EXPECT_EQ(p.tensor_outputs[1].component, 66u);
    EXPECT_EQ(p.tensor_outputs[1].overwrite, 1);
    // The second class has tensor outputs 2 and 3. The ranges of vector and tensor outputs are
    // kept separately, in words 8 and 9 and in words 10 and 11.
    EXPECT_EQ(p.rows[1].words[10], 2u);
    EXPECT_EQ(p.rows[1].words[11], 4u);
    EXPECT_TRUE(p.terminal_rows.empty());  // no terminal closure with a tensor group
    EXPECT_EQ(three.stages[0].tensor_context, &large.wedge);
    // The tensor destination 66 plus its six components now sets the bound, where 52 + 4 = 56 did
    // without the tensor group.
    EXPECT_EQ(p.current_components, 72u);

    large.strategy = RecurrenceStrategy::TopologyReplay;
    // Under this strategy the row count no longer helps: both the tensor group and the closure
    // stay outside, and only the vector and partner groups are fused.
    EXPECT_EQ(tags(large.build()), (std::vector<std::uint32_t>{1, 2, 0, 0}));
    // A tensor row with another factor than its vector row keeps the tensor out.
    World unequal;
    unequal.add_tensor_group();
    unequal.total_rows = 1'000'000;
    unequal.tensor_rows[3].exact_factor = 1;
    unequal.descriptors[2].rows = unequal.tensor_rows;
    // The mismatch costs more than the tensor group: no stage is built at all, so the vector and
    // partner groups run separately too.
    EXPECT_TRUE(unequal.build().stages.empty());
}

TEST(DirectInteractionStages, DestinationMapsAndPermutations) {
    const std::vector<DirectContributionRow> a{row(0, 0, 0, 0, 7, 0, 0), row(0, 0, 0, 0, 3, 0, 0)};
    const std::vector<DirectContributionRow> b{row(0, 0, 0, 0, 3, 0, 0), row(0, 0, 0, 0, 7, 0, 0)};
    const auto ma = index_rows_by_destination(a), mb = index_rows_by_destination(b);
    ASSERT_TRUE(ma && mb);
    // The result relates positions: row 0 of a writes 7, which is row 1 of b, and row 1 of a
    // writes 3, which is row 0 of b. This is how partner factors are brought into the order of the
    // vector outputs.
    EXPECT_EQ(match_destination_permutation(*ma, *mb), (std::vector<std::uint32_t>{1, 0}));
    const std::vector<DirectContributionRow> repeated{row(0, 0, 0, 0, 3, 0, 0), row(0, 0, 0, 0, 3, 0, 0)};
    // With a repeated destination there would be two rows to choose from, so no map is returned at
    // all.
    EXPECT_FALSE(index_rows_by_destination(repeated));
    const std::vector<DirectContributionRow> other{row(0, 0, 0, 0, 3, 0, 0), row(0, 0, 0, 0, 8, 0, 0)};
    // A permutation needs equal sets of destinations: 8 in place of 7 fails, and so does a map
    // with only one of the two.
    EXPECT_FALSE(match_destination_permutation(*ma, *index_rows_by_destination(other)));
    EXPECT_FALSE(match_destination_permutation(*ma, *index_rows_by_destination(std::span(b).subspan(0, 1))));
}

TEST(DirectInteractionStages, RunRefusesAnAbsentStageAndTheRuntimeAStageOutsideItsArena) {
    const World w;
    const auto built = w.build();
    // Only stage 0 exists. The view is empty, so the answer has to come from the index check,
    // before any plane is used.
    const auto run = run_direct_interaction_stage(built.stages, 1, intr::DirectArenaView{});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(run.error().message, "direct interaction stage index is out of bounds");
    // A stage's bounds beyond the program's arena are refused when the
    // runtime is created.
    direct_runtime::DirectTileProgram program;
    program.external_source_count = 1;
    program.interactions.stages = built.stages;
    const auto runtime = direct_runtime::DirectRecurrenceRuntime::create(std::move(program), 8, 64);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().kind, CorvestaErrorKind::Integrity);
    EXPECT_EQ(runtime.error().message, "direct interaction stage 0 does not fit the arena");
}

// The world's groups as a tile program: the stage runs on one-point tiles
// of the whole program, and the profiled twin counts it as its member and
// closure groups (no fused fanout); tiles of two points run the groups.
TEST(DirectInteractionStages, ProfiledOnePointTilesCountTheStage) {
    World w;
    direct_runtime::DirectTileProgram program;
    program.external_source_count = 1;
    program.momentum_terms = {{0, 1}};
    // Four forms, since the rows use momentum indices 0 to 3. All of them select the same single
    // term, so every form carries the momentum of the one source.
    program.momentum_forms.assign(4, {0, 1});
    // Together with the two amplitude components and thirteen factors, this covers what the stage
    // asks for; 72 also has room for the unused tensor destinations up to 66 + 6.
    program.current_components = 72;
    program.amplitude_components = 2;
    program.amplitude_clear = {{0, 2}};
    for (int f = 0; f < 13; ++f) {
        program.factor_real.push_back(0.5 + f);
        program.factor_imag.push_back(0.25 * f);
    }
    // Builds one group in the form the runtime executes. The context points at a scale in w, so w
    // must stay alive for as long as the runtime does.
    const auto contribution = [&](const std::vector<DirectContributionRow>& rows, std::uint32_t kind,
                                  const intr::IntrinsicScale& scale, std::uint32_t left) {
        direct_runtime::DirectTileRowGroup g;
        g.role = DirectExecutorRole::Contribution;
        g.stage = 1;
        g.executor_id = static_cast<std::uint32_t>(program.groups.size());
        g.entry = contribution_kernel(kind);
        g.context = &scale;
        g.layout = direct_runtime::DirectRowLayout::Contribution;
        g.left_width = left;
        g.right_width = 4;
        g.destination_width = 4;
        g.uses_momenta = kind == 4;
        g.fused_kind = direct_runtime::fused_vertex_of(kind);
        for (const auto& r : rows) {
            const intr::ContributionRow row{r.parent0,     r.parent1,      r.momentum0, r.momentum1,
                                            r.destination, r.exact_factor, 0,           r.flags};
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&row);
            // The rows are stored as raw bytes in the layout the kernel reads, so they are
            // converted field by field to ContributionRow first and never copied from the
            // descriptor row type.
            g.rows.insert(g.rows.end(), bytes, bytes + sizeof row);
        }
        g.row_count = static_cast<std::uint32_t>(rows.size());
        program.groups.push_back(std::move(g));
    };
    contribution(w.vector_rows, 4, w.colour, 4);
    contribution(w.partner_rows, 2, w.tensor_vector, 6);
    direct_runtime::DirectTileRowGroup closure;
    closure.role = DirectExecutorRole::Closure;
    closure.stage = 2;
    closure.executor_id = 2;
    closure.entry = &intr::closure_reduce_kernel;
    closure.layout = direct_runtime::DirectRowLayout::Closure;
    // The closure rows need the same conversion. The row factor and the start of the component
    // factors are separate fields: 8 applies to the whole row, and 9 to 12 belong to the four
    // components.
    for (const auto& c : w.closure_rows) {
        intr::ClosureReduceRow row;
        row.left_component = c.parent0;
        row.right_component = c.parent1;
        row.amplitude_component = c.destination;
        row.row_factor = c.exact_factor;
        row.term_factor = c.component_factor_start;
        row.term_count = c.component_count;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&row);
        closure.rows.insert(closure.rows.end(), bytes, bytes + sizeof row);
    }
    closure.row_count = 2;
    program.groups.push_back(std::move(closure));
    // The stages are derived from the groups already in the program, so all groups have to be
    // added before this call and the result stored before the program is moved into the runtime.
    auto built = direct_runtime::testing::build_tile_interactions(program, w.currents);
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_EQ(built->stages.size(), 1u);
    ASSERT_FALSE(built->stages[0].program.terminal_rows.empty());
    program.interactions = std::move(*built);
    auto rt = direct_runtime::DirectRecurrenceRuntime::create(std::move(program), 8, 64);
    ASSERT_TRUE(rt) << rt.error().message;
    ASSERT_TRUE(rt->fill_identity_momenta(1, std::vector<double>{3.0, 1.0, 0.5, 0.25}));
    ASSERT_TRUE(rt->execute_tile_profiled(1));
    const auto& one = rt->profile();
    EXPECT_EQ(one.role_counters.interaction_stages, 1u);
    EXPECT_EQ(one.role_counters.fused_fanout_groups, 0u);
    // The stage is counted as if its groups had run: two contribution calls with 4 + 4 = 8 rows
    // and one closure call with 2 rows. That gives 3 kernel calls and 10 rows in total, keeping
    // profiles comparable whichever way a tile ran.
    EXPECT_EQ(one.role_counters.calls[1], 2u);
    EXPECT_EQ(one.role_counters.rows[1], 8u);
    EXPECT_EQ(one.role_counters.calls[3], 1u);
    EXPECT_EQ(one.role_counters.rows[3], 2u);
    EXPECT_EQ(one.kernel_calls.calls, 3u);
    EXPECT_EQ(one.kernel_calls.rows, 10u);
    EXPECT_EQ(one.kernel_calls.point_calls, 3u);
    EXPECT_EQ(one.tiles_executed, 1u);
    // Values are ordered by component and then by point, so each number appears twice and both
    // points carry the momentum used before.
    ASSERT_TRUE(rt->fill_identity_momenta(2, std::vector<double>{3.0, 3.0, 1.0, 1.0, 0.5, 0.5, 0.25, 0.25}));
    ASSERT_TRUE(rt->execute_tile_profiled(2));
    const auto& two = rt->profile();
    // The counters add up over runs. The stage count stays at 1 because the two-point tile ran its
    // groups separately, while the group calls double from 2 to 4 and from 1 to 2.
    EXPECT_EQ(two.role_counters.interaction_stages, 1u);
    EXPECT_EQ(two.role_counters.calls[1], 4u);
    EXPECT_EQ(two.role_counters.calls[3], 2u);
    // Each call counts once per point: three calls on one point and three on two points make 3 + 6
    // = 9.
    EXPECT_EQ(two.kernel_calls.point_calls, 3u + 3u * 2u);
}

// Crafted rows (any parent, momentum, destination or factor index, any
// flags) either build no stage or a stage whose kernel reads and writes
// only inside an arena of exactly its requirement bounds (the sanitizer
// pass checks every access).
TEST(DirectInteractionStages, FuzzedRowsStayInsideTheStageBounds) {
    std::mt19937_64 rng(37);
    // Values up to 80 reach past the highest component in use, 71, so altered indices fall both on
    // existing currents and outside them. One draw of pick is zero with a chance of 1 in 16.
    std::uniform_int_distribution<std::uint32_t> small(0, 80), pick(0, 15);
    std::size_t built_stages = 0;
    for (int round = 0; round < 4000; ++round) {
        World w;
        // Odd rounds add the tensor group and the large row count, so that both kinds of stage are
        // exercised.
        if (round % 2 == 1) {
            w.add_tensor_group();
            w.total_rows = 1'000'000;
        }
        const auto mutate = [&](std::vector<DirectContributionRow>& rows) {
            for (auto& r : rows) {
                // Most rows stay intact. If every row were altered, hardly any World would still
                // form a stage and the kernel would rarely run.
                if (pick(rng) != 0) continue;
                std::uint32_t* fields[6] = {&r.parent0,   &r.parent1,     &r.momentum0,
                                            &r.momentum1, &r.destination, &r.exact_factor};
                *fields[pick(rng) % 6] = pick(rng) == 0 ? kAbsent : small(rng);
            }
        };
        mutate(w.vector_rows);
        mutate(w.partner_rows);
        mutate(w.tensor_rows);
        if (pick(rng) == 0) w.closure_rows[pick(rng) % 2].parent1 = small(rng);
        for (auto& d : w.descriptors) {
            if (d.capability && d.capability->vertex_kind == 4) d.rows = w.vector_rows;
            if (d.capability && d.capability->vertex_kind == 2) d.rows = w.partner_rows;
            if (d.capability && d.capability->vertex_kind == 3) d.rows = w.tensor_rows;
            if (d.role == DirectExecutorRole::Closure) d.closure_rows = w.closure_rows;
        }
        // Called directly and not through build, so that a failure stops the test at once. Altered
        // rows may leave no stage, but they must not make the builder return an error.
        const auto built = build_direct_interaction_stages(w.descriptors, w.currents, w.total_rows, w.strategy);
        ASSERT_TRUE(built) << built.error().message;
        for (std::uint32_t k = 0; k < built->stages.size(); ++k) {
            ++built_stages;
            const auto& p = built->stages[k].program;
            // Every plane has exactly the length the program states, with no slack, so an access
            // one element past a bound leaves the allocation and a sanitizer can report it.
            std::vector<double> cr(p.current_components, 0.5), ci(p.current_components, 0.25);
            std::vector<double> ar(p.amplitude_components), ai(p.amplitude_components);
            // The count is widened before the multiplication, which would otherwise be done in 32
            // bits.
            std::vector<double> mom(4 * std::size_t{p.momentum_count}, 1.5);
            std::vector<double> fr(p.factor_count, 1.0), fi(p.factor_count, 0.5);
            std::vector<double> no_parameters;
            intr::DirectArenaView v = test_support::arena_view(1, cr, ci, mom, no_parameters, no_parameters, fr, fi);
            v.amplitude_real = ar.data();
            v.amplitude_imag = ai.data();
            v.amplitude_len = ar.size();
            (void)run_direct_interaction_stage(built->stages, k, v);
        }
    }
    // Makes sure that enough of the 4000 rounds reached the kernel; if the altered rows nearly
    // always prevented a stage, the loop would pass without testing any access.
    EXPECT_GT(built_stages, 1000u);
}

}  // namespace
}  // namespace corvesta::recurrence::direct_backend
