#include "app/native_update/update_feed.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::native_update {
namespace {

namespace fs = std::filesystem;

TEST(UpdateFeedChoice, LoopbackOverridesOnly) {
    const std::vector<std::string> configured{"https://downloads.example.org/downloads/update-windows.json"};
    const fs::path ca = "/tmp/test-ca.pem";
    struct Case {
        std::optional<std::string> file;
        std::vector<std::string> endpoints;  // empty: refused
        bool uses_ca;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::nullopt, configured, false, ""},
        {R"({"openai":"http://127.0.0.1:4010"})", configured, false, ""},
        {R"({"updater":"https://127.0.0.1:4443"})", {"https://127.0.0.1:4443/downloads/update-windows.json"}, true, ""},
        {R"({"updater":"http://localhost:8080"})", {"http://localhost:8080/downloads/update-windows.json"}, true, ""},
        {R"({"updater":"https://[::1]:9"})", {"https://[::1]:9/downloads/update-windows.json"}, true, ""},
        {R"({"updater":"https://downloads.example.org"})", {}, false,
         "Адрес службы updater можно заменить только адресом этого компьютера: https://downloads.example.org"},
        {R"({"updater":"https://127.0.0.2.example.org:1"})", {}, false,
         "Адрес службы updater можно заменить только адресом этого компьютера: https://127.0.0.2.example.org:1"},
        {R"({"updater":"https://127.0.0.1:4443/feed"})", {}, false,
         "Адрес службы updater должен иметь вид https://127.0.0.1:ПОРТ: https://127.0.0.1:4443/feed"},
        {R"({"updater":"https://127.0.0.1:4443/"})", {}, false,
         "Адрес службы updater должен иметь вид https://127.0.0.1:ПОРТ: https://127.0.0.1:4443/"},
        {R"({"updater":"https://127.0.0.1:4443?x"})", {}, false,
         "Адрес службы updater должен иметь вид https://127.0.0.1:ПОРТ: https://127.0.0.1:4443?x"},
        {R"({"updater":"ftp://127.0.0.1:21"})", {}, false,
         "Адрес службы updater должен иметь вид https://127.0.0.1:ПОРТ: ftp://127.0.0.1:21"},
        {R"({"updater":"https://me@127.0.0.1:1"})", {}, false,
         "Адрес службы updater должен иметь вид https://127.0.0.1:ПОРТ: https://me@127.0.0.1:1"},
        {R"({"updater":5})", {}, false, "Адрес службы updater должен быть строкой"},
        {R"(["updater"])", {}, false, "Файл адресов служб (MIRROWLANE_ENDPOINTS) должен быть объектом JSON"},
    };
    for (const auto& [file, endpoints, uses_ca, error] : cases) {
        SCOPED_TRACE(file.value_or("no file"));
        auto feed = choose_update_feed(configured, file, ca);
        if (!error.empty()) {
            ASSERT_FALSE(feed);
            EXPECT_EQ(feed.error().joined(), error);
            continue;
        }
        ASSERT_TRUE(feed) << feed.error().joined();
        EXPECT_EQ(feed->endpoints, endpoints);
        EXPECT_EQ(feed->ca_file, uses_ca ? std::optional<fs::path>(ca) : std::nullopt);
    }
    auto unreadable = choose_update_feed(configured, "{", ca);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().joined().starts_with("Файл адресов служб (MIRROWLANE_ENDPOINTS) не читается: "))
        << unreadable.error().joined();
}

}  // namespace
}  // namespace mirrowlane::native_update
