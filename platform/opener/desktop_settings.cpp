/*
 * Chooses and starts the settings program that belongs to the running desktop. settings_program()
 * is the pure part: it matches a desktop list against a fixed table and yields a program with its
 * arguments. open_settings_page() feeds it the environment, checks that the program is installed
 * and starts it detached, putting the page's name in front of each failure.
 */
#include "platform/opener/desktop_settings.hpp"

#include <array>

#include "core/base/environment.hpp"
#include "platform/opener/opener.hpp"

namespace mirrowlane::platform {
namespace {

struct DesktopSettings {
    // As the desktop writes itself in XDG_CURRENT_DESKTOP.
    std::string_view desktop;
    std::string_view program;
    // By SettingsPage; empty opens the start page.
    std::array<std::string_view, 3> panels;
};

// Panels stand in the order of SettingsPage, which is used as the index: KDE with `sound` (1)
// gives "kcm_pulseaudio". A new page needs an entry here and in kPageNames.
constexpr std::array<DesktopSettings, 2> kDesktops = {{
    {"GNOME", "gnome-control-center", {"", "sound", "display"}},
    {"KDE", "systemsettings", {"", "kcm_pulseaudio", "kcm_kscreen"}},
}};

constexpr std::array<std::string_view, 3> kPageNames = {"general", "sound", "display"};

// Folds only A to Z, so the result does not depend on the locale.
bool same_ascii_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string cannot_open(SettingsPage page) {
    return "Cannot open the " + std::string(kPageNames[static_cast<std::size_t>(page)]) + " settings page: ";
}

}  // namespace

std::optional<SettingsProgram> settings_program(std::string_view current_desktops, SettingsPage page) {
    // For "ubuntu:GNOME" the first name ends at 6 and is unknown, so `at` becomes 7 and "GNOME"
    // matches. The order of the caller's list decides, not that of the table. `<=` allows one last
    // empty name at the very end, which matches nothing.
    for (std::size_t at = 0; at <= current_desktops.size();) {
        std::size_t end = current_desktops.find(':', at);
        if (end == std::string_view::npos) end = current_desktops.size();
        const std::string_view name = current_desktops.substr(at, end - at);
        for (const DesktopSettings& known : kDesktops) {
            if (!same_ascii_name(name, known.desktop)) continue;
            SettingsProgram found{std::string(known.program), {}};
            const std::string_view panel = known.panels[static_cast<std::size_t>(page)];
            // No argument at all for the start page, rather than an empty one.
            if (!panel.empty()) found.args.emplace_back(panel);
            return found;
        }
        at = end + 1;
    }
    return std::nullopt;
}

Result<void> open_settings_page(SettingsPage page) {
    const std::optional<std::string> desktops = env_text("XDG_CURRENT_DESKTOP");
    if (!desktops)
        return Error(cannot_open(page) +
                     "the desktop is not known (XDG_CURRENT_DESKTOP is not set), so no settings "
                     "program can be chosen");
    const std::optional<SettingsProgram> program = settings_program(*desktops, page);
    if (!program)
        return Error(cannot_open(page) + "no settings program is known for the desktop \"" + *desktops + "\"");
    // Looked up beforehand so the message can name the missing program; spawn_detached() would
    // give only the system's text.
    if (!find_in_path(program->program)) return Error(cannot_open(page) + program->program + " is not installed");
    auto started = spawn_detached(program->program, program->args);
    if (!started) return Error(cannot_open(page) + program->program + " did not start: " + started.error().message());
    return {};
}

}  // namespace mirrowlane::platform
