/*
 * Checks SaveScope::write on granted paths against the real file system: the error text when the
 * folder is missing, and the content and mode of a newly created file.
 */
#include "platform/fs_scope/save_scope.hpp"
#include "core/base/test_temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirrowlane::platform {
namespace {

namespace fs = std::filesystem;

class SaveScopeTest : public ::testing::Test {
protected:
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    TempDir temp_;
    // Initialised from temp_, so it must be declared after it.
    fs::path root_ = temp_.path();
    SaveScope scope_;
};

TEST_F(SaveScopeTest, AChosenFileInAFolderThatWentAway) {
    // The folder "gone" is never created, so the path is admitted and the failure comes from the
    // write itself.
    const fs::path file = root_ / "gone" / "doc.md";
    scope_.grant(file);
    auto written = scope_.write(file, "text");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().joined(), "Не удалось записать файл " + file.string() + ": No such file or directory");
}

TEST_F(SaveScopeTest, ANewFileGetsTheUsualMode) {
    const fs::path file = root_ / "doc.md";
    scope_.grant(file);
    // Fixes the mask so that the result does not depend on the environment: 0644 has no bits in
    // 022 and stays 0644.
    const mode_t old_mask = ::umask(022);
    auto written = scope_.write(file, "# Title\n");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().joined();
    EXPECT_EQ(read(file), "# Title\n");
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace mirrowlane::platform
