/*
 * Inspects folders and binds them to or detaches them from stored projects. A folder path passes
 * check_project_folder before it is handed to the store, and the store receives the canonical path
 * that check returns. The three changing functions share one order: take the operation lock, begin
 * a change in the signed-in author's name, run their checks, then make a single store call. A
 * failed check returns before that call.
 */
#include "app/folders/folder_commands.hpp"

#include "app/commands/command_support.hpp"
#include "core/base/file_info.hpp"
#include "core/base/system_error.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/store/folders.hpp"

namespace mirrowlane::app {
namespace {

// In a Git worktree or submodule, .git is a file rather than a directory, so both kinds count.
bool is_directory_or_file(const std::filesystem::path& path) {
    const FileKind kind = file_kind(path);
    return kind == FileKind::directory || kind == FileKind::regular;
}

}  // namespace

std::string project_title_for_folder(const std::optional<std::filesystem::path>& path) {
    constexpr std::string_view kDefault = model::kNewProjectTitle;
    if (!path) return std::string(kDefault);
    std::string text = path->native();
    // "/a/b/" names b as well; only the root itself has no last component.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = std::filesystem::path(text).filename().native();
    if (name.empty() || name == "/") return std::string(kDefault);
    // Kept in a named variable because cut below is a view into it.
    const std::string decoded = decode_utf8_lossy(name);
    // Trimmed again because cutting can leave a space at the end: with a limit of 3, "ab cd"
    // becomes "ab " and then "ab".
    const std::string_view cut = trim_white_space(cut_scalars(trim_white_space(decoded), kTitleLimit));
    if (cut.empty()) return std::string(kDefault);
    return std::string(cut);
}

Result<std::filesystem::path> check_project_folder(std::string_view path) {
    // System calls stop at a NUL, so a path holding one would be checked as a shorter path than
    // the one given.
    if (holds_nul(path)) return Error(std::string(kPathHoldsNul));
    const std::string text(path);
    if (text.empty() || text.front() != '/' || file_kind(text) != FileKind::directory)
        return Error(std::string(kChooseProjectFolder));
    auto canonical = real_path(text);
    if (!canonical) return Error(system_message(canonical.error())).context(std::string(kProjectFolderUnavailable));
    return std::move(*canonical);
}

std::string folder_inspection_to_json(const FolderInspection& inspection) {
    std::string out = "{\"name\":";
    json::append_string(out, inspection.name);
    out += ",\"path\":";
    json::append_string(out, inspection.path);
    out += ",\"git\":";
    out += inspection.git ? "true" : "false";
    out += '}';
    return out;
}

Result<FolderInspection> inspect_project_folder(std::string_view path) {
    const std::filesystem::path canonical = TRY(check_project_folder(path));
    return FolderInspection{
        .name = project_title_for_folder(canonical),
        .path = canonical.native(),
        .git = is_directory_or_file(canonical / ".git"),
    };
}

Result<store::ProjectView> bind_repository(AppState& state, std::string_view id, std::string_view path) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    // The title comes from the path as given, not from the canonical one that is stored.
    std::string name = project_title_for_folder(std::filesystem::path(std::string(path)));
    const std::filesystem::path canonical = TRY(check_project_folder(path));
    TRY(check_project_visible(state, id));
    return store::bind_folder(state.store, id, canonical.native(), std::move(name), &change);
}

Result<store::ProjectView> bind_repositories(AppState& state, std::string_view id,
                                             const std::vector<std::string>& paths) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    // Counted before the folders are looked up on disk; a path given twice counts twice.
    if (paths.size() > store::kMaxProjectFolders) return Error(std::string(store::kTooManyFolders));
    std::vector<store::FolderInput> inputs;
    inputs.reserve(paths.size());
    // One bad folder returns from this loop before the store is called, so none of the list is
    // bound.
    for (const std::string& path : paths) {
        const std::filesystem::path canonical = TRY(check_project_folder(path));
        inputs.push_back({canonical.native(), project_title_for_folder(std::filesystem::path(path))});
    }
    TRY(check_project_visible(state, id));
    return store::bind_folders(state.store, id, inputs, &change);
}

Result<store::ProjectView> detach_repository(AppState& state, std::string_view id, std::string_view folder_id) {
    OperationScope scope(state.operation_lock);
    store::Change change = store::begin_change(state.store, model::OperationKind::manual, signed_in_author(state));
    // No folder check here: a folder that has vanished from disk does not stop the detach at this
    // point.
    TRY(check_project_visible(state, id));
    return store::detach_folder(state.store, id, folder_id, &change);
}

}  // namespace mirrowlane::app
