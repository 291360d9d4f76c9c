/*
 * Checks the single-instance rules mostly by spawning a probe program and reading what it prints,
 * and in places by calling claim and socket_path in the test process itself. Each spawned probe is
 * held by a Launch: the test reads its output line by line, and closing its input is how a running
 * instance is told to end. The fixture gives each test its own runtime folder and passes it to
 * probes through the environment; a test that calls the library directly first sets the same
 * variable here, so both sides arrive at the same socket. Tests that need a known winner wait for
 * "primary" before starting the next launch.
 */
#include "platform/single_instance/single_instance.hpp"
#include "core/base/test_temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable; the constructor below copies it to
// build each probe's environment.
extern char** environ;

namespace mirrowlane::platform::single_instance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One launch of the probe program: its standard input and output are pipes held by the test.
class Launch {
public:
    // Arguments start with the identifier; the probe's path is put in front of them here. Without
    // a runtime folder the probe gets no XDG_RUNTIME_DIR at all.
    Launch(std::vector<std::string> args, const fs::path& cwd, std::optional<fs::path> runtime) {
        int in[2], out[2];
        // Close-on-exec keeps these pipe ends out of every probe; only the dup2 copies on standard
        // input and output survive the exec. Without it a later probe would inherit the write end
        // of an earlier one's input, and close_input would no longer give that earlier probe an
        // end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

        // The inherited XDG_RUNTIME_DIR is dropped before the chosen one is added, because tests
        // set it in this process with setenv and that value must not leak into a probe meant to
        // run without it.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
        }
        if (runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime->string());
        args.insert(args.begin(), MIRROWLANE_INSTANCE_PROBE);
        std::vector<char*> argv, envp;
        // The pointers lead into the strings' own storage, so args and env must not change between
        // here and the spawn. Both arrays end in a null pointer, as posix_spawn requires.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, MIRROWLANE_INSTANCE_PROBE, &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "posix_spawn";
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Only the test's ends are kept. Had out[1] stayed open here, reading from a probe that
        // has exited would wait for the time limit instead of seeing end of file.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // A Launch owns a process and two descriptors; a copy would close and reap them a second time.
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    ~Launch() {
        close_input();
        // A process already reaped has a status_, and its number may since belong to another
        // process, so it must not be signalled.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    // The next line the probe printed, or nothing when none came in time.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        // The deadline is fixed once, so output arriving in small pieces does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered lines go out before the pipe is touched, since one read may bring several:
            // "second\ncwd=/\n" returns "second" now and leaves "cwd=/\n" for the next call.
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{.fd = stdout_, .events = POLLIN, .revents = 0};
            // The check for time left comes first because poll treats a negative timeout as no
            // limit.
            if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
            // End of file or a read error. Text without a final newline stays in the buffer and is
            // not returned.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The lines of one forwarded launch's record.
    std::vector<std::string> record() {
        // Expects the "second" line to have been read already. A missing "end" adds a marker line,
        // so a truncated record cannot compare equal to a complete one. The time limit applies to
        // each line, not to the whole record.
        std::vector<std::string> lines;
        while (auto next = line()) {
            if (*next == "end") return lines;
            lines.push_back(*next);
        }
        lines.push_back("<no end>");
        return lines;
    }

    // The exit status, or -1 when the probe did not end in time or was killed.
    int exit_status(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // A process can be reaped only once, so its status is kept and later calls return it at
        // once. The process is checked before the deadline, so a limit of 0ms still makes one
        // attempt; the race test polls this way.
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

    // Resetting the descriptor makes a second call harmless, which the destructor relies on.
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // SIGKILL leaves the probe no chance to remove its files. The wait returns once the process is
    // dead, so a launch started afterwards does not meet it still running, and the stored status
    // keeps the destructor from signalling it again.
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    // Bytes read from the probe but not yet returned by line().
    std::string buffer_;
    // Empty until the process has been reaped.
    std::optional<int> status_;
};

class SingleInstance : public ::testing::Test {
protected:
    // Returned by pointer because a Launch can be neither copied nor moved.
    std::unique_ptr<Launch> launch(std::vector<std::string> args, const fs::path& cwd = fs::temp_directory_path()) {
        return std::make_unique<Launch>(std::move(args), cwd, runtime_.path());
    }

    // A private runtime folder, named in the environment of every launch.
    TempDir runtime_;
};

TEST_F(SingleInstance, LaterLaunchesHandTheirArgumentsAndFolderToTheFirst) {
    auto first = launch({"app.test.forward"});
    ASSERT_EQ(first->line(), "primary");

    // Spaces and non-ASCII letters in both the folder and an argument show that they arrive byte
    // for byte.
    const fs::path elsewhere = runtime_.path() / "папка с пробелом";
    fs::create_directory(elsewhere);
    auto second = launch({"app.test.forward", "import", "/tmp/карта проекта.json", "--receipt", "r1"}, elsewhere);
    EXPECT_EQ(second->exit_status(), 0);
    // The probe has exited by now, so this normally returns at end of file without using up the
    // second.
    EXPECT_EQ(second->line(1s), std::nullopt) << "a forwarded launch prints nothing";
    EXPECT_EQ(first->line(), "second");
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the probe's path is joined to its prefix
    EXPECT_EQ(first->record(), (std::vector<std::string>{"cwd=" + elsewhere.string(), "arg=" MIRROWLANE_INSTANCE_PROBE,
                                                         "arg=app.test.forward", "arg=import",
                                                         "arg=/tmp/карта проекта.json", "arg=--receipt", "arg=r1"}));

    // Every later launch reaches it, not only the first.
    auto third = launch({"app.test.forward", ""});
    EXPECT_EQ(third->exit_status(), 0);
    EXPECT_EQ(first->line(), "second");
    // The empty argument must arrive as an argument of its own, seen as the bare "arg=" at the
    // end.
    EXPECT_EQ(first->record(),
              (std::vector<std::string>{"cwd=" + fs::temp_directory_path().string(), "arg=" MIRROWLANE_INSTANCE_PROBE,
                                        "arg=app.test.forward", "arg="}));

    // Ending cleanly removes the socket, and the next launch is the running instance again.
    first->close_input();
    EXPECT_EQ(first->exit_status(), 0);
    // socket_path runs in this process, so it needs the folder the probes were given.
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    const auto socket = socket_path("app.test.forward");
    ASSERT_TRUE(socket) << socket.error().joined();
    EXPECT_FALSE(fs::exists(*socket));
    auto fourth = launch({"app.test.forward"});
    EXPECT_EQ(fourth->line(), "primary");
}

// The running instance answers a later launch, also after the hand-over and from another
// thread; the launch prints every answer and ends when the instance lets go of it.
TEST_F(SingleInstance, TheInstanceRepliesToALaterLaunch) {
    auto first = launch({"app.test.reply"});
    ASSERT_EQ(first->line(), "primary");
    auto second = launch({"app.test.reply", "reply:http://127.0.0.1:1/#token=ab", "reply:импорт не удался"});
    // Each "reply:" argument is expected back as a "reply=" line, in the order given.
    EXPECT_EQ(second->line(), "reply=http://127.0.0.1:1/#token=ab");
    EXPECT_EQ(second->line(), "reply=импорт не удался");
    EXPECT_EQ(second->exit_status(), 0);

    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // These three are declared before claimed and so outlive it: the handler refers to them from
    // the listener's thread until the Primary is destroyed.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Reply> kept;
    auto claimed = claim("app.test.reply-later", std::vector<std::string>{"self"}, "/",
                         [&](std::vector<std::string>, fs::path, Reply reply) {
                             std::lock_guard lock(mutex);
                             // Keeping the reply past the handler's return is what holds the
                             // launch waiting; letting it go here would end the conversation
                             // before any answer.
                             kept = std::move(reply);
                             arrived.notify_all();
                         });
    ASSERT_TRUE(claimed && std::holds_alternative<Primary>(*claimed));
    auto later = claim("app.test.reply-later", std::vector<std::string>{"later"}, "/", {});
    ASSERT_TRUE(later) << later.error().joined();
    auto* forwarded = std::get_if<Forwarded>(&*later);
    ASSERT_NE(forwarded, nullptr);
    // next_message blocks the main thread, so the answer has to come from another. Resetting kept
    // after the send drops the reply, which turns the second next_message into none instead of an
    // endless wait.
    std::thread answering([&] {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return kept.has_value(); });
        EXPECT_TRUE(kept->send("done"));
        kept.reset();
    });
    EXPECT_EQ(forwarded->next_message(), "done");
    EXPECT_EQ(forwarded->next_message(), std::nullopt);
    answering.join();
}

