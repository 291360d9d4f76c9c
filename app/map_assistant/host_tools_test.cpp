#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "platform/wsl/distributions.hpp"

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
            return "open " + std::string(device::section_uri(open->page));
        return "volume " + std::to_string(std::get<device::SetVolume>(*r).percent);
    };
    for (auto [arguments, outcome] : std::initializer_list<Case>{
             {R"({"action":"open_settings","page":"sound","percent":null})", "open ms-settings:sound"},
             {R"({"action":"open_settings","page":"general"})", "open ms-settings:"},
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

TEST(DeviceAction, SettingsPagesGoToTheOpener) {
    TempDir dir;
    const fs::path log = dir.path() / "opened.log";
    ::setenv("MIRROWLANE_OPENER_LOG", log.c_str(), 1);
    auto result = device::run_device_command(device::OpenSettings{device::SettingsSection::sound});
    ::unsetenv("MIRROWLANE_OPENER_LOG");
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(json::to_text(*result), R"({"page":"sound","status":"launched"})");
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ms-settings:sound");
}

std::string command_outcome(std::string_view arguments) {
    auto prepared = terminal::parse_local_command(arguments);
    if (!prepared) return prepared.error().joined();
    std::string out = prepared->program.string();
    for (const auto& a : prepared->arguments) out += " [" + a + "]";
    return out;
}

TEST(LocalCommandCatalog, RequestsMatchOneRowExactly) {
    ::unsetenv("SystemRoot");
    const std::string name = platform::running_distribution_name();
    const std::string wsl = R"({"environment":"wsl","distribution":")" + name + R"(","program":)";
    struct Case {
        std::string arguments, outcome;
    };
    for (const auto& [arguments, outcome] : std::vector<Case>{
             {wsl + R"("uname","args":["-srm"]})", "/usr/bin/env [LC_ALL=C] [/usr/bin/uname] [-srm]"},
             {wsl + R"("pgrep","args":["-x",")" + std::string(64, 'n') + R"("]})",
              "/usr/bin/env [LC_ALL=C] [/usr/bin/pgrep] [-x] [" + std::string(64, 'n') + "]"},
             {wsl + R"("pgrep","args":["-x",")" + std::string(65, 'n') + R"("]})",
              std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"("pgrep","args":["-x","a.b"]})", std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"x("pgrep","args":["-x","$(reboot)"]})x", std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"("pactl","args":["list","short","sinks"]})",
              "/usr/bin/env [LC_ALL=C] [/usr/bin/pactl] [list] [short] [sinks]"},
             {wsl + R"("pactl","args":["list","sinks"]})", std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"("uname","args":["-srm; rm -rf /"]})", std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"("/usr/bin/uname","args":[]})", std::string(terminal::kOutsideLinuxCatalog)},
             {wsl + R"("sh","args":["-c","uname"]})", std::string(terminal::kOutsideLinuxCatalog)},
             {R"({"environment":"wsl","distribution":"-bad","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":"a;b","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":"","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"({"environment":"wsl","distribution":")" + std::string(81, 'a') + R"(","program":"uname","args":[]})",
              std::string(terminal::kDistributionName)},
             {R"(["wsl","Ubuntu-22.04 LTS","uptime",[]])", "/usr/bin/env [LC_ALL=C] [/usr/bin/uptime]"},
             {R"({"environment":"wsl","distribution":null,"program":"uname","args":[]})",
              std::string(terminal::kHostOrWsl)},
             {R"({"environment":"host","distribution":"Debian","program":"cmd.exe","args":["ver"]})",
              std::string(terminal::kHostOrWsl)},
             {R"({"environment":"host","program":"cmd.exe","args":["ver"],"x":1})",
              "Invalid command arguments: unknown field `x`, expected one of `environment`, `distribution`, "
              "`program`, `args` at line 1 column 60"},
             {R"({"environment":"host","distribution":null,"program":"cmd.exe","args":["ver"]})",
              "Windows system directory unavailable: environment variable not found"},
             {R"({"environment":"host","distribution":null,"program":"wsl.exe","args":["--list","--running","--quiet"]})",
              "wsl.exe [--list] [--running] [--quiet]"},
             {R"({"environment":"host","distribution":null,"program":"tasklist.exe","args":["/FI","IMAGENAME eq notepad.EXE","/FO","CSV","/NH"]})",
              std::string(terminal::kOutsideWindowsCatalog)},
             {R"({"environment":"host","distribution":null,"program":"tasklist.exe","args":["/FI","IMAGENAME  eq notepad.exe","/FO","CSV","/NH"]})",
              std::string(terminal::kOutsideWindowsCatalog)},
             {R"({"environment":"host","distribution":null,"program":"tasklist.exe","args":["/FI","IMAGENAME eq -x.exe","/FO","CSV","/NH"]})",
              std::string(terminal::kOutsideWindowsCatalog)},
         }) {
        EXPECT_EQ(command_outcome(arguments), outcome) << arguments;
    }
}

TEST(LocalCommandCatalog, TheHostCatalogRunsUnderSystemRoot) {
    TempDir root;
    fs::create_directories(root.path() / "System32" / "WindowsPowerShell" / "v1.0");
    const fs::path cmd = root.path() / "System32" / "cmd.exe";
    std::ofstream(cmd) << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
    fs::permissions(cmd, fs::perms(0755));
    ::setenv("SystemRoot", root.path().c_str(), 1);
    auto ran =
        terminal::run_local_command(R"({"environment":"host","distribution":null,"program":"cmd.exe","args":["ver"]})");
    auto shell = terminal::parse_local_command(
        R"({"environment":"host","distribution":null,"program":"powershell.exe","args":["Get-Date","-Format","o"]})");
    auto tasks = terminal::parse_local_command(
        R"({"environment":"host","distribution":null,"program":"tasklist.exe","args":["/FI","IMAGENAME eq notepad.exe","/FO","CSV","/NH"]})");
    ::unsetenv("SystemRoot");
    ASSERT_TRUE(ran) << ran.error().joined();
    EXPECT_EQ(json::to_text(*ran), R"({"exitCode":0,"stderr":"","stdout":"/D|/C|ver|"})");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->program, root.path() / "System32" / "WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(
        shell->arguments.back(),
        "[Console]::OutputEncoding = [Text.UTF8Encoding]::new(); Microsoft.PowerShell.Utility\\Get-Date -Format o");
    ASSERT_TRUE(tasks);
    EXPECT_TRUE(tasks->consoleCodePage);
}

TEST(LocalCommands, RunForRealOnThisMachine) {
    const std::string name = platform::running_distribution_name();
    const auto request = [&](std::string_view distribution, std::string_view program, std::string_view args) {
        return R"({"environment":"wsl","distribution":")" + std::string(distribution) + R"(","program":")" +
               std::string(program) + R"(","args":)" + std::string(args) + "}";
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
        auto result = terminal::run_local_command(request(name, program, args));
        ASSERT_TRUE(result) << program << ": " << result.error().joined();
        EXPECT_EQ((*result)["exitCode"], program == "pgrep" ? 1 : 0) << program;
        if (program != "pgrep") {
            EXPECT_FALSE((*result)["stdout"].get<std::string>().empty()) << program;
        }
    }
    // The running name matches in another ASCII letter case; a prefix of it does not.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(terminal::run_local_command(request(upper, "uname", "[]")));
    EXPECT_EQ(
        terminal::run_local_command(request(name.substr(0, name.size() - 1) + "x", "uname", "[]")).error().joined(),
        terminal::kDistributionNotRunning);
    auto listed = terminal::run_local_command(
        R"({"environment":"host","distribution":null,"program":"wsl.exe","args":["--list","--running","--quiet"]})");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["stdout"], name + "\n");
}

