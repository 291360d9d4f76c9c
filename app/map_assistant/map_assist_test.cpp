// Whole map requests over the command layer: a scripted provider on loopback plays the model,
// the map tools answer over the in-process MCP link, and the real store keeps the map.

#include "app/map_assistant/map_assist.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/commands/test_support.hpp"
#include "app/map_assistant/device_control.hpp"
#include "app/map_assistant/executor.hpp"
#include "app/map_assistant/local_commands.hpp"
#include "app/map_assistant/map_assist_commands.hpp"
#include "app/map_assistant/run_control.hpp"
#include "core/ai/endpoints.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/store/folders.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// These ids go out in the "__channel" fields of arguments() and come back with each recorded
// message, which lets on() split one record by channel.
enum ChannelId : std::uint64_t { kPreview = 1, kActivity, kReady, kTool, kProgress, kApproval };

// The output the model reads for a failed call.
std::string error_output(std::string_view message) { return Value{{"error", std::string(message)}}.dump(); }

// One tool call the scripted model makes. The arguments are raw JSON text and not a Value, so a
// test can also send text that does not parse.
struct Call {
    std::string id, name, arguments;
};

// One chat-completions answer whose message holds these tool calls (none: plain text).
fakes::ScriptedReply turn(const std::vector<Call>& calls) {
    // With tool calls the content is null; without them the turn is plain text, which ends nothing
    // and makes the run remind the model to use a tool.
    Value message{{"role", "assistant"}, {"content", calls.empty() ? Value("thinking") : Value(nullptr)}};
    if (!calls.empty()) {
        Value list = Value::array();
        for (const Call& c : calls)
            list.push_back(Value{{"id", c.id},
                                 {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        message["tool_calls"] = std::move(list);
    }
    return fakes::json_reply(Value{{"choices", Value::array({Value{{"message", message}}})}});
}

// Runs requests through the real command table and store, with just the model scripted. Replies
// are queued and each model turn takes the next one, so request n is what the model saw before
// giving reply n, and the outputs of that reply's calls appear in request n + 1.
class MapAssist : public testing::ShellFixture {
protected:
    void SetUp() override {
        register_map_assist_commands(table);
        ai::Endpoints e = ai::default_endpoints();
        // Every provider is pointed at the loopback server, so a test may switch providers, as the
        // cut stream test does, without any call leaving the machine.
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
        state.ai.credentials.value[ai::ApiProvider::grok] = ai::ApiKeyCredential{"xai-key"};
        store::Preferences preferences;
        preferences.provider = "grok";
        preferences.model = "grok-4.5";
        ASSERT_TRUE(store::write_preferences(state.store, preferences));
        // With this access level tools run without a dialog. Tests about approvals switch to ask
        // or sensitive before they start the request.
        ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::builtin));
        // The import itself writes one history operation. A history size of 1 therefore means that
        // the request saved nothing, and 2 means it saved once.
        ASSERT_TRUE(store::import_project(state.store, store::testing::small_map("m"), {}, {}, nullptr));
        before = stored_map();
    }
    // The approval limit outlives a single test, so the 50 ms set by the expiry test has to be put
    // back for the tests that follow.
    void TearDown() override { set_approval_limit_for_tests(180s); }

    // Reads the raw column instead of a loaded project, so comparing it with `before` catches any
    // rewrite of the stored text, even one that would load as the same map.
    std::string stored_map() {
        return store::testing::scalar(state.store, "SELECT value FROM projects WHERE id = ?", {"m"}).value_or("");
    }
    std::size_t history_size() { return store::list_operations(state.store, "m")->size(); }

    // The arguments as the page sends them, with the optional keys for focus, folders, branches,
    // links and chat icon left out. Tests change the returned object to add or replace keys. With
    // edits false the request is read-only.
    Value arguments(std::string_view request_id, std::string_view text, bool edits = true) {
        return Value{{"id", "m"},
                     {"allowEdits", edits},
                     {"messages", Value::array({Value{{"role", "user"}, {"text", text}}})},
                     {"language", "en"},
                     {"requestId", request_id},
                     {"onPreview", {{"__channel", kPreview}}},
                     {"onActivity", {{"__channel", kActivity}}},
                     {"onReady", {{"__channel", kReady}}},
                     {"onTool", {{"__channel", kTool}}},
                     {"onProgress", {{"__channel", kProgress}}},
                     {"onApproval", {{"__channel", kApproval}}}};
    }

    // Returns without waiting for the answer, so a test can respond to dialogs, pause or cancel
    // while the request is running. The shared record gathers the channel messages and the final
    // answer.
    std::shared_ptr<testing::CallRecord> start(const Value& args) {
        auto record = std::make_shared<testing::CallRecord>();
        EXPECT_TRUE(invoke_handler(table, shell, record->invocation("map_assist", Payload(args))));
        return record;
    }

    // The messages of one channel so far.
    static std::vector<Value> on(testing::CallRecord& record, std::uint64_t channel) {
        std::vector<Value> out;
        for (auto& [id, message] : record.messages())
            if (id == channel) out.push_back(message);
        return out;
    }

    // Waits (generously: no test relies on speed) for the n-th message of a channel.
    static Value await(testing::CallRecord& record, std::uint64_t channel, std::size_t n = 1) {
        // n counts from 1 over everything the channel has carried since the start, and a withdrawn
        // dialog is a message too (null). On the approval channel 1 is the first dialog, 2 its
        // withdrawal and 3 the second dialog. The wait gives up after 1000 × 10 ms, about ten
        // seconds.
        for (int i = 0; i < 1000; ++i) {
            auto got = on(record, channel);
            if (got.size() >= n) return got[n - 1];
            std::this_thread::sleep_for(10ms);
        }
        // ADD_FAILURE does not leave the function, so a null is returned after it. A test that
        // expects null at this point still fails because of the recorded failure.
        ADD_FAILURE() << "no message " << n << " on channel " << channel;
        return nullptr;
    }

    // Goes through the command table like a call from the page. Passing another window name checks
    // that the command is refused there.
    Outcome control(std::string_view request_id, std::string_view phase, std::string window = "main") {
        return call(table, "control_map_assist", Value{{"requestId", request_id}, {"phase", phase}}.dump(),
                    std::move(window));
    }
    // Takes just the id from the approval, so a hand-made object with some other id can stand for
    // an expired dialog.
    Outcome respond(std::string_view request_id, const Value& approval, bool allowed, std::string window = "main") {
        return call(table, "respond_tool_approval",
                    Value{{"requestId", request_id}, {"approvalId", approval["id"]}, {"allowed", allowed}}.dump(),
                    std::move(window));
    }

    // The tool output the model received for a call, from the request that followed it.
    std::string output_sent(std::size_t request, std::string_view call_id) {
        Value body = Value::parse(fake.requests().at(request).body);
        for (const Value& m : body["messages"])
            if (m.value("tool_call_id", "") == call_id) return m["content"].get<std::string>();
        return "<none>";
    }

    CommandTable table;
    fakes::FakeProvider fake;
    // The stored map text right after the import, which tests compare with when a request must
    // leave the map alone.
    std::string before;
};

// Follows one edit from start to finish: the first batch reports progress, reads a card and stages
// a rename, and the second batch ends the turn with finish_edit, which is when the staged map is
// saved.
TEST_F(MapAssist, EditsTheMapAndSavesOnceWithHistory) {
    fake.reply(turn({{"p1", "report_progress", R"({"text":"  Checking card B  "})"},
                     {"r1", "read_cards", R"({"ids":["b"]})"},
                     {"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"}}));
    // finish_edit comes in its own turn here, so the run has to carry the staged edit over from
    // one model turn to the next.
    fake.reply(turn({{"f1", "finish_edit", R"({"text":"Renamed B."})"}}));
    auto record = start(arguments("r", "Rename B"));
    const platform::Answer answer = record->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    Value result = Value::parse(answer.body);
    EXPECT_EQ(result["reply"]["type"], "changed");
    EXPECT_EQ(result["reply"]["text"], "Renamed B.");
    EXPECT_TRUE(result["error"].is_null());
    EXPECT_TRUE(result["titleChange"].is_null());
    EXPECT_FALSE(result.contains("chatIcon"));
    EXPECT_EQ(result["files"], Value::array());
    // Keys in the order the page reads them.
    EXPECT_TRUE(answer.body.starts_with(R"({"reply":{"type":"changed","text":"Renamed B.","project":)")) << answer.body;

    // One save, one history operation of the assistant, named by changeId.
    auto history = store::list_operations(state.store, "m");
    // One operation from the import and one from this request, with the newest first. Saving at
    // save_cards as well as at finish_edit would give three.
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].kind, model::OperationKind::assistant);
    EXPECT_EQ(result["changeId"], (*history)[0].id);
    EXPECT_EQ(store::load_project(state.store, "m")->project.cards[1].title, "Bee");

    // Every event in order: ready, activity, progress, then two tool calls with start and end.
    using Seen = std::pair<std::uint64_t, std::string>;
    std::vector<Seen> seen;
    for (auto& [id, message] : record->messages()) seen.emplace_back(id, message.dump());
    // Ready, activity and progress make 3, and r1, s1 and f1 add a start and an end each, 3 + 3 ×
    // 2 = 9. The progress report shows up on its own channel and gives no tool events.
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[0], (Seen{kReady, "true"}));
    EXPECT_EQ(seen[1], (Seen{kActivity, R"("editingMap")"}));
    // The model sent the text with two spaces on either side; the page gets it trimmed.
    EXPECT_EQ(seen[2], (Seen{kProgress, R"("Checking card B")"}));
    EXPECT_EQ(seen[3].first, kTool);
    Value start_event = Value::parse(seen[3].second);
    EXPECT_EQ(start_event["id"], "r1");
    // The start event has no result key at all, rather than a null one. Its presence marks the end
    // event, and the shared id ties the two together.
    EXPECT_FALSE(start_event.contains("result"));
    EXPECT_EQ(start_event["failed"], false);
    Value end_event = Value::parse(seen[4].second);
    EXPECT_EQ(end_event["id"], "r1");
    EXPECT_TRUE(end_event.contains("result"));
    // Positions 3 and 4 belong to r1, 5 and 6 to s1, 7 and 8 to f1, so this is the end event of
    // the save.
    EXPECT_EQ(Value::parse(seen[6].second)["id"], "s1");
    // The second batch is editing the map too: no second activity, only finish_edit's events.
    EXPECT_EQ(seen[7].first, kTool);
    EXPECT_EQ(Value::parse(seen[8].second)["id"], "f1");

    // The model got its outputs in its own order, the progress report answered {"ok":true}.
    EXPECT_EQ(output_sent(1, "p1"), R"({"ok":true})");
    // "Text of B." is the body of the imported card, which shows that the read reached the real
    // map and that its result went back to the model.
    EXPECT_NE(output_sent(1, "r1").find("Text of B."), std::string::npos);
    EXPECT_EQ(output_sent(1, "s1").find("error"), std::string::npos) << output_sent(1, "s1");
}

