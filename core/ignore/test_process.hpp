/*
 * Runs a child process for a test and returns its exit status and output. Input and output pass
 * through temporary files instead of pipes, so the child cannot block on a full pipe while the
 * parent waits for it. The files are removed before returning.
 */
#pragma once

// For tests: runs a peer program (git, rg) to completion and collects what it printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace mirrowlane::testing {

struct Ran {
    // Stays -1 when the program could not be started.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `args` in `cwd` with the environment changed as `changes` says (a value sets, none drops),
// feeding it `input`. Output goes through files beside `scratch`, which must be a folder.
inline Ran run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::map<std::string, std::optional<std::string>>& changes,
                       const std::filesystem::path& scratch, const std::string& input = "") {
    // Gives each run in this process its own file names within a shared scratch folder.
    static int counter = 0;
    const std::string stem = "child-" + std::to_string(counter++);
    const auto in = scratch / (stem + ".in"), out = scratch / (stem + ".out"), err = scratch / (stem + ".err");
    // The temporary stream closes at the end of this statement, so the input is written out before
    // the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        // Changed variables are left out here and added back below if they have a value, so none
        // appears twice.
        if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> argv, envp;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // These pointers refer into the strings of `env`, which must not change until the spawn is
    // done.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added, so a relative `scratch` is resolved before the folder
    // changes.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    Ran ran;
    if (::posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal reports 128 plus its number, as shells do: 137 for signal 9.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    auto slurp = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    };
    ran.out = slurp(out);
    ran.err = slurp(err);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return ran;
}

}  // namespace mirrowlane::testing
