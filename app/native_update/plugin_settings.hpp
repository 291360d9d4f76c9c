#pragma once

// What the updater reads from its entry ("updater") of the compiled-in plug-in settings.

#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::native_update {

struct UpdaterPluginSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;        // base64 of a minisign public-key file; may be empty
    std::string install_mode;  // how a Windows installer runs; unused on Linux
};

// Refuses a value that is not an object of "endpoints" (strings), "pubkey" (a string) and
// "windows" ({"installMode": string}), naming the entry and what is wrong.
Result<UpdaterPluginSettings> read_updater_plugin_settings(const json::Value& value);

// This build's settings, from the plug-in settings the configuration builds.
Result<UpdaterPluginSettings> compiled_updater_plugin_settings();

}  // namespace mirrowlane::native_update
