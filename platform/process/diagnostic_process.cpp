/*
 * Runs a program to its end and returns its exit code with everything it wrote, within a deadline,
 * an output limit and a stop request. The child gets pipes for its output and a process group of
 * its own; one poll loop then drains both pipes and watches for the exit. A Child object owns the
 * process from the spawn on, so an early return for a time-out, a stop or too much output also
 * kills the group and reaps the program.
 */
#include "platform/process/diagnostic_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"

extern char** environ;

namespace mirrowlane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After the program exited, how long the pipes may stay open while its killed group lets go.
constexpr std::chrono::milliseconds kDrainGrace{200};
// How often a wait looks at the stop request.
constexpr int kStopPollMs = 50;

// The child until it is reaped; killing its group on the way out whatever happened.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The kill comes first so that the wait below cannot last as long as the program would. Once
    // reaped, neither step does anything, which lets a group spared by try_reap() live on.
    ~Child() {
        kill_group();
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void kill_group() const {
        // A negative id addresses the whole group, whose number is the child's own pid. After
        // reaping that number may belong to others, hence the check.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }
    // The exit status once the program has ended. Its group is killed before the program is
    // reaped, while its id cannot yet name another process.
    std::optional<int> try_reap(bool kill_rest) {
        if (reaped_) return status_;
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its pid stays taken. While it still runs,
        // waitid succeeds and leaves si_pid at 0, which is why `info` starts zeroed.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
            return std::nullopt;
        if (kill_rest) kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = status;
        return status;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

std::int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a program killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// One output pipe and what was read from it; `open` turns false at end of file or on a read error,
// and the pipe is then no longer polled.
struct Stream {
    UniqueFd fd;
    std::string bytes;
    bool open = true;
};

// Reads what is there; false once more than `limit` bytes came.
bool drain(Stream& s, std::size_t limit) {
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
        if (n > 0) {
            s.bytes.append(buf.data(), static_cast<std::size_t>(n));
            // Exactly `limit` bytes still pass. The check follows the append, so `bytes` can
            // exceed the limit by at most one buffer.
            if (s.bytes.size() > limit) return false;
            continue;
        }
        if (n == 0) s.open = false;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) s.open = false;
        return true;
    }
}

}  // namespace

Result<CommandOutput> run_diagnostic_process(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments, const RunLimits& limits,
                                             std::stop_token stop) {
    // Taken before the pipes and the spawn, so their time counts too.
    const Clock::time_point deadline = Clock::now() + limits.deadline;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Error("Command output unavailable");
    Stream out{UniqueFd(out_pipe[0]), {}};
    UniqueFd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Error("Command errors unavailable");
    Stream err{UniqueFd(err_pipe[0]), {}};
    UniqueFd err_write(err_pipe[1]);
    // The child's ends block as usual.
    ::fcntl(out_write.get(), F_SETFL, 0);
    ::fcntl(err_write.get(), F_SETFL, 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipes exist in this case too, but the child does not write to them: they reach end of
    // file once our write ends are closed.
    if (limits.discardOutput) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        // The copies at 1 and 2 lose close-on-exec, while the original pipe ends close when the
        // program starts.
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    }
    if (limits.workingFolder) posix_spawn_file_actions_addchdir_np(&actions, limits.workingFolder->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child, which kill_group() relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    // Ignored and blocked signals survive an exec, so the program would otherwise start with
    // whatever this process had set.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // argv points into `path` and `arguments`, so both must stay unchanged until the spawn
    // returns.
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (limits.environment) {
        for (const std::string& e : *limits.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), limits.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return Error(system_message(spawned)).context("Could not start " + path);
    Child child(pid);
    // While we hold a write end the pipe never reports end of file, and the loop would not see the
    // streams close.
    out_write.reset();
    err_write.reset();

    // The child's exit wakes the wait through a pidfd where the kernel has one.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<int> status;
    std::optional<Clock::time_point> drain_until;
    while (out.open || err.open || !status) {
        if (stop.stop_requested()) return Error(ErrorKind::cancelled, std::string(kCommandCancelled));
        const Clock::time_point now = Clock::now();
        // Looked at before the deadline, so a program that has already exited is not reported as
        // timed out because a survivor holds its pipes.
        if (drain_until && now >= *drain_until) break;
        if (now >= deadline) return Error(ErrorKind::timed_out, std::string(kCommandTimedOut));
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        if (out.open) fds[n++] = {out.fd.get(), POLLIN, 0};
        if (err.open) fds[n++] = {err.fd.get(), POLLIN, 0};
        // Dropped once the status is known: a pidfd stays readable after the exit and would make
        // each poll return at once.
        if (!status && exit_fd.get() >= 0) fds[n++] = {exit_fd.get(), POLLIN, 0};
        Clock::time_point wake = drain_until ? std::min(deadline, *drain_until) : deadline;
        // The cast cuts fractions off, so 0.4 ms left becomes 0 and the added 1 keeps the loop
        // from spinning.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        // A stop request has no descriptor to poll, and without a pidfd neither has the exit, so
        // both are looked for every 50 ms. With both pipes closed and no pidfd, the poll is a
        // plain sleep.
        if (stop.stop_possible() || exit_fd.get() < 0) wait = std::min<long long>(wait, kStopPollMs);
        if (::poll(fds.data(), n, static_cast<int>(wait)) < 0 && errno != EINTR) return Error(system_message(errno));
        // The limit holds for each stream by itself, not for their sum.
        if (out.open && !drain(out, limits.outputLimit)) return Error(std::string(kOutputOverLimit));
        if (err.open && !drain(err, limits.outputLimit)) return Error(std::string(kOutputOverLimit));
        if (!status) {
            status = child.try_reap(limits.killGroupOnExit);
            // Whatever the program left running went with it; their pipe ends close as they die.
            if (status) drain_until = Clock::now() + kDrainGrace;
        }
    }
    // Bytes already in the pipes belong to the output.
    if (out.open && !drain(out, limits.outputLimit)) return Error(std::string(kOutputOverLimit));
    // Needed after the grace period ends the loop, when a pipe may still be open with unread
    // bytes.
    if (err.open && !drain(err, limits.outputLimit)) return Error(std::string(kOutputOverLimit));
    // The loop ends only once the program was reaped.
    if (!status) return Error(ErrorKind::timed_out, std::string(kCommandTimedOut));
    return CommandOutput{exit_code_of(*status), std::move(out.bytes), std::move(err.bytes)};
}

}  // namespace mirrowlane::platform
