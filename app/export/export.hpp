#pragma once

// The text of a map file for a stored project, with the excerpts the user chose to keep brought
// up to date with the files on disk. Writes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kRefreshBeforeExport = "Актуализируйте карточку перед экспортом: ";
inline constexpr std::string_view kFullExcerptFailed = "Не удалось включить полный фрагмент: ";

// The path alone for the primary folder, else the folder id, ":" and the path.
std::string source_key(const model::Source& source);

// Pretty-printed, or compact when the pretty text would exceed 12 MiB.
Result<std::string> export_project(AppState& state, std::string_view id,
                                   const std::vector<std::string>& included_paths);

class CommandTable;
void register_export_commands(CommandTable& table);

}  // namespace mirrowlane::app
