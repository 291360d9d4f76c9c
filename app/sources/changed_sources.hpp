#pragma once

// Which cards of a project cite files that changed since they were written, and every card that
// depends on them. File digests are kept between calls in the application state.

#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// Ascending by bytes, each id once. `recheck` reads every file again.
Result<std::vector<std::string>> changed_source_cards(AppState& state, std::string_view id, bool recheck);

}  // namespace mirrowlane::app
