#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

inline constexpr std::string_view kRootCardMissing = "Стартовая карточка отсутствует";

// The most a map may measure, in bytes: a map file's whole text and the compact JSON text that
// validation measures. A reader of a file reads one byte more to tell.
inline constexpr std::size_t kMapFileLimit = 12 * 1024 * 1024;

// The one gate every stored, imported, merged or edited map passes: the project schema,
// the size of the compact text, then the structural checks. Never changes the map.
Result<void> validate_project(const Project& project);

// As validate_project, answering the map's compact text (project_to_json) that it measured.
Result<std::string> validated_project_text(const Project& project);

// Where one card's compact text lies in its map's compact text.
struct CardSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// A map with its compact text (project_to_json) and each card's part of that text, by card index.
struct ValidatedMap {
    Project project;
    std::string text;
    std::vector<CardSpan> cards;
    std::string_view card_text(std::size_t i) const {
        return std::string_view(text).substr(cards[i].offset, cards[i].size);
    }
};

// As validated_project_text, keeping the map with its text.
Result<ValidatedMap> validated_map(Project project);

// A map that passed validate_project, kept so that an edit of it is checked for what it changed.
struct ValidatedBase {
    ValidatedMap map;
    // Each card's index by its id; the views are into map.project's cards.
    std::unordered_map<std::string_view, std::size_t> index;
};

// Indexes a validated map's cards.
void index_base(ValidatedBase& base);

// A validated map's compact text with each card's span, and which of its cards the edit changed:
// those from `unchanged_head` up to the last `unchanged_tail`, the rest being the base's own in the
// same order (with no base, all are changed).
struct ValidatedText {
    std::string text;
    std::vector<CardSpan> cards;
    std::size_t unchanged_head = 0;
    std::size_t unchanged_tail = 0;
};

// validated_project_text for `project`, an edit of `base`'s map, with the same answer, failure or
// text: only the cards that differ from the base's are checked and written, with the checks across
// cards they can break (ids, the root, references, dependency cycles); the base's own cards keep
// their text. An edit that removes ids, or changes many cards, is checked whole. Without a base,
// validated_project_text with the spans.
Result<ValidatedText> validated_edit_text(const Project& project, const ValidatedBase* base);

// A map that passed validate_project, changed one card at a time, each card replaced by one of
// the same id in the same place: a replacement is checked for what it can break (the card itself,
// its references, a dependency cycle through it, the map's size), as the other cards passed
// already and no id they may refer to is gone. Holds the map's ids and measures, not its cards.
class CardReplacements {
public:
    // Measures `project`, taking the texts of the cards it shares with `base` (when given) from it.
    CardReplacements(const Project& project, const ValidatedBase* base);
    // For `base`'s own map, measured and indexed already: nothing is copied, and `base` is to stay
    // as it is while this is in use. Its checks take base.map.project as the map.
    explicit CardReplacements(const ValidatedBase& base);
    // validate_project's answer for `project`, the map measured with the replacements recorded
    // since, with its card at `index` replaced by `card`. Records nothing.
    Result<void> check(const Project& project, std::size_t index, const Card& card) const;
    // Records that the card at `index` is now `card`, of the same id.
    void replaced(std::size_t index, const Card& card);

private:
    std::optional<std::size_t> place_of(std::string_view id) const;
    std::size_t count() const { return base_ != nullptr ? base_->map.cards.size() : sizes_.size(); }
    std::size_t size_at(std::size_t i) const { return base_ != nullptr ? base_->map.cards[i].size : sizes_[i]; }

    const ValidatedBase* base_ = nullptr;
    std::unordered_map<std::string, std::size_t> places_;
    std::vector<std::size_t> sizes_;
    std::size_t size_ = 0;
};

// check_map and then validate_project, in one pass over the cards, for a map just read from a map
// file that passed the project schema: the failure either would report first. Its cards' records
// write back as the file's own values less members at their defaults, which the schema never
// requires, so the cards are not walked by the schema again (only the header is).
// `card_texts` may hold the compact texts (write_card_json) of cards known already, by card index;
// the others, and any left empty, are written here.
Result<ValidatedMap> checked_validated_map(Project project, std::vector<std::string> card_texts = {});

