#include "core/json/reader.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "core/json/messages.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::json {
namespace {

std::string parse_error(std::string_view text) {
    auto v = parse_value(text);
    return v ? std::string("<no error>") : v.error().joined();
}

TEST(JsonSyntax, MessagesAndPositions) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    for (const auto& [text, error] : std::initializer_list<Case>{
             {"", "EOF while parsing a value at line 1 column 0"},
             {"   ", "EOF while parsing a value at line 1 column 3"},
             {"[1,2", "EOF while parsing a list at line 1 column 4"},
             {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
             {"\"abc", "EOF while parsing a string at line 1 column 4"},
             {"{\"a\" 1}", "expected `:` at line 1 column 6"},
             {"[1 2]", "expected `,` or `]` at line 1 column 4"},
             {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
             {"nul", "EOF while parsing a value at line 1 column 3"},
             {"nulx", "expected ident at line 1 column 4"},
             {"x", "expected value at line 1 column 1"},
             {"[1,]", "trailing comma at line 1 column 4"},
             {"{\"a\":1,}", "trailing comma at line 1 column 8"},
             {"{1:2}", "key must be a string at line 1 column 2"},
             {"1 2", "trailing characters at line 1 column 3"},
             {"01", "invalid number at line 1 column 2"},
             {"-", "EOF while parsing a value at line 1 column 1"},
             {"-x", "invalid number at line 1 column 2"},
             {"1.", "EOF while parsing a value at line 1 column 2"},
             {"1.x", "invalid number at line 1 column 3"},
             {"1e", "EOF while parsing a value at line 1 column 2"},
             {"1e+x", "invalid number at line 1 column 4"},
             {"1e400", "number out of range at line 1 column 5"},
             {"\"a\\x\"", "invalid escape at line 1 column 4"},
             {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
             {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
             {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
             {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
             {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
             {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
             // Strings are scanned many bytes at a time: failures far into one keep their places.
             {"[\"" + std::string(40, 'a') + "\xc3\"]", "invalid unicode code point at line 1 column 44"},
             {"\"" + std::string(40, 'a') + "\xc3\\u00e9\"", "invalid unicode code point at line 1 column 49"},
             {"\"\\u00e9\xa9" + std::string(40, 'a') + "\"", "invalid unicode code point at line 1 column 49"},
             {"\"" + std::string(33, 'a') + "\xc3\n\"",
              "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
             {"\"" + std::string(70, 'a') + "\xff" + std::string(3, 'b'),
              "EOF while parsing a string at line 1 column 75"},
             {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
             {"[\n1,\n]", "trailing comma at line 3 column 1"},
         }) {
        EXPECT_EQ(parse_error(text), error) << text;
    }
}

TEST(JsonSyntax, ValuesKeepLaterDuplicateAndSortKeys) {
    auto v = parse_value(R"({"b":1,"a":[true,null,-5,18446744073709551615,1.5,"\u00e9\ud83d\ude00"],"b":2})");
    ASSERT_TRUE(v) << v.error().joined();
    EXPECT_EQ((*v)["b"], 2);
    EXPECT_EQ(to_text(*v), "{\"a\":[true,null,-5,18446744073709551615,1.5,\"é😀\"],\"b\":2}");
    EXPECT_TRUE((*v)["a"][3].is_number_unsigned());
    EXPECT_TRUE((*v)["a"][2].is_number_integer());
}

TEST(JsonSyntax, DepthLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_value(nested(127)));
    EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_error(nested(100000)), "recursion limit exceeded at line 1 column 128");
    // Skipped values count too: a record never recurses without bound.
    std::string deep = "{\"x\":" + nested(200) + "}";
    TextReader r(deep);
    TextReader::Items items;
    ASSERT_TRUE(r.begin_object("a map"));
    ASSERT_TRUE(r.next_key(items));
    ASSERT_TRUE(r.colon());
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonSyntax, SkipValidatesWhatItSkips) {
    for (std::string_view bad : {"[1,,2]", "{\"a\" 1}", "[01]", "\"\\q\"", "[1 2]", "{\"a\":1,}", "[tru]"}) {
        TextReader r(bad);
        EXPECT_FALSE(r.skip_value()) << bad;
    }
    TextReader good(R"( {"a":[1,{"b":null},"x\"y"],"c":{}} )");
    EXPECT_TRUE(good.skip_value());
    EXPECT_TRUE(good.finish());
}

// Passing over a well-formed value ends where skipping it does, with the same nesting limit.
TEST(JsonSyntax, PassingOverEndsWhereSkippingEnds) {
    for (std::string_view text :
         {R"({"a":[1,{"b":null},"x\"y"],"c":{}}, 7)", R"("a\\", 1)", R"("\\\"]", 1)", R"([[], {}], 1)", R"(-12.5e3, 1)",
          R"(true])", R"("}{][", 1)", "{\n  \"a\" : [ 1 ,\t\"x\" ],\r\n  \"b\": { }\n}, 1"}) {
        TextReader skipping(text);
        TextReader passing(text);
        ASSERT_TRUE(skipping.skip_value()) << text;
        ASSERT_TRUE(passing.pass_over_value()) << text;
        EXPECT_EQ(passing.offset(), skipping.offset()) << text;
    }
    for (std::string_view open : {R"("abc)", R"("ab\")", "[1,", "{", "]"}) {
        TextReader r(open);
        EXPECT_FALSE(r.pass_over_value()) << open;
    }
    const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
    TextReader r(deep);
    TextReader::Items items;
    ASSERT_TRUE(r.begin_object("a map"));
    ASSERT_TRUE(r.next_key(items));
    ASSERT_TRUE(r.colon());
    auto passed = r.pass_over_value();
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().message(), "recursion limit exceeded at line 1 column 132");
}

// Only white space between tokens may be added; anything else, a space inside a string or one
// that splits a number or a literal, makes another text.
TEST(JsonSyntax, SpacedFormsOfACompactText) {
    const std::string_view compact = R"({"a":[1,true,"x \"y\\"],"b":{},"c":-2.5e3})";
    struct Case {
        std::string_view text;
        bool same;
    };
    for (const Case& c : std::initializer_list<Case>{
             {compact, true},
             {"{\n  \"a\": [\n    1,\n    true,\n    \"x \\\"y\\\\\"\n  ],\n  \"b\": { },\r\n\t\"c\" : -2.5e3\n}",
              true},
             {R"( {"a":[1,true,"x \"y\\"],"b":{},"c":-2.5e3} )", true},
             {R"({"a":[1,tr ue,"x \"y\\"],"b":{},"c":-2.5e3})", false},
             {R"({"a":[1,true,"x \"y\\"],"b":{},"c":-2.5 e3})", false},
             {R"({"a":[1,true,"x \"y\\"],"b":{},"c":- 2.5e3})", false},
             {R"({"a":[1,true,"x  \"y\\"],"b":{},"c":-2.5e3})", false},
             {R"({"a":[1,true,"x \u0022y\\"],"b":{},"c":-2.5e3})", false},
             {R"({"a":[1,true,"x \"y\\"],"b":{},"c":-2.5e3}x)", false},
             {R"({"a":[1,true,"x \"y\\"],"b":{},"c":-2.5e3)", false},
             {R"({"a":[1,true,"x \"y\\"],"b":{},"c":-2.5e3}})", false},
             {R"({"a":[1,true,"x \"y\\],"b":{},"c":-2.5e3})", false},
         }) {
        EXPECT_EQ(is_spaced_form_of(c.text, compact), c.same) << c.text;
        // A spaced form written without its spacing is the compact text again.
        if (!c.same) continue;
        std::string unspaced(c.text.size(), '\0');
        unspaced.resize(write_unspaced(c.text, unspaced.data()));
        EXPECT_EQ(unspaced, compact) << c.text;
    }
    EXPECT_FALSE(is_spaced_form_of("[1 2]", "[12]"));
    EXPECT_TRUE(is_spaced_form_of(R"([ "" , "" ])", R"(["",""])"));
    // Spaces inside strings stay, whatever escapes stand before a quote.
    for (std::string_view text : {R"([ "a b" , "\\" , "\\\" \\" , " \" " ])", R"({ "k" : "v\\" , "s" : " " })"}) {
        std::string unspaced(text.size(), '\0');
        unspaced.resize(write_unspaced(text, unspaced.data()));
        EXPECT_TRUE(is_spaced_form_of(text, unspaced)) << text << " -> " << unspaced;
        auto read = parse_value(text), again = parse_value(unspaced);
        ASSERT_TRUE(read && again) << unspaced;
        EXPECT_EQ(*read, *again) << unspaced;
    }
}

