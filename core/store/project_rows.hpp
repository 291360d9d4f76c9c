#pragma once

// One project lives in one `projects` row: the map as compact JSON and the columns the map
// does not carry. Loading, the validated save, the route and removal.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/sha256.hpp"
#include "core/model/records.hpp"
#include "core/model/validation.hpp"
#include "core/sources/source_files.hpp"
#include "core/store/access.hpp"
#include "core/store/prompts.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

using model::Project;

using sources::kPrimaryFolderId;
// Its name is computed from the path each time a view is loaded; only the path is stored.
using sources::ProjectFolder;

using model::kCardNotFound;
inline constexpr std::string_view kStaleSave =
    "Проект изменился с тех пор, как его открыли. Откройте его снова и повторите изменение";

// Which stored text a view was read from, so that saving it can tell whether the row changed
// since. Not part of the view's value: views compare by what they hold.
struct LoadedFrom {
    std::optional<Sha256Digest> digest;
    // Where the store keeps the map a save of this view wrote, and which of its maps that was:
    // while the view's map is still equal to it, its text is the view's map's text.
    std::weak_ptr<Store::LastSaved> saved_in;
    std::uint64_t saved_as = 0;
    friend bool operator==(const LoadedFrom&, const LoadedFrom&) { return true; }
};

// A project row as the commands see it; fields in the order of its JSON form.
struct ProjectView {
    Project project;
    std::optional<std::string> importPath;
    // The primary folder's path.
    std::optional<std::string> repository;
    // The primary folder first, then the others in the order they were linked.
    std::vector<ProjectFolder> folders;
    std::vector<std::string> route;
    // Ascending by bytes, each id once.
    std::set<std::string> stale;
    ProjectAccess access = ProjectAccess::owner;
    // Set by the reads; a successful save moves it to the text it wrote, so the same view can
    // be saved again. A view made from scratch has none and is saved over whatever is stored,
    // and stays so.
    mutable LoadedFrom loaded;
    friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

// A request to remember with the save that made the card.
struct CardPromptInput {
    std::string cardId;
    CardPromptKind kind = CardPromptKind::research;
    std::string text;
};

// The compact JSON object with the keys project, importPath, repository, folders, route,
// stale and access, in that order.
std::string project_view_to_json(const ProjectView& view);
// The same with the map's compact text given in place of the view's project.
std::string project_view_json_with(const ProjectView& view, std::string_view project_text);

// The row as stored, inside the caller's transaction if any; none when there is no row.
Result<std::optional<ProjectView>> load_project_row(Connection& connection, std::string_view project_id);

// As load_project_row without reading the map: the view's project is left empty, for a caller
// that holds the map the row was just written from.
Result<std::optional<ProjectView>> load_project_row_without_map(Connection& connection, std::string_view project_id);

// A consistent read of the row with its card links brought up to date in memory.
Result<ProjectView> load_project(const Store& store, std::string_view project_id);
// What load_project does to the map it read: older card-link trailers folded into the text.
void migrate_loaded_links(Project& project);

// project_view_to_json of load_project's view. A stored text this store holds the map of, whose
// records link migration leaves as they are, is answered as it is stored.
Result<std::string> load_project_json(const Store& store, std::string_view project_id);

// What the project list shows of the map of `project_id` this store holds (the one saved last, or
// the one a read kept) when `text` is byte for byte its stored text; none else. It is then what
// reading `text` gives.
std::optional<MapSummaries::Entry> known_summary(const Store& store, std::string_view project_id,
                                                 std::string_view text);

// As load_project, refused for a project this user may only view.
Result<ProjectView> load_editable_project(const Store& store, std::string_view project_id);
// Remembers the map of a view just read as the map this store saved last, checked as a save
// checks it, for a long run that saves the view once at its end: that save then checks only the
// cards the run changed and neither hashes nor reads the stored map again. Nothing is remembered
// when the map fails that check (the save reports it then) or the view has no digest.
void remember_loaded(const Store& store, const ProjectView& view);
// The map this store saved or remembered last, validated, for checking edits of it; none when
// there is none. Let go of it before saving: a save that finds it unshared writes over it in place.
std::shared_ptr<const model::ValidatedBase> last_saved_map(const Store& store);

// What the store lets go of once the program has been idle (a large save asks for it then): the
// records of the map saved last. Its compact text and digest stay, as a read keeps them (see
// Store::KeptMap), when link migration leaves the map as it is: a read of that same text is still
// answered with it, and an edit or anything else needing the records reads them again. A map held
// by a read stays as it is.
void drop_kept_records(const Store& store);

// Writes the map's compact JSON into the row, creating it; false when the stored text was
// already identical byte for byte, and then nothing was written.
Result<bool> save_project_value(Connection& connection, const Project& project);
// The same with the map's compact text already made.
Result<bool> save_project_text(Connection& connection, std::string_view project_id, std::string_view text);

// Saves the view's map and stale list in one validated transaction, with the prompt and the
// history operation of the change. A failure leaves the stored project exactly as it was. A view
// read from a text that is no longer stored fails with kStaleSave (kProjectNotFound when the row
// is gone): an older map never overwrites a newer one.
// `change` is the caller's own open change, which its writes are recorded under.
// `checked`, when given, is model::validated_edit_text's answer for exactly the view's map as it
// is now, taken by the caller without a base: the save writes its text instead of checking the
// map a second time.
Result<void> commit_project(const Store& store, const ProjectView& view, const std::optional<CardPromptInput>& prompt,
                            const Project* base, const Change* change = nullptr,
                            std::optional<model::ValidatedText> checked = std::nullopt);
inline Result<void> save_project(const Store& store, const ProjectView& view, const Change* change = nullptr) {
    return commit_project(store, view, std::nullopt, nullptr, change);
}
inline Result<void> save_project_with_prompt(const Store& store, const ProjectView& view, CardPromptInput prompt,
                                             const Change* change = nullptr) {
    return commit_project(store, view, std::move(prompt), nullptr, change);
}

// What an edit makes of a copy of one card of `map`; a failure refuses the edit with it.
using CardEdit = std::function<Result<void>(const Project& map, model::Card& card)>;

// The stored map with its card `card_id` replaced by what `edit` makes of it, saved as
// commit_project saves a view of it read at once (same checks, failures, text, history and
// answer) and answered as project_view_to_json of that view. Done on the map this store saved
// last when the row still holds its text: neither read nor copied, only the new card is checked
// against it, and the map is changed where the store keeps it. None when that map is not at hand
// or the edit is not one card changed in place (its id kept, its text changed): nothing was
// stored then, and the caller saves the edit the whole way.
Result<std::optional<std::string>> edit_kept_card(const Store& store, std::string_view project_id,
                                                  std::string_view card_id, const CardEdit& edit,
                                                  const Change* change = nullptr);

// The card path the user last walked; an id without a row changes nothing.
Result<void> set_route(const Store& store, std::string_view project_id, const std::vector<std::string>& route);

// Removes the project with its folders, edits, conflicts, prompts and history, and remembers
// the id as removed on this device.
Result<void> remove_project_rows(const Store& store, std::string_view project_id);

Result<bool> is_removed_project(Connection& connection, std::string_view project_id);

}  // namespace mirrowlane::store
