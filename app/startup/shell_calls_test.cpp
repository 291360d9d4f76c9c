/*
 * Drives route_call with the real access table, a fake window and real files in a temporary
 * directory. The fixture builds the application context, points ShellFacilities at its access
 * table and at FakeWindow, and sends each call through a CallRecord that waits for the answer.
 * Tests set the fake's answers first, route a call, then compare both the answer and what the
 * window was asked. The write tests depend on order: a save dialog has to return a path before a
 * write to it can succeed.
 */
#include "app/startup/shell_calls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/test_support.hpp"
#include "app/config/app_context.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using platform::FileFilter;
using platform::Theme;
using testing::error_answer;
using testing::json_answer;

// The window as the shell calls see it: records what it was asked, answers dialogs as told.
class FakeWindow final : public platform::WindowHost {
public:
    // Nothing on the routing path asks for an outlet, so null is enough.
    std::shared_ptr<const Outlet> outlet() const override { return nullptr; }
    void minimize() override { actions.push_back("minimize"); }
    void toggle_maximize() override { actions.push_back("toggle_maximize"); }
    bool is_maximized() const override { return maximized; }
    void close() override { actions.push_back("close"); }
    Theme theme() const override { return theme_now; }
    void set_theme(std::optional<Theme> theme) override {
        // The text tells an empty theme from an explicit one, so a test can see that null reached
        // the window as "no choice" and not as light.
        actions.push_back(!theme                  ? "set_theme(system)"
                          : *theme == Theme::dark ? "set_theme(dark)"
                                                  : "set_theme(light)");
    }
    void start_dragging() override { actions.push_back("start_dragging"); }
    void present() override { actions.push_back("present"); }
    void open_dialog(const platform::OpenDialogOptions& options, platform::OpenDialogDone done) override {
        // Keeps the options and answers inside the call itself, so a dialog's answer is already
        // recorded when route_call returns.
        opened = options;
        done(open_answer);
    }
    void save_dialog(const platform::SaveDialogOptions& options, platform::SaveDialogDone done) override {
        saved = options;
        done(save_answer);
    }

    // Holds the actions in the order they came. The queries is_maximized and theme and the two
    // dialogs leave no entry here.
    std::vector<std::string> actions;
    bool maximized = false;
    Theme theme_now = Theme::light;
    // Empty until the first dialog of its kind opens, which lets a test show that none did. A
    // later dialog overwrites the options of an earlier one.
    std::optional<platform::OpenDialogOptions> opened;
    std::optional<platform::SaveDialogOptions> saved;
    // An empty list plays a cancelled dialog; for save_answer below, an empty optional does.
    std::vector<fs::path> open_answer;
    std::optional<fs::path> save_answer;
};

// Opened in binary mode so that the bytes compare exactly. A file that cannot be opened reads as
// an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ShellCallsTest : public testing::ShellFixture {
protected:
    void SetUp() override {
        auto built = config::build_app_context(platform::EmbeddedAssets{});
        ASSERT_TRUE(built) << built.error().joined();
        // The context has to be in place before the next line, because facilities_ keeps a plain
        // pointer to its access table.
        context_.emplace(std::move(*built));
        facilities_.access = &context_->access;
        facilities_.window = &window_;
    }

    // Sends one call and blocks until its answer arrives, which the file writes need because they
    // run on another thread. The defaults describe the application's own page in the window
    // "main".
    Answer route(std::string command, Payload payload, std::string window = "main",
                 std::optional<std::string> foreign = std::nullopt) {
        auto record = std::make_shared<testing::CallRecord>();
        auto call = record->invocation(std::move(command), std::move(payload), std::move(window));
        call.foreign_page = std::move(foreign);
        route_call(shell, facilities_, std::move(call));
        Answer answer = record->wait();
        // Holds route_call to a single answer, as far as can be seen by the time the first one has
        // arrived.
        EXPECT_EQ(record->answer_count(), 1u);
        return answer;
    }
    // Arguments that do not parse fail the test but still go out as an empty object, so the call
    // gets an answer and the test does not crash on the missing value.
    Answer route_json(std::string command, std::string_view arguments) {
        auto parsed = json::parse_value(arguments);
        EXPECT_TRUE(parsed) << arguments;
        return route(std::move(command), Payload(parsed ? *parsed : json::Value::object()));
    }

    std::optional<config::AppContext> context_;
    FakeWindow window_;
    ShellFacilities facilities_;
};

