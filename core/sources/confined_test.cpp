#include "core/sources/confined.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "core/sources/test_tree.hpp"

namespace mirrowlane::sources {
namespace {

using testing::os_error;
using testing::TempTree;
namespace fs = std::filesystem;

// One text per outcome, so a table can say what it expects in a single column.
std::string outcome(const Result<std::optional<std::string>>& read) {
    if (!read) return "error: " + read.error().joined();
    if (!*read) return "absent";
    return "bytes: " + **read;
}

std::string outcome(const Result<fs::path>& resolved) {
    if (!resolved) return "error: " + resolved.error().joined();
    return "path: " + resolved->string();
}

std::string message(std::string_view prefix, std::string_view path) {
    std::string text(prefix);
    return text.append(path);
}

std::string message(std::string_view prefix, std::string_view path, int err) {
    return message(prefix, path).append(": ").append(os_error(err));
}

class ConfinedRead : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("project/real.txt", "real");
        tree.write("project/a/b/c.txt", "deep");
        tree.write("project/real/docs/x.txt", "docs");
        tree.write("project/b.txt", "bee");
        tree.write("outside/secret.txt", "secret");
        tree.write("outside/dir/secret.txt", "secret in dir");
    }

    TempTree tree;
};

TEST_F(ConfinedRead, ReadsWithinTheFolderAndRefusesEverythingElse) {
    struct Case {
        std::string_view name;
        std::function<void(const TempTree&)> arrange;
        std::string path;
        std::string expected;
    };
    const std::string out = tree.outside().string();
    const std::string project = tree.project().string();
    const std::vector<Case> cases = {
        {"plain file", {}, "real.txt", "bytes: real"},
        {"nested file", {}, "a/b/c.txt", "bytes: deep"},
        {"no such file", {}, "none.txt", "absent"},
        {"no such folder on the way", {}, "none/x.txt", "absent"},
        {"a folder", {}, "a/b", "error: " + message("Исходник не является файлом: ", "a/b")},
        {"through a file", {}, "real.txt/x", "error: " + message("Не удалось проверить ", "real.txt/x", ENOTDIR)},
        {"unsafe path", {}, "a/../real.txt", "error: Недопустимый путь: a/../real.txt"},
        {"absolute path", {}, "/etc/passwd", "error: Недопустимый путь: /etc/passwd"},
        // Links that leave the folder, in every shape.
        {"file linked outside", [&](auto& t) { t.link("project/leak.txt", out + "/secret.txt"); }, "leak.txt",
         "error: " + message("Исходник находится за пределами проекта: ", "leak.txt")},
        {"parent folder linked outside", [&](auto& t) { t.link("project/sub", out + "/dir"); }, "sub/secret.txt",
         "error: " + message("Исходник находится за пределами проекта: ", "sub/secret.txt")},
        {"relative link climbing out", [](auto& t) { t.link("project/a/up", "../../outside/secret.txt"); }, "a/up",
         "error: " + message("Исходник находится за пределами проекта: ", "a/up")},
        {"link whose outside target is missing", [&](auto& t) { t.link("project/gone", out + "/nothing.txt"); }, "gone",
         "error: " + message("Исходник находится за пределами проекта: ", "gone")},
        {"inside link, then a link out",
         [](auto& t) {
             t.link("project/hop", "a/hop2");
             t.link("project/a/hop2", "../../outside/secret.txt");
         },
         "hop", "error: " + message("Исходник находится за пределами проекта: ", "hop")},
        {"absolute link beside the folder's own path",
         [&](auto& t) { t.link("project/near", project + "-other/real.txt"); }, "near",
         "error: " + message("Исходник находится за пределами проекта: ", "near")},
        // Links that stay inside are followed.
        {"file linked inside", [](auto& t) { t.link("project/alias.txt", "real.txt"); }, "alias.txt", "bytes: real"},
        {"folder linked inside", [](auto& t) { t.link("project/docs", "real/docs"); }, "docs/x.txt", "bytes: docs"},
        {"link climbing back within", [](auto& t) { t.link("project/a/b/up", "../../b.txt"); }, "a/b/up", "bytes: bee"},
        {"absolute link into the folder", [&](auto& t) { t.link("project/abs", project + "/a/b/c.txt"); }, "abs",
         "bytes: deep"},
        {"dangling inside link", [](auto& t) { t.link("project/dangling", "nothing.txt"); }, "dangling", "absent"},
        {"link loop", [](auto& t) { t.link("project/loop", "loop"); }, "loop",
         "error: " + message("Не удалось проверить ", "loop", ELOOP)},
    };
    for (const Case& c : cases) {
        if (c.arrange) c.arrange(tree);
        EXPECT_EQ(outcome(read_source_file(tree.project(), c.path)), c.expected) << c.name;
    }
}

