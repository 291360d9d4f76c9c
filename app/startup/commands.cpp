/*
 * Gathers the commands of the subsystems into one table and dispatches calls against it.
 * served_commands() builds the table on first use by passing a single CommandTable through the
 * register functions in turn, then hands out a reference to that same object for the rest of the
 * process. The two-argument invoke_handler fetches the table and forwards the call with it.
 */
#include "app/startup/commands.hpp"

#include "app/account/account_commands.hpp"
#include "app/ai_connections/ai_commands.hpp"
#include "app/ai_connections/chatgpt_commands.hpp"
#include "app/ai_connections/oauth_commands.hpp"
#include "app/card_writing/generation_commands.hpp"
#include "app/cards/card_commands.hpp"
#include "app/export/export.hpp"
#include "app/folders/folder_commands.hpp"
#include "app/history/history_commands.hpp"
#include "app/imports/handover.hpp"
#include "app/map_assistant/map_assist_commands.hpp"
#include "app/mcp/mcp_commands.hpp"
#include "app/native_update/native_update.hpp"
#include "app/projects/project_commands.hpp"
#include "app/research/research_command_table.hpp"
#include "app/settings/settings_view.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/sources/source_commands.hpp"
#include "app/sync/sync_commands.hpp"

namespace mirrowlane::app {

const CommandTable& served_commands() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the registrations do not run twice.
    static const CommandTable table = [] {
        CommandTable commands;
        register_shell_commands(commands);
        register_project_commands(commands);
        register_card_commands(commands);
        register_history_commands(commands);
        register_settings_commands(commands);
        register_folder_commands(commands);
        register_source_commands(commands);
        register_generation_commands(commands);
        register_export_commands(commands);
        register_import_commands(commands);
        register_ai_commands(commands);
        register_chatgpt_commands(commands);
        register_account_commands(commands);
        register_oauth_commands(commands);
        register_map_assist_commands(commands);
        register_sync_commands(commands);
        register_sharing_commands(commands);
        register_mcp_commands(commands);
        research::register_research_commands(commands);
        native_update::register_native_update_commands(commands);
        return commands;
    }();
    return table;
}

// The extra table argument selects the three-argument overload that does the dispatch. The call is
// moved on, so a caller that still needs its resolver copies it beforehand, as route_call does.
bool invoke_handler(Shell& shell, Invocation call) { return invoke_handler(served_commands(), shell, std::move(call)); }

}  // namespace mirrowlane::app
