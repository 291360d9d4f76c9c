/*
 * Table-driven tests that hold the JSON Schema validator to exact results. Most rows carry a
 * schema and an instance as JSON text: check() parses both, compiles the schema, asks for the
 * first violation and compares its pointer and message with the expected strings. Because only one
 * violation comes back, the tables pin the order in which keywords are tried as well as the
 * wording. Pattern rows skip check() and build their document directly, compile errors are
 * compared as whole strings, and the death tests cover the entry point that ends the process
 * instead of returning an error.
 */
#include "core/json/schema.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace mirrowlane::json {
namespace {

// Turns table text into a Value. Bad text is recorded as a failure with the parser's message, and
// a default Value goes back so that the caller can carry on. EXPECT is needed here: the ASSERT
// macros leave by a bare return, which doesn't compile in a function with a result.
Value parsed(std::string_view text) {
    auto v = parse_value(text);
    EXPECT_TRUE(v) << text << ": " << v.error().joined();
    return v ? std::move(*v) : Value();
}

// An empty description stands for a valid instance.
struct Case {
    // Views own nothing. The rows point at string literals, which last as long as the program; a
    // view of a temporary string would dangle.
    std::string_view schema;
    std::string_view instance;
    // JSON Pointer to the part of the instance that fails, with "" for the root. It isn't compared
    // when the description is empty.
    std::string_view pointer;
    std::string_view description;
};

// Runs the rows in order. It has to return void, since ASSERT_TRUE and FAIL return from it. A
// schema that doesn't compile or a missing violation therefore drops the remaining rows of the
// table, while a wrong pointer or message is recorded and the next row still runs.
void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        auto schema = Schema::compile(parsed(c.schema));
        ASSERT_TRUE(schema) << c.schema << ": " << schema.error().joined();
        auto violation = schema->first_violation(parsed(c.instance));
        if (c.description.empty()) {
            EXPECT_FALSE(violation) << c.schema << " " << c.instance << ": "
                                    << (violation ? violation->description : "");
            continue;
        }
        // Leaving here keeps the two comparisons below from dereferencing an absent violation.
        if (!violation) FAIL() << c.schema << " " << c.instance;
        EXPECT_EQ(violation->pointer, c.pointer) << c.schema << " " << c.instance;
        EXPECT_EQ(violation->description, c.description) << c.schema << " " << c.instance;
    }
}

