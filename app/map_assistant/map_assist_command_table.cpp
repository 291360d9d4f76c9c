/*
 * Binds three page commands to the map assistant: starting a request, steering it while it runs,
 * and answering its approval dialogs. Each table entry pairs a handler with parameter descriptors
 * in the same order as the handler's arguments, so the command layer can decode the JSON and
 * supply the state, app, window and stop token. The request runs as an async command, while the
 * other two are sync and reach it through state.map_runs by its request id.
 */
#include "app/commands/dispatch.hpp"
#include "app/map_assistant/map_assist.hpp"
#include "app/map_assistant/map_assist_commands.hpp"
#include "app/map_assistant/run_control.hpp"

namespace mirrowlane::app {
namespace {

// Builds the descriptor of an optional string array, read item by item. Absent and empty stay
// distinct: for folderIds no value means every linked folder, an empty list means none.
param::Optional<std::vector<std::string>> optional_texts(std::string_view key) {
    return {key, "texts", [](const json::Value& value) {
                return json::read_sequence(value,
                                           [](const json::Value& item) { return json::string_from_value(item); });
            }};
}

}  // namespace

void register_map_assist_commands(CommandTable& table) {
    table.add(
        "map_assist", CommandMode::async,
        [](AppState& state, const AppHandle& app, std::string id, std::optional<std::string> focused_card,
           std::optional<std::vector<std::string>> folder_ids, std::optional<std::vector<std::string>> branch_ids,
           std::optional<bool> links_only, std::optional<bool> allow_edits, std::optional<bool> choose_chat_icon,
           std::vector<Message> messages, Language language, Channel on_preview, Channel on_activity,
           std::string request_id, Channel on_ready, Channel on_tool, Channel on_progress, Channel on_approval,
           std::stop_token stop) {
            // Absent flags count as false. linksOnly implies allowEdits: linksOnly true with
            // allowEdits false still yields allowEdits true, so later code can test allowEdits
            // alone.
            MapAssistRequest request{.projectId = std::move(id),
                                     .focusedCard = std::move(focused_card),
                                     .folderIds = std::move(folder_ids),
                                     .branchIds = std::move(branch_ids),
                                     .linksOnly = links_only.value_or(false),
                                     .allowEdits = allow_edits.value_or(false) || links_only.value_or(false),
                                     .chooseChatIcon = choose_chat_icon.value_or(false),
                                     .messages = std::move(messages),
                                     .language = language};
            // The braces fill MapAssistChannels by position: preview, activity, tool, progress,
            // approval. All five share one type, so two swapped entries would still compile and
            // send messages to the wrong listener.
            return map_assist(state, app, std::move(request), std::move(request_id),
                              {std::move(on_preview), std::move(on_activity), std::move(on_tool),
                               std::move(on_progress), std::move(on_approval)},
                              on_ready, stop);
        },
        param::state, param::app, param::text("id"), param::optional_text("focusedCard"), optional_texts("folderIds"),
        optional_texts("branchIds"), param::optional_boolean("linksOnly"), param::optional_boolean("allowEdits"),
        param::optional_boolean("chooseChatIcon"),
        param::list<Message>("messages", "list of Message", [](const json::Value& v) { return read_message(v); }),
        param::language(), param::channel("onPreview"), param::channel("onActivity"), param::text("requestId"),
        param::channel("onReady"), param::channel("onTool"), param::channel("onProgress"), param::channel("onApproval"),
        param::stop);
    // The calling window is passed along because run control is accepted from the main window
    // alone.
    table.add(
        "control_map_assist", CommandMode::sync,
        [](std::string window, AppState& state, std::string request_id, RunState phase) {
            return control_map_assist(window, state.map_runs, request_id, phase);
        },
        param::window, param::state, param::text("requestId"),
        param::enumeration<RunState>("phase", "RunState", kRunStateNames));
    // The approval id is needed beside the request id: one request can show several dialogs in
    // turn, and a late answer must not settle a newer one.
    table.add(
        "respond_tool_approval", CommandMode::sync,
        [](std::string window, AppState& state, std::string request_id, std::string approval_id, bool allowed) {
            return respond_tool_approval(window, state.map_runs, request_id, approval_id, allowed);
        },
        param::window, param::state, param::text("requestId"), param::text("approvalId"), param::boolean("allowed"));
}

}  // namespace mirrowlane::app
