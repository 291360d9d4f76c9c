#pragma once

// The research_project command: a map built, extended or answered from a linked folder, or a
// topic map started without one; and study_topic, which grows a topic map from one of its cards.

#include <optional>
#include <string>

#include "app/commands/dispatch.hpp"
#include "app/research/records.hpp"
#include "app/research/topic_study.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::research {

// Holds the operation lock and an assistant change for the whole command; a new project
// (no `id`) is stored only when a run saves it.
Result<ResearchProgress> research_project(app::AppState& state, const std::optional<std::string>& id,
                                          const Options& options, const platform::Channel& on_progress,
                                          const platform::Channel& on_preview);

// Under the operation lock and an assistant change; the project must exist and be editable.
Result<TopicProgress> study_topic(app::AppState& state, const std::string& id, TopicInput input,
                                  const platform::Channel& on_progress, const platform::Channel& on_preview);

void register_research_commands(app::CommandTable& table);

}  // namespace mirrowlane::research
