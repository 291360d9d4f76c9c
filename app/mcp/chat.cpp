/*
 * Runs a chat in which a model answers the user's last message with the help of tools from the
 * chosen MCP servers. The run checks the request, connects to the servers side by side, numbers
 * their tools in one list and then loops: each step sends the messages, tools and earlier results,
 * and reads back either an answer or one tool call. A tool's failure goes back to the model as a
 * result, while a malformed model reply ends the run. Connecting must be finished and sorted
 * before the tool list is built, because that list points into the connected servers.
 */
#include "app/mcp/chat.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "app/ai_connections/ai_http.hpp"
#include "app/generation/preview.hpp"
#include "app/mcp/registry.hpp"
#include "core/ai/connection.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/worker_pool.hpp"
#include "core/json/decode.hpp"
#include "core/json/messages.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/prompts/prompts.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

namespace {

using json::Value;

constexpr std::size_t kMaxMessages = 16;
// Counted in bytes, not characters: a Cyrillic letter takes two in UTF-8, so a message holds at
// most 8192 of them.
constexpr std::size_t kMaxMessageBytes = 16'384;
constexpr std::size_t kMaxToolListBytes = 131'072;
// The last step may only answer, so nine steps allow at most eight tool calls.
constexpr int kMaxSteps = 9;
constexpr std::size_t kMaxArgumentsBytes = 32'768;
constexpr std::size_t kMaxToolOutputBytes = 12'288;
constexpr std::chrono::seconds kModelLimit{120};
constexpr std::uint32_t kMaxOutputTokens = 4096;
constexpr std::string_view kSchemaName = "slatecue_mcp_chat";
constexpr std::string_view kSchema =
    "{\n  \"type\":\"object\",\"additionalProperties\":false,\n"
    "  \"required\":[\"toolIndex\",\"argumentsJson\",\"answer\"],\n"
    "  \"properties\":{\"toolIndex\":{\"type\":\"integer\"},\"argumentsJson\":{\"type\":\"string\"},"
    "\"answer\":{\"type\":\"string\"}}\n}";
// An edit that changes the schema's length stops the build until this number is changed too. The
// field names must also match those read_turn looks for.
static_assert(kSchema.size() == 213);
constexpr std::string_view kUnfinished = "Модель не завершила ответ после вызовов MCP";
constexpr std::string_view kTimedOut = "Истекло время ожидания. Действие могло выполниться";
constexpr std::string_view kToolFailed = "Инструмент MCP вернул ошибку";
// In the order of ChatRole's enumerators: read_role casts an index into this array to the enum,
// and run_mcp_chat casts back to write the role.
constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};

Result<ChatRole> read_role(const Value& value) {
    std::size_t index = TRY(json::variant_from_value(value, kRoles));
    return static_cast<ChatRole>(index);
}

// Both pointers lead into the vector of connected servers in run_mcp_chat, so that vector must not
// grow, be sorted or go away while a ChatTool is in use.
struct ChatTool {
    const mcp_servers::ConnectedServer* server;
    const mcp::Tool* tool;
};

// One reply of the model. An index of -1 means that answer holds the final text; otherwise the
// index picks a tool and arguments_json holds its arguments as JSON inside a string.
struct Turn {
    std::int32_t tool_index = -1;
    std::string arguments_json;
    std::string answer;
};

// Reads the reply strictly. The callback claims no key, so every entry is set aside and then
// handled in the order of the text. All three fields are required even when the turn needs only
// some of them.
Result<Turn> read_turn(std::string_view text) {
    json::TextReader r(text);
    std::vector<json::HeldEntry> entries =
        TRY(json::read_object_setting_aside(r, "struct Turn",
                                            [](std::string_view, json::TextReader&) -> Result<bool> { return false; }));
    TRY(r.finish());
    Turn turn;
    std::array<bool, 3> seen{};
    for (const auto& e : entries) {
        const std::size_t i = e.key == "toolIndex" ? 0 : e.key == "argumentsJson" ? 1 : e.key == "answer" ? 2 : 3;
        // Unknown keys leave before the duplicate check, so they may repeat; a second toolIndex,
        // argumentsJson or answer is an error.
        if (i == 3) continue;
        if (seen[i]) return Error(json::duplicate_field(e.key));
        seen[i] = true;
        if (i == 0) turn.tool_index = TRY(json::integer_from_value<std::int32_t>(e.value, "i32"));
        else if (i == 1) turn.arguments_json = TRY(json::string_from_value(e.value));
        else turn.answer = TRY(json::string_from_value(e.value));
    }
    if (!seen[0]) return Error(json::missing_field("toolIndex"));
    if (!seen[1]) return Error(json::missing_field("argumentsJson"));
    if (!seen[2]) return Error(json::missing_field("answer"));
    return turn;
}

