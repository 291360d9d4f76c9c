#include "core/model/hierarchy.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

namespace mirrowlane::model {
namespace {

bool is_card_id_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

}  // namespace

std::optional<std::string> parse_card_link(std::string_view destination) {
    constexpr std::string_view kScheme = "card:";
    if (!destination.starts_with(kScheme) || destination.size() == kScheme.size()) return std::nullopt;
    std::string_view id = destination.substr(kScheme.size());
    if (!std::ranges::all_of(id, [](char c) { return is_card_id_char(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return std::string(id);
}

std::vector<CardLink> card_links(std::string_view markdown) {
    std::vector<CardLink> links;
    if (markdown.find("card:") == std::string_view::npos) return links;
    MarkdownParser parser(markdown);
    std::size_t images = 0;
    while (const MarkdownEvent* event = parser.next()) {
        if (event->kind != MarkdownEventKind::start && event->kind != MarkdownEventKind::end) continue;
        if (event->tag == MarkdownTag::image) {
            if (event->kind == MarkdownEventKind::start) ++images;
            else if (images > 0) --images;
            continue;
        }
        if (event->tag != MarkdownTag::link || event->kind != MarkdownEventKind::start || images > 0) continue;
        if (auto id = parse_card_link(event->destination)) links.push_back(CardLink{std::move(*id), event->range});
    }
    return links;
}

std::vector<std::string> card_child_ids(const Card& card) {
    if (card.children) return *card.children;
    std::vector<std::string> ids;
    for (CardLink& link : card_links(card.body)) ids.push_back(std::move(link.id));
    return ids;
}

std::vector<std::string> card_references(const Card& card) {
    std::vector<std::string> ids;
    for (CardLink& link : card_links(card.body)) ids.push_back(std::move(link.id));
    if (card.children) ids.insert(ids.end(), card.children->begin(), card.children->end());
    ids.insert(ids.end(), card.dependsOn.begin(), card.dependsOn.end());
    for (const Relation& relation : card.relations) ids.push_back(relation.target);
    if (card.origin) ids.push_back(card.origin->parentId);
    return ids;
}

bool card_refers_to(const Card& card, std::string_view id) {
    // The cheap lists first would change nothing in the answer, but the body is the costly part,
    // so it is parsed only when the text can hold the id at all.
    if (card.body.find(id) != std::string::npos) {
        for (const CardLink& link : card_links(card.body))
            if (link.id == id) return true;
    }
    if (card.children && std::ranges::find(*card.children, id) != card.children->end()) return true;
    if (std::ranges::find(card.dependsOn, id) != card.dependsOn.end()) return true;
    for (const Relation& relation : card.relations)
        if (relation.target == id) return true;
    return card.origin && card.origin->parentId == id;
}

std::vector<std::pair<std::string, std::uint64_t>> walk_card_tree(const CardTree& tree, std::string_view start,
                                                                 std::uint64_t max_depth, bool downward_only) {
    std::vector<std::pair<std::string, std::uint64_t>> result{{std::string(start), 0}};
    std::set<std::string, std::less<>> visited{std::string(start)};
    for (std::size_t i = 0; i < result.size(); ++i) {
        auto [id, distance] = result[i];
        if (distance >= max_depth) continue;
        auto children = tree.child_ids.find(id);
        if (children == tree.child_ids.end()) continue;
        auto own_depth = tree.depths.find(id);
        for (const std::string& child : children->second) {
            if (!tree.child_ids.contains(child)) continue;
            if (downward_only && own_depth != tree.depths.end()) {
                auto child_depth = tree.depths.find(child);
                if (child_depth == tree.depths.end() || child_depth->second <= own_depth->second) continue;
            }
            if (!visited.insert(child).second) continue;
            result.emplace_back(child, distance + 1);
        }
    }
    return result;
}

CardTree card_tree(const Project& project, bool include_question_cards) {
    CardTree tree;
    // 1. Child lists; of two cards sharing an id the later one's list wins.
    for (const Card& card : project.cards) tree.child_ids.insert_or_assign(card.id, card_child_ids(card));

    // 2-3. Question cards that no sequence names hang under their parent.
    std::unordered_set<std::string_view> in_sequence;
    for (const Card& card : project.cards) in_sequence.insert(card.sequence.begin(), card.sequence.end());
    for (const Card& card : project.cards) {
        if (!card.origin || in_sequence.contains(card.id)) continue;
        auto parent = tree.child_ids.find(card.origin->parentId);
        if (parent == tree.child_ids.end()) continue;
        if (std::ranges::find(parent->second, card.id) == parent->second.end()) parent->second.push_back(card.id);
    }

    // 4-5. Roots: the root card first, then every card nobody lists as a child.
    std::unordered_set<std::string_view> listed;
    for (const auto& [id, children] : tree.child_ids) listed.insert(children.begin(), children.end());
    std::vector<std::string_view> roots{project.rootCardId};
    for (const Card& card : project.cards) {
        if (listed.contains(card.id)) continue;
        if (!include_question_cards && card.origin) continue;
        roots.push_back(card.id);
    }

    // 6. Without question cards, their own entries go; their ids stay in their parents' lists.
    if (!include_question_cards)
        for (const Card& card : project.cards)
            if (card.origin) tree.child_ids.erase(card.id);

    // 7. Depths from the first root, in root order, that reaches each card.
    for (std::string_view root : roots) {
        if (tree.depths.contains(std::string(root))) continue;
        for (auto& [id, distance] : walk_card_tree(tree, root, std::numeric_limits<std::uint64_t>::max(), false))
            tree.depths.try_emplace(std::move(id), distance);
    }
    return tree;
}

std::vector<std::string> tree_value(const CardTree& tree, std::string_view id) {
    auto found = tree.child_ids.find(std::string(id));
    return found == tree.child_ids.end() ? std::vector<std::string>{} : found->second;
}

std::uint64_t card_tree_depth(const CardTree& tree) {
    std::uint64_t deepest = 0;
    bool any = false;
    for (const auto& [id, depth] : tree.depths) {
        deepest = std::max(deepest, depth);
        any = true;
    }
    return any ? deepest + 1 : 1;
}

}  // namespace mirrowlane::model
