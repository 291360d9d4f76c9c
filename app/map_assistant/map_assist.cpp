/*
 * Answers one chat request about a map by letting a model call tools on a staged copy, then saves
 * the result once. map_assist registers the run and holds the operation lock while run_map_assist
 * loads the project, stages it and hands the conversation to run_turns. Each turn sends the whole
 * conversation, runs the tool calls of the answer as one batch and appends both, until a terminal
 * tool leaves an outcome that finish_run turns into the reply. Pause and cancel reach the run
 * through a shared state cell, checked between steps. File edits are collected apart from the map,
 * so a failed run still reports them.
 */
#include "app/map_assistant/map_assist.hpp"

#include <algorithm>
#include <set>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/model_catalog.hpp"
#include "app/commands/command_support.hpp"
#include "app/generation/preview.hpp"
#include "app/layer_icons/layer_icons.hpp"
#include "app/map_assistant/card_views.hpp"
#include "app/map_assistant/device_control.hpp"
#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/file_edit.hpp"
#include "app/map_assistant/local_commands.hpp"
#include "app/map_assistant/map_tool_server.hpp"
#include "app/map_assistant/run_control.hpp"
#include "app/map_assistant/tool_batch.hpp"
#include "core/ai/connection.hpp"
#include "core/ai/tool_turn.hpp"
#include "core/ai/usage.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"
#include "core/history/operation.hpp"
#include "core/json/decode.hpp"
#include "core/model/hierarchy.hpp"
#include "core/prompts/prompts.hpp"
#include "core/store/history.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {
namespace {

using json::Value;
using Ordered = nlohmann::ordered_json;

// Limits for is_askable_conversation: the number of messages, and the size of each text in bytes,
// so a Cyrillic text reaches the second one with about half as many letters as a Latin one.
constexpr std::size_t kMaxMessages = 20;
constexpr std::size_t kMaxMessageBytes = 32'768;
constexpr std::size_t kMaxBranches = 24;
// These two go through cut_scalars and shorten a text, whereas exceeding the byte limits refuses
// the request or the call.
constexpr std::size_t kProgressChars = 240;
constexpr std::size_t kEventChars = 4'000;
// Measured on the indented arguments that the user is shown, not on the text the model sent.
constexpr std::size_t kApprovalArgumentBytes = 32'768;

constexpr std::string_view kProgressInstruction =
    "Before a substantial tool-based task, use report_progress in the user's language to say what you will check "
    "or work on, specific to the request. Call it alongside the relevant work tools when possible. Use it again "
    "only when the focus changes. Keep it to one sentence and never include private reasoning, secrets, or claims "
    "of work not done. Skip it for direct answers.";
constexpr std::string_view kPlaceholderInstruction =
    "This project still has a placeholder name. Fill projectIdentity in the final tool call, even when asking a "
    "clarification. Use a short title and a matching built-in icon based on the initial topic. Keep them out of "
    "the chat text. This only names the project and does not authorize creating cards.";
constexpr std::string_view kChatIconInstruction =
    "Choose a built-in icon that represents the first user message in this chat. Set chatIcon in the final tool "
    "call, including a clarification. Keep the icon out of the reply text.";
// run_turns adds one of these as a user item when a turn brings no tool call. The read-only text
// leaves out finish_edit, since a change outcome is refused for such a request.
constexpr std::string_view kReminderEdits =
    "Finish with answer_in_chat, ask_user or finish_edit. Use map tools for any required changes first.";
constexpr std::string_view kReminderReadOnly =
    "Finish with answer_in_chat or ask_user. The map is read-only for this request.";

// One observer for the process, shared by the test setter and run_tool_batch. It starts empty, and
// calling an empty std::function throws, so the caller tests it first.
BatchObserver& batch_observer() {
    static BatchObserver observer;
    return observer;
}

// The catalog's names without their labels. The same list serves as the enum in the tool schemas
// and as builtInIcons in the first item, so the two cannot disagree.
Value icon_ids() {
    Value ids = Value::array();
    for (const auto& [name, label] : layer_icon_catalog()) ids.push_back(name);
    return ids;
}

// Whether a send failed is of no interest: the page may have gone, the run goes on.
void send_quietly(const platform::Channel& channel, std::string_view json_text) {
    // A channel without an outlet is skipped, and the result of the send is dropped on purpose.
    if (channel.outlet && channel.outlet->channel) channel.send_json_text(json_text);
}

// The replace handler puts U+FFFD where a string is not valid UTF-8. The default handler would
// throw instead, and tool results can carry text from outside the program.
std::string compact_text(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string pretty_text(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }

// A map counts as a placeholder while its single card is the root, has a position, was not edited
// and has an empty body. The title is not looked at here; load_request_map tests it separately.
bool is_placeholder_project(const model::Project& project) {
    if (project.cards.size() != 1) return false;
    const model::Card& card = project.cards.front();
    return card.id == project.rootCardId && card.position && !card.edited && card.body.empty();
}

// Both language variants count, whatever language the request uses, because the project may have
// been created under the other one.
bool is_default_title(std::string_view title) {
    return title == model::kNewProjectTitle || title == model::kNewProjectTitleEn;
}

// ---- project identity ------------------------------------------------------------------

bool apply_project_identity(model::Project& project, const Value& identity) {
    // Every check stands before the first write, so a false result leaves the project untouched.
    // finish_run relies on this when it ignores the result.
    if (!identity.is_object()) return false;
    auto title_at = identity.find("title");
    auto icon_at = identity.find("icon");
    if (title_at == identity.end() || !title_at->is_string()) return false;
    if (icon_at == identity.end() || !icon_at->is_string()) return false;
    // The trimmed title is what gets counted, compared and stored, so a title of spaces is refused
    // as empty and surrounding blanks do not use up the limit.
    const std::string title(trim_white_space(title_at->get_ref<const std::string&>()));
    if (title.empty() || count_scalars(title) > kTitleLimit || is_default_title(title)) return false;
    std::size_t at = 0;
    while (at < title.size()) {
        // Without the cast, a platform with signed char would see the bytes of non-ASCII letters
        // as negative, below 0x20, and refuse such titles.
        const auto c = static_cast<unsigned char>(title[at]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && at + 1 < title.size() && static_cast<unsigned char>(title[at + 1]) <= 0x9F) return false;
        ++at;
    }
    const std::string& icon = icon_at->get_ref<const std::string&>();
    if (!is_layer_icon(icon)) return false;
    // The root card takes the new title only if the map is blank, the card is unedited and it
    // still bears the project's old title. Its icon is set in any case.
    const bool blank = model::is_empty_map(project) || is_placeholder_project(project);
    for (model::Card& card : project.cards) {
        if (card.id != project.rootCardId) continue;
        if (blank && !card.edited && card.title == project.title) card.title = title;
        card.layerIcon = icon;
        break;
    }
    // Assigned after the loop, because the loop compares the root card with the old project title.
    project.title = title;
    return true;
}

// The saved view when the identity applied; none when there was nothing to save.
Result<std::optional<store::ProjectView>> save_project_identity(AppState& state, store::ProjectView view,
                                                                const std::optional<Value>& identity,
                                                                const store::Change& change) {
    // An identity that fails the checks is treated like a missing one: nothing is saved and no
    // error is raised, so a bad name does not cost the user the answer. The view is a by-value
    // copy, which can be changed here and moved into the result.
    if (!identity || !apply_project_identity(view.project, *identity)) return std::optional<store::ProjectView>();
    TRY(store::save_project(state.store, view, &change));
    return std::optional<store::ProjectView>(std::move(view));
}

// ---- replies and events ----------------------------------------------------------------

struct MapRunResult {
    // An ordered object, so the fields reach the page in the order finish_run adds them.
    Ordered reply;
    // Set only when something was saved; map_assist looks for a change id and a title change only
    // then.
    std::optional<store::ProjectView> project;
    std::optional<std::string> chatIcon;
};

// Parsed into the ordered type so that the key order of the store's text survives; the plain JSON
// type would sort the keys.
Ordered project_json(const store::ProjectView& view) { return Ordered::parse(store::project_view_to_json(view)); }

Ordered file_changes_json(const std::vector<FileChange>& files) {
    Ordered list = Ordered::array();
    for (const FileChange& f : files) {
        Ordered item;
        item["folderId"] = f.folderId;
        item["folderName"] = f.folderName;
        item["path"] = f.path;
        item["before"] = f.before;
        item["after"] = f.after;
        list.push_back(std::move(item));
    }
    return list;
}

// Built twice for a call made through execute_tool_call: first without a result when it starts,
// then with one when it ends. Both carry the same id. While the call is running the "result" key
// is absent rather than null, and "failed" is false.
std::string tool_event_json(const ai::ToolCall& call, std::string_view shown_arguments,
                            const std::optional<std::string>& execution, const std::optional<std::string>& result,
                            bool failed) {
    Ordered event;
    event["id"] = std::string(call.call_id);
    event["name"] = std::string(call.name);
    event["arguments"] = std::string(shown_arguments);
    if (result) event["result"] = *result;
    event["failed"] = failed;
    // The execution is JSON text already; parsing it embeds an object instead of a quoted string.
    if (execution) event["execution"] = Ordered::parse(*execution);
    return event.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// The file edit's texts never reach the journal: only where it edits is shown.
std::string event_arguments(const ai::ToolCall& call) {
    if (call.name != "replace_folder_text") return truncate_chars(call.arguments);
    // Both fields start as null, so arguments that do not parse show {"folderId":null,"path":null}
    // and the raw text, which may hold the edit, is not shown.
    Value shown{{"folderId", nullptr}, {"path", nullptr}};
    auto parsed = json::parse_value(call.arguments);
    if (parsed && parsed->is_object()) {
        if (auto f = parsed->find("folderId"); f != parsed->end()) shown["folderId"] = *f;
        if (auto p = parsed->find("path"); p != parsed->end()) shown["path"] = *p;
    }
    return truncate_chars(compact_text(shown));
}

// ---- the run ---------------------------------------------------------------------------

struct ToolCallContext {
    // The transparent comparator lets contains take a name without building a std::string for the
    // lookup.
    std::set<std::string, std::less<>> scope;
    const MapAssistChannels* channels = nullptr;
    AppState* state = nullptr;
    std::string request_id;
    // Shared with the run table. This copy keeps the cell alive even if the run's entry is
    // removed, which ask_approval depends on when it locks the cell at its end.
    std::shared_ptr<RunStateCell> cell;
    // The staged map and the request's confirmed file changes, for the file edit.
    const MapToolServer* server = nullptr;
    // Points to the list owned by map_assist, which outlives the run, so changes made before a
    // failure are still there to report.
    std::vector<FileChange>* files = nullptr;
    // Set by the first call that is not approved and kept for the rest of the run: later calls
    // that get past the scope and argument checks are refused without asking again. A terminal
    // call that run_tool_batch answers alone does not pass this flag, so the model can still
    // reply.
    bool declined = false;
};

// Bad arguments, a failed request and a result the tool marks as an error all come back as an
// Error, which output_item hands to the model as text it can react to.
Result<Value> call_map_mcp_tool(mcp::Client& client, const ai::ToolCall& call) {
    auto arguments = json::parse_value(call.arguments);
    if (!arguments) return std::move(arguments).error().context(std::string(kInvalidToolArguments));
    if (!arguments->is_object()) return Error(std::string(kInvalidToolArguments));
    mcp::ToolResult result = TRY(client.call_tool(call.name, std::move(*arguments)));
    if (result.is_error) {
        std::string text;
        bool first = true;
        // The error text joins the text items with newlines and passes over items of other types.
        // If there are none, the message is empty.
        if (result.content.is_array())
            for (const Value& item : result.content) {
                auto type = item.find("type");
                auto body = item.find("text");
                if (type == item.end() || *type != "text" || body == item.end() || !body->is_string()) continue;
                if (!first) text += '\n';
                text += body->get_ref<const std::string&>();
                first = false;
            }
        return Error(std::move(text));
    }
    if (result.structured_content) return std::move(*result.structured_content);
    // A tool that succeeds without structured content still gives the model an explicit sign of
    // success.
    return Value{{"ok", true}};
}

// Asks the user; true when allowed.
Result<bool> ask_approval(ToolCallContext& context, const ai::ToolCall& call) {
    // Registers a pending approval, sends it to the page and waits for the answer. An Error means
    // the question could not be put; false means it was put but not granted, or could not be sent.
    auto parsed = json::parse_value(call.arguments);
    if (!parsed) return std::move(parsed).error();
    std::string arguments = pretty_text(*parsed);
    // The indentation counts too, so compact arguments just under 32,768 bytes can be refused
    // here.
    if (arguments.size() > kApprovalArgumentBytes) return Error(std::string(kSplitAction));
    const std::string approval_id = new_uuid_v4();
    // Held by both the run table and this call, so neither side can be left with a dangling slot
    // when the other finishes first.
    auto slot = std::make_shared<ApprovalSlot>();
    std::uint64_t seen = 0;
    {
        // The table's mutex is taken before the cell's, here and in the closing block below.
        // Taking them the other way round in one place could deadlock.
        std::lock_guard lock(context.state->map_runs.mutex);
        auto found = context.state->map_runs.runs.find(context.request_id);
        if (found == context.state->map_runs.runs.end()) return Error(std::string(kMapRequestEnded));
        MapRun& run = found->second;
        std::lock_guard cell_lock(run.state->mutex);
        // A run has one pending approval. A request still registered is marked as dropped and its
        // waiter is woken, so it does not wait for an answer that can no longer reach it.
        if (run.pending) {
            run.pending->slot->responder_dropped = true;
            run.state->changed.notify_all();
        }
        // Registered before the request is sent, so even an immediate answer finds its slot.
        run.pending = PendingApproval{approval_id, slot};
        // Read under the same lock as the registration. If the version differs after the send, the
        // state has changed since the question was put.
        seen = run.state->version;
    }
    Ordered request;
    request["id"] = approval_id;
    request["name"] = std::string(call.name);
    request["arguments"] = arguments;
    // Starts as a refusal: a failed send, a changed state and any wait result other than allowed
    // leave it so.
    bool allowed = false;
    const platform::Channel& channel = context.channels->approval;
    // A request the page cannot get is never answered: refused at once.
    if (channel.send_json_text(request.dump())) {
        bool running = false;
        {
            std::lock_guard cell_lock(context.cell->mutex);
            // Covers a pause or cancel that came in while the request was being sent; the wait is
            // then not started.
            running = context.cell->value == RunState::running && context.cell->version == seen;
        }
        if (running) allowed = wait_for_approval(*context.cell, *slot, seen) == ApprovalWait::allowed;
    }
    {
        std::lock_guard lock(context.state->map_runs.mutex);
        auto found = context.state->map_runs.runs.find(context.request_id);
        if (found != context.state->map_runs.runs.end()) {
            std::optional<PendingApproval>& pending = found->second.pending;
            // Clears the entry only if it is still this call's own slot, since a newer request may
            // have replaced it.
            if (pending.has_value() && pending->slot == slot) pending.reset();
        }
        std::lock_guard cell_lock(context.cell->mutex);
        // Tells whoever still holds the slot that nobody is waiting on it any more.
        slot->receiver_gone = true;
    }
    // No early return lies between the registration and this line, so a null follows on the
    // channel whatever the answer was.
    send_quietly(channel, "null");
    return allowed;
}

// A pause or cancel abandons the command (its process is killed); after a resume it runs anew.
Result<Value> run_watched_command(ToolCallContext& context, const terminal::PreparedCommand& command) {
    // Each pass is one attempt at the command. The loop ends with a result from an undisturbed
    // attempt, an error, or the end of the request.
    for (;;) {
        TRY(wait_while_paused(context.cell.get()));
        // Created before the state is read, so a pause falling between the two steps is caught by
        // one or the other. In the reverse order it could slip through and the command would run
        // on.
        StateWatch watch(context.cell);
        {
            // The block releases the lock before the command starts; held any longer, it would
            // keep others from pausing or cancelling the run meanwhile.
            std::lock_guard lock(context.cell->mutex);
            if (context.cell->value != RunState::running) continue;
        }
        Result<platform::CommandOutput> output = terminal::run_in_wsl(command, {}, watch.token());
        // Tested before the output and before fired, because a closed request must end while a
        // pause only repeats the command. A command that finished just as the pause arrived also
        // runs again, which is harmless for a catalog of read-only programs.
        if (watch.closed()) return Error(std::string(kMapRequestClosed));
        if (watch.fired()) continue;
        const platform::CommandOutput done = TRY(std::move(output));
        // A nonzero exit code is an ordinary result, not an error, so the model sees it together
        // with both output streams. Each stream is decoded first and then cut to 4,000 scalars on
        // its own.
        return Value{{"exitCode", done.exitCode},
                     {"stderr",
                      truncate_chars(terminal::decode_console_output(done.stderrBytes, command.consoleCodePage))},
                     {"stdout",
                      truncate_chars(terminal::decode_console_output(done.stdoutBytes, command.consoleCodePage))}};
    }
}

// The order of the checks matters. Scope, command and device action come before the approval, so
// the user is not asked about a call that is already known to fail. For example, a
// run_local_command call outside the catalog returns its parse error and no question appears.
Result<Value> run_checked_call(ToolCallContext& context, mcp::Client& client, const ai::ToolCall& call,
                               const std::optional<Result<terminal::PreparedCommand>>& command) {
    if (!context.scope.contains(call.name)) return Error(std::string(kOutOfScope));
    if (command && !*command) return command->error();
    std::optional<device::DeviceCommand> device_command;
    if (call.name == "device_control") device_command = TRY(device::parse_device_action(call.arguments));
    if (context.declined) return Error(std::string(kUserDeclined));
    // Read from the store for each call, so a change of the access setting during a run applies
    // from the next call on.
    const store::ToolAccess access = TRY(store::read_tool_access(context.state->store));
    if (call_needs_approval(access, call.name, call.arguments)) {
        if (!TRY(ask_approval(context, call))) {
            context.declined = true;
            return Error(std::string(kNotApproved));
        }
    }
    // The user may have taken long to answer, and the run may have been paused or cancelled since.
    // This is the last check before the call takes effect.
    TRY(wait_while_paused(context.cell.get()));
    if (command) return run_watched_command(context, **command);
    // The run is a worker of its own, so a blocking opener or volume change holds no event loop.
    if (device_command) return device::run_device_command(*device_command);
    if (call.name == "replace_folder_text") return parse_file_edit(*context.server, call.arguments, *context.files);
    return call_map_mcp_tool(client, call);
}

Result<Value> execute_tool_call(ToolCallContext& context, mcp::Client& client, const ai::ToolCall& call) {
    // Three states: none for other tools, an error for a command that did not parse, or the
    // prepared command. The error is kept here instead of returned, so the call still gets its
    // start and end events and run_checked_call reports the failure.
    std::optional<Result<terminal::PreparedCommand>> command;
    std::optional<std::string> execution;
    if (call.name == "run_local_command") {
        command = terminal::parse_local_command(call.arguments);
        if (*command) execution = terminal::execution_text(**command);
    }
    const std::string shown = event_arguments(call);
    send_quietly(context.channels->tool, tool_event_json(call, shown, execution, std::nullopt, false));
    Result<Value> result = run_checked_call(context, client, call, command);
    // The event shows the result indented and cut, while the model receives the full compact form
    // through output_item.
    const std::string text = result ? pretty_text(*result) : result.error().message();
    send_quietly(context.channels->tool, tool_event_json(call, shown, execution, truncate_chars(text), !result));
    return result;
}

// A failure becomes {"error": ...} in the output, so the model can correct itself and the run goes
// on. last_error keeps the latest message, and a later success does not clear it; run_turns adds
// it to its own error when the turns run out.
Value output_item(const ai::ToolCall& call, const Result<Value>& result, std::optional<std::string>& last_error) {
    std::string output;
    if (result) {
        output = compact_text(*result);
    } else {
        last_error = result.error().message();
        output = compact_text(Value{{"error", result.error().message()}});
    }
    return Value{{"type", "function_call_output"}, {"call_id", std::string(call.call_id)}, {"output", output}};
}

Result<Value> progress_report(const MapAssistChannels& channels, const ai::ToolCall& call) {
    auto parsed = json::parse_value(call.arguments);
    if (!parsed || !parsed->is_object()) return Error(std::string(kInvalidProgress));
    auto text_at = parsed->find("text");
    if (text_at == parsed->end() || !text_at->is_string()) return Error(std::string(kInvalidProgress));
    // Trimmed first, so leading blanks do not count toward the 240 scalars. A text of nothing but
    // blanks sends no update yet still returns ok, since there is nothing for the model to repair.
    std::string_view text = trim_white_space(text_at->get_ref<const std::string&>());
    text = cut_scalars(text, kProgressChars);
    if (!text.empty()) send_quietly(channels.progress, Value(std::string(text)).dump());
    return Value{{"ok", true}};
}

// Mostly references into map_assist's frame, so it must not outlive that call.
struct RunInput {
    AppState& state;
    const MapAssistRequest& request;
    std::string request_id;
    std::shared_ptr<RunStateCell> cell;
    const MapAssistChannels& channels;
    std::vector<FileChange>& files;
    const store::Change& change;
};

// The request's project and what its state means for the run.
struct LoadedMap {
    store::ProjectView view;
    bool blank_canvas = false;
    // A blank map of the user's own under the default title: the model names it.
    bool placeholder_name = false;
};

Result<LoadedMap> load_request_map(AppState& state, const MapAssistRequest& request) {
    LoadedMap map;
    // The loader is chosen by the request's edit flag, so a project that cannot be loaded for
    // editing fails here, before any model turn is spent.
    map.view = request.allowEdits ? TRY(store::load_editable_project(state.store, request.projectId))
                                  : TRY(store::load_project(state.store, request.projectId));
    map.blank_canvas = model::is_empty_map(map.view.project) || is_placeholder_project(map.view.project);
    map.placeholder_name =
        map.blank_canvas && map.view.access == store::ProjectAccess::owner && is_default_title(map.view.project.title);
    return map;
}

// The set drops repeated ids, so the limits count distinct branches: a links-only request naming
// one branch twice has a single id and is refused. It also sorts them, so the model sees the
// branches in id order, not in the order of the request.
struct SelectedBranches {
    std::set<std::string> ids;
    Value described = Value::array();  // as the first item shows them
};

// A links-only request needs two branches to link; no request takes more than 24.
Result<SelectedBranches> select_branches(const MapAssistRequest& request, const model::Project& project,
                                         const model::CardTree& tree) {
    SelectedBranches selected;
    if (request.branchIds) selected.ids.insert(request.branchIds->begin(), request.branchIds->end());
    if (selected.ids.size() > kMaxBranches) return Error(std::string(kTooManyBranches));
    if (request.linksOnly && selected.ids.size() < 2) return Error(std::string(kTwoBranches));
    for (const std::string& id : selected.ids)
        selected.described.push_back(TRY(resolve_selected_branch(project, tree, id)));
    return selected;
}

// The staged map the tools work on: a links-only request reaches the selected branches' cards
// only, and a request without edits may only read.
MapToolServer stage_map(const model::Project& project, const MapAssistRequest& request,
                        const std::vector<store::ProjectFolder>& folders, const model::CardTree& tree,
                        const std::set<std::string>& branch_ids) {
    MapToolServer server = make_map_draft(project, request.language, folders);
    if (request.linksOnly) {
        LinksScope scope;
        // One set of cards per branch, not a single union, so the scope still knows which branch a
        // card belongs to. The maximum distance means depth is no limit, and the distance itself
        // is not used.
        for (const std::string& id : branch_ids) {
            std::set<std::string> cards;
            for (auto& [card, distance] : model::cards_near(tree, id, UINT64_MAX)) cards.insert(card);
            scope.push_back(std::move(cards));
        }
        server = share_value(std::move(server), std::move(scope));
    } else if (!request.allowEdits) {
        server.read_only = true;
    }
    return server;
}

// Declared here because progress_report answers this tool in the run itself. The strict schema
// lists its one property as required and allows no others.
Value report_progress_declaration() {
    return Value{{"type", "function"},
                 {"name", "report_progress"},
                 {"strict", true},
                 {"description",
                  "Show a short user-facing update describing the specific check or step "
                  "you are starting."},
                 {"parameters",
                  {{"type", "object"},
                   {"properties", {{"text", {{"type", "string"}}}}},
                   {"required", {"text"}},
                   {"additionalProperties", false}}}};
}

struct ToolOffer {
    bool project_identity = false;
    bool chat_icon = false;
    bool links_only = false;
    bool folder_edits = false;  // the owner's map with folders may have its files edited
    bool namespaced = false;    // the ChatGPT sign-in takes the whole list as one namespace tool
};

// The list sent to the model and the names run_checked_call accepts, built together so that a tool
// left out of the offer is refused if it is called anyway.
struct OfferedTools {
    std::vector<Value> tools;
    // What the model may call through the checked path; report_progress is answered apart.
    std::set<std::string, std::less<>> scope;
};

// The map tools, the host tools a links-only request goes without, and the progress report.
OfferedTools offered_tools(std::vector<mcp::Tool> listed, const ToolOffer& offer) {
    OfferedTools offered;
    offered.tools = map_tool_to_function(std::move(listed), offer.project_identity, offer.chat_icon);
    std::vector<Value>& tools = offered.tools;
    if (!offer.links_only) {
        // A declaration may be absent; the tool is then neither offered nor put in the scope.
        if (auto t = local_command_declaration()) tools.push_back(std::move(*t));
        if (auto t = device_control_declaration()) tools.push_back(std::move(*t));
        if (offer.folder_edits)
            if (auto t = replace_folder_text_declaration()) tools.push_back(std::move(*t));
    }
    // Names are gathered before the last two steps. Later, report_progress would get into the
    // scope, and a namespaced list would show the namespace's name instead of those of its tools.
    for (const Value& tool : tools)
        if (auto name = tool.find("name"); name != tool.end() && name->is_string())
            offered.scope.insert(name->get<std::string>());
    tools.push_back(report_progress_declaration());
    if (offer.namespaced) tools = {tool_namespace(std::move(tools))};
    return offered;
}

struct FirstItemInput {
    const MapAssistRequest& request;
    const LoadedMap& map;
    const std::vector<store::ProjectFolder>& folders;
    Value branches;
};

// The user's item that opens the model's conversation: the chat so far and the map's state.
Value first_item(FirstItemInput in) {
    // The chat so far travels as data inside one JSON text, together with the state of the map,
    // and not as separate items for each message.
    const MapAssistRequest& request = in.request;
    const model::Project& project = in.map.view.project;
    Value conversation_list = Value::array();
    for (const Message& m : request.messages)
        conversation_list.push_back(
            Value{{"role", m.role == MessageRole::user ? "user" : "assistant"}, {"text", m.text}});
    Value selected_folders = Value::array();
    for (const store::ProjectFolder& f : in.folders) selected_folders.push_back(Value{{"id", f.id}, {"name", f.name}});
    // Stays null when no card is focused or the focused one is not in this project, so the model
    // gets no id it cannot look up.
    Value focused = nullptr;
    if (request.focusedCard && model::find_card(project, *request.focusedCard)) focused = *request.focusedCard;
    const Value first{{"blankCanvas", in.map.blank_canvas},
                      {"builtInIcons", icon_ids()},
                      {"cardCount", project.cards.size()},
                      {"conversation", std::move(conversation_list)},
                      {"focusedCard", std::move(focused)},
                      {"language", request.language == Language::en ? "English" : "Russian"},
                      {"linksOnly", request.linksOnly},
                      {"map", project.title},
                      {"readOnly", !request.allowEdits},
                      {"rootCardId", project.rootCardId},
                      {"selectedBranches", std::move(in.branches)},
                      {"selectedFolders", std::move(selected_folders)}};
    return Value{{"role", "user"}, {"content", compact_text(first)}};
}

// The flags must match those given to map_tool_to_function. Each optional instruction asks for a
// field that exists in the tool schemas only under the same flag; run_map_assist passes the same
// two values to both.
std::string map_instructions(bool placeholder_name, bool chat_icon) {
    std::string instructions(prompts::prompt_section("map_assistant"));
    instructions += '\n';
    instructions += kProgressInstruction;
    if (placeholder_name) (instructions += '\n') += kPlaceholderInstruction;
    if (chat_icon) (instructions += '\n') += kChatIconInstruction;
    return instructions;
}

// What every model turn of the run shares.
struct TurnSetup {
    const std::shared_ptr<RunStateCell>& cell;
    const ai::HttpTransport& transport;
    const ai::ResolvedConnection& connection;
    const ai::UsageTarget& target;
    ai::ToolRequest request;  // all but the conversation's items
    PreviewSink& preview;
};

// One model turn, asked anew after a pause or a resume; the items its answer adds.
Result<std::vector<Value>> model_turn(const TurnSetup& setup, const std::vector<Value>& conversation) {
    // Repeats until an attempt is completed. An interrupted attempt adds nothing to the
    // conversation, so the next one starts from the same items.
    for (;;) {
        TRY(wait_while_paused(setup.cell.get()));
        // As in run_watched_command, the watch comes before the state check so that no change
        // falls between them.
        StateWatch watch(setup.cell);
        {
            std::lock_guard lock(setup.cell->mutex);
            if (setup.cell->value != RunState::running) continue;
        }
        ai::ToolRequest turn = setup.request;
        turn.items = conversation;
        const ai::ToolPreview sink{[&] { setup.preview.reset(); },
                                   [&](std::string_view piece) { setup.preview.push(piece); }};
        ai::AssistantTurn answer =
            TRY(ai::run_assistant_turn(watch.token(), setup.transport, setup.connection, setup.target, turn, sink));
        // The list of items means the turn is complete. Any other alternative means it was
        // interrupted: the run ends if the request was closed, and otherwise the loop waits and
        // asks again.
        if (auto* done = std::get_if<std::vector<Value>>(&answer)) return std::move(*done);
        if (watch.closed()) return Error(std::string(kMapRequestClosed));
    }
}

// Each function call needs an output with its call_id before the conversation can continue, so
// calls that were not carried out get one as well.
Value skipped_output(const ai::ToolCall& call) {
    return Value{{"type", "function_call_output"},
                 {"call_id", std::string(call.call_id)},
                 {"output", kSkippedTerminal}};
}

// The outputs of one batch, in the order of its calls.
Result<std::vector<Value>> run_tool_batch(ToolCallContext& context, mcp::Client& client,
                                          std::span<const ai::ToolCall> calls, std::optional<std::string>& last_error) {
    // Sized in advance and filled by index, because batch_order may run the calls in another
    // sequence while the outputs keep the order of the calls.
    std::vector<Value> outputs(calls.size());
    if (answered_by_terminal_alone(calls)) {
        // Dereferenced below without a test against the end, so answered_by_terminal_alone must be
        // true only when the batch has a terminal call.
        const auto terminal =
            std::ranges::find_if(calls, [](const ai::ToolCall& c) { return is_terminal_tool(c.name); });
        // Goes straight to the map tools, without approval or tool events. The other calls in the
        // batch are not run and receive the skipped output.
        const Value item = output_item(*terminal, call_map_mcp_tool(client, *terminal), last_error);
        for (std::size_t i = 0; i < calls.size(); ++i)
            outputs[i] = calls[i].call_id == terminal->call_id ? item : skipped_output(calls[i]);
        return outputs;
    }
    const bool has_terminal =
        std::ranges::any_of(calls, [](const ai::ToolCall& c) { return is_terminal_tool(c.name); });
    const auto batch_start = std::chrono::steady_clock::now();
    bool batch_failed = false;
    for (std::size_t i : batch_order(calls)) {
        // Checked before each call, so a pause or cancel takes effect between the calls of a
        // batch.
        TRY(wait_while_paused(context.cell.get()));
        const ai::ToolCall& call = calls[i];
        Result<Value> result = Value();
        // Depends on what ran before: once a call has failed, batch_failed can turn a finishing
        // call into refuse_finish, so the model has to deal with the error before it ends the run.
        switch (batch_call_treatment(call.name, has_terminal, batch_failed)) {
        case CallTreatment::report_progress: result = progress_report(*context.channels, call); break;
        case CallTreatment::run: result = execute_tool_call(context, client, call); break;
        case CallTreatment::skip_for_host_results:
            // A success as far as the batch goes, so skipping does not set batch_failed. The model
            // reads the reason and can repeat the call in a later turn.
            result = Value{{"reason", kUseExternalResults}, {"status", "skipped"}};
            break;
        case CallTreatment::refuse_finish: result = Error(std::string(kResolveBatchErrors)); break;
        }
        // A malformed progress report does not count, since it changes nothing and should not keep
        // the model from finishing.
        if (!result && call.name != "report_progress") batch_failed = true;
        outputs[i] = output_item(call, result, last_error);
    }
    // Reached only by batches that ran call by call; the terminal-alone path has returned above.
    if (batch_observer()) batch_observer()(*context.server, calls, std::chrono::steady_clock::now() - batch_start);
    return outputs;
}

struct TurnRules {
    std::string_view reminder;  // for a turn without tool calls
    std::size_t limit = 0;
};

// Model turns and their tool batches until a terminal call leaves an outcome on the staged map.
// A turn without calls is reminded how to finish; the turns are limited by the map's size.
Result<MapOutcome> run_turns(const TurnSetup& setup, ToolCallContext& context, mcp::Client& client,
                             std::vector<Value> conversation, const TurnRules& rules) {
    // Kept across turns, so the final message can name the most recent failure even when later
    // calls succeeded.
    std::optional<std::string> last_error;
    // A view kept from turn to turn, so batch_activity must return text that outlives the calls it
    // was given. It is compared so that the same activity is not sent twice in a row.
    std::optional<std::string_view> last_activity;
    for (std::size_t turns = 0;; ++turns) {
        // Tested before the turn, so at most limit turns are asked. Turns that answered without a
        // tool call count too, which stops a model that ignores the reminder from looping forever.
        if (turns >= rules.limit) {
            std::string message(kModelDidNotFinish);
            if (last_error) message += trim_white_space(*last_error);
            return Error(std::move(message));
        }
        std::vector<Value> items = TRY(model_turn(setup, conversation));
        const std::vector<ai::ToolCall> calls = TRY(ai::tool_calls(items));
        if (calls.empty()) {
            // The model's own items go in before the reminder, so it sees what it wrote and why
            // that did not end the run.
            conversation.insert(conversation.end(), items.begin(), items.end());
            conversation.push_back(Value{{"role", "user"}, {"content", rules.reminder}});
            continue;
        }
        if (auto activity = batch_activity(calls); activity && activity != last_activity) {
            send_quietly(context.channels->activity, Value(std::string(*activity)).dump());
            last_activity = activity;
        }
        TRY(wait_while_paused(context.cell.get()));
        std::vector<Value> outputs = TRY(run_tool_batch(context, client, calls, last_error));
        // The last check before the outcome is taken: a cancel that came in during the batch ends
        // the run here, before finish_run can save anything.
        TRY(wait_while_paused(context.cell.get()));
        if (std::optional<MapOutcome> outcome = take_map_outcome(*context.server)) return std::move(*outcome);
        // The calls are added before their outputs, so the next turn sees each result after the
        // call it belongs to.
        conversation.insert(conversation.end(), items.begin(), items.end());
        conversation.insert(conversation.end(), outputs.begin(), outputs.end());
    }
}

struct Ending {
    AppState& state;
    const MapAssistRequest& request;
    const store::Change& change;
    bool placeholder_name = false;
};

// The reply to the outcome, and the map saved once: the staged edits when the model changed
// it, else only the name the model gave a placeholder project.
Result<MapRunResult> finish_run(const Ending& ending, store::ProjectView loaded, const MapToolServer& server,
                                const MapOutcome& outcome, PreviewSink& preview) {
    const MapAssistRequest& request = ending.request;
    MapRunResult result;
    if (request.chooseChatIcon) result.chatIcon = outcome.chatIcon;
    std::optional<Value> identity;
    // Taken only for a placeholder project, so a name the model offers for any other project is
    // ignored.
    if (ending.placeholder_name) identity = outcome.projectIdentity;
    if (const auto* changed = std::get_if<ChangedOutcome>(&outcome.kind)) {
        // Stands beside the staged map's read_only flag: a change outcome on a request without
        // edits returns an error before anything is saved.
        if (!request.allowEdits) return Error(std::string(kReadOnlyRequest));
        model::Project staged = staged_project(server);
        // The model claims a change but the staged map equals the loaded one. The user gets the
        // fixed "unchanged" text in place of the model's summary, and only a new name can be
        // saved.
        if (staged == loaded.project) {
            result.project = TRY(save_project_identity(ending.state, std::move(loaded), identity, ending.change));
            result.reply["type"] = "answer";
            result.reply["text"] = std::string(request.language == Language::en ? kMapUnchangedEn : kMapUnchangedRu);
        } else {
            loaded.project = std::move(staged);
            // Applied to the staged map before the save below, so the edits and the name form one
            // change. The result is ignored because a bad name should not hold back the edits.
            if (identity) (void)apply_project_identity(loaded.project, *identity);
            // Cards the model deleted must leave the stale list too, or the saved view would refer
            // to cards that no longer exist.
            std::erase_if(loaded.stale, [&](const std::string& id) { return !model::find_card(loaded.project, id); });
            TRY(store::save_project(ending.state.store, loaded, &ending.change));
            result.reply["type"] = "changed";
            result.reply["text"] = changed->summary;
            result.project = std::move(loaded);
        }
    } else if (const auto* answer = std::get_if<AnswerOutcome>(&outcome.kind)) {
        // answer_in_chat is the tool whose text is previewed, so text still held back goes out
        // before the final reply.
        preview.flush();
        result.project = TRY(save_project_identity(ending.state, std::move(loaded), identity, ending.change));
        result.reply["type"] = "answer";
        result.reply["text"] = answer->text;
    } else {
        // The only kind left. If the variant gained a fourth, std::get would throw here instead of
        // treating it as a question.
        const auto& clarify = std::get<ClarifyOutcome>(outcome.kind);
        result.project = TRY(save_project_identity(ending.state, std::move(loaded), identity, ending.change));
        result.reply["type"] = "clarify";
        result.reply["question"] = clarify.question;
        result.reply["options"] = clarify.options;
    }
    // The key is absent when nothing was saved.
    if (result.project) result.reply["project"] = project_json(*result.project);
    return result;
}

// Closes the map tools' link when the run ends, however it ends.
struct CloseLink {
    MapToolLink& link;
    ~CloseLink() {
        if (link.client) link.client->close();
    }
};

Result<MapRunResult> run_map_assist(RunInput in) {
    const MapAssistRequest& request = in.request;
    // Checks that need no model come first, so a bad request fails before the tools are started.
    if (!is_askable_conversation(request.messages)) return Error(std::string(kAskTheMap));
    LoadedMap map = TRY(load_request_map(in.state, request));
    const store::Preferences preferences = TRY(store::read_preferences(in.state.store));
    // Owns the transport that TurnSetup refers to, so it has to live until the turns are done.
    AiAccess access = ai_access(in.state);
    const ai::ResolvedConnection connection = TRY(ai::resolve_ai_connection(access.context(), preferences.provider));
    const std::vector<store::ProjectFolder> folders = TRY(request_folders(request.folderIds, map.view.folders));
    const model::CardTree tree = model::card_tree(map.view.project, true);
    SelectedBranches branches = TRY(select_branches(request, map.view.project, tree));
    // Stays in this frame for the whole run: the context points to it, the tools work on it and
    // finish_run reads the staged map from it. It is declared before the link and so outlives it.
    MapToolServer server = stage_map(map.view.project, request, folders, tree, branches.ids);

    MapToolLink link = TRY(start_map_mcp(server));
    // Declared after link and therefore destroyed first, while the client still exists. From here
    // on, each early return through TRY closes the client.
    const CloseLink close_link{link};
    OfferedTools offered =
        offered_tools(TRY(link.client->list_tools()),
                      {.project_identity = map.placeholder_name,
                       .chat_icon = request.chooseChatIcon,
                       .links_only = request.linksOnly,
                       .folder_edits = map.view.access == store::ProjectAccess::owner && !folders.empty(),
                       .namespaced = connection.kind == ai::ConnectionKind::chatgpt});
    ToolCallContext context;
    context.scope = std::move(offered.scope);
    context.channels = &in.channels;
    context.state = &in.state;
    context.request_id = in.request_id;
    context.cell = in.cell;
    context.server = &server;
    context.files = &in.files;

    std::vector<Value> conversation{first_item({request, map, folders, std::move(branches.described)})};
    PreviewSink preview(in.channels.preview, "text");
    const ai::UsageTarget target{ai::credential_key(connection.secret), &in.state.ai_usage};
    TurnSetup setup{in.cell, access.transport, connection, target, {}, preview};
    // Set once for all turns; model_turn copies the request and adds the items.
    setup.request.model = preferences.model;
    setup.request.effort = effective_effort_name(in.state, preferences.provider, preferences.model,
                                                 store::effort_text(preferences.effort));
    setup.request.instructions = map_instructions(map.placeholder_name, request.chooseChatIcon);
    setup.request.tools = offered.tools;
    setup.request.preview_tool = "answer_in_chat";
    const TurnRules rules{request.allowEdits ? kReminderEdits : kReminderReadOnly,
                          map_turn_limit(map.view.project.cards.size())};
    const MapOutcome outcome = TRY(run_turns(setup, context, *link.client, std::move(conversation), rules));
    // The loaded view is moved out here, so nothing after this call may read it.
    return finish_run({in.state, request, in.change, map.placeholder_name}, std::move(map.view), server, outcome,
                      preview);
}

}  // namespace

Result<Message> read_message(const Value& value) {
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "struct Message"));
    auto role = value.find("role");
    if (role == value.end()) return Error("missing field `role`");
    auto text = value.find("text");
    if (text == value.end()) return Error("missing field `text`");
    // The index found in this array becomes the enum value, so the order must match MessageRole.
    static constexpr std::array<std::string_view, 2> roles{"user", "assistant"};
    Message message;
    message.role = static_cast<MessageRole>(TRY(json::variant_from_value(*role, roles)));
    message.text = TRY(json::string_from_value(*text));
    return message;
}

