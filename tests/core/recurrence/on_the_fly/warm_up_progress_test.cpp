// Warm-up progress reports: the event's fields, the resident-memory figures
// from statm, the answers of the observer with and without cancellation,
// and the throttle of updates on the monotonic clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/recurrence/on_the_fly/warm_up_progress.hpp"
#include "tests/support/outcome_text.hpp"

namespace corvesta::on_the_fly {
namespace {

using namespace std::chrono_literals;
using test_support::outcome;

// Runs the statm parser, the direct notification and the throttled report against a fake observer,
// so no test waits on real time or depends on the memory in use. The tests set the clock, the
// statm text or the answer, send a report, then compare the returned outcome and the recorded
// events. A success is rendered as "ok" and an error as its kind and message, which is the form of
// this string.
const std::string kCancelled = "Evaluation: on-the-fly warm-up cancelled by its progress observer";

// An observer on a clock the test moves, whose statm text the test sets.
struct FakeObserver {
    WarmUpProgressObserver observer;
    // Starting at 100 s leaves room to move the clock to a time before the start.
    WarmUpClock::time_point now = WarmUpClock::time_point(100s);
    // The second number is the resident page count, 25 here; the parser tests show that the other
    // fields do not matter to the result.
    std::optional<std::string> statm = "1000 25 3 4 0 5 0\n";
    int statm_reads = 0;
    std::vector<WarmUpProgressEvent> events;
    // Being a Result, it can also hold an error, which stands in for a callback that failed.
    Result<WarmUpAnswer> answer = WarmUpAnswer::Continue;

