#pragma once

// What the run asks of the host tools and of the tool-access rules: the approval rule of a
// call, the activity of a batch and the host tool declarations the run offers.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/map_assistant/file_edit.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/json/value.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

// Under ask every call, under builtin none, under sensitive the tools the rules list.
bool call_needs_approval(store::ToolAccess access, std::string_view name, std::string_view arguments);

// The batch's activity as its JSON name, or none when its calls fit none.
std::optional<std::string_view> batch_activity(std::span<const ai::ToolCall> calls);

// The host tools the run offers beside the map tools; none when a declaration cannot be built.
std::optional<json::Value> local_command_declaration();
std::optional<json::Value> device_control_declaration();
std::optional<json::Value> replace_folder_text_declaration();

}  // namespace mirrowlane::app
