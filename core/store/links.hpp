#pragma once

// Projects shared through a link, the server's last version of each synced project, and the
// conflicts the sync server reported with the user's choice between the two versions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/records.hpp"
#include "core/store/access.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::store {

inline constexpr std::string_view kVersionAlreadyChosen = "Версия уже выбрана";
inline constexpr std::string_view kOtherAccountProject = "Проект связан с другим аккаунтом";

// The map the server last sent for the scope, or none.
Result<std::optional<Project>> get_remote_map(Connection& connection, std::string_view scope,
                                              std::string_view project_id);

// True when the project is unowned or owned by this scope. Runs inside the caller's transaction.
Result<bool> is_own_project(Connection& connection, std::string_view scope, std::string_view project_id);

// True when the project came to this device through a link. Runs inside the caller's transaction.
Result<bool> is_link_project(Connection& connection, std::string_view project_id);

// Stores a project that arrived through a link. Owner writes no access row, so an earlier
// view-only level stays; revoked is kept as view. The first account to link it keeps it.
Result<ProjectView> link_project(const Store& store, const Project& project, ProjectAccess access,
                                 std::string_view account_id);

// Whether that account (none: signed out) may use the project: any project that is not a
// linked one, and a linked one only for the account it came through.
Result<bool> project_link_account(const Store& store, std::string_view project_id,
                                  std::optional<std::string_view> account_id);

// The project's conflicts in this scope that wait for the user's choice, by ascending id.
Result<std::vector<sync::Conflict>> open_conflicts(const Store& store, std::string_view scope,
                                                   std::string_view project_id);

// Marks the open conflict chosen; with `alternative`, lays its other version over the local
// project first and records that change. Answers the conflict's project id.
Result<std::string> resolve_conflict_rows(const Store& store, std::string_view scope, std::string_view conflict_id,
                                          bool alternative);

}  // namespace mirrowlane::store
