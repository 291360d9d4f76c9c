#include "core/base/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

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
    // What lets go of memory kept for speed, by its owner, run before the memory goes back.
    std::unordered_map<const void*, std::function<void()>> releases;
    std::atomic<std::uint64_t> returns{0};

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            noted.wait(lock, [&] { return pending; });
            // A later note moves the time on: the wait then goes on to the new one.
            if (noted.wait_until(lock, due, [&] { return std::chrono::steady_clock::now() >= due; })) {
                pending = false;
                auto due_releases = std::exchange(releases, {});
                lock.unlock();
                for (auto& [owner, release] : due_releases) release();
                // Freed here, with the memory they held, before it goes back.
                due_releases.clear();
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

namespace {

void note_idle_work(std::chrono::milliseconds quiet, const void* owner, std::function<void()> release) {
    // Without threads (a forked child, one core) nothing waits: the memory stays for reuse.
    if (!may_start_threads()) return;
    IdleReturn& cell = idle_return();
    std::lock_guard lock(cell.mutex);
    if (release) cell.releases.insert_or_assign(owner, std::move(release));
    cell.due = std::chrono::steady_clock::now() + quiet;
    cell.pending = true;
    if (!cell.started) {
        cell.started = true;
        std::thread([&cell] { cell.run(); }).detach();
    }
    cell.noted.notify_one();
}

}  // namespace

void return_freed_memory_when_idle(std::chrono::milliseconds quiet) { note_idle_work(quiet, nullptr, {}); }

void release_when_idle(const void* owner, std::function<void()> release, std::chrono::milliseconds quiet) {
    note_idle_work(quiet, owner, std::move(release));
}

std::uint64_t idle_returns() { return idle_return().returns.load(); }

}  // namespace mirrowlane
