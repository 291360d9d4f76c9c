#pragma once

// The four folder tools over a request's selected folders: paging through a folder's index,
// literal search, line ranges read within the request's reading budget (every read logged), and
// the card sources built from ranges that were read.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/map_assistant/map_draft.hpp"
#include "app/map_assistant/tool_arguments.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::app {

inline constexpr std::size_t kListPage = 90;
inline constexpr std::size_t kSearchFilesPerCall = 450;
inline constexpr std::size_t kSearchMatchesPerCall = 24;
inline constexpr std::size_t kSearchMatchesPerFile = 3;
inline constexpr std::size_t kSearchTermLimit = 160;
inline constexpr std::uint64_t kReadLinesPerCall = 100;
inline constexpr std::uint64_t kReadCallBudget = 24'576;
inline constexpr std::uint64_t kReadRequestBudget = 262'144;
inline constexpr std::size_t kMaxEvidenceRanges = 12;
inline constexpr std::size_t kExcerptLimit = 16'000;

inline constexpr std::string_view kFolderOutOfScope = "This folder is outside the selected scope";
inline constexpr std::string_view kSearchTermRule = "Use a search term of 1–160 characters";
inline constexpr std::string_view kReadRangeRule = "Read at most 100 lines per call, starting at line 1 or later";
inline constexpr std::string_view kReadingBudgetReached = "The source reading budget for this request has been reached";
inline constexpr std::string_view kChooseListedFile = "Choose a file from list_folder_files or search_folder_files";
inline constexpr std::string_view kLineOverBudget = "This line is longer than the available reading budget";
inline constexpr std::string_view kEvidenceCount = "Attach between one and twelve read excerpts";
inline constexpr std::string_view kReadRangeFirst = "Read the entire cited range first";
inline constexpr std::string_view kReadBeforeEdit = "Read this file before editing it";
inline constexpr std::string_view kPrimaryFolder = "primary";

// The folder and its index, built on first use; a failed build is tried again next time.
Result<FolderScope*> find_scope_folder(MapDraft& draft, std::string_view folder_id);

Result<json::Value> list_folder_files(MapDraft& draft, const List& list);
Result<json::Value> search_folder_files(MapDraft& draft, const Search& search);
Result<json::Value> read_folder_file(MapDraft& draft, const Range& range);

// One source per distinct range, in order; a refusal returns none.
Result<std::vector<model::Source>> attach_folder_evidence(const MapDraft& draft, const Evidence& evidence);

// What one line costs of the reading budget: its JSON string literal plus one.
std::uint64_t line_cost(std::string_view line);

}  // namespace mirrowlane::app
