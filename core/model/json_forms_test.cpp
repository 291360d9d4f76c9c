/*
 * Pins down how map records are read and written as JSON by comparing exact results, including
 * error messages and output text. Table-driven tests feed short JSON texts to a reader, either
 * straight from text or through a parsed value, and compare the joined error. Writer tests compare
 * whole strings, so member order and omissions count as part of the format. Round-trip tests then
 * tie the compact, pretty and value forms of a project together, and the last group runs the map
 * summary against the full project reader on generated texts, both accepted and refused.
 */
#include "core/model/json_forms.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirrowlane::model {
namespace {

// Runs `read` over the whole of `text`, so leftovers after the record count as a failure too.
// Success comes back as a marker string instead of an empty one, which makes an unexpectedly
// accepted text stand out in the comparison.
template <class F>
std::string text_error(std::string_view text, F read) {
    auto r = json::read_whole_text(text, read);
    return r ? std::string("<no error>") : r.error().joined();
}

// Parses first and then converts, so the message under test comes from the value reader. A text
// that does not parse yields its own marker; otherwise a typo in a table row could pass for a
// reader failure.
template <class F>
std::string value_error(std::string_view text, F read) {
    auto v = json::parse_value(text);
    // Returning here also keeps `*v` below from being used on a failed parse.
    if (!v) return "<bad test text: " + v.error().joined() + ">";
    auto r = read(*v);
    return r ? std::string("<no error>") : r.error().joined();
}

// Several readers are overloaded, for example read_source_json and read_project, and an overloaded
// name cannot be deduced as the template argument F. Each lambda settles on one overload through
// its parameter type.
auto card_text = [](TextReader& r) { return read_card_json(r); };
auto card_value = [](const Value& v) { return read_card(v); };
auto position_text = [](TextReader& r) { return read_position_json(r); };
auto position_value = [](const Value& v) { return read_position(v); };
auto relation_text = [](TextReader& r) { return read_relation_json(r); };
auto relation_value = [](const Value& v) { return read_relation(v); };
auto source_text = [](TextReader& r) { return read_source_json(r); };
auto question_text = [](TextReader& r) { return read_question_json(r); };
auto question_value = [](const Value& v) { return read_question(v); };
auto project_text = [](TextReader& r) { return read_project(r); };
auto project_value = [](const Value& v) { return read_project(v); };

// Checks messages together with their line and column, which start at 1. In `{"y":5}` the missing
// `x` is only known at the closing brace, hence column 7. In `{"x":1,"x":2}` the duplicate is
// reported at the closing quote of the second key, column 10, before its value is read.
TEST(RecordReader, TextMessages) {
    // `what` picks the reader in the loop below, `text` is the input and `error` the full expected
    // message. The views point at string literals, so they stay valid for the whole run.
    struct Case {
        std::string_view what;
        std::string_view text;
        std::string_view error;
    };
    // A wrong scalar is placed at its last character: `1.0` in `{"x":1.0,"y":2}` ends at column 8.
    // A wrong sequence is placed just before its bracket: in `{"x":[1],"y":2}` the bracket is
    // column 6 and the error says 5. Integers outside the i32 range are an invalid value, while
    // 18446744073709551616, one past the largest 64-bit unsigned number, has already become
    // floating point and is an invalid type. Whole floats such as `2.0` are refused for integers
    // as well.
    const std::initializer_list<Case> cases = {
        // Position
        {"p", R"({"y":5})", "missing field `x` at line 1 column 7"},
        {"p", R"({"x":5})", "missing field `y` at line 1 column 7"},
        {"p", R"({"x":1.0,"y":2})", "invalid type: floating point `1.0`, expected i32 at line 1 column 8"},
        {"p", R"({"x":1e3,"y":2})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 8"},
        {"p", R"({"x":2147483648,"y":0})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
        {"p", R"({"x":-2147483649,"y":0})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
        {"p", R"({"x":"5","y":0})", "invalid type: string \"5\", expected i32 at line 1 column 8"},
        {"p", R"({"x":1,"y":2,"suggested":null})", "invalid type: null, expected a boolean at line 1 column 29"},
        {"p", R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
        {"p", "[3]", "invalid length 1, expected struct Position with 3 elements at line 1 column 3"},
        {"p", "[3,4,true,1]", "trailing characters at line 1 column 11"},
        {"p", "\"5\"", "invalid type: string \"5\", expected struct Position at line 1 column 3"},
        {"p", "{\"x\":[1],\"y\":2}", "invalid type: sequence, expected i32 at line 1 column 5"},
        {"p", "{\n  \"x\": 1,\n  \"x\": 2\n}", "duplicate field `x` at line 3 column 5"},
        {"p", R"({"x":1,"y":2} x)", "trailing characters at line 1 column 15"},
        // Relation
        {"r", R"({"kind":"flow","direction":"none"})", "missing field `target` at line 1 column 34"},
        {"r", R"({"target":"b","direction":"none"})", "missing field `kind` at line 1 column 33"},
        {"r", R"({"target":"b","kind":"flow"})", "missing field `direction` at line 1 column 28"},
        {"r", R"({"target":"b","kind":"Flow","direction":"none"})",
         "unknown variant `Flow`, expected one of `flow`, `dependency`, `association` at line 1 column 27"},
        {"r", R"({"target":"b","kind":"flow","direction":"up"})",
         "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none` at line 1 column 44"},
        {"r", R"({"target":"b","kind":null,"direction":"none"})", "expected value at line 1 column 22"},
        {"r", R"({"target":"b","kind":{"flow":1},"direction":"none"})",
         "invalid type: integer `1`, expected unit at line 1 column 30"},
        {"r", R"({"target":"b","kind":{},"direction":"none"})", "expected value at line 1 column 23"},
        {"r", R"({"target":"b","kind":{"flow":null,"both":null},"direction":"none"})",
         "expected value at line 1 column 33"},
        {"r", R"({"target":"b","kind":{3:null}})", "key must be a string at line 1 column 23"},
        {"r", R"({"target":"b","kind":{"flow" null}})", "expected `:` at line 1 column 30"},
        {"r", R"({"target":"b","kind":{"flow":)", "EOF while parsing a value at line 1 column 29"},
        {"r", R"({"target":"b","kind":{"flow":null)", "EOF while parsing an object at line 1 column 33"},
        {"r", R"({"target":"b","kind":"flow","kind":"flow","direction":"none"})",
         "duplicate field `kind` at line 1 column 34"},
        {"r", R"(["b","flow"])", "invalid length 2, expected struct Relation with 4 elements at line 1 column 12"},
        {"r", R"({"target":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        // Source and Question
        {"s", R"({"Path":"a"})", "missing field `path` at line 1 column 12"},
        {"s", R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
        {"s", R"({"path":"a","startLine":-1})", "invalid value: integer `-1`, expected usize at line 1 column 26"},
        {"s", R"({"path":"a","startLine":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 44"},
        {"s", "[]", "invalid length 0, expected struct Source with 8 elements at line 1 column 2"},
        {"q", R"({"parentId":"a","question":"q"})", "missing field `selection` at line 1 column 31"},
        {"q", R"({"parentId":"a","selection":"","selectionOccurrence":2.0,"question":"q"})",
         "invalid type: floating point `2.0`, expected usize at line 1 column 56"},
        {"q", R"({"parentId":"a","selection":"","selectionOccurrence":"2","question":"q"})",
         "invalid type: string \"2\", expected usize at line 1 column 56"},
        {"q", R"(["a","s","q"])", "invalid type: string \"q\", expected usize at line 1 column 12"},
        // Card
        {"c", "{}", "missing field `id` at line 1 column 2"},
        {"c", R"({"title":"x","body":"y"})", "missing field `id` at line 1 column 24"},
        {"c", R"({"id":"a","body":"y"})", "missing field `title` at line 1 column 21"},
        {"c", R"({"id":"a","Title":"x","body":"y"})", "missing field `title` at line 1 column 33"},
        {"c", R"({"id":"a","title":"x","body":1})", "invalid type: integer `1`, expected a string at line 1 column 30"},
        {"c", R"({"id":"a","title":"x","body":"y","sequence":null})",
         "invalid type: null, expected a sequence at line 1 column 48"},
        {"c", R"({"id":"a","title":"x","body":"y","edited":null})",
         "invalid type: null, expected a boolean at line 1 column 46"},
        {"c", R"({"id":"a","title":"x","body":"y","position":"here"})",
         "invalid type: string \"here\", expected struct Position at line 1 column 50"},
        {"c", R"({"id":"a","title":"x","body":"y","sources":[null]})",
         "invalid type: null, expected struct Source at line 1 column 48"},
        {"c", R"({"id":"a","title":"x","body":"y","dependencyHashes":[]})",
         "invalid type: sequence, expected a map at line 1 column 52"},
        {"c", R"({"id":"a","title":"x","title":"y","body":"z"})", "duplicate field `title` at line 1 column 29"},
        {"c", R"(["a","x"])", "invalid length 2, expected struct Card with 15 elements at line 1 column 9"},
        {"c", R"(["a","x","y",null,[],null,null,null,[],[],[],{},null,false,null,1])",
         "trailing characters at line 1 column 65"},
        {"c", "null", "invalid type: null, expected struct Card at line 1 column 4"},
        {"c", R"({"id":"a","title":"x","body":"y","relations":[{"target":"b","kind":"flow"}]})",
         "missing field `direction` at line 1 column 74"},
        // Project
        {"pr", R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {"pr", R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {"pr", R"({"schemaVersion":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {"pr", R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r"})",
         "missing field `cards` at line 1 column 64"},
        {"pr", R"({"schemaVersion":1,"projectId":"p","title":"t","title":"u","rootCardId":"r","cards":[]})",
         "duplicate field `title` at line 1 column 54"},
        {"pr", R"([1,"p","t","r"])", "invalid length 4, expected struct Project with 6 elements at line 1 column 15"},
        {"pr", R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[]}})",
         "trailing characters at line 1 column 76"},
    };
    for (const auto& [what, text, error] : cases) {
        // Tags are matched in turn and anything left over goes to the project reader, so a row
        // with a new tag needs its own branch or it will be read as a project.
        std::string got = what == "p"   ? text_error(text, position_text)
                          : what == "r" ? text_error(text, relation_text)
                          : what == "s" ? text_error(text, source_text)
                          : what == "q" ? text_error(text, question_text)
                          : what == "c" ? text_error(text, card_text)
                                        : text_error(text, project_text);
        // The input is streamed into the failure output because many rows share the same kind of
        // message.
        EXPECT_EQ(got, error) << text;
    }
}

// The value readers apply the same rules but their messages carry no line or column, since a
// parsed value no longer knows where it stood in the text.
TEST(RecordReader, ValueMessages) {
    struct Case {
        std::string_view what;
        std::string_view text;
        std::string_view error;
    };
    // The first row shows the effect of key order: `title` is written first with a bad value, yet
    // the complaint is about `body`, because the parsed object yields its keys in byte order. Some
    // wordings also differ from the text readers: a null `kind` is "expected string or map" here
    // and "expected value" there, and surplus array elements are an invalid length instead of
    // trailing characters.
    const std::initializer_list<Case> cases = {
        {"c", R"({"title":1,"body":2,"id":"a"})", "invalid type: integer `2`, expected a string"},
        {"c", R"({"title":"x","body":"y"})", "missing field `id`"},
        {"c", R"(["a","x"])", "invalid length 2, expected struct Card with 15 elements"},
        {"c", "true", "invalid type: boolean `true`, expected struct Card"},
        {"p", "[1,2,true,4]", "invalid length 4, expected fewer elements in array"},
        {"p", R"({"x":1,"y":2.5})", "invalid type: floating point `2.5`, expected i32"},
        {"p", R"({"x":-1,"y":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {"r", R"({"target":"b","kind":null,"direction":"none"})", "invalid type: null, expected string or map"},
        {"r", R"({"target":"b","kind":{},"direction":"none"})", "invalid value: map, expected map with a single key"},
        {"r", R"({"target":"b","kind":{"flow":null,"both":null},"direction":"none"})",
         "invalid value: map, expected map with a single key"},
        {"r", R"({"target":"b","kind":{"flow":1},"direction":"none"})", "invalid type: integer `1`, expected unit"},
        {"r", R"({"target":"b","kind":[],"direction":"none"})", "invalid type: sequence, expected string or map"},
        {"r", R"({"target":"b","kind":"flow","direction":"up"})",
         "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none`"},
        {"r", R"(["b","flow"])", "invalid length 2, expected struct Relation with 4 elements"},
        {"q", R"({"parentId":"a","selection":"","selectionOccurrence":-1,"question":"q"})",
         "invalid value: integer `-1`, expected usize"},
        {"pr", R"({"schemaVersion":1.0,"projectId":"p","title":"t","rootCardId":"r","cards":[]})",
         "invalid type: floating point `1.0`, expected u32"},
        {"pr", R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":{}})",
         "invalid type: map, expected a sequence"},
        {"pr", R"([1,"p","t","r",null,[],7])", "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& [what, text, error] : cases) {
        // There is no branch for "s" here, so a source row would need one added before it could be
        // used in this table.
        std::string got = what == "p"   ? value_error(text, position_value)
                          : what == "r" ? value_error(text, relation_value)
                          : what == "q" ? value_error(text, question_value)
                          : what == "c" ? value_error(text, card_value)
                                        : value_error(text, project_value);
        EXPECT_EQ(got, error) << text;
    }
}

// Covers what may be left out or null and what the record then holds. Absent, null and empty are
// checked separately because the writers treat an absent list and an empty one differently.
TEST(RecordReader, DefaultsAndNulls) {
    auto card = json::read_whole_text(R"({"id":"a","title":"t","body":""})", card_text);
    ASSERT_TRUE(card) << card.error().joined();
    // Comparing with a card that names only three members proves that the others take their
    // default values when the text leaves them out.
    EXPECT_EQ(*card, (Card{.id = "a", .title = "t", .body = ""}));
    EXPECT_FALSE(card->children.has_value());

    // Null in these optional members must equal leaving them out, which the comparison with the
    // first card checks. The unknown member `extra` is skipped together with everything nested in
    // it.
    auto with_nulls = json::read_whole_text(
        R"({"id":"a","title":"t","body":"","children":null,"position":null,"origin":null,"layerTitle":null,)"
        R"("layerIcon":null,"editorialNote":null,"extra":{"nested":[1,2]}})",
        card_text);
    ASSERT_TRUE(with_nulls) << with_nulls.error().joined();
    EXPECT_EQ(*with_nulls, *card);

    // An empty list must stay present: `children` is an optional vector, and folding `[]` into
    // none would lose a difference that the writers keep.
    auto empty_children = json::read_whole_text(R"({"id":"a","title":"t","body":"","children":[]})", card_text);
    ASSERT_TRUE(empty_children);
    ASSERT_TRUE(empty_children->children.has_value());
    EXPECT_TRUE(empty_children->children->empty());

    // A record may also be an array in field order, and trailing members with defaults may be
    // missing. Three elements reach `body`, the last required one; two elements fail, as the
    // message table shows.
    auto positional = json::read_whole_text(R"(["a","t","b"])", card_text);
    ASSERT_TRUE(positional);
    EXPECT_EQ(*positional, (Card{.id = "a", .title = "t", .body = "b"}));

    // An enumeration is accepted as a string or as an object with the variant as its single key
    // and null as its value.
    auto kind = json::read_whole_text(R"({"target":"b","kind":{"dependency":null},"direction":"both","label":null})",
                                      relation_text);
    ASSERT_TRUE(kind) << kind.error().joined();
    EXPECT_EQ(*kind, (Relation{"b", RelationKind::dependency, Direction::both, std::nullopt}));

    // 18446744073709551615 is the largest 64-bit unsigned value, so this checks the upper edge;
    // the next number up is refused in the message table.
    auto source =
        json::read_whole_text(R"({"path":"a","folderId":null,"startLine":18446744073709551615})", source_text);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->folderId);
    EXPECT_EQ(source->startLine, 18446744073709551615u);

    // In array form the optional occurrence sits before the required question, so it must be given
    // as null and cannot simply be dropped. Without it, `"q"` would be read as the number.
    auto question = json::read_whole_text(R"(["a","",null,"q"])", question_text);
    ASSERT_TRUE(question);
    EXPECT_FALSE(question->selectionOccurrence);

    // The header has its own field order with no project id: version, title, root card id, then
    // the optional topic, which may be missing at the end.
    auto header = json::read_whole_text(R"([2,"t","r"])", [](TextReader& r) { return read_project_header(r); });
    ASSERT_TRUE(header);
    EXPECT_EQ(header->schemaVersion, 2u);
    EXPECT_FALSE(header->topic);

    // Version 7 is read without complaint, so the reader only checks that the version fits its
    // type; accepting or refusing particular versions is not done here.
    auto project =
        read_project(R"({"schemaVersion":7,"projectId":"p","title":"t","rootCardId":"r","topic":null,"cards":[]})");
    ASSERT_TRUE(project) << project.error().joined();
    EXPECT_EQ(project->schemaVersion, 7u);
    EXPECT_FALSE(project->topic);
    EXPECT_TRUE(project->cards.empty());

    // This reader is called directly and not through read_whole_text, and it skips the leading
    // spaces before it looks for null.
    TextReader none("  null ");
    auto no_card = read_optional_card_json(none);
    ASSERT_TRUE(no_card);
    EXPECT_FALSE(no_card->has_value());
    // The result itself must be a failure here. A successful read of none would convert to true,
    // so this assertion tells a broken `null` apart from a real one.
    TextReader not_null("nul");
    EXPECT_FALSE(read_optional_position_json(not_null));
}

// One text, two outcomes: the text reader sees both `title` keys and refuses the second, while
// parsing to a value keeps just the later one, so the card reader finds a single title, "y".
TEST(RecordReader, ParsedValueKeepsLaterDuplicate) {
    std::string_view text = R"({"id":"a","title":"x","title":"y","body":"z"})";
    EXPECT_EQ(text_error(text, card_text), "duplicate field `title` at line 1 column 29");
    auto v = json::parse_value(text);
    ASSERT_TRUE(v);
    auto card = read_card(*v);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->title, "y");
}

// Sets all 15 members of a card, so a member forgotten by a writer or reader shows up in the exact
// text or the round trip. When Card gains a member, set it here too.
Card full_card() {
    Card c;
    c.id = "card-1";
    c.title = "Заголовок \"q\" / é";
    c.body = "line\tone\nline two \x1f [x](card:card-2)";
    c.position = Position{120, -40, true};
    // One label is empty and the other absent: the first must be written as `"label":""` and the
    // second left out.
    c.relations = {Relation{"card-2", RelationKind::association, Direction::none, ""},
                   Relation{"card-3", RelationKind::flow, Direction::forward, std::nullopt}};
    c.layerTitle = "Layer";
    c.layerIcon = "git-branch";
    c.children = std::vector<std::string>{"card-2"};
    c.sequence = {"card-2"};
    // Here `startLine` is 0 and `excerpt` is empty, yet both are present, so a writer that tested
    // for zero or emptiness instead of presence would drop them.
    c.sources = {Source{"src/a.rs", "primary", std::string(64, 'a'), 0, 9, std::string(64, 'b'), std::string(64, 'c'),
                        ""},
                 Source{.path = "b.md"}};
    c.dependsOn = {"card-2"};
    // Entered out of order on purpose of the check: the text must list them by byte value, B
    // (0x42), a (0x61), then card-2 (0x63).
    c.dependencyHashes = {{"card-2", std::string(64, 'd')}, {"B", "x"}, {"a", "y"}};
    c.origin = Question{"root", "sel", 0, "why?"};
    c.edited = true;
    c.editorialNote = "note";
    return c;
}

// The exact strings fix the member order and which members are omitted. Since stored and digested
// text uses this compact form, changing an expected string here means changing the digests of
// existing records.
TEST(RecordWriter, CompactFormsAndOmissions) {
    std::string out;
    write_card_json(Card{.id = "a", .title = "x", .body = "y"}, out);
    EXPECT_EQ(out, R"({"id":"a","title":"x","body":"y"})");

    // The writers append to `out`, so it has to be cleared before each new case.
    out.clear();
    // A present but empty `children` is written, while `edited` is omitted when false.
    write_card_json(Card{.id = "a", .title = "x", .body = "y", .children = std::vector<std::string>{}, .edited = false},
                    out);
    EXPECT_EQ(out, R"({"id":"a","title":"x","body":"y","children":[]})");

    out.clear();
    write_card_json(full_card(), out);
    // The first literal uses the delimiter `j` because the body contains `)"`, which would end a
    // plain raw string early.
    EXPECT_EQ(
        out,
        R"j({"id":"card-1","title":"Заголовок \"q\" / é","body":"line\tone\nline two \u001f [x](card:card-2)",)j"
        R"("position":{"x":120,"y":-40,"suggested":true},)"
        R"("relations":[{"target":"card-2","kind":"association","direction":"none","label":""},)"
        R"({"target":"card-3","kind":"flow","direction":"forward"}],"layerTitle":"Layer","layerIcon":"git-branch",)"
        R"("children":["card-2"],"sequence":["card-2"],"sources":[{"path":"src/a.rs","folderId":"primary",)"
        R"("sha256":")" +
            std::string(64, 'a') + R"(","startLine":0,"endLine":9,"fragmentSha256":")" + std::string(64, 'b') +
            R"(","fragmentAnchor":")" + std::string(64, 'c') +
            R"(","excerpt":""},{"path":"b.md"}],"dependsOn":["card-2"],"dependencyHashes":{"B":"x","a":"y","card-2":")" +
            std::string(64, 'd') +
            R"("},"origin":{"parentId":"root","selection":"sel","selectionOccurrence":0,"question":"why?"},)"
            R"("edited":true,"editorialNote":"note"})");

    out.clear();
    // Zero coordinates are still written because they are required; only the false `suggested`
    // flag disappears.
    write_position_json(Position{0, 0, false}, out);
    EXPECT_EQ(out, R"({"x":0,"y":0})");
    out.clear();
    // The empty selection stays, as it is a required member, and the absent occurrence is left
    // out.
    write_question(Question{"p", "", std::nullopt, "q"}, out);
    EXPECT_EQ(out, R"({"parentId":"p","selection":"","question":"q"})");
}

