#pragma once

// Looking at a folder before it is used, and linking folders to a project or taking one away.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/research/folder_index.hpp"
#include "core/store/project_rows.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kChooseProjectFolder = "Выберите папку проекта";
inline constexpr std::string_view kProjectFolderUnavailable = research::kFolderUnavailable;

// The folder's last component as text, trimmed and cut to 160 characters; "Новый проект" when
// there is none or nothing is left. Touches no file.
std::string project_title_for_folder(const std::optional<std::filesystem::path>& path);

// An absolute path to an existing folder, made canonical.
Result<std::filesystem::path> check_project_folder(std::string_view path);

struct FolderInspection {
    std::string name;
    std::string path;
    bool git = false;
};
std::string folder_inspection_to_json(const FolderInspection& inspection);

Result<FolderInspection> inspect_project_folder(std::string_view path);

Result<store::ProjectView> bind_repository(AppState& state, std::string_view id, std::string_view path);
Result<store::ProjectView> bind_repositories(AppState& state, std::string_view id,
                                             const std::vector<std::string>& paths);
Result<store::ProjectView> detach_repository(AppState& state, std::string_view id, std::string_view folder_id);

class CommandTable;
void register_folder_commands(CommandTable& table);

}  // namespace mirrowlane::app
