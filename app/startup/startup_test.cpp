/*
 * Checks start-up at two levels: profile_suffix is called directly, while the other tests launch
 * the built program as a child process and judge it by exit status, captured output and the files
 * it leaves. Program owns one child and its two capture files, and StartupProcess gives each test
 * its own folder tree and a small environment to extend. A test that needs a live program first
 * waits for bridge.json to appear, and only then inspects the data directory, sends SIGTERM or
 * launches a second program.
 */
#include "app/startup/startup.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/sha256.hpp"

extern char** environ;

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;

TEST(ProfileSuffix, DigestOfTheAbsoluteFormAsAJsonString) {
    struct Case {
        std::string_view override_text;
        // The digest is taken over the path written as a JSON string, quotes included, so a quote
        // or backslash inside the path gains an escaping backslash before hashing.
        std::string_view hashed;
    };
    for (auto [text, hashed] : std::initializer_list<Case>{
             {"/data/maps", "\"/data/maps\""},
             {"/data/maps/", "\"/data/maps/\""},       // a trailing separator stays
             {"/data/./x/../maps", "\"/data/maps\""},  // "." and ".." collapse
             {"rel", "\"/work/rel\""},                 // relative to the current folder
             {"/da\"ta\\", "\"/da\\\"ta\\\\\""},
         }) {
        auto suffix = profile_suffix(text, "/work");
        ASSERT_TRUE(suffix) << text;
        // The suffix has 25 characters here: 9 for ".profile-" and 16 hex digits.
        EXPECT_EQ(*suffix, ".profile-" + sha256_hex(hashed).substr(0, 16)) << text;
    }
    // Letter case is not folded, so two directories that differ only in case keep separate
    // profiles.
    EXPECT_NE(*profile_suffix("/Data", "/"), *profile_suffix("/data", "/"));
    // Empty text is an error and does not fall back to the current folder, although a relative
    // path is resolved against it.
    auto empty = profile_suffix("", "/work");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "absolute data directory");
}

// The program as a real process, with an environment of the test's choosing.
struct Launch {
    // Holds the exit code, or 128 plus the signal number when a signal ended the child.
    int status = -1;
    std::string out;
    std::string err;
};

// Output goes to files instead of pipes, so a child that writes a lot never blocks on a full pipe
// while the test is only polling for its end.
class Program {
public:
    // `env` becomes the child's whole environment. Nothing is inherited from the test runner, so a
    // display or data directory set there cannot change a result.
    explicit Program(std::map<std::string, std::string> env, std::vector<std::string> args = {},
                     const std::string& binary = MIRROWLANE_BINARY) {
        std::vector<std::string> envs;
        envs.reserve(env.size());
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        out_ = fs::temp_directory_path() / ("ml-out-" + std::to_string(::getpid()) + "-" + std::to_string(counter_));
        // Only this second name advances the counter, so both files of one child share a number,
        // and the process id keeps test processes running side by side apart.
        err_ = fs::temp_directory_path() / ("ml-err-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_text{binary};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        // The argument and environment arrays point into the strings' own buffers, so `argv_text`
        // and `envs` must stay unchanged from here until the spawn. Each array ends in a null
        // pointer, as exec requires.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // A failed assertion can leave a test with its child still running, so the child is killed
        // and reaped here. `done_` prevents signalling a process id that has been reaped and may
        // already belong to another process.
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(out_);
        fs::remove(err_);
    }

    // Waits for the end, at most `limit`.
    std::optional<Launch> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // Polls with WNOHANG instead of blocking, so a hung child costs at most `limit`. An empty
        // result leaves the child running and unreaped, and wait may be called again.
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                // An exit with 101 gives 101, while death by SIGTERM (15) gives 128 + 15 = 143, so
                // a killed program is not mistaken for one that ended with status 0.
                return Launch{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_),
                              slurp(err_)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Only sends the signal; a later wait collects the exit status.
    void terminate() { ::kill(pid_, SIGTERM); }
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }

private:
    // A file that cannot be opened reads as an empty string.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool done_ = false;
    fs::path out_, err_;
};

class StartupProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ml-startup-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name may have left.
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        // base_env names this folder as XDG_RUNTIME_DIR, which must be accessible to its owner
        // alone; hence the mode set next.
        fs::create_directories(root_ / "run");
        ::chmod((root_ / "run").c_str(), 0700);
    }
    // Runs after the test body's locals are destroyed, so each Program has ended its child before
    // the tree is removed.
    void TearDown() override { fs::remove_all(root_); }

    // HOME lies inside the test's tree, which keeps the real user's data out of reach. Headless is
    // the default, and a test that wants a window erases that entry.
    std::map<std::string, std::string> base_env() const {
        return {{"HOME", (root_ / "home").native()},
                {"XDG_RUNTIME_DIR", (root_ / "run").native()},
                {"MIRROWLANE_HEADLESS", "1"},
                {"PATH", "/usr/bin:/bin"}};
    }
    // Gives up after 500 polls of 10 ms, about 5 seconds.
    bool wait_for(const fs::path& file) const {
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(file)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    fs::path root_;
};

TEST_F(StartupProcess, FailuresEndTheProcessWithTheirMessage) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
    };
    auto data = (root_ / "data").native();
    // A regular file where a parent folder is needed, so creating "data" beneath it must fail.
    auto blocked = root_ / "file";
    std::ofstream(blocked) << "x";
    auto endpoints = root_ / "endpoints.json";
    std::ofstream(endpoints) << R"({"updater":"https://downloads.example.org"})";
    // In the first case the empty variable still counts as set and wins over the usable one after
    // it, so start-up fails instead of moving on to the next name.
    for (auto& [env, message] : std::vector<Case>{
             {{{"MIRROWLANE_DATA_DIR", ""}, {"PLUMTAB_DATA_DIR", data}}, "absolute data directory"},
             {{{"MIRROWLANE_DATA_DIR", data}, {"MIRROWLANE_API_URL", "http://example.com/api/"}},
              "Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере"},
             {{{"MIRROWLANE_DATA_DIR", data}, {"MIRROWLANE_WEB_URL", "  "}}, "Укажите адрес сервера синхронизации"},
             {{{"MIRROWLANE_DATA_DIR", (blocked / "data").native()}},
              "Cannot create the data folder " + (blocked / "data").native() + ": not a directory"},
             {{{"MIRROWLANE_DATA_DIR", data}, {"MIRROWLANE_ENDPOINTS", endpoints.native()}},
              "Адрес службы updater можно заменить только адресом этого компьютера: https://downloads.example.org"},
             {{{"MIRROWLANE_DATA_DIR", data}, {"MIRROWLANE_ENDPOINTS", (root_ / "absent.json").native()}},
              "Не удалось прочитать файл адресов служб " + (root_ / "absent.json").native() +
                  ": No such file or directory"},
         }) {
        auto full = base_env();
        // insert keeps entries that already exist, so a case can add variables to base_env but
        // cannot replace one of its values.
        full.insert(env.begin(), env.end());
        Program program(full);
        auto launch = program.wait();
        // FAIL returns from the test, so `launch` is dereferenced below only when it holds a
        // value.
        if (!launch) FAIL() << "launch is empty";
        EXPECT_EQ(launch->status, kStartupFailure) << launch->err;
        EXPECT_TRUE(launch->err.starts_with(message)) << launch->err;
        EXPECT_FALSE(launch->err.empty());
    }
}

// With a display named the window is what starts; one that cannot be reached ends start-up
// instead of falling back to the loopback bridge unasked.
TEST_F(StartupProcess, ADisplayThatCannotBeOpenedEndsStartUp) {
    auto env = base_env();
    env.erase("MIRROWLANE_HEADLESS");
    env["DISPLAY"] = ":4242";
    env["MIRROWLANE_DATA_DIR"] = (root_ / "data").native();
    Program program(env);
    auto launch = program.wait();
    if (!launch) FAIL() << "launch is empty";
    EXPECT_EQ(launch->status, kStartupFailure);
    EXPECT_EQ(launch->err, "could not start Mirrowlane: cannot open the display :4242\n");
    EXPECT_EQ(launch->out, "");
    EXPECT_FALSE(fs::exists(root_ / "data" / "bridge.json"));
}

