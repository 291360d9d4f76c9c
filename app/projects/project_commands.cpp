/*
 * Carries out the project commands against the store and keeps the preference naming the last
 * project. Creating, renaming, removing and opening the demo begin by taking the operation lock;
 * saving a route and the two reads do not. A project id given by the caller passes a visibility
 * check before anything is saved, removed or returned for it. Creating, opening the demo and
 * saving a route finish by remembering the project.
 */
#include "app/projects/project_commands.hpp"

#include "app/cards/card_commands.hpp"
#include "app/folders/folder_commands.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/model/map_file.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

Result<model::Project> new_project(const std::optional<std::string>& title, Language language) {
    std::optional<std::string> trimmed = non_empty_trimmed(title);
    // Counts Unicode scalars, not bytes: 160 Cyrillic letters take 320 bytes in UTF-8 and still
    // fit.
    if (trimmed && count_scalars(*trimmed) > kTitleLimit)
        return Error(std::string(in_language(language, kTitleTooLongRu, kTitleTooLongEn)));
    model::Project project;
    project.projectId = "project-" + new_uuid_v4();
    project.title =
        trimmed ? *trimmed : std::string(in_language(language, model::kNewProjectTitle, model::kNewProjectTitleEn));
    project.rootCardId = "overview";
    // The card's id must equal rootCardId, and its title copies project.title, which therefore has
    // to be set first.
    project.cards.push_back(model::Card{
        .id = "overview",
        .title = project.title,
        .body = std::string(in_language(language, model::kNewProjectBody, model::kNewProjectBodyEn)),
    });
    return project;
}

Result<void> remember_last_project(AppState& state, std::string_view project_id) {
    return store::change_preferences(state.store, [&](store::Preferences& preferences) {
        // Returning false reports that nothing changed, which spares a write when the same project
        // is used again.
        if (preferences.lastProject == project_id) return false;
        preferences.lastProject = std::string(project_id);
        return true;
    });
}

Result<store::ProjectView> create_project(AppState& state, CreateProjectArgs args) {
    OperationScope scope(state.operation_lock);
    std::optional<std::filesystem::path> folder;
    if (args.path) folder = TRY(check_project_folder(*args.path));

    std::optional<std::string> title = non_empty_trimmed(args.title);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a folder is set only from the path
    if (!title && folder) title = project_title_for_folder(std::filesystem::path(*args.path));
    model::Project project = TRY(new_project(title, args.language));

    store::ProjectView view;
    if (!args.edit) {
        view = TRY(store::import_project(state.store, std::move(project), std::nullopt, folder, nullptr));
    } else {
        TRY(diagram::apply_diagram_edit(project, diagram::DiagramEdit{.openCanvas = true}));
        // Copied after the canvas is opened and before the edit is handed over, so the import
        // receives the state without the edit beside the final project. Without an edit it gets a
        // null pointer instead.
        const model::Project canvas = project;
        TRY(check_card_icon(project, std::move(*args.edit)));
        view = TRY(store::import_project(state.store, std::move(project), std::nullopt, folder, &canvas));
    }
    // Runs after the import, so a project that was refused never becomes the last one. The id
    // comes from the view because project has been moved from.
    TRY(remember_last_project(state, view.project.projectId));
    return view;
}

Result<store::ProjectView> rename_project(AppState& state, std::string_view id, std::string_view title) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    std::optional<std::string> trimmed = non_empty_trimmed(title);
    if (!trimmed) return Error(std::string(kEnterProjectName));
    if (count_scalars(*trimmed) > kTitleLimit) return Error(std::string(kTitleTooLongRu));
    store::ProjectView view = TRY(load_visible_project(state, id));
    model::rename_map(view.project, std::move(*trimmed));
    TRY(store::save_project(state.store, view, &change));
    return view;
}

Result<void> remove_project(AppState& state, std::string_view id) {
    OperationScope scope(state.operation_lock);
    // Must precede the removal: a failed check returns here and no rows are touched.
    TRY(check_project_visible(state, id));
    return store::remove_project_rows(state.store, id);
}

Result<store::ProjectView> open_demo(AppState& state, Language language) {
    OperationScope scope(state.operation_lock);
    model::Project demo =
        TRY(model::parse_project_file(language == Language::en ? demo_map_en_text : demo_map_ru_text));
    // Copied out because demo may be moved into the import below, while the id is still needed
    // afterwards.
    const std::string id = demo.projectId;
    const auto rows = TRY(store::list_project_rows_with(state.store));
    bool stored = false;
    for (const store::ProjectSummary& row : rows) stored = stored || row.id == id;
    // The demo's id is fixed in its map text, so a second opening finds the stored row and loads
    // it, keeping what the store holds instead of importing afresh.
    store::ProjectView view =
        stored ? TRY(store::load_project(state.store, id))
               : TRY(store::import_project(state.store, std::move(demo), std::nullopt, std::nullopt, nullptr));
    TRY(remember_last_project(state, id));
    return view;
}

Result<void> save_route(AppState& state, std::string_view id, const std::vector<std::string>& route) {
    const store::ProjectView view = TRY(load_visible_project(state, id));
    bool valid = !route.empty() && route.size() <= kRouteLimit;
    // Once valid is false the lookups stop. Repeated cards are accepted; 80 ids pass, while 81 or
    // an empty route are refused before anything is stored.
    for (const std::string& card : route) valid = valid && model::find_card(view.project, card) != nullptr;
    if (!valid) return Error(std::string(kInvalidRoute));
    TRY(store::set_route(state.store, id, route));
    return remember_last_project(state, id);
}

Result<std::vector<store::CardPrompt>> get_card_prompts(AppState& state, std::string_view id,
                                                        std::string_view card_id) {
    TRY(check_project_visible(state, id));
    return store::card_prompts_of(state.store, id, card_id);
}

Result<std::map<std::string, std::string>> get_reading_questions(AppState& state, std::string_view id,
                                                                 std::string_view root_id) {
    TRY(check_project_visible(state, id));
    return store::reading_questions(state.store, id, root_id);
}

}  // namespace mirrowlane::app
