#include "core/store/settings.hpp"

#include <gtest/gtest.h>

#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::TempDir;

constexpr std::string_view kUntouched =
    R"({"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"","lastProject":null})";

class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    void store_settings(const std::string& text) {
        exec(store, "INSERT OR REPLACE INTO settings(id, value) VALUES (1, ?1)", {text});
    }
    Preferences read() {
        auto p = read_preferences(store);
        EXPECT_TRUE(p) << p.error().joined();
        return p ? *p : Preferences{};
    }
};

TEST_F(SettingsTest, AnEmptyStoreReadsTheDefaultsAndWritesThemInTheStoredForm) {
    EXPECT_EQ(read(), Preferences{});
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM settings"), "0");  // reading never writes

    ASSERT_TRUE(write_preferences(store, read()));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"), kUntouched);
}

TEST_F(SettingsTest, StoredRecordsReadByTheirRules) {
    const Preferences defaults;
    struct Case {
        const char* stored;
        Preferences expected;
    };
    const Case cases[] = {
        {R"({"provider":"codex","model":"o9","effort":"high","syncUrl":"u","lastProject":"p"})",
         {"chatgpt", "gpt-6.2-sol", ReasoningEffort::high, "u", "p"}},
        {R"({"provider":"Codex","model":"o9","syncUrl":""})", {"Codex", "o9", ReasoningEffort::medium, "", {}}},
        {R"({"provider":"codex ","model":"o9","syncUrl":"","lastProject":null})",
         {"codex ", "o9", ReasoningEffort::medium, "", {}}},
        {R"({"extra":[1,{"a":2}],"provider":"kimi","model":"k","effort":"persistent","syncUrl":"s"}  )",
         {"kimi", "k", ReasoningEffort::persistent, "s", {}}},
        {R"(["grok","g","xhigh","s","p"])", {"grok", "g", ReasoningEffort::xhigh, "s", "p"}},
        // Unreadable rows give the defaults instead of failing every reader.
        {R"({"provider":"kimi","model":"k","effort":"turbo","syncUrl":""})", defaults},
        {R"({"provider":"kimi","model":"k"})", defaults},
        {R"({"provider":"kimi","provider":"x","model":"k","syncUrl":""})", defaults},
        {R"({"provider":"kimi","model":"k","syncUrl":""} x)", defaults},
        {R"(["grok","g","xhigh","s"])", defaults},
        {R"({"provider":1,"model":"k","syncUrl":""})", defaults},
        {"not json", defaults},
        {"", defaults},
    };
    for (const auto& c : cases) {
        store_settings(c.stored);
        EXPECT_EQ(read(), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, AWriteReplacesAnUnreadableRowAndDropsUnknownKeys) {
    store_settings(R"({"provider":"kimi","model":"k","effort":"turbo"})");
    Preferences p = read();
    p.model = "chosen";
    ASSERT_TRUE(write_preferences(store, p));
    EXPECT_EQ(read(), p);

    store_settings(R"({"provider":"kimi","model":"k","syncUrl":"","other":true})");
    ASSERT_TRUE(write_preferences(store, read()));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings"),
              R"({"provider":"kimi","model":"k","effort":"medium","syncUrl":"","lastProject":null})");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM settings"), "1");
}

TEST_F(SettingsTest, RemovingTheLastProjectClearsOnlyThatField) {
    Preferences p{"claude", "m", ReasoningEffort::low, "https://x", "p"};
    ASSERT_TRUE(write_preferences(store, p));
    ASSERT_TRUE(save_project(store, ProjectView{.project = testing::small_map("p")}));
    ASSERT_TRUE(remove_project_rows(store, "p"));
    p.lastProject.reset();
    EXPECT_EQ(read(), p);
}

TEST_F(SettingsTest, ToolAccessReadsOnlyTheThreeJsonStrings) {
    auto level = [&] {
        auto a = read_tool_access(store);
        EXPECT_TRUE(a) << a.error().joined();
        return a ? *a : ToolAccess::builtin;
    };
    EXPECT_EQ(level(), ToolAccess::ask);

    ASSERT_TRUE(write_tool_access(store, ToolAccess::builtin));
    ASSERT_TRUE(write_tool_access(store, ToolAccess::builtin));
    EXPECT_EQ(scalar(store, "SELECT value FROM device_tool_access WHERE id = 1"), "\"builtin\"");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM device_tool_access"), "1");
    EXPECT_EQ(level(), ToolAccess::builtin);

    struct Case {
        const char* stored;
        ToolAccess expected;
    };
    const Case cases[] = {
        {"\"sensitive\"", ToolAccess::sensitive}, {R"({"sensitive":null})", ToolAccess::sensitive},
        {" \"builtin\"\n", ToolAccess::builtin},  {"sensitive", ToolAccess::ask},
        {"\"Sensitive\"", ToolAccess::ask},       {"", ToolAccess::ask},
        {"\"builtin\" x", ToolAccess::ask},       {"\"builtin\"\"ask\"", ToolAccess::ask},
    };
    for (const auto& c : cases) {
        exec(store, "UPDATE device_tool_access SET value = ?1 WHERE id = 1", {c.stored});
        EXPECT_EQ(level(), c.expected) << c.stored;
    }
}

}  // namespace
}  // namespace mirrowlane::store
