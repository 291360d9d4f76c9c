/*
 * Covers the two halves of overriding the feed: choosing between the configured and the local
 * address, and which "updater" origins the endpoints parser accepts. Nothing is downloaded; the
 * tests compare returned values.
 */
#include "app/native_update/update_feed.hpp"

#include <gtest/gtest.h>

#include "core/ai/endpoints.hpp"

namespace mirrowlane::native_update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateFeedChoice, TheBuildsFeedUnlessOverridden) {
    const std::vector<std::string> configured{"https://downloads.example.org/downloads/update-windows.json"};
    // The path is just carried through and compared, so no such file has to exist.
    const fs::path ca = "/tmp/test-ca.pem";
    auto plain = choose_update_feed(configured, "", ca);
    EXPECT_EQ(plain.endpoints, configured);
    EXPECT_EQ(plain.ca_file, std::nullopt) << "a test authority trusted for the real feed";

    auto local = choose_update_feed(configured, "https://127.0.0.1:4443", ca);
    EXPECT_EQ(local.endpoints, std::vector<std::string>{"https://127.0.0.1:4443/downloads/update-windows.json"});
    EXPECT_EQ(local.ca_file, ca);
}

TEST(UpdateFeedChoice, TheEndpointsFileNamesTheFeedOnThisMachineOnly) {
    struct Case {
        std::string_view file;
        std::string origin;  // empty: not overridden
        std::string error;
    };
    // Overriding another service leaves the updater origin empty, which choose_update_feed reads
    // as "keep the configured feed". A remote host is refused, and so is a loopback address with a
    // path such as /feed, because the path is appended later.
    for (const auto& [file, origin, error] : std::vector<Case>{
             {R"({"openai":"http://127.0.0.1:4010"})", "", ""},
             {R"({"updater":"https://127.0.0.1:4443"})", "https://127.0.0.1:4443", ""},
             {R"({"updater":"https://downloads.example.org"})", "",
              "Адрес службы updater можно заменить только адресом этого компьютера: https://downloads.example.org"},
             {R"({"updater":"https://127.0.0.1:4443/feed"})", "",
              "Адрес службы updater должен иметь вид http://127.0.0.1:ПОРТ: https://127.0.0.1:4443/feed"},
         }) {
        auto endpoints = ai::parse_endpoint_overrides(file);
        // A non-empty error marks a case that must fail; there is no origin to compare then.
        if (!error.empty()) {
            ASSERT_FALSE(endpoints) << file;
            EXPECT_EQ(endpoints.error().joined(), error);
            continue;
        }
        ASSERT_TRUE(endpoints) << endpoints.error().joined();
        EXPECT_EQ(endpoints->origin(kUpdaterEndpoint), origin) << file;
    }
}

}  // namespace
}  // namespace mirrowlane::native_update
