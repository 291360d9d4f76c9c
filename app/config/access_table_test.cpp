/*
 * Checks the access table from three sides: the contents of the compiled-in one, the verdicts it
 * gives, and the rules of the parser on tables written here as JSON. The Table tests share one
 * AccessAuthority, built once for the suite and only read, so their order does not matter. The
 * AccessTableRules tests parse their own text, which lets them cover denials, remote grants and
 * malformed input that the compiled-in table does not contain.
 */
#include "app/config/access_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

class Table : public ::testing::Test {
protected:
    // Runs once before the first Table test, since the tests need the catalog and table but do not
    // change them. Each result is asserted before it is dereferenced, so a failed build reports
    // its joined error text.
    static void SetUpTestSuite() {
        auto catalog = build_permission_catalog();
        ASSERT_TRUE(catalog) << catalog.error().joined();
        auto table = build_access_table();
        ASSERT_TRUE(table) << table.error().joined();
        authority_ = new AccessAuthority{std::move(*catalog), std::move(*table)};
    }
    // If setup stopped early the pointer is still null, and deleting null does nothing.
    static void TearDownTestSuite() { delete authority_; }

    static const AccessTable& table() { return authority_->table; }
    static AccessAuthority* authority_;
};
AccessAuthority* Table::authority_ = nullptr;

TEST_F(Table, HoldsOneLocalMainGrantPerKey) {
    // The total agrees with the counts in KeysPerPlugin: 8 + 2 + 4 + 5 + 5 + 22 + 8 + 1 + 12 + 4 +
    // 33 = 104. Change both when a command is added or dropped.
    EXPECT_EQ(table().allowed.size(), 104u);
    // The map is sorted by key, so its first and last entries are the smallest and largest names
    // in byte order.
    EXPECT_EQ(table().allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(table().allowed.rbegin()->first, "plugin:window|toggle_maximize");
    for (const auto& [key, grants] : table().allowed) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        // Asserted rather than expected because grants[0] is read next, and an empty vector has no
        // such element.
        ASSERT_EQ(grants.size(), 1u) << key;
        const CommandGrant& grant = grants[0];
        EXPECT_EQ(grant.origin.kind, CallOrigin::Kind::local) << key;
        EXPECT_FALSE(grant.origin.url) << key;
        ASSERT_EQ(grant.window_patterns.size(), 1u) << key;
        EXPECT_EQ(grant.window_patterns[0].text(), "main") << key;
        // With no webview patterns, the window label alone decides whether a caller is reached.
        EXPECT_TRUE(grant.webview_patterns.empty()) << key;
        EXPECT_FALSE(grant.scope_ref) << key;
    }
    EXPECT_TRUE(table().denied.empty());
    EXPECT_TRUE(table().grant_scopes.empty());
    EXPECT_TRUE(table().plugin_scopes.empty());
    EXPECT_FALSE(table().guards_app_commands);
}

TEST_F(Table, KeysPerPlugin) {
    std::map<std::string, std::vector<std::string>> by_plugin;
    for (const auto& [key, grants] : table().allowed) {
        auto bar = key.find('|');
        // The prefix "plugin:" is 7 characters long. In "plugin:fs|open" the bar is at 9, so the
        // plug-in is the 2 characters from 7, "fs", and the command starts at 10, "open".
        by_plugin[key.substr(7, bar - 7)].push_back(key.substr(bar + 1));
    }
    const std::map<std::string, std::size_t> counts = {{"app", 8},   {"dialog", 2},  {"event", 4},  {"fs", 5},
                                                       {"image", 5}, {"menu", 22},   {"path", 8},   {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 33}};
    std::map<std::string, std::size_t> actual;
    for (const auto& [plugin, commands] : by_plugin) actual[plugin] = commands.size();
    // Comparing whole maps also catches a plug-in that is missing or one too many, not just a
    // wrong count.
    EXPECT_EQ(actual, counts);
    // The commands keep the table's byte order, so the expected lists must be sorted the same way.
    // A name that begins another comes first: "write" before "write_file".
    EXPECT_EQ(by_plugin["dialog"], (std::vector<std::string>{"open", "save"}));
    EXPECT_EQ(by_plugin["fs"],
              (std::vector<std::string>{"open", "read_text_file", "write", "write_file", "write_text_file"}));
    EXPECT_EQ(by_plugin["event"], (std::vector<std::string>{"emit", "emit_to", "listen", "unlisten"}));

    const auto& menu = by_plugin["menu"];
    // Gives a command's index in the sorted menu list, or the list's size when the name is absent.
    auto at = [&](std::string_view c) { return std::find(menu.begin(), menu.end(), c) - menu.begin(); };
    EXPECT_EQ(at("remove") + 1, at("remove_at"));
    // Both names share "set_as_", and "a" sorts before "h".
    EXPECT_LT(at("set_as_app_menu"), at("set_as_help_menu_for_nsapp"));
}

