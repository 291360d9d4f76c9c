#pragma once

#include <string>

namespace mirrowlane {

// A random version 4 UUID from the secure random source, as lower-case 8-4-4-4-12 hex.
std::string new_uuid_v4();

}  // namespace mirrowlane
