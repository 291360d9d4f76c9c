#pragma once

// The commands of the card editor and the diagram editor, and the guarded way to apply a
// diagram edit that every caller uses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/model/records.hpp"
#include "core/store/project_rows.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kUnknownCardIcon = "Неизвестная иконка карточки";

// Refuses the whole edit when a card entry names an icon outside the layer icon catalog (an
// absent or empty icon is not checked); otherwise applies it to `project`.
Result<void> check_card_icon(model::Project& project, diagram::DiagramEdit edit);

struct EditCardArgs {
    std::string id;
    std::string cardId;
    std::string title;
    std::string body;
    std::optional<std::string> layerTitle;
    std::optional<std::string> layerIcon;
};
// The card's title, layer and body as given, saved; answers the saved project as get_project does.
Result<std::string> edit_card(AppState& state, const EditCardArgs& args);

Result<store::ProjectView> set_card_sequence(AppState& state, std::string_view id, std::string_view card_id,
                                             std::vector<std::string> sequence);

Result<store::ProjectView> edit_diagram(AppState& state, std::string_view id, diagram::DiagramEdit edit);

class CommandTable;
void register_card_commands(CommandTable& table);

}  // namespace mirrowlane::app
