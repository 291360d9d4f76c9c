#pragma once

// The read-only history commands of the history dialogs.

#include <optional>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/history/operation.hpp"

namespace mirrowlane::app {

// Newest first; with a card id only the operations that changed that card.
Result<std::vector<history::OperationOutline>> project_history(AppState& state, std::string_view id,
                                                               std::optional<std::string_view> card_id);

// One operation in full; with a card id its `cards` narrowed to that card (possibly to none).
Result<history::Operation> history_operation(AppState& state, std::string_view id, std::string_view operation,
                                             std::optional<std::string_view> card_id);

class CommandTable;
void register_history_commands(CommandTable& table);

}  // namespace mirrowlane::app
