/*
 * Binds command names to handlers for projects, cards, history, settings, folders and sources.
 * Each entry gives a name, a sync or async mode, a handler, and then one reader per handler
 * parameter in the same order. A handler passes its arguments to a command function, and a failure
 * comes back as the error of the Result instead of a reply. Handlers whose function yields a
 * project view share view_reply; the others write JSON text themselves or return the function's
 * result as it is. Handlers that receive the app handle and need the state from it go through
 * managed_state first.
 */
#include "app/lib/project_command_table.hpp"

#include "app/imports/handover.hpp"
#include "app/lib/card_commands.hpp"
#include "app/lib/changed_sources.hpp"
#include "app/lib/export.hpp"
#include "app/lib/folder_commands.hpp"
#include "app/lib/history_commands.hpp"
#include "app/lib/project_commands.hpp"
#include "app/lib/settings_view.hpp"
#include "app/lib/source_commands.hpp"
#include "app/lib/web_source.hpp"
#include "core/diagram/diagram_edit_json.hpp"
#include "core/history/json_forms.hpp"
#include "core/json/messages.hpp"
#include "core/json/writer.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::app {
namespace {

using diagram::DiagramEdit;

constexpr std::string_view kStateNotManaged = "application state is not managed";

// Shared by create_project, where the edit may be left out, and edit_diagram, where it is
// required, so both read an edit by the same rules.
param::Reader<DiagramEdit> diagram_edit_reader() {
    return [](const json::Value& value) { return diagram::read_diagram_edit(value); };
}

// {"cardId": text, "index": whole number}; other keys are ignored.
Result<SourceExcerptRequest> read_excerpt_request(const json::Value& value) {
    constexpr std::string_view kExpecting = "struct SourceExcerptRequest";
    // The lookups below need an object, so any other kind of value is refused here with a message
    // naming the expected type.
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), kExpecting));
    // Both keys are looked up before either value is read: {"cardId": 5} is refused for the
    // missing index, not for the number. When both keys are missing, cardId is the one reported.
    const auto card = value.find("cardId");
    if (card == value.end()) return Error(json::missing_field("cardId"));
    const auto index = value.find("index");
    if (index == value.end()) return Error(json::missing_field("index"));
    // Braced initialisers run left to right, so a bad cardId is reported before a bad index.
    return SourceExcerptRequest{TRY(json::string_from_value(*card)),
                                TRY(json::integer_from_value<std::uint64_t>(*index, "u64"))};
}

// Takes the whole Result so that a handler can wrap its command call directly. An error is moved
// on unchanged, and the view is dereferenced only once it is known to exist.
Result<Reply> view_reply(Result<store::ProjectView> view) {
    if (!view) return std::move(view).error();
    return Reply::json_text(store::project_view_to_json(*view));
}

// The state pointer in the app handle may be null, unlike the reference other handlers receive.
// Turning null into an error here lets a handler use TRY and then dereference the pointer without
// a check of its own.
Result<AppState*> managed_state(const AppHandle& app) {
    if (app.state == nullptr) return Error(std::string(kStateNotManaged));
    return app.state;
}