void send_event(const platform::Channel& channel, std::string_view type, std::string_view server,
                std::string_view second_key, std::string_view second, std::optional<bool> success = std::nullopt) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("server");
    w.string(server);
    w.key(second_key);
    w.string(second);
    if (success) {
        w.key("success");
        w.boolean(*success);
    }
    w.end_object();
    channel.send_json_text(out);
}

// Builds the tool list for the model. Each index is the tool's position in the vector, which is
// the number the model must send back as toolIndex, so the vector must keep its order for the
// whole run.
Value tool_items(const std::vector<ChatTool>& tools) {
    Value items = Value::array();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const mcp::Tool& tool = *tools[i].tool;
        Value item = Value::object();
        item["index"] = i;
        item["server"] = tools[i].server->name;
        item["name"] = tool.name;
        item["description"] = tool.description ? Value(*tool.description) : Value();
        item["inputSchema"] = tool.input_schema;
        // Annotations that are absent or not an object become null, so each item has the same set
        // of keys.
        const Value annotations = tool.raw.value("annotations", Value());
        item["annotations"] = annotations.is_object() ? annotations : Value();
        items.push_back(std::move(item));
    }
    return items;
}

// The indexes of the connection tasks in the order they end.
class FinishOrder {
public:
    // Set in a task; reports it when the task ends, by a throw too.
    struct Mark {
        FinishOrder& order;
        std::size_t index;
        // As a local of the task, the mark is destroyed after the return value has been made, and
        // also while an exception unwinds. Without that, a task that throws would leave next()
        // waiting forever.
        ~Mark() { order.finish(index); }
    };
    // The next task to end; its result may still be on its way into its handle.
    std::size_t next() {
        // Blocks until some task has ended and hands out each index once. Calling it more often
        // than there are tasks would never return.
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !order_.empty(); });
        const std::size_t index = order_.front();
        order_.pop_front();
        return index;
    }

private:
    void finish(std::size_t index) {
        std::lock_guard lock(mutex_);
        order_.push_back(index);
        // Waking one thread is enough, as only the thread that runs the chat waits here.
        ended_.notify_one();
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    std::deque<std::size_t> order_;
};

// Cuts at or below the byte limit, moving back to a character boundary so that a multi-byte UTF-8
// character is not split.
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, floor_char_boundary(text, limit)));
}

}  // namespace

// Accepts both shapes the header names. The array must have exactly two elements; in the object,
// extra keys are ignored, and a missing role is reported before a missing text.
Result<ChatMessage> read_chat_message(const json::Value& value) {
    ChatMessage message;
    if (value.is_array()) {
        if (value.size() != 2) return Error(json::invalid_length(value.size(), "struct ChatMessage with 2 elements"));
        message.role = TRY(read_role(value[0]));
        message.text = TRY(json::string_from_value(value[1]));
        return message;
    }
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "struct ChatMessage"));
    if (!value.contains("role")) return Error(json::missing_field("role"));
    if (!value.contains("text")) return Error(json::missing_field("text"));
    message.role = TRY(read_role(value["role"]));
    message.text = TRY(json::string_from_value(value["text"]));
    return message;
}

