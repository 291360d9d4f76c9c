#pragma once

// The window lives in a module of its own (mirrowlane-window.so, beside the program), so that
// GTK and WebKitGTK, and the hundred libraries they bring, are mapped only by a program that
// shows a window; the headless program starts without them.

#include <filesystem>
#include <string_view>

#include "platform/shell/window_host.hpp"

namespace mirrowlane::platform {

// The module's file name, and the one function it exports: it answers the module's window
// system, which lives as long as the process.
inline constexpr std::string_view kWindowModuleName = "mirrowlane-window.so";
inline constexpr const char* kWindowModuleFactory = "mirrowlane_window_system";
using WindowModuleFactory = const WindowSystem* (*)();

// The window system of the module at `module`, opened on first use (by make_loop, or by open)
// and kept for the rest of the process. A module that cannot be loaded fails that call.
WindowSystem window_module_system(std::filesystem::path module);

// Where the program finds the module: beside its own executable.
std::filesystem::path window_module_beside_program();

}  // namespace mirrowlane::platform
