/*
 * Checks that the thread gets at least the requested stack, that destruction waits for the body,
 * and that join() can be repeated.
 */
#include "platform/process/large_stack_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

namespace mirrowlane::platform {
namespace {

std::size_t own_stack_size() {
    pthread_attr_t attributes;
    // The 0 returned on failure makes the caller's size check fail instead of passing unnoticed.
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

TEST(LargeStackThread, RunsTheBodyOnALargeStackAndIsJoinedByItsEnd) {
    std::size_t stack = 0;
    std::atomic<bool> ran = false;
    {
        auto thread = LargeStackThread::start([&] {
            // The delay makes it likely that the body is still running when the scope ends, so a
            // destructor that did not join would leave ran false.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stack = own_stack_size();
            ran = true;
        });
        ASSERT_TRUE(thread) << thread.error().joined();
        // Moved, as the start-up hands it on; the end of the last owner joins.
        LargeStackThread moved = std::move(*thread);
    }
    EXPECT_TRUE(ran);
    EXPECT_GE(stack, LargeStackThread::kStackBytes);

    bool again = false;
    auto joined = LargeStackThread::start([&] { again = true; });
    ASSERT_TRUE(joined);
    joined->join();
    EXPECT_TRUE(again);
    joined->join();  // a second join does nothing
}

}  // namespace
}  // namespace mirrowlane::platform
