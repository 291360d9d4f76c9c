/*
 * Links folders to a project, unlinks them and answers where they are. One folder, the primary,
 * has its path in the project's own row, and the others have rows in project_folders. When the
 * primary is unlinked, its path moves to a row there under kPrimaryFolderId, which bind_folders
 * looks for in order to restore it. Both changing calls load the project, check access, write,
 * reload and record the operation within one transaction, so the view returned is what was stored.
 */
#include "core/store/folders.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/base/sha256.hpp"
#include "core/model/validation.hpp"
#include "core/store/history.hpp"
#include "core/store/texts.hpp"

namespace mirrowlane::store {
namespace fs = std::filesystem;
namespace {

// Holds the path for comparisons, its text for the database and the name offered for an empty map.
struct ResolvedFolder {
    fs::path path;
    std::string text;
    std::string name;
};

Result<ResolvedFolder> resolve_folder(const FolderInput& input) {
    std::error_code ec;
    // Resolves links and dots, so two spellings of one folder give the same path and count as one.
    // It fails if the path does not exist.
    fs::path canonical = fs::canonical(fs::path(input.path), ec);
    if (ec) return Error(ec.message()).context(std::string(sources::kRepositoryUnavailable));
    if (!fs::is_directory(canonical, ec)) return Error("Укажите папку репозитория");
    // Taken before the path is moved into the result below.
    std::string text = path_text(canonical);
    return ResolvedFolder{std::move(canonical), std::move(text), input.name};
}

// Turns a project that is not there into an error, so callers always work with a real view.
Result<ProjectView> reload(Connection& connection, std::string_view project_id) {
    auto view = TRY(load_project_row(connection, project_id));
    if (!view) return Error(std::string(kProjectNotFound));
    return std::move(*view);
}

// Called inside the transaction, so the access level checked is the one in force for the writes
// that follow.
Result<ProjectView> load_editable_row(Connection& connection, std::string_view project_id) {
    auto view = TRY(reload(connection, project_id));
    if (is_view_only(view.access)) return Error(std::string(kViewOnly));
    return view;
}

Result<void> set_repository(Connection& connection, std::string_view project_id, std::string_view path) {
    auto update = TRY(connection.prepare("UPDATE projects SET repository=?1 WHERE id=?2"));
    update.bind(1, path).bind(2, project_id);
    TRY(update.execute());
    return {};
}

Result<void> delete_folder_row(Connection& connection, std::string_view project_id, std::string_view folder_id) {
    auto remove = TRY(connection.prepare("DELETE FROM project_folders WHERE project_id=?1 AND id=?2"));
    remove.bind(1, project_id).bind(2, folder_id);
    TRY(remove.execute());
    return {};
}

}  // namespace

// The id depends on the path text alone, so the same folder gets the same id in any project. It is
// "folder-" and the first 24 hex digits of the hash, 31 characters in all.
std::string folder_id_for(std::string_view path_text) {
    std::string id = "folder-";
    id.append(sha256_hex(path_text), 0, 24);
    return id;
}

Result<ProjectView> bind_folders(const Store& store, std::string_view project_id,
                                 const std::vector<FolderInput>& inputs, const Change* change) {
    // Paths are resolved before the database is touched, and the first bad one ends the call.
    std::vector<ResolvedFolder> folders;
    folders.reserve(inputs.size());
    for (const FolderInput& input : inputs) folders.push_back(TRY(resolve_folder(input)));

    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction& tx) -> Result<ProjectView> {
        Connection& c = tx.connection();
        ProjectView before = TRY(load_editable_row(c, project_id));

        std::vector<fs::path> known;
        known.reserve(before.folders.size());
        for (const ProjectFolder& folder : before.folders) known.push_back(folder.path);

        // The path of a primary folder unlinked earlier, if there is one. It decides below whether
        // a folder returns to its old place.
        std::optional<fs::path> detached;
        {
            auto query = TRY(c.prepare("SELECT path FROM project_folders WHERE project_id=?1 AND id=?2"));
            query.bind(1, project_id).bind(2, kPrimaryFolderId);
            if (TRY(query.step())) detached = fs::path(std::string(query.column_text(0)));
        }

        bool changed = false;
        for (const ResolvedFolder& folder : folders) {
            // Folders accepted earlier in this call are in the list too, so one given twice is
            // linked once, and one already linked is skipped without an error.
            if (std::ranges::find(known, folder.path) != known.end()) continue;
            // Has to be read before the folder joins the list, or it would never be true.
            const bool first = known.empty();
            known.push_back(folder.path);
            // The new folder is already counted, so exactly kMaxProjectFolders may be linked and
            // the next one fails.
            if (known.size() > kMaxProjectFolders) return Error(std::string(kTooManyFolders));

            // An empty project that has no folder now and no primary set aside takes its first one
            // as primary, along with its name. Given folders A and B, such a project is renamed
            // after A and stores A as its repository, while B gets an ordinary row, since the list
            // is no longer empty by then.
            if (first && !detached && model::is_empty_map(before.project)) {
                Project renamed = before.project;
                model::rename_map(renamed, folder.name);
                TRY(model::validate_project(renamed));
                TRY(save_project_value(c, renamed));
                TRY(set_repository(c, project_id, folder.text));
            } else if (detached && *detached == folder.path) {
                TRY(set_repository(c, project_id, folder.text));
                // The path now lives in the project's row again, so the copy set aside must go.
                // Clearing the variable as well keeps this branch from being taken again in the
                // loop.
                TRY(delete_folder_row(c, project_id, kPrimaryFolderId));
                detached.reset();
            } else {
                // All other folders land here, including the first folder of a project whose map
                // already has content: it is linked but neither becomes primary nor renames the
                // map.
                auto insert = TRY(c.prepare("INSERT INTO project_folders(project_id,id,path) VALUES (?1,?2,?3)"));
                insert.bind(1, project_id).bind(2, folder_id_for(folder.text)).bind(3, folder.text);
                TRY(insert.execute());
            }
            changed = true;
        }

        // Read back rather than patched in memory, so that the result carries the ids and order
        // the store gives.
        ProjectView after = TRY(reload(c, project_id));
        // Only the renaming touches the map, so only it can leave an operation or a stamp.
        if (changed)
            TRY(record_operation(store, c, &before.project, nullptr, after.project, OperationKind::manual, change));
        return after;
    });
}

