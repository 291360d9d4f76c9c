#pragma once

// The system's own words for an errno value, from any thread.

#include <string>

#include "core/base/error.hpp"

namespace mirrowlane {

// The text strerror gives for `err` ("No such file or directory"), without its shared buffer.
std::string system_message(int err);

// An error whose message is system_message(err).
Error system_error(int err);

}  // namespace mirrowlane