// The table is the catalog resolved for what the window "main" is given.
TEST_F(Table, EqualsTheGivenPermissionsResolvedThroughTheCatalog) {
    struct Given {
        std::string_view manifest;
        std::vector<std::string_view> members;
    };
    // Members and keys need not match one to one: "fs" is given three members here, while the
    // table holds five "fs" keys.
    const std::vector<Given> given = {
        {"core", {"default"}},
        {"core:window",
         {"allow-minimize", "allow-toggle-maximize", "allow-close", "allow-start-dragging", "allow-set-theme"}},
        {"dialog", {"allow-open", "allow-save"}},
        {"fs", {"allow-read-text-file", "allow-write-file", "allow-write-text-file"}},
    };
    // One object collects the results of all the calls below, so the comparison is with the union
    // of what was given.
    ResolvedPermissions resolved;
    for (const auto& [manifest, members] : given)
        for (auto member : members) {
            auto r = resolve_permission(authority_->catalog, manifest, member, kThisPlatform, resolved);
            ASSERT_TRUE(r) << member << ": " << r.error().joined();
        }
    std::vector<std::string> table_keys;
    for (const auto& [key, grants] : table().allowed) table_keys.push_back(key);
    // Compared as sequences, so the resolved keys must come out in the table's byte order as well
    // as be the same names.
    EXPECT_EQ(table_keys, std::vector<std::string>(resolved.allowed.begin(), resolved.allowed.end()));
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_TRUE(resolved.scope_allowed.empty());
}

