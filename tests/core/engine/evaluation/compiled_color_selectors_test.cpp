// Compiled colour selectors over the leading-colour g g > g g manifest of the
// test-side generator, its output slots tagged with the sectors they serve
// (roots by their colour sector, currents by the sectors of their readers):
// every sector gets its ordering's roots and currents, and every broken tag,
// slot table or schedule is refused by its message before anything runs.
// Below them the closure check on its own, and the selector schedules of a
// materialised helicity recurrence on a hand-built four-current plan.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "core/engine/manifest_records/execution_manifest.hpp"
#include "core/engine/evaluation/compiled_color_selectors.hpp"
#include "core/engine/evaluation/materialized_selector_schedules.hpp"
#include "tests/support/compiled_generator.hpp"
#include "tests/support/refusal_table.hpp"

namespace corvesta::evaluation {
namespace {

using manifest_records::ExecutionManifest;

// Drives the compiled selector loader, the closure check and the materialised schedule loader, and
// compares the schedules or the exact refusals they give. The generator's text is produced once
// and kept, while each call parses it anew, so a test can edit its manifest without touching
// another's. The loader tests start from such a manifest and damage one place at a time. The later
// tests need no generator: they build small slot tables by hand, where every chunk, current and
// root can be followed by eye.
ExecutionManifest tagged() {
    static const std::string text = test_support::generator("gg_gg plane_arena color_selectors");
    auto m = manifest_records::read_execution_manifest_document(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    return std::move(*m);
}

// Three outcomes are possible: an error, success without selectors when the manifest has no tags,
// or a map from sector to schedule. The stage evaluators are dereferenced here, so the manifest
// must carry them.
Result<std::optional<CompiledColorSelectors>> selectors_of(const ExecutionManifest& m,
                                                           const std::set<std::int64_t>& lc = {}) {
    return load_compiled_color_selectors(*m.compiled.stage_evaluators, m.runtime_schema, lc);
}

class ColorSelectors : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the generator is not called
        // without its source tree.
        if (std::getenv("CORVESTA_SOURCE_DIR") == nullptr) GTEST_SKIP() << "no source tree for the generator";
    }
};

TEST_F(ColorSelectors, EverySectorRunsItsOrderingAlone) {
    const ExecutionManifest m = tagged();
    auto selectors = selectors_of(m);
    ASSERT_TRUE(selectors) << selectors.error().message;
    ASSERT_TRUE(selectors->has_value());
    // Four gluons have 3! = 6 cyclic orderings at leading colour, one sector for each.
    ASSERT_EQ((*selectors)->size(), 6u);
    const auto& roots = m.runtime_schema.amplitude_stage.roots;
    for (const auto& [sector, schedule] : **selectors) {
        SCOPED_TRACE(sector);
        // One amplitude chunk per root: the sector's sixteen roots.
        ASSERT_EQ(schedule->amplitude_chunks.size(), 16u);
        // The chunk id can index the roots directly only because each amplitude chunk writes
        // exactly one root.
        for (std::uint64_t chunk : schedule->amplitude_chunks) EXPECT_EQ(roots[chunk].color_sector_id, sector);
        // Fatal on purpose, since both stages are indexed below.
        ASSERT_EQ(schedule->stage_chunks.size(), 2u);
        // Its eight three-gluon currents, and the two-gluon currents they read
        // (two pairs of four helicity states each).
        EXPECT_EQ(schedule->stage_chunks[1].size(), 8u);
        EXPECT_EQ(schedule->stage_chunks[0].size(), 8u);
    }
    // Without tags there are no selectors, even with LC replay sectors.
    auto plain = manifest_records::read_execution_manifest_document(test_support::generator("gg_gg plane_arena"));
    ASSERT_TRUE(plain);
    // Replay sectors are passed although no slot is tagged; the result must be an empty success,
    // not a mismatch error.
    auto none = selectors_of(*plain, {0, 1});
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
}

TEST_F(ColorSelectors, Refusals) {
    // One damaged input and its expected refusal. An empty edit leaves the manifest as generated,
    // for the row where only the replay sectors are wrong.
    struct Refusal {
        std::string label;
        std::function<void(ExecutionManifest&)> edit;
        std::set<std::int64_t> lc;
        CorvestaErrorKind kind;
        std::string message;  // a prefix when `prefix`
        bool prefix = false;
    };
    // The explicit reference return type matters: a deduced one would return a copy, and the edits
    // would never reach the manifest. The index counts from zero while the messages count from
    // one, so index 0 is reported as stage 1.
    const auto stage = [](ExecutionManifest& m, std::size_t k) -> evaluator::GenericSerializedStageEvaluatorManifest& {
        return m.compiled.stage_evaluators->stages[k];
    };
    // Slot 0 of the first stage serves sectors 0 and 4. Dropping 0 starves a reader in that
    // sector, writing 0 twice breaks the id list, and adding 7 names a sector that no root has.
    // Stretching slot 3 by four components makes it run into chunk 4, whose own slot serves other
    // sectors. The layout row differs from the accepted name only in the case of its last letter,
    // so the comparison is exact. The last row alone expects an Integrity error, which is why the
    // kind is stored per row.
    const std::vector<Refusal> table = {
        {"a pair current loses a sector its reader needs",
         [&](auto& m) { stage(m, 0).output_slots[0].color_selector_domain_ids = {4}; },
         {},
         CorvestaErrorKind::Artifact,
         "compiled color selector sector 0 stage 1 evaluator chunk ",
         true},
        {"a repeated sector id",
         [&](auto& m) { stage(m, 0).output_slots[0].color_selector_domain_ids = {0, 0, 4}; },
         {},
         CorvestaErrorKind::Artifact,
         "compiled color selector stage gg_gg.stage1 has invalid materialized-sector coverage"},
        {"a sector with currents but no roots",
         [&](auto& m) { stage(m, 0).output_slots[0].color_selector_domain_ids = {0, 4, 7}; },
         {},
         CorvestaErrorKind::Artifact,
         "compiled color selector sector 7 has no amplitude chunk coverage"},
        {"a slot reaching into the next chunk's sectors",
         [&](auto& m) { stage(m, 0).output_slots[3].output_stop += 4; },
         {},
         CorvestaErrorKind::Artifact,
         "compiled color selector stage gg_gg.stage1 evaluator chunk 4 crosses selector domains"},
        // The slot table is bound before any tag is read.
        {"an empty output slot",
         [&](auto& m) { stage(m, 1).output_slots[0].output_stop = stage(m, 1).output_slots[0].output_start; },
         {},
         CorvestaErrorKind::Artifact,
         "helicity recurrence stage 2 has a stale current or output range"},
        {"other LC replay sectors",
         {},
         {0, 1},
         CorvestaErrorKind::Artifact,
         "compiled color-selector metadata does not match LC topology-replay sectors"},
        {"a repeated value slot",
         [](auto& m) { m.runtime_schema.value_storage.value_slots[1].value_slot_id = 0; },
         {},
         CorvestaErrorKind::Artifact,
         "runtime schema repeats value slot 0"},
        {"overlapping value slots",
         [](auto& m) { m.runtime_schema.value_storage.value_slots[1].component_start = 3; },
         {},
         CorvestaErrorKind::Artifact,
         "value slot 1 overlaps another global value component range"},
        {"a stage without stage-local inputs",
         [&](auto& m) { stage(m, 0).parameter_layout = "stage-local-value-momentuM"; },
         {},
         CorvestaErrorKind::Artifact,
         "compiled selector stage gg_gg.stage1 requires stage-local input metadata"},
        {"a repeated input component",
         [&](auto& m) {
             // Two input components now claim the same parameter, so one parameter is filled
             // twice.
             stage(m, 0).input_components[1].parameter_index = stage(m, 0).input_components[0].parameter_index;
         },
         {},
         CorvestaErrorKind::Artifact,
         "compiled selector stage gg_gg.stage1 has duplicate or stale input-component metadata"},
        {"a current output slot in the amplitude stage",
         [](auto& m) { m.compiled.stage_evaluators->amplitude_stage.output_slots[0].current_id = 3; },
         {},
         CorvestaErrorKind::Artifact,
         "helicity recurrence amplitude evaluator has an invalid output slot"},
        {"fewer plan stages than stage evaluators",
         [](auto& m) { m.runtime_schema.stages.pop_back(); },
         {},
         CorvestaErrorKind::Integrity,
         "compiled color selector sector 0 has inconsistent stage coverage"},
    };
    for (const Refusal& r : table) {
        SCOPED_TRACE(r.label);
        // Parsed again for every row, so no edit carries over to the next.
        ExecutionManifest m = tagged();
        // Calling an empty std::function would throw, hence the guard.
        if (r.edit) r.edit(m);
        auto selectors = selectors_of(m, r.lc);
        ASSERT_FALSE(selectors);
        EXPECT_EQ(selectors.error().kind, r.kind);
        // The prefix row leaves open which chunk is reported and which ancestors it lacks; all
        // other rows fix the whole text.
        if (r.prefix) EXPECT_THAT(selectors.error().message, ::testing::StartsWith(r.message));
        else EXPECT_EQ(selectors.error().message, r.message);
    }
}

// The closure check on its own: counts, order, ancestors within one stage,
// and a confinement to a domain's currents and roots.
TEST(SelectorSchedule, ClosureChecks) {
    RuntimeSchemaSlots slots;
    // Stage 0: chunk 0 writes current 2 from source 0, chunk 1 writes 3 from 2.
    slots.stages.push_back({{{2}, {3}}, {{0}, {2}}});
    // Amplitude chunk 0 writes root 0 from current 2, which stage chunk 0 must have produced;
    // chunk 1 writes root 1 straight from source 1.
    slots.amplitude_chunk_roots = {{0}, {1}};
    slots.amplitude_chunk_inputs = {{2}, {1}};
    // Currents 0 and 1 are available from the start; 2 and 3 exist only once a scheduled chunk has
    // written them.
    const std::vector<bool> sources = {true, true, false, false};
    struct Case {
        std::string label;
        std::vector<std::vector<std::uint64_t>> stages;
        std::vector<std::uint64_t> amplitude;
        // An absent set means no confinement; a present one limits which currents may be read or
        // written, or which roots may be written.
        std::optional<IdSet64> currents, roots;
        std::string message;  // empty: accepted
    };
    // A schedule needs one list per stage, even an empty one: {{}} passes and {} is a wrong stage
    // count. Chunk 1 reads current 2 from chunk 0 of its own stage, which does not count as
    // computed, because ancestors must come from an earlier stage. Amplitude chunk 2 is stale, as
    // only 0 and 1 exist. With the domain limited to current 0, even source 1 is missing for
    // amplitude chunk 1.
    const std::vector<Case> cases = {
        {"empty schedule", {{}}, {}, {}, {}, ""},
        {"chunk and root", {{0}}, {0}, {}, {}, ""},
        {"wrong stage count", {}, {}, {}, {}, "s has 0 stage schedules, expected 1"},
        {"unordered", {{1, 0}}, {}, {}, {}, "s stage 0 active chunks contain stale, duplicate, or unordered ids"},
        {"same-stage ancestor", {{0, 1}}, {}, {}, {}, "s stage 0 evaluator chunk 1 is missing compiled ancestors [2]"},
        {"stale amplitude chunk",
         {{}},
         {2},
         {},
         {},
         "s active amplitude chunks contain stale, duplicate, or unordered ids"},
        {"source outside the domain",
         {{}},
         {1},
         IdSet64{0},
         {},
         "s amplitude evaluator chunk 1 is missing compiled ancestors [1]"},
        {"chunk outside the domain",
         {{0}},
         {},
         IdSet64{0, 1},
         {},
         "s stage 0 evaluator chunk 0 crosses selector domains through currents [2]"},
        {"root outside the domain",
         {{0}},
         {0},
         {},
         IdSet64{1},
         "s amplitude evaluator chunk 0 crosses selector domains through roots [0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first argument is the label that opens every message.
        const Status s = validate_selector_schedule("s", sources, slots, c.stages, c.amplitude, c.currents, c.roots);
        if (c.message.empty()) {
            EXPECT_TRUE(s) << s.error().message;
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind, CorvestaErrorKind::Artifact);
            EXPECT_EQ(s.error().message, c.message);
        }
    }
}

// The selector schedules of a materialised helicity recurrence on four
// currents: sources 0 (leg 1) and 1 (leg 2), and 2 and 3, one stage chunk
// writing each; root 0 = (0, 2) and root 1 = (1, 3), one amplitude chunk
// each. Domain 0 runs root 0; domain 1 is a structural zero. The refusals
// are those no artifact reaches, the plan, slot and proof checks before
// them refusing such inputs first, and the list of several uncovered
// currents.
TEST(MaterializedSelectorSchedules, DomainsGetTheirChunksAndEveryFaultItsMessage) {
    using helicity_lane::HelicityMaterializedSelectorScheduleManifest;
    // A complete, valid input that each refusal row damages in its own copy. The domains differ
    // only in the state of leg 1: -1 in domain 0 and +1 in domain 1.
    struct Fixture {
        std::vector<helicity_lane::HelicitySelectorDomainManifest> domains{{0, true, {{1, -1}, {2, 1}}},
                                                                           {1, true, {{1, 1}, {2, 1}}}};
        helicity_lane::HelicityRecurrenceMaterializationManifest m;
        // In order: which currents are sources, the two currents each root combines, the slot
        // tables filled in by the constructor, and the leg of each source current.
        HelicityScheduleSchema schema{
            {true, true, false, false}, {{0, 2}, {1, 3}}, RuntimeSchemaSlots{}, {{0, 1}, {1, 2}}};
        // Both domains are complete, and domain 1 is also listed as zero, matching the flag on its
        // schedule.
        std::set<std::uint64_t> complete{0, 1}, zero{1};
        Fixture() {
            // Current 1 is active in domain 0 although root 0 reads only 0 and 2; the row that
            // erases its leg label relies on this.
            m.selector_schedules = {HelicityMaterializedSelectorScheduleManifest{0, {0, 1, 2}, {0}, false},
                                    HelicityMaterializedSelectorScheduleManifest{1, {}, {}, true}};
            m.amplitude_routes.push_back({0, {0}, {}, false});
            // Chunk 0 writes current 2 from source 0, and chunk 1 writes current 3 from source 1.
            schema.schema_slots->stages.push_back({{{2}, {3}}, {{0}, {1}}});
            schema.schema_slots->amplitude_chunk_roots = {{0}, {1}};
            schema.schema_slots->amplitude_chunk_inputs = {{0, 2}, {1, 3}};
        }
        auto load() const { return load_materialized_selector_schedules(domains, m, schema, complete, zero); }
    };
    const Fixture good;
    auto loaded = good.load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 2u);
    // Chunk 0 is kept because it writes active current 2; chunk 1 is dropped because current 3 is
    // not active.
    EXPECT_EQ((*loaded)[0].stage_chunks, (std::vector<std::vector<std::uint64_t>>{{0}}));
    EXPECT_EQ((*loaded)[0].amplitude_chunks, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE((*loaded)[1].structural_zero);
    // A structural zero still has one entry per stage, here an empty one, so its shape matches
    // that of a live domain.
    EXPECT_EQ((*loaded)[1].stage_chunks, (std::vector<std::vector<std::uint64_t>>{{}}));
    EXPECT_TRUE((*loaded)[1].amplitude_chunks.empty());

    struct Refusal {
        std::string label;
        std::function<void(Fixture&)> edit;
        std::string message;
    };
    const std::vector<Refusal> table = {
        {"no complete domain, no schedule, no stage evaluators",
         [](Fixture& f) {
             // Even with no domain and no schedule left to serve, the absent slot tables are
             // refused.
             f.complete.clear();
             f.zero.clear();
             f.m.selector_schedules.clear();
             f.schema.schema_slots.reset();
         },
         "helicity materialized selector schedules require serialized stage evaluators"},
        {"a live domain that no route names and that lists no root",
         [](Fixture& f) {
             // Both the routes and the schedule's own root list are emptied, so they agree with
             // each other and only the lack of roots is left to refuse.
             f.m.amplitude_routes.clear();
             f.m.selector_schedules[0].active_root_ids.clear();
         },
         "helicity selector schedule 0 has no active amplitude roots"},
        {"an active source without its source state", [](Fixture& f) { f.schema.source_leg_labels.erase(1); },
         "helicity selector schedule 0 references source current 1 without source metadata"},
        {"active currents no stage chunk writes, all of them listed",
         [](Fixture& f) {
             // All four currents become active while both chunks keep their place but write
             // nothing. Sources 0 and 1 need no writer, so the message lists just 2 and 3.
             f.m.selector_schedules[0].active_current_ids = {0, 1, 2, 3};
             f.m.selector_schedules[0].active_root_ids = {0, 1};
             // Root 1 is now active as well, so it gets a route of its own to stay consistent with
             // the schedule.
             f.m.amplitude_routes.push_back({1, {0}, {}, false});
             f.schema.schema_slots->stages[0].chunk_currents = {{}, {}};
         },
         "helicity selector schedule 0 has active non-source currents without compiled stage output coverage: [2, 3]"},
        {"an active root no amplitude chunk writes",
         [](Fixture& f) { f.schema.schema_slots->amplitude_chunk_roots[0].clear(); },
         "helicity selector schedule 0 has active roots without compiled amplitude output coverage"},
    };
    test_support::expect_refusals(
        table,
        [](const Refusal& r) {
            // A new fixture for each row, so the damage stays within that row.
            Fixture f;
            r.edit(f);
            return f.load();
        },
        CorvestaErrorKind::Artifact);
}

}  // namespace
}  // namespace corvesta::evaluation