// The window module is looked for beside the program: a program copied away from it still
// serves headless, and says which file it missed when asked for a window.
TEST_F(StartupProcess, ProgramWithoutItsWindowModule) {
    const fs::path alone = root_ / "alone" / "mirrowlane";
    fs::create_directories(alone.parent_path());
    // Only the executable is copied, which leaves the new folder without the window module.
    fs::copy_file(MIRROWLANE_BINARY, alone);
    {
        auto env = base_env();
        env["MIRROWLANE_DATA_DIR"] = (root_ / "headless").native();
        Program program(env, {}, alone.native());
        EXPECT_TRUE(wait_for(root_ / "headless" / "bridge.json"));
        program.terminate();
        const auto launch = program.wait();
        if (!launch) FAIL() << "the headless program did not end";
        EXPECT_EQ(launch->status, 0) << launch->err;
    }
    auto env = base_env();
    env.erase("MIRROWLANE_HEADLESS");
    env["DISPLAY"] = ":4242";
    env["MIRROWLANE_DATA_DIR"] = (root_ / "windowed").native();
    Program program(env, {}, alone.native());
    const auto launch = program.wait();
    if (!launch) FAIL() << "the program did not end";
    EXPECT_EQ(launch->status, kStartupFailure);
    // The display is the same unreachable one as in the previous test, yet the message is about
    // the module: loading it comes before opening the display. The text after the file name is
    // left open.
    const std::string head = "could not start Mirrowlane: could not load the window module " +
                             (alone.parent_path() / "mirrowlane-window.so").native() + ": ";
    EXPECT_TRUE(launch->err.starts_with(head)) << launch->err;
    EXPECT_FALSE(fs::exists(root_ / "windowed" / "bridge.json"));
}

TEST_F(StartupProcess, MissingUserDataFolderFailsEvenWithAnOverride) {
    auto env = base_env();
    // base_env sets no XDG_DATA_HOME either, so without HOME the application data folder has
    // nothing to be built from.
    env.erase("HOME");
    env["MIRROWLANE_DATA_DIR"] = (root_ / "data").native();
    Program program(env);
    auto launch = program.wait();
    if (!launch) FAIL() << "the program did not end";
    EXPECT_EQ(launch->status, kStartupFailure);
    EXPECT_FALSE(fs::exists(root_ / "data" / "fernhold.db"));
}

