#include "core/model/map_file.hpp"

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {
namespace {

constexpr std::string_view kMap =
    R"({"schemaVersion":1,"projectId":"p","title":"Map","rootCardId":"a",)"
    R"j("cards":[{"id":"a","title":"A","body":"[B](card:b)"},{"id":"b","title":"B","body":""}]})j";

std::string outcome(std::string_view text) {
    auto r = parse_project_file(text);
    return r ? std::string("ok") : r.error().joined();
}

std::string with(std::string_view from, std::string_view to) {
    std::string text(kMap);
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

TEST(MapFile, ReadingSteps) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string name;
        std::string text;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"plain", std::string(kMap), "ok"},
        {"two byte order marks", bom + bom + std::string(kMap), "ok"},
        {"byte order mark after white space", " " + bom + std::string(kMap),
         "Файл не содержит корректный JSON: expected value at line 1 column 2"},
        {"empty", "", "Файл не содержит корректный JSON: EOF while parsing a value at line 1 column 0"},
        {"only byte order marks", bom + bom, "Файл не содержит корректный JSON: EOF while parsing a value at line 1 column 0"},
        {"two objects", std::string(kMap) + "{}", "Файл не содержит корректный JSON: trailing characters at line 1 column 154"},
        {"schema version 2", with("\"schemaVersion\":1", "\"schemaVersion\":2"),
         "Некорректная карта (/schemaVersion): 1 was expected"},
        {"unknown top-level key", with("\"title\":\"Map\"", "\"title\":\"Map\",\"extra\":1"),
         "Некорректная карта (): Additional properties are not allowed ('extra' was unexpected)"},
        {"null topic", with("\"title\":\"Map\"", "\"title\":\"Map\",\"topic\":null"),
         "Некорректная карта (/topic): null is not of type \"string\""},
        {"array for the map", "[1,\"p\",\"Map\",\"a\",null,[]]",
         "Некорректная карта (): [1,\"p\",\"Map\",\"a\",null,[]] is not of type \"object\""},
        {"no cards", with(R"j([{"id":"a","title":"A","body":"[B](card:b)"},{"id":"b","title":"B","body":""}])j", "[]"),
         "Некорректная карта (/cards): [] has less than 1 item"},
        {"cycle", with(R"("body":"")", R"("body":"","dependsOn":["b"])"), "Зависимости содержат цикл"},
        {"missing linked card", with("card:b", "card:zz"), "Карточка a ссылается на отсутствующую карточку zz"},
        {"deep nesting", std::string(128, '[') + std::string(128, ']'),
         "Файл не содержит корректный JSON: recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.result) << c.name;
}

TEST(MapFile, JsonFailureKeepsTheParserMessageAsCause) {
    auto r = parse_project_file("{");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Файл не содержит корректный JSON");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "EOF while parsing an object at line 1 column 1");
    auto schema = parse_project_file(with("\"schemaVersion\":1", "\"schemaVersion\":2"));
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().cause(), nullptr);
}

TEST(MapFile, RepeatedKeyKeepsTheLaterValue) {
    auto r = parse_project_file(with("\"title\":\"Map\"", "\"title\":\"Old\",\"title\":\"Map\""));
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->title, "Map");
    // Stored text is stricter: the same repetition is refused there.
    EXPECT_FALSE(read_project(with("\"title\":\"Map\"", "\"title\":\"Old\",\"title\":\"Map\"")));
}

TEST(MapFile, SizeLimitCountsEveryByte) {
    std::string text(kMap);
    text.append(kMapFileLimit - text.size(), ' ');
    EXPECT_EQ(outcome(text), "ok");
    text.push_back(' ');
    EXPECT_EQ(outcome(text), "Файл карты превышает 12 МиБ");
}

TEST(MapFile, ExportFallsBackToCompactText) {
    auto small = parse_project_file(kMap);
    ASSERT_TRUE(small);
    EXPECT_EQ(map_file_text(*small), project_to_pretty_json(*small));

    // Compact text within the limit whose pretty form is over it.
    Project big = *small;
    for (int i = 0; i < 12000; ++i)
        big.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = std::string(1000, 'x')});
    ASSERT_TRUE(validate_project(big));
    ASSERT_GT(project_to_pretty_json(big).size(), kMapFileLimit);
    std::string text = map_file_text(big);
    EXPECT_EQ(text, project_to_json(big));
    auto back = parse_project_file(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, big);
}

}  // namespace
}  // namespace mirrowlane::model
