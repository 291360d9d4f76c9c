/*
 * Checks both lookups against real entries made in a temporary folder, among them links, a link to
 * nothing and a named pipe.
 */
#include "core/base/file_info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/test_temp_dir.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;

TEST(FileInfo, KindsFollowLinks) {
    TempDir temp;
    const fs::path& root = temp.path();
    fs::create_directory(root / "folder");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "folder", root / "to-folder");
    // The target is never created, so following the link fails and the result is missing, although
    // the link itself exists.
    fs::create_symlink(root / "gone", root / "dangling");
    // A pipe is neither a folder nor a regular file, which makes it reach the last return of
    // file_kind.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        FileKind kind;
    };
    for (auto [name, kind] : std::initializer_list<Case>{{"folder", FileKind::directory},
                                                         {"file", FileKind::regular},
                                                         {"to-folder", FileKind::directory},
                                                         {"dangling", FileKind::missing},
                                                         {"absent", FileKind::missing},
                                                         {"pipe", FileKind::other}})
        EXPECT_EQ(file_kind(root / name), kind) << name;
}

TEST(FileInfo, RealPathResolvesLinksAndDotsOrGivesTheErrno) {
    TempDir temp;
    const fs::path& root = temp.path();
    fs::create_directories(root / "a" / "b");
    fs::create_directory_symlink(root / "a" / "b", root / "link");
    // The link is followed before ".." applies: link is a/b, its parent is a, and b below that
    // gives a/b. Cancelling "link/.." as text would look for a "b" directly under the root, where
    // there is none.
    auto resolved = real_path(root / "link" / ".." / "b" / ".");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, root / "a" / "b");
    auto missing = real_path(root / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace mirrowlane
