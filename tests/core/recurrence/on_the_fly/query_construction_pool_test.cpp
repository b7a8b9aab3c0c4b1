// The bounded query-construction pool: chunk bounds and order, inline work
// on its own workers (nested use cannot deadlock), hand-over from another
// pool, results that do not depend on the worker count, and a warm-up that
// its observer cancels between chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundations/digest.hpp"
#include "core/recurrence/on_the_fly/query_construction_pool.hpp"
#include "core/recurrence/on_the_fly/warm_up_progress.hpp"
#include "tests/support/outcome_text.hpp"

namespace corvesta::on_the_fly {
namespace {

using test_support::outcome;

QueryConstructionPool pool_of(std::size_t workers) {
    return std::move(create_query_construction_pool(workers).value());
}

// A stand-in construction whose outcome depends only on its query.
Result<std::string> construct(const int& query) {
    const std::string text = std::to_string(query);
    return sha256_hex(text).substr(0, 12);
}

TEST(QueryConstructionPool, CreationAndTheSingleWorkerRunsInline) {
    EXPECT_EQ(outcome(create_query_construction_pool(0)),
              "InvalidArgument: on-the-fly recurrence: on-the-fly query construction thread count must be positive");
    QueryConstructionPool inline_pool = pool_of(1);
    EXPECT_EQ(inline_pool.worker_count(), 1u);
    EXPECT_FALSE(inline_pool.on_worker_thread());
    const std::vector<int> one{7};
    std::thread::id ran_on;
    const auto outcomes = run_streamed_query_chunk(inline_pool, std::span<const int>(one), [&](const int& q) {
        ran_on = std::this_thread::get_id();
        return construct(q);
    });
    ASSERT_TRUE(outcomes.has_value());
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(*outcomes, std::vector<std::string>{construct(7).value()});
}

TEST(QueryConstructionPool, AChunkLongerThanThePoolBuildsNothing) {
    QueryConstructionPool pool = pool_of(4);
    const std::vector<int> five{1, 2, 3, 4, 5};
    std::atomic<int> built{0};
    const auto outcomes = run_streamed_query_chunk(pool, std::span<const int>(five), [&](const int& q) {
        ++built;
        return construct(q);
    });
    EXPECT_EQ(
        outcome(outcomes),
        "InvalidArgument: on-the-fly recurrence: streamed on-the-fly query chunk exceeds its bounded construction pool");
    EXPECT_EQ(built.load(), 0);
}

TEST(QueryConstructionPool, TheFirstFailureInChunkOrderIsReturned) {
    QueryConstructionPool pool = pool_of(4);
    const std::vector<int> chunk{0, 1, 2, 3};
    // The fourth query fails first in time; the second's error is returned.
    std::atomic<bool> fourth_failed{false};
    const auto outcomes =
        run_streamed_query_chunk(pool, std::span<const int>(chunk), [&](const int& q) -> Result<std::string> {
            if (q == 3) {
                fourth_failed = true;
                return fail_integrity("query 3 failed");
            }
            if (q == 1) {
                while (!fourth_failed) std::this_thread::yield();
                return fail_integrity("query 1 failed");
            }
            return construct(q);
        });
    EXPECT_EQ(outcome(outcomes), "Integrity: query 1 failed");
}

// A construction that itself starts work on its own pool runs that work
// directly on its worker: every worker busy with an outer query would
// otherwise wait for a free worker forever.
TEST(QueryConstructionPool, WorkStartedOnItsOwnWorkerRunsThere) {
    QueryConstructionPool pool = pool_of(3);
    const std::vector<int> outer{0, 1, 2};
    const std::vector<int> inner{10, 11, 12};
    std::atomic<int> nested_on_own_thread{0};
    const auto outcomes =
        run_streamed_query_chunk(pool, std::span<const int>(outer), [&](const int& q) -> Result<std::string> {
            EXPECT_TRUE(pool.on_worker_thread());
            const std::thread::id outer_thread = std::this_thread::get_id();
            const auto nested = run_streamed_query_chunk(pool, std::span<const int>(inner), [&](const int& n) {
                if (std::this_thread::get_id() == outer_thread) ++nested_on_own_thread;
                return construct(n + 100 * q);
            });
            if (!nested) return fail(nested.error());
            return (*nested)[0] + (*nested)[1] + (*nested)[2];
        });
    ASSERT_TRUE(outcomes.has_value()) << outcomes.error().message;
    EXPECT_EQ(nested_on_own_thread.load(), 9);
    for (int q = 0; q < 3; ++q)
        EXPECT_EQ((*outcomes)[q], *construct(10 + 100 * q) + *construct(11 + 100 * q) + *construct(12 + 100 * q));
}

// From a worker of another pool the work is handed over and waited for.
TEST(QueryConstructionPool, WorkFromAnotherPoolIsHandedOver) {
    QueryConstructionPool outer = pool_of(2);
    QueryConstructionPool inner = pool_of(2);
    const std::vector<int> two{0, 1};
    std::mutex mutex;
    std::set<std::thread::id> outer_threads, inner_threads;
    const auto outcomes =
        run_streamed_query_chunk(outer, std::span<const int>(two), [&](const int& q) -> Result<std::string> {
            {
                std::lock_guard lock(mutex);
                outer_threads.insert(std::this_thread::get_id());
            }
            const auto nested = run_streamed_query_chunk(inner, std::span<const int>(two), [&](const int& n) {
                EXPECT_TRUE(inner.on_worker_thread());
                std::lock_guard lock(mutex);
                inner_threads.insert(std::this_thread::get_id());
                return construct(n + 10 * q);
            });
            if (!nested) return fail(nested.error());
            return (*nested)[0] + (*nested)[1];
        });
    ASSERT_TRUE(outcomes.has_value());
    for (const std::thread::id& id : inner_threads) EXPECT_FALSE(outer_threads.contains(id));
}

// Chunks of at most the worker count, in order; the outcomes of the whole
// run are the same for every worker count.
TEST(QueryConstructionPool, ResultsDoNotDependOnTheWorkerCount) {
    std::vector<int> queries(23);
    for (int i = 0; i < 23; ++i) queries[i] = 3 * i + 1;
    std::vector<std::string> reference;
    for (const int q : queries) reference.push_back(*construct(q));
    for (const std::size_t workers : {1u, 2u, 3u, 8u, 23u}) {
        SCOPED_TRACE(workers);
        QueryConstructionPool pool = pool_of(workers);
        std::vector<std::string> all;
        std::vector<std::size_t> ends;
        const Status run = run_streamed_query_chunks(pool, std::span<const int>(queries), construct,
                                                     [&](std::size_t end, std::vector<std::string> outcomes) -> Status {
                                                         EXPECT_LE(outcomes.size(), workers);
                                                         ends.push_back(end);
                                                         all.insert(all.end(), outcomes.begin(), outcomes.end());
                                                         return {};
                                                     });
        ASSERT_EQ(outcome(run), "ok");
        EXPECT_EQ(all, reference);
        EXPECT_EQ(ends.size(), (23 + workers - 1) / workers);
        EXPECT_EQ(ends.back(), 23u);
    }
}

// A warm-up of more queries than workers whose observer stops at its first
// update: the chunks after it are never built.
TEST(QueryConstructionPool, TheObserverCancelsBetweenChunks) {
    std::vector<int> queries(10);
    for (int i = 0; i < 10; ++i) queries[i] = i;
    QueryConstructionPool pool = pool_of(3);
    WarmUpProgressObserver observer;
    observer.worker_count = pool.worker_count();
    std::vector<std::string> events;
    const std::thread::id caller = std::this_thread::get_id();
    observer.callback = [&](const WarmUpProgressEvent& e) -> Result<WarmUpAnswer> {
        // The observer is reached only from the calling thread, never a worker.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        events.push_back(std::string(warm_up_event_kind_name(e.kind)) + " " + std::to_string(e.completed) + "/" +
                         std::to_string(e.total));
        return e.kind == WarmUpEventKind::Update ? WarmUpAnswer::Stop : WarmUpAnswer::Continue;
    };
    std::atomic<int> built{0};
    ASSERT_EQ(outcome(report_progress_throttled(&observer, WarmUpEventKind::Start, WarmUpStage::QueryFamily, 0, 10)),
              "ok");
    const Status run = run_streamed_query_chunks(
        pool, std::span<const int>(queries),
        [&](const int& q) {
            ++built;
            return construct(q);
        },
        [&](std::size_t end, std::vector<std::string>) {
            return report_progress_throttled(&observer, WarmUpEventKind::Update, WarmUpStage::QueryFamily, end, 10);
        });
    EXPECT_EQ(outcome(run), "Evaluation: on-the-fly warm-up cancelled by its progress observer");
    EXPECT_EQ(built.load(), 3);
    EXPECT_EQ(events, (std::vector<std::string>{"start 0/10", "update 3/10"}));
}

}  // namespace
}  // namespace corvesta::on_the_fly
