/*
 * Tests MCP client and server sessions against each other over an in-memory duplex pipe. Most
 * session tests call link(), which starts a ServerSession on one end, connects a Client to the
 * other and returns once the handshake is done. Where the peer must send something a ServerSession
 * would not, such as an unknown revision or broken JSON, the test plays the server by hand on the
 * raw line transport.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/json/writer.hpp"
#include "core/mcp/client.hpp"
#include "core/mcp/server.hpp"
#include "core/mcp/stream.hpp"

using namespace mirrowlane;
using namespace mirrowlane::mcp;

namespace {

// A server of one tool "big" that answers `size` bytes of text, with tool pages of one tool.
ServerHandler paged_handler() {
    ServerHandler handler;
    handler.list_tools = [](const std::optional<std::string>& cursor) -> Answer {
        // Any cursor selects the second page, which carries no nextCursor and so ends the listing.
        json::Value tool = {{"name", cursor ? "second" : "first"}, {"inputSchema", {{"type", "object"}}}};
        json::Value page = {{"tools", json::Value::array({tool})}};
        if (!cursor) page["nextCursor"] = "page-2";
        return page;
    };
    handler.call_tool = [](const std::string& name, const std::optional<json::Value>& arguments,
                           const RequestContext&) -> Answer {
        // Without arguments the size is 0 and the text is just the name and a colon. When
        // arguments are given they must hold "size".
        const std::size_t size = arguments ? (*arguments)["size"].get<std::size_t>() : 0;
        return tool_result_value(text_result(name + ":" + std::string(size, 'x'), false));
    };
    return handler;
}

// Members are destroyed in reverse order, so the client goes away before the server it talks to.
struct Linked {
    std::unique_ptr<ServerSession> server;
    std::unique_ptr<Client> client;
};

// The server must exist before connect, which waits for the reply to its initialize request. The
// checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a
// failed connect leaves `client` null, so callers test it before use.
Linked link(ServerHandler handler, ClientOptions options = {}) {
    auto [a, b] = duplex_pipe();
    Linked l;
    l.server = std::make_unique<ServerSession>(line_transport(std::move(a)), std::move(handler));
    auto client = Client::connect(line_transport(std::move(b)), std::move(options));
    EXPECT_TRUE(client) << client.error().joined();
    if (client) l.client = std::move(*client);
    EXPECT_TRUE(l.server->wait_initialized());
    return l;
}

TEST(McpVersions, ServerAnswersAKnownRequestElseItsNewest) {
    struct Case {
        std::string_view requested, answered;
    };
    // A listed revision is echoed back, while 2023-01-01, which the server does not know, gets the
    // newest, 2026-07-28.
    for (auto [requested, answered] : std::initializer_list<Case>{{"2026-07-28", "2026-07-28"},
                                                                  {"2025-11-25", "2025-11-25"},
                                                                  {"2025-06-18", "2025-06-18"},
                                                                  {"2025-03-26", "2025-03-26"},
                                                                  {"2024-11-05", "2024-11-05"},
                                                                  {"2023-01-01", "2026-07-28"},
                                                                  {"", "2026-07-28"}})
        EXPECT_EQ(negotiate_protocol_version(requested), answered) << requested;
}

TEST(McpVersions, ClientSpeaksTheRevisionTheServerCounterOffers) {
    ClientOptions older;
    // The server knows this revision and echoes it, so both ends must report 2025-06-18 rather
    // than their newest.
    older.protocol_version = "2025-06-18";
    auto l = link(paged_handler(), older);
    ASSERT_TRUE(l.client);
    EXPECT_EQ(l.client->protocol_version(), "2025-06-18");
    EXPECT_EQ(l.server->protocol_version(), "2025-06-18");
}

TEST(McpVersions, ClientRefusesARevisionItDoesNotKnow) {
    auto [a, b] = duplex_pipe();
    // A hand-written server that answers an unknown revision.
    auto server = line_transport(std::move(a));
    // Runs on its own thread because connect blocks until this reply arrives. The reply repeats
    // the request's id, which is how JSON-RPC pairs an answer with its request.
    std::thread answer([&] {
        auto line = server->receive();
        auto request = json::parse_value(**line);
        (void)server->send(json::to_text(json::Value{{"jsonrpc", "2.0"},
                                                     {"id", (*request)["id"]},
                                                     {"result", {{"protocolVersion", "1999-01-01"}}}}));
    });
    auto client = Client::connect(line_transport(std::move(b)));
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    answer.join();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(),
              "The MCP server speaks protocol version 1999-01-01, which this client does not know");
}

TEST(McpSession, ListsEveryPageAndPingsBothWays) {
    auto l = link(paged_handler());
    auto tools = l.client->list_tools();
    ASSERT_TRUE(tools) << tools.error().joined();
    // Two tools show that the client sent the cursor back for the second page and stopped when no
    // further cursor came.
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "first");
    EXPECT_EQ((*tools)[1].name, "second");
    EXPECT_TRUE(l.client->ping());
}

TEST(McpSession, UnknownMethodsAreRefusedWithTheirName) {
    auto l = link(paged_handler());
    for (std::string method : {"resources/list", "prompts/get", "tasks/get", "skills/list"}) {
        auto answer = l.client->request(method, json::Value::object());
        ASSERT_FALSE(answer);
        // -32601 is JSON-RPC's "method not found"; the server's message is the bare method name,
        // and the client puts the code in front.
        EXPECT_EQ(answer.error().message(), "MCP error -32601: " + method);
    }
}

TEST(McpSession, MessagesFarLargerThanThePipeArriveWhole) {
    auto l = link(paged_handler());
    // Several calls at once, each answer many times the pipe's 16 KiB, while the client keeps
    // sending: neither end may wait on the other.
    std::vector<std::future<Result<ToolResult>>> calls;
    calls.reserve(4);
    // launch::async forces real threads; deferred calls would run one by one inside get(). `i` is
    // captured by value because the loop changes it while the calls run.
    for (std::size_t i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            return l.client->call_tool("big", json::Value{{"size", 200000 + i}, {"padding", std::string(50000, 'p')}});
        }));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto result = calls[i].get();
        ASSERT_TRUE(result) << result.error().joined();
        // The 4 is the length of "big:". Each call asks for a different size, 200000 to 200003, so
        // an answer handed to the wrong caller shows up as a wrong length; the last one must be
        // 200007.
        EXPECT_EQ(result->content[0]["text"].get<std::string>().size(), 4 + 200000 + i);
    }
}

TEST(McpSession, ClientRefusesTheServersOwnRequestsButPing) {
    auto [a, b] = duplex_pipe();
    auto server_side = line_transport(std::move(a));
    std::thread server([&] {
        auto init = json::parse_value(**server_side->receive());
        (void)server_side->send(json::to_text(
            json::Value{{"jsonrpc", "2.0"}, {"id", (*init)["id"]}, {"result", {{"protocolVersion", "2025-11-25"}}}}));
    });
    auto client = Client::connect(line_transport(std::move(b)));
    server.join();
    ASSERT_TRUE(client) << client.error().joined();
    // The handshake's closing notification has to be taken off the pipe first, or the loop below
    // would count it as one of the three answers.
    auto initialized = json::parse_value(**server_side->receive());
    EXPECT_EQ((*initialized)["method"], "notifications/initialized");

    (void)server_side->send(R"({"jsonrpc":"2.0","id":"s1","method":"sampling/createMessage","params":{}})");
    (void)server_side->send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    (void)server_side->send(R"(not json)");
    // Keyed by the id as JSON text, so the answers may come in any order. The string id keeps its
    // quotes, giving the keys "s1" with quotes, 7 and null.
    std::map<std::string, json::Value> answers;
    for (int i = 0; i < 3; ++i) {
        auto answer = json::parse_value(**server_side->receive());
        answers[json::to_text((*answer)["id"])] = *answer;
    }
    EXPECT_EQ(answers[R"("s1")"]["error"]["code"], -32601);
    EXPECT_EQ(answers[R"("s1")"]["error"]["message"], "sampling/createMessage");
    EXPECT_EQ(answers["7"]["result"], json::Value::object());
    // A line that cannot be parsed has no id to repeat, so JSON-RPC answers it with a null id and
    // -32700, its parse error.
    EXPECT_EQ(answers["null"]["error"]["code"], -32700);
}

TEST(McpSession, CancellationReachesTheServersHandler) {
    // Declared before the link because the handler holds references to both, and they must outlive
    // the session that runs it. A promise can be set only once, so the handler may run only once.
    std::promise<void> started, stopped;
    ServerHandler handler;
    handler.call_tool = [&](const std::string&, const std::optional<json::Value>&,
                            const RequestContext& context) -> Answer {
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so only the request's stop token can end this wait.
        cv.wait(lock, context.stop, [] { return false; });
        stopped.set_value();
        return json::Value::object();
    };
    auto l = link(std::move(handler));
    std::stop_source stop;
    mcp::RequestOptions options;
    options.stop = stop.get_token();
    auto call = std::async(std::launch::async, [&] { return l.client->call_tool("wait", std::nullopt, options); });
    // Waits until the handler is running, so that the stop hits a call in progress and not one
    // still to be sent.
    started.get_future().wait();
    stop.request_stop();
    auto answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "The MCP request was cancelled");
    // The client's error alone does not show that the server heard of the cancellation; this does,
    // and it would block forever if the handler were never stopped. The ping then shows that the
    // session outlives a cancelled call.
    stopped.get_future().wait();
    EXPECT_TRUE(l.client->ping());
}

TEST(McpSession, ClosedLinkFailsWaitingAndLaterRequests) {
    auto l = link(paged_handler());
    l.server->close();
    // The ping starts only after this returns, so what is tested is a request made once the server
    // has closed.
    l.server->wait_closed();
    auto answer = l.client->ping();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "The MCP connection closed");
}

}  // namespace