// Grants the first dialog and refuses the second. After the refusal, later tool calls are turned
// down without asking, while answer_in_chat still goes through and ends the request normally.
TEST_F(MapAssist, ApprovalGrantedThenRefusedAndTheRequestStopsAsking) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}}));
    fake.reply(turn({{"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"}}));
    fake.reply(turn({{"r2", "read_cards", R"({"ids":["b"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Left as it was."})"}}));
    auto record = start(arguments("r", "Rename B"));

    Value first = await(*record, kApproval, 1);
    EXPECT_EQ(first["name"], "read_cards");
    // The model sent compact JSON; the dialog shows it indented by two spaces so the user can read
    // the arguments.
    EXPECT_EQ(first["arguments"], "{\n  \"ids\": [\n    \"a\"\n  ]\n}");
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    // Only the main window answers; the dialog stays open meanwhile.
    EXPECT_EQ(respond("r", first, true, "second").answer.body, "Approval must come from the main window");
    // An answer with the wrong id must not use up the open dialog: the right id is still accepted
    // on the next line.
    EXPECT_EQ(respond("r", Value{{"id", "other"}}, true).answer.body, "Tool approval expired");
    EXPECT_EQ(respond("r", first, true).answer.kind, platform::Answer::Kind::json);
    EXPECT_EQ(respond("r", first, true).answer.body, "Tool approval expired");  // answered once

    EXPECT_TRUE(await(*record, kApproval, 2).is_null());  // withdrawn after the round
    // Message 3, because the null that withdrew the first dialog was message 2.
    Value second = await(*record, kApproval, 3);
    EXPECT_EQ(second["name"], "save_cards");
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(respond("r", second, false).answer.kind, platform::Answer::Kind::json);

    const platform::Answer answer = record->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    Value result = Value::parse(answer.body);
    EXPECT_EQ(result["reply"], (Value{{"type", "answer"}, {"text", "Left as it was."}}));
    EXPECT_TRUE(result["changeId"].is_null());
    // Two dialogs and their two withdrawals. The read in r2 comes after the refusal and adds
    // nothing.
    EXPECT_EQ(on(*record, kApproval).size(), 4u);  // no dialog after the refusal
    EXPECT_NE(output_sent(1, "r1").find("\"A\""), std::string::npos);
    // The refused call itself is told it was not approved. The read in the next model turn gets
    // the other message, so a refusal lasts for the whole request and not just for its batch.
    EXPECT_EQ(output_sent(2, "s1"), error_output(kNotApproved));
    EXPECT_EQ(output_sent(3, "r2"), error_output(kUserDeclined));
    EXPECT_EQ(stored_map(), before);
    EXPECT_EQ(history_size(), 1u);
}

// Sends one command to the host and one to a WSL distribution in the same batch. The first
// succeeds and the second fails, and neither outcome disturbs the other or the final answer.
TEST_F(MapAssist, RunsALocalCommandAndShowsWhereItRan) {
    const std::string command =
        Value{{"environment", "host"}, {"distribution", nullptr}, {"program", "uname"}, {"args", Value::array()}}.dump();
    const std::string in_wsl =
        Value{{"environment", "wsl"}, {"distribution", "Debian"}, {"program", "uname"}, {"args", Value::array()}}.dump();
    fake.reply(turn({{"c1", "run_local_command", command}, {"c2", "run_local_command", in_wsl}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"It is Linux."})"}}));
    auto record = start(arguments("r", "Which system is this?"));
    const platform::Answer answer = record->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    EXPECT_EQ(Value::parse(answer.body)["reply"]["text"], "It is Linux.");

    // The model was offered the host tools beside the map tools.
    std::set<std::string> offered;
    const Value first = Value::parse(fake.requests().at(0).body);
    for (const Value& tool : first["tools"]) offered.insert(tool["function"]["name"].get<std::string>());
    EXPECT_TRUE(offered.contains("run_local_command"));
    EXPECT_TRUE(offered.contains("device_control"));
    EXPECT_FALSE(offered.contains("replace_folder_text"));  // no folder is linked

    EXPECT_EQ(on(*record, kActivity).front(), "checkingDevice");
    const std::vector<Value> events = on(*record, kTool);
    // A start and an end event for c1, then the same for c2. The refused command gets its pair
    // too.
    ASSERT_EQ(events.size(), 4u);
    const Value execution{{"kind", "linux"}};
    // The execution is already in the start event, so the page can show where a command runs
    // before it has finished.
    EXPECT_EQ(events[0], (Value{{"id", "c1"},
                                {"name", "run_local_command"},
                                {"arguments", command},
                                {"failed", false},
                                {"execution", execution}}));
    EXPECT_EQ(events[1]["execution"], execution);
    EXPECT_FALSE(events[1]["failed"].get<bool>());
    const Value output = Value::parse(output_sent(1, "c1"));
    EXPECT_EQ(output["exitCode"], 0);
    EXPECT_EQ(output["stdout"], "Linux\n");
    // The page and the model get the same output: the event's result text parses to the value that
    // was sent as the tool output.
    EXPECT_EQ(Value::parse(events[1]["result"].get<std::string>()), output);

    // A distribution is checked, shown where it was asked for, and refused: none runs here.
    EXPECT_EQ(events[3]["result"], terminal::kDistributionNotRunning);
    // For a failed call the page gets the bare message with the failed flag set, while the model
    // gets that message wrapped in an error object.
    EXPECT_TRUE(events[3]["failed"].get<bool>());
    EXPECT_EQ(output_sent(1, "c2"), error_output(terminal::kDistributionNotRunning));

    // The execution is written kind first, as the page's journal reads it.
    std::vector<std::string> texts;
    // Checked on the raw texts because the point is the order of the written keys. The first two
    // texts belong to c1 and the last two to c2.
    for (auto& [id, text] : record->message_texts())
        if (id == kTool) texts.push_back(text);
    ASSERT_EQ(texts.size(), 4u);
    for (std::size_t i : {0u, 1u}) EXPECT_TRUE(texts[i].ends_with(R"("execution":{"kind":"linux"}})")) << texts[i];
    for (std::size_t i : {2u, 3u})
        EXPECT_TRUE(texts[i].ends_with(R"("execution":{"kind":"wsl","distribution":"Debian"}})")) << texts[i];
}

// Covers two things in one batch: an invalid device action fails before the user is asked, and a
// valid one, once approved, starts the settings program of the desktop with the page as its
// argument.
TEST_F(MapAssist, DeviceActionsAreCheckedBeforeTheDialogAndOpenTheDesktopsSettings) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    // A stand-in GNOME settings program records how it was started.
    TempDir bin;
    const std::filesystem::path log = bin.path() / "started.log";
    // The script writes to a temporary name and then renames it. The log therefore appears
    // complete or not at all, and the loop below can take its existence as a sign that it may be
    // read.
    std::ofstream(bin.path() / "gnome-control-center") << "#!/bin/sh\necho \"$@\" > '" << log.string() << ".tmp'\nmv '"
                                                       << log.string() << ".tmp' '" << log.string() << "'\n";
    std::filesystem::permissions(bin.path() / "gnome-control-center", std::filesystem::perms(0755));
    const std::string path = std::getenv("PATH");
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // Copied into a string because the pointer from getenv may not survive the setenv below. An
    // empty optional records that the variable was unset, so it can be unset again rather than
    // left empty.
    const std::optional<std::string> saved_desktop = desktop ? std::optional<std::string>(desktop) : std::nullopt;
    ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    // 101 is one above the top of a percentage and fails the range check. The failure stays with
    // its own call, so d1 in the same batch still goes on to its dialog.
    fake.reply(turn({{"v1", "device_control", R"({"action":"set_volume","page":null,"percent":101})"},
                     {"d1", "device_control", R"({"action":"open_settings","page":"sound","percent":null})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Opened."})"}}));
    auto record = start(arguments("r", "Open the sound settings"));
    // The bad volume never reaches a dialog: the first one is the settings page's.
    Value approval = await(*record, kApproval, 1);
    EXPECT_EQ(approval["name"], "device_control");
    EXPECT_NE(approval["arguments"].get<std::string>().find("open_settings"), std::string::npos);
    ASSERT_EQ(respond("r", approval, true).answer.kind, platform::Answer::Kind::json);
    // The request must be over before PATH and the desktop name are put back, since the run uses
    // them to find the settings program. They are restored ahead of the next ASSERT, which would
    // leave the test early when it fails.
    const platform::Answer answer = record->wait();
    ::setenv("PATH", path.c_str(), 1);
    if (saved_desktop) ::setenv("XDG_CURRENT_DESKTOP", saved_desktop->c_str(), 1);
    else ::unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    // The dialog for d1 and its withdrawal. A dialog for the bad volume would have made it four.
    EXPECT_EQ(on(*record, kApproval).size(), 2u);
    EXPECT_EQ(output_sent(1, "v1"), error_output(device::kVolumeRange));
    EXPECT_EQ(output_sent(1, "d1"), R"({"page":"sound","status":"launched"})");
    // Started and not waited for: its record comes when it comes.
    for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    // The script echoes all its arguments, so this also shows that nothing but the page name was
    // passed.
    EXPECT_EQ(line, "sound");
}

// Runs the same conversation twice, approving the edit in the first round and refusing it in the
// second. Both rounds use one store and one provider, so each links its own folder and unlinks it
// at the end.
TEST_F(MapAssist, EditsAProjectFileOnlyWhenTheUserApproves) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "approved" : "refused");
        TempDir repo;
        {
            // The inner braces close the stream, so the file is fully written before the request
            // reads it.
            std::ofstream(repo.path() / "notes.txt") << "alpha\nbeta\n";
        }
        auto linked = store::bind_folder(state.store, "m", repo.path().string(), "Repo");
        ASSERT_TRUE(linked) << linked.error().joined();
        ASSERT_EQ(linked->folders.size(), 1u);
        const std::string folder_id = linked->folders.front().id;
        const std::string folder_name = linked->folders.front().name;
        // At this level reading a project file asks the user as well, which is why the first
        // dialog of each round belongs to read_folder_file and is granted in both.
        ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::sensitive));
        const std::string request_id = allowed ? "yes" : "no";
        const std::string edit =
            Value{{"folderId", folder_id}, {"path", "notes.txt"}, {"oldText", "beta"}, {"newText", "gamma"}}.dump();
        fake.reply(
            turn({{"r1", "read_folder_file",
                   Value{{"folderId", folder_id}, {"path", "notes.txt"}, {"startLine", 1}, {"endLine", 2}}.dump()}}));
        fake.reply(turn({{"e1", "replace_folder_text", edit}}));
        fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Done."})"}}));
        // The provider keeps the requests of both rounds. The output of the edit is in the third
        // request of its round: with 3 requests made in the first round, the second round finds it
        // at 3 + 2 = 5.
        const std::size_t asked_before = fake.requests().size();
        auto record = start(arguments(request_id, "Rename beta"));

        ASSERT_EQ(respond(request_id, await(*record, kApproval, 1), true).answer.kind, platform::Answer::Kind::json);
        // Message 3 is the dialog for the edit; 1 was the one for the read and 2 its withdrawal.
        Value approval = await(*record, kApproval, 3);
        EXPECT_EQ(approval["name"], "replace_folder_text");
        ASSERT_EQ(respond(request_id, approval, allowed).answer.kind, platform::Answer::Kind::json);
        const platform::Answer answer = record->wait();
        ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
        const Value result = Value::parse(answer.body);
        EXPECT_EQ(result["reply"]["text"], "Done.");

        // Read in binary so the comparison sees the exact bytes, line endings included.
        std::ifstream in(repo.path() / "notes.txt", std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<Value> events = on(*record, kTool);
        ASSERT_EQ(events.size(), 4u);
        // The event shows where the edit goes, never the texts.
        EXPECT_EQ(events[2]["arguments"], Value({{"folderId", folder_id}, {"path", "notes.txt"}}).dump());
        EXPECT_FALSE(events[2].contains("execution"));
        // A refused call ends as failed in the journal, like one that ran and went wrong.
        EXPECT_EQ(events[3]["failed"], !allowed);
        if (allowed) {
            EXPECT_EQ(content, "alpha\ngamma\n");
            // The result carries the whole file before and after, not just the replaced "beta" and
            // "gamma", along with the folder's name for display.
            EXPECT_EQ(result["files"], Value::array({Value{{"folderId", folder_id},
                                                           {"folderName", folder_name},
                                                           {"path", "notes.txt"},
                                                           {"before", "alpha\nbeta\n"},
                                                           {"after", "alpha\ngamma\n"}}}));
        } else {
            EXPECT_EQ(content, "alpha\nbeta\n");
            EXPECT_EQ(result["files"], Value::array());
            EXPECT_EQ(output_sent(asked_before + 2, "e1"), error_output(kNotApproved));
        }
        // Without this the next round would find two linked folders, and the check above that
        // there is exactly one would fail.
        auto unlinked = store::detach_folder(state.store, "m", folder_id);
        ASSERT_TRUE(unlinked) << unlinked.error().joined();
    }
}

