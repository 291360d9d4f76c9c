#pragma once

// Request bodies of every provider family from one neutral description, the conversation
// items carried between tool-calling turns, and the model's tool calls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

struct ToolRequest {
    std::chrono::nanoseconds timeout{std::chrono::seconds(150)};
    std::string model;
    std::string effort;  // wire name; empty sends no reasoning setting
    std::string instructions;
    std::span<const json::Value> items;
    std::span<const json::Value> tools;  // Responses function-tool definitions
    std::string preview_tool;
    std::uint32_t max_output_tokens = 16000;
    // The compact texts of `items` and of `tools`, one for each, where the caller keeps them
    // across turns: a Responses body is then put together from them instead of writing the
    // whole conversation again. A list of another length is not used.
    std::span<const std::string> item_texts;
    std::span<const std::string> tool_texts;
};

// One tool call; views into the item it was read from.
struct ToolCall {
    std::string_view name;
    std::string_view call_id;
    std::string_view arguments;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// From {"name","call_id","arguments"} (strings) or ["name","call_id","arguments"].
Result<ToolCall> read_tool_call(const json::Value& item);

// The body for Claude, Gemini and chat completions (never OpenAI).
json::Value build_request_body(ApiProvider provider, std::string_view model, std::string_view effort,
                               std::string_view instructions, std::span<const json::Value> items,
                               std::uint32_t max_output_tokens);
json::Value tool_request_body(ApiProvider provider, const ToolRequest& request);
json::Value tool_declaration(ApiProvider provider, const json::Value& tool);
json::Value provider_messages(std::span<const json::Value> items, bool gemini);
std::optional<json::Value> chat_completion_message(const json::Value& item);

// The Responses API body; only whether the connection is a ChatGPT sign-in matters.
json::Value responses_body(ConnectionKind kind, std::string_view model, std::string_view effort,
                           std::string_view instructions, json::Value input, std::uint32_t max_output_tokens);
json::Value responses_tools_body(const ToolRequest& request, ConnectionKind kind);
// compact(responses_tools_body(request, kind)), byte for byte.
std::string responses_tools_body_text(const ToolRequest& request, ConnectionKind kind);

// The calls among a turn's items, in order; the first unreadable call fails the whole list.
Result<std::vector<ToolCall>> tool_calls(std::span<const json::Value> items);

// The index of the first item whose call_id equals the item's (JSON equality; missing is null).
std::optional<std::size_t> call_position(std::span<const json::Value> items, const json::Value& item);

// Prefix of the call ids made up for Gemini calls that came without one.
inline constexpr std::string_view kGeminiCallPrefix = "slatecue-gemini-";

}  // namespace mirrowlane::ai