// The value form lists keys in byte order, unlike the compact writers, which follow field order:
// the same card gives `body`, `id`, `title` here and `id`, `title`, `body` there. Text made from a
// value is therefore no substitute for the compact text where bytes matter.
TEST(RecordWriter, ValueFormsSortKeys) {
    EXPECT_EQ(json::to_text(card_to_json_value(Card{.id = "a", .title = "x", .body = "y"})),
              R"({"body":"y","id":"a","title":"x"})");
    EXPECT_EQ(json::to_text(relation_to_json_value(Relation{"b", RelationKind::flow, Direction::forward, "l"})),
              R"({"direction":"forward","kind":"flow","label":"l","target":"b"})");
    EXPECT_EQ(json::to_text(position_to_json_value(Position{1, 2, true})), R"({"suggested":true,"x":1,"y":2})");
    EXPECT_EQ(relation_kind_value(RelationKind::association), Value("association"));
    EXPECT_EQ(direction_value(Direction::none), Value("none"));
}

// Combines a card with every member set, one with `children` absent and one with `children` empty,
// so that a round trip has to keep the last two distinct.
Project sample_project() {
    Project p;
    p.projectId = "proj";
    p.title = "Карта";
    p.rootCardId = "card-1";
    p.topic = "topic";
    p.cards = {full_card(), Card{.id = "card-2", .title = "b", .body = ""},
               Card{.id = "card-3", .title = "c", .body = "", .children = std::vector<std::string>{}}};
    return p;
}

