/*
 * Holds the staged state of one map request behind server values that can be copied freely.
 * make_map_draft creates the draft, and later copies, including the one share_value returns, point
 * to it, so an outcome left through one copy can be taken through another. Reads of a shared draft
 * lock its mutex; stage_project does not, so its caller must hold it.
 */
#include "app/map_assistant/map_draft.hpp"

namespace mirrowlane::app {

void stage_project(MapDraft& draft, model::Project project) {
    draft.project = std::move(project);
    draft.search_text.reset();
}

MapToolServer make_map_draft(model::Project project, Language language,
                             const std::vector<sources::ProjectFolder>& folders) {
    auto shared = std::make_shared<SharedDraft>();
    shared->draft.project = std::move(project);
    for (const auto& folder : folders) shared->draft.folders[folder.id] = FolderScope{folder.path, folder.name, {}};
    MapToolServer server;
    server.draft = std::move(shared);
    server.language = language;
    return server;
}

MapToolServer share_value(MapToolServer server, LinksScope branches) {
    server.links_scope = std::make_shared<const LinksScope>(std::move(branches));
    return server;
}

std::optional<MapOutcome> take_map_outcome(const MapToolServer& server) {
    std::lock_guard lock(server.draft->mutex);
    // A plain move would leave the optional engaged; the exchange empties it, so a second call
    // returns nothing.
    return std::exchange(server.draft->draft.outcome, std::nullopt);
}

model::Project staged_project(const MapToolServer& server) {
    std::lock_guard lock(server.draft->mutex);
    return server.draft->draft.project;
}

bool tool_in_scope(const MapToolServer& server, std::string_view tool, bool has_folders) {
    // A links scope blocks card editing but not edit_diagram, which only read_only turns off.
    const bool editable = !server.read_only && !server.links_scope;
    if (tool == "save_cards" || tool == "set_branches" || tool == "connect_cards") return editable;
    if (tool == "edit_diagram" || tool == "finish_edit") return !server.read_only;
    if (tool == "list_folder_files" || tool == "search_folder_files" || tool == "read_folder_file") return has_folders;
    if (tool == "attach_folder_evidence") return has_folders && editable;
    return true;
}

}  // namespace mirrowlane::app
