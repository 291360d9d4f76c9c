/*
 * Checks the compiled-in permission catalog against expected tables typed out here, and the parser
 * and resolver against small JSON tables. The fixture builds the catalog once, and its tests read
 * that one shared object through lookup helpers that report a miss and let the test go on. Where a
 * plug-in follows a naming rule, expected permissions are generated from a command list and
 * compared as whole structs, so an extra field fails as surely as a wrong command. Fixed counts
 * back up the generated expectations. The tests outside the fixture parse their own tables and do
 * not need the shared catalog.
 */
#include "app/config/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

// Splits on runs of whitespace, so empty text gives an empty vector, which the "scope" row of the
// fs groups relies on. Long lists below are adjacent literals that the compiler joins. Each piece
// needs its trailing space, or the last word of one line fuses with the first word of the next.
std::vector<std::string> words(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Turns a command name into the form used in identifiers: "copy_file" becomes "copy-file". The
// argument is taken by value, so the caller's command stays intact for the comparison with
// commands_allowed.
std::string hyphenated(std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
}

// The catalog's maps iterate in byte order, so the result is always sorted. A list compared with
// it must therefore be written in byte order too, not in order of meaning.
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
}

// Builds a scope list of one-key objects, for example {"url": "tel:*"}, in the order given. Scope
// lists are compared as vectors, so that order is part of the expectation.
std::vector<ScopeEntry> entries(std::string_view key, std::initializer_list<std::string_view> values) {
    std::vector<ScopeEntry> out;
    for (auto v : values) out.push_back(json::Value{{std::string(key), std::string(v)}});
    return out;
}

// The tests share one catalog and only read it. A test that changed it would alter what later
// tests in the same run see.
class Catalog : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. ASSERT_TRUE returns from the function on
    // failure, so the value is moved out of `built` only when there is one.
    static void SetUpTestSuite() {
        auto built = build_permission_catalog();
        ASSERT_TRUE(built) << built.error().joined();
        catalog_ = new PermissionCatalog(std::move(*built));
    }
    static void TearDownTestSuite() { delete catalog_; }

    // Records a failure for an unknown key and returns an empty manifest, so the caller gets a
    // valid reference and the test can report further mismatches. An ASSERT macro cannot be used
    // here, since it returns void from the enclosing function.
    static const PluginManifest& manifest(std::string_view key) {
        const PluginManifest* m = find_manifest(*catalog_, key);
        if (!m) ADD_FAILURE() << "no manifest " << key;
        static const PluginManifest empty;
        return m ? *m : empty;
    }
    static const Permission& permission(std::string_view key, std::string_view id) {
        const auto& perms = manifest(key).permissions;
        auto it = perms.find(id);
        if (it == perms.end()) ADD_FAILURE() << "no permission " << id << " in " << key;
        static const Permission empty;
        return it == perms.end() ? empty : it->second;
    }
    // Resolves the members one after another into a single result, giving the union of their
    // commands and scopes. With no platform named it resolves for Linux, which decides which web
    // view entries appear in scope_denied.
    static ResolvedPermissions resolved(std::string_view key, std::initializer_list<std::string_view> members,
                                        Platform platform = Platform::os_linux) {
        ResolvedPermissions out;
        for (auto m : members) {
            auto r = resolve_permission(*catalog_, key, m, platform, out);
            // GoogleTest evaluates the streamed message only when the check fails, so error() is
            // not called on a successful result.
            EXPECT_TRUE(r) << key << " " << m << ": " << r.error().joined();
        }
        return out;
    }

    // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
    static PermissionCatalog* catalog_;
};
// Null until SetUpTestSuite has run. The helpers dereference it, so they must be called from a
// running test and not from the initialiser of a static object.
PermissionCatalog* Catalog::catalog_ = nullptr;

