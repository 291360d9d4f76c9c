#pragma once

// Everything the shell needs to know about the program before it opens a window: identity,
// the window "main", the pages' security policy, where the front-end comes from, the plug-in
// settings, the package information, the icon and the access authority for shell commands.
// Built once at start from compiled-in values and never changed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/access_table.hpp"
#include "app/config/plugin_settings.hpp"
#include "app/config/security_policy.hpp"
#include "app/config/version.hpp"
#include "app/config/window_icon.hpp"
#include "core/base/error.hpp"
#include "platform/bridge/assets.hpp"

namespace mirrowlane::config {

enum class WindowTheme : std::uint8_t { light, dark };
enum class TitleBarStyle : std::uint8_t { standard, transparent, overlay };

// How a window is created. The member defaults are the values a window gets when its
// settings leave a key out; the program's window departs from them in size, minimum size,
// title and frame only. Absent optionals mean "not set".
struct MainWindowSettings {
    std::string label = "main";
    bool create = true;              // created by the shell at start
    std::string url = "index.html";  // a page of the embedded front-end, not an outside address
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> prevent_overflow_margin;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;  // the system's frame and title bar
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    bool no_redirection_bitmap = false;
    std::optional<WindowTheme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::standard;
    std::optional<std::pair<double, double>> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<std::vector<std::string>> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
    std::optional<bool> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::filesystem::path> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    std::string scroll_bar_style = "default";
    bool limit_navigations_to_app_bound_domains = false;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;

    friend bool operator==(const MainWindowSettings&, const MainWindowSettings&) = default;
};

// An http(s) address split into its parts; `path` keeps its leading "/".
struct HttpUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

// Fails on anything but "http://" or "https://", a host, a port and an optional path.
Result<HttpUrl> parse_http_url(std::string_view text);
// "scheme://host:port/path".
std::string url_text(const HttpUrl& url);

struct BuildSettings {
    HttpUrl dev_url;                      // the front-end's development server
    std::filesystem::path frontend_dist;  // built front-end, relative to the shell's project folder
};

struct BundleSettings {
    std::vector<std::string> icons;  // relative to the shell's project folder
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string_view package_name;
};

struct AppContext {
    // Identity. Start-up may extend `identifier` with a profile suffix.
    std::string product_name;
    std::string version;
    std::string identifier;

    // The window list's one entry, the window "main".
    MainWindowSettings main_window;
    // The pages' policy, and the same rendered as the header text the shell sends.
    SecurityPolicy security_policy;
    std::string content_security_policy;

    BuildSettings build;
    BundleSettings bundle;
    PluginSettings plugins;
    PackageInfo package;
    std::optional<WindowIcon> default_window_icon;
    AccessAuthority access;
    // The front-end's files, handed in by the caller.
    platform::EmbeddedAssets assets;
};

// The package version of this build ("0.1.10").
std::string_view program_version();

// Builds the context from the compiled-in values and takes `assets` as its front-end. Reads
// no file, environment variable or registry; a missing icon is logged and left absent. A
// failure means a broken build and ends start-up.
Result<AppContext> build_app_context(platform::EmbeddedAssets assets);

}  // namespace mirrowlane::config
