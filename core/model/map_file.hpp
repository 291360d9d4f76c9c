#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/file_pages.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {

inline constexpr std::string_view kMapFileTooLarge = "Файл карты превышает 12 МиБ";

// A map file's text as a validated map: size, byte-order marks, JSON, the project schema,
// the typed read and the structural checks, in that order.
Result<Project> parse_project_file(std::string_view text);

// parse_project_file and then validate_project over its map, failing as the first of them would:
// the map as the store takes it without checking it again.
Result<ValidatedMap> parse_validated_map_file(std::string_view text);

// parse_validated_map_file with the last checks' outcome left in `checks` (pending_validated_map):
// the failures it answers at once are those of reading the file; the others come from `checks`.
Result<PendingMap> parse_pending_map_file(std::string_view text);
// As above from the file's own pages, each card's handed back once it is read and the whole
// freed before the map's text is written. A text that fails is read from the file again, for the
// failure and its position in the whole; a failure to read it is put in `reread_context`. `kept`
// tells what the map keeps of its records (pending_validated_map).
Result<PendingMap> parse_pending_map_file(FilePages pages, std::string_view reread_context,
                                          PendingRecords kept = PendingRecords::kept);

// The text an exported map file holds: pretty, unless that exceeds the file limit.
// The caller validates the map first.
std::string map_file_text(const Project& project);

}  // namespace mirrowlane::model
