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
    bool has_delta = false;  // "delta" is a string
};

// The glance when `data` is a JSON object holding a string "type" that the full parser would
// read to the same type and delta; nothing when the parser has to decide (malformed input,
// repeated or escaped keys, numbers that may be out of range, deep nesting). Views point
// into `data` or into `scratch`.
std::optional<EventGlance> glance_event(std::string_view data, std::string& scratch);

}  // namespace mirrowlane::ai
