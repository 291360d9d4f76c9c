/*
 * Compares walk_folder with the real git and rg programs on trees of files written to disk. A Tree
 * describes the files, Sandbox writes it below a temporary folder, and ours() collects what the
 * walk reports there, while git_kept() or rg_files() collects what the reference program keeps; a
 * test then expects equal sets. The tree, the repository and the excludes files must be in place
 * before either side is asked, since both read them from disk. Both sides also share the sandbox's
 * home and XDG folder. Hand-written cases pin down single rules and seeded generators mix them,
 * while the last two tests check links, depth and unreadable folders against fixed answers.
 */
#include "core/ignore/walk.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/test_temp_dir.hpp"
#include "core/ignore/test_process.hpp"

namespace mirrowlane::ignore {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

// A tree of files (path -> content, folders made on the way) and of empty folders.
struct Tree {
    // Keys are relative paths with "/" between names. Rule files such as ".gitignore" are listed
    // here too, with their text as content.
    std::map<std::string, std::string> files;
    std::vector<std::string> folders;
};

// Looks at the first byte of each name in turn, so a dot elsewhere in a name does not count:
// "a/.b/c" is hidden, "a.b/c" is not. An empty path is not hidden.
bool is_hidden_path(std::string_view path) {
    std::size_t start = 0;
    while (start < path.size()) {
        if (path[start] == '.') return true;
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// Every folder and file the tree holds that is not hidden, with the folders on the way.
Paths visible_paths(const Tree& tree) {
    // A set, because files in the same folder add that folder again and again, and because the
    // results it is compared with are sets as well.
    Paths paths;
    auto add = [&](const std::string& path) {
        // Inserts the part before each slash: "a/x/y/b" adds "a", "a/x" and "a/x/y", and the line
        // after the loop adds the whole path.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            paths.insert(path.substr(0, slash));
        paths.insert(path);
    };
    for (const auto& [path, content] : tree.files) add(path);
    for (const std::string& folder : tree.folders) add(folder);
    // Hidden paths have to go because the walk skips them whatever the rules say, while git would
    // keep a ".gitignore" that no pattern matches. Filtering last also catches files inside a
    // hidden folder: ".hidden/a.txt" carries the hidden name in its own path, so nothing of it
    // stays.
    std::erase_if(paths, [](const std::string& path) { return is_hidden_path(path); });
    return paths;
}

// One temporary folder per instance, with the walked tree, the fake home and a scratch folder side
// by side. Since home() lies beside root() and not in it, global excludes and config files do not
// turn up in the walk's results.
class Sandbox {
public:
    Sandbox() {
        fs::create_directories(root());
        fs::create_directories(home());
        fs::create_directories(scratch());
    }

    fs::path root() const { return temp_.path() / "tree"; }
    fs::path home() const { return temp_.path() / "home"; }
    fs::path scratch() const { return temp_.path() / "scratch"; }

    // Makes the parent folders first and replaces a file that is already there. Binary mode keeps
    // the bytes as given, which the cases with "\r\n" and with no final newline depend on.
    void write(const fs::path& path, std::string_view content) const {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    // write() makes the folders that lead to a file, so the second loop is needed just for folders
    // that hold nothing.
    void build(const Tree& tree, const fs::path& at) const {
        for (const auto& [path, content] : tree.files) write(at / path, content);
        for (const std::string& folder : tree.folders) fs::create_directories(at / folder);
    }

    // Must describe the same home and XDG folder as child_env(). If the two drift apart, the walk
    // and git read different global excludes files and the comparison means nothing.
    GitEnvironment environment() const { return {home(), xdg_}; }
    void set_xdg(fs::path xdg) { xdg_ = std::move(xdg); }

    // The environment for git and rg. GIT_CONFIG_NOSYSTEM=1 makes git pass over the system-wide
    // config, so settings of the machine that runs the tests cannot change the answer, and
    // LC_ALL=C keeps messages untranslated. The GIT_ variables listed without a value are ones
    // that would otherwise point git at another config or repository.
    std::map<std::string, std::optional<std::string>> child_env() const {
        std::map<std::string, std::optional<std::string>> env{{"HOME", home().string()},
                                                              {"XDG_CONFIG_HOME", std::nullopt},
                                                              {"GIT_CONFIG_NOSYSTEM", "1"},
                                                              {"GIT_CONFIG_GLOBAL", std::nullopt},
                                                              {"GIT_DIR", std::nullopt},
                                                              {"GIT_WORK_TREE", std::nullopt},
                                                              {"LC_ALL", "C"}};
        if (xdg_) env["XDG_CONFIG_HOME"] = xdg_->string();
        return env;
    }

    testing::Ran run(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input = "") const {
        return testing::run_program(args, cwd, child_env(), scratch(), input);
    }

    // Returns void because ASSERT_EQ requires it. A failed assertion leaves this helper and marks
    // the test as failed, but the calling test carries on.
    void git_init(const fs::path& at) const {
        const auto ran = run({"git", "init", "-q", "."}, at);
        ASSERT_EQ(ran.status, 0) << ran.err;
    }

    // What our walk reports below `at`: folders and files, or files only.
    Paths ours(const fs::path& at, bool files_only = false) const {
        // The entry's path is a view that ends with the visitor's call, so emplace() makes a
        // string of its own from it. With files_only set, folders, links and error entries are
        // left out, which matches rg's list of files.
        Paths paths;
        WalkOptions options;
        options.environment = environment();
        auto walked = walk_folder(
            at, options, [](const WalkEntry&) { return true; },
            [&](const WalkEntry& entry) {
                if (!files_only || entry.kind == EntryKind::file) paths.emplace(entry.path);
                return true;
            });
        // gtest evaluates the streamed message only when the check fails, so error() is not
        // touched after a successful walk.
        EXPECT_TRUE(walked) << walked.error().joined();
        return paths;
    }

    // The paths git does not ignore, asked one by one of `git check-ignore` in the repository at
    // `top`; `prefix` leads from there to the folder the paths are written from.
    Paths git_kept(const fs::path& top, const Paths& candidates, const std::string& prefix = "") const {
        // Each path goes in as prefix + path followed by a NUL. With -z git reads and writes names
        // raw, so names with spaces, quotes or leading "#" need no quoting. The tree must already
        // exist on disk, because git looks there to learn whether a path is a folder when a
        // pattern ends in "/".
        std::string input;
        for (const std::string& path : candidates) input.append(prefix + path).push_back('\0');
        const auto ran = run({"git", "check-ignore", "--no-index", "--stdin", "-z"}, top, input);
        // git check-ignore exits with 0 when at least one path is ignored and with 1 when none is;
        // both are proper answers, and other codes mean that it failed.
        EXPECT_TRUE(ran.status == 0 || ran.status == 1) << ran.err;
        Paths kept = candidates;
        // The output names the ignored paths, each ended by a NUL, so what is left of the
        // candidates is what git keeps. The prefix is cut off again before the lookup: with
        // "sub/", the candidate "a.log" is asked as "sub/a.log", comes back like that and is
        // erased as "a.log".
        for (std::size_t start = 0; start < ran.out.size();) {
            const std::size_t end = ran.out.find('\0', start);
            kept.erase(ran.out.substr(start, end - start).substr(prefix.size()));
            start = end + 1;
        }
        return kept;
    }

    // The files `rg --files --no-require-git` lists below `at`.
    Paths rg_files(const fs::path& at) const {
        // --no-require-git makes rg honour .gitignore outside a repository as well, and
        // --no-config keeps a personal rg configuration out of the result. No path is passed, so
        // rg lists names relative to its working folder, the form ours() uses.
        const auto ran = run({"rg", "--files", "--no-require-git", "--no-config", "--no-messages"}, at);
        // rg exits with 1 when it has no file to list, which is a valid result for a tree whose
        // files are all ignored.
        EXPECT_TRUE(ran.status == 0 || ran.status == 1) << ran.err;
        Paths files;
        // One path per line; this split relies on the trees having no newline in their names.
        for (std::size_t start = 0; start < ran.out.size();) {
            const std::size_t end = ran.out.find('\n', start);
            files.insert(ran.out.substr(start, end - start));
            start = end + 1;
        }
        return files;
    }

private:
    TempDir temp_;
    // Unset means that the global files are looked for at their default place, ".config" in the
    // home folder.
    std::optional<fs::path> xdg_;
};

Tree files(std::initializer_list<std::pair<const std::string, std::string>> entries) {
    Tree tree;
    tree.files = entries;
    return tree;
}

// Failure text with the rules alone: just files with "ignore" or "exclude" in their path are
// printed, as the other files matter only by name.
std::string describe(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree.files)
        if (path.find("ignore") != std::string::npos || path.find("exclude") != std::string::npos)
            text += path + ":\n" + content + "\n";
    return text;
}

// Lists what one side has and the other lacks. "only ours" is a path the walk reported although
// the reference dropped it, "only theirs" one the walk missed; equal sets give an empty string.
std::string difference(const Paths& ours, const Paths& theirs) {
    std::string text;
    for (const auto& path : ours)
        if (!theirs.contains(path)) text += "  only ours: " + path + "\n";
    for (const auto& path : theirs)
        if (!ours.contains(path)) text += "  only theirs: " + path + "\n";
    return text;
}

// The name is a view, so it has to point at something that outlives the case, as the string
// literals in git_cases() do.
struct GitCase {
    std::string_view name;
    Tree tree;
    // Empty means that the file is left as git init made it.
    std::string exclude;               // the repository's info/exclude
    std::vector<std::string> ignored;  // a few paths git must ignore, so the case tests something
    std::vector<std::string> kept;
};

std::vector<GitCase> git_cases() {
    // In the byte-order mark case the "*" right after "\xBF" ends the hex escape; a pattern that
    // starts with a hex digit there would be read as part of the escape, so split the literal if
    // you change it.
    return {
        {"basename anywhere",
         files({{".gitignore", "*.log\n"}, {"a.log", ""}, {"d/b.log", ""}, {"c.txt", ""}}),
         "",
         {"a.log", "d/b.log"},
         {"c.txt"}},
        {"negation after",
         files({{".gitignore", "*.log\n!keep.log\n"}, {"keep.log", ""}, {"x.log", ""}}),
         "",
         {"x.log"},
         {"keep.log"}},
        {"negation before", files({{".gitignore", "!keep.log\n*.log\n"}, {"keep.log", ""}}), "", {"keep.log"}, {}},
        {"directory only",
         files({{".gitignore", "out/\n"}, {"out/a.txt", ""}, {"d/out", ""}}),
         "",
         {"out", "out/a.txt"},
         {"d/out"}},
        {"leading slash anchors",
         files({{".gitignore", "/top.txt\n"}, {"top.txt", ""}, {"d/top.txt", ""}}),
         "",
         {"top.txt"},
         {"d/top.txt"}},
        {"inner slash anchors",
         files({{".gitignore", "d/x.txt\n"}, {"d/x.txt", ""}, {"e/d/x.txt", ""}}),
         "",
         {"d/x.txt"},
         {"e/d/x.txt"}},
        {"leading double star",
         files({{".gitignore", "**/cache\n"}, {"cache", ""}, {"a/b/cache", ""}, {"a/cached", ""}}),
         "",
         {"cache", "a/b/cache"},
         {"a/cached"}},
        {"trailing double star",
         files({{".gitignore", "logs/**\n"}, {"logs/a", ""}, {"logs/b/c", ""}, {"logsx/a", ""}}),
         "",
         {"logs/a", "logs/b/c"},
         {"logs", "logsx/a"}},
        {"inner double star",
         files({{".gitignore", "a/**/b\n"}, {"a/b", ""}, {"a/x/b", ""}, {"a/x/y/b", ""}, {"c/a/b", ""}}),
         "",
         {"a/b", "a/x/b", "a/x/y/b"},
         {"c/a/b"}},
        {"double star inside a name is a star",
         files({{".gitignore", "foo**\nx/**y\n"}, {"foobar", ""}, {"x/ay", ""}, {"x/a/y", ""}}),
         "",
         {"foobar", "x/ay"},
         {"x/a/y"}},
        {"star stays in its folder",
         files({{".gitignore", "d/*.txt\n"}, {"d/a.txt", ""}, {"d/e/a.txt", ""}}),
         "",
         {"d/a.txt"},
         {"d/e/a.txt"}},
        {"question mark",
         files({{".gitignore", "a?c\nd?e/f\n"}, {"abc", ""}, {"ac", ""}, {"d/e/f", ""}, {"dxe/f", ""}}),
         "",
         {"abc", "dxe/f"},
         {"ac", "d/e/f"}},
        {"classes",
         files({{".gitignore", "[ab].txt\n[!x]y.md\n[a-c]z\n[[:digit:]]*.c\n[[:upper:]]*.h\n[^q]w\n"},
                {"a.txt", ""},
                {"c.txt", ""},
                {"ay.md", ""},
                {"xy.md", ""},
                {"bz", ""},
                {"dz", ""},
                {"7a.c", ""},
                {"a7.c", ""},
                {"Ab.h", ""},
                {"ab.h", ""},
                {"pw", ""},
                {"qw", ""}}),
         "",
         {"a.txt", "ay.md", "bz", "7a.c", "Ab.h", "pw"},
         {"c.txt", "xy.md", "dz", "a7.c", "ab.h", "qw"}},
        {"class edge forms",
         files({{".gitignore", "[]]x\n[a-]y\n[[:alpha:][:digit:]]z\n[x\n"},
                {"]x", ""},
                {"-y", ""},
                {"ay", ""},
                {"by", ""},
                {"5z", ""},
                {"[x", ""}}),
         "",
         {"]x", "-y", "ay", "5z"},
         {"by"}},
        {"escapes",
         files({{".gitignore", "\\#hash\n\\!bang\ntrail\\ \nq\\?.txt\n\\*star\n"},
                {"#hash", ""},
                {"!bang", ""},
                {"trail ", ""},
                {"q?.txt", ""},
                {"qa.txt", ""},
                {"*star", ""},
                {"xstar", ""}}),
         "",
         {"#hash", "!bang", "trail ", "q?.txt", "*star"},
         {"qa.txt", "xstar"}},
        {"comments and blanks",
         files({{".gitignore", "# note\n#x.txt\n\n   \nspace.txt   \n"}, {"#x.txt", ""}, {"space.txt", ""}}),
         "",
         {"space.txt"},
         {"#x.txt"}},
        {"carriage returns and a byte-order mark",
         files({{".gitignore", "\xEF\xBB\xBF*.tmp\r\nlast.txt"}, {"a.tmp", ""}, {"last.txt", ""}, {"b.txt", ""}}),
         "",
         {"a.tmp", "last.txt"},
         {"b.txt"}},
        {"deeper file wins",
         files({{".gitignore", "*.txt\n"}, {"sub/.gitignore", "!keep.txt\n"}, {"keep.txt", ""}, {"sub/keep.txt", ""}}),
         "",
         {"keep.txt"},
         {"sub/keep.txt"}},
        {"nested anchoring",
         files({{"sub/.gitignore", "/only.txt\ndeep/x\n"},
                {"sub/only.txt", ""},
                {"sub/deeper/only.txt", ""},
                {"sub/deep/x", ""},
                {"deep/x", ""}}),
         "",
         {"sub/only.txt", "sub/deep/x"},
         {"sub/deeper/only.txt", "deep/x"}},
        {"an ignored folder stays ignored",
         files({{".gitignore", "dir/\n!dir/keep.txt\n"}, {"dir/keep.txt", ""}, {"dir/.gitignore", "!*\n"}}),
         "",
         {"dir", "dir/keep.txt"},
         {}},
        {"a folder's contents can be kept back",
         files({{".gitignore", "dir/*\n!dir/keep.txt\n"}, {"dir/keep.txt", ""}, {"dir/drop.txt", ""}}),
         "",
         {"dir/drop.txt"},
         {"dir", "dir/keep.txt"}},
        {"repository exclude file",
         files({{".gitignore", "!important.bak\n"}, {"a.bak", ""}, {"important.bak", ""}, {"d/x.bak", ""}}),
         "*.bak\n",
         {"a.bak", "d/x.bak"},
         {"important.bak"}},
        {"exclude file anchors at the top", files({{"x.txt", ""}, {"d/x.txt", ""}}), "/x.txt\n", {"x.txt"}, {"d/x.txt"}},
    };
}

// The two sets are compared first, then the case's own lists. The lists matter because equality
// alone would also hold if a pattern had no effect on either side.
TEST(IgnoreWalk, HandWrittenCasesMatchGit) {
    for (const GitCase& c : git_cases()) {
        SCOPED_TRACE(std::string(c.name));
        Sandbox box;
        box.build(c.tree, box.root());
        box.git_init(box.root());
        // Written after git init, since its templates may already have put an info/exclude there,
        // and write() replaces that text.
        if (!c.exclude.empty()) box.write(box.root() / ".git/info/exclude", c.exclude);
        const Paths ours = box.ours(box.root());
        const Paths theirs = box.git_kept(box.root(), visible_paths(c.tree));
        EXPECT_EQ(ours, theirs) << describe(c.tree) << difference(ours, theirs);
        for (const std::string& path : c.ignored) EXPECT_FALSE(ours.contains(path)) << path;
        for (const std::string& path : c.kept) EXPECT_TRUE(ours.contains(path)) << path;
    }
}

// Each case puts the same kind of rules in a different place where git looks for them. In the last
// one both configs name a file: with ~/.gitconfig in charge "*.home" applies and c.home goes,
// while the XDG config would take away a.orig and keep.orig.
TEST(IgnoreWalk, GlobalExcludesFileAsGitFindsIt) {
    struct Case {
        std::string_view name;
        std::string gitconfig;           // ~/.gitconfig
        std::optional<std::string> xdg;  // $XDG_CONFIG_HOME below the sandbox
        std::map<std::string, std::string> home_files;
    };
    const Tree tree = files({{"a.orig", ""}, {"b.xdg", ""}, {"c.home", ""}, {"keep.orig", ""}, {"plain.txt", ""}});
    for (const Case& c : std::initializer_list<Case>{
             {"core.excludesFile",
              "[user]\n\tname = x\n[core]\n\texcludesFile = ~/global-ignore\n",
              std::nullopt,
              {{"global-ignore", "*.orig\n"}}},
             {"quoted, with a comment",
              "[core]\n  excludesfile = \"~/global ignore\" ; mine\n",
              std::nullopt,
              {{"global ignore", "*.orig\n!keep.orig\n"}}},
             {"XDG default", "", "xdg", {{"xdg/git/ignore", "*.xdg\n"}}},
             {"home default", "", std::nullopt, {{".config/git/ignore", "*.home\n"}}},
             {"setting in the XDG config",
              "",
              "xdg",
              {{"xdg/git/config", "[core]\nexcludesFile = ~/from-xdg\n"}, {"from-xdg", "*.orig\n"}}},
             {"~/.gitconfig outranks the XDG config",
              "[core]\nexcludesFile = ~/from-home\n",
              "xdg",
              {{"xdg/git/config", "[core]\nexcludesFile = ~/from-xdg\n"},
               {"from-xdg", "*.orig\n"},
               {"from-home", "*.home\n"}}},
         }) {
        SCOPED_TRACE(std::string(c.name));
        Sandbox box;
        // The folder is set below home(), so the home_files key "xdg/git/ignore" becomes
        // $XDG_CONFIG_HOME/git/ignore. It has to be set before ours() and git_kept(), which read
        // it when they are called.
        if (c.xdg) box.set_xdg(box.home() / *c.xdg);
        if (!c.gitconfig.empty()) box.write(box.home() / ".gitconfig", c.gitconfig);
        for (const auto& [path, content] : c.home_files) box.write(box.home() / path, content);
        box.build(tree, box.root());
        box.git_init(box.root());
        const Paths ours = box.ours(box.root());
        const Paths theirs = box.git_kept(box.root(), visible_paths(tree));
        EXPECT_EQ(ours, theirs) << difference(ours, theirs);
        // The five files hold no ignore file of their own, so fewer than five results proves that
        // a global rule took effect and the sets do not match merely because both are complete.
        EXPECT_LT(ours.size(), visible_paths(tree).size()) << "the global file was not applied";
    }
}

TEST(IgnoreWalk, IgnoreFilesAboveTheRootUpToTheRepositoryTop) {
    Sandbox box;
    const Tree tree = files({{".gitignore", "*.log\nsub/inner/*.md\n"},
                             {"sub/.gitignore", "!keep.log\n"},
                             {"sub/a.log", ""},
                             {"sub/keep.log", ""},
                             {"sub/inner/x.md", ""},
                             {"sub/inner/y.txt", ""},
                             {"sub/z.txt", ""}});
    box.build(tree, box.root());
    box.git_init(box.root());
    Paths below;
    // Rewrites the paths as seen from "sub", as the walk starts there: "sub/inner/x.md" becomes
    // "inner/x.md". "sub" itself has no slash after it and drops out, just as the walk does not
    // report its own root.
    for (const std::string& path : visible_paths(tree))
        if (path.starts_with("sub/")) below.insert(path.substr(4));
    const Paths ours = box.ours(box.root() / "sub");
    EXPECT_EQ(ours, box.git_kept(box.root(), below, "sub/"));
    EXPECT_EQ(ours, (Paths{"inner", "inner/y.txt", "keep.log", "z.txt"}));

    // Above the repository's top, a .gitignore is no longer git's.
    box.write(box.root().parent_path() / ".gitignore", "*.txt\n");
    // If the file above the top were read, its "*.txt" would take inner/y.txt and z.txt out of the
    // result.
    EXPECT_EQ(box.ours(box.root() / "sub"), ours);
    fs::remove(box.root().parent_path() / ".gitignore");
}

TEST(IgnoreWalk, WorktreeReadsItsRepositorysExcludeFile) {
    Sandbox box;
    box.build(files({{"seed.txt", ""}}), box.root());
    box.git_init(box.root());
    // git worktree add needs a commit to check out. Nothing is staged, hence --allow-empty, and
    // the name and address are given on the command line because the sandbox home has no git
    // identity.
    ASSERT_EQ(box.run({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"},
                      box.root())
                  .status,
              0);
    const fs::path worktree = box.root().parent_path() / "worktree";
    ASSERT_EQ(box.run({"git", "worktree", "add", "-q", worktree.string()}, box.root()).status, 0);
    // The rule goes into the main repository's .git folder. A linked worktree has just a ".git"
    // file that points back there, so the walk must follow it to find this exclude file.
    box.write(box.root() / ".git/info/exclude", "*.bak\n");
    const Tree tree = files({{"a.bak", ""}, {"b.txt", ""}, {"d/c.bak", ""}});
    // Comes after git worktree add, which refuses a target folder that already holds files. The
    // commit is empty, so the worktree has no other files than these.
    box.build(tree, worktree);
    const Paths ours = box.ours(worktree);
    EXPECT_EQ(ours, box.git_kept(worktree, visible_paths(tree)));
    EXPECT_EQ(ours, (Paths{"b.txt", "d"}));
}

TEST(IgnoreWalk, NestedRepositoryStartsItsOwnRules) {
    // Inside a repository of its own, the outer .gitignore no longer applies, as ripgrep has it.
    Sandbox box;
    box.build(files({{".gitignore", "*.txt\n"},
                     {"a.txt", ""},
                     {"inner/b.txt", ""},
                     {"inner/.gitignore", "*.md\n"},
                     {"inner/c.md", ""}}),
              box.root());
    box.git_init(box.root() / "inner");
    const Paths ours = box.ours(box.root(), true);
    EXPECT_EQ(ours, box.rg_files(box.root()));
    // The outer "*.txt" drops a.txt but stops at the inner repository, so inner/b.txt stays;
    // inner/c.md falls to the inner repository's own "*.md".
    EXPECT_EQ(ours, (Paths{"inner/b.txt"}));
}

// Random trees and patterns drawn from every rule kind, each checked against git.
struct Generator {
    std::mt19937 rng;
    // The same seed gives the same trees with the same standard library; the distribution's
    // mapping may differ between libraries, so a failing round number may not carry over.
    explicit Generator(unsigned seed) : rng(seed) {}

    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    // pick(100) gives 0 to 99, so chance(20) holds for 0 to 19, and chance(0) does not hold at
    // all.
    bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

    // Some names look like pattern syntax, such as "[x]", "*q", "#h" and "!n". The escaped forms
    // in kGlobs match them literally.
    static constexpr std::string_view kNames[] = {"a",   "b",   "ab",  "ba",   "x.txt", "y.md", "a.c", "B.h",
                                                  "doc", "Doc", "a b", "[x]",  "*q",    "#h",   "!n",  "sub",
                                                  "a1",  "1a",  "log", "l.og", "aa",    "a-b",  "c",   "ab.txt"};
    static constexpr std::string_view kGlobs[] = {"*",     "?",      "a*",           "*.txt",        "[ab]",
                                                  "[!a]*", "[a-c]*", "*b",           "a?",           "\\#h",
                                                  "\\!n",  "\\[x]",  "[[:digit:]]*", "[[:upper:]]*", "\\*q",
                                                  "*.c",   "?.*",    "a\\ b",        "l*g"};

    // Names go in unescaped, so "[x]" acts as a character class, and at the start of a line "#h"
    // turns the line into a comment and "!n" into a negation.
    std::string segment() {
        if (chance(45)) return std::string(kNames[pick(std::size(kNames))]);
        return std::string(kGlobs[pick(std::size(kGlobs))]);
    }

    std::string pattern() {
        std::string p;
        if (chance(20)) p += "!";
        if (chance(20)) p += "/";
        // In 60 of 100 cases pick(1) gives 0 and the pattern has one part; otherwise it has one to
        // three. Patterns without an inner slash, which match at any depth, are thus the most
        // common.
        const std::size_t parts = 1 + pick(chance(60) ? 1 : 3);
        for (std::size_t i = 0; i < parts; ++i) {
            if (i) p += "/";
            p += chance(12) ? "**" : segment();
        }
        if (chance(20)) p += "/";
        // git strips unescaped spaces at the end of a line, so these must not change what the
        // pattern matches.
        if (chance(5)) p += "   ";
        return p;
    }

    std::string ignore_text() {
        std::string text;
        const std::size_t n = 1 + pick(4);
        for (std::size_t i = 0; i < n; ++i) text += pattern() + "\n";
        return text;
    }

    Tree tree(bool with_exclude_marker) {
        Tree tree;
        // Folders are kept as prefixes that end in "/", with "" for the root, so a child's path is
        // plain concatenation.
        std::vector<std::string> folders{""};
        const std::size_t n = 6 + pick(10);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& parent = folders[pick(folders.size())];
            // Keeps trees within the walk's default depth of 16. A folder takes at least two bytes
            // of the prefix ("a/"), so 20 bytes are at most 10 names; a folder made there is the
            // 11th name and its f.txt the 12th. A skipped turn still counts, so a tree can get
            // fewer than n entries.
            if (parent.size() > 20) continue;
            // Built as a string of its own before push_back() below, which may move the vector's
            // storage and leave `parent` dangling.
            const std::string path = parent + std::string(kNames[pick(std::size(kNames))]);
            if (chance(35)) {
                if (!tree.files.contains(path)) {
                    folders.push_back(path + "/");
                    // The file makes the folder exist on disk and gives the rules something to
                    // match inside it.
                    tree.files[path + "/f.txt"] = "";
                }
            } else {
                // A path cannot be both file and folder on disk, so a name that is already a
                // folder is not added as a file.
                bool clash = false;
                for (const auto& folder : folders)
                    if (folder == path + "/") clash = true;
                if (!clash) tree.files[path] = "";
            }
        }
        // The root always gets a .gitignore, so each tree has at least one set of rules; other
        // folders get one 40 times in 100.
        for (const std::string& folder : folders)
            if (folder.empty() || chance(40)) tree.files[folder + ".gitignore"] = ignore_text();
        (void)with_exclude_marker;
        return tree;
    }
};

// Rounds share one generator, so one more or one fewer draw anywhere changes all the trees after
// it. ASSERT_EQ stops at the first mismatch and prints the round with all its rules.
TEST(IgnoreWalk, GeneratedCasesMatchGit) {
    Generator gen(20261219);
    for (int round = 0; round < 300; ++round) {
        Tree tree = gen.tree(false);
        // Some file names were taken by folders later; drop the files that now collide.
        std::erase_if(tree.files, [&](const auto& entry) {
            for (const auto& [other, content] : tree.files)
                if (other.size() > entry.first.size() && other.starts_with(entry.first + "/")) return true;
            return false;
        });
        const std::string exclude = gen.chance(30) ? gen.ignore_text() : "";
        Sandbox box;
        box.build(tree, box.root());
        box.git_init(box.root());
        if (!exclude.empty()) box.write(box.root() / ".git/info/exclude", exclude);
        const Paths ours = box.ours(box.root());
        const Paths theirs = box.git_kept(box.root(), visible_paths(tree));
        ASSERT_EQ(ours, theirs) << "round " << round << "\n"
                                << describe(tree) << "info/exclude:\n"
                                << exclude << difference(ours, theirs);
    }
}

// Compared by files alone, so both lists name files: "build-out/x" stands for the ignored folder.
struct RgCase {
    std::string_view name;
    Tree tree;
    std::vector<std::string> ignored;
    std::vector<std::string> kept;
};

// No repository is made here, so .gitignore must work without one. In the third case the root's
// .ignore keeps sub/keep.txt against the deeper .gitignore, since .ignore files are asked first;
// sub/drop.txt matches no .ignore line and falls to "*.txt".
TEST(IgnoreWalk, IgnoreFilesAndFoldersOutsideARepositoryMatchRipgrep) {
    const std::vector<RgCase> cases = {
        {".ignore", files({{".ignore", "*.log\n"}, {"a.log", ""}, {"b.txt", ""}}), {"a.log"}, {"b.txt"}},
        {".gitignore without a repository",
         files({{".gitignore", "*.tmp\nbuild-out/\n"}, {"a.tmp", ""}, {"build-out/x", ""}, {"c.txt", ""}}),
         {"a.tmp", "build-out/x"},
         {"c.txt"}},
        {".ignore outranks a deeper .gitignore",
         files({{".ignore", "!keep.txt\n"}, {"sub/.gitignore", "*.txt\n"}, {"sub/keep.txt", ""}, {"sub/drop.txt", ""}}),
         {"sub/drop.txt"},
         {"sub/keep.txt"}},
        {"deeper .ignore wins",
         files({{".ignore", "*.md\n"}, {"docs/.ignore", "!guide.md\n"}, {"docs/guide.md", ""}, {"docs/other.md", ""}}),
         {"docs/other.md"},
         {"docs/guide.md"}},
        {"hidden names are skipped",
         files({{".hidden/a.txt", ""}, {".npmrc", ""}, {"shown.txt", ""}}),
         {".npmrc"},
         {"shown.txt"}},
        {".ignore folder rules",
         files({{".ignore", "gen-out/\n/root-only.txt\n"},
                {"gen-out/a.c", ""},
                {"root-only.txt", ""},
                {"d/root-only.txt", ""}}),
         {"gen-out/a.c", "root-only.txt"},
         {"d/root-only.txt"}},
    };
    for (const RgCase& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Sandbox box;
        box.build(c.tree, box.root());
        const Paths ours = box.ours(box.root(), true);
        const Paths theirs = box.rg_files(box.root());
        EXPECT_EQ(ours, theirs) << describe(c.tree) << difference(ours, theirs);
        for (const std::string& path : c.ignored) EXPECT_FALSE(ours.contains(path)) << path;
        for (const std::string& path : c.kept) EXPECT_TRUE(ours.contains(path)) << path;
    }

    // The .ignore of a folder above the root applies too.
    Sandbox box;
    box.build(files({{".ignore", "*.md\n"}, {"child/a.md", ""}, {"child/b.txt", ""}}), box.root());
    // The walk starts in the child, so "*.md" can come only from the folder above. The fixed
    // answer on the next line makes sure that a.md is really gone and the two sides do not just
    // agree.
    EXPECT_EQ(box.ours(box.root() / "child", true), box.rg_files(box.root() / "child"));
    EXPECT_EQ(box.ours(box.root() / "child", true), (Paths{"b.txt"}));
}

TEST(IgnoreWalk, GeneratedIgnoreFilesMatchRipgrep) {
    // Plain rule kinds only, where ripgrep's reading of a pattern is git's.
    static constexpr std::string_view kPatterns[] = {"a",     "b",     "*.txt", "*.md",  "sub/",   "/a",   "!a",
                                                     "!*.md", "x.txt", "doc",   "!sub/", "a/**/b", "**/c", "/sub/a"};
    static constexpr std::string_view kNames[] = {"a", "b", "c", "x.txt", "y.md", "doc", "sub"};
    std::mt19937 rng(77);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 100; ++round) {
        Tree tree;
        std::vector<std::string> folders{""};
        for (int i = 0; i < 12; ++i) {
            const std::string parent = folders[pick(folders.size())];
            // Bounds the depth as in Generator::tree(): 12 bytes are at most 6 names, so the
            // deepest file has 8, below the walk's limit.
            if (parent.size() > 12) continue;
            const std::string path = parent + std::string(kNames[pick(std::size(kNames))]);
            // Skips a name already in use, as a file or as a folder; folders are recognised by the
            // f.txt each one gets.
            if (tree.files.contains(path) || tree.files.contains(path + "/f.txt")) continue;
            bool folder_taken = false;
            for (const auto& [file, content] : tree.files) folder_taken |= file.starts_with(path + "/");
            if (pick(3) == 0 || folder_taken) {
                folders.push_back(path + "/");
                tree.files[path + "/f.txt"] = "";
            } else {
                tree.files[path] = "";
            }
        }
        for (const std::string& folder : folders) {
            // Each folder has an even chance for either file, so both kinds often meet in one tree
            // and their order of precedence is tested along with their patterns.
            for (std::string_view name : {".ignore", ".gitignore"}) {
                if (pick(2)) continue;
                std::string text;
                // One to three lines, drawn with repeats allowed.
                for (std::size_t n = 1 + pick(3); n > 0; --n)
                    text += std::string(kPatterns[pick(std::size(kPatterns))]) + "\n";
                tree.files[folder + std::string(name)] = text;
            }
        }
        std::erase_if(tree.files, [&](const auto& entry) {
            for (const auto& [other, content] : tree.files)
                if (other.starts_with(entry.first + "/")) return true;
            return false;
        });
        Sandbox box;
        box.build(tree, box.root());
        const Paths ours = box.ours(box.root(), true);
        const Paths theirs = box.rg_files(box.root());
        ASSERT_EQ(ours, theirs) << "round " << round << "\n" << describe(tree) << difference(ours, theirs);
    }
}

TEST(IgnoreWalk, LinksAreNotFollowedAndDepthIsBounded) {
    Sandbox box;
    box.write(box.root() / "real/a.txt", "");
    fs::create_directory_symlink(box.root() / "real", box.root() / "link");
    fs::create_symlink(box.root() / "real/a.txt", box.root() / "file-link");
    std::string deep;
    // Gives "d1/d2/.../d17/", one folder more than the default limit, so x.txt would be 18 names
    // deep.
    for (int i = 1; i <= 17; ++i) deep += "d" + std::to_string(i) + "/";
    box.write(box.root() / (deep + "x.txt"), "");

    // emplace() keeps the first kind stored for a path. at() below throws when a path was not met,
    // which fails the test.
    std::map<std::string, EntryKind> seen;
    WalkOptions options;
    options.environment = box.environment();
    ASSERT_TRUE(walk_folder(
        box.root(), options, [](const WalkEntry&) { return true; },
        [&](const WalkEntry& entry) {
            seen.emplace(entry.path, entry.kind);
            return true;
        }));
    EXPECT_EQ(seen.at("link"), EntryKind::symlink);
    EXPECT_EQ(seen.at("file-link"), EntryKind::symlink);
    // a.txt exists behind the link, so this path would show up if the walk entered it.
    EXPECT_FALSE(seen.contains("link/a.txt"));
    std::string sixteen, seventeen;
    // Rebuilds the path without a slash at the end, as the walk reports it: "d1/d2/.../d16".
    for (int i = 1; i <= 16; ++i) sixteen += (i > 1 ? "/d" : "d") + std::to_string(i);
    seventeen = sixteen + "/d17";
    EXPECT_EQ(seen.at(sixteen), EntryKind::directory);  // 16 names deep: still met
    EXPECT_FALSE(seen.contains(seventeen));             // not entered
}

TEST(IgnoreWalk, UnreadableFolderIsAnErrorEntry) {
    // Permission bits do not stop the superuser from reading, so the folder would open and no
    // error entry would come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    Sandbox box;
    box.write(box.root() / "locked/a.txt", "");
    fs::permissions(box.root() / "locked", fs::perms::none);
    // A list and not a map, because the same path is expected twice and the order is part of the
    // check.
    std::vector<std::pair<std::string, EntryKind>> seen;
    WalkOptions options;
    options.environment = box.environment();
    ASSERT_TRUE(walk_folder(
        box.root(), options, [](const WalkEntry&) { return true; },
        [&](const WalkEntry& entry) {
            seen.emplace_back(entry.path, entry.kind);
            return true;
        }));
    // Without its permissions the folder can be neither listed nor emptied, so they are given back
    // before the sandbox goes out of scope.
    fs::permissions(box.root() / "locked", fs::perms::owner_all);
    // The folder is reported when it is met, and again as an error when opening it fails. The walk
    // itself still succeeds, as the assertion above demands.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryKind>>{{"locked", EntryKind::directory},
                                                                    {"locked", EntryKind::error}}));
}

}  // namespace
}  // namespace mirrowlane::ignore
