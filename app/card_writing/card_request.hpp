#pragma once

// The one model request that writes a single card, the context it is written from, and the
// checks that stand between a model's text and a stored card.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/ai_connections/model_call.hpp"
#include "app/commands/language.hpp"
#include "app/generation/preview.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/card_answer.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_files.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

// Budgets of the compact JSON sent with one request, in bytes.
inline constexpr std::size_t kCardRequestBudget = 32'768;
inline constexpr std::size_t kDocumentRequestBudget = 196'608;
inline constexpr std::size_t kContextCards = 8;

inline constexpr std::string_view kContextTooLarge = "Контекст превышает лимит запроса";
inline constexpr std::string_view kNoCardIcon = "Модель не указала иконку карточки";
inline constexpr std::string_view kUnknownSource = "Модель сослалась на неизвестный исходник";
inline constexpr std::string_view kUnknownCard = "Модель сослалась на неизвестную карточку";

// A source's place: path, start line, end line.
using SourcePlace = std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
SourcePlace source_place(const model::Source& source);

struct CardContext {
    std::vector<sources::SourceRefresh> sources;  // changed first
    std::vector<model::Card> cards;               // at most 8
    std::map<SourcePlace, model::Source> index;
};

// The card's related cards (the extra card first, then its dependencies, then its body's card
// links) and every distinct source of the card and of those cards, read again.
Result<CardContext> gather_card_context(const model::Project& project, const model::Card& card,
                                        const model::Card* extra, sources::SourceFiles& folders);

// The request context without "language"; "question" is set outside the budget. Related cards
// that did not fit are dropped from `context`.
Result<json::Value> card_request_context(CardContext& context, const model::Project& project,
                                         const model::Card* existing, const model::Question& question,
                                         const std::optional<std::string>& note);

// {"type":"string","enum":[every layer icon name, ascending]}
json::Value layer_icon_schema();
// The refresh-mode answer schema: the answer-mode one with "layerIcon" added.
Result<std::string> card_output_schema();

// The icon when it is a name of the catalog.
Result<std::string> check_layer_icon(const model::Card& card, std::string_view icon);

// Checks the map with a written card put in; empty: a copy of the map is validated whole.
using MapCheck = std::function<Result<void>(const model::Card&)>;

// Resolves the answer's indexes into the card and checks the map with it.
Result<model::Card> check_card_references(const CardContext& context, const model::Project& project, model::Card card,
                                          ai::Draft answer, std::size_t offered_sources, Language language,
                                          const MapCheck& check_map = {});

// The card's newest regeneration prompt, cut to 1,600 characters.
Result<std::optional<std::string>> regeneration_note(AppState& state, const model::Project& project,
                                                     const model::Card& card);

// Writes the card from the question (answer mode) or rewrites it (refresh mode). `notes`, when
// given, holds every card's newest regeneration prompt, read once for many cards.
Result<model::Card> generate_single_card(AppState& state, model::Card card, PreviewSink* preview,
                                         const model::Project& project, const CardContext& context,
                                         const model::Question& question, bool refresh, Language language,
                                         const MapCheck& check_map = {},
                                         const std::map<std::string, std::string, std::less<>>* notes = nullptr,
                                         const store::Preferences* preferences = nullptr);

// One rewritten card of a branch.
struct Revision {
    std::string id;
    std::string title;
    std::string body;
    std::string layerIcon;
};

// Checks a branch revision against the card it replaces and writes it into the card.
Result<void> validate_generated_card(const model::Project& project, model::Card& card, Revision revision,
                                     Language language);

// The card-link ids of a body, ascending, each once.
std::vector<std::string> card_link_set(std::string_view body);

std::string compact(const json::Value& value);
std::string_view language_name(Language language);

}  // namespace mirrowlane::app
