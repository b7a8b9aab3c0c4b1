/*
 * Drives the chunked construction of a query family with a fake family in place of the real steps.
 * The builder takes slots from a cursor in chunks of the worker count, constructs them, checks the
 * outcomes, opens the binding once, extends it by the nonzero traces and accumulates these one by
 * one. Each accumulated trace gets the next destination, recorded in a projection indexed by slot;
 * structural zeros keep an empty entry. The remaining tests cover the contracted slot mapping,
 * throttled progress with cancellation, and the events sent for a family that is already retained.
 */
#include "core/recurrence/on_the_fly/family/streamed_query_family.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvesta::on_the_fly {
namespace {

// Writes the slot into the query twice, so that queries of different slots compare unequal and the
// fake can read the slot back from the permutation. Slot 1002 gives digest bytes 234 and 3, since
// 3 × 256 + 234 = 1002.
DecodedLcQuery query_of(std::uint64_t slot) {
    DecodedLcQuery q;
    q.digest[0] = static_cast<std::uint8_t>(slot);
    q.digest[1] = static_cast<std::uint8_t>(slot >> 8);
    q.external_permutation = {static_cast<std::uint32_t>(slot)};
    return q;
}

// A fake family: slots in `zeros` are structurally zero; every step is
// counted, and the accumulation records the slots it saw in order.
struct FakeFamily {
    FakeFamily(std::vector<bool> zeros, std::size_t workers) : zero(std::move(zeros)), worker_count(workers) {}
    std::vector<bool> zero;
    std::size_t worker_count = 1;
    std::vector<std::size_t> chunk_sizes;
    int opened = 0, extended = 0;
    std::vector<std::uint64_t> accumulated;
    // Running total that the builder reads through query_count to check that a chunk added as many
    // destinations as it has traces.
    std::uint32_t queries = 0;
    // Faults to inject.
    std::optional<std::uint64_t> drop_outcome_in_chunk_of;  // construct one outcome too few
    std::optional<std::uint64_t> change_query_of;           // the outcome names another query
    // When false, accumulation still records its slots but the total stays put, which imitates a
    // binding that lost its queries.
    bool accumulate_counts = true;

