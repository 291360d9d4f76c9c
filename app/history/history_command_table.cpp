/*
 * Makes the two history queries callable by name through the command table. Each handler receives
 * its arguments already unpacked, runs the query and returns the result as JSON text, while a
 * failed query passes its error on through TRY.
 */
#include "app/history/history_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "core/history/json_forms.hpp"

namespace mirrowlane::app {

void register_history_commands(CommandTable& table) {
    table.add(
        "project_history", CommandMode::async,
        [](AppState& state, std::string id, std::optional<std::string> card_id) -> Result<Reply> {
            // The view borrows from card_id, which lives until the handler returns; a missing id
            // stays nullopt and so applies no card filter.
            auto outlines =
                TRY(project_history(state, id, card_id ? std::optional<std::string_view>(*card_id) : std::nullopt));
            return Reply::json_text(history::outline_list_to_json(outlines));
        },
        param::state, param::text("id"), param::optional_text("cardId"));
    table.add(
        "history_operation", CommandMode::async,
        [](AppState& state, std::string id, std::string operation,
           std::optional<std::string> card_id) -> Result<Reply> {
            auto found = TRY(history_operation(state, id, operation,
                                               card_id ? std::optional<std::string_view>(*card_id) : std::nullopt));
            return Reply::json_text(history::operation_to_json(found));
        },
        param::state, param::text("id"), param::text("operation"), param::optional_text("cardId"));
}

}  // namespace mirrowlane::app
