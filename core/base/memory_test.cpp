#include "core/base/memory.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/parallel.hpp"

namespace mirrowlane {
namespace {

TEST(IdleMemoryReturn, HappensOnceTheNotesStop) {
    if (!may_start_threads()) GTEST_SKIP() << "no threads here";
    const std::uint64_t before = idle_returns();
    for (int i = 0; i < 3; ++i) return_freed_memory_when_idle(std::chrono::milliseconds(5));
    // However slow the machine, the return comes; the limit only keeps a broken one from hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idle_returns() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(idle_returns(), before);
}

}  // namespace
}  // namespace mirrowlane
