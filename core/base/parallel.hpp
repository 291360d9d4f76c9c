#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace mirrowlane {

// Runs `work(begin, end)` over [0, count) split into contiguous chunks on up to eight threads,
// the calling thread included; small counts run on the calling thread alone. `work` must be
// safe to run on disjoint ranges at once.
template <class Work>
void parallel_for(std::size_t count, std::size_t min_chunk, Work&& work) {
    std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    threads = std::min(threads, std::max<std::size_t>(1, count / std::max<std::size_t>(1, min_chunk)));
    if (threads <= 1) {
        work(std::size_t{0}, count);
        return;
    }
    std::size_t chunk = (count + threads - 1) / threads;
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        std::size_t begin = std::min(count, t * chunk), end = std::min(count, begin + chunk);
        helpers.emplace_back([&work, begin, end] { work(begin, end); });
    }
    work(std::size_t{0}, std::min(count, chunk));
}

}  // namespace mirrowlane
