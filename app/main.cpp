#include "app/startup/startup.hpp"
#include "platform/window/window_system.hpp"

int main(int argc, char** argv) {
    const auto windows = mirrowlane::platform::window::gtk_window_system();
    return mirrowlane::app::run(argc, argv, &windows);
}