// Turns the map tools into strict function declarations, and adds the optional identity and icon
// fields to the terminal tools alone, as these are the calls that produce an outcome. The schemas
// are moved out of the given tools.
std::vector<Value> map_tool_to_function(std::vector<mcp::Tool> tools, bool project_identity, bool chat_icon) {
    std::vector<Value> out;
    out.reserve(tools.size());
    for (mcp::Tool& tool : tools) {
        Value function{{"type", "function"},
                       {"name", tool.name},
                       {"description", tool.description ? Value(*tool.description) : Value(nullptr)},
                       {"strict", true},
                       {"parameters", std::move(tool.input_schema)}};
        if (tool.name == "answer_in_chat" || tool.name == "ask_user" || tool.name == "finish_edit") {
            Value& parameters = function["parameters"];
            // Checked before the first write, because operator[] on a missing key would silently
            // create it. A schema of another shape is a fault in the program, not in the request,
            // hence the invariant.
            if (!parameters.is_object() || !parameters.contains("properties") ||
                !parameters["properties"].is_object() || !parameters.contains("required") ||
                !parameters["required"].is_array())
                invariant_failed("terminal tool requires fields");
            if (project_identity) {
                parameters["properties"]["projectIdentity"] =
                    Value{{"type", "object"},
                          {"additionalProperties", false},
                          {"required", {"title", "icon"}},
                          {"properties",
                           {{"title",
                             {{"type", "string"},
                              {"description",
                               "Short project name in the user's language, based on the topic of the "
                               "conversation."}}},
                            {"icon",
                             {{"type", "string"},
                              {"enum", icon_ids()},
                              {"description", "Built-in icon matching the topic."}}}}}};
                parameters["required"].push_back("projectIdentity");
            }
            if (chat_icon) {
                parameters["properties"]["chatIcon"] =
                    Value{{"type", "string"},
                          {"enum", icon_ids()},
                          {"description", "Built-in icon matching the first user message in this chat."}};
                // A strict schema needs each property in "required" as well. With chat_icon set, a
                // tool that requires ["text"] ends up requiring ["text","chatIcon"].
                parameters["required"].push_back("chatIcon");
            }
        }
        out.push_back(std::move(function));
    }
    return out;
}