    // The steps hold a pointer to this family, so it must stay in place and outlive them.
    StreamedFamilySteps steps() {
        StreamedFamilySteps s;
        s.query_of_slot = [](std::uint64_t slot) -> Result<DecodedLcQuery> { return query_of(slot); };
        s.construct_chunk =
            [this](std::span<const DecodedLcQuery> chunk) -> Result<std::vector<QueryConstructionOutcome>> {
            EXPECT_LE(chunk.size(), worker_count);
            chunk_sizes.push_back(chunk.size());
            std::vector<QueryConstructionOutcome> out;
            for (const DecodedLcQuery& q : chunk) {
                const std::uint64_t slot = q.external_permutation[0];
                // An empty optional compares unequal to any slot, so nothing is dropped unless a
                // test asks for it.
                if (drop_outcome_in_chunk_of == slot) continue;
                QueryConstructionOutcome o;
                // Adding 1000 leads outside the slots of these tests, so the changed query cannot
                // match another one in the chunk.
                o.query = change_query_of == slot ? query_of(slot + 1000) : q;
                // A present recurrence makes the outcome a trace to bind; an outcome without one
                // counts as a structural zero.
                if (!zero[slot]) {
                    o.recurrence.emplace();
                    o.recurrence->projection_collected = true;
                    o.recurrence->projected = false;
                }
                out.push_back(std::move(o));
            }
            return out;
        };
        s.open_binding = [this]() -> Status {
            ++opened;
            return {};
        };
        s.extend_binding = [this](std::span<const StreamedTrace> traces) -> Status {
            // A chunk of structural zeros must skip this step altogether and not call it with an
            // empty list.
            EXPECT_FALSE(traces.empty());
            ++extended;
            return {};
        };
        s.accumulate = [this](const StreamedTrace& t) -> Status {
            accumulated.push_back(t.outcome->query.external_permutation[0]);
            if (accumulate_counts) ++queries;
            return {};
        };
        s.query_count = [this] { return queries; };
        return s;
    }
};

struct ChunkRun {
    Result<bool> result;
    StreamedFamilyProgress progress;
    std::vector<std::optional<std::uint64_t>> projection;
};

ChunkRun run(FakeFamily& family, const StreamedQuerySlots& slots, std::uint64_t cursor = 0,
             WarmUpProgressObserver* observer = nullptr) {
    // The projection starts with one empty entry per slot, so an entry that is still empty
    // afterwards means the slot got no destination. The initial false is a placeholder until the
    // build returns.
    ChunkRun r{false, {}, std::vector<std::optional<std::uint64_t>>(slots.slot_count)};
    // A nonzero cursor resumes a build: slots before it are taken as done.
    r.progress.cursor = cursor;
    r.progress.observer = observer;
    r.progress.projection = &r.projection;
    // The family's worker count is passed as the chunk size, and the fake checks the chunks
    // against the same number.
    r.result = build_streamed_query_family(slots, family.worker_count, family.steps(), r.progress);
    return r;
}

StreamedQuerySlots lc_slots(std::uint64_t n) {
    StreamedQuerySlots s;
    s.slot_count = n;
    return s;
}

TEST(StreamedQueryFamily, DestinationsFollowSlotOrderWhateverTheWorkerCount) {
    // Slots 2, 3 and 4 are structural zeros: with two workers they fill a
    // chunk of their own, which must bind nothing.
    const std::vector<bool> zero{false, false, true, true, true, false, false};
    // Destinations number only the nonzero slots, without gaps: slots 5 and 6 follow slot 1 and
    // get 2 and 3.
    std::vector<std::optional<std::uint64_t>> expected{0, 1, std::nullopt, std::nullopt, std::nullopt, 2, 3};
    // Two workers split the 7 slots into {0,1}, {2,3}, {4,5} and {6}, three into {0,1,2}, {3,4,5}
    // and {6}, and eight take them in one chunk. The result must not depend on the split.
    for (std::size_t workers : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        FakeFamily family{zero, workers};
        ChunkRun r = run(family, lc_slots(zero.size()));
        ASSERT_TRUE(r.result) << r.result.error().message;
        EXPECT_TRUE(*r.result);
        EXPECT_EQ(r.projection, expected);
        // The cursor counts slots looked at, including the structural zeros, and so ends at 7 and
        // not at 4.
        EXPECT_EQ(r.progress.cursor, zero.size());
        EXPECT_TRUE(r.progress.binding_opened);
        EXPECT_EQ(family.opened, 1);
        EXPECT_EQ(family.accumulated, (std::vector<std::uint64_t>{0, 1, 5, 6}));
        // Chunks of the worker count, the last one shorter.
        std::size_t total = 0;
        for (std::size_t i = 0; i < family.chunk_sizes.size(); ++i) {
            // Only the last chunk may be short, as with 7 slots and 2 workers.
            if (i + 1 < family.chunk_sizes.size()) {
                EXPECT_EQ(family.chunk_sizes[i], workers);
            }
            total += family.chunk_sizes[i];
        }
        EXPECT_EQ(total, zero.size());
    }
    FakeFamily two{zero, 2};
    (void)run(two, lc_slots(zero.size()));
    EXPECT_EQ(two.extended, 3);  // chunks {0,1}, {5} and {6}; {2,3} and {4} bind nothing
}

TEST(StreamedQueryFamily, NothingToBuildTouchesNothing) {
    FakeFamily none{{false, false}, 2};
    // The cursor already stands at the end. The call succeeds with the answer false, meaning that
    // nothing was added, and constructs no chunk.
    ChunkRun at_end = run(none, lc_slots(2), 2);
    ASSERT_TRUE(at_end.result);
    EXPECT_FALSE(*at_end.result);
    EXPECT_TRUE(none.chunk_sizes.empty());
    FakeFamily empty{{}, 2};
    EXPECT_FALSE(*run(empty, lc_slots(0)).result);

    // Zeros have to be constructed to be recognized, so the cursor moves to the end, but the
    // binding stays unopened and the answer is false.
    FakeFamily zeros{{true, true, true}, 2};
    ChunkRun r = run(zeros, lc_slots(3));
    ASSERT_TRUE(r.result);
    EXPECT_FALSE(*r.result);
    EXPECT_EQ(r.progress.cursor, 3u);
    EXPECT_FALSE(r.progress.binding_opened);
    EXPECT_EQ(zeros.opened + zeros.extended, 0);
    for (const auto& entry : r.projection) EXPECT_FALSE(entry);
}

TEST(StreamedQueryFamily, ConstructionThatChangesItsChunkIsRefused) {
    struct Case {
        const char* name;
        void (*edit)(FakeFamily&);
        std::string lc, contracted;
        // First slot of the chunk that fails. With 2 workers a fault at slot 2 or 3 shows in chunk
        // {2,3}, which starts at 2.
        std::uint64_t failing_chunk_start;
    };
    const Case cases[] = {
        {"outcome missing", [](FakeFamily& f) { f.drop_outcome_in_chunk_of = 3; },
         "on-the-fly LC warm-up trace builder changed a chunk count",
         "on-the-fly contracted trace builder changed a chunk count", 2},
        {"trace query", [](FakeFamily& f) { f.change_query_of = 1; },
         "on-the-fly LC warm-up trace query changed during construction",
         "on-the-fly contracted trace query changed during construction", 0},
        {"zero query", [](FakeFamily& f) { f.change_query_of = 2; },
         "on-the-fly LC warm-up structural-zero query changed during construction",
         "on-the-fly contracted structural-zero query changed during construction", 2},
        {"uncounted", [](FakeFamily& f) { f.accumulate_counts = false; },
         "on-the-fly LC warm-up streamed destination range changed a chunk count",
         "on-the-fly streamed destination range changed a chunk count", 0},
    };
    // An identity mapping for 3 colours keeps projection slot and query slot equal, so the same
    // failing range holds for both instances.
    const std::vector<std::uint32_t> identity{0, 1, 2};
    for (const Case& c : cases) {
        for (bool contracted : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (contracted ? " contracted" : " LC"));
            // Slot 2 is the only structural zero. Changing its query therefore gives the
            // structural-zero message, while changing slot 1 gives the trace one.
            FakeFamily family{{false, false, true, false, false, false}, 2};
            c.edit(family);
            StreamedQuerySlots slots = lc_slots(6);
            // Both instances go through the same checks and differ in the wording of the error; 3
            // colours × 2 helicities match the 6 slots.
            if (contracted) {
                slots.instance = StreamedFamilyInstance::Contracted;
                slots.structural_color_count = 3;
                slots.helicity_count = 2;
                slots.destination_mapping = identity;
            }
            ChunkRun r = run(family, slots);
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error().kind, CorvestaErrorKind::Integrity);
            EXPECT_EQ(r.result.error().message, contracted ? c.contracted : c.lc);
            // Nothing of the failing chunk got a destination.
            for (std::uint64_t p = c.failing_chunk_start; p < r.projection.size(); ++p)
                EXPECT_FALSE(r.projection[p]) << p;
        }
    }
}

