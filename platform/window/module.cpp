// The window module's one export (platform/shell/window_module.hpp); everything else it holds,
// the window and its copies of the libraries it links, stays hidden inside it.

#include "platform/shell/window_module.hpp"
#include "platform/window/window_system.hpp"

extern "C" __attribute__((visibility("default"))) const mirrowlane::platform::WindowSystem* mirrowlane_window_system() {
    static const mirrowlane::platform::WindowSystem system = mirrowlane::platform::window::gtk_window_system();
    return &system;
}
