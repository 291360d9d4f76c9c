/*
 * Pins down the built-in icon catalog from three sides: exact lookup, the parsed names and labels,
 * and the raw text with its line ends.
 */
#include "app/layer_icons/layer_icons.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mirrowlane::app {
namespace {

TEST(LayerIcons, MembershipIsExact) {
    struct Case {
        std::string_view name;
        bool known;
    };
    // " database" and "Database" differ from a known name by one character, so trimming or folding
    // case would turn them into matches.
    for (auto [name, known] : std::initializer_list<Case>{
             {"database", true}, {"Database", false}, {" database", false}, {"db", false}, {"migration", true}}) {
        EXPECT_EQ(is_layer_icon(name), known) << name;
    }
}

TEST(LayerIcons, SixtyFourNamesInByteOrderAllMatchingTheIconPattern) {
    const auto& catalog = layer_icon_catalog();
    ASSERT_EQ(catalog.size(), 64u);
    EXPECT_EQ(catalog.begin()->first, "account");
    EXPECT_EQ(catalog.rbegin()->first, "workflow");
    // A lower-case letter, then up to 31 letters, digits or hyphens: 32 characters at most.
    const std::regex pattern("^[a-z][a-z0-9-]{0,31}$");
    for (const auto& [name, label] : catalog) {
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
        EXPECT_FALSE(label.empty()) << name;
    }
    EXPECT_EQ(catalog.at("source"), "Код");
    EXPECT_EQ(catalog.at("deployment"), "Инфраструктура");
}

TEST(LayerIcons, TextShape) {
    // Sixteen lines of four members between braces on lines of their own, CRLF line ends.
    const std::string_view text = layer_icon_catalog_text;
    // Counted in bytes, where a Cyrillic letter takes two in UTF-8.
    EXPECT_EQ(text.size(), 2013u);
    EXPECT_TRUE(text.starts_with("{\r\n  \"layers\": \"Слои\", \"app\": \"Приложение\""));
    EXPECT_TRUE(text.ends_with("\"migration\": \"Миграция\"\r\n}\r\n"));
    std::size_t lines = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++lines;
    // Sixteen member lines and the two brace lines, each closed by CRLF.
    EXPECT_EQ(lines, 18u);
}

}  // namespace
}  // namespace mirrowlane::app
