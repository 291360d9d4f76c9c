#include "core/store/access.hpp"

namespace mirrowlane::store {

std::string_view project_access_text(ProjectAccess access) {
    switch (access) {
    case ProjectAccess::owner: return "owner";
    case ProjectAccess::edit: return "edit";
    case ProjectAccess::view: return "view";
    case ProjectAccess::revoked: return "revoked";
    }
    return "owner";
}

Result<ProjectAccess> get_project_access(Connection& connection, std::string_view project_id) {
    auto query = TRY(connection.prepare("SELECT value FROM project_access WHERE id=?1"));
    query.bind(1, project_id);
    if (!TRY(query.step())) return ProjectAccess::owner;
    std::string_view text = query.column_text(0);
    if (text == "edit") return ProjectAccess::edit;
    if (text == "view") return ProjectAccess::view;
    if (text == "revoked") return ProjectAccess::revoked;
    return ProjectAccess::owner;
}

}  // namespace mirrowlane::store
