/*
 * Parses the embedded JSON permission catalog into typed manifests and expands a named permission
 * or set into command keys and scope entries. Parsing goes from the root to manifests to their
 * permissions and sets, and each level adds its name to an error from below. Resolving walks
 * nested sets recursively and collects into one result owned by the caller. Set members are looked
 * up only at that point, so a catalog whose set names an unknown member still parses.
 */
#include "app/config/permissions.hpp"

#include <algorithm>
#include <utility>

#include "app/config/data_file.hpp"

namespace mirrowlane::config {

// The bytes of permission_catalog.json, embedded by the build.
extern const std::string_view permission_catalog_text;

namespace {

using data::in_quotes;

// A member with this ending names another manifest's default set: "core:window:default" means the
// default set of "core:window".
constexpr std::string_view kDefaultSuffix = ":default";

// An absent key gives none and an empty list gives a present, empty vector. Entries must be
// objects, but their content is kept as it stands.
Result<std::optional<std::vector<ScopeEntry>>> read_scope(const json::Value& object, std::string_view key) {
    if (!object.contains(key)) return std::optional<std::vector<ScopeEntry>>{};
    const json::Value* list = TRY(data::array_member(object, key));
    std::vector<ScopeEntry> entries;
    for (const auto& entry : *list) {
        if (!entry.is_object()) return Error(in_quotes(key) + " holds a value that is not an object");
        entries.push_back(entry);
    }
    return std::optional(std::move(entries));
}

// Any other name is an error, which makes the whole catalog fail to parse.
Result<Platform> platform_named(std::string_view name) {
    if (name == "linux") return Platform::os_linux;
    if (name == "windows") return Platform::os_windows;
    return Error("unknown platform " + in_quotes(name));
}

Result<Permission> read_permission(const json::Value& object) {
    TRY(data::expect_keys(object, {"identifier", "version", "description", "allow", "deny", "scope_allow", "scope_deny",
                                   "platforms"}));
    Permission permission;
    permission.identifier = TRY(data::string_member(object, "identifier"));
    if (object.contains("version")) {
        const json::Value& version = object["version"];
        // The type is tested first, so the value is read only from an unsigned number. 1 passes;
        // 0, -1 and "1" do not.
        if (!version.is_number_unsigned() || version.get<std::uint64_t>() == 0)
            return Error("\"version\" is not a positive integer");
        permission.version = version.get<std::uint64_t>();
    }
    if (object.contains("description")) permission.description = TRY(data::string_member(object, "description"));
    // Both lists are required, even when empty; the optional keys are tested with contains first.
    permission.commands_allowed = TRY(data::strings_member(object, "allow"));
    permission.commands_denied = TRY(data::strings_member(object, "deny"));
    permission.scope_allowed = TRY(read_scope(object, "scope_allow"));
    permission.scope_denied = TRY(read_scope(object, "scope_deny"));
    if (auto names = TRY(data::optional_strings_member(object, "platforms"))) {
        // Created before the loop so that an empty list stays distinct from an absent one, a
        // difference holds_on relies on.
        permission.platforms.emplace();
        for (const auto& name : *names) permission.platforms->push_back(TRY(platform_named(name)));
    }
    return permission;
}

Result<PermissionSet> read_set(const json::Value& object, std::optional<std::string> identifier) {
    TRY(data::expect_keys(object, {"identifier", "description", "members"}));
    PermissionSet set;
    // The default set is named by the caller, so its record needs no identifier. Other sets must
    // carry one.
    set.identifier = identifier ? std::move(*identifier) : TRY(data::string_member(object, "identifier"));
    set.description = TRY(data::string_member(object, "description"));
    set.members = TRY(data::strings_member(object, "members"));
    return set;
}

// The record's own name for messages, empty when it has none.
std::string identifier_of(const json::Value& item) {
    if (!item.is_object()) return {};
    auto it = item.find("identifier");
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Reads a list of records keyed by their identifier into an ordered map, in key order.
template <class Record, class ReadOne>
Result<void> read_keyed(const json::Value& manifest, std::string_view list_key,
                        std::map<std::string, Record, std::less<>>& into, ReadOne read_one) {
    const json::Value* list = TRY(data::array_member(manifest, list_key));
    std::optional<std::string> previous;
    for (const auto& item : *list) {
        Record record = TRY(read_one(item).context(std::string(list_key) + " " + in_quotes(identifier_of(item))));
        // Strictly ascending identifiers also rule out duplicates, so the insertion below never
        // replaces a record read earlier from this list.
        TRY(data::expect_after(previous, record.identifier).context(std::string(list_key)));
        previous = record.identifier;
        // The key is a separate copy because the record, with its identifier still inside, is
        // moved into the map by the same call.
        std::string key = record.identifier;
        into.insert_or_assign(std::move(key), std::move(record));
    }
    return {};
}

Result<PluginManifest> read_manifest(const json::Value& object) {
    // "key" is accepted here but read by parse_permission_catalog, which needs it to name the
    // manifest in errors.
    TRY(data::expect_keys(object, {"key", "default", "permissions", "sets", "global_scope_schema"}));
    PluginManifest manifest;
    if (object.contains("default"))
        manifest.default_set = TRY(read_set(object["default"], "default").context("default set"));
    TRY(read_keyed(object, "permissions", manifest.permissions, read_permission));
    TRY(read_keyed(object, "sets", manifest.permission_sets,
                   [](const json::Value& item) { return read_set(item, std::nullopt); }));
    // Permissions and sets share one space of names. resolve_in looks among permissions first, so
    // a set of the same name could never be reached.
    for (const auto& [identifier, set] : manifest.permission_sets)
        if (manifest.permissions.contains(identifier))
            return Error(in_quotes(identifier) + " names both a permission and a set");
    if (object.contains("global_scope_schema")) manifest.global_scope_schema = object["global_scope_schema"];
    return manifest;
}

// No list means every platform; a present but empty list means none.
bool holds_on(const Permission& permission, Platform platform) {
    return !permission.platforms || std::find(permission.platforms->begin(), permission.platforms->end(), platform) !=
                                        permission.platforms->end();
}

// Skips entries already collected and keeps the order of first appearance, since several
// permissions may bring the same scope.
void add_scope(std::vector<ScopeEntry>& into, const std::optional<std::vector<ScopeEntry>>& entries) {
    if (!entries) return;
    for (const auto& entry : *entries)
        if (std::find(into.begin(), into.end(), entry) == into.end()) into.push_back(entry);
}

// Sets deeper than this can only be a ring that the path check below missed.
constexpr std::size_t kMaxSetDepth = 32;

// Expands one member and calls itself for the members of a set. A plain name is looked up in
// manifest_key; one ending in ":default" switches to the manifest it names, and that set's own
// members are then looked up there. path holds the sets now being expanded, outermost first.
Result<void> resolve_in(const PermissionCatalog& catalog, std::string_view manifest_key, std::string_view member,
                        Platform platform, ResolvedPermissions& out, std::vector<std::string>& path) {
    std::string here = std::string(manifest_key) + " " + std::string(member);
    // Only sets still open are in path, so two sibling sets may share a member without being taken
    // for a ring. The manifest key is part of the entry because different manifests can use the
    // same member name.
    if (std::find(path.begin(), path.end(), here) != path.end() || path.size() >= kMaxSetDepth)
        return Error("permission sets name each other in a ring at " + in_quotes(member));

    const PermissionSet* set = nullptr;
    std::string_view set_manifest = manifest_key;
    if (member.ends_with(kDefaultSuffix)) {
        set_manifest = member.substr(0, member.size() - kDefaultSuffix.size());
        set = find_default_set(catalog, member);
        if (!set) return Error("no default set " + in_quotes(member));
    } else {
        const PluginManifest* manifest = find_manifest(catalog, manifest_key);
        if (!manifest) return Error("no manifest " + in_quotes(manifest_key));
        if (member == "default") {
            if (!manifest->default_set) return Error("no default set in " + in_quotes(manifest_key));
            set = &*manifest->default_set;
        } else if (auto p = manifest->permissions.find(member); p != manifest->permissions.end()) {
            const Permission& permission = p->second;
            // A permission for another platform adds nothing and is no error, so one set can list
            // permissions for several platforms.
            if (!holds_on(permission, platform)) return {};
            for (const auto& command : permission.commands_allowed)
                out.allowed.insert(command_key(manifest_key, command));
            // Denied commands are collected beside the allowed ones; a command in both lists lands
            // in both, and nothing is settled here.
            for (const auto& command : permission.commands_denied)
                out.denied.insert(command_key(manifest_key, command));
            add_scope(out.scope_allowed, permission.scope_allowed);
            add_scope(out.scope_denied, permission.scope_denied);
            return {};
        } else if (auto s = manifest->permission_sets.find(member); s != manifest->permission_sets.end()) {
            set = &s->second;
        } else {
            return Error("no permission or set " + in_quotes(member) + " in " + in_quotes(manifest_key));
        }
    }
    path.push_back(std::move(here));
    // On an error TRY returns before the pop. That does no harm to path, which is dropped with the
    // failed call, but out keeps what was added up to then.
    for (const auto& inner : set->members) TRY(resolve_in(catalog, set_manifest, inner, platform, out, path));
    path.pop_back();
    return {};
}

}  // namespace

Result<PermissionCatalog> parse_permission_catalog(std::string_view json_text) {
    auto root = TRY(json::parse_value(json_text));
    TRY(data::expect_keys(root, {"manifests"}));
    const json::Value* manifests = TRY(data::array_member(root, "manifests"));
    PermissionCatalog catalog;
    std::optional<std::string> previous;
    for (const auto& object : *manifests) {
        // Read before the rest of the manifest so that errors from inside it can name the key.
        std::string key = TRY(data::string_member(object, "key").context("manifest"));
        auto manifest = TRY(read_manifest(object).context("manifest " + in_quotes(key)));
        TRY(data::expect_after(previous, key).context("manifests"));
        previous = key;
        catalog.insert_or_assign(std::move(key), std::move(manifest));
    }
    return catalog;
}

Result<PermissionCatalog> build_permission_catalog() {
    return parse_permission_catalog(permission_catalog_text).context("permission catalog");
}

// The result points into the catalog, which must outlive it; an unknown key gives null.
const PluginManifest* find_manifest(const PermissionCatalog& catalog, std::string_view key) {
    auto it = catalog.find(key);
    return it == catalog.end() ? nullptr : &it->second;
}

// Takes the full form, such as "updater:default". Null covers three cases: no such ending, no such
// manifest, or a manifest without a default set.
const PermissionSet* find_default_set(const PermissionCatalog& catalog, std::string_view key_and_default) {
    if (!key_and_default.ends_with(kDefaultSuffix)) return nullptr;
    const PluginManifest* manifest =
        find_manifest(catalog, key_and_default.substr(0, key_and_default.size() - kDefaultSuffix.size()));
    return manifest && manifest->default_set ? &*manifest->default_set : nullptr;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
    std::string_view plugin = manifest_key;
    // Five is the length of "core:". "core:window" with "minimize" gives "plugin:window|minimize",
    // while a key without that prefix, such as "updater", is used whole.
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    std::string key = "plugin:";
    key.append(plugin).append("|").append(command);
    return key;
}

Result<void> resolve_permission(const PermissionCatalog& catalog, std::string_view manifest_key,
                                std::string_view member, Platform platform, ResolvedPermissions& out) {
    // Each call starts with an empty path, but out is added to and not cleared, so a caller can
    // gather several permissions into one result.
    std::vector<std::string> path;
    return resolve_in(catalog, manifest_key, member, platform, out, path);
}

}  // namespace mirrowlane::config
