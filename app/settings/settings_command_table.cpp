#include "app/settings/settings_view.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_settings_commands(CommandTable& table) {
    table.add(
        "get_settings", CommandMode::async,
        [](AppState& state) -> Result<Reply> {
            return Reply::json_text(settings_view_to_json(TRY(get_settings(state))));
        },
        param::state);
    // The settings view reads the credential table; during a Google refresh it waits parked.
    table.hold_for_whole_run("get_settings", [](AppState& state) -> TaskLock& { return state.ai.credentials.mutex; });
}

}  // namespace mirrowlane::app
