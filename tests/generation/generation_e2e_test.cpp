// The card commands that have a model write, end to end: the real program, headless, over its
// loopback bridge, on a project whose repository is a real folder, with OpenAI served by a
// scripted loopback fake.

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/history/operation.hpp"
#include "core/model/digests.hpp"
#include "core/sources/lines.hpp"
#include "core/store/history.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/fakes/ai/fake_provider.hpp"
#include "tests/secrets/child.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

#ifdef MIRROWLANE_PROGRAM
// The path of the program comes from the build, so the tests launch a real executable instead of
// linking its code.
constexpr const char* kProgram = MIRROWLANE_PROGRAM;
#else
constexpr const char* kProgram = "";
#endif

// Writes in binary so the bytes on disk are the ones the tests hash. An existing file is replaced
// whole, which is how a test later changes a cited source.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

// Scripts a successful model run as two events: one delta that carries the whole text, then a
// completion whose output list is empty. The text therefore reaches the program through the delta
// alone.
fakes::ScriptedReply streamed(std::string_view text) {
    auto delta = [&](std::string_view d) { return Json{{"type", "response.output_text.delta"}, {"delta", d}}; };
    return fakes::sse_reply(
        {delta(text), Json{{"type", "response.completed"}, {"response", {{"output", Json::array()}}}}});
}

// Builds a regeneration answer with the cards in the order of the ids given. The title is derived
// from the id, so "c5" comes back as "New c5" and a test can tell which rewrite landed on which
// card.
std::string branch_answer(const std::vector<std::string>& ids) {
    Json cards = Json::array();
    for (const std::string& id : ids)
        cards.push_back({{"id", id}, {"title", "New " + id}, {"body", "Rewritten."}, {"layerIcon", "workflow"}});
    return Json{{"cards", cards}}.dump();
}

// Status 0 with a null body means that no HTTP reply arrived. A reply that is not JSON keeps its
// status and carries a discarded value as its body.
struct Answer {
    int status = 0;
    Json body;
};