// The second identifier begins with the whole of the first, so telling them apart by prefix would
// fail here.
TEST_F(SingleInstance, DifferentIdentifiersRunSideBySide) {
    auto plain = launch({"app.fernhold.reader"});
    auto profile = launch({"app.fernhold.reader.profile-0123456789abcdef"});
    EXPECT_EQ(plain->line(), "primary");
    EXPECT_EQ(profile->line(), "primary");
}

TEST_F(SingleInstance, KilledInstanceIsReplacedDespiteItsLeftoverSocket) {
    auto first = launch({"app.test.crash"});
    ASSERT_EQ(first->line(), "primary");
    first->kill_hard();
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    const auto socket = socket_path("app.test.crash");
    ASSERT_TRUE(socket) << socket.error().joined();
    // A Unix socket's file outlives its process, and binding to an existing path fails, so the
    // successor has to get past this file to become the instance.
    ASSERT_TRUE(fs::exists(*socket)) << "the killed instance leaves its socket behind";

    auto successor = launch({"app.test.crash"});
    ASSERT_EQ(successor->line(), "primary");
    auto later = launch({"app.test.crash", "after"});
    EXPECT_EQ(later->exit_status(), 0);
    EXPECT_EQ(successor->line(), "second");
    EXPECT_EQ(successor->record().back(), "arg=after");
}

