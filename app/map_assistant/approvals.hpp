#pragma once

// Which tool calls wait for the user's approval under each tool-access level, and which
// activity a batch of calls shows while a map request runs.
//
// A call is read once, into a ParsedToolCall; the approval is decided on that value and the
// executor runs that same value, so no second reading of the text can differ from what the
// user approved.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/map_assistant/device_control.hpp"
#include "core/base/error.hpp"
#include "core/diagram/diagram_edit.hpp"
#include "core/json/value.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

struct ParsedToolCall {
    std::string name;
    std::string arguments;             // the text as the model sent it
    std::optional<json::Value> value;  // none when the text is no JSON
    // edit_diagram: the edit, or why it does not read.
    std::optional<Result<diagram::DiagramEdit>> diagram;
    // device_control: the action, or why it is refused.
    std::optional<Result<device::DeviceCommand>> device;
};

ParsedToolCall parse_tool_call(std::string_view name, std::string_view arguments);

bool needs_approval(store::ToolAccess access, const ParsedToolCall& call);
// Reads the call, then decides.
bool needs_approval(store::ToolAccess access, std::string_view name, std::string_view arguments);

// "editingFiles", "checkingDevice", "readingFiles", "editingMap", "readingMap", or none.
std::optional<std::string_view> classify_tool_batch(std::span<const std::string_view> names);

}  // namespace mirrowlane::app
