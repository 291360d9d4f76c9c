// The real program, headless, on a fresh data directory: commands over the loopback bridge, and
// map files handed over by a second launch on the same data directory.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/providers/catalog.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/store/test_support.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/support/e2e.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mirrowlane::TempDir;

#ifdef MIRROWLANE_PROGRAM
// The path comes from the build as a macro. Without it the string is empty, and SetUp then skips
// the tests instead of failing them.
constexpr const char* kProgram = MIRROWLANE_PROGRAM;
#else
constexpr const char* kProgram = "";
#endif

// A receipt is 32 hex digits. It becomes part of the name of the answer file beside the map,
// .import-result-<receipt>.json, so a test can work out beforehand which file to wait for.
constexpr std::string_view kReceipt = "00112233445566778899aabbccddeeff";

using mirrowlane::e2e::eventually;
using mirrowlane::e2e::read_text;
using mirrowlane::e2e::write_text;

// A child process of the program with the test's environment; ended and reaped on destruction.
class Process {
public:
    // With `output`, standard output and standard error go to `output` + ".out" and ".err".
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
            const std::optional<fs::path>& output = std::nullopt) {
        // The pointers borrow the strings in args, which outlive the spawn call. The cast is
        // needed because posix_spawn takes non-const pointers; it does not write through them.
        std::vector<char*> argv;
        argv.reserve(args.size());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The test's own entries come first, then the inherited ones whose names the test did not
        // set. An inherited "PATH=/usr/bin" gives the name "PATH" and is dropped because the test
        // has an entry starting with "PATH="; including the "=" keeps a longer name with the same
        // beginning from matching. VISUAL and EDITOR are left out even when not overridden, so the
        // developer's own editor is not inherited.
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& mine : env) overridden = overridden || mine.starts_with(name + "=");
            if (!overridden && name != "VISUAL" && name != "EDITOR") all.push_back(entry);
        }
        // These pointers refer into the strings of `all`, so `all` must not grow or change from
        // here until the spawn returns.
        std::vector<char*> envp;
        envp.reserve(all.size());
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The child performs these actions in the order they were added, before the program is
        // executed: first the change of folder, then the redirections.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // Standard input is empty, so a child that reads it gets end of file at once instead of
        // waiting on the terminal of the test run.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output) {
            const std::string out = output->native() + ".out", err = output->native() + ".err";
            // O_TRUNC matters when a test starts the first instance twice: both runs use the same
            // output name, and the second must not be read together with the first one's text.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is
        // put back to -1, the value that started() and the destructor test for.
        if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A program still running is asked to end, and must end cleanly: a fault on the way out
    // (a sanitizer's report among them) shows in its status.
    ~Process() {
        // A process that was already reaped must not be signalled: its pid may by now belong to
        // another process.
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGTERM);
        // Ten seconds to end in good order. After that the test is marked failed, and SIGKILL with
        // a second wait reaps the child so that no zombie stays behind.
        if (!wait_for_exit(10s)) {
            ADD_FAILURE() << "the program did not end on SIGTERM";
            ::kill(pid_, SIGKILL);
            wait_for_exit(10s);
            return;
        }
        // A child that SIGTERM killed outright has status -1 and fails here too; the program has
        // to handle the signal and exit with 0.
        EXPECT_EQ(status_, 0) << "the program did not end cleanly on SIGTERM";
    }
    bool started() const { return pid_ > 0; }
    // Polls without blocking until the child has ended or the limit passes. The result is
    // remembered in exited_, because a pid can be reaped once and a later waitpid for it would
    // fail; a second call after the end therefore returns true immediately.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                if (exited_) return true;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    // An exit with 101 is stored as 101, while death by a signal has no exit code
                    // and is stored as -1.
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                return exited_;
            },
            limit);
    }
    // The exit status once ended; -1 when killed by a signal.
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    // Stays -1 until the child is reaped, so a launch that outlasts its limit also reports -1 and
    // cannot pass for a success.
    int status_ = -1;
};

// The HTTP status and decoded body of one command. Status 0 with a null body means that no HTTP
// answer came back.
struct Answer {
    int status = 0;
    Json body;
};