class GenerationE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs; stop() then
        // finds no program and returns at once.
        if (std::string_view(kProgram).empty()) GTEST_SKIP() << "the program is not built";
        fs::create_directories(data_);
        // Points the provider named "openai" at the local fake. start() hands this file to the
        // program through its environment, so it has to exist before the launch.
        Json endpoints = {{"openai", fake_.origin()}};
        write_file(root_.path() / "endpoints.json", endpoints.dump());
    }
    void TearDown() override { stop(); }

    // The map, stored before the program starts, with the folder "repo" as its repository.
    void store_map(model::Project project) {
        // The store is opened in the test process and is a local, so it is released on return,
        // before start() launches the program on the same data folder.
        auto opened = store::open_store(data_ / "fernhold.db");
        ASSERT_TRUE(opened) << opened.error().joined();
        // The commands in these tests address the project as "p1", so the id is set here whatever
        // the caller built. The first card becomes the root, which means the map must hold at
        // least one card.
        project.projectId = "p1";
        project.title = "Orders";
        project.rootCardId = project.cards.front().id;
        auto view = store::import_project(*opened, std::move(project), std::nullopt, repo_, nullptr);
        ASSERT_TRUE(view) << view.error().joined();
        store::Preferences preferences;
        // Chooses the provider that endpoints.json redirects; with another one the scripted
        // replies would not be used.
        preferences.provider = "openai";
        preferences.model = "gpt-5";
        ASSERT_TRUE(store::write_preferences(*opened, preferences));
    }

    // Launches the program on the stored data and returns once its port and token are known. It
    // can be called again, since it first stops a running instance. The optional limit goes into
    // the environment as it is, and a test that does not care about it leaves it out.
    void start(std::optional<std::string> ai_limit_ms = std::nullopt) {
        stop();
        // A bridge.json left by an earlier run would satisfy the wait below at once, with a port
        // and token that no longer apply.
        fs::remove(data_ / "bridge.json");
        secrets_testing::EnvChanges env;
        env["MIRROWLANE_HEADLESS"] = "1";
        env["MIRROWLANE_DATA_DIR"] = data_.native();
        env["MIRROWLANE_BRIDGE_PORT"] = std::nullopt;
        env["MIRROWLANE_ENDPOINTS"] = (root_.path() / "endpoints.json").native();
        env["OPENAI_API_KEY"] = "sk-test";
        env["MIRROWLANE_TEST_AI_LIMIT_MS"] = ai_limit_ms;
        program_.emplace(std::vector<std::string>{kProgram}, env);
        ASSERT_TRUE(program_->started());
        Json bridge = Json::object();
        // Polls up to 1000 times with 20 ms between tries, so a start that never publishes a port
        // fails after about 20 seconds. Parsing is told not to throw, because the file may be read
        // before it is complete; such text becomes an empty object and is tried again.
        for (int i = 0; i < 1000 && !bridge.contains("port"); ++i) {
            bridge = Json::parse(secrets_testing::read_file(data_ / "bridge.json"), nullptr, false);
            if (bridge.is_discarded()) bridge = Json::object();
            if (!bridge.contains("port")) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(bridge.contains("port")) << "no bridge.json\n" << program_->err();
        port_ = bridge["port"].get<int>();
        token_ = bridge["token"].get<std::string>();
    }
    // Does nothing when no program is running, so start(), a test and TearDown can each call it. A
    // clean end is part of what is tested: the program must exit with status 0 after the request
    // to terminate. Clearing program_ afterwards makes a second call harmless.
    void stop() {
        if (!program_) return;
        program_->terminate();
        auto finished = program_->wait();
        if (!finished) {
            ADD_FAILURE() << "the program did not end on SIGTERM";
            return;
        }
        EXPECT_EQ(finished->status, 0) << finished->err;
        program_.reset();
    }

    // Sends one command over the bridge with the token from bridge.json, and blocks until the
    // command has finished. The 60 second read timeout leaves room for commands that make several
    // model requests in a row.
    Answer call(const std::string& command, Json args) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        auto result =
            client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!result) return {0, nullptr};
        return {result->status, Json::parse(result->body, nullptr, false)};
    }
    // Reports a failed command without ending the test, and returns the body either way. The
    // command name and the body in the message show which step went wrong.
    Json ok(const std::string& command, Json args) {
        Answer answer = call(command, std::move(args));
        EXPECT_EQ(answer.status, 200) << command << ": " << answer.body.dump();
        return answer.body;
    }
    Json project() { return ok("get_project", {{"id", "p1"}}); }

    // Writes the file and describes the cited lines from the same text, so the source starts out
    // unchanged. Lines count from 1: for "int a;\nint b;\nint c;\n" with 2 and 3, the anchor is
    // the hash of lines[1], the line with b. A start of 0 would index outside the lines.
    model::Source cite(const std::string& path, std::string_view text, std::uint64_t start, std::uint64_t end) {
        write_file(repo_ / path, text);
        const auto lines = sources::split_lines(text);
        return model::Source{.path = path,
                             .sha256 = sha256_hex(text),
                             .startLine = start,
                             .endLine = end,
                             .fragmentSha256 = sources::fragment_sha256(lines, {start, end}),
                             .fragmentAnchor = sha256_hex(lines[start - 1]),
                             .excerpt = sources::excerpt_text(lines, sources::LineRange{start, end})};
    }

    // The folder is declared first because data_ and repo_ are built from its path. Members are
    // destroyed in reverse, so the program goes before the fake provider it talks to and before
    // the folder it works in.
    TempDir root_;
    fs::path data_ = root_.path() / "data";
    fs::path repo_ = root_.path() / "repo";
    fakes::FakeProvider fake_;
    std::optional<secrets_testing::Child> program_;
    int port_ = 0;
    std::string token_;
};

// Channel arguments for the commands that report while they work. The tests read nothing from
// these channels and judge a command by its final reply.
const Json kPreview = {{"__channel", 1}};
const Json kProgress = {{"__channel", 2}};

// Builds a root and the children c1 to c19. Bodies are 100 characters up to c10 and 6000 from c11
// on, so a branch regeneration has to split by size as well as by number. Each child gets its own
// position, i and i, which lets a test see that places are kept.
model::Project twenty_cards(model::Source source) {
    model::Project project;
    model::Card root{.id = "root", .title = "Root", .body = "All of it."};
    root.sources = {std::move(source)};
    std::vector<std::string> children;
    project.cards.push_back(root);
    for (int i = 1; i < 20; ++i) {
        model::Card child{.id = "c" + std::to_string(i),
                          .title = "Card",
                          .body = std::string(i <= 10 ? 100 : 6000, 'a')};
        child.position = model::Position{i, i, false};
        children.push_back(child.id);
        project.cards.push_back(child);
    }
    // The child ids go to the card inside the project, because push_back stored a copy of root and
    // a change to the local would be lost.
    project.cards.front().children = std::move(children);
    return project;
}