TEST_F(SingleInstance, RacingLaunchesElectExactlyOneInstance) {
    constexpr int kLaunches = 6;
    for (int round = 0; round < 4; ++round) {
        // A new identifier each round keeps what the previous round's killed instance left behind
        // out of this election.
        const std::string identifier = "app.test.race." + std::to_string(round);
        std::vector<std::unique_ptr<Launch>> launches;
        launches.reserve(static_cast<std::size_t>(kLaunches));
        for (int i = 0; i < kLaunches; ++i) launches.push_back(launch({identifier, std::to_string(i)}));

        // All but one hand over and exit; the one left running is the instance.
        std::vector<bool> exited(kLaunches, false);
        int forwarded = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (forwarded < kLaunches - 1 && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < kLaunches; ++i) {
                if (exited[i]) continue;
                // -1 means still running here. A probe killed by a signal also gives -1, so it is
                // never counted and the loop ends at the deadline with the assertion below
                // failing.
                const int status = launches[i]->exit_status(0ms);
                if (status == -1) continue;
                EXPECT_EQ(status, 0);
                exited[i] = true;
                ++forwarded;
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(forwarded, kLaunches - 1);
        Launch* primary = nullptr;
        for (int i = 0; i < kLaunches; ++i) {
            if (!exited[i]) primary = launches[i].get();
        }
        ASSERT_NE(primary, nullptr);
        EXPECT_EQ(primary->line(), "primary");
        // Five records are due from six launches. Their order depends on the race, so the contents
        // are read only to reach the next "second".
        for (int i = 0; i < forwarded; ++i) {
            EXPECT_EQ(primary->line(), "second");
            primary->record();
        }
    }
}

TEST_F(SingleInstance, WithoutARuntimeFolderAPrivateOneInTmpServes) {
    auto first = std::make_unique<Launch>(std::vector<std::string>{"app.test.tmp-fallback"}, fs::temp_directory_path(),
                                          std::nullopt);
    ASSERT_EQ(first->line(), "primary");
    auto second = std::make_unique<Launch>(std::vector<std::string>{"app.test.tmp-fallback", "x"},
                                           fs::temp_directory_path(), std::nullopt);
    EXPECT_EQ(second->exit_status(), 0);
    EXPECT_EQ(first->line(), "second");
    EXPECT_EQ(first->record().back(), "arg=x");

    // lstat does not follow links, so a symbolic link under this name would fail the directory
    // check.
    struct stat info{};
    const std::string folder = "/tmp/mirrowlane-" + std::to_string(::geteuid());
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Lock files that nobody holds (instances killed, data folders no longer used) go with their
// sockets when an instance starts; those of running instances stay.
TEST_F(SingleInstance, StaleLocksAreSweptAndHeldOnesKept) {
    auto running = launch({"app.test.running"});
    ASSERT_EQ(running->line(), "primary");
    auto killed = launch({"app.test.killed"});
    ASSERT_EQ(killed->line(), "primary");
    killed->kill_hard();
    const std::string stale = "mirrowlane-0123456789abcdef0123456789abcdef";
    for (const char* ending : {".lock", ".sock"}) std::ofstream(runtime_.path() / (stale + ending));
    // Nobody holds this lock either, but it lacks the "mirrowlane-" prefix and must survive the
    // sweep.
    std::ofstream(runtime_.path() / "other-program.lock").close();
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(runtime_.path())) names.insert(entry.path().filename());
        return names;
    };
    // A lock and a socket each for the running, the killed and the made-up stale instance, plus
    // the other program's lock: 2 + 2 + 2 + 1 = 7.
    ASSERT_EQ(files().size(), 7u);

    auto next = launch({"app.test.next"});
    ASSERT_EQ(next->line(), "primary");
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // Five names should remain: this one, and a socket with its lock for each of the two live
    // instances. A lock shares its socket's name up to the ending.
    std::set<std::string> expected{"other-program.lock"};
    for (const char* identifier : {"app.test.running", "app.test.next"}) {
        const fs::path socket = *socket_path(identifier);
        expected.insert(socket.filename());
        expected.insert(socket.stem().native() + ".lock");
    }
    EXPECT_EQ(files(), expected);

    // The running instance still serves, and an instance that ends takes its files with it.
    auto later = launch({"app.test.running", "x"});
    EXPECT_EQ(later->exit_status(), 0);
    EXPECT_EQ(running->line(), "second");
    running->record();
    next->close_input();
    EXPECT_EQ(next->exit_status(), 0);
    EXPECT_FALSE(fs::exists(runtime_.path() / (socket_path("app.test.next")->stem().native() + ".lock")));
}

