#include "app/startup/startup.hpp"
#include "platform/shell/window_module.hpp"

int main(int argc, char** argv) {
    // The window module is opened only when a window is shown.
    const auto windows =
        mirrowlane::platform::window_module_system(mirrowlane::platform::window_module_beside_program());
    return mirrowlane::app::run(argc, argv, &windows);
}
