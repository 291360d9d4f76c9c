#pragma once

// A child process for the credential-store tests: the program, the probe or a D-Bus session
// around them, with this process's environment changed as the test says, and its output
// collected in files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirrowlane::secrets_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Variables to set (a value) or to drop (none).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Child {
public:
    Child(const std::vector<std::string>& args, const EnvChanges& changes, const std::string& input = "") {
        static int counter = 0;
        const std::string stem =
            "mirrowlane-secrets-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        in_ = fs::temp_directory_path() / (stem + ".in");
        out_ = fs::temp_directory_path() / (stem + ".out");
        err_ = fs::temp_directory_path() / (stem + ".err");
        std::ofstream(in_, std::ios::binary) << input;

        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text(*entry);
            if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
        }
        for (const auto& [name, value] : changes)
            if (value) env.push_back(name + "=" + *value);

        std::vector<char*> argv, envp;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawnp(&pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove(in_, ignored);
        fs::remove(out_, ignored);
        fs::remove(err_, ignored);
    }

    bool started() const { return pid_ > 0; }
    void terminate() const {
        if (pid_ > 0 && !finished_) ::kill(pid_, SIGTERM);
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

    // The end of the process, waiting at most `limit`; none if it is still running.
    std::optional<Finished> wait(std::chrono::milliseconds limit = 30s) {
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                finished_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return Finished{status_, out(), err()};
    }

private:
    pid_t pid_ = -1;
    bool finished_ = false;
    int status_ = -1;
    fs::path in_, out_, err_;
};

// Runs a child to its end; a child that does not end in time counts as status -1.
inline Finished run(const std::vector<std::string>& args, const EnvChanges& changes = {},
                    const std::string& input = "") {
    Child child(args, changes, input);
    if (auto finished = child.wait()) return *finished;
    return Finished{-1, child.out(), child.err()};
}

}  // namespace mirrowlane::secrets_testing
