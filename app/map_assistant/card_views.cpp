/*
 * Turns cards of a project into JSON values: a full view of one card with its relations, a short
 * search entry, and a summary of a selected branch. Parents and incoming relations are not read
 * from the card itself but gathered by scanning the other cards and the tree. Unknown ids come
 * back as errors, and absent optional fields as null.
 */
#include "app/map_assistant/card_views.hpp"

#include <algorithm>
#include <limits>

#include "core/base/utf8.hpp"
#include "core/model/json_forms.hpp"
#include "core/sources/source_files.hpp"

namespace mirrowlane::app {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value optional_number(const std::optional<std::uint64_t>& n) {
    return n ? json::Value(*n) : json::Value(nullptr);
}

json::Value id_list(const std::vector<std::string>& ids) {
    json::Value out = json::Value::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
}

}  // namespace

// On success the pointer is never null. It points into the project, so it must not outlive the
// project or a change to its card list.
Result<const model::Card*> require_card(const model::Project& project, std::string_view id) {
    const model::Card* card = model::find_card(project, id);
    if (!card) return Error(std::string(kUnknownCardId) + std::string(id));
    return card;
}

std::vector<std::string> linked_card_ids(std::string_view body) {
    std::vector<std::string> ids;
    for (auto& link : model::card_links(body)) ids.push_back(std::move(link.id));
    return ids;
}

Result<json::Value> card_relations_view(const model::Project& project, const model::CardTree& tree, std::string_view id,
                                        std::optional<std::size_t> body_limit) {
    const model::Card& card = *TRY(require_card(project, id));

    std::string_view body = card.body;
    bool truncated = false;
    // The limit counts bytes and may fall inside a character, so the cut moves back to a boundary:
    // "abcdé" is 6 bytes, and a limit of 5 yields "abcd". A body exactly as long as the limit
    // stays whole and is not marked truncated.
    if (body_limit && *body_limit < body.size()) {
        body = body.substr(0, floor_char_boundary(body, *body_limit));
        truncated = true;
    }

    json::Value parents = json::Value::array();
    json::Value incoming = json::Value::array();
    for (const model::Card& other : project.cards) {
        // The tree is asked for children only, so a parent is found as any card whose children
        // include this one; there may be several.
        const auto& children = model::tree_value(tree, other.id);
        if (std::ranges::find(children, card.id) != children.end()) parents.push_back(other.id);
        for (const model::Relation& relation : other.relations) {
            if (relation.target != card.id) continue;
            incoming.push_back({{"fromId", other.id}, {"relation", model::relation_to_json_value(relation)}});
            // One entry per source card: if another card has two relations to this one, only the
            // first is listed.
            break;
        }
    }

    json::Value outgoing = json::Value::array();
    for (const model::Relation& relation : card.relations) outgoing.push_back(model::relation_to_json_value(relation));

    json::Value sources = json::Value::array();
    for (const model::Source& source : card.sources) {
        // A source without a folder id is reported under the primary folder, so folderId is never
        // null here.
        sources.push_back({{"folderId", source.folderId.value_or(std::string(sources::kPrimaryFolderId))},
                           {"path", source.path},
                           {"startLine", optional_number(source.startLine)},
                           {"endLine", optional_number(source.endLine)}});
    }

    json::Value view = json::Value::object();
    view["body"] = std::string(body);
    view["children"] = id_list(model::tree_value(tree, card.id));
    view["id"] = card.id;
    view["incomingRelations"] = std::move(incoming);
    view["layerIcon"] = optional_text(card.layerIcon);
    view["layerTitle"] = optional_text(card.layerTitle);
    // Taken from the full body, so links beyond the cut are still listed when the body is
    // truncated.
    view["linkedCards"] = id_list(linked_card_ids(card.body));
    view["outgoingRelations"] = std::move(outgoing);
    view["parents"] = std::move(parents);
    view["position"] = card.position ? model::position_to_json_value(*card.position) : json::Value(nullptr);
    view["questionParent"] = card.origin ? json::Value(card.origin->parentId) : json::Value(nullptr);
    view["sequence"] = id_list(card.sequence);
    view["sources"] = std::move(sources);
    view["title"] = card.title;
    view["truncated"] = truncated;
    return view;
}

json::Value find_cards_entry(const model::Card& card) {
    // The layer title wins over the card's own title whenever it is set.
    return {{"id", card.id}, {"title", card.layerTitle ? *card.layerTitle : card.title}};
}

Result<json::Value> resolve_selected_branch(const model::Project& project, const model::CardTree& tree,
                                            std::string_view id) {
    const model::Card* card = model::find_card(project, id);
    if (!card) return Error(std::string(kMissingBranch));
    // The largest possible distance means that depth does not limit the count.
    const auto reached = model::cards_near(tree, card->id, std::numeric_limits<std::uint64_t>::max());
    return json::Value{{"cardCount", reached.size()}, {"id", card->id}, {"title", model::layer_label(*card)}};
}

}  // namespace mirrowlane::app
