#pragma once

// The running desktop's own settings program, opened on one of the pages the assistant offers.
// Linux has no settings address every desktop understands: each desktop ships a program of its
// own that takes the page as an argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

enum class SettingsPage : std::uint8_t { general, sound, display };

struct SettingsProgram {
    // A bare name, looked up in PATH.
    std::string program;
    // The page's panel; none opens the program's start page.
    std::vector<std::string> args;
    friend bool operator==(const SettingsProgram&, const SettingsProgram&) = default;
};

// The settings program of the first desktop in `current_desktops` (XDG_CURRENT_DESKTOP: a
// colon-separated list, any letter case) that has a known one; none otherwise.
std::optional<SettingsProgram> settings_program(std::string_view current_desktops, SettingsPage page);

// Starts the running desktop's settings program on `page`, without a shell, and returns once it
// has started; it stays open as a window of its own and is never waited for. The failure, for
// the model, names the page: no known settings program for the desktop, the program not
// installed, or not started.
Result<void> open_settings_page(SettingsPage page);

}  // namespace mirrowlane::platform
