#pragma once

// The MCP chat: the model answers the user's question and may call the tools of the servers
// the user chose, one at a time, each turn a structured request that carries the whole state
// of the conversation again.

#include <string>
#include <vector>

#include "app/commands/language.hpp"
#include "app/mcp/connections.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::app {

enum class ChatRole : unsigned char { user, assistant };

struct ChatMessage {
    ChatRole role = ChatRole::user;
    std::string text;
};

// {"role","text"} or [role, text]; a role as "user" / "assistant" or {"user": null}.
Result<ChatMessage> read_chat_message(const json::Value& value);

struct McpChatRequest {
    std::vector<std::string> server_ids;
    std::vector<ChatMessage> messages;
    Language language = Language::ru;
    platform::Channel on_event;
    platform::Channel on_preview;
};

// The answer text as the model wrote it, or the error.
Result<std::string> run_mcp_chat(AppState& state, McpChatRequest request);

// What one tool call gives the model: success and the output text.
std::pair<bool, std::string> format_tool_result(const Result<mcp::ToolResult>& outcome);

}  // namespace mirrowlane::app
