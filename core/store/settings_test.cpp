/*
 * Runs the preferences and tool access functions against a real database in a temporary folder.
 * Raw texts are planted in the rows to reach states the writers do not produce, and the checks
 * then compare the typed values read, the exact bytes stored and the files kept beside the
 * database. The fixture's helpers record a failure and hand back a fallback value, so a test goes
 * on after a failed read.
 */
#include "core/store/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::TempDir;

// The exact bytes the defaults are stored as; comparing with them pins the key order, the compact
// form and the written null.
constexpr std::string_view kUntouched =
    R"({"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"","lastProject":null})";

// A file that cannot be read gives a marked message instead, so the comparison fails and shows the
// cause.
std::string kept_text(const std::filesystem::path& path) {
    auto text = read_file(path, 1 << 20);
    return text ? *text : "<unreadable: " + text.error().joined() + ">";
}

class SettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // Goes around write_preferences, so the text need not be a valid record.
    void store_settings(const std::string& text) {
        exec(store, "INSERT OR REPLACE INTO settings(id, value) VALUES (1, ?1)", {text});
    }
    std::optional<std::filesystem::path> set_aside(std::uint64_t now) {
        auto kept = set_aside_unreadable_preferences(store, now);
        // The message is built only when the check fails, so error() is asked only of a failed
        // result.
        EXPECT_TRUE(kept) << kept.error().joined();
        // A failed call and an answer of no file both come back empty; only the check above tells
        // them apart.
        return kept ? *kept : std::nullopt;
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

    // The first write into an empty table, so this takes the insert branch of the upsert.
    ASSERT_TRUE(write_preferences(store, read()));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"), kUntouched);
}

TEST_F(SettingsTest, StoredRecordsReadByTheirRules) {
    const Preferences defaults;
    struct Case {
        const char* stored;
        Preferences expected;
    };
    // The retired provider name has to match exactly: "Codex" and "codex " keep their model "o9".
    // A provider given twice falls back to the default although both values are strings. The array
    // form goes by position, so four elements leave only the last project unset. A text cut off
    // after "model": keeps the effort, address and project given before the cut.
    const Case cases[] = {
        {R"({"provider":"codex","model":"o9","effort":"high","syncUrl":"u","lastProject":"p"})",
         {"chatgpt", "gpt-6.2-sol", ReasoningEffort::high, "u", "p"}},
        {R"({"provider":"Codex","model":"o9","syncUrl":""})", {"Codex", "o9", ReasoningEffort::medium, "", {}}},
        {R"({"provider":"codex ","model":"o9","syncUrl":"","lastProject":null})",
         {"codex ", "o9", ReasoningEffort::medium, "", {}}},
        {R"({"extra":[1,{"a":2}],"provider":"kimi","model":"k","effort":"persistent","syncUrl":"s"}  )",
         {"kimi", "k", ReasoningEffort::persistent, "s", {}}},
        {R"(["grok","g","xhigh","s","p"])", {"grok", "g", ReasoningEffort::xhigh, "s", "p"}},
        // Unreadable rows keep the fields that still read; the rest take the defaults.
        {R"({"provider":"kimi","model":"k","effort":"turbo","syncUrl":"s","lastProject":"p"})",
         {"kimi", "k", ReasoningEffort::medium, "s", "p"}},
        {R"({"provider":"kimi","model":"k","lastProject":"p"})", {"kimi", "k", ReasoningEffort::medium, "", "p"}},
        {R"({"provider":"kimi","provider":"x","model":"k","syncUrl":"s"})",
         {"chatgpt", "k", ReasoningEffort::medium, "s", {}}},
        {R"({"provider":"kimi","model":"k","effort":"low","syncUrl":"s"} x)",
         {"kimi", "k", ReasoningEffort::low, "s", {}}},
        {R"(["grok","g","xhigh","s"])", {"grok", "g", ReasoningEffort::xhigh, "s", {}}},
        {R"({"provider":1,"model":"k","syncUrl":"s","lastProject":7})",
         {"chatgpt", "k", ReasoningEffort::medium, "s", {}}},
        {R"({"syncUrl":"https://s","lastProject":"p","effort":{"high":null},"model":)",
         {"chatgpt", "gpt-6.2-sol", ReasoningEffort::high, "https://s", "p"}},
        {R"({"provider":"codex","model":"o9","syncUrl":5,"lastProject":"p"})",
         {"chatgpt", "gpt-6.2-sol", ReasoningEffort::medium, "", "p"}},
        {R"({"extra":{"provider":"x"},"model":"k"})", {"chatgpt", "k", ReasoningEffort::medium, "", {}}},
        {"not json", defaults},
        {"[1,2", defaults},
        {"", defaults},
    };
    for (const auto& c : cases) {
        store_settings(c.stored);
        EXPECT_EQ(read(), c.expected) << c.stored;
    }
}

