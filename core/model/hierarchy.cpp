#include "core/model/hierarchy.hpp"

#include "core/base/text_memo.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <unordered_set>

namespace mirrowlane::model {
namespace {

constexpr std::string_view kCardScheme = "card:";

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool is_ascii_punctuation(char c) { return std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~").contains(c); }

// A body can only hold a card link when "card" and a colon (perhaps escaped) stand in it, or when
// an entity could spell them.
bool may_hold_card_links(std::string_view markdown) {
    return markdown.find(kCardScheme) != std::string_view::npos || markdown.find("card\\:") != std::string_view::npos ||
           markdown.find('&') != std::string_view::npos;
}

// The card links of a body written as plain prose, read off without a Markdown parse; none when
// the body is of any other kind. Every line is empty or opens with an ASCII letter, so each is
// paragraph text: no block marker, indented code, link definition or setext underline can stand
// in it. No character that could open an inline construct (code, emphasis, HTML, autolinks,
// entities, images, tabs) occurs unless a backslash escapes it, which makes it plain text (as
// study cards escape the model's brackets and angle brackets), and every unescaped bracket
// belongs to a link "[text](card:id)" whose text is plain and on one line; such a link is always
// a link, from its "[" to its ")".
std::optional<std::vector<CardLink>> plain_prose_links(std::string_view markdown) {
    std::vector<CardLink> links;
    std::size_t i = 0;
    bool line_start = true;
    while (i < markdown.size()) {
        const char c = markdown[i];
        if (line_start && c != '\n' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
        line_start = c == '\n';
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return std::nullopt;
        switch (c) {
        case '\\':
            if (i + 1 < markdown.size() && is_ascii_punctuation(markdown[i + 1])) {
                i += 2;
                continue;
            }
            return std::nullopt;
        case '`':
        case '*':
        case '_':
        case '<':
        case '>':
        case '&':
        case '!':
        case ']': return std::nullopt;
        case '[': break;
        default: ++i; continue;
        }
        const std::size_t close = markdown.find_first_of("[]\n", i + 1);
        if (close == std::string_view::npos || close == i + 1 || markdown[close] != ']') return std::nullopt;
        const std::string_view rest = markdown.substr(close + 1);
        if (!rest.starts_with("(card:")) return std::nullopt;
        const std::size_t end = rest.find(')');
        if (end == std::string_view::npos) return std::nullopt;
        const auto id = parse_card_link(rest.substr(1, end - 1));
        if (!id) return std::nullopt;
        for (std::size_t k = i + 1; k < close; ++k) {
            const char t = markdown[k];
            if (static_cast<unsigned char>(t) < 0x20 || std::string_view("\\`*_<>&!").find(t) != std::string_view::npos)
                return std::nullopt;
        }
        const std::size_t after = close + 1 + end + 1;
        links.push_back(CardLink{std::string(*id), ByteRange{i, after}});
        i = after;
    }
    return links;
}

using Links = std::shared_ptr<const std::vector<CardLink>>;

// Parsing Markdown is the costly part of checking a map, and a save changes few bodies, so the
// card links of bodies seen lately are kept by their text.
TextMemo<Links>& link_memo() {
    static TextMemo<Links> memo(64u << 20);
    return memo;
}

std::vector<CardLink> parse_card_links(std::string_view markdown);

}  // namespace

std::optional<std::string_view> parse_card_link(std::string_view destination) {
    if (!destination.starts_with(kCardScheme)) return std::nullopt;
    const std::string_view id = destination.substr(kCardScheme.size());
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
    return id;
}

CardMarkdown card_markdown(const Card& card) { return CardMarkdown{MarkdownParser(card.body)}; }

std::optional<CardLink> next_card_link(CardMarkdown& walk) {
    while (const MarkdownEvent* e = walk.events.next()) {
        if (e->tag != MarkdownTag::link && e->tag != MarkdownTag::image) continue;
        std::size_t& depth = e->tag == MarkdownTag::image ? walk.image_depth : walk.link_depth;
        if (e->kind == MarkdownEventKind::end) {
            if (depth > 0) --depth;
            continue;
        }
        if (e->kind != MarkdownEventKind::start) continue;
        const bool counts = e->tag == MarkdownTag::link && walk.image_depth == 0 && walk.link_depth == 0;
        ++depth;
        if (!counts) continue;
        if (const auto id = parse_card_link(e->destination)) return CardLink{std::string(*id), e->range};
    }
    return std::nullopt;
}

namespace {

std::vector<CardLink> parse_card_links(std::string_view markdown) {
    CardMarkdown walk{MarkdownParser(markdown)};
    std::vector<CardLink> links;
    while (auto link = next_card_link(walk)) links.push_back(std::move(*link));
    return links;
}

// The memoised links of a body: shared, never copied.
Links memoised_links(std::string_view markdown) {
    static const Links none = std::make_shared<const std::vector<CardLink>>();
    if (!may_hold_card_links(markdown)) return none;
    if (auto plain = plain_prose_links(markdown))
        return std::make_shared<const std::vector<CardLink>>(std::move(*plain));
    if (auto known = link_memo().find(markdown)) return *known;
    Links links = std::make_shared<const std::vector<CardLink>>(parse_card_links(markdown));
    link_memo().insert(std::string(markdown), links);
    return links;
}

}  // namespace

std::vector<CardLink> card_links(std::string_view markdown) { return *memoised_links(markdown); }

std::shared_ptr<const std::vector<CardLink>> remembered_card_links(std::string_view markdown) {
    return memoised_links(markdown);
}

void forget_card_links() { link_memo().clear(); }

std::vector<std::string> card_child_ids(const Card& card) {
    if (card.children) return *card.children;
    std::vector<std::string> ids;
    const Links links = memoised_links(card.body);
    for (const CardLink& link : *links) ids.push_back(link.id);
    return ids;
}

std::vector<std::string> card_references(const Card& card) {
    std::vector<std::string> ids;
    visit_card_references(card, [&](std::string_view id) {
        ids.emplace_back(id);
        return true;
    });
    return ids;
}

bool card_refers_to(const Card& card, std::string_view id) {
    return !visit_card_references(card, [&](std::string_view reference) { return reference != id; });
}

namespace {

// A map's distinct card ids in byte order, each with the card that stands for it: of two cards
// with one id, the later one. Ids are looked up in an open-addressed table of views into the
// cards, so that building a tree copies each id once, into the tree itself.
class CardSlots {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    explicit CardSlots(const std::vector<Card>& cards) {
        // Sorted by the first eight bytes as a number first, which orders as the bytes do and
        // settles most comparisons without reading the ids again.
        struct Entry {
            std::uint64_t prefix;
            std::string_view id;
            std::size_t card;
        };
        std::vector<Entry> order(cards.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string_view id = cards[i].id;
            std::uint64_t prefix = 0;
            for (std::size_t k = 0; k < 8; ++k)
                prefix = (prefix << 8) | (k < id.size() ? static_cast<unsigned char>(id[k]) : 0u);
            order[i] = {prefix, id, i};
        }
        std::ranges::sort(order, [](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            if (a.id != b.id) return a.id < b.id;
            return a.card < b.card;
        });
        card_slots_.resize(cards.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            card_slots_[order[k].card] = ids_.size();
            if (k + 1 < order.size() && order[k + 1].id == order[k].id) continue;
            ids_.push_back(order[k].id);
            owners_.push_back(order[k].card);
        }
        std::size_t buckets = 16;
        while (buckets < 2 * ids_.size()) buckets *= 2;
        table_.assign(buckets, kEmpty);
        for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
            std::size_t at = bucket(ids_[slot]);
            while (table_[at] != kEmpty) at = (at + 1) & (table_.size() - 1);
            table_[at] = slot;
        }
    }

    std::size_t size() const { return ids_.size(); }
    std::string_view id(std::size_t slot) const { return ids_[slot]; }
    std::size_t owner(std::size_t slot) const { return owners_[slot]; }
    std::size_t of_card(std::size_t card) const { return card_slots_[card]; }

    // The slot of an id, or kNone when no card has it.
    std::size_t find(std::string_view id) const {
        for (std::size_t at = bucket(id);; at = (at + 1) & (table_.size() - 1)) {
            const std::size_t slot = table_[at];
            if (slot == kEmpty) return kNone;
            if (ids_[slot] == id) return slot;
        }
    }

private:
    static constexpr std::size_t kEmpty = kNone;

    std::size_t bucket(std::string_view id) const { return std::hash<std::string_view>{}(id) & (table_.size() - 1); }

    std::vector<std::string_view> ids_;
    std::vector<std::size_t> owners_;
    std::vector<std::size_t> card_slots_;
    std::vector<std::size_t> table_;
};

}  // namespace

CardTree card_tree(const Project& project, bool include_question_cards) {
    const std::vector<Card>& cards = project.cards;
    const CardSlots slots(cards);
    const std::size_t n = slots.size();
    CardTree tree;

    // Every card's children; of two cards with one id, the later one's. The ids come in byte
    // order, so each goes in at the end of the map.
    std::vector<decltype(tree.child_ids)::iterator> entries(n);
    for (std::size_t s = 0; s < n; ++s)
        entries[s] =
            tree.child_ids.emplace_hint(tree.child_ids.end(), slots.id(s), card_child_ids(cards[slots.owner(s)]));

    // Question cards that no sequence names go to the end of their parent's list.
    if (std::ranges::any_of(cards, [](const Card& card) { return card.origin.has_value(); })) {
        std::unordered_set<std::string_view> in_sequence;
        for (const Card& card : cards) in_sequence.insert(card.sequence.begin(), card.sequence.end());
        for (const Card& card : cards) {
            if (!card.origin || in_sequence.contains(card.id)) continue;
            const std::size_t parent = slots.find(card.origin->parentId);
            if (parent == CardSlots::kNone) continue;
            std::vector<std::string>& siblings = entries[parent]->second;
            if (std::find(siblings.begin(), siblings.end(), card.id) == siblings.end()) siblings.push_back(card.id);
        }
    }

    // Each list's children by slot, kNone for ids no card has, in one run for all the lists.
    std::vector<std::size_t> child_slots, first_child(n + 1);
    for (std::size_t s = 0; s < n; ++s) {
        first_child[s] = child_slots.size();
        for (const std::string& child : entries[s]->second) child_slots.push_back(slots.find(child));
    }
    first_child[n] = child_slots.size();

    // The roots: the root card first, then every card that no list holds.
    std::vector<char> listed(n, 0);
    for (const std::size_t s : child_slots)
        if (s != CardSlots::kNone) listed[s] = 1;
    std::vector<std::size_t> roots{slots.find(project.rootCardId)};
    for (std::size_t i = 0; i < cards.size(); ++i)
        if (include_question_cards || !cards[i].origin)
            if (const std::size_t s = slots.of_card(i); !listed[s]) roots.push_back(s);

    // Without question cards nothing leads into them: they stay in their parents' lists but
    // have no entry of their own, which walks skip.
    std::vector<char> has_entry(n, 1);
    if (!include_question_cards) {
        for (std::size_t i = 0; i < cards.size(); ++i)
            if (cards[i].origin) {
                const std::size_t s = slots.of_card(i);
                if (has_entry[s]) tree.child_ids.erase(entries[s]);
                has_entry[s] = 0;
            }
    }

    // A card keeps its distance from the first root, in root order, that reaches it: breadth
    // first from each root not reached yet. A card reached before has had everything below it
    // reached then, so a later walk passes no card it could still give a depth.
    constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> depth(n, kUnreached);
    bool missing_root_reached = false;
    std::vector<std::size_t> queue;
    for (const std::size_t root : roots) {
        if (root == CardSlots::kNone) {
            missing_root_reached = true;  // the root card is missing: it has a depth and nothing below
            continue;
        }
        if (depth[root] != kUnreached) continue;
        depth[root] = 0;
        queue.assign(1, root);
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const std::size_t at = queue[i];
            if (!has_entry[at]) continue;
            for (std::size_t k = first_child[at]; k < first_child[at + 1]; ++k) {
                const std::size_t s = child_slots[k];
                if (s == CardSlots::kNone || !has_entry[s] || depth[s] != kUnreached) continue;
                depth[s] = depth[at] + 1;
                queue.push_back(s);
            }
        }
    }
    for (std::size_t s = 0; s < n; ++s)
        if (depth[s] != kUnreached) tree.depths.emplace_hint(tree.depths.end(), slots.id(s), depth[s]);
    if (missing_root_reached) tree.depths.emplace(project.rootCardId, 0);
    return tree;
}

CardDistances walk_card_tree(const CardTree& tree, std::string_view start, std::uint64_t max_depth,
                             bool downward_only) {
    CardDistances result{{std::string(start), 0}};
    std::set<std::string, std::less<>> visited{std::string(start)};
    const auto depth_of = [&](const std::string& id) -> std::optional<std::uint64_t> {
        const auto found = tree.depths.find(id);
        if (found == tree.depths.end()) return std::nullopt;
        return found->second;
    };
    for (std::size_t i = 0; i < result.size(); ++i) {
        const std::string id = result[i].first;
        const std::uint64_t distance = result[i].second;
        if (distance >= max_depth) continue;
        const auto entry = tree.child_ids.find(id);
        if (entry == tree.child_ids.end()) continue;
        const std::optional<std::uint64_t> own_depth = downward_only ? depth_of(id) : std::nullopt;
        for (const std::string& child : entry->second) {
            if (!tree.child_ids.contains(child)) continue;
            if (own_depth) {
                const std::optional<std::uint64_t> child_depth = depth_of(child);
                if (!child_depth || *child_depth <= *own_depth) continue;
            }
            if (visited.insert(child).second) result.emplace_back(child, distance + 1);
        }
    }
    return result;
}

CardDistances cards_near(const CardTree& tree, std::string_view start, std::uint64_t max_depth) {
    return walk_card_tree(tree, start, max_depth, true);
}

const std::vector<std::string>& tree_value(const CardTree& tree, std::string_view id) {
    static const std::vector<std::string> kNone;
    const auto found = tree.child_ids.find(std::string(id));
    return found == tree.child_ids.end() ? kNone : found->second;
}

std::uint64_t card_tree_depth(const CardTree& tree) {
    std::uint64_t deepest = 0;
    for (const auto& [id, depth] : tree.depths) deepest = std::max(deepest, depth);
    return tree.depths.empty() ? 1 : deepest + 1;
}

}  // namespace mirrowlane::model