// Pins the full list of manifests, so adding or removing a plug-in means changing this list. A
// prefix sorts first, which puts "core" ahead of "core:app".
TEST_F(Catalog, ManifestsInKeyOrder) {
    EXPECT_EQ(keys_of(*catalog_),
              words("core core:app core:event core:image core:menu core:path core:resources core:tray "
                    "core:webview core:window deep-link dialog fs opener updater"));
    for (const auto& [key, m] : *catalog_) {
        // FAIL() returns from the test, which keeps the dereferences of default_set below from
        // reaching an absent value.
        if (!m.default_set) FAIL() << key;
        EXPECT_EQ(m.default_set->identifier, "default") << key;
        EXPECT_EQ(m.default_set->description, "") << key;
        EXPECT_FALSE(m.global_scope_schema) << key;
        // fs is the one manifest with named sets besides its default; FsSets covers them.
        if (key != "fs") {
            EXPECT_TRUE(m.permission_sets.empty()) << key;
        }
    }
    EXPECT_TRUE(manifest("core").permissions.empty());
    // value_or turns an absent default set into one with no members, so absence shows up as a
    // failed comparison instead of an access to an empty optional. The member order is the
    // catalog's own and is not sorted, unlike the map keys.
    EXPECT_EQ(manifest("core").default_set.value_or(PermissionSet{}).members,
              words("core:path:default core:event:default core:window:default core:webview:default core:app:default "
                    "core:image:default core:resources:default core:menu:default core:tray:default"));
}

