#pragma once

// Links of the program's URL schemes ("mirrowlane:…") that the desktop opens with the program:
// those it was started with, and those a later launch hands over while it runs.

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::platform {

// The notification of opened links, to the page and to the program's own handlers; its payload
// is the JSON array of the link texts.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The arguments after the program path that are links of one of `schemes`: the scheme (in any
// letter case), ":" and at least one more character, with no space or control character.
std::vector<std::string> deep_links_in(std::span<const std::string> args, std::span<const std::string> schemes);

class DeepLinks {
public:
    using Handler = std::function<void(const json::Value& links)>;

    explicit DeepLinks(std::vector<std::string> schemes);

    // The links of the process's own command line (program path first).
    void set_current(std::span<const std::string> args);
    std::vector<std::string> current() const;

    // `handler` receives every later batch, on the thread that delivers it.
    void listen(Handler handler);
    // Hands the links among a later launch's arguments to every handler; false when there were none.
    bool deliver_from(std::span<const std::string> args) const;

    // Whether the desktop hands links of `scheme` to this very program: the user's mimeapps.list
    // names "mirrowlane.desktop" first for it, and that entry (in $XDG_DATA_HOME/applications)
    // starts this program's file.
    Result<bool> registered(std::string_view scheme) const;
    // Writes that desktop entry for this program and names it the handler of every scheme,
    // keeping the rest of mimeapps.list as it was.
    Result<void> register_schemes() const;

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<std::string> current_;
    std::vector<Handler> handlers_;
};

}  // namespace mirrowlane::platform