TEST_F(GenerationE2e, AskRegenerateRefreshAndDocuments) {
    store_map(twenty_cards(cite("src/orders.cpp", "int a;\nint b;\nint c;\n", 2, 3)));
    start();

    // A question about a card.
    fake_.reply(streamed(R"({"title":"Why","body":"Because.","sourceIndexes":[0],"cardIndexes":[0]})"));
    Json asked =
        ok("ask", {{"id", "p1"}, {"cardId", "root"}, {"selection", ""}, {"question", "why?"}, {"onPreview", kPreview}});
    // The id is generated by the program, so it is kept here for the batches, the changed cards
    // and the history checked further down.
    const std::string answer_id = asked["cardId"];
    EXPECT_TRUE(answer_id.starts_with("answer-"));
    EXPECT_EQ(asked["project"]["project"]["cards"].back()["id"], answer_id);

    // One card, then the branch of twenty with a note: ids and places kept.
    fake_.reply(streamed(branch_answer({"c5"})));
    Json one = ok("regenerate", {{"id", "p1"}, {"cardId", "c5"}, {"onProgress", kProgress}});
    EXPECT_EQ(one["project"]["cards"][5]["title"], "New c5");

    // The expected split of 21 cards. The root goes alone. The next batch stops at eight cards
    // although their bodies are short. The third stops at seven: c9 and c10 give 200 characters
    // and c11 to c15 give 30000, and c16 would raise that to 36200. The new answer card belongs to
    // the root's branch and comes last.
    const std::vector<std::vector<std::string>> batches = {{"root"},
                                                           {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"},
                                                           {"c9", "c10", "c11", "c12", "c13", "c14", "c15"},
                                                           {"c16", "c17", "c18", "c19", answer_id}};
    for (const auto& ids : batches) fake_.reply(streamed(branch_answer(ids)));
    // The fake keeps the requests of the earlier steps too, so the batches are found by their
    // offset from this count.
    const std::size_t sent_before = fake_.requests().size();
    Json branch = ok("regenerate",
                     {{"id", "p1"}, {"cardId", "root"}, {"note", "shorter"}, {"depth", 1}, {"onProgress", kProgress}});
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), sent_before + batches.size());
    for (std::size_t k = 0; k < batches.size(); ++k) {
        // Two parses are needed: the request body is JSON, and the content inside it is a string
        // that itself holds JSON.
        const Json input =
            Json::parse(Json::parse(requests[sent_before + k].body)["input"][0]["content"].get<std::string>());
        std::vector<std::string> ids;
        for (const Json& c : input["cards"]) ids.push_back(c["id"]);
        EXPECT_EQ(ids, batches[k]);
        EXPECT_EQ(input["branchRevisionNote"], "shorter");
    }
    const Json& cards = branch["project"]["cards"];
    ASSERT_EQ(cards.size(), 21u);
    for (int i = 1; i < 20; ++i) {
        EXPECT_EQ(cards[i]["id"], "c" + std::to_string(i));
        EXPECT_EQ(cards[i]["position"]["x"], i);
        EXPECT_EQ(cards[i]["edited"], true);
    }

    // A failed branch answer changes nothing.
    const Json before_failure = project();
    // The answer names c1 alone, which is not the set of cards asked for. One reply is enough,
    // since the command is expected to stop at the first refused batch.
    fake_.reply(streamed(branch_answer({"c1"})));
    Answer refused = call("regenerate", {{"id", "p1"}, {"cardId", "root"}, {"onProgress", kProgress}});
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(refused.body, "Модель вернула другой набор карточек");
    EXPECT_EQ(project(), before_failure);

    // The linked file changes: the card is flagged, rewritten, and no longer flagged.
    write_file(repo_ / "src/orders.cpp", "int a;\nint B = 2;\nint c;\n");
    // The answer cites the same lines, and depends on the root besides.
    EXPECT_EQ(ok("changed_source_cards", {{"id", "p1"}, {"recheck", true}}), Json({answer_id, "root"}));
    // Replies are used in the order they are queued, so the root's comes first and the answer's
    // second. The answer depends on the root, whose new content has to exist before it.
    fake_.reply(
        streamed(R"({"title":"Root","body":"B is two.","sourceIndexes":[],"cardIndexes":[],"layerIcon":"workflow"})"));
    fake_.reply(
        streamed(R"({"title":"Why","body":"Because B.","sourceIndexes":[],"cardIndexes":[],"layerIcon":"workflow"})"));
    Json refreshed = ok("refresh_project", {{"id", "p1"}, {"language", "en"}, {"onProgress", kProgress}});
    EXPECT_EQ(refreshed["updated"], 2);
    EXPECT_EQ(refreshed["checked"], 21);
    EXPECT_EQ(refreshed["errors"], Json::array());
    EXPECT_EQ(refreshed["project"]["stale"], Json::array());
    const Json& root = refreshed["project"]["project"]["cards"][0];
    EXPECT_EQ(root["body"], "B is two.");
    EXPECT_EQ(root["sources"][0]["sha256"], sha256_hex("int a;\nint B = 2;\nint c;\n"));
    EXPECT_EQ(root["sources"][0]["startLine"], 2);
    EXPECT_EQ(ok("changed_source_cards", {{"id", "p1"}, {"recheck", true}}), Json::array());

    // Documents in each form; nothing is stored.
    const Json before_documents = project();
    for (const char* format : {"markdown", "mermaid", "text"}) {
        // The content is padded with a space at both ends, while the expected document has none,
        // so trimming is checked as well.
        fake_.reply(streamed(Json{{"content", std::string(" ") + format + " document "}}.dump()));
        EXPECT_EQ(ok("generate_selection_document", {{"id", "p1"},
                                                     {"cardIds", {"c2", "c1"}},
                                                     {"format", format},
                                                     {"title", "T"},
                                                     {"instruction", ""},
                                                     {"language", "en"}}),
                  std::string(format) + " document");
    }
    // No reply is queued for this format, because the command has to fail on the request itself.
    Answer pdf = call(
        "generate_selection_document",
        {{"id", "p1"}, {"cardIds", {"c1"}}, {"format", "pdf"}, {"title", "T"}, {"instruction", ""}, {"language", "en"}});
    EXPECT_NE(pdf.status, 200);
    EXPECT_EQ(project(), before_documents);
    // The program is ended before the test opens the same database file directly.
    stop();

    // Each command saved once: the answer, the two regenerations and the refresh.
    auto opened = store::open_store(data_ / "fernhold.db");
    ASSERT_TRUE(opened);
    auto operations = store::list_operations(*opened, "p1");
    ASSERT_TRUE(operations) << operations.error().joined();
    // A lower bound, as storing the map may leave an operation of its own. The newest comes first,
    // so index 0 is the refresh, with the two cards it rewrote.
    ASSERT_GE(operations->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*operations)[i].kind, model::OperationKind::assistant);
    EXPECT_EQ((*operations)[0].cardIds, (std::vector<std::string>{answer_id, "root"}));
}

