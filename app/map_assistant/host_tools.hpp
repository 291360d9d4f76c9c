#pragma once

// What the run asks of the host tools and of the tool-access rules: the approval rule of a
// call, the activity of a batch, the host tool declarations and the record of one project file
// edit. The rules below are the run's own reading until the host tools land beside them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/request_body.hpp"
#include "core/json/value.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

// One project file changed by a map request.
struct FileChange {
    std::string folderId;
    std::string folderName;
    std::string path;
    std::string before;
    std::string after;
};

enum class MapActivity : unsigned char { readingFiles, editingFiles, readingMap, editingMap, checkingDevice };
std::string_view map_activity_text(MapActivity activity);

// Under ask every call, under builtin none, under sensitive the calls that change something
// outside reading (map edits, file edits, device controls).
bool call_needs_approval(store::ToolAccess access, std::string_view name, std::string_view arguments);

// The batch's activity, or none when its calls fit none.
std::optional<MapActivity> batch_activity(std::span<const ai::ToolCall> calls);

// The host tools the run offers beside the map tools; a declaration that cannot be built yet
// is left out.
std::optional<json::Value> local_command_declaration();
std::optional<json::Value> device_control_declaration();
std::optional<json::Value> replace_folder_text_declaration();

}  // namespace mirrowlane::app