    // The lambdas capture this, so a FakeObserver must not be copied or moved: the copy's observer
    // would still use the original's clock, counters and events.
    FakeObserver() {
        observer.start = now;
        observer.worker_count = 4;
        observer.clock = [this] { return now; };
        observer.read_statm = [this] {
            ++statm_reads;
            return statm;
        };
        observer.callback = [this](const WarmUpProgressEvent& e) {
            events.push_back(e);
            return answer;
        };
    }
};

TEST(WarmUpProgress, StatmResidentPages) {
    struct Case {
        const char* statm;
        std::optional<std::uint64_t> pages;
    };
    // The second field may carry a plus sign but needs digits and nothing else up to the next
    // separator. The last two rows sit on either side of the 64-bit limit: 2^64 - 1 is accepted,
    // and one more is refused rather than wrapped.
    const Case cases[] = {
        {"1000 25 3 4 0 5 0\n", 25},
        {"1 +123 0", 123},
        {"1 12a 0", std::nullopt},
        {"1 + 0", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
        {"1 -3", std::nullopt},
        {"1 18446744073709551615", UINT64_MAX},
        {"1 18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statm);
        EXPECT_EQ(parse_statm_resident_pages(c.statm), c.pages);
    }
}

TEST(WarmUpProgress, AnEventCarriesTheObserverState) {
    FakeObserver f;
    f.now += 1500ms;
    ASSERT_EQ(outcome(notify_warm_up_progress(f.observer, WarmUpEventKind::Update, WarmUpStage::QueryFamily, 3, 9,
                                              "three done", true)),
              "ok");
    // The page size is asked of the system, so the expected byte counts hold whatever it is; with
    // 4096-byte pages, 25 pages are 102400 bytes.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_EQ(f.events.size(), 1u);
    // This reference lasts until another event is appended, which may reallocate the vector; the
    // later checks index f.events again for that reason.
    const WarmUpProgressEvent& e = f.events[0];
    EXPECT_EQ(e.schema_version, 1u);
    EXPECT_EQ(e.kind, WarmUpEventKind::Update);
    EXPECT_EQ(e.stage, WarmUpStage::QueryFamily);
    EXPECT_EQ(e.completed, 3u);
    EXPECT_EQ(e.total, 9u);
    // 1.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(e.elapsed_seconds, 1.5);
    EXPECT_EQ(e.current_rss_bytes, 25 * page);
    EXPECT_EQ(e.peak_rss_bytes, 25 * page);
    EXPECT_EQ(e.workers, 4u);
    EXPECT_EQ(e.message, "three done");

    // The peak keeps the largest figure; an unreadable statm changes neither.
    f.statm = "1 10 0";
    ASSERT_TRUE(notify_warm_up_progress(f.observer, WarmUpEventKind::End, WarmUpStage::QueryFamily, 9, 9, {}, true));
    EXPECT_EQ(f.events[1].current_rss_bytes, 10 * page);
    EXPECT_EQ(f.events[1].peak_rss_bytes, 25 * page);
    EXPECT_FALSE(f.events[1].message.has_value());
    f.statm = "1 12a 0";
    // The clock now reads 50 s before the start; the elapsed time is expected to stop at 0 instead
    // of becoming -50.
    f.now = WarmUpClock::time_point(50s);  // before the start
    ASSERT_TRUE(
        notify_warm_up_progress(f.observer, WarmUpEventKind::End, WarmUpStage::FirstEvaluation, 1, 1, {}, false));
    // The text "12a" does not parse, so the 10 pages of the previous event are reported again.
    EXPECT_EQ(f.events[2].current_rss_bytes, 10 * page);
    EXPECT_EQ(f.events[2].elapsed_seconds, 0.0);
    EXPECT_EQ(warm_up_stage_name(f.events[2].stage), "first_evaluation");
}

TEST(WarmUpProgress, WithoutACallbackNothingIsMeasured) {
    FakeObserver f;
    f.observer.callback = nullptr;
    EXPECT_EQ(outcome(notify_warm_up_progress(f.observer, WarmUpEventKind::Start, WarmUpStage::ProcessPreparation, 0, 1,
                                              {}, true)),
              "ok");
    EXPECT_EQ(outcome(report_progress_throttled(&f.observer, WarmUpEventKind::Start, WarmUpStage::QueryFamily, 0, 1)),
              "ok");
    // A null observer is a valid argument and means that nobody is listening.
    EXPECT_EQ(outcome(report_progress_throttled(nullptr, WarmUpEventKind::Start, WarmUpStage::QueryFamily, 0, 1)),
              "ok");
    // The counter shows that the missing callback is noticed before statm is read, so an
    // unobserved warm-up does not pay for the measurement.
    EXPECT_EQ(f.statm_reads, 0);
    EXPECT_FALSE(f.observer.current_rss_bytes.has_value());
}

TEST(WarmUpProgress, TheAnswerCancelsOnlyACancellableReport) {
    struct Case {
        const char* label;
        Result<WarmUpAnswer> answer;
        bool cancellable;
        std::string expected;
    };
    // With cancellable false, both a stop and a callback error are dropped and the report
    // succeeds; otherwise the error comes back unchanged and a stop becomes the cancellation
    // error.
    const Case cases[] = {
        {"continue", WarmUpAnswer::Continue, true, "ok"},
        {"stop", WarmUpAnswer::Stop, true, kCancelled},
        {"stop at the last event", WarmUpAnswer::Stop, false, "ok"},
        {"an error", fail_invalid_argument("callback raised"), true, "InvalidArgument: callback raised"},
        {"an error at the last event", fail_invalid_argument("callback raised"), false, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeObserver f;
        f.answer = c.answer;
        EXPECT_EQ(outcome(notify_warm_up_progress(f.observer, WarmUpEventKind::End, WarmUpStage::FirstEvaluation, 1, 1,
                                                  {}, c.cancellable)),
                  c.expected);
        // The callback still receives the event when its answer will be ignored.
        EXPECT_EQ(f.events.size(), 1u);
    }
}

TEST(WarmUpProgress, UpdatesAreAtLeastAQuarterSecondApart) {
    FakeObserver f;
    struct Step {
        std::chrono::milliseconds at;
        WarmUpEventKind kind;
        bool forwarded;
    };
    // The first update passes at the same instant as the start event, so a start does not hold it
    // back. 249 ms is too early and 250 ms is just enough, while the end event passes only 10 ms
    // later. At 600 ms, 350 ms have gone by since the last forwarded update.
    const Step steps[] = {
        {0ms, WarmUpEventKind::Start, true},     {0ms, WarmUpEventKind::Update, true},
        {100ms, WarmUpEventKind::Update, false}, {249ms, WarmUpEventKind::Update, false},
        {250ms, WarmUpEventKind::Update, true},  {260ms, WarmUpEventKind::End, true},
        {300ms, WarmUpEventKind::Update, false}, {200ms, WarmUpEventKind::Update, false},  // the clock went back
        {600ms, WarmUpEventKind::Update, true},
    };
    std::size_t expected_events = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        // Offsets count from the start, not from the previous step, which lets a step move the
        // clock backwards.
        f.now = f.observer.start + s.at;
        ASSERT_EQ(outcome(report_progress_throttled(&f.observer, s.kind, WarmUpStage::QueryFamily, 0, 1)), "ok");
        if (s.forwarded) ++expected_events;
        ASSERT_EQ(f.events.size(), expected_events);
    }
    // A forwarded update is stamped with the time its throttle read, not a
    // later one: a resident-memory read that takes long once and then
    // quickly must not bring two stamps closer than the interval.
    FakeObserver slow;
    const std::chrono::milliseconds statm_delays[] = {200ms, 0ms, 0ms};
    slow.observer.read_statm = [&slow, &statm_delays] {
        // The first read moves the clock by 200 ms and later ones by nothing; the index is capped
        // at 2, so extra reads stay inside the array.
        slow.now += statm_delays[std::min<std::size_t>(slow.statm_reads++, 2)];
        return slow.statm;
    };
    // The first update is throttled at 0 ms, but its statm read ends at 200 ms. Stamped then, it
    // would lie 50 ms before the update at 250 ms; stamped with the throttle's time, the gap is
    // the full 250 ms.
    for (const std::chrono::milliseconds at : {0ms, 250ms, 500ms}) {
        slow.now = slow.observer.start + at;
        ASSERT_EQ(
            outcome(report_progress_throttled(&slow.observer, WarmUpEventKind::Update, WarmUpStage::QueryFamily, 0, 1)),
            "ok");
    }
    ASSERT_EQ(slow.events.size(), 3u);
    EXPECT_EQ(slow.events[0].elapsed_seconds, 0.0);
    EXPECT_EQ(slow.events[1].elapsed_seconds, 0.25);
    EXPECT_EQ(slow.events[2].elapsed_seconds, 0.5);
    // A throttled report is cancellable.
    f.answer = WarmUpAnswer::Stop;
    // The clock stood at 600 ms, when an update was forwarded. One second more clears the
    // interval; a throttled update would not reach the callback, and its stop would go unseen.
    f.now += 1s;
    EXPECT_EQ(outcome(report_progress_throttled(&f.observer, WarmUpEventKind::Update, WarmUpStage::QueryFamily, 0, 1)),
              kCancelled);
}

}  // namespace
}  // namespace corvesta::on_the_fly
