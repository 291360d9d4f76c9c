/*
 * Finds cards whose cited files no longer match their recorded digests, then adds the cards that
 * depend on them. Sources are gathered into lists, compared under a lock with a digest cache
 * shared between calls, and the cards found start a walk over the dependencies. The ordered set of
 * ids yields the sorted result without duplicates.
 */
#include "app/sources/changed_sources.hpp"

#include <map>
#include <set>

#include "app/commands/command_support.hpp"
#include "core/store/folders.hpp"

namespace mirrowlane::app {

Result<std::vector<std::string>> changed_source_cards(AppState& state, std::string_view id, bool recheck) {
    const store::ProjectView view = TRY(load_visible_project(state, id));

    // The sources with a recorded digest in a linked folder, and the card each belongs to.
    std::vector<std::filesystem::path> folders;
    std::map<std::filesystem::path, std::size_t> folder_index;
    std::vector<sources::RecordedSource> recorded;
    std::vector<const std::string*> owners;
    for (const model::Card& card : view.project.cards) {
        for (const model::Source& source : card.sources) {
            if (!source.sha256) continue;
            auto folder = store::folder_path(view, source.folderId ? std::optional<std::string_view>(*source.folderId)
                                                                   : std::nullopt);
            if (!folder) continue;
            // A new folder takes the next index and a repeated one keeps its own: folders A, B, A
            // give 0, 1, 0 and two list entries.
            auto [at, added] = folder_index.try_emplace(*folder, folders.size());
            if (added) folders.push_back(*folder);
            recorded.push_back({at->second, source.path, *source.sha256});
            // Has to stay in step with `recorded`, because the indexes returned below are used to
            // look up owners.
            owners.push_back(&card.id);
        }
    }

    std::set<std::string> changed;
    {
        // Held over both the clearing and the comparison, so no other call uses the cache in
        // between.
        std::lock_guard lock(state.source_versions.mutex);
        if (recheck) state.source_versions.value.clear();
        for (std::size_t i : sources::changed_sources(state.source_versions.value, folders, recorded))
            changed.insert(*owners[i]);
    }

    // Every card that depends on a changed card is changed too, through any chain.
    std::map<std::string_view, std::vector<std::string_view>> dependents;
    for (const model::Card& card : view.project.cards)
        for (const std::string& dependency : card.dependsOn) dependents[dependency].push_back(card.id);
    std::vector<std::string> work(changed.begin(), changed.end());
    // Only ids new to `changed` are queued, so cards that depend on each other cannot loop
    // forever.
    while (!work.empty()) {
        const std::string next = std::move(work.back());
        work.pop_back();
        auto found = dependents.find(next);
        if (found == dependents.end()) continue;
        for (std::string_view dependent : found->second)
            if (changed.emplace(dependent).second) work.emplace_back(dependent);
    }
    return std::vector<std::string>(changed.begin(), changed.end());
}

}  // namespace mirrowlane::app
