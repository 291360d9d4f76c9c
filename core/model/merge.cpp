/*
 * Carries the edited cards and those with an origin from a stored map into a fresh import, then
 * follows their references breadth-first to add stored cards the import lacks. The queue is seeded
 * with the cards to keep, and `carried` drops repeats, so reference cycles end. The merged map is
 * returned only once it validates.
 */
#include "core/model/merge.hpp"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/model/hierarchy.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {

Result<Project> merge_imported(Project imported, const Project& stored) {
    std::unordered_map<std::string_view, const Card*> stored_by_id;
    for (const Card& card : stored.cards) stored_by_id.try_emplace(card.id, &card);
    std::unordered_set<std::string> imported_ids;
    for (const Card& card : imported.cards) imported_ids.insert(card.id);

    std::deque<const Card*> queue;
    for (const Card& card : stored.cards)
        if (card.edited || card.origin) queue.push_back(&card);

    std::set<std::string> carried;
    while (!queue.empty()) {
        const Card* card = queue.front();
        queue.pop_front();
        if (!carried.insert(card->id).second) continue;
        upsert_card(imported, clone_card(*card));
        imported_ids.insert(card->id);
        for (const std::string& id : card_references(*card)) {
            // A card reached only by reference yields to the import's card with that id. An id
            // found in neither map is left for validation.
            if (imported_ids.contains(id)) continue;
            if (auto found = stored_by_id.find(id); found != stored_by_id.end()) queue.push_back(found->second);
        }
    }
    TRY(validate_project(imported));
    return imported;
}

}  // namespace mirrowlane::model
