/*
 * Answers the history queries from the store, each only after check_project_visible has accepted
 * the project, so its error comes back before any history is read.
 */
#include "app/history/history_commands.hpp"

#include "app/commands/command_support.hpp"
#include "core/store/history.hpp"

namespace mirrowlane::app {

Result<std::vector<history::OperationOutline>> project_history(AppState& state, std::string_view id,
                                                               std::optional<std::string_view> card_id) {
    TRY(check_project_visible(state, id));
    return store::list_operations(state.store, id, card_id);
}

Result<history::Operation> history_operation(AppState& state, std::string_view id, std::string_view operation,
                                             std::optional<std::string_view> card_id) {
    TRY(check_project_visible(state, id));
    history::Operation found = TRY(store::get_history_operation(state.store, id, operation));
    // The operation is loaded whole and narrowed afterwards, so a card it did not touch still
    // gives a successful result, with no cards.
    if (card_id) found = history::narrow_to_card(std::move(found), *card_id);
    return found;
}

}  // namespace mirrowlane::app
