#pragma once

// Reading one string field out of a JSON answer that is still arriving, for the live preview.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::app {

// Where a JSON string literal (starting with its opening quote) ends.
struct StringEnd {
    bool found = false;
    // The closing quote when found; else where the scan stopped: the end of the literal or the
    // start of an escape that has not fully arrived.
    std::size_t index = 0;
};
StringEnd json_string_end(std::string_view literal);

// The decoded value of the first string field named `key` (compared with the raw text between
// the key's quotes), complete or cut short where the text ends; none when there is no such field
// yet or its value cannot be decoded.
std::optional<std::string> preview_json_string_field(std::string_view text, std::string_view key);

}  // namespace mirrowlane::app
