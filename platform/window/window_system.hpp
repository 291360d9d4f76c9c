#pragma once

// The window on Linux: GTK 3 with WebKitGTK 4.1. The page is served on the program's own URI
// scheme (kWindowOrigin), which also takes the page's calls (POST /ipc/<command>, the same wire
// as the headless bridge); channel messages and events are pushed into the page through
// `window.__mirrowlaneReceive(line)`, or kept in `window.__mirrowlaneEarlyLines` until the page's
// bundle has put that function in place. Nothing listens on a network port.

#include <memory>

#include "core/base/error.hpp"
#include "platform/shell/window_host.hpp"

namespace mirrowlane::platform::window {

// What the program hands to start-up.
WindowSystem gtk_window_system();

// Starts GTK on the display (once per process) and opens the window "main". Main thread only.
Result<std::unique_ptr<WindowHost>> open_main_window(WindowOptions options);

}  // namespace mirrowlane::platform::window
