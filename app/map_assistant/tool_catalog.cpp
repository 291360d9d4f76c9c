/*
 * Turns the compiled-in JSON text into a list of tools, checked strictly and kept for the rest of
 * the process, and turns a tool back into its JSON record.
 */
#include "app/map_assistant/tool_catalog.hpp"

#include "core/base/error.hpp"

namespace mirrowlane::app {
namespace {

std::vector<MapTool> parse_catalog() {
    auto parsed = json::parse_value(map_tool_catalog_text);
    if (!parsed || !parsed->is_array()) invariant_failed("valid map MCP tools");
    std::vector<MapTool> tools;
    for (const auto& item : *parsed) {
        // Exactly three keys, all of them required, so an extra key fails as surely as a missing
        // one. A new field needs a change here, in MapTool and in tool_record.
        if (!item.is_object() || item.size() != 3 || !item.contains("name") || !item["name"].is_string() ||
            !item.contains("description") || !item["description"].is_string() || !item.contains("inputSchema") ||
            !item["inputSchema"].is_object())
            invariant_failed("valid map MCP tools");
        tools.push_back({item["name"].get<std::string>(), item["description"].get<std::string>(), item["inputSchema"]});
    }
    return tools;
}

}  // namespace

const std::vector<MapTool>& map_tool_catalog() {
    static const std::vector<MapTool> tools = parse_catalog();
    return tools;
}

json::Value tool_record(const MapTool& tool) {
    return {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}};
}

}  // namespace mirrowlane::app