std::pair<bool, std::string> format_tool_result(const Result<mcp::ToolResult>& outcome) {
    // An error's text is cut to the same limit as tool output, but without the truncation note.
    if (!outcome) return {false, cut(outcome.error().message(), kMaxToolOutputBytes)};
    std::string text;
    bool first = true;
    bool other = false;
    for (const auto& item : outcome->content) {
        if (item.is_object() && item.value("type", Value()) == "text" && item.contains("text") &&
            item["text"].is_string()) {
            // Tests the flag and not the text, so an empty first item still gets its line break
            // before the second.
            if (!first) text += '\n';
            text += item["text"].get<std::string>();
            first = false;
        } else {
            other = true;
        }
    }
    if (outcome->structured_content) {
        if (!text.empty()) text += '\n';
        text += json::to_text(*outcome->structured_content);
    }
    if (other) text += "\nThe tool also returned non-text content unavailable to this chat.";
    // The limit covers the text before the note, so a cut result is longer than the limit by up to
    // the note's length. The cut may also remove the line about non-text content, as that was
    // added earlier.
    if (text.size() > kMaxToolOutputBytes) text = cut(text, kMaxToolOutputBytes) + "\n[Tool output truncated]";
    return {!outcome->is_error, std::move(text)};
}

// Errors returned from here end the chat. Servers that can't be reached and tools that fail do
// not, as long as at least one tool was listed.
Result<std::string> run_mcp_chat(AppState& state, McpChatRequest request) {
    if (request.server_ids.empty()) return Error("Выберите MCP-серверы для этого сообщения");
    const auto& messages = request.messages;
    const bool sizes_ok =
        std::ranges::all_of(messages, [](const ChatMessage& m) { return m.text.size() <= kMaxMessageBytes; });
    if (messages.empty() || messages.size() > kMaxMessages || !sizes_ok || messages.back().role != ChatRole::user ||
        trim_white_space(messages.back().text).empty())
        return Error("Укажите сообщение для чата MCP");

    // The model connection is resolved before any MCP server is contacted, so a provider that
    // can't be used fails the run early.
    const store::Preferences preferences = TRY(store::read_preferences(state.store));
    AiAccess access = ai_access(state);
    TRY(ai::resolve_ai_connection(access.context(), preferences.provider));

    auto selected = TRY(mcp_servers::select_servers(state.mcp, request.server_ids));
    // Every server at once, taken as each one finishes, so that a server that fails is reported
    // while slower ones are still connecting. Each answer keeps its position so the tool list
    // does not depend on which server answered first.
    FinishOrder finished;
    // Declared after the list of servers and the finish order, both of which the tasks use by
    // reference, so it is destroyed before them.
    std::vector<Beside<mcp_servers::ConnectedServer>> tasks;
    tasks.reserve(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i)
        tasks.push_back(run_beside([&state, &selected, &finished, i] {
            FinishOrder::Mark mark{finished, i};
            return mcp_servers::connect_and_list_tools(selected[i].server, *selected[i].slot, state.mcp, i);
        }));
    std::vector<mcp_servers::ConnectedServer> connected;
    for (std::size_t taken = 0; taken < tasks.size(); ++taken) {
        // The index arrives just before the task's result does, so get() may still wait a moment.
        // An unreachable server is reported to the user and left out.
        auto done = std::move(tasks[finished.next()].get());
        if (done.error) send_event(request.on_event, "unavailable", done.name, "message", done.error->message());
        else connected.push_back(std::move(done));
    }
    // Restores the order of the user's choice after servers were taken as they finished. It must
    // come before the loop below, which stores pointers to these elements.
    std::ranges::stable_sort(connected, {}, &mcp_servers::ConnectedServer::position);
    std::vector<ChatTool> tools;
    for (const auto& server : connected)
        for (const auto& tool : server.tools) tools.push_back({&server, &tool});
    if (tools.empty()) return Error("Выбранные MCP-серверы не предоставили инструменты");
    const Value items = tool_items(tools);
    // Measures the JSON text as the model gets it, schemas and descriptions included, since the
    // list is sent again on each step but the last.
    if (json::to_text(items).size() > kMaxToolListBytes)
        return Error("Список инструментов слишком большой. Выберите меньше MCP-серверов");

    Value input_messages = Value::array();
    for (const auto& m : messages)
        input_messages.push_back({{"role", kRoles[static_cast<std::size_t>(m.role)]}, {"text", m.text}});
    Value results = Value::array();
    PreviewSink preview(request.on_preview, "answer");

    for (int step = 0; step < kMaxSteps; ++step) {
        const bool last = step == kMaxSteps - 1;
        Value input = Value::object();
        input["language"] = request.language == Language::en ? "English" : "Russian";
        input["messages"] = input_messages;
        // The last step offers no tools but still carries the earlier results, leaving the model
        // to answer from what it has.
        input["tools"] = last ? Value::array() : items;
        input["toolResults"] = results;
        // Each step starts its own reply, so the preview must not carry over text from the step
        // before.
        preview.reset();

        ai::AiRequest ask;
        ask.connection_id = preferences.provider;
        ask.time_limit = kModelLimit;
        ask.model = preferences.model;
        ask.requested_effort = std::string(store::effort_text(preferences.effort));
        ask.schema_name = std::string(kSchemaName);
        ask.schema = std::string(kSchema);
        ask.instructions = std::string(prompts::prompt_section("mcp_chat"));
        ask.prompt = json::to_text(input);
        ask.max_output_tokens = kMaxOutputTokens;
        ask.sink = [&preview](std::string_view piece) { preview.push(piece); };
        const std::string reply = TRY(ai::run_ai_request(access.context(), ask));

        auto turn = read_turn(reply);
        if (!turn) return std::move(turn).error().context("Модель вернула некорректный ответ для чата MCP");
        // Checked first, so a final answer is accepted on the last step too, and its argumentsJson
        // is not looked at.
        if (turn->tool_index == -1) {
            if (trim_white_space(turn->answer).empty()) return Error("Модель не вернула ответ");
            preview.flush();
            return std::move(turn->answer);
        }
        if (last) return Error(std::string(kUnfinished));
        // The sign is tested before the cast, as a negative index would turn into a huge unsigned
        // number. With three tools, 0 to 2 pass, while 3 and -2 are refused.
        if (turn->tool_index < 0 || static_cast<std::size_t>(turn->tool_index) >= tools.size())
            return Error("Модель выбрала неизвестный инструмент MCP");
        if (turn->arguments_json.size() > kMaxArgumentsBytes) return Error("Аргументы инструмента MCP слишком большие");
        auto arguments = json::parse_value(turn->arguments_json);
        // Valid JSON that is not an object, such as a list, is turned into an error here so that
        // it gets the same context as a parse failure below.
        if (arguments && !arguments->is_object())
            arguments = Error(json::invalid_type(json::unexpected_of(*arguments), "a map"));
        if (!arguments)
            return std::move(arguments).error().context("Модель передала некорректные аргументы инструмента MCP");

        const ChatTool& chosen = tools[static_cast<std::size_t>(turn->tool_index)];
        const mcp_servers::Server& server = *chosen.server->server;
        // A server removed from the list since the run began ends it.
        TRY(mcp_servers::select_servers(state.mcp, std::span(&server.id, 1)));
        send_event(request.on_event, "calling", server.name, "tool", chosen.tool->name);
        mcp::RequestOptions limit;
        limit.timeout = state.mcp.limits.tool_call;
        Result<mcp::ToolResult> outcome =
            chosen.server->session->client().call_tool(chosen.tool->name, *arguments, limit);
        // A timeout gets its own message, because the action may have happened on the server
        // although no reply came. Other errors keep their cause and gain a context.
        if (!outcome) {
            outcome = outcome.error().kind() == ErrorKind::timed_out
                          ? Error(std::string(kTimedOut))
                          : std::move(outcome).error().context(std::string(kToolFailed));
        }
        auto [success, output] = format_tool_result(outcome);
        std::string done;
        json::Writer w(done);
        w.begin_object();
        w.key("type");
        w.string("completed");
        w.key("server");
        w.string(server.name);
        w.key("tool");
        w.string(chosen.tool->name);
        w.key("success");
        w.boolean(success);
        w.end_object();
        request.on_event.send_json_text(done);
        // Failed calls are kept as well, so on the next step the model sees what went wrong and
        // can try something else or answer.
        results.push_back(
            {{"toolIndex", turn->tool_index}, {"arguments", *arguments}, {"success", success}, {"output", output}});
    }
    return Error(std::string(kUnfinished));
}

}  // namespace mirrowlane::app
