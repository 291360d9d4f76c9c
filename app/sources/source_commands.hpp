#pragma once

// Showing a card's sources and opening them in the user's editor. Nothing here changes the
// stored project: a fragment that moved is shown at its new place only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kSourceNotFound = "Исходник не найден";
inline constexpr std::string_view kExcerptUnavailable = "На этом устройстве нет этого фрагмента кода";
inline constexpr std::string_view kTooManyExcerpts = "Выберите до четырёх фрагментов";
inline constexpr std::string_view kLinkRepositoryFolder = "Привяжите папку репозитория";
inline constexpr std::size_t kPrefetchLimit = 4;

struct SourceReadView {
    model::Source source;
    std::string content;
    // The source's folder is not linked here: `content` is the excerpt kept with the card.
    bool historical = false;
};
std::string source_read_view_to_json(const SourceReadView& view);

struct SourceLocation {
    std::uint64_t line = 1;
    bool atLine = false;
};
std::string source_location_to_json(const SourceLocation& location);

struct SourceExcerptRequest {
    std::string cardId;
    std::uint64_t index = 0;
};

Result<SourceReadView> read_source(AppState& state, std::string_view id, std::string_view card_id, std::uint64_t index);

// Up to four at once over one folder set, so a shared file is read once; a request that fails
// gives none in its place.
Result<std::vector<std::optional<SourceReadView>>> prefetch_source_excerpts(
    AppState& state, std::string_view id, const std::vector<SourceExcerptRequest>& excerpts);

Result<SourceLocation> open_source(AppState& state, std::string_view id, std::string_view card_id, std::uint64_t index,
                                   std::optional<std::uint64_t> line);

// "Не удалось открыть исходник" over the description of a background failure.
inline constexpr std::string_view kCouldNotOpenSource = "Не удалось открыть исходник";

// With open_web_source and changed_source_cards.
class CommandTable;
void register_source_commands(CommandTable& table);

}  // namespace mirrowlane::app
