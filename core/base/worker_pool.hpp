#pragma once

// A set of threads that run queued jobs in the order they were queued, and the results of jobs
// that run beside a caller who waits for them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mirrowlane {

// Jobs wait in a queue for one of at most `workers` threads. A thread starts only when a job
// finds every running thread busy, so an idle pool costs nothing. Started threads stay until the
// pool ends, or, with an idle limit, leave once they have found no job for that long.
//
// How the pool ends is its owner's choice, made when it is built: `finish_queued` runs every job
// still queued (and those they post meanwhile) before joining the threads; `drop_queued` lets
// the running jobs end, destroys the queued ones unrun and drops any posted later.
//
// A job that waits for a lock marks the wait with a `Waiting` scope: its thread then no longer
// counts against `workers`, so the pool may start one more thread for the queued jobs, and
// waiters never hold up the jobs behind them. Once such waits end, the threads beyond `workers`
// leave as they finish their jobs.
class WorkerPool {
public:
    enum class AtEnd { finish_queued, drop_queued };

    // While alive on a thread of a pool, that thread counts as waiting, not working; on any
    // other thread it does nothing.
    class Waiting {
    public:
        Waiting();
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        WorkerPool* pool_;
    };

    // Threads that never leave while the pool lives.
    static constexpr std::chrono::milliseconds kNoIdleLimit = std::chrono::milliseconds::max();

    WorkerPool(std::size_t workers, AtEnd at_end, std::chrono::milliseconds idle_limit = kNoIdleLimit);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends the pool as `shutdown` does.
    ~WorkerPool();

    // Queues the job; it must not throw. A job may queue further jobs, also while the pool ends.
    // Once the end has begun a dropping pool drops them; once it is over a finishing one runs
    // them on the calling thread.
    void post(std::function<void()> job);

    // Ends the pool by its rule and joins its threads; later calls do nothing. Not from a job.
    void shutdown();

    // The threads running now: `workers` at most, beyond those in a `Waiting` scope and those
    // about to leave after one ended.
    std::size_t threads() const;

private:
    void serve();
    // Under the mutex: starts a thread when a queued job finds no thread for it and there is room.
    void start_if_needed();
    bool surplus() const { return threads_.size() > workers_ + waiting_; }
    // Under the mutex: moves the calling thread from the running threads to those to be joined.
    void retire_self();

    const std::size_t workers_;
    const AtEnd at_end_;
    const std::chrono::milliseconds idle_limit_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
    bool ended_ = false;
    std::vector<std::thread> threads_;
    // Threads that have left, to be joined by the next post or by the end.
    std::vector<std::thread> retired_;
};

// The result of a job run beside its caller, who goes on with work of its own meanwhile. Waiting
// for it (`wait`, `get`, or the end of the handle, so that a job may use what lives in the
// caller's frame) counts as a `Waiting` scope: a caller that is itself a pool's job frees its
// place while it waits.
template <class T>
class Beside {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    Beside() = default;
    Beside(Beside&&) noexcept = default;
    Beside& operator=(Beside&& other) noexcept {
        wait();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Beside() { wait(); }

    // Whether a job was started into this handle.
    bool valid() const { return state_ != nullptr; }

    void wait() const {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return;
        WorkerPool::Waiting waiting;
        state_->done.wait(lock, [&] { return state_->finished; });
    }

    // The job's result, kept in the handle: it may be read again. What the job threw is thrown
    // here instead.
    std::add_lvalue_reference_t<T> get()
        requires(!std::is_void_v<T>)
    {
        wait();
        if (state_->failure) std::rethrow_exception(state_->failure);
        return *state_->value;
    }

private:
    template <class Job>
    friend auto run_beside(WorkerPool& pool, Job job) -> Beside<std::invoke_result_t<Job&>>;

    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr failure;
    };
    std::shared_ptr<State> state_;
};

// Queues `job` on `pool` and hands back its result. The pool must run it: one that ends with
// `finish_queued`, or one that outlives every wait.
template <class Job>
auto run_beside(WorkerPool& pool, Job job) -> Beside<std::invoke_result_t<Job&>> {
    using T = std::invoke_result_t<Job&>;
    Beside<T> result;
    result.state_ = std::make_shared<typename Beside<T>::State>();
    pool.post([state = result.state_, job = std::move(job)]() mutable {
        std::optional<typename Beside<T>::Stored> value;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) job(), value.emplace();
            else value.emplace(job());
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        state->value = std::move(value);
        state->failure = std::move(failure);
        state->finished = true;
        state->done.notify_all();
    });
    return result;
}

// The process's pool for work beside a caller: a job that overlaps a transaction, a side of a
// handshake, one of several connections made at once. Its threads leave after a while idle; a
// forked child gets a pool of its own, since the parent's threads are not in it.
WorkerPool& side_pool();

template <class Job>
auto run_beside(Job job) -> Beside<std::invoke_result_t<Job&>> {
    return run_beside(side_pool(), std::move(job));
}

}  // namespace mirrowlane
