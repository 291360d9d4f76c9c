#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/map_assistant/approvals.hpp"
#include "app/map_assistant/device_control.hpp"
#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/local_commands.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/writer.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;
using store::ToolAccess;
namespace fs = std::filesystem;

namespace {

TEST(ToolApproval, SensitiveAccessDecidesOnTheParsedCall) {
    struct Case {
        std::string_view tool, arguments;
        bool approval;
    };
    for (auto [tool, arguments, approval] : std::initializer_list<Case>{
             {"save_cards", "{}", true},
             {"read_folder_file", "{}", true},
             {"replace_folder_text", "{}", true},
             {"find_cards", "{}", false},
             {"connect_cards", "{}", false},
             {"run_local_command", "{}", false},
             {"Read_Cards", "{}", false},
             {"edit_diagram", R"({"cards":[],"relations":[],"removeIds":[]})", false},
             {"edit_diagram", R"({"cards":[],"relations":[],"removeIds":["a"]})", true},
             {"edit_diagram",
              R"({"cards":[],"relations":[{"fromId":"a","toId":"b","kind":"flow","direction":null,"label":null}],"removeIds":[]})",
              false},
             {"edit_diagram",
              R"({"cards":[],"relations":[{"fromId":"a","toId":"b","kind":null,"direction":null,"label":null}],"removeIds":[]})",
              true},
             {"edit_diagram", R"({"cards":[{"id":"c1","body":null}],"relations":[],"removeIds":[]})", false},
             {"edit_diagram", R"({"cards":[{"id":"c1","body":""}],"relations":[],"removeIds":[]})", true},
             // The positional card edit rewrites a body exactly as the keyed one does.
             {"edit_diagram", R"({"cards":[["c1",null,"new body",null,null]],"relations":[],"removeIds":[]})", true},
             {"edit_diagram", R"([[["c1",null,"new body",null,null]],[],[]])", true},
             {"edit_diagram", R"({"cards":[["c1","New title",null,null,null]],"relations":[],"removeIds":[]})", false},
             {"edit_diagram", "not json", true},
             {"edit_diagram", "[]", false},
             {"device_control", R"({"action":"open_settings","page":"sound","percent":null})", false},
             {"device_control", R"({"action":"set_volume","page":null,"percent":50})", true},
             {"device_control", R"({"action":"set_volume","page":null,"percent":150})", true},
             {"device_control", R"({"action":"open_settings","page":"sound","percent":5})", true},
         }) {
        EXPECT_EQ(needs_approval(ToolAccess::sensitive, tool, arguments), approval) << tool << " " << arguments;
    }
    EXPECT_TRUE(needs_approval(ToolAccess::ask, "find_cards", "{}"));
    EXPECT_FALSE(needs_approval(ToolAccess::builtin, "replace_folder_text", "{}"));
}

TEST(ToolApproval, TheApprovedEditIsTheOneThatRuns) {
    model::Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = "c1";
    model::Card c;
    c.id = "c1";
    c.title = "One";
    c.body = "Old body.";
    c.children = std::vector<std::string>{};
    p.cards = {c};
    auto server = make_map_draft(p, Language::en, {});
    const ParsedToolCall call =
        parse_tool_call("edit_diagram",
                        R"({"cards":[["c1",null,"New body.",null,null]],"relations":[],"removeIds":[]})");
    ASSERT_TRUE(needs_approval(ToolAccess::sensitive, call));
    ASSERT_TRUE(call_map_tool(server, call));
    EXPECT_EQ(staged_project(server).cards[0].body, "New body.");
    EXPECT_FALSE(call_map_tool(server, parse_tool_call("edit_diagram", "{")));
}

TEST(ActivityClass, TheFirstRuleAnyCallMeetsDecides) {
    using Names = std::vector<std::string_view>;
    struct Case {
        Names names;
        std::optional<std::string_view> activity;
    };
    for (const auto& [names, activity] : std::vector<Case>{
             {{"read_cards", "save_cards"}, "editingMap"},
             {{"read_cards", "save_cards", "list_folder_files"}, "readingFiles"},
             {{"read_cards", "list_folder_files", "run_local_command"}, "checkingDevice"},
             {{"device_control", "replace_folder_text"}, "editingFiles"},
             {{"find_cards"}, "readingMap"},
             {{"answer_in_chat"}, std::nullopt},
             {{"Read_Cards", "report_progress"}, std::nullopt},
             {{}, std::nullopt},
         }) {
        EXPECT_EQ(classify_tool_batch(names), activity);
    }
}

TEST(DeviceAction, ArgumentsAndRules) {
    using device::parse_device_action;
    struct Case {
        std::string_view arguments, outcome;
    };
    const auto outcome_of = [](const Result<device::DeviceCommand>& r) -> std::string {
        if (!r) return r.error().joined();
        if (auto* open = std::get_if<device::OpenSettings>(&*r))
            return "open " + std::string(device::section_text(open->page));
        return "volume " + std::to_string(std::get<device::SetVolume>(*r).percent);
    };
    for (auto [arguments, outcome] : std::initializer_list<Case>{
             {R"({"action":"open_settings","page":"sound","percent":null})", "open sound"},
             {R"({"action":"open_settings","page":"general"})", "open general"},
             {R"(["open_settings","display",null])", "open display"},
             {R"(["set_volume",null,0])", "volume 0"},
             {R"({"action":"set_volume","page":null,"percent":100})", "volume 100"},
             {R"({"action":"set_volume","page":null,"percent":101})", device::kVolumeRange},
             {R"({"action":"set_volume","page":"display","percent":40})", device::kPageOrPercent},
             {R"({"action":"open_settings","page":null,"percent":null})", device::kPageOrPercent},
             {R"({"action":"set_volume"})", device::kPageOrPercent},
             {R"({"action":"set_volume","percent":256})",
              "invalid value: integer `256`, expected u8 at line 1 column 36"},
             {R"({"action":"settings"})",
              "unknown variant `settings`, expected `open_settings` or `set_volume` at line 1 column 20"},
         }) {
        EXPECT_EQ(outcome_of(parse_device_action(arguments)), outcome) << arguments;
    }
    for (std::string_view refused :
         {R"({"action":"set_volume","percent":-1})", R"({"action":"set_volume","percent":50.5})",
          R"({"action":"Open_settings"})", R"({"action":"set_volume","percent":5,"extra":1})"})
        EXPECT_FALSE(parse_device_action(refused)) << refused;
}

std::string command_outcome(std::string_view arguments) {
    auto prepared = terminal::parse_local_command(arguments);
    if (!prepared) return prepared.error().joined();
    std::string out = terminal::execution_text(*prepared);
    if (!prepared->program.empty()) out += " " + prepared->program.string();
    for (const auto& a : prepared->arguments) out += " [" + a + "]";
    return out;
}

// Sets variables for the length of a test and puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kHost = R"({"environment":"host","distribution":null,"program":)";

TEST(LocalCommandCatalog, RequestsMatchOneRowExactly) {
    // A Windows system folder holding a "cmd.exe" changes nothing: the host is this machine.
    TempDir root;
    fs::create_directories(root.path() / "System32");
    std::ofstream(root.path() / "System32" / "cmd.exe") << "#!/bin/sh\necho ran\n";
    fs::permissions(root.path() / "System32" / "cmd.exe", fs::perms(0755));
    ScopedEnvironment env;
    env.set("SystemRoot", root.path().string());
    const std::string wsl = R"({"environment":"wsl","distribution":"Ubuntu-22.04","program":)";
    const std::string linux = R"({"kind":"linux"} /usr/bin/env [LC_ALL=C])";
    const std::string outside(terminal::kOutsideLinuxCatalog);
    struct Case {
        std::string arguments, outcome;
    };
    for (const auto& [arguments, outcome] : std::vector<Case>{
             {kHost + R"("uname","args":[]})", linux + " [/usr/bin/uname]"},
             {kHost + R"("uname","args":["-srm"]})", linux + " [/usr/bin/uname] [-srm]"},
             {kHost + R"("uname","args":["-a"]})", outside},
             {kHost + R"("uptime","args":[]})", linux + " [/usr/bin/uptime]"},
             {kHost + R"("free","args":["-m"]})", linux + " [/usr/bin/free] [-m]"},
             {kHost + R"("df","args":["-h","/"]})", linux + " [/usr/bin/df] [-h] [/]"},
             {kHost + R"("getconf","args":["_NPROCESSORS_ONLN"]})", linux + " [/usr/bin/getconf] [_NPROCESSORS_ONLN]"},
             {kHost + R"("pgrep","args":["-x",")" + std::string(64, 'n') + R"("]})",
              linux + " [/usr/bin/pgrep] [-x] [" + std::string(64, 'n') + "]"},
             {kHost + R"("pgrep","args":["-x",")" + std::string(65, 'n') + R"("]})", outside},
             {kHost + R"("pgrep","args":["-x","a.b"]})", outside},
             {kHost + R"("pgrep","args":["-x","-a"]})", outside},
             {kHost + R"x("pgrep","args":["-x","$(reboot)"]})x", outside},
             {kHost + R"("pactl","args":["info"]})", linux + " [/usr/bin/pactl] [info]"},
             {kHost + R"("pactl","args":["get-default-sink"]})", linux + " [/usr/bin/pactl] [get-default-sink]"},
             {kHost + R"("pactl","args":["get-sink-volume","@DEFAULT_SINK@"]})",
              linux + " [/usr/bin/pactl] [get-sink-volume] [@DEFAULT_SINK@]"},
             {kHost + R"("pactl","args":["list","short","sink-inputs"]})",
              linux + " [/usr/bin/pactl] [list] [short] [sink-inputs]"},
             {kHost + R"("pactl","args":["list","sinks"]})", outside},
             {kHost + R"("wpctl","args":["get-volume","@DEFAULT_AUDIO_SINK@"]})",
              linux + " [/usr/bin/wpctl] [get-volume] [@DEFAULT_AUDIO_SINK@]"},
             {kHost + R"("uname","args":["-srm; rm -rf /"]})", outside},
             {kHost + R"("/usr/bin/uname","args":[]})", outside},
             {kHost + R"("UNAME","args":[]})", outside},
             {kHost + R"("sh","args":["-c","uname"]})", outside},
             // The Windows catalog's rows are outside this machine's catalog.
             {kHost + R"("cmd.exe","args":["ver"]})", outside},
             {kHost + R"("powershell.exe","args":["Get-Culture"]})", outside},
             {kHost + R"("tasklist.exe","args":["/FI","IMAGENAME eq notepad.exe","/FO","CSV","/NH"]})", outside},
             {kHost + R"("wsl.exe","args":["--list","--running","--quiet"]})", outside},
             {R"(["host",null,"uptime",[]])", linux + " [/usr/bin/uptime]"},
             // A distribution passes the name and catalog checks; it is never started here.
             {wsl + R"("pactl","args":["list","short","sinks"]})",
              R"({"kind":"wsl","distribution":"Ubuntu-22.04"})"
              " [--distribution] [Ubuntu-22.04] [--exec] [/usr/bin/env] [LC_ALL=C] [/usr/bin/pactl] [list] [short] "
              "[sinks]"},
             {R"(["wsl","Ubuntu 22.04 LTS","uptime",[]])",
              R"({"kind":"wsl","distribution":"Ubuntu 22.04 LTS"})"
              " [--distribution] [Ubuntu 22.04 LTS] [--exec] [/usr/bin/env] [LC_ALL=C] [/usr/bin/uptime]"},
             {wsl + R"("pactl","args":["list","sinks"]})", outside},
             {wsl + R"("cmd.exe","args":["ver"]})", outside},
             {R"({"environment":"wsl","distribution":"-bad","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":"a;b","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":"","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":")" + std::string(81, 'a') + R"(","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":null,"program":"uname","args":[]})",
              std::string(terminal::kHostOrWsl)},
             {R"({"environment":"wsl","program":"uname","args":[]})", std::string(terminal::kHostOrWsl)},
             {R"({"environment":"host","distribution":"Debian","program":"uname","args":[]})",
              std::string(terminal::kHostOrWsl)},
             {R"({"environment":"host","program":"uname","args":[],"x":1})",
              "Invalid command arguments: unknown field `x`, expected one of `environment`, `distribution`, "
              "`program`, `args` at line 1 column 53"},
         }) {
        EXPECT_EQ(command_outcome(arguments), outcome) << arguments;
    }
}

TEST(LocalCommands, RunForRealOnThisMachine) {
    const auto request = [](std::string_view program, std::string_view args) {
        return kHost + "\"" + std::string(program) + R"(","args":)" + std::string(args) + "}";
    };
    struct Case {
        std::string_view program, args;
    };
    for (auto [program, args] : std::initializer_list<Case>{{"uname", "[]"},
                                                            {"uname", R"(["-srm"])"},
                                                            {"uptime", "[]"},
                                                            {"free", R"(["-m"])"},
                                                            {"df", R"(["-h","/"])"},
                                                            {"getconf", R"(["_NPROCESSORS_ONLN"])"},
                                                            {"pgrep", R"(["-x","no-such-process-name"])"}}) {
        auto result = terminal::run_local_command(request(program, args));
        ASSERT_TRUE(result) << program << ": " << result.error().joined();
        EXPECT_EQ((*result)["exitCode"], program == "pgrep" ? 1 : 0) << program;
        if (program != "pgrep") {
            EXPECT_FALSE((*result)["stdout"].get<std::string>().empty()) << program;
        }
    }
    auto uname = terminal::run_local_command(request("uname", "[]"));
    ASSERT_TRUE(uname);
    EXPECT_EQ((*uname)["stdout"], "Linux\n");
}