TEST(Schema, Descriptions) {
    // String lengths count code points: "ab😀" is 6 bytes in UTF-8 and 4 units in UTF-16, yet it
    // passes maxLength 3. Unexpected property names stand in single quotes and sorted order, so c,
    // b, a with only c declared gives 'a', 'b'.
    check({
        {R"({"type":"string"})", "1", "", R"(1 is not of type "string")"},
        {R"({"type":"string"})", "null", "", R"(null is not of type "string")"},
        {R"({"type":["integer","null"]})", R"("x")", "", R"("x" is not of type "integer", "null")"},
        {R"({"type":"object"})", "[1.5,{\"a\":\"\\u00e9\\n\\/\"}]", "",
         R"([1.5,{"a":"é\n/"}] is not of type "object")"},
        {R"({"required":["id","title"]})", R"({"title":1})", "", R"("id" is a required property)"},
        {R"({"required":["a\"b"]})", "{}", "", R"("a\"b" is a required property)"},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"extra":1})", "",
         "Additional properties are not allowed ('extra' was unexpected)"},
        {R"({"properties":{"c":{}},"additionalProperties":false})", R"({"c":1,"b":1,"a":1})", "",
         "Additional properties are not allowed ('a', 'b' were unexpected)"},
        {R"({"additionalProperties":false})", R"({"x\"y\u0001":1})", "",
         R"(Additional properties are not allowed ('x\"y\u0001' was unexpected))"},
        {R"({"const":1})", "2", "", "1 was expected"},
        {R"({"const":{"a":[1]}})", R"({"a":[2]})", "", R"({"a":[1]} was expected)"},
        {R"({"enum":["flow","dependency","association"]})", R"("Flow")", "",
         R"("Flow" is not one of ["flow","dependency","association"])"},
        {R"({"minLength":1})", R"("")", "", R"("" is shorter than 1 character)"},
        {R"({"minLength":2})", R"("é")", "", R"("é" is shorter than 2 characters)"},
        {R"({"maxLength":1})", R"("ab")", "", R"("ab" is longer than 1 character)"},
        {R"({"maxLength":3})", R"("ab😀")", "", ""},
        {R"({"maxLength":3})", R"("ab😀!")", "", R"("ab😀!" is longer than 3 characters)"},
        {R"({"pattern":"^[a-f0-9]{64}$"})", R"("zz")", "", R"("zz" does not match "^[a-f0-9]{64}$")"},
        {R"({"pattern":"^\\d$"})", R"("x")", "", R"("x" does not match "^\\d$")"},
        {R"({"minItems":1})", "[]", "", "[] has less than 1 item"},
        {R"({"maxItems":2})", "[1,2,3]", "", "[1,2,3] has more than 2 items"},
        {R"({"uniqueItems":true})", R"(["a","a"])", "", R"(["a","a"] has non-unique elements)"},
        {R"({"maxProperties":1})", R"({"b":2,"a":1})", "", R"({"a":1,"b":2} has more than 1 property)"},
        {R"({"maxProperties":2})", R"({"a":1,"b":2,"c":3})", "", R"({"a":1,"b":2,"c":3} has more than 2 properties)"},
        {R"({"minProperties":1})", "{}", "", "{} has less than 1 property"},
        {R"({"minProperties":2})", R"({"a":1})", "", R"({"a":1} has less than 2 properties)"},
        {R"({"minimum":-200000})", "-200001", "", "-200001 is less than the minimum of -200000"},
        {R"({"maximum":200000})", "200001", "", "200001 is greater than the maximum of 200000"},
        {R"({"minimum":1.5})", "1", "", "1 is less than the minimum of 1.5"},
        {R"({"items":false})", "[1]", "/0", "False schema does not allow 1"},
    });
}

// A property name is escaped as it joins the pointer, ~ as ~0 and / as ~1, so the key "~/" gives
// /~0~1. An empty key still adds its slash, which makes "/" differ from the root's "". Array
// elements add their index from zero. A missing required property is reported at the object that
// lacks it, not at the absent name.
TEST(Schema, Pointers) {
    // The pointer follows the instance, never the $ref path through the schema. In the recursive
    // row the root and its child both have a name, and the innermost {} doesn't, hence
    // /child/child. The last row checks that escapes in a $ref are decoded too: s~0x finds the
    // definition s~x.
    check({
        {R"({"properties":{"a~b":{"items":{"properties":{"c/d":{"type":"string"}}}}}})",
         R"({"a~b":[{"c/d":"ok"},{"c/d":1}]})", "/a~0b/1/c~1d", R"(1 is not of type "string")"},
        {R"({"properties":{"~/":{"minLength":1}}})", R"({"~/":""})", "/~0~1", R"("" is shorter than 1 character)"},
        {R"({"properties":{"":{"type":"null"}}})", R"({"":0})", "/", R"(0 is not of type "null")"},
        {R"({"properties":{"x":{"required":["y"]}}})", R"({"x":{}})", "/x", R"("y" is a required property)"},
        {R"({"additionalProperties":{"type":"boolean"}})", R"({"a":true,"extra":1})", "/extra",
         R"(1 is not of type "boolean")"},
        {R"({"properties":{"cards":{"items":{"properties":{"title":{"maxLength":1}}}}}})",
         R"({"cards":[{"title":"a"},{"title":"ab"}]})", "/cards/1/title", R"("ab" is longer than 1 character)"},
        // A recursive schema through "#".
        {R"({"properties":{"child":{"$ref":"#"}},"required":["name"]})", R"({"name":1,"child":{"name":2,"child":{}}})",
         "/child/child", R"("name" is a required property)"},
        {R"({"$defs":{"s~x":{"type":"string"}},"items":{"$ref":"#/$defs/s~0x"}})", R"(["a",2])", "/1",
         R"(2 is not of type "string")"},
    });
}

