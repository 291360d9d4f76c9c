#include "app/generation/preview_field.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::app {
namespace {

TEST(PreviewField, ReadsTheFieldOfAnUnfinishedAnswer) {
    struct Case {
        std::string_view text;
        std::string_view key;
        std::optional<std::string_view> value;
    };
    for (auto [text, key, value] : std::initializer_list<Case>{
             {R"({"title": "Ab)", "body", std::nullopt},  // the unfinished title ends the search
             {R"({"title": "Ab)", "title", "Ab"},
             {R"({"body": "one\ntw)", "body", "one\ntw"},
             {R"({"body": "ab\)", "body", "ab"},            // a lone backslash is left out
             {R"({"body": "ab\u00)", "body", "ab"},         // so is a short Unicode escape
             {R"({"body": "ab\u00zz cd"})", "body", "ab"},  // a malformed escape, even when closed
             {R"({"body": "ab\ud83d)", "body", "ab"},       // a high surrogate without its pair
             {R"({"body": "ab\ud83d\ude00c)", "body",
              "ab\xF0\x9F\x98\x80"
              "c"},
             {R"({"body": "ab\ud83dxxxxxx")", "body", std::nullopt},
             // A lone high half right before the closing quote hides neither that quote nor
             // the fields behind it.
             {R"({"title": "x\ud83d", "body": "after"})", "body", "after"},
             {R"({"title": "x\ud83d", "body": "after"})", "title", std::nullopt},
             {R"({"body": "ab\ud83d\)", "body", "ab"},  // the low half's escape is still arriving
             {R"({"body": 5, "x": {"body": "late"}})", "body", "late"},
             {R"({"note": "say \"body\": \"no\"", "body": "yes"})", "body", "yes"},
             {R"({"body")", "body", std::nullopt},
             {R"({"body":)", "body", std::nullopt},
             {R"({"body":   )", "body", std::nullopt},
             {R"({"bo\u0064y": "escaped key"})", "body", std::nullopt},
             {"{\"body\" \n:\t \"spaced\"}", "body", "spaced"},
             {R"(["body", "body": "x"])", "body", "x"},  // a value equal to the key is a key only before a colon
         }) {
        auto got = preview_json_string_field(text, key);
        if (value) {
            if (!got) FAIL() << text;
            EXPECT_EQ(*got, *value) << text;
        } else {
            EXPECT_FALSE(got) << text << " gave " << got.value_or("");
        }
    }
}

TEST(PreviewField, StringEnd) {
    struct Case {
        std::string_view literal;
        bool found;
        std::size_t index;
    };
    for (auto [literal, found, index] : std::initializer_list<Case>{{"\"", false, 1},
                                                                    {"\"\"", true, 1},
                                                                    {R"("a\"b")", true, 5},
                                                                    {R"("a\)", false, 2},
                                                                    {R"("\u12)", false, 1},
                                                                    {R"("\ud800\udc00")", true, 13},
                                                                    {R"("\ud800\udc0)", false, 1},
                                                                    {R"("\ud800")", true, 7},
                                                                    {R"("\ud800\n")", true, 9},
                                                                    {R"("abc)", false, 4}}) {
        auto end = json_string_end(literal);
        EXPECT_EQ(end.found, found) << literal;
        EXPECT_EQ(end.index, index) << literal;
    }
}

}  // namespace
}  // namespace mirrowlane::app
