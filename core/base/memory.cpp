#include "core/base/memory.hpp"

#include <malloc.h>

namespace mirrowlane {

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace mirrowlane
