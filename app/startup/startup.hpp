#pragma once

// Process start-up: where the data lives, the application identifier, set-up of the state and
// handing the main thread to the event loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "platform/shell/window_host.hpp"

namespace mirrowlane::app {

// Every start-up failure ends the process with this status and a message on standard error.
inline constexpr int kStartupFailure = 101;

// The data-directory override from MIRROWLANE_DATA_DIR, PLUMTAB_DATA_DIR or FERNHOLD_DATA_DIR,
// whichever is set first, exactly as given (an empty value counts as set).
std::optional<std::string> data_directory_override();

// ".profile-" and the first 16 hex digits of the digest of the override's absolute form, so
// that each data directory gets an instance and a web-view profile of its own.
Result<std::string> profile_suffix(std::string_view override_text, const std::filesystem::path& current_folder);

// The user's data folder for this identifier: $XDG_DATA_HOME (else ~/.local/share) joined with it.
Result<std::filesystem::path> application_data_folder(std::string_view identifier);

inline constexpr std::string_view kStoreFileName = "fernhold.db";

// The data directory (the override when given, else the application data folder), created
// when missing, as the system resolves it: links followed, "." and ".." and trailing
// separators gone. What keys the running instance.
Result<std::filesystem::path> data_directory_for(std::string_view identifier,
                                                 const std::optional<std::string>& data_override);

// Builds the application state in its fixed order; the store opens on "fernhold.db" in the
// data directory (the override when given, else the application data folder). A map file named
// in `args` is imported now and kept for the page.
Result<std::unique_ptr<AppState>> setup_app(std::string_view identifier,
                                            const std::optional<std::string>& data_override,
                                            std::span<const std::string> args);

// Started by a WebDriver service with this argument, the window lets the service drive it.
inline constexpr std::string_view kAutomationArgument = "--automation";

// Runs the program until it ends; answers the process's exit status. With a display the page
// is shown in a window of `windows` (none: always headless); without one, or when
// MIRROWLANE_HEADLESS is "1", it is served over the loopback bridge.
int run(int argc, char** argv, const platform::WindowSystem* windows = nullptr);

}  // namespace mirrowlane::app
