#include "core/base/parallel.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mirrowlane::detail {
namespace {

struct Job {
    std::size_t count;
    std::size_t pieces;
    RangeWork run;
    void* context;
    // Both guarded by the pool's mutex.
    std::size_t next = 0;
    std::size_t finished = 0;

    void run_piece(std::size_t piece) const { run(context, piece * count / pieces, (piece + 1) * count / pieces); }
};

// Threads started on first use and kept for the process's life: starting seven threads for
// every large map a save checks costs about as much as a quarter of the checking itself.
// A piece is claimed under the mutex and its job leaves the queue with its last piece, so a
// worker never looks at a job after finishing its piece, and the caller's job may live on its
// stack. A caller runs pieces of its own job and then waits only for pieces other threads
// already hold, which is why nested and concurrent calls cannot wait on each other in a circle.
class Pool {
public:
    explicit Pool(std::size_t workers) {
        threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void run(Job& job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        if (job.pieces > 2) work_.notify_all();
        else work_.notify_one();
        while (job.next < job.pieces) {
            const std::size_t piece = claim(job);
            lock.unlock();
            job.run_piece(piece);
            lock.lock();
            ++job.finished;
        }
        done_.wait(lock, [&] { return job.finished == job.pieces; });
    }

private:
    // Takes the job's next piece; with its last one the job leaves the queue.
    std::size_t claim(Job& job) {
        const std::size_t piece = job.next++;
        if (job.next == job.pieces) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        return piece;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job& job = *jobs_.front();
            const std::size_t piece = claim(job);
            lock.unlock();
            job.run_piece(piece);
            lock.lock();
            if (++job.finished == job.pieces) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A forked child has none of its parent's threads, and the pool's mutex and condition variables
// may have been copied mid-use: the child runs every piece itself and starts no threads.
std::atomic<bool> in_forked_child{false};
[[maybe_unused]] const int fork_watch =
    pthread_atfork(nullptr, nullptr, [] { in_forked_child.store(true, std::memory_order_relaxed); });

std::size_t pool_workers() {
    // OpenSSL's exit handler frees the keys of its per-thread state: set up before the pool, it
    // runs after the pool's threads have ended at exit, so their state is freed with them.
    OPENSSL_init_crypto(0, nullptr);
    return parallel_threads() - 1;
}

Pool& pool() {
    static Pool shared(pool_workers());
    return shared;
}

}  // namespace

std::size_t parallel_threads() {
    static const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    return threads;
}

void run_pieces(std::size_t count, std::size_t pieces, RangeWork run, void* context) {
    Job job{count, pieces, run, context};
    if (!mirrowlane::may_start_threads()) {
        for (std::size_t piece = 0; piece < pieces; ++piece) job.run_piece(piece);
        return;
    }
    pool().run(job);
}

}  // namespace mirrowlane::detail

namespace mirrowlane {

bool may_start_threads() {
    return detail::parallel_threads() > 1 && !detail::in_forked_child.load(std::memory_order_relaxed);
}

}  // namespace mirrowlane
