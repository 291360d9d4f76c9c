/*
 * Runs folder linking against a real database file and real directories in a temporary tree: each
 * fixture test saves a project, links or unlinks folders, then compares the returned view and,
 * where it matters, the raw rows. The two can differ. A linked primary folder shows in the view
 * without a row of its own in project_folders, while a detached one keeps a row the view leaves
 * out. The last test needs no database and resolves ids over a view built by hand.
 */
#include "core/store/folders.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/sha256.hpp"
#include "core/store/projects.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::exec;
using testing::rows;
using testing::small_map;
using testing::TempDir;

// A map that still holds nothing but its start hint.
Project empty_map(std::string id) {
    // The project title and the root card title start out equal, so a test can see that linking
    // the first folder renames both.
    Project p;
    p.projectId = std::move(id);
    p.title = "Новая карта";
    p.rootCardId = "root";
    p.cards = {model::Card{.id = "root", .title = "Новая карта", .body = "Start research to build the project map."}};
    return p;
}

// GoogleTest builds a new fixture object for each test, so no rows or directories carry over. The
// directory is declared before the store because the store's path comes from it, and members are
// destroyed in reverse, so the store goes first.
class FoldersTest : public ::testing::Test {
protected:
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // Answers the canonical path because the tests compare paths and hash them as text: if the
    // temporary directory were itself reached through a symlink, the raw path would differ from
    // the one the store keeps.
    std::string folder(const std::string& name) {
        fs::path path = dir.path() / "src" / name;
        fs::create_directories(path);
        return fs::canonical(path).string();
    }
    // A failed ASSERT here leaves only this helper; the test is marked as failed but goes on with
    // its next line.
    void save(const Project& project) { ASSERT_TRUE(save_project(store, ProjectView{.project = project})); }
    // Keeps the order of the view, so comparing the result checks the order of the folders as well
    // as their ids.
    std::vector<std::string> ids(const ProjectView& view) {
        std::vector<std::string> out;
        out.reserve(view.folders.size());
        for (const auto& f : view.folders) out.push_back(f.id);
        return out;
    }
};

TEST_F(FoldersTest, TheFirstFolderOfAnEmptyMapBecomesPrimaryAndNamesIt) {
    // This save already writes one history row, for the root card; renaming that card on linking
    // adds the second one counted below.
    save(empty_map("p"));
    const std::string app = folder("app");
    auto view = bind_folder(store, "p", app, "app");
    ASSERT_TRUE(view) << view.error().joined();
    EXPECT_EQ(view->repository, app);
    // The primary folder is seen twice in a view: as the repository and as an entry under the
    // fixed id "primary", not under an id derived from its path.
    EXPECT_EQ(view->folders, (std::vector<ProjectFolder>{{"primary", "app", app}}));
    EXPECT_EQ(view->project.title, "app");
    EXPECT_EQ(view->project.cards[0].title, "app");
    // The root card's title changed, so the change is in the history.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 2);
}

TEST_F(FoldersTest, AMapWithContentGetsFurtherFoldersOnly) {
    save(small_map("p"));
    const std::string app = folder("app");
    auto view = bind_folder(store, "p", app, "app");
    ASSERT_TRUE(view) << view.error().joined();
    EXPECT_FALSE(view->repository);
    // Built by hand instead of through folder_id_for, so a change to the hash, the prefix or the
    // length of 24 digits shows up here.
    const std::string id = "folder-" + sha256_hex(app).substr(0, 24);
    EXPECT_EQ(view->folders, (std::vector<ProjectFolder>{{id, "app", app}}));
    EXPECT_EQ(view->project.title, "Map");
    // The one row is from the save: linking a further folder changes no card, so it leaves no
    // operation.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_history"), 1);

    // The same directory has the same id in another project.
    save(small_map("q"));
    auto other = bind_folder(store, "q", app, "app");
    ASSERT_TRUE(other);
    EXPECT_EQ(ids(*other), (std::vector<std::string>{id}));
}

