// The user's MCP servers through the commands, against real servers: the reference server from
// npm as a child over stdio and over streamable HTTP on loopback, a server that needs a bearer
// token, one that refuses its handshake, one that never answers and a command that does not
// exist; and the MCP chat with a scripted provider calling the reference server's tools.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "app/commands/test_support.hpp"
#include "app/mcp/chat.hpp"
#include "app/mcp/mcp_commands.hpp"
#include "app/mcp/registry.hpp"
#include "core/ai/endpoints.hpp"
#include "core/json/writer.hpp"
#include "core/store/settings.hpp"
#include "platform/process/mcp_child.hpp"
#include "tests/fakes/ai/fake_provider.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Kept as a path because script names are appended to it. `kFilesystem` below is built from it, so
// it has to be defined first: globals of one source file are initialized in order of definition.
const fs::path kScripts = MIRROWLANE_MCP_SCRIPTS;
const std::string kEverything = MIRROWLANE_SERVER_EVERYTHING;
const std::string kFilesystem =
    (kScripts / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").native();

// One message from the user, in the array form.
Value user_says(std::string text) { return Value::array({Value::array({"user", std::move(text)})}); }

// Turns a result into a string, so one EXPECT_EQ checks both that it failed and with which text.
// An unexpected success shows up as "<ok>".
template <class R>
std::string testing_error(const R& result) {
    return result ? std::string("<ok>") : result.error().joined();
}

// Built on first use and shared by the tests. What differs from test to test lives in the
// fixture's `state`, not in the table.
const CommandTable& table() {
    static const CommandTable t = [] {
        CommandTable c;
        register_mcp_commands(c);
        return c;
    }();
    return t;
}

// `environment` lists names of variables and not their values; the values are taken from this
// process when the server is started.
Value stdio_input(std::string name, std::string command, std::vector<std::string> args,
                  std::vector<std::string> environment = {}) {
    return {{"input",
             {{"name", std::move(name)},
              {"transport",
               {{"type", "stdio"}, {"command", std::move(command)}, {"args", args}, {"environment", environment}}}}}};
}

// `token` is the name of the environment variable that holds the token, not the token itself.
// Without it the key is left out of the input altogether.
Value http_input(std::string name, std::string url, std::optional<std::string> token = std::nullopt) {
    Value transport = {{"type", "http"}, {"url", std::move(url)}};
    if (token) transport["tokenEnvironment"] = *token;
    return {{"input", {{"name", std::move(name)}, {"transport", transport}}}};
}

// The reference server over streamable HTTP, on a port it chose itself.
class HttpEverything {
public:
    explicit HttpEverything(std::vector<std::string> environment, const char* script = "http_everything.mjs") {
        // The child gets the caller's settings followed by all that this process has in its
        // environment.
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        auto child =
            platform::spawn_mcp_child({"node", {(kScripts / script).native()}, kScripts, std::move(environment)});
        if (!child) {
            ADD_FAILURE() << child.error().joined();
            return;
        }
        child_ = std::move(*child);
        // The transport serves here as a plain line reader: the script's first line is "PORT " and
        // the number it listens on. An error, an end of the stream and any other line all count as
        // a failed start.
        auto line = child_->receive();
        if (!line || !*line || !(*line)->starts_with("PORT ")) {
            ADD_FAILURE() << "the HTTP server did not start";
            return;
        }
        url_ = "http://127.0.0.1:" + (*line)->substr(5) + "/mcp";
    }
    // Stays empty when the start failed. A constructor cannot stop the test, so tests assert that
    // this is not empty before they use it.
    const std::string& url() const { return url_; }

private:
    // Nothing is read from it after the port line, but it is held for as long as the server is
    // needed.
    std::unique_ptr<mcp::Transport> child_;
    std::string url_;
};

// Reads one JSON value per line. A log that was never written gives an empty vector, which the
// caller's size check catches.
std::vector<Value> json_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(Value::parse(line));
    return out;
}