// Pausing while a dialog is open settles that dialog as not approved and then holds the run before
// its next model turn. Resuming goes on from there and does not show the dialog again.
TEST_F(MapAssist, PauseWithdrawsTheDialogAndHoldsTheRunUntilResumed) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Done."})"}}));
    auto record = start(arguments("r", "Look at A"));
    Value approval = await(*record, kApproval, 1);
    // The refused control from the other window must leave the dialog open; the withdrawal comes
    // with the pause from the main window.
    EXPECT_EQ(control("r", "paused", "second").answer.body, "Run control must come from the main window");
    EXPECT_EQ(control("r", "paused").answer.body, "null");
    EXPECT_TRUE(await(*record, kApproval, 2).is_null());
    // The paused request cannot be approved, and asks the model nothing more until resumed.
    EXPECT_EQ(respond("r", approval, true).answer.body, "Tool approval expired");
    // Gives a run that wrongly ignored the pause time to call the model. The request count must
    // still be 1 afterwards, and no answer may have been given.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(record->answer_count(), 0u);
    EXPECT_EQ(control("r", "paused").answer.body, "null");  // twice changes nothing
    EXPECT_EQ(control("r", "running").answer.body, "null");
    const platform::Answer answer = record->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    EXPECT_EQ(Value::parse(answer.body)["reply"]["text"], "Done.");
    // The call whose dialog the pause withdrew was not run. The model learns that it was not
    // approved and goes on to answer in chat.
    EXPECT_EQ(output_sent(1, "r1"), error_output(kNotApproved));
    // The request left the table: its id is free and control of it does nothing.
    EXPECT_EQ(control("r", "cancelled").answer.body, "null");
}

