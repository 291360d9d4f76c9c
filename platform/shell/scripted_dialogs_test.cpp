// The dialogs a test answers from a file: answers in order, "cancel", several paths, a save
// taking the first, a dialog past the last line cancelled without using up a line added later.

#include "platform/shell/scripted_dialogs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace mirrowlane::platform {
namespace {

namespace fs = std::filesystem;

// Dialogs that must never be shown: the script answers them all.
class NoWindow final : public WindowHost {
public:
    std::shared_ptr<const Outlet> outlet() const override { return nullptr; }
    void minimize() override {}
    void toggle_maximize() override {}
    bool is_maximized() const override { return false; }
    void close() override {}
    Theme theme() const override { return Theme::light; }
    void set_theme(std::optional<Theme>) override {}
    void start_dragging() override {}
    void present() override {}
    void open_dialog(const OpenDialogOptions&, OpenDialogDone) override { ADD_FAILURE() << "open dialog shown"; }
    void save_dialog(const SaveDialogOptions&, SaveDialogDone) override { ADD_FAILURE() << "save dialog shown"; }
};

TEST(ScriptedDialogs, AnswerFromTheFileInOrderAndRecordWhatWasAsked) {
    std::string pattern = (fs::temp_directory_path() / "mirrowlane-dialogs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern, answers = root / "answers";
    std::ofstream(answers) << "/a\t/б\ncancel\n/x.json\t/y.json\n";

    NoWindow window;
    auto dialogs = with_scripted_dialogs(window, answers);
    std::vector<std::vector<fs::path>> opened;
    std::vector<std::optional<fs::path>> saved;
    auto open = [&](bool multiple) {
        dialogs->open_dialog({.title = "Папки", .directory = true, .multiple = multiple},
                             [&](auto paths) { opened.push_back(paths); });
    };
    open(true);
    open(true);
    dialogs->save_dialog({.filters = {{"JSON", {"json"}}}, .default_path = "p.json"},
                         [&](auto path) { saved.push_back(path); });
    // Past the last line: cancelled, and the line added afterwards answers the next dialog.
    open(false);
    std::ofstream(answers, std::ios::app) << "/c\t/d\n";
    open(false);

    using Paths = std::vector<fs::path>;
    EXPECT_EQ(opened, (std::vector<Paths>{{"/a", "/б"}, {}, {}, {"/c"}}));
    EXPECT_EQ(saved, (std::vector<std::optional<fs::path>>{fs::path("/x.json")}));

    std::ifstream in(answers.string() + ".asked");
    std::stringstream asked;
    asked << in.rdbuf();
    const std::string open_line =
        R"({"defaultPath":null,"dialog":"open","directory":true,"filters":[],"multiple":MULTIPLE,"title":"Папки"})";
    auto with = [&](const char* multiple) {
        std::string line = open_line;
        return line.replace(line.find("MULTIPLE"), 8, multiple) + "\n";
    };
    EXPECT_EQ(
        asked.str(),
        with("true") + with("true") +
            R"({"defaultPath":"p.json","dialog":"save","filters":[{"extensions":["json"],"name":"JSON"}],"title":null})"
            "\n" +
            with("false") + with("false"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace mirrowlane::platform