// A rewrite that the map refuses (the model linked a card that does not exist) is set aside on
// its own: the other rewrites are saved, the refused card keeps its stored form, and the card
// depending on it is only marked stale.
TEST_F(GenerationE2e, RefreshSetsAsideARewriteTheMapRefuses) {
    model::Project map;
    map.cards.push_back(model::Card{.id = "root", .title = "Root", .body = "All of it."});
    const std::vector<std::pair<std::string, std::string>> cited = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
    // Each of the three cards cites a file of its own, so changing the files flags a, b and c
    // independently of one another.
    for (const auto& [id, title] : cited) {
        model::Card card{.id = id, .title = title, .body = title + " text."};
        card.sources = {cite("src/" + id + ".cpp", "int " + id + " = 1;\n", 1, 1)};
        map.cards.push_back(card);
    }
    model::Card dependent{.id = "d", .title = "Delta", .body = "Builds on Beta.", .dependsOn = {"b"}};
    // Index 2 is card b, after root and a. The hash is taken from its finished form, so d starts
    // up to date and can become stale only through what happens to b.
    dependent.dependencyHashes = {{"b", model::card_content_hash(map.cards[2])}};
    map.cards.push_back(dependent);
    store_map(map);
    start();
    const Json before = project();
    const std::size_t operations_before = ok("project_history", {{"id", "p1"}}).size();

    for (const auto& [id, title] : cited) write_file(repo_ / ("src/" + id + ".cpp"), "int " + id + " = 2;\n");
    // Visited a, b, c, then d once b is done: one answer each for a, b and c.
    auto rewrite = [](std::string_view body) {
        return streamed(Json{{"title", "New"},
                             {"body", body},
                             {"sourceIndexes", Json::array()},
                             {"cardIndexes", Json::array()},
                             {"layerIcon", "workflow"}}
                            .dump());
    };
    fake_.reply(rewrite("A is two."));
    fake_.reply(rewrite("See [the rest](card:nope)."));
    fake_.reply(rewrite("C is two."));
    const std::size_t sent_before = fake_.requests().size();
    Json refreshed = ok("refresh_project", {{"id", "p1"}, {"language", "en"}, {"onProgress", kProgress}});
    // Three requests for a, b and c; d gets none, because the card it depends on was not renewed.
    EXPECT_EQ(fake_.requests().size(), sent_before + 3);

    EXPECT_EQ(refreshed["updated"], 2);
    // The check covers root, a, b, c and d, while the two updates are a and c.
    EXPECT_EQ(refreshed["checked"], 5);
    EXPECT_EQ(refreshed["errors"], Json({"Beta: Карточка b ссылается на отсутствующую карточку nope"}));
    EXPECT_EQ(refreshed["project"]["stale"], Json({"b", "d"}));
    // Keyed by id, so the comparisons do not depend on the order of the cards. The refused b is
    // compared whole, which covers its old source hash as well as its text.
    std::map<std::string, Json> cards, cards_before;
    for (const Json& card : refreshed["project"]["project"]["cards"]) cards[card["id"]] = card;
    for (const Json& card : before["project"]["cards"]) cards_before[card["id"]] = card;
    EXPECT_EQ(cards["a"]["body"], "A is two.");
    EXPECT_EQ(cards["a"]["sources"][0]["sha256"], sha256_hex("int a = 2;\n"));
    EXPECT_EQ(cards["c"]["body"], "C is two.");
    EXPECT_EQ(cards["b"], cards_before["b"]);
    EXPECT_EQ(cards["d"], cards_before["d"]);
    EXPECT_EQ(cards["root"], cards_before["root"]);

    // Saved as the answer says, in one history operation of the two rewritten cards.
    const Json stored = project();
    EXPECT_EQ(stored["project"], refreshed["project"]["project"]);
    EXPECT_EQ(stored["stale"], Json({"b", "d"}));
    const Json history = ok("project_history", {{"id", "p1"}});
    // Counted against the number before the refresh, so the two saved rewrites must share a single
    // operation.
    ASSERT_EQ(history.size(), operations_before + 1);
    EXPECT_EQ(history[0]["kind"], "assistant");
    EXPECT_EQ(history[0]["cardIds"], Json({"a", "c"}));
}

// The time limit of a model request, shortened through the test-only setting: a provider that
// does not answer in time fails the command and nothing is stored.
TEST_F(GenerationE2e, ASlowProviderFailsWithinTheLimit) {
    store_map(twenty_cards(cite("src/orders.cpp", "int a;\n", 1, 1)));
    start("300");
    const Json before = project();
    fakes::ScriptedReply slow = streamed(branch_answer({"c1"}));
    // Two seconds is far beyond the 300 ms limit and far below the 60 seconds the test client
    // waits, so it is the program that gives up first.
    slow.delay = 2s;
    fake_.reply(std::move(slow));
    Answer late = call("regenerate", {{"id", "p1"}, {"cardId", "c1"}, {"onProgress", kProgress}});
    EXPECT_NE(late.status, 200);
    // A lost connection would also differ from 200, with a null body. Looking for the provider's
    // name proves that the program itself reported the failure.
    EXPECT_NE(late.body.dump().find("OpenAI"), std::string::npos) << late.body.dump();
    EXPECT_EQ(project(), before);
}

}  // namespace
}  // namespace mirrowlane
