/*
 * Starts a program with pipes on its standard input and output and wraps them in a line-based
 * message transport. spawn_mcp_child resolves the program, makes the pipes, spawns the child in a
 * new process group and keeps the parent's pipe ends. Messages then pass straight through
 * ChildTransport, whose destructor closes the stream, stops the group and reaps the child.
 */
#include "platform/process/mcp_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/base/system_error.hpp"
#include "core/mcp/stream.hpp"
#include "platform/opener/opener.hpp"

extern char** environ;

namespace mirrowlane::platform {
namespace {

class ChildTransport final : public mcp::Transport {
public:
    ChildTransport(pid_t pid, std::unique_ptr<mcp::Transport> lines) : pid_(pid), lines_(std::move(lines)) {}
    ~ChildTransport() override {
        close();
        // The group goes too, so a wrapper's own children (npx, a shell script) do not linger.
        ::kill(-pid_, SIGTERM);
        // Polls up to 50 times, 10 ms apart, so the child gets about half a second to end after
        // SIGTERM before SIGKILL follows.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid_, SIGKILL);
        // SIGKILL cannot be ignored, so this wait may block; it is repeated only when a signal
        // interrupts it.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    Result<std::optional<std::string>> receive() override { return lines_->receive(); }
    Result<void> send(std::string_view message) override { return lines_->send(message); }
    void close() override { lines_->close(); }

private:
    // Also the id of the child's process group, which is why the negated value reaches the whole
    // group.
    pid_t pid_;
    std::unique_ptr<mcp::Transport> lines_;
};

}  // namespace

Result<std::unique_ptr<mcp::Transport>> spawn_mcp_child(const ChildCommand& command) {
    std::string resolved = command.program;
    // Only a name without a slash is searched for; anything else is used as given.
    if (resolved.find('/') == std::string::npos) {
        auto found = find_in_path(resolved);
        if (!found) return Error("Could not find the program " + resolved);
        resolved = found->native();
    }
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return system_error(errno);
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        // Saved first because the close calls may overwrite errno.
        const int err = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return system_error(err);
    }
    // These pointers borrow from resolved and command, so both must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv{const_cast<char*>(resolved.c_str())};
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An empty list still gets its null terminator and gives the child an empty environment,
    // unlike no list, which passes on environ.
    if (command.environment) {
        for (const auto& entry : *command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    if (command.discard_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added: closing everything from descriptor 3 up must follow the dup2
    // calls, or the pipe ends would be gone before they were copied.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group numbered after the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the calling thread's blocked signals, and a blocked
    // SIGTERM would not end it.
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, resolved.c_str(), &actions, &attributes, argv.data(),
                                  command.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // posix_spawn returns its error code instead of setting errno.
    if (err != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return Error("Could not start " + resolved + ": " + system_message(err));
    }
    // A child that ends while we write must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    // The parent reads from_child[0] and writes to_child[1]. Its copies of the child's ends are
    // already closed; an open write end here would keep reads from ever seeing the end of output.
    auto lines = mcp::line_transport(mcp::descriptor_stream(from_child[0], to_child[1]));
    return std::unique_ptr<mcp::Transport>(std::make_unique<ChildTransport>(pid, std::move(lines)));
}

}  // namespace mirrowlane::platform