TEST_F(FoldersTest, FoldersAlreadyLinkedAreSkipped) {
    save(small_map("p"));
    const std::string a = folder("a");
    const std::string b = folder("b");
    fs::create_directory_symlink(b, dir.path() / "link-to-b");
    // Three inputs give two folders: the second "a" repeats the first within the same call, and
    // the link resolves to b.
    auto view = bind_folders(store, "p", {{a, "a"}, {a, "a"}, {(dir.path() / "link-to-b").string(), "b"}});
    ASSERT_TRUE(view) << view.error().joined();
    ASSERT_EQ(view->folders.size(), 2u);
    // A folder given through a link is kept under its real path.
    EXPECT_EQ(view->folders[1].path, b);
    // The inputs come in reverse, yet the view must stay the same: skipped folders are not moved
    // either.
    auto again = bind_folders(store, "p", {{b, "b"}, {a, "a"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folders, view->folders);
}

TEST_F(FoldersTest, TheTwentyFifthFolderRollsBackTheWholeCall) {
    save(small_map("p"));
    std::vector<FolderInput> first;
    first.reserve(22);
    // The paths differ but the names are all "f", so names need not be unique within a project.
    for (int i = 0; i < 22; ++i) first.push_back({folder("f" + std::to_string(i)), "f"});
    ASSERT_TRUE(bind_folders(store, "p", first));
    const auto before = rows(store, "SELECT * FROM project_folders ORDER BY rowid");

    // With 22 linked, x would be the 23rd, y the 24th and z the 25th. The first two would fit
    // alone, so finding their rows afterwards would mean that part of the call was kept.
    auto failed = bind_folders(store, "p", {{folder("x"), "x"}, {folder("y"), "y"}, {folder("z"), "z"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "К проекту можно подключить до 24 папок");
    EXPECT_EQ(rows(store, "SELECT * FROM project_folders ORDER BY rowid"), before);

    // Exactly at the limit is fine, and the primary folder counts too.
    exec(store, "UPDATE projects SET repository = ?1", {folder("primary")});
    // 22 rows and the repository make 23, and x fills the last place.
    auto filled = bind_folders(store, "p", {{folder("x"), "x"}});
    ASSERT_TRUE(filled) << filled.error().joined();
    EXPECT_EQ(filled->folders.size(), 24u);
    auto over = bind_folder(store, "p", folder("y"), "y");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "К проекту можно подключить до 24 папок");
}

TEST_F(FoldersTest, UnusablePathsFailBeforeAnyWrite) {
    save(small_map("p"));
    std::ofstream(dir.path() / "file.txt") << "x";
    const std::string good = folder("good");
    struct Case {
        std::string path;
        std::string message;
        std::string cause;
    };
    // The good folder comes first in each call, so a write made before all paths were checked
    // would leave a row for the count after the loop. The missing path carries the system's error
    // as its cause; the plain file has no cause, which is compared as an empty text.
    for (const Case& c : std::vector<Case>{{(dir.path() / "missing").string(), "Папка репозитория недоступна",
                                            std::make_error_code(std::errc::no_such_file_or_directory).message()},
                                           {(dir.path() / "file.txt").string(), "Укажите папку репозитория", ""}}) {
        auto failed = bind_folders(store, "p", {{good, "good"}, {c.path, "bad"}});
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_EQ(failed.error().cause() ? failed.error().cause()->message() : "", c.cause);
    }
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_folders"), 0);

    auto unknown = bind_folder(store, "nope", good, "good");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Проект не найден");
    // The access row is added only now because the earlier cases must fail on their paths, not on
    // missing rights.
    exec(store, "INSERT INTO project_access(id, value) VALUES ('p', 'view')");
    auto view_only = bind_folder(store, "p", good, "good");
    ASSERT_FALSE(view_only);
    EXPECT_EQ(view_only.error().message(), "У вас есть доступ только для просмотра");
}

TEST_F(FoldersTest, UnlinkingAndRelinking) {
    save(empty_map("p"));
    const std::string app = folder("app");
    const std::string docs = folder("docs");
    ASSERT_TRUE(bind_folder(store, "p", app, "app"));
    ASSERT_TRUE(bind_folder(store, "p", docs, "docs"));

    // The primary folder is kept aside, not shown.
    auto detached = detach_folder(store, "p", "primary");
    ASSERT_TRUE(detached) << detached.error().joined();
    EXPECT_FALSE(detached->repository);
    EXPECT_EQ(ids(*detached), (std::vector<std::string>{folder_id_for(docs)}));
    // The row still holds the path, which is what lets a later link recognise the folder as the
    // former primary one.
    EXPECT_EQ(rows(store, "SELECT path FROM project_folders WHERE id = 'primary'"),
              (std::vector<std::vector<std::string>>{{app}}));

    // Another folder is not promoted while the kept one waits.
    const std::string lib = folder("lib");
    auto other = bind_folder(store, "p", lib, "lib");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->repository);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_folders WHERE id = 'primary'"), 1);

    // The same folder again becomes primary again.
    auto back = bind_folder(store, "p", app, "app");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->repository, app);
    // The primary folder comes first although it was linked last; the others follow in the order
    // they were linked.
    EXPECT_EQ(ids(*back), (std::vector<std::string>{"primary", folder_id_for(docs), folder_id_for(lib)}));
    // Once restored, the folder lives in the repository field again and its kept row is gone.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM project_folders WHERE id = 'primary'"), 0);

    auto without_docs = detach_folder(store, "p", folder_id_for(docs));
    ASSERT_TRUE(without_docs);
    EXPECT_EQ(ids(*without_docs), (std::vector<std::string>{"primary", folder_id_for(lib)}));
    // The id has the right form but belongs to no linked folder, so the call succeeds and answers
    // the same view.
    auto unchanged = detach_folder(store, "p", "folder-000000000000000000000000");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, *without_docs);
}