// Runs the commands as the interface would, with the server list kept in the test's own directory,
// so the tests do not see each other's servers.
class McpServerPeers : public testing::ShellFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_server_registry(state.mcp, dir.path()));
        if (!fs::exists(kEverything)) GTEST_SKIP() << "scripts/setup installs the MCP peers under tests/mcp";
    }

    // Expects a JSON answer and returns it parsed. The check does not stop the test: after an
    // error answer the caller gets a null value.
    Value ok(std::string name, const Value& args) {
        auto outcome = call(table(), std::move(name), json::to_text(args));
        EXPECT_EQ(outcome.answer.kind, Answer::Kind::json) << outcome.answer.body;
        return outcome.answer.kind == Answer::Kind::json ? Value::parse(outcome.answer.body) : Value();
    }
    // The counterpart for refusals: returns the error text as the user would read it.
    std::string error(std::string name, const Value& args) {
        auto outcome = call(table(), std::move(name), json::to_text(args));
        EXPECT_EQ(outcome.answer.kind, Answer::Kind::error) << outcome.answer.body;
        return outcome.answer.body;
    }
    // mcp_add answers the whole list with the new server at its end, hence back().
    std::string add(const Value& input) { return ok("mcp_add", input).back()["id"].get<std::string>(); }
    // The raw bytes of the list, for checks that a refused operation did not rewrite it.
    std::string file() {
        std::ifstream in(state.mcp.registry, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Returns the server's settings together with its slot, the place where its live session is
    // kept between uses. The id has to be in the list, since the result is taken without a further
    // stop.
    mcp_servers::ServerConnection selected(const std::string& id) {
        auto s = mcp_servers::select_servers(state.mcp, std::span(&id, 1));
        EXPECT_TRUE(s) << s.error().joined();
        return std::move(s->front());
    }
};

TEST_F(McpServerPeers, ListAddRemoveThroughTheFile) {
    // With no file yet the list is empty, and that is not an error.
    EXPECT_EQ(ok("mcp_servers", Value::object()), Value::array());
    EXPECT_EQ(ok("mcp_catalog", Value::object()).size(), 3u);
    // The name is trimmed before it is checked, so a single blank counts as no name.
    EXPECT_EQ(error("mcp_add", stdio_input(" ", "node", {})), "Укажите название MCP-сервера до 80 символов");
    // A hyphen is not accepted in the name of a variable.
    EXPECT_EQ(error("mcp_add", stdio_input("x", "node", {}, {"A-B"})),
              "Укажите имена переменных окружения, по одному на строку");
    // Neither refused addition may have created the file.
    EXPECT_FALSE(fs::exists(state.mcp.registry));

    // 80 Cyrillic characters are fine, blanks around the name are not kept.
    std::string long_name;
    // Each of these letters takes two bytes in UTF-8, so the name is 160 bytes long. The limit of
    // 80 therefore counts characters, not bytes.
    for (int i = 0; i < 80; ++i) long_name += "ж";
    const std::string first = add(stdio_input("  " + long_name + " ", "node", {"a.js"}));
    // The 81st character is the first one too many.
    EXPECT_EQ(error("mcp_add", stdio_input(long_name + "ж", "node", {})),
              "Укажите название MCP-сервера до 80 символов");
    const std::string second = add(http_input("Remote", "https://example.org/mcp"));
    Value views = ok("mcp_servers", Value::object());
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0]["name"], long_name);
    // A stdio server is shown with its command under "address", an HTTP server with its URL under
    // "endpoint".
    EXPECT_EQ(views[0]["address"], "node");
    EXPECT_EQ(views[1]["endpoint"], "https://example.org/mcp");
    EXPECT_EQ(first.size(), 36u);
    // The file ends with the array's bracket, without a line break after it.
    EXPECT_EQ(file().back(), ']');

    // Removing an unknown id answers the list unchanged.
    EXPECT_EQ(ok("mcp_remove", {{"id", "nope"}}).size(), 2u);
    Value left = ok("mcp_remove", {{"id", first}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], second);

    // The list is full at 32.
    for (int i = 1; i < 32; ++i) add(http_input("s" + std::to_string(i), "https://example.org/mcp"));
    EXPECT_EQ(error("mcp_add", http_input("33", "https://example.org/mcp")), "Достигнут предел списка MCP-серверов");

    // A damaged file stops every operation and is left as it was.
    const std::string damaged = R"([{"id":"x","transport":{"type":"http","url":"u"}}])";
    // The text is well-formed JSON, but its entry has no name, so reading fails on the content and
    // not on the syntax.
    std::ofstream(state.mcp.registry, std::ios::binary | std::ios::trunc) << damaged;
    // Adding and removing must fail as well: writing the list back would destroy entries that
    // could not be read.
    for (const auto& [name, args] :
         std::initializer_list<std::pair<const char*, Value>>{{"mcp_servers", Value::object()},
                                                              {"mcp_add", http_input("n", "https://example.org/")},
                                                              {"mcp_remove", {{"id", "x"}}},
                                                              {"mcp_probe", {{"id", "x"}}}})
        EXPECT_TRUE(error(name, args).starts_with("Не удалось прочитать список MCP-серверов: ")) << name;
    EXPECT_EQ(file(), damaged);
}

TEST_F(McpServerPeers, SelectionKeepsFileOrderAndRefusesUnknownOrRepeated) {
    const std::string a = add(http_input("A", "https://a.example/mcp"));
    const std::string b = add(http_input("B", "https://b.example/mcp"));
    // Asked for as B, A. The answer below comes as A, B, the order in which they were stored.
    std::vector<std::string> ids = {b, a};
    auto s = mcp_servers::select_servers(state.mcp, ids);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)[0].server.name, "A");
    EXPECT_EQ((*s)[1].server.name, "B");
    // The selection is all or nothing: one unknown id spoils the known one beside it, and a
    // repeated id gets the same text.
    for (auto bad : {std::vector<std::string>{a, "zzz"}, std::vector<std::string>{a, a}})
        EXPECT_EQ(testing_error(mcp_servers::select_servers(state.mcp, bad)),
                  "Некоторые MCP-серверы больше недоступны");
    EXPECT_EQ(error("mcp_probe", {{"id", "zzz"}}), "Некоторые MCP-серверы больше недоступны");
}

