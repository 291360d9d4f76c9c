#include "app/map_assistant/host_tools.hpp"

#include <array>

namespace mirrowlane::app {
namespace {

bool reads_map(std::string_view name) { return name == "find_cards" || name == "read_cards"; }
bool reads_files(std::string_view name) {
    return name == "list_folder_files" || name == "search_folder_files" || name == "read_folder_file";
}
bool edits_map(std::string_view name) {
    return name == "save_cards" || name == "set_branches" || name == "connect_cards" || name == "edit_diagram" ||
           name == "attach_folder_evidence" || name == "finish_edit";
}
bool checks_device(std::string_view name) { return name == "run_local_command" || name == "device_control"; }

}  // namespace

std::string_view map_activity_text(MapActivity activity) {
    static constexpr std::array<std::string_view, 5> names{"readingFiles", "editingFiles", "readingMap", "editingMap",
                                                           "checkingDevice"};
    return names[static_cast<std::size_t>(activity)];
}

bool call_needs_approval(store::ToolAccess access, std::string_view name, std::string_view) {
    switch (access) {
    case store::ToolAccess::ask: return true;
    case store::ToolAccess::builtin: return false;
    case store::ToolAccess::sensitive:
        return edits_map(name) || name == "replace_folder_text" || name == "device_control";
    }
    return true;
}

std::optional<MapActivity> batch_activity(std::span<const ai::ToolCall> calls) {
    bool device = false, edit_files = false, edit_map = false, read_files = false, read_map = false;
    for (const ai::ToolCall& call : calls) {
        device = device || checks_device(call.name);
        edit_files = edit_files || call.name == "replace_folder_text";
        edit_map = edit_map || edits_map(call.name);
        read_files = read_files || reads_files(call.name);
        read_map = read_map || reads_map(call.name);
    }
    if (device) return MapActivity::checkingDevice;
    if (edit_files) return MapActivity::editingFiles;
    if (edit_map) return MapActivity::editingMap;
    if (read_files) return MapActivity::readingFiles;
    if (read_map) return MapActivity::readingMap;
    return std::nullopt;
}

std::optional<json::Value> local_command_declaration() { return std::nullopt; }
std::optional<json::Value> device_control_declaration() { return std::nullopt; }
std::optional<json::Value> replace_folder_text_declaration() { return std::nullopt; }

}  // namespace mirrowlane::app
