/*
 * Tests unpacking and lookup on small hand-made data, then the real front-end and the program that
 * embeds it. Builds with MIRROWLANE_FRONTEND_DIST compare the embedded table with the built files
 * on disk and run the generator on a made-up folder, reading its output with regular expressions.
 * Builds without it check instead that the table is empty.
 */
#include "platform/bridge/assets.hpp"
#include "core/base/test_temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace mirrowlane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Made with the brotli tool: "Привет, карта", "ab" repeated 50,000 times, and the empty text.
constexpr std::string_view kGreeting =
    "\x8f\x0b\x80\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x2c\x20\xd0\xba\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0\x03"sv;
constexpr std::string_view kRepeated = "\x5f\x9f\x86\x81\x5f\x2a\x4c\x2c\x2e\x0b\x03\xb0\xfc\x02\x04"sv;
constexpr std::string_view kEmpty = "\x3f"sv;

TEST(Decompressed, RoundTrips) {
    // This text unpacks from 15 bytes to 100,000, so the first buffer of 15 * 4 + 64 = 124 bytes
    // has to double ten times, to 126,976. The empty text, in contrast, is still a stream of one
    // byte.
    std::string repeated;
    for (int i = 0; i < 50'000; ++i) repeated += "ab";
    struct Case {
        std::string_view brotli;
        std::string text;
    };
    for (const auto& [brotli, text] :
         std::initializer_list<Case>{{kGreeting, "Привет, карта"}, {kRepeated, repeated}, {kEmpty, ""}}) {
        auto bytes = decompressed({"/x", "text/plain; charset=utf-8", brotli});
        ASSERT_TRUE(bytes.has_value()) << bytes.error().joined();
        EXPECT_EQ(*bytes, text);
    }
}

TEST(Decompressed, DamagedBytesAreAnError) {
    // Owns the bytes that a case below only views, so it has to outlive the table.
    std::string trailing = std::string(kGreeting) + "x";
    struct Case {
        std::string_view brotli;
        std::string_view message;
    };
    // Cut-off data and no data at all both end too early. A whole stream with one byte behind it
    // is refused too, although it unpacks. The last case also fixes the reason given by the Brotli
    // library.
    for (const auto& [brotli, message] : std::initializer_list<Case>{
             {kGreeting.substr(0, kGreeting.size() - 5),
              "Не удалось распаковать встроенный файл /app.js: данные обрываются"},
             {"", "Не удалось распаковать встроенный файл /app.js: данные обрываются"},
             {trailing, "Не удалось распаковать встроенный файл /app.js: лишние байты после данных"},
             {"\xff\xff\xff\xff not brotli",
              "Не удалось распаковать встроенный файл /app.js: данные повреждены (PADDING_2)"},
         }) {
        auto bytes = decompressed({"/app.js", "text/javascript; charset=utf-8", brotli});
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error().joined(), message);
    }
}

TEST(FindFile, ExactPathsOnly) {
    // Has to be sorted by path, as find_file searches by halves.
    const EmbeddedFile files[] = {
        {"/assets/app.js", "text/javascript; charset=utf-8", kEmpty},
        {"/favicon.svg", "image/svg+xml", kEmpty},
        {"/index.html", "text/html; charset=utf-8", kGreeting},
    };
    EmbeddedAssets assets{files, {}};
    // Paths must match in full and in case: /assets lands on /assets/app.js and is turned down,
    // while /index.html/ and /zzz fall behind the last entry. Comparing pointers shows that the
    // result is the table's own entry and no copy.
    for (const auto& [path, found] :
         std::initializer_list<std::pair<std::string_view, const EmbeddedFile*>>{{"/index.html", &files[2]},
                                                                                 {"/assets/app.js", &files[0]},
                                                                                 {"/favicon.svg", &files[1]},
                                                                                 {"index.html", nullptr},
                                                                                 {"/INDEX.HTML", nullptr},
                                                                                 {"/", nullptr},
                                                                                 {"", nullptr},
                                                                                 {"/assets", nullptr},
                                                                                 {"/index.html/", nullptr},
                                                                                 {"/zzz", nullptr}}) {
        EXPECT_EQ(find_file(assets, path), found) << path;
    }
    EXPECT_EQ(find_file(EmbeddedAssets{}, "/index.html"), nullptr);
}

#ifdef MIRROWLANE_FRONTEND_DIST

// istreambuf_iterator hands over the raw bytes, white space included, and binary mode leaves line
// ends alone. A file that cannot be opened gives an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedFrontend, HoldsIndexAndTheAssetsItReferences) {
    EmbeddedAssets assets = embedded_frontend();
    const EmbeddedFile* index = find_file(assets, "/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->media_type, "text/html; charset=utf-8");
    auto html = decompressed(*index);
    ASSERT_TRUE(html.has_value()) << html.error().joined();
    EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);

    std::set<std::string> extensions;
    // The delimiter re is needed because the pattern itself contains )", which would end a plain
    // raw string. Group 1 is the path, taken only when it starts with a slash.
    std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
    for (auto it = std::sregex_iterator(html->begin(), html->end(), reference); it != std::sregex_iterator(); ++it) {
        std::string path = (*it)[1];
        const EmbeddedFile* file = find_file(assets, path);
        ASSERT_NE(file, nullptr) << path;
        std::string extension = fs::path(path).extension().string();
        extensions.insert(extension);
        // An extension outside these three expects an empty type, so a new kind of file with a
        // real type fails here until it is added.
        std::string_view expected = extension == ".js"    ? "text/javascript; charset=utf-8"
                                    : extension == ".css" ? "text/css; charset=utf-8"
                                    : extension == ".svg" ? "image/svg+xml"
                                                          : "";
        EXPECT_EQ(file->media_type, expected) << path;
        if (path.starts_with("/assets/")) {
            EXPECT_TRUE(decompressed(*file).has_value()) << path;
        }
    }
    // Shows that the loop did meet a script, a style sheet and an icon; a page without a match
    // would otherwise pass.
    EXPECT_EQ(extensions, (std::set<std::string>{".css", ".js", ".svg"}));
}