TEST_F(McpServerPeers, StdioChildGetsOnlyTheAllowedEnvironment) {
    ::setenv("MCP_TEST_LISTED", "listed-value", 1);
    ::unsetenv("MCP_TEST_UNSET");
    ::setenv("OPENAI_API_KEY", "sk-must-not-leak", 1);
    // One listed variable is set and the other is not, while OPENAI_API_KEY is set but not listed.
    // The three cases are told apart below.
    const std::string id =
        add(stdio_input("Everything", "node", {kEverything, "stdio"}, {"MCP_TEST_LISTED", "MCP_TEST_UNSET"}));
    Value names = ok("mcp_probe", {{"id", id}});
    for (auto tool : {"echo", "get-env", "get-structured-content", "get-tiny-image"})
        EXPECT_NE(std::ranges::find(names, Value(tool)), names.end()) << tool;

    // The probe's session stays in the slot and is reused.
    auto s = selected(id);
    // Goes through the same slot that the probe used, so no second child is started for it.
    auto session = mcp_servers::get_mcp_client(s.server, *s.slot, state.mcp);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->get(), s.slot->session.get());
    auto env = (*session)->client().call_tool("get-env", Value::object());
    ASSERT_TRUE(env) << env.error().joined();
    // The tool answers its environment as JSON inside a text item, so that text is parsed once
    // more.
    const Value seen = Value::parse(env->content[0]["text"].get<std::string>());
    EXPECT_EQ(seen.value("MCP_TEST_LISTED", ""), "listed-value");
    // A variable that is listed but unset is left out and not passed as an empty string.
    EXPECT_FALSE(seen.contains("MCP_TEST_UNSET"));
    EXPECT_FALSE(seen.contains("OPENAI_API_KEY"));
    // PATH was not listed by the entry, yet it is passed with our value.
    EXPECT_EQ(seen.value("PATH", ""), std::getenv("PATH"));
    // Removing the server ends the session.
    ok("mcp_remove", {{"id", id}});
    // `session` still owns the object after the removal, so this shows that the session was ended
    // and not just forgotten.
    EXPECT_FALSE((*session)->live());
    // The slot remembers the removal. Someone who selected the server earlier gets an error and
    // does not start it again.
    EXPECT_EQ(testing_error(mcp_servers::get_mcp_client(s.server, *s.slot, state.mcp)), "MCP-сервер удалён");
    ::unsetenv("OPENAI_API_KEY");
}

TEST_F(McpServerPeers, StreamableHttpWithTokenSessionAndVersion) {
    const fs::path log = dir.path() / "headers.jsonl";
    // The script demands this token and writes the headers of each request to the log, which is
    // read back at the end.
    HttpEverything server({"MCP_REQUIRE_TOKEN=tok-123", "MCP_HEADER_LOG=" + log.native()});
    ASSERT_FALSE(server.url().empty());
    ::setenv("MCP_TEST_TOKEN", "  tok-123 \n", 1);
    // The variable holds blanks and a line break around the token. The log below shows "Bearer
    // tok-123", so the value is trimmed before it is sent.
    const std::string id = add(http_input("HTTP", server.url(), "MCP_TEST_TOKEN"));
    Value names = ok("mcp_probe", {{"id", id}});
    EXPECT_NE(std::ranges::find(names, Value("echo")), names.end());

    auto s = selected(id);
    auto session = mcp_servers::get_mcp_client(s.server, *s.slot, state.mcp);
    ASSERT_TRUE(session);
    auto echo = (*session)->client().call_tool("echo", Value{{"message", "по HTTP"}});
    ASSERT_TRUE(echo) << echo.error().joined();
    EXPECT_EQ(echo->content[0]["text"], "Echo: по HTTP");
    auto image = (*session)->client().call_tool("get-tiny-image", Value::object());
    ASSERT_TRUE(image) << image.error().joined();
    // The server knows an earlier revision than the one we offer; we speak it from then on.
    const std::string version = (*session)->client().protocol_version();
    EXPECT_EQ(version, "2025-11-25");
    // A call abandoned at its limit is cancelled at the server.
    mcp::RequestOptions short_limit;
    // 200 ms against an operation of 30 seconds: the limit is certain to come first.
    short_limit.timeout = std::chrono::milliseconds(200);
    auto abandoned = (*session)->client().call_tool("trigger-long-running-operation",
                                                    Value{{"duration", 30}, {"steps", 3}}, short_limit);
    EXPECT_EQ(testing_error(abandoned), "The MCP request timed out");
    // Removing the server closes its session, which sends the DELETE checked below. The log has to
    // be read after this.
    ok("mcp_remove", {{"id", id}});

    auto sent = json_lines(log);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["accept"], "application/json, text/event-stream");
    // The session id and the revision are settled by the answer to the first request, so that
    // request cannot carry them yet.
    EXPECT_TRUE(sent[0]["session"].is_null());
    EXPECT_TRUE(sent[0]["version"].is_null());
    for (const auto& r : sent) EXPECT_EQ(r["authorization"], "Bearer tok-123");
    // From the second request on, both headers have to be there, the final DELETE included.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i]["session"].is_string()) << i;
        EXPECT_EQ(sent[i]["version"], version) << i;
    }
    EXPECT_EQ(sent.back()["method"], "DELETE");
    // The projection compares only the logged "rpc" field of each entry. Finding the notification
    // shows that the timed-out call was cancelled at the server too.
    EXPECT_NE(std::ranges::find(sent, Value("notifications/cancelled"), [](const Value& r) { return r["rpc"]; }),
              sent.end());

    // Token variables: blank, unset; and no token at all against a server that wants one.
    ::setenv("MCP_TEST_TOKEN", " \t ", 1);
    // The same stored server is probed twice, first with a blank variable and then with none. The
    // texts differ because the variable is read at connection time and not when the server is
    // added.
    const std::string blank = add(http_input("Blank", server.url(), "MCP_TEST_TOKEN"));
    EXPECT_EQ(error("mcp_probe", {{"id", blank}}), "Переменная MCP_TEST_TOKEN пуста");
    ::unsetenv("MCP_TEST_TOKEN");
    EXPECT_TRUE(error("mcp_probe", {{"id", blank}}).starts_with("Переменная MCP_TEST_TOKEN не найдена"));
    const std::string bare = add(http_input("Bare", server.url()));
    // With no token variable in the entry the request is sent without one, and the server's status
    // reaches the user's text.
    EXPECT_NE(error("mcp_probe", {{"id", bare}}).find("401"), std::string::npos);
}

