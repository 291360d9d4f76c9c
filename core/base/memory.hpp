#pragma once

namespace mirrowlane {

// Blocks of 1 MiB and more are mapped on their own from now on, and given back to the system as
// soon as they are freed. Without this the allocator raises that bound to the largest block
// freed so far, and the texts of a large map, once freed, stay in the heap for good.
void keep_large_blocks_mapped();

// Hands the heap's free pages back to the system, on every thread's heap: after work that freed
// tens of MiB at once.
void return_freed_memory();

}  // namespace mirrowlane