TEST_F(StartupProcess, HeadlessServesAndCleansUp) {
    auto env = base_env();
    // Of the two variables set, this one is consulted first. The folder named by the other must
    // not even be created.
    env["PLUMTAB_DATA_DIR"] = (root_ / "data").native();
    env["FERNHOLD_DATA_DIR"] = (root_ / "ignored").native();
    Program program(env);
    ASSERT_TRUE(wait_for(root_ / "data" / "bridge.json"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "fernhold.db"));
    EXPECT_FALSE(fs::exists(root_ / "ignored"));
    // Serving headless, the program has mapped none of the window's toolkit.
    std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
    std::string line;
    // Counting lines keeps the check from passing emptily: if the maps file could not be read, the
    // loop would find no forbidden library either.
    std::size_t lines = 0;
    while (std::getline(maps, line)) {
        ++lines;
        EXPECT_EQ(line.find("libgtk"), std::string::npos) << line;
        EXPECT_EQ(line.find("libwebkit2gtk"), std::string::npos) << line;
        EXPECT_EQ(line.find("mirrowlane-window"), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);
    program.terminate();
    auto launch = program.wait();
    if (!launch) FAIL() << "launch is empty";
    EXPECT_EQ(launch->status, 0) << launch->err;
    EXPECT_TRUE(launch->out.starts_with("http://127.0.0.1:")) << launch->out;
    EXPECT_NE(launch->out.find("/#token="), std::string::npos);
    // Ending on SIGTERM is an orderly end: status 0, with bridge.json removed.
    EXPECT_FALSE(fs::exists(root_ / "data" / "bridge.json"));
}

TEST_F(StartupProcess, TemporariesThatKilledMcpWritesLeftAreGoneAfterStart) {
    const fs::path data = root_ / "data";
    const fs::path packages = data / "mcp-packages";
    fs::create_directories(packages / ".tmpAb3dE9/node-v24.24.0-linux-x64/bin");
    std::ofstream(packages / ".tmpAb3dE9/node-v24.24.0-linux-x64.tar.xz") << std::string(4096, 'x');
    const fs::path entry = packages / "framelink-0.13.2/node_modules/figma-developer-mcp/dist/bin.js";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "finished";
    // Kept as exact text so that the comparison after the start notices any rewriting of the list,
    // even one that preserves its meaning.
    const std::string list =
        "[\n  {\n    \"id\": \"a\",\n    \"name\": \"Kept\",\n    \"transport\": {\n"
        "      \"type\": \"http\",\n      \"url\": \"https://mcp.example.com/mcp\"\n    }\n  }\n]";
    std::ofstream(data / "mcp-servers.json") << list;
    // The first 20 bytes of the list stand for a write cut off midway.
    std::ofstream(data / ".tmpL1stAa") << list.substr(0, 20);
    // Another writer of the data directory names its temporaries the same way.
    std::ofstream(data / ".tmpSnap00") << R"({"checked_at":0,"etag":null,"items":[]})";

    auto env = base_env();
    env["MIRROWLANE_DATA_DIR"] = data.native();
    Program program(env);
    ASSERT_TRUE(wait_for(data / "bridge.json"));
    // The interrupted unpacking and the partial list must go, while the other writer's temporary
    // stays. All three names share the ".tmp" pattern, so the name alone cannot decide what is
    // removed.
    EXPECT_FALSE(fs::exists(packages / ".tmpAb3dE9"));
    EXPECT_FALSE(fs::exists(data / ".tmpL1stAa"));
    EXPECT_TRUE(fs::exists(data / ".tmpSnap00"));
    std::ifstream kept_entry(entry);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_entry), {}), "finished");
    std::ifstream kept_list(data / "mcp-servers.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_list), {}), list);
    program.terminate();
    auto launch = program.wait();
    if (!launch) FAIL() << "launch is empty";
    EXPECT_EQ(launch->status, 0) << launch->err;
}

TEST_F(StartupProcess, OneInstancePerDataDirectory) {
    auto env = base_env();
    env["MIRROWLANE_DATA_DIR"] = (root_ / "one").native();
    Program first(env);
    ASSERT_TRUE(wait_for(root_ / "one" / "bridge.json"));

    Program second(env);  // same data directory: hands over, says where the page is, and ends
    auto launch = second.wait();
    if (!launch) FAIL() << "launch is empty";
    EXPECT_EQ(launch->status, 0) << launch->err;
    std::ifstream bridge_file(root_ / "one" / "bridge.json");
    // With exceptions turned off, malformed text gives a discarded value, which the is_object
    // check then rejects.
    const auto bridge = nlohmann::json::parse(bridge_file, nullptr, false);
    ASSERT_TRUE(bridge.is_object());
    // The expected address is built from the file of the first program, so the second must have
    // printed that program's port and token, not its own.
    EXPECT_EQ(launch->out, "http://127.0.0.1:" + std::to_string(bridge["port"].get<int>()) +
                               "/#token=" + bridge["token"].get<std::string>() + "\n");
    EXPECT_NE(launch->err.find("handed this launch's arguments to the running instance"), std::string::npos)
        << launch->err;

    // Changing `env` does not affect the first program, which received its environment when it was
    // spawned.
    env["MIRROWLANE_DATA_DIR"] = (root_ / "two").native();
    Program other(env);  // another data directory runs beside it
    EXPECT_TRUE(wait_for(root_ / "two" / "bridge.json"));
    // An empty result after 50 ms means the first program is still running after the second handed
    // over to it.
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace mirrowlane::app