TEST(StreamedQueryFamily, ContractedSlotsMapThroughTheDestinationMapping) {
    // C = 3, H = 2, mapping (2, 0, 1): slot 4 (helicity 1, colour 1) fills 3.
    const std::vector<std::uint32_t> mapping{2, 0, 1};
    StreamedQuerySlots slots;
    slots.instance = StreamedFamilyInstance::Contracted;
    slots.slot_count = 6;
    slots.structural_color_count = 3;
    slots.helicity_count = 2;
    slots.destination_mapping = mapping;
    // Slot 4 splits into colour 4 % 3 = 1 and helicity 4 / 3 = 1, which gives mapping[1] + 1 × 3 =
    // 0 + 3 = 3.
    EXPECT_EQ(*contracted_projection_slot(slots, 4), 3u);
    // Four workers cut the 6 slots into chunks of 4 and 2, so the chunk border falls inside
    // helicity 1 and the mapping cannot lean on chunks.
    FakeFamily family{std::vector<bool>(6, false), 4};
    ChunkRun r = run(family, slots);
    ASSERT_TRUE(r.result) << r.result.error().message;
    // Slot s has destination s; projection slot mapping[s % 3] + (s / 3) × 3.
    std::vector<std::optional<std::uint64_t>> expected{1, 2, 0, 4, 5, 3};
    // Destinations still follow slot order; only their place in the projection is permuted. Slot 0
    // goes to entry 2 and slot 3 to entry 2 + 3 = 5, so these hold 0 and 3.
    EXPECT_EQ(r.projection, expected);

    struct Case {
        std::vector<std::uint32_t> mapping;
        CorvestaErrorKind kind;
        std::string message;
    };
    // The first mapping has no entry for colour 2. The second sends colour 1 to 3, outside 0 to 2.
    // The third sends slots 0 and 1 both to entry 0, where the later one would overwrite the
    // destination of the earlier.
    for (const Case& c :
         {Case{{2, 0}, CorvestaErrorKind::Integrity, "on-the-fly contracted owner is outside its destination mapping"},
          Case{{2, 3, 1},
               CorvestaErrorKind::Integrity,
               "on-the-fly contracted destination is outside the structural group domain"},
          Case{{0, 0, 1}, CorvestaErrorKind::Integrity, "on-the-fly contracted projection slot is repeated"}}) {
        SCOPED_TRACE(c.message);
        StreamedQuerySlots bad = slots;
        bad.destination_mapping = c.mapping;
        FakeFamily f{std::vector<bool>(6, false), 4};
        ChunkRun failed = run(f, bad);
        ASSERT_FALSE(failed.result);
        EXPECT_EQ(failed.result.error().kind, c.kind);
        EXPECT_EQ(failed.result.error().message, c.message);
    }
}

