#pragma once

// The master volume of the default playback device, through the desktop's sound server.

#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

inline constexpr std::string_view kNoSoundServer = "No sound server is running, so the volume cannot be set";

// Sets every channel of the default sink to `percent` (0 to 100) of the normal level and
// answers the level read back afterwards, as a percentage rounded half away from zero and
// clamped to 0 to 255. Blocking. `kNoSoundServer` (with the library's reason) when no server
// answers, else the sound server's own message, as when there is no default sink.
Result<int> set_master_volume(int percent);

}  // namespace mirrowlane::platform
