/*
 * Registers the synchronous command through which the page collects the start-up import's event or
 * notice, as JSON text; since taking uses it up, a repeated call answers null.
 */
#include "app/imports/handover.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {

void register_import_commands(CommandTable& table) {
    table.add(
        "take_startup_import", CommandMode::sync,
        [](const AppHandle& app) -> Result<Reply> {
            AppState* state = TRY(managed_state(app));
            return Reply::json_text(json::to_text(take_startup_import(*state, app)));
        },
        param::app);
}

}  // namespace mirrowlane::app