Result<ProjectView> detach_folder(const Store& store, std::string_view project_id, std::string_view folder_id,
                                  const Change* change) {
    auto connection = TRY(connect(store));
    return in_transaction(connection, [&](Transaction& tx) -> Result<ProjectView> {
        Connection& c = tx.connection();
        ProjectView before = TRY(load_editable_row(c, project_id));
        auto folder = std::ranges::find(before.folders, folder_id, &ProjectFolder::id);
        // An id that is not linked is no error: the project comes back as it was, with no
        // operation recorded, so unlinking twice does no harm.
        if (folder == before.folders.end()) return before;

        if (folder->id != kPrimaryFolderId) {
            TRY(delete_folder_row(c, project_id, folder_id));
        } else {
            // The path is kept aside, so that linking the folder again makes it primary again.
            auto keep =
                TRY(c.prepare("INSERT INTO project_folders(project_id,id,path) VALUES (?1,?2,?3) "
                              "ON CONFLICT(project_id,id) DO UPDATE SET path=excluded.path"));
            // The path comes from the view loaded before any change. If an older path is still set
            // aside, the conflict clause replaces it, so there is at most one per project.
            keep.bind(1, project_id).bind(2, kPrimaryFolderId).bind(3, before.repository);
            TRY(keep.execute());
            auto update = TRY(c.prepare("UPDATE projects SET repository=NULL WHERE id=?1"));
            update.bind(1, project_id);
            TRY(update.execute());
        }

        ProjectView after = TRY(reload(c, project_id));
        TRY(record_operation(store, c, &before.project, nullptr, after.project, OperationKind::manual, change));
        return after;
    });
}

// No id means the primary folder, just as its own id does. The result is empty when that folder is
// not linked or the id is unknown; the path is not checked on disk.
std::optional<fs::path> folder_path(const ProjectView& view, std::optional<std::string_view> folder_id) {
    if (!folder_id || *folder_id == kPrimaryFolderId) {
        if (!view.repository) return std::nullopt;
        return fs::path(*view.repository);
    }
    for (const ProjectFolder& folder : view.folders)
        if (folder.id == *folder_id) return folder.path;
    return std::nullopt;
}

sources::SourceFiles source_folders(const ProjectView& view) {
    std::optional<fs::path> primary;
    if (view.repository) primary = fs::path(*view.repository);
    std::vector<ProjectFolder> others;
    // The primary folder is handed over separately, so it is left out here and does not appear
    // twice in the set.
    for (const ProjectFolder& folder : view.folders)
        if (folder.id != kPrimaryFolderId) others.push_back(folder);
    return sources::source_folder_set(std::move(primary), others);
}

}  // namespace mirrowlane::store