// Shared ground for the tests: one temporary root, one data folder and at most one first instance
// at a time. The commands go to that instance, while further launches are short-lived and keep
// their output in files of their own.
class Program : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here and the test body is not run. TearDown still is, and finds
    // instance_ empty.
    void SetUp() override {
        if (std::string_view(kProgram).empty() || !fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
        data_ = root_ / "data";
        fs::create_directories(data_);
        // An editor that records its arguments, one a line.
        write_text(root_ / "bin/code", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                           (root_ / "editor.part").native() + "\"\n/bin/mv \"" +
                                           (root_ / "editor.part").native() + "\" \"" +
                                           (root_ / "editor.log").native() + "\"\n");
        // The script has to be executable, as the program runs it as a command when a source is
        // opened.
        fs::permissions(root_ / "bin/code", fs::perms::owner_all);
    }
    // Ends the program while the test is still current, so a bad exit status is counted against
    // this test, and before the temporary folder goes away.
    void TearDown() override { instance_.reset(); }

    // Built anew for each process from the present data_ and extra_env_. The data folder must stay
    // the second entry: the test with several spellings of the folder replaces the entry at index
    // 1.
    std::vector<std::string> env() const {
        std::vector<std::string> out = {"MIRROWLANE_HEADLESS=1", "MIRROWLANE_DATA_DIR=" + data_.native(),
                                        "PATH=" + (root_ / "bin").native() + ":/usr/bin:/bin",
                                        "VISUAL=" + (root_ / "bin/code").native()};
        out.insert(out.end(), extra_env_.begin(), extra_env_.end());
        return out;
    }

    // Starts the first instance and waits for its bridge. A map named on the command line is
    // imported before the bridge comes up, which on a busy machine with a slow disk can take long.
    void start(std::vector<std::string> extra = {}, std::chrono::milliseconds limit = 20s) {
        std::vector<std::string> args{kProgram};
        args.insert(args.end(), extra.begin(), extra.end());
        // emplace first destroys an instance that is already there, which ends it and checks its
        // exit. Output goes to first.out and first.err under the root, and relative map paths are
        // resolved from the root because it is the working folder.
        instance_.emplace(args, env(), root_, root_ / "first");
        ASSERT_TRUE(instance_->started());
        ASSERT_TRUE(eventually(
            [&] {
                // Parsing without exceptions turns incomplete text into a discarded value, so a
                // bridge.json that is not fully there yet means another try rather than a failed
                // test.
                auto bridge = Json::parse(read_text(data_ / "bridge.json"), nullptr, false);
                if (bridge.is_discarded() || !bridge.contains("port")) return false;
                port_ = bridge["port"].get<int>();
                token_ = bridge["token"].get<std::string>();
                return true;
            },
            limit))
            << "no bridge.json";
    }

    // A second launch on the same data directory; it hands its command line over and ends.
    void second_launch(const std::vector<std::string>& extra) { (void)launch(extra); }

    // The field order matters, since launch and launch_on fill this by position: status, standard
    // output, standard error.
    struct Ended {
        int status = -1;
        std::string out;
        std::string err;
    };
    // A launch of the program that is expected to end by itself: its status and what it printed.
    Ended launch(const std::vector<std::string>& extra) {
        std::vector<std::string> args{kProgram};
        args.insert(args.end(), extra.begin(), extra.end());
        // Numbered from 1, so the first launch writes launch-1.out and launch-1.err and later ones
        // do not overwrite them.
        const fs::path output = root_ / ("launch-" + std::to_string(++launches_));
        // Being local, the process is also ended by its destructor if it outlasts the wait below.
        Process process(args, env(), root_, output);
        EXPECT_TRUE(process.started());
        EXPECT_TRUE(process.wait_for_exit(30s)) << "the launch did not end";
        // The files are read after the wait, when a process that ended has written everything.
        return {process.status(), read_text(output.native() + ".out"), read_text(output.native() + ".err")};
    }

    // Posts the arguments as JSON to /ipc/<command> with the bridge's token. The answer may take
    // up to a minute, because some commands do long work before they reply.
    Answer call(const std::string& command, const Json& args = Json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        // A lost connection becomes status 0, so a comparison with 200 or 400 fails with a
        // readable message instead of using an empty result.
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    // For commands that must succeed. The check is not fatal: the body is returned even after a
    // failure, and the test goes on with it.
    Json ok(const std::string& command, const Json& args = Json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }

    // The order of these members counts. root_ is initialised from temp_, and instance_ comes
    // after both, so it is destroyed before the folder it works in.
    TempDir temp_;
    fs::path root_ = temp_.path();
    fs::path data_;
    std::optional<Process> instance_;
    int port_ = 0;
    std::string token_;
    int launches_ = 0;
    std::vector<std::string> extra_env_;
};

// Walks one project through creation, renaming, diagram and card edits, a route and its history,
// with limits tested on both sides where they are counted.
TEST_F(Program, ProjectCardAndHistoryCommands) {
    start();
    Json view = ok("create_project", {{"title", "Trip"}, {"language", "en"}});
    const std::string id = view["project"]["projectId"];

    // One character over the limit of 160. The refused title must leave no trace; the history
    // count further down would show an extra entry.
    Answer too_long = call("rename_project", {{"id", id}, {"title", std::string(161, 'x')}});
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(too_long.body, "Название проекта должно быть до 160 символов");
    // The spaces around the title are trimmed before it is stored.
    EXPECT_EQ(ok("rename_project", {{"id", id}, {"title", " Journey "}})["project"]["title"], "Journey");

    Json diagram = ok("edit_diagram", {{"id", id},
                                       {"edit",
                                        {{"cards",
                                          {{{"id", "leg"}, {"title", "First leg"}, {"icon", "route"}},
                                           {{"id", "overview"}, {"body", "Start with [the first leg](card:leg)."}}}},
                                         {"relations", Json::array()},
                                         {"removeIds", Json::array()}}}});
    EXPECT_EQ(diagram["project"]["cards"].size(), 2u);
    ok("edit_card", {{"id", id}, {"cardId", "overview"}, {"title", "Journey"}, {"body", "Start with the first leg."}});

    // Steps must be children of their card: the demo's root has three.
    Json demo = ok("open_demo", {{"language", "en"}})["project"];
    const std::string demo_id = demo["projectId"], demo_root = demo["rootCardId"];
    Json steps = ok("set_card_sequence", {{"id", demo_id}, {"cardId", demo_root}, {"sequence", {"store", "http"}}});
    EXPECT_EQ(steps["project"]["cards"][0]["sequence"], Json::array({"store", "http"}));
    // "leg" is a card of the other project, so it is no child of the demo's root and the sequence
    // is refused.
    EXPECT_EQ(call("set_card_sequence", {{"id", demo_id}, {"cardId", demo_root}, {"sequence", {"leg"}}}).body,
              "Последовательность карточки " + demo_root + " может содержать только её подэтапы");

    // A route may have 80 steps and may repeat a card. The same list with one more step, 81, is
    // refused.
    std::vector<std::string> route(80, "leg");
    EXPECT_EQ(ok("save_route", {{"id", id}, {"route", route}}), nullptr);
    route.push_back("leg");
    EXPECT_EQ(call("save_route", {{"id", id}, {"route", route}}).body, "Некорректный маршрут");

    Json history = ok("project_history", {{"id", id}});
    // Four changes succeeded: the creation, the rename, the diagram edit and the card edit. The
    // refused rename and the saved route add nothing. The newest comes first, so back() is the
    // creation, recorded as "import", and history[0] is the card edit that touched "overview".
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.back()["kind"], "import");
    Json operation = ok("history_operation", {{"id", id}, {"operation", history[0]["id"]}, {"cardId", "overview"}});
    EXPECT_TRUE(operation["cards"].contains("overview"));

    Json settings = ok("get_settings");
    // The demo was opened in between, yet the last project is the one the later commands worked
    // on.
    EXPECT_EQ(settings["preferences"]["lastProject"], id);
    EXPECT_EQ(settings["aiConnected"], false);
}