TEST(ProjectForm, RoundTripsInEveryShape) {
    Project p = sample_project();
    std::string text = project_to_json(p);
    auto back = read_project(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, p);
    // Equal records are not enough; writing the record again must give the same bytes.
    EXPECT_EQ(project_to_json(*back), text);

    auto from_pretty = read_project(project_to_pretty_json(p));
    ASSERT_TRUE(from_pretty);
    EXPECT_EQ(*from_pretty, p);

    auto from_value = read_project(project_to_json_value(p));
    ASSERT_TRUE(from_value) << from_value.error().joined();
    EXPECT_EQ(*from_value, p);

    // Ties the two writers together: parsing the compact text must give the same value as building
    // it directly, so a member added to one and not the other fails here.
    auto parsed = json::parse_value(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, project_to_json_value(p));
}

TEST(ProjectForm, CompactAndPrettyText) {
    Project p{.schemaVersion = 1,
              .projectId = "p",
              .title = "t",
              .rootCardId = "r",
              .topic = std::nullopt,
              .cards = {Card{.id = "r", .title = "t", .body = "", .children = std::vector<std::string>{}}}};
    EXPECT_EQ(
        project_to_json(p),
        R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","cards":[{"id":"r","title":"t","body":"","children":[]}]})");
    // Pretty text indents by two spaces, keeps an empty list as `[]` on one line and ends without
    // a newline.
    EXPECT_EQ(project_to_pretty_json(p),
              "{\n  \"schemaVersion\": 1,\n  \"projectId\": \"p\",\n  \"title\": \"t\",\n  \"rootCardId\": \"r\",\n"
              "  \"cards\": [\n    {\n      \"id\": \"r\",\n      \"title\": \"t\",\n      \"body\": \"\",\n"
              "      \"children\": []\n    }\n  ]\n}");
    // With a topic set, it must appear between `rootCardId` and `cards`; an empty `cards` is still
    // written because the readers require it.
    p.topic = "q";
    p.cards.clear();
    EXPECT_EQ(project_to_json(p),
              R"({"schemaVersion":1,"projectId":"p","title":"t","rootCardId":"r","topic":"q","cards":[]})");
    // The header text carries neither the project id nor the cards.
    EXPECT_EQ(header_to_json(project_header(p)), R"({"schemaVersion":1,"title":"t","rootCardId":"r","topic":"q"})");
}

