#include "app/mcp/connect_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/mcp/registry.hpp"
#include "core/base/test_temp_dir.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;

namespace {

TEST(PrivateAddress, LoopbackLinkLocalAndPrivateRangesAreRefused) {
    for (std::string_view a :
         {"127.0.0.1", "127.8.9.10", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
          "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "::", "fe80::1", "fd00::5", "fc00::1", "::ffff:127.0.0.1",
          "::ffff:10.0.0.1", "ff02::1", "not an address"})
        EXPECT_TRUE(is_private_address(a)) << a;
    for (std::string_view a :
         {"93.184.216.34", "172.32.0.1", "100.128.0.1", "8.8.8.8", "2606:4700::1111", "::ffff:8.8.8.8"})
        EXPECT_FALSE(is_private_address(a)) << a;
}

struct ConnectFixture : ::testing::Test {
    TempDir data;
    AppState state;
    std::vector<std::string> resolved_hosts;
    std::vector<std::string> answer = {"127.0.0.1"};

    ConnectFixture() {
        EXPECT_TRUE(load_server_registry(state.mcp, data.path()));
        state.mcp_directory.resolve = [this](const std::string& host) {
            resolved_hosts.push_back(host);
            return answer;
        };
        mcp::Listing l;
        l.id = "registry:vendor/weather";
        l.name = "vendor/weather";
        l.title = "Weather";
        l.url = "https://weather.example.com/";
        l.endpoints = {{"https://mcp.weather.example.com/mcp", "streamable-http", true},
                       {"https://mcp.weather.example.com/mcp", "streamable-http", false},
                       {"https://mcp.weather.example.com/sse", "sse", false},
                       {"https://mcp.weather.example.com/x#", "streamable-http", false}};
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
    for (auto addresses : std::vector<std::vector<std::string>>{{}, {"10.0.0.7", "fe80::1"}, {"::ffff:192.168.0.2"}}) {
        answer = addresses;
        EXPECT_EQ(
            connect_listing(state, "registry:vendor/weather", "https://mcp.weather.example.com/mcp").error().joined(),
            "Адрес MCP-сервера ведёт на этот компьютер или в локальную сеть");
    }
    EXPECT_FALSE(std::filesystem::exists(state.mcp.registry));
}

}  // namespace
