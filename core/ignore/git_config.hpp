#pragma once

// Where git keeps the user's global ignore file, read from git's own configuration files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::ignore {

// The variables git looks at to find the user's configuration.
struct GitEnvironment {
    std::optional<std::filesystem::path> home;             // $HOME
    std::optional<std::filesystem::path> xdg_config_home;  // $XDG_CONFIG_HOME, when not empty

    static GitEnvironment from_process();
};

// The value of the last core.excludesFile setting of a git configuration text, unquoted and
// unescaped; none when the text sets none.
std::optional<std::string> config_excludes_file(std::string_view config_text);

// The global excludes file git reads: core.excludesFile of $XDG_CONFIG_HOME/git/config (or
// ~/.config/git/config), then ~/.gitconfig, then the repository's own config, the last one
// set winning ("~/" stands for the home folder; a relative path is taken from `worktree`);
// without any, $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore. None when nothing names one.
std::optional<std::filesystem::path> global_excludes_file(const GitEnvironment& environment,
                                                          const std::optional<std::filesystem::path>& repository_config,
                                                          const std::filesystem::path& worktree);

}  // namespace mirrowlane::ignore
