/*
 * Checks UTF-8 validation, lossy decoding, encoding, counting and cutting against hand-written
 * tables and against ICU as a second opinion. The tables pin the edges of the encoding, while the
 * random, long-text and every-scalar tests compare whole results with what ICU's macros read from
 * the same bytes. The ICU helper for lossy text writes its output through append_utf8, so that
 * function has its own table test, which does not rely on ICU. The tests share no state and can
 * run in any order.
 */
#include "core/base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace mirrowlane {
namespace {

// ICU's decoder, an independent reading of the same maximal-subpart rule.
std::string icu_lossy(std::string_view bytes) {
    // ICU's macros need unsigned bytes and a signed 32-bit index, so inputs must stay below 2 GiB.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto n = static_cast<std::int32_t>(bytes.size());
    std::string out;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
        U8_NEXT_OR_FFFD(p, i, n, c);
        // The macro stores U+FFFD in c for an ill-formed subpart and never a negative value, so
        // the cast to char32_t loses nothing.
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Unlike the _OR_FFFD form, U8_NEXT reports an ill-formed sequence as a negative value. That keeps
// a real U+FFFD in the input distinct from an error.
bool icu_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto n = static_cast<std::int32_t>(bytes.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // Valid rows sit on the first and last scalar of each sequence length and on both sides of the
    // surrogate gap; invalid rows lie just outside those limits. The NUL row gives its length, 10,
    // because a view built from the bare literal would stop at the NUL. A literal is split before
    // "a" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string_view("nul\0inside", 10), true},
        {"\xC2\x80", true},          // U+0080
        {"\xDF\xBF", true},          // U+07FF
        {"\xE0\xA0\x80", true},      // U+0800
        {"\xED\x9F\xBF", true},      // U+D7FF
        {"\xEE\x80\x80", true},      // U+E000
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xB0", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong U+007F
        {"\xE0\x9F\xBF", false},      // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xED\xA0\x80", false},      // U+D800
        {"\xED\xBF\xBF", false},      // U+DFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},  // lone continuation
        {"\xC2", false},  // truncated at the end
        {"\xE2\x82", false},
        {"\xF0\x9F\x98", false},
        {"\xE2\x82"
         "a",
         false},                  // truncated before ASCII
        {"\xC2\x80\x80", false},  // one continuation too many
    };
    for (const Case& c : cases) {
        // PrintToString escapes the raw bytes, so a failing row stays readable even when it is not
        // valid text.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, ValidationSeesABadByteAtEveryOffsetOfAnAsciiRun) {
    // The ASCII fast path reads eight bytes at a time; a bad byte must be caught
    // wherever it falls relative to those blocks, and so must the last byte.
    for (std::size_t length = 1; length <= 40; ++length) {
        // Lengths up to 40 cover five whole blocks and every possible remainder after a block.
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, 'x');
            text[at] = '\x80';
            EXPECT_FALSE(is_valid_utf8(text)) << "length " << length << " at " << at;
            // 0x7F is the highest ASCII byte, so the same position must now pass. This catches a
            // check that rejects too much.
            text[at] = '\x7F';
            EXPECT_TRUE(is_valid_utf8(text)) << "length " << length << " at " << at;
        }
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    };
    // The number of replacements depends on how far a sequence could still have been valid. F0 9F
    // 98 is a good start of a four-byte form, so it becomes one U+FFFD. In ED A0 80 the A0 cannot
    // follow ED, so each of the three bytes is replaced on its own.
    const Case cases[] = {
        {"", ""},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98"
         "a",
         "\uFFFD"
         "a"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD\xE2\x82\xAC"},
        {"abc\xFF", "abc\uFFFD"},
        {"\xFF"
         "abc",
         "\uFFFD"
         "abc"},
        // The worked example from the Unicode standard, section 3.9.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a\uFFFD\uFFFD\uFFFD"
         "b\uFFFD"
         "c\uFFFD\uFFFD"
         "d"},
    };
    for (const Case& c : cases) {
        const std::string got = decode_utf8_lossy(c.bytes);
        EXPECT_EQ(got, c.expected) << testing::PrintToString(std::string(c.bytes));
        // Whatever the input, the decoder's output must itself be well-formed.
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

TEST(Utf8, AgreesWithIcuOnRandomBytes) {
    // Bytes drawn mostly from lead and continuation ranges so that near-valid
    // sequences, the interesting ones, are common.
    const unsigned char pool[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    // The fixed seed makes every run draw the same inputs, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Both bounds of the distribution are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes(length(rng), '\0');
        for (char& b : bytes) b = static_cast<char>(pool[pick(rng)]);
        // ASSERT stops at the first disagreement instead of reporting thousands of related ones.
        ASSERT_EQ(is_valid_utf8(bytes), icu_valid(bytes)) << testing::PrintToString(bytes);
        ASSERT_EQ(decode_utf8_lossy(bytes), icu_lossy(bytes)) << testing::PrintToString(bytes);
    }
}

// Long texts are checked in pieces on several threads: a fault anywhere, a piece's edge
// included, is found as it is in the whole.
TEST(Utf8, LongTextsAreCheckedWhole) {
    std::string text;
    // One cycle of the four units is 10 bytes, and the loop below ends at 5242890 bytes, which
    // gives five pieces. The inner edges at multiples of 1048578 then fall at offsets 8, 6, 4 and
    // 2 of a cycle: inside the four-byte character, at its start, inside the three-byte one and
    // inside the two-byte one.
    const std::string_view units[] = {"a", "\xD1\x8F", "\xE2\x82\xAC", "\xF0\x9F\x99\x82"};
    for (std::size_t i = 0; text.size() < (5u << 20) + 7; ++i) text += units[i % 4];
    ASSERT_TRUE(is_valid_utf8(text));
    const std::size_t pieces = text.size() >> 20;
    for (std::size_t k = 1; k < pieces; ++k) {
        const std::size_t edge = k * text.size() / pieces;
        for (std::size_t at = edge - 4; at <= edge + 4; ++at) {
            // A continuation byte, a byte that no UTF-8 contains, and plain ASCII each break a
            // sequence in a different way.
            for (char bad : {'\x80', '\xFF', 'a'}) {
                std::string broken = text;
                // Writing the byte already there would leave the text intact and test nothing.
                if (broken[at] == bad) continue;
                broken[at] = bad;
                // The expected answer comes from ICU because some changes leave valid text: F0 9F
                // 99 82 with its third byte set to 80 is still a character.
                EXPECT_EQ(is_valid_utf8(broken), icu_valid(broken)) << "at " << at << " byte " << int(bad);
            }
        }
    }
    std::string tail = text;
    // A lead byte with nothing after it must be caught at the very end of the last piece.
    tail.push_back('\xF0');
    EXPECT_FALSE(is_valid_utf8(tail));
}

TEST(Utf8, EveryScalarRoundTrips) {
    std::string all;
    std::size_t scalars = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values; append_utf8 would write U+FFFD for them and upset the
        // sequence checked below.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        append_utf8(all, c);
        ++scalars;
    }
    EXPECT_TRUE(is_valid_utf8(all));
    EXPECT_EQ(count_scalars(all), scalars);

    const auto* p = reinterpret_cast<const std::uint8_t*>(all.data());
    const auto n = static_cast<std::int32_t>(all.size());
    char32_t expected = 0;
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's macro steps its index inside its own tests
        U8_NEXT(p, i, n, c);
        ASSERT_EQ(static_cast<char32_t>(c), expected);
        // The decoded values must come back in order, stepping over the surrogate gap from U+D7FF
        // to U+E000.
        expected = expected == 0xD7FF ? 0xE000 : expected + 1;
    }
    // Ending one past U+10FFFF proves that no scalar was lost from the tail.
    EXPECT_EQ(expected, char32_t{0x110000});
}

