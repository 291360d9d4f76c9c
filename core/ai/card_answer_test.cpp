/*
 * Feeds parse_card_answer small JSON texts and checks which are accepted and which error comes
 * back. One table holds answers that keep the format but sit on either side of a limit; the other
 * test holds answers that leave the format. Most inputs come from answer(), which writes the JSON
 * text by hand so that a case can add or break one piece.
 */
#include "core/ai/card_answer.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::ai {
namespace {

// The title and body are pasted in without escaping, so they must not hold quotes or backslashes.
// The icon argument is raw JSON and has to bring its own leading comma.
std::string answer(std::string title, std::string body, std::size_t sources = 0, std::size_t cards = 0,
                   std::string icon = "") {
    std::string s = R"({"title":")" + title + R"(","body":")" + body + R"(","sourceIndexes":[)";
    // Every source index is 1, so the 48 accepted in the table are repeats: the limit counts
    // entries, not distinct values.
    for (std::size_t i = 0; i < sources; ++i) s += (i ? ",1" : "1");
    s += R"(],"cardIndexes":[)";
    for (std::size_t i = 0; i < cards; ++i) s += (i ? ",2" : "2");
    s += "]" + icon + "}";
    return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(CardAnswer, Limits) {
    struct Case {
        std::string text;
        std::string_view error;  // empty: accepted
    };
    // The letter "я" takes two bytes in UTF-8, so the accepted title of 160 is 320 bytes long: the
    // limit counts characters. The long title with an empty body expects the title error, which
    // fixes the order of the checks.
    for (const auto& c : std::vector<Case>{
             {"\n\n" + answer("  T  ", "B") + "\n", ""},
             {answer(repeat("я", 160), "B"), ""},
             {answer(repeat("я", 161), "B"), "Модель вернула некорректный заголовок"},
             {answer("   ", "B"), "Модель вернула некорректный заголовок"},
             {answer(repeat("я", 161), ""), "Модель вернула некорректный заголовок"},
             {answer("T", repeat("b", 12000)), ""},
             {answer("T", repeat("b", 12001)), "Модель вернула некорректный текст"},
             {answer("T", "B", 48, 48), ""},
             {answer("T", "B", 49), "Модель вернула слишком много ссылок"},
             {answer("T", "B", 0, 49), "Модель вернула слишком много ссылок"},
             {answer("T", "B", 0, 0, R"(,"layerIcon":null)"), ""},
             {answer("T", "B", 0, 0, R"(,"layerIcon":"book")"), ""},
         }) {
        auto draft = parse_card_answer(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(draft) << c.text.substr(0, 60) << draft.error().joined();
        } else {
            ASSERT_FALSE(draft) << c.text.substr(0, 60);
            EXPECT_EQ(draft.error().joined(), c.error);
        }
    }
    auto d = parse_card_answer(answer(" T ", " B ", 0, 0, R"(,"layerIcon":"book")"));
    EXPECT_EQ(d->title, "T");
    EXPECT_EQ(d->body, "B");
    EXPECT_EQ(d->layerIcon, "book");
}

TEST(CardAnswer, OutsideTheFormat) {
    for (const std::string& text :
         std::vector<std::string>{"```json\n" + answer("T", "B") + "\n```", answer("T", "B", 0, 0, R"(,"layerIcon":1)"),
                                  answer("T", "B", 0, 0, R"(,"heading":"x")"),
                                  R"({"title":"T","title":"U","body":"B","sourceIndexes":[],"cardIndexes":[]})",
                                  R"({"title":"T","body":"B","sourceIndexes":[]})", answer("T", "B") + " x",
                                  R"({"title":"T","body":"B","sourceIndexes":[-1],"cardIndexes":[]})",
                                  R"({"title":"T","body":"B","sourceIndexes":[1.5],"cardIndexes":[]})"}) {
        auto draft = parse_card_answer(text);
        ASSERT_FALSE(draft) << text;
        EXPECT_EQ(draft.error().message(), "Модель вернула ответ вне формата карточки");
        // The message is the same for each of these texts; the cause keeps the detail of what did
        // not fit.
        EXPECT_NE(draft.error().cause(), nullptr);
    }
    // The fields may also come as an array in their declared order, here with the optional icon
    // left off.
    EXPECT_TRUE(parse_card_answer(R"(["T","B",[],[]])"));
    // Column 43 is the closing brace, the point where the reader knows the field did not come.
    EXPECT_EQ(parse_card_answer(R"({"title":"T","body":"B","sourceIndexes":[]})").error().joined(),
              "Модель вернула ответ вне формата карточки: missing field `cardIndexes` at line 1 column 43");
}

}  // namespace
}  // namespace mirrowlane::ai
