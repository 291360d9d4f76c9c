#pragma once

#include "core/json/schema.hpp"

namespace mirrowlane::model {

// The built-in schema of a map file, compiled on first use and shared by every thread.
const json::Schema& project_schema();

}  // namespace mirrowlane::model
