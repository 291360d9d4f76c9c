#pragma once

// Study links: card links written into a card's body that tie its text to other cards.
// New cards are linked where the body already mentions them; the rest go into a one-line
// link trailer, which later folds into the body once their titles turn up in it.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/markdown.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

// The texts that open a link trailer, in the order they are tried.
inline constexpr std::array<std::string_view, 6> kLinkTrailerPrefixes = {
    "Подробнее — ",      "Read more — ",          "Связанные карточки\n\n",
    "Related cards\n\n", "Связанные карточки — ", "Related cards — ",
};

// The word that opens the trailer of links to new cards, by the interface language.
inline constexpr std::string_view kReadMoreRu = "Подробнее";
inline constexpr std::string_view kReadMoreEn = "Read more";
inline std::string_view read_more_word(bool english) { return english ? kReadMoreEn : kReadMoreRu; }

// One card to link from a parent's body.
struct NewCardLink {
    std::string id;
    // The label of a trailer link, and the second phrase looked for.
    std::string link_text;
    // Looked for first.
    std::optional<std::string> phrase;
    friend bool operator==(const NewCardLink&, const NewCardLink&) = default;
};

// A card link of a text with the source it was written as.
struct CollectedCardLink {
    std::string id;
    std::string source;
    friend bool operator==(const CollectedCardLink&, const CollectedCardLink&) = default;
};

// A word's lower-case form and, for Russian words, its stem.
struct NormalizedWord {
    std::string lower;
    // Only for all-Cyrillic words whose stem differs from `lower` and has three or more letters.
    std::optional<std::string> stem;
    friend bool operator==(const NormalizedWord&, const NormalizedWord&) = default;
};

// A word of some text: where it stands and how it compares.
struct WordToken {
    ByteRange range;
    NormalizedWord word;
};

// Where `link_phrase_in_body` put its link.
struct PlacedLink {
    std::size_t start = 0;   // byte offset of the link's "["
    std::size_t growth = 0;  // how many bytes longer the body became
    friend bool operator==(const PlacedLink&, const PlacedLink&) = default;
};

// A label safe between square brackets: "\" and brackets escaped, line breaks as spaces.
std::string escape_link_text(std::string_view text);

// The plain title of a link's Markdown source: its text and code content, without markup.
std::string link_label_text(std::string_view link_source);

// The card links lying wholly inside `window`, in text order.
std::vector<CollectedCardLink> collect_card_links(std::string_view text, ByteRange window);

// The byte ranges of the words of `text`, in order. A word is a maximal run of Unicode
// alphabetic or numeric characters and "_".
std::vector<ByteRange> word_tokens(std::string_view text);

NormalizedWord normalize_word(std::string_view word);

// True when the body words match the phrase words one by one and the gaps between them
// agree; ranges index `body` and `phrase`.
bool window_matches(std::span<const WordToken> body_words, std::span<const WordToken> phrase_words,
                    std::string_view body, std::string_view phrase);

// Turns the first mention of `phrase` in `body` into a link to card `id`, away from
// `leave_alone`; gives none and leaves the body as it was when there is no mention or the
// edit would change which cards the body links to.
std::optional<PlacedLink> link_phrase_in_body(std::string& body, std::string_view phrase, std::string_view id,
                                              std::optional<ByteRange> leave_alone = std::nullopt);

// The text with one link trailer folded into it, or none when no trailer folds.
std::optional<std::string> rewrite_links_once(std::string_view text);

// The text with every foldable trailer folded, or none when nothing changes.
std::optional<std::string> rewrite_links(std::string_view text);

// Links the new cards from the card's body, in place where the body mentions them and in a
// trailer opened by `heading` otherwise. On failure the card may hold part of the edit:
// callers work on a copy.
Result<void> link_new_cards(Card& card, std::span<const NewCardLink> requests, std::string_view heading);

// Folds the link trailers of every card, keeping dependency hashes that matched before
// the fold matching after it.
void migrate_card_links(Project& project);
// Whether migrate_card_links would change anything of the map.
bool card_links_need_migration(const Project& project);

}  // namespace mirrowlane::model
