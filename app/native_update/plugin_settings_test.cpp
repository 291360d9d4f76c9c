/*
 * Checks the updater settings twice over: the entry this build really carries must be readable,
 * and malformed entries must be refused with the exact text.
 */
#include "app/native_update/plugin_settings.hpp"

#include <gtest/gtest.h>

#include "app/config/plugin_settings.hpp"

namespace mirrowlane::native_update {
namespace {

TEST(UpdaterPluginSettings, ReadsTheCompiledInEntry) {
    auto compiled = compiled_updater_plugin_settings();
    ASSERT_TRUE(compiled) << compiled.error().joined();
    // Expected values come from the same configuration functions the build uses, so a changed host
    // or key needs no edit here.
    EXPECT_EQ(compiled->endpoints, config::updater_endpoints(config::built_updater_host()));
    EXPECT_EQ(compiled->pubkey, config::built_updater_pubkey());
    EXPECT_EQ(compiled->install_mode, "passive");

    struct Case {
        std::string_view value;
        std::string_view error;
    };
    // The cases follow the reader's order of checks, as it stops at the first fault:
    // {"endpoints":[],"pubkey":""} passes the list and key checks and fails at "windows".
    for (auto [value, error] : std::initializer_list<Case>{
             {R"([])", "plug-in settings \"updater\": not an object"},
             {R"({"pubkey":"","windows":{"installMode":"passive"}})",
              "plug-in settings \"updater\": \"endpoints\" is not a list"},
             {R"({"endpoints":[1],"pubkey":"","windows":{"installMode":"passive"}})",
              "plug-in settings \"updater\": an endpoint is not a string"},
             {R"({"endpoints":[],"windows":{"installMode":"passive"}})",
              "plug-in settings \"updater\": \"pubkey\" is not a string"},
             {R"({"endpoints":[],"pubkey":""})", "plug-in settings \"updater\": \"windows\" is not an object"},
             {R"({"endpoints":[],"pubkey":"","windows":{}})",
              "plug-in settings \"updater\": \"windows\".\"installMode\" is not a string"},
         }) {
        // The parse result is dereferenced unchecked, so a case must be valid JSON and wrong just
        // in shape.
        auto read = read_updater_plugin_settings(*json::parse_value(value));
        ASSERT_FALSE(read) << value;
        EXPECT_EQ(read.error().joined(), error);
    }
}

}  // namespace
}  // namespace mirrowlane::native_update
