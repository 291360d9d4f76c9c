/*
 * Exercises the path from a directory listing to a stored server: judging addresses, refusing
 * unsuitable endpoints, building the pin entries and finally one real connection over TLS. The
 * fixture replaces the name lookup with a function that records each host and returns a preset
 * answer, so a test can tell whether a refusal came before or after the lookup. The last test runs
 * a small MCP server on loopback, connects to it through the same call as the refusals and reads
 * the registry file back from disk.
 */
#include "app/mcp/connect_listing.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/mcp/registry.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/value.hpp"
#include "platform/http/test_certificate.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;

namespace {

TEST(PrivateAddress, LoopbackLinkLocalAndPrivateRangesAreRefused) {
    struct Case {
        std::string_view address;
        bool is_private;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.8.9.10", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"100.64.0.1", true},
        {"0.0.0.0", true},
        {"224.0.0.1", true},
        {"198.18.0.1", true},
        {"198.19.255.255", true},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},
        {"feff:ffff::1", true},
        {"fd00::5", true},
        {"fc00::1", true},
        {"ff02::1", true},
        {"not an address", true},
        // IPv6 forms that carry an IPv4 address are judged by that address.
        {"::ffff:127.0.0.1", true},
        {"::ffff:10.0.0.1", true},
        {"::127.0.0.1", true},
        {"::192.168.0.1", true},
        {"::ffff:0:127.0.0.1", true},
        {"::ffff:0:10.0.0.1", true},
        {"64:ff9b::127.0.0.1", true},
        {"64:ff9b::a9fe:a9fe", true},
        {"2002:7f00:1::", true},
        {"2002:c0a8:101::1", true},
        {"2002:0a00:0001:1234::5", true},
        {"93.184.216.34", false},
        {"172.32.0.1", false},
        {"100.128.0.1", false},
        {"198.17.255.255", false},
        {"198.20.0.1", false},
        {"8.8.8.8", false},
        {"2606:4700::1111", false},
        {"::ffff:8.8.8.8", false},
        {"::8.8.8.8", false},
        {"::ffff:0:8.8.8.8", false},
        {"64:ff9b::8.8.8.8", false},
        {"2002:808:808::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_address(c.address), c.is_private) << c.address;
}

// The default lookup answer is loopback, so a connection that gets as far as the address check is
// refused unless the test changes the answer or the check itself.
struct ConnectFixture : ::testing::Test {
    TempDir data;
    AppState state;
    // Hosts in the order they were looked up; an endpoint refused earlier leaves no entry here.
    std::vector<std::string> resolved_hosts;
    std::vector<std::string> answer = {"127.0.0.1"};

    ConnectFixture() {
        EXPECT_TRUE(load_server_registry(state.mcp, data.path()));
        // The lambda reads the answer at call time, so a test can change it between two calls
        // without installing a new function.
        state.mcp_directory.resolve = [this](const std::string& host) {
            resolved_hosts.push_back(host);
            return answer;
        };
        mcp::Listing l;
        l.id = "registry:vendor/weather";
        l.name = "vendor/weather";
        l.title = "Weather";
        l.url = "https://weather.example.com/";
        // The first two endpoints share one address and differ only in whether they need
        // configuration, so stopping at the first match by address would wrongly refuse it. The
        // last one ends in a bare "#", which still counts as a fragment.
        l.endpoints = {{"https://mcp.weather.example.com/mcp", "streamable-http", true},
                       {"https://mcp.weather.example.com/mcp", "streamable-http", false},
                       {"https://mcp.weather.example.com/sse", "sse", false},
                       {"https://mcp.weather.example.com/x#", "streamable-http", false}};
        // A copy with the same endpoints, so the deprecated flag alone explains why it is refused.
        mcp::Listing old = l;
        old.id = "registry:vendor/old";
        old.deprecated = true;
        state.mcp_directory.recent = {l, old};
    }
};

TEST_F(ConnectFixture, OnlyADirectEndpointOfAKnownListingOnAPublicHostGetsThrough) {
    const std::string needs_setup = "Для этого MCP-сервера нужна отдельная настройка";
    struct Case {
        std::string listing, endpoint, error;
    };
    // The endpoint has to equal the listing's text exactly: an added final slash or a capitalised
    // host is refused even though the rest of the address is the same. Only the last row passes
    // the matching step and fails on its address instead.
    const std::vector<Case> cases = {
        {"registry:vendor/unknown", "https://mcp.weather.example.com/mcp", "Обновите результаты поиска MCP"},
        {"registry:vendor/weather", "https://mcp.weather.example.com/sse", needs_setup},
        {"registry:vendor/weather", "https://mcp.weather.example.com/x#", needs_setup},
        {"registry:vendor/weather", "https://mcp.weather.example.com/mcp/", needs_setup},
        {"registry:vendor/weather", "https://MCP.weather.example.com/mcp", needs_setup},
        {"registry:vendor/old", "https://mcp.weather.example.com/mcp", needs_setup},
        {"registry:vendor/weather", "https://mcp.weather.example.com/mcp",
         "Адрес MCP-сервера ведёт на этот компьютер или в локальную сеть"},
    };
    for (const auto& c : cases) {
        auto reply = connect_listing(state, c.listing, c.endpoint);
        ASSERT_FALSE(reply) << c.endpoint;
        EXPECT_EQ(reply.error().joined(), c.error) << c.listing << " " << c.endpoint;
    }
    // Only the direct endpoint (the second of the same address) reached the address check.
    EXPECT_EQ(resolved_hosts, std::vector<std::string>{"mcp.weather.example.com"});
    // These answers hold nothing but private addresses, some of them wrapped in IPv6 forms, so
    // none is left to connect to.
    for (const auto& addresses : std::vector<std::vector<std::string>>{{"10.0.0.7", "fe80::1"},
                                                                       {"::ffff:192.168.0.2"},
                                                                       {"64:ff9b::10.0.0.1", "2002:7f00:1::"}}) {
        answer = addresses;
        EXPECT_EQ(
            connect_listing(state, "registry:vendor/weather", "https://mcp.weather.example.com/mcp").error().joined(),
            "Адрес MCP-сервера ведёт на этот компьютер или в локальную сеть");
    }
    // A name that no resolver knows is said to be that, not a private address.
    answer = {};
    EXPECT_EQ(connect_listing(state, "registry:vendor/weather", "https://mcp.weather.example.com/mcp").error().joined(),
              "Не удалось определить адрес MCP-сервера по его имени");
    // No refusal may leave a trace on disk, so the registry file must still be absent after all of
    // them.
    EXPECT_FALSE(std::filesystem::exists(state.mcp.registry));
}

// A host written with a final dot yields two entries, one with the dot and one without, so either
// spelling of the name is pinned. The https default port 443 is filled in, and IPv6 addresses get
// brackets because colons separate the fields of an entry.
TEST(PinnedAddresses, EveryCheckedAddressUnderTheNameAndPortOfTheAddress) {
    // A marker string stands for a rejected address, so a failed normalisation shows up as a
    // mismatch and an empty result is never dereferenced.
    auto pins = [](std::string_view address, std::vector<std::string> checked) {
        auto url = mcp::normalize_public_url(address);
        return url ? pinned_addresses(*url, checked) : std::vector<std::string>{"not public"};
    };
    EXPECT_EQ(pins("https://mcp.weather.example.com./mcp", {"93.184.216.34", "2606:4700::1111"}),
              (std::vector<std::string>{"mcp.weather.example.com:443:93.184.216.34,[2606:4700::1111]",
                                        "mcp.weather.example.com.:443:93.184.216.34,[2606:4700::1111]"}));
    EXPECT_EQ(pins("https://mcp.weather.example.com:8443/mcp", {"8.8.8.8"}),
              std::vector<std::string>{"mcp.weather.example.com:8443:8.8.8.8"});
}

// A streamable HTTP MCP server over TLS on loopback, under a name that no resolver knows: the
// connection reaches it only by the address that the check let through.
class ListingServer {
public:
    // Must equal the DNS name put in the certificate below, or the client's host name check fails.
    static constexpr const char* kHost = "mcp.weather.test";

    explicit ListingServer(const std::filesystem::path& folder) : ca_file_(folder / "listing-ca.pem") {
        auto certificate = platform::http::test_tls::make_test_certificate("DNS:mcp.weather.test");
        if (!certificate.cert || !platform::http::test_tls::write_certificate_pem(certificate, ca_file_))
            ADD_FAILURE() << "no test certificate";
        server_ = std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
        server_->Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // Requests are handled on the server's threads while the test reads the list from
                // its own, hence the lock; the inner block releases it before the body is parsed.
                std::lock_guard lock(mutex_);
                hosts_seen_.push_back(request.get_header_value("Host"));
            }
            auto message = json::Value::parse(request.body);
            // A JSON-RPC message without an id is a notification and gets no result, only status
            // 202.
            if (!message.contains("id")) {
                response.status = 202;
                return;
            }
            json::Value result;
            // Anything other than the handshake is answered as a tool listing. The answer has no
            // next cursor, so the client stops after one page.
            if (message["method"] == "initialize")
                result = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", {{"tools", json::Value::object()}}},
                          {"serverInfo", {{"name", "weather"}, {"version", "1.0.0"}}}};
            else
                result = {
                    {"tools", json::Value::array({{{"name", "forecast"}, {"inputSchema", {{"type", "object"}}}}})}};
            json::Value answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
            response.set_content(answer.dump(), "application/json");
        });
        // The system picks a free port, and binding happens before the thread starts, so the port
        // is known by the time the constructor returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        // Listening blocks until the server is stopped, so it needs a thread of its own; the
        // constructor then waits until the server reports that it is running.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ListingServer() {
        // Stopping comes first because it makes the listening call return; joining before that
        // would wait forever.
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "https://" + std::string(kHost) + ":" + std::to_string(port_) + "/mcp"; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<std::string> hosts_seen() {
        std::lock_guard lock(mutex_);
        return hosts_seen_;
    }

