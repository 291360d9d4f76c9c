/*
 * Turns the embedded JSON text into an AccessTable and judges front-end calls against it.
 * parse_access_table fills the table section by section, sending both grant lists through
 * read_grants. The first failure drops the whole table and returns an error that names the
 * section. authorize_shell_command then looks a command up by its exact name, denials first,
 * asking admits about the caller's origin and, for allowed grants, reaches about its labels. The
 * check reads the table without changing it.
 */
#include "app/config/access_table.hpp"

#include <algorithm>
#include <utility>

#include "app/config/data_file.hpp"

namespace mirrowlane::config {

// The bytes of access_table.json, embedded by the build.
extern const std::string_view access_table_text;

namespace {

using data::in_quotes;
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

Result<std::vector<GlobPattern>> read_patterns(const json::Value& grant, std::string_view key) {
    std::vector<GlobPattern> patterns;
    for (auto& text : TRY(data::strings_member(grant, key)))
        patterns.push_back(TRY(GlobPattern::compile(std::move(text))));
    return patterns;
}

Result<CallOrigin> read_origin(const json::Value& grant) {
    const json::Value* origin = TRY(data::member(grant, "origin"));
    // A default CallOrigin is local with no pattern. Another string, such as "elsewhere", skips
    // the object branch too and ends in the error below.
    if (origin->is_string() && origin->get<std::string>() == "local") return CallOrigin{};
    if (origin->is_object()) {
        TRY(data::expect_keys(*origin, {"remote"}));
        auto text = TRY(data::string_member(*origin, "remote"));
        auto pattern = TRY(GlobPattern::compile(std::move(text)));
        return CallOrigin{CallOrigin::Kind::remote, std::make_shared<const GlobPattern>(std::move(pattern))};
    }
    return Error("\"origin\" is neither \"local\" nor {\"remote\": PATTERN}");
}

Result<CommandGrant> read_grant(const json::Value& object) {
    // "scope_ref" is listed although a grant may leave it out, since a key not listed here is
    // refused as unknown. It is read only when present, so a grant without one keeps an empty
    // optional.
    TRY(data::expect_keys(object, {"origin", "windows", "webviews", "scope_ref"}));
    CommandGrant grant;
    grant.origin = TRY(read_origin(object));
    grant.window_patterns = TRY(read_patterns(object, "windows"));
    grant.webview_patterns = TRY(read_patterns(object, "webviews"));
    if (object.contains("scope_ref")) {
        const json::Value& ref = object["scope_ref"];
        if (!ref.is_number_unsigned()) return Error("\"scope_ref\" is not an unsigned integer");
        grant.scope_ref = ref.get<std::uint64_t>();
    }
    return grant;
}

Result<void> read_grants(const json::Value& root, std::string_view list_key, GrantMap& into) {
    std::optional<std::string> previous;
    for (const auto& entry : *TRY(data::array_member(root, list_key))) {
        TRY(data::expect_keys(entry, {"key", "grants"}));
        std::string key = TRY(data::string_member(entry, "key"));
        TRY(data::expect_after(previous, key));
        // Copied, not moved: key is still needed for the error context and as the map key. The
        // next entry must sort after this one, so "b" followed by "a" fails, and so does a second
        // "a".
        previous = key;
        std::vector<CommandGrant> grants;
        for (const auto& grant : *TRY(data::array_member(entry, "grants")))
            grants.push_back(TRY(read_grant(grant).context("grant of " + in_quotes(key))));
        into.insert_or_assign(std::move(key), std::move(grants));
    }
    return {};
}

Result<ScopeLists> read_scope_lists(const json::Value& entry) {
    ScopeLists lists;
    for (const auto& value : *TRY(data::array_member(entry, "allowed"))) lists.allowed.push_back(value);
    for (const auto& value : *TRY(data::array_member(entry, "denied"))) lists.denied.push_back(value);
    return lists;
}

// A remote grant does not cover the application's own pages: with no remote_url it admits nothing,
// just as a local grant admits nothing once remote_url is set.
bool admits(const CallOrigin& origin, const Caller& caller) {
    switch (origin.kind) {
    case CallOrigin::Kind::local: return !caller.remote_url;
    case CallOrigin::Kind::remote: return caller.remote_url && origin.url && origin.url->matches(*caller.remote_url);
    }
    return false;
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

// One matching label is enough. With windows [] and webviews ["panel-?"], webview "panel-1" is
// reached from a window with another label. An empty list matches nothing, so a grant with both
// lists empty reaches no caller.
bool reaches(const CommandGrant& grant, const Caller& caller) {
    return any_matches(grant.window_patterns, caller.window) || any_matches(grant.webview_patterns, caller.webview);
}

// Null means the key has no entry. The pointer refers into the map, so the table must outlive it.
const std::vector<CommandGrant>* grants_for(const GrantMap& map, std::string_view command) {
    auto it = map.find(command);
    return it == map.end() ? nullptr : &it->second;
}

Error refusal(std::string_view command) { return Error("Command " + std::string(command) + " not allowed by ACL"); }

}  // namespace

Result<AccessTable> parse_access_table(std::string_view json_text) {
    auto root = TRY(json::parse_value(json_text));
    TRY(data::expect_keys(root, {"allowed", "denied", "grant_scopes", "plugin_scopes", "guards_app_commands"}));
    AccessTable table;
    TRY(read_grants(root, "allowed", table.allowed).context("allowed"));
    TRY(read_grants(root, "denied", table.denied).context("denied"));
    for (const auto& entry : *TRY(data::array_member(root, "grant_scopes"))) {
        TRY(data::expect_keys(entry, {"ref", "allowed", "denied"}).context("grant_scopes"));
        const json::Value* ref = TRY(data::member(entry, "ref").context("grant_scopes"));
        if (!ref->is_number_unsigned()) return Error("grant_scopes: \"ref\" is not an unsigned integer");
        auto key = ref->get<std::uint64_t>();
        // References are numbers in no required order, so repeats are caught by lookup. Without
        // this check the assignment below would replace the earlier lists.
        if (table.grant_scopes.contains(key)) return Error("grant_scopes: a reference is given twice");
        table.grant_scopes[key] = TRY(read_scope_lists(entry).context("grant_scopes"));
    }
    std::optional<std::string> previous;
    for (const auto& entry : *TRY(data::array_member(root, "plugin_scopes"))) {
        TRY(data::expect_keys(entry, {"plugin", "allowed", "denied"}).context("plugin_scopes"));
        std::string plugin = TRY(data::string_member(entry, "plugin").context("plugin_scopes"));
        TRY(data::expect_after(previous, plugin).context("plugin_scopes"));
        previous = plugin;
        table.plugin_scopes[plugin] = TRY(read_scope_lists(entry).context("plugin_scopes"));
    }
    table.guards_app_commands = TRY(data::bool_member(root, "guards_app_commands"));
    return table;
}

Result<AccessTable> build_access_table() { return parse_access_table(access_table_text).context("access table"); }

Result<void> authorize_shell_command(const AccessAuthority& authority, std::string_view command, const Caller& caller) {
    const AccessTable& table = authority.table;
    bool shell_command = command.starts_with(kShellCommandPrefix);
    // This return comes before both lookups, so for the application's own pages even a denial of
    // an application command has no effect until guards_app_commands is set.
    if (!shell_command && !table.guards_app_commands && !caller.remote_url) return {};

    // Denials test the origin but not the labels, so a denial written for one window refuses
    // callers of that origin in other windows too. They must run before the allowed grants, whose
    // first match ends the check.
    if (const auto* denied = grants_for(table.denied, command))
        for (const auto& grant : *denied)
            if (admits(grant.origin, caller)) return refusal(command);
    if (const auto* allowed = grants_for(table.allowed, command))
        for (const auto& grant : *allowed)
            if (admits(grant.origin, caller) && reaches(grant, caller)) return {};
    return refusal(command);
}

}  // namespace mirrowlane::config
