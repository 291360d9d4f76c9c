/*
 * GoogleTest cases that pin down how a project folder becomes an ordered list of source files and
 * how those files are then read. Tests that touch the disk build a throwaway TempTree, write files
 * under its project folder and compare the results or the exact error texts. They go from ranking
 * and filtering names, through reading one file and splitting it into lines, to collecting the
 * first readable files of a folder. index_of and failure turn a Result into a plain value, so an
 * error shows up as a failed comparison.
 */
#include "core/research/folder_index.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "core/base/sha256.hpp"
#include "core/sources/test_tree.hpp"

namespace mirrowlane::research {
namespace {

namespace fs = std::filesystem;
using sources::testing::TempTree;

ignore::WalkOptions quiet_options(const TempTree& tree) {
    // No user ignore files of whoever runs the tests.
    ignore::WalkOptions options;
    options.environment = {tree.root() / "home", std::nullopt};
    return options;
}

FolderIndex index_of(const TempTree& tree) {
    auto index = index_folder(tree.project(), quiet_options(tree));
    EXPECT_TRUE(index) << index.error().joined();
    // EXPECT_TRUE records an error but lets the code run on, so the empty index keeps a failed
    // Result from being dereferenced.
    return index ? *index : FolderIndex{};
}

std::string failure(const auto& result) { return result ? std::string("<ok>") : result.error().joined(); }

TEST(FolderIndex, RanksThenDepthThenPath) {
    TempTree tree;
    for (const char* path : {"README.md", "docs/architecture.md", "package.json", "src/main.rs", "yarn.lock",
                             "docs/guide.md", "src/util/text.rs"})
        tree.write(fs::path("project") / path, "x\n");
    // Within a rank the shallower path comes first, so README.md precedes docs/architecture.md and
    // docs/guide.md precedes src/util/text.rs; yarn.lock is not indexed and drops out.
    EXPECT_EQ(index_of(tree), (FolderIndex{"README.md", "docs/architecture.md", "package.json", "src/main.rs",
                                           "docs/guide.md", "src/util/text.rs"}));

    TempTree deep;
    deep.write("project/package.json", "{}");
    deep.write("project/docs/a/b/README.MD", "x");
    // Rank outweighs depth: a README three folders down still precedes a top-level package.json,
    // and its upper-case extension makes no difference.
    EXPECT_EQ(index_of(deep), (FolderIndex{"docs/a/b/README.MD", "package.json"}));
}

TEST(FolderIndex, ClassifiesByNameAndExtension) {
    struct Case {
        std::string_view name;
        std::optional<std::uint8_t> rank;
    };
    // The pairs show which part of a name decides: lib.rs ranks 2 but lib.so is refused, and
    // architecture.md ranks 0 where notes.md, with the same extension, ranks 3. Letter case does
    // not count, as in ReadMe.rst, Main.go and a.GRAPHQL.
    for (auto [name, rank] : std::initializer_list<Case>{{"README", 0},
                                                         {"readme.txt", 0},
                                                         {"ReadMe.rst", 0},
                                                         {"PLAN.md", 0},
                                                         {"architecture.md", 0},
                                                         {"Cargo.toml", 1},
                                                         {"go.mod", 1},
                                                         {"build.gradle.kts", 1},
                                                         {"tauri.conf.json", 1},
                                                         {"Main.go", 2},
                                                         {"index.tsx", 2},
                                                         {"server.py", 2},
                                                         {"lib.rs", 2},
                                                         {"notes.md", 3},
                                                         {"a.GRAPHQL", 3},
                                                         {"x.markdown", 3},
                                                         {"run.ps1", 3},
                                                         {"c.h", 3},
                                                         {"Makefile", std::nullopt},
                                                         {"photo.png", std::nullopt},
                                                         {"lib.so", std::nullopt},
                                                         {"id_rsa", std::nullopt},
                                                         {"x.pem", std::nullopt},
                                                         {"y.key", std::nullopt},
                                                         {"noext", std::nullopt}}) {
        const ignore::WalkEntry entry{name, name, 1, ignore::EntryKind::file};
        const auto classified = classify_file(entry);
        EXPECT_EQ(classified ? std::optional<std::uint8_t>(classified->rank) : std::nullopt, rank) << name;
    }
    // This name and the link's below would pass as files by their .rs extension, so only the entry
    // kind can cause the refusals.
    const ignore::WalkEntry folder{"src.rs", "src.rs", 1, ignore::EntryKind::directory};
    EXPECT_FALSE(classify_file(folder));
    const ignore::WalkEntry link{"a.rs", "a.rs", 1, ignore::EntryKind::symlink};
    EXPECT_FALSE(classify_file(link));
}

TEST(FolderIndex, NamesAModelMustNotSeeAreNeverIndexed) {
    TempTree tree;
    const std::vector<std::string> hidden_or_refused = {
        // Build outputs and dependency folders, whatever their letter case, with all below them.
        "node_modules/x.js", "Target/a.rs", "DIST/b.js", "build/c.c", "gen/d.go", "vendor/e.go", "coverage/f.json",
        "__pycache__/g.py",
        // Hidden names.
        ".env.local", ".env", ".npmrc", ".netrc", ".git-credentials", ".github/workflow.yml", "src/.hidden.rs",
        // Secret-looking names.
        "api-keys.json", "Passwords.txt", "my_secret_notes.md", "db-password.txt", "credentials.json",
        "private-key.txt", "api_key.txt", "apikey.json", "private_key.md", "service-account.json", "conf/token.json",
        "tokens.txt", "access_token.md", "auth_token.yaml", "Secrets/readme.md",
        // Unknown extensions.
        "id_rsa", "server.pem", "tls.key"};
    // Near misses of the token rule: token.json and tokens.txt are refused above, yet a longer
    // word such as tokenizer, or tokens beside other words as in design_tokens and tokens_view,
    // must stay indexed.
    const std::vector<std::string> kept = {"tokenizer.rs", "design_tokens.json", "src/tokens_view.ts", "main.rs"};
    for (const auto& path : hidden_or_refused) tree.write(fs::path("project") / path, "x\n");
    for (const auto& path : kept) tree.write(fs::path("project") / path, "x\n");
    const FolderIndex index = index_of(tree);
    EXPECT_EQ(std::set<std::string>(index.begin(), index.end()), std::set<std::string>(kept.begin(), kept.end()));
}

TEST(FolderIndex, IgnoreFilesLinksAndOddNames) {
    TempTree tree;
    tree.write("project/.gitignore", "ignored.rs\nlogs/\n");
    tree.write("project/ignored.rs", "x");
    tree.write("project/logs/a.txt", "x");
    tree.write("project/kept.rs", "x");
    tree.write("outside/far.rs", "x");
    // The target is an indexed file inside the project, so links are left out for being links, not
    // for where they lead; the next one leads to a folder outside.
    tree.link("project/link.rs", tree.project() / "kept.rs");
    tree.link("project/far", tree.outside());
    tree.write("project/back\\slash.rs", "x");  // would read as another path with "/"
    tree.write("project/dir\\x/inner.rs", "x");
    tree.write("project/bad\xff.rs", "x");  // not UTF-8
    EXPECT_EQ(index_of(tree), (FolderIndex{"kept.rs"}));
}

TEST(FolderIndex, AtMostThirtyThousandWalkResults) {
    TempTree tree;
    fs::create_directories(tree.project() / "many");
    // Every result counts, folders too: one folder and 30,000 files fill the cap, so one file is left out.
    for (int i = 0; i < 30'000; ++i) std::ofstream(tree.project() / "many" / ("f" + std::to_string(i) + ".rs"));
    EXPECT_EQ(index_of(tree).size(), 29'999u);
}

TEST(FolderIndex, MissingFolder) {
    TempTree tree;
    auto index = index_folder(tree.project() / "none", quiet_options(tree));
    // The message is a context followed by the system's reason. collect_repository_sources must
    // give the same text, so an index failure reaches its caller unchanged.
    EXPECT_EQ(failure(index), "Папка проекта недоступна: No such file or directory");
    auto sources = collect_repository_sources(tree.project() / "none", quiet_options(tree));
    EXPECT_EQ(failure(sources), "Папка проекта недоступна: No such file or directory");
}

TEST(ReadTextFile, LimitsAndRefusals) {
    TempTree tree;
    tree.write("project/exact.txt", std::string(kTextFileLimit, 'a'));
    tree.write("project/over.txt", std::string(kTextFileLimit + 1, 'a'));
    // The explicit length of 5 is needed, because a string built from the bare literal would end
    // at the zero byte.
    tree.write("project/zero.txt", std::string("ab\0cd", 5));
    // 0xE9 announces a three-byte sequence but z cannot continue it, so one byte is invalid at
    // index 2. In cut.txt the bytes 0xE2 0x82 are a correct start and the text ends too early,
    // which has its own message.
    tree.write("project/latin1.txt", "ab\xe9z");
    tree.write("project/cut.txt", "ab\xe2\x82");
    tree.write("project/empty.txt", "");
    tree.write("outside/secret.txt", "s");
    // The link's own path has no .. in it, so the refusal must come from where it leads. The ../
    // path names the same existing file and is refused by its form instead, with another message.
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    struct Case {
        std::string_view path;
        std::string expected;
    };
    for (const auto& [path, expected] : std::initializer_list<Case>{
             {"exact.txt", "<ok>"},
             {"empty.txt", "<ok>"},
             {"over.txt", "File is too large or is binary"},
             {"zero.txt", "File is too large or is binary"},
             {"latin1.txt", "invalid utf-8 sequence of 1 bytes from index 2"},
             {"cut.txt", "incomplete utf-8 byte sequence from index 2"},
             {"../outside/secret.txt", "Недопустимый путь: ../outside/secret.txt"},
             {"leak.txt", "Исходник находится за пределами проекта: leak.txt"},
             {"none.txt", "Не удалось открыть none.txt: No such file or directory"},
             {"", "Недопустимый путь: "},
         }) {
        EXPECT_EQ(failure(read_text_file(tree.project(), path)), expected) << path;
    }
    // A success alone would not reveal a shortened text, so the full length is checked too.
    EXPECT_EQ(read_text_file(tree.project(), "exact.txt")->size(), kTextFileLimit);
}

TEST(ReadFileLines, SplitsAndDigests) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    // A line feed ends a line, so a text that ends in one gets no extra empty line. A carriage
    // return is dropped only right before a line feed; alone, between a and b, it stays in the
    // line.
    for (const auto& [text, lines] : std::initializer_list<Case>{
             {"", {}},
             {"\n", {""}},
             {"a\r\nb", {"a", "b"}},
             {"a\rb", {"a\rb"}},
             {"a\n\nb\n", {"a", "", "b"}},
             {"\r\n\r\n", {"", ""}},
         }) {
        const FileLines got = file_lines(text);
        EXPECT_EQ(got.lines, lines) << text;
        // The digest is over the text as given, including the carriage returns and line feeds that
        // the lines no longer hold.
        EXPECT_EQ(got.sha256, sha256_hex(text));
    }
    std::string long_text;
    for (int i = 1; i <= 10'000; ++i) long_text += "line " + std::to_string(i) + "\n";
    TempTree tree;
    tree.write("project/long.txt", long_text);
    auto lines = read_file_lines(tree.project(), "long.txt");
    ASSERT_TRUE(lines) << lines.error().joined();
    EXPECT_EQ(lines->lines.size(), kFileLineLimit);
    // Of 10,000 lines the first 6,000 are kept, yet the digest below covers the whole text, so a
    // change after the cut still alters it.
    EXPECT_EQ(lines->lines.back(), "line 6000");
    EXPECT_EQ(lines->sha256, sha256_hex(long_text));
}

TEST(CollectRepositorySources, FirstReadableFilesOfTheIndex) {
    TempTree tree;
    tree.write("project/README.md", "");                       // empty: skipped
    tree.write("project/package.json", std::string("\0", 1));  // binary: skipped
    tree.write("project/main.rs", "fn main() {}\n");
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "src/f%03d.rs", i);
        tree.write(fs::path("project") / name, "// " + std::to_string(i) + "\n");
    }
    auto collected = collect_repository_sources(tree.project(), quiet_options(tree));
    ASSERT_TRUE(collected) << collected.error().joined();
    ASSERT_EQ(collected->order.size(), kRepositoryFileLimit);
    EXPECT_EQ(collected->order.front(), "main.rs");
    EXPECT_EQ(collected->order[1], "src/f000.rs");
    // Skipped files take no place under the limit: main.rs and f000 to f118 are 1 + 119 = 120
    // files.
    EXPECT_EQ(collected->order.back(), "src/f118.rs");
    EXPECT_EQ(collected->files.size(), kRepositoryFileLimit);
    EXPECT_FALSE(collected->folderId);
    EXPECT_EQ(collected->files.at("src/f007.rs").lines, std::vector<std::string_view>{"// 7"});

    // Two ways to end with nothing: a.png never enters the index, while empty.md enters it and is
    // skipped on reading. Together they give an error instead of an empty result.
    TempTree images;
    images.write("project/a.png", "png");
    images.write("project/empty.md", "");
    EXPECT_EQ(failure(collect_repository_sources(images.project(), quiet_options(images))),
              "В папке не найдено подходящих исходников или документации");
}

}  // namespace
}  // namespace mirrowlane::research
