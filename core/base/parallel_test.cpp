#include "core/base/parallel.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mirrowlane {
namespace {

// How many times each index was visited.
std::vector<int> visits(std::size_t count, std::size_t min_chunk) {
    std::vector<std::atomic<int>> seen(count);
    parallel_for(count, min_chunk, [&](std::size_t begin, std::size_t end) {
        EXPECT_LE(begin, end);
        EXPECT_LE(end, count);
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    std::vector<int> out;
    out.reserve(seen.size());
    for (auto& n : seen) out.push_back(n.load());
    return out;
}

TEST(ParallelFor, VisitsEveryIndexOnce) {
    struct Case {
        std::size_t count, min_chunk;
    };
    for (auto [count, min_chunk] : std::initializer_list<Case>{
             {0, 64}, {1, 64}, {127, 64}, {128, 64}, {129, 64}, {1000, 1}, {5000, 64}, {7, 0}, {100003, 7}}) {
        EXPECT_EQ(visits(count, min_chunk), std::vector<int>(count, 1)) << count << " by " << min_chunk;
    }
}

TEST(ParallelFor, SmallCountsStayOnTheCallingThread) {
    std::set<std::thread::id> threads;
    parallel_for(100, 64, [&](std::size_t, std::size_t) { threads.insert(std::this_thread::get_id()); });
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelFor, RangesAreContiguousAndCoverTheCount) {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    parallel_for(10000, 10, [&](std::size_t begin, std::size_t end) {
        std::lock_guard lock(mutex);
        ranges.emplace_back(begin, end);
    });
    std::sort(ranges.begin(), ranges.end());
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().first, 0u);
    EXPECT_EQ(ranges.back().second, 10000u);
    for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].first, ranges[i - 1].second);
}

// A piece that itself spreads work, and several callers at once, all finish and miss nothing.
TEST(ParallelFor, NestedAndConcurrentCallsFinish) {
    constexpr std::size_t kOuter = 512, kInner = 512;
    auto nested_sum = [&] {
        std::atomic<std::size_t> sum{0};
        parallel_for(kOuter, 8, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                parallel_for(kInner, 8, [&](std::size_t b, std::size_t e) { sum.fetch_add(e - b); });
        });
        return sum.load();
    };
    std::vector<std::size_t> sums(6);
    {
        std::vector<std::jthread> callers;
        callers.reserve(sums.size());
        for (std::size_t& sum : sums) callers.emplace_back([&sum, &nested_sum] { sum = nested_sum(); });
    }
    EXPECT_EQ(sums, std::vector<std::size_t>(sums.size(), kOuter * kInner));
}

// A child forked while the pool is busy has none of its threads, and may hold a copy of the
// pool's mutex taken by one of them: it must still finish its own work.
TEST(ParallelFor, AChildForkedWhileThePoolWorksFinishes) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own allocator lock may be held by a busy thread at the fork.
    GTEST_SKIP() << "a child forked while other threads allocate hangs in AddressSanitizer's allocator";
#endif
    ASSERT_EQ(visits(20'000, 1), std::vector<int>(20'000, 1));  // the pool exists before any fork
    // Stopped by its destructor, however the test ends.
    std::jthread busy([](const std::stop_token& stop) {
        while (!stop.stop_requested()) visits(20'000, 1);
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);  // a hang becomes SIGALRM instead of a stuck test
            _exit(visits(20'000, 1) == std::vector<int>(20'000, 1) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child was stopped by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace mirrowlane