TEST_F(ShellCallsTest, AccessTableDecidesFirst) {
    struct Case {
        std::string command;
        std::string window;
        std::optional<std::string> foreign;
        Answer answer;
    };
    // The bodiless answer a call gets when nothing serves it. It differs from the "not allowed by
    // ACL" error, so the rows below show whether a call was stopped by the access table or got
    // past it.
    const Answer not_found{Answer::Kind::not_found, {}};
    for (const auto& [command, window, foreign, answer] : std::initializer_list<Case>{
             {"plugin:window|minimize", "main", std::nullopt, json_answer("null")},
             {"plugin:window|maximize", "main", std::nullopt,
              error_answer("Command plugin:window|maximize not allowed by ACL")},
             {"plugin:window|set_title", "main", std::nullopt,
              error_answer("Command plugin:window|set_title not allowed by ACL")},
             {"plugin:dialog|message", "main", std::nullopt,
              error_answer("Command plugin:dialog|message not allowed by ACL")},
             {"plugin:updater|check", "main", std::nullopt,
              error_answer("Command plugin:updater|check not allowed by ACL")},
             {"plugin:deep-link|get_current", "main", std::nullopt,
              error_answer("Command plugin:deep-link|get_current not allowed by ACL")},
             // Another window, even one differing only in letter case, is not "main".
             {"plugin:window|minimize", "Main", std::nullopt,
              error_answer("Command plugin:window|minimize not allowed by ACL")},
             // Allowed, but nothing here serves it.
             {"plugin:event|listen", "main", std::nullopt, not_found},
             {"plugin:app|version", "main", std::nullopt, not_found},
             {"list_projects", "main", std::nullopt, json_answer("[]")},
             {"no_such_command", "main", std::nullopt, not_found},
             // A page of another origin reaches none of the application's commands.
             {"list_projects", "main", "https://example.org/",
              error_answer("Command list_projects not allowed by ACL")},
             {"plugin:window|minimize", "main", "https://example.org/",
              error_answer("Command plugin:window|minimize not allowed by ACL")},
         }) {
        auto record = std::make_shared<testing::CallRecord>();
        auto call = record->invocation(command, json::Value::object(), window);
        call.foreign_page = foreign;
        route_call(shell, facilities_, std::move(call));
        // The window label is part of the message because the same command appears in rows that
        // differ only in the caller.
        EXPECT_EQ(record->wait(), answer) << command << " from " << window;
    }
    // Only the one allowed call reached the window.
    EXPECT_EQ(window_.actions, std::vector<std::string>{"minimize"});
}

TEST_F(ShellCallsTest, WindowCommands) {
    // Both are set away from the fake's defaults of false and light, so the answers true and
    // "dark" can only have come from the window.
    window_.maximized = true;
    window_.theme_now = Theme::dark;
    struct Case {
        std::string command;
        std::string arguments;
        Answer answer;
        std::vector<std::string> actions;
    };
    // The rows with no expected actions matter as much as the others: a query must not change the
    // window, and a theme that cannot be read must be rejected before set_theme is called.
    for (const auto& [command, arguments, answer, actions] : std::initializer_list<Case>{
             {"plugin:window|minimize", R"({"label":"main"})", json_answer("null"), {"minimize"}},
             {"plugin:window|toggle_maximize", "{}", json_answer("null"), {"toggle_maximize"}},
             {"plugin:window|internal_toggle_maximize", "{}", json_answer("null"), {"toggle_maximize"}},
             {"plugin:window|close", "{}", json_answer("null"), {"close"}},
             {"plugin:window|start_dragging", "{}", json_answer("null"), {"start_dragging"}},
             {"plugin:window|is_maximized", "{}", json_answer("true"), {}},
             {"plugin:window|theme", "{}", json_answer("\"dark\""), {}},
             {"plugin:window|set_theme", R"({"value":"light"})", json_answer("null"), {"set_theme(light)"}},
             {"plugin:window|set_theme", R"({"value":"dark"})", json_answer("null"), {"set_theme(dark)"}},
             {"plugin:window|set_theme", R"({"value":null})", json_answer("null"), {"set_theme(system)"}},
             {"plugin:window|set_theme", "{}", json_answer("null"), {"set_theme(system)"}},
             {"plugin:window|set_theme",
              R"({"value":"sepia"})",
              error_answer("invalid args `value` for command `plugin:window|set_theme`: unknown variant `sepia`, "
                           "expected `light` or `dark`"),
              {}},
             {"plugin:window|set_theme",
              R"({"value":5})",
              error_answer("invalid args `value` for command `plugin:window|set_theme`: invalid type: integer `5`, "
                           "expected string or map"),
              {}},
         }) {
        // Cleared for each row, so the comparison below sees only what this one command did.
        window_.actions.clear();
        EXPECT_EQ(route_json(command, arguments), answer) << command << " " << arguments;
        EXPECT_EQ(window_.actions, actions) << command << " " << arguments;
    }
}

