/*
 * Checks that each way of reading a map file gives one answer. The hub is outcome: it sends a text
 * through the plain, validated, pending and from-file readers and compares their failures, maps
 * and texts, so a test that calls it tests them all against each other. A second reference,
 * whole_outcome, does the same steps on the whole JSON value, for maps big enough to be read card
 * by card or by their cards' facts. The remaining tests cover what those comparisons can't show:
 * an error's cause, repeated keys, the text left unwritten until the file is reread, and the
 * choice between pretty and compact export.
 */
#include "core/model/map_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fcntl.h>

#include "core/base/file_pages.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/value.hpp"
#include "core/model/json_forms.hpp"
#include "core/model/validation.hpp"

namespace mirrowlane::model {
namespace {

// The smallest map with a link in it: root card a points at card b through its body. It is 153
// bytes long and on one line, so the text's first surplus byte stands at column 154, which the
// "two objects" case relies on. The tests edit it through with, which looks for exact substrings,
// so a change of spelling or key order here can break them.
constexpr std::string_view kMap =
    R"({"schemaVersion":1,"projectId":"p","title":"Map","rootCardId":"a",)"
    R"j("cards":[{"id":"a","title":"A","body":"[B](card:b)"},{"id":"b","title":"B","body":""}]})j";

// The import's path from the file itself: the text is read through pages of its own, handed back
// as the cards are read, and read again for a failure.
Result<PendingMap> pending_from_file(std::string_view text, PendingRecords records) {
    // The directory goes out of scope when this function returns, yet outcome writes the map's
    // unwritten text after that. The later reading must therefore work from what was handed over
    // in the pages, since the parser is never given the path.
    TempDir dir;
    const auto path = dir.path() / "map.json";
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    auto pages = FilePages::read(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kMapFileLimit);
    // The error goes back without added context, because outcome compares its joined text with the
    // one parse_pending_map_file gives for the same bytes in memory. A file over the limit has to
    // fail with the same words in both.
    if (!pages) return std::move(pages).error();
    return parse_pending_map_file(std::move(*pages), "read again", records);
}

// The map's text, written now when it was left unwritten.
std::string text_of(const PendingMap& pending) {
    // Hides from the callers which of the two forms they got: a text already in the map is
    // returned as it is, and one left unwritten is written now. In the second form the map's own
    // text must still be empty, so nobody can take it for the finished one.
    if (!pending.unwritten) return pending.map->text;
    EXPECT_EQ(pending.map->text, "");
    auto text = pending.unwritten->text(pending.map->cards);
    EXPECT_TRUE(text) << text.error().joined();
    return text.value_or("");
}

// A pending map can fail at two moments: while the file is read, or when its checks are asked for.
// Both are folded into one string, with "ok" for success, so that they compare with the single
// failure of parse_project_file.
std::string outcome_of(Result<PendingMap>& pending) {
    if (!pending) return pending.error().joined();
    if (auto checked = pending->checks.get(); !checked) return checked.error().joined();
    return "ok";
}

// Returns what parse_project_file made of the text, "ok" or the joined error, after holding the
// other readers to it. A mismatch is reported by an expectation in here, so a caller's comparison
// can pass while the test still fails.
std::string outcome(std::string_view text) {
    auto r = parse_project_file(text);
    auto validated = parse_validated_map_file(text);
    // The store's own checks only follow the file's, so every outcome here is the same both ways.
    EXPECT_EQ(bool(r), bool(validated));
    if (r && validated) {
        EXPECT_EQ(validated->project, *r);
    } else if (!r && !validated) {
        EXPECT_EQ(validated.error().joined(), r.error().joined());
    }
    // So is that of the import's path, whose last checks run before the map's text is written.
    auto pending = parse_pending_map_file(text);
    std::string pending_outcome = "ok";
    if (!pending) {
        pending_outcome = pending.error().joined();
    } else if (auto checked = pending->checks.get(); !checked) {
        pending_outcome = checked.error().joined();
    } else {
        // The text is compared after the checks have passed; for a map that failed them the
        // outcome is the whole result.
        EXPECT_EQ(pending->map->text, project_to_json(pending->map->project));
    }
    EXPECT_EQ(pending_outcome, r ? std::string("ok") : r.error().joined());
    // Read from the file's pages, the same outcome and the same text; with the records dropped,
    // the cards keep their ids alone, unless the store is to fill in dependency hashes on them.
    for (PendingRecords records : {PendingRecords::kept, PendingRecords::ids}) {
        auto from_file = pending_from_file(text, records);
        EXPECT_EQ(outcome_of(from_file), pending_outcome);
        // The later comparisons need two good maps. The checks are asked a second time here, after
        // outcome_of and the lines above have already taken their answer, so get() has to give the
        // same answer when it is repeated.
        if (!pending || !from_file || !pending->checks.get() || !from_file->checks.get()) continue;
        EXPECT_EQ(text_of(*from_file), pending->map->text);
        // True when some card depends on an id that has no entry in its dependencyHashes. Filling
        // that in needs the cards' records, so such a map keeps them in full even though the
        // caller asked for ids alone.
        const bool hashes_to_fill = std::ranges::any_of(pending->map->project.cards, [](const Card& card) {
            return std::ranges::any_of(card.dependsOn, [&](auto& id) { return !card.dependencyHashes.contains(id); });
        });
        if (records == PendingRecords::kept || hashes_to_fill) {
            EXPECT_EQ(from_file->map->project, pending->map->project);
            continue;
        }
        // A large file read by its cards' facts has their ids alone, and no record.
        std::vector<std::string> ids = from_file->card_ids;
        // Without records the ids arrive in one of two shapes: in card_ids with no cards at all,
        // or on cards that hold nothing but an id. Appending the second to the first gives one
        // list for both, which must match the full map in order as well as in content.
        const Project& lean = from_file->map->project;
        if (!ids.empty()) {
            EXPECT_TRUE(lean.cards.empty());
        }
        for (const Card& card : lean.cards) {
            // Comparing with a card built from its id alone proves that no title, body or link
            // stayed behind.
            EXPECT_EQ(card, Card{.id = card.id});
            ids.push_back(card.id);
        }
        std::vector<std::string> expected;
        for (const Card& card : pending->map->project.cards) expected.push_back(card.id);
        EXPECT_EQ(ids, expected);
        // Dropping the records must not touch the map's own members, so both sides are compared
        // with their card lists emptied.
        Project header = pending->map->project;
        header.cards.clear();
        EXPECT_EQ(Project(lean.schemaVersion, lean.projectId, lean.title, lean.rootCardId, lean.topic, {}), header);
    }
    return r ? std::string("ok") : r.error().joined();
}

// Whether a file read with its records dropped was read by its cards' facts.
bool read_by_facts(std::string_view text) {
    // A file that can't be read at all counts as false, the same as one read by its records. The
    // tests therefore call this on texts whose outcome they have already checked through outcome.
    auto from_file = pending_from_file(text, PendingRecords::ids);
    return from_file && !from_file->card_ids.empty();
}

// The file read whole, step by step, as the reference a read card by card must agree with.
std::string whole_outcome(std::string_view text, Project* out = nullptr) {
    // This path takes off no byte order mark and has no size limit, so it agrees with the others
    // just for texts that have no mark and fit the limit. The order of the steps matters: a map
    // that is wrong in two ways has to fail at the earlier step. The result is stored in out on
    // success alone.
    auto value = json::parse_value(text);
    if (!value) return std::move(value.error()).context("Файл не содержит корректный JSON").joined();
    if (auto checked = check_project_schema(*value); !checked) return checked.error().joined();
    auto project = read_project(*value);
    if (!project) return project.error().joined();
    if (auto checked = check_map(*project); !checked) return checked.error().joined();
    if (out != nullptr) *out = std::move(*project);
    return "ok";
}

// Enough cards to be read on several threads.
std::string many_cards_map(std::string_view card_300) {
    std::string text = R"({"schemaVersion":1,"projectId":"p","title":"Many","rootCardId":"c0","cards":[)";
    for (int i = 0; i < 400; ++i) {
        if (i > 0) text += ",\n  ";
        // Card 300 is well inside the list, with valid cards on both sides, so its failure must be
        // found and numbered correctly away from the ends.
        if (i == 300 && !card_300.empty()) {
            text += card_300;
            continue;
        }
        // Odd cards stand as this program writes them, even ones in another spelling of the same
        // values: both ways of reading a card are taken.
        // Bodies long enough for the cards read on each thread to span whole pages of the file.
        text += R"({"id":"c)" + std::to_string(i) + R"(","title":"Card","body":"Body )" + std::string(300, 'w') +
                (i % 2 ? "é " : "\u00e9 ") + std::to_string(i) + R"(","position":{"x":)" + std::to_string(i - 200) +
                R"(,"y":1},"edited":)" + (i % 2 ? "true" : "false") + "}";
    }
    return text + "]}";
}

// Replaces the first match alone. For example, "body":"" finds card b, since card a's body is not
// empty, and "card:b" finds the link in card a. A pattern that is missing fails the expectation,
// so a case can't quietly run on the unchanged map.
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
    // The cases follow the order of the reading steps. Marks are removed just at the very start,
    // however many there are: after a space the mark is an unexpected character at column 2.
    // Columns are counted without the removed marks, which is why two marks and nothing else fail
    // at column 0, as an empty text does. In the "cycle" case card b depends on itself, the
    // shortest cycle there is.
    const std::vector<Case> cases = {
        {"plain", std::string(kMap), "ok"},
        {"two byte order marks", bom + bom + std::string(kMap), "ok"},
        {"byte order mark after white space", " " + bom + std::string(kMap),
         "Файл не содержит корректный JSON: expected value at line 1 column 2"},
        {"empty", "", "Файл не содержит корректный JSON: EOF while parsing a value at line 1 column 0"},
        {"only byte order marks", bom + bom,
         "Файл не содержит корректный JSON: EOF while parsing a value at line 1 column 0"},
        {"two objects", std::string(kMap) + "{}",
         "Файл не содержит корректный JSON: trailing characters at line 1 column 154"},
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
        {"dependency without its hash", with(R"("body":"")", R"("body":"","dependsOn":["a"])"), "ok"},
        {"cycle", with(R"("body":"")", R"("body":"","dependsOn":["b"])"), "Зависимости содержат цикл"},
        {"missing linked card", with("card:b", "card:zz"), "Карточка a ссылается на отсутствующую карточку zz"},
        {"deep nesting", std::string(128, '[') + std::string(128, ']'),
         "Файл не содержит корректный JSON: recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.result) << c.name;
}

// The outer message says which step failed, and the parser's own words with the position are kept
// one level down as its cause. A schema failure is a single message with no cause, so code that
// looks for one must expect null.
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

// Large maps are read card by card; every outcome is the one of reading the file whole.
TEST(MapFile, CardByCardAgreesWithTheWholeFile) {
    struct Case {
        std::string name;
        std::string card_300;
        std::string result;
    };
    // An empty card_300 keeps the generated card. The limits are passed by the smallest step: 161
    // characters where 160 are allowed, and 200001 where 200000 is the maximum. The repeated id is
    // that of the card just before, so it shows up when cards are compared with each other and not
    // while one is read alone.
    const std::vector<Case> cases = {
        {"valid", "", "ok"},
        {"unknown key", R"({"id":"c300","title":"Card","body":"","colour":1})",
         "Некорректная карта (/cards/300): Additional properties are not allowed ('colour' was unexpected)"},
        {"positional card", R"(["c300","Card",""])",
         "Некорректная карта (/cards/300): [\"c300\",\"Card\",\"\"] is not of type \"object\""},
        {"broken JSON", R"({"id":"c300","title":"Card","body":""])",
         "Файл не содержит корректный JSON: expected `,` or `}` at line 301 column 40"},
        {"repeated id", R"({"id":"c299","title":"Card","body":""})", "ID карточек должны быть уникальными"},
        {"repeated key", R"({"id":"c300","title":"Old","title":"Card","body":""})", "ok"},
        {"written form, long title", R"({"id":"c300","title":")" + std::string(161, 'x') + R"(","body":""})",
         "Некорректная карта (/cards/300/title): \"" + std::string(161, 'x') + "\" is longer than 160 characters"},
        {"written form, bad icon", R"({"id":"c300","title":"Card","body":"","layerIcon":"Icon"})",
         "Некорректная карта (/cards/300/layerIcon): \"Icon\" does not match \"^[a-z][a-z0-9-]{0,31}$\""},
        {"written form, far position", R"({"id":"c300","title":"Card","body":"","position":{"x":200001,"y":0}})",
         "Некорректная карта (/cards/300/position/x): 200001 is greater than the maximum of 200000"},
        {"written form, repeated child", R"({"id":"c300","title":"Card","body":"","children":["c1","c1"]})",
         "Некорректная карта (/cards/300/children): [\"c1\",\"c1\"] has non-unique elements"},
        {"null member", R"({"id":"c300","title":"Card","body":"","layerIcon":null})",
         "Некорректная карта (/cards/300/layerIcon): null is not of type \"string\""},
        {"written form, valid", R"({"id":"c300","title":"Card","body":"","layerIcon":"git-branch","edited":true})",
         "ok"},
    };
    for (const auto& c : cases) {
        const std::string text = many_cards_map(c.card_300);
        // Filled by whole_outcome when the map is good, and then used as the reference for the
        // records themselves, since equal outcomes alone would not show a card read wrongly.
        Project whole;
        EXPECT_EQ(whole_outcome(text, &whole), c.result) << c.name;
        EXPECT_EQ(outcome(text), c.result) << c.name;
        if (c.result != "ok") continue;
        auto read = parse_project_file(text);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(*read, whole) << c.name;
        // In the "repeated key" case this tells the later title, "Card", from the earlier "Old".
        EXPECT_EQ(read->cards[300].title, "Card") << c.name;
    }
}

// A file of a megabyte and more, read with its records dropped, is checked on its cards' facts
// instead of their records: the outcome, text and ids are those of the other ways, whatever fails
// and wherever; cards it cannot take that way send the file the other way.
TEST(MapFile, LargeFileReadByItsCardsFacts) {
    // Bodies of 300 letters in 3000 cards make about 900 kB, and ids, titles, quotes and
    // indentation carry the text past the megabyte. Cards 0 to 3 get a child list, a body link, a
    // relation and a source, so the valid map already uses the kinds of facts that the failing
    // cases then break.
    auto large = [] {
        Project p{.projectId = "big", .title = "Большая", .rootCardId = "c0"};
        for (int i = 0; i < 3000; ++i)
            p.cards.push_back(Card{.id = "c" + std::to_string(i),
                                   .title = "Карточка " + std::to_string(i),
                                   .body = "Текст \"" + std::string(300, 'w') + "\" " + std::to_string(i)});
        p.cards[0].children = std::vector<std::string>{"c1", "c2"};
        p.cards[1].body = "См. [две](card:c2).";
        p.cards[2].relations.push_back(Relation{.target = "c20"});
        p.cards[3].sources.push_back(Source{.path = "src/a.cpp", .startLine = 1, .endLine = 4});
        return p;
    };
    // With hashed set, the dependency comes with an entry of 64 letters in dependencyHashes, so
    // nothing is left to fill in and the file can still be read by its facts. Without it the map
    // is just as valid but must be read by its records.
    auto depends = [](Card& card, std::string_view id, bool hashed) {
        card.dependsOn.emplace_back(id);
        if (hashed) card.dependencyHashes[std::string(id)] = std::string(64, 'a');
    };
    struct Case {
        std::string name;
        std::function<void(Project&)> change;
        std::string result;
        bool by_facts = true;
    };
    // When two things are wrong, the order of the checks decides which is reported. A fault in
    // card 2599 comes before one in card 2600, though the later card's was added first. Within one
    // card, its relations are checked before its references, and its references before its
    // sources. The reading by facts has to keep this order too.
    const std::vector<Case> cases = {
        {"valid", [](Project&) {}, "ok"},
        {"repeated id", [](Project& p) { p.cards[1500].id = "c1499"; }, "ID карточек должны быть уникальными"},
        {"no root", [](Project& p) { p.rootCardId = "c9999"; }, "Стартовая карточка отсутствует"},
        {"missing child", [](Project& p) { p.cards[2000].children = std::vector<std::string>{"ghost"}; },
         "Карточка c2000 ссылается на отсутствующую карточку ghost"},
        {"missing body link", [](Project& p) { p.cards[2500].body = "[x](card:gone)"; },
         "Карточка c2500 ссылается на отсутствующую карточку gone"},
        {"relation out of order", [](Project& p) { p.cards[10].relations.push_back(Relation{.target = "c0"}); },
         "Некорректные связи карточки c10"},
        {"unsafe source", [](Project& p) { p.cards[7].sources.push_back(Source{.path = "../x"}); },
         "Недопустимый путь к исходнику: ../x"},
        {"earlier card first",
         [](Project& p) {
             p.cards[2600].relations.push_back(Relation{.target = "c0"});
             p.cards[2599].sources.push_back(Source{.path = "../y"});
         },
         "Недопустимый путь к исходнику: ../y"},
        {"own check before references",
         [](Project& p) {
             p.cards[900].children = std::vector<std::string>{"ghost"};
             p.cards[900].relations.push_back(Relation{.target = "c0"});
         },
         "Некорректные связи карточки c900"},
        {"references before sources",
         [](Project& p) {
             p.cards[901].children = std::vector<std::string>{"ghost"};
             p.cards[901].sources.push_back(Source{.path = "../z"});
         },
         "Карточка c901 ссылается на отсутствующую карточку ghost"},
        {"dependencies",
         [&](Project& p) {
             depends(p.cards[30], "c31", true);
             depends(p.cards[31], "c2999", true);
         },
         "ok"},
        {"dependency cycle",
         [&](Project& p) {
             depends(p.cards[30], "c31", true);
             depends(p.cards[31], "c30", true);
         },
         "Зависимости содержат цикл"},
        {"dependency hash to fill in", [&](Project& p) { depends(p.cards[30], "c31", false); }, "ok", false},
    };
    for (const auto& c : cases) {
        Project project = large();
        c.change(project);
        const std::string text = map_file_text(project);
        // Guards the test itself: below a megabyte the files would take another path and the cases
        // would no longer test the facts.
        ASSERT_GE(text.size(), std::size_t{1} << 20);
        EXPECT_EQ(whole_outcome(text), c.result) << c.name;
        EXPECT_EQ(outcome(text), c.result) << c.name;
        EXPECT_EQ(read_by_facts(text), c.by_facts) << c.name;
    }
    // A card in a spelling of its own is read by its record, and so is the file.
    std::string text = map_file_text(large());
    // The space after the colon is that of the pretty form, which map_file_text gives here. The
    // replacement escapes the digit 1, so the id is still c1200 and the map is unchanged; just the
    // spelling differs, and that one card is enough to send the whole file the other way.
    const std::string card = "\"id\": \"c1200\"";
    const auto at = text.find(card);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, card.size(), "\"id\": \"c\\u0031200\"");
    EXPECT_EQ(outcome(text), "ok");
    EXPECT_FALSE(read_by_facts(text));
}

// A large map read by its facts has its text written from the file read again: only while the
// file still holds the bytes that were checked.
TEST(MapFile, TheTextOfALargeMapIsWrittenOnlyFromTheBytesChecked) {
    Project project{.projectId = "big", .title = "Большая", .rootCardId = "c0"};
    for (int i = 0; i < 4000; ++i)
        project.cards.push_back(
            Card{.id = "c" + std::to_string(i), .title = "Карточка", .body = std::string(300, 'w')});
    const std::string text = map_file_text(project);
    TempDir dir;
    const auto path = dir.path() / "map.json";
    // Opening the stream for writing empties and refills the same file instead of putting a new
    // one in its place. The descriptor opened below therefore sees the later contents.
    auto put = [&](std::string_view bytes) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    put(text);
    auto pages = FilePages::read(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), kMapFileLimit);
    ASSERT_TRUE(pages);
    auto pending = parse_pending_map_file(std::move(*pages), "read again", PendingRecords::ids);
    // All three are needed before the text can be asked for: a map, a text that was left
    // unwritten, and checks that passed.
    ASSERT_TRUE(pending && pending->unwritten && pending->checks.get());
    const MapFileText& unwritten = *pending->unwritten;
    const std::vector<CardSpan>& cards = pending->map->cards;
    EXPECT_EQ(unwritten.text(cards).value_or(""), project_to_json(project));

