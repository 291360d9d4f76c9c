#pragma once

// One turn of the chat with the open map: the request as the command reads it, the run over
// model turns and tool batches, and the JSON forms the page receives.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/language.hpp"
#include "app/commands/reply.hpp"
#include "app/commands/shell.hpp"
#include "app/map_assistant/host_tools.hpp"
#include "app/map_assistant/map_draft.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/mcp/protocol.hpp"
#include "core/store/project_rows.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kAskTheMap = "Укажите вопрос или команду для карты";
inline constexpr std::string_view kFolderGone = "Одна из папок больше не подключена к проекту";
inline constexpr std::string_view kTooManyBranches = "Выберите до 24 веток";
inline constexpr std::string_view kTwoBranches = "Выберите как минимум две ветки";
inline constexpr std::string_view kModelDidNotFinish = "Модель не завершила запрос к карте. ";
inline constexpr std::string_view kMapUnchangedRu = "Карта осталась без изменений.";
inline constexpr std::string_view kMapUnchangedEn = "The map is unchanged.";
inline constexpr std::string_view kReadOnlyRequest = "This map request is read-only";
inline constexpr std::string_view kSkippedTerminal = "Skipped in a terminal response";
inline constexpr std::string_view kUseExternalResults =
    "Use the external tool results before giving your final answer or taking other actions";
inline constexpr std::string_view kResolveBatchErrors = "Resolve the errors in this batch before applying changes";
inline constexpr std::string_view kInvalidProgress = "Invalid progress update";
inline constexpr std::string_view kUserDeclined =
    "The user declined an action. End this turn without further tool actions.";
inline constexpr std::string_view kNotApproved =
    "The action was not approved. Do not retry it or perform other tool actions this turn.";
inline constexpr std::string_view kSplitAction =
    "Split this action into smaller calls so the user can review all arguments";
inline constexpr std::string_view kMapRequestEnded = "Map request ended";
inline constexpr std::string_view kInvalidToolArguments = "Invalid tool arguments";

enum class MessageRole : unsigned char { user, assistant };
struct Message {
    MessageRole role = MessageRole::user;
    std::string text;
};
Result<Message> read_message(const json::Value& value);

struct MapAssistRequest {
    std::string projectId;
    std::optional<std::string> focusedCard;
    std::optional<std::vector<std::string>> folderIds;
    std::optional<std::vector<std::string>> branchIds;
    bool linksOnly = false;
    bool allowEdits = false;  // already `allowEdits or linksOnly`
    bool chooseChatIcon = false;
    std::vector<Message> messages;
    Language language = Language::ru;
};

struct MapAssistChannels {
    platform::Channel preview;
    platform::Channel activity;
    platform::Channel tool;
    platform::Channel progress;
    platform::Channel approval;
};

// The command body: registers the request, signals `ready`, waits for the operation lock,
// runs the request under an assistant change and answers the MapAssistResult. A stop request
// (the program ending) cancels the run like the user's cancel, so no dialog holds the exit up.
Result<Reply> map_assist(AppState& state, const AppHandle& app, MapAssistRequest request, std::string request_id,
                         MapAssistChannels channels, const platform::Channel& ready, std::stop_token stop = {});

// The map tools as strict function tools, with the extra answers of the terminal tools.
std::vector<json::Value> map_tool_to_function(std::vector<mcp::Tool> tools, bool project_identity, bool chat_icon);
// The run's whole list as the one namespace tool of the ChatGPT sign-in connection.
json::Value tool_namespace(std::vector<json::Value> tools);

// 24 + min(2 × ⌈cards ÷ 6⌉, 104).
std::size_t map_turn_limit(std::size_t cards);

// Benchmark hook: after each batch run call by call, the request's staged map, the batch and
// how long its calls took.
using BatchObserver =
    std::function<void(const MapToolServer&, std::span<const ai::ToolCall>, std::chrono::nanoseconds)>;
void set_batch_observer_for_tests(BatchObserver observer);

// The first 4,000 characters, with "…" when more followed.
std::string truncate_chars(std::string_view text);

// Whether the conversation may go to the model: 1 to 20 messages of at most 32 KiB each, the
// last one the user's and not blank.
bool is_askable_conversation(std::span<const Message> messages);

// The folders a request reads: every linked one when it names none, else those it names, in
// the project's order; kFolderGone when one it names is no longer linked.
Result<std::vector<store::ProjectFolder>> request_folders(const std::optional<std::vector<std::string>>& ids,
                                                          const std::vector<store::ProjectFolder>& linked);

}  // namespace mirrowlane::app
