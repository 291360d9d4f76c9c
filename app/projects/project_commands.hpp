#pragma once

// The commands on whole projects: create, rename, remove and the built-in demo; and the small
// project reads and writes the page makes without the operation lock (route, prompts, questions).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_support.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/model/records.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/prompts.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kTitleTooLongRu = "Название проекта должно быть до 160 символов";
inline constexpr std::string_view kTitleTooLongEn = "The project name must be at most 160 characters";
inline constexpr std::string_view kEnterProjectName = "Введите название проекта";
inline constexpr std::string_view kInvalidRoute = "Некорректный маршрут";
inline constexpr std::size_t kRouteLimit = 80;

// The map every new project starts from: a fresh id and one root card holding the start hint.
// Fails when the trimmed title is longer than 160 characters.
Result<model::Project> new_project(const std::optional<std::string>& title, Language language);

// Records the project as the one the user worked in last; writes only when that changes.
Result<void> remember_last_project(AppState& state, std::string_view project_id);

struct CreateProjectArgs {
    std::optional<std::string> path;
    std::optional<std::string> title;
    std::optional<diagram::DiagramEdit> edit;
    Language language = Language::ru;
};
Result<store::ProjectView> create_project(AppState& state, CreateProjectArgs args);

Result<store::ProjectView> rename_project(AppState& state, std::string_view id, std::string_view title);

Result<void> remove_project(AppState& state, std::string_view id);

Result<store::ProjectView> open_demo(AppState& state, Language language);

// The two built-in demo maps, as map files.
extern const std::string_view demo_map_ru_text;
extern const std::string_view demo_map_en_text;

// The card path the user opened: 1 to 80 ids of the map's cards; remembers the project as last.
Result<void> save_route(AppState& state, std::string_view id, const std::vector<std::string>& route);

Result<std::vector<store::CardPrompt>> get_card_prompts(AppState& state, std::string_view id, std::string_view card_id);

Result<std::map<std::string, std::string>> get_reading_questions(AppState& state, std::string_view id,
                                                                 std::string_view root_id);

class CommandTable;
void register_project_commands(CommandTable& table);

}  // namespace mirrowlane::app