TEST(LocalCommands, NoDistributionRunsHere) {
    // Not even one named like this machine.
    for (std::string_view distribution : {"Debian", "DEBIAN", "Ubuntu", "Linux"}) {
        auto ran = terminal::run_local_command(R"({"environment":"wsl","distribution":")" + std::string(distribution) +
                                               R"(","program":"uname","args":[]})");
        ASSERT_FALSE(ran) << distribution;
        EXPECT_EQ(ran.error().joined(), terminal::kDistributionNotRunning);
    }
}

// The diagnostic child sees the shared allowlist and the sound server's variables, never the
// rest of ours.
TEST(LocalCommands, ChildrenGetTheAllowedEnvironmentOnly) {
    ScopedEnvironment env;
    env.set("OPENAI_API_KEY", "sk-test-secret");
    env.set("ANTHROPIC_API_KEY", "sk-ant-secret");
    env.set("XDG_RUNTIME_DIR", "/run/user/4242");
    env.set("PULSE_SERVER", "unix:/tmp/none.sock");
    env.set("HOME", "/home/someone");
    env.set("LANG", "ru_RU.UTF-8");
    // /usr/bin/env with no arguments prints the environment it was given.
    terminal::PreparedCommand printer;
    printer.program = "/usr/bin/env";
    auto ran = terminal::run_in_wsl(printer);
    ASSERT_TRUE(ran) << ran.error().joined();
    const std::string& seen = ran->stdoutBytes;
    EXPECT_EQ(seen.find("sk-test-secret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("sk-ant-secret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("_API_KEY"), std::string::npos) << seen;
    for (std::string_view line : {"XDG_RUNTIME_DIR=/run/user/4242\n", "PULSE_SERVER=unix:/tmp/none.sock\n",
                                  "HOME=/home/someone\n", "LANG=ru_RU.UTF-8\n"})
        EXPECT_NE(seen.find(line), std::string::npos) << line << " in " << seen;
    EXPECT_NE(seen.find("PATH="), std::string::npos) << seen;
}

TEST(ConsoleOutput, DecodesUtf16Utf8AndBrokenBytes) {
    using terminal::decode_console_output;
    EXPECT_EQ(decode_console_output(std::string("A\0", 2), true), "A");
    EXPECT_EQ(decode_console_output("\xEF\xBB\xBFhi", false), "hi");
    EXPECT_EQ(decode_console_output(std::string("\xFF\xFEh\0i\0", 6), false), "hi");
    EXPECT_EQ(decode_console_output(std::string("a\0\r\0\n\0", 6), false), "a\r\n");
    EXPECT_EQ(decode_console_output(std::string("x\0\0\xD8", 4), false), "x\xEF\xBF\xBD");
    EXPECT_EQ(decode_console_output("", true), "");
    EXPECT_EQ(decode_console_output("ok \xFF", false), "ok \xEF\xBF\xBD");
}

TEST(HostToolDefinitions, AreStrictAndNameTheirArguments) {
    for (const json::Value& tool : {terminal::local_command_tool(), device::device_control_tool()}) {
        EXPECT_EQ(tool["strict"], true);
        EXPECT_EQ(tool["parameters"]["additionalProperties"], false);
        EXPECT_EQ(tool["parameters"]["required"].size(), tool["parameters"]["properties"].size());
    }
    // The opening, the Linux catalog's header and its list stay word for word; the middle says
    // what this machine runs.
    const std::string description = terminal::local_command_tool()["description"];
    const std::string opening =
        "Execute one approved read-only local diagnostic program and return its exit code, stdout and stderr. Pass "
        "the program name and separate arguments, never shell syntax. ";
    const std::string linux_list =
        " Linux commands: uname -srm; uptime; free -m; df -h /; getconf _NPROCESSORS_ONLN; pgrep -x NAME; pactl info, "
        "list short sinks|sources|sink-inputs, get-default-sink, get-sink-volume @DEFAULT_SINK@; wpctl get-volume "
        "@DEFAULT_AUDIO_SINK@.";
    ASSERT_TRUE(description.starts_with(opening)) << description;
    ASSERT_TRUE(description.ends_with(linux_list)) << description;
    const std::string middle =
        description.substr(opening.size(), description.size() - opening.size() - linux_list.size());
    EXPECT_FALSE(middle.empty());
    EXPECT_NE(middle.front(), ' ');
    EXPECT_NE(middle.back(), ' ');
    for (std::string_view windows : {"cmd.exe", "powershell.exe", "tasklist.exe", "wsl.exe"})
        EXPECT_EQ(description.find(windows), std::string::npos) << windows;
    EXPECT_EQ(terminal::local_command_tool()["parameters"]["properties"]["environment"]["enum"],
              (json::Value{"host", "wsl"}));
}

}  // namespace

