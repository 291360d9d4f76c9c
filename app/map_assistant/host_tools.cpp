#include "app/map_assistant/host_tools.hpp"

#include "app/map_assistant/approvals.hpp"
#include "app/map_assistant/device_control.hpp"
#include "app/map_assistant/local_commands.hpp"

namespace mirrowlane::app {

bool call_needs_approval(store::ToolAccess access, std::string_view name, std::string_view arguments) {
    return needs_approval(access, name, arguments);
}

std::optional<std::string_view> batch_activity(std::span<const ai::ToolCall> calls) {
    std::vector<std::string_view> names;
    names.reserve(calls.size());
    for (const ai::ToolCall& call : calls) names.push_back(call.name);
    return classify_tool_batch(names);
}

std::optional<json::Value> local_command_declaration() { return terminal::local_command_tool(); }
std::optional<json::Value> device_control_declaration() { return device::device_control_tool(); }
std::optional<json::Value> replace_folder_text_declaration() { return replace_folder_text_tool(); }

}  // namespace mirrowlane::app