// The manifests whose every permission follows the command rule: "allow-" and "deny-" and
// the command with hyphens, one command each, nothing else.
struct RuleManifest {
    // The catalog key, including "core:" for the core plug-ins.
    std::string_view key;
    // Commands with underscores, in byte order. Underscore and hyphen both sort below the
    // lowercase letters, so the order still holds once the names are hyphenated into identifiers.
    std::string_view commands;
    // Identifiers of the default set in the order the catalog lists them, which is compared
    // exactly. It need not be sorted: core:event starts with "allow-listen" although "allow-emit"
    // sorts lower.
    std::string_view default_members;
};
// Eleven of the fifteen manifests. "core" has no permissions of its own, while dialog, opener and
// fs depart from the one-command rule and have their own tests below.
constexpr RuleManifest kRuleManifests[] = {
    {"core:app",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers identifier name "
     "register_listener remove_data_store remove_listener set_app_theme set_dock_visibility supports_multiple_windows "
     "toolkit_version version",
     "allow-version allow-name allow-toolkit-version allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at set_accelerator "
     "set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp set_checked "
     "set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get allow-popup "
     "allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text allow-is-enabled "
     "allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp allow-set-as-help-menu-for-nsapp "
     "allow-is-checked allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname allow-basename "
     "allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip allow-set-title "
     "allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools print "
     "reparent set_webview_auto_resize set_webview_background_color set_webview_focus set_webview_position "
     "set_webview_size set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy get_all_windows "
     "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled "
     "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
     "maximize minimize monitor_from_point outer_position outer_size primary_monitor request_user_attention "
     "scale_factor scene_identifier set_always_on_bottom set_always_on_top set_background_color set_badge_count "
     "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable set_fullscreen "
     "set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow set_simple_fullscreen "
     "set_size set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title toggle_maximize "
     "unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused allow-is-decorated "
     "allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable allow-is-visible allow-is-enabled "
     "allow-title allow-current-monitor allow-primary-monitor allow-monitor-from-point allow-available-monitors "
     "allow-cursor-position allow-theme allow-is-always-on-top allow-activity-name allow-scene-identifier "
     "allow-internal-toggle-maximize"},
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

// Builds the expected permissions from the command list alone. For updater, four commands give
// eight identifiers: "allow-check", "allow-download", "allow-download-and-install",
// "allow-install", then the same four with "deny-". A command added to the catalog must be added
// to the table above as well.
TEST_F(Catalog, RuleManifestsHoldOnePermissionPairPerCommand) {
    for (const auto& m : kRuleManifests) {
        SCOPED_TRACE(m.key);
        auto commands = words(m.commands);
        std::vector<std::string> expected;
        expected.reserve(commands.size());
        // Two loops, not one, because the map sorts every "allow-" identifier before every "deny-"
        // one.
        for (const auto& c : commands) expected.push_back("allow-" + hyphenated(c));
        for (const auto& c : commands) expected.push_back("deny-" + hyphenated(c));
        const auto& perms = manifest(m.key).permissions;
        EXPECT_EQ(keys_of(perms), expected);
        for (const auto& c : commands) {
            // Compares the whole struct. Fields not named in the expected value stay empty or
            // absent, so a stray description, version, scope or platform list in the catalog fails
            // here.
            EXPECT_EQ(permission(m.key, "allow-" + hyphenated(c)),
                      (Permission{.identifier = "allow-" + hyphenated(c), .commands_allowed = {c}}));
            EXPECT_EQ(permission(m.key, "deny-" + hyphenated(c)),
                      (Permission{.identifier = "deny-" + hyphenated(c), .commands_denied = {c}}));
        }
        EXPECT_EQ(manifest(m.key).default_set.value_or(PermissionSet{}).members, words(m.default_members));
    }
}

// Holds the sizes as plain numbers, so a command dropped from both the catalog and the table above
// is still noticed. Permissions are twice the commands: core:app has 16 commands and so 32
// permissions.
TEST_F(Catalog, CorePluginCounts) {
    struct Case {
        std::string_view key;
        std::size_t permissions, defaults;
    };
    std::size_t total = 0;
    for (auto [key, permissions, defaults] : std::initializer_list<Case>{{"core:app", 32, 8},
                                                                         {"core:event", 8, 4},
                                                                         {"core:image", 10, 5},
                                                                         {"core:menu", 44, 22},
                                                                         {"core:path", 16, 8},
                                                                         {"core:resources", 2, 1},
                                                                         {"core:tray", 24, 12},
                                                                         {"core:webview", 36, 4},
                                                                         {"core:window", 158, 28}}) {
        EXPECT_EQ(manifest(key).permissions.size(), permissions) << key;
        EXPECT_EQ(manifest(key).default_set.value_or(PermissionSet{}).members.size(), defaults) << key;
        total += manifest(key).permissions.size();
    }
    // 32 + 8 + 10 + 44 + 16 + 2 + 24 + 36 + 158 = 330.
    EXPECT_EQ(total, 330u);
}

// Guards the sort order where one identifier is the start of another: the shorter comes first,
// with nothing in between.
TEST_F(Catalog, PrefixSortsBeforeItsExtensions) {
    auto ids = keys_of(manifest("core:menu").permissions);
    // Gives the index of an identifier, or the list's size when it is missing. A missing
    // "allow-remove" would give size + 1 on the left below, which no index can equal.
    auto at = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    EXPECT_EQ(at("allow-remove") + 1, at("allow-remove-at"));
    EXPECT_LT(at("allow-set-as-app-menu"), at("allow-set-as-help-menu-for-nsapp"));
}

// The default set of "core" names only other manifests' default sets, so this exercises the step
// from one manifest into another.
TEST_F(Catalog, CoreDefaultSetResolvesToTheNineDefaults) {
    auto all = resolved("core", {"default"});
    // The sum of the nine default sets: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92. Nothing
    // collapses in the union, because a command key carries its plug-in: image, menu and tray each
    // have `new`, yet yield three different keys.
    EXPECT_EQ(all.allowed.size(), 92u);
    EXPECT_TRUE(all.denied.empty());
    EXPECT_TRUE(all.scope_allowed.empty());

    // Resolves each of the nine separately and compares the union, so a right count made up of
    // wrong commands does not pass.
    std::set<std::string, std::less<>> union_of_nine;
    for (auto key : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                     "core:resources", "core:menu", "core:tray"}) {
        auto one = resolved(key, {"default"});
        union_of_nine.insert(one.allowed.begin(), one.allowed.end());
    }
    EXPECT_EQ(all.allowed, union_of_nine);

    // Of the webview commands only four are in its default set.
    auto webview = resolved("core:webview", {"default"});
    // The resolved commands come from a std::set, so they are listed here in byte order and not in
    // the order of the default set.
    EXPECT_EQ(std::vector<std::string>(webview.allowed.begin(), webview.allowed.end()),
              words("plugin:webview|get_all_webviews plugin:webview|internal_toggle_devtools "
                    "plugin:webview|webview_position plugin:webview|webview_size"));
    // Of the window commands that change a window, only the drag region's double click.
    auto window = resolved("core:window", {"default"});
    EXPECT_TRUE(window.allowed.contains("plugin:window|internal_toggle_maximize"));
    for (auto changing : {"plugin:window|maximize", "plugin:window|minimize", "plugin:window|close",
                          "plugin:window|set_title", "plugin:window|start_dragging", "plugin:window|toggle_maximize"})
        EXPECT_FALSE(window.allowed.contains(changing)) << changing;
}

