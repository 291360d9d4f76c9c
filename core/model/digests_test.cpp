/*
 * Pins down the JSON bytes behind each digest: key order, escapes, number form and which optional
 * fields are left out. Two digests stand as hex constants, which ties down the hash function too;
 * other expectations hash literal text. The later tests share a small map and check how missing
 * dependency hashes are filled in while recorded ones stay.
 */
#include "core/model/digests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/sha256.hpp"

namespace mirrowlane::model {
namespace {

// Expected digests are taken over byte strings spelled out here, never through the
// function under test, so a wrong byte anywhere in the hashed text shows.

Card card(std::string id, std::string title, std::string body = "") {
    // Fields not set here keep their defaults, which the JSON form leaves out: such a card is
    // written as id, title and body alone.
    Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.body = std::move(body);
    return c;
}

TEST(JsonSha256, HashesTheQuotedLiteral) {
    // SHA-256 of the five bytes "abc" with its quotes; the bare three letters give ba7816bf...
    EXPECT_EQ(json_sha256("abc"), "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25");
    EXPECT_EQ(content_digest(std::string_view("abc")), json_sha256("abc"));
    // An empty text still hashes two bytes, its quotes, and not an empty input.
    EXPECT_EQ(json_sha256(""), sha256_hex("\"\""));
    // The solidus stays as it is; writing it as "\/" would be valid JSON but give another digest.
    EXPECT_EQ(json_sha256("/home/u/.local/share/mirrowlane"), sha256_hex("\"/home/u/.local/share/mirrowlane\""));
}

TEST(CardContentHash, HashesTitleAndBodyAsCompactArray) {
    struct Case {
        std::string_view name;
        std::string title;
        std::string body;
        std::string_view bytes;
    };
    // In the raw literals a backslash is a byte of its own: the body "one\ntwo" holds a real line
    // feed, while the expected text holds a backslash and an "n". The control characters are built
    // with an explicit length of 5 because their first byte is zero, which would otherwise end the
    // string at once. Rows with plain literals for the bytes hold the delete byte or UTF-8 letters
    // unescaped.
    const std::vector<Case> cases = {
        {"empty body", "A", "", R"(["A",""])"},
        {"line break", "A", "one\ntwo", R"(["A","one\ntwo"])"},
        {"quotation mark", "say \"hi\"", "", R"(["say \"hi\"",""])"},
        {"backslash", "C:\\dir", "", R"(["C:\\dir",""])"},
        {"tab", "a\tb", "", R"(["a\tb",""])"},
        {"short escapes", "\b\f\r", "", R"(["\b\f\r",""])"},
        {"other controls", std::string("\x00\x01\x0b\x1b\x1f", 5), "", R"(["\u0000\u0001\u000b\u001b\u001f",""])"},
        {"delete is not escaped", "a\x7f", "", "[\"a\x7f\",\"\"]"},
        {"accented letter", "Café", "", "[\"Café\",\"\"]"},
        {"solidus", "src/main.cpp", "a/b", R"(["src/main.cpp","a/b"])"},
        {"cyrillic and emoji", "Карта", "🗺", "[\"Карта\",\"🗺\"]"},
        {"markdown body", "Root", "See [x](card:x).", R"(["Root","See [x](card:x)."])"},
        {"empty title, body A", "", "A", R"(["","A"])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(card_content_hash(card("id", c.title, c.body)), sha256_hex(c.bytes)) << c.name;

    // Pinned once against an outside SHA-256 of the eight bytes ["A",""].
    EXPECT_EQ(card_content_hash(card("id", "A")), "63f0a336b5ef367df6714d409dae1754ceadcde103f5888550dc3871d62d0f0f");
}

TEST(CardContentHash, OnlyTitleAndBodyCount) {
    Card plain = card("a", "Title", "Body");
    // Differs from the plain card in its id and in the fields set below, but has the same title
    // and body.
    Card decorated = card("b", "Title", "Body");
    decorated.position = Position{10, -20, true};
    decorated.relations = {Relation{"c", RelationKind::dependency, Direction::both, "uses"}};
    decorated.layerTitle = "Layer";
    decorated.layerIcon = "book";
    decorated.children = std::vector<std::string>{"c"};
    Source source;
    source.path = "src/a.cpp";
    decorated.sources = {source};
    decorated.dependsOn = {"c"};
    decorated.dependencyHashes = {{"c", std::string(64, '0')}};
    decorated.origin = Question{"c", "", std::nullopt, "Why?"};
    decorated.edited = true;
    decorated.editorialNote = "note";
    EXPECT_EQ(card_content_hash(decorated), card_content_hash(plain));
    // The full digest does cover those fields, which shows that the equality above comes from what
    // is hashed and not from fields that were never set.
    EXPECT_NE(card_digest(decorated), card_digest(plain));

    // The array keeps title and body apart: moving text across the boundary changes the hash.
    EXPECT_NE(card_content_hash(card("a", "TitleB", "ody")), card_content_hash(plain));
    // Order counts as well: the same two texts swapped give another array.
    EXPECT_NE(card_content_hash(card("a", "Body", "Title")), card_content_hash(plain));
}

TEST(TripleHash, HashesTextNumberTextArray) {
    struct Case {
        std::string_view first;
        std::uint64_t number;
        std::string_view second;
        std::string_view bytes;
    };
    // The number stands without quotes, from a single 0 up to the largest 64-bit value with its 20
    // digits. Quotes and backslashes in either text are escaped.
    const std::vector<Case> cases = {
        {"remote", 42, "p1", R"(["remote",42,"p1"])"},
        {"remote", 0, "p1", R"(["remote",0,"p1"])"},
        {"", std::numeric_limits<std::uint64_t>::max(), "", R"(["",18446744073709551615,""])"},
        {"a\"b", 7, "c\\d/e", R"(["a\"b",7,"c\\d/e"])"},
    };
    for (const Case& c : cases) EXPECT_EQ(triple_hash(c.first, c.number, c.second), sha256_hex(c.bytes)) << c.bytes;
    EXPECT_NE(triple_hash("remote", 42, "p1"), triple_hash("p1", 42, "remote"));
}

TEST(HeaderHash, CompactHeaderWithTopicOnlyWhenPresent) {
    ProjectHeader header{1, "Map \"one\"", "root", std::nullopt};
    EXPECT_EQ(header_hash(header), sha256_hex(R"({"schemaVersion":1,"title":"Map \"one\"","rootCardId":"root"})"));

    ProjectHeader with_topic = header;
    // Holds a real tab, which the expected text spells as a backslash and a "t".
    with_topic.topic = "How\tdoes sync work?";
    EXPECT_EQ(header_hash(with_topic),
              sha256_hex(
                  R"({"schemaVersion":1,"title":"Map \"one\"","rootCardId":"root","topic":"How\tdoes sync work?"})"));

    ProjectHeader empty_topic = header;
    // An empty topic is still a topic: the key is written with "", whereas a missing one drops the
    // key.
    empty_topic.topic = "";
    // The largest 32-bit unsigned value; a signed conversion on the way would show as -1.
    empty_topic.schemaVersion = 4294967295u;
    EXPECT_EQ(header_hash(empty_topic),
              sha256_hex(R"({"schemaVersion":4294967295,"title":"Map \"one\"","rootCardId":"root","topic":""})"));

    EXPECT_NE(header_hash(header), header_hash(with_topic));
}

TEST(ContentDigest, CoversTheCompactFormOfEachRecord) {
    EXPECT_EQ(card_digest(card("a", "A")), sha256_hex(R"({"id":"a","title":"A","body":""})"));

    // Map keys in byte order whatever the insertion order; an empty children list is written.
    Card full = card("c-1", "T", "x\ny");
    // With the third member false, the expected position has only x and y.
    full.position = Position{-5, 0, false};
    full.children = std::vector<std::string>{};
    // The list keeps its own order, "b" before "B", while the hashes below come out with "B"
    // (0x42) before "b" (0x62).
    full.dependsOn = {"b", "B"};
    full.dependencyHashes.emplace("b", "h2");
    full.dependencyHashes.emplace("B", "h1");
    full.edited = true;
    EXPECT_EQ(card_digest(full),
              sha256_hex(R"({"id":"c-1","title":"T","body":"x\ny","position":{"x":-5,"y":0},"children":[],)"
                         R"("dependsOn":["b","B"],"dependencyHashes":{"B":"h1","b":"h2"},"edited":true})"));

    Question q{"root", "", std::nullopt, "Why/how?"};
    EXPECT_EQ(content_digest(q), sha256_hex(R"({"parentId":"root","selection":"","question":"Why/how?"})"));
    q.selectionOccurrence = 0;
    EXPECT_EQ(content_digest(q),
              sha256_hex(R"({"parentId":"root","selection":"","selectionOccurrence":0,"question":"Why/how?"})"));

    EXPECT_EQ(content_digest(std::vector<std::string>{"https://a.example/", "https://b.example/"}),
              sha256_hex(R"(["https://a.example/","https://b.example/"])"));
    // No texts give the two bytes "[]", so an empty list has a digest of its own.
    EXPECT_EQ(content_digest(std::vector<std::string>{}), sha256_hex("[]"));

    Project p;
    p.projectId = "p1";
    p.title = "Map";
    p.rootCardId = "root";
    p.cards = {card("root", "Map", "é")};
    // The schema version is not set above, so the 1 also pins its default.
    EXPECT_EQ(content_digest(p), sha256_hex(R"({"schemaVersion":1,"projectId":"p1","title":"Map","rootCardId":"root",)"
                                            R"("cards":[{"id":"root","title":"Map","body":"é"}]})"));

    // Equal records built apart give one digest.
    Project twin;
    twin.projectId = "p1";
    twin.title = "Map";
    twin.rootCardId = "root";
    twin.cards.push_back(card("root", "Map", "é"));
    EXPECT_EQ(content_digest(twin), content_digest(p));
}

TEST(ContentHashTable, PairsInCardOrder) {
    // The id "z" occurs twice with different titles. Both pairs must appear, each with its own
    // card's hash, so the table neither merges nor sorts.
    const std::vector<Card> cards = {card("z", "Z"), card("a", "A", "body"), card("z", "Z2")};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"z", sha256_hex(R"(["Z",""])")},
        {"a", sha256_hex(R"(["A","body"])")},
        {"z", sha256_hex(R"(["Z2",""])")},
    };
    EXPECT_EQ(content_hash_table(cards), expected);
    EXPECT_TRUE(content_hash_table({}).empty());
}

// Gives each test a fresh map of two plain cards and a third that depends on them. The
// dependencies are listed out of card order and include an id without a card, so lookups must go
// by id and cope with a miss.
class RefreshDependencyHashes : public ::testing::Test {
protected:
    // "writeup" was written from "a" and "b" and names "ghost", which is no card.
    void SetUp() override {
        map.projectId = "p1";
        map.title = "Map";
        map.rootCardId = "a";
        map.cards = {card("a", "A", "first"), card("b", "B", "second"), card("writeup", "W", "from a and b")};
        writeup().dependsOn = {"b", "ghost", "a"};
    }
    // Looks the card up at each call instead of keeping a reference, since adding a card can move
    // the vector's storage. Index 2 holds as long as tests add cards only at the end.
    Card& writeup() { return map.cards[2]; }