// The slot count, helicities and colours must agree: otherwise slots would
// map past the projection or leave part of it unfilled.
TEST(StreamedQueryFamily, ContractedRequestThatBreaksItsShapeIsAnInternalError) {
    const std::vector<std::uint32_t> mapping{0, 1, 2};
    struct Case {
        std::uint64_t n, h, c;
    };
    // The slot count must be helicities × colours. The cases have no colours at all, 5 slots
    // instead of 2 × 3 = 6, and 6 instead of 3 × 3 = 9.
    for (const Case c : {Case{6, 2, 0}, Case{5, 2, 3}, Case{6, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.h << " " << c.c);
        StreamedQuerySlots slots;
        slots.instance = StreamedFamilyInstance::Contracted;
        slots.slot_count = c.n;
        slots.helicity_count = c.h;
        slots.structural_color_count = c.c;
        slots.destination_mapping = mapping;
        FakeFamily family{std::vector<bool>(9, false), 2};
        ChunkRun r = run(family, slots);
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().kind, CorvestaErrorKind::Internal);
        EXPECT_EQ(r.result.error().message,
                  fmt::format("on-the-fly contracted streamed construction has {} slots for {} helicities of {} "
                              "structural colors",
                              c.n, c.h, c.c));
        // The shape is checked before the first chunk, so no construction work is done for a
        // request that cannot be mapped.
        EXPECT_TRUE(family.chunk_sizes.empty());
    }
}

