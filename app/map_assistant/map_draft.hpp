#pragma once

// The staged state of one map request, shared by the run and the in-process map-tool server,
// and the server value that carries the request's scope with it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/language.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_files.hpp"

namespace mirrowlane::app {

// One selected folder; its file index is built on first use.
struct FolderScope {
    std::filesystem::path path;
    std::string name;
    std::optional<std::vector<std::string>> files;
};

// One successful read of a file range.
struct ReadRecord {
    std::string digest;
    std::vector<std::string> lines;
    std::uint64_t startLine = 1;
};

struct AnswerOutcome {
    std::string text;
    friend bool operator==(const AnswerOutcome&, const AnswerOutcome&) = default;
};
struct ClarifyOutcome {
    std::string question;
    std::vector<std::string> options;
    friend bool operator==(const ClarifyOutcome&, const ClarifyOutcome&) = default;
};
struct ChangedOutcome {
    std::string summary;
    friend bool operator==(const ChangedOutcome&, const ChangedOutcome&) = default;
};

// What a terminal tool leaves for the run.
struct MapOutcome {
    std::variant<AnswerOutcome, ClarifyOutcome, ChangedOutcome> kind;
    std::optional<std::string> chatIcon;
    std::optional<json::Value> projectIdentity;
    friend bool operator==(const MapOutcome&, const MapOutcome&) = default;
};

// The lower-cased ids, titles and layer titles of the staged cards in one buffer, which
// find_cards scans instead of walking the cards themselves.
struct CardSearchText {
    std::string text;
    std::vector<std::size_t> starts;  // where each card's part begins, in card order
};

struct MapDraft {
    model::Project project;
    // Built by the first find_cards after a change of `project`; whoever replaces the project
    // goes through stage_project, which drops it.
    std::shared_ptr<const CardSearchText> search_text;
    std::optional<MapOutcome> outcome;
    std::map<std::string, FolderScope> folders;
    std::map<std::pair<std::string, std::string>, std::vector<ReadRecord>> reads;
    std::uint64_t read_bytes = 0;
};

// The draft behind its mutex. A tool that fails while holding it leaves the draft as it was
// before the call, so the lock never stays unusable.
struct SharedDraft {
    std::mutex mutex;
    MapDraft draft;
};

using LinksScope = std::vector<std::set<std::string>>;

// Copied freely; every copy refers to the same draft.
struct MapToolServer {
    std::shared_ptr<const LinksScope> links_scope;
    std::shared_ptr<SharedDraft> draft;
    Language language = Language::en;
    bool read_only = false;
};

// Puts a changed map in place of the staged one.
void stage_project(MapDraft& draft, model::Project project);

// Stages `project` with the request's folders; no links scope, not read-only.
MapToolServer make_map_draft(model::Project project, Language language,
                             const std::vector<sources::ProjectFolder>& folders);

// Confines the request to the selected branches' cards.
MapToolServer share_value(MapToolServer server, LinksScope branches);

// Moves the outcome out of the draft.
std::optional<MapOutcome> take_map_outcome(const MapToolServer& server);

// A copy of the staged project.
model::Project staged_project(const MapToolServer& server);

// Whether the request's scope admits the tool; names outside the catalog are admitted.
bool tool_in_scope(const MapToolServer& server, std::string_view tool, bool has_folders);

}  // namespace mirrowlane::app
