#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/file_pages.hpp"
#include "core/base/sha256.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {

inline constexpr std::string_view kMapFileTooLarge = "Файл карты превышает 12 МиБ";
inline constexpr std::string_view kMapFileChanged = "Файл карты изменился во время импорта. Импортируйте его снова.";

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

// The compact text of a large map read by its cards' facts (parse_pending_map_file), left
// unwritten until the store writes it where it goes: its cards' texts stay spaced out in the map
// file, whose pages went back to the system as the cards were read. Writing it reads the file
// again a run of cards at a time, each run compared with the digest it had when it was checked.
class MapFileText {
public:
    // A run of cards in the file, and the digest of the file's bytes from its first card's
    // beginning to its last card's end.
    struct Run {
        std::size_t end = 0;  // the index after its last card
        Sha256Digest digest{};
    };

    MapFileText(FilePages file, MapTextFrame frame, std::vector<CardSpan> in_file, std::vector<Run> runs)
        : file_(std::move(file)), frame_(std::move(frame)), in_file_(std::move(in_file)), runs_(std::move(runs)) {}

    std::size_t size() const { return frame_.size; }

    // Writes the text's size() bytes at `out`, each card at its place in `cards` (the map's own
    // spans), on several threads. Fails with kMapFileChanged, leaving `out` part written, when the
    // file no longer holds the bytes that were checked.
    Result<void> write(char* out, const std::vector<CardSpan>& cards) const;
    // The text written into a string of its own, its pages taken only as it is written.
    Result<std::string> text(const std::vector<CardSpan>& cards) const;

private:
    FilePages file_;
    MapTextFrame frame_;
    std::vector<CardSpan> in_file_;  // each card's text in the file's text
    std::vector<Run> runs_;
};

// The text an exported map file holds: pretty, unless that exceeds the file limit.
// The caller validates the map first.
std::string map_file_text(const Project& project);

}  // namespace mirrowlane::model