// Follows a source reference from import through reading, opening in the editor and export, until
// the file on disk changes.
TEST_F(Program, SourcesChangesEditorAndExport) {
    const std::string file = "int a;\nint b;\nint c;\n";
    write_text(root_ / "repo/main.c", file);
    const std::string excerpt = "int b;\nint c;";
    // The extra braces around the card and the source make arrays of one object. With one pair
    // fewer the JSON library would build the object itself in place of a list.
    Json map = {{"schemaVersion", 1},
                {"projectId", "with-sources"},
                {"title", "Sources"},
                {"rootCardId", "r"},
                {"cards",
                 {{{"id", "r"},
                   {"title", "Root"},
                   {"body", "Body"},
                   {"sources",
                    {{{"path", "main.c"},
                      {"sha256", mirrowlane::sha256_hex(file)},
                      {"startLine", 2},
                      {"endLine", 3},
                      {"fragmentSha256", mirrowlane::sha256_hex(excerpt)},
                      {"excerpt", excerpt}}}}}}}};
    // The map lies in a folder inside the repository, and its source path "main.c" is relative to
    // the repository, not to the map.
    write_text(root_ / "repo/.mirrowlane/project.json", map.dump(2));
    start({"import", "repo/.mirrowlane/project.json"});
    // The event can be taken once; the second call gives null. The dump has "error" before "id"
    // because the JSON library sorts object keys.
    EXPECT_EQ(ok("take_startup_import").dump(), R"({"error":null,"id":"with-sources"})");
    EXPECT_EQ(ok("take_startup_import"), nullptr);

    EXPECT_EQ(ok("changed_source_cards", {{"id", "with-sources"}, {"recheck", false}}), Json::array());
    Json read = ok("read_source", {{"id", "with-sources"}, {"cardId", "r"}, {"index", 0}});
    EXPECT_EQ(read["content"], excerpt);

    Json location = ok("open_source", {{"id", "with-sources"}, {"cardId", "r"}, {"index", 0}, {"line", 3}});
    EXPECT_EQ(location.dump(), R"({"atLine":true,"line":3})");
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "editor.log"); }));
    // The script prints one argument a line: the option, then the absolute path with the line
    // number 3 that was asked for.
    EXPECT_EQ(read_text(root_ / "editor.log"), "--goto\n" + (root_ / "repo/main.c").native() + ":3\n");

    const std::string pretty = ok("export_project", {{"id", "with-sources"}, {"includedPaths", {"main.c"}}});
    EXPECT_NE(pretty.find("\n  \"projectId\": \"with-sources\""), std::string::npos);
    // The export is JSON text inside a JSON string. After the outer decoding, the newline in the
    // excerpt is still written as a backslash and an n.
    EXPECT_NE(pretty.find("\"excerpt\": \"int b;\\nint c;\""), std::string::npos);

    // The new content no longer matches the stored hashes, so a recheck lists the card.
    write_text(root_ / "repo/main.c", "changed\n");
    EXPECT_EQ(ok("changed_source_cards", {{"id", "with-sources"}, {"recheck", true}}), Json::array({"r"}));
}