TEST_F(McpServerPeers, ServersThatDoNotConnect) {
    // Adding does not start anything, so a command that does not exist is accepted here and fails
    // at the probe.
    const std::string dead = add(stdio_input("Dead", "/nonexistent/mcp-server", {}));
    const std::string refusing = add(stdio_input("Refusing", "node", {(kScripts / "bad_handshake.mjs").native()}));
    const std::string silent = add(stdio_input("Silent", "node", {(kScripts / "silent.mjs").native()}));
    EXPECT_TRUE(error("mcp_probe", {{"id", dead}}).starts_with("Не удалось запустить /nonexistent/mcp-server: "));
    // The text is the server's own reason for the refusal, which has to get through to the user.
    EXPECT_NE(error("mcp_probe", {{"id", refusing}}).find("not today"), std::string::npos);
    // Only the silent server meets the shortened limit: node may take longer than that to start
    // on a busy machine, which would turn the refusal above into a time-out.
    state.mcp.limits.connect = std::chrono::milliseconds(500);
    // This server starts but never answers, so it is the connection limit that ends the wait.
    EXPECT_EQ(error("mcp_probe", {{"id", silent}}), "MCP-сервер не ответил при подключении");
    // A failed start leaves the slot empty, so the next use tries again.
    EXPECT_EQ(selected(silent).slot->session, nullptr);
}

TEST_F(McpServerPeers, ToolListsAreReadAcrossAtMostTwentyPages) {
    const std::string paged = (kScripts / "paged.mjs").native();
    struct Case {
        const char* pages;
        std::size_t tools;  // none when the listing fails
    };
    // Zero pages is a valid empty list and 20 pages are read in full. 99 is not an expected count
    // but marks the case that must fail: with 21 pages the listing is an error and is not cut to
    // 20.
    for (auto c : {Case{"0", 0}, Case{"20", 20}, Case{"21", 99}}) {
        // PAGES is set through /usr/bin/env because an entry can list names of variables but not
        // give them values.
        const std::string id =
            add(stdio_input(c.pages, "/usr/bin/env", {"PAGES=" + std::string(c.pages), "node", paged}));
        // Calls the command directly, since `ok` and `error` each insist on one kind of answer and
        // the kind differs between the cases.
        auto outcome = call(table(), "mcp_probe", json::to_text(Value{{"id", id}}));
        if (c.tools == 99) {
            EXPECT_TRUE(outcome.answer.body.starts_with("Не удалось получить инструменты MCP: "))
                << outcome.answer.body;
        } else {
            ASSERT_EQ(outcome.answer.kind, Answer::Kind::json) << outcome.answer.body;
            // The script gives one tool a page, so the number of tools is the number of pages
            // read.
            EXPECT_EQ(Value::parse(outcome.answer.body).size(), c.tools);
        }
    }
}

TEST_F(McpServerPeers, OneServerStartsOnceForConcurrentUsers) {
    const std::string id = add(stdio_input("Everything", "node", {kEverything, "stdio"}));
    auto s = selected(id);
    // Sized before the threads start. Each thread writes its own element through a reference, so
    // no lock is needed and the vector must not grow meanwhile.
    std::vector<std::shared_ptr<McpSession>> sessions(4);
    {
        // The jthreads join at the end of this block, so all four results are in place before they
        // are compared.
        std::vector<std::jthread> users;
        users.reserve(sessions.size());
        for (auto& out : sessions)
            users.emplace_back([&] {
                auto got = mcp_servers::get_mcp_client(s.server, *s.slot, state.mcp);
                if (got) out = *got;
            });
    }
    // Four failures would be equal too, all of them null, so the assertion after this loop is
    // needed as well.
    for (const auto& session : sessions) EXPECT_EQ(session.get(), sessions[0].get());
    ASSERT_TRUE(sessions[0]);
    // An ended session is replaced on the next use.
    sessions[0]->cancel();
    // `sessions` still holds the ended session, so a new one cannot get the same address and the
    // comparison of pointers below is sound.
    auto again = mcp_servers::get_mcp_client(s.server, *s.slot, state.mcp);
    ASSERT_TRUE(again);
    EXPECT_NE(again->get(), sessions[0].get());
    EXPECT_TRUE((*again)->live());
}