TEST(StreamedQueryFamily, ProgressUpdatesAreThrottledAndCanCancel) {
    using namespace std::chrono_literals;
    // A clock under the test's control makes the throttling exact, with no waiting and no
    // dependence on the speed of the machine.
    WarmUpClock::time_point now{};
    std::vector<std::uint64_t> reported;
    WarmUpProgressObserver observer;
    observer.clock = [&] { return now; };
    observer.read_statm = [] { return std::optional<std::string>{}; };
    // Captured by reference, so the same observer can be switched from continuing to stopping
    // between the two builds.
    bool stop = false;
    observer.callback = [&](const WarmUpProgressEvent& e) -> Result<WarmUpAnswer> {
        EXPECT_EQ(e.kind, WarmUpEventKind::Update);
        EXPECT_EQ(e.stage, WarmUpStage::QueryFamily);
        EXPECT_EQ(e.total, 6u);
        reported.push_back(e.completed);
        return stop ? WarmUpAnswer::Stop : WarmUpAnswer::Continue;
    };
    FakeFamily family{std::vector<bool>(6, false), 1};
    StreamedFamilySteps steps = family.steps();
    // Keeps the original step before it is replaced; the wrapper would otherwise call itself.
    auto construct = steps.construct_chunk;
    // The clock advances 0.1 s per chunk: after the first report, one in three.
    steps.construct_chunk = [&](std::span<const DecodedLcQuery> chunk) {
        now += 100ms;
        return construct(chunk);
    };
    std::vector<std::optional<std::uint64_t>> projection(6);
    StreamedFamilyProgress progress;
    progress.projection = &projection;
    progress.observer = &observer;
    ASSERT_TRUE(build_streamed_query_family(lc_slots(6), 1, steps, progress));
    // The first update has no earlier one to wait for and reports 1 at 0.1 s. At 0.2 and 0.3 s too
    // little time has passed, and 4 is reported at 0.4 s. Slots 5 and 6 come too soon after that,
    // and the end of the build does not force an update.
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 4}));

    // A stop ends the build after the chunk it was reported for.
    stop = true;
    reported.clear();
    // The clock stands at 0.6 s, just 0.2 s after the last update, and these steps no longer
    // advance it. Without the reset no update would be sent and the stop would never be asked for.
    observer.last_update.reset();
    FakeFamily again{std::vector<bool>(6, false), 1};
    StreamedFamilySteps steps2 = again.steps();
    std::vector<std::optional<std::uint64_t>> projection2(6);
    StreamedFamilyProgress progress2;
    progress2.projection = &projection2;
    progress2.observer = &observer;
    auto cancelled = build_streamed_query_family(lc_slots(6), 1, steps2, progress2);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, CorvestaErrorKind::Evaluation);
    EXPECT_EQ(cancelled.error().message, "on-the-fly warm-up cancelled by its progress observer");
    // Cancelling does not undo the finished chunk: the cursor has moved past slot 0 and its
    // destination stays recorded.
    EXPECT_EQ(progress2.cursor, 1u);
    EXPECT_EQ(projection2[0], std::optional<std::uint64_t>{0});
}

TEST(StreamedQueryFamily, RetainedFamilyReportsBothStagesAtOnce) {
    // The observer is optional; without one there is nothing to report and the call succeeds.
    EXPECT_TRUE(retain_query_family(nullptr, 5));
    struct Seen {
        WarmUpEventKind kind;
        WarmUpStage stage;
        std::uint64_t completed, total;
        std::string message;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    WarmUpProgressObserver observer;
    observer.read_statm = [] { return std::optional<std::string>{}; };
    // A negative value never equals the number of events seen, so the first run is not stopped.
    int stop_at = -1;
    observer.callback = [&](const WarmUpProgressEvent& e) -> Result<WarmUpAnswer> {
        seen.push_back({e.kind, e.stage, e.completed, e.total, e.message.value_or("")});
        // The event is stored before the comparison, so stop_at counts from 1.
        return static_cast<int>(seen.size()) == stop_at ? WarmUpAnswer::Stop : WarmUpAnswer::Continue;
    };
    ASSERT_TRUE(retain_query_family(&observer, 5));
    // The first stage reports the retained query count as both completed and total, and
    // finalization counts as one unit of work whatever that number is.
    const std::vector<Seen> expected{
        {WarmUpEventKind::Start, WarmUpStage::QueryFamily, 5, 5, "query family already retained"},
        {WarmUpEventKind::End, WarmUpStage::QueryFamily, 5, 5, "query family reused"},
        {WarmUpEventKind::Start, WarmUpStage::FamilyFinalization, 1, 1, "family finalization already retained"},
        {WarmUpEventKind::End, WarmUpStage::FamilyFinalization, 1, 1, "family finalization reused"},
    };
    EXPECT_EQ(seen, expected);
    // A stop at the second event cancels and sends nothing after it.
    seen.clear();
    // The second event is the end of the first stage, so the finalization stage must not even
    // start.
    stop_at = 2;
    auto cancelled = retain_query_family(&observer, 5);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "on-the-fly warm-up cancelled by its progress observer");
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace corvesta::on_the_fly