// The first row is damaged twice, by an unknown effort and a missing syncUrl. The write has to
// keep the salvaged provider beside the newly chosen model.
TEST_F(SettingsTest, AWriteReplacesAnUnreadableRowAndDropsUnknownKeys) {
    store_settings(R"({"provider":"kimi","model":"k","effort":"turbo"})");
    Preferences p = read();
    p.model = "chosen";
    ASSERT_TRUE(write_preferences(store, p));
    EXPECT_EQ(read(), p);

    // This row reads as a record. The typed value has no place for "other", so writing it back
    // loses that key, while the absent effort and last project are written out as medium and null.
    store_settings(R"({"provider":"kimi","model":"k","syncUrl":"","other":true})");
    ASSERT_TRUE(write_preferences(store, read()));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings"),
              R"({"provider":"kimi","model":"k","effort":"medium","syncUrl":"","lastProject":null})");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM settings"), "1");
}

// A change on one connection stores what a read and a write of the same change store, and leaves
// the row's bytes as they are when it answers that nothing changed.
TEST_F(SettingsTest, AChangeStoresWhatAReadAndAWriteWould) {
    // The empty text stands for no row at all, as `reset` below treats it.
    const std::vector<std::string> stored = {
        "",
        R"({"provider":"codex","model":"o9","effort":"high","syncUrl":"u","lastProject":"p"})",
        R"({"provider":"kimi","model":"k","effort":"turbo","lastProject":"q"})",
        R"(["grok","g","xhigh","s","p"])",
        "not json",
    };
    for (const std::string& text : stored) {
        // With both projects, the three texts that hold a last project each meet one change and
        // one refusal: "q" alters the row that holds "p" and leaves the one that holds "q". The
        // other two texts have no last project, so both projects change them.
        for (const char* project : {"p", "q"}) {
            SCOPED_TRACE(text + " / " + project);
            const auto change = [&](Preferences& preferences) {
                // An absent last project equals no text, so it counts as a change.
                if (preferences.lastProject == project) return false;
                preferences.lastProject = project;
                return true;
            };
            // Gives both ways the same starting bytes, so a difference afterwards comes from the
            // way taken.
            const auto reset = [&] {
                exec(store, "DELETE FROM settings");
                if (!text.empty()) store_settings(text);
            };
            reset();
            Preferences expected = read();
            if (change(expected)) {
                ASSERT_TRUE(write_preferences(store, expected));
            }
            // When nothing changed this is the planted text itself, damaged or not, and the single
            // call has to leave the same bytes.
            const std::optional<std::string> apart = scalar(store, "SELECT value FROM settings WHERE id = 1");
            reset();
            ASSERT_TRUE(change_preferences(store, change));
            EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"), apart);
            EXPECT_EQ(read(), expected);
        }
    }
}