namespace {

// A real sound server with one null sink, on a socket of its own, for the length of a test.
// A server started with an environment of its own, killed and reaped at the end of a test.
class Daemon {
public:
    Daemon(std::vector<std::string> args, std::vector<std::string> env) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Its warnings (no D-Bus here, running as root) are no part of the test's output.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &quiet, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&quiet);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

class SoundServer {
public:
    SoundServer()
        : daemon_({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                   "--log-target=stderr", "--log-level=0", "--load=module-null-sink sink_name=null",
                   "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()},
                  {"HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + dir_.path().string(), "PATH=/usr/bin:/bin"}) {
        server_ = "unix:" + socket();
        ::setenv("PULSE_SERVER", server_.c_str(), 1);
        // Ready once it answers; bounded so that a broken server fails the test instead of hanging it.
        for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SoundServer() { ::unsetenv("PULSE_SERVER"); }
    bool ready() const {
        auto info = platform::run_diagnostic_process("/usr/bin/pactl", {"info"});
        return info && info->exitCode == 0;
    }

private:
    std::string socket() const { return (dir_.path() / "pulse.sock").string(); }
    TempDir dir_;
    Daemon daemon_;
    std::string server_;
};

TEST(DeviceVolume, SetsTheDefaultSinkAndReadsItBack) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    auto set = device::run_device_command(device::SetVolume{37});
    ASSERT_TRUE(set) << set.error().joined();
    EXPECT_EQ(json::to_text(*set), R"({"percent":37,"status":"changed"})");
    // The diagnostics catalog sees the same level on the same server.
    auto volume = terminal::run_local_command(kHost + R"("pactl","args":["get-sink-volume","@DEFAULT_SINK@"]})");
    ASSERT_TRUE(volume) << volume.error().joined();
    EXPECT_NE((*volume)["stdout"].get<std::string>().find("37%"), std::string::npos) << (*volume)["stdout"];
    EXPECT_EQ((*device::run_device_command(device::SetVolume{0}))["percent"], 0);
    EXPECT_EQ((*device::run_device_command(device::SetVolume{100}))["percent"], 100);
}

// Bounded, so that a server that never comes up fails the test instead of hanging it.
template <class Ready>
bool wait_until(Ready ready) {
    for (int i = 0; i < 200; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The user's sound server is found through XDG_RUNTIME_DIR, as on a desktop session, with no
// PULSE_SERVER naming it.
TEST(LocalCommands, SoundProgramsReachTheUsersServer) {
    ScopedEnvironment env;
    env.unset("PULSE_SERVER");
    env.unset("PIPEWIRE_REMOTE");
    env.set("OPENAI_API_KEY", "sk-test-secret");
    bool ran_one = false;
    if (fs::exists("/usr/bin/pactl") && fs::exists("/usr/bin/pulseaudio")) {
        TempDir runtime;
        fs::permissions(runtime.path(), fs::perms(0700));
        Daemon pulse({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                      "--log-target=stderr", "--load=module-null-sink sink_name=null",
                      "--load=module-native-protocol-unix auth-anonymous=1"},
                     {"HOME=" + runtime.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
                      "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(pulse.started());
        ASSERT_TRUE(wait_until([&] { return fs::exists(runtime.path() / "pulse" / "native"); }));
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        Result<json::Value> info = Error("not run");
        ASSERT_TRUE(wait_until([&] {
            info = terminal::run_local_command(kHost + R"("pactl","args":["info"]})");
            return info && (*info)["exitCode"] == 0;
        })) << (info ? info->dump() : info.error().joined());
        EXPECT_NE((*info)["stdout"].get<std::string>().find("Default Sink: null"), std::string::npos) << info->dump();
        ran_one = true;
    }
    if (fs::exists("/usr/bin/wpctl") && fs::exists("/usr/bin/pipewire")) {
        TempDir runtime;
        fs::permissions(runtime.path(), fs::perms(0700));
        Daemon pipewire({"/usr/bin/pipewire"}, {"HOME=" + runtime.path().string(),
                                                "XDG_RUNTIME_DIR=" + runtime.path().string(), "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(pipewire.started());
        ASSERT_TRUE(wait_until([&] { return fs::exists(runtime.path() / "pipewire-0"); }));
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        // No session manager runs beside this server, so no default sink resolves; reaching
        // the server is what the environment decides ("Could not connect to PipeWire", exit 2,
        // without it).
        Result<json::Value> volume = Error("not run");
        ASSERT_TRUE(wait_until([&] {
            volume = terminal::run_local_command(kHost + R"("wpctl","args":["get-volume","@DEFAULT_AUDIO_SINK@"]})");
            return volume && (*volume)["exitCode"] == 0;
        })) << (volume ? volume->dump() : volume.error().joined());
        EXPECT_EQ((*volume)["stderr"].get<std::string>().find("Could not connect"), std::string::npos)
            << volume->dump();
        ran_one = true;
    }
    if (!ran_one) GTEST_SKIP() << "neither pactl with pulseaudio nor wpctl with pipewire is installed";
}

TEST(DeviceVolume, WithoutASoundServerTheFailureSaysSo) {
    TempDir dir;
    ScopedEnvironment env;
    // Nothing listens at the named socket, nor in the session's runtime folder.
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    for (const std::string& server : {"unix:" + (dir.path() / "none.sock").string(), std::string()}) {
        if (server.empty()) env.unset("PULSE_SERVER");
        else env.set("PULSE_SERVER", server);
        auto set = device::run_device_command(device::SetVolume{50});
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().message(), "No sound server is running, so the volume cannot be set (Connection refused)")
            << server;
    }
}

}  // namespace

namespace {

// Stand-in settings programs on PATH record how they were started; each desktop starts its own.
TEST(DeviceAction, SettingsPagesOpenInTheDesktopsSettingsProgram) {
    TempDir dir;
    const fs::path log = dir.path() / "started.log";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"gnome-control-center", "systemsettings"}) {
        std::ofstream(bin / name) << "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' "
                                     "[%s]' \"$a\"; done; echo; } >> '"
                                  << log.string() << "'\n";
        fs::permissions(bin / name, fs::perms(0755));
    }
    ScopedEnvironment env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    const auto lines = [&] {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    struct Case {
        std::string_view desktops;
        device::SettingsSection page;
        std::string_view started;
    };
    using device::SettingsSection;
    std::size_t seen = 0;
    for (auto [desktops, page, started] : std::initializer_list<Case>{
             {"GNOME", SettingsSection::general, "gnome-control-center"},
             {"GNOME", SettingsSection::sound, "gnome-control-center [sound]"},
             {"GNOME", SettingsSection::display, "gnome-control-center [display]"},
             {"ubuntu:GNOME", SettingsSection::sound, "gnome-control-center [sound]"},
             {"gnome-flashback:gnome", SettingsSection::display, "gnome-control-center [display]"},
             {"KDE", SettingsSection::general, "systemsettings"},
             {"KDE", SettingsSection::sound, "systemsettings [kcm_pulseaudio]"},
             {"kde", SettingsSection::display, "systemsettings [kcm_kscreen]"},
             {"X-Cinnamon:KDE:GNOME", SettingsSection::sound, "systemsettings [kcm_pulseaudio]"},
         }) {
        env.set("XDG_CURRENT_DESKTOP", std::string(desktops));
        auto opened = device::run_device_command(device::OpenSettings{page});
        ASSERT_TRUE(opened) << desktops << ": " << opened.error().joined();
        EXPECT_EQ(json::to_text(*opened),
                  R"({"page":")" + std::string(device::section_text(page)) + R"(","status":"launched"})");
        // Started, not waited for: its record comes when it comes.
        ASSERT_TRUE(wait_until([&] { return lines().size() > seen; })) << desktops;
        EXPECT_EQ(lines().at(seen), started) << desktops;
        ++seen;
    }

    // No known settings program, or none installed: a failure naming the page, nothing started.
    struct Refusal {
        std::optional<std::string_view> desktops;
        device::SettingsSection page;
        std::string_view message;
    };
    for (auto [desktops, page, message] : std::initializer_list<Refusal>{
             {"XFCE", SettingsSection::sound,
              "Cannot open the sound settings page: no settings program is known for the desktop \"XFCE\""},
             {"GNOMEX:KDEX", SettingsSection::general,
              "Cannot open the general settings page: no settings program is known for the desktop \"GNOMEX:KDEX\""},
             {std::nullopt, SettingsSection::display,
              "Cannot open the display settings page: the desktop is not known (XDG_CURRENT_DESKTOP is not set), "
              "so no settings program can be chosen"},
             {"", SettingsSection::display,
              "Cannot open the display settings page: the desktop is not known (XDG_CURRENT_DESKTOP is not set), "
              "so no settings program can be chosen"},
         }) {
        if (desktops) env.set("XDG_CURRENT_DESKTOP", std::string(*desktops));
        else env.unset("XDG_CURRENT_DESKTOP");
        auto refused = device::run_device_command(device::OpenSettings{page});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().joined(), message);
    }
    env.set("XDG_CURRENT_DESKTOP", "GNOME");
    env.set("PATH", (dir.path() / "empty").string());
    auto missing = device::run_device_command(device::OpenSettings{SettingsSection::sound});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().joined(), "Cannot open the sound settings page: gnome-control-center is not installed");
    EXPECT_EQ(lines().size(), seen);
}

}  // namespace
