/*
 * Turns the "updater" entry of the built plug-in settings into a checked UpdaterPluginSettings.
 * The compiled variant builds the settings from the built-in host and key, finds the entry and
 * passes its value to the reader, which fills the result field by field and returns at the first
 * mismatch. A caller therefore gets a complete record or an error, not a half-filled one.
 */
#include "app/native_update/plugin_settings.hpp"

#include "app/config/plugin_settings.hpp"

namespace mirrowlane::native_update {
namespace {

Error wrong(std::string_view what) { return Error(std::string(what)).context("plug-in settings \"updater\""); }

}  // namespace

Result<UpdaterPluginSettings> read_updater_plugin_settings(const json::Value& value) {
    if (!value.is_object()) return wrong("not an object");
    UpdaterPluginSettings out;
    auto endpoints = value.find("endpoints");
    // A missing key and a value of the wrong type share one error; the end test must come first,
    // since that iterator cannot be dereferenced.
    if (endpoints == value.end() || !endpoints->is_array()) return wrong("\"endpoints\" is not a list");
    for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) return wrong("an endpoint is not a string");
        out.endpoints.push_back(endpoint.get<std::string>());
    }
    auto pubkey = value.find("pubkey");
    if (pubkey == value.end() || !pubkey->is_string()) return wrong("\"pubkey\" is not a string");
    out.pubkey = pubkey->get<std::string>();
    auto windows = value.find("windows");
    if (windows == value.end() || !windows->is_object()) return wrong("\"windows\" is not an object");
    auto mode = windows->find("installMode");
    if (mode == windows->end() || !mode->is_string()) return wrong("\"windows\".\"installMode\" is not a string");
    out.install_mode = mode->get<std::string>();
    return out;
}

Result<UpdaterPluginSettings> compiled_updater_plugin_settings() {
    auto settings = TRY(config::build_plugin_settings(config::built_updater_host(), config::built_updater_pubkey()));
    auto entry = settings.find("updater");
    if (entry == settings.end()) return Error("no entry").context("plug-in settings \"updater\"");
    return read_updater_plugin_settings(entry->second);
}

}  // namespace mirrowlane::native_update