TEST_F(ConfinedRead, ResolvesToTheCanonicalFileWithTheSameRefusals) {
    tree.link("project/alias.txt", "real.txt");
    tree.link("project/docs", "real/docs");
    tree.link("project/leak.txt", tree.outside() / "secret.txt");
    tree.link("via", "project");
    struct Case {
        std::string_view name;
        fs::path folder;
        std::string path;
        std::string expected;
    };
    const fs::path p = tree.project();
    const Case cases[] = {
        {"plain file", p, "a/b/c.txt", "path: " + (p / "a/b/c.txt").string()},
        {"file link resolved", p, "alias.txt", "path: " + (p / "real.txt").string()},
        {"folder link resolved", p, "docs/x.txt", "path: " + (p / "real/docs/x.txt").string()},
        {"folder given through a link", tree.root() / "via", "real.txt", "path: " + (p / "real.txt").string()},
        {"no such file", p, "none.txt", "error: " + message("Не удалось открыть ", "none.txt", ENOENT)},
        {"no such folder", tree.root() / "nowhere", "real.txt",
         "error: " + message("Не удалось открыть ", "real.txt", ENOENT)},
        {"outside", p, "leak.txt", "error: " + message("Исходник находится за пределами проекта: ", "leak.txt")},
        {"a folder", p, "real", "error: " + message("Исходник не является файлом: ", "real")},
        {"unsafe", p, "a//b", "error: Недопустимый путь: a//b"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(resolve_source_path(c.folder, c.path)), c.expected) << c.name;
}

TEST_F(ConfinedRead, RefusesAFifoWithoutWaitingForAWriter) {
    ASSERT_EQ(::mkfifo((tree.project() / "pipe").c_str(), 0600), 0) << os_error(errno);
    EXPECT_EQ(outcome(read_source_file(tree.project(), "pipe")),
              "error: " + message("Исходник не является файлом: ", "pipe"));
}

TEST_F(ConfinedRead, AMissingFolderHoldsNoFiles) {
    EXPECT_EQ(outcome(read_source_file(tree.root() / "nowhere", "real.txt")), "absent");
    EXPECT_EQ(outcome(read_source_file(tree.project() / "real.txt", "x")),
              "error: " + message("Не удалось проверить ", "x", ENOTDIR));
}

TEST_F(ConfinedRead, UnreadableFileIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    fs::permissions(tree.project() / "real.txt", fs::perms::none);
    EXPECT_EQ(outcome(read_source_file(tree.project(), "real.txt")),
              "error: " + message("Не удалось открыть ", "real.txt", EACCES));
}

TEST_F(ConfinedRead, StopsOneBytePastTheLimit) {
    struct Case {
        std::size_t size;
        bool read;
    };
    for (const Case c : {Case{kSourceFileLimit, true}, Case{kSourceFileLimit + 1, false}, Case{0, true}}) {
        tree.write("project/big.bin", std::string(c.size, 'x'));
        Result<std::optional<std::string>> got = read_source_file(tree.project(), "big.bin");
        if (c.read) {
            ASSERT_TRUE(got && *got) << c.size;
            EXPECT_EQ((*got)->size(), c.size);
        } else {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error().joined(), "Исходник слишком велик: big.bin");
        }
    }
}

TEST_F(ConfinedRead, NoticesAFileSwappedForALinkBetweenReads) {
    struct Case {
        std::string_view name;
        std::string path;
        std::function<void(const TempTree&)> swap;
    };
    const Case cases[] = {
        {"file becomes a link out", "real.txt",
         [](auto& t) {
             fs::remove(t.project() / "real.txt");
             t.link("project/real.txt", t.outside() / "secret.txt");
         }},
        {"parent becomes a link out", "a/b/c.txt",
         [](auto& t) {
             t.write("outside/b/c.txt", "secret");
             fs::rename(t.project() / "a/b", t.root() / "moved");
             t.link("project/a/b", t.outside() / "b");
         }},
    };
    for (const Case& c : cases) {
        Result<std::optional<std::string>> before = read_source_file(tree.project(), c.path);
        ASSERT_TRUE(before && *before) << c.name;
        c.swap(tree);
        EXPECT_EQ(outcome(read_source_file(tree.project(), c.path)),
                  "error: " + message("Исходник находится за пределами проекта: ", c.path))
            << c.name;
    }
}

// A name flipped between a file and a link out while reads run: a reader that checks a path and
// then opens it would now and then get the secret.
TEST_F(ConfinedRead, NeverReadsOutsideWhileANameFlips) {
    struct Case {
        std::string_view name;
        std::string path;
        fs::path flipping;  // exchanged with "spare" below the project, over and over
        std::function<void(const TempTree&)> arrange;
    };
    const Case cases[] = {
        {"file and link", "flip.txt", "flip.txt",
         [](auto& t) {
             t.write("project/flip.txt", "inside");
             t.link("project/spare", t.outside() / "secret.txt");
         }},
        {"folder and link", "d/secret.txt", "d",
         [](auto& t) {
             t.write("project/d/secret.txt", "inside");
             t.link("project/spare", t.outside() / "dir");
         }},
    };
    for (const Case& c : cases) {
        c.arrange(tree);
        const fs::path a = tree.project() / c.flipping, b = tree.project() / "spare";
        std::atomic<bool> stop = false;
        std::thread flipper([&] {
            while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        int inside = 0, refused = 0;
        for (int i = 0; i < 3000; ++i) {
            const std::string got = outcome(read_source_file(tree.project(), c.path));
            if (got == "bytes: inside") ++inside;
            else if (got == "error: " + message("Исходник находится за пределами проекта: ", c.path)) ++refused;
            else ADD_FAILURE() << c.name << ": " << got;
        }
        stop = true;
        flipper.join();
        EXPECT_GT(inside + refused, 0) << c.name;
        fs::remove_all(a);
        fs::remove_all(b);
    }
}

}  // namespace
}  // namespace mirrowlane::sources
