#include "app/settings/settings_view.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/environment.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::app {
namespace {

void write_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        json::append_string(out, items[i]);
    }
    out += ']';
}

bool env_set(const std::string& name) { return env_text(name.c_str()).has_value(); }

// A Google OAuth client given through the environment, under the first name prefix that has one.
bool google_client_in_env() {
    constexpr std::array<std::string_view, 3> prefixes = {"MIRROWLANE", "PLUMTAB", "SLATECUE"};
    return std::ranges::any_of(prefixes, [](std::string_view prefix) {
        const std::string base = std::string(prefix) + "_GOOGLE_OAUTH_";
        return env_set(base + "CLIENT_ID") && env_set(base + "CLIENT_SECRET");
    });
}

}  // namespace

std::string settings_view_to_json(const SettingsView& view) {
    std::string out = "{\"preferences\":";
    out += store::preferences_to_json(view.preferences);
    out += ",\"toolAccess\":";
    out += store::tool_access_to_json(view.toolAccess);
    out += ",\"connectedProviders\":";
    write_list(out, view.connectedProviders);
    out += ",\"oauthProviders\":";
    write_list(out, view.oauthProviders);
    out += ",\"googleOAuthReady\":";
    out += view.googleOAuthReady ? "true" : "false";
    out += ",\"aiConnected\":";
    out += view.aiConnected ? "true" : "false";
    out += ",\"mobile\":";
    out += view.mobile ? "true" : "false";
    out += '}';
    return out;
}

Result<SettingsView> get_settings(AppState& state) {
    SettingsView view;
    view.preferences = TRY(store::read_preferences(state.store));
    // The connection table is the AI connections' own; until it exists no provider is connected.
    view.aiConnected =
        std::ranges::find(view.connectedProviders, view.preferences.provider) != view.connectedProviders.end();
    view.toolAccess = TRY(store::read_tool_access(state.store));
    view.googleOAuthReady = google_client_in_env();
    view.mobile = false;
    return view;
}

}  // namespace mirrowlane::app
