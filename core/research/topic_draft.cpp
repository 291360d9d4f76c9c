/*
 * Turns the model's JSON answer into a draft and applies it to a project in memory. The field
 * tables drive the JSON readers; a depth-1 answer is first reshaped into the same Draft as a
 * deeper one. apply_topic_draft then settles the direction, finds the parent card, builds the
 * cards, links them from their parents and validates the result. Cards are linked before they are
 * moved into the project, because linking reads their ids and titles. An error can come after the
 * project has been edited, so the caller must drop it on failure.
 */
#include "core/research/topic_draft.hpp"

#include <algorithm>
#include <utility>

#include "core/base/text.hpp"
#include "core/base/uuid.hpp"
#include "core/json/decode.hpp"
#include "core/model/digests.hpp"
#include "core/model/study_links.hpp"
#include "core/model/validation.hpp"
#include "core/research/draft.hpp"

namespace mirrowlane::research {
namespace {

using json::Field;
using model::Card;
using model::Project;

// The index of the name becomes the enum value, so kTopicDirectionNames and TopicDirection must
// keep the same order: "wider" is index 2 and gives TopicDirection::wider. "auto" is readable here
// and is refused later, when the model had to choose.
template <class In>
Result<std::optional<TopicDirection>> read_direction(In& in) {
    return json::read_nullable(in, [](auto& x) -> Result<TopicDirection> {
        return static_cast<TopicDirection>(TRY(json::read_variant_index(x, kTopicDirectionNames)));
    });
}

// Cards and branches contain each other, so their readers do as well. CardFields::read is defined
// below, once BranchFields is complete.
struct BranchFields;

// A field's position in `fields` is the number passed to read(), so the table, the switch and the
// count in length_expecting have to change together. The entry without flags is the optional one,
// and it is read as nullable.
struct CardFields {
    using Record = DraftCard;
    static constexpr std::string_view expecting = "struct DraftCard";
    static constexpr std::string_view length_expecting = "struct DraftCard with 5 elements";
    static constexpr std::array<Field, 5> fields = {{{"title", true, false},
                                                     {"summary", true, false},
                                                     {"layerTitle", true, false},
                                                     {"layerIcon", true, false},
                                                     {"children"}}};
    template <class In>
    static Result<void> read(DraftCard& c, std::size_t field, In& in);
};

struct BranchFields {
    using Record = DraftBranch;
    static constexpr std::string_view expecting = "struct DraftBranch";
    static constexpr std::string_view length_expecting = "struct DraftBranch with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"ordered", true, false}, {"cards", true, false}}};
    template <class In>
    static Result<void> read(DraftBranch& b, std::size_t field, In& in) {
        // With two fields in the table, anything but 0 is "cards".
        if (field == 0) b.ordered = TRY(json::read_boolean(in));
        else b.cards = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<CardFields>(x); }));
        return {};
    }
};

template <class In>
Result<void> CardFields::read(DraftCard& c, std::size_t field, In& in) {
    switch (field) {
    case 0: c.title = TRY(json::read_text(in)); break;
    case 1: c.summary = TRY(json::read_text(in)); break;
    case 2: c.layerTitle = TRY(json::read_text(in)); break;
    case 3: c.layerIcon = TRY(json::read_text(in)); break;
    default: {
        auto branch = TRY(json::read_nullable(in, [](auto& x) { return json::read_record<BranchFields>(x); }));
        // Null gives no branch, but an object with an empty "cards" list gives a branch that holds
        // nothing. The difference matters at depth 1, where any branch at all makes the answer
        // badly shaped. Nesting is not measured here; check_topic_depth does that.
        c.children = branch ? std::make_shared<const DraftBranch>(std::move(*branch)) : nullptr;
        break;
    }
    }
    return {};
}

// The top layer has the same two keys as a branch, followed by the optional direction and
// overview. Whether an overview is needed depends on the direction, so that is checked when the
// draft is applied.
struct DraftFields {
    using Record = Draft;
    static constexpr std::string_view expecting = "struct Draft";
    static constexpr std::string_view length_expecting = "struct Draft with 4 elements";
    static constexpr std::array<Field, 4> fields = {
        {{"ordered", true, false}, {"cards", true, false}, {"direction"}, {"overview"}}};
    template <class In>
    static Result<void> read(Draft& d, std::size_t field, In& in) {
        switch (field) {
        case 0: d.ordered = TRY(json::read_boolean(in)); break;
        case 1: d.cards = TRY(json::read_sequence(in, [](auto& x) { return json::read_record<CardFields>(x); })); break;
        case 2: d.direction = TRY(read_direction(in)); break;
        default: d.overview = TRY(json::read_nullable(in, [](auto& x) { return json::read_record<CardFields>(x); }));
        }
        return {};
    }
};

