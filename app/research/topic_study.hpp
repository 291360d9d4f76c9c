#pragma once

// A topic study: one structured model request that starts a topic map from a question or adds
// cards below or beside a card of it, saved with its prompt and history; when more depth was
// asked for than one answer card gives, a research run then extends that card.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/research/progress.hpp"
#include "app/research/records.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/research/topic_draft.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kSelectionLimit = 1200;
inline constexpr std::string_view kProjectLinkedToSources = "Этот проект привязан к исходникам";

// The `input` of study_topic; fields in declaration order (the array form's order).
struct TopicInput {
    std::string cardId;
    std::optional<std::string> question;
    std::string selection;
    TopicDirection direction = TopicDirection::start;
    std::uint64_t depth = 1;
    bool deepResearch = false;
    Language language = Language::ru;
};

// An object with the keys in any order (others skipped; null only for `question`; `cardId` and
// `direction` required) or an array of the values, the first four required.
Result<TopicInput> read_topic_input(const json::Value& value);
// The same from the argument's JSON text, where a key given twice is refused.
Result<TopicInput> read_topic_input_text(std::string_view text);

struct TopicRequest {
    store::ProjectView view;
    std::string cardId;
    std::string selection;
    std::optional<std::string> question;
    std::uint64_t depth = 1;
    bool deepResearch = false;
    Language language = Language::ru;
    TopicDirection direction = TopicDirection::start;
    app::AppState* state = nullptr;
    const platform::Channel* progress = nullptr;
    const platform::Channel* preview = nullptr;
    const store::Change* change = nullptr;  // the caller's open change
};

struct TopicProgress {
    store::ProjectView project;
    std::string cardId;  // the card to show next
    std::uint64_t added = 0;
    bool webSearchUnavailable = false;
    std::optional<std::string> expansionError;
    std::uint64_t pendingBranches = 0;
};

// {"project", "cardId", "added", "webSearchUnavailable", ["expansionError"], "pendingBranches"}.
std::string topic_progress_json(const TopicProgress& progress);

// The caller holds the operation lock and the change; nothing is stored before the save, and a
// failed expansion is reported in the result.
Result<TopicProgress> topic_study(TopicRequest request);

// An independent copy of the view.
inline store::ProjectView clone_project_view(const store::ProjectView& view) { return view; }

}  // namespace mirrowlane::research
