/*
 * Checks the order of the tests in check_message_length by flattening its three outcomes into one
 * string per case.
 */
#include "core/research/records.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::research {
namespace {

TEST(CheckMessageLength, LengthBeforeBlankness) {
    struct Case {
        std::optional<std::string> text;
        std::string expected;  // "none", the text, or "error: ..."
    };
    const std::string too_long = "error: " + std::string(kMessageTooLong);
    // The limit is inclusive: 262144 bytes pass and one more is refused, even if all are spaces.
    // U+00A0 and U+3000 count as blank, and padding around real text is kept.
    for (const auto& [text, expected] : std::vector<Case>{
             {std::nullopt, "none"},
             {"", "none"},
             {" \t\u00a0\u3000\n", "none"},
             {"  keep me  ", "  keep me  "},
             {std::string(kMessageLimit, 'a'), std::string(kMessageLimit, 'a')},
             {std::string(kMessageLimit + 1, 'a'), too_long},
             {std::string(kMessageLimit + 1, ' '), too_long},
         }) {
        auto checked = check_message_length(text);
        const std::string got = !checked ? "error: " + checked.error().joined() : !*checked ? "none" : **checked;
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace mirrowlane::research