TEST_F(ShellCallsTest, OpenDialogTakesThePagesOptions) {
    // Two paths with "multiple" come back as a list. The page also sends "recursive", which the
    // decoder does not look for, so it has no effect and causes no error.
    window_.open_answer = {"/home/u/a", "/home/u/b"};
    EXPECT_EQ(
        route_json(
            "plugin:dialog|open",
            R"({"options":{"title":"Папки проекта","directory":true,"multiple":true,"recursive":true,"defaultPath":"/home/u"}})"),
        json_answer(R"(["/home/u/a","/home/u/b"])"));
    // FAIL returns from the test, so the lines below do not dereference an empty optional.
    if (!window_.opened) FAIL() << "window_.opened is empty";
    EXPECT_EQ(window_.opened->title, "Папки проекта");
    EXPECT_TRUE(window_.opened->directory);
    EXPECT_TRUE(window_.opened->multiple);
    // No filters were sent, which reaches the window as an empty list.
    EXPECT_TRUE(window_.opened->filters.empty());
    EXPECT_EQ(window_.opened->default_path, fs::path("/home/u"));

    // Without "multiple" the answer is the bare path and not a list of one.
    window_.open_answer = {"/home/u/client.json"};
    EXPECT_EQ(
        route_json(
            "plugin:dialog|open",
            R"({"options":{"title":"Выбрать JSON OAuth-клиента","filters":[{"name":"JSON","extensions":["json"]}]}})"),
        json_answer(R"("/home/u/client.json")"));
    if (!window_.opened) FAIL() << "window_.opened is empty";
    // These two were true in the dialog before. Left out of this call, they are false again, so
    // nothing carries over from one call to the next.
    EXPECT_FALSE(window_.opened->directory);
    EXPECT_FALSE(window_.opened->multiple);
    ASSERT_EQ(window_.opened->filters.size(), 1u);
    EXPECT_EQ(window_.opened->filters[0].name, "JSON");
    EXPECT_EQ(window_.opened->filters[0].extensions, std::vector<std::string>{"json"});

    // Cancelled, with one path or several asked for.
    window_.open_answer.clear();
    EXPECT_EQ(route_json("plugin:dialog|open", "{}"), json_answer("null"));
    EXPECT_EQ(route_json("plugin:dialog|open", R"({"options":{"multiple":true}})"), json_answer("null"));
}

