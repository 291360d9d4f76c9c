#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/markdown.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

// A Markdown link to a card, with the byte range of the whole link element in its text.
struct CardLink {
    std::string id;
    ByteRange range;
    friend bool operator==(const CardLink&, const CardLink&) = default;
};

// The card id of a link destination "card:<id>" (ASCII letters, digits, ".", "_", "-"), or none.
std::optional<std::string> parse_card_link(std::string_view destination);

// The card links of a Markdown text in text order, repeats kept; links inside images don't count.
std::vector<CardLink> card_links(std::string_view markdown);

// The card's `children` when it has the list (even empty), else its body's card links.
std::vector<std::string> card_child_ids(const Card& card);

// Every id the card refers to: body links, children, dependsOn, relation targets, origin parent.
std::vector<std::string> card_references(const Card& card);

// Whether some reference of the card equals `id`; stops at the first match.
bool card_refers_to(const Card& card, std::string_view id);

// The Markdown parser over the card's body, for walks of its events.
inline MarkdownParser card_markdown(const Card& card) { return MarkdownParser(card.body); }

// The hierarchy index of a map: child lists and depths, keyed by card id in byte order.
struct CardTree {
    std::map<std::string, std::vector<std::string>> child_ids;
    std::map<std::string, std::uint64_t> depths;
};

CardTree card_tree(const Project& project, bool include_question_cards);

// Breadth-first from `start`: (id, distance) pairs, each card once, within `max_depth`.
// With `downward_only`, a child is followed only when it lies deeper than its parent.
std::vector<std::pair<std::string, std::uint64_t>> walk_card_tree(const CardTree& tree, std::string_view start,
                                                                 std::uint64_t max_depth, bool downward_only);

// The card and its branch down to `max_depth` levels below it.
inline std::vector<std::pair<std::string, std::uint64_t>> cards_near(const CardTree& tree, std::string_view start,
                                                                     std::uint64_t max_depth) {
    return walk_card_tree(tree, start, max_depth, true);
}

// The child ids the tree records for `id`, or none.
std::vector<std::string> tree_value(const CardTree& tree, std::string_view id);

// One more than the greatest depth, or 1 when no card has one.
std::uint64_t card_tree_depth(const CardTree& tree);

}  // namespace mirrowlane::model