// Stops a request after its first edit was approved and staged, while the dialog for the second is
// open. Edits stay in the request's own copy until the turn finishes, so cancelling has nothing to
// undo in the store.
TEST_F(MapAssist, CancelMidBatchDropsStagedEditsAndLeavesTheStoreAlone) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::sensitive));
    // A staged edit in the first batch, then a second edit whose dialog the user cancels.
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"},
                     {"s1", "save_cards", R"({"cards":[{"id":"a","title":"Ay","body":null,"layerIcon":null}]})"},
                     {"s2", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"},
                     {"f1", "finish_edit", R"({"text":"x"})"}}));
    auto record = start(arguments("r", "Rename A"));
    // The read in r1 needs no approval at this level, so the first dialog is already the one for
    // the save.
    Value approval = await(*record, kApproval, 1);
    EXPECT_EQ(approval["name"], "save_cards");
    ASSERT_EQ(respond("r", approval, true).answer.kind, platform::Answer::Kind::json);
    Value next = await(*record, kApproval, 3);
    // "Bee" occurs only in the arguments of s2, so this dialog proves that the run got past s1 and
    // has an edit staged when the cancel arrives.
    EXPECT_EQ(next["arguments"].get<std::string>().find("Bee") != std::string::npos, true);
    EXPECT_EQ(control("r", "cancelled").answer.body, "null");
    // The command still succeeds, but the state stays cancelled, as the answer below shows.
    EXPECT_EQ(control("r", "running").answer.body, "null");  // a cancel is final
    const platform::Answer answer = record->wait();
    EXPECT_EQ(answer.kind, platform::Answer::Kind::error);
    EXPECT_EQ(answer.body, "Map request cancelled");
    EXPECT_EQ(stored_map(), before);
    EXPECT_EQ(history_size(), 1u);
    // The cancel ended the run inside the batch: the outputs were not sent on and the model was
    // not asked again.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The first batch mixes a valid save, arguments that are not JSON, an edit outside the request's
