/*
 * Registers export_project, whose includedPaths are compared with source_key values, so sources
 * outside the primary folder need their folder id in front.
 */
#include "app/export/export.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

void register_export_commands(CommandTable& table) {
    table.add(
        "export_project", CommandMode::async,
        [](AppState& state, std::string id, std::vector<std::string> included) -> Result<Reply> {
            std::string out;
            // The reply is one JSON string holding the map text, not a nested object.
            json::append_string(out, TRY(export_project(state, id, included)));
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"), param::texts("includedPaths"));
}

}  // namespace mirrowlane::app
