/*
 * Decodes the embedded icon and samples its pixels, then feeds damaged bytes to the fallback and
 * counts the log lines. The size, the see-through corner and the opaque middle are tied to the
 * current artwork.
 */
#include "app/config/window_icon.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::config {
namespace {

TEST(WindowIcon, DecodesTheProgramsIcon) {
    auto icon = decode_png_icon(embedded_icon_png());
    ASSERT_TRUE(icon) << icon.error().joined();
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    // Byte 3 of each pixel is alpha; (16, 16) reads index (16 * 32 + 16) * 4 + 3 = 2115.
    auto alpha = [&](unsigned x, unsigned y) { return icon->rgba[(y * 32 + x) * 4 + 3]; };
    // Rounded corners are see-through; the middle is not.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(16, 16), 255);
}

TEST(WindowIcon, ABrokenIconIsLeftOutWithOneWarning) {
    std::string png(embedded_icon_png());
    struct Case {
        std::string name, bytes;
    };
    for (const auto& [name, bytes] :
         std::vector<Case>{{"empty", ""}, {"not a PNG", "GIF89a"}, {"cut short", png.substr(0, png.size() / 2)}}) {
        std::ostringstream log;
        EXPECT_FALSE(default_window_icon(bytes, log)) << name;
        std::string line = log.str();
        EXPECT_TRUE(line.starts_with("failed to load the default window icon from the application icon resource: "))
            << line;
        // Exactly one newline also means the error text itself has none.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    std::ostringstream quiet;
    EXPECT_TRUE(default_window_icon(png, quiet));
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace mirrowlane::config