// scope and a finish. The second turn is an HTTP 500, which ends the request instead of going back
// to the model as a tool error.
TEST_F(MapAssist, ToolErrorsReachTheModelAndAProviderFailureEndsTheRequest) {
    fake.reply(turn({{"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"},
                     {"x1", "read_cards", "not json"},
                     {"o1", "replace_folder_text", R"({"path":"a.txt"})"},
                     {"f1", "finish_edit", R"({"text":"x"})"}}));
    fake.reply(fakes::json_reply(Value{{"error", {{"message", "boom"}}}}, 500));
    auto record = start(arguments("r", "Rename B"));
    const platform::Answer answer = record->wait();
    EXPECT_EQ(answer.kind, platform::Answer::Kind::error);
    EXPECT_FALSE(answer.body.empty());
    // The failed calls told the model why; finish_edit did not run after them.
    EXPECT_EQ(output_sent(1, "x1"), error_output(kInvalidToolArguments));
    EXPECT_EQ(output_sent(1, "o1"), error_output(kOutOfScope));
    EXPECT_EQ(output_sent(1, "f1"), error_output(kResolveBatchErrors));
    // An out-of-scope call still shows its start and its failed end.
    std::vector<Value> events = on(*record, kTool);
    // Pairs for s1, x1 and o1, 3 × 2 = 6. finish_edit was not run and sent no events, so the last
    // one is the end of o1.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[5]["id"], "o1");
    EXPECT_EQ(events[5]["failed"], true);
    EXPECT_EQ(events[5]["result"], kOutOfScope);
    // The save in s1 succeeded, but just in the staged copy, which was dropped when the provider
    // failed.
    EXPECT_EQ(stored_map(), before);
}

// Each bad request must fail with its own message before the model is called and before the map is
// touched.
TEST_F(MapAssist, RequestChecksComeBeforeAnyModelCall) {
    struct Case {
        std::string name;
        Value args;
        std::string error;
    };
    Value blank = arguments("r", "   \n");
    Value assistant_last = arguments("r", "hi");
    assistant_last["messages"][0]["role"] = "assistant";
    Value too_many = arguments("r", "hi");
    too_many["messages"] = Value::array();
    // 21 messages is one more than the conversation limit of 20.
    for (int i = 0; i < 21; ++i) too_many["messages"].push_back(Value{{"role", "user"}, {"text", "hi"}});
    Value links_only = arguments("r", "hi");
    // Naming the same branch twice counts as one, so the links-only request falls short of the two
    // branches it needs.
    links_only["linksOnly"] = true;
    links_only["branchIds"] = Value::array({"a", "a"});
    Value missing_branch = arguments("r", "hi");
    missing_branch["branchIds"] = Value::array({"zzz"});
    Value missing_folder = arguments("r", "hi");
    missing_folder["folderIds"] = Value::array({"nope"});
    // Kept out of the table because no exact message is expected for it, just an answer that is
    // not a JSON result.
    Value missing_project = arguments("r", "hi");
    missing_project["id"] = "absent";
    const std::vector<Case> cases{
        {"blank", blank, std::string(kAskTheMap)},
        {"assistant last", assistant_last, std::string(kAskTheMap)},
        {"21 messages", too_many, std::string(kAskTheMap)},
        {"links only, one branch", links_only, std::string(kTwoBranches)},
        {"unknown branch", missing_branch, "Выбранная ветка больше не существует"},
        {"unknown folder", missing_folder, std::string(kFolderGone)},
    };
    for (const Case& c : cases) {
        // All the cases use the request id "r" one after another. That works because a failed
        // request also gives up its id; otherwise the second case would be refused as a duplicate.
        auto record = start(c.args);
        EXPECT_EQ(record->wait().body, c.error) << c.name;
        // The ready signal comes exactly once even for a request that then fails its checks, so a
        // page waiting for it is not left hanging.
        EXPECT_EQ(on(*record, kReady), std::vector<Value>{true}) << c.name;
    }
    EXPECT_NE(start(missing_project)->wait().kind, platform::Answer::Kind::json);
    // An object where the card id should be a string is rejected while the command's arguments are
    // read.
    Value bad_focus = arguments("r", "hi");
    bad_focus["focusedCard"] = Value::object();
    EXPECT_EQ(start(bad_focus)->wait().kind, platform::Answer::Kind::error);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(stored_map(), before);
}

// A dialog that cannot be delivered can never be answered, so the run treats it as refused instead
// of waiting out the limit.
TEST_F(MapAssist, AnApprovalThePageCannotGetIsRefusedAtOnce) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}, {"r2", "read_cards", R"({"ids":["b"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Could not look."})"}}));
    // The page went away: its carrier delivers nothing more. The 180-second limit stands, so
    // only a refusal without waiting answers within the record's wait.
    auto record = std::make_shared<testing::CallRecord>();
    platform::Invocation call = record->invocation("map_assist", Payload(arguments("r", "Look")));
    // A copy of the record's outlet that reports itself closed takes the place of the original.
    // Channel messages are dropped, while the answer still arrives through the invocation.
    auto closed = std::make_shared<platform::Outlet>(*call.outlet);
    closed->open = [] { return false; };
    call.outlet = closed;
    ASSERT_TRUE(invoke_handler(table, shell, std::move(call)));
    const platform::Answer answer = record->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    // The undeliverable dialog counts as a real refusal: r1 is not approved, and r2 in the same
    // batch is turned down as after a user's no.
    EXPECT_EQ(output_sent(1, "r1"), error_output(kNotApproved));
    EXPECT_EQ(output_sent(1, "r2"), error_output(kUserDeclined));
    // Empty even of the ready signal, which confirms that nothing got through the closed outlet.
    EXPECT_TRUE(record->messages().empty());
    EXPECT_EQ(stored_map(), before);
}

