/*
 * Builds the JSON settings for the deep-link and updater plug-ins from an embedded table plus two
 * values fixed at compile time. The table supplies everything except the updater's feed list and
 * key, which are written over it afterwards, so host and key can differ between builds while the
 * table stays the same. A failed parse or check returns an error and no settings.
 */
#include "app/config/plugin_settings.hpp"

#include "app/config/data_file.hpp"

#ifndef MIRROWLANE_UPDATER_HOST
#error "the build defines MIRROWLANE_UPDATER_HOST"
#endif
#ifndef MIRROWLANE_UPDATER_PUBKEY
#error "the build defines MIRROWLANE_UPDATER_PUBKEY"
#endif

namespace mirrowlane::config {

// The bytes of plugin_settings.json, embedded by the build.
extern const std::string_view plugin_settings_text;

std::string_view built_updater_host() { return MIRROWLANE_UPDATER_HOST; }
std::string_view built_updater_pubkey() { return MIRROWLANE_UPDATER_PUBKEY; }

std::vector<std::string> updater_endpoints(std::string_view host) {
    if (host.empty()) return {};
    return {"https://" + std::string(host) + std::string(kUpdateFeedPath)};
}

Result<PluginSettings> build_plugin_settings(std::string_view updater_host, std::string_view updater_pubkey) {
    auto root = TRY(json::parse_value(plugin_settings_text).context("plug-in settings"));
    TRY(data::expect_keys(root, {"deep-link", "updater"}).context("plug-in settings"));
    PluginSettings settings;
    settings["deep-link"] = *TRY(data::member(root, "deep-link"));

    json::Value updater = *TRY(data::member(root, "updater"));
    // The keyed writes below need an object to write into.
    if (!updater.is_object()) return Error("plug-in settings: \"updater\" is not an object");
    updater["endpoints"] = updater_endpoints(updater_host);
    updater["pubkey"] = std::string(updater_pubkey);
    settings["updater"] = std::move(updater);
    return settings;
}

}  // namespace mirrowlane::config
