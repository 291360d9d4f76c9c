#include "core/base/task_lock.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/worker_pool.hpp"

namespace mirrowlane {
namespace {

using namespace std::chrono_literals;

// With one worker, a job starts only once the job before it waits for the lock, so the jobs
// ask in the order they were queued; they must then take the lock in that order, and the job
// queued behind all of them must run while they wait.
TEST(TaskLock, WaitersFreeTheirWorkerAndTakeTheLockInTurn) {
    TaskLock lock;
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> reached;
    {
        WorkerPool pool(1, WorkerPool::AtEnd::finish_queued);
        lock.lock();
        for (int i = 0; i < 20; ++i)
            pool.post([&, i] {
                std::lock_guard held(lock);
                std::lock_guard guard(mutex);
                order.push_back(i);
            });
        pool.post([&] { reached.set_value(); });
        const bool ran = reached.get_future().wait_for(10s) == std::future_status::ready;
        lock.unlock();
        ASSERT_TRUE(ran) << "a job queued behind the waiters did not run";
    }
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

// Parked callers and blocked threads share one queue: the permit goes to each in the order
// they asked, a parked caller holding no thread until its turn, and its holder may take the
// lock again inside its work.
TEST(TaskLock, ParkedAndBlockedCallersTakeTheLockInTurn) {
    TaskLock lock;
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard guard(mutex);
        order.push_back(std::move(what));
    };
    std::vector<std::thread> workers;
    lock.lock();
    lock.lock_then([&] {
        workers.emplace_back([&] {
            lock.adopt();
            {
                std::lock_guard again(lock);
                note("parked 1");
            }
            lock.unlock();
        });
    });
    EXPECT_TRUE(workers.empty()) << "a parked caller ran before its turn";
    // Asks after the parked caller, whether it queues before the release or after it.
    std::thread blocked([&] {
        std::lock_guard held(lock);
        note("blocked");
    });
    lock.unlock();
    blocked.join();
    for (std::thread& worker : workers) worker.join();
    bool granted_at_once = false;
    lock.lock_then([&] { granted_at_once = true; });
    EXPECT_TRUE(granted_at_once) << "a free permit is granted on the calling thread";
    lock.unlock();
    EXPECT_EQ(order, (std::vector<std::string>{"parked 1", "blocked"}));
}

}  // namespace
}  // namespace mirrowlane
