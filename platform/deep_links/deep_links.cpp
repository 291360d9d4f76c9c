/*
 * Picks URL-scheme links out of command lines, passes them to subscribers, and makes the program
 * the desktop's handler for its schemes. Both set_current and deliver_from filter their arguments
 * through deep_links_in; the first stores the result for current, the second sends it to the
 * handlers as one JSON array. One mutex guards the stored links and the handler list, while the
 * schemes are set in the constructor and read without it. Registration rests on two files, the
 * desktop entry and mimeapps.list, and registered checks what register_schemes writes.
 */
#include "platform/deep_links/deep_links.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"

namespace mirrowlane::platform {
namespace {

bool same_letters(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads as many characters from b as a has. The
    // casts keep bytes above 0x7F from reaching tolower as negative values, which is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_link_of(std::string_view text, std::span<const std::string> schemes) {
    const auto colon = text.find(':');
    // A scheme alone is no link: "mirrowlane:" has its colon at 10 and a size of 11, so 10 + 1 ==
    // 11 refuses it.
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    // Spaces and control characters never occur in a link the desktop hands over.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return false;
    const auto scheme = text.substr(0, colon);
    return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return same_letters(s, scheme); });
}

}  // namespace

std::vector<std::string> deep_links_in(std::span<const std::string> args, std::span<const std::string> schemes) {
    std::vector<std::string> links;
    // Index 0 is the program path; an empty span runs no iteration and gives no links.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_link_of(args[i], schemes)) links.push_back(args[i]);
    return links;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

void DeepLinks::set_current(std::span<const std::string> args) {
    auto links = deep_links_in(args, schemes_);
    std::lock_guard lock(mutex_);
    current_ = std::move(links);
}

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinks::listen(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

bool DeepLinks::deliver_from(std::span<const std::string> args) const {
    auto links = deep_links_in(args, schemes_);
    if (links.empty()) return false;
    json::Value payload = json::Value::array();
    for (auto& link : links) payload.push_back(std::move(link));
    std::vector<Handler> handlers;
    {
        // Handlers run outside the lock, so one may subscribe another.
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    // A handler subscribed during this loop is not in the copy and first sees the next batch.
    for (const auto& handler : handlers) handler(payload);
    return true;
}

}  // namespace mirrowlane::platform

namespace mirrowlane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryName = "mirrowlane.desktop";
constexpr std::string_view kDefaults = "[Default Applications]";

// $XDG_x_HOME when absolute, else HOME joined with the usual folder.
Result<fs::path> user_folder(const char* variable, std::string_view fallback) {
    // A relative value counts as unset: with XDG_DATA_HOME "share" and HOME "/home/u" the data
    // folder is /home/u/.local/share.
    if (auto xdg = env_value(variable); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    auto home = env_value("HOME");
    if (!home || home->empty() || !fs::path(*home).is_absolute())
        return Error("could not find the user's folders: HOME is not set");
    return fs::path(*home) / fallback;
}

Result<fs::path> entry_path() {
    auto data = TRY(user_folder("XDG_DATA_HOME", ".local/share"));
    return data / "applications" / kEntryName;
}
Result<fs::path> mimeapps_path() {
    auto config = TRY(user_folder("XDG_CONFIG_HOME", ".config"));
    return config / "mimeapps.list";
}

Result<std::string> own_program() {
    std::error_code ec;
    auto program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error(ec.message()).context("could not find this program's file");
    return program.native();
}

// Written by register_schemes and compared as a whole line by registered, so both must build it
// here. The quotes keep a path with spaces in one piece, and the desktop puts the link in place of
// %u.
std::string exec_line(const std::string& program) { return "Exec=\"" + program + "\" %u"; }

// The text of a file, empty when it does not exist.
Result<std::string> read_if_present(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::string();
    return read_file(path, std::size_t{1} << 20);
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline adds no empty line, so a text gives the same lines with or without it; blank
    // lines in between are kept as empty strings.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string handler_key(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

}  // namespace

Result<bool> DeepLinks::registered(std::string_view scheme) const {
    const auto program = TRY(own_program());
    const auto entry_file = TRY(entry_path());
    const auto entry = TRY(read_if_present(entry_file));
    const auto wanted = exec_line(program);
    bool runs_us = false;
    for (const auto& line : lines_of(entry)) runs_us = runs_us || line == wanted;
    if (!runs_us) return false;
    bool in_defaults = false;
    // With the "=" in the key, a scheme that is only the start of another, such as "mirrow" of
    // "mirrowlane", does not match the longer one's line.
    const std::string key = handler_key(scheme) + "=";
    const auto mimeapps = TRY(mimeapps_path());
    const auto defaults = TRY(read_if_present(mimeapps));
    for (const auto& line : lines_of(defaults)) {
        if (line.starts_with('[')) in_defaults = line == kDefaults;
        else if (in_defaults && line.starts_with(key)) {
            const std::string_view handlers = std::string_view(line).substr(key.size());
            // The first line for the key decides, and only the first handler in its list counts:
            // "mirrowlane.desktop;other.desktop;" gives true, the reverse order false. Without a
            // ";" find returns npos and the whole value is compared.
            return handlers.substr(0, handlers.find(';')) == kEntryName;
        }
    }
    return false;
}

// Writes the entry before mimeapps.list, so the list is not changed to name an entry that could
// not be written. A failure after the first write leaves the new entry in place and the handlers
// as they were.
Result<void> DeepLinks::register_schemes() const {
    const auto program = TRY(own_program());
    // A path a desktop entry cannot quote would start something else.
    if (program.find_first_of("\"`$\\\n") != std::string::npos)
        return Error("this program's path cannot be written in a desktop entry");
    std::string entry =
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Mirrowlane\n"
        "Comment=Maps of projects, folders and topics\n" +
        exec_line(program) + "\nTerminal=false\nCategories=Office;\nMimeType=";
    for (const auto& scheme : schemes_) entry += handler_key(scheme) + ";";
    entry += "\nStartupNotify=true\n";
    const auto entry_file = TRY(entry_path());
    std::error_code ec;
    fs::create_directories(entry_file.parent_path(), ec);
    if (ec) return Error(ec.message()).context("could not register the program's links");
    TRY(write_file_atomically(entry_file, entry, 0644));

    // Our keys go first in [Default Applications]; every other line stays where it was.
    const auto mimeapps = TRY(mimeapps_path());
    const auto current = TRY(read_if_present(mimeapps));
    auto lines = lines_of(current);
    std::vector<std::string> ours;
    ours.reserve(schemes_.size());
    for (const auto& scheme : schemes_) ours.push_back(handler_key(scheme) + "=" + std::string(kEntryName) + ";");
    std::vector<std::string> out;
    bool in_defaults = false, placed = false;
    for (auto& line : lines) {
        if (line.starts_with('[')) {
            in_defaults = line == kDefaults;
            out.push_back(line);
            if (in_defaults && !placed) {
                out.insert(out.end(), ours.begin(), ours.end());
                placed = true;
            }
            continue;
        }
        // Earlier lines for our schemes are dropped in every defaults section, so a second
        // registration gives the same text; the same keys under other headings are kept.
        const bool replaced = in_defaults && std::any_of(schemes_.begin(), schemes_.end(), [&](const std::string& s) {
                                  return line.starts_with(handler_key(s) + "=");
                              });
        if (!replaced) out.push_back(std::move(line));
    }
    // No defaults section was found, as in a missing or empty file, so one goes at the end.
    if (!placed) {
        out.emplace_back(kDefaults);
        out.insert(out.end(), ours.begin(), ours.end());
    }
    std::string text;
    for (const auto& line : out) text += line + "\n";
    fs::create_directories(mimeapps.parent_path(), ec);
    if (ec) return Error(ec.message()).context("could not register the program's links");
    return write_file_atomically(mimeapps, text, 0644);
}

}  // namespace mirrowlane::platform
