/*
 * Pins the JSON forms of history records by comparing writers with exact strings and readers with
 * expected records or exact error messages. Two helpers build cards and one operation holding an
 * added, a changed and a removed card. The writer tests cover compact text and JSON values; the
 * reader tests send written output back in, then try other accepted shapes, then failing input.
 * Most checks are tables whose rows carry the input and the expected result, so a new case is
 * usually one more row. Error strings are compared whole, so rewording a message or moving its
 * column breaks a row.
 */
#include "core/history/json_forms.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::history {
namespace {

// Sets just the three text members. The expected strings below hold no other card member, so they
// also show that members left unset are not written.
Card card(std::string id, std::string title, std::string body) {
    return Card{.id = std::move(id), .title = std::move(title), .body = std::move(body)};
}

// The three entries cover the three forms of a change: B has no card before, b has none after, and
// a has both. They are listed in byte order, capital B ahead of a, which is also the order of the
// map and of the written text.
Operation sample_operation() {
    // The title mixes non-ASCII letters with quotes and the body holds a line break, so a round
    // trip fails if escaping or UTF-8 is damaged. The card's id r differs from the key a it is
    // stored under, and the readers must keep both as given.
    Card rich = card("r", "Заголовок \"q\"", "line\none");
    rich.children = std::vector<std::string>{};
    rich.position = model::Position{1, -2, false};
    return Operation{.id = "6f1c1c52-8a4e-4f0e-9a53-7b1f0b8f2a10",
                     .kind = OperationKind::assistant,
                     .at = 1700000000123,
                     .author = Author{"u-1", "Анна"},
                     .cards = {{"B", {std::nullopt, card("B", "b", "")}},
                               {"a", {card("a", "1", ""), rich}},
                               {"b", {card("b", "x", "y"), std::nullopt}}}};
}

// Compares compact text byte for byte, so member order and the null rules are part of what is
// fixed here, not just the meaning of the JSON.
TEST(HistoryWriter, CompactText) {
    // Has no author on purpose: the operation's text then lacks the member, while the outline made
    // from the same record says "author":null.
    Operation added{.id = "x",
                    .kind = OperationKind::import,
                    .at = 5,
                    .cards = {{"c", {std::nullopt, card("c", "t", "b")}}}};
    struct Case {
        std::string_view what;
        // Owns its text because the writers return temporary strings; the expected side can be a
        // view, since it points at literals.
        std::string text;
        std::string_view expected;
    };
    // The writers run while this table is built, before the loop compares anything. The entries
    // given as b, B, a come out as B, a, b, which shows that order follows the map and not the
    // initializer.
    const std::initializer_list<Case> cases = {
        {"an added card, no author", operation_to_json(added),
         R"({"id":"x","kind":"import","at":5,"cards":{"c":{"before":null,"after":{"id":"c","title":"t","body":"b"}}}})"},
        {"its outline", outline_to_json(outline_of(added)),
         R"({"id":"x","kind":"import","at":5,"author":null,"cardIds":["c"]})"},
        {"author, byte order of cards, removed card, negative time",
         operation_to_json(Operation{.id = "o",
                                     .kind = OperationKind::sync,
                                     .at = -5,
                                     .author = Author{"i", "N \"n\""},
                                     .cards = {{"b", {card("b", "1", ""), std::nullopt}},
                                               {"B", {std::nullopt, card("B", "2", "")}},
                                               {"a", {card("a", "3", ""), card("a", "4", "")}}}}),
         R"({"id":"o","kind":"sync","at":-5,"author":{"id":"i","name":"N \"n\""},"cards":{)"
         R"("B":{"before":null,"after":{"id":"B","title":"2","body":""}},)"
         R"("a":{"before":{"id":"a","title":"3","body":""},"after":{"id":"a","title":"4","body":""}},)"
         R"("b":{"before":{"id":"b","title":"1","body":""},"after":null}}})"},
        {"no entries", operation_to_json(narrow_to_card(added, "zz")),
         R"({"id":"x","kind":"import","at":5,"cards":{}})"},
        {"outline with author and no ids",
         outline_to_json(OperationOutline{"y", OperationKind::manual, 0, Author{"i", "n"}, {}}),
         R"({"id":"y","kind":"manual","at":0,"author":{"id":"i","name":"n"},"cardIds":[]})"},
        {"a change with neither card",
         [] {
             // This writer only appends to a buffer, so a lambda called on the spot gives it one
             // and hands the text to the table.
             std::string out;
             write_card_change_json(CardChange{}, out);
             return out;
         }(),
         R"({"before":null,"after":null})"},
        {"lists", operation_list_to_json(std::vector{added, added}) + outline_list_to_json({}),
         R"([{"id":"x","kind":"import","at":5,"cards":{"c":{"before":null,"after":{"id":"c","title":"t","body":"b"}}}},)"
         R"({"id":"x","kind":"import","at":5,"cards":{"c":{"before":null,"after":{"id":"c","title":"t","body":"b"}}}}][])"},
        {"kind member",
         [] {
             std::string out;
             json::Writer w(out);
             // The kind writer adds one member and no braces, so the caller has to open the object
             // before it and close it afterwards.
             w.begin_object();
             write_operation_kind_json(w, OperationKind::assistant);
             w.end_object();
             return out;
         }(),
         R"({"kind":"assistant"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;

    // Writers append to what the buffer already holds.
    std::string out = "[";
    // The buffer starts with a bracket to show that it is not cleared. The two records then stand
    // side by side without a comma: separators belong to the caller, and the joined result is
    // deliberately not valid JSON.
    write_author_json(Author{"a", "b"}, out);
    write_operation_outline_json(OperationOutline{"z", OperationKind::sync, 1, std::nullopt, {"B", "a"}}, out);
    EXPECT_EQ(out, R"([{"id":"a","name":"b"}{"id":"z","kind":"sync","at":1,"author":null,"cardIds":["B","a"]})");
}

// The value form prints its keys sorted, so at comes first and after precedes before, unlike the
// compact text, which starts with id. The rules for missing authors and cards stay the same in
// both forms.
TEST(HistoryWriter, ValueFormSortsKeysAndKeepsTheNullRules) {
    Operation added{.id = "x",
                    .kind = OperationKind::import,
                    .at = 5,
                    .cards = {{"c", {std::nullopt, card("c", "t", "b")}}}};
    EXPECT_EQ(
        json::to_text(operation_to_json_value(added)),
        R"({"at":5,"cards":{"c":{"after":{"body":"b","id":"c","title":"t"},"before":null}},"id":"x","kind":"import"})");
    EXPECT_EQ(json::to_text(outline_to_json_value(outline_of(added))),
              R"({"at":5,"author":null,"cardIds":["c"],"id":"x","kind":"import"})");
    EXPECT_EQ(json::to_text(author_to_json_value(Author{"i", "n"})), R"({"id":"i","name":"n"})");
    EXPECT_EQ(json::to_text(card_change_to_json_value(CardChange{card("a", "1", ""), std::nullopt})),
              R"({"after":null,"before":{"body":"","id":"a","title":"1"}})");
}

// Sends one operation through text, value and list forms, and reads outlines from the same stored
// data. Each ASSERT guards the dereference after it, because a failed result has no record to
// compare.
TEST(HistoryReader, RoundTripsInEveryShape) {
    const Operation op = sample_operation();
    const std::string text = operation_to_json(op);

    auto back = read_operation(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, op);
    // Writing the record again must give the same bytes, which is stronger than equal records: it
    // also catches a change in member order or escaping.
    EXPECT_EQ(operation_to_json(*back), text);

    auto from_value = read_operation(operation_to_json_value(op));
    ASSERT_TRUE(from_value) << from_value.error().joined();
    EXPECT_EQ(*from_value, op);
    auto parsed = json::parse_value(text);
    ASSERT_TRUE(parsed);
    // Ties the two writers together: parsing the compact text must give the very value that the
    // value writer builds, although their member orders differ.
    EXPECT_EQ(*parsed, operation_to_json_value(op));

    // The history list reads the stored operation, not a written outline.
    auto outline = read_operation_outline(text);
    // The input holds cards and no cardIds member. The outline reader has to derive the ids from
    // the names in cards, so its result must match outline_of on the full record.
    ASSERT_TRUE(outline) << outline.error().joined();
    EXPECT_EQ(*outline, outline_of(op));
    auto outline_from_value = read_operation_outline(*parsed);
    ASSERT_TRUE(outline_from_value) << outline_from_value.error().joined();
    EXPECT_EQ(*outline_from_value, outline_of(op));

    // Without an author the writer leaves the member out, so this covers reading a record where it
    // is absent, not null.
    Operation anonymous = op;
    anonymous.author.reset();
    auto without_author = read_operation(operation_to_json(anonymous));
    ASSERT_TRUE(without_author);
    EXPECT_FALSE(without_author->author);

    const std::vector<Operation> list{op, anonymous};
    // The blanks on both sides test that the list reader skips leading white space and that finish
    // accepts what is left behind the closing bracket.
    const std::string list_text = " " + operation_list_to_json(list) + " ";
    TextReader reader(list_text);
    auto items = read_operation_list(reader);
    ASSERT_TRUE(items) << items.error().joined();
    EXPECT_EQ(*items, list);
    EXPECT_TRUE(reader.finish());
    auto value_items = read_operation_list(*json::parse_value(operation_list_to_json(list)));
    ASSERT_TRUE(value_items);
    EXPECT_EQ(*value_items, list);
}

// Lists input that differs from what the writers produce and must still be read. Narrowing any of
// these shapes would refuse text that is accepted now.
TEST(HistoryReader, AcceptedShapes) {
    // Fixes the choice to the string_view overload, one of several doors that share the name
    // read_operation.
    const auto op = [](std::string_view text) { return read_operation(text); };
    struct Case {
        std::string_view what;
        std::string_view text;
        Operation expected;
    };
    const Operation empty{.id = "x", .kind = OperationKind::manual, .at = 0};
    // A positional record gives id, kind, at, author and cards in that order, with null standing
    // for no author. For a repeated card id the whole later change replaces the earlier one; the
    // two are not joined. The time rows sit on both ends of a signed 64-bit integer, and the
    // smallest comes from numeric_limits because its digits without the sign do not fit that type.
    const std::initializer_list<Case> cases = {
        {"positional, null author", R"(["x","manual",0,null,{}])", empty},
        {"positional author", R"(["x","sync",3,["i","n"],{"c":[null,{"id":"c","title":"t","body":""}]}])",
         Operation{.id = "x",
                   .kind = OperationKind::sync,
                   .at = 3,
                   .author = Author{"i", "n"},
                   .cards = {{"c", {std::nullopt, card("c", "t", "")}}}}},
        {"kind as an object, members in any order, white space",
         " {\"cards\" : {} ,\"at\":0,\n\"kind\": { \"manual\" : null } ,\"id\":\"x\"} ", empty},
        {"null author, unknown members skipped",
         R"({"id":"x","kind":"manual","at":0,"author":null,"note":[{"a":1}],"cards":{}})", empty},
        {"author keeps id and name only",
         R"({"id":"x","kind":"import","at":-5,"author":{"email":"e","name":"n","id":"i"},"cards":{}})",
         Operation{.id = "x", .kind = OperationKind::import, .at = -5, .author = Author{"i", "n"}}},
        {"empty and null cards of a change",
         R"({"id":"x","kind":"manual","at":0,"cards":{"c":{},"d":{"before":null,"after":null}}})",
         Operation{.id = "x", .kind = OperationKind::manual, .at = 0, .cards = {{"c", {}}, {"d", {}}}}},
        {"a repeated card id: the later change stays",
         R"({"id":"x","kind":"manual","at":0,"cards":{"c":{"before":null},"c":{"after":{"id":"c","title":"2","body":""}}}})",
         Operation{
             .id = "x", .kind = OperationKind::manual, .at = 0, .cards = {{"c", {std::nullopt, card("c", "2", "")}}}}},
        {"largest time", R"({"id":"x","kind":"assistant","at":9223372036854775807,"cards":{}})",
         Operation{.id = "x", .kind = OperationKind::assistant, .at = 9223372036854775807}},
        {"smallest time", R"({"id":"x","kind":"assistant","at":-9223372036854775808,"cards":{}})",
         Operation{.id = "x", .kind = OperationKind::assistant, .at = std::numeric_limits<std::int64_t>::min()}},
    };
    for (const auto& c : cases) {
        auto got = op(c.text);
        ASSERT_TRUE(got) << c.what << ": " << got.error().joined();
        EXPECT_EQ(*got, c.expected) << c.what;
    }

    // The outline reader skips the changes, whatever they hold, and counts each id once.
    auto outline = read_operation_outline(
        R"({"id":"x","kind":"manual","at":0,"cards":{"b":{},"a":5,"b":[null,"?"],"B":{"x":{}}}})");
    ASSERT_TRUE(outline) << outline.error().joined();
    // The names arrive as b, a, b, B and leave as B, a, b: sorted by bytes, with the repeated b
    // counted once. The number 5 under a does not matter, as no change is built.
    EXPECT_EQ(outline->cardIds, (std::vector<std::string>{"B", "a", "b"}));
    // In the array form the fifth element is again the cards object of a stored operation, not a
    // list of ids.
    auto positional = read_operation_outline(R"(["x","sync",1,{"id":"i","name":"n"},{"c":null}])");
    ASSERT_TRUE(positional) << positional.error().joined();
    EXPECT_EQ(*positional, (OperationOutline{"x", OperationKind::sync, 1, Author{"i", "n"}, {"c"}}));

    TextReader none("  null");
    auto no_author = read_optional_author_json(none);
    // Two layers are checked: the read itself succeeded, and the optional inside it is empty.
    ASSERT_TRUE(no_author);
    EXPECT_FALSE(*no_author);
    // The text ends in a comma that belongs to a surrounding object. The reader must stop behind
    // its own value and not complain about what follows.
    TextReader kind(R"( {"sync":null} ,)");
    EXPECT_EQ(read_operation_kind_json(kind), OperationKind::sync);
}

// The first failure, with what it names and where it stopped.
TEST(HistoryReader, TextMessages) {
    // Selects the reader for a row in the switch below. It is unscoped so that the rows can use
    // the bare names.
    enum What { op, outline, author, change, list };
    struct Case {
        What what;
        std::string_view text;
        std::string_view error;
    };
    // Columns count the characters consumed when reading stopped. For the kind "Manual", 10
    // characters end the id member, 7 more the name and colon, and 8 the quoted word, giving
    // column 25. A missing member is noticed at the closing brace, a duplicate right behind its
    // second name, before its value is read: {"id":"x", is 10 and "id" makes 14. A list or map of
    // the wrong sort is reported before its bracket is consumed, hence column 0 for {} read as a
    // list.
    const std::initializer_list<Case> cases = {
        // Kinds
        {op, R"({"id":"x","kind":"Manual","at":0,"cards":{}})",
         "unknown variant `Manual`, expected one of `manual`, `assistant`, `import`, `sync` at line 1 column 25"},
        {op, R"({"id":"x","kind":{"manual":1},"at":0,"cards":{}})",
         "invalid type: integer `1`, expected unit at line 1 column 28"},
        {op, R"({"id":"x","kind":{"manual":null,"sync":null},"at":0,"cards":{}})",
         "expected value at line 1 column 31"},
        {op, R"({"id":"x","kind":{},"at":0,"cards":{}})", "expected value at line 1 column 19"},
        {op, R"({"id":"x","kind":{5:null},"at":0,"cards":{}})", "key must be a string at line 1 column 19"},
        {op, R"({"id":"x","kind":{"manual" null}})", "expected `:` at line 1 column 28"},
        {op, R"({"id":"x","kind":3,"at":0,"cards":{}})", "expected value at line 1 column 18"},
        {op, R"({"id":"x","kind":null,"at":0,"cards":{}})", "expected value at line 1 column 18"},
        {op, R"({"id":"x","kind":)", "EOF while parsing a value at line 1 column 17"},
        // Times
        {op, R"({"id":"x","kind":"manual","at":1.5,"cards":{}})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 34"},
        {op, R"({"id":"x","kind":"manual","at":9223372036854775808,"cards":{}})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
        {op, R"({"id":"x","kind":"manual","at":"5","cards":{}})",
         "invalid type: string \"5\", expected i64 at line 1 column 34"},
        {op, R"({"id":"x","kind":"manual","at":null,"cards":{}})",
         "invalid type: null, expected i64 at line 1 column 35"},
        // Presence and repetition
        {op, R"({"id":"x","kind":"manual","at":0})", "missing field `cards` at line 1 column 33"},
        {op, R"({"at":0,"cards":{}})", "missing field `id` at line 1 column 19"},
        {op, R"({"id":"x","kind":"manual","at":0,"author":{"id":"i"},"cards":{}})",
         "missing field `name` at line 1 column 52"},
        {op, R"({"id":"x","id":"y","kind":"manual","at":0,"cards":{}})", "duplicate field `id` at line 1 column 14"},
        {op, R"({"id":"x","kind":"manual","at":0,"cards":{},"cards":{}})",
         "duplicate field `cards` at line 1 column 51"},
        {op, R"({"id":null,"kind":"manual","at":0,"cards":{}})",
         "invalid type: null, expected a string at line 1 column 10"},
        // A value error comes before a missing member.
        {op, R"({"at":true})", "invalid type: boolean `true`, expected i64 at line 1 column 10"},
        // Cards
        {op, R"({"id":"x","kind":"manual","at":0,"cards":{"x":5}})",
         "invalid type: integer `5`, expected struct CardChange at line 1 column 47"},
        {op, R"({"id":"x","kind":"manual","at":0,"cards":null})",
         "invalid type: null, expected a map at line 1 column 45"},
        {op, R"({"id":"x","kind":"manual","at":0,"cards":[]})",
         "invalid type: sequence, expected a map at line 1 column 41"},
        {op, R"({"id":"x","kind":"manual","at":0,"cards":{"c":{"before":{"id":"c"}}}})",
         "missing field `title` at line 1 column 66"},
        {outline, R"({"id":"x","kind":"manual","at":0,"cards":null})",
         "invalid type: null, expected a map at line 1 column 45"},
        {outline, R"({"id":"x","kind":"manual","at":0,"cards":{"x":[1,}})", "expected value at line 1 column 50"},
        {outline, R"({"id":"x","kind":"manual","at":0,"cardIds":["x"]})", "missing field `cards` at line 1 column 49"},
        {outline, R"({"id":"x","kind":"manual","at":0,"cards":{"x":{"y":1}})",
         "EOF while parsing an object at line 1 column 54"},
        // Record shapes
        {op, R"(["x","manual",0])", "invalid length 3, expected struct Operation with 5 elements at line 1 column 16"},
        {op, R"(["x","manual",0,null,{},1])", "trailing characters at line 1 column 25"},
        {op, R"("x")", "invalid type: string \"x\", expected struct Operation at line 1 column 3"},
        {outline, R"(["x","manual",0,null])",
         "invalid length 4, expected struct OperationOutline with 5 elements at line 1 column 21"},
        {outline, "7", "invalid type: integer `7`, expected struct OperationOutline at line 1 column 1"},
        {author, R"(["i"])", "invalid length 1, expected struct Author with 2 elements at line 1 column 5"},
        {author, "true", "invalid type: boolean `true`, expected struct Author at line 1 column 4"},
        {author, R"({"id":"i","name":null})", "invalid type: null, expected a string at line 1 column 21"},
        {change, "[null]", "invalid length 1, expected struct CardChange with 2 elements at line 1 column 6"},
        {change, "[null,null,null]", "trailing characters at line 1 column 12"},
        {change, R"({"before":null,"before":null})", "duplicate field `before` at line 1 column 23"},
        {change, R"("c")", "invalid type: string \"c\", expected struct CardChange at line 1 column 3"},
        // Lists stop at the first element that fails.
        {list, R"([["x","manual",0,null,{}],["y","manual"],7])",
         "invalid length 2, expected struct Operation with 5 elements at line 1 column 40"},
        {list, R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
        // Only white space may follow a stored text.
        {op, R"(["x","manual",0,null,{}] x)", "trailing characters at line 1 column 26"},
    };
    for (const auto& c : cases) {
        // Starts as success and takes over only the error. The lambda is generic because the
        // readers return results of different types.
        Result<void> got;
        auto keep = [&](auto result) {
            if (!result) got = std::move(result).error();
        };
        switch (c.what) {
        case op: keep(read_operation(c.text)); break;
        case outline: keep(read_operation_outline(c.text)); break;
        // The author, change and list readers work on an open TextReader, so they are wrapped to
        // read a whole text; the operation and outline readers already take one.
        case author: keep(json::read_whole_text(c.text, [](TextReader& r) { return read_author_json(r); })); break;
        case change: keep(json::read_whole_text(c.text, [](TextReader& r) { return read_card_change_json(r); })); break;
        case list: keep(json::read_whole_text(c.text, [](TextReader& r) { return read_operation_list(r); })); break;
        }
        // An input that is wrongly accepted shows up as "<no error>" in the comparison, so error()
        // is not called on a success.
        EXPECT_EQ(got ? std::string("<no error>") : got.error().joined(), c.error) << c.text;
    }
}

// The same refusals over parsed values. Their messages carry no line or column, and a surplus
// array element is worded differently: the text reader says trailing characters, this one invalid
// length 6.
TEST(HistoryReader, ValueMessages) {
    struct Case {
        bool outline;
        std::string_view text;
        std::string_view error;
    };
    const std::initializer_list<Case> cases = {
        {false, R"({"id":"x","kind":"Manual","at":0,"cards":{}})",
         "unknown variant `Manual`, expected one of `manual`, `assistant`, `import`, `sync`"},
        {false, R"({"id":"x","kind":"manual","at":1.5,"cards":{}})",
         "invalid type: floating point `1.5`, expected i64"},
        {false, R"({"id":"x","kind":"manual","at":0})", "missing field `cards`"},
        {false, R"({"id":"x","kind":"manual","at":0,"cards":{"x":5}})",
         "invalid type: integer `5`, expected struct CardChange"},
        {true, R"({"id":"x","kind":"manual","at":0,"cards":null})", "invalid type: null, expected a map"},
        {false, R"(["x","manual",0])", "invalid length 3, expected struct Operation with 5 elements"},
        {true, R"(["x","manual",0,null,{},1])", "invalid length 6, expected fewer elements in array"},
        {false, R"({"id":"x","kind":"manual","at":0,"author":["i"],"cards":{}})",
         "invalid length 1, expected struct Author with 2 elements"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_value(c.text);
        // The text itself must be valid JSON here, so that the error compared below comes from the
        // record reader and not from the parser.
        ASSERT_TRUE(v) << c.text;
        std::string got = "<no error>";
        if (c.outline) {
            if (auto r = read_operation_outline(*v); !r) got = r.error().joined();
        } else {
            if (auto r = read_operation(*v); !r) got = r.error().joined();
        }
        EXPECT_EQ(got, c.error) << c.text;
    }
    // What the operation reader refuses, the outline reader need not read.
    auto outline = read_operation_outline(*json::parse_value(R"({"id":"x","kind":"manual","at":0,"cards":{"x":5}})"));
    // The operation reader refuses this same input in the table above, because 5 is no CardChange.
    // The outline needs only the name x, so a damaged change does not keep the record out of a
    // history list.
    ASSERT_TRUE(outline);
    EXPECT_EQ(outline->cardIds, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace mirrowlane::history
