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
constexpr const char* kProgram = "";
#endif
constexpr const char* kFixture = MIRROWLANE_RESEARCH_FIXTURE;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The program as a child process; asked to end (or killed) and reaped.
class Process {
public:
    Process(const std::vector<std::string>& env, const fs::path& output) {
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool mine = false;
            for (const auto& m : env) mine = mine || m.starts_with(name + "=");
            if (!mine) all.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(kProgram), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string out = output.native() + ".out", err = output.native() + ".err";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, kProgram, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { end(SIGTERM); }
    bool started() const { return pid_ > 0; }
    void end(int signal) {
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

void collect_excerpts(const Json& files, Shown& shown) {
    if (!files.is_array()) return;
    for (const Json& f : files) {
        std::vector<std::string> lines;
        for (const Json& l : f["lines"]) lines.push_back(l.get<std::string>());
        if (!lines.empty()) shown[f["path"].get<std::string>()][f["startLine"].get<std::uint64_t>()] = lines;
    }
}

// What a Responses or chat-completions request showed the model.
struct Seen {
    Shown excerpts;
    Json opening;
    std::size_t outputs = 0;  // tool outputs in the conversation
    std::vector<Json> results;
};

Seen seen(const Json& body) {
    Seen out;
    const Json* items = body.contains("input") ? &body["input"] : &body["messages"];
    for (const Json& item : *items) {
        if (item.value("role", "") == "user" && out.opening.is_null() && item["content"].is_string()) {
            Json opening = Json::parse(item["content"].get<std::string>(), nullptr, false);
            if (opening.is_object() && opening.contains("files")) {
                out.opening = opening;
                collect_excerpts(opening["initialEvidence"], out.excerpts);
            }
        }
        const bool output = item.value("type", "") == "function_call_output" || item.value("role", "") == "tool";
        if (!output) continue;
        ++out.outputs;
        const std::string text =
            item.contains("output") ? item["output"].get<std::string>() : item["content"].get<std::string>();
        Json result = Json::parse(text, nullptr, false);
        out.results.push_back(result);
        if (result.is_object()) collect_excerpts(result["files"], out.excerpts);
    }
    return out;
}

Json call_item(std::string_view name, const Json& arguments, int n) {
    return {{"type", "function_call"},
            {"id", "fc_" + std::to_string(n)},
            {"call_id", "call_" + std::to_string(n)},
            {"name", name},
            {"arguments", arguments.dump()}};
}

// A Responses stream of function calls, save_cards' arguments sent as deltas.
ScriptedReply responses_calls(const std::vector<Json>& calls) {
    std::vector<mirrowlane::json::Value> events;
    for (const Json& c : calls) {
        Json added = c;
        added["arguments"] = "";
        events.push_back({{"type", "response.output_item.added"}, {"item", added}});
        const std::string args = c["arguments"];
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
[[maybe_unused]] ScriptedReply chat_calls(const std::vector<Json>& calls) {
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

[[maybe_unused]] bool is_web_research(const Json& body) {
    for (const Json& tool : body.value("tools", Json::array()))
        if (tool.value("type", "") == "web_search") return true;
    return false;
}

// A model that reads one file, then writes one card citing exactly the lines it was shown.
struct CooperativeModel {
    std::string card_id;
    std::optional<std::string> parent_id;  // none for the overview of a new map
    std::string read_path = "src/store/store.c";
    std::string body = "Orders live in one SQLite table, each put in its own transaction.";
    std::vector<std::string> rejected;  // the line ranges it would have liked but was not shown

    std::vector<Json> next(const Json& request) {
        const Seen s = seen(request);
        if (s.outputs == 0)
            return {call_item("report_progress", {{"percent", 30}, {"message", "Reading the store"}}, 1),
                    call_item("read_sources", {{"files", {{{"path", read_path}, {"startLine", 1}, {"endLine", 8}}}}},
                              2)};
        const auto file = s.excerpts.find(read_path);
        if (file == s.excerpts.end()) return {call_item("finish_research", {{"completedLeaves", Json::array()}}, 9)};
        const auto& [start, lines] = *file->second.begin();
        Json card = {{"id", card_id},
                     {"title", "Storage"},
                     {"body", body},
                     {"layerTitle", "Answer"},
                     {"sources", {{{"path", read_path}, {"startLine", start + 3}, {"endLine", start + 5}}}},
                     {"parentId", parent_id ? Json(*parent_id) : Json(nullptr)}};
        return {call_item("finish_research", {{"completedLeaves", Json::array()}}, 4),
                call_item("save_cards", {{"cards", {card}}}, 3)};
    }
};

class Research : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string_view(kProgram).empty() || !fs::exists(kProgram)) GTEST_SKIP() << "the program is not built";
        fs::create_directories(data_);
        fs::copy(kFixture, repo_, fs::copy_options::recursive);
        Json endpoints = {{"openai", fake_.origin()}, {"openrouter", fake_.origin()}};
        write_text(root_ / "endpoints.json", endpoints.dump());
    }
    void TearDown() override {
        stop_events();
        program_.reset();
    }

    void start(std::vector<std::string> extra = {}) {
        stop_events();
        program_.reset();
        fs::remove(data_ / "bridge.json");
        std::vector<std::string> env{"MIRROWLANE_HEADLESS=1",
                                     "MIRROWLANE_DATA_DIR=" + data_.native(),
                                     "MIRROWLANE_ENDPOINTS=" + (root_ / "endpoints.json").native(),
                                     "OPENAI_API_KEY=sk-research-openai",
                                     "OPENROUTER_API_KEY=sk-or-research",
                                     "ANTHROPIC_API_KEY=sk-unused",
                                     "MOONSHOT_API_KEY=sk-unused",
                                     "XAI_API_KEY=sk-unused",
                                     "GEMINI_API_KEY=sk-unused"};
        env.insert(env.end(), extra.begin(), extra.end());
        program_.emplace(env, root_ / ("run-" + std::to_string(++runs_)));
        ASSERT_TRUE(program_->started());
        ASSERT_TRUE(eventually([&] {
            auto bridge = Json::parse(read_text(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded() || !bridge.contains("port")) return false;
            port_ = bridge["port"].get<int>();
            token_ = bridge["token"].get<std::string>();
            return true;
        })) << "no bridge.json";
        events_stop_ = false;
        events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        events_client_->set_read_timeout(120, 0);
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
    void stop_events() {
        if (!events_reader_.joinable()) return;
        events_stop_ = true;
        events_client_->stop();
        events_reader_.join();
    }

    struct Answer {
        int status = 0;
        Json body;
    };
    Answer call(const std::string& command, const Json& args = Json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(120, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        Answer answer = call(command, args);
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }
    // The messages of one channel, in the order they arrived.
    std::vector<Json> channel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        std::istringstream lines(received_);
        for (std::string line; std::getline(lines, line);) {
            Json message = Json::parse(line, nullptr, false);
            if (message.is_object() && message.value("channel", 0u) == id) out.push_back(message["message"]);
        }
        return out;
    }
    Json research(const std::optional<std::string>& id, const Json& input, std::uint64_t progress,
                  std::uint64_t preview, int status = 200) {
        Json args = {{"input", input},
                     {"onProgress", {{"__channel", progress}}},
                     {"onPreview", {{"__channel", preview}}}};
        if (id) args["id"] = *id;
        Answer answer = call("research_project", args);
        EXPECT_EQ(answer.status, status) << answer.body.dump();
        return answer.body;
    }
    // What a user could see of the project: the map, its history and the files of the store.
    std::string stored_state(const std::string& id) {
        return ok("get_project", {{"id", id}}).dump() + ok("project_history", {{"id", id}}).dump() +
               read_text(data_ / "fernhold.db");
    }
    void use(const std::string& provider, const std::string& model) {
        EXPECT_EQ(ok("set_model", {{"provider", provider}, {"model", model}})["preferences"]["model"], model);
    }
    TempDir temp_;
    fs::path root_ = temp_.path();
    fs::path data_ = root_ / "data";
    fs::path repo_ = root_ / "orderbook";
    FakeProvider fake_;
    std::optional<Process> program_;
    int port_ = 0;
    int runs_ = 0;
    std::string token_;
    std::mutex mutex_;
    std::string received_;
    std::atomic<bool> events_stop_ = false;
    std::unique_ptr<httplib::Client> events_client_;
    std::thread events_reader_;
};

TEST_F(Research, FolderResearchedIntoACardCitingTheLinesItRead) {
    start();
    use("openai", "gpt-research");
    Json created = ok("create_project", {{"path", repo_.native()}, {"language", "ru"}});
    const std::string id = created["project"]["projectId"], root = created["project"]["rootCardId"];
    CooperativeModel model{root, std::nullopt};
    fake_.respond([&](const RecordedRequest& r) { return responses_calls(model.next(Json::parse(r.body))); });

    Json result = research(id, {{"depth", 1}, {"question", "Where are orders kept?"}}, 11, 12);
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(result["indexedFiles"], 3);  // two first excerpts and the file the model read
    EXPECT_EQ(result["depth"], 1);
    EXPECT_EQ(result["model"], "gpt-research");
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
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/responses");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-research-openai");
    Json first = Json::parse(requests[0].body);
    EXPECT_EQ(first["stream"], true);
    EXPECT_EQ(first["tool_choice"], "required");
    Json opening = seen(first).opening;
    EXPECT_EQ(opening["question"], "Where are orders kept?");
    EXPECT_EQ(opening["files"][0], Json({{"lineCount", 14}, {"path", "README.md"}}));
    EXPECT_EQ(opening["initialEvidence"].size(), 2u);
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
    EXPECT_TRUE(std::ranges::is_sorted(steps, {}, [](const auto& s) { return s.first; }));
    EXPECT_EQ(channel(11).back()["files"], 3);
    EXPECT_EQ(channel(11).back()["cards"], 1);
    std::vector<Json> previews = channel(12);
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews.back()["body"], model.body);
}

}  // namespace
