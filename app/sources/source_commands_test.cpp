/*
 * Exercises source reading, prefetching and opening, editor launching, changed-card detection,
 * export and folder binding on real files under a test application's root. The main fixture
 * imports a small project whose hashes match the files just written, and each test then edits,
 * removes or detaches something and checks the answer or the exact message. Editors are replaced
 * by shell scripts that log their arguments, and the tests wait for that log because the script
 * runs as a separate process. Environment variables are swapped through scope guards, so a test
 * leaves them as it found them.
 */
#include "app/sources/source_commands.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/export/export.hpp"
#include "app/folders/folder_commands.hpp"
#include "app/sources/changed_sources.hpp"
#include "app/sources/editor.hpp"
#include "app/state/test_app.hpp"
#include "core/base/sha256.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/map_file.hpp"
#include "core/store/folders.hpp"
#include "core/store/projects.hpp"

namespace mirrowlane::app {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TestApp;

// Sets a variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // Keeps the name as a bare pointer, so it must outlive the guard, as a literal does. The old
    // value is copied before the change, since setenv may invalidate what getenv returned. No
    // value means the variable is unset for the scope.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Guards on one variable may be nested: they are destroyed in reverse order, so the outermost
    // one puts the first value back last.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// `file` is the whole text of the file and `excerpt` just the cited lines, each hashed separately.
// That lets a test change the file while the fragment stays the same. Lines count from 1 with both
// ends included, and the excerpt has no final line break. No folder id is set.
model::Source cite(std::string path, std::uint64_t start, std::uint64_t end, std::string_view excerpt,
                   std::string_view file) {
    return model::Source{.path = std::move(path),
                         .sha256 = sha256_hex(file),
                         .startLine = start,
                         .endLine = end,
                         .fragmentSha256 = sha256_hex(excerpt),
                         .excerpt = std::string(excerpt)};
}

constexpr std::string_view kMain = "line 1\nline 2\nline 3\nline 4\n";
constexpr std::string_view kUtil = "u1\nu2\n";

// A project "src" over folder "repo": "a" cites main.c lines 2-3, "b" cites util.c, "c" and
// "d" depend on "b" and "c".
class SourceCommands : public ::testing::Test {
protected:
    // The hashes come from the same constants that are written to disk, so each source starts out
    // matching its file. A failed assertion here keeps the test body from running on a half-built
    // project.
    void SetUp() override {
        app.write("repo/main.c", kMain);
        app.write("repo/util.c", kUtil);
        model::Project p;
        p.projectId = "src";
        p.title = "Sources";
        p.rootCardId = "a";
        p.cards = {
            model::Card{.id = "a",
                        .title = "A",
                        .body = "[B](card:b) [C](card:c) [D](card:d)",
                        .sources = {cite("main.c", 2, 3, "line 2\nline 3", kMain)}},
            model::Card{.id = "b", .title = "B", .body = "b", .sources = {cite("util.c", 1, 2, "u1\nu2", kUtil)}},
            model::Card{.id = "c", .title = "C", .body = "c", .dependsOn = {"b"}},
            model::Card{.id = "d", .title = "D", .body = "d", .dependsOn = {"c"}},
        };
        auto stored = store::import_project(app.state().store, p, {}, repo(), nullptr);
        ASSERT_TRUE(stored) << error_of(stored);
    }
    fs::path repo() const { return app.root() / "repo"; }
    TestApp app;
};

TEST_F(SourceCommands, ReadSourceAndItsRefusals) {
    auto view = read_source(app.state(), "src", "a", 0);
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_EQ(view->content, "line 2\nline 3");
    EXPECT_FALSE(view->historical);
    // Twenty characters reach the first letter of main.c, which pins `source` as the first key and
    // `path` as the first key inside it.
    EXPECT_EQ(source_read_view_to_json(*view).substr(0, 20), "{\"source\":{\"path\":\"m");

    // Card "a" has a single source, so index 1 is the first one past the end. A missing card gives
    // the same message, while a missing project already fails at loading.
    EXPECT_EQ(error_of(read_source(app.state(), "src", "a", 1)), "Исходник не найден");
    EXPECT_EQ(error_of(read_source(app.state(), "src", "zz", 0)), "Исходник не найден");
    EXPECT_EQ(error_of(read_source(app.state(), "nope", "a", 0)), "Проект не найден");

    // The folder is still linked here, so the missing file is an error even though the source
    // carries an excerpt.
    fs::remove(repo() / "main.c");
    EXPECT_EQ(error_of(read_source(app.state(), "src", "a", 0)), "На этом устройстве нет этого фрагмента кода");
}

TEST_F(SourceCommands, DetachedFolderReadsTheSavedExcerpt) {
    // util.c stays on disk with the same text, so it is the flag, not the content, that tells a
    // detached folder from a linked one.
    ASSERT_TRUE(store::detach_folder(app.state().store, "src", "primary"));
    auto view = read_source(app.state(), "src", "b", 0);
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_TRUE(view->historical);
    EXPECT_EQ(view->content, "u1\nu2");
}

TEST_F(SourceCommands, PrefetchKeepsOrderAndNullsFailures) {
    // The second request names no existing card and leaves an empty slot. The fourth repeats the
    // first and still gets a view of its own.
    auto views = prefetch_source_excerpts(app.state(), "src", {{"a", 0}, {"zz", 0}, {"b", 0}, {"a", 0}});
    ASSERT_TRUE(views) << error_of(views);
    ASSERT_EQ(views->size(), 4u);
    EXPECT_TRUE((*views)[0] && !(*views)[1] && (*views)[2] && (*views)[3]);
    // Five default requests name no card at all, yet the answer is about their number, because the
    // limit is checked before any lookup.
    EXPECT_EQ(error_of(prefetch_source_excerpts(app.state(), "src", std::vector<SourceExcerptRequest>(5))),
              "Выберите до четырёх фрагментов");
    EXPECT_TRUE(prefetch_source_excerpts(app.state(), "src", {})->empty());
}

// A stand-in editor that records its arguments, one a line, in `log`.
fs::path recording_editor(const TestApp& app, const std::string& name, const fs::path& log) {
    // The script writes to a ".part" file and then renames it, so the log appears under its final
    // name only when complete. `wait_for` relies on this, as it checks for existence alone.
    // /bin/mv is spelled in full because one test points PATH at a directory that does not exist.
    const fs::path script =
        app.write("bin/" + name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log.native() +
                                     ".part\n/bin/mv " + log.native() + ".part " + log.native() + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Polls up to 500 times with 10 ms between tries, about five seconds. If the file never appears
// the result is an empty string, so the caller's comparison fails instead of the test hanging.
std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(SourceCommands, OpenSourceStartsTheEditorAtTheFragmentsLine) {
    // The editor is given a path inside the canonical folder, so the expected path must be
    // canonical too in case the test root is reached through a symbolic link.
    const fs::path file = fs::canonical(repo() / "main.c");
    struct Case {
        std::optional<std::uint64_t> line;
        std::uint64_t shown;
    };
    // Each run logs to a new file. With a shared name `wait_for` would find the previous run's log
    // at once and return stale arguments.
    int run = 0;
    for (auto [line, shown] : std::initializer_list<Case>{{std::nullopt, 2}, {3, 3}, {4, 2}}) {
        const fs::path log = app.root() / ("editor-" + std::to_string(run++) + ".log");
        // The script's name matters: "code" is recognised as an editor that takes --goto with
        // file:line.
        ScopedEnv visual("VISUAL", recording_editor(app, "code", log).native());
        auto location = open_source(app.state(), "src", "a", 0, line);
        ASSERT_TRUE(location) << error_of(location);
        EXPECT_EQ(source_location_to_json(*location), "{\"line\":" + std::to_string(shown) + ",\"atLine\":true}");
        EXPECT_EQ(wait_for(log), "--goto\n" + file.native() + ":" + std::to_string(shown) + "\n");
    }

    // Opening needs the real file, so a detached folder is refused here, where reading would still
    // show the saved excerpt.
    ASSERT_TRUE(store::detach_folder(app.state().store, "src", "primary"));
    EXPECT_EQ(error_of(open_source(app.state(), "src", "a", 0, std::nullopt)), "Привяжите папку репозитория");
}

TEST(Editor, KindsAndArguments) {
    struct Case {
        std::string_view program;
        EditorKind kind;
    };
    // The kind follows from the program's file name: directory, letter case and an .exe ending
    // make no difference. "code --wait" is taken as one name rather than a command with an
    // argument, so it is unknown.
    for (auto [program, kind] : std::initializer_list<Case>{{"/usr/bin/code", EditorKind::go_to},
                                                            {"C:/Apps/Code.EXE", EditorKind::go_to},
                                                            {"cursor", EditorKind::go_to},
                                                            {"/opt/idea64.exe", EditorKind::line},
                                                            {"notepad++", EditorKind::notepad_plus_plus},
                                                            {"/usr/bin/vim", EditorKind::unknown},
                                                            {"code --wait", EditorKind::unknown},
                                                            {".exe", EditorKind::unknown}}) {
        EXPECT_EQ(editor_kind(program), kind) << program;
    }

    TestApp app;
    struct Launch {
        std::string name;
        std::string expected;
        bool at_line;
    };
    // Covers a separate --line argument, the number joined to -n, and the file alone. In the last
    // case the launch succeeds but reports that the line was not passed on.
    for (const Launch& l : std::initializer_list<Launch>{{"idea64", "--line\n42\n/f.c\n", true},
                                                         {"notepad++", "-n42\n/f.c\n", true},
                                                         {"vi", "/f.c\n", false}}) {
        const fs::path log = app.root() / (l.name + ".log");
        auto at_line = launch_editor(recording_editor(app, l.name, log), "/f.c", 42);
        ASSERT_TRUE(at_line) << error_of(at_line);
        EXPECT_EQ(*at_line, l.at_line);
        EXPECT_EQ(wait_for(log), l.expected);
    }
    // A program that cannot be started comes back as an error of the launch itself. Only the
    // beginning of the message is compared.
    EXPECT_TRUE(
        error_of(launch_editor(app.root() / "missing/code", "/f.c", 1)).starts_with("Не удалось запустить редактор: "));
}

TEST(Editor, VisualWithArgumentsIsPassedOverForEditor) {
    TestApp app;
    const fs::path log = app.root() / "editor.log";
    const fs::path editor = recording_editor(app, "notepad++", log);
    ScopedEnv visual("VISUAL", editor.native() + " --wait");
    // Hides editors installed on the machine, which could otherwise be found through PATH and
    // change the outcome.
    ScopedEnv path_env("PATH", "/nonexistent");
    ScopedEnv editor_env("EDITOR", editor.native());
    auto at_line = open_in_editor("/tmp/x.sh", 7);
    ASSERT_TRUE(at_line) << error_of(at_line);
    EXPECT_EQ(wait_for(log), "-n7\n/tmp/x.sh\n");

    // This second guard on EDITOR saves the script's path and is destroyed before the first one,
    // so the variable still ends with its original value.
    ScopedEnv no_editor("EDITOR", std::nullopt);
    ScopedEnv no_visual("VISUAL", std::nullopt);
    EXPECT_EQ(error_of(open_in_editor("/tmp/x.sh", 7)), "Не найдена папка Windows");
}

TEST_F(SourceCommands, ChangedSourceCardsFollowDependencies) {
    auto none = changed_source_cards(app.state(), "src", false);
    ASSERT_TRUE(none) << error_of(none);
    EXPECT_TRUE(none->empty());

    app.write("repo/util.c", "u1\nchanged\n");
    // Only util.c changed. Card "b" cites it, "c" depends on "b" and "d" on "c", so the change
    // travels two steps. Card "a" merely links to them in its body, which does not count as a
    // dependency.
    EXPECT_EQ(*changed_source_cards(app.state(), "src", false), (std::vector<std::string>{"b", "c", "d"}));

    // A directory now stands at the cited path, so something exists there but it cannot be read as
    // a file. Card "a" joins the three cards still affected by util.c.
    fs::remove(repo() / "main.c");
    fs::create_directory(repo() / "main.c");
    EXPECT_EQ(*changed_source_cards(app.state(), "src", true), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(error_of(changed_source_cards(app.state(), "nope", false)), "Проект не найден");
}

TEST_F(SourceCommands, ExportKeepsChosenExcerptsOnly) {
    auto none = export_project(app.state(), "src", {});
    ASSERT_TRUE(none) << error_of(none);
    auto plain = model::parse_project_file(*none);
    ASSERT_TRUE(plain) << error_of(plain);
    // With no source chosen, every excerpt is left out of the exported text.
    for (const model::Card& card : plain->cards)
        for (const model::Source& source : card.sources) EXPECT_FALSE(source.excerpt);
    EXPECT_NE(none->find("\n  \"projectId\": \"src\""), std::string::npos) << "pretty-printed";

    // The fragment moved down two lines in a changed file: exported at its new place.
    const std::string moved = "new 0\nnew 1\nline 1\nline 2\nline 3\nline 4\n";
    app.write("repo/main.c", moved);
    // "nowhere.c" matches no source and is passed over without an error.
    auto kept = export_project(app.state(), "src", {"main.c", "nowhere.c"});
    ASSERT_TRUE(kept) << error_of(kept);
    const model::Project exported = *model::parse_project_file(*kept);
    const model::Source& source = exported.cards[0].sources[0];
    EXPECT_EQ(source.startLine, 4u);
    EXPECT_EQ(source.endLine, 5u);
    // The file hash is taken anew from the changed file, so the exported lines and hash describe
    // the same text.
    EXPECT_EQ(source.sha256, sha256_hex(moved));
    EXPECT_EQ(source.excerpt, "line 2\nline 3");
    // util.c was not among the chosen sources, so its excerpt is dropped.
    EXPECT_FALSE(exported.cards[1].sources[0].excerpt);
    // The stored project is untouched.
    EXPECT_EQ(store::load_project(app.state().store, "src")->project.cards[0].sources[0].startLine, 2u);
}

TEST_F(SourceCommands, ExportRefusesAFragmentThatChangedWithoutExcerpt) {
    auto view = *store::load_project(app.state().store, "src");
    // The excerpt is removed from the stored project before the file changes, so the cited text
    // can then be found in neither place. The refusal names the path concerned.
    view.project.cards[1].sources[0].excerpt.reset();
    ASSERT_TRUE(store::save_project(app.state().store, view));
    app.write("repo/util.c", "x1\nx2\n");
    EXPECT_EQ(error_of(export_project(app.state(), "src", {"util.c"})),
              "Актуализируйте карточку перед экспортом: util.c");
    // With its excerpt the stored source is exported unchanged.
    app.write("repo/main.c", "other\ntext\n");
    // The fragment is gone from main.c as well, but its excerpt is stored, so the whole record
    // goes out with its old lines and hash. The changed util.c does not block this export because
    // it was not chosen.
    auto kept = export_project(app.state(), "src", {"main.c"});
    ASSERT_TRUE(kept) << error_of(kept);
    EXPECT_EQ(model::parse_project_file(*kept)->cards[0].sources[0],
              store::load_project(app.state().store, "src")->project.cards[0].sources[0]);
}

TEST(Export, SourceKeys) {
    // A source without a folder id and one in "primary" share the plain path as key; another
    // folder's id is put in front with a colon.
    EXPECT_EQ(source_key({.path = "a.c"}), "a.c");
    EXPECT_EQ(source_key({.path = "a.c", .folderId = "primary"}), "a.c");
    EXPECT_EQ(source_key({.path = "a.c", .folderId = "folder-0123"}), "folder-0123:a.c");
}

// Cards of many small sources: indentation makes the pretty text about twice the compact one.
model::Project map_with_pretty_text_over_limit() {
    model::Project p{.projectId = "big", .title = "Big", .rootCardId = "c0"};
    model::Card card{.title = "Card", .body = "Body"};
    for (int s = 0; s < 48; ++s) card.sources.push_back({.path = "f.c", .startLine = 1, .endLine = 2});
    // Grows by 200 cards between size checks, since each check writes out the whole project. Ids
    // come from the current count, which keeps them unique and makes the first one "c0", the root
    // card.
    for (int i = 0; model::project_to_pretty_json(p).size() <= model::kMapFileLimit; ++i) {
        for (int k = 0; k < 200; ++k) {
            card.id = "c" + std::to_string(p.cards.size());
            p.cards.push_back(card);
        }
    }
    return p;
}

TEST(Export, PrettyOverTwelveMebibytesIsAnsweredCompact) {
    TestApp app;
    const model::Project p = map_with_pretty_text_over_limit();
    // If the compact form were over the limit too, the test would not show that export falls back
    // to it.
    ASSERT_LT(model::project_to_json(p).size(), model::kMapFileLimit);
    auto stored = store::import_project(app.state().store, p, {}, {}, nullptr);
    ASSERT_TRUE(stored) << error_of(stored);
    auto text = export_project(app.state(), "big", {});
    ASSERT_TRUE(text) << error_of(text);
    EXPECT_EQ(*text, model::project_to_json(p));
}

TEST(Folders, TitleForFolder) {
    struct Case {
        std::optional<fs::path> path;
        std::string title;
    };
    const std::string long_name(200, 'n');
    // The title is the last path component, trimmed and cut to 160 characters. A trailing slash is
    // ignored, the root or no path gives the default title, and the byte 0xFF, invalid in UTF-8,
    // becomes the three bytes of U+FFFD.
    for (const Case& c : std::initializer_list<Case>{{fs::path("/home/me/  Repo  "), "Repo"},
                                                     {fs::path("/home/me/repo/"), "repo"},
                                                     {fs::path("/"), "Новый проект"},
                                                     {std::nullopt, "Новый проект"},
                                                     {fs::path("/x/" + long_name), std::string(160, 'n')},
                                                     {fs::path("/x/\xff"), "\xef\xbf\xbd"}}) {
        EXPECT_EQ(project_title_for_folder(c.path), c.title);
    }
}

TEST(Folders, InspectAndBind) {
    TestApp app;
    fs::create_directories(app.root() / "with-git/.git");
    // In a linked worktree .git is a file rather than a directory, and it must count as a
    // repository as well.
    app.write("worktree/.git", "gitdir: elsewhere\n");
    fs::create_directories(app.root() / "plain");
    fs::create_symlink(app.root() / "plain", app.root() / "link");
    app.write("file.txt", "x");

    EXPECT_TRUE(inspect_project_folder((app.root() / "with-git").native())->git);
    EXPECT_TRUE(inspect_project_folder((app.root() / "worktree").native())->git);
    // The link is resolved: name and path in the answer are those of "plain", not "link".
    auto plain = inspect_project_folder((app.root() / "link").native());
    ASSERT_TRUE(plain);
    EXPECT_EQ(folder_inspection_to_json(*plain),
              "{\"name\":\"plain\",\"path\":\"" + (app.root() / "plain").native() + "\",\"git\":false}");
    for (const std::string& bad :
         {std::string("relative"), (app.root() / "file.txt").native(), (app.root() / "missing").native()})
        EXPECT_EQ(error_of(inspect_project_folder(bad)), "Выберите папку проекта") << bad;

    model::Project p{.projectId = "p",
                     .title = "P",
                     .rootCardId = "r",
                     .cards = {{.id = "r", .title = "R", .body = "x"}}};
    ASSERT_TRUE(store::import_project(app.state().store, p, {}, {}, nullptr));
    // All 25 paths are the same folder, so the limit applies to the paths given and not to
    // distinct folders.
    EXPECT_EQ(error_of(
                  bind_repositories(app.state(), "p", std::vector<std::string>(25, (app.root() / "plain").native()))),
              "К проекту можно подключить до 24 папок");
    // One bad path fails the whole call. The empty folder list checked next shows that the valid
    // path before it was not bound either.
    EXPECT_EQ(error_of(bind_repositories(app.state(), "p", {(app.root() / "plain").native(), "relative"})),
              "Выберите папку проекта");
    EXPECT_TRUE(store::load_project(app.state().store, "p")->folders.empty());
    EXPECT_EQ(error_of(bind_repository(app.state(), "unknown", (app.root() / "plain").native())), "Проект не найден");

    auto bound = bind_repository(app.state(), "p", (app.root() / "link").native());
    ASSERT_TRUE(bound) << error_of(bound);
    ASSERT_EQ(bound->folders.size(), 1u);
    EXPECT_EQ(bound->folders[0].path, app.root() / "plain");
    // Detaching an id the project does not have succeeds and leaves the bound folder in place.
    auto detached = detach_repository(app.state(), "p", "folder-unknown");
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->folders.size(), 1u);
}

}  // namespace
}  // namespace mirrowlane::app