// Two ways to hand a map to a running instance: with a receipt the import is done and answered,
// while a queued one also needs a marker file beside the map.
TEST_F(Program, SecondLaunchHandsOverWithReceiptAndQueue) {
    start();
    const std::string receipt(kReceipt);
    write_text(
        root_ / "maps/map.json",
        R"({"schemaVersion":1,"projectId":"handed","title":"Handed","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"}]})");
    second_launch({"import", "maps/map.json", "--receipt", receipt});
    const fs::path result = root_ / "maps" / (".import-result-" + receipt + ".json");
    // The launch has already ended here; polling still leaves time for the answer file to appear
    // afterwards.
    ASSERT_TRUE(eventually([&] { return fs::exists(result); }));
    EXPECT_EQ(read_text(result), R"({"id":"handed","error":null})");
    // The temporary file used for writing the answer must be gone once the answer is in place.
    EXPECT_FALSE(fs::exists(root_ / "maps" / (".import-writing-" + receipt + ".tmp")));
    // The map was named relative to the launch's working folder, but the project keeps the
    // absolute path.
    EXPECT_EQ(ok("get_project", {{"id", "handed"}})["importPath"], (root_ / "maps/map.json").native());

    // Queued: without the marker nothing happens; with it the marker is taken and answered.
    const std::string queued = "ffeeddccbbaa99887766554433221100";
    write_text(
        root_ / "q/.plumtab/project.json",
        R"({"schemaVersion":1,"projectId":"queued","title":"Q","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"}]})");
    second_launch({"import", "q/.plumtab/project.json", "--queued", queued});
    // Absence cannot be waited for, so the test gives a wrongly accepted import a second to show
    // itself.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(root_ / "q/.plumtab" / (".import-result-" + queued + ".json")));
    EXPECT_EQ(call("get_project", {{"id", "queued"}}).body, "Проект не найден");

    // An empty file is enough: the marker's name carries the request. The launch below repeats the
    // earlier command line, so the marker is the sole difference.
    write_text(root_ / "q/.plumtab" / (".import-request-" + queued), "");
    second_launch({"import", "q/.plumtab/project.json", "--queued", queued});
    const fs::path queued_result = root_ / "q/.plumtab" / (".import-result-" + queued + ".json");
    ASSERT_TRUE(eventually([&] { return fs::exists(queued_result); }));
    EXPECT_EQ(read_text(queued_result), R"({"id":"queued","error":null})");
    EXPECT_FALSE(fs::exists(root_ / "q/.plumtab" / (".import-request-" + queued)));
    // The repository is the folder that holds .plumtab, not the folder in which the map lies.
    EXPECT_EQ(ok("get_project", {{"id", "queued"}})["repository"], (root_ / "q").native());
}