// Fixes which violation wins when several keywords could fail. The rows put type and const before
// enum, enum before the lengths, lengths before pattern, minimum before maximum, array size before
// uniqueness and uniqueness before the items. For objects, required comes before the property
// count, and the count before additional properties. Reordering the validator's checks changes the
// reported messages and breaks these rows.
TEST(Schema, WalkingOrder) {
    // Missing required names are reported in the schema's order, so ["b","a"] names b. Members are
    // visited in sorted order, so {"b":1,"a":1} fails at /a, even where a falls under
    // additionalProperties and b under properties. With additionalProperties false, the unexpected
    // b is reported ahead of the wrong type of a.
    check({
        {R"({"type":"string","enum":["a"]})", "1", "", R"(1 is not of type "string")"},
        {R"({"const":"a","enum":["b"]})", R"("c")", "", R"("a" was expected)"},
        {R"({"enum":["a"],"minLength":5})", R"("b")", "", R"("b" is not one of ["a"])"},
        {R"({"minLength":3,"pattern":"^a$"})", R"("b")", "", R"("b" is shorter than 3 characters)"},
        {R"({"maxLength":1,"pattern":"^a$"})", R"("bb")", "", R"("bb" is longer than 1 character)"},
        {R"({"minimum":5,"maximum":1})", "3", "", "3 is less than the minimum of 5"},
        {R"({"minItems":3,"uniqueItems":true})", "[1,1]", "", "[1,1] has less than 3 items"},
        {R"({"uniqueItems":true,"items":{"type":"string"}})", "[1,1]", "", "[1,1] has non-unique elements"},
        {R"({"items":{"type":"string"}})", R"(["a",1,2])", "/1", R"(1 is not of type "string")"},
        {R"({"required":["b","a"]})", "{}", "", R"("b" is a required property)"},
        {R"({"required":["a"],"minProperties":2})", R"({"b":1})", "", R"("a" is a required property)"},
        {R"({"required":["a"],"additionalProperties":false})", R"({"b":1})", "", R"("a" is a required property)"},
        {R"({"maxProperties":1,"additionalProperties":false})", R"({"a":1,"b":1})", "",
         R"({"a":1,"b":1} has more than 1 property)"},
        {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":1,"b":1})", "",
         "Additional properties are not allowed ('b' was unexpected)"},
        {R"({"properties":{"b":{"type":"string"}},"additionalProperties":{"type":"string"}})", R"({"a":1,"b":1})", "/a",
         R"(1 is not of type "string")"},
        {R"({"properties":{"b":{"type":"string"},"a":{"type":"string"}}})", R"({"b":1,"a":1})", "/a",
         R"(1 is not of type "string")"},
        // Beside $ref the other keywords still apply, after it.
        {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", "5", "",
         R"(5 is not of type "string")"},
        {R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})", R"("ab")", "",
         R"("ab" is longer than 1 character)"},
    });
}

// 1 and 1.0 are one number; integers beyond a double's 53 bits still compare exactly.
TEST(Schema, NumbersAndEquality) {
    // 9007199254740993 is 2^53 + 1: converted to a double it would round to 2^53 and wrongly pass
    // the maximum. 18446744073709551615 is 2^64 - 1, which has the same 64 bits as a signed -1, so
    // the rows that pair the two catch a comparison that ignores sign. Equality holds inside
    // nested arrays and objects, but true never equals 1. Messages keep the 1.0 spelling although
    // it equals 1.
    check({
        {R"({"type":"integer"})", "1.0", "", ""},
        {R"({"type":"integer"})", "-0.0", "", ""},
        {R"({"type":"integer"})", "1.5", "", R"(1.5 is not of type "integer")"},
        {R"({"type":"number"})", "18446744073709551615", "", ""},
        {R"({"maximum":9007199254740992})", "9007199254740993", "",
         "9007199254740993 is greater than the maximum of 9007199254740992"},
        {R"({"maximum":9007199254740992.0})", "9007199254740993", "",
         "9007199254740993 is greater than the maximum of 9007199254740992.0"},
        {R"({"minimum":-1})", "-9223372036854775808", "", "-9223372036854775808 is less than the minimum of -1"},
        {R"({"minimum":0})", "18446744073709551615", "", ""},
        {R"({"maximum":1.5})", "1.5", "", ""},
        {R"({"const":1})", "1.0", "", ""},
        {R"({"const":18446744073709551615})", "-1", "", "18446744073709551615 was expected"},
        {R"({"const":true})", "1", "", "true was expected"},
        {R"({"enum":[[1,{"a":null}]]})", R"([1.0,{"a":null}])", "", ""},
        {R"({"uniqueItems":true})", "[1,1.0]", "", "[1,1.0] has non-unique elements"},
        {R"({"uniqueItems":true})", "[1,true,0,false,null,\"1\",[1],{\"1\":1}]", "", ""},
        {R"({"uniqueItems":true})", "[18446744073709551615,-1]", "", ""},
        {R"({"uniqueItems":true})", R"([{"a":[1,2]},{"a":[1,2.0]}])", "",
         R"([{"a":[1,2]},{"a":[1,2.0]}] has non-unique elements)"},
        {R"({"uniqueItems":true})", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,3.0]", "",
         "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,3.0] has non-unique elements"},
    });
}