// A map's summary against the map read whole: the same fields, and the same failures.
void expect_summary_as_map(const std::string& text) {
    // Many texts pass through this helper, so the start of the current one is attached to each
    // failure, cut to 200 bytes to keep the output short.
    SCOPED_TRACE(text.substr(0, 200));
    auto map = read_project(std::string_view(text));
    auto summary = read_map_summary(text);
    // This has to stop the helper on a mismatch, since the code below reads either both errors or
    // both values.
    ASSERT_EQ(summary.has_value(), map.has_value());
    if (!map) {
        EXPECT_EQ(summary.error().joined(), map.error().joined());
        return;
    }
    EXPECT_EQ(summary->projectId, map->projectId);
    EXPECT_EQ(summary->title, map->title);
    EXPECT_EQ(summary->rootCardId, map->rootCardId);
    EXPECT_EQ(summary->cards, map->cards.size());
    // A null pointer means no card has the root's id, and the summary must then hold no root
    // either.
    const Card* root = find_card(*map, map->rootCardId);
    ASSERT_EQ(summary->root.has_value(), root != nullptr);
    if (root != nullptr) {
        EXPECT_EQ(*summary->root, *root);
    }
    ASSERT_EQ(summary->first.has_value(), !map->cards.empty());
    if (summary->first) {
        EXPECT_EQ(*summary->first, map->cards.front());
    }
    // The root is excluded by address, not by id. If two cards share the root's id, only the one
    // find_card returned is exempt and the other must have an origin like any other card.
    const bool questions = std::ranges::all_of(map->cards, [&](const Card& c) { return &c == root || c.origin; });
    EXPECT_EQ(summary->others_are_questions, questions);
    // Cards set aside while the root's id was unknown must be gone by the end of the read, even
    // when the map has no matching root.
    EXPECT_TRUE(summary->held.empty());
}

