#pragma once

// The function tools a research stage offers the model, with their descriptions and argument
// schemas, in list order: report_progress, read_sources, save_cards, finish_research,
// search_sources.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::research {

// {"type": "function", "name", "description", "strict": true, "parameters"}.
json::Value research_tool_definition(std::string_view name, std::string_view description, json::Value parameters);

// Tools 1 to 4, then search_sources when `search_tools`; save_cards takes the single-card
// description in single-card mode. Its schema's layerIcon enum lists `icon_names` (the layer
// icon catalog's names, in byte order). Fails only if the built-in save_cards schema does not parse.
Result<std::vector<json::Value>> research_tools(bool search_tools, bool single_card,
                                                std::span<const std::string> icon_names);

// Without the read_sources definition, for a run without a folder.
std::vector<json::Value> drop_read_sources(std::vector<json::Value> tools);

// Copies of save_cards and finish_research: the tools of the final rounds.
std::vector<json::Value> final_phase_tools(const std::vector<json::Value>& tools);

// For a ChatGPT connection one namespace tool "fernhold" wrapping the list; otherwise the list.
std::vector<json::Value> research_tool_group(std::vector<json::Value> tools, ai::ConnectionKind connection);

}  // namespace mirrowlane::research
