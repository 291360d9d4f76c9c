#pragma once

// replace_folder_text: one exact, unique fragment of a text file in a selected folder replaced,
// within the request's limits, through a file written beside the target and renamed over it;
// every confirmed change recorded as a FileChange.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/map_assistant/map_draft.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/fs_scope/confined_dir.hpp"

namespace mirrowlane::app {

inline constexpr std::size_t kEditFileLimit = 262'144;
inline constexpr std::size_t kChangeBudget = 2'097'152;

inline constexpr std::string_view kInvalidFileEditArguments = "Invalid file edit arguments";
inline constexpr std::string_view kInvalidProjectFilePath = "Invalid project file path";
inline constexpr std::string_view kMissingDirectory = "Missing project file directory";
inline constexpr std::string_view kMissingFileName = "Missing project file name";
inline constexpr std::string_view kNotWritableRegular = "The file must be a writable regular file";
inline constexpr std::string_view kNotRegular = "The file must be a regular file";
inline constexpr std::string_view kNotTextFile = "Expected a UTF-8 text file of at most 256 KiB";
inline constexpr std::string_view kChangedOutside = "This file changed outside the current request";
inline constexpr std::string_view kChangedSinceRead =
    "The file changed since it was read. Read it again before editing.";
inline constexpr std::string_view kBadFragment = "Provide an exact fragment and valid replacement text";
inline constexpr std::string_view kFragmentNotFound = "The exact text fragment was not found";
inline constexpr std::string_view kFragmentAmbiguous = "The text fragment is ambiguous. Include more surrounding text.";
inline constexpr std::string_view kFileTooLarge = "The updated file would exceed 256 KiB";
inline constexpr std::string_view kBudgetReached = "File change budget reached for this message";
inline constexpr std::string_view kChangedWhilePreparing = "The file changed while preparing the edit";

struct Replacement {
    std::string folderId;
    std::string path;
    std::string oldText;
    std::string newText;
};

struct FileChange {
    std::string folderId;
    std::string folderName;
    std::string path;
    std::string before;
    std::string after;
    friend bool operator==(const FileChange&, const FileChange&) = default;
};

// The argument text read strictly: the four keys exactly, or the four values in order.
Result<Replacement> read_replacement(std::string_view arguments);

// {"folderId", "folderName", "path", "before", "after"} in that order.
std::string file_change_json(const FileChange& change);

std::string replace_crlf(std::string_view text, std::string_view replacement);
std::string expand_lf_to_crlf(std::string_view text);
std::uint64_t file_change_total(const std::vector<FileChange>& changes, std::optional<std::size_t> leave_out);

json::Value replace_folder_text_tool();

// The scope checks, then the edit, under the draft's lock.
Result<json::Value> parse_file_edit(const MapToolServer& server, std::string_view arguments,
                                    std::vector<FileChange>& changes);
Result<json::Value> check_edit_scope(MapDraft& draft, const Replacement& edit, std::vector<FileChange>& changes);
Result<json::Value> replace_folder_text(const Replacement& edit, const std::filesystem::path& folder,
                                        std::string_view folder_name, std::string_view read_digest,
                                        std::vector<FileChange>& changes);

Result<std::string> read_edit_target(const platform::ConfinedDir& dir, std::string_view name);
Result<void> commit_file_edit(const platform::ConfinedDir& dir, std::string_view name, std::string_view expected,
                              std::string_view updated);

// Test hook: called once the replacement is written, before the target is read again.
void set_file_edit_hook_for_tests(std::function<void()> hook);

}  // namespace mirrowlane::app
