// The map assistant through the real program, headless: the page's calls over the loopback
// bridge, its channels read from the event stream, the model played by the loopback provider
// fake, a real store on a fresh data directory with a linked folder.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/endpoints.hpp"
#include "core/base/test_temp_dir.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/support/e2e.hpp"

// Drives the built program as a child process: commands go out as HTTP posts, while a background
// reader sorts the event stream's lines into per-channel messages. The fixture writes an endpoint
// table and a two-card map, starts the child with an import, and sets the model and tool access
// before the reader begins. A map_assist call returns only when its run ends, so tests that must
// answer a dialog make it on a second thread and watch the channels from the main one. Two tests
// then end the process mid-run and start it again on the same data directory to see what was
// stored.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mirrowlane::TempDir;
namespace fakes = mirrowlane::fakes;

#ifdef MIRROWLANE_PROGRAM
constexpr const char* kProgram = MIRROWLANE_PROGRAM;
#else
constexpr const char* kProgram = "";
#endif

// Values count up from 11, so kApproval is 16. The test picks these numbers, hands them over in
// assist_args, and later selects stream lines by the same number.
enum : int { kPreview = 11, kActivity, kReady, kTool, kProgress, kApproval };

using mirrowlane::e2e::eventually;
using mirrowlane::e2e::read_text;
using mirrowlane::e2e::write_text;

// The arguments field holds JSON as text, not as an object, because the tool-call format carries
// it as a string.
struct Call {
    std::string id, name, arguments;
};

// Packs all the given calls into one assistant message, so a list of two means two tools requested
// in the same model turn. Separate turns need separate fake.reply calls.
fakes::ScriptedReply turn(const std::vector<Call>& calls) {
    Json list = Json::array();
    for (const Call& c : calls)
        list.push_back(
            {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    return fakes::json_reply(
        Json{{"choices",
              Json::array({{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}}}})}});
}

class MapAssistProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once but TearDown still runs, which is why pid starts at -1 and
        // the reader is tested with joinable().
        if (std::string_view(kProgram).empty() || !fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
        Json origins = Json::object();
        // Every default origin name is kept and pointed at the fake, so no provider in that table
        // is reached over the network.
        for (const auto& [name, origin] : mirrowlane::ai::default_endpoints().origins) origins[name] = fake.origin();
        write_text(root / "endpoints.json", origins.dump());
        write_text(root / "folder/notes.txt", "first line\n");
        Json map = {{"schemaVersion", 1},
                    {"projectId", "m"},
                    {"title", "Map"},
                    {"rootCardId", "a"},
                    {"cards",
                     {{{"id", "a"}, {"title", "A"}, {"body", "See [B](card:b)."}},
                      {{"id", "b"}, {"title", "B"}, {"body", "Text of B."}}}}};
        write_text(root / "map.json", map.dump());
        // The relative map.json resolves because start makes the test's root the child's working
        // directory.
        start({"import", "map.json", "--receipt", "00112233445566778899aabbccddeeff"});
        ASSERT_EQ(ok("take_startup_import")["id"], "m");
        ok("bind_repository", {{"id", "m"}, {"path", (root / "folder").native()}});
        ok("set_model", {{"provider", "grok"}, {"model", "grok-4.5"}});
        ok("set_tool_access", {{"access", "ask"}});
        // Started only after start() has filled in port and token, which the thread reads without
        // a lock.
        reader = std::thread([this] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(120, 0);
            client.Get("/events", {{"Authorization", "Bearer " + token}}, [this](const char* data, std::size_t size) {
                std::lock_guard lock(mutex);
                pending.append(data, size);
                // A chunk may stop mid-line, so only text up to a newline is consumed and the tail
                // waits in pending for the next chunk. Lines that are not JSON parse to a
                // discarded value, for which contains() is false, and they are dropped.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    Json line = Json::parse(pending.substr(0, end), nullptr, false);
                    if (line.contains("channel")) lines.push_back(line);
                }
                // Returning false ends the request, but this is reached only when data arrives. On
                // a silent stream the reader ends when the child closes the connection.
                return !stopping.load();
            });
        });
    }
    void TearDown() override {
        stopping = true;
        // The guard matters: kill with pid -1 would signal every process the user may signal.
        // Tests that reap the child themselves set pid back to -1. The child is stopped before the
        // join because its exit is what releases a reader waiting on the stream.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (reader.joinable()) reader.join();
    }

    // Spawns the child and returns once it has published its port and token. It can be called
    // again after the previous child is reaped and the reader joined, since it overwrites pid,
    // port and token.
    void start(const std::vector<std::string>& extra) {
        std::vector<std::string> args{kProgram};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env{"MIRROWLANE_HEADLESS=1", "MIRROWLANE_DATA_DIR=" + (root / "data").native(),
                                     "MIRROWLANE_ENDPOINTS=" + (root / "endpoints.json").native(),
                                     "XAI_API_KEY=xai-key", "PATH=/usr/bin:/bin"};
        // The rest of the environment is inherited, except PATH, provider keys and the program's
        // own settings, so values from the developer's shell cannot override the ones set above.
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "PATH" && !name.ends_with("_API_KEY") && !name.starts_with("MIRROWLANE_")) env.push_back(entry);
        }
        // These arrays point into the strings of args and env, so neither vector may change
        // between here and the spawn.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // On a restart the old child may have left this file behind, and the poll below would then
        // pick up a dead port.
        fs::remove(root / "data/bridge.json");
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(eventually([&] {
            // Parsing without exceptions lets a missing or half-written file count as not ready
            // yet, and the poll tries again.
            Json bridge = Json::parse(read_text(root / "data/bridge.json"), nullptr, false);
            if (bridge.is_discarded() || !bridge.contains("port")) return false;
            port = bridge["port"].get<int>();
            token = bridge["token"].get<std::string>();
            return true;
        })) << "no bridge.json";
    }

    // Uses a fresh client each time, so the page thread and the main thread can call at once.
    // Status 0 with a null body means no HTTP response came, as when the child dies during the
    // request. The long read timeout leaves room for a run that is waiting at a dialog.
    std::pair<int, Json> call(const std::string& command, const Json& args = Json::object()) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        auto [status, body] = call(command, args);
        EXPECT_EQ(status, 200) << command << ": " << body.dump();
        return body;
    }

    // The request id is fixed at run-1, and approvals must quote it along with the dialog's own
    // id.
    Json assist_args(std::string_view text) {
        return {{"id", "m"},
                {"allowEdits", true},
                {"messages", Json::array({{{"role", "user"}, {"text", text}}})},
                {"language", "en"},
                {"requestId", "run-1"},
                {"onPreview", {{"__channel", kPreview}}},
                {"onActivity", {{"__channel", kActivity}}},
                {"onReady", {{"__channel", kReady}}},
                {"onTool", {{"__channel", kTool}}},
                {"onProgress", {{"__channel", kProgress}}},
                {"onApproval", {{"__channel", kApproval}}}};
    }

    // Returns a copy taken under the lock, in order of arrival. Messages pile up over the whole
    // test, so counts span all its runs.
    std::vector<Json> on(int channel) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const Json& line : lines)
            if (line["channel"] == channel) out.push_back(line["message"]);
        return out;
    }
    // Here n counts from 1: await(kApproval, 3) waits for at least three messages and returns the
    // third, even if more have come. On timeout it records a failure and returns null.
    Json await(int channel, std::size_t n) {
        Json found;
        EXPECT_TRUE(eventually([&] {
            auto got = on(channel);
            if (got.size() < n) return false;
            found = got[n - 1];
            return true;
        })) << "no message "
            << n << " on " << channel;
        return found;
    }

    fakes::FakeProvider fake;
    TempDir temp;
    // Initialized from temp, so it must stay declared after it.
    fs::path root = temp.path();
    pid_t pid = -1;
    int port = 0;
    std::string token;
    std::thread reader;
    std::atomic<bool> stopping = false;
    // Guards pending and lines, which the reader fills while the test thread reads lines.
    std::mutex mutex;
    std::string pending;
    std::vector<Json> lines;
};