// Builds varied maps from a seed by remainders, so the inputs are the same on each run, then
// derives reordered and damaged texts from each and compares both readers on the lot.
TEST(MapSummary, ReadsAndRefusesAsTheMapReaderDoes) {
    std::vector<std::string> texts;
    for (unsigned seed = 0; seed < 40; ++seed) {
        Project p{.projectId = "p" + std::to_string(seed), .title = "Карта " + std::to_string(seed)};
        // Gives 0 to 6 cards, so maps without cards are covered too.
        const std::size_t cards = seed % 7;
        for (std::size_t i = 0; i < cards; ++i) {
            // Ids repeat after five cards. Seed 6 makes six cards c1, c2, c3, c4, c0, c1 with root
            // c1, so the last one shares the root's id and has no origin, which must make
            // `others_are_questions` false.
            Card c{.id = "c" + std::to_string((i + seed) % 5), .title = "Узел", .body = i % 2 ? "" : "Текст"};
            if ((i + seed) % 3 == 0) c.origin = Question{.parentId = "c0", .selection = "Т", .question = "Что?"};
            if ((i + seed) % 4 == 1) c.position = Position{1, 2};
            if (seed % 5 == 0) c.layerIcon = "folder";
            c.edited = (i + seed) % 6 == 0;
            p.cards.push_back(std::move(c));
        }
        // The chosen id is that of the first card, as card 0 also gets `seed % 5`. Every fourth
        // seed names a root that does not exist.
        p.rootCardId = seed % 4 == 3 ? "missing" : "c" + std::to_string(seed % 5);
        if (seed % 9 == 0 && !p.cards.empty()) p.cards[0].body = "Начните исследование, чтобы построить карту проекта.";
        const std::string text = project_to_json(p);
        texts.push_back(text);
        // The root's id after the cards, and white space.
        const auto at = text.find(",\"cards\":");
        const auto root = text.find(",\"rootCardId\":");
        if (at != std::string::npos && root != std::string::npos && root < at) {
            // Cuts the root member out by searching for the comma that follows it, which works
            // because these ids contain no comma. The topic is unset, so that comma is the one
            // before `cards` and the middle piece is empty.
            std::string moved =
                text.substr(0, root) + text.substr(text.find(',', root + 1), at - text.find(',', root + 1));
            // Takes the cards without the closing brace of the map, then adds the root member and
            // the brace again, so the reader meets the cards before it knows the root's id.
            moved += text.substr(at, text.size() - 1 - at) + text.substr(root, text.find(',', root + 1) - root) + "}";
            texts.push_back(moved);
        }
        texts.push_back(" " + text + "\n");
        // Refused: cut short, a wrong type deep in a card, text after the map, a field twice.
        texts.push_back(text.substr(0, text.size() * (seed % 5 + 1) / 7));
        texts.push_back(text + "x");
        // The writer omits a false flag, so the key is present only in maps with an edited card. A
        // number is put in front of it under the same key, and the wrong type is met before the
        // repeated key.
        if (auto edited = text.find("\"edited\":"); edited != std::string::npos)
            texts.push_back(text.substr(0, edited) + "\"edited\":1," + text.substr(edited));
        if (auto title = text.find("\"title\":\"Узел\""); title != std::string::npos)
            texts.push_back(text.substr(0, title) + "\"title\":5" + text.substr(title + 21));
        // The added title comes first, so it is the map's own title that is met as the duplicate.
        texts.push_back("{\"title\":\"a\"," + text.substr(1));
    }
    // Array form throughout, including the card inside. The next text stops after the topic, one
    // element short of the required cards.
    texts.push_back("[1,\"p\",\"t\",\"c0\",null,[[\"c0\",\"A\",\"\"]]]");
    texts.push_back("[1,\"p\",\"t\",\"c0\",null]");
    texts.push_back("{}");
    texts.push_back("");
    // The root's id after the cards.
    const std::string late_root = R"({"schemaVersion":1,"projectId":"p","title":"t","cards":[)"
                                  R"({"id":"c1","title":"A","body":"","origin":{"parentId":"c0","selection":"x",)"
                                  R"("question":"q"}},{"id":"c0","title":"B","body":"x","layerIcon":"i"}],)"
                                  R"("rootCardId":"c0"})";
    texts.push_back(late_root);
    // Checked directly as well as by comparison: c1 arrives before the root's id is known, and c0
    // is the root although it is second. The icon, which only c0 has, shows that the right card
    // was kept.
    auto late = read_map_summary(late_root);
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->root);
    EXPECT_EQ(late->root->layerIcon, "i");
    EXPECT_TRUE(late->others_are_questions);
    for (const std::string& text : texts) expect_summary_as_map(text);
}

// Names match exactly, including case, and a failed match lists the accepted names in a fixed
// order.
TEST(Enumerations, MatchNames) {
    EXPECT_EQ(*match_direction("both"), Direction::both);
    EXPECT_EQ(match_direction("up").error().joined(),
              "unknown variant `up`, expected one of `forward`, `reverse`, `both`, `none`");
    EXPECT_EQ(*match_operation_kind("sync"), OperationKind::sync);
    EXPECT_EQ(match_operation_kind("undo").error().joined(),
              "unknown variant `undo`, expected one of `manual`, `assistant`, `import`, `sync`");
    EXPECT_EQ(*match_relation_kind("dependency"), RelationKind::dependency);
    EXPECT_FALSE(match_relation_kind("Flow"));
    auto none = optional_relation_kind_from_json_value(Value(nullptr));
    // Null is a successful read that holds no kind, so success and absence are asserted
    // separately.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace mirrowlane::model