// A runtime or temporary folder that another user made is never used: it is named on standard
// error and the sockets go to a private folder of the user's own.
TEST_F(SingleInstance, FoldersPlantedByAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user takes root";
    const fs::path planted_runtime = runtime_.path() / "runtime";
    const fs::path temporary = runtime_.path() / "tmp";
    const fs::path planted_tmp = temporary / ("mirrowlane-" + std::to_string(::geteuid()));
    for (const fs::path& folder : {planted_runtime, planted_tmp}) {
        fs::create_directories(folder);
        // The mode set next is the private one the library itself uses, which leaves ownership as
        // the only thing wrong with these folders.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ::chmod(folder.c_str(), 0700);
    }
    setenv("XDG_RUNTIME_DIR", planted_runtime.c_str(), 1);
    setenv("TMPDIR", temporary.c_str(), 1);
    setenv("XDG_CACHE_HOME", (runtime_.path() / "cache").c_str(), 1);
    ::testing::internal::CaptureStderr();
    const auto socket = socket_path("app.test.planted");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Both variables are cleared before the first assertion, which may leave the test early; a
    // leftover TMPDIR would move the temporary folder of later tests.
    unsetenv("TMPDIR");
    unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(socket) << socket.error().joined();
    const fs::path own = runtime_.path() / "cache" / ("mirrowlane-" + std::to_string(::geteuid()));
    EXPECT_EQ(socket->parent_path(), own);
    // One line per refused folder, in the order tried: the runtime folder, then the one under the
    // temporary folder.
    EXPECT_EQ(errors, "mirrowlane: Папка " + planted_runtime.native() + " принадлежит другому пользователю\n" +
                          "mirrowlane: Папка " + planted_tmp.native() + " принадлежит другому пользователю\n");
    struct stat info{};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// In this process: a malformed or oversized message is dropped and the instance keeps serving.
TEST_F(SingleInstance, BadMessagesAreDroppedAndServiceGoesOn) {
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::string>> launches;
    auto claimed = claim("app.test.in-process", std::vector<std::string>{"self"}, "/",
                         [&](std::vector<std::string> args, fs::path, Reply) {
                             std::lock_guard lock(mutex);
                             launches.push_back(std::move(args));
                             arrived.notify_all();
                         });
    ASSERT_TRUE(claimed) << claimed.error().joined();
    ASSERT_TRUE(std::holds_alternative<Primary>(*claimed));
    const auto socket = socket_path("app.test.in-process");
    ASSERT_TRUE(socket);

    // Lengths are passed explicitly because the frames contain zero bytes, at which a plain C
    // string would end. In the second frame the leading 8 covers the inner length and "abcd", 4 +
    // 4 bytes, yet the inner length claims 9. Its literal is split before "abcd" because those
    // letters are hex digits and would be read as part of the \x09 escape.
    const std::string frames[] = {
        std::string("\xff\xff\xff\xff", 4),  // far over the size limit
        std::string("\x00\x00\x00\x08"
                    "\x00\x00\x00\x09"
                    "abcd",
                    12),             // a text longer than the frame
        std::string("\x00\x00", 2),  // cut short
    };
    for (const std::string& frame : frames) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket->c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The write side is shut down after sending, so the listener sees the two-byte frame end
        // rather than waiting for the rest.
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        // recv returns 0 only when the other side closes without sending anything, so this also
        // waits until the listener has dropped the connection.
        EXPECT_EQ(::recv(fd, &answer, 1, 0), 0) << "no acknowledgement for a bad message";
        ::close(fd);
    }

    // A second claim from this same process is a later launch like any other.
    auto again = claim("app.test.in-process", std::vector<std::string>{"later", "launch"}, "/srv", {});
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*again));
    // Declared after claimed, so the mutex is released before the Primary is torn down and a
    // handler waiting for it can finish.
    std::unique_lock lock(mutex);
    // The handler runs on the listener's thread, so a returned claim does not prove that it has
    // run yet.
    ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return !launches.empty(); }));
    // Exactly one entry: a bad frame that had reached the handler would have added another.
    EXPECT_EQ(launches, (std::vector<std::vector<std::string>>{{"later", "launch"}}));
}

}  // namespace
}  // namespace mirrowlane::platform::single_instance
