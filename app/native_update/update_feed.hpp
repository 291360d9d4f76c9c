#pragma once

// Where the update feed is asked. Normally the address of the compiled-in configuration; for
// tests on this machine, the endpoints file named by MIRROWLANE_ENDPOINTS may point the
// endpoint "updater" at a loopback origin ({"updater":"https://127.0.0.1:4443"}), and
// MIRROWLANE_ENDPOINTS_CA may then name the PEM file of the authority that origin's certificate
// comes from. The feed's path stays the program's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::native_update {

inline constexpr std::string_view kUpdaterEndpoint = "updater";

struct UpdateFeed {
    std::vector<std::string> endpoints;
    // Trusted instead of the system's certificates; only with an overridden origin.
    std::optional<std::filesystem::path> ca_file;
};

// `configured` unless `endpoints_text` (the endpoints file, if any) names "updater"; other
// names are other services' and left to them. Refuses an "updater" entry that is not an
// http or https origin on this machine.
Result<UpdateFeed> choose_update_feed(std::vector<std::string> configured, const std::optional<std::string>& endpoints_text,
                                      const std::optional<std::filesystem::path>& ca_file);

// The same with the compiled-in feed and the environment's files; read once at start.
Result<UpdateFeed> update_feed_from_environment();

}  // namespace mirrowlane::native_update