TEST(JsonMessages, DescribeFoundValues) {
    struct Case {
        Unexpected found;
        std::string_view text;
    };
    for (const auto& [found, text] : std::initializer_list<Case>{
             {Unexpected::null(), "null"},
             {Unexpected::of_bool(true), "boolean `true`"},
             {Unexpected::of_unsigned(5), "integer `5`"},
             {Unexpected::of_signed(-1), "integer `-1`"},
             {Unexpected::of_float(1.5), "floating point `1.5`"},
             {Unexpected::of_float(1.0), "floating point `1.0`"},
             {Unexpected::of_float(-0.0), "floating point `-0.0`"},
             {Unexpected::of_float(1e16), "floating point `1e16`"},
             {Unexpected::of_float(1234e-2), "floating point `12.34`"},
             {Unexpected::of_float(0.001234), "floating point `0.001234`"},
             {Unexpected::of_float(1.5e-7), "floating point `1.5e-7`"},
             {Unexpected::of_float(18446744073709551616.0), "floating point `1.8446744073709552e19`"},
             {Unexpected::of_string("a\"b\\c"), "string \"a\\\"b\\\\c\""},
             {Unexpected::sequence(), "sequence"},
             {Unexpected::map(), "map"},
         }) {
        EXPECT_EQ(describe(found), text);
    }
    std::string_view three[] = {"flow", "dependency", "association"};
    std::string_view two[] = {"a", "b"};
    std::string_view one[] = {"a"};
    EXPECT_EQ(unknown_variant("Flow", three),
              "unknown variant `Flow`, expected one of `flow`, `dependency`, `association`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_field("card", three),
              "unknown field `card`, expected one of `flow`, `dependency`, `association`");
    EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
}

