#pragma once

#include "core/json/schema.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

// The built-in schema of a map file, compiled on first use and shared by every thread.
const json::Schema& project_schema();

// The rules project_schema applies to each item of "cards", as a schema of their own: a card
// checked with it meets the same violations, with pointers from the card itself.
const json::Schema& card_schema();

// Whether card_schema passes the card's value form (card_to_json_value), decided on the record
// without building that value: the schema's card rules written out, for the many cards of a map
// file that read back as their own compact text. A test holds the two to the same answers.
bool card_meets_schema(const Card& card);

}  // namespace mirrowlane::model
