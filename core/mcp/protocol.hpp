#pragma once

// What both roles of the MCP library share: the protocol revisions it speaks and the records
// of tools and tool results.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace mirrowlane::mcp {

// Newest first. A client offers the first; a server answers the client's own when it is here.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];

bool is_known_protocol_version(std::string_view version);

// The library's own implementation record, announced by both roles.
json::Value implementation_info();

// A tool as a server lists it; `raw` keeps every field the server sent.
struct Tool {
    std::string name;
    std::optional<std::string> description;
    json::Value input_schema;
    json::Value raw;
};

// The answer to a tools/call: `content` is the list of content items as sent.
struct ToolResult {
    json::Value content = json::Value::array();
    std::optional<json::Value> structured_content;
    bool is_error = false;
    json::Value raw;
};

// {"content":[...],"isError":b} with "structuredContent" when there is one.
json::Value tool_result_value(ToolResult result);

// A result of one text item.
ToolResult text_result(std::string text, bool is_error);

}  // namespace mirrowlane::mcp
