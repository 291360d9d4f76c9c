/*
 * Binds command names to the project functions. An entry joins a name and a mode with a lambda,
 * and the param readers listed after it supply the lambda's arguments. The lambdas fill in
 * defaults, call the function and turn its result into a reply, building JSON text by hand for
 * prompts and questions. The closing calls name the commands to be held under the operation lock
 * for their whole run.
 */
#include "app/projects/project_commands.hpp"

#include "app/commands/command_support.hpp"
#include "app/commands/dispatch.hpp"
#include "core/json/writer.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::app {

void register_project_commands(CommandTable& table) {
    using diagram::DiagramEdit;
    table.add(
        "create_project", CommandMode::async,
        [](AppState& state, std::optional<std::string> title, std::optional<std::string> path,
           std::optional<DiagramEdit> edit, std::optional<Language> language) {
            // The initializers follow the field order of CreateProjectArgs, path before title,
            // while the lambda takes title first. Both are optional strings, so swapping two
            // readers below would still compile and exchange the values.
            return view_reply(create_project(state, {.path = std::move(path),
                                                     .title = std::move(title),
                                                     .edit = std::move(edit),
                                                     .language = language.value_or(Language::ru)}));
        },
        param::state, param::optional_text("title"), param::optional_text("path"),
        param::optional_record<DiagramEdit>("edit", "DiagramEdit", diagram_edit_reader()), param::optional_language());
    table.add(
        "rename_project", CommandMode::async,
        [](AppState& state, std::string id, std::string title) { return view_reply(rename_project(state, id, title)); },
        param::state, param::text("id"), param::text("title"));
    table.add(
        "remove_project", CommandMode::async, [](AppState& state, std::string id) { return remove_project(state, id); },
        param::state, param::text("id"));
    table.add(
        "open_demo", CommandMode::async,
        [](AppState& state, std::optional<Language> language) {
            return view_reply(open_demo(state, language.value_or(Language::ru)));
        },
        param::state, param::optional_language());
    table.add(
        "save_route", CommandMode::sync,
        [](AppState& state, std::string id, std::vector<std::string> route) { return save_route(state, id, route); },
        param::state, param::text("id"), param::texts("route"));
    table.add(
        "get_card_prompts", CommandMode::sync,
        [](AppState& state, std::string id, std::string card_id) -> Result<Reply> {
            auto prompts = TRY(get_card_prompts(state, id, card_id));
            std::string out = "[";
            // card_prompt_to_json yields finished JSON, so the items are joined unquoted; no
            // prompts gives "[]".
            for (std::size_t i = 0; i < prompts.size(); ++i) {
                if (i > 0) out += ',';
                out += store::card_prompt_to_json(prompts[i]);
            }
            out += ']';
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"), param::text("cardId"));
    table.add(
        "get_reading_questions", CommandMode::sync,
        [](AppState& state, std::string id, std::string root_id) -> Result<Reply> {
            auto questions = TRY(get_reading_questions(state, id, root_id));
            std::string out = "{";
            bool first = true;
            // The map's keys are unique and sorted, so the object has no repeated names and a
            // stable order. Both strings go through append_string because card ids and questions
            // may need escaping; two entries give {"a":"q1","b":"q2"}, none gives "{}".
            for (const auto& [card, question] : questions) {
                if (!first) out += ',';
                first = false;
                json::append_string(out, card);
                out += ':';
                json::append_string(out, question);
            }
            out += '}';
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"), param::text("rootId"));
    // These are the commands whose functions open an OperationScope. The names must match the
    // registered ones above.
    table.hold_for_whole_run("create_project", operation_lock_of);
    table.hold_for_whole_run("rename_project", operation_lock_of);
    table.hold_for_whole_run("remove_project", operation_lock_of);
    table.hold_for_whole_run("open_demo", operation_lock_of);
}

}  // namespace mirrowlane::app
