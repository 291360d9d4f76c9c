/*
 * Runs a function on a pthread with an explicit stack size. start() puts the function and the
 * handle in a heap block whose address survives moves, because the new thread reads it through a
 * raw pointer. The last owner joins before that block is freed.
 */
#include "platform/process/large_stack_thread.hpp"

#include <pthread.h>

#include <utility>

#include "core/base/system_error.hpp"

namespace mirrowlane::platform {

struct LargeStackThread::Running {
    std::function<void()> body;
    pthread_t thread{};
    bool joined = false;
};

Result<LargeStackThread> LargeStackThread::start(std::function<void()> body) {
    auto running = std::make_unique<Running>();
    running->body = std::move(body);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    const int rc = pthread_create(
        &running->thread, &attributes,
        [](void* raw) -> void* {
            static_cast<Running*>(raw)->body();
            return nullptr;
        },
        running.get());
    pthread_attr_destroy(&attributes);
    if (rc != 0) return system_error(rc);
    return LargeStackThread(std::move(running));
}

LargeStackThread::LargeStackThread(std::unique_ptr<Running> running) : running_(std::move(running)) {}

LargeStackThread::LargeStackThread(LargeStackThread&&) noexcept = default;

LargeStackThread::~LargeStackThread() {
    // A moved-from object has a null pointer here, so only the current owner joins.
    if (running_) join();
}

void LargeStackThread::join() {
    // Joining a pthread twice is undefined; the flag makes repeat calls return early.
    if (running_->joined) return;
    pthread_join(running_->thread, nullptr);
    running_->joined = true;
}

}  // namespace mirrowlane::platform