TEST_F(McpServerPeers, TheFigmaTokenReachesOnlyTheInstalledServer) {
    // The layout the catalog install leaves: its runtime and the package's entry script, which
    // here starts the reference server (it prints its environment).
    const fs::path packages = dir.path() / "mcp-packages";
    const fs::path node_bin = packages / "node-runtime" / "bin";
    // Both paths lie under mcp-packages, where the catalog install puts them. The cases below show
    // that the place of the command matters.
    const fs::path script = packages / "framelink-0.13.2" / "node_modules/figma-developer-mcp/dist/bin.js";
    fs::create_directories(node_bin);
    fs::create_directories(script.parent_path());
    std::string node;
    // Walks PATH entry by entry and keeps the first directory that has a node, as a shell would.
    for (std::string_view path : std::views::split(std::string_view(std::getenv("PATH")), ':') |
                                     std::views::transform([](auto r) { return std::string_view(r); }))
        if (node.empty() && fs::exists(fs::path(path) / "node")) node = (fs::path(path) / "node").native();
    ASSERT_FALSE(node.empty());
    // The link gives the command a path inside the install's folder while the program that runs is
    // the machine's own node.
    fs::create_symlink(node, node_bin / "node");
    // The script is started with "--stdio", but the reference server wants "stdio", so everything
    // after the script's name is replaced with that. Streaming a JSON value writes the path quoted
    // and escaped, which is also a valid JavaScript string.
    std::ofstream(script) << "process.argv.splice(2, process.argv.length, \"stdio\");\nawait import("
                          << Value(kEverything) << ");\n";
    ::setenv("FIGMA_API_KEY", "from-our-environment", 1);
    // The entry has a stored token and also lists FIGMA_API_KEY, which is set in our environment
    // to something else. The first check shows that the stored token wins.
    mcp_servers::Server figma{"f", "Figma",
                              mcp_servers::StdioTransport{(node_bin / "node").native(),
                                                          {script.native(), "--stdio"},
                                                          std::nullopt,
                                                          {"FIGMA_API_KEY"}},
                              "figma", "figd-token"};
    // Opens a new connection on every call, without a slot, so a change to the entry takes effect
    // at once. It answers the variable's value or the error text, which lets each case be one
    // comparison.
    auto env_of = [&](const mcp_servers::Server& server) -> std::string {
        auto client = mcp_servers::connect_mcp_server(server, state.mcp);
        if (!client) return client.error().joined();
        auto env = (*client)->call_tool("get-env", Value::object());
        if (!env) return env.error().joined();
        return Value::parse(env->content[0]["text"].get<std::string>()).value("FIGMA_API_KEY", "<absent>");
    };
    EXPECT_EQ(env_of(figma), "figd-token");
    figma.token.reset();
    // Without a stored token the connection is refused and does not fall back on the listed
    // variable, which is still set.
    EXPECT_EQ(env_of(figma), "Введите личный токен Figma");
    // An entry that only says "figma" is an ordinary server: no token, no demand for one.
    mcp_servers::Server other = figma;
    other.token = "figd-token";
    // The catalog id and the token stay, but the command is now the node outside the install's
    // folder. The child then gets our variable like any other listed one.
    std::get<mcp_servers::StdioTransport>(other.transport).command = node;
    EXPECT_EQ(env_of(other), "from-our-environment");
    other = figma;
    other.token = "figd-token";
    // Here the command is the installed one again and only the id differs, by its capital letter.
    // The comparison is exact, so this is an ordinary server too.
    other.catalog_id = "Figma";
    EXPECT_EQ(env_of(other), "from-our-environment");
    ::unsetenv("FIGMA_API_KEY");
}

TEST_F(McpServerPeers, AnAnswerPastFourMebibytesIsRefused) {
    HttpEverything big(std::vector<std::string>{}, "big_http.mjs");
    ASSERT_FALSE(big.url().empty());
    const std::string id = add(http_input("Big", big.url()));
    // The limit is met while the server is being probed, and its text is passed on within the
    // command's error.
    EXPECT_NE(error("mcp_probe", {{"id", id}}).find("exceeds 4 MiB"), std::string::npos);
}

TEST_F(McpServerPeers, VerificationStoresOnlyAServerWithTools) {
    // The candidates differ by id and name alone, so the second one can take the place of the
    // first.
    auto candidate = [&](std::string id, std::string name) {
        return mcp_servers::Server{std::move(id), std::move(name),
                                   mcp_servers::StdioTransport{"node", {kEverything, "stdio"}}, "registry:everything",
                                   std::nullopt};
    };
    auto first = mcp_servers::verify_and_add_server(state.mcp, candidate("cand", "First"));
    ASSERT_TRUE(first) << first.error().joined();
    Value answer = Value::parse(*first);
    // Compares the text and not the parsed value, because the order of the keys is part of what is
    // checked.
    EXPECT_TRUE(first->starts_with(R"({"serverId":"cand","servers":[{"id":"cand","name":"First",)")) << *first;
    EXPECT_NE(std::ranges::find(answer["tools"], Value("echo")), answer["tools"].end());
    auto old = selected("cand");
    // The session opened for the verification is kept in the slot, so the first use after adding
    // does not start the server again.
    ASSERT_TRUE(old.slot->session && old.slot->session->live());
    // A copy of the pointer keeps the old session object alive, so that its end can be seen after
    // the replacement.
    std::shared_ptr<McpSession> old_session = old.slot->session;

    // The same id again replaces the entry in place and ends the old session.
    add(http_input("Other", "https://example.org/mcp"));
    auto again = mcp_servers::verify_and_add_server(state.mcp, candidate("cand", "Second"));
    ASSERT_TRUE(again) << again.error().joined();
    Value servers = Value::parse(*again)["servers"];
    ASSERT_EQ(servers.size(), 2u);
    // "Other" was added in between, and the replaced entry still stands before it.
    EXPECT_EQ(servers[0]["name"], "Second");
    EXPECT_FALSE(old_session->live());
    // The old slot is retired with the old entry, while a fresh selection on the next line finds
    // the new session alive.
    EXPECT_EQ(testing_error(mcp_servers::get_mcp_client(old.server, *old.slot, state.mcp)), "MCP-сервер удалён");
    EXPECT_TRUE(selected("cand").slot->session->live());

    // A server without tools is not stored.
    const std::string before = file();
    mcp_servers::Server empty{"empty", "Empty",
                              mcp_servers::StdioTransport{"/usr/bin/env",
                                                          {"PAGES=0", "node", (kScripts / "paged.mjs").native()}},
                              std::nullopt, std::nullopt};
    // The server connects and lists its tools properly. It is the empty list that is refused.
    EXPECT_EQ(testing_error(mcp_servers::verify_and_add_server(state.mcp, empty)),
              "Сервер не предоставил инструменты для чата");
    // The probe of such a stored server answers an empty list.
    const std::string stored_empty =
        add(stdio_input("Empty", "/usr/bin/env", {"PAGES=0", "node", (kScripts / "paged.mjs").native()}));
    // mcp_add does not verify, so a server without tools can be stored that way, and its probe is
    // a success with nothing in it.
    EXPECT_EQ(ok("mcp_probe", {{"id", stored_empty}}), Value::array());
    ok("mcp_remove", {{"id", stored_empty}});
    // Covers both steps: the refused candidate wrote nothing, and adding and then removing a
    // server brought the file back byte for byte.
    EXPECT_EQ(file(), before);
}

