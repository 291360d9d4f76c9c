/*
 * Registers the card and diagram editing commands in the command table. Each entry pairs a lambda
 * with parameter readers that supply its arguments in order; the lambda passes them to the typed
 * function that does the work and turns the outcome into a Reply.
 */
#include "app/cards/card_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"

namespace mirrowlane::app {

void register_card_commands(CommandTable& table) {
    using diagram::DiagramEdit;
    // The readers after the lambda match its parameters by position. Since id, cardId, title and
    // body are all strings, swapping two of them would still compile and put text in the wrong
    // field.
    table.add(
        "edit_card", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::string title,
           std::optional<std::string> layer_title, std::optional<std::string> layer_icon, std::string body) {
            // Designated initialisers must follow the field order of EditCardArgs, so body is set
            // before the layer fields although it arrives last.
            auto answer = edit_card(state, {.id = std::move(id),
                                            .cardId = std::move(card_id),
                                            .title = std::move(title),
                                            .body = std::move(body),
                                            .layerTitle = std::move(layer_title),
                                            .layerIcon = std::move(layer_icon)});
            if (!answer) return Result<Reply>(std::move(answer).error());
            return Result<Reply>(Reply::json_text(std::move(*answer)));
        },
        param::state, param::text("id"), param::text("cardId"), param::text("title"),
        param::optional_text("layerTitle"), param::optional_text("layerIcon"), param::text("body"));
    table.add(
        "set_card_sequence", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::vector<std::string> sequence) {
            return view_reply(set_card_sequence(state, id, card_id, std::move(sequence)));
        },
        param::state, param::text("id"), param::text("cardId"), param::texts("sequence"));
    table.add(
        "edit_diagram", CommandMode::async,
        [](AppState& state, std::string id, DiagramEdit edit) {
            return view_reply(edit_diagram(state, id, std::move(edit)));
        },
        param::state, param::text("id"), param::record<DiagramEdit>("edit", "DiagramEdit", diagram_edit_reader()));
    // Commands are named here by the same strings given to add above; rename both together.
    table.hold_for_whole_run("edit_card", operation_lock_of);
    table.hold_for_whole_run("set_card_sequence", operation_lock_of);
    table.hold_for_whole_run("edit_diagram", operation_lock_of);
}

}  // namespace mirrowlane::app