// An import names the primary folder directly; a folder already linked as a further one then
// becomes the primary and stays linked once, so unlinking and relinking it work as for any other.
TEST_F(FoldersTest, AFolderAnImportMakesPrimaryIsLinkedOnce) {
    save(small_map("p"));
    const std::string app = folder("app");
    const std::string docs = folder("docs");
    ASSERT_TRUE(bind_folders(store, "p", {{docs, "docs"}, {app, "app"}}));

    // The import passes docs as the repository while docs is still linked under its derived id.
    auto imported = import_project_call(store, small_map("p"), std::nullopt, fs::path(docs));
    ASSERT_TRUE(imported) << imported.error().joined();
    EXPECT_EQ(imported->repository, docs);
    EXPECT_EQ(imported->folders,
              (std::vector<ProjectFolder>{{"primary", "docs", docs}, {folder_id_for(app), "app", app}}));
    // Only app keeps a row: docs moved from the table to the repository, otherwise it would be
    // listed twice.
    EXPECT_EQ(rows(store, "SELECT id, path FROM project_folders"),
              (std::vector<std::vector<std::string>>{{folder_id_for(app), app}}));

    auto detached = detach_folder(store, "p", "primary");
    ASSERT_TRUE(detached) << detached.error().joined();
    EXPECT_FALSE(detached->repository);
    EXPECT_EQ(ids(*detached), (std::vector<std::string>{folder_id_for(app)}));
    auto back = bind_folder(store, "p", docs, "docs");
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(back->repository, docs);
    EXPECT_EQ(ids(*back), (std::vector<std::string>{"primary", folder_id_for(app)}));

    // A project stored with the folder twice is mended by importing it with that folder again.
    exec(store, "INSERT INTO project_folders(project_id, id, path) VALUES ('p', ?1, ?2)", {folder_id_for(docs), docs});
    auto again = import_project_call(store, small_map("p"), std::nullopt, fs::path(docs));
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_EQ(ids(*again), (std::vector<std::string>{"primary", folder_id_for(app)}));
    ASSERT_TRUE(detach_folder(store, "p", "primary"));
}

TEST(FolderPath, ByIdentifier) {
    ProjectView view{.repository = "/src/app",
                     .folders = {{"primary", "app", "/src/app"}, {"folder-1", "docs", "/src/docs"}}};
    EXPECT_EQ(folder_path(view, std::nullopt), "/src/app");
    EXPECT_EQ(folder_path(view, "primary"), "/src/app");
    EXPECT_EQ(folder_path(view, "folder-1"), "/src/docs");
    EXPECT_EQ(folder_path(view, "folder-2"), std::nullopt);
    // Without a repository even "primary" gives no path, rather than an empty one.
    EXPECT_EQ(folder_path(ProjectView{}, "primary"), std::nullopt);

    // The primary folder is held apart from the map of further folders, so two entries in the view
    // leave one in the map.
    sources::SourceFiles set = source_folders(view);
    EXPECT_EQ(set.primary(), fs::path("/src/app"));
    ASSERT_EQ(set.folders().size(), 1u);
    EXPECT_EQ(set.folders().at("folder-1"), fs::path("/src/docs"));
}

}  // namespace
}  // namespace mirrowlane::store