Value tool_namespace(std::vector<Value> tools) {
    Value list = Value::array();
    for (Value& tool : tools) list.push_back(std::move(tool));
    return Value{{"type", "namespace"},
                 {"name", "slatecue"},
                 {"description", "Tools for the open Mirrowlane map and its chat"},
                 {"tools", std::move(list)}};
}

// Replaces the one shared observer; an empty function switches it off.
void set_batch_observer_for_tests(BatchObserver observer) { batch_observer() = std::move(observer); }

// Two more turns for each started group of six cards, on top of 24. No cards give 24, 1 to 6 cards
// give 26, and 13 cards give (13 + 5) / 6 = 3 groups, so 30. The extra stops at 104, reached at
// 307 cards, so no run gets more than 128.
std::size_t map_turn_limit(std::size_t cards) { return 24 + std::min<std::size_t>(2 * ((cards + 5) / 6), 104); }

std::string truncate_chars(std::string_view text) {
    // The head is a prefix, so a smaller byte size means something was cut. The ellipsis comes on
    // top: 5,000 letters become 4,000 and the mark.
    std::string_view head = cut_scalars(text, kEventChars);
    std::string out(head);
    if (head.size() < text.size()) out += "\u2026";
    return out;
}

bool is_askable_conversation(std::span<const Message> messages) {
    // The empty case must be handled first, since back() needs an element. Only the last message
    // has to be the user's and not blank; earlier ones are checked for size alone.
    if (messages.empty() || messages.size() > kMaxMessages) return false;
    if (std::ranges::any_of(messages, [](const Message& m) { return m.text.size() > kMaxMessageBytes; })) return false;
    const Message& last = messages.back();
    return last.role == MessageRole::user && !trim_white_space(last.text).empty();
}