struct SingleFields {
    using Record = SingleCardDraft;
    static constexpr std::string_view expecting = "struct SingleCardDraft";
    static constexpr std::string_view length_expecting = "struct SingleCardDraft with 2 elements";
    static constexpr std::array<Field, 2> fields = {{{"card", true, false}, {"direction"}}};
    template <class In>
    static Result<void> read(SingleCardDraft& d, std::size_t field, In& in) {
        if (field == 0) d.card = TRY(json::read_record<CardFields>(in));
        else d.direction = TRY(read_direction(in));
        return {};
    }
};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The backslash is escaped too; otherwise "\[" would become "\\[", an escaped backslash before a
// live bracket. With it, "\[" becomes "\\\[", and "a[1]" becomes "a\[1\]". Other Markdown, such as
// emphasis, passes through. Going byte by byte is fine for UTF-8, where these ASCII values do not
// occur inside longer characters.
std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '[' || c == ']' || c == '<' || c == '>') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Used for comparison only, so " Cell " and "cell" collide while the card keeps its own spelling.
std::string title_key(std::string_view title) { return to_lower_full(trim_white_space(title)); }

// The card's direct children as the tree derives them.
std::vector<std::string> direct_children(const model::CardTree& tree, std::string_view id) {
    std::vector<std::string> out;
    for (const auto& [child, distance] : model::cards_near(tree, id, 1))
        if (distance == 1) out.push_back(child);
    return out;
}

}  // namespace

Result<Draft> read_topic_draft(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<DraftFields>(r); });
}

Result<SingleCardDraft> read_single_card_draft(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<SingleFields>(r); });
}

// `direction` is the one requested and decides the slot; the model's own choice travels along in
// the draft, where apply_topic_draft needs it for "auto". A request for "auto" therefore fills
// `cards`, which fits both directions the model may choose.
Draft draft_from_single_card(SingleCardDraft single, TopicDirection direction) {
    Draft draft;
    draft.direction = single.direction;
    if (direction == TopicDirection::start) draft.overview = std::move(single.card);
    else draft.cards.push_back(std::move(single.card));
    return draft;
}

// A UUID has 36 characters, 4 of them hyphens, so the id is 6 + 32 = 38 characters long.
std::string new_topic_card_id() {
    std::string id = "topic-";
    for (char c : new_uuid_v4())
        if (c != '-') id.push_back(c);
    return id;
}

// The icon is compared as written, without trimming, and an unknown one leaves the card's default.
Card topic_card_from_draft(const DraftCard& draft, std::string id, bool escape, const IconNames& icons) {
    Card card;
    card.id = std::move(id);
    card.title = trimmed(draft.title);
    card.body = trimmed(draft.summary);
    if (escape) card.body = escape_markup(card.body);
    card.layerTitle = trimmed(draft.layerTitle);
    if (icons.contains(draft.layerIcon)) card.layerIcon = draft.layerIcon;
    // Sets an explicit empty list. An absent one would make apply_topic_draft derive the children
    // from the tree.
    card.children.emplace();
    return card;
}

// Titles are not compared here, so no card is dropped and the result has as many cards as the
// input.
std::vector<Card> single_layer_topic_cards(const std::vector<DraftCard>& cards, const IconNames& icons) {
    std::vector<Card> out;
    out.reserve(cards.size());
    for (const DraftCard& draft : cards) out.push_back(topic_card_from_draft(draft, new_topic_card_id(), false, icons));
    return out;
}

// Only ids, labels and titles are read from `cards`, so the caller still owns them and stores them
// afterwards. Linking can change the parent's body.
Result<void> attach_topic_children(Card& parent, const std::vector<Card>& cards, bool ordered, bool english) {
    // An absent list starts empty here, so a parent whose children are only derived from the tree
    // must be given them explicitly beforehand.
    if (!parent.children) parent.children.emplace();
    std::vector<model::NewCardLink> links;
    for (const Card& card : cards) {
        parent.children->push_back(card.id);
        if (ordered) parent.sequence.push_back(card.id);
        links.push_back({card.id, model::layer_label(card), card.title});
    }
    return model::link_new_cards(parent, links, english ? model::kReadMoreEn : model::kReadMoreRu);
}