// Request ids are the keys by which control and approvals find a run, so two live runs must not
// share one.
TEST_F(MapAssist, DuplicateRequestIdIsRefusedWithoutDisturbingTheFirst) {
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Done."})"}}));
    auto first = start(arguments("r", "Look"));
    // Waiting for the dialog makes sure the first request is registered and still running when the
    // second one arrives.
    Value approval = await(*first, kApproval, 1);
    auto second = start(arguments("r", "Look again"));
    EXPECT_EQ(second->wait().body, "Duplicate map request");
    // The duplicate is turned away before it signals ready, unlike a request that fails its later
    // checks.
    EXPECT_TRUE(second->messages().empty());
    // The first request's entry survived the refused duplicate: its dialog can still be answered
    // and the run finishes.
    EXPECT_EQ(respond("r", approval, true).answer.body, "null");
    EXPECT_EQ(Value::parse(first->wait().body)["reply"]["text"], "Done.");
}

TEST_F(MapAssist, AnUnansweredDialogExpiresAtTheLimit) {
    // Set before the request starts, so the dialog waits 50 ms and not the usual 180 seconds.
    set_approval_limit_for_tests(50ms);
    ASSERT_TRUE(store::write_tool_access(state.store, store::ToolAccess::ask));
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["a"]})"}}));
    fake.reply(turn({{"a1", "answer_in_chat", R"({"text":"Done."})"}}));
    auto record = start(arguments("r", "Look"));
    Value approval = await(*record, kApproval, 1);
    // No one answered, so this null comes from the limit running out. An answer after it finds the
    // dialog gone.
    EXPECT_TRUE(await(*record, kApproval, 2).is_null());
    EXPECT_EQ(respond("r", approval, true).answer.body, "Tool approval expired");
    ASSERT_EQ(record->wait().kind, platform::Answer::Kind::json);
    // For the model an expired dialog is the same as a refused one.
    EXPECT_EQ(output_sent(1, "r1"), error_output(kNotApproved));
}

// Without a terminal tool call the run keeps reminding the model and gives up when the turn limit
// is reached. The request is read-only, so it also shows which tools remain in that mode.
TEST_F(MapAssist, TextOnlyTurnsGetTheReminderUntilTheTurnsRunOut) {
    // The root card alone: 26 turns.
    fake.reply(turn({{"r1", "read_cards", R"({"ids":["zzz"]})"}}));
    // One reading turn and 25 text turns make 26, the limit for 1 to 6 cards: 24 + 2 × 1.
    for (int i = 0; i < 25; ++i) fake.reply(turn({}));
    auto record = start(arguments("r", "hi", false));
    const platform::Answer answer = record->wait();
    EXPECT_EQ(answer.kind, platform::Answer::Kind::error);
    EXPECT_TRUE(answer.body.starts_with(kModelDidNotFinish)) << answer.body;
    // Something must follow the fixed opening sentence; its exact wording is left open here.
    EXPECT_GT(answer.body.size(), kModelDidNotFinish.size());
    // A read-only request is not even offered the editing tools.
    std::set<std::string> offered;
    const Value first = Value::parse(fake.requests().front().body);
    for (const Value& tool : first["tools"]) offered.insert(tool["function"]["name"].get<std::string>());
    // The set compares exactly, so an editing tool such as save_cards or finish_edit slipping in
    // would fail. The command and device tools stay, as read-only refers to the map.
    EXPECT_EQ(offered, (std::set<std::string>{"answer_in_chat", "ask_user", "device_control", "find_cards",
                                              "read_cards", "report_progress", "run_local_command"}));
    // The reminder is the last message the model sees, and it names just the two terminal tools
    // that a read-only request has.
    Value last = Value::parse(fake.requests().back().body);
    EXPECT_EQ(last["messages"].back()["content"],
              "Finish with answer_in_chat or ask_user. The map is read-only for this request.");
}

// Uses a streaming provider. The first turn stages a rename, and the second stream stops in the
// middle of an answer. The text seen so far is previewed, but an unfinished turn counts as a
// failure and nothing is saved.
TEST_F(MapAssist, ACutStreamEndsTheRequestAfterItsPreviewAndSavesNothing) {
    state.ai.credentials.value[ai::ApiProvider::openai] = ai::ApiKeyCredential{"sk"};
    store::Preferences preferences;
    preferences.provider = "openai";
    preferences.model = "gpt-5";
    ASSERT_TRUE(store::write_preferences(state.store, preferences));
    // The arguments are a JSON text inside a JSON string, hence the doubled escaping.
    Value save = Value::parse(
        R"({"type":"function_call","id":"fc_1","call_id":"s1","name":"save_cards",)"
        R"("arguments":"{\"cards\":[{\"id\":\"b\",\"title\":\"Bee\",\"body\":null,\"layerIcon\":null}]}"})");
    // A complete turn: the finished item is followed by response.completed. The stream after it
    // lacks that closing event, which is what makes it count as cut.
    fake.reply(fakes::sse_reply({Value{{"type", "response.output_item.done"}, {"item", save}},
                                 Value{{"type", "response.completed"}, {"response", {{"output", {save}}}}}}));
    fake.reply(fakes::sse_reply({
        Value::parse(R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_2",)"
                     R"("name":"answer_in_chat","arguments":""}})"),
        Value::parse(
            R"({"type":"response.function_call_arguments.delta","item_id":"fc_2","delta":"{\"text\":\"Parti"})"),
    }));
    auto record = start(arguments("r", "Rename B"));
    const platform::Answer answer = record->wait();
    EXPECT_EQ(answer.kind, platform::Answer::Kind::error);
    EXPECT_EQ(answer.body, "Ответ OpenAI завершился без подтверждения результата");
    // The delta holds the unfinished text {"text":"Parti, with no closing quote or brace. The
    // preview takes the string as far as it goes and does not wait for valid JSON.
    EXPECT_EQ(await(*record, kPreview, 1), (Value{{"title", nullptr}, {"body", "Parti"}}));
    // The Responses turns carry the tool list flat, ending with the progress tool.
    Value tools = Value::parse(fake.requests().at(0).body)["tools"];
    // Here a tool's name is at the top level of its entry, whereas the chat-completions tests read
    // it from under "function".
    EXPECT_EQ(tools.back()["name"], "report_progress");
    // The nine map tools of an edit without folders, the command and device tools, and progress.
    EXPECT_EQ(tools.size(), 12u);
    // The rename staged by the completed first turn is lost together with the failed second one.
    EXPECT_EQ(stored_map(), before);
    EXPECT_EQ(history_size(), 1u);
}