// The writer skips plain bytes eight at a time; every special byte at every offset of a word
// must still be caught.
TEST(JsonWriter, EscapesAtEveryOffset) {
    auto reference = [](std::string_view text) {
        std::string out = "\"";
        for (unsigned char c : text) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        return out + "\"";
    };
    for (int special = 0; special < 0x100; ++special) {
        if (special >= 0x20 && special != '"' && special != '\\' && special != 0x7f && special != 0xc3) continue;
        for (std::size_t offset = 0; offset < 19; ++offset) {
            std::string text(19, 'a');
            text[offset] = static_cast<char>(special);
            if (special == 0xc3) text.insert(offset + 1, "\xa9");  // é stays as it is
            std::string out;
            append_string(out, text);
            EXPECT_EQ(out, reference(text)) << special << " at " << offset;
        }
    }
}

TEST(JsonWriter, EscapingAndLayout) {
    std::string out;
    append_string(out, "q\" b\\ \b\t\n\f\r \x1b \x1f \x7f / é");
    EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u001b \\u001f \x7f / é\"");

    Value v = {{"b", Value::array()}, {"a", {{"x", 1}, {"y", Value::array({1, -2, true})}}}, {"c", Value::object()}};
    EXPECT_EQ(to_text(v), R"({"a":{"x":1,"y":[1,-2,true]},"b":[],"c":{}})");
    EXPECT_EQ(to_text(v, true),
              "{\n  \"a\": {\n    \"x\": 1,\n    \"y\": [\n      1,\n      -2,\n      true\n    ]\n  },\n"
              "  \"b\": [],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace mirrowlane::json
