/*
 * Checks the built settings by comparing their dumped JSON text in full, so a changed key, order
 * or value in the embedded table fails here. Fixed hosts and keys test how the feed address and
 * key are filled in, and one test runs with whatever values this build was given. An empty host
 * and key are accepted inputs and must still give settings.
 */
#include "app/config/plugin_settings.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

// A well-formed key: base64 of a two-line minisign public-key file.
constexpr std::string_view kSampleKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDEyMzQ1Njc4OUFCQ0RFRgpSV1R2emF1SlowVWpBUUFCQWdNRUJRWUhDQWtLQ3"
    "d3"
    "TkRnOFFFUklURkJVV0Z4Z1pHaHNjSFI0Zgo=";

// Empty host and key keep this test independent of the build's updater values.
TEST(PluginSettings, DeepLinkSchemes) {
    auto settings = build_plugin_settings("", "");
    ASSERT_TRUE(settings) << settings.error().joined();
    EXPECT_EQ(settings->size(), 2u);
    ASSERT_TRUE(settings->contains("deep-link"));
    EXPECT_EQ(settings->at("deep-link").dump(),
              R"({"desktop":{"schemes":["mirrowlane","plumtab","slatecue"]},)"
              R"("mobile":[{"appLink":false,"scheme":["mirrowlane","plumtab","slatecue"]}]})");
}

TEST(PluginSettings, UpdaterFeedAndKeyComeFromTheBuild) {
    auto settings = build_plugin_settings("downloads.example.org", kSampleKey);
    ASSERT_TRUE(settings) << settings.error().joined();
    // The "windows" part is not set by build_plugin_settings, so finding it here shows that
    // filling in the endpoints and pubkey leaves the rest of the updater's table intact.
    EXPECT_EQ(settings->at("updater").dump(),
              R"({"endpoints":["https://downloads.example.org/downloads/update-windows.json"],"pubkey":")" +
                  std::string(kSampleKey) + R"(","windows":{"installMode":"passive"}})");

    // Without a feed host or key the updater is given neither, and has nothing to trust.
    auto bare = build_plugin_settings("", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->at("updater").dump(), R"({"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}})");
}

TEST(PluginSettings, ThisBuildsUpdater) {
    auto settings = build_plugin_settings(built_updater_host(), built_updater_pubkey());
    ASSERT_TRUE(settings);
    const auto& updater = settings->at("updater");
    EXPECT_EQ(updater["endpoints"], json::Value(updater_endpoints(built_updater_host())));
    EXPECT_EQ(updater["pubkey"], std::string(built_updater_pubkey()));
    EXPECT_TRUE(built_updater_pubkey().empty() || built_updater_pubkey().size() == 152u);
    // With no host built in, the list is empty and this loop checks nothing, so the test passes
    // for such builds too.
    for (const auto& endpoint : updater["endpoints"])
        EXPECT_TRUE(endpoint.get<std::string>().starts_with("https://")) << endpoint;
}

TEST(PluginSettings, FeedAddress) {
    EXPECT_EQ(updater_endpoints("dl.example.org:8443"),
              std::vector<std::string>{"https://dl.example.org:8443/downloads/update-windows.json"});
    EXPECT_TRUE(updater_endpoints("").empty());
    EXPECT_EQ(kSchemeRegistry.classes_root, "Software\\Classes");
    EXPECT_EQ(kSchemeRegistry.open_command_key, "shell\\open\\command");
}

}  // namespace
}  // namespace mirrowlane::config
