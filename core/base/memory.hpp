#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace mirrowlane {

// Hands the heap's free pages back to the system, on every thread's heap: after work that freed
// tens of MiB at once.
void return_freed_memory();

// Tells that work just freed much memory: it is handed back once the program has been idle for
// `quiet` since the last such note, on a thread of its own. Handed back at once, it would be
// faulted in again by the next large step; kept, it would stay resident while nothing runs.
void return_freed_memory_when_idle(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// As return_freed_memory_when_idle, and once the program has been idle `release` runs first, on
// the same thread: it lets go of what is kept only to make the next step faster. A later note of
// the same `owner` takes the place of its release; each runs at most once.
void release_when_idle(const void* owner, std::function<void()> release,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// How many times memory was handed back when idle, since the start.
std::uint64_t idle_returns();

}  // namespace mirrowlane
