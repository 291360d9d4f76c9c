#pragma once

// Where the update commands ask, as the application state keeps it (chosen at start by
// native_update::update_feed_from_environment).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirrowlane::native_update {

struct UpdateFeed {
    std::vector<std::string> endpoints;
    // Trusted instead of the system's certificates; only with an overridden origin.
    std::optional<std::filesystem::path> ca_file;
};

}  // namespace mirrowlane::native_update