TEST_F(Table, JudgesCallsFromTheFrontEnd) {
    struct Case {
        std::string_view command;
        std::string_view window;
        std::optional<std::string_view> remote_url;
        bool allowed;
    };
    // Left empty, which is how a Caller says that the page is one of the application's own.
    const std::optional<std::string_view> own;
    const std::optional<std::string_view> remote = "https://example.org/page";
    for (const auto& c : std::initializer_list<Case>{
             // What the front-end calls.
             {"plugin:event|listen", "main", own, true},
             {"plugin:window|toggle_maximize", "main", own, true},
             {"plugin:window|internal_toggle_maximize", "main", own, true},
             {"plugin:window|set_theme", "main", own, true},
             {"plugin:dialog|save", "main", own, true},
             {"plugin:fs|write_file", "main", own, true},
             {"plugin:app|bundle_type", "main", own, true},
             // Not granted.
             {"plugin:dialog|message", "main", own, false},
             {"plugin:window|maximize", "main", own, false},
             {"plugin:window|set_title", "main", own, false},
             {"plugin:opener|open_url", "main", own, false},
             {"plugin:deep-link|get_current", "main", own, false},
             {"plugin:updater|check", "main", own, false},
             {"plugin:fs|read_file", "main", own, false},
             {"plugin:nothing|here", "main", own, false},
             // Names are exact.
             {"plugin:window|Minimize", "main", own, false},
             {"plugin:window|minimize ", "main", own, false},
             {"plugin:window", "main", own, false},
             // Only the window "main", letter case included.
             {"plugin:window|minimize", "Main", own, false},
             {"plugin:window|minimize", "main2", own, false},
             {"plugin:window|minimize", "", own, false},
             // Every grant is for the application's own pages.
             {"plugin:window|minimize", "main", remote, false},
             // The application's own commands are not looked up from its own pages, whatever the window.
             {"list_projects", "main", own, true},
             {"list_projects", "other", own, true},
             {"plugins:window|minimize", "main", own, true},
             // From another page no key names them.
             {"list_projects", "main", remote, false},
         }) {
        // The same label goes in twice because a window's one webview shares its window's label.
        auto r = authorize_shell_command(*authority_, c.command, Caller{c.window, c.window, c.remote_url});
        EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
        if (!r) {
            // The refusal repeats the name exactly as called, so the trailing space in
            // "plugin:window|minimize " has to appear in the message too.
            EXPECT_EQ(r.error().joined(), "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

// A table with what the compiled-in one lacks: denials, remote grants, webview patterns and
// guarded application commands.
constexpr std::string_view kFullTable = R"({
  "allowed": [
    {"key": "list_projects", "grants": [{"origin": "local", "windows": ["main"], "webviews": []}]},
    {"key": "plugin:a|both", "grants": [{"origin": "local", "windows": ["*"], "webviews": []}]},
    {"key": "plugin:a|remote", "grants": [{"origin": {"remote": "https://*.example.org/*"}, "windows": ["main"], "webviews": []}]},
    {"key": "plugin:a|view", "grants": [{"origin": "local", "windows": [], "webviews": ["panel-?"], "scope_ref": 7}]}
  ],
  "denied": [
    {"key": "plugin:a|both", "grants": [{"origin": "local", "windows": ["nothing"], "webviews": []}]}
  ],
  "grant_scopes": [{"ref": 7, "allowed": [{"path": "$HOME"}], "denied": []}],
  "plugin_scopes": [{"plugin": "a", "allowed": [], "denied": [{"path": "$HOME/secret"}]}],
  "guards_app_commands": true
})";

TEST(AccessTableRules, DenialsRemoteGrantsWebviewsAndGuardedAppCommands) {
    auto table = parse_access_table(kFullTable);
    ASSERT_TRUE(table) << table.error().joined();
    EXPECT_EQ(table->allowed.at("plugin:a|view")[0].scope_ref, 7u);
    // Entries are kept as the JSON values they were read from. "$HOME" is still the literal text
    // at this point, not expanded to a folder.
    EXPECT_EQ(table->grant_scopes.at(7).allowed, (std::vector<ScopeEntry>{json::Value{{"path", "$HOME"}}}));
    EXPECT_EQ(table->plugin_scopes.at("a").denied, (std::vector<ScopeEntry>{json::Value{{"path", "$HOME/secret"}}}));
    // The catalog can stay empty because authorize_shell_command reads only the table. The table
    // is moved out here, so the checks on it have to come before this line.
    AccessAuthority authority{{}, std::move(*table)};

    struct Case {
        std::string_view command, window, webview;
        std::optional<std::string_view> remote_url;
        bool allowed;
    };
    // "plugin:a|both" is allowed for window "*" and denied for window "nothing", yet "main" is
    // refused because a denial ignores labels. "panel-10" fails where "panel-1" passes, since "?"
    // stands for exactly one character. The http address fails on its scheme alone. "open_project"
    // has no key, and with guarding on that means refusal even from the application's own page.
    for (const auto& c : std::initializer_list<Case>{
             // A denial for the caller's origin wins whatever its window pattern.
             {"plugin:a|both", "main", "main", std::nullopt, false},
             {"plugin:a|remote", "main", "main", "https://docs.example.org/page", true},
             {"plugin:a|remote", "main", "main", "http://docs.example.org/page", false},
             {"plugin:a|remote", "main", "main", std::nullopt, false},
             {"plugin:a|view", "other", "panel-1", std::nullopt, true},
             {"plugin:a|view", "other", "panel-10", std::nullopt, false},
             {"list_projects", "main", "main", std::nullopt, true},
             {"list_projects", "other", "other", std::nullopt, false},
             {"open_project", "main", "main", std::nullopt, false},
         }) {
        auto r = authorize_shell_command(authority, c.command, Caller{c.window, c.webview, c.remote_url});
        EXPECT_EQ(r.has_value(), c.allowed) << c.command << " " << c.window << " " << c.webview;
    }
}

TEST(AccessTableRules, RefusesBrokenTables) {
    // Wraps the entries in a table whose other sections are valid, so the error can only come from
    // the entries.
    auto with_allowed = [](std::string_view entries) {
        return R"({"allowed": [)" + std::string(entries) +
               R"(], "denied": [], "grant_scopes": [], "plugin_scopes": [], "guards_app_commands": false})";
    };
    // A well-formed grant list, for cases where the fault lies in the keys around it.
    const std::string grant = R"([{"origin": "local", "windows": ["main"], "webviews": []}])";
    struct Broken {
        std::string text, message;
    };
    // The two ordering cases fail at their second entry. The "scope_ref" case places the key
    // beside "grants" instead of inside a grant. Its message therefore lacks the "grant of" part:
    // the entry's keys are checked before its grants are read.
    for (const auto& [text, message] : std::vector<Broken>{
             {with_allowed(R"({"key": "b", "grants": )" + grant + R"(}, {"key": "a", "grants": )" + grant + "}"),
              "allowed: \"a\" stands after \"b\""},
             {with_allowed(R"({"key": "a", "grants": )" + grant + R"(}, {"key": "a", "grants": )" + grant + "}"),
              "allowed: \"a\" is given twice"},
             {with_allowed(R"({"key": "a", "grants": [{"origin": "local", "windows": ["[main"], "webviews": []}]})"),
              "allowed: grant of \"a\": invalid pattern \"[main\": unclosed \"[\""},
             {with_allowed(R"({"key": "a", "grants": )" + grant + R"(, "scope_ref": 7})"),
              "allowed: unknown key \"scope_ref\""},
             {with_allowed(R"({"key": "a", "grants": [{"origin": "elsewhere", "windows": [], "webviews": []}]})"),
              "allowed: grant of \"a\": \"origin\" is neither \"local\" nor {\"remote\": PATTERN}"},
         }) {
        auto table = parse_access_table(text);
        ASSERT_FALSE(table) << text;
        // The whole text is compared, so the contexts are pinned as well: section first, then the
        // grant's key, then the cause. There is no "access table" prefix, because
        // build_access_table adds that and this test calls the parser directly.
        EXPECT_EQ(table.error().joined(), message);
    }
}

}  // namespace
}  // namespace mirrowlane::config
