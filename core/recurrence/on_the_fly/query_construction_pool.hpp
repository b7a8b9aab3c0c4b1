// The bounded worker pool of on-the-fly query construction.
//
// Building query-local recursions is the one step of the lane that runs on
// several threads. A preparation creates a pool of a fixed number of
// workers, hands it chunks of at most that many queries and drops it when
// it returns; one worker means no thread at all (everything runs inline on
// the caller). A chunk is one parallel job: the caller blocks until every
// query of it is built, and the outcomes come back in chunk order, so
// families, destinations and digests do not depend on the number of workers.
//
// Work started from a worker of the same pool runs directly on that worker
// instead of being queued behind it: a worker never waits for its own pool,
// so nested use cannot deadlock. Work started from a worker of another pool
// is handed over and waited for.
//
//     QueryConstructionPool pool = CORVESTA_TRY(create_query_construction_pool(workers));
//     CORVESTA_TRY(run_streamed_query_chunks(pool, queries, construct, after_chunk));
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/foundations/error.hpp"
#include "core/recurrence/on_the_fly/on_the_fly_errors.hpp"

namespace corvesta::on_the_fly {

class QueryConstructionPool {
public:
    QueryConstructionPool(QueryConstructionPool&&) noexcept;
    QueryConstructionPool& operator=(QueryConstructionPool&&) noexcept;
    ~QueryConstructionPool();

    // At least 1; 1 means no pool and inline construction.
    [[nodiscard]] std::size_t worker_count() const noexcept { return worker_count_; }
    // True when the calling thread is one of this pool's workers.
    [[nodiscard]] bool on_worker_thread() const noexcept;

    // Runs task(0) ... task(n - 1) and returns when all have finished: on the
    // workers, or one after another on the calling thread when the pool has
    // no threads or the caller is one of its workers. The task must not
    // throw.
    void run_parallel(std::size_t n, const std::function<void(std::size_t)>& task);

    // The workers and their queue (defined with the pool's operations).
    struct Shared;

private:
    friend Result<QueryConstructionPool> create_query_construction_pool(std::size_t threads);
    QueryConstructionPool(std::size_t worker_count, std::unique_ptr<Shared> shared) noexcept;

    std::size_t worker_count_ = 1;
    std::unique_ptr<Shared> shared_;
};

// InvalidArgument "on-the-fly recurrence: on-the-fly query construction thread
// count must be positive" for 0; Internal "could not create bounded on-the-fly
// query construction pool: {}" when a worker cannot be started.
[[nodiscard]] Result<QueryConstructionPool> create_query_construction_pool(std::size_t threads);

// Builds every query of one chunk with `construct` (a callable from a query
// to a Result) on the pool and returns the outcomes in chunk order, or the
// failure of the first failing query in chunk order. A chunk longer than the
// pool is refused before anything is built (InvalidArgument "on-the-fly
// recurrence: streamed on-the-fly query chunk exceeds its bounded
// construction pool"): a chunk never queues work behind busy workers.
template <class Query, class Construct>
[[nodiscard]] auto run_streamed_query_chunk(QueryConstructionPool& pool, std::span<const Query> chunk,
                                            Construct&& construct)
    -> Result<std::vector<typename std::invoke_result_t<Construct&, const Query&>::value_type>> {
    using Outcome = typename std::invoke_result_t<Construct&, const Query&>::value_type;
    if (chunk.size() > pool.worker_count())
        return fail(on_the_fly_recurrence_argument_error(
            "streamed on-the-fly query chunk exceeds its bounded construction pool"));
    std::vector<std::optional<Result<Outcome>>> slots;
    try {
        slots.resize(chunk.size());
    } catch (const std::exception& e) {
        return fail(
            on_the_fly_recurrence_argument_error(fmt::format("streamed query chunk allocation failed: {}", e.what())));
    }
    // A construction that throws (an allocation inside it) fails its own
    // slot; nothing unwinds through a worker.
    pool.run_parallel(chunk.size(), [&](std::size_t i) {
        try {
            slots[i].emplace(construct(chunk[i]));
        } catch (const std::exception& e) {
            slots[i].emplace(fail_internal(fmt::format("on-the-fly query construction failed: {}", e.what())));
        }
    });
    std::vector<Outcome> outcomes;
    try {
        outcomes.reserve(chunk.size());
    } catch (const std::exception& e) {
        return fail(
            on_the_fly_recurrence_argument_error(fmt::format("streamed query chunk allocation failed: {}", e.what())));
    }
    for (std::optional<Result<Outcome>>& slot : slots) {
        if (!*slot) return fail(std::move(*slot).error());
        outcomes.push_back(std::move(**slot));
    }
    return outcomes;
}

// Cuts `queries` into consecutive chunks of at most the pool's worker count
// and builds them chunk by chunk; after each chunk `after_chunk(end,
// outcomes)` receives the chunk's outcomes in order and the position where
// the next chunk starts. The first error, of a construction or of
// `after_chunk` (a cancelled warm-up among them), ends the run.
template <class Query, class Construct, class AfterChunk>
[[nodiscard]] Status run_streamed_query_chunks(QueryConstructionPool& pool, std::span<const Query> queries,
                                               Construct&& construct, AfterChunk&& after_chunk) {
    for (std::size_t start = 0; start < queries.size();) {
        const std::size_t end = start + std::min(pool.worker_count(), queries.size() - start);
        auto outcomes = CORVESTA_TRY(run_streamed_query_chunk(pool, queries.subspan(start, end - start), construct));
        CORVESTA_TRY(after_chunk(end, std::move(outcomes)));
        start = end;
    }
    return {};
}

}  // namespace corvesta::on_the_fly
