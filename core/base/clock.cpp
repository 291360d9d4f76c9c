/*
 * Reads the system clock as unsigned milliseconds; a negative count becomes 0, because the cast
 * would wrap it to a huge number.
 */
#include "core/base/clock.hpp"

#include <chrono>

namespace mirrowlane {

std::uint64_t now_millis() {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

}  // namespace mirrowlane
