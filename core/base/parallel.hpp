#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace mirrowlane {

namespace detail {
// One piece of a parallel_for: `run(context, begin, end)` over [begin, end).
using RangeWork = void (*)(void* context, std::size_t begin, std::size_t end);
// Splits [0, count) into `pieces` contiguous ranges and runs them on the shared workers and the
// calling thread; returns when every range has run.
void run_pieces(std::size_t count, std::size_t pieces, RangeWork run, void* context);
// The threads a parallel_for may use at most, the calling thread included.
std::size_t parallel_threads();
}  // namespace detail

// Whether work may go to another thread: not on a one-core machine, nor in a forked child.
bool may_start_threads();

// Runs `work(begin, end)` over [0, count) split into contiguous ranges of at least `min_chunk`
// on up to eight threads: a pool started once and the calling thread, which always takes part.
// Small counts run on the calling thread alone. `work` must be safe to run on disjoint ranges at
// once and must not throw; it may call parallel_for itself.
template <class Work>
void parallel_for(std::size_t count, std::size_t min_chunk, Work&& work) {
    const std::size_t most = count / (min_chunk == 0 ? 1 : min_chunk);
    if (most <= 1) {
        work(std::size_t{0}, count);
        return;
    }
    // A few ranges per thread even out threads that join late or run slower pieces.
    std::size_t pieces = detail::parallel_threads() * 4;
    if (pieces > most) pieces = most;
    auto* context = static_cast<void*>(std::addressof(work));
    detail::run_pieces(
        count, pieces,
        [](void* c, std::size_t begin, std::size_t end) {
            (*static_cast<std::remove_reference_t<Work>*>(c))(begin, end);
        },
        context);
}

}  // namespace mirrowlane
