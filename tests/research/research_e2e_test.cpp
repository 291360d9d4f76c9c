// Research end to end: the real program, headless, researching a copy of a small checked-in
// repository through a loopback fake of the OpenAI Responses service (and of OpenRouter's chat
// completions), spoken to over its bridge, with its progress and preview read off the event stream.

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
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/support/e2e.hpp"

// Runs the built program as a child process for each test and checks it from outside: command
// answers, the requests it sent to the fake provider, the progress it streamed and what it stored.
// A test scripts the fake's replies first, then start() spawns the child and waits for
// bridge.json, whose port and token the later calls use. Commands are blocking POSTs to /ipc,
// while one reader thread appends the /events stream to a buffer that channel() filters by channel
// id. The scripted models keep no state between rounds: they choose the next reply from the
// conversation in the request. The Topic fixture adds the study_topic command to the same
// machinery.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using mirrowlane::TempDir;
using mirrowlane::fakes::FakeProvider;
using mirrowlane::fakes::RecordedRequest;
using mirrowlane::fakes::ScriptedReply;

#ifdef MIRROWLANE_PROGRAM
constexpr const char* kProgram = MIRROWLANE_PROGRAM;
#else
// An empty path means the program was not part of this build; SetUp() then skips each test instead
// of failing it.
constexpr const char* kProgram = "";
#endif
// This macro has no fallback, so the file compiles only when the build names the fixture folder.
// SetUp() copies it, and the tests read and link the copy, not the checked-in folder.
constexpr const char* kFixture = MIRROWLANE_RESEARCH_FIXTURE;

using mirrowlane::e2e::eventually;
using mirrowlane::e2e::read_text;
using mirrowlane::e2e::write_text;

