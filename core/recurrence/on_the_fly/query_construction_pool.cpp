/*
 * Runs jobs on a fixed set of threads fed from one first-in, first-out queue. A caller queues one
 * item per index and sleeps; workers take items under the mutex, run them unlocked and count the
 * job down, and the last one wakes the caller. Destroying the pool's shared state lets queued
 * items finish and then joins the threads.
 */
#include "core/recurrence/on_the_fly/query_construction_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvesta::on_the_fly {

struct QueryConstructionPool::Shared {
    // One parallel job: its task and the number of its items not yet finished.
    struct Job {
        // Borrowed from the caller of run_parallel, which stays blocked until the last item has
        // finished.
        const std::function<void(std::size_t)>* task = nullptr;
        std::size_t remaining = 0;
    };
    struct Item {
        Job* job = nullptr;
        std::size_t index = 0;
    };

    // Guards the queue, the stop flag and the `remaining` count of each queued job.
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    std::deque<Item> queue;
    bool stopping = false;
    std::vector<std::jthread> workers;

    ~Shared() { stop(); }

    // The flag is set under the mutex so that a worker about to sleep cannot miss it. The lock is
    // released before joining, because workers need it to finish.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        workers.clear();  // joins
    }
};

namespace {

// The pool whose worker the current thread is, if any.
thread_local const void* current_construction_pool = nullptr;

void run_construction_worker(QueryConstructionPool::Shared* shared) {
    current_construction_pool = shared;
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->work_ready.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        if (shared->queue.empty()) return;  // stopping, and nothing left to run
        // Copied, since pop_front destroys the queued element.
        const QueryConstructionPool::Shared::Item item = shared->queue.front();
        shared->queue.pop_front();
        lock.unlock();
        (*item.job->task)(item.index);
        lock.lock();
        // Once the count is 0 and the mutex is free, the caller may return and its job is gone, so
        // the job must not be touched after this.
        if (--item.job->remaining == 0) shared->job_done.notify_all();
    }
}

}  // namespace

QueryConstructionPool::QueryConstructionPool(std::size_t worker_count, std::unique_ptr<Shared> shared) noexcept
    : worker_count_(worker_count), shared_(std::move(shared)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Shared to
// delete it.
QueryConstructionPool::QueryConstructionPool(QueryConstructionPool&&) noexcept = default;
QueryConstructionPool& QueryConstructionPool::operator=(QueryConstructionPool&&) noexcept = default;
QueryConstructionPool::~QueryConstructionPool() = default;

bool QueryConstructionPool::on_worker_thread() const noexcept {
    return shared_ != nullptr && current_construction_pool == shared_.get();
}

void QueryConstructionPool::run_parallel(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    // Without threads, and on one of our own workers (which would otherwise
    // wait for itself), the job runs right here.
    if (shared_ == nullptr || on_worker_thread()) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    // Lives on this stack frame, with the full count set before any worker can see an item.
    Shared::Job job{&task, n};
    {
        std::lock_guard lock(shared_->mutex);
        for (std::size_t i = 0; i < n; ++i) shared_->queue.push_back(Shared::Item{&job, i});
    }
    shared_->work_ready.notify_all();
    std::unique_lock lock(shared_->mutex);
    // All jobs share this condition variable, so each caller checks its own count after waking.
    shared_->job_done.wait(lock, [&] { return job.remaining == 0; });
}

Result<QueryConstructionPool> create_query_construction_pool(std::size_t threads) {
    if (threads == 0)
        return fail(
            on_the_fly_recurrence_argument_error("on-the-fly query construction thread count must be positive"));
    if (threads == 1) return QueryConstructionPool(1, nullptr);
    try {
        auto shared = std::make_unique<QueryConstructionPool::Shared>();
        shared->workers.reserve(threads);
        // Workers hold the heap address of Shared, which stays the same when the pool object is
        // moved.
        for (std::size_t i = 0; i < threads; ++i) shared->workers.emplace_back(run_construction_worker, shared.get());
        return QueryConstructionPool(threads, std::move(shared));
    } catch (const std::exception& e) {
        // The workers already started are stopped and joined with `shared`.
        return fail_internal(fmt::format("could not create bounded on-the-fly query construction pool: {}", e.what()));
    }
}

}  // namespace corvesta::on_the_fly
