#include "core/base/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/parallel.hpp"

namespace mirrowlane {

void return_freed_memory() { ::malloc_trim(0); }

namespace {

struct IdleReturn {
    std::mutex mutex;
    std::condition_variable noted;
    // When the memory goes back, unless another note comes first; meant only while `pending`.
    std::chrono::steady_clock::time_point due;
    bool pending = false;
    bool started = false;
    std::atomic<std::uint64_t> returns{0};

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            noted.wait(lock, [&] { return pending; });
            // A later note moves the time on: the wait then goes on to the new one.
            if (noted.wait_until(lock, due, [&] { return std::chrono::steady_clock::now() >= due; })) {
                pending = false;
                lock.unlock();
                return_freed_memory();
                returns.fetch_add(1);
                lock.lock();
            }
        }
    }
};

// Never destroyed: its thread may still wait on it while the program exits.
IdleReturn& idle_return() {
    static IdleReturn* cell = new IdleReturn;
    return *cell;
}

}  // namespace

void return_freed_memory_when_idle(std::chrono::milliseconds quiet) {
    // Without threads (a forked child, one core) nothing waits: the memory stays for reuse.
    if (!may_start_threads()) return;
    IdleReturn& cell = idle_return();
    std::lock_guard lock(cell.mutex);
    cell.due = std::chrono::steady_clock::now() + quiet;
    cell.pending = true;
    if (!cell.started) {
        cell.started = true;
        std::thread([&cell] { cell.run(); }).detach();
    }
    cell.noted.notify_one();
}

std::uint64_t idle_returns() { return idle_return().returns.load(); }

}  // namespace mirrowlane
