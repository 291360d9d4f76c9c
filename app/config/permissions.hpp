#pragma once

// The permission catalog of the shell's plug-ins: for each plug-in, which commands a named
// permission allows or denies, which scope values it carries, and which named groups of
// permissions exist. The catalog is a table compiled into the program.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::config {

// One value of a scope list: an object with one key, "path" or "url".
using ScopeEntry = json::Value;

enum class Platform : std::uint8_t { os_linux, os_windows };

// The platform this program is built for.
inline constexpr Platform kThisPlatform = Platform::os_linux;

struct Permission {
    std::optional<std::uint64_t> version;
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    // Absent and present-but-empty lists are different values.
    std::optional<std::vector<ScopeEntry>> scope_allowed;
    std::optional<std::vector<ScopeEntry>> scope_denied;
    // Absent: the permission holds on every platform.
    std::optional<std::vector<Platform>> platforms;

    friend bool operator==(const Permission&, const Permission&) = default;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // A permission or set of the same manifest by its identifier, or another manifest's
    // default set as its key and ":default" ("core:path:default").
    std::vector<std::string> members;

    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

struct PluginManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<json::Value> global_scope_schema;
};

// Manifest key ("core", "core:window", "fs", …) to manifest, in byte order of the keys.
using PermissionCatalog = std::map<std::string, PluginManifest, std::less<>>;

// The catalog compiled into the program.
Result<PermissionCatalog> build_permission_catalog();

// Reads a catalog table; its manifests, permissions and sets must stand in key order.
Result<PermissionCatalog> parse_permission_catalog(std::string_view json_text);

// The manifest under `key`, or its default set for "KEY:default"; null when absent.
const PluginManifest* find_manifest(const PermissionCatalog& catalog, std::string_view key);
const PermissionSet* find_default_set(const PermissionCatalog& catalog, std::string_view key_and_default);

// "plugin:" + plug-in name + "|" + command; a core plug-in's name drops "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

// What a group of permissions comes to: the command keys it allows and denies, and its scope
// entries in the order the permissions were met, each entry once.
struct ResolvedPermissions {
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    std::vector<ScopeEntry> scope_allowed;
    std::vector<ScopeEntry> scope_denied;
};

// Resolves `member` of manifest `manifest_key` through every set it names, to any depth,
// adding what it reaches to `out`. Permissions limited to other platforms add nothing.
// Fails on a name that the catalog does not hold, or on sets that name each other in a ring.
Result<void> resolve_permission(const PermissionCatalog& catalog, std::string_view manifest_key,
                                std::string_view member, Platform platform, ResolvedPermissions& out);

}  // namespace mirrowlane::config
