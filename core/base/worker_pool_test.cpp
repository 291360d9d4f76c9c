#include "core/base/worker_pool.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

TEST(WorkerPool, JobsBeyondTheWorkersWaitInTheQueueAndRunInOrder) {
    std::mutex mutex;
    std::vector<int> order;
    std::latch release(1);
    {
        WorkerPool pool(1);
        pool.post([&] { release.wait(); });
        for (int i = 0; i < 50; ++i)
            pool.post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            });
        EXPECT_EQ(pool.threads(), 1u);
        release.count_down();
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WorkerPool, ABurstStartsNoMoreThreadsThanItsWorkers) {
    std::latch release(1);
    std::atomic<int> ran = 0;
    std::atomic<int> at_once = 0;
    std::atomic<int> most_at_once = 0;
    {
        WorkerPool pool(3);
        for (int i = 0; i < 300; ++i)
            pool.post([&] {
                const int now = ++at_once;
                for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
                }
                release.wait();
                --at_once;
                ++ran;
            });
        EXPECT_EQ(pool.threads(), 3u);
        release.count_down();
    }
    EXPECT_EQ(ran, 300);
    EXPECT_LE(most_at_once, 3);
}

TEST(WorkerPool, ItsEndRunsQueuedJobsAndTheJobsTheyPost) {
    std::atomic<int> ran = 0;
    {
        WorkerPool pool(2);
        for (int i = 0; i < 10; ++i)
            pool.post([&] {
                ++ran;
                pool.post([&] { ++ran; });
            });
    }
    EXPECT_EQ(ran, 20);
}

// Jobs posted while the one idle thread has not yet woken each get a thread while there is room:
// a job that blocks never holds up one queued after it.
TEST(WorkerPool, JobsPostedTogetherDoNotShareOneIdleThread) {
    for (int round = 0; round < 200; ++round) {
        std::latch first_may_end(1);
        std::latch second_ran(1);
        WorkerPool pool(4);
        std::latch warmed(1);
        pool.post([&] { warmed.count_down(); });
        warmed.wait();  // one thread started, now idle or about to be
        pool.post([&] { first_may_end.wait(); });
        pool.post([&] { second_ran.count_down(); });
        second_ran.wait();
        first_may_end.count_down();
    }
}

TEST(WorkerPool, AnIdlePoolStartsNoThread) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace mirrowlane