// Every built file is in the table, sorted by path, and decompresses to its exact bytes.
TEST(EmbeddedFrontend, HoldsEveryBuiltFileExactly) {
    const fs::path dist = MIRROWLANE_FRONTEND_DIST;
    std::vector<std::string> built;
    for (const auto& item : fs::recursive_directory_iterator(dist))
        if (item.is_regular_file()) built.push_back("/" + item.path().lexically_relative(dist).generic_string());
    std::ranges::sort(built);

    EmbeddedAssets assets = embedded_frontend();
    std::vector<std::string> embedded;
    for (const auto& file : assets.files) embedded.emplace_back(file.path);
    // Comparing the lists in order shows a missing file, an extra one and a wrong sort order at
    // once; find_file relies on that order.
    ASSERT_EQ(embedded, built);

    for (const auto& file : assets.files) {
        auto bytes = decompressed(file);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().joined();
        // substr(1) drops the leading slash, because joining dist with a path that starts with one
        // would throw dist away.
        EXPECT_EQ(*bytes, read_bytes(dist / std::string(file.path.substr(1)))) << file.path;
        // Data that does not shrink may grow a little, by at most 15 bytes.
        EXPECT_LT(file.brotli.size(), bytes->size() + 16) << file.path;
    }
}

// The generator hashes the inline scripts and styles of index.html for the security policy,
// and types and sorts the files it finds.
TEST(EmbeddedFrontend, GeneratorHashesInlineScriptsAndStyles) {
    TempDir dir;
    fs::create_directories(dir.path() / "dist/assets");
    // Four blocks count as inline: the two console.log scripts, the style and the upper-case
    // SCRIPT. The script with src and the one inside the comment do not, while data-src is not src
    // and changes nothing. The temporary stream closes at the end of the statement, so the file is
    // complete before the generator reads it.
    std::ofstream(dir.path() / "dist/index.html")
        << "<!doctype html><html><head>"
           "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
           "<script>console.log(\"Привет\");</script>"
           "<style>body{margin:0}</style>"
           "<!-- <script>commented()</script> -->"
           "<script data-src=\"no\">console.log(\"Привет\");</script>"
           "</head><body><SCRIPT type=\"text/javascript\">\n  x()\n</SCRIPT></body></html>";
    std::ofstream(dir.path() / "dist/assets/app.js") << "export {};";
    // The upper-case extension must still be typed as a font, and the unknown one of the next file
    // as plain bytes.
    std::ofstream(dir.path() / "dist/assets/Font.WOFF2") << "w";
    std::ofstream(dir.path() / "dist/notes.xyz") << "";

    fs::path output = dir.path() / "table.cpp";
    // Single quotes keep a path with spaces together as one argument for the shell.
    std::string command = std::string("'") + MIRROWLANE_EMBED_FRONTEND + "' '" + (dir.path() / "dist").string() +
                          "' '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string table = read_bytes(output);

    std::regex hash(R"re("(sha256-[A-Za-z0-9+/=]+)"sv)re");
    std::vector<std::string> hashes;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), hash); it != std::sregex_iterator(); ++it)
        hashes.push_back((*it)[1]);
    // Three hashes for four blocks, as the two console.log scripts hold the same text and its hash
    // is listed once.
    EXPECT_EQ(hashes, (std::vector<std::string>{"sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc=",
                                                "sha256-U+xbgVKp3q7OBI9O/odm2n7BIVYA/A2BRaUzCPzBKmY=",
                                                "sha256-bdnWehL2nHZ6njb4OCMWGO82oVJUhdFKPlFNj9j6Ag0="}));

    std::regex entry(R"re(\{"(/[^"]*)"sv, "([^"]*)"sv,)re");
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry); it != std::sregex_iterator(); ++it)
        entries.emplace_back((*it)[1], (*it)[2]);
    // Font.WOFF2 stands before app.js because capitals come before small letters in byte order.
    EXPECT_EQ(entries,
              (std::vector<std::pair<std::string, std::string>>{{"/assets/Font.WOFF2", "font/woff2"},
                                                                {"/assets/app.js", "text/javascript; charset=utf-8"},
                                                                {"/index.html", "text/html; charset=utf-8"},
                                                                {"/notes.xyz", "application/octet-stream"}}));
}

TEST(EmbeddedFrontend, GeneratorRefusesNamesUnfitForAnAddress) {
    TempDir dir;
    fs::create_directories(dir.path() / "dist");
    // The double quote in the name must make the generator fail and leave no table behind. Its
    // message is expected, so the command sends it to /dev/null.
    std::ofstream(dir.path() / "dist/a\"b.js") << "";
    std::string command = std::string("'") + MIRROWLANE_EMBED_FRONTEND + "' '" + (dir.path() / "dist").string() +
                          "' '" + (dir.path() / "table.cpp").string() + "' 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "table.cpp"));
}

#else

// embedded_frontend can still be called in such a build and gives two empty lists, on which
// find_file answers null.
TEST(EmbeddedFrontend, EmptyInABuildWithoutIt) {
    EXPECT_TRUE(embedded_frontend().files.empty());
    EXPECT_TRUE(embedded_frontend().csp_hashes.empty());
}

#endif

}  // namespace
}  // namespace mirrowlane::platform
