#pragma once

// Reading the configuration tables embedded in the program. The tables are ours, so a
// failure means a broken build; each reader still says which key it could not read.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::config::data {

// Fails on a key of `object` that `known` does not name, or when `object` is no object.
Result<void> expect_keys(const json::Value& object, std::initializer_list<std::string_view> known);

// The member `key`, which must be present.
Result<const json::Value*> member(const json::Value& object, std::string_view key);
Result<const json::Value*> array_member(const json::Value& object, std::string_view key);
Result<std::string> string_member(const json::Value& object, std::string_view key);
Result<bool> bool_member(const json::Value& object, std::string_view key);
// A list of strings; the optional form answers none for an absent key.
Result<std::vector<std::string>> strings_member(const json::Value& object, std::string_view key);
Result<std::optional<std::vector<std::string>>> optional_strings_member(const json::Value& object,
                                                                        std::string_view key);

// Keys of an ordered table must stand in ascending byte order, each once.
Result<void> expect_after(const std::optional<std::string>& previous, const std::string& key);

// `"text"` with the quotes, for messages that name a key.
std::string in_quotes(std::string_view text);

}  // namespace mirrowlane::config::data
