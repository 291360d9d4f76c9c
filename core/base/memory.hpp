#pragma once

namespace mirrowlane {

// Hands the heap's free pages back to the system, on every thread's heap: after work that freed
// tens of MiB at once.
void return_freed_memory();

}  // namespace mirrowlane
