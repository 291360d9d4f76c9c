#pragma once

// The master volume of the default playback device, through the desktop's sound server.

#include "core/base/error.hpp"

namespace mirrowlane::platform {

// Sets every channel of the default sink to `percent` (0 to 100) of the normal level and
// answers the level read back afterwards, as a percentage rounded half away from zero and
// clamped to 0 to 255. Blocking. The sound server's own message when there is no server or
// no default sink.
Result<int> set_master_volume(int percent);

}  // namespace mirrowlane::platform
