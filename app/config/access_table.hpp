#pragma once

// Which of the shell's own commands the front-end may call: the resolved table of grants for
// the window "main", the catalog it was resolved from, and the check made on every call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/glob_pattern.hpp"
#include "app/config/permissions.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::config {

// Which pages a grant admits.
struct CallOrigin {
    enum class Kind : std::uint8_t {
        local,   // the application's own pages
        remote,  // pages whose address matches `url`
    };
    Kind kind = Kind::local;
    // Remote only; copies of the grant share the compiled pattern.
    std::shared_ptr<const GlobPattern> url;
};

struct CommandGrant {
    CallOrigin origin;
    // Matched against the calling window's label, and the calling webview's label.
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    // Key into `AccessTable::grant_scopes`.
    std::optional<std::uint64_t> scope_ref;
};

struct ScopeLists {
    std::vector<ScopeEntry> allowed;
    std::vector<ScopeEntry> denied;
};

struct AccessTable {
    // Command key ("plugin:window|minimize") to its grants, in byte order of the keys.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::uint64_t, ScopeLists> grant_scopes;
    // Plug-in name to the scope entries that hold for all its commands.
    std::map<std::string, ScopeLists, std::less<>> plugin_scopes;
    // Whether the application's own commands are looked up when its own pages call them.
    bool guards_app_commands = false;
};

// The table compiled into the program.
Result<AccessTable> build_access_table();

// Reads a table; its keys must stand in byte order, each once.
Result<AccessTable> parse_access_table(std::string_view json_text);

// Judges the front-end's calls. Built once before any window exists and never changed, so
// calls from any thread read it without a lock.
struct AccessAuthority {
    PermissionCatalog catalog;
    AccessTable table;
};

// Names of the shell's own commands begin with this; the application's commands do not.
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// The page a call comes from.
struct Caller {
    std::string_view window;   // label of the calling window
    std::string_view webview;  // label of the calling webview (a window's one webview shares its label)
    // The calling page's address when it is not one of the application's own pages.
    std::optional<std::string_view> remote_url;
};

// Allows or refuses a front-end call before the command runs. Shell commands are looked up
// under their exact name; the application's commands only when called from a page of
// another origin or when the table guards them. A refusal says
// "Command NAME not allowed by ACL" with the name as called.
Result<void> authorize_shell_command(const AccessAuthority& authority, std::string_view command, const Caller& caller);

}  // namespace mirrowlane::config
