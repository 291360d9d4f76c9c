#pragma once

// Lenient reading of provider answers: a missing member, or a member of a value that is no
// object or array, reads as null.

#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace mirrowlane::ai {

const json::Value& null_value();

inline const json::Value& at(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return null_value();
    auto it = v.find(key);
    return it == v.end() ? null_value() : *it;
}

inline const json::Value& at(const json::Value& v, std::size_t index) {
    if (!v.is_array() || index >= v.size()) return null_value();
    return v[index];
}

// The string's text, or null when the value is no string.
inline const std::string* text_of(const json::Value& v) {
    return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

inline bool is_text(const json::Value& v, std::string_view expected) {
    const std::string* s = text_of(v);
    return s != nullptr && *s == expected;
}

// Compact JSON with sorted keys, as every body of ours is written.
std::string compact(const json::Value& v);

}  // namespace mirrowlane::ai