// The command line as a user meets it: help and version answer at once and start nothing; a
// later launch says where its arguments went and where the running page is; an import handed
// over without a receipt says how it went, with a failing status when it failed.
// However the data folder is written, one store is served by one process: later launches on
// "D/" or a link to D hand over to the running instance, and one that still gets past the
// hand-over (its runtime folder elsewhere) refuses to start, naming the store.
TEST_F(Program, OneStoreIsServedByOneProcessHoweverItsFolderIsWritten) {
    start();
    const std::string id = ok("create_project", {{"title", "Один"}, {"language", "ru"}})["project"]["projectId"];
    fs::create_directory_symlink(data_, root_ / "link");
    // Kept to compare with later: a process that started its own bridge on this folder would write
    // its own port and token here.
    const std::string bridge = read_text(data_ / "bridge.json");

    // Like launch, but with the data folder written as given and with further environment entries,
    // which take the place of inherited ones of the same name.
    auto launch_on = [&](const std::string& folder, std::vector<std::string> more_env) {
        std::vector<std::string> launch_env = env();
        launch_env[1] = "MIRROWLANE_DATA_DIR=" + folder;
        launch_env.insert(launch_env.end(), more_env.begin(), more_env.end());
        const fs::path output = root_ / ("launch-" + std::to_string(++launches_));
        Process process({kProgram}, launch_env, root_, output);
        EXPECT_TRUE(process.wait_for_exit(30s)) << folder << " kept running beside the first instance";
        return Ended{process.status(), read_text(output.native() + ".out"), read_text(output.native() + ".err")};
    };
    // The same folder with a trailing slash, through a link, through a link with a slash, and by
    // way of "..".
    for (const std::string& folder : {data_.native() + "/", (root_ / "link").native(), (root_ / "link/").native(),
                                      (root_ / "data/../data").native()}) {
        EXPECT_EQ(launch_on(folder, {}).status, 0) << folder;
        EXPECT_EQ(read_text(data_ / "bridge.json"), bridge) << folder << " started a bridge of its own";
    }

    const fs::path elsewhere = root_ / "runtime";
    fs::create_directory(elsewhere);
    // The XDG rules require a runtime folder to be accessible to its owner alone.
    fs::permissions(elsewhere, fs::perms::owner_all);
    const Ended refused = launch_on((root_ / "link").native(), {"XDG_RUNTIME_DIR=" + elsewhere.native()});
    EXPECT_EQ(refused.status, 101);
    // The launch was given the link, but the message names the real folder, which shows that the
    // path was resolved first.
    EXPECT_NE(refused.err.find("the store " + (data_ / "fernhold.db").native() + " is in use"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_text(data_ / "bridge.json"), bridge);

    // The first instance serves on, with everything it acknowledged.
    Json listed = ok("list_projects");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
}

// The files of a new data folder are the user's alone whatever the umask, and a store that
// cannot be opened stops the start with the file and the reason.
TEST_F(Program, DataFilesArePrivateAndStartFailuresNameTheFile) {
    // Neither folder exists yet, so the program has to create both and its own choice of
    // permissions can be seen.
    data_ = root_ / "fresh" / "data";
    write_text(
        root_ / "maps/map.json",
        R"({"schemaVersion":1,"projectId":"private","title":"P","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"}]})");
    // The child inherits the umask when it is spawned. With 0 no permission bits are removed for
    // it, so private modes must come from the program itself. The old value is put back once the
    // child runs.
    const mode_t before = ::umask(0);
    start({"import", "maps/map.json", "--receipt", std::string(kReceipt)});
    ::umask(before);
    ok("list_projects");
    // Checked while the instance runs, because SQLite removes the -wal and -shm files when the
    // last connection closes cleanly.
    for (const auto& [path, mode] : std::initializer_list<std::pair<fs::path, unsigned>>{
             {data_, 0700},
             {data_ / "fernhold.db", 0600},
             {data_ / "fernhold.db-wal", 0600},
             {data_ / "fernhold.db-shm", 0600},
             {root_ / "maps" / (".import-result-" + std::string(kReceipt) + ".json"), 0600}}) {
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }
    instance_.reset();

    // A database that is a folder: the start ends naming it.
    data_ = root_ / "broken";
    // A folder stands where the database file should be, so opening it fails for a known reason.
    fs::create_directories(data_ / "fernhold.db");
    const Ended broken = launch({});
    EXPECT_EQ(broken.status, 101);
    EXPECT_EQ(broken.err, "Cannot open the store " + (data_ / "fernhold.db").native() + ": is a directory\n");
}

// Checks exit statuses and the exact text on both output streams, first with no instance and then
// beside a running one.
TEST_F(Program, CommandLineAnswersAndReportsTheHandOver) {
    for (const auto& [argument, starts] :
         {std::pair{"--help", "Usage: mirrowlane "}, std::pair{"--version", "mirrowlane 0.1."}}) {
        const Ended ended = launch({argument});
        EXPECT_EQ(ended.status, 0) << argument << ended.err;
        EXPECT_TRUE(ended.out.starts_with(starts)) << ended.out;
        EXPECT_EQ(ended.err, "");
    }
    // SetUp created this folder empty, so a database or bridge file left by --help or --version
    // would show here.
    EXPECT_TRUE(fs::is_empty(data_)) << "nothing was started";

    // The first launch with a map file it cannot import: said on standard error; it runs on.
    write_text(root_ / "maps/broken.json", "{\"schemaVersion\":");
    start({"import", "maps/broken.json"});
    const Json event = ok("take_startup_import");
    ASSERT_TRUE(event.is_object() && event["error"].is_string()) << event.dump();
    // The reason is taken from the first instance's event and used twice: its own standard error
    // and a later launch with the same file must give the same words.
    const std::string broken = event["error"].get<std::string>();
    EXPECT_EQ(read_text(root_ / "first.err"), "mirrowlane: the import failed: " + broken + "\n");

    const std::string handed =
        "mirrowlane: Mirrowlane is already running; handed this launch's arguments to the running instance\n";
    // Later launches print this address alone on standard output, even when their import fails.
    // The token stands after the "#", a part that browsers do not send to the server.
    const std::string page = "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_ + "\n";
    write_text(
        root_ / "maps/good.json",
        R"({"schemaVersion":1,"projectId":"handed","title":"Handed","rootCardId":"r","cards":[{"id":"r","title":"R","body":"x"}]})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // No import, a broken map, a missing map and a good one give the statuses 0, 1, 1 and 0. The
    // notice of the hand-over comes before the result of the import.
    for (const auto& [args, status, err] : std::initializer_list<Case>{
             {{}, 0, handed},
             {{"import", "maps/broken.json"}, 1, handed + "mirrowlane: the import failed: " + broken + "\n"},
             {{"import", "maps/none.json"},
              1,
              handed + "mirrowlane: the import failed: Файл карты недоступен: No such file or directory\n"},
             {{"import", "maps/good.json"}, 0, handed + "mirrowlane: imported project handed\n"},
         }) {
        const Ended ended = launch(args);
        EXPECT_EQ(ended.status, status) << (args.empty() ? "" : args.back());
        EXPECT_EQ(ended.err, err);
        EXPECT_EQ(ended.out, page);
    }
    EXPECT_EQ(ok("get_project", {{"id", "handed"}})["project"]["title"], "Handed");
}

// A link of the program's schemes opened while it runs: the second launch hands it over and
// ends, and the running instance tells the page on its event stream. Shell commands the page
// may not call are refused the same way as in the window.
TEST_F(Program, LinkOfALaterLaunchReachesTheEventStream) {
    start();
    // Guards `received`, which the reader thread extends while the test compares it.
    std::mutex mutex;
    std::string received;
    std::atomic<bool> stop = false;
    httplib::Client events("127.0.0.1", port_);
    events.set_read_timeout(60, 0);
    std::thread reader([&] {
        // Get blocks for as long as the stream is open, hence the thread. Returning false from the
        // callback ends the request.
        events.Get("/events", {{"Authorization", "Bearer " + token_}}, [&](const char* data, std::size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            return !stop.load();
        });
    });
    const std::string link = "slatecue://account/complete?code=c1&state=s1";
    second_launch({link, "mirrowlane://open"});
    // Both links of one launch arrive in a single event, in the order given, and a newline ends
    // it.
    const std::string expected = R"({"event":"deep-link://new-url","payload":[")" + link +
                                 R"(","mirrowlane://open"]})"
                                 "\n";
    // Compares the whole text, so an additional event on the stream would also fail the test.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return received == expected;
    })) << received;

    Answer refused = call("plugin:opener|open_url", {{"url", "https://example.org/"}});
    // A command that exists but is not allowed answers 400; one that is not there without a window
    // answers 404.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Command plugin:opener|open_url not allowed by ACL");
    // Without a window there is nothing to minimize.
    Answer windowless = call("plugin:window|minimize");
    EXPECT_EQ(windowless.status, 404);
    EXPECT_EQ(windowless.body, "Command plugin:window|minimize not found");

    // The flag is looked at when data arrives, so stopping the client is what releases a reader
    // waiting on a quiet stream. The join must come last but before the locals go, since the
    // thread uses them by reference.
    stop = true;
    events.stop();
    reader.join();
}

