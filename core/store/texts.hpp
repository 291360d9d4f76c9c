#pragma once

// The small JSON texts of the store's own columns, and paths as stored text.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::store {

// A compact JSON array of strings, in the given order.
std::string id_list_json(const std::vector<std::string>& ids);
// The same, ascending and each once.
std::string id_set_json(const std::set<std::string>& ids);

Result<std::vector<std::string>> read_id_list(std::string_view text);
Result<std::set<std::string>> read_id_set(std::string_view text);

// A path as the store keeps it: UTF-8, with bytes that are not replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirrowlane::store
