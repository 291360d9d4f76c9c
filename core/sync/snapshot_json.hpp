#pragma once

// The JSON forms of deltas and conflicts: read from sync replies and from the stored conflict
// records, written as compact text into those records.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::sync {

// `header` is left out when absent and `cards` when empty, so an empty delta is {}; cards go
// in ascending id order, a removed one as null.
void write_delta(json::Writer& w, const Delta& delta);
void write_delta(const Delta& delta, std::string& out);
void write_conflict(json::Writer& w, const Conflict& conflict);
void write_conflict(const Conflict& conflict, std::string& out);

// Readers at the reader's position, leaving it just behind the value. Unknown keys are
// skipped; a header given as null is none.
Result<Delta> read_delta(json::TextReader& r);
Result<Conflict> read_conflict(json::TextReader& r);
// Card id to card, or null for a removed card; of an id given twice the later value stays.
Result<std::map<std::string, std::optional<model::Card>>> read_card_map(json::TextReader& r);

// A whole stored text: nothing but white space may follow the value.
Result<Delta> read_delta(std::string_view text);
Result<Conflict> read_conflict(std::string_view text);

}  // namespace mirrowlane::sync
