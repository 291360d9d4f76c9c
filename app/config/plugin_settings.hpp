#pragma once

// Settings the shell hands to its deep-link and updater plug-ins, by plug-in name.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::config {

// Plug-in name ("deep-link", "updater") to the JSON value that plug-in reads.
using PluginSettings = std::unordered_map<std::string, json::Value>;

// The update feed lives at this path on the download host.
inline constexpr std::string_view kUpdateFeedPath = "/downloads/update-windows.json";

// Where the deep-link plug-in registers each scheme in the Windows registry: a key under
// the classes root named after the scheme, holding these values and keys.
struct SchemeRegistryLayout {
    std::string_view classes_root = "Software\\Classes";
    std::string_view url_protocol_value = "URL Protocol";
    std::string_view default_icon_key = "DefaultIcon";
    std::string_view open_command_key = "shell\\open\\command";
};
inline constexpr SchemeRegistryLayout kSchemeRegistry{};

// The feed address on `host` ("downloads.example.org" or "host:port"); none for an empty host.
std::vector<std::string> updater_endpoints(std::string_view host);

// Both plug-ins' settings, the updater's with the feed on `updater_host` and the signing key
// `updater_pubkey` (base64 of a minisign public-key file). An empty host leaves the feed
// list empty and an empty key stays empty: the update check then fails instead of trusting
// an unknown feed or signer.
Result<PluginSettings> build_plugin_settings(std::string_view updater_host, std::string_view updater_pubkey);

// This build's feed host and signing key (the build settings MIRROWLANE_UPDATER_HOST and
// MIRROWLANE_UPDATER_PUBKEY).
std::string_view built_updater_host();
std::string_view built_updater_pubkey();

}  // namespace mirrowlane::config
