#include "platform/shell/stop_signals.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace mirrowlane::platform {
namespace {

using namespace std::chrono_literals;

// A loop that only notes being told to quit.
class QuitLoop final : public EventLoop {
public:
    void post(std::function<void()>) override {}
    void run() override {}
    void run_until(const std::function<bool()>&) override {}
    void quit() override {
        std::lock_guard lock(mutex_);
        ++quits_;
        quit_.notify_all();
    }
    int quits_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        quit_.wait_for(lock, limit, [&] { return quits_ > 0; });
        return quits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable quit_;
    int quits_ = 0;
};

TEST(StopOnSignals, EachStopSignalQuitsTheLoopOnce) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        QuitLoop loop;
        {
            auto stop = StopOnSignals::start(loop);
            ASSERT_TRUE(stop) << stop.error().joined();
            ASSERT_EQ(::raise(signal), 0);
            EXPECT_EQ(loop.quits_within(10s), 1);
        }
        EXPECT_EQ(loop.quits_within(0ms), 1);
    }
}

// Its end stops the watcher without quitting the loop; a signal after it reaches neither the
// loop nor the default action (which would end this process).
TEST(StopOnSignals, ItsEndQuitsNothingAndLeavesLaterSignalsHarmless) {
    QuitLoop loop;
    {
        auto stop = StopOnSignals::start(loop);
        ASSERT_TRUE(stop);
    }
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(loop.quits_within(50ms), 0);
}

}  // namespace
}  // namespace mirrowlane::platform