TEST_F(ShellCallsTest, DialogOptionsThatCannotBeRead) {
    struct Case {
        std::string command;
        std::string arguments;
        std::string error;
    };
    // Each row fails one level deeper than the last: the options value itself, the type of a
    // member, a field missing from a filter, and an item inside a filter's extensions. All four
    // are reported under `options`, the argument the page passed.
    for (const auto& [command, arguments, error] : std::initializer_list<Case>{
             {"plugin:dialog|open", R"({"options":5})",
              "invalid args `options` for command `plugin:dialog|open`: invalid type: integer `5`, expected struct "
              "DialogOptions"},
             {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})",
              "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a "
              "boolean"},
             {"plugin:dialog|save", R"({"options":{"filters":[{"name":"JSON"}]}})",
              "invalid args `options` for command `plugin:dialog|save`: missing field `extensions`"},
             {"plugin:dialog|save", R"({"options":{"filters":[{"name":"JSON","extensions":[1]}]}})",
              "invalid args `options` for command `plugin:dialog|save`: invalid type: integer `1`, expected a string"},
         }) {
        EXPECT_EQ(route_json(command, arguments), error_answer(error)) << arguments;
    }
    // The options are decoded in full before the window is asked, so a bad one opens no dialog at
    // all.
    EXPECT_FALSE(window_.opened);
    EXPECT_FALSE(window_.saved);
    // A bytes payload has no keys to look in, so it is an error even though "options" may be left
    // out of a JSON payload.
    EXPECT_EQ(
        route("plugin:dialog|open", Payload(RawBytes{"x"})),
        error_answer(
            "invalid args `options` for command `plugin:dialog|open`: command plugin:dialog|open expected a value "
            "for key options but the IPC call used a bytes payload"));
}

TEST_F(ShellCallsTest, WritesReachOnlyWhatASaveDialogChose) {
    // The Cyrillic name also shows that a path outside ASCII survives the way to the page and back
    // and still matches its grant.
    const fs::path chosen = dir.path() / "экспорт.json";
    const fs::path other = dir.path() / "other.json";
    // Sends the path in the same text form the save dialog answers with.
    auto write_text = [&](const fs::path& path, std::string_view contents) {
        json::Value arguments{{"path", path.string()}, {"contents", contents}};
        return route("plugin:fs|write_text_file", Payload(arguments));
    };
    const std::string refused_chosen =
        "Writing to " + chosen.string() + " is not allowed: it was not chosen in a save dialog";

    // Before any dialog: nothing may be written.
    EXPECT_EQ(write_text(chosen, "{}"), error_answer(refused_chosen));
    // The refusal comes before the write task is queued, so not even an empty file appears.
    EXPECT_FALSE(fs::exists(chosen));

    // The grant goes to the path the dialog returns. The "defaultPath" sent below is only a
    // suggestion and earns no right to write.
    window_.save_answer = chosen;
    EXPECT_EQ(
        route_json(
            "plugin:dialog|save",
            R"({"options":{"defaultPath":"Проект.json","filters":[{"name":"Карта Mirrowlane","extensions":["json"]}]}})"),
        json_answer(json::Value(chosen.string()).dump()));
    if (!window_.saved) FAIL() << "window_.saved is empty";
    EXPECT_EQ(window_.saved->default_path, fs::path("Проект.json"));
    ASSERT_EQ(window_.saved->filters.size(), 1u);
    EXPECT_EQ(window_.saved->filters[0].name, "Карта Mirrowlane");

    // The very call that was refused above now succeeds; only the dialog in between has changed.
    EXPECT_EQ(write_text(chosen, "{\"schemaVersion\":1}"), json_answer("null"));
    EXPECT_EQ(read_text(chosen), "{\"schemaVersion\":1}");
    // Written again, the file is replaced whole, and no temporary file is left beside it.
    EXPECT_EQ(write_text(chosen, "короче"), json_answer("null"));
    // The new text takes 12 bytes in UTF-8 and the old one 19, so a write that did not replace the
    // whole file would leave 7 old bytes at the end.
    EXPECT_EQ(read_text(chosen), "короче");
    EXPECT_FALSE(fs::exists(chosen.string() + ".tmp"));

    // Bytes go to the same place the same way.
    EXPECT_EQ(route("plugin:fs|write_file",
                    Payload(json::Value{{"path", chosen.string()}, {"contents", {37, 80, 68, 70, 0, 255}}})),
              json_answer("null"));
    // The numbers 37, 80, 68 and 70 are "%PDF", followed by a zero byte and 0xff. The length 6 is
    // given explicitly because a string built from the literal alone would end at the zero after 4
    // characters.
    EXPECT_EQ(read_text(chosen), std::string("%PDF\0\xff", 6));

    // Another path, the same one written otherwise, or one the dialog did not return stay out.
    for (const fs::path& path : {other, dir.path() / "." / "экспорт.json", fs::path("экспорт.json")}) {
        // The second path leads to the very file that was granted and is still refused: the path
        // has to be given as the dialog returned it.
        EXPECT_EQ(write_text(path, "x"),
                  error_answer("Writing to " + path.string() + " is not allowed: it was not chosen in a save dialog"));
    }
    EXPECT_FALSE(fs::exists(other));
    // The "." spelling would have written to this file, so its unchanged bytes show that the
    // refused call wrote nothing.
    EXPECT_EQ(read_text(chosen), std::string("%PDF\0\xff", 6));

    // A cancelled dialog grants nothing.
    window_.save_answer.reset();
    // A cancelled dialog answers null and skips the grant, so the write that follows is refused as
    // before.
    EXPECT_EQ(route_json("plugin:dialog|save", "{}"), json_answer("null"));
    EXPECT_EQ(write_text(other, "x"),
              error_answer("Writing to " + other.string() + " is not allowed: it was not chosen in a save dialog"));
}