// Readers are matched to handler parameters by position, not by name. Where neighbouring
// parameters have the same type, as id, card_id and title do in edit_card, swapping them in only
// one of the two lists would still compile and put the wrong text into each.
void register_project_and_card_commands(CommandTable& table) {
    table.add(
        "create_project", CommandMode::async,
        [](AppState& state, std::optional<std::string> title, std::optional<std::string> path,
           std::optional<DiagramEdit> edit, std::optional<Language> language) {
            // Designated initialisers must follow the order in which the struct declares its
            // members, so path stands before title here although the handler receives title first.
            // A call without a language gets Russian.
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
    // No view_reply here: the handler returns the result of remove_project as it is, since there
    // is no project view to serialise.
    table.add(
        "remove_project", CommandMode::async,
        [](AppState& state, std::string id) { return remove_project(state, id); }, param::state, param::text("id"));
    table.add(
        "open_demo", CommandMode::async,
        [](AppState& state, std::optional<Language> language) {
            return view_reply(open_demo(state, language.value_or(Language::ru)));
        },
        param::state, param::optional_language());
    table.add(
        "edit_card", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::string title,
           std::optional<std::string> layer_title, std::optional<std::string> layer_icon, std::string body) {
            // The member order again differs from the parameter order: body comes before the two
            // layer fields here but last in the reader list. An omitted layerTitle or layerIcon
            // stays none rather than becoming empty text.
            return view_reply(edit_card(state, {.id = std::move(id),
                                                .cardId = std::move(card_id),
                                                .title = std::move(title),
                                                .body = std::move(body),
                                                .layerTitle = std::move(layer_title),
                                                .layerIcon = std::move(layer_icon)}));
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
    table.add(
        "save_route", CommandMode::sync,
        [](AppState& state, std::string id, std::vector<std::string> route) { return save_route(state, id, route); },
        param::state, param::text("id"), param::texts("route"));
    table.add(
        "get_card_prompts", CommandMode::sync,
        [](AppState& state, std::string id, std::string card_id) -> Result<Reply> {
            auto prompts = TRY(get_card_prompts(state, id, card_id));
            // Each prompt is already JSON text, so the array is joined by hand, with a comma
            // before every element but the first: two prompts give [a,b], and no prompts give [].
            std::string out = "[";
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
            // Writes one object member per card, with the card as key and its question as value.
            // Both go through append_string because they are plain text that must be quoted and
            // escaped to form valid JSON; an empty result gives {}.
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
}

void register_history_and_settings_commands(CommandTable& table) {
    table.add(
        "project_history", CommandMode::async,
        [](AppState& state, std::string id, std::optional<std::string> card_id) -> Result<Reply> {
            // The string_view borrows from the handler's own card_id, which lives until the
            // handler returns, so it must not be kept beyond this call. An omitted cardId is
            // passed as nullopt, not as an empty id.
            auto outlines = TRY(project_history(
                state, id, card_id ? std::optional<std::string_view>(*card_id) : std::nullopt));
            return Reply::json_text(history::outline_list_to_json(outlines));
        },
        param::state, param::text("id"), param::optional_text("cardId"));
    table.add(
        "history_operation", CommandMode::async,
        [](AppState& state, std::string id, std::string operation, std::optional<std::string> card_id)
            -> Result<Reply> {
            // The card id is borrowed in the same way as in project_history.
            auto found = TRY(history_operation(
                state, id, operation, card_id ? std::optional<std::string_view>(*card_id) : std::nullopt));
            return Reply::json_text(history::operation_to_json(found));
        },
        param::state, param::text("id"), param::text("operation"), param::optional_text("cardId"));
    table.add(
        "get_settings", CommandMode::async,
        [](AppState& state) -> Result<Reply> { return Reply::json_text(settings_view_to_json(TRY(get_settings(state)))); },
        param::state);
}

void register_folder_and_source_commands(CommandTable& table) {
    // This handler receives neither the state nor the app handle, only the path, so it has no
    // project id to work with.
    table.add(
        "inspect_project_folder", CommandMode::sync,
        [](std::string path) -> Result<Reply> {
            return Reply::json_text(folder_inspection_to_json(TRY(inspect_project_folder(path))));
        },
        param::text("path"));
    table.add(
        "bind_repository", CommandMode::async,
        [](AppState& state, std::string id, std::string path) { return view_reply(bind_repository(state, id, path)); },
        param::state, param::text("id"), param::text("path"));
    table.add(
        "bind_repositories", CommandMode::async,
        [](AppState& state, std::string id, std::vector<std::string> paths) {
            return view_reply(bind_repositories(state, id, paths));
        },
        param::state, param::text("id"), param::texts("paths"));
    table.add(
        "detach_repository", CommandMode::async,
        [](AppState& state, std::string id, std::string folder_id) {
            return view_reply(detach_repository(state, id, folder_id));
        },
        param::state, param::text("id"), param::text("folderId"));
    table.add(
        "read_source", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::uint64_t index) -> Result<Reply> {
            return Reply::json_text(source_read_view_to_json(TRY(read_source(state, id, card_id, index))));
        },
        param::state, param::text("id"), param::text("cardId"), param::whole("index"));
    table.add(
        "prefetch_source_excerpts", CommandMode::async,
        [](AppState& state, std::string id, std::vector<SourceExcerptRequest> excerpts) -> Result<Reply> {
            auto views = TRY(prefetch_source_excerpts(state, id, excerpts));
            std::string out = "[";
            for (std::size_t i = 0; i < views.size(); ++i) {
                if (i > 0) out += ',';
                // An excerpt without a view is written as null instead of being skipped, so later
                // entries keep their positions: three views with the second one none give
                // [a,null,c].
                out += views[i] ? source_read_view_to_json(*views[i]) : "null";
            }
            out += ']';
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"),
        param::list<SourceExcerptRequest>("excerpts", "list of SourceExcerptRequest", read_excerpt_request));
    table.add(
        "open_source", CommandMode::async,
        [](AppState& state, std::string id, std::string card_id, std::uint64_t index,
           std::optional<std::uint64_t> line) -> Result<Reply> {
            // An omitted line reaches open_source as none, which keeps it distinct from an
            // explicit 0.
            return Reply::json_text(source_location_to_json(TRY(open_source(state, id, card_id, index, line))));
        },
        param::state, param::text("id"), param::text("cardId"), param::whole("index"), param::optional_whole("line"));
    table.add(
        "open_web_source", CommandMode::sync,
        [](const AppHandle& app, std::string url) { return open_web_source(app, url); }, param::app,
        param::text("url"));
    table.add(
        "changed_source_cards", CommandMode::async,
        [](const AppHandle& app, std::string id, bool recheck) -> Result<Reply> {
            // Must come before the state is used: with a null pointer the command ends here with
            // the error from managed_state, and changed_source_cards is not called.
            AppState* state = TRY(managed_state(app));
            return Reply::json_text(store::id_list_json(TRY(changed_source_cards(*state, id, recheck))));
        },
        param::app, param::text("id"), param::boolean("recheck"));
    table.add(
        "export_project", CommandMode::async,
        [](AppState& state, std::string id, std::vector<std::string> included) -> Result<Reply> {
            std::string out;
            // Reply::json_text expects finished JSON, while the export is plain text. Encoding it
            // as one JSON string keeps quotes and line breaks inside it from breaking the reply.
            json::append_string(out, TRY(export_project(state, id, included)));
            return Reply::json_text(std::move(out));
        },
        param::state, param::text("id"), param::texts("includedPaths"));
    // During start-up, setup_app fills the state's startup_import before the bridge starts
    // delivering calls, so a page that asks at once does not run ahead of the import.
    table.add(
        "take_startup_import", CommandMode::sync,
        [](const AppHandle& app) -> Result<Reply> {
            AppState* state = TRY(managed_state(app));
            return Reply::json_text(json::to_text(take_startup_import(*state)));
        },
        param::app);
}

}  // namespace

// The three groups use distinct command names, so their order does not decide which handler a name
// gets. A new command needs a name not yet used in any of them.
void register_project_commands(CommandTable& table) {
    register_project_and_card_commands(table);
    register_history_and_settings_commands(table);
    register_folder_and_source_commands(table);
}

}  // namespace mirrowlane::app
