#pragma once

// Where the update feed is asked. Normally the address of the compiled-in configuration; for
// tests on this machine, the endpoint "updater" of the endpoints table (core/ai/endpoints.hpp,
// from MIRROWLANE_ENDPOINTS) may name a loopback origin, and MIRROWLANE_ENDPOINTS_CA may then
// name the PEM file of the authority that origin's certificate comes from. The feed's path
// stays the program's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/update_feed.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::native_update {

inline constexpr std::string_view kUpdaterEndpoint = "updater";

// `configured` when `override_origin` is empty; else that origin joined with the feed's path,
// trusting `ca_file`.
UpdateFeed choose_update_feed(std::vector<std::string> configured, std::string_view override_origin,
                              const std::optional<std::filesystem::path>& ca_file);

// The compiled-in feed, or the installed endpoints' "updater" origin with MIRROWLANE_ENDPOINTS_CA.
Result<UpdateFeed> update_feed_from_environment();

}  // namespace mirrowlane::native_update
