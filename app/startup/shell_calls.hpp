#pragma once

// Every call of the page, whichever carrier brought it: checked against the access table, then
// either one of the shell's own commands ("plugin:…", served here) or one of the application's
// (handed to the command table, which never learns the carrier).
//
// The shell commands served, with their arguments and answers:
//   plugin:window|minimize, toggle_maximize, internal_toggle_maximize, close, start_dragging → null
//   plugin:window|is_maximized → bool;  plugin:window|theme → "light" | "dark"
//   plugin:window|set_theme {"value": null | "light" | "dark"} → null
//   plugin:dialog|open {"options": {"title", "directory", "multiple", "filters": [{"name",
//       "extensions": ["json"]}], "defaultPath"}} → a path, a list of paths with "multiple", or
//       null when cancelled
//   plugin:dialog|save {"options": {"title", "filters", "defaultPath"}} → a path or null
//   plugin:fs|write_text_file {"path", "contents": text} → null
//   plugin:fs|write_file {"path", "contents": [bytes 0-255]} → null
// The file writes reach only a path a save dialog returned in this session. Without a window
// (headless) the window and dialog commands are not served. Every other allowed shell command
// answers "Command NAME not found"; one the table does not allow, "Command NAME not allowed by ACL".

#include <memory>

#include "app/commands/shell.hpp"
#include "app/config/access_table.hpp"
#include "platform/fs_scope/save_scope.hpp"
#include "platform/shell/window_host.hpp"

namespace mirrowlane::app {

struct ShellFacilities {
    const config::AccessAuthority* access = nullptr;
    // None when headless.
    platform::WindowHost* window = nullptr;
    std::shared_ptr<platform::SaveScope> saves = std::make_shared<platform::SaveScope>();
};

// Answers the call exactly once, now or later. Main thread.
void route_call(Shell& shell, const ShellFacilities& facilities, Invocation call);

}  // namespace mirrowlane::app