// A settings row that no longer reads: at the next start its text is kept, byte for byte, in a
// private file beside the store, the fields that still read stay, and the page is told once.
TEST_F(Program, AnUnreadableSettingsRowIsKeptAndToldOnce) {
    start();
    const std::string id = ok("create_project", {{"title", "Trip"}, {"language", "en"}})["project"]["projectId"];
    // The program is ended first, so that the row is changed with no instance working on the
    // store.
    instance_.reset();
    // "turbo" is the value that will be replaced. The space and the two-byte no-break space after
    // the closing brace are there for the comparison: a copy that was trimmed or written anew from
    // parsed JSON would differ.
    const std::string damaged =
        R"({"provider":"claude","model":"claude-opus-4-5","effort":"turbo","syncUrl":"https://sync.example",)"
        R"("lastProject":")" +
        id + "\"} \u00a0";
    {
        // The scope ends the test's own handle on the store before the program opens it again.
        auto store = mirrowlane::store::testing::open_or_die(data_ / "fernhold.db");
        mirrowlane::store::testing::exec(store, "UPDATE settings SET value = ?1 WHERE id = 1", {damaged});
    }

    start();
    const Json told = ok("take_startup_import");
    const std::string prefix =
        "Часть сохранённых настроек не читалась и заменена значениями по умолчанию. Прежний текст настроек "
        "сохранён в файле " +
        (data_ / "fernhold.db.settings-unreadable-").native();
    ASSERT_TRUE(told.is_object()) << told.dump();
    // The notice uses the same channel as an import result; a null id tells that no project came
    // with it.
    EXPECT_EQ(told["id"], nullptr);
    const std::string notice = told["error"].is_string() ? told["error"].get<std::string>() : std::string();
    ASSERT_TRUE(notice.starts_with(prefix)) << notice;
    // The path runs from the data folder's first mention to the end of the notice, so no text may
    // follow it there.
    const fs::path kept = notice.substr(notice.find(data_.native()));
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0) << kept;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(kept), damaged);
    EXPECT_EQ(ok("take_startup_import"), nullptr);

    // The damaged row as it should now read: "effort" falls back to "medium" and the other four
    // fields keep their values.
    const Json expected = {{"provider", "claude"},
                           {"model", "claude-opus-4-5"},
                           {"effort", "medium"},
                           {"syncUrl", "https://sync.example"},
                           {"lastProject", id}};
    EXPECT_EQ(ok("get_settings")["preferences"], expected);
    // Writing one preference must not lose the recovered ones.
    ok("set_effort", {{"effort", "high"}});
    Json changed = expected;
    changed["effort"] = "high";
    EXPECT_EQ(ok("get_settings")["preferences"], changed);

    // Told once: the next start finds a row that reads and keeps no other file.
    instance_.reset();
    start();
    EXPECT_EQ(ok("take_startup_import"), nullptr);
    std::vector<fs::path> kept_files;
    for (const auto& entry : fs::directory_iterator(data_))
        if (entry.path().filename().native().starts_with("fernhold.db.settings-unreadable-"))
            kept_files.push_back(entry.path());
    // Comparing the whole list catches both a second copy and a replaced first one.
    EXPECT_EQ(kept_files, std::vector<fs::path>{kept});
    EXPECT_EQ(read_text(kept), damaged);
}

