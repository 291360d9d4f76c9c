/*
 * Reads the code fragments a card cites and opens them in an editor. Reading and prefetching load
 * the visible project, build one folder set from it and hand both to the same lookup, which finds
 * the source, refreshes it against the files and notes whether its folder is linked. Opening is
 * stricter: it requires a linked folder, resolves the file inside it and settles on a line before
 * the editor starts. TRY passes an error straight back, so the first failing step ends the call.
 */
#include "app/sources/source_commands.hpp"

#include <algorithm>

#include "app/commands/command_support.hpp"
#include "app/sources/editor.hpp"
#include "core/json/writer.hpp"
#include "core/model/json_forms.hpp"
#include "core/sources/confined.hpp"
#include "core/sources/source_files.hpp"
#include "core/store/folders.hpp"

namespace mirrowlane::app {
namespace {

// The pointer leads into `project`, so it may be used only while the caller's view lives and its
// cards stay unchanged. An unknown card and an index past the end give the same error: with one
// source, index 1 fails.
Result<const model::Source*> find_source(const model::Project& project, std::string_view card_id, std::uint64_t index) {
    const model::Card* card = model::find_card(project, card_id);
    if (card == nullptr || index >= card->sources.size()) return Error(std::string(kSourceNotFound));
    return &card->sources[index];
}

// The view borrows the text held in `source.folderId`, so the source must outlive it and keep its
// id while the view is in use.
std::optional<std::string_view> folder_id_of(const model::Source& source) {
    if (!source.folderId) return std::nullopt;
    return std::string_view(*source.folderId);
}

Result<SourceReadView> find_source_fragment(const store::ProjectView& view, sources::SourceFiles& files,
                                            std::string_view card_id, std::uint64_t index) {
    const model::Source* source = TRY(find_source(view.project, card_id, index));
    sources::SourceRefresh checked = TRY(sources::refresh_source(files, *source));
    if (!checked.text) return Error(std::string(kExcerptUnavailable));
    // The flag comes from the folder link alone, not from how the text was found.
    const bool historical = !store::folder_path(view, folder_id_of(*source)).has_value();
    return SourceReadView{std::move(checked.source), std::move(*checked.text), historical};
}

}  // namespace

std::string source_read_view_to_json(const SourceReadView& view) {
    std::string out = "{\"source\":";
    model::write_source(view.source, out);
    out += ",\"content\":";
    json::append_string(out, view.content);
    out += ",\"historical\":";
    out += view.historical ? "true" : "false";
    out += '}';
    return out;
}

std::string source_location_to_json(const SourceLocation& location) {
    return "{\"line\":" + std::to_string(location.line) + ",\"atLine\":" + (location.atLine ? "true" : "false") + "}";
}

Result<SourceReadView> read_source(AppState& state, std::string_view id, std::string_view card_id,
                                   std::uint64_t index) {
    const store::ProjectView view = TRY(load_visible_project(state, id));
    sources::SourceFiles files = store::source_folders(view);
    return find_source_fragment(view, files, card_id, index);
}

Result<std::vector<std::optional<SourceReadView>>> prefetch_source_excerpts(
    AppState& state, std::string_view id, const std::vector<SourceExcerptRequest>& excerpts) {
    // Checked before the project is loaded, so too many requests fail with this message whatever
    // the id is.
    if (excerpts.size() > kPrefetchLimit) return Error(std::string(kTooManyExcerpts));
    const store::ProjectView view = TRY(load_visible_project(state, id));
    sources::SourceFiles files = store::source_folders(view);
    std::vector<std::optional<SourceReadView>> views;
    views.reserve(excerpts.size());
    for (const SourceExcerptRequest& request : excerpts) {
        auto found = find_source_fragment(view, files, request.cardId, request.index);
        // One entry is pushed per request, which keeps results aligned with requests; the error
        // text of a failed one is dropped.
        views.push_back(found ? std::optional(std::move(*found)) : std::nullopt);
    }
    return views;
}

Result<SourceLocation> open_source(AppState& state, std::string_view id, std::string_view card_id, std::uint64_t index,
                                   std::optional<std::uint64_t> line) {
    const store::ProjectView view = TRY(load_visible_project(state, id));
    // A copy, because the folder id is cleared below while the view must stay as loaded.
    model::Source source = *TRY(find_source(view.project, card_id, index));
    const std::optional<std::filesystem::path> folder = store::folder_path(view, folder_id_of(source));
    if (!folder) return Error(std::string(kLinkRepositoryFolder));

    // The folder set makes the folder canonical, with the store's message when it cannot.
    sources::SourceFiles files = TRY(sources::repository_folder(folder));
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a repository's folder set holds that folder
    const std::filesystem::path file = TRY(sources::resolve_source_path(*files.primary(), source.path));
    // The new set was made from this one folder, so the project's id for it no longer applies. The
    // folder lookup above needs that id and has to come first.
    source.folderId.reset();
    const sources::SourceRefresh checked = TRY(sources::refresh_source(files, source));

    const std::uint64_t start = checked.source.startLine.value_or(1);
    std::uint64_t end = start;
    if (checked.source.endLine) {
        end = *checked.source.endLine;
    } else if (checked.text) {
        end = start + static_cast<std::uint64_t>(std::ranges::count(*checked.text, '\n'));
    }
    const std::uint64_t shown = line && *line >= start && *line <= end ? *line : start;
    const bool at_line = TRY(open_in_editor(file, shown));
    return SourceLocation{shown, at_line};
}

}  // namespace mirrowlane::app