// A project that still has its placeholder title gets a name and an icon from the model, and they
// are saved even though the reply is a question and no card edit was made.
TEST_F(MapAssist, APlaceholderProjectTakesTheModelsNameWithAClarification) {
    // The project title and its single root card both carry the placeholder name, and the test
    // expects the card to be renamed as well.
    model::Project blank;
    blank.projectId = "p";
    blank.title = "New project";
    blank.rootCardId = "root";
    blank.cards = {model::Card{.id = "root", .title = "New project", .position = model::Position{0, 0}}};
    ASSERT_TRUE(store::import_project(state.store, blank, {}, {}, nullptr));
    fake.reply(turn(
        {{"q1", "ask_user",
          R"({"question":"Which area?","options":[],"projectIdentity":{"title":"  Garden plan ","icon":"app"}})"}}));
    Value args = arguments("r", "Plan my garden");
    args["id"] = "p";
    const platform::Answer answer = start(args)->wait();
    ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.body;
    Value result = Value::parse(answer.body);
    EXPECT_EQ(result["reply"]["type"], "clarify");
    EXPECT_EQ(result["reply"]["options"], Value::array());
    EXPECT_EQ(result["reply"]["project"]["project"]["title"], "Garden plan");
    // The expected text is exactly 60 characters long, closing brace included, so this checks the
    // whole object and the order of its keys, after before before.
    EXPECT_EQ(answer.body.substr(answer.body.find("\"titleChange\"")).substr(0, 60),
              R"("titleChange":{"after":"Garden plan","before":"New project"})");
    const store::ProjectView saved = *store::load_project(state.store, "p");
    EXPECT_EQ(saved.project.cards[0].title, "Garden plan");
    EXPECT_EQ(saved.project.cards[0].layerIcon, "app");
    // Naming the project is a saved change like any other, so the result names the history
    // operation behind it.
    EXPECT_FALSE(result["changeId"].is_null());
    // The model was asked for the name: the terminal tools require it.
    Value sent = Value::parse(fake.requests().at(0).body);
    // projectIdentity is looked for at the end of the required list because it is added after the
    // tool's own properties. The flag also catches the case where ask_user is not offered at all.
    bool asked = false;
    for (const Value& tool : sent["tools"])
        if (tool["function"]["name"] == "ask_user")
            asked = tool["function"]["parameters"]["required"].back() == "projectIdentity";
    EXPECT_TRUE(asked);
}

// Checks the pure helpers without a run: the tool declarations, the turn limit and the shortening
// of long text.
TEST(MapToolDeclarations, TerminalToolsGainTheAskedPropertiesAndTheNamespaceWrapsAll) {
    // Builds a new list for each call, since map_tool_to_function takes its tools by value, and
    // leaves an unaltered schema to compare with.
    auto listed = [] {
        std::vector<mcp::Tool> tools;
        for (const char* name : {"read_cards", "answer_in_chat", "finish_edit"})
            tools.push_back(mcp::Tool{.name = name,
                                      .description = std::nullopt,
                                      .input_schema = Value{{"type", "object"},
                                                            {"properties", {{"text", {{"type", "string"}}}}},
                                                            {"required", {"text"}},
                                                            {"additionalProperties", false}}});
        return tools;
    };
    struct Case {
        bool identity, icon;
        std::vector<std::string> required;
    };
    // All four combinations of the two flags. With both set, projectIdentity comes before chatIcon
    // in the required list.
    for (const Case& c :
         {Case{false, false, {"text"}}, Case{true, false, {"text", "projectIdentity"}},
          Case{false, true, {"text", "chatIcon"}}, Case{true, true, {"text", "projectIdentity", "chatIcon"}}}) {
        std::vector<Value> tools = map_tool_to_function(listed(), c.identity, c.icon);
        ASSERT_EQ(tools.size(), 3u);
        // read_cards does not end a turn, so its schema passes through unchanged whatever the
        // flags are.
        EXPECT_EQ(tools[0]["parameters"], listed()[0].input_schema);
        // A tool without a description is declared with a null one rather than an empty text.
        EXPECT_TRUE(tools[0]["description"].is_null());
        EXPECT_EQ(tools[0]["strict"], true);
        for (std::size_t i : {1u, 2u}) EXPECT_EQ(tools[i]["parameters"]["required"], Value(c.required));
        if (c.identity && c.icon) {
            // The chat icon and the project icon are chosen from the same list, so the two must
            // not drift apart.
            EXPECT_EQ(tools[2]["parameters"]["properties"]["chatIcon"]["enum"],
                      tools[1]["parameters"]["properties"]["projectIdentity"]["properties"]["icon"]["enum"]);
            EXPECT_EQ(tools[2]["parameters"]["properties"]["chatIcon"]["enum"].size(), 64u);
        }
    }
    const Value wrapped = tool_namespace(map_tool_to_function(listed(), false, false));
    EXPECT_EQ(wrapped["type"], "namespace");
    EXPECT_EQ(wrapped["name"], "slatecue");
    EXPECT_EQ(wrapped["tools"].size(), 3u);
    // Cards count in groups of six, rounded up, with two turns for each group: 1 card gives 24 + 2
    // = 26, 7 cards give 24 + 4 = 28, and 100 cards make 17 groups and give 24 + 34 = 58. 5000
    // cards would add 1668, which is capped at 104, giving 128.
    EXPECT_EQ(map_turn_limit(1), 26u);
    EXPECT_EQ(map_turn_limit(7), 28u);
    EXPECT_EQ(map_turn_limit(100), 58u);
    EXPECT_EQ(map_turn_limit(5000), 128u);
    // Exactly 4,000 characters come back unchanged. One more is cut to 4,000 plus the ellipsis, so
    // a shortened text is 4,001 characters long.
    EXPECT_EQ(truncate_chars(std::string(4000, 'x')), std::string(4000, 'x'));
    EXPECT_EQ(truncate_chars(std::string(4001, 'x')), std::string(4000, 'x') + "\u2026");
}

