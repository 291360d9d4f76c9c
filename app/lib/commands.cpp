/*
 * Gathers the shell, project and AI commands into one table and serves each invocation from it.
 */
#include "app/lib/commands.hpp"

#include "app/lib/ai_commands.hpp"
#include "app/lib/project_command_table.hpp"
#include "app/lib/shell_commands.hpp"

namespace mirrowlane::app {

const CommandTable& served_commands() {
    // Built once, on the first call; C++ makes this initialisation thread-safe, and later calls
    // share the same table.
    static const CommandTable table = [] {
        CommandTable commands;
        register_shell_commands(commands);
        register_project_commands(commands);
        register_ai_commands(commands);
        return commands;
    }();
    return table;
}

bool invoke_handler(Shell& shell, Invocation call) { return invoke_handler(served_commands(), shell, std::move(call)); }

}  // namespace mirrowlane::app
