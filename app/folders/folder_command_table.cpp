/*
 * Maps four folder commands onto their functions, naming the parameter that fills each argument.
 * Inspecting a folder needs no application state and is not registered for the operation lock. The
 * other three change a project's folders, answer with the resulting project view and are
 * registered to hold that lock.
 */
#include "app/folders/folder_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_folder_commands(CommandTable& table) {
    table.add(
        "inspect_project_folder", CommandMode::sync,
        [](std::string path) -> Result<Reply> {
            return Reply::json_text(folder_inspection_to_json(TRY(inspect_project_folder(path))));
        },
        param::text("path"));
    table.add(
        "bind_repository", CommandMode::async,
        [](AppState& state, std::string id, std::string path) { return view_reply(bind_repository(state, id, path)); },
        param::state, param::text("id"), param::text("path"));
    table.add(
        "bind_repositories", CommandMode::async,
        [](AppState& state, std::string id, std::vector<std::string> paths) {
            return view_reply(bind_repositories(state, id, paths));
        },
        param::state, param::text("id"), param::texts("paths"));
    table.add(
        "detach_repository", CommandMode::async,
        [](AppState& state, std::string id, std::string folder_id) {
            return view_reply(detach_repository(state, id, folder_id));
        },
        param::state, param::text("id"), param::text("folderId"));
    // The functions' own OperationScope ends when they return, before view_reply makes the reply;
    // the hold asked for here is for the whole run.
    table.hold_for_whole_run("bind_repository", operation_lock_of);
    table.hold_for_whole_run("bind_repositories", operation_lock_of);
    table.hold_for_whole_run("detach_repository", operation_lock_of);
}

}  // namespace mirrowlane::app
