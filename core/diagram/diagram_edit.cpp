/*
 * Changes a project's cards in place from one batch of edits: new text, places, removals and
 * relations between cards. A batch runs in a fixed order, so that later steps can name cards the
 * earlier ones added, and ends with a check of the whole project. Steps write straight into the
 * project, so an error can come back with earlier steps already applied. Removal also clears the
 * lists, relations and body links of the cards that stay, and picks a new root if the old one
 * goes. Two further functions work on the request alone: one sets a flag on its positions, the
 * other limits it to relations between branches.
 */
#include "core/diagram/diagram_edit.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/base/text.hpp"
#include "core/base/uuid.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/markdown.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::diagram {
namespace {

using model::Card;
using model::Direction;
using model::Position;
using model::Project;

constexpr std::string_view kLayoutChanged =
    "Раскладка ветки уже изменилась. Выберите ветку, чтобы увидеть её текущее расположение.";
constexpr std::string_view kTooManyChanges = "Слишком много изменений схемы за один раз";
using model::kCardNotFound;
constexpr std::string_view kChooseTwoCards = "Выберите две разные карточки для связи";
constexpr std::string_view kRelationsOnly = "This request can only add relationships between the selected branches";
constexpr std::string_view kDifferentBranches = "Choose two cards that belong to different selected branches";
constexpr std::string_view kCanvasPrefix = "canvas-";

Error fail(std::string_view message) { return Error(std::string(message)); }

using IdSet = std::set<std::string, std::less<>>;

// The position maps are not limited like the lists, so their cards are looked up by index.
// The first card of an id wins, as in find_card; the index lives until the card list changes.
std::unordered_map<std::string_view, std::size_t> index_by_id(const Project& project) {
    // The keys are views of the id strings inside the cards, so adding, removing or renaming a
    // card while the index is in use would leave them dangling.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(project.cards.size());
    for (std::size_t i = 0; i < project.cards.size(); ++i) index.emplace(project.cards[i].id, i);
    return index;
}

// Both maps name the same cards, and each card stands where the sender saw it.
bool layout_unchanged(const Project& project, const PositionMap& positions, const PositionMap& expected) {
    auto id_of = [](const PositionMap::value_type& entry) -> const std::string& { return entry.first; };
    // Only the ids are compared here, since the positions are meant to differ: one map holds the
    // new places, the other the old. Expected positions sent without new ones fail at this point.
    if (!std::ranges::equal(positions, expected, {}, id_of, id_of)) return false;
    auto index = index_by_id(project);
    return std::ranges::all_of(expected, [&](const auto& entry) {
        auto found = index.find(entry.first);
        // A card that is no longer in the project counts as a changed layout too.
        return found != index.end() && project.cards[found->second].position == entry.second;
    });
}

// Leaves the root in the state `blank_root` looks for: placed and without text. The children list
// is set even when empty, so links written into the body later are not taken for children.
void open_blank_canvas(Project& project) {
    Card* root = model::find_card(project, project.rootCardId);
    if (root == nullptr) return;
    root->body.clear();
    if (!root->children) root->children.emplace();
    root->position = Position{0, 0, false};
}

// The lone root of a fresh canvas, which gives way once real cards arrive.
std::optional<std::string> blank_root(const Project& project) {
    // Hands back a copy of the id, not a pointer to the card, because the caller goes on to change
    // the card list.
    if (project.cards.size() != 1) return std::nullopt;
    const Card& card = project.cards.front();
    if (card.id != project.rootCardId || !card.position || card.edited || !card.body.empty()) return std::nullopt;
    return card.id;
}

// Works on a copy that goes into the project only at the end, so a refused edit leaves the card as
// it was. Fields missing from the entry keep their value; an unknown id makes a new card, which
// needs a title.
Result<void> apply_card_edit(Project& project, DiagramCardEdit entry) {
    Card card;
    if (const Card* existing = model::find_card(project, entry.id)) {
        card = *existing;
    } else {
        if (!entry.title) return fail(kEnterCardTitle);
        card.id = std::move(entry.id);
        card.children.emplace();
    }
    if (entry.title) {
        std::string_view title = trim_white_space(*entry.title);
        if (title.empty()) return fail(kEnterCardTitle);
        card.title = title;
        // The layer title follows the title only on cards that already have one.
        if (card.layerTitle) card.layerTitle = card.title;
        card.edited = true;
    }
    if (entry.body) {
        // Children drawn from the body's links are pinned first, so new text leaves the tree as it was.
        if (!card.children && *entry.body != card.body) card.children = model::card_child_ids(card);
        card.body = std::move(*entry.body);
        card.edited = true;
    }
    if (entry.icon) {
        // An empty icon clears the card's icon, while a missing one leaves it alone.
        if (entry.icon->empty()) card.layerIcon.reset();
        else card.layerIcon = std::move(*entry.icon);
        card.edited = true;
    }
    // A move does not set `edited`, so a blank root that was only moved can still give way in
    // `drop_blank_root`.
    if (entry.position) card.position = entry.position;
    model::upsert_card(project, std::move(card));
    return {};
}

Result<void> place_cards(Project& project, const PositionMap& positions) {
    if (positions.empty()) return {};
    auto index = index_by_id(project);
    // All ids are checked before the first card moves, so an unknown one leaves every position as
    // it was.
    for (const auto& [id, position] : positions)
        if (!index.contains(id)) return fail(kCardNotFound);
    for (const auto& [id, position] : positions) project.cards[index.at(id)].position = position;
    return {};
}

// Turns a direction round for the case where the relation is stored on its other end; `both` and
// `none` read the same from either side.
Direction reversed(Direction direction) {
    switch (direction) {
    case Direction::forward: return Direction::reverse;
    case Direction::reverse: return Direction::forward;
    case Direction::both:
    case Direction::none: break;
    }
    return direction;
}

// A relation lives on the card whose id sorts first, pointing at the other one.
Result<void> apply_relation_edit(Project& project, RelationEdit entry) {
    if (entry.fromId == entry.toId || model::find_card(project, entry.fromId) == nullptr ||
        model::find_card(project, entry.toId) == nullptr)
        return fail(kChooseTwoCards);
    Direction direction = entry.direction.value_or(Direction::forward);
    // For example, a forward relation from "b" to "a" is stored on "a" with target "b" and
    // direction `reverse`.
    bool from_owns = entry.fromId < entry.toId;
    if (!from_owns) direction = reversed(direction);
    // The owner is looked up before the next line moves an id out of the entry.
    Card& owner = *model::find_card(project, from_owns ? entry.fromId : entry.toId);
    std::string target = from_owns ? std::move(entry.toId) : std::move(entry.fromId);
    // The owner's old relation to this target goes first, so an edit replaces it rather than
    // adding a second. An entry without a kind stops after this step and so is a removal, which
    // succeeds even if there was nothing to remove.
    std::erase_if(owner.relations, [&](const model::Relation& r) { return r.target == target; });
    if (!entry.kind) return {};
    std::optional<std::string> label;
    if (entry.label) {
        std::string_view trimmed = trim_white_space(*entry.label);
        // A label of white space alone is stored as no label.
        if (!trimmed.empty()) label.emplace(trimmed);
    }
    owner.relations.push_back({std::move(target), *entry.kind, direction, std::move(label)});
    // Sorting by target makes the stored order independent of the order in which relations were
    // added.
    std::ranges::sort(owner.relations, {}, &model::Relation::target);
    return {};
}

// Keeping the root is not an error: it stays if it was edited, has relations or is referred to by
// a card. It may also be gone already, removed by the same batch.
Result<void> drop_blank_root(Project& project, const std::string& id) {
    const Card* card = model::find_card(project, id);
    if (card == nullptr || card->edited || !card->relations.empty()) return {};
    bool referred = std::ranges::any_of(project.cards, [&](const Card& c) { return model::card_refers_to(c, id); });
    if (referred) return {};
    return remove_cards(project, {id});
}

Card fresh_canvas_card(const Project& project) {
    std::string id(kCanvasPrefix);
    id.append(new_uuid_v4());
    Card card{.id = std::move(id), .title = project.title, .children = std::vector<std::string>{}};
    card.position = Position{0, 0, false};
    return card;
}

// Prefers the old root's first child that stays, then the first card that stays. With children a
// and b, removing the root and a makes b the root. It reads the old root's card, so it must run
// before the cards are erased.
std::string choose_new_root(const Project& project, const IdSet& gone) {
    if (const Card* root = model::find_card(project, project.rootCardId))
        for (const std::string& child : model::card_child_ids(*root))
            if (!gone.contains(child)) return child;
    for (const Card& card : project.cards)
        if (!gone.contains(card.id)) return card.id;
    return project.rootCardId;
}

void drop_references(Card& card, const IdSet& gone) {
    auto is_gone = [&](const std::string& id) { return gone.contains(id); };
    // Only an explicit list is trimmed here; children drawn from body links go when
    // `unlink_removed` rewrites the body.
    if (card.children) std::erase_if(*card.children, is_gone);
    std::erase_if(card.sequence, is_gone);
    std::erase_if(card.dependsOn, is_gone);
    std::erase_if(card.dependencyHashes, [&](const auto& entry) { return is_gone(entry.first); });
    std::erase_if(card.relations, [&](const model::Relation& r) { return is_gone(r.target); });
    if (card.origin && is_gone(card.origin->parentId)) card.origin.reset();
}

// A link to be replaced: the bytes it takes up in the body, and the label that takes their place.
struct LinkLabel {
    model::ByteRange range;
    std::string text;
};

// The card links of `body` to removed cards, each with its label's text and code pieces.
std::vector<LinkLabel> links_to(std::string_view body, const IdSet& gone) {
    using Kind = model::MarkdownEventKind;
    using Tag = model::MarkdownTag;
    std::vector<LinkLabel> links;
    std::optional<LinkLabel> open;  // links never nest
    // A depth, not a flag, since an image's description may hold another image. Links inside a
    // description are passed over.
    int images = 0;
    model::MarkdownParser parser(body);
    while (const model::MarkdownEvent* event = parser.next()) {
        switch (event->kind) {
        case Kind::start:
            if (event->tag == Tag::image) ++images;
            if (event->tag == Tag::link && images == 0)
                if (auto id = model::parse_card_link(event->destination); id && gone.contains(*id))
                    open = LinkLabel{event->range, {}};
            break;
        case Kind::end:
            if (event->tag == Tag::image) --images;
            // The end of a link to a card that stays finds nothing open and is skipped.
            if (event->tag == Tag::link && open) {
                links.push_back(std::move(*open));
                open.reset();
            }
            break;
        case Kind::text:
        case Kind::code:
            if (open) open->text.append(event->text);
            break;
        default: break;
        }
    }
    return links;
}

// Plain text that cannot turn back into a link.
std::string escaped_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The backslash is escaped as well, or one already in the label would undo the escape
        // added after it. The label a[1] becomes a\[1\].
        if (c == '\\' || c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void unlink_removed(std::string& body, const IdSet& gone) {
    if (body.find_first_of("[<") == std::string::npos) return;  // every link opens with one of them
    // The labels are copies, so they stay intact while the body they came from is rewritten.
    auto links = links_to(body, gone);
    // From the last link back, so the earlier ranges stay valid.
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        body.replace(it->range.begin, it->range.end - it->range.begin, escaped_label(it->text));
}

}  // namespace

Result<void> apply_diagram_edit(Project& project, DiagramEdit edit) {
    // Checked before anything changes, and only when the sender states the old positions; without
    // them the new places are applied as they come.
    if (!edit.expectedPositions.empty() && !layout_unchanged(project, edit.positions, edit.expectedPositions))
        return fail(kLayoutChanged);
    if (edit.cards.size() > kMaxCardEdits || edit.relations.size() > kMaxRelationEdits ||
        edit.removeIds.size() > kMaxRemovals)
        return fail(kTooManyChanges);

    if (edit.openCanvas && model::is_empty_map(project)) open_blank_canvas(project);
    // Must be taken before the card edits: once a card is added the root is no longer alone and
    // would not be recognised.
    std::optional<std::string> blank = blank_root(project);

    for (DiagramCardEdit& entry : edit.cards) TRY(apply_card_edit(project, std::move(entry)));
    TRY(place_cards(project, edit.positions));
    if (!edit.removeIds.empty()) TRY(remove_cards(project, edit.removeIds));
    // Relations come after removals, so one that names a card removed in this batch is refused,
    // and before the blank root is dropped, so one that names the root keeps it.
    for (RelationEdit& entry : edit.relations) TRY(apply_relation_edit(project, std::move(entry)));
    if (blank && project.cards.size() > 1) TRY(drop_blank_root(project, *blank));

    return model::validate_project(project);
}

Result<void> remove_cards(Project& project, const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    // The set folds repeated ids, so its size can be compared with the number of cards below.
    IdSet gone(ids.begin(), ids.end());
    if (project.cards.empty()) return fail(kCardNotFound);
    for (const std::string& id : gone)
        if (model::find_card(project, id) == nullptr) return fail(kCardNotFound);

    // Removing every card leaves one fresh root instead of an empty list.
    if (gone.size() == project.cards.size()) {
        Card canvas = fresh_canvas_card(project);
        project.rootCardId = canvas.id;
        project.cards.clear();
        project.cards.push_back(std::move(canvas));
        return {};
    }
    if (gone.contains(project.rootCardId)) project.rootCardId = choose_new_root(project, gone);
    std::erase_if(project.cards, [&](const Card& card) { return gone.contains(card.id); });
    for (Card& card : project.cards) {
        drop_references(card, gone);
        unlink_removed(card.body, gone);
    }
    return {};
}

// Takes the `suggested` flag from the card's present position, whatever the request says; a card
// that is new or has no place yet gets true. It compares with the old state, so it has to run
// before the edit is applied.
void mark_suggested_positions(DiagramEdit& edit, const Project& project) {
    for (DiagramCardEdit& entry : edit.cards) {
        if (!entry.position) continue;
        const Card* card = model::find_card(project, entry.id);
        entry.position->suggested = card != nullptr && card->position ? card->position->suggested : true;
    }
}

// Only checks the request and changes nothing. Each relation needs a kind, so a removal does not
// pass.
Result<void> branch_relation_request(const DiagramEdit& edit, const std::vector<std::set<std::string>>& branches) {
    if (!edit.cards.empty() || !edit.positions.empty() || !edit.expectedPositions.empty() || !edit.removeIds.empty() ||
        edit.openCanvas || edit.relations.empty())
        return fail(kRelationsOnly);
    // The one branch that holds the card, or none when no branch or several do.
    auto branch_of = [&](const std::string& id) -> std::optional<std::size_t> {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < branches.size(); ++i) {
            if (!branches[i].contains(id)) continue;
            // With branches {a, b} and {b, c}, card b belongs to neither: a relation from a to c
            // passes, one from a to b is refused.
            if (found) return std::nullopt;
            found = i;
        }
        return found;
    };
    for (const RelationEdit& entry : edit.relations) {
        auto from = branch_of(entry.fromId);
        auto to = branch_of(entry.toId);
        if (!from || !to || *from == *to || !entry.kind) return fail(kDifferentBranches);
    }
    return {};
}

}  // namespace mirrowlane::diagram
