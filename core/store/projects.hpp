#pragma once

// Work on the project table as a whole: bringing in a complete map, and the project list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

struct ProjectSummary {
    std::string id;
    std::string title;
    // The root card's layer icon.
    std::optional<std::string> icon;
    // 0 for a map that holds no work yet.
    std::uint64_t cardCount = 0;
    // A primary folder or any other linked folder; a folder kept aside does not count.
    bool hasRepository = false;
    ProjectAccess access = ProjectAccess::owner;
    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

std::string project_summary_to_json(const ProjectSummary& summary);
std::string project_summaries_to_json(const std::vector<ProjectSummary>& summaries);

// Stores a complete map: new, or over the stored one with the user's edited and question
// cards carried into it. Given paths replace the stored ones; absent ones leave them. An id
// removed earlier comes back. Answers the project as stored, as a view that a later save
// writes over whatever is stored then (reading it again gives one that is checked).
Result<ProjectView> import_project(const Store& store, Project project,
                                   const std::optional<std::filesystem::path>& import_path,
                                   const std::optional<std::filesystem::path>& repository, const Project* base,
                                   const Change* change = nullptr);
// As import_project, for a map validation has just passed: it is not checked, written or read
// back again.
Result<ProjectView> import_validated_project(const Store& store, model::ValidatedMap map,
                                             const std::optional<std::filesystem::path>& import_path,
                                             const std::optional<std::filesystem::path>& repository,
                                             const Project* base, const Change* change = nullptr);
// Whether an import keeps the map's records for its answer.
enum class MapRecords {
    kept,
    // Freed as soon as the checks have passed, before the row is written, so that SQLite's copy
    // of the map's text does not meet them: the answer's project holds the header only, no cards.
    dropped,
};

// As import_validated_project for a map file's map with the outcome of its checks: when they
// failed, nothing is stored and their failure is the answer.
Result<ProjectView> import_pending_map(const Store& store, model::PendingMap& pending,
                                       const std::optional<std::filesystem::path>& import_path,
                                       const std::optional<std::filesystem::path>& repository,
                                       MapRecords records = MapRecords::kept);
inline Result<ProjectView> import_project_call(const Store& store, Project project,
                                               const std::optional<std::filesystem::path>& import_path,
                                               const std::optional<std::filesystem::path>& repository,
                                               const Change* change = nullptr) {
    return import_project(store, std::move(project), import_path, repository, nullptr, change);
}

// The most recently edited first, then by lower-cased title, then by id. Projects joined
// through another account's link are left out, and every linked one when signed out.
// What the project list shows of a map, as the listing keeps it.
MapSummaries::Entry map_summary_entry(const Project& project);

Result<std::vector<ProjectSummary>> list_project_rows(const Store& store, std::optional<std::string_view> account_id);
inline Result<std::vector<ProjectSummary>> list_project_rows_with(const Store& store) {
    return list_project_rows(store, std::nullopt);
}

}  // namespace mirrowlane::store
