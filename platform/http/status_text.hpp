#pragma once

#include <cstdint>
#include <string>

namespace mirrowlane::platform::http {

// "503 Service Unavailable"; "<unknown status code>" after the number without a standard phrase.
std::string status_text(std::uint16_t status);

}  // namespace mirrowlane::platform::http