    Project map;
    // Spelled from the title and body given to card "a" in SetUp; the two must change together, as
    // must the next one and card "b".
    const std::string hash_a = sha256_hex(R"(["A","first"])");
    const std::string hash_b = sha256_hex(R"(["B","second"])");
};

TEST_F(RefreshDependencyHashes, AddsMissingEntriesForCardsOnly) {
    refresh_dependency_hashes(map);
    // Three dependencies give two entries, as "ghost" is passed over. The map orders its keys, so
    // listing "b" first does not matter.
    EXPECT_EQ(writeup().dependencyHashes, (std::map<std::string, std::string>{{"a", hash_a}, {"b", hash_b}}));
    // Cards without dependencies get nothing.
    EXPECT_TRUE(map.cards[0].dependencyHashes.empty());
    EXPECT_TRUE(map.cards[1].dependencyHashes.empty());
}

TEST_F(RefreshDependencyHashes, KeepsRecordedEntriesSoStaleStaysStale) {
    refresh_dependency_hashes(map);
    map.cards[0].body = "first, revised";
    refresh_dependency_hashes(map);
    // The second call finds an entry for "a" and keeps the hash of the body "first", though the
    // body is now "first, revised". The mismatch on the next line is what marks the card as stale.
    EXPECT_EQ(writeup().dependencyHashes.at("a"), hash_a);
    EXPECT_NE(writeup().dependencyHashes.at("a"), card_content_hash(map.cards[0]));

    // Even an entry that never matched is left as it is.
    writeup().dependencyHashes["b"] = std::string(64, 'f');
    refresh_dependency_hashes(map);
    EXPECT_EQ(writeup().dependencyHashes.at("b"), std::string(64, 'f'));
}

TEST_F(RefreshDependencyHashes, RemovesNothing) {
    // "ghost" is a dependency without a card, "old" is not a dependency at all, and "b" holds a
    // value that is no hash. Only "a" is missing, so one entry is added and the other three
    // survive.
    writeup().dependencyHashes = {{"ghost", "g"}, {"old", "o"}, {"b", "kept"}};
    refresh_dependency_hashes(map);
    EXPECT_EQ(writeup().dependencyHashes,
              (std::map<std::string, std::string>{{"a", hash_a}, {"b", "kept"}, {"ghost", "g"}, {"old", "o"}}));
}

TEST_F(RefreshDependencyHashes, EveryDependentCardAndNothingElseChanges) {
    map.cards[1].dependsOn = {"a"};
    map.cards.push_back(card("late", "L", "also from a"));
    // "late" depends on "writeup", which itself has dependencies, so cards and their dependencies
    // form a chain.
    map.cards.back().dependsOn = {"a", "writeup"};
    // Copied before the call and completed by hand, so comparing whole projects also catches a
    // change in any other field or card.
    Project expected = map;
    expected.cards[1].dependencyHashes = {{"a", hash_a}};
    expected.cards[2].dependencyHashes = {{"a", hash_a}, {"b", hash_b}};
    // "writeup" gains entries during the same call, but its hash covers title and body alone, so
    // the order in which cards are filled in does not affect this value.
    expected.cards[3].dependencyHashes = {{"a", hash_a}, {"writeup", sha256_hex(R"(["W","from a and b"])")}};

    refresh_dependency_hashes(map);
    EXPECT_EQ(map, expected);
    // With every entry recorded, a second call must leave the map as it is.
    refresh_dependency_hashes(map);
    EXPECT_EQ(map, expected);
}

}  // namespace
}  // namespace mirrowlane::model