// The steps build on each other and share the time 1234 on purpose: the file left by the first
// damaged row is what forces another name on the second.
TEST_F(SettingsTest, AnUnreadableRowIsKeptInAPrivateFileAndRepairedWithWhatStillReads) {
    // Nothing to keep: no row, or one that reads.
    EXPECT_EQ(set_aside(1234), std::nullopt);
    store_settings(std::string(kUntouched));
    EXPECT_EQ(set_aside(1234), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fernhold.db.settings-unreadable-1234"));

    // Unreadable for two reasons: "turbo" is no effort, and " x" follows the record. The non-ASCII
    // key and value and the trailing newline and tab would show a copy that was trimmed or encoded
    // anew.
    const std::string damaged =
        "{\"provider\":\"claude\",\"model\":\"m\",\"effort\":\"turbo\",\"syncUrl\":\"https://sync\","
        "\"lastProject\":\"p1\", \"заметка\":\"\xd0\xb4\"}\n\t x";
    store_settings(damaged);
    const auto kept = set_aside(1234);
    // FAIL returns from the test, so the answer is not dereferenced when it is empty.
    if (!kept) FAIL() << "kept is empty";
    EXPECT_EQ(*kept, dir.path() / "fernhold.db.settings-unreadable-1234");
    struct stat st{};
    ASSERT_EQ(::stat(kept->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: reading and writing for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kept_text(*kept), damaged);
    // Only the effort falls back to its default; the other four fields come from the damaged text.
    const Preferences salvaged{"claude", "m", ReasoningEffort::medium, "https://sync", "p1"};
    EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"), preferences_to_json(salvaged));
    // The repaired row now reads, so the same call finds nothing to keep and makes no second file.
    EXPECT_EQ(set_aside(1234), std::nullopt);

    // A later change of one field keeps the others.
    Preferences chosen = read();
    chosen.model = "m2";
    ASSERT_TRUE(write_preferences(store, chosen));
    EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"),
              R"({"provider":"claude","model":"m2","effort":"medium","syncUrl":"https://sync","lastProject":"p1"})");

    // Another damaged row in the same second gets a file of its own; the first stays as it was.
    store_settings("not json");
    const auto second = set_aside(1234);
    if (!second) FAIL() << "second is empty";
    EXPECT_EQ(*second, dir.path() / "fernhold.db.settings-unreadable-1234-2");
    EXPECT_EQ(kept_text(*second), "not json");
    EXPECT_EQ(kept_text(*kept), damaged);
    // Nothing in "not json" can be salvaged, so the repaired row holds the plain defaults.
    EXPECT_EQ(scalar(store, "SELECT value FROM settings WHERE id = 1"), kUntouched);
}

TEST_F(SettingsTest, RemovingTheLastProjectClearsOnlyThatField) {
    Preferences p{"claude", "m", ReasoningEffort::low, "https://x", "p"};
    ASSERT_TRUE(write_preferences(store, p));
    ASSERT_TRUE(save_project(store, ProjectView{.project = testing::small_map("p")}));
    // Nothing here writes the preferences after the first save, so the cleared field below has to
    // come from this removal.
    ASSERT_TRUE(remove_project_rows(store, "p"));
    // Clears the field in the expected value alone; the comparison then shows that the other four
    // were kept.
    p.lastProject.reset();
    EXPECT_EQ(read(), p);
}

TEST_F(SettingsTest, ToolAccessReadsOnlyTheThreeJsonStrings) {
    auto level = [&] {
        auto a = read_tool_access(store);
        EXPECT_TRUE(a) << a.error().joined();
        // The fallback differs from `ask`, so a failed read cannot pass for the answer most cases
        // expect.
        return a ? *a : ToolAccess::builtin;
    };
    EXPECT_EQ(level(), ToolAccess::ask);

    ASSERT_TRUE(write_tool_access(store, ToolAccess::builtin));
    // The second write meets the existing row and has to replace it, which the count of 1 below
    // confirms.
    ASSERT_TRUE(write_tool_access(store, ToolAccess::builtin));
    EXPECT_EQ(scalar(store, "SELECT value FROM device_tool_access WHERE id = 1"), "\"builtin\"");
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM device_tool_access"), "1");
    EXPECT_EQ(level(), ToolAccess::builtin);

    struct Case {
        const char* stored;
        ToolAccess expected;
    };
    // A known level is taken as a string or as an object with a null value, with white space
    // allowed around it. Missing quotes, another letter case, an empty text or more text after the
    // value all give `ask`.
    const Case cases[] = {
        {"\"sensitive\"", ToolAccess::sensitive}, {R"({"sensitive":null})", ToolAccess::sensitive},
        {" \"builtin\"\n", ToolAccess::builtin},  {"sensitive", ToolAccess::ask},
        {"\"Sensitive\"", ToolAccess::ask},       {"", ToolAccess::ask},
        {"\"builtin\" x", ToolAccess::ask},       {"\"builtin\"\"ask\"", ToolAccess::ask},
    };
    for (const auto& c : cases) {
        // The update needs the row written above; without one, each case would read `ask` whatever
        // its text.
        exec(store, "UPDATE device_tool_access SET value = ?1 WHERE id = 1", {c.stored});
        EXPECT_EQ(level(), c.expected) << c.stored;
    }
}

}  // namespace
}  // namespace mirrowlane::store
