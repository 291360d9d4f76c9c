#pragma once

// Carries out one call of a map tool against the request's staged map. Each call holds the
// draft's mutex from its scope check to its answer; a tool that changes the map works on a
// copy that replaces the staged map only when the whole call succeeded.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/map_assistant/approvals.hpp"
#include "app/map_assistant/map_draft.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/mcp/protocol.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kOutOfScope = "This tool is outside the current request scope";
inline constexpr std::string_view kRequestComplete = "This map request is already complete";
inline constexpr std::string_view kUnknownMapTool = "Unknown map tool";
inline constexpr std::string_view kInvalidArguments = "Invalid map tool arguments";
inline constexpr std::string_view kToolFailed = "The map tool failed unexpectedly; the staged map was left unchanged";

// The tool's JSON output, or an error whose message chain the model reads.
Result<json::Value> call_map_tool(const MapToolServer& server, std::string_view name,
                                  const std::optional<json::Value>& arguments);

// The call as it was read for its approval; edit_diagram runs the very edit that was approved.
Result<json::Value> call_map_tool(const MapToolServer& server, const ParsedToolCall& call);

// The MCP result of one call: its output as structured content and compact text, or its
// error chain as text with the error flag.
mcp::ToolResult map_tool_result(Result<json::Value> outcome);

// The text trimmed of white space, of 1 to `limit` characters.
Result<std::string> bounded_text(std::string_view text, std::size_t limit);

// Test hook: called inside every tool, under the draft's lock, just before the tool puts its
// work in place; whatever it throws must leave the draft as it was.
void set_map_tool_fault_for_tests(std::function<void(std::string_view tool)> fault);

}  // namespace mirrowlane::app
