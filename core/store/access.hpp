#pragma once

// The signed-in user's access level to each project, as stored on this device.

#include <string_view>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/sync/access.hpp"

namespace mirrowlane::store {

using sync::ProjectAccess;

inline constexpr std::string_view kViewOnly = "У вас есть доступ только для просмотра";

inline std::string_view project_access_text(ProjectAccess access) { return sync::access_text(access); }

// View and revoked may not change a project.
inline bool is_view_only(ProjectAccess access) { return !sync::may_change(access); }

// The stored level, inside the caller's transaction: owner without a row. A text the program
// never writes grants nothing, so a damaged row cannot turn a shared project into one's own.
Result<ProjectAccess> get_project_access(Connection& connection, std::string_view project_id);

}  // namespace mirrowlane::store
