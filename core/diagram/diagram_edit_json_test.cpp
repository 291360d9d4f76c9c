/*
 * Checks the JSON readers from text to record and from text to exact error message. Most cases go
 * through `read_diagram_edit`, which reaches the card, relation and position readers from inside a
 * whole edit. The keyed readers and the optional edit have tests of their own, because their
 * difference lies in which outer value they accept. The tables name the input text on failure, so
 * one failing row can be found without stepping through the loop.
 */
#include "core/diagram/diagram_edit_json.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::diagram {
namespace {

using model::Direction;
using model::Position;
using model::RelationKind;

// Bad test text marks the test as failed but does not end it: the caller goes on with a default
// value, so a second failure from the reader may follow the real one.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) ADD_FAILURE() << "bad test text " << text << ": " << v.error().joined();
    return v ? *v : json::Value();
}

// Compares whole records, so a field that a row does not name must have kept its default. The
// strings with spaces around them show that the readers do not trim.
TEST(DiagramEditReader, Reads) {
    struct Case {
        std::string_view text;
        DiagramEdit edit;
    };
    // Rows cover both forms of each record and mixtures of them. In `[3,4]` the position leaves
    // out its third value and `suggested` stays false; `{"association":null}` is a second spelling
    // of the plain string "association".
    for (const auto& [text, edit] : std::initializer_list<Case>{
             {"{}", {}},
             {"[]", {}},
             {R"({"openCanvas":true})", {.openCanvas = true}},
             {R"([[],[],["c"]])", {.removeIds = {"c"}}},
             {R"({"positions":{"b":{"x":1,"y":-2,"suggested":true},"a":null}})",
              {.positions = {{"a", std::nullopt}, {"b", Position{1, -2, true}}}}},
             {R"({"expectedPositions":{"a":[3,4]}})", {.expectedPositions = {{"a", Position{3, 4}}}}},
             {R"({"cards":[{"id":"a"},["b",null,null,null,null]]})", {.cards = {{.id = "a"}, {.id = "b"}}}},
             {R"({"cards":[{"id":"a","title":" T ","body":"","icon":"","position":[1,2]}]})",
              {.cards = {{.id = "a", .title = " T ", .body = "", .icon = "", .position = Position{1, 2}}}}},
             {R"({"cards":[["a","T",null,"i",{"x":0,"y":0}]]})",
              {.cards = {{.id = "a", .title = "T", .icon = "i", .position = Position{}}}}},
             {R"({"relations":[{"fromId":"a","toId":"b"}]})", {.relations = {{.fromId = "a", .toId = "b"}}}},
             {R"({"relations":[{"fromId":"a","toId":"b","kind":"dependency","direction":"both","label":" x "}]})",
              {.relations = {{"a", "b", RelationKind::dependency, Direction::both, " x "}}}},
             {R"({"relations":[["a","b",{"association":null},"none",null],["b","a",null,null,null]]})",
              {.relations = {{"a", "b", RelationKind::association, Direction::none, std::nullopt}, {"b", "a"}}}},
         }) {
        auto read = read_diagram_edit(parse(text));
        // Asserted, because the next line reads the value and must not run on an error.
        ASSERT_TRUE(read) << text << ": " << read.error().joined();
        EXPECT_EQ(*read, edit) << text;
    }
}