TEST_F(MapAssistProgram, OneApprovalGrantedOneRefusedThenAnAnswerLeavesTheMap) {
    const Json before = ok("get_project", {{"id", "m"}})["project"];
    fake.reply(turn({{"p1", "report_progress", R"({"text":"Renaming B"})"},
                     {"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"}}));
    fake.reply(turn({{"c1", "connect_cards", R"({"links":[{"fromId":"b","toId":"a","mention":null}]})"}}));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Kept as it was."})"}}));
    std::pair<int, Json> answer;
    // The thread writes answer, so it may be read only after page.join().
    std::thread page([&] { answer = call("map_assist", assist_args("Rename B")); });

    EXPECT_EQ(await(kReady, 1), true);
    Json first = await(kApproval, 1);
    EXPECT_EQ(first["name"], "save_cards");
    EXPECT_EQ(ok("respond_tool_approval", {{"requestId", "run-1"}, {"approvalId", first["id"]}, {"allowed", true}}),
              nullptr);
    // Each dialog accounts for two messages on this channel, so the second dialog opens with
    // message 3.
    Json second = await(kApproval, 3);
    EXPECT_EQ(second["name"], "connect_cards");
    EXPECT_EQ(ok("respond_tool_approval", {{"requestId", "run-1"}, {"approvalId", second["id"]}, {"allowed", false}}),
              nullptr);
    page.join();

    ASSERT_EQ(answer.first, 200) << answer.second.dump();
    // Comparing the whole text also catches extra fields. It is stable because the JSON library
    // keeps object keys sorted.
    EXPECT_EQ(
        answer.second.dump(),
        R"({"changeId":null,"error":null,"files":[],"reply":{"text":"Kept as it was.","type":"answer"},"titleChange":null})");
    // The staged edit went with the answer; the refusal kept read_cards from running.
    EXPECT_EQ(ok("get_project", {{"id", "m"}})["project"], before);
    // Two dialogs at two messages each; read_cards, requested after the refusal, opened none.
    EXPECT_EQ(on(kApproval).size(), 4u);
    EXPECT_EQ(on(kActivity), (std::vector<Json>{"editingMap", "readingMap"}));
    EXPECT_EQ(on(kProgress), (std::vector<Json>{"Renaming B"}));
    std::vector<Json> tools = on(kTool);
    // Three tools report twice, first the call and then its outcome: s1 at 0 and 1, c1 at 2 and 3,
    // r1 at 4 and 5. The progress and answer tools add nothing here.
    ASSERT_EQ(tools.size(), 6u);
    EXPECT_EQ(tools[0]["id"], "s1");
    EXPECT_FALSE(tools[0].contains("result"));
    EXPECT_EQ(tools[1]["failed"], false);
    EXPECT_EQ(tools[3]["result"],
              "The action was not approved. Do not retry it or perform other tool actions this turn.");
    EXPECT_EQ(tools[5]["result"], "The user declined an action. End this turn without further tool actions.");
    // The request id is free again.
    EXPECT_EQ(ok("control_map_assist", {{"requestId", "run-1"}, {"phase", "cancelled"}}), nullptr);
}

