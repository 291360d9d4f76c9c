#pragma once

// A quick look at a stream event: its "type" and "delta" strings without building a JSON value.
// Text deltas are nearly every event of a stream; anything unusual goes to the full parser.

#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::ai {

struct EventGlance {
    std::string_view type;
    std::string_view delta;  // empty unless `has_delta`
    std::string_view item_id;
    bool has_delta = false;    // "delta" is a string
    bool has_item_id = false;  // "item_id" is a string
};

// The glance when `data` is a well-formed JSON object whose strings need no unusual care;
// nothing otherwise (malformed or not, the caller then parses it fully). Views point into
// `data` or into `scratch`.
std::optional<EventGlance> glance_event(std::string_view data, std::string& scratch);

}  // namespace mirrowlane::ai
