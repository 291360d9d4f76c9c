/*
 * Looks up, replaces and renames cards held in a Project's card vector, and derives a map's
 * header, emptiness and layer labels from them. Lookups are linear scans by id, so the first card
 * with an id wins wherever duplicates exist. rename_map relies on is_empty_map, and both reach the
 * root through find_card and rootCardId.
 */
#include "core/model/records.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"

namespace mirrowlane::model {
namespace {

// The start hints a new map's root card carries; the first two are the ones new maps get.
constexpr std::array<std::string_view, 4> kPlaceholderBodies = {
    kNewProjectBody,
    kNewProjectBodyEn,
    "Запустите ресерч, чтобы построить карту проекта.",
    "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.",
};

}  // namespace

const Card* find_card(const Project& project, std::string_view id) {
    for (const Card& card : project.cards)
        if (card.id == id) return &card;
    return nullptr;
}

Card* find_card(Project& project, std::string_view id) {
    // Casting const away is sound because the project passed in is itself mutable.
    return const_cast<Card*>(find_card(static_cast<const Project&>(project), id));
}

void upsert_card(Project& project, Card card) {
    // The id is read before the card is moved from.
    if (Card* existing = find_card(project, card.id)) {
        *existing = std::move(card);
        return;
    }
    project.cards.push_back(std::move(card));
}

ProjectHeader project_header(const Project& project) {
    return {project.schemaVersion, project.title, project.rootCardId, project.topic};
}

void rename_map(Project& project, std::string title) {
    // The old map title must still be in place here, since the root follows only while the two
    // titles match.
    if (is_empty_map(project)) {
        Card* root = find_card(project, project.rootCardId);
        if (root != nullptr && root->title == project.title && !root->edited) root->title = title;
    }
    project.title = std::move(title);
}

bool is_empty_map(const Project& project) {
    const Card* root = find_card(project, project.rootCardId);
    if (root == nullptr) return false;
    if (std::ranges::find(kPlaceholderBodies, std::string_view(root->body)) == kPlaceholderBodies.end()) return false;
    // Only the root itself is exempt: a second card under the root's id is content like any other.
    return std::ranges::all_of(project.cards,
                               [&](const Card& card) { return &card == root || card.origin.has_value(); });
}

std::string layer_label(const Card& card) {
    // The match is exact and precedes trimming: with an origin, "Explanation" yields the card's
    // title, while " Explanation" is trimmed and shown as "Explanation".
    if (card.origin && card.layerTitle &&
        (*card.layerTitle == kExplanationLayerEn || *card.layerTitle == kExplanationLayerRu))
        return card.title;
    if (card.layerTitle) {
        std::string_view trimmed = trim_white_space(*card.layerTitle);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return card.title;
}

}  // namespace mirrowlane::model
