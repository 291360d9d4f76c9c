#pragma once

#include "core/json/schema.hpp"

namespace mirrowlane::model {

// The built-in schema of a map file, compiled on first use and shared by every thread.
const json::Schema& project_schema();

// The rules project_schema applies to each item of "cards", as a schema of their own: a card
// checked with it meets the same violations, with pointers from the card itself.
const json::Schema& card_schema();

}  // namespace mirrowlane::model
