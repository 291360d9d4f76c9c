#include "core/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>
#include <string_view>
#include <thread>

namespace mirrowlane {
namespace {

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
    struct Case {
        char32_t c;
        bool white;
    };
    const Case cases[] = {
        {U' ', true},    {U'\t', true},   {U'\n', true},   {U'\v', true},   {U'\f', true},     {U'\r', true},
        {0x0085, true},  {0x00A0, true},  {0x1680, true},  {0x2000, true},  {0x200A, true},    {0x2028, true},
        {0x2029, true},  {0x202F, true},  {0x205F, true},  {0x3000, true},  {U'a', false},     {U'\0', false},
        {0x200B, false}, {0xFEFF, false}, {0x180E, false}, {0x00AD, false}, {0x110000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceFromBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"word", "word"},
        {" \t\r\nword \n", "word"},
        {"  two  words  ", "two  words"},
        {"\u00A0\u3000\u2028\u0085title\u2029\u202F\u1680", "title"},
        {"\u3000", ""},
        // Zero width space and the byte order mark are not white space.
        {"\u200Bkeep\uFEFF", "\u200Bkeep\uFEFF"},
        {" \u200B ", "\u200B"},
        // Invalid bytes are content, not white space.
        {" \xFF ", "\xFF"},
        {" \xE3\x80 ", "\xE3\x80"},
        {"\x80\xE3\x80\x80", "\x80"},
    };
    for (const Case& c : cases) {
        const std::string_view got = trim_white_space(c.text);
        EXPECT_EQ(got, c.trimmed) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Text, LowerCasingIsFullAndContextSensitive) {
    struct Case {
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        {"", ""},
        {"Hello, WORLD 42", "hello, world 42"},
        {"ПРИВЕТ Ёж", "привет ёж"},
        // Final sigma at the end of each word, medial sigma inside.
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΣΟΦΟΣ.", "οδος σοφος."},
        {"Σ", "σ"},
        // Full mapping: one code point becomes two.
        {"İ", "i\u0307"},
        // Root locale, not Turkish: dotless forms are not chosen for I.
        {"I", "i"},
        {"ẞ", "ß"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 DESERET, outside the BMP
        // Invalid bytes are decoded lossily first.
        {"AB\xFF"
         "CD",
         "ab\uFFFD"
         "cd"},
        {"\xC0\xAF"
         "X",
         "\uFFFD\uFFFD"
         "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lower_full(c.text), c.lower) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Text, LowerCasingIgnoresTheDefaultLocale) {
    // A fresh thread builds its own case map, under a Turkish default locale.
    const std::string previous = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string dotted;
    std::string plain;
    std::thread([&] {
        dotted = to_lower_full("\u0130");
        plain = to_lower_full("I");
    }).join();
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(dotted, "i\u0307");
    EXPECT_EQ(plain, "i");
}

TEST(Text, LowerCasingGrowsPastItsFirstGuess) {
    // Each two-byte İ becomes three bytes, which outgrows the first buffer.
    std::string upper;
    std::string lower;
    for (int i = 0; i < 5000; ++i) {
        upper += "İ";
        lower += "i\u0307";
    }
    EXPECT_EQ(to_lower_full(upper), lower);
}

}  // namespace
}  // namespace mirrowlane