private:
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> hosts_seen_;
};

TEST_F(ConnectFixture, ACheckedListingConnectsToTheCheckedAddressAndIsStored) {
    ListingServer server(data.path());
    platform::http::ClientSettings settings;
    settings.total_timeout = std::chrono::milliseconds(0);
    settings.ca_file = server.ca_file();
    state.mcp.http = *platform::http::Client::create(settings);
    // The test's own server is the one loopback address let through; everything else is judged as always.
    state.mcp_directory.is_private = [](std::string_view a) { return a != "127.0.0.1" && is_private_address(a); };
    // The answer mixes an address that is still refused with the permitted one, and the connection
    // must succeed all the same.
    answer = {"127.0.0.2", "127.0.0.1"};
    mcp::Listing listing = state.mcp_directory.recent.front();
    // The entry gets its own id so that the lookup finds it and not the fixture's listing, and its
    // endpoint is built here because the port is known only at run time.
    listing.id = "registry:vendor/local-weather";
    listing.endpoints = {{server.url(), "streamable-http", false}};
    state.mcp_directory.recent.push_front(listing);

    auto reply = connect_listing(state, listing.id, server.url());
    ASSERT_TRUE(reply) << reply.error().joined();
    auto answer_json = json::Value::parse(*reply);
    EXPECT_EQ(answer_json["tools"], json::Value::array({"forecast"}));
    ASSERT_EQ(answer_json["servers"].size(), 1u);
    EXPECT_EQ(answer_json["servers"][0]["name"], "Weather");
    EXPECT_EQ(answer_json["servers"][0]["catalogId"], listing.id);
    EXPECT_EQ(answer_json["serverId"], answer_json["servers"][0]["id"]);
    EXPECT_EQ(resolved_hosts.back(), ListingServer::kHost);
    // Reads the file again, so this checks what reached the disk and not the state in memory.
    auto stored = mcp_servers::read_server_file(state.mcp.registry);
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(std::get<mcp_servers::HttpTransport>(stored->front().transport).url, server.url());

    // The session ends before the server's record is read.
    for (auto& [id, slot] : state.mcp.client_slots.value)
        if (slot->session) slot->session->cancel();
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(server.hosts_seen().empty());
    // A prefix is compared because the header also carries the port. It shows that the request
    // keeps the host name although the connection goes to a pinned address.
    for (const auto& host : server.hosts_seen()) EXPECT_TRUE(host.starts_with(ListingServer::kHost)) << host;
}

}  // namespace