// Works depth first, with `layers` counting down. With 2, the first call may hold cards, their
// children are checked with 1, and a grandchild meets 0 and fails; an empty branch at 0 is
// accepted. The subtraction below cannot wrap, since at 0 the loop is reached only with no cards
// to visit.
Result<std::vector<Card>> check_topic_depth(const std::vector<DraftCard>& cards, bool ordered, IdSet& titles,
                                            std::uint64_t layers, const IconNames& icons, bool english,
                                            std::vector<Card>& deeper) {
    (void)ordered;  // the caller hangs this layer; its order matters there
    if (layers == 0 && !cards.empty()) return Error(std::string(kTooManyLayers));
    std::vector<Card> out;
    for (const DraftCard& draft : cards) {
        // Comes before the branch is looked at, so nothing under a dropped card reaches `deeper`,
        // and excess layers there raise no error.
        if (!titles.insert(title_key(draft.title)).second) continue;
        Card card = topic_card_from_draft(draft, new_topic_card_id(), true, icons);
        if (draft.children) {
            // Each branch gets its own set, so one title may occur under two different parents but
            // not twice under the same one.
            IdSet below;
            std::vector<Card> children = TRY(check_topic_depth(draft.children->cards, draft.children->ordered, below,
                                                               layers - 1, icons, english, deeper));
            if (!children.empty()) {
                TRY(attach_topic_children(card, children, draft.children->ordered, english));
                // The children are moved only after being linked, as linking needs their ids. The
                // recursion has already added its own results, so for A over B over C, `deeper`
                // receives C and then B, while A is returned.
                for (Card& child : children) deeper.push_back(std::move(child));
            }
        }
        out.push_back(std::move(card));
    }
    return out;
}

// The existence of the card is checked first, then the state of the map. "start" passes only for
// the root of an empty map; the other directions need a map that already has content.
Result<const Card*> topic_map_guard(const Project& project, const model::CardTree& tree, std::string_view card_id,
                                    TopicDirection direction) {
    const Card* anchor = model::find_card(project, card_id);
    if (!anchor) return Error(std::string(model::kCardNotFound));
    const bool empty = model::is_empty_map(project);
    if (direction == TopicDirection::start) {
        if (empty && anchor->id == project.rootCardId) return anchor;
        return Error(std::string(kTopicMapExists));
    }
    if (empty) return Error(std::string(kCreateTopicOverview));
    if (direction != TopicDirection::wider) return anchor;
    // Depth 0 is the root, which has no parent to widen under, so new cards go below the root
    // itself.
    if (auto depth = tree.depths.find(anchor->id); depth != tree.depths.end() && depth->second == 0) return anchor;
    return card_level(project, tree, *anchor);
}

