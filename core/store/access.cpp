/*
 * Looks up a project's stored access text and leaves it to sync::stored_access to turn the text,
 * or the lack of a row, into a level.
 */
#include "core/store/access.hpp"

namespace mirrowlane::store {

Result<ProjectAccess> get_project_access(Connection& connection, std::string_view project_id) {
    auto query = TRY(connection.prepare("SELECT value FROM project_access WHERE id=?1"));
    query.bind(1, project_id);
    if (!TRY(query.step())) return sync::stored_access(std::nullopt);
    return sync::stored_access(query.column_text(0));
}

}  // namespace mirrowlane::store
