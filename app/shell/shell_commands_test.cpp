/*
 * Calls the shell commands by name with JSON arguments and compares the exact answers, error texts
 * included. The fixture fills the store directly, past the commands, and signs accounts in to show
 * how a link limits what is listed or opened. Expected project JSON comes from the store's own
 * functions, so those tests cover routing and access rather than the JSON layout. The tool access
 * test also reads the stored level back after calls that must not change it.
 */
#include "app/shell/shell_commands.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/commands/test_support.hpp"
#include "core/store/links.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {
namespace {

using store::testing::small_map;
using testing::error_answer;
using testing::json_answer;

class ShellCommandsTest : public testing::ShellFixture {
protected:
    // Built by a lambda that runs at construction, so the table can be const. It holds the shell
    // commands alone.
    const CommandTable served = [] {
        CommandTable table;
        register_shell_commands(table);
        return table;
    }();

    void import(std::string id, std::string title) {
        auto view = store::import_project(state.store, small_map(std::move(id), std::move(title)), std::nullopt,
                                          std::nullopt, nullptr);
        // A failed ASSERT returns from this helper only: the test is marked failed, but its body
        // runs on.
        ASSERT_TRUE(view) << view.error().joined();
    }
    void link(std::string id, std::string_view account) {
        auto view =
            store::link_project(state.store, small_map(std::move(id), "Shared"), store::ProjectAccess::edit, account);
        ASSERT_TRUE(view) << view.error().joined();
    }
    std::string view_json(std::string_view id) {
        auto view = store::load_project(state.store, id);
        EXPECT_TRUE(view) << view.error().joined();
        // EXPECT does not stop the function, so a failed load has to yield an empty text here
        // instead of reading a missing view.
        return view ? store::project_view_to_json(*view) : "";
    }
    std::string list_json(std::optional<std::string_view> account) {
        auto list = store::list_project_rows(state.store, account);
        EXPECT_TRUE(list) << list.error().joined();
        return list ? store::project_summaries_to_json(*list) : "";
    }
    store::ToolAccess stored_access() {
        auto access = store::read_tool_access(state.store);
        EXPECT_TRUE(access) << access.error().joined();
        // The fallback cannot hide a failed read: the test compares the level with `sensitive` and
        // `builtin`, not with `ask`.
        return access.value_or(store::ToolAccess::ask);
    }
};

TEST_F(ShellCommandsTest, ListProjectsShowsWhatThisAccountMaySee) {
    // An empty store answers an empty array, not null or an error.
    EXPECT_EQ(call(served, "list_projects", "{}").answer, json_answer("[]"));

    import("alpha", "Alpha");
    import("beta", "Beta");
    link("shared", "acc-1");
    // Signed out, the linked project stays out of the list; whatever the page sends is ignored.
    auto signed_out = call(served, "list_projects", R"({"language":"ru","id":5})").answer;
    EXPECT_EQ(signed_out, json_answer(list_json(std::nullopt)));
    // The comparison above takes its expected list from the store, so it would still pass if the
    // store listed the linked project by mistake. Searching for the ids closes that gap.
    EXPECT_EQ(signed_out.body.find("shared"), std::string::npos);
    EXPECT_NE(signed_out.body.find("\"alpha\""), std::string::npos);

    // The rows stay the same and only the account changes, so the extra project in the next answer
    // comes from the matching link.
    sign_in("acc-1");
    auto signed_in = call(served, "list_projects", "{}").answer;
    EXPECT_EQ(signed_in, json_answer(list_json("acc-1")));
    EXPECT_NE(signed_in.body.find("\"shared\""), std::string::npos);
}

TEST_F(ShellCommandsTest, GetProjectAnswersTheStoredView) {
    import("alpha", "Alpha");
    // The additional `language` key shows that unknown arguments are skipped.
    EXPECT_EQ(call(served, "get_project", R"({"id":"alpha","language":"en"})").answer, json_answer(view_json("alpha")));

    struct Case {
        std::string_view arguments;
        std::string_view error;
    };
    // The first case has a well-formed id and fails on the store lookup; the other three fail
    // while the arguments are read. A wrong type, a null and an absent key each have their own
    // text, and `projectId` is not taken as another name for `id`.
    for (auto [arguments, error] : std::initializer_list<Case>{
             {R"({"id":"missing"})", "Проект не найден"},
             {R"({"id":5})",
              "invalid args `id` for command `get_project`: invalid type: integer `5`, expected a string"},
             {R"({"id":null})", "invalid args `id` for command `get_project`: invalid type: null, expected a string"},
             {R"({"projectId":"alpha"})",
              "invalid args `id` for command `get_project`: command get_project missing required key id"},
         }) {
        EXPECT_EQ(call(served, "get_project", arguments).answer, error_answer(std::string(error))) << arguments;
    }
    // The bytes spell valid JSON, yet they are not searched for keys: a raw payload is refused for
    // a command that needs a named value.
    EXPECT_EQ(call_payload(served, "get_project", RawBytes{R"({"id":"alpha"})"}).answer,
              error_answer("invalid args `id` for command `get_project`: command get_project expected a value for key "
                           "id but the IPC call used a bytes payload"));
}

TEST_F(ShellCommandsTest, GetProjectRefusesAProjectLinkedThroughAnotherAccount) {
    link("shared", "acc-1");
    import("own", "Own");

    // The linked project is tried signed out, then with a different account, then with the linking
    // one, and opens only in the last case. The unlinked project opens both signed out and under
    // the different account.
    EXPECT_EQ(call(served, "get_project", R"({"id":"shared"})").answer, error_answer("SHARE_READ_ONLY"));
    EXPECT_EQ(call(served, "get_project", R"({"id":"own"})").answer, json_answer(view_json("own")));
    sign_in("acc-2");
    EXPECT_EQ(call(served, "get_project", R"({"id":"shared"})").answer, error_answer("SHARE_READ_ONLY"));
    EXPECT_EQ(call(served, "get_project", R"({"id":"own"})").answer, json_answer(view_json("own")));
    sign_in("acc-1");
    EXPECT_EQ(call(served, "get_project", R"({"id":"shared"})").answer, json_answer(view_json("shared")));
}

TEST_F(ShellCommandsTest, ToolAccessIsSetFromTheMainWindowOnly) {
    EXPECT_EQ(call(served, "set_tool_access", R"({"access":"sensitive"})").answer, json_answer("\"sensitive\""));
    EXPECT_EQ(stored_access(), store::ToolAccess::sensitive);

    // The last argument names the calling window; calls without it come from the main window. The
    // value sent differs from the stored one, so the check that follows would notice a write made
    // before the refusal.
    EXPECT_EQ(call(served, "set_tool_access", R"({"access":"builtin"})", "settings").answer,
              error_answer("Tool access must be configured from the main window"));
    EXPECT_EQ(stored_access(), store::ToolAccess::sensitive);

    struct Case {
        std::string_view arguments;
        std::string_view reason;
    };
    // All three are rejected while the argument is read, before the handler runs. The list of
    // expected names in the first text follows the order of tool_access_names.
    for (auto [arguments, reason] : std::initializer_list<Case>{
             {R"({"access":"always"})", "unknown variant `always`, expected one of `ask`, `sensitive`, `builtin`"},
             {R"({"access":null})", "invalid type: null, expected string or map"},
             {R"({})", "command set_tool_access missing required key access"},
         }) {
        EXPECT_EQ(call(served, "set_tool_access", arguments).answer,
                  error_answer(invalid_args_text("access", "set_tool_access", reason)))
            << arguments;
    }
    // Still the level set by the first call, so none of the rejected arguments reached the store.
    EXPECT_EQ(stored_access(), store::ToolAccess::sensitive);

    EXPECT_EQ(call(served, "set_tool_access", R"({"access":"builtin"})").answer, json_answer("\"builtin\""));
    EXPECT_EQ(stored_access(), store::ToolAccess::builtin);
}

TEST_F(ShellCommandsTest, SystemLocalesComeFromTheEnvironment) {
    // These variables belong to the whole process, so they are set or cleared here instead of
    // being inherited from the machine. LANGUAGE gives ru-RU and en, in its own order, and LANG
    // adds en-US; the encoding is dropped and the underscore becomes a hyphen. The empty LC_ALL
    // does not hide LANG.
    setenv("LANGUAGE", "ru_RU.UTF-8:en", 1);
    setenv("LC_ALL", "", 1);
    unsetenv("LC_MESSAGES");
    setenv("LANG", "en_US.UTF-8", 1);
    EXPECT_EQ(call(served, "system_locales", R"({"x":1})").answer, json_answer(R"(["ru-RU","en","en-US"])"));

    // LC_ALL is still empty and LC_MESSAGES still unset from above, which leaves LANG alone. The C
    // locale names no language, so the list is empty.
    unsetenv("LANGUAGE");
    setenv("LANG", "C.UTF-8", 1);
    EXPECT_EQ(call(served, "system_locales", "{}").answer, json_answer("[]"));
}

TEST_F(ShellCommandsTest, NamesThatAreNotServedAreNotTaken) {
    // Names match exactly: a prefix or suffix, another letter case or a trailing space leaves the
    // call unhandled, which differs from an error answer.
    for (std::string_view name : {"as", "list_projects_", "List_projects", "get_project ", "invoke"})
        EXPECT_FALSE(call(served, std::string(name), "{}").handled) << name;
}

}  // namespace
}  // namespace mirrowlane::app
