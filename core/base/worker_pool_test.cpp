#include "core/base/worker_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

TEST(WorkerPool, JobsBeyondTheWorkersWaitInTheQueueAndRunInOrder) {
    std::mutex mutex;
    std::vector<int> order;
    std::latch release(1);
    {
        WorkerPool pool(1, WorkerPool::AtEnd::finish_queued);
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
        WorkerPool pool(3, WorkerPool::AtEnd::finish_queued);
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
        WorkerPool pool(2, WorkerPool::AtEnd::finish_queued);
        for (int i = 0; i < 10; ++i)
            pool.post([&] {
                ++ran;
                pool.post([&] { ++ran; });
            });
    }
    EXPECT_EQ(ran, 20);
}

// Once a finishing pool has ended, a job posted to it runs at once on the caller's thread.
TEST(WorkerPool, AFinishingPoolThatHasEndedRunsAJobOnTheCaller) {
    WorkerPool pool(2, WorkerPool::AtEnd::finish_queued);
    pool.post([] {});
    pool.shutdown();
    std::thread::id ran_on;
    pool.post([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(pool.threads(), 0u);
}

// Jobs posted while the one idle thread has not yet woken each get a thread while there is room:
// a job that blocks never holds up one queued after it.
TEST(WorkerPool, JobsPostedTogetherDoNotShareOneIdleThread) {
    for (int round = 0; round < 200; ++round) {
        std::latch first_may_end(1);
        std::latch second_ran(1);
        WorkerPool pool(4, WorkerPool::AtEnd::finish_queued);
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
    WorkerPool pool(4, WorkerPool::AtEnd::finish_queued);
    EXPECT_EQ(pool.threads(), 0u);
}

// A dropping pool ends with the running job finished and the queued ones destroyed unrun (what
// they hold is let go of); a job posted as it ends, by the running job or later, is dropped too.
TEST(WorkerPool, ADroppingPoolLetsTheRunningJobEndAndDropsTheRest) {
    std::atomic<int> ran = 0;
    auto held = std::make_shared<int>(0);
    std::latch running(1);
    WorkerPool pool(1, WorkerPool::AtEnd::drop_queued);
    pool.post([&] {
        running.count_down();
        // Queued behind the others while the pool serves; let go of at once when it ends.
        for (;;) {
            auto probe = std::make_shared<int>(0);
            pool.post([probe] {});
            if (probe.use_count() == 1) break;
            std::this_thread::yield();
        }
        ++ran;
    });
    running.wait();
    for (int i = 0; i < 5; ++i) pool.post([&ran, held] { ++ran; });
    pool.shutdown();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(held.use_count(), 1) << "a dropped job still holds what it captured";
    pool.post([&] { ++ran; });
    pool.shutdown();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(pool.threads(), 0u);
}

// With an idle limit the threads of a burst leave once it is over, and the pool starts again on
// the next job.
TEST(WorkerPool, IdleThreadsLeaveAfterTheirLimitAndThePoolStartsAgain) {
    using namespace std::chrono_literals;
    for (WorkerPool::AtEnd at_end : {WorkerPool::AtEnd::finish_queued, WorkerPool::AtEnd::drop_queued}) {
        WorkerPool pool(3, at_end, 20ms);
        std::latch burst(3);
        for (int i = 0; i < 3; ++i) pool.post([&] { burst.arrive_and_wait(); });
        burst.wait();
        for (int i = 0; i < 500 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pool.threads(), 0u);
        std::latch again(1);
        pool.post([&] { again.count_down(); });
        again.wait();
    }
}

TEST(Beside, GivesTheJobsResultAndKeepsItForAnotherRead) {
    WorkerPool pool(2, WorkerPool::AtEnd::finish_queued);
    Beside<std::string> text = run_beside(pool, [] { return std::string(1000, 'x'); });
    EXPECT_TRUE(text.valid());
    EXPECT_EQ(text.get().size(), 1000u);
    EXPECT_EQ(text.get(), std::string(1000, 'x'));
    EXPECT_FALSE(Beside<int>().valid());
}

// As with std::async: what the job threw reaches the one who reads its result, not the pool.
TEST(Beside, WhatTheJobThrewIsThrownToItsReader) {
    Beside<int> failed = run_beside([]() -> int { throw std::runtime_error("no result"); });
    EXPECT_THROW((void)failed.get(), std::runtime_error);
    EXPECT_THROW((void)failed.get(), std::runtime_error);
    EXPECT_EQ(run_beside([] { return 3; }).get(), 3);
}

// The end of the handle waits for the job, so a job may write into its caller's frame; a
// handle given a new job waits for its old one first.
TEST(Beside, ItsEndWaitsForTheJob) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> first_done = false;
        std::atomic<bool> second_done = false;
        {
            Beside<void> job = run_beside([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
                first_done = true;
            });
            job = run_beside([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
                second_done = true;
            });
            EXPECT_TRUE(first_done) << round;
        }
        EXPECT_TRUE(second_done) << round;
    }
}

// A job of a one-worker pool that waits for a job of the same pool: its wait frees its place,
// so the job it waits for runs instead of waiting behind it forever.
TEST(Beside, AJobWaitingForAnotherOfItsOwnPoolDoesNotHoldItUp) {
    WorkerPool pool(1, WorkerPool::AtEnd::finish_queued);
    std::latch done(1);
    int inner = 0;
    pool.post([&] {
        Beside<int> nested = run_beside(pool, [] { return 7; });
        inner = nested.get();
        done.count_down();
    });
    done.wait();
    EXPECT_EQ(inner, 7);
}

// A child forked after the shared pool has run has none of its threads: its own jobs run on a
// pool of its own.
TEST(Beside, AForkedChildRunsItsJobsOnItsOwnPool) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a threaded parent forked it";
#endif
#endif
    ASSERT_EQ(run_beside([] { return 1; }).get(), 1);  // the parent's pool has a thread
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang becomes SIGALRM instead of a stuck test
        _exit(run_beside([] { return 2; }).get() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mirrowlane