    std::string changed = text;
    changed[text.find("\"c3999\"") + 2] = '8';  // the same size, a repeated id
    std::string shorter = text.substr(0, text.size() - 20);
    // One version has the same length and a single different byte, so its size can't give it away;
    // the other two end early, one by 20 bytes and one after its first 100.
    for (const std::string& now : {changed, shorter, text.substr(0, 100)}) {
        put(now);
        auto written = unwritten.text(cards);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().joined(), kMapFileChanged);
    }
    // With the checked bytes back in the file the same object succeeds again. A failed attempt
    // leaves it usable, and it is the contents that count, not the fact that the file was written
    // in between.
    put(text);
    EXPECT_EQ(unwritten.text(cards).value_or(""), project_to_json(project));
}

TEST(MapFile, CardsGivenTwiceKeepTheLaterList) {
    const std::string broken = R"("cards":[{"id":"a","title":"A","body":"","colour":1}],)";
    // The broken list is put ahead of the good one, and its unknown key must do no harm because
    // the later list replaces it. The second half of the test turns the order round, and then the
    // same key is an error in card 0.
    const std::string later = with("\"rootCardId\":\"a\",", "\"rootCardId\":\"a\"," + broken);
    EXPECT_EQ(outcome(later), "ok");
    auto map = parse_project_file(later);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->cards.size(), 2u);

    std::string earlier = with("]}", "]," + broken.substr(0, broken.size() - 1) + "}");
    EXPECT_EQ(outcome(earlier),
              "Некорректная карта (/cards/0): Additional properties are not allowed ('colour' was unexpected)");
}