TEST(Utf8, AppendEncodesShortestFormAndReplacesNonScalars) {
    struct Case {
        char32_t scalar;
        std::string_view bytes;
    };
    // Each pair of neighbours, such as 0x7F and 0x80, marks where the encoding grows by a byte.
    // The last four rows are not scalar values.
    const Case cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\uFFFD"},
        {0xDFFF, "\uFFFD"},
        {0x110000, "\uFFFD"},
        {0xFFFFFFFF, "\uFFFD"},
    };
    for (const Case& c : cases) {
        // Appends after existing text, not over it.
        std::string out = "<";
        append_utf8(out, c.scalar);
        // Stops the test before front() is called on an empty string, which is undefined.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), '<');
        EXPECT_EQ(std::string_view(out).substr(1), c.bytes) << std::hex << static_cast<std::uint32_t>(c.scalar);
    }
}

TEST(Utf8, CountingAndCuttingWorkInScalars) {
    // "aé€😀": one, two, three and four bytes.
    const std::string_view mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view prefix;
    };
    // A limit of 0 gives an empty prefix, and a limit beyond the text gives all of it.
    const Case cases[] = {
        {"", 0, ""},
        {"", 5, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 99, "abc"},
        {mixed, 1, "a"},
        {mixed, 2, "a\xC3\xA9"},
        {mixed, 3, "a\xC3\xA9\xE2\x82\xAC"},
        {mixed, 4, mixed},
        {"\xF0\x9F\x98\x80", 0, ""},
    };
    EXPECT_EQ(count_scalars(""), 0u);
    EXPECT_EQ(count_scalars(mixed), 4u);
    for (const Case& c : cases) {
        const std::string_view got = cut_scalars(c.text, c.max);
        EXPECT_EQ(got, c.prefix) << testing::PrintToString(std::string(c.text)) << " max " << c.max;
        // The result must be a view into the caller's text, even when it is empty, and not point
        // at other storage.
        EXPECT_EQ(got.data(), c.text.data());
        EXPECT_EQ(count_scalars(got), std::min(c.max, count_scalars(c.text)));
    }
}

TEST(Utf8, FloorBoundaryNeverSplitsACharacter) {
    const std::string_view mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // boundaries 0 1 3 6 10
    // One entry per index from 0 to 12. Index 5 is inside the three-byte character that starts at
    // 3, so it floors to 3; 11 and 12 lie past the end and clamp to 10.
    const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 10};
    for (std::size_t i = 0; i < std::size(floors); ++i) {
        EXPECT_EQ(floor_char_boundary(mixed, i), floors[i]) << "index " << i;
    }
    // The largest size_t would expose any arithmetic that adds to the index before clamping it.
    EXPECT_EQ(floor_char_boundary(mixed, static_cast<std::size_t>(-1)), mixed.size());
    EXPECT_EQ(floor_char_boundary("", 0), 0u);
    EXPECT_EQ(floor_char_boundary("", 7), 0u);
}

}  // namespace
}  // namespace mirrowlane