TEST_F(MapAssistProgram, AChangeIsSavedOnceAndAKillMidRunSavesNothing) {
    ok("set_tool_access", {{"access", "builtin"}});
    fake.reply(turn({{"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"},
                     {"f1", "finish_edit", R"({"text":"Renamed B."})"}}));
    // With this access level no dialog needs an answer, so the call can block the main thread.
    auto [status, result] = call("map_assist", assist_args("Rename B"));
    ASSERT_EQ(status, 200) << result.dump();
    EXPECT_EQ(result["reply"]["type"], "changed");
    const Json saved = ok("get_project", {{"id", "m"}})["project"];
    EXPECT_EQ(saved["cards"][1]["title"], "Bee");
    const Json history = ok("project_history", {{"id", "m"}});
    ASSERT_TRUE(history.is_array()) << history.dump();
    ASSERT_EQ(history.size(), 2u);
    // Entry 0 is the newest change, matched to the run by its id.
    EXPECT_EQ(history[0]["id"], result["changeId"]);
    EXPECT_EQ(history[0]["kind"], "assistant");

    // Again, with a staged edit and the request waiting at the next edit's dialog: the process dies.
    ok("set_tool_access", {{"access", "sensitive"}});
    fake.reply(turn({{"s2", "save_cards", R"({"cards":[{"id":"a","title":"Ay","body":null,"layerIcon":null}]})"}}));
    // finish_edit comes after s3 in the same turn, so the run cannot reach it while s3's dialog is
    // open.
    fake.reply(turn({{"s3", "save_cards", R"({"cards":[{"id":"b","title":"Bea","body":null,"layerIcon":null}]})"},
                     {"f2", "finish_edit", R"({"text":"Renamed A."})"}}));
    std::thread page([&] { (void)call("map_assist", assist_args("Rename A")); });
    // The first run left nothing on this channel, so message 1 belongs to this run.
    Json approval = await(kApproval, 1);
    ok("respond_tool_approval", {{"requestId", "run-1"}, {"approvalId", approval["id"]}, {"allowed", true}});
    EXPECT_EQ(await(kApproval, 3)["name"], "save_cards");  // the second edit's dialog
    // SIGKILL cannot be caught, so the child gets no chance to save or tidy up.
    kill(pid, SIGKILL);
    int killed = 0;
    waitpid(pid, &killed, 0);
    pid = -1;
    // The dead connection makes the pending call return, so this join does not wait for an answer
    // to the dialog.
    page.join();
    stopping = true;
    reader.join();
    // No import this time: the project read below can come only from the data directory.
    start({});
    EXPECT_EQ(ok("get_project", {{"id", "m"}})["project"], saved);
    EXPECT_EQ(ok("project_history", {{"id", "m"}}).size(), 2u);
}

// Quitting while an approval dialog is open cancels the request instead of waiting out the
// dialog: the program ends cleanly and saved nothing.
TEST_F(MapAssistProgram, QuittingDuringADialogEndsPromptlyAndSavesNothing) {
    const Json before = ok("get_project", {{"id", "m"}})["project"];
    fake.reply(turn({{"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"}}));
    std::thread page([&] { (void)call("map_assist", assist_args("Rename B")); });
    EXPECT_EQ(await(kApproval, 1)["name"], "save_cards");
    kill(pid, SIGTERM);
    int status = -1;
    // WNOHANG makes waitpid return 0 while the child still runs, so a hang shows up as a failed
    // expectation rather than a blocked test.
    EXPECT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    // Death by signal fails this check, so the program must handle SIGTERM and exit by itself. The
    // initial -1 does not read as a normal exit either, so a timeout fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid = -1;
    page.join();
    stopping = true;
    reader.join();
    start({});
    EXPECT_EQ(ok("get_project", {{"id", "m"}})["project"], before);
}

}  // namespace
