#pragma once

#include <string>

namespace mirrowlane {

// A random version 4 UUID from the secure random source, as lower-case 8-4-4-4-12 hex.
std::string new_uuid_v4();

}  // namespace mirrowlane

#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane {

// A UUID in any of its usual text forms (32 hex digits; 8-4-4-4-12 with hyphens; that between
// braces; that after "urn:uuid:" in either case; digits of either case), written as lower-case
// 8-4-4-4-12. Anything else fails with a description of the fault.
Result<std::string> parse_uuid(std::string_view text);

}  // namespace mirrowlane
