#pragma once

#include <chrono>
#include <cstdint>

namespace mirrowlane {

// Hands the heap's free pages back to the system, on every thread's heap: after work that freed
// tens of MiB at once.
void return_freed_memory();

// Tells that work just freed much memory: it is handed back once the program has been idle for
// `quiet` since the last such note, on a thread of its own. Handed back at once, it would be
// faulted in again by the next large step; kept, it would stay resident while nothing runs.
void return_freed_memory_when_idle(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// How many times memory was handed back when idle, since the start.
std::uint64_t idle_returns();

}  // namespace mirrowlane
