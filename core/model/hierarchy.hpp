#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/markdown.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::model {

// A link in a card's body whose destination names a card.
struct CardLink {
    std::string id;
    ByteRange range;  // the whole link element
    friend bool operator==(const CardLink&, const CardLink&) = default;
};

// The id in a destination "card:<id>", where the id is one or more ASCII letters, digits,
// ".", "_" or "-"; a view into `destination`, or none.
std::optional<std::string_view> parse_card_link(std::string_view destination);

// A walk over the card links of a body: its events and the images and links open around the
// walk. A link inside an image, or inside another link's text, is no card link of its own.
struct CardMarkdown {
    MarkdownParser events;
    std::size_t image_depth = 0;
    std::size_t link_depth = 0;
};

// The walk over the card's body; the card must outlive it.
CardMarkdown card_markdown(const Card& card);

// The next card link of the walk in text order, or none after the last.
std::optional<CardLink> next_card_link(CardMarkdown& walk);

// Every card link of a Markdown text in text order, repeats kept.
std::vector<CardLink> card_links(std::string_view markdown);

// The card links of recently seen bodies are remembered by their text; this forgets them, so a
// measurement can see the cost of a map whose bodies are all new.
void forget_card_links();

// The card's `children` when it has the list, even an empty one; otherwise its body's card links.
std::vector<std::string> card_child_ids(const Card& card);

// The ids a card refers to: its body's card links, then `children`, then `dependsOn`, then
// each relation's target, last the parent of its origin. Repeats are kept.
std::vector<std::string> card_references(const Card& card);

// The card links of a Markdown text, shared and remembered by the text (see forget_card_links).
std::shared_ptr<const std::vector<CardLink>> remembered_card_links(std::string_view markdown);

// Calls `visit(id)` for each id of card_references, in its order, without copying them; stops
// and answers false as soon as `visit` answers false. `body_links` are the card links of the
// card's body.
template <class Visit>
bool visit_card_references(const Card& card, const std::vector<CardLink>& body_links, Visit&& visit) {
    for (const CardLink& link : body_links)
        if (!visit(std::string_view(link.id))) return false;
    if (card.children)
        for (const std::string& id : *card.children)
            if (!visit(std::string_view(id))) return false;
    for (const std::string& id : card.dependsOn)
        if (!visit(std::string_view(id))) return false;
    for (const Relation& relation : card.relations)
        if (!visit(std::string_view(relation.target))) return false;
    return !card.origin || visit(std::string_view(card.origin->parentId));
}

template <class Visit>
bool visit_card_references(const Card& card, Visit&& visit) {
    // Held by name: a range over a temporary's pointee would outlive the temporary, and a body
    // two threads parsed at once is kept only by the one whose links the memo took.
    const auto links = remembered_card_links(card.body);
    return visit_card_references(card, *links, std::forward<Visit>(visit));
}

// True when some reference of the card is `id`; reading stops at the first match.
bool card_refers_to(const Card& card, std::string_view id);

// Child lists and depths of a map, keyed by card id in byte order.
struct CardTree {
    std::map<std::string, std::vector<std::string>> child_ids;
    // Child steps from the first root that reaches the card; unreached cards have none.
    std::map<std::string, std::uint64_t> depths;
    friend bool operator==(const CardTree&, const CardTree&) = default;
};

using CardDistances = std::vector<std::pair<std::string, std::uint64_t>>;

// Question cards that no card lists and no sequence names hang under the card they were asked
// on. Without them, they have neither a child list nor a depth.
CardTree card_tree(const Project& project, bool include_question_cards);

// Breadth first from `start` (always given, at distance 0), each reachable card once, no farther
// than `max_depth` steps. Only children that have a child list are followed; `downward_only`
// follows a card with a depth only to children deeper than it.
CardDistances walk_card_tree(const CardTree& tree, std::string_view start, std::uint64_t max_depth, bool downward_only);

// The card and its branch down to `max_depth` levels below it.
CardDistances cards_near(const CardTree& tree, std::string_view start, std::uint64_t max_depth);

// The child list the tree records for the card, or an empty one.
const std::vector<std::string>& tree_value(const CardTree& tree, std::string_view id);

// One more than the greatest depth, or 1 for a tree without depths.
std::uint64_t card_tree_depth(const CardTree& tree);

}  // namespace mirrowlane::model
