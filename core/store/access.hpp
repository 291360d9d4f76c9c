#pragma once

// The signed-in user's access level to each project, as stored on this device.

#include <cstdint>
#include <string_view>

#include "core/base/error.hpp"
#include "core/store/sqlite.hpp"

namespace mirrowlane::store {

enum class ProjectAccess : std::uint8_t { owner, edit, view, revoked };

inline constexpr std::string_view kViewOnly = "У вас есть доступ только для просмотра";

std::string_view project_access_text(ProjectAccess access);

// Owner and edit may change a project; view and revoked may not.
inline bool is_view_only(ProjectAccess access) {
    return access == ProjectAccess::view || access == ProjectAccess::revoked;
}

// The stored level; a missing row or any text other than "edit", "view" and "revoked" is owner.
Result<ProjectAccess> get_project_access(Connection& connection, std::string_view project_id);

}  // namespace mirrowlane::store