TEST(Distributions, NamedFromOsRelease) {
    TempDir dir;
    const auto name_of = [&](std::string_view text) {
        std::ofstream(dir.path() / "os-release") << text;
        return platform::distribution_name_from(dir.path() / "os-release");
    };
    EXPECT_EQ(name_of("NAME=\"Debian GNU/Linux\"\nID=debian\n"), "debian");
    EXPECT_EQ(name_of("NAME=\"Ubuntu\"\nID=ubuntu\n"), "Ubuntu");
    EXPECT_EQ(name_of("NAME='Fedora Linux'\n"), "Fedora Linux");
    EXPECT_EQ(name_of(""), "Linux");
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
    EXPECT_TRUE(terminal::local_command_tool()["description"].get<std::string>().ends_with(
        "wpctl get-volume @DEFAULT_AUDIO_SINK@."));
}

}  // namespace

namespace {

// A real sound server with one null sink, on a socket of its own, for the length of a test.
class SoundServer {
public:
    SoundServer() {
        const std::string socket = (dir_.path() / "pulse.sock").string();
        const std::string home = "HOME=" + dir_.path().string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path().string();
        std::vector<std::string> args = {"/usr/bin/pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disable-shm=yes",
                                         "--log-target=stderr",
                                         "--log-level=0",
                                         "--load=module-null-sink sink_name=null",
                                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {home, runtime, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        server_ = "unix:" + socket;
        ::setenv("PULSE_SERVER", server_.c_str(), 1);
        // Ready once it answers; bounded so that a broken server fails the test instead of hanging it.
        for (int i = 0; i < 200 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SoundServer() {
        ::unsetenv("PULSE_SERVER");
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const {
        auto info = platform::run_diagnostic_process("/usr/bin/pactl", {"info"});
        return info && info->exitCode == 0;
    }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    std::string server_;
};

TEST(DeviceVolume, SetsTheDefaultSinkAndReadsItBack) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    auto set = device::run_device_command(device::SetVolume{37});
    ASSERT_TRUE(set) << set.error().joined();
    EXPECT_EQ(json::to_text(*set), R"({"percent":37,"status":"changed"})");
    // The diagnostics catalog sees the same level on the same server.
    const std::string name = platform::running_distribution_name();
    auto volume = terminal::run_local_command(R"({"environment":"wsl","distribution":")" + name +
                                              R"(","program":"pactl","args":["get-sink-volume","@DEFAULT_SINK@"]})");
    ASSERT_TRUE(volume) << volume.error().joined();
    EXPECT_NE((*volume)["stdout"].get<std::string>().find("37%"), std::string::npos) << (*volume)["stdout"];
    EXPECT_EQ((*device::run_device_command(device::SetVolume{0}))["percent"], 0);
    EXPECT_EQ((*device::run_device_command(device::SetVolume{100}))["percent"], 100);
}

TEST(DeviceVolume, WithoutASoundServerTheFailureIsTheServers) {
    TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none.sock").string()).c_str(), 1);
    auto set = device::run_device_command(device::SetVolume{50});
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().joined(), "Connection refused");
}

}  // namespace

namespace {

// The desktop's real opener, with a handler for the settings scheme registered in a temporary
// XDG data folder; the handler records the URI it was given.
TEST(DeviceAction, SettingsPagesOpenThroughTheDesktopsHandler) {
    TempDir dir;
    const fs::path log = dir.path() / "opened.log";
    const fs::path recorder = dir.path() / "record.sh";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(recorder, fs::perms(0755));
    fs::create_directories(dir.path() / "data" / "applications");
    fs::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "data" / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/ms-settings;\n";
    std::ofstream(dir.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/ms-settings=recorder.desktop\n";
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    const auto set = [&](const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    };
    // xdg-open hands a scheme to a desktop handler only when it believes a display is there.
    set("DISPLAY", ":999");
    set("XDG_DATA_HOME", (dir.path() / "data").string());
    set("XDG_DATA_DIRS", (dir.path() / "data").string());
    set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    set("XDG_CONFIG_DIRS", (dir.path() / "config").string());
    ::unsetenv("MIRROWLANE_OPENER_LOG");
    auto opened = device::run_device_command(device::OpenSettings{device::SettingsSection::general});
    // No handler for the scheme: an honest failure, not a launch.
    ::setenv("XDG_DATA_HOME", (dir.path() / "none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir.path() / "none").c_str(), 1);
    auto refused = device::run_device_command(device::OpenSettings{device::SettingsSection::display});
    for (const Saved& s : saved) {
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
    }
    ASSERT_TRUE(opened) << opened.error().joined();
    EXPECT_EQ(json::to_text(*opened), R"({"page":"general","status":"launched"})");
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ms-settings:");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().joined().starts_with("No application opens ms-settings:display: "))
        << refused.error().joined();
}

}  // namespace