// The program as a child process; asked to end (or killed) and reaped.
class Process {
public:
    // The child gets env plus the inherited variables that env does not name. output is a path
    // prefix: ".out" and ".err" are added for the two log files. A failed spawn does not throw; it
    // leaves started() false, which start() asserts on.
    Process(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
            const fs::path& output) {
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            // The name is compared together with its "=", so an entry for OPENAI_API_KEY does not
            // also drop an inherited OPENAI_API. An entry without "=" is taken whole as the name,
            // because find() then returns npos.
            const std::string name = entry.substr(0, entry.find('='));
            bool mine = false;
            for (const auto& m : env) mine = mine || m.starts_with(name + "=");
            if (!mine) all.push_back(entry);
        }
        std::vector<char*> envp;
        envp.reserve(all.size() + 1);
        // These pointers go into the strings held by all, so all must not grow or change from here
        // until posix_spawn has returned. The list ends with a null pointer because it carries no
        // length.
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn takes char* for historical reasons but does not write through it, which is
        // what makes the const_cast acceptable. The first argument is the program's own path, by
        // convention.
        std::vector<char*> argv{const_cast<char*>(kProgram)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they were added, so a relative path opened
        // below would resolve against cwd. The working directory also matters to the program's
        // arguments: "maps/orders.json" is found because cwd is the test's root folder.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // With /dev/null as input, any read from stdin ends at once instead of waiting on the
        // terminal that runs the tests.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string out = output.native() + ".out", err = output.native() + ".err";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns an error number and leaves the pid unspecified on failure, so pid_
        // is put back to -1 for started() and end() to rely on.
        if (::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { end(SIGTERM); }
    bool started() const { return pid_ > 0; }
    // Sends the signal, then blocks without a time limit until the child is reaped. Afterwards
    // pid_ is -1, so a second call does nothing: a test can kill the program itself and still let
    // the destructor run. Without that reset the destructor could signal an unrelated process that
    // had been given the same pid.
    void end(int signal) {
        // This guard matters beyond tidiness: kill() with pid 0 signals the whole process group,
        // and with -1 every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The excerpts a model has been shown in the conversation so far: path -> (first line -> lines).
using Shown = std::map<std::string, std::map<std::uint64_t, std::vector<std::string>>>;

// Adds excerpts to shown, keyed by path and first line, so the same start line shown twice keeps
// the later text. Anything but an array is ignored, which covers a tool result without files. Each
// entry must have path, startLine and lines, since they are read without a check.
void collect_excerpts(const Json& files, Shown& shown) {
    if (!files.is_array()) return;
    for (const Json& f : files) {
        std::vector<std::string> lines;
        for (const Json& l : f["lines"]) lines.push_back(l.get<std::string>());
        // Empty excerpts are left out, so a path found in the map has at least one excerpt and
        // CooperativeModel can take the first one without testing for it.
        if (!lines.empty()) shown[f["path"].get<std::string>()][f["startLine"].get<std::uint64_t>()] = lines;
    }
}

// What a Responses or chat-completions request showed the model.
struct Seen {
    Shown excerpts;
    // Stays null until a user message turns out to be the opening one.
    Json opening;
    // The scripted models use this as their round counter: 0 means that nothing has been read yet.
    std::size_t outputs = 0;  // tool outputs in the conversation
    std::vector<Json> results;
};

// Rebuilds what the model knows from one request alone. The whole conversation travels with each
// request, so the opening message and all earlier tool outputs are found again every round, and
// the caller need not remember anything.
Seen seen(const Json& body) {
    Seen out;
    // The two APIs hold the conversation under different keys: "input" for Responses and
    // "messages" for chat completions. A body with neither breaks the precondition of this
    // function.
    const Json* items = body.contains("input") ? &body["input"] : &body["messages"];
    for (const Json& item : *items) {
        if (item.value("role", "") == "user" && out.opening.is_null() && item["content"].is_string()) {
            // Parsing without exceptions turns ordinary text into a discarded value, which is not
            // an object, so user messages that are not JSON are passed over. Only the first one
            // with a "files" key is taken as the opening.
            Json opening = Json::parse(item["content"].get<std::string>(), nullptr, false);
            if (opening.is_object() && opening.contains("files")) {
                out.opening = opening;
                collect_excerpts(opening["initialEvidence"], out.excerpts);
            }
        }
        // A tool's output is an item of type function_call_output in Responses, and a message with
        // the role "tool" in chat completions. Both count the same, so one model script serves
        // both providers.
        const bool output = item.value("type", "") == "function_call_output" || item.value("role", "") == "tool";
        if (!output) continue;
        ++out.outputs;
        const std::string text =
            item.contains("output") ? item["output"].get<std::string>() : item["content"].get<std::string>();
        Json result = Json::parse(text, nullptr, false);
        out.results.push_back(result);
        // result is not const here, so asking for an absent "files" adds a null, which
        // collect_excerpts ignores. The copy kept in results was made before and is not touched.
        if (result.is_object()) collect_excerpts(result["files"], out.excerpts);
    }
    return out;
}

// Builds a finished call in the Responses shape; chat_calls converts from it. The arguments are
// dumped to text because both APIs carry them as a JSON string, not as an object. n makes the item
// id and the call id, so it must differ between the calls of one reply.
Json call_item(std::string_view name, const Json& arguments, int n) {
    return {{"type", "function_call"},
            {"id", "fc_" + std::to_string(n)},
            {"call_id", "call_" + std::to_string(n)},
            {"name", name},
            {"arguments", arguments.dump()}};
}

// A Responses stream of function calls, save_cards' arguments sent as deltas.
ScriptedReply responses_calls(const std::vector<Json>& calls) {
    // Each call becomes an "added" event with empty arguments, its deltas, and a "done" event with
    // the full text; one "completed" event then repeats all the calls. The test that holds a round
    // part-way counts on exactly this sequence.
    std::vector<mirrowlane::json::Value> events;
    for (const Json& c : calls) {
        Json added = c;
        added["arguments"] = "";
        events.push_back({{"type", "response.output_item.added"}, {"item", added}});
        const std::string args = c["arguments"];
        // Pieces are 40 bytes long and the last one is what remains: 85 bytes give 40, 40 and 5.
        // The cut is by bytes, not characters, so it could split a non-ASCII character; the
        // arguments sent this way are ASCII.
        for (std::size_t at = 0; at < args.size(); at += 40)
            events.push_back({{"type", "response.function_call_arguments.delta"},
                              {"item_id", c["id"]},
                              {"delta", args.substr(at, 40)}});
        events.push_back({{"type", "response.output_item.done"}, {"item", c}});
    }
    events.push_back({{"type", "response.completed"}, {"response", {{"output", calls}}}});
    return mirrowlane::fakes::sse_reply(events);
}

// The same calls as one chat-completions answer.
ScriptedReply chat_calls(const std::vector<Json>& calls) {
    // In this format the call id is the only identifier, so the "fc_" item id is dropped. The
    // reply is one JSON body and not a stream, which means that the program sees all the calls of
    // the turn at the same moment.
    Json tool_calls = Json::array();
    for (const Json& c : calls)
        tool_calls.push_back({{"id", c["call_id"]},
                              {"type", "function"},
                              {"function", {{"name", c["name"]}, {"arguments", c["arguments"]}}}});
    return mirrowlane::fakes::json_reply(
        {{"id", "chat-1"},
         {"choices",
          {{{"index", 0},
            {"finish_reason", "tool_calls"},
            {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tool_calls}}}}}}});
}

// Tells the search request of deep research from the request that writes the answer, so that one
// responder can serve both. A body without tools counts as not a search.
bool is_web_research(const Json& body) {
    for (const Json& tool : body.value("tools", Json::array()))
        if (tool.value("type", "") == "web_search") return true;
    return false;
}

// A model that reads one file, then writes one card citing exactly the lines it was shown.
struct CooperativeModel {
    // For a new map this has to be the root card's id, because the answer goes into the existing
    // overview. Any other id makes a new card under parent_id.
    std::string card_id;
    std::optional<std::string> parent_id;  // none for the overview of a new map
    // Only excerpts of this path are cited, and the citation needs at least six lines to be shown
    // from where the excerpt starts.
    std::string read_path = "src/store/store.c";
    std::string body = "Orders live in one SQLite table, each put in its own transaction.";
    bool reads = true;  // false for a topic without folders: the card cites nothing

    std::vector<Json> next(const Json& request) {
        const Seen s = seen(request);
        if (!reads) {
            Json card = {{"id", card_id},
                         {"title", "Pricing"},
                         {"body", body},
                         {"layerTitle", "Answer"},
                         {"sources", Json::array()},
                         {"parentId", parent_id ? Json(*parent_id) : Json(nullptr)}};
            // Without folders there is nothing to read, so the card and the finish go out in a
            // single turn and the run needs one request.
            return {call_item("save_cards", {{"cards", {card}}}, 3),
                    call_item("finish_research", {{"completedLeaves", Json::array()}}, 4)};
        }
        // Both calls share one turn. The next request should then carry two outputs, so this
        // branch is not taken again.
        if (s.outputs == 0)
            return {call_item("report_progress", {{"percent", 30}, {"message", "Reading the store"}}, 1),
                    call_item("read_sources", {{"files", {{{"path", read_path}, {"startLine", 1}, {"endLine", 8}}}}},
                              2)};
        const auto file = s.excerpts.find(read_path);
        // If the file was not served, the model finishes without a card. The test then fails on
        // its card counts instead of this code reading past the end of the map.
        if (file == s.excerpts.end()) return {call_item("finish_research", {{"completedLeaves", Json::array()}}, 9)};
        const auto& [start, lines] = *file->second.begin();
        Json card = {{"id", card_id},
                     {"title", "Storage"},
                     {"body", body},
                     {"layerTitle", "Answer"},
                     {"sources", {{{"path", read_path}, {"startLine", start + 3}, {"endLine", start + 5}}}},
                     {"parentId", parent_id ? Json(*parent_id) : Json(nullptr)}};
        // The finish is placed before the save on purpose of neither API: the calls belong to one
        // turn, and the tests expect the card to be stored even in this order.
        return {call_item("finish_research", {{"completedLeaves", Json::array()}}, 4),
                call_item("save_cards", {{"cards", {card}}}, 3)};
    }
};

// googletest builds a new fixture object for each test, so folder, fake provider, port and logs
// are not shared between tests. Within one test start() may be called again: the data folder
// stays, which is how a restart after a kill is checked.
class Research : public ::testing::Test {
protected:
    void SetUp() override {
        // After a skip here googletest leaves out the test body but still calls TearDown(), so
        // TearDown() has to cope with a program and a reader thread that were not started.
        if (std::string_view(kProgram).empty() || !fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
        fs::create_directories(data_);
        fs::copy(kFixture, repo_, fs::copy_options::recursive);
        // Both providers point at the same fake, so tests tell them apart by the request path and
        // the key in the authorization header.
        Json endpoints = {{"openai", fake_.origin()}, {"openrouter", fake_.origin()}};
        write_text(root_ / "endpoints.json", endpoints.dump());
    }
    // The reader is stopped before the program ends, and the program is reaped before its logs are
    // read, so that they are complete. The logs are printed only on failure, and it has to happen
    // here, while the temporary folder still exists.
    void TearDown() override {
        stop_events();
        program_.reset();
        if (HasFailure())
            for (int run = 1; run <= runs_; ++run)
                std::cerr << "run " << run << ": " << read_text(root_ / ("run-" + std::to_string(run) + ".err"));
    }

    // Ends any earlier run, spawns the program and returns once the bridge can be called. A failed
    // assertion in here leaves only this function, not the test that called it. extra holds
    // further environment entries, and args is the command line.
    void start(std::vector<std::string> extra = {}, std::vector<std::string> args = {}) {
        stop_events();
        program_.reset();
        // A bridge.json left by an earlier run would satisfy the wait below at once and give the
        // port and token of a process that is gone.
        fs::remove(data_ / "bridge.json");
        // Process drops inherited variables with these names, so real keys in the developer's
        // environment do not reach the child. The two different keys for OpenAI and OpenRouter let
        // a test check which one was sent.
        std::vector<std::string> env{"MIRROWLANE_HEADLESS=1",
                                     "MIRROWLANE_DATA_DIR=" + data_.native(),
                                     "MIRROWLANE_ENDPOINTS=" + (root_ / "endpoints.json").native(),
                                     "OPENAI_API_KEY=sk-research-openai",
                                     "OPENROUTER_API_KEY=sk-or-research",
                                     "ANTHROPIC_API_KEY=sk-unused",
                                     "MOONSHOT_API_KEY=sk-unused",
                                     "XAI_API_KEY=sk-unused",
                                     "GEMINI_API_KEY=sk-unused"};
        // The entries are appended without looking for duplicates, so extra should bring new
        // names, such as the shortened research limit, and not repeat one from the list above.
        env.insert(env.end(), extra.begin(), extra.end());
        // Logs are numbered from 1, as run-1.out and run-1.err, and TearDown() walks the same
        // numbers up to runs_.
        program_.emplace(args, env, root_, root_ / ("run-" + std::to_string(++runs_)));
        ASSERT_TRUE(program_->started());
        ASSERT_TRUE(eventually([&] {
            // The file may be read before it exists or while it is half written. Both give a
            // discarded value, and the wait simply tries again.
            auto bridge = Json::parse(read_text(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded() || !bridge.contains("port")) return false;
            port_ = bridge["port"].get<int>();
            token_ = bridge["token"].get<std::string>();
            return true;
        })) << "no bridge.json";
        // stop_events() leaves this flag set. If it were not cleared, the new reader would give up
        // its stream on the first data it received.
        events_stop_ = false;
        events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        events_client_->set_read_timeout(120, 0);
        // Get() blocks for as long as the stream is open, hence its own thread. Data arrives in
        // chunks that need not end at a line end, so they are only appended here and split into
        // lines later by channel().
        events_reader_ = std::thread([this] {
            events_client_->Get("/events", {{"Authorization", "Bearer " + token_}},
                                [&](const char* data, std::size_t size) {
                                    std::lock_guard lock(mutex_);
                                    received_.append(data, size);
                                    return !events_stop_.load();
                                });
        });
        // The stream is open once a first call has gone through after it.
        std::this_thread::sleep_for(200ms);
    }
    // Can be called before the first start and more than once, because it does nothing when there
    // is no thread to join. The join comes last, so afterwards the client can be replaced without
    // the reader still using it.
    void stop_events() {
        if (!events_reader_.joinable()) return;
        events_stop_ = true;
        // The flag is looked at only when data arrives, so on a quiet stream it would not be
        // noticed. stop() closes the connection and makes the blocked Get() return.
        events_client_->stop();
        events_reader_.join();
    }

    struct Answer {
        // Stays 0 when no HTTP answer came at all, as when the program is killed during the call.
        int status = 0;
        Json body;
    };
    // Makes a client of its own for each call, so a test can have a research call waiting on one
    // thread and use others meanwhile. The read timeout is long because a research command answers
    // only when its run has ended. A body that is not JSON comes back as a discarded value.
    Answer call(const std::string& command, const Json& args = Json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    // The check is not fatal: on a refusal the test goes on with the error body, and the failure
    // shows the command and its answer.
    Json ok(const std::string& command, const Json& args = Json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }
    // The messages of one channel, in the order they arrived.
    std::vector<Json> channel(std::uint64_t id) {
        // Parses the whole buffer again on each call, under the lock that the reader takes to
        // append. That keeps the reader simple and gives a consistent picture even while events
        // are still coming in.
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        std::istringstream lines(received_);
        for (std::string line; std::getline(lines, line);) {
            // The last line may be only partly received. It then parses to a discarded value and
            // is passed over, and a later call sees it whole.
            Json message = Json::parse(line, nullptr, false);
            if (message.is_object() && message.value("channel", 0u) == id) out.push_back(message["message"]);
        }
        return out;
    }
    // Without an id the request asks for a new project. On success the result is the run's
    // summary; when a refusal is expected through status, it is the message as a JSON string.
    // progress and preview are channel ids picked by the test, and they come back on the event
    // stream.
    Json research(const std::optional<std::string>& id, const Json& input, std::uint64_t progress,
                  std::uint64_t preview, int status = 200) {
        Json args = {{"input", input},
                     {"onProgress", {{"__channel", progress}}},
                     {"onPreview", {{"__channel", preview}}}};
        if (id) args["id"] = *id;
        Answer answer = call("research_project", args);
        EXPECT_EQ(answer.status, status) << answer.body.dump();
        // Channel messages travel on the event stream, apart from the answer: a finished run's
        // last progress may arrive after it, and everything sent before it arrives first.
        if (answer.status == 200)
            eventually(
                [&] {
                    // The outcome of this wait is dropped, so a final 100 that does not come costs
                    // five seconds and is left to the test's own checks.
                    const std::vector<Json> sent = channel(progress);
                    return !sent.empty() && sent.back()["percent"] == 100;
                },
                5s);
        return answer.body;
    }
    // What a user could see of the project: the map, its history and the files of the store.
    std::string stored_state(const std::string& id) {
        // Joins two command answers with the raw bytes of the database file. The bytes also show
        // changes that the two answers would not, for example in another project, so a test must
        // take its first copy after all its own setup writes.
        return ok("get_project", {{"id", id}}).dump() + ok("project_history", {{"id", id}}).dump() +
               read_text(data_ / "fernhold.db");
    }
    // Needs a running program. The choice goes through the bridge like a user's own, and the
    // answer is checked so that a refused model does not show up later as a strange request.
    void use(const std::string& provider, const std::string& model) {
        EXPECT_EQ(ok("set_model", {{"provider", provider}, {"model", model}})["preferences"]["model"], model);
    }
    // A project over the fixture's copy: a map file imported at start, then linked to the folder.
    void start_with_map(const Json& cards, bool with_folder, std::vector<std::string> extra = {}) {
        // The cards must include one with the id "overview", named here as the root. The quotation
        // marks in the title are deliberate: the deep research test reads the title back from JSON
        // nested inside a request, where they have to survive two rounds of escaping.
        Json map = {{"schemaVersion", 1},
                    {"projectId", "orders"},
                    {"title", "Orders \"service\""},
                    {"rootCardId", "overview"},
                    {"cards", cards}};
        write_text(root_ / "maps/orders.json", map.dump());
        start(std::move(extra), {"import", "maps/orders.json", "--receipt", "00112233445566778899aabbccddeeff"});
        // The text can be compared exactly because nlohmann's objects are ordered by key, so
        // "error" is written before "id". This call also shows that the import went through before
        // the test builds on it.
        EXPECT_EQ(ok("take_startup_import").dump(), R"({"error":null,"id":"orders"})");
        if (with_folder) ok("bind_repository", {{"id", "orders"}, {"path", repo_.native()}});
    }

    // Declared first because the paths below are built from it in order of declaration, and
    // because it is then destroyed last, after everything that works inside the folder.
    TempDir temp_;
    fs::path root_ = temp_.path();
    fs::path data_ = root_ / "data";
    fs::path repo_ = root_ / "orderbook";
    FakeProvider fake_;
    std::optional<Process> program_;
    int port_ = 0;
    int runs_ = 0;
    std::string token_;
    // Guards received_, which the reader thread and the test thread share. The stop flag is atomic
    // instead, so that setting it needs no lock.
    std::mutex mutex_;
    // Holds everything received since the test began; start() does not clear it. A test with
    // several runs therefore has to use new channel ids for each, or channel() would mix their
    // events.
    std::string received_;
    std::atomic<bool> events_stop_ = false;
    std::unique_ptr<httplib::Client> events_client_;
    std::thread events_reader_;
};

// Covers the main path from start to end: a project made from a folder, one question, and two
// model rounds. The project's language is "ru", and the program's own progress messages are
// compared in Russian, while the model's message comes through as it was sent.
TEST_F(Research, FolderResearchedIntoACardCitingTheLinesItRead) {
    start();
    use("openai", "gpt-research");
    Json created = ok("create_project", {{"path", repo_.native()}, {"language", "ru"}});
    const std::string id = created["project"]["projectId"], root = created["project"]["rootCardId"];
    CooperativeModel model{root, std::nullopt};
    // The responder refers to model, so model must outlive the run. research() returns only when
    // the run has ended, which keeps this in order.
    fake_.respond([&](const RecordedRequest& r) { return responses_calls(model.next(Json::parse(r.body))); });

    Json result = research(id, {{"depth", 1}, {"question", "Where are orders kept?"}}, 11, 12);
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(result["indexedFiles"], 3);  // two first excerpts and the file the model read
    EXPECT_EQ(result["depth"], 1);
    EXPECT_EQ(result["model"], "gpt-research");
    // The answer was written into the overview itself, so there is no new card to focus on. The
    // follow-up test below gets the id of its new card here.
    EXPECT_EQ(result["focusId"], nullptr);
    EXPECT_FALSE(result.contains("expansionError"));

    // The stored card cites exactly lines 4 to 6 of the file with the file's and the lines' digests.
    Json stored = ok("get_project", {{"id", id}})["project"];
    EXPECT_EQ(stored, result["project"]["project"]);
    Json card = stored["cards"][0];
    EXPECT_EQ(card["id"], root);
    EXPECT_EQ(card["body"], model.body);
    const std::string file = read_text(repo_ / "src/store/store.c");
    std::vector<std::string> lines;
    std::istringstream split(file);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    ASSERT_EQ(card["sources"].size(), 1u);
    Json source = card["sources"][0];
    EXPECT_EQ(source["path"], "src/store/store.c");
    EXPECT_EQ(source["startLine"], 4);
    EXPECT_EQ(source["endLine"], 6);
    EXPECT_EQ(source["sha256"], mirrowlane::sha256_hex(file));
    EXPECT_EQ(source["fragmentSha256"], mirrowlane::sha256_hex(lines[3] + "\n" + lines[4] + "\n" + lines[5]));

    // One validated save with its history entry and the question as the card's prompt.
    Json history = ok("project_history", {{"id", id}});
    ASSERT_GE(history.size(), 1u);
    EXPECT_EQ(history[0]["kind"], "assistant");
    Json prompts = ok("get_card_prompts", {{"id", id}, {"cardId", root}});
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["text"], "Where are orders kept?");

    // The requests: the Responses path, the key, the opening message and a final answer.
    auto requests = fake_.requests();
    // One request reads and one saves. A third would mean that finish_research had not ended the
    // run.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/responses");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-research-openai");
    Json first = Json::parse(requests[0].body);
    EXPECT_EQ(first["stream"], true);
    // The program asks that the model call a tool in every round, which is why a reply with text
    // only counts as a failure in the tests further down.
    EXPECT_EQ(first["tool_choice"], "required");
    Json opening = seen(first).opening;
    EXPECT_EQ(opening["question"], "Where are orders kept?");
    EXPECT_EQ(opening["files"][0], Json({{"lineCount", 14}, {"path", "README.md"}}));
    EXPECT_EQ(opening["initialEvidence"].size(), 2u);
    // The answer has to be saved under the root id that the program chose, so the instructions
    // must tell the model what it is.
    EXPECT_NE(first["instructions"].get<std::string>().find(root), std::string::npos);

    // Progress in order, on the run's scale, and the answer streamed as a preview.
    std::vector<std::pair<int, std::string>> steps;
    for (const Json& e : channel(11)) steps.emplace_back(e["percent"].get<int>(), e["message"].get<std::string>());
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), std::make_pair(2, std::string("Подготавливаем ветки для исследования")));
    EXPECT_NE(std::ranges::find(steps, std::make_pair(8, std::string("Модель собирает материал для ответа"))),
              steps.end());
    EXPECT_NE(std::ranges::find(steps, std::make_pair(30, std::string("Reading the store"))), steps.end());
    EXPECT_EQ(steps[steps.size() - 2], std::make_pair(98, std::string("Сохраняем карту")));
    EXPECT_EQ(steps.back(), std::make_pair(100, std::string("Карта готова")));
    // The percentages may repeat but must not fall; a bar that jumps back would fail here.
    EXPECT_TRUE(std::ranges::is_sorted(steps, {}, [](const auto& s) { return s.first; }));
    EXPECT_EQ(channel(11).back()["files"], 3);
    EXPECT_EQ(channel(11).back()["cards"], 1);
    std::vector<Json> previews = channel(12);
    ASSERT_FALSE(previews.empty());
    // The body is cut into small deltas on its way, so the last preview shows that the pieces were
    // put together again to the full text.
    EXPECT_EQ(previews.back()["body"], model.body);
}

// A map that already has cards: the overview and two branches, one of them stale (its recorded
// hash of the card it depends on is not that card's).
Json orders_cards() {
    // The overview's body links both branches with "card:" addresses, the form the program itself
    // writes when it adds a card. The id "overview" is needed because start_with_map() names it as
    // the root.
    return Json::array({{{"id", "overview"},
                         {"title", "Orders"},
                         {"body", "The order service: [Storage](card:storage) · [Pricing](card:pricing)"}},
                        {{"id", "storage"},
                         {"title", "Storage"},
                         {"body", "Orders are kept on disk."},
                         {"dependsOn", {"pricing"}},
                         {"dependencyHashes", {{"pricing", std::string(64, '0')}}}},
                        {{"id", "pricing"}, {"title", "Pricing"}, {"body", "Prices per item."}}});
}

bool reported(const std::vector<Json>& events, std::string_view message) {
    return std::ranges::any_of(events, [&](const Json& e) { return e["message"] == message; });
}

// Progress the model reports moves the bar as soon as its call is complete in the stream: the
// round is held after the report_progress call, and the bar has moved before it is let go on.
TEST_F(Research, ReportedProgressMovesTheBarWhileTheRoundStreams) {
    start();
    use("openai", "gpt-research");
    Json created = ok("create_project", {{"path", repo_.native()}, {"language", "ru"}});
    const std::string id = created["project"]["projectId"], root = created["project"]["rootCardId"];
    CooperativeModel model{root, std::nullopt};
    // Asks the model script for its first turn with an empty conversation, so that the test can
    // build and hold that reply itself. Rounds after it are answered by the responder as usual.
    const std::vector<Json> calls = model.next(Json{{"input", Json::array()}});
    ASSERT_EQ(calls[0]["name"], "report_progress");
    ScriptedReply first = responses_calls(calls);
    // The report's events: its item added, its argument deltas and its item done.
    const std::size_t held_at = 2 + (calls[0]["arguments"].get<std::string>().size() + 39) / 40;
    // A shared_future can be copied along with the lambda that captures it, which a plain future
    // cannot, and one set_value() lets every copy go on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The report's arguments are 44 bytes long, which makes (44 + 39) / 40 = 2 deltas and a
    // held_at of 4. Chunks 0 to 3 are the added event, the two deltas and the done event, so the
    // stream stops just before the read_sources call begins.
    first.before_chunk = [released, held_at](std::size_t chunk) {
        if (chunk == held_at) released.wait();
    };
    fake_.reply(std::move(first));
    fake_.respond([&](const RecordedRequest& r) { return responses_calls(model.next(Json::parse(r.body))); });

    Json result;
    // The call blocks until the run ends, and the run cannot end while its reply is held, so it
    // needs a thread of its own while this one watches the channel.
    std::thread run([&] { result = research(id, {{"depth", 1}, {"question", "Where are orders kept?"}}, 11, 12); });
    const bool moved = eventually([&] { return reported(channel(11), "Reading the store"); }, 10s);
    // Released whether or not the progress was seen, since otherwise the join would wait forever.
    // The check comes after the join because an early return with the thread still running would
    // end the whole test program.
    release.set_value();
    run.join();
    EXPECT_TRUE(moved) << "the reported progress waited for the end of the round";
    EXPECT_EQ(result["indexedCards"], 1);
    std::vector<int> percents;
    for (const Json& e : channel(11)) percents.push_back(e["percent"].get<int>());
    EXPECT_TRUE(std::ranges::is_sorted(percents));
}

// On a tool turn the reported progress goes out once the turn is read, before its calls run:
// the report comes before the count of the file read ahead of it in the same turn.
TEST_F(Research, ReportedProgressGoesOutBeforeTheTurnsCallsRun) {
    start_with_map(orders_cards(), true);
    use("openrouter", "vendor/model-x");
    CooperativeModel model{"price-answer", "overview"};
    model.read_path = "src/pricing/price.c";
    fake_.respond([&](const RecordedRequest& r) {
        std::vector<Json> calls = model.next(Json::parse(r.body));
        // The usual order would prove nothing, because the report would come first anyway. In the
        // second turn the same reversal puts the save before the finish.
        std::ranges::reverse(calls);  // the read first, then the report
        return chat_calls(calls);
    });

    research("orders", {{"depth", 1}, {"cardId", "overview"}, {"question", "How are prices set?"}}, 21, 22);
    const std::vector<Json> events = channel(21);
    const auto report = std::ranges::find_if(events, [](const Json& e) { return e["message"] == "Reading the store"; });
    ASSERT_NE(report, events.end());
    // Looks for the first event that counts more files than the report did. Since the read stands
    // before the report in the turn, handling the calls strictly in order would have raised the
    // count by then, and no later event would show the rise.
    const auto read = std::ranges::find_if(events, [&](const Json& e) { return e["files"] > (*report)["files"]; });
    EXPECT_NE(read, events.end()) << "the read file was counted before the report";
    EXPECT_LT(report - events.begin(), read - events.begin());
}

// A second provider family (OpenRouter's chat completions, with a vendor/model name) answers a
// follow-up question in a new card under the selected one; the stale card stays stale.
TEST_F(Research, FollowUpOnOpenRouterLeavesUntouchedCardsStale) {
    start_with_map(orders_cards(), true);
    use("openrouter", "vendor/model-x");
    // An id that the map does not have, with "overview" as its parent, makes this a new card and
    // not a rewrite of an existing one.
    CooperativeModel model{"price-answer", "overview"};
    model.read_path = "src/pricing/price.c";
    model.body = "Every item costs 250 cents; ten or more items get a tenth off.";
    fake_.respond([&](const RecordedRequest& r) { return chat_calls(model.next(Json::parse(r.body))); });

    Json result =
        research("orders", {{"depth", 1}, {"cardId", "overview"}, {"question", "How are prices set?"}}, 21, 22);
    EXPECT_EQ(result["focusId"], "price-answer");
    EXPECT_EQ(result["indexedCards"], 1);
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The path and the key together show that the request took the OpenRouter route, though it
    // reaches the same fake server as the OpenAI ones.
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-or-research");
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "vendor/model-x");

    Json cards = ok("get_project", {{"id", "orders"}})["project"]["cards"];
    std::map<std::string, Json> by_id;
    for (const Json& c : cards) by_id[c["id"]] = c;
    ASSERT_TRUE(by_id.contains("price-answer"));
    EXPECT_EQ(by_id["price-answer"]["sources"][0]["path"], "src/pricing/price.c");
    EXPECT_EQ(by_id["price-answer"]["sources"][0]["sha256"],
              mirrowlane::sha256_hex(read_text(repo_ / "src/pricing/price.c")));
    // The parent's text gains a link to the new card, so the card can be reached from the
    // overview.
    EXPECT_NE(by_id["overview"]["body"].get<std::string>().find("card:price-answer"), std::string::npos);
    // The hash recorded on the storage card must come through the save unchanged. Refreshing it
    // would make a card that nobody has updated look current.
    EXPECT_EQ(by_id["storage"]["dependencyHashes"]["pricing"], std::string(64, '0'));
    Json prompts = ok("get_card_prompts", {{"id", "orders"}, {"cardId", "overview"}});
    // The question is kept on the card it was asked from, not on the card that answers it.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["text"], "How are prices set?");
}

// Deep research on a map without folders asks the provider to search the web first; the card
// cites the pages found, and only http and https pages reach it.
TEST_F(Research, DeepResearchCitesTheWebPagesFound) {
    start_with_map(orders_cards(), false);
    use("openai", "gpt-research");
    CooperativeModel model{"web-answer", "overview"};
    model.reads = false;
    // Only two of the three cited pages will be kept, so markers 1 and 2 have a page to point to
    // and marker 7 has none.
    model.body = "Baskets of ten items get ten percent off {{web:1}}; see also {{web:2}} and {{web:7}}.";
    fake_.respond([&](const RecordedRequest& r) {
        Json body = Json::parse(r.body);
        if (!is_web_research(body)) return responses_calls(model.next(body));
        // The three annotations each cover one case: a script address that must be dropped, an
        // ordinary page, and a page whose title is blank.
        Json message = {
            {"type", "message"},
            {"role", "assistant"},
            {"content",
             {{{"type", "output_text"},
               {"text", "Volume discounts are common."},
               {"annotations",
                {{{"type", "url_citation"}, {"url", "javascript:alert(1)"}, {"title", "Script"}},
                 {{"type", "url_citation"}, {"url", "https://example.org/discounts"}, {"title", "Discounts"}},
                 {{"type", "url_citation"}, {"url", "http://example.net/orders"}, {"title", " "}}}}}}}};
        return mirrowlane::fakes::sse_reply(
            {{{"type", "response.completed"}, {"response", {{"output", Json::array({message})}}}}});
    });

    Json result =
        research("orders", {{"depth", 1}, {"question", "Are there discounts?"}, {"deepResearch", true}}, 31, 32);
    EXPECT_EQ(result["webSearchUnavailable"], false);
    auto requests = fake_.requests();
    // The first request is the search and the second writes the card. There is no reading round,
    // because the map has no folder.
    ASSERT_EQ(requests.size(), 2u);
    Json web = Json::parse(requests[0].body);
    EXPECT_EQ(web["tools"], Json::array({{{"type", "web_search"}}}));
    EXPECT_EQ(web["max_tool_calls"], 12);
    EXPECT_EQ(web["max_output_tokens"], 5000);
    // The content is JSON text inside a JSON body, so it is parsed a second time. No card was
    // selected, which makes focus null, and the map names no language, for which Russian is
    // expected.
    Json asked = Json::parse(web["input"][0]["content"].get<std::string>());
    EXPECT_EQ(asked, Json({{"focus", nullptr},
                           {"language", "Russian"},
                           {"question", "Are there discounts?"},
                           {"topic", "Orders \"service\""}}));
    Json evidence = seen(Json::parse(requests[1].body)).opening["webEvidence"];
    // Numbering starts after the script address has been dropped, so marker 1 is the discounts
    // page. The page with a blank title takes its address as title.
    EXPECT_EQ(evidence["citations"],
              Json::array({{{"title", "Discounts"}, {"url", "https://example.org/discounts"}},
                           {{"title", "http://example.net/orders"}, {"url", "http://example.net/orders"}}}));

    Json cards = ok("get_project", {{"id", "orders"}})["project"]["cards"];
    Json answer;
    for (const Json& c : cards)
        if (c["id"] == "web-answer") answer = c;
    // Markers with a page turn into numbered links. Marker 7 is replaced by nothing, which leaves
    // the bare "and ." at the end of the sentence.
    EXPECT_EQ(answer["body"],
              "Baskets of ten items get ten percent off [1](<https://example.org/discounts>); see also "
              "[2](<http://example.net/orders>) and .");
    std::vector<std::string> messages;
    for (const Json& e : channel(31)) messages.push_back(e["message"]);
    EXPECT_NE(std::ranges::find(messages, "Ищем и сравниваем веб-источники"), messages.end());
}

// Each way a provider can fail ends the run with its message, and nothing is stored.
TEST_F(Research, ProviderFailuresStoreNothing) {
    start_with_map(orders_cards(), false);
    use("openai", "gpt-research");
    const std::string before = stored_state("orders");
    namespace fakes = mirrowlane::fakes;
    // This reply breaks off in the middle of an event: one whole event, then a data line whose
    // JSON is not finished, then the connection is cut. It differs from the "no completion" case,
    // where the stream ends properly but lacks the final event.
    ScriptedReply cut = fakes::sse_reply({{{"type", "response.created"}}});
    cut.chunks.push_back("data: {\"type\":\"response.output_item.added\",");
    cut.cut = true;
    ScriptedReply text_only = fakes::sse_reply(
        {{{"type", "response.completed"},
          {"response",
           {{"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "Hi"}}}}}}}}}}});
    struct Case {
        const char* what;
        ScriptedReply reply;
        std::string message;  // the answer begins with it
        // When set, the scripted reply meets the web search, the first request of such a run. The
        // 429 is then expected to end the run and not to be taken as a search without results.
        bool deep = false;
    };
    std::vector<Case> cases{
        {"refused key", fakes::json_reply({{"error", {{"message", "bad key"}}}}, 401),
         "OpenAI отклонил API-ключ или доступ к модели"},
        {"error event", fakes::sse_reply({{{"type", "error"}, {"code", "rate_limit_exceeded"}}}),
         "OpenAI сообщил о превышении лимита запросов"},
        {"failed",
         fakes::sse_reply({{{"type", "response.failed"}, {"response", {{"error", {{"code", "insufficient_quota"}}}}}}}),
         "Исчерпана квота OpenAI API. Проверьте баланс и лимиты проекта OpenAI."},
        {"incomplete", fakes::sse_reply({{{"type", "response.incomplete"}}}), "OpenAI не успел завершить генерацию"},
        {"cut stream", cut, "Ответ OpenAI прервался"},
        {"no completion", fakes::sse_reply({{{"type", "response.created"}}}),
         "Ответ OpenAI завершился без подтверждения результата"},
        {"only text", text_only, "Модель завершила шаг без вызова инструментов"},
        {"web search rate-limited", fakes::json_reply({{"error", {{"message", "slow down"}}}}, 429),
         "OpenAI сообщил о превышении лимита запросов", true},
    };
    // Each case takes two new channels, 42 and 43 first, then 44 and 45, because the event buffer
    // keeps the messages of the earlier cases.
    std::uint64_t channel_id = 40;
    for (auto& c : cases) {
        fake_.reply(c.reply);
        Json input = {{"depth", 1}, {"question", "Anything?"}, {"deepResearch", c.deep}};
        channel_id += 2;
        Json answer = research("orders", input, channel_id, channel_id + 1, 400);
        ASSERT_TRUE(answer.is_string()) << c.what;
        EXPECT_TRUE(answer.get<std::string>().starts_with(c.message)) << c.what << ": " << answer;
        // Checked after every case and not once at the end, so a stray write is blamed on the
        // failure that caused it.
        EXPECT_EQ(stored_state("orders"), before) << c.what;
    }
}

// A stage that outlives the research deadline (shortened for the test) with no draft to fall
// back on fails with the timeout, and stores nothing.
TEST_F(Research, DeadlineWithoutDraftStoresNothing) {
    start_with_map(orders_cards(), true, {"MIRROWLANE_TEST_RESEARCH_LIMIT_MS=500"});
    use("openai", "gpt-research");
    const std::string before = stored_state("orders");
    ScriptedReply slow = mirrowlane::fakes::sse_reply({{{"type", "response.created"}}});
    // Three times the 500 ms limit set above, so the deadline passes while the stage is still
    // waiting for its first useful event.
    slow.delay = 1500ms;
    fake_.reply(slow);
    Json answer = research("orders", {{"depth", 1}, {"question", "Slow?"}}, 61, 62, 400);
    EXPECT_EQ(answer, "Время исследования истекло");
    EXPECT_EQ(stored_state("orders"), before);
}

// Research cannot be cancelled from the page; a program killed in the middle of a run leaves
// the map as it was before the run.
TEST_F(Research, ProgramKilledMidRunStoresNothing) {
    start_with_map(orders_cards(), true);
    use("openai", "gpt-research");
    // The map and history are compared as content and not with stored_state(), since the database
    // file is opened again by a second process and its bytes need not stay the same.
    const Json map = ok("get_project", {{"id", "orders"}});
    const Json history = ok("project_history", {{"id", "orders"}});
    ScriptedReply slow = mirrowlane::fakes::sse_reply({{{"type", "response.created"}}});
    slow.delay = 2s;
    fake_.reply(slow);
    // The call is made on its own thread because it will be cut off part-way. Its result is
    // ignored: when the program dies the connection drops and call() returns status 0.
    std::thread pending([&] {
        (void)call("research_project", {{"id", "orders"},
                                        {"input", {{"depth", 1}, {"question", "?"}}},
                                        {"onProgress", {{"__channel", 71}}},
                                        {"onPreview", {{"__channel", 72}}}});
    });
    // Waits until the fake has the request, so that the kill falls inside the run and not before
    // it. The two-second delay of the reply leaves room for that.
    const bool asked = eventually([&] { return !fake_.requests().empty(); });
    // SIGKILL cannot be caught, so the program has no chance to tidy up or to write anything on
    // its way out.
    if (program_) program_->end(SIGKILL);
    pending.join();
    ASSERT_TRUE(asked);
    // Started again without the import arguments, so what the next calls return can come only from
    // the data folder that the killed program left.
    start();
    EXPECT_EQ(ok("get_project", {{"id", "orders"}}), map);
    EXPECT_EQ(ok("project_history", {{"id", "orders"}}), history);
}

// A new map with a folder and two levels asked: the main answer is saved in the overview first;
// an expansion that fails leaves it saved and says why.
TEST_F(Research, MainAnswerStaysSavedWhenItsExpansionFails) {
    start();
    use("openai", "gpt-research");
    Json created = ok("create_project", {{"path", repo_.native()}, {"language", "en"}});
    const std::string id = created["project"]["projectId"], root = created["project"]["rootCardId"];
    CooperativeModel model{root, std::nullopt};
    fake_.respond([&](const RecordedRequest& r) {
        // The main answer uses two requests. The request being answered is already recorded when
        // the responder runs, so a count above 2 means the third request or a later one, the same
        // one that is read as requests()[2] at the end.
        if (fake_.requests().size() > 2)  // the expansion's first round answers with text only
            return mirrowlane::fakes::sse_reply(
                {{{"type", "response.completed"},
                  {"response", {{"output", {{{"type", "message"}, {"content", Json::array()}}}}}}}});
        return responses_calls(model.next(Json::parse(r.body)));
    });
    Json result = research(id, {{"depth", 2}, {"question", "Where are orders kept?"}, {"language", "en"}}, 81, 82);
    EXPECT_EQ(result["expansionError"], "Модель завершила шаг без вызова инструментов");
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(result["focusId"], nullptr);
    EXPECT_EQ(ok("get_project", {{"id", id}})["project"]["cards"][0]["body"], model.body);
    std::vector<Json> progress = channel(81);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["percent"], 100);
    EXPECT_EQ(progress.back()["message"], "Main answer saved");
    bool main_ready = false;  // the main answer's 100 is 40 on the shared bar
    for (const Json& e : progress) main_ready = main_ready || (e["percent"] == 40 && e["message"] == "Карта готова");
    EXPECT_TRUE(main_ready);
    // The expansion is a new conversation, so the answer it has to build on must be given to it in
    // its opening message.
    EXPECT_EQ(seen(Json::parse(fake_.requests()[2].body)).opening["mainAnswer"], model.body);
}

// A layered run whose model finishes at once, adding nothing, saves nothing.
TEST_F(Research, LayeredRunThatAddsNothingSavesNothing) {
    start_with_map(orders_cards(), true);
    use("openai", "gpt-research");
    const std::string before = stored_state("orders");
    fake_.respond([&](const RecordedRequest&) {
        // Both branches are named as completed and no card is sent. The run therefore ends well
        // after one round, yet has nothing to apply.
        return responses_calls({call_item("finish_research", {{"completedLeaves", {"pricing", "storage"}}}, 1)});
    });
    Json result = research("orders", {{"depth", 2}}, 91, 92);
    EXPECT_EQ(result["indexedCards"], 0);
    EXPECT_EQ(result["depth"], 2);
    // The comparison covers the history and the file's bytes, so even an entry for a save without
    // changes would be noticed.
    EXPECT_EQ(stored_state("orders"), before);
    EXPECT_EQ(ok("get_card_prompts", {{"id", "orders"}, {"cardId", "overview"}}), Json::array());
    EXPECT_EQ(channel(91).back()["percent"], 100);
    EXPECT_EQ(channel(91).back()["message"], "Карта готова");
}

// Requests refused before any model is asked.
TEST_F(Research, RefusedRequestsAskNoModel) {
    start_with_map(orders_cards(), true);
    use("openai", "gpt-research");
    Json empty = ok("create_project", {{"title", "Empty"}});
    const std::string empty_id = empty["project"]["projectId"];
    // The inputs sit just outside the accepted values or name something that does not exist.
    // Depths 0 and 11 lie on either side of the range 1 to 10, and the long question is 256 × 1024
    // + 1 spaces, so its length is refused although it says nothing.
    struct Case {
        std::optional<std::string> id;
        Json input;
        const char* message;
    };
    for (const auto& [id, input, message] : std::vector<Case>{
             {"orders", {{"depth", 0}}, "Глубина должна быть от 1 до 10"},
             {"orders", {{"depth", 11}}, "Глубина должна быть от 1 до 10"},
             {"orders", {{"folderId", "elsewhere"}, {"cardId", "storage"}}, "Папка не подключена к проекту"},
             {"orders",
              {{"question", std::string(262'145, ' ')}},
              "Отправленное вами сообщение слишком длинное. "
              "Отредактируйте его и отправьте снова."},
             {"orders", {{"cardId", "missing"}}, "Карточка не найдена"},
             {empty_id, {{"expandAnswer", true}, {"cardId", "x"}}, "Сначала создайте основной ответ"},
             // A new project without folders takes the topic path, which needs a question.
             {std::nullopt, Json::object(), "Введите вопрос по теме проекта"},
             {std::nullopt, {{"question", "  "}, {"depth", 3}}, "Введите вопрос по теме проекта"},
         })
        EXPECT_EQ(research(id, input, 100, 101, 400), message) << input.dump().substr(0, 80);
    // A refusal that came only after a model had been asked would leave a request here.
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(ok("list_projects").size(), 2u);  // the new projects of the topic requests were not stored
}

// A stage cut by the deadline after it kept a partial draft: that draft is applied and saved,
// and the branches it left are reported.
TEST_F(Research, DeadlineAfterAPartialDraftSavesIt) {
    // Two quick rounds fit into the 1500 ms, and the third reply is delayed by 2500 ms. The
    // deadline therefore falls after the cards were drafted and before the model has finished.
    start_with_map(orders_cards(), true, {"MIRROWLANE_TEST_RESEARCH_LIMIT_MS=1500"});
    use("openai", "gpt-research");
    const std::string path = "src/store/store.c";
    fake_.respond([&](const RecordedRequest& r) {
        const Seen s = seen(Json::parse(r.body));
        if (s.outputs == 0)
            return responses_calls(
                {call_item("read_sources", {{"files", {{{"path", path}, {"startLine", 1}, {"endLine", 8}}}}}, 1)});
        if (s.outputs == 1) {
            Json cards = Json::array();
            for (int i = 0; i < 2; ++i)
                cards.push_back({{"id", "disk-" + std::to_string(i)},
                                 {"title", "Disk " + std::to_string(i)},
                                 {"body", "Part " + std::to_string(i) + " of the store."},
                                 {"layerTitle", "Store"},
                                 {"sources", {{{"path", path}, {"startLine", 1 + i * 2}, {"endLine", 2 + i * 2}}}},
                                 {"parentId", "storage"}});
            // No finish_research goes with the save, so the stage stays open and asks for another
            // round, the one that runs into the deadline.
            return responses_calls({call_item("save_cards", {{"cards", cards}}, 2)});
        }
        ScriptedReply slow = mirrowlane::fakes::sse_reply({{{"type", "response.created"}}});
        slow.delay = 2500ms;
        return slow;
    });
    Json result = research("orders", {{"depth", 2}}, 111, 112);
    EXPECT_EQ(result["indexedCards"], 2);
    EXPECT_EQ(result["pendingBranches"], 3);  // pricing's first layer, and a second under each new card
    // As in the first test, two files came with the opening message and one was read on request.
    EXPECT_EQ(result["indexedFiles"], 3);
    Json cards = ok("get_project", {{"id", "orders"}})["project"]["cards"];
    std::map<std::string, Json> by_id;
    for (const Json& c : cards) by_id[c["id"]] = c;
    ASSERT_TRUE(by_id.contains("disk-0") && by_id.contains("disk-1"));
    EXPECT_EQ(by_id["disk-1"]["sources"][0]["startLine"], 3);
    EXPECT_NE(by_id["storage"]["body"].get<std::string>().find("card:disk-0"), std::string::npos);
    EXPECT_EQ(ok("project_history", {{"id", "orders"}})[0]["kind"], "assistant");
}

// Topic maps: a map without folders grown by one structured model request at a time.

Json topic_card(const std::string& title, const std::string& summary, const std::string& layer = "Step",
                Json children = nullptr) {
    // children is null for a card without a layer below it; otherwise it takes what branch()
    // builds. A test that does not name a layer gets "Step".
    return {{"title", title},
            {"summary", summary},
            {"layerTitle", layer},
            {"layerIcon", "network"},
            {"children", children}};
}
Json branch(const std::vector<Json>& cards, bool ordered = false) { return {{"ordered", ordered}, {"cards", cards}}; }
std::string single_answer(Json card, std::optional<std::string> direction = std::nullopt) {
    // The form with one card has no children key at all, so even a null has to go. direction is
    // added only where the program let the model choose the place, as it does for "auto".
    card.erase("children");
    Json answer = {{"card", card}};
    if (direction) answer["direction"] = *direction;
    return answer.dump();
}
std::string map_answer(const std::vector<Json>& cards, bool ordered = false,
                       std::optional<std::string> direction = std::nullopt) {
    // ordered applies to the first layer only. Deeper layers carry their own flag in the branch
    // they belong to.
    Json answer = {{"overview", nullptr}, {"cards", cards}, {"ordered", ordered}};
    if (direction) answer["direction"] = *direction;
    return answer.dump();
}

// What one structured topic request carried.
struct TopicAsked {
    Json body;
    Json input;
    // Stays null for chat completions, where the schema is part of the system message's text and
    // is searched for there.
    Json schema;
};
TopicAsked topic_asked(const RecordedRequest& request) {
    TopicAsked out;
    out.body = Json::parse(request.body);
    // The "text" key holds the output format in the Responses API, and its presence is what tells
    // the two request shapes apart.
    if (out.body.contains("text")) {  // Responses
        out.input = Json::parse(out.body["input"][0]["content"].get<std::string>());
        out.schema = out.body["text"]["format"]["schema"];
    } else {  // chat completions: the schema travels in the system message
        for (const Json& m : out.body["messages"])
            if (m["role"] == "user") out.input = Json::parse(m["content"].get<std::string>());
    }
    return out;
}

// Gives tests access by id at the price of the card order. Should an id occur twice, the later
// card replaces the earlier one, so the size counts different ids.
std::map<std::string, Json> cards_by_id(const Json& project) {
    std::map<std::string, Json> out;
    for (const Json& c : project["cards"]) out[c["id"]] = c;
    return out;
}

class Topic : public Research {
protected:
    // A topic map stored at start: the overview, "Basics" under it, "Handshake" under that.
    void start_with_topic_map(std::vector<std::string> extra = {}) {
        // A chain of three cards, each linked from its parent's body and listed in its children.
        // For the lowest card "deeper" and "wider" therefore lead to different containers,
        // Handshake and Basics, which the placement test relies on.
        Json cards = Json::array({{{"id", "root"},
                                   {"title", "TLS"},
                                   {"body", "How TLS works: [Basics](card:basics)"},
                                   {"children", {"basics"}},
                                   {"layerTitle", "TLS"}},
                                  {{"id", "basics"},
                                   {"title", "Basics"},
                                   {"body", "Keys first: [Handshake](card:handshake)"},
                                   {"children", {"handshake"}},
                                   {"layerTitle", "Basics"}},
                                  {{"id", "handshake"},
                                   {"title", "Handshake"},
                                   {"body", "Client and server agree on keys."},
                                   {"children", Json::array()},
                                   {"layerTitle", "Handshake"}}});
        Json map = {{"schemaVersion", 1},   {"projectId", "tls"}, {"title", "TLS"},
                    {"rootCardId", "root"}, {"topic", "TLS"},     {"cards", cards}};
        write_text(root_ / "maps/tls.json", map.dump());
        start(std::move(extra), {"import", "maps/tls.json", "--receipt", "00112233445566778899aabbccddeeff"});
        EXPECT_EQ(ok("take_startup_import").dump(), R"({"error":null,"id":"tls"})");
    }
    // Unlike research(), this does not check the status but returns the whole answer, so refusals
    // can be tested with it too. After a success it waits for the final 100, which travels
    // separately on the event stream.
    Answer study(const std::string& id, const Json& input, std::uint64_t progress, std::uint64_t preview) {
        Answer answer = call("study_topic", {{"id", id},
                                             {"input", input},
                                             {"onProgress", {{"__channel", progress}}},
                                             {"onPreview", {{"__channel", preview}}}});
        if (answer.status == 200)
            eventually(
                [&] {
                    const std::vector<Json> sent = channel(progress);
                    return !sent.empty() && sent.back()["percent"] == 100;
                },
                5s);
        return answer;
    }
    std::vector<std::pair<int, std::string>> steps(std::uint64_t id) {
        std::vector<std::pair<int, std::string>> out;
        for (const Json& e : channel(id)) out.emplace_back(e["percent"].get<int>(), e["message"].get<std::string>());
        return out;
    }
};

// A new project without folders and a question: research_project takes the topic path, asks
// once for one card over the Responses API and saves it as the overview; then study_topic adds
// a layered branch below it ("deeper", no question: the topic-map form) and a sibling of a new
// card ("wider", with a question: one card).
TEST_F(Topic, NewTopicMapThenDeeperAndWider) {
    start();
    use("openai", "gpt-topic");
    // The reply gives "TLS in brief" as the card's title and "TLS" as its layer title. The checks
    // below expect the project to be called "TLS", so the two are kept different.
    fake_.reply(mirrowlane::fakes::responses_text(
        single_answer(topic_card("TLS in brief", "TLS **encrypts** traffic between two peers.", "TLS")), 16));
    Json result = research(std::nullopt, {{"question", "How does TLS work?"}, {"language", "en"}}, 11, 12);
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(result["indexedFiles"], 0);
    EXPECT_EQ(result["depth"], 1);
    EXPECT_EQ(result["model"], "gpt-topic");
    EXPECT_EQ(result["focusId"], nullptr);
    Json project = result["project"]["project"];
    const std::string id = project["projectId"], root = project["rootCardId"];
    EXPECT_EQ(project["title"], "TLS");
    EXPECT_EQ(project["topic"], "TLS");
    EXPECT_EQ(project["cards"].size(), 1u);
    EXPECT_EQ(project["cards"][0]["body"], "TLS **encrypts** traffic between two peers.");
    EXPECT_EQ(ok("get_project", {{"id", id}})["project"], project);
    EXPECT_EQ(ok("project_history", {{"id", id}})[0]["kind"], "assistant");
    EXPECT_EQ(ok("get_card_prompts", {{"id", id}, {"cardId", root}})[0]["text"], "How does TLS work?");
    EXPECT_EQ(ok("get_settings")["preferences"]["lastProject"], id);

    // The one request: a strict schema named fernhold_topic, one card without children.
    ASSERT_EQ(fake_.requests().size(), 1u);
    EXPECT_EQ(fake_.requests()[0].path, "/v1/responses");
    TopicAsked asked = topic_asked(fake_.requests()[0]);
    EXPECT_EQ(asked.body["text"]["format"]["name"], "fernhold_topic");
    EXPECT_EQ(asked.body["max_output_tokens"], 8000);
    // For one card the model is asked for a card and nothing else: no children, and no choice of
    // direction, because a new map leaves none to make.
    EXPECT_EQ(asked.schema["required"], Json::array({"card"}));
    EXPECT_EQ(asked.schema.dump().find("children"), std::string::npos);
    EXPECT_EQ(asked.input["direction"], "start");
    EXPECT_EQ(asked.input["question"], "How does TLS work?");
    EXPECT_EQ(asked.input["language"], "English");
    EXPECT_EQ(asked.input["container"], "New project");
    EXPECT_FALSE(asked.input.contains("placementOptions"));

    // Progress in order, and the summary streamed as the preview's body under its title.
    const std::vector<std::pair<int, std::string>> expected{{8, "Подготавливаем контекст темы"},
                                                            {22, "Модель готовит полный ответ"},
                                                            {22, "Модель готовит полный ответ"},
                                                            {95, "Сохраняем карточки темы"},
                                                            {100, "Карточки готовы"}};
    EXPECT_EQ(steps(11), expected);
    // The second step at 22 repeats the message of the first but now counts the card, which is why
    // the same line appears twice in the list.
    EXPECT_EQ(channel(11)[2]["cards"], 1);
    std::vector<Json> previews = channel(12);
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews.back(),
              Json({{"title", "TLS in brief"}, {"body", "TLS **encrypts** traffic between two peers."}}));

    // Deeper, two layers, no question: the topic-map form; bodies escaped, the first layer ordered.
    fake_.reply(mirrowlane::fakes::responses_text(map_answer(
        {topic_card("Handshake", "Agree on [keys](https://evil.example) <b>first</b>.", "Steps",
                    branch({topic_card("ClientHello", "Offers suites."), topic_card("ServerHello", "Picks one.")},
                           true)),
         topic_card("Records", "Carry the data.", "Steps")},
        true)));
    Answer deeper = study(id, {{"cardId", root}, {"direction", "deeper"}, {"depth", 2}, {"language", "en"}}, 13, 14);
    ASSERT_EQ(deeper.status, 200) << deeper.body;
    // Counts both layers: Handshake and Records, then ClientHello and ServerHello. Records came
    // back without children, yet no branch counts as pending.
    EXPECT_EQ(deeper.body["added"], 4);
    EXPECT_EQ(deeper.body["pendingBranches"], 0);
    EXPECT_EQ(deeper.body["webSearchUnavailable"], false);
    EXPECT_FALSE(deeper.body.contains("expansionError"));
    asked = topic_asked(fake_.requests()[1]);
    EXPECT_EQ(asked.body["max_output_tokens"], 16000);
    EXPECT_EQ(asked.schema["$defs"]["card"]["required"].back(), "children");
    EXPECT_EQ(asked.input["question"], nullptr);
    EXPECT_EQ(asked.input["depth"], 2);
    EXPECT_EQ(steps(13)[1], std::make_pair(22, std::string("Модель составляет карточки по вопросу")));
    EXPECT_TRUE(channel(14).empty());  // the topic-map form has no live preview

    std::map<std::string, Json> cards = cards_by_id(ok("get_project", {{"id", id}})["project"]);
    ASSERT_EQ(cards.size(), 5u);
    // Of the four new cards the answer names the first one of the first layer, which is the one to
    // show next.
    const std::string handshake = deeper.body["cardId"];
    ASSERT_TRUE(cards.contains(handshake));
    EXPECT_TRUE(handshake.starts_with("topic-"));
    // In this form brackets and angle brackets in the model's text are escaped, so they stay plain
    // characters. Only the start is compared, because the links to the two child cards follow in
    // the same body.
    EXPECT_TRUE(cards[handshake]["body"].get<std::string>().starts_with(
        "Agree on \\[keys\\](https://evil.example) \\<b\\>first\\</b\\>."))
        << cards[handshake]["body"];
    EXPECT_EQ(cards[handshake]["sequence"].size(), 2u);
    EXPECT_EQ(cards[root]["children"].size(), 2u);
    // The first layer was marked as ordered, so every child of the overview is also a step.
    EXPECT_EQ(cards[root]["sequence"], cards[root]["children"]);
    EXPECT_NE(cards[root]["body"].get<std::string>().find("(card:" + handshake + ")"), std::string::npos);

    // Wider on the new card, with a question: one card beside it, under the overview.
    fake_.reply(mirrowlane::fakes::responses_text(single_answer(topic_card("Alerts", "How errors are told."))));
    Answer wider =
        study(id, {{"cardId", handshake}, {"question", "And errors?"}, {"direction", "wider"}, {"language", "en"}}, 15,
              16);
    ASSERT_EQ(wider.status, 200) << wider.body;
    EXPECT_EQ(wider.body["added"], 1);
    asked = topic_asked(fake_.requests()[2]);
    // "Wider" places the card beside the selected one, so the container is the parent, the
    // overview. Handshake and Records are the two cards already there.
    EXPECT_EQ(asked.input["container"], "TLS in brief");
    EXPECT_EQ(asked.input["existingAtTargetLevel"].size(), 2u);
    cards = cards_by_id(ok("get_project", {{"id", id}})["project"]);
    EXPECT_EQ(cards[root]["children"].back(), wider.body["cardId"]);
    EXPECT_EQ(cards[root]["sequence"].size(), 2u);  // a wider card is never a step
    EXPECT_EQ(ok("get_card_prompts", {{"id", id}, {"cardId", handshake}})[0]["text"], "And errors?");
    EXPECT_EQ(ok("get_settings")["preferences"]["lastProject"], id);
}

// "auto" on a phrase selected in a card: the model is offered both placements and picks one;
// OpenRouter's chat completions carry the request, streamed for the one-card answer.
TEST_F(Topic, SelectionDevelopedOnASecondProvider) {
    start_with_topic_map();
    use("openrouter", "vendor/topic-model");
    fake_.reply(mirrowlane::fakes::chat_text(single_answer(topic_card("Key agreement", "Both sides derive one secret."),
                                                           "deeper"),
                                             true));
    Answer answer =
        study("tls", {{"cardId", "handshake"}, {"selection", "  agree on keys "}, {"direction", "auto"}}, 21, 22);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/chat/completions");
    TopicAsked asked = topic_asked(requests[0]);
    EXPECT_EQ(asked.body["model"], "vendor/topic-model");
    // The spaces around the selected phrase are trimmed before it is sent.
    EXPECT_EQ(asked.input["selection"], "agree on keys");
    EXPECT_EQ(asked.input["placementOptions"]["deeper"]["container"], "Handshake");
    EXPECT_EQ(asked.input["placementOptions"]["wider"]["container"], "Basics");
    // The schema is found as text in the system message. The exact match works because the keys
    // are written in alphabetical order and without spaces.
    const std::string system = asked.body["messages"][0]["content"];
    EXPECT_NE(system.find(R"("direction":{"enum":["deeper","wider"],"type":"string"})"), std::string::npos);

    std::map<std::string, Json> cards = cards_by_id(ok("get_project", {{"id", "tls"}})["project"]);
    ASSERT_TRUE(cards.contains(answer.body["cardId"]));
    // The model chose "deeper", so the new card becomes the child of the card in which the phrase
    // was selected.
    EXPECT_EQ(cards["handshake"]["children"], Json::array({answer.body["cardId"]}));
    EXPECT_EQ(ok("get_card_prompts", {{"id", "tls"}, {"cardId", "handshake"}}), Json::array());  // no question
    EXPECT_EQ(channel(22).back()["body"], "Both sides derive one secret.");

    // The topic-map form over chat completions: one JSON answer, no stream.
    fake_.reply(mirrowlane::fakes::chat_text(
        map_answer({topic_card("Certificates", "Prove identity."), topic_card("Resumption", "Reuse keys.")}), false));
    // Two layers are asked for without a selection, which leads to the form with a list of cards,
    // here answered as one JSON body.
    Answer deeper = study("tls", {{"cardId", "basics"}, {"direction", "deeper"}, {"depth", 2}}, 23, 24);
    ASSERT_EQ(deeper.status, 200) << deeper.body;
    EXPECT_EQ(deeper.body["added"], 2);
}

// A selection with two layers asked: the one-card answer is saved first, then a research run
// extends it; when that fails the answer stays and the result says why.
TEST_F(Topic, SelectionWithDepthSavesTheAnswerWhenItsExpansionFails) {
    start_with_topic_map();
    use("openai", "gpt-topic");
    // The two queued replies are used in order: this one answers the topic request, and the next
    // one ends the first round of the expansion without a tool call.
    fake_.reply(mirrowlane::fakes::responses_text(single_answer(topic_card("Key agreement", "One secret."), "deeper")));
    fake_.reply(mirrowlane::fakes::sse_reply(
        {{{"type", "response.completed"},
          {"response", {{"output", {{{"type", "message"}, {"content", Json::array()}}}}}}}}));
    Answer answer =
        study("tls",
              {{"cardId", "handshake"}, {"selection", "keys"}, {"direction", "auto"}, {"depth", 2}, {"language", "en"}},
              31, 32);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body["expansionError"], "Модель завершила шаг без вызова инструментов");
    EXPECT_EQ(answer.body["added"], 1);
    EXPECT_TRUE(cards_by_id(ok("get_project", {{"id", "tls"}})["project"]).contains(answer.body["cardId"]));
    const auto progress = steps(31);
    // When an expansion follows, the answer's own progress is scaled to the first 40 percent of
    // the bar, so its 95 is shown as 38 and its 100 as 40.
    EXPECT_NE(std::ranges::find(progress, std::make_pair(38, std::string("Сохраняем карточки темы"))), progress.end());
    EXPECT_NE(std::ranges::find(progress, std::make_pair(40, std::string("Карточки готовы"))), progress.end());
    EXPECT_EQ(progress.back(), std::make_pair(100, std::string("Main answer saved")));
}

// Every refusal answers its text and leaves the store as it was, byte for byte: the request's
// own checks and the guard before any model is asked, the readers and the application after.
TEST_F(Topic, RefusalsStoreNothing) {
    start_with_topic_map();
    use("openai", "gpt-topic");
    Json linked = ok("create_project", {{"path", repo_.native()}, {"language", "ru"}});
    const std::string linked_id = linked["project"]["projectId"];
    Json fresh = ok("create_project", {{"title", "Empty"}});
    const std::string empty_id = fresh["project"]["projectId"];
    // Taken after both extra projects were created, because the database file holds them as well
    // and its bytes are part of the comparison.
    const std::string before = stored_state("tls");
    namespace fakes = mirrowlane::fakes;
    const Json one = topic_card("A", "B");
    ScriptedReply cut = fakes::responses_text(single_answer(one), 8);
    // Keeping only the first three chunks ends the stream inside the answer, before the event that
    // would complete it.
    cut.chunks.resize(3);
    cut.cut = true;
    struct Case {
        const char* what;
        std::string id;
        Json input;
        // Empty when the request has to be refused before any model is asked. The loop also uses
        // this to work out how many requests to expect.
        std::optional<ScriptedReply> reply;
        std::string message;  // the whole answer, or its start when `prefix`
        bool prefix = false;
    };
    // The three inputs select different readers: depth 2 expects a list of cards, no depth expects
    // a single card, and "auto" also expects the model to name a direction.
    const Json deeper2 = {{"cardId", "basics"}, {"direction", "deeper"}, {"depth", 2}};
    const Json deeper1 = {{"cardId", "basics"}, {"direction", "deeper"}};
    const Json automatic = {{"cardId", "basics"}, {"direction", "auto"}, {"depth", 2}};
    // The cases without a reply come first and test the request itself. Those with one test the
    // answer: its syntax, its number of layers and its content. The title " handshake " counts as
    // known although its case and spaces differ from the stored card.
    std::vector<Case> cases{
        {"start on a map with content",
         "tls",
         {{"cardId", "root"}, {"direction", "start"}, {"question", "Q?"}},
         {},
         "Карта темы уже создана"},
        {"deeper on an empty map",
         empty_id,
         {{"cardId", fresh["project"]["rootCardId"]}, {"direction", "deeper"}},
         {},
         "Сначала создайте обзор темы"},
        {"missing card", "tls", {{"cardId", "nowhere"}, {"direction", "deeper"}}, {}, "Карточка не найдена"},
        {"start without a question",
         "tls",
         {{"cardId", "root"}, {"direction", "start"}, {"question", "   "}},
         {},
         "Введите вопрос по теме проекта"},
        {"long selection",
         "tls",
         {{"cardId", "basics"}, {"direction", "auto"}, {"selection", std::string(1201, 'x')}},
         {},
         "Сократите вопрос или выделение"},
        {"depth 11",
         "tls",
         {{"cardId", "basics"}, {"direction", "deeper"}, {"depth", 11}},
         {},
         "Глубина должна быть от 1 до 10"},
        {"linked folder, no topic",
         linked_id,
         {{"cardId", linked["project"]["rootCardId"]}, {"direction", "deeper"}},
         {},
         "Этот проект привязан к исходникам"},
        {"unknown direction",
         "tls",
         {{"cardId", "basics"}, {"direction", "deep"}},
         {},
         "invalid args `input` for command `study_topic`: unknown variant `deep`, expected one of `start`, `deeper`, "
         "`wider`, `auto`"},
        {"selection null",
         "tls",
         {{"cardId", "basics"}, {"direction", "deeper"}, {"selection", nullptr}},
         {},
         "invalid args `input` for command `study_topic`: invalid type: null, expected a string"},
        {"missing key", "tls", deeper1,
         fakes::responses_text(R"({"card":{"title":"A","layerTitle":"L","layerIcon":"network"}})"),
         "Модель вернула некорректный ответ: missing field `summary`", true},
        {"text after the answer", "tls", deeper1, fakes::responses_text(single_answer(one) + " and more"),
         "Модель вернула некорректный ответ: ", true},
        {"repeated key", "tls", deeper2, fakes::responses_text(R"({"ordered":true,"ordered":false,"cards":[]})"),
         "Модель вернула некорректную карту темы: duplicate field `ordered`", true},
        {"one card with children", "tls", deeper1,
         fakes::responses_text(Json{{"card", topic_card("A", "B", "L", branch({one}))}}.dump()),
         "При глубине 1 сохраните весь ответ в одной карточке"},
        {"too many layers", "tls", deeper2,
         fakes::responses_text(
             map_answer({topic_card("A", "B", "L", branch({topic_card("C", "D", "L", branch({one}))}))})),
         "Модель добавила больше слоёв, чем запрошено"},
        {"only known titles", "tls", deeper2, fakes::responses_text(map_answer({topic_card(" handshake ", "x")})),
         "Модель не предложила новых карточек по вопросу"},
        {"no direction chosen", "tls", automatic, fakes::responses_text(map_answer({one})),
         "Модель не выбрала, куда добавить карточки"},
        {"cut stream", "tls", deeper1, cut, "Ответ OpenAI прервался", true},
    };
    std::uint64_t channel_id = 200;
    for (auto& c : cases) {
        const std::size_t asked = fake_.requests().size();
        if (c.reply) fake_.reply(*c.reply);
        channel_id += 2;
        Answer answer = study(c.id, c.input, channel_id, channel_id + 1);
        EXPECT_EQ(answer.status, 400) << c.what;
        ASSERT_TRUE(answer.body.is_string()) << c.what << ": " << answer.body;
        const std::string text = answer.body;
        // A prefix is enough where details of the parser follow the message; elsewhere the whole
        // text has to match.
        if (c.prefix) EXPECT_TRUE(text.starts_with(c.message)) << c.what << ": " << text;
        else EXPECT_EQ(text, c.message) << c.what;
        // One request when a reply was scripted and none otherwise, which also shows that a bad
        // answer is not asked for a second time.
        EXPECT_EQ(fake_.requests().size(), asked + (c.reply ? 1 : 0)) << c.what;
        EXPECT_EQ(stored_state("tls"), before) << c.what;
    }
}

// A one-card body is kept as the model wrote it, markup included: it is Markdown text, and the
// page renders no raw HTML and no script links from it.
TEST_F(Topic, DepthOneBodyWithMarkupIsStoredAsText) {
    start_with_topic_map();
    use("openai", "gpt-topic");
    const std::string body = "<script>alert(1)</script> See [this](javascript:alert(2)) <img src=x onerror=alert(3)>";
    fake_.reply(mirrowlane::fakes::responses_text(single_answer(topic_card("Risky", body))));
    Answer answer = study("tls", {{"cardId", "handshake"}, {"direction", "deeper"}, {"question", "Risky?"}}, 41, 42);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Compared in full, so neither escaping nor an added link would pass. This is the opposite of
    // the form with several layers, where the same characters are escaped.
    EXPECT_EQ(cards_by_id(ok("get_project", {{"id", "tls"}})["project"])[answer.body["cardId"]]["body"], body);
}

// Deep research on a topic card: the web pages found first, cited by marker in the answer; a
// search that finds nothing is said, and the model is told to analyse instead.
TEST_F(Topic, DeepResearchCitesWebPagesOrSaysItFoundNone) {
    start_with_topic_map();
    use("openai", "gpt-topic");
    // The responder reads this flag by reference. It is changed between the two studies, while no
    // request is being answered.
    bool found = true;
    fake_.respond([&](const RecordedRequest& r) {
        Json body = Json::parse(r.body);
        if (!is_web_research(body))
            return mirrowlane::fakes::responses_text(
                single_answer(topic_card("Versions", "TLS 1.3 drops old ciphers {{web:1}}.")));
        Json annotations = Json::array();
        if (found)
            annotations.push_back(
                {{"type", "url_citation"}, {"url", "https://example.org/tls13"}, {"title", "TLS 1.3"}});
        Json message = {{"type", "message"},
                        {"role", "assistant"},
                        {"content", {{{"type", "output_text"}, {"text", "Notes."}, {"annotations", annotations}}}}};
        return mirrowlane::fakes::sse_reply(
            {{{"type", "response.completed"}, {"response", {{"output", Json::array({message})}}}}});
    });
    Answer cited = study(
        "tls",
        {{"cardId", "handshake"}, {"direction", "deeper"}, {"question", "Which versions?"}, {"deepResearch", true}}, 51,
        52);
    ASSERT_EQ(cited.status, 200) << cited.body;
    EXPECT_EQ(cited.body["webSearchUnavailable"], false);
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    Json asked_web = Json::parse(Json::parse(requests[0].body)["input"][0]["content"].get<std::string>());
    EXPECT_EQ(asked_web, Json({{"focus", "Handshake"},
                               {"language", "Russian"},
                               {"question", "Which versions?"},
                               {"selection", ""},
                               {"topic", "TLS"}}));
    TopicAsked asked = topic_asked(requests[1]);
    EXPECT_EQ(asked.input["webEvidence"]["citations"][0]["url"], "https://example.org/tls13");
    EXPECT_NE(asked.body["instructions"].get<std::string>().find("Put {{web:N}} immediately after each claim"),
              std::string::npos);
    // The marker is replaced in place by a link with its number, and the full stop after it stays
    // where the model put it.
    EXPECT_EQ(cards_by_id(ok("get_project", {{"id", "tls"}})["project"])[cited.body["cardId"]]["body"],
              "TLS 1.3 drops old ciphers [1](<https://example.org/tls13>).");
    EXPECT_EQ(steps(51)[1], std::make_pair(10, std::string("Ищем и сравниваем веб-источники")));

    // From here the search still succeeds but cites no page, so this is a search without results
    // and not a failed one; the run is expected to go on.
    found = false;
    Answer bare =
        study("tls",
              {{"cardId", "basics"}, {"direction", "deeper"}, {"question", "Which versions?"}, {"deepResearch", true}},
              53, 54);
    ASSERT_EQ(bare.status, 200) << bare.body;
    EXPECT_EQ(bare.body["webSearchUnavailable"], true);
    // Each study makes a search request and then an answer request, so index 3 is the answer
    // request of the second study.
    asked = topic_asked(fake_.requests()[3]);
    EXPECT_FALSE(asked.input.contains("webEvidence"));
    EXPECT_NE(asked.body["instructions"].get<std::string>().find("Analyze prerequisites, alternative approaches"),
              std::string::npos);
    const auto progress = steps(53);
    // Fatal on purpose, because the next lines read steps by position and would otherwise go past
    // the end of a short list.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[1], std::make_pair(10, std::string("Ищем и сравниваем веб-источники")));
    EXPECT_EQ(progress[2], std::make_pair(18, std::string("Продолжаем глубокое исследование без веб-источников")));
}

}  // namespace
