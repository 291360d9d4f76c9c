// Our MCP client against the reference server from npm, run as a child over its stdio.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/mcp/client.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process/mcp_child.hpp"

using namespace mirrowlane;

namespace {

// Comes back null when the script is not installed, the child does not start or the handshake
// fails. The last two also record the cause with EXPECT, because an ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<mcp::Client> connect_everything() {
    if (!std::filesystem::exists(MIRROWLANE_SERVER_EVERYTHING)) return nullptr;
    // "stdio" is the script's own argument and picks the transport it serves.
    auto transport = platform::spawn_mcp_child({"node", {MIRROWLANE_SERVER_EVERYTHING, "stdio"}, {}, {}});
    EXPECT_TRUE(transport) << transport.error().joined();
    if (!transport) return nullptr;
    auto client = mcp::Client::connect(std::move(*transport));
    EXPECT_TRUE(client) << client.error().joined();
    return client ? std::move(*client) : nullptr;
}

// Each test gets a fresh fixture, so it has its own child process and session, and a call
// cancelled in one test cannot disturb another.
class ServerEverything : public testing::Test {
protected:
    void SetUp() override {
        client_ = connect_everything();
        // GTEST_FAIL is fatal, so the test body does not run after it. That is why the bodies use
        // `client_` without a null check.
        if (!client_) GTEST_FAIL() << "server-everything did not start; scripts/setup installs it under tests/mcp";
    }
    std::unique_ptr<mcp::Client> client_;
};

TEST_F(ServerEverything, HandshakeSettlesOnARevisionBothKnow) {
    // We offer the newest revision; the server answers one of its own, which we must know.
    EXPECT_TRUE(mcp::is_known_protocol_version(client_->protocol_version())) << client_->protocol_version();
    EXPECT_TRUE(client_->server_capabilities().contains("tools"));
    EXPECT_TRUE(client_->server_info().contains("name"));
    EXPECT_TRUE(client_->ping());
}

TEST_F(ServerEverything, ListsToolsWithSchemas) {
    auto tools = client_->list_tools();
    ASSERT_TRUE(tools) << tools.error().joined();
    std::vector<std::string> names;
    for (const auto& tool : *tools) {
        names.push_back(tool.name);
        EXPECT_TRUE(tool.input_schema.is_object()) << tool.name;
    }
    // Looks for a few names and does not compare the whole list, so tools that the server adds
    // later do not break the test.
    for (auto expected : {"echo", "get-structured-content", "get-tiny-image", "trigger-long-running-operation"})
        EXPECT_NE(std::ranges::find(names, expected), names.end()) << expected;
}

TEST_F(ServerEverything, CallsEchoStructuredContentAndImage) {
    // The Cyrillic text has to survive as UTF-8 both on the way to the server and in its answer.
    auto echo = client_->call_tool("echo", json::Value{{"message", "привет, MCP"}});
    ASSERT_TRUE(echo) << echo.error().joined();
    EXPECT_FALSE(echo->is_error);
    ASSERT_EQ(echo->content.size(), 1u);
    EXPECT_EQ(echo->content[0]["type"], "text");
    EXPECT_EQ(echo->content[0]["text"], "Echo: привет, MCP");

    auto weather = client_->call_tool("get-structured-content", json::Value{{"location", "Chicago"}});
    ASSERT_TRUE(weather) << weather.error().joined();
    // `structured_content` is optional and is dereferenced below, so its presence is asserted
    // first.
    ASSERT_TRUE(weather->structured_content);
    EXPECT_TRUE((*weather->structured_content)["temperature"].is_number());
    EXPECT_TRUE((*weather->structured_content)["conditions"].is_string());

    auto image = client_->call_tool("get-tiny-image", json::Value::object());
    ASSERT_TRUE(image) << image.error().joined();
    // The image is searched for by type, because the result may hold text items around it.
    auto item = std::ranges::find_if(image->content, [](const json::Value& c) { return c["type"] == "image"; });
    ASSERT_NE(item, image->content.end());
    EXPECT_EQ((*item)["mimeType"], "image/png");
    EXPECT_FALSE((*item)["data"].get<std::string>().empty());
}

TEST_F(ServerEverything, ToolErrorsAndUnknownToolsAreAnswered) {
    // A tool that does not exist is the server's error, as a result or as a protocol error;
    // either way the session goes on.
    auto missing = client_->call_tool("no-such-tool", json::Value::object());
    // Both forms are accepted: a successful request whose result is marked as an error, or a
    // failed request whose message names an MCP error.
    if (missing) EXPECT_TRUE(missing->is_error);
    else EXPECT_NE(missing.error().message().find("MCP error"), std::string::npos);
    // A raw request for a method nobody implements. -32601 is JSON-RPC's code for "method not
    // found", and the client has to pass it on in its message.
    auto bad = client_->request("no/such/method", json::Value::object());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("-32601"), std::string::npos) << bad.error().message();
    EXPECT_TRUE(client_->ping());
}

TEST_F(ServerEverything, LongRunningCallReportsProgress) {
    std::vector<double> seen;
    mcp::RequestOptions options;
    // The callback writes to a local by reference, so `seen` has to outlive the call that uses
    // these options.
    options.on_progress = [&](const json::Value& p) { seen.push_back(p["progress"].get<double>()); };
    auto done =
        client_->call_tool("trigger-long-running-operation", json::Value{{"duration", 0.3}, {"steps", 3}}, options);
    ASSERT_TRUE(done) << done.error().joined();
    EXPECT_FALSE(done->is_error);
    // Three steps give the progress values 1, 2, 3. Comparing the whole vector also catches a
    // lost, repeated or reordered notification.
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3}));
}

TEST_F(ServerEverything, CancelledCallLeavesTheSessionUsable) {
    std::stop_source stop;
    std::atomic<int> progress{0};
    mcp::RequestOptions options;
    options.stop = stop.get_token();
    // The first step's progress is the signal to give up, so nothing here waits on a clock.
    options.on_progress = [&](const json::Value&) {
        // fetch_add returns the old value, so the stop is requested on the first notification,
        // when that value is 0. Later ones are merely counted.
        if (progress.fetch_add(1) == 0) stop.request_stop();
    };
    // 60 seconds in 600 steps is about 0.1 s a step, so the first progress comes early while the
    // call itself is far from done.
    auto cancelled =
        client_->call_tool("trigger-long-running-operation", json::Value{{"duration", 60}, {"steps", 600}}, options);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "The MCP request was cancelled");
    // Whatever the server still sends for the abandoned call must not be taken for the answer to
    // this one.
    auto echo = client_->call_tool("echo", json::Value{{"message", "still here"}});
    ASSERT_TRUE(echo) << echo.error().joined();
    EXPECT_EQ(echo->content[0]["text"], "Echo: still here");
}

TEST(McpChild, MissingProgramIsAClearError) {
    // The failure to execute is reported by the spawn itself, before any handshake, and the text
    // names the program.
    auto transport = platform::spawn_mcp_child({"/nonexistent/mcp-server", {}, {}, {}});
    ASSERT_FALSE(transport);
    EXPECT_NE(transport.error().message().find("/nonexistent/mcp-server"), std::string::npos);
}

TEST(McpChild, ServerThatExitsBeforeTheHandshakeFailsTheConnect) {
    // /bin/true does start, so the spawn succeeds. It exits without saying anything, and the
    // closed stream surfaces in the connect instead.
    auto transport = platform::spawn_mcp_child({"/bin/true", {}, {}, {}});
    ASSERT_TRUE(transport);
    auto client = mcp::Client::connect(std::move(*transport));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "The MCP connection closed");
}

}  // namespace
