#pragma once

#include <cstdint>

namespace mirrowlane {

// Milliseconds since 1970-01-01 UTC by the system clock; 0 if the clock reads earlier.
std::uint64_t now_millis();

}  // namespace mirrowlane