TEST_F(ShellCallsTest, WriteArgumentsThatCannotBeRead) {
    window_.save_answer = dir.path() / "doc.pdf";
    // Obtains the grant first, so the rows below can fail only because of their arguments.
    // Contents wrongly accepted would be written to the file and show up in the last check.
    route_json("plugin:dialog|save", "{}");
    const std::string path = (dir.path() / "doc.pdf").string();
    struct Case {
        std::string command;
        json::Value arguments;
        std::string error;
    };
    // The rows cover a missing key, a value of the wrong type, and the integers just outside a
    // byte on both sides, 256 and -1. In {1, 256} the first item is good, yet the whole array is
    // refused.
    for (const auto& [command, arguments, error] : std::initializer_list<Case>{
             {"plugin:fs|write_text_file",
              {{"contents", "x"}},
              "invalid args `path` for command `plugin:fs|write_text_file`: command plugin:fs|write_text_file missing "
              "required key path"},
             {"plugin:fs|write_text_file",
              {{"path", path}},
              "invalid args `contents` for command `plugin:fs|write_text_file`: command plugin:fs|write_text_file "
              "missing required key contents"},
             {"plugin:fs|write_text_file",
              {{"path", path}, {"contents", 5}},
              "invalid args `contents` for command `plugin:fs|write_text_file`: invalid type: integer `5`, expected a "
              "string"},
             {"plugin:fs|write_file",
              {{"path", path}, {"contents", "text"}},
              "invalid args `contents` for command `plugin:fs|write_file`: invalid type: string \"text\", expected a "
              "sequence of bytes"},
             {"plugin:fs|write_file",
              {{"path", path}, {"contents", {1, 256}}},
              "invalid args `contents` for command `plugin:fs|write_file`: invalid value: integer `256`, expected u8"},
             {"plugin:fs|write_file",
              {{"path", path}, {"contents", {-1}}},
              "invalid args `contents` for command `plugin:fs|write_file`: invalid value: integer `-1`, expected u8"},
         }) {
        EXPECT_EQ(route(command, Payload(arguments)), error_answer(error)) << arguments.dump();
    }
    // No row left a file behind, not even the one whose first byte was valid.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ShellCallsTest, WithoutAWindowOnlyTheWritesAreServed) {
    facilities_.window = nullptr;
    const Answer not_found{Answer::Kind::not_found, {}};
    // The answer is not_found and not the ACL error: the access table still allows these commands,
    // and they drop out at the needs_window check.
    for (const char* command : {"plugin:window|minimize", "plugin:window|is_maximized", "plugin:window|theme",
                                "plugin:dialog|open", "plugin:dialog|save"})
        EXPECT_EQ(route_json(command, "{}"), not_found) << command;
    const fs::path path = dir.path() / "x.json";
    // The refusal shows that the write command is served without a window. An unserved command
    // would have answered not_found, while this one got as far as checking the path against the
    // grants.
    EXPECT_EQ(route("plugin:fs|write_text_file", Payload(json::Value{{"path", path.string()}, {"contents", "x"}})),
              error_answer("Writing to " + path.string() + " is not allowed: it was not chosen in a save dialog"));
}

}  // namespace
}  // namespace mirrowlane::app
