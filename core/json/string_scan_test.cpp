#include "core/json/string_scan.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/utf8.hpp"

namespace mirrowlane::json {
namespace {

// Byte by byte: the first stop, and the UTF-8 of what stands before it.
PlainRun reference(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++i;
    }
    return {i, is_valid_utf8(text.substr(0, i))};
}

struct Form {
    const char* name;
    PlainRun (*scan)(const char*, std::size_t);
};

std::vector<Form> forms() {
    std::vector<Form> all = {{"chosen", scan_plain_run}, {"portable", scan_plain_run_portable}};
    if (has_avx2()) all.push_back({"avx2", scan_plain_run_avx2});
    return all;
}

void expect_as_reference(std::string_view text, const std::string& what) {
    const PlainRun expected = reference(text);
    for (const Form& form : forms()) {
        const PlainRun got = form.scan(text.data(), text.size());
        EXPECT_EQ(got.length, expected.length) << form.name << ": " << what;
        // Validity means nothing for a run that reaches the end.
        if (expected.length < text.size()) {
            EXPECT_EQ(got.valid_utf8, expected.valid_utf8) << form.name << ": " << what;
        }
    }
}

// Every stop byte at every offset of two 32-byte blocks and a tail, after ASCII and after
// two-byte letters, so that each block boundary and each word of the portable form is crossed.
TEST(StringScan, StopsAtEveryOffset) {
    std::vector<int> stops = {'"', '\\'};
    for (int c = 0; c < 0x20; ++c) stops.push_back(c);
    for (std::string_view fill : {"a", "\xd0\xb6"}) {
        std::string base;
        while (base.size() < 100) base += fill;
        for (int stop : stops)
            for (std::size_t offset = 0; offset <= 80; ++offset) {
                std::string text = base;
                text[offset] = static_cast<char>(stop);
                expect_as_reference(text, "stop " + std::to_string(stop) + " at " + std::to_string(offset));
            }
    }
}

// Well-formed and broken sequences at every offset, the run ending at once after them or later.
TEST(StringScan, Utf8AtEveryOffset) {
    const std::vector<std::string_view> sequences = {"\xc3\xa9",
                                                     "\xe2\x82\xac",
                                                     "\xf0\x9f\x98\x80",
                                                     "\xf4\x8f\xbf\xbf",
                                                     "\xed\x9f\xbf",
                                                     "\xee\x80\x80",
                                                     "\xef\xbf\xbf",
                                                     "\xc2\x80",
                                                     "\xdf\xbf",
                                                     "\xe0\xa0\x80",
                                                     "\xf0\x90\x80\x80",  // the smallest of each length
                                                     "\x80",
                                                     "\xbf",
                                                     "\xc0\x80",
                                                     "\xc1\xbf",
                                                     "\xe0\x80\x80",
                                                     "\xe0\x9f\xbf",
                                                     "\xed\xa0\x80",
                                                     "\xed\xbf\xbf",
                                                     "\xf0\x80\x80\x80",
                                                     "\xf0\x8f\xbf\xbf",
                                                     "\xf4\x90\x80\x80",
                                                     "\xf5\x80\x80\x80",
                                                     "\xf8\x88\x80\x80",
                                                     "\xff",
                                                     "\xfe",
                                                     "\xc3",
                                                     "\xe2\x82",
                                                     "\xf0\x9f\x98",
                                                     "\xc3\xa9\xa9",
                                                     "\xe2\x82\xac\x80",
                                                     "\xc3\x41",
                                                     "\xe2\x41\x82",
                                                     "\xf0\x9f\x41\x80"};
    for (std::string_view sequence : sequences)
        for (std::size_t offset = 0; offset <= 70; ++offset)
            for (std::size_t gap : {0, 1, 2, 5, 40}) {
                std::string text(offset, 'a');
                text += sequence;
                text += std::string(gap, 'b');
                text += '"';
                text += "\xc3\xa9\x80\xff";  // after the stop: never looked at
                expect_as_reference(text, "sequence at " + std::to_string(offset) + " gap " + std::to_string(gap));
            }
}

// Random texts from bytes that matter, of every length up to a few blocks.
TEST(StringScan, RandomTexts) {
    constexpr unsigned char kBytes[] = {'a',  ' ',  'z',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc2,
                                        0xc3, 0xd0, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::uint64_t state = 20240611;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const std::size_t length = next() % 130;
        for (std::size_t i = 0; i < length; ++i) {
            // Mostly well-formed letters, so that runs get long before an error or a stop.
            if (next() % 4 == 0) text += static_cast<char>(kBytes[next() % std::size(kBytes)]);
            else text += next() % 2 ? "\xd0\xb6" : "q";
        }
        if (next() % 3) text += next() % 2 ? '"' : '\\';
        expect_as_reference(text, "random round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace mirrowlane::json