// Adds a scripted model to the real reference server: the fake provider answers with queued turns,
// while the tool calls that those turns ask for are really made.
class McpChat : public McpServerPeers {
protected:
    void SetUp() override {
        McpServerPeers::SetUp();
        // A skip in the base SetUp returns from that function alone, so the rest of this one has
        // to be left out by hand.
        if (IsSkipped()) return;
        ai::Endpoints e = ai::default_endpoints();
        // Every provider's origin is pointed at the fake, so no request goes to a real service,
        // whichever provider is chosen.
        for (auto& [name, origin] : e.origins) origin = fake.origin();
        ai::install_endpoints(std::move(e));
        state.ai.credentials.value[ai::ApiProvider::openai] = ai::ApiKeyCredential{"sk-test"};
        store::Preferences p;
        // The chat calls below do not name a provider or a model; both come from these stored
        // preferences.
        p.provider = "openai";
        p.model = "gpt-5";
        ASSERT_TRUE(store::write_preferences(state.store, p));
        everything = add(stdio_input("Everything", "node", {kEverything, "stdio"}));
        Value names = ok("mcp_probe", {{"id", everything}});
        // Maps each tool's name to its place in the server's list. This equals the index the model
        // uses as long as this server comes first in the chat.
        for (std::size_t i = 0; i < names.size(); ++i) index[names[i].get<std::string>()] = static_cast<int>(i);
    }

    // One model turn as the Responses stream carries it.
    void turn(int tool, const Value& arguments, std::string answer) {
        // The model's reply is itself a JSON text, and the arguments are a JSON text inside it, so
        // they are encoded twice. A tool of -1 means that no tool is called and `answer` is the
        // final one.
        const std::string text = json::to_text(
            Value{{"toolIndex", tool}, {"argumentsJson", json::to_text(arguments)}, {"answer", std::move(answer)}});
        // Replies are served in the order they are queued, one per request to the model, so a test
        // queues all its turns before it starts the chat.
        fake.reply(
            fakes::sse_reply({Value{{"type", "response.output_text.delta"}, {"delta", text}},
                              Value{{"type", "response.completed"}, {"response", {{"output", Value::array()}}}}}));
    }

    struct Run {
        Answer answer;
        std::vector<Value> events;
        std::vector<Value> previews;
    };
    Run chat(const Value& args) {
        auto record = std::make_shared<testing::CallRecord>();
        Value payload = args;
        // The channel numbers are chosen here and serve to sort the messages below: 1 carries
        // events, 2 carries previews.
        payload["onEvent"] = {{"__channel", 1}};
        payload["onPreview"] = {{"__channel", 2}};
        EXPECT_TRUE(invoke_handler(table(), shell, record->invocation("mcp_chat", Payload(payload))));
        // Waits for the answer before it collects the messages, so those sent during the run are
        // all there.
        Run run{record->wait(), {}, {}};
        for (auto& [channel, message] : record->messages())
            (channel == 1 ? run.events : run.previews).push_back(message);
        return run;
    }
    // What the model was told in the given request, counted from 0. The body is JSON whose message
    // content is again a JSON text, hence the two parses.
    Value model_input(std::size_t request) {
        auto sent = fake.requests();
        EXPECT_GT(sent.size(), request);
        return Value::parse(Value::parse(sent.at(request).body)["input"][0]["content"].get<std::string>());
    }

    fakes::FakeProvider fake;
    std::string everything;
    std::map<std::string, int> index;
};

