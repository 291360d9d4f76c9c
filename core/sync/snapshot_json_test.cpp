/*
 * Tests of the JSON forms of deltas and conflicts. The writing tests compare the exact text and
 * then read it back, so writer and reader are held to each other as well as to the fixed form. The
 * reading tests give input the writer would not make: a null header, unknown members, a repeated
 * card id and arrays in place of objects. The last test fixes the error texts with their line and
 * column, one table serving both readers.
 */
#include "core/sync/snapshot_json.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::sync {
namespace {

using model::Card;

std::string delta_text(const Delta& delta) {
    std::string out;
    write_delta(delta, out);
    return out;
}

TEST(DeltaJson, WrittenCompactInIdOrder) {
    struct Case {
        Delta delta;
        std::string_view text;
    };
    const model::ProjectHeader header{1, "Map", "r", std::nullopt};
    // The third case lists b before a and still expects a first, because the map orders its ids. A
    // header without a topic leaves that key out instead of writing null.
    for (const auto& [delta, text] : std::initializer_list<Case>{
             {{}, "{}"},
             {{.header = header}, R"({"header":{"schemaVersion":1,"title":"Map","rootCardId":"r"}})"},
             {{.cards = {{"b", Card{.id = "b", .title = "B", .body = ""}}, {"a", std::nullopt}}},
              R"({"cards":{"a":null,"b":{"id":"b","title":"B","body":""}}})"},
             {{.header = model::ProjectHeader{1, "Map", "r", "T"}, .cards = {{"a", std::nullopt}}},
              R"({"header":{"schemaVersion":1,"title":"Map","rootCardId":"r","topic":"T"},"cards":{"a":null}})"},
         }) {
        EXPECT_EQ(delta_text(delta), text);
        auto back = read_delta(text);
        ASSERT_TRUE(back) << text << ": " << back.error().joined();
        EXPECT_EQ(*back, delta) << text;
    }
}

TEST(DeltaJson, Reads) {
    struct Case {
        std::string_view text;
        Delta delta;
    };
    const Card b2{.id = "b", .title = "Two", .body = ""};
    // Of a repeated id the later card stays, so the title is Two and not One. An array is read by
    // position, header first and cards second: [] leaves both out, and [null,{"a":null}] has no
    // header and one removed card.
    for (const auto& [text, delta] : std::initializer_list<Case>{
             {R"({"header":null,"note":[1,{"x":2}]})", {}},
             {R"({"cards":{"b":{"id":"b","title":"One","body":""},"b":{"id":"b","title":"Two","body":""}}})",
              {.cards = {{"b", b2}}}},
             // The key is the card's id as far as the reader cares; a mismatch is for the merge to refuse.
             {R"({"cards":{"x":{"id":"b","title":"Two","body":""}}})", {.cards = {{"x", b2}}}},
             {"[]", {}},
             {R"([null,{"a":null}])", {.cards = {{"a", std::nullopt}}}},
         }) {
        auto read = read_delta(text);
        ASSERT_TRUE(read) << text << ": " << read.error().joined();
        EXPECT_EQ(*read, delta) << text;
    }
}

TEST(ConflictJson, RoundTrip) {
    Conflict conflict{.id = "c1",
                      .projectId = "p",
                      .label = "Карточка \"A\"",
                      .alternative = {.header = model::ProjectHeader{1, "Map", "r", std::nullopt},
                                      .cards = {{"a", std::nullopt},
                                                {"b", Card{.id = "b", .title = "B", .body = "x"}}}}};
    std::string text;
    write_conflict(conflict, text);
    // Only the quotes inside the label are escaped; the Cyrillic letters stay as they are.
    EXPECT_EQ(text, R"({"id":"c1","projectId":"p","label":"Карточка \"A\"","alternative":{"header":{"schemaVersion":1,)"
                    R"("title":"Map","rootCardId":"r"},"cards":{"a":null,"b":{"id":"b","title":"B","body":"x"}}}})");
    auto back = read_conflict(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, conflict);

    // An unknown member between known ones is skipped, and an empty alternative equals a default
    // Delta.
    auto extra = read_conflict(R"({"id":"c","seen":true,"projectId":"p","label":"L","alternative":{}})");
    ASSERT_TRUE(extra) << extra.error().joined();
    EXPECT_EQ(*extra, (Conflict{.id = "c", .projectId = "p", .label = "L"}));
    // By position the order is id, projectId, label, alternative, and the inner [] is a delta with
    // neither part.
    auto positional = read_conflict(R"(["c","p","L",[]])");
    ASSERT_TRUE(positional) << positional.error().joined();
    EXPECT_EQ(*positional, *extra);
}

TEST(SnapshotJson, Messages) {
    struct Case {
        bool conflict;
        std::string_view text;
        std::string_view error;
    };
    // Columns count from 1, and a scalar is reported at its last character: in {"cards":null} the
    // null fills columns 10 to 13, so 13 is given. An array is refused before its bracket is
    // taken, hence 9 for a bracket in column 10. A missing field is reported at the closing brace,
    // a duplicate one at the closing quote of the second key.
    for (auto [conflict, text, error] : std::initializer_list<Case>{
             {false, "5", "invalid type: integer `5`, expected struct Delta at line 1 column 1"},
             {false, R"({"cards":null})", "invalid type: null, expected a map at line 1 column 13"},
             {false, R"({"cards":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
             {false, R"({"cards":{},"cards":{}})", "duplicate field `cards` at line 1 column 19"},
             {false, R"({"cards":{"a":5}})", "invalid type: integer `5`, expected struct Card at line 1 column 15"},
             {false, R"({"cards":{"a":{"id":"a","title":"A"}}})", "missing field `body` at line 1 column 36"},
             {false, R"({"header":{"title":"T","rootCardId":"r"}})",
              "missing field `schemaVersion` at line 1 column 40"},
             {false, R"([null,{},1])", "trailing characters at line 1 column 10"},
             {false, R"({} {})", "trailing characters at line 1 column 4"},
             {true, "null", "invalid type: null, expected struct Conflict at line 1 column 4"},
             {true, R"({"id":"c","projectId":"p","alternative":{}})", "missing field `label` at line 1 column 43"},
             {true, R"({"id":"c","projectId":"p","label":7,"alternative":{}})",
              "invalid type: integer `7`, expected a string at line 1 column 35"},
             {true, R"(["c","p","L"])",
              "invalid length 3, expected struct Conflict with 4 elements at line 1 column 13"},
             {true, R"(["c","p","L",{},{}])", "trailing characters at line 1 column 17"},
             {true, R"({"id":"c","projectId":"p","label":"L","alternative":{"cards":null}})",
              "invalid type: null, expected a map at line 1 column 65"},
         }) {
        // Each text that fails is read a second time for its message; the readers take a view and
        // leave the text as it was.
        std::string got = conflict ? (read_conflict(text) ? "<no error>" : read_conflict(text).error().joined())
                                   : (read_delta(text) ? "<no error>" : read_delta(text).error().joined());
        EXPECT_EQ(got, error) << text;
    }
}

}  // namespace
}  // namespace mirrowlane::sync
