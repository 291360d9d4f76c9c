#include "core/base/file_pages.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base/test_temp_dir.hpp"

namespace mirrowlane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

UniqueFd open_file(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// A text of `pages` pages whose every byte tells where it stands.
std::string numbered(std::size_t pages) {
    std::string text(pages * kPage, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i / 7 + i / kPage) % 26);
    return text;
}

// Which of the text's pages are resident, by page.
std::vector<bool> resident(const FilePages& pages) {
    const std::size_t count = (pages.text().size() + kPage - 1) / kPage;
    std::vector<unsigned char> flags(count);
    EXPECT_EQ(::mincore(const_cast<char*>(pages.text().data()), pages.text().size(), flags.data()), 0);
    std::vector<bool> out;
    out.reserve(flags.size());
    for (unsigned char f : flags) out.push_back((f & 1) != 0);
    return out;
}

TEST(FilePages, ReadsTheFileFromWhereItStandsUpToTheLimitAndOneByte) {
    TempDir dir;
    const std::string text = numbered(3) + "tail";
    put(dir.path() / "f", text);
    struct Case {
        const char* name;
        off_t start;
        std::size_t limit;
        std::string_view expected;
    };
    const std::string_view all = text;
    const std::vector<Case> cases = {
        {"whole", 0, 1 << 20, all},
        {"from an offset", 5000, 1 << 20, all.substr(5000)},
        {"one byte over the limit", 0, 100, all.substr(0, 101)},
        {"at the limit", 0, text.size(), all},
    };
    for (const Case& c : cases) {
        UniqueFd fd = open_file(dir.path() / "f");
        ASSERT_EQ(::lseek(fd.get(), c.start, SEEK_SET), c.start);
        auto pages = FilePages::read(std::move(fd), c.limit);
        ASSERT_TRUE(pages) << c.name << ": " << pages.error().joined();
        EXPECT_EQ(pages->text(), c.expected) << c.name;
    }
    put(dir.path() / "empty", "");
    auto empty = FilePages::read(open_file(dir.path() / "empty"), 10);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), "");
    EXPECT_FALSE(FilePages::read(UniqueFd(), 10));
}

// Pages lying wholly inside a released range go, the others stay; restored, the text is the
// file's again, from where it was first read.
TEST(FilePages, ReleasedPagesGoAndAreReadAgain) {
    TempDir dir;
    const std::string text = numbered(8);
    put(dir.path() / "f", "skip" + text);
    UniqueFd fd = open_file(dir.path() / "f");
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    auto pages = FilePages::read(std::move(fd), 1 << 20);
    ASSERT_TRUE(pages);
    const char* base = pages->text().data();
    ASSERT_EQ(resident(*pages), std::vector<bool>(8, true));
    pages->release(base + 100, base + 3 * kPage + 5);  // pages 1 and 2 wholly inside
    pages->release(base + 5 * kPage, base + 6 * kPage);
    pages->release(base + 7 * kPage + 1, base + 8 * kPage);  // no whole page
    EXPECT_EQ(resident(*pages), (std::vector<bool>{true, false, false, true, true, false, true, true}));
    // A range read again comes from the file, from where the text began, and leaves the pages be.
    std::string again(2 * kPage, '-');
    auto got = pages->read_again(kPage - 3, again.size(), again.data());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, again.size());
    EXPECT_EQ(again, std::string_view(text).substr(kPage - 3, again.size()));
    EXPECT_EQ(resident(*pages), (std::vector<bool>{true, false, false, true, true, false, true, true}));
    EXPECT_EQ(pages->text()[kPage], '\0');
    ASSERT_TRUE(pages->restore());
    EXPECT_EQ(pages->text(), text);

    // A file shrunk meanwhile leaves zero bytes where it ended, never a fault.
    pages->release(base, base + 8 * kPage);
    ASSERT_EQ(::truncate((dir.path() / "f").c_str(), 4 + 2 * kPage), 0);
    got = pages->read_again(kPage, 2 * kPage, again.data());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kPage);
    ASSERT_TRUE(pages->restore());
    EXPECT_EQ(pages->text().substr(0, 2 * kPage), std::string_view(text).substr(0, 2 * kPage));
    EXPECT_EQ(pages->text().substr(2 * kPage), std::string(6 * kPage, '\0'));

    // Moved, the pages and the file go along.
    FilePages moved = std::move(*pages);
    EXPECT_EQ(pages->text(), "");
    EXPECT_EQ(moved.text().size(), 8 * kPage);
    moved.release(base, base + kPage);
    ASSERT_TRUE(moved.restore());
    EXPECT_EQ(moved.text().substr(0, 2 * kPage), std::string_view(text).substr(0, 2 * kPage));
}

}  // namespace
}  // namespace mirrowlane