// The texts are compared whole, so a change to a key table, to its order or to an `expecting`
// string shows up here.
TEST(DiagramEditReader, Messages) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The number 2147483648 is one more than the largest 32-bit signed integer, 2147483647, so it
    // is the smallest positive coordinate that fails. A card entry with two values is reported
    // against the five it needs, while one with six is reported as having too many.
    // `{"relations":[{}]}` lacks both ids and names `fromId`, the first in the table.
    for (auto [text, error] : std::initializer_list<Case>{
             {R"("x")", "invalid type: string \"x\", expected struct DiagramEdit"},
             {R"({"openCanvas":null})", "invalid type: null, expected a boolean"},
             {R"({"cards":null})", "invalid type: null, expected a sequence"},
             {R"([null])", "invalid type: null, expected a sequence"},
             {R"({"removeIds":[1]})", "invalid type: integer `1`, expected a string"},
             {R"({"positions":[]})", "invalid type: sequence, expected a map"},
             {R"({"expectedPositions":null})", "invalid type: null, expected a map"},
             {R"({"positions":{"a":5}})", "invalid type: integer `5`, expected struct Position"},
             {R"({"positions":{"a":{"x":2147483648,"y":0}}})", "invalid value: integer `2147483648`, expected i32"},
             {R"({"card":[]})",
              "unknown field `card`, expected one of `cards`, `relations`, `removeIds`, `positions`, "
              "`expectedPositions`, `openCanvas`"},
             {R"([[],[],[],{},{},false,1])", "invalid length 7, expected fewer elements in array"},
             // Keys come in byte order: a refused key before `cards` wins, one after it loses.
             {R"({"cards":[{}],"anchors":1})",
              "unknown field `anchors`, expected one of `cards`, `relations`, `removeIds`, `positions`, "
              "`expectedPositions`, `openCanvas`"},
             {R"({"zoom":1,"cards":[{}]})", "missing field `id`"},
             // Card entries.
             {R"({"cards":[5]})", "invalid type: integer `5`, expected struct DiagramCardEdit"},
             {R"({"cards":[{"title":"T"}]})", "missing field `id`"},
             {R"({"cards":[{"id":null}]})", "invalid type: null, expected a string"},
             {R"({"cards":[{"id":"a","layerIcon":"x"}]})",
              "unknown field `layerIcon`, expected one of `id`, `title`, `body`, `icon`, `position`"},
             {R"({"cards":[{"id":"a","position":true}]})", "invalid type: boolean `true`, expected struct Position"},
             {R"({"cards":[["a","T"]]})", "invalid length 2, expected struct DiagramCardEdit with 5 elements"},
             {R"({"cards":[["a",null,null,null,null,null]]})", "invalid length 6, expected fewer elements in array"},
             // Relation entries.
             {R"({"relations":["x"]})", "invalid type: string \"x\", expected struct RelationEdit"},
             {R"({"relations":[{}]})", "missing field `fromId`"},
             {R"({"relations":[{"fromId":"a"}]})", "missing field `toId`"},
             {R"({"relations":[{"fromId":"a","toId":"b","kind":"Dependency"}]})",
              "unknown variant `Dependency`, expected one of `flow`, `dependency`, `association`"},
             {R"({"relations":[{"fromId":"a","toId":"b","direction":"up"}]})",
              "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none`"},
             {R"({"relations":[{"fromId":"a","toId":"b","kind":5}]})",
              "invalid type: integer `5`, expected string or map"},
             {R"({"relations":[{"fromId":"a","toId":"b","kind":{"flow":1}}]})",
              "invalid type: integer `1`, expected unit"},
             {R"({"relations":[{"fromId":"a","toId":"b","target":"c"}]})",
              "unknown field `target`, expected one of `fromId`, `toId`, `kind`, `direction`, `label`"},
             {R"({"relations":[["a","b"]]})", "invalid length 2, expected struct RelationEdit with 5 elements"},
         }) {
        auto read = read_diagram_edit(parse(text));
        // An input that is wrongly accepted shows as "<no error>" in the comparison, so the loop
        // goes on to the remaining rows.
        EXPECT_EQ(read ? std::string("<no error>") : read.error().joined(), error) << text;
    }
}

// The same array `[1,2]` goes to each keyed reader. For a position it would be a valid x and y in
// the array form, so that check shows that the refusal comes from the object test and not from the
// contents.
TEST(DiagramEditReader, KeyedReadersTakeObjectsOnly) {
    json::Value array = parse("[1,2]");
    // Generic because the readers return different result types; the text is all the comparisons
    // need.
    auto outcome = [](const auto& read) { return read ? std::string("<no error>") : read.error().joined(); };
    EXPECT_EQ(outcome(read_diagram_edit_keyed(array)), "invalid type: sequence, expected struct DiagramEdit");
    EXPECT_EQ(outcome(read_diagram_card_edit_keyed(array)), "invalid type: sequence, expected struct DiagramCardEdit");
    EXPECT_EQ(outcome(read_relation_edit_keyed(array)), "invalid type: sequence, expected struct RelationEdit");
    EXPECT_EQ(outcome(read_position_keyed(array)), "invalid type: sequence, expected struct Position");
    EXPECT_EQ(outcome(read_position_map(array)), "invalid type: sequence, expected a map");

    // Unlike the three edit records, a position passes over a key it does not know: `zoom` is
    // dropped, and `suggested`, which is missing, becomes false.
    auto position = read_position_keyed(parse(R"({"x":1,"y":2,"zoom":3})"));
    ASSERT_TRUE(position);
    EXPECT_EQ(*position, (Position{1, 2, false}));
}

// Two layers are checked apart: the outer result says whether reading worked, the inner optional
// whether an edit was sent. Null succeeds with nothing inside, and a number is an error, not a
// missing edit.
TEST(DiagramEditReader, OptionalEdit) {
    auto none = read_optional_diagram_edit(parse("null"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto some = read_optional_diagram_edit(parse(R"({"openCanvas":true})"));
    ASSERT_TRUE(some && some->has_value());
    EXPECT_TRUE((*some)->openCanvas);
    EXPECT_FALSE(read_optional_diagram_edit(parse("5")));
}

}  // namespace
}  // namespace mirrowlane::diagram
