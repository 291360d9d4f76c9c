/*
 * Picks the update feed: the compiled-in endpoints, or the overriding "updater" origin, which
 * replaces the whole list.
 */
#include "app/native_update/update_feed.hpp"

#include "app/config/plugin_settings.hpp"
#include "app/native_update/plugin_settings.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/environment.hpp"

namespace mirrowlane::native_update {

UpdateFeed choose_update_feed(std::vector<std::string> configured, std::string_view override_origin,
                              const std::optional<std::filesystem::path>& ca_file) {
    // Without an override ca_file is dropped, so the extra authority never applies to the
    // configured feed.
    if (override_origin.empty()) return {.endpoints = std::move(configured)};
    // Plain concatenation: the origin must end without a slash if the path begins with one.
    return {.endpoints = {std::string(override_origin) + std::string(config::kUpdateFeedPath)}, .ca_file = ca_file};
}

Result<UpdateFeed> update_feed_from_environment() {
    auto plugin = TRY(compiled_updater_plugin_settings());
    std::optional<std::filesystem::path> ca_file;
    if (auto path = env_text("MIRROWLANE_ENDPOINTS_CA")) ca_file = *path;
    return choose_update_feed(std::move(plugin.endpoints), ai::endpoints().origin(kUpdaterEndpoint), ca_file);
}

}  // namespace mirrowlane::native_update
