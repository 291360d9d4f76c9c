#include "core/base/memory.hpp"

#include <malloc.h>

#include <mutex>

namespace mirrowlane {

namespace {
constexpr int kMappedBlockBytes = 1 << 20;
}  // namespace

void keep_large_blocks_mapped() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes); });
}

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace mirrowlane