// The ask, confirm and message permissions all act on the one command `message`. As a result
// "deny-ask" denies the same command that "allow-confirm" and "allow-message" allow; the three
// cannot be told apart by command.
TEST_F(Catalog, DialogOperationsShareTheMessageCommand) {
    struct Case {
        std::string_view id;
        std::vector<std::string> allows, denies;
    };
    // Rows stand in byte order of the identifier, because the ids collected from them double as
    // the expected key list.
    const std::vector<Case> cases = {{"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
                                     {"allow-message", {"message"}, {}}, {"allow-open", {"open"}, {}},
                                     {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
                                     {"deny-confirm", {}, {"message"}},  {"deny-message", {}, {"message"}},
                                     {"deny-open", {}, {"open"}},        {"deny-save", {}, {"save"}}};
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        // emplace_back, since the conversion from string_view to std::string is explicit and
        // push_back would not compile.
        ids.emplace_back(c.id);
        EXPECT_EQ(permission("dialog", c.id), (Permission{.identifier = std::string(c.id),
                                                          .commands_allowed = c.allows,
                                                          .commands_denied = c.denies}));
    }
    EXPECT_EQ(keys_of(manifest("dialog").permissions), ids);
    EXPECT_EQ(manifest("dialog").default_set.value_or(PermissionSet{}).members,
              words("allow-message allow-save allow-open"));
}

// "allow-default-urls" only contributes URL patterns and allows no command. The default set
// therefore lists it next to "allow-open-url", which brings the command but no scope of its own.
TEST_F(Catalog, OpenerDefaultUrlsCarriesAScopeAndNoCommand) {
    EXPECT_EQ(keys_of(manifest("opener").permissions),
              words("allow-default-urls allow-open-path allow-open-url allow-reveal-item-in-dir deny-open-path "
                    "deny-open-url deny-reveal-item-in-dir"));
    const Permission& urls = permission("opener", "allow-default-urls");
    EXPECT_EQ(urls, (Permission{.identifier = "allow-default-urls",
                                .scope_allowed = entries("url", {"mailto:*", "tel:*", "http://*", "https://*"})}));
    EXPECT_EQ(manifest("opener").default_set.value_or(PermissionSet{}).members,
              words("allow-open-url allow-reveal-item-in-dir allow-default-urls"));
    for (const auto& [id, p] : manifest("opener").permissions)
        if (id != "allow-default-urls") {
            // Tests for an absent list, not an empty one; an empty scope list in the catalog would
            // fail here.
            EXPECT_FALSE(p.scope_allowed) << id;
        }
}

// The 27 fs commands in byte order. FsPermissionOrder generates identifiers from this list and
// compares them with sorted keys, so a new command must go in at its sorted place.
constexpr std::string_view kFsCommands =
    "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
    "read_text_file_lines read_text_file_lines_next remove rename seek size start_accessing_security_scoped_resource "
    "stat stop_accessing_security_scoped_resource truncate unwatch watch write write_file write_text_file";
// The 25 directory words, also in byte order. Each yields three scope permissions and six sets,
// and its upper-case form is the path variable, with "app" as the exception.
constexpr std::string_view kDirectories =
    "app appcache appconfig appdata applocaldata applog audio cache config data desktop document download exe font "
    "home localdata log picture public resource runtime temp template video";

TEST_F(Catalog, FsCommandPermissions) {
    const auto& fs = manifest("fs");
    // 27 commands with an allow and a deny each make 54; 2 web view permissions, 5 groups and 25 ×
    // 3 directory scopes bring it to 136.
    EXPECT_EQ(fs.permissions.size(), 136u);
    // 25 directories × 6 sets = 150, plus the five sets named one by one in FsSets.
    EXPECT_EQ(fs.permission_sets.size(), 155u);
    for (const auto& c : words(kFsCommands)) {
        std::vector<std::string> allows = {c};
        // Two allow permissions bring more than their own command: reading lines also allows
        // fetching the next line, and write_file also allows `open` and `write`. The deny side
        // stays at one command, so "deny-write-file" does not deny `open` or `write`.
        if (c == "read_text_file_lines") allows = {"read_text_file_lines", "read_text_file_lines_next"};
        if (c == "write_file") allows = {"write_file", "open", "write"};
        EXPECT_EQ(permission("fs", "allow-" + hyphenated(c)),
                  (Permission{.identifier = "allow-" + hyphenated(c), .commands_allowed = allows}));
        EXPECT_EQ(permission("fs", "deny-" + hyphenated(c)),
                  (Permission{.identifier = "deny-" + hyphenated(c), .commands_denied = {c}}));
    }
    // Permissions that bundle several commands under one name. The command order is compared
    // exactly. The lists are not simply nested: `size` is in "read-meta" but not in "read-all".
    // "scope" has no commands, and words("") supplies that empty list.
    struct Group {
        std::string_view id, allows;
    };
    for (auto [id, allows] : std::initializer_list<Group>{
             {"read-all",
              "read_dir read_file read open read_text_file read_text_file_lines read_text_file_lines_next "
              "seek stat lstat fstat exists watch unwatch"},
             {"read-dirs", "read_dir stat lstat fstat exists"},
             {"read-files",
              "read_file read open read_text_file read_text_file_lines read_text_file_lines_next seek "
              "stat lstat fstat exists"},
             {"read-meta", "read_dir stat lstat fstat exists size"},
             {"scope", ""}})
        EXPECT_EQ(permission("fs", id), (Permission{.identifier = std::string(id), .commands_allowed = words(allows)}));
}

// These two permissions only deny paths, and each is limited to one platform. Their entries differ
// because the web view keeps its data under other names on each platform.
TEST_F(Catalog, FsWebviewDataPermissionsArePerPlatform) {
    EXPECT_EQ(permission("fs", "deny-webview-data-linux"),
              (Permission{.identifier = "deny-webview-data-linux",
                          .scope_denied =
                              entries("path", {"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                               "$APPLOCALDATA/hsts-storage.sqlite", "$APPLOCALDATA/serviceworkers/**",
                                               "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                                               "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                                               "$APPLOCALDATA/storage/**"}),
                          .platforms = std::vector{Platform::os_linux}}));
    EXPECT_EQ(permission("fs", "deny-webview-data-windows"),
              (Permission{.identifier = "deny-webview-data-windows",
                          .scope_denied = entries("path", {"$APPLOCALDATA/EBWebView/**"}),
                          .platforms = std::vector{Platform::os_windows}}));
    for (const auto& [id, p] : manifest("fs").permissions)
        if (!id.starts_with("deny-webview-data-")) {
            // Elsewhere the platform list must be absent, which means the permission holds
            // everywhere; an empty list would be a different value.
            EXPECT_FALSE(p.platforms) << id;
        }

    // "deny-default" names both platform permissions, and the resolver skips the one for the other
    // platform without an error. Linux thus gets its nine paths and Windows its single one, never
    // ten together.
    EXPECT_EQ(resolved("fs", {"deny-default"}, Platform::os_linux).scope_denied.size(), 9u);
    EXPECT_EQ(resolved("fs", {"deny-default"}, Platform::os_windows).scope_denied,
              entries("path", {"$APPLOCALDATA/EBWebView/**"}));
}

// Rebuilds the full sorted key list of fs by rule, block by block: allow, deny, the five groups,
// then the directory scopes.
TEST_F(Catalog, FsPermissionOrder) {
    auto ids = keys_of(manifest("fs").permissions);
    std::vector<std::string> expected;
    for (const auto& c : words(kFsCommands)) expected.push_back("allow-" + hyphenated(c));
    for (const auto& c : words(kFsCommands)) {
        // "deny-webview-data-…" falls between "deny-watch" and "deny-write", as "wa" < "we" <
        // "wr", so the pair goes in just before the first write command.
        if (c == "write") {
            expected.push_back("deny-webview-data-linux");
            expected.push_back("deny-webview-data-windows");
        }
        expected.push_back("deny-" + hyphenated(c));
    }
    for (auto id : {"read-all", "read-dirs", "read-files", "read-meta", "scope"}) expected.emplace_back(id);
    // The three scopes of one directory stay together because a hyphen sorts below letters:
    // "scope-app-recursive" comes before "scope-appcache".
    for (const auto& w : words(kDirectories))
        for (auto suffix : {"", "-index", "-recursive"}) expected.push_back("scope-" + w + suffix);
    EXPECT_EQ(ids, expected);
    // 27 allow, 27 deny and 2 web view permissions fill indices 0 to 55. The groups take 56 to 60,
    // with "read-meta" at 59 and "scope" at 60, so the directory scopes begin at 61.
    EXPECT_EQ(ids[59], "read-meta");
    EXPECT_EQ(ids[61], "scope-app");
    EXPECT_EQ(ids[62], "scope-app-index");
    EXPECT_EQ(ids[64], "scope-appcache");
}

TEST_F(Catalog, FsScopePermissionsFollowTheDirectoryRule) {
    const std::vector<std::string> app_vars = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    std::size_t total = 0;
    for (const auto& w : words(kDirectories)) {
        std::string variable = "$" + w;
        // std::toupper is undefined for negative values other than EOF, hence the cast through
        // unsigned char. The leading "$" passes through unchanged.
        for (auto& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // "app" stands for five directories, not for a "$APP" variable, so its scopes hold five
        // times as many entries.
        std::vector<std::string> vars = w == "app" ? app_vars : std::vector<std::string>{variable};
        struct Reach {
            std::string suffix, tail;
        };
        for (const auto& [suffix, tail] : {Reach{"", "/*"}, Reach{"-index", ""}, Reach{"-recursive", "/**"}}) {
            std::vector<ScopeEntry> expected;
            for (const auto& v : vars) {
                // The directory itself comes first and its contents follow, variable by variable.
                // An empty tail marks the index scope, where a second entry would only repeat the
                // first.
                expected.push_back(json::Value{{"path", v}});
                if (!tail.empty()) expected.push_back(json::Value{{"path", v + tail}});
            }
            const Permission& p = permission("fs", "scope-" + w + suffix);
            EXPECT_EQ(p, (Permission{.identifier = "scope-" + w + suffix, .scope_allowed = expected})) << w << suffix;
            if (p.scope_allowed) total += p.scope_allowed->size();
        }
    }
    // A directory with one variable has 2 + 1 + 2 = 5 entries over its three scopes, so 24 of them
    // give 120; "app" with five variables gives 25 more.
    EXPECT_EQ(total, 145u);
    // Spells one scope out in full, so that a mistake in the rule above cannot hide behind a
    // catalog that shares it.
    EXPECT_EQ(permission("fs", "scope-app").scope_allowed,
              entries("path", {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                               "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
}

TEST_F(Catalog, FsSets) {
    const auto& sets = manifest("fs").permission_sets;
    // A missing set comes back as the single member "<missing>", which matches none of the
    // expected lists and names the problem in the failure output.
    auto set = [&](std::string_view id) {
        auto it = sets.find(id);
        return it == sets.end() ? std::vector<std::string>{"<missing>"} : it->second.members;
    };
    // Each directory has meta, read and write sets, every one pairing a command group with a
    // scope. The non-recursive meta set takes the "-index" scope, the directory alone, while read
    // and write take the plain scope that also covers its direct contents.
    for (const auto& w : words(kDirectories)) {
        EXPECT_EQ(set("allow-" + w + "-meta"), (std::vector<std::string>{"read-meta", "scope-" + w + "-index"}));
        EXPECT_EQ(set("allow-" + w + "-meta-recursive"),
                  (std::vector<std::string>{"read-meta", "scope-" + w + "-recursive"}));
        EXPECT_EQ(set("allow-" + w + "-read"), (std::vector<std::string>{"read-all", "scope-" + w}));
        EXPECT_EQ(set("allow-" + w + "-read-recursive"),
                  (std::vector<std::string>{"read-all", "scope-" + w + "-recursive"}));
        EXPECT_EQ(set("allow-" + w + "-write"), (std::vector<std::string>{"write-all", "scope-" + w}));
        EXPECT_EQ(set("allow-" + w + "-write-recursive"),
                  (std::vector<std::string>{"write-all", "scope-" + w + "-recursive"}));
    }
    // Pairs mkdir with the index scope, so it names the five application directories themselves
    // and nothing beneath them.
    EXPECT_EQ(set("create-app-specific-dirs"), words("allow-mkdir scope-app-index"));
    EXPECT_EQ(set("deny-default"), words("deny-webview-data-linux deny-webview-data-windows"));
    EXPECT_EQ(set("read-app-specific-dirs-recursive"),
              words("allow-read-dir allow-read-file allow-read-text-file allow-read-text-file-lines "
                    "allow-read-text-file-lines-next allow-exists scope-app-recursive"));
    // "write-all" is "write-files" with "allow-mkdir" in front; a write permission added to one
    // most likely belongs in the other as well.
    EXPECT_EQ(set("write-all"), words("allow-mkdir allow-create allow-copy-file allow-remove allow-rename "
                                      "allow-truncate allow-ftruncate allow-write allow-write-file "
                                      "allow-write-text-file"));
    EXPECT_EQ(set("write-files"), words("allow-create allow-copy-file allow-remove allow-rename allow-truncate "
                                        "allow-ftruncate allow-write allow-write-file allow-write-text-file"));
    auto ids = keys_of(sets);
    // The 150 directory sets all start with "allow-" and sort first, which leaves the other five
    // at the end.
    EXPECT_EQ(std::vector<std::string>(ids.end() - 5, ids.end()),
              words("create-app-specific-dirs deny-default read-app-specific-dirs-recursive write-all write-files"));
    for (const auto& [id, s] : sets) EXPECT_EQ(s.description, "") << id;
    EXPECT_EQ(manifest("fs").default_set.value_or(PermissionSet{}).members,
              words("create-app-specific-dirs read-app-specific-dirs-recursive deny-default"));
}

// Walks every set in the catalog, so a member name with no matching permission or set, or a ring
// of sets, is caught even where no other test looks. The default set is resolved separately
// because it is not stored in permission_sets.
TEST_F(Catalog, EverySetResolvesOnBothPlatforms) {
    for (const auto& [key, m] : *catalog_) {
        for (auto platform : {Platform::os_linux, Platform::os_windows}) {
            // Reused for all the sets of a manifest on one platform: only success is checked, so
            // what piles up in it does not matter.
            ResolvedPermissions out;
            auto r = resolve_permission(*catalog_, key, "default", platform, out);
            EXPECT_TRUE(r) << key << ": " << r.error().joined();
            for (const auto& [id, set] : m.permission_sets) {
                auto one = resolve_permission(*catalog_, key, id, platform, out);
                EXPECT_TRUE(one) << key << " " << id << ": " << one.error().joined();
            }
        }
    }
}

// Follows a set within a set: "allow-app-write" names "write-all", which names the ten write
// permissions, and "scope-app", which brings the paths.
TEST_F(Catalog, WriteSetsReachTheirCommandsThroughWriteAll) {
    auto app_write = resolved("fs", {"allow-app-write"});
    std::set<std::string, std::less<>> expected;
    for (auto c : {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
                   "write_text_file", "open"})
        expected.insert(std::string("plugin:fs|") + c);
    // "allow-write-file" adds `open`, so ten permissions allow eleven commands.
    EXPECT_EQ(app_write.allowed, expected);
    // Compares a vector with an optional one, which is unequal when the optional is absent. The
    // ten entries must arrive complete and in the order of the permission.
    EXPECT_EQ(app_write.scope_allowed, permission("fs", "scope-app").scope_allowed);

    auto defaults = resolved("fs", {"default"});
    // The app defaults can create directories and read, but hold no write command and not even
    // `open`. `read_text_file_lines_next` is reached through two permissions and appears once,
    // since the result is a set.
    EXPECT_EQ(std::vector<std::string>(defaults.allowed.begin(), defaults.allowed.end()),
              words("plugin:fs|exists plugin:fs|mkdir plugin:fs|read_dir plugin:fs|read_file plugin:fs|read_text_file "
                    "plugin:fs|read_text_file_lines plugin:fs|read_text_file_lines_next"));
    // The default set includes "deny-default", so the nine Linux web view paths are denied along
    // with what it allows.
    EXPECT_EQ(defaults.scope_denied.size(), 9u);
}

// "a" leaves out the optional keys and "b" gives them as empty lists. The parser must keep the two
// apart, as an absent platform list means every platform while an empty one names none.
TEST(CatalogTable, KeepsAbsentAndEmptyListsApart) {
    auto catalog = parse_permission_catalog(R"({"manifests": [{"key": "x", "permissions": [
        {"identifier": "a", "allow": [], "deny": []},
        {"identifier": "b", "allow": [], "deny": [], "scope_allow": [], "platforms": []}], "sets": []}]})");
    ASSERT_TRUE(catalog) << catalog.error().joined();
    const auto& perms = catalog->at("x").permissions;
    EXPECT_FALSE(perms.at("a").scope_allowed);
    EXPECT_FALSE(perms.at("a").platforms);
    // An absent optional does not equal an empty vector, so this confirms both that the list is
    // there and that it has no entries.
    EXPECT_EQ(perms.at("b").scope_allowed, std::vector<ScopeEntry>{});
    EXPECT_EQ(perms.at("b").platforms, std::vector<Platform>{});
    // The difference must also survive operator==, since the whole-struct comparisons in the
    // fixture tests depend on it.
    EXPECT_NE(perms.at("a"), (Permission{.identifier = "a", .scope_allowed = std::vector<ScopeEntry>{}}));
    // The table gives no default set for "x", and parsing still succeeds; the lack of one is an
    // error only when "default" is resolved.
    EXPECT_FALSE(catalog->at("x").default_set);
}

// Each table breaks one rule: key order, a duplicate identifier, an unknown key, an unknown
// platform name, or one identifier used for both a permission and a set. The last matters because
// set members refer to either kind by bare identifier, so a shared name would be ambiguous.
TEST(CatalogTable, RefusesBrokenTables) {
    struct Case {
        std::string_view text, message;
    };
    for (auto [text, message] : std::initializer_list<Case>{
             {R"({"manifests": [{"key": "b", "permissions": [], "sets": []}, {"key": "a", "permissions": [], "sets": []}]})",
              "manifests: \"a\" stands after \"b\""},
             {R"({"manifests": [{"key": "x", "permissions": [{"identifier": "p", "allow": [], "deny": []},)"
              R"({"identifier": "p", "allow": [], "deny": []}], "sets": []}]})",
              "manifest \"x\": permissions: \"p\" is given twice"},
             {R"({"manifests": [{"key": "x", "permissions": [{"identifier": "p", "allows": [], "deny": []}], "sets": []}]})",
              "manifest \"x\": permissions \"p\": unknown key \"allows\""},
             {R"({"manifests": [{"key": "x", "permissions": [{"identifier": "p", "allow": [], "deny": [],)"
              R"("platforms": ["macos"]}], "sets": []}]})",
              "manifest \"x\": permissions \"p\": unknown platform \"macos\""},
             {R"({"manifests": [{"key": "x", "permissions": [{"identifier": "p", "allow": [], "deny": []}],)"
              R"("sets": [{"identifier": "p", "description": "", "members": []}]}]})",
              "manifest \"x\": \"p\" names both a permission and a set"}}) {
        auto catalog = parse_permission_catalog(text);
        ASSERT_FALSE(catalog) << text;
        // The whole text is compared, including the manifest and identifier that lead to the
        // fault, so rewording a parser message means updating this table.
        EXPECT_EQ(catalog.error().joined(), message);
    }
}

// The parser accepts this table although its sets form a ring and name things that do not exist.
// Such faults surface only on resolving, which is why EverySetResolvesOnBothPlatforms is needed
// for the compiled-in catalog.
TEST(CatalogTable, ResolvingStopsAtUnknownNamesAndRings) {
    auto catalog = parse_permission_catalog(R"({"manifests": [{"key": "x", "permissions": [], "sets": [
        {"identifier": "a", "description": "", "members": ["b"]},
        {"identifier": "b", "description": "", "members": ["a"]},
        {"identifier": "c", "description": "", "members": ["nothing"]},
        {"identifier": "d", "description": "", "members": ["y:default"]}]}]})");
    ASSERT_TRUE(catalog) << catalog.error().joined();
    struct Case {
        std::string_view member, message;
    };
    // Starting at "a", the path runs a, b, a, and the error names the set met for the second time.
    // "c" fails on a plain name within "x", "d" on the default set of a manifest that is not
    // there, and "default" on the default set that "x" itself lacks.
    for (auto [member, message] :
         std::initializer_list<Case>{{"a", "permission sets name each other in a ring at \"a\""},
                                     {"c", "no permission or set \"nothing\" in \"x\""},
                                     {"d", "no default set \"y:default\""},
                                     {"default", "no default set in \"x\""}}) {
        // A fresh result for each case, so nothing added before one failure carries into the next.
        ResolvedPermissions out;
        auto r = resolve_permission(*catalog, "x", member, Platform::os_linux, out);
        ASSERT_FALSE(r) << member;
        EXPECT_EQ(r.error().joined(), message);
    }
}

// Needs no catalog, as the key is made from its two arguments alone. This is the form the resolved
// sets hold, which is why the expectations above say "plugin:window|…" for the manifest
// "core:window".
TEST(CommandKey, CorePluginsDropTheirPrefix) {
    EXPECT_EQ(command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
    EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
    EXPECT_EQ(command_key("fs", "write_file"), "plugin:fs|write_file");
}

}  // namespace
}  // namespace mirrowlane::config