// Patterns search anywhere and mean what they mean in ECMAScript. Plain anchored classes
// run on their own matcher, everything else through ICU: each case runs both ways, the
// second by wrapping the pattern in a group, which only ICU takes.
TEST(Schema, Patterns) {
    struct PatternCase {
        std::string_view pattern;
        // Owned, unlike the pattern, because some texts are built at run time, such as hex64 +
        // "0", and a view of such a temporary would dangle.
        std::string text;
        bool matches;
    };
    // The parentheses matter: with braces this would be the two-character string of code 64 and
    // 'a'.
    const std::string hex64(64, 'a');
    std::string upper_hex64 = hex64;
    upper_hex64[0] = 'A';
    // The longest text that ^[a-z][a-z0-9-]{0,31}$ accepts: one letter, then 31 dashes. The first
    // character has to be replaced because a dash can't start a match, and one more dash makes 33
    // and fails.
    std::string name32(32, '-');
    name32[0] = 'a';
    // Some rows need a repeat to give characters back: in ^[a-z]*[a-c]$ on "abc" the star must
    // release the c. Others mark where ECMAScript differs from other dialects: $ doesn't match
    // before a final newline, \d and \w are ASCII only, [] matches nothing and [^] anything,
    // U+FEFF counts as space, and the dot accepts U+0085. The é+ row needs the repeat to cover the
    // whole character, not its last byte.
    for (const auto& [pattern, text, matches] : std::initializer_list<PatternCase>{
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "A-b.c_9", true},
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "", false},
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "-a", false},
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "a b", false},
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "aé", false},
             {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "a\n", false},
             {"^[a-f0-9]{64}$", hex64, true},
             {"^[a-f0-9]{64}$", hex64.substr(1), false},
             {"^[a-f0-9]{64}$", hex64 + "0", false},
             {"^[a-f0-9]{64}$", upper_hex64, false},
             {"^[a-z][a-z0-9-]{0,31}$", name32, true},
             {"^[a-z][a-z0-9-]{0,31}$", name32 + "-", false},
             {"^[a-z][a-z0-9-]{0,31}$", "a", true},
             {"^[a-z]*[a-c]$", "abc", true},
             {"^[a-z]*[a-c]$", "abd", false},
             {"^[a-c]+[a-c]{2}$", "ab", false},
             {"^[a-c]+[a-c]{2}$", "abc", true},
             {"^[a-z]?[0-9]{2,}$", "12", true},
             {"^[a-z]?[0-9]{2,}$", "a1", false},
             {"^[-a]+$", "-a-", true},
             {"^$", "", true},
             {"^$", "\n", false},
             {"a+", "xxaayy", true},
             {"^a", "ba", false},
             {"^a$", "a\n", false},
             {"^\\d+$", "123", true},
             {"^\\d+$", "٣", false},
             {"^\\w+$", "a_1", true},
             {"^\\w$", "é", false},
             {"^[\\w-]+$", "a-b", true},
             {"^[^\\D]$", "7", true},
             {"^\\s$", "\v", true},
             {"^\\S$", "\xEF\xBB\xBF", false},
             {"^.$", "\n", false},
             {"^.$", "\xC2\x85", true},
             {"^[^a]$", "é", true},
             {"^[[]$", "[", true},
             {"^[a&b]$", "&", true},
             {"a[]", "a", false},
             {"a[^]b", "a\nb", true},
             {"é+", "xéé", true},
             {"^[a-z]+\\$$", "ab$", true},
         }) {
        for (bool wrapped : {false, true}) {
            const std::string source = wrapped ? std::string("(?:").append(pattern).append(")") : std::string(pattern);
            // Built as a Value instead of parsed from text, so the pattern's backslashes need no
            // second layer of JSON escaping.
            Value document = Value::object();
            document["pattern"] = source;
            auto schema = Schema::compile(document);
            ASSERT_TRUE(schema) << source << ": " << schema.error().joined();
            // Only the presence of a violation counts here. The text goes in without passing
            // through the parser, so raw newlines and control characters can be used as they are.
            EXPECT_EQ(!schema->first_violation(Value(std::string(text))), matches) << source << " on " << text;
        }
    }
}

