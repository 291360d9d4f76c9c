#pragma once

// The card commands that have a model write: answers to a question about a card, the rewrite of
// a branch, the refresh of cards whose sources changed, and documents from selected cards.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "app/commands/language.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/records.hpp"
#include "core/sources/source_files.hpp"
#include "core/store/project_rows.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::app {

struct AskArgs {
    std::string id;
    std::optional<std::string> cardId;
    std::string selection;
    std::optional<std::uint64_t> selectionOccurrence;
    std::optional<std::string> question;
    Language language = Language::ru;
};

struct AnswerReply {
    store::ProjectView project;
    std::string cardId;
};
std::string answer_reply_json(const AnswerReply& reply);

Result<AnswerReply> answer_question(AppState& state, AskArgs args, platform::Channel preview);

// True when the map changed.
bool attach_answer_card(model::Project& project, std::string_view parent_id, std::string_view child_id);

struct RegenerateArgs {
    std::string id;
    std::string cardId;
    std::optional<std::string> note;
    std::uint64_t depth = 0;
    bool deepResearch = false;
    Language language = Language::ru;
};
Result<store::ProjectView> regenerate_branch(AppState& state, RegenerateArgs args, platform::Channel progress);

// The context of one branch card and the card's sources as they are to be stored.
struct RevisionContext {
    json::Value context;
    std::vector<model::Source> sources;
};
Result<RevisionContext> revision_card_context(const model::Card& card, const std::vector<const model::Card*>& incoming,
                                              const std::optional<std::string>& note, sources::SourceFiles& folders,
                                              bool deep_research);
std::string revision_output_schema();

struct RefreshReply {
    store::ProjectView project;
    std::uint64_t updated = 0;
    std::uint64_t relocated = 0;
    std::uint64_t checked = 0;
    std::vector<std::string> errors;
};
std::string refresh_reply_json(const RefreshReply& reply);

// What a source refresh does with one card: leaves it, brings its sources up to date, has the
// model rewrite it, or only marks it stale while a card it depends on is stale.
enum class RefreshAction : std::uint8_t { keep, relocate, rewrite, mark_stale };
// From the card's sources read again (`records`, none when its files did not change) and the
// cards it depends on: those rewritten in this run with a new title or body (`changed_text`),
// the stale ones, and the map's card of an id (`card_of`, null for an id without a card).
RefreshAction refresh_action(const model::Card& card, std::span<const sources::SourceRefresh> records,
                             const std::set<std::string, std::less<>>& changed_text, const std::set<std::string>& stale,
                             const std::function<const model::Card*(std::string_view)>& card_of);
Result<RefreshReply> refresh_project(AppState& state, std::string_view id, Language language,
                                     platform::Channel progress);

enum class DocumentFormat : std::uint8_t { markdown, mermaid, text };
inline constexpr std::array<std::string_view, 3> kDocumentFormatNames{"markdown", "mermaid", "text"};

struct DocumentArgs {
    std::string id;
    std::vector<std::string> cardIds;
    DocumentFormat format = DocumentFormat::markdown;
    std::string title;
    std::string instruction;
    Language language = Language::ru;
};
Result<json::Value> selection_document_request(const model::Project& project, const DocumentArgs& args);
Result<std::string> generate_selection_document(AppState& state, const DocumentArgs& args);

void register_generation_commands(CommandTable& table);

}  // namespace mirrowlane::app
