#pragma once

// The local folders a project reads its sources from: at most 24, one of them perhaps the
// primary folder (the project's repository), the others named by ids derived from their paths.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

inline constexpr std::size_t kMaxProjectFolders = 24;
inline constexpr std::string_view kTooManyFolders = "К проекту можно подключить до 24 папок";

struct FolderInput {
    std::string path;
    // Names the map after the folder when it is the first folder of an empty map.
    std::string name;
};

// "folder-" and the first 24 hex digits of the SHA-256 of the canonical path text, so a folder
// keeps its id in every project and across relinking.
std::string folder_id_for(std::string_view path_text);

// Links the folders, all or none, and answers the project as it is afterwards. Folders
// already linked are skipped. The first folder of an empty map becomes its primary folder and
// gives the map its name.
Result<ProjectView> bind_folders(const Store& store, std::string_view project_id,
                                 const std::vector<FolderInput>& inputs, const Change* change = nullptr);
inline Result<ProjectView> bind_folder(const Store& store, std::string_view project_id, std::string path,
                                       std::string name, const Change* change = nullptr) {
    return bind_folders(store, project_id, {FolderInput{std::move(path), std::move(name)}}, change);
}

// Unlinks the folder; the primary folder is kept aside so that linking it again restores it.
// An id the project does not have changes nothing.
Result<ProjectView> detach_folder(const Store& store, std::string_view project_id, std::string_view folder_id,
                                  const Change* change = nullptr);

// No id or "primary": the repository path; another id: that folder's path; else none.
std::optional<std::filesystem::path> folder_path(const ProjectView& view, std::optional<std::string_view> folder_id);

// The folders a source's folderId is resolved against when the project's sources are read.
sources::SourceFiles source_folders(const ProjectView& view);

}  // namespace mirrowlane::store