// The pointer in these messages leads into the schema, not an instance. Definitions are checked
// even when nothing refers to them, as the bad pattern under $defs shows. The a and b pair is
// refused because following it never moves deeper into an instance, unlike the "#" under
// properties in the Pointers test; that message carries no pointer.
TEST(Schema, CompileErrors) {
    struct ErrorCase {
        std::string_view schema;
        std::string_view error;
    };
    for (auto [schema, error] : std::initializer_list<ErrorCase>{
             {"5", R"(JSON Schema at "": a schema is an object or a boolean)"},
             {R"({"properties":{"a":[]}})", R"(JSON Schema at "/properties/a": a schema is an object or a boolean)"},
             {R"({"type":"text"})", R"(JSON Schema at "": unknown type "text")"},
             {R"({"type":["string","string"]})", R"(JSON Schema at "": type "string" is listed twice)"},
             {R"({"minLength":-1})", R"(JSON Schema at "": minLength must be a non-negative integer)"},
             {R"({"maxItems":1.5})", R"(JSON Schema at "": maxItems must be a non-negative integer)"},
             {R"({"minimum":"1"})", R"(JSON Schema at "": minimum must be a number)"},
             {R"({"items":[{}]})", R"(JSON Schema at "": items as an array of schemas is not supported)"},
             {R"({"$ref":"http://example.com/s.json"})",
              R"(JSON Schema at "": $ref "http://example.com/s.json" leaves the document, which is not supported)"},
             {R"({"$ref":"#node"})", R"(JSON Schema at "": $ref "#node" names an anchor, which is not supported)"},
             {R"({"items":{"$ref":"#/$defs/missing"}})",
              R"(JSON Schema at "/items": $ref "#/$defs/missing" points at nothing)"},
             {R"({"$ref":"#/a~2"})", R"(JSON Schema at "": $ref "#/a~2" has a broken ~ escape)"},
             {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}}})",
              "JSON Schema: a $ref refers back to itself"},
             {R"({"properties":{"a":{"$id":"https://example.com/a"}}})",
              R"(JSON Schema at "/properties/a": $id below the root is not supported)"},
             {R"({"$defs":{"x":{"pattern":"("}}})",
              R"(JSON Schema at "/$defs/x": pattern "(": the regular expression is not supported (U_REGEX_MISMATCHED_PAREN))"},
         }) {
        auto compiled = Schema::compile(parsed(schema));
        // Must stop the test, since error() below is only meaningful when compiling failed.
        ASSERT_FALSE(compiled) << schema;
        EXPECT_EQ(compiled.error().joined(), error) << schema;
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, as forking is risky once
// threads exist. Each statement runs in a child process, whose error output is searched for the
// given regular expression.
TEST(SchemaDeathTest, BrokenBundledSchemaEndsTheProcess) {
    // The two inputs fail at different stages: "{" isn't JSON at all, while the second parses but
    // names an unknown type, so "valid" and "supported" tell the stages apart.
    EXPECT_DEATH(compile_bundled_schema("{"), "broken invariant: valid bundled JSON Schema");
    EXPECT_DEATH(compile_bundled_schema(R"({"type":"text"})"), "broken invariant: supported bundled JSON Schema");
}

}  // namespace
}  // namespace mirrowlane::json
