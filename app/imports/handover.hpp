#pragma once

// Map files handed to the program on its command line: "import PATH", optionally followed by
// "--queued ID" or "--receipt ID", at start or forwarded by a second launch. With an id the
// outcome is also left next to the map file in ".import-result-ID.json" for the caller to read.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/shell.hpp"
#include "app/state/app_state.hpp"
#include "app/state/import_event.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/store/project_rows.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kImportEvent = "mirrowlane-import";
inline constexpr std::string_view kMapFileUnavailable = "Файл карты недоступен";
inline constexpr std::string_view kMapNotUtf8 = "Не удалось прочитать карту в UTF-8";
inline constexpr std::string_view kMapNotRegularFile = "Файл карты должен быть обычным файлом";
inline constexpr std::string_view kMapPathNotUtf8 = "Путь к файлу карты не в кодировке UTF-8";

// Compact, both keys always written: {"id":…,"error":…}.
std::string import_event_to_json(const ImportEvent& event);

struct ImportRequest {
    // Resolved against the launching process's working folder.
    std::filesystem::path path;
    std::optional<std::string> id;
    // "--queued": only the instance that deletes the request marker imports.
    bool queued = false;
    friend bool operator==(const ImportRequest&, const ImportRequest&) = default;
};

// Exactly 32 hexadecimal digits, either case, kept as written.
std::optional<std::string> parse_import_request_id(std::string_view text);

// True when the path ends in ".mirrowlane", ".plumtab" or ".fernhold" and then "project.json".
bool is_project_file_in_dot_folder(const std::filesystem::path& path);

// The import request of a command line whose first element is the program path; none for any
// other shape, for an option or id that is not UTF-8, and for a queued path outside a dot
// folder. A path that is not UTF-8 is kept: its import fails and says why.
std::optional<ImportRequest> parse_import_arguments(std::span<const std::string> args,
                                                    const std::filesystem::path& working_folder);

// Reads one map file and imports it: a new project, or the stored one updated from the file.
// Remembers it as the last project.
Result<store::ProjectView> read_map_file(AppState& state, const std::filesystem::path& path);

// Writes the result file in the open folder `folder_fd` through a fresh ".import-writing-ID.tmp".
Result<void> write_import_result(std::string_view id, int folder_fd, const ImportEvent& event);

// The import with its hand-over files. None when a queued request could not be claimed.
std::optional<ImportEvent> import_map_file(const ImportRequest& request, AppState& state);

// What the running instance tells the later launch that handed it an import without an id
// (one with an id answers in its result file): "imported ID", or "import-failed " and the
// error's text.
inline constexpr std::string_view kImportedReply = "imported ";
inline constexpr std::string_view kImportFailedReply = "import-failed ";
std::string import_reply(const ImportEvent& event);

// Behind the operation lock: imports and tells the page through "mirrowlane-import", and the
// launch that asked through `reply`.
void import_task(const Shell& shell, const ImportRequest& request, const platform::single_instance::Reply& reply = {});

// A forwarded command line: starts the import task for a valid request, else does nothing. The
// launch's `reply` is kept until the import is done.
void handle_import_arguments(const Shell& shell, std::span<const std::string> args,
                             const std::filesystem::path& working_folder, platform::single_instance::Reply reply = {});

// The set-up step's import of the map file named on the program's own command line; runs
// without the lock, as nothing else runs yet. Its event is what take_startup_import answers.
std::optional<ImportEvent> startup_import(AppState& state, std::span<const std::string> args,
                                          const std::filesystem::path& working_folder);
// As above with the process's working folder, whose failure fails the set-up step.
Result<std::optional<ImportEvent>> startup_import(AppState& state, std::span<const std::string> args);

// The start-up import's event once, then null.
json::Value take_startup_import(AppState& state);
// The same, and the start-up notice once: as the answer, in the form of a failed import's event,
// when no import came; else as a "mirrowlane-import" event, so that the page shows both.
json::Value take_startup_import(AppState& state, const AppHandle& app);

// take_startup_import.
class CommandTable;
void register_import_commands(CommandTable& table);

}  // namespace mirrowlane::app