Result<std::vector<store::ProjectFolder>> request_folders(const std::optional<std::vector<std::string>>& ids,
                                                          const std::vector<store::ProjectFolder>& linked) {
    // No list means all linked folders, while an empty list means none. The result keeps the order
    // of the linked folders, not that of the request.
    if (!ids) return linked;
    const std::set<std::string> wanted(ids->begin(), ids->end());
    std::vector<store::ProjectFolder> folders;
    for (const store::ProjectFolder& folder : linked)
        if (wanted.contains(folder.id)) folders.push_back(folder);
    // Repeated ids were merged in the set, so fewer folders than ids means one is no longer
    // linked. For ids a, a, b with only a linked, one folder stands against two wanted ids and the
    // request fails.
    if (folders.size() < wanted.size()) return Error(std::string(kFolderGone));
    return folders;
}

Result<Reply> map_assist(AppState& state, const AppHandle&, MapAssistRequest request, std::string request_id,
                         MapAssistChannels channels, const platform::Channel& ready, std::stop_token stop) {
    // Registered before the page is told it is ready and before the lock is awaited, so a pause or
    // cancel can find the run while it is still queued.
    std::shared_ptr<RunStateCell> cell = TRY(register_map_run(state.map_runs, request_id));
    send_quietly(ready, "true");
    // Placed after the registration because a stop requested earlier runs the callback at once,
    // inside this constructor. Its destructor waits for a callback in progress, so the captured
    // references stay valid.
    std::stop_callback cancel_on_stop(stop, [&] { set_run_phase(state.map_runs, request_id, RunState::cancelled); });
    std::vector<FileChange> files;
    std::optional<std::string> title_before;
    Result<MapRunResult> run = Error(std::string(kMapRequestCancelled));
    std::optional<std::string> change_id;
    {
        // Held from the first load to the save, across all model turns, so no other operation
        // under this lock can change the map in between and be overwritten.
        OperationScope scope(state.operation_lock);
        run = [&]() -> Result<MapRunResult> {
            // The wait for the lock can be long; a run cancelled meanwhile ends here, before a
            // change is begun.
            TRY(wait_while_paused(cell.get()));
            store::Change change =
                store::begin_change(state.store, model::OperationKind::assistant, signed_in_author(state));
            // Read before the run, as the save replaces the stored title and titleChange needs the
            // old one.
            title_before = TRY(store::load_project(state.store, request.projectId)).project.title;
            Result<MapRunResult> result = run_map_assist({state, request, request_id, cell, channels, files, change});
            // Looked up only after a save. If the history holds no operation with this id,
            // changeId stays null in the answer.
            if (result && result->project) {
                if (auto op = store::get_history_operation(state.store, request.projectId, change.context.operationId))
                    change_id = op->id;
            }
            return result;
        }();
    }
    // Reached after failures too, because the lambda returns its errors in run and does not leave
    // map_assist.
    remove_map_run(state.map_runs, request_id);
    // Edits that ended where they began are no change to report. If none remain, a failed run
    // returns its plain error below.
    std::erase_if(files, [](const FileChange& f) { return f.before == f.after; });
    Ordered answer;
    if (!run) {
        // With file changes to report, the failure travels inside a normal reply: a bare error
        // would leave the page unaware of edits that were already made.
        if (files.empty()) return std::move(run).error();
        answer["reply"] = nullptr;
        answer["error"] = run.error().joined();
        answer["changeId"] = nullptr;
        answer["titleChange"] = nullptr;
        answer["files"] = file_changes_json(files);
        return Reply::json_text(answer.dump(-1, ' ', false, Ordered::error_handler_t::replace));
    }
    answer["reply"] = std::move(run->reply);
    answer["error"] = nullptr;
    answer["changeId"] = change_id ? Ordered(*change_id) : Ordered(nullptr);
    // Compares the saved title with the earlier one, so a rename through the tools is reported
    // just like a name given to a placeholder project.
    if (run->project && title_before && run->project->project.title != *title_before) {
        Ordered change;
        change["after"] = run->project->project.title;
        change["before"] = *title_before;
        answer["titleChange"] = std::move(change);
    } else {
        answer["titleChange"] = nullptr;
    }
    // Absent when no icon was asked for or given, unlike the other fields, which are present as
    // null.
    if (run->chatIcon) answer["chatIcon"] = *run->chatIcon;
    answer["files"] = file_changes_json(files);
    return Reply::json_text(answer.dump(-1, ' ', false, Ordered::error_handler_t::replace));
}

}  // namespace mirrowlane::app
