#include "app/state/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

// Ending the runner asks its tasks to stop and still runs the queued ones, each seeing the stop.
TEST(TaskRunner, ItsEndStopsRunningTasksAndRunsQueuedOnes) {
    constexpr int kTasks = 3 * static_cast<int>(TaskRunner::kCommandWorkers);
    std::atomic<int> stopped = 0;
    std::atomic<int> blocking_ran = 0;
    {
        TaskRunner runtime;
        for (int i = 0; i < kTasks; ++i)
            runtime.spawn([&](std::stop_token stop) {
                // Waits for the stop itself: a task that ignored it would keep the end waiting.
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait(lock, stop, [] { return false; });
                if (stop.stop_requested()) ++stopped;
            });
        runtime.spawn_blocking([&](std::stop_token) { ++blocking_ran; });
        EXPECT_LE(runtime.threads(), TaskRunner::kCommandWorkers + TaskRunner::kBlockingWorkers);
    }
    EXPECT_EQ(stopped, kTasks);
    EXPECT_EQ(blocking_ran, 1);
}

}  // namespace
}  // namespace mirrowlane::app
