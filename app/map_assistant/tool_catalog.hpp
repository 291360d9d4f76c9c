#pragma once

// The thirteen map tools as the model sees them: names, descriptions and input schemas,
// compiled in from map_tools.json.

#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace mirrowlane::app {

struct MapTool {
    std::string name;
    std::string description;
    json::Value inputSchema;
};

// Parsed once per process on first use; a text that does not parse ends the process.
const std::vector<MapTool>& map_tool_catalog();

// The MCP tool record {"name","description","inputSchema"}.
json::Value tool_record(const MapTool& tool);

extern const std::string_view map_tool_catalog_text;

}  // namespace mirrowlane::app