// A map whose pretty text is over 12 MiB arrives compact and is exported compact.
TEST_F(Program, ExportOverTwelveMebibytesIsCompact) {
    Json cards = Json::array();
    cards.push_back({{"id", "c0"}, {"title", "Root"}, {"body", "Root"}});
    Json sources = Json::array();
    // 2800 cards with 48 sources make 134,400 sources. At about 41 bytes each they come to some
    // 5.5 million bytes compact; indented they take about 95 bytes each, some 12.77 million, just
    // over the limit of 12,582,912. The two assertions below hold the map between these bounds.
    for (int s = 0; s < 48; ++s) sources.push_back({{"path", "f.c"}, {"startLine", 1}, {"endLine", 2}});
    for (int i = 1; i <= 2800; ++i)
        cards.push_back({{"id", "c" + std::to_string(i)}, {"title", "Card"}, {"body", "Body"}, {"sources", sources}});
    Json map = {{"schemaVersion", 1}, {"projectId", "big"}, {"title", "Big"}, {"rootCardId", "c0"}, {"cards", cards}};
    const std::string compact = map.dump();
    ASSERT_LT(compact.size(), 12u * 1024 * 1024);
    ASSERT_GT(map.dump(2).size(), 12u * 1024 * 1024);
    write_text(root_ / "big.json", compact);
    // The bridge comes up after the import, and a map of this size can take minutes on a slow
    // machine.
    start({"import", "big.json", "--receipt", std::string(kReceipt)}, 240s);
    EXPECT_EQ(ok("take_startup_import").dump(), R"({"error":null,"id":"big"})");
    const std::string text = ok("export_project", {{"id", "big"}, {"includedPaths", Json::array()}});
    // The root and the 2800 generated cards.
    EXPECT_EQ(Json::parse(text)["cards"].size(), 2801u);
    EXPECT_LE(text.size(), 12u * 1024 * 1024);
    // Newlines inside strings are escaped in JSON, so a raw one could come from indentation alone.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace

#ifdef MIRROWLANE_SERVER_EVERYTHING
// The MCP chat through the bridge: a server added by hand, its tools probed, and a chat in which
// the scripted model calls the reference server's echo tool and then answers; the tool events
// and the answer's previews arrive on the event stream.
TEST_F(Program, McpChatCallsAServerToolAndAnswers) {
    if (!fs::exists(MIRROWLANE_SERVER_EVERYTHING)) GTEST_SKIP() << "scripts/setup installs the MCP peers";
    mirrowlane::fakes::FakeProvider provider;
    // Every listed provider is pointed at the local fake, so a model request cannot leave the
    // machine.
    Json endpoints = Json::object();
    for (auto p : mirrowlane::ai::kProviders)
        endpoints[std::string(mirrowlane::ai::provider_id(p))] = provider.origin();
    write_text(root_ / "endpoints.json", endpoints.dump());
    // Set before start, because the child gets its environment when it is spawned.
    extra_env_ = {"MIRROWLANE_ENDPOINTS=" + (root_ / "endpoints.json").native(), "OPENAI_API_KEY=sk-env-test"};
    start();
    ok("set_model", {{"provider", "openai"}, {"model", "gpt-5"}});
    Json servers =
        ok("mcp_add",
           {{"input",
             {{"name", "Everything"},
              {"transport",
               {{"type", "stdio"}, {"command", "node"}, {"args", {MIRROWLANE_SERVER_EVERYTHING, "stdio"}}}}}}});
    const std::string id = servers[0]["id"];
    Json tools = ok("mcp_probe", {{"id", id}});
    // The scripted model names a tool by its position, so the position is looked up in the probed
    // list. It stays -1 when the tool is missing.
    int echo = -1;
    for (std::size_t i = 0; i < tools.size(); ++i)
        if (tools[i] == "echo") echo = static_cast<int>(i);
    ASSERT_GE(echo, 0) << tools.dump();

    // Queues one model turn: the whole reply as a single text delta, then the completion event.
    // Both turns must be queued before the chat, which does not return until it has its final
    // answer.
    auto turn = [&](Json reply) {
        provider.reply(mirrowlane::fakes::sse_reply(
            {mirrowlane::json::Value{{"type", "response.output_text.delta"}, {"delta", reply.dump()}},
             mirrowlane::json::Value{{"type", "response.completed"},
                                     {"response", {{"output", mirrowlane::json::Value::array()}}}}}));
    };
    turn({{"toolIndex", echo}, {"argumentsJson", R"({"message":"через мост"})"}, {"answer", ""}});
    // A tool index of -1 calls nothing, so this turn ends the chat with its answer.
    turn({{"toolIndex", -1}, {"argumentsJson", "{}"}, {"answer", "Echo worked"}});
    // The two numbers name the page's channels. Tool events come back marked with 7 and previews
    // with 8.
    Json answer = ok("mcp_chat", {{"serverIds", {id}},
                                  {"messages", {{{"role", "user"}, {"text", "echo please"}}}},
                                  {"language", "en"},
                                  {"onEvent", {{"__channel", 7}}},
                                  {"onPreview", {{"__channel", 8}}}});
    EXPECT_EQ(answer, "Echo worked");
    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-env-test");
    // Parsed twice: the request body is JSON, and the content of its first input is again JSON
    // held in a string.
    const Json second = Json::parse(Json::parse(sent[1].body)["input"][0]["content"].get<std::string>());
    EXPECT_EQ(second["toolResults"][0]["output"], "Echo: через мост");

    // The channel messages wait for the first stream that opens.
    std::string received;
    httplib::Client events("127.0.0.1", port_);
    events.set_read_timeout(20, 0);
    // Reads until a preview and the successful tool event have both been seen. If one is missing,
    // the read timeout of 20 seconds ends the wait and the checks below fail.
    events.Get("/events", {{"Authorization", "Bearer " + token_}}, [&](const char* data, std::size_t size) {
        received.append(data, size);
        return received.find(R"("channel":8)") == std::string::npos ||
               received.find(R"("success":true)") == std::string::npos;
    });
    EXPECT_NE(received.find(R"({"channel":7,"message":{"type":"calling","server":"Everything","tool":"echo"}})"),
              std::string::npos)
        << received;
    EXPECT_NE(received.find(
                  R"({"channel":7,"message":{"type":"completed","server":"Everything","tool":"echo","success":true}})"),
              std::string::npos)
        << received;
    EXPECT_NE(received.find(R"("body":"Echo worked")"), std::string::npos) << received;
}
#endif

// One fake server plays both directories. Its replies are queued one before each browse, so they
// are used in the order of the calls.
TEST_F(Program, McpBrowseReadsTheDirectoriesFromTheirEndpoints) {
    mirrowlane::fakes::FakeProvider directory;
    Json endpoints = {{"mcp_registry", directory.origin()}, {"mcp_community", directory.origin()}};
    write_text(root_ / "endpoints.json", endpoints.dump());
    extra_env_ = {"MIRROWLANE_ENDPOINTS=" + (root_ / "endpoints.json").native()};
    start();

    mirrowlane::fakes::ScriptedReply registry;
    registry.chunks = {R"({"servers":[{"server":{"name":"vendor/weather","description":"Forecasts",)"
                       R"("remotes":[{"type":"streamable-http","url":"https://mcp.weather.example.com/mcp"}]}}],)"
                       R"("metadata":{"nextCursor":"next"}})"};
    directory.reply(registry);
    Json page = ok("mcp_browse", {{"source", "registry"}, {"query", "weather"}, {"refresh", false}});
    ASSERT_EQ(page["items"].size(), 1u) << page.dump();
    // The id joins the directory's name and the server's name.
    EXPECT_EQ(page["items"][0]["id"], "registry:vendor/weather");
    EXPECT_EQ(page["items"][0]["endpoints"][0]["needsConfiguration"], false);
    EXPECT_EQ(page["nextCursor"], "next");
    EXPECT_EQ(page["cached"], false);

    mirrowlane::fakes::ScriptedReply readme;
    readme.headers = {{"ETag", "\"r1\""}};
    // The nearest heading, "### Notes", becomes the category of the entries listed under it.
    readme.chunks = {"## Servers\n### Notes\n- [acme/notes](https://github.com/acme/notes) - Notes for agents\n"};
    directory.reply(readme);
    // A null cursor is accepted and means the same as the missing one in the first call: the first
    // page.
    page = ok("mcp_browse", {{"source", "community"}, {"query", "notes"}, {"cursor", nullptr}, {"refresh", true}});
    ASSERT_EQ(page["items"].size(), 1u) << page.dump();
    EXPECT_EQ(page["items"][0]["category"], "Notes");
    EXPECT_TRUE(page["nextCursor"].is_null());
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The registry gets the search words in its address. The community list is one README fetched
    // whole, so its address carries no query.
    EXPECT_EQ(sent[0].path, "/v0.1/servers?version=latest&limit=24&search=weather");
    EXPECT_EQ(sent[1].path, "/modelcontextprotocol/servers/main/README.md");
    EXPECT_TRUE(fs::exists(data_ / "mcp-directory-community.json"));

    // Source names are matched with their case: "Registry" is not "registry".
    Answer refused = call("mcp_browse", {{"source", "Registry"}, {"query", ""}, {"refresh", false}});
    EXPECT_EQ(refused.status, 400) << refused.body.dump();
    // The community directory's cursor must be a number, so "x1" is refused with the parser's
    // message.
    Answer paged = call("mcp_browse", {{"source", "community"}, {"query", ""}, {"cursor", "x1"}, {"refresh", false}});
    EXPECT_EQ(paged.status, 400);
    EXPECT_EQ(paged.body, "invalid digit found in string");
}
