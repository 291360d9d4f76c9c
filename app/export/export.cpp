/*
 * Builds the map file text by editing a loaded view of the project: excerpts not chosen are
 * dropped, chosen ones are refreshed from the project's folders. The first source that fails ends
 * the whole export. Validation comes last so that it sees the final excerpts.
 */
#include "app/export/export.hpp"

#include <set>

#include "app/commands/command_support.hpp"
#include "core/base/sha256.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"
#include "core/sources/source_files.hpp"
#include "core/store/folders.hpp"

namespace mirrowlane::app {

// Two sources that cite the same file in the same folder share one key and are chosen together.
std::string source_key(const model::Source& source) {
    if (!source.folderId || *source.folderId == sources::kPrimaryFolderId) return source.path;
    return *source.folderId + ":" + source.path;
}

Result<std::string> export_project(AppState& state, std::string_view id,
                                   const std::vector<std::string>& included_paths) {
    store::ProjectView view = TRY(load_visible_project(state, id));
    const std::set<std::string, std::less<>> included(included_paths.begin(), included_paths.end());
    sources::SourceFiles files = store::source_folders(view);

    for (model::Card& card : view.project.cards) {
        for (model::Source& source : card.sources) {
            // Chosen keys that match no source are ignored without an error.
            if (!included.contains(source_key(source))) {
                source.excerpt.reset();
                continue;
            }
            sources::SourceRefresh checked = TRY(sources::refresh_source(files, source));
            // A source reported as changed is tolerated only when an excerpt is already stored,
            // which is then exported as it stands.
            if (checked.changed) {
                if (source.excerpt) continue;
                return Error(std::string(kRefreshBeforeExport) + source.path);
            }
            if (!checked.text) continue;
            // A cut fragment, or an excerpt that no longer matches, must not pass for the cited text.
            if (source.fragmentSha256 && sha256_hex(*checked.text) != *source.fragmentSha256)
                return Error(std::string(kFullExcerptFailed) + source.path);
            // The hash test has to come first, because the text is moved away here.
            checked.source.excerpt = std::move(*checked.text);
            source = std::move(checked.source);
        }
    }
    TRY(model::validate_project(view.project));
    return model::map_file_text(view.project);
}

}  // namespace mirrowlane::app
