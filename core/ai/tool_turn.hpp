#pragma once

// One tool-calling turn: the conversation and the tools go out, the items the model's answer
// adds come back (its message and one function call per tool call).

#include <functional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

// The answer's items for Claude, Gemini and chat completions. A missing candidate or choice,
// or an answer cut off at the token limit, is a failure rather than an empty turn.
Result<std::vector<json::Value>> parse_tool_turn(ApiProvider provider, const json::Value& answer,
                                                 std::size_t sent_items);

// One non-streamed turn for Claude, Gemini, Kimi, Grok or OpenRouter.
Result<std::vector<json::Value>> run_tool_turn(const HttpTransport& transport, std::stop_token stop,
                                               const UsageTarget& target, const ToolRequest& request,
                                               const RequestCredential& credential, ApiProvider provider);

// Where the previewed tool's arguments go while they arrive, and where each call goes once it is
// complete (a streamed call as soon as its item is done, before the rest of the answer), so that
// a caller can act on it while the turn goes on.
struct ToolPreview {
    std::function<void()> reset;
    std::function<void(std::string_view)> push;
    std::function<void(const ToolCall&)> finished = {};
};

// One turn of the map assistant: streamed Responses for OpenAI and ChatGPT connections, with the
// preview tool's arguments shown as they arrive; `run_tool_turn` otherwise. A stop request ends
// the exchange and answers `Interrupted`.
struct Interrupted {};
using AssistantTurn = std::variant<std::vector<json::Value>, Interrupted>;
Result<AssistantTurn> run_assistant_turn(std::stop_token run_state, const HttpTransport& transport,
                                         const ResolvedConnection& connection, const UsageTarget& target,
                                         const ToolRequest& request, const ToolPreview& preview);

}  // namespace mirrowlane::ai
