/*
 * Builds an upload by comparing the server's map with the local one. Each difference is recorded
 * twice: the new content goes into the delta, and a fingerprint of what the server had goes beside
 * it. The patch's history is left empty here.
 */
#include "core/sync/exchange.hpp"

#include <string_view>
#include <utility>

#include "core/model/digests.hpp"

namespace mirrowlane::sync {

using model::Card;
using model::Project;

Patch project_delta(const Project* remote, const Project& local, std::vector<std::string> resolved,
                    std::uint64_t cursor) {
    Patch patch;
    patch.projectId = local.projectId;
    patch.baseCursor = cursor;
    patch.resolves = std::move(resolved);

    const model::ProjectHeader header = model::project_header(local);
    if (remote == nullptr) {
        patch.delta.header = header;
    } else if (const model::ProjectHeader theirs = model::project_header(*remote); !(theirs == header)) {
        patch.delta.header = header;
        patch.beforeHeader = model::header_hash(theirs);
    }

    // Both sides indexed once (the first card of an id counts): a large map costs n log n, not n².
    std::map<std::string_view, std::pair<const Card*, const Card*>> ids;
    // The keys are views into the cards' own ids, so both projects must outlive this index.
    for (const auto& c : local.cards) ids.try_emplace(c.id, &c, nullptr);
    if (remote != nullptr)
        for (const auto& c : remote->cards) {
            auto& sides = ids.try_emplace(c.id, nullptr, nullptr).first->second;
            if (sides.second == nullptr) sides.second = &c;
        }
    for (const auto& [card_id, sides] : ids) {
        const auto [mine, theirs] = sides;
        // With a and b on the server, and a changed b and a new c here, a is sent as none with a
        // fingerprint, b as content with a fingerprint, and c as content without one.
        if (mine != nullptr && theirs != nullptr && *mine == *theirs) continue;
        patch.delta.cards.emplace(std::string(card_id), mine != nullptr ? std::optional<Card>(*mine) : std::nullopt);
        patch.beforeCards.emplace(std::string(card_id),
                                  theirs != nullptr ? std::optional(model::card_fingerprint(*theirs)) : std::nullopt);
    }
    return patch;
}

Delta card_delta(const Project* remote, const Project& local) { return project_delta(remote, local, {}, 0).delta; }

}  // namespace mirrowlane::sync
