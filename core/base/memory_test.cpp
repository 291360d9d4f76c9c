#include "core/base/memory.hpp"

#include <atomic>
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

// What an owner keeps for speed goes just before the memory is handed back, once: a later note of
// the same owner takes the place of its earlier release.
TEST(IdleMemoryReturn, ReleasesRunOnceBeforeTheReturn) {
    if (!may_start_threads()) GTEST_SKIP() << "no threads here";
    const std::uint64_t before = idle_returns();
    int owner = 0, other = 0;
    std::atomic<int> first = 0, second = 0, others = 0;
    std::atomic<std::uint64_t> returns_seen = 0;
    release_when_idle(&owner, [&] { ++first; }, std::chrono::milliseconds(5));
    release_when_idle(&other, [&] { ++others; }, std::chrono::milliseconds(5));
    release_when_idle(
        &owner,
        [&] {
            returns_seen = idle_returns();
            ++second;
        },
        std::chrono::milliseconds(5));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idle_returns() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(idle_returns(), before);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(others.load(), 1);
    EXPECT_EQ(returns_seen.load(), before);

    // Nothing noted since: no release runs again.
    return_freed_memory_when_idle(std::chrono::milliseconds(5));
    const std::uint64_t next = idle_returns();
    while (idle_returns() == next && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(others.load(), 1);
}

}  // namespace
}  // namespace mirrowlane