TEST_F(McpChat, CallsAToolAndAnswers) {
    // Two turns make one run: the first asks for the tool, the second sees its result and answers.
    turn(index["echo"], {{"message", "hi"}}, "");
    turn(-1, Value::object(), " Done: hi ");
    // The messages come in both accepted forms, a pair of role and text and an object. The unknown
    // field "extra" does not make the message invalid.
    Run run = chat({{"serverIds", {everything}},
                    {"messages",
                     {{"user", "say hi"},
                      {{"role", "assistant"}, {"text", "ok"}, {"extra", 1}},
                      {{"role", "user"}, {"text", "again"}}}},
                    {"language", "en"}});
    ASSERT_EQ(run.answer.kind, Answer::Kind::json) << run.answer.body;
    // The answer is a JSON string and keeps the blanks around the model's text.
    EXPECT_EQ(run.answer.body, R"(" Done: hi ")");
    // One tool call makes two events, the announcement and the outcome.
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(json::to_text(run.events[0]), R"({"server":"Everything","tool":"echo","type":"calling"})");
    EXPECT_EQ(run.events[1]["success"], true);
    EXPECT_FALSE(run.previews.empty());

    const Value first = model_input(0);
    EXPECT_EQ(first["language"], "English");
    // A message given as a pair reaches the model in the object form.
    EXPECT_EQ(first["messages"][0], (Value{{"role", "user"}, {"text", "say hi"}}));
    EXPECT_EQ(first["tools"][index["echo"]]["name"], "echo");
    EXPECT_EQ(first["tools"][index["echo"]]["server"], "Everything");
    EXPECT_TRUE(first["toolResults"].empty());
    const Value second = model_input(1);
    // The request after the call carries its result, with the arguments as an object again and not
    // as the text the model sent.
    EXPECT_EQ(second["toolResults"][0], (Value{{"toolIndex", index["echo"]},
                                               {"arguments", {{"message", "hi"}}},
                                               {"success", true},
                                               {"output", "Echo: hi"}}));
}

TEST_F(McpChat, ToolResultsTimeoutAndRefusals) {
    // Short enough to cut off the 30-second operation below, while the two tools before it have to
    // answer within it.
    state.mcp.limits.tool_call = std::chrono::milliseconds(300);
    turn(index["get-structured-content"], {{"location", "New York"}}, "");
    turn(index["get-tiny-image"], Value::object(), "");
    turn(index["trigger-long-running-operation"], {{"duration", 30}, {"steps", 3}}, "");
    turn(-1, Value::object(), "готово");
    Run run = chat({{"serverIds", {everything}}, {"messages", user_says("go")}, {"language", "ru"}});
    ASSERT_EQ(run.answer.kind, Answer::Kind::json) << run.answer.body;
    // Four turns make the requests 0 to 3, so the last one holds the results of all three calls.
    const Value last = model_input(3);
    EXPECT_EQ(last["language"], "Russian");
    const Value& results = last["toolResults"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]["output"].get<std::string>().find("\"temperature\"") != std::string::npos) << results[0];
    // The image itself is not handed to the model; a sentence after the text tells it that
    // something was left out.
    EXPECT_TRUE(results[1]["output"].get<std::string>().ends_with(
        "\nThe tool also returned non-text content unavailable to this chat."));
    // A time-out does not prove that nothing happened at the server, and the text says so to keep
    // the model from assuming it.
    EXPECT_EQ(results[2]["output"], "Истекло время ожидания. Действие могло выполниться");
    EXPECT_EQ(results[2]["success"], false);
    // The failed call is reported as an event and the run still went on to its answer.
    EXPECT_EQ(run.events.back()["success"], false);

    // Refused before anything is connected or asked.
    const std::size_t asked = fake.requests().size();
    Value seventeen = Value::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back({{"role", "user"}, {"text", "x"}});
    EXPECT_EQ(chat({{"serverIds", Value::array()}, {"messages", user_says("x")}, {"language", "ru"}}).answer.body,
              "Выберите MCP-серверы для этого сообщения");
    EXPECT_EQ(chat({{"serverIds", {everything}}, {"messages", seventeen}, {"language", "ru"}}).answer.body,
              "Укажите сообщение для чата MCP");
    // The repeated id is refused by the same rule as in the selection.
    EXPECT_EQ(
        chat({{"serverIds", {everything, everything}}, {"messages", user_says("x")}, {"language", "ru"}}).answer.body,
        "Некоторые MCP-серверы больше недоступны");
    EXPECT_NE(chat({{"serverIds", {everything}},
                    {"messages", Value::array({Value::array({"robot", "x"})})},
                    {"language", "ru"}})
                  .answer.body.find("unknown variant `robot`"),
              std::string::npos);
    // The number of requests has not changed, so none of the refused chats got as far as the
    // model.
    EXPECT_EQ(fake.requests().size(), asked);

    // A model's bad choices end the run with their texts.
    turn(999, Value::object(), "");
    // The queued turn named tool 999, which is far beyond the list.
    EXPECT_EQ(chat({{"serverIds", {everything}}, {"messages", user_says("x")}, {"language", "ru"}}).answer.body,
              "Модель выбрала неизвестный инструмент MCP");
    turn(-1, Value::object(), "  ");
    // A final answer of blanks counts as no answer, although blanks around a real text are kept.
    EXPECT_EQ(chat({{"serverIds", {everything}}, {"messages", user_says("x")}, {"language", "ru"}}).answer.body,
              "Модель не вернула ответ");
}

