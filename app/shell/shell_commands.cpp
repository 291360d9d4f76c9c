/*
 * Binds four short synchronous commands to their handlers. The two project handlers first look up
 * the signed-in account, because the store uses it to decide which linked projects are listed or
 * may be opened. The tool access handler checks the calling window before it writes anything.
 * Errors from the store pass back as the command's result.
 */
#include "app/shell/shell_commands.hpp"

#include <array>

#include "core/store/links.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"
#include "platform/locale/locales.hpp"

namespace mirrowlane::app {
namespace {

using store::ToolAccess;

// The store's own texts, in the enumeration's order.
std::span<const std::string_view> tool_access_names() {
    // Static because the returned span only points at the array. The order has to follow
    // ToolAccess, since the command's parser is given names without their values.
    static const std::array<std::string_view, 3> names{
        store::tool_access_text(ToolAccess::ask),
        store::tool_access_text(ToolAccess::sensitive),
        store::tool_access_text(ToolAccess::builtin),
    };
    return names;
}

Result<std::vector<store::ProjectSummary>> list_projects(AppState& state) {
    auto account = current_account_id(state);
    return store::list_project_rows(state.store, account ? std::optional<std::string_view>(*account) : std::nullopt);
}

Result<Reply> get_project(AppState& state, const std::string& id) {
    auto account = current_account_id(state);
    bool allowed = TRY(store::project_link_account(state.store, id,
                                                   account ? std::optional<std::string_view>(*account) : std::nullopt));
    // A refused id stops here, before its project is loaded.
    if (!allowed) return Error(std::string(kShareReadOnly));
    return Reply::json_text(TRY(store::load_project_json(state.store, id)));
}

Result<ToolAccess> set_tool_access(const std::string& window, AppState& state, ToolAccess access) {
    // Checked before the write, so a refused call leaves the stored level as it was.
    if (window != kMainWindow) return Error(std::string(kToolAccessFromMainOnly));
    TRY(store::write_tool_access(state.store, access));
    return access;
}

}  // namespace

void register_shell_commands(CommandTable& table) {
    table.add("list_projects", CommandMode::sync, list_projects, param::state);
    table.add("get_project", CommandMode::sync, get_project, param::state, param::text("id"));
    table.add("set_tool_access", CommandMode::sync, set_tool_access, param::window, param::state,
              param::enumeration<ToolAccess>("access", "ToolAccess", tool_access_names()));
    table.add("system_locales", CommandMode::sync, [] { return platform::locale::system_locales(); });
}

}  // namespace mirrowlane::app