// A map just read from a map file, with the outcome of its last checks in `checks`: the map's
// text is written only when they passed.
struct PendingMap {
    // The cards that newly passed the checks, filled in by them (see remember_checked_cards).
    std::shared_ptr<struct PassedCards> passed;
    std::unique_ptr<ValidatedMap> map;
    std::shared_future<Result<void>> checks;
    // The cards' ids by index, for a map whose project holds no card records at all (a large
    // map file read by its facts, see CardFacts); empty otherwise.
    std::vector<std::string> card_ids;
    // The map's text when it is yet to be written (`map->text` is then empty, and `map->cards`
    // tells each card's place in it): see MapFileText.
    std::shared_ptr<const class MapFileText> unwritten;
};

// What the checks across a map's cards need of them, in map order, kept in place of their
// records while a large map file is read: their ids and the ids they refer to, their
// dependencies, and what each card's own checks found, by card index.
struct CardFacts {
    std::vector<std::string> ids;
    // Each card's references (visit_card_references' order) end at its entry here.
    std::vector<std::size_t> reference_ends;
    std::vector<std::string> references;
    // The dependencies of the cards that have any.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> dependencies;
    // The failures of a card's own checks, before its references are looked up and after.
    std::vector<std::pair<std::size_t, Error>> failures;
    std::vector<std::pair<std::size_t, Error>> source_failures;
    // Some card depends on a card without recording its hash, which a store fills in.
    bool lacks_dependency_hashes = false;

    // Takes in the next card.
    void add(Card card);
    // Runs of cards, one after another, as one.
    static CardFacts joined(std::vector<CardFacts> runs);
};

// What pending_validated_map's checks answer for a map file's map of `header` (its cards
// cleared) and cards of these facts, the cards known to pass the schema: check_map's failure
// first, then the project schema's over the header.
Result<void> check_card_facts(const Project& header, CardFacts& facts);

// The compact text (project_to_json) of a map of `header` whose cards' compact texts measure
// `sizes`, by its parts: the text before the first card is `head`, each card's place is in
// `spans`, a comma stands before every card but the first, and "]}" ends the text at `size`.
// Fails as validate_project does when the text exceeds the size limit.
struct MapTextFrame {
    std::string head;
    std::size_t size = 0;
};
Result<MapTextFrame> frame_map_text(const Project& header, const std::vector<std::size_t>& sizes,
                                    std::vector<CardSpan>& spans);
// Writes the frame's own bytes into a text of frame.size bytes at `out`: all but the cards.
void write_map_frame(const MapTextFrame& frame, const std::vector<CardSpan>& spans, char* out);

// checked_validated_map for a map whose cards' compact texts are all known and whose dependency
// hashes are all recorded: the checks run on the records first, and the text is written after
// them, so that a large map's records, text and findings are not all held at once; their failure
// is left in `checks`. Any other map is checked as checked_validated_map does.
// `compact_sizes` gives each card's compact text's size, by card index, 0 where it is not known:
// the cards are written straight into the map's text, without a text of their own.
// With `records` ids, the map keeps of its cards' records their ids alone, each card's dropped
// once its text is written (the text holds the rest, and reads back as exactly the records);
// not a map with dependency hashes to fill in, which the store does on the records.
enum class PendingRecords { kept, ids };
Result<PendingMap> pending_validated_map(Project project, std::vector<std::size_t> compact_sizes,
                                         PendingRecords records = PendingRecords::kept);

// Once a pending map's checks have passed and the map is stored: remembers its cards that passed
// them by their texts, as checked_validated_map does at once, so that the next validation of the
// map skips them. Done after the store has written the map, so that the copies the memory keeps
// are not made while the store holds its own copies of the map.
void remember_checked_cards(PendingMap& pending);

// Writes the text and spans again from the map, checking nothing: for a validated map changed
// since, as the store does when it fills in dependency hashes.
void rewrite_map_text(ValidatedMap& map);

// Cards that passed the schema lately are remembered by their text; this forgets them, so a
// measurement can see the cost of a map whose cards are all new.
void forget_validated_cards();

// The project schema over a map's value form: "Некорректная карта (<pointer>): <description>".
Result<void> check_project_schema(const json::Value& value);

// The structural checks a schema cannot express, ending with the dependency order.
Result<void> check_map(const Project& project);

// Every card's index in the map, each after the cards it depends on (Kahn's order, ties by id
// bytes); refused when the dependencies hold a cycle or name a missing card.
Result<std::vector<std::size_t>> dependency_order(const Project& project);

// A relative path of plain parts separated by "/": no empty, "." or ".." part, no NUL, ":" or "\".
bool is_safe_source_path(std::string_view path);

}  // namespace mirrowlane::model