TEST_F(McpChat, AnUnavailableServerIsReportedAndTheOthersGoOn) {
    const std::string dead = add(stdio_input("Dead", "/nonexistent/mcp-server", {}));
    turn(-1, Value::object(), "ok");
    // One of the two servers cannot start, and the chat goes on with the tools of the other.
    Run run = chat({{"serverIds", {dead, everything}}, {"messages", user_says("x")}, {"language", "ru"}});
    ASSERT_EQ(run.answer.kind, Answer::Kind::json) << run.answer.body;
    ASSERT_GE(run.events.size(), 1u);
    // The event names the program but drops the system's reason, which the probe's error does give
    // after a colon.
    EXPECT_EQ(json::to_text(run.events[0]),
              R"({"message":"Не удалось запустить /nonexistent/mcp-server","server":"Dead","type":"unavailable"})");
    // With the failing server alone there are no tools at all, and the chat ends with an error
    // without asking the model.
    EXPECT_EQ(chat({{"serverIds", {dead}}, {"messages", user_says("x")}, {"language", "ru"}}).answer.body,
              "Выбранные MCP-серверы не предоставили инструменты");
}

TEST_F(McpChat, AServerThatFailsIsReportedWhileAnotherIsStillConnecting) {
    // Stored first, the held server starts only once a line comes through its named pipe; it
    // must not time out meanwhile, whatever the order of the reports.
    state.mcp.limits.connect = std::chrono::hours(1);
    const fs::path gate = dir.path() / "gate";
    // Opening a named pipe for reading blocks until someone opens it for writing, which holds the
    // server back without any timing.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // With `sh -c` the first argument after the script is $0, here the pipe, and the next is $1,
    // the server's script. After the line has come, exec puts node in the shell's place with the
    // same stdin and stdout.
    const std::string held = add(
        stdio_input("Held", "/bin/sh",
                    {"-c", R"(read line < "$0" && exec node "$1")", gate.native(), (kScripts / "paged.mjs").native()}));
    const std::string dead = add(stdio_input("Dead", "/nonexistent/mcp-server", {}));
    auto release = [&] {
        // Blocks until the held server's shell has the pipe open.
        std::ofstream(gate) << "go\n";
    };

    turn(-1, Value::object(), "ok");
    auto record = std::make_shared<testing::CallRecord>();
    Value payload = {{"serverIds", {held, dead}},
                     {"messages", user_says("x")},
                     {"language", "ru"},
                     {"onEvent", {{"__channel", 1}}},
                     {"onPreview", {{"__channel", 2}}}};
    // Started directly and not through `chat`, which would wait for the answer: the pipe has to be
    // opened while the chat is still running.
    ASSERT_TRUE(invoke_handler(table(), shell, record->invocation("mcp_chat", Payload(payload))));
    // Kept in a variable and checked after the release. Stopping the test here would leave the
    // held server waiting on its pipe.
    const bool reported =
        record->wait_for_message([](std::uint64_t channel,
                                    const Value& m) { return channel == 1 && m.value("type", "") == "unavailable"; },
                                 std::chrono::seconds(60));
    // The chat cannot have answered yet, since one of its servers is still being connected.
    EXPECT_EQ(record->answer_count(), 0u);
    release();
    EXPECT_TRUE(reported) << "the failed server was reported only after the held one";
    Answer answer = record->wait(std::chrono::seconds(60));
    ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.body;
    std::vector<Value> events;
    for (auto& [channel, message] : record->messages())
        if (channel == 1) events.push_back(message);
    // The held server connected in the end and the model called no tool, so the failure is the
    // sole event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::to_text(events[0]),
              R"({"message":"Не удалось запустить /nonexistent/mcp-server","server":"Dead","type":"unavailable"})");
    // Just the held server's tool is offered, with index 0: the server that failed takes up no
    // place in the numbering.
    EXPECT_EQ(model_input(0)["tools"],
              (Value::parse(R"([{"annotations":null,"description":null,"index":0,)"
                            R"("inputSchema":{"type":"object"},"name":"tool-0","server":"Held"}])")));
}

TEST_F(McpChat, WritesAFileThroughTheFilesystemServer) {
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    // The directory given as an argument is the one the server may work in, so the target file has
    // to lie inside it.
    const std::string files = add(stdio_input("Files", "node", {kFilesystem, shared.native()}));
    // Chosen in the reverse of the stored order: the stored order still decides the indexes.
    int write = -1;
    {
        Value names = ok("mcp_probe", {{"id", files}});
        // "Everything" is stored first, so its tools take the first indexes and these follow. With
        // 13 tools there and write_file at position 3 here, its index would be 16.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == "write_file") write = static_cast<int>(index.size() + i);
    }
    ASSERT_GE(write, 0);
    const std::string target = (shared / "note.txt").native();
    turn(write, {{"path", target}, {"content", "записано"}}, "");
    turn(-1, Value::object(), "written");
    Run run = chat({{"serverIds", {files, everything}}, {"messages", user_says("write it")}, {"language", "en"}});
    ASSERT_EQ(run.answer.kind, Answer::Kind::json) << run.answer.body;
    // Looks at the disk and not at the model's answer, which is scripted and would say "written"
    // in any case.
    std::ifstream in(target);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "записано");
    const Value item = model_input(0)["tools"][write];
    EXPECT_EQ(item["name"], "write_file");
    EXPECT_EQ(item["server"], "Files");
    // The server's own hints about a tool are handed on to the model, here that it can destroy
    // data.
    EXPECT_EQ(item["annotations"]["destructiveHint"], true);
    // The chat named "Files" first, yet index 0 belongs to the server stored first.
    EXPECT_EQ(model_input(0)["tools"][0]["server"], "Everything");
    EXPECT_EQ(model_input(1)["toolResults"][0]["success"], true);
}

}  // namespace
}  // namespace mirrowlane::app
