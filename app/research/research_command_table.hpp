#pragma once

// The research_project command: a map built, extended or answered from a linked folder.

#include <optional>
#include <string>

#include "app/commands/dispatch.hpp"
#include "app/research/records.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::research {

// Holds the operation lock and an assistant change for the whole command; a new project
// (no `id`) is stored only when a run saves it.
Result<ResearchProgress> research_project(app::AppState& state, const std::optional<std::string>& id,
                                          const Options& options, const platform::Channel& on_progress,
                                          const platform::Channel& on_preview);

void register_research_commands(app::CommandTable& table);

}  // namespace mirrowlane::research