TEST(MapFile, ValidatedMapCarriesTheCompactText) {
    const std::string text = many_cards_map("");
    auto validated = parse_validated_map_file(text);
    ASSERT_TRUE(validated) << validated.error().joined();
    // The import's path writes each card straight into its place in the text.
    auto pending = parse_pending_map_file(text);
    ASSERT_TRUE(pending) << pending.error().joined();
    ASSERT_TRUE(pending->checks.get());
    for (const ValidatedMap* map : {&*validated, pending->map.get()}) {
        EXPECT_EQ(map->text, project_to_json(map->project));
        ASSERT_EQ(map->cards.size(), 400u);
        // The first and last cards and two between them, since a wrong offset would show at an end
        // or build up along the list.
        for (std::size_t i : {0u, 1u, 250u, 399u}) {
            std::string card;
            write_card_json(map->project.cards[i], card);
            EXPECT_EQ(map->card_text(i), card) << i;
        }
    }
    remember_checked_cards(*pending);
}

TEST(MapFile, SizeLimitCountsEveryByte) {
    // Spaces after the map change nothing in the JSON, so they bring the text to exactly the
    // limit. That size is still accepted, and one more space, though it means nothing, is refused.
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
    // The bodies alone are 12,000,000 bytes, while 12 MiB is 12,582,912. That leaves about 48
    // bytes a card for its id, title and punctuation: enough in the compact form, too few once
    // each member has its own indented line.
    for (int i = 0; i < 12000; ++i)
        big.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = std::string(1000, 'x')});
    ASSERT_TRUE(validate_project(big));
    ASSERT_GT(project_to_pretty_json(big).size(), kMapFileLimit);
    std::string text = map_file_text(big);
    EXPECT_EQ(text, project_to_json(big));
    // An exported file must be one that the import takes back, so the fallback is read again and
    // compared in full.
    auto back = parse_project_file(text);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, big);
}

}  // namespace
}  // namespace mirrowlane::model