// Pairs of cases sit on both sides of each limit: 20 and 21 messages, 32,768 and 32,769 bytes. The
// size limit covers the earlier messages too, while the blank check is shown for the last one.
TEST(MapAssistRequestChecks, TheConversationTheModelMayBeAsked) {
    const Message user{MessageRole::user, "Add a card"};
    const Message assistant{MessageRole::assistant, "Done"};
    struct Case {
        std::string_view name;
        std::vector<Message> messages;
        bool askable;
    };
    for (const auto& [name, messages, askable] : std::initializer_list<Case>{
             {"none", {}, false},
             {"one question", {user}, true},
             {"ends with the user", {user, assistant, user}, true},
             {"ends with the assistant", {user, assistant}, false},
             {"blank last", {user, assistant, Message{MessageRole::user, " \n\t"}}, false},
             {"twenty", std::vector<Message>(20, user), true},
             {"twenty-one", std::vector<Message>(21, user), false},
             {"32 KiB", {Message{MessageRole::user, std::string(32'768, 'x')}}, true},
             {"over 32 KiB", {Message{MessageRole::user, std::string(32'769, 'x')}}, false},
             {"an earlier one too long", {Message{MessageRole::assistant, std::string(32'769, 'x')}, user}, false},
         }) {
        EXPECT_EQ(is_askable_conversation(messages), askable) << name;
    }
}

// The result follows the project's order and holds a folder once, however the request lists them.
// A single unknown id fails the whole request instead of being skipped.
TEST(MapAssistRequestChecks, TheFoldersARequestReads) {
    // "primary" stands before "f2" here, which is the order expected even when a case asks for
    // "f2" first.
    const std::vector<store::ProjectFolder> linked{{"primary", "app", "/r/app"}, {"f2", "docs", "/r/docs"}};
    using Ids = std::optional<std::vector<std::string>>;
    struct Case {
        Ids ids;
        std::vector<std::string> chosen;  // none with an error
        bool gone;
    };
    for (const auto& [ids, chosen, gone] : std::initializer_list<Case>{
             {std::nullopt, {"primary", "f2"}, false},
             {Ids(std::vector<std::string>{}), {}, false},
             {Ids({"f2"}), {"f2"}, false},
             {Ids({"f2", "primary"}), {"primary", "f2"}, false},
             {Ids({"f2", "f2"}), {"f2"}, false},
             {Ids({"f3"}), {}, true},
             {Ids({"primary", "f3"}), {}, true},
         }) {
        auto folders = request_folders(ids, linked);
        // The cases have no names, so the ids themselves are printed to identify a failing one.
        // ASSERT is used because the lines below read either the error or the value.
        ASSERT_EQ(folders.has_value(), !gone) << ::testing::PrintToString(ids);
        if (gone) {
            EXPECT_EQ(folders.error().message(), kFolderGone);
            continue;
        }
        std::vector<std::string> got;
        for (const store::ProjectFolder& folder : *folders) got.push_back(folder.id);
        EXPECT_EQ(got, chosen) << ::testing::PrintToString(ids);
    }
}

// A process killed in the middle of a request leaves the stored map exactly as it was, though
// the request had already staged an edit.
TEST(MapAssistKilled, TheStoreKeepsTheMapByteForByte) {
    testing::TempDir dir;
    const auto db = dir.path() / "fernhold.db";
    // The child creates this file to say that it is waiting at the second dialog. After a fork the
    // two processes do not share ordinary memory, so the signal goes through the file system.
    const auto marker = dir.path() / "asked";
    std::string before;
    {
        store::Store s = store::testing::open_or_die(db);
        store::Preferences preferences;
        preferences.provider = "grok";
        preferences.model = "grok-4.5";
        ASSERT_TRUE(store::write_preferences(s, preferences));
        // Saving must ask the user, since the open dialog is what holds the child at a known point
        // until it is killed.
        ASSERT_TRUE(store::write_tool_access(s, store::ToolAccess::sensitive));
        ASSERT_TRUE(store::import_project(s, store::testing::small_map("m"), {}, {}, nullptr));
        before = store::testing::scalar(s, "SELECT value FROM projects WHERE id = ?", {"m"}).value_or("");
    }
    // The store above is closed by now, so parent and child each open the database for themselves.
    // The provider and the HTTP client are set up in the child, because a fork copies only the
    // calling thread.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child runs one request: it grants the first edit, then waits at the second's dialog.
        fakes::FakeProvider fake;
        ai::Endpoints e = ai::default_endpoints();
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
        fake.reply(
            turn({{"s1", "save_cards", R"({"cards":[{"id":"b","title":"Bee","body":null,"layerIcon":null}]})"}}));
        fake.reply(turn({{"s2", "save_cards", R"({"cards":[{"id":"a","title":"Ay","body":null,"layerIcon":null}]})"},
                         {"f1", "finish_edit", R"({"text":"Renamed."})"}}));
        AppState state{.data_directory = dir.path(),
                       .store = store::testing::open_or_die(db),
                       .http = testing::test_http_client()};
        state.ai.credentials.value[ai::ApiProvider::grok] = ai::ApiKeyCredential{"xai-key"};
        // Plays the page's part inside the child: it answers dialogs straight from the channel
        // callback, as there is no window to do so.
        auto outlet = std::make_shared<platform::Outlet>();
        outlet->channel = [&](std::uint64_t id, std::string_view message) {
            // Withdrawals arrive on the same channel as "null" and carry no dialog to answer.
            if (id != kApproval || message == "null") return;
            Value approval = Value::parse(message);
            // The first dialog, for renaming B, is granted from within its own delivery. That
            // works only if the run has registered the dialog before sending it. The second, for
            // renaming A, gets no answer and leaves the marker instead.
            if (approval["arguments"].get<std::string>().find("Bee") != std::string::npos) {
                (void)respond_tool_approval("main", state.map_runs, "k", approval["id"].get<std::string>(), true);
            } else {
                std::ofstream(marker) << "asked";
            }
        };
        auto channel = [&](std::uint64_t id) { return platform::Channel{id, outlet}; };
        // The request is handed to map_assist directly, without the command table, so it runs on
        // the child's own thread and blocks there.
        MapAssistRequest request{.projectId = "m",
                                 .allowEdits = true,
                                 .messages = {Message{MessageRole::user, "Rename B"}},
                                 .language = Language::en};
        (void)map_assist(state, AppHandle{}, request, "k",
                         {channel(kPreview), channel(kActivity), channel(kTool), channel(kProgress),
                          channel(kApproval)},
                         channel(kReady));
        // _exit leaves at once, without destructors or the test framework's own shutdown running a
        // second time in the child. A child that gets here ends with status 3 and not by a signal,
        // which the parent's check notices.
        _exit(3);  // the dialog should have held the request until the kill
    }
    // Waits for up to 2000 × 10 ms, about 20 seconds, until the child reports that its first edit
    // is staged.
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    // An EXPECT and not an ASSERT, so that the child is killed and collected even if the marker
    // never appeared.
    EXPECT_TRUE(std::filesystem::exists(marker));
    kill(child, SIGKILL);
    int status = 0;
    // Collecting the child leaves no zombie and makes sure the process is gone before the parent
    // opens the database again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Confirms that the kill ended the child while it was held at the dialog, rather than the
    // request finishing first.
    EXPECT_TRUE(WIFSIGNALED(status));
    store::Store s = store::testing::open_or_die(db);
    // The rename of B was approved and staged before the kill but lived only in the child's
    // memory. The stored text is the imported one, and the history still holds just the import.
    EXPECT_EQ(store::testing::scalar(s, "SELECT value FROM projects WHERE id = ?", {"m"}).value_or(""), before);
    EXPECT_EQ(store::list_operations(s, "m")->size(), 1u);
}

}  // namespace
}  // namespace mirrowlane::app
