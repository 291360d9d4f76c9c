#pragma once

// A topic study's structured answer (a tree of study cards, or one card) and its application
// to a map in memory: where the cards go, the cards built from the answer, their links from the
// parent's body and the map's own rules. Nothing here touches the store.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"
#include "core/research/staged_cards.hpp"

namespace mirrowlane::research {

// Where new cards go relative to the chosen card.
enum class TopicDirection : std::uint8_t { start, deeper, wider, automatic };
inline constexpr std::array<std::string_view, 4> kTopicDirectionNames{"start", "deeper", "wider", "auto"};
inline std::string_view topic_direction_text(TopicDirection d) { return kTopicDirectionNames[std::size_t(d)]; }

inline constexpr std::string_view kTopicMapExists = "Карта темы уже создана";
inline constexpr std::string_view kCreateTopicOverview = "Сначала создайте обзор темы";
inline constexpr std::string_view kNoDirectionChosen = "Модель не выбрала, куда добавить карточки";
inline constexpr std::string_view kNoNewTopicCards = "Модель не предложила новых карточек по вопросу";
inline constexpr std::string_view kNoTopicOverview = "Модель не вернула обзор темы";
inline constexpr std::string_view kTooManyLayers = "Модель добавила больше слоёв, чем запрошено";
inline constexpr std::string_view kInvalidSingleAnswer = "Модель вернула некорректный ответ";
inline constexpr std::string_view kInvalidTopicMap = "Модель вернула некорректную карту темы";

struct DraftBranch;

struct DraftCard {
    std::string title;
    std::string summary;  // Markdown; becomes the body
    std::string layerTitle;
    std::string layerIcon;
    std::shared_ptr<const DraftBranch> children;  // the next layer, or none
};

struct DraftBranch {
    bool ordered = false;  // the cards are successive steps
    std::vector<DraftCard> cards;
};

// The answer at depth 2 or more.
struct Draft {
    bool ordered = false;
    std::vector<DraftCard> cards;
    std::optional<TopicDirection> direction;  // the model's choice for "auto"
    std::optional<DraftCard> overview;        // "start" only
};

// The answer at depth 1.
struct SingleCardDraft {
    DraftCard card;
    std::optional<TopicDirection> direction;
};

// The JSON readers: unknown keys skipped, null and absence alike for the optional keys, a key
// given twice or a required one missing refused with the reader's message; nothing but white
// space may follow the value.
Result<Draft> read_topic_draft(std::string_view text);
Result<SingleCardDraft> read_single_card_draft(std::string_view text);

// For "start" the card becomes the overview; otherwise the one card of the layer.
Draft draft_from_single_card(SingleCardDraft single, TopicDirection direction);

// The names a card's layerIcon may take.
using IconNames = IdSet;

// What applying a draft uses of the study request.
struct TopicPlacement {
    std::string cardId;  // the anchor
    std::uint64_t depth = 1;
    bool english = false;
    TopicDirection direction = TopicDirection::start;
};

struct AppliedTopic {
    std::string focusId;
    std::uint64_t added = 0;
    // The map's validated text, for a save of the map as it was applied (see commit_project).
    model::ValidatedText checked;
};

// The card under which new cards go: the anchor for "start" (on an empty map), "deeper" and
// "auto"; for "wider" the anchor's parent, or the root itself.
Result<const model::Card*> topic_map_guard(const model::Project& project, const model::CardTree& tree,
                                           std::string_view card_id, TopicDirection direction);

// Builds the draft's cards into the project (changed in place, also on failure) and validates it,
// as validate_project does.
Result<AppliedTopic> apply_topic_draft(model::Project& project, const TopicPlacement& placement, Draft draft,
                                       const IconNames& icons);

// A "topic-" id over a fresh random UUID's 32 hex digits.
std::string new_topic_card_id();

// One card from one draft card; `escape` puts a backslash before "\", "[", "]", "<" and ">" of
// the summary, so that the model's text holds no link or markup of its own.
model::Card topic_card_from_draft(const DraftCard& draft, std::string id, bool escape, const IconNames& icons);

// The cards of one layer within `layers` more layers; deeper cards are hung under theirs and
// appended to `deeper`. Cards titled like one in `titles` (lower case) are dropped with their
// branch.
Result<std::vector<model::Card>> check_topic_depth(const std::vector<DraftCard>& cards, bool ordered, IdSet& titles,
                                                   std::uint64_t layers, const IconNames& icons, bool english,
                                                   std::vector<model::Card>& deeper);

// One card per draft card, in order, fresh ids, summaries as written.
std::vector<model::Card> single_layer_topic_cards(const std::vector<DraftCard>& cards, const IconNames& icons);

// Appends the cards to the parent's children (and sequence when ordered) and links them from
// its body, under "Read more" or "Подробнее" where the body does not mention them.
Result<void> attach_topic_children(model::Card& parent, const std::vector<model::Card>& cards, bool ordered,
                                   bool english);

}  // namespace mirrowlane::research
