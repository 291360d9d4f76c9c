/*
 * Checks protocol revisions against the shared list and builds the JSON values for the
 * implementation record and for tool results.
 */
#include "core/mcp/protocol.hpp"

#include <algorithm>

namespace mirrowlane::mcp {

bool is_known_protocol_version(std::string_view version) {
    return std::ranges::find(kProtocolVersions, version) != kProtocolVersions.end();
}

json::Value implementation_info() { return {{"name", "mirrowlane-mcp"}, {"version", "1.0.0"}}; }

json::Value tool_result_value(ToolResult result) {
    // "isError" is written even when false, while `raw` is left out.
    json::Value v = json::Value::object();
    v["content"] = std::move(result.content);
    v["isError"] = result.is_error;
    if (result.structured_content) v["structuredContent"] = std::move(*result.structured_content);
    return v;
}

ToolResult text_result(std::string text, bool is_error) {
    ToolResult r;
    // The outermost braces list the array's items; the pair inside makes its single object.
    r.content = json::Value::array({{{"type", "text"}, {"text", std::move(text)}}});
    r.is_error = is_error;
    return r;
}

}  // namespace mirrowlane::mcp