Result<AppliedTopic> apply_topic_draft(Project& project, const TopicPlacement& placement, Draft draft,
                                       const IconNames& icons) {
    // Taken before any edit, so the children derived from it below are those the map had
    // beforehand.
    const model::CardTree tree = model::card_tree(project, true);

    // Direction: the model's own choice when it was asked to make one.
    TopicDirection direction = placement.direction;
    // Only "deeper" and "wider" count as a choice. A missing direction, "start" or "auto" from the
    // model ends in an error before the project is touched.
    if (direction == TopicDirection::automatic) {
        if (!draft.direction ||
            (*draft.direction != TopicDirection::deeper && *draft.direction != TopicDirection::wider))
            return Error(std::string(kNoDirectionChosen));
        direction = *draft.direction;
    }
    const Card* guarded = TRY(topic_map_guard(project, tree, placement.cardId, direction));
    // For "wider" this is the id of the parent, which may differ from placement.cardId. It is
    // copied because the card is looked up again by id after the edits.
    const std::string anchor_id = guarded->id;
    const bool start = direction == TopicDirection::start;
    const bool single = placement.depth == 1;

    // A depth-1 answer is one card.
    if (single) {
        // "start" needs an overview and no cards; the other directions need exactly one card and
        // no overview. Neither card may have a branch. draft_from_single_card produces the
        // matching slot for each.
        const bool shaped = start ? draft.overview && draft.cards.empty() && !draft.overview->children
                                  : !draft.overview && draft.cards.size() == 1 && !draft.cards.front().children;
        if (!shaped) return Error(std::string(kDepthOneShape));
    }
    std::optional<Card> anchor_before;
    // Kept to compare the body and compute the old hash after linking has changed the card.
    if (!start) anchor_before = *guarded;

    // An explicit list wins, even an empty one; the tree is used only when the card has none.
    std::vector<std::string> current = guarded->children ? *guarded->children : direct_children(tree, anchor_id);
    // Seeded with the parent's title and those of its present children, so an answer that repeats
    // one of them adds no second card. Only check_topic_depth uses the set.
    IdSet titles{title_key(guarded->title)};
    for (const std::string& id : direct_children(tree, anchor_id))
        if (const Card* child = model::find_card(project, id)) titles.insert(title_key(child->title));

    std::vector<Card> top, deeper;
    if (single) {
        // For "start" the list is empty by the shape check, so `top` stays empty and the overview
        // is the whole answer.
        top = single_layer_topic_cards(draft.cards, icons);
    } else {
        // The cards directly in the draft are the first of `depth` layers. If every one repeats a
        // known title, `top` is empty and the answer is refused.
        top = TRY(
            check_topic_depth(draft.cards, draft.ordered, titles, placement.depth, icons, placement.english, deeper));
        if (top.empty()) return Error(std::string(kNoNewTopicCards));
    }

    AppliedTopic applied;
    if (start) {
        if (!draft.overview) return Error(std::string(kNoTopicOverview));
        // Takes the root's id, so upserting it below puts the overview in the root's place. The
        // new card starts without links, so the old sequence and children are carried over before
        // new ones are attached.
        Card overview = topic_card_from_draft(*draft.overview, project.rootCardId, !single, icons);
        overview.sequence = guarded->sequence;
        overview.children = current;
        if (is_default_project_title(project.title)) project.title = model::layer_label(overview);
        if (!top.empty()) TRY(attach_topic_children(overview, top, draft.ordered && !single, placement.english));
        // Read before the overview is moved into the project on the next line.
        project.topic = model::layer_label(overview);
        model::upsert_card(project, std::move(overview));
        applied.focusId = project.rootCardId;
        // The overview is counted only at depth 1, where it is the one card made. With 3 top cards
        // and 6 deeper ones the result is 9, without it.
        applied.added = top.size() + deeper.size() + (single ? 1 : 0);
    } else {
        Card* anchor = model::find_card(project, anchor_id);
        if (!anchor) return Error(std::string(model::kCardNotFound));
        // Makes derived children explicit first, so that attaching appends to them instead of
        // beginning a list with the new cards alone.
        anchor->children = current;
        // Only "deeper" adds to the parent's sequence. Cards added by "wider" join existing
        // siblings, so they are listed as children without becoming steps.
        const bool ordered = direction == TopicDirection::deeper && draft.ordered && !single;
        TRY(attach_topic_children(*anchor, top, ordered, placement.english));
        // `top` holds a card here: depth 1 requires exactly one and the other path refuses none.
        // The id has to be read before the cards are moved out below.
        applied.focusId = top.front().id;
        applied.added = top.size() + deeper.size();
    }
    for (Card& card : top) project.cards.push_back(std::move(card));
    for (Card& card : deeper) project.cards.push_back(std::move(card));

    // Cards that recorded the anchor's content as it was follow it to its new content.
    if (anchor_before) {
        // Found again by id instead of through the earlier pointer, because cards have been
        // appended since. An unchanged body needs no new hashes.
        const Card* anchor = model::find_card(project, anchor_id);
        if (anchor && anchor->body != anchor_before->body) {
            const std::string old_hash = model::card_content_hash(*anchor_before);
            const std::string new_hash = model::card_content_hash(*anchor);
            // Only entries equal to the old hash move on. If the content went from H1 to H2, a
            // card that recorded H1 now holds H2, while one that recorded an earlier H0 keeps it
            // and still shows that it lags behind.
            for (Card& card : project.cards)
                if (auto entry = card.dependencyHashes.find(anchor_id);
                    entry != card.dependencyHashes.end() && entry->second == old_hash)
                    entry->second = new_hash;
        }
    }

    // Runs last, when every id named in a children list or sequence has its card in the project
    // and the hashes are settled.
    applied.checked = TRY(model::validated_edit_text(project, nullptr));
    return applied;
}

}  // namespace mirrowlane::research
