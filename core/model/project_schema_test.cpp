/*
 * Checks the embedded map schema from two sides. One group of tests validates a full map and a map
 * written from records, then changes one place of the full map at a time and compares the pointer
 * and wording of the first violation. The other takes a full card, applies changes singly and in
 * random threes, and requires card_meets_schema to answer as card_schema does on the card's JSON
 * value. The second group needs no expected answers, because the schema itself supplies them.
 */
#include "core/model/project_schema.hpp"

#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/json_forms.hpp"

namespace mirrowlane::model {
namespace {

// Sixty-four lowercase hex digits, the shortest way to a valid hash. It must stay above kMap,
// which is built from it: namespace-scope objects in one source file are initialized in the order
// they are defined.
const std::string kHash(64, 'a');

// Every member the schema knows, each once.
const std::string kMap =
    R"({"schemaVersion":1,"projectId":"proj-1","title":"Map","rootCardId":"root","topic":"T",)"
    R"("cards":[{"id":"root","title":"Root","body":"","position":{"x":-200000,"y":200000,"suggested":true},)"
    R"("relations":[{"target":"b","kind":"flow","direction":"both","label":"next"}],)"
    R"("layerTitle":"Layer","layerIcon":"git-branch","children":["b"],"sequence":["b"],)"
    R"("sources":[{"path":"src/a.rs","folderId":"f.1","sha256":")" +
    kHash + R"(","startLine":1,"endLine":2,"fragmentSha256":")" + kHash + R"(","fragmentAnchor":")" + kHash +
    R"(","excerpt":"x"}],"dependsOn":["b"],"dependencyHashes":{"b":")" + kHash +
    R"("},"edited":false,"editorialNote":""},)"
    R"({"id":"b","title":"B","body":"text","origin":{"parentId":"root","selection":"",)"
    R"("selectionOccurrence":12000,"question":"Why?"}}]})";

// Holds no value when the map passes, so the tests below read a filled result as a failure of the
// map.
std::optional<json::Violation> violation_of(const Value& map) { return project_schema().first_violation(map); }

TEST(ProjectSchema, AcceptsFullAndWrittenMaps) {
    // Besides naming each member, the full map sits on several limits that must still pass: a
    // position of -200000 and 200000, and a selection occurrence of 12000.
    auto map = json::parse_value(kMap);
    ASSERT_TRUE(map) << map.error().joined();
    auto violation = violation_of(*map);
    EXPECT_FALSE(violation) << (violation ? violation->pointer + ": " + violation->description : "");

    // The opposite direction: records go through project_to_json_value, so this shows that what
    // the writer produces is accepted, including for a card whose optional fields are mostly left
    // unset.
    Project written{.projectId = "p",
                    .title = "t",
                    .rootCardId = "r",
                    .cards = {Card{.id = "r",
                                   .title = "t",
                                   .body = "",
                                   .position = Position{1, 2, true},
                                   .relations = {Relation{"s", RelationKind::association, Direction::none, "l"}},
                                   .children = std::vector<std::string>{"s"},
                                   .sources = {Source{.path = "a.md", .sha256 = kHash, .startLine = 3, .endLine = 4}},
                                   .origin = Question{"s", "sel", 0, "q"}},
                              Card{.id = "s", .title = "s", .body = "b"}}};
    violation = violation_of(project_to_json_value(written));
    EXPECT_FALSE(violation) << (violation ? violation->pointer + ": " + violation->description : "");
}

TEST(ProjectSchema, PointerAndDescriptionOfTheFirstViolation) {
    // `value` replaces what stands at `at` in the full map (empty: removes it); an empty
    // description means the changed map still passes.
    struct Case {
        // A JSON pointer, in which "~1" stands for a slash inside a name:
        // "/cards/0/dependencyHashes/b~1c" reaches the entry with the key "b/c". The empty pointer
        // is the whole map.
        std::string at;
        std::string value;
        // Where the violation is reported, which can differ from the place changed. A missing or
        // unexpected member is charged to the object around it, so adding "/cards/1/note" gives
        // "/cards/1".
        std::string pointer;
        std::string description;
    };
    // Adds quotes and escapes nothing, so it fits only text without quotes, backslashes or control
    // characters, as here.
    auto json_string = [](std::string_view text) {
        std::string out(1, '"');
        out.append(text).append("\"");
        return out;
    };
    // One more entry than the 48 allowed. The same text serves as the new value and as the
    // beginning of the expected message, so it is written without spaces, and its keys are padded
    // to d00 through d48 so that their order as text is also their numeric order.
    std::string hashes_49 = "{";
    for (int i = 0; i < 49; ++i) {
        if (i) hashes_49 += ',';
        hashes_49.append(json_string((i < 10 ? "d0" : "d") + std::to_string(i))).append(":").append(json_string(kHash));
    }
    hashes_49 += "}";
    // Eighty one-byte and eighty two-byte letters make 160 characters in 240 bytes. That this
    // title passes, and fails with one more letter, shows that the limit counts characters and not
    // bytes.
    std::string chars_160(80, 'x');
    for (int i = 0; i < 80; ++i) chars_160 += "é";
    const std::string title_160 = json_string(chars_160);
    const std::string title_161 = json_string(chars_160 + "é");
    // One character over the limit of 96, with every character allowed, so that length is the only
    // rule broken.
    const std::string id_97 = json_string(std::string(97, 'r'));

    // Most cases break one rule and the rest show where a rule stops. A number with a zero
    // fraction counts as an integer, so "1.0" passes as the schema version and "2.0" as a
    // coordinate, while "1.5" is refused. An empty `cards` array breaks the least count of one
    // item.
    for (const Case& c : std::initializer_list<Case>{
             {"", "[]", "", R"([] is not of type "object")"},
             {"/extra", "1", "", "Additional properties are not allowed ('extra' was unexpected)"},
             {"/schemaVersion", "2", "/schemaVersion", "1 was expected"},
             {"/schemaVersion", "1.0", "", ""},
             {"/topic", "null", "/topic", R"(null is not of type "string")"},
             {"/title", "", "", R"("title" is a required property)"},
             {"/projectId", R"("-p")", "/projectId", R"("-p" does not match "^[A-Za-z0-9][A-Za-z0-9_.-]*$")"},
             {"/rootCardId", id_97, "/rootCardId", id_97 + " is longer than 96 characters"},
             {"/cards", "[]", "/cards", "[] has less than 1 item"},
             {"/cards/0/title", title_160, "", ""},
             {"/cards/0/title", title_161, "/cards/0/title", title_161 + " is longer than 160 characters"},
             {"/cards/1/body", "", "/cards/1", R"("body" is a required property)"},
             {"/cards/1/note", R"("x")", "/cards/1", "Additional properties are not allowed ('note' was unexpected)"},
             {"/cards/0/sources/0/sha256", R"("zz")", "/cards/0/sources/0/sha256",
              R"("zz" does not match "^[a-f0-9]{64}$")"},
             {"/cards/0/sources/0/startLine", "0", "/cards/0/sources/0/startLine", "0 is less than the minimum of 1"},
             {"/cards/0/relations/0/kind", R"("Flow")", "/cards/0/relations/0/kind",
              R"("Flow" is not one of ["flow","dependency","association"])"},
             {"/cards/0/relations/0/direction", R"("back")", "/cards/0/relations/0/direction",
              R"("back" is not one of ["forward","reverse","both","none"])"},
             {"/cards/0/position/x", "200001", "/cards/0/position/x", "200001 is greater than the maximum of 200000"},
             {"/cards/0/position/y", "1.5", "/cards/0/position/y", R"(1.5 is not of type "integer")"},
             {"/cards/0/position/y", "2.0", "", ""},
             {"/cards/0/children", R"(["b","b"])", "/cards/0/children", R"(["b","b"] has non-unique elements)"},
             {"/cards/0/layerIcon", R"("Git")", "/cards/0/layerIcon",
              R"("Git" does not match "^[a-z][a-z0-9-]{0,31}$")"},
             {"/cards/0/dependencyHashes", hashes_49, "/cards/0/dependencyHashes",
              hashes_49 + " has more than 48 properties"},
             {"/cards/0/dependencyHashes/b~1c", R"("x")", "/cards/0/dependencyHashes/b~1c",
              R"("x" does not match "^[a-f0-9]{64}$")"},
             {"/cards/0/edited", R"("no")", "/cards/0/edited", R"("no" is not of type "boolean")"},
             {"/cards/1/origin/selectionOccurrence", "12001", "/cards/1/origin/selectionOccurrence",
              "12001 is greater than the maximum of 12000"},
             {"/cards/1/origin/question", R"("")", "/cards/1/origin/question", R"("" is shorter than 1 character)"},
         }) {
        // Parsed afresh for each case, so that one change cannot leak into the next.
        auto map = json::parse_value(kMap);
        ASSERT_TRUE(map);
        const Value::json_pointer at(c.at);
        if (c.value.empty()) {
            // Removal goes through the parent: for "/cards/1/body" the parent pointer finds the
            // card and the last part names the member to erase. For "/title" the parent is the
            // empty pointer, the map itself.
            map->at(at.parent_pointer()).erase(at.back());
        } else {
            // Assignment through the pointer also creates a member that is not there yet, as
            // "/extra" needs, and with the empty pointer it replaces the whole map by `[]`.
            auto value = json::parse_value(c.value);
            ASSERT_TRUE(value) << c.value;
            (*map)[at] = std::move(*value);
        }
        auto violation = violation_of(*map);
        // A case meant to pass ends here, since there is no violation to compare.
        if (c.description.empty()) {
            EXPECT_FALSE(violation) << c.at << ": " << (violation ? violation->description : "");
            continue;
        }
        // FAIL leaves the test at once, so the lines below never read an empty optional.
        if (!violation) FAIL() << c.at;
        EXPECT_EQ(violation->pointer, c.pointer) << c.at;
        EXPECT_EQ(violation->description, c.description) << c.at;
    }
}

// The record-level check and the schema give one answer for every card, at each rule's edges and
// for cards that break several rules at once.
TEST(CardMeetsSchema, AgreesWithTheSchemaOnTheCardsValue) {
    // Repeats a whole unit, which may be several bytes long, so `n` counts characters. With
    // "\xD1\x8F" 160 repeats take 320 bytes, and with the four-byte unit 640, both within a limit
    // of 160 characters.
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // Gives `n` different valid identifiers, id0 onwards, so that a list can reach a size limit
    // without breaking the uniqueness rule.
    auto ids = [](std::size_t n) {
        std::vector<std::string> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back("id" + std::to_string(i));
        return out;
    };
    // Every part that the changes reach into is filled in. The source matters most: the changes
    // write to `sources[0]` without checking, which works because the base has one source and no
    // change empties the list.
    const Card base{.id = "root",
                    .title = "Root",
                    .body = "text",
                    .position = Position{1, 2, false},
                    .relations = {Relation{.target = "b", .label = "next"}},
                    .layerTitle = "Layer",
                    .layerIcon = "git-branch",
                    .children = std::vector<std::string>{"b"},
                    .sequence = {"b"},
                    .sources = {Source{.path = "src/a.rs",
                                       .folderId = "f.1",
                                       .sha256 = kHash,
                                       .startLine = 1,
                                       .endLine = 2,
                                       .fragmentSha256 = kHash,
                                       .fragmentAnchor = kHash,
                                       .excerpt = "x"}},
                    .dependsOn = {"b"},
                    .dependencyHashes = {{"b", kHash}},
                    .origin = Question{"root", "sel", 3, "Why?"},
                    .edited = true,
                    .editorialNote = "note"};
    // Changes combine at random, so those that reach into a relation or a question make one.
    auto first_relation = [](Card& c) -> Relation& {
        // Another change in the same round may have cleared the relations, in which case a valid
        // one is put in first and only the caller's edit can break it.
        if (c.relations.empty()) c.relations.push_back(Relation{.target = "b"});
        return c.relations.front();
    };
    auto origin_of = [](Card& c) -> Question& {
        // The same for a question card whose origin was reset by an earlier change in the round.
        if (!c.origin) c.origin = Question{"root", "sel", std::nullopt, "Why?"};
        return *c.origin;
    };
    using Change = std::function<void(Card&)>;
    // Changes are known by their position: a failure labelled "change 0" is the empty id. Adding
    // or removing an entry shifts the later numbers and also alters which combinations the random
    // rounds draw. Many entries come in pairs, the last value allowed and the first one refused,
    // such as 96 and 97 characters for the id.
    const std::vector<Change> changes = {
        [](Card& c) { c.id = ""; },
        [&](Card& c) { c.id = repeat("a", 96); },
        [&](Card& c) { c.id = repeat("a", 97); },
        [](Card& c) { c.id = "-a"; },
        [](Card& c) { c.id = "a-b_c.D9"; },
        [](Card& c) { c.id = "a b"; },
        [](Card& c) { c.id = "\xC3\xA9"; },
        [](Card& c) { c.title = ""; },
        [&](Card& c) { c.title = repeat("\xD1\x8F", 160); },
        [&](Card& c) { c.title = repeat("\xD1\x8F", 161); },
        [&](Card& c) { c.title = repeat("\xF0\x9F\x99\x82", 160); },
        [&](Card& c) { c.body = repeat("\xD1\x8F", 12000); },
        [&](Card& c) { c.body = repeat("a", 12001); },
        [](Card& c) { c.body = ""; },
        [](Card& c) { c.position = Position{200000, -200000, true}; },
        [](Card& c) { c.position = Position{200001, 0, false}; },
        [](Card& c) { c.position = Position{0, -200001, false}; },
        [](Card& c) { c.position.reset(); },
        [](Card& c) { c.relations.assign(256, Relation{.target = "b"}); },
        [](Card& c) { c.relations.assign(257, Relation{.target = "b"}); },
        [&](Card& c) { first_relation(c).target = "_b"; },
        [&](Card& c) { first_relation(c).label = ""; },
        [&](Card& c) { first_relation(c).label = repeat("\xD1\x8F", 100); },
        [&](Card& c) { first_relation(c).label = repeat("a", 101); },
        [](Card& c) { c.relations.clear(); },
        [](Card& c) { c.layerTitle = ""; },
        [&](Card& c) { c.layerTitle = repeat("b", 161); },
        [](Card& c) { c.layerIcon = "a"; },
        [](Card& c) { c.layerIcon = "A"; },
        [](Card& c) { c.layerIcon = "1a"; },
        [](Card& c) { c.layerIcon = ""; },
        [&](Card& c) { c.layerIcon = "a" + repeat("-", 31); },
        [&](Card& c) { c.layerIcon = "a" + repeat("b", 32); },
        [](Card& c) { c.children = std::vector<std::string>{}; },
        [](Card& c) { c.children = std::vector<std::string>{"b", "b"}; },
        [&](Card& c) {
            // Forty-one identifiers with id7 twice. A list this long takes the hash set branch of
            // the uniqueness check, while the pair "b", "b" above takes the branch that compares
            // each two; the plain list of forty shows that the set finds no false duplicate.
            c.children = ids(40);
            c.children->push_back("id7");
        },
        [&](Card& c) { c.children = ids(40); },
        [](Card& c) { c.children = std::vector<std::string>{"b c"}; },
        [](Card& c) { c.children.reset(); },
        [](Card& c) { c.sequence = {"a", "b", "a"}; },
        [](Card& c) { c.sequence = {"!"}; },
        [](Card& c) { c.sources.assign(48, Source{.path = "p"}); },
        [](Card& c) { c.sources.assign(49, Source{.path = "p"}); },
        [](Card& c) { c.sources[0].path = ""; },
        [&](Card& c) { c.sources[0].path = repeat("\xD1\x8F", 1024); },
        [&](Card& c) { c.sources[0].path = repeat("p", 1025); },
        [](Card& c) { c.sources[0].folderId = "f/1"; },
        [&](Card& c) { c.sources[0].sha256 = repeat("A", 64); },
        [&](Card& c) { c.sources[0].sha256 = repeat("a", 63); },
        [](Card& c) { c.sources[0].startLine = 0; },
        [](Card& c) { c.sources[0].endLine = 0; },
        [&](Card& c) { c.sources[0].fragmentSha256 = repeat("g", 64); },
        [&](Card& c) { c.sources[0].fragmentAnchor = repeat("0", 65); },
        [&](Card& c) { c.sources[0].excerpt = repeat("\xD1\x8F", 16000); },
        [&](Card& c) { c.sources[0].excerpt = repeat("x", 16001); },
        [&](Card& c) { c.dependsOn = ids(48); },
        [&](Card& c) { c.dependsOn = ids(49); },
        [](Card& c) { c.dependsOn = {"b", "b"}; },
        [](Card& c) { c.dependsOn = {"b!"}; },
        [&](Card& c) {
            // The base already has an entry for "b", so 47 more reach exactly the 48 allowed.
            for (const std::string& id : ids(47)) c.dependencyHashes[id] = kHash;
        },
        [&](Card& c) {
            // With "b" from the base this makes 49 entries, one too many.
            for (const std::string& id : ids(48)) c.dependencyHashes[id] = kHash;
        },
        [](Card& c) { c.dependencyHashes["b"] = "x"; },
        [](Card& c) { c.dependencyHashes["not an id"] = kHash; },
        [&](Card& c) { origin_of(c).parentId = ""; },
        [&](Card& c) { origin_of(c).selection = repeat("\xD1\x8F", 1200); },
        [&](Card& c) { origin_of(c).selection = repeat("s", 1201); },
        [&](Card& c) { origin_of(c).selection = ""; },
        [&](Card& c) { origin_of(c).selectionOccurrence = 12000; },
        [&](Card& c) { origin_of(c).selectionOccurrence = 12001; },
        [&](Card& c) { origin_of(c).question = ""; },
        [&](Card& c) { origin_of(c).question = repeat("q", 1601); },
        [](Card& c) { c.origin.reset(); },
        [](Card& c) { c.edited = false; },
        [&](Card& c) { c.editorialNote = repeat("\xD1\x8F", 1600); },
        [&](Card& c) { c.editorialNote = repeat("n", 1601); },
    };
    // The card is converted to its JSON value for the schema and passed as a record to the direct
    // check. The schema's answer is the measure, so a rule changed on one side only shows up here
    // as soon as some card meets it.
    auto agree = [&](const Card& card, const std::string& label) {
        const bool passes = !card_schema().first_violation(card_to_json_value(card));
        EXPECT_EQ(card_meets_schema(card), passes) << label;
    };
    // The unchanged card goes first: a mismatch here would come from the base and not from any
    // change.
    agree(base, "base");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Each change starts from a new copy of the base, so its label alone tells what the card
        // looks like.
        Card card = base;
        changes[i](card);
        agree(card, "change " + std::to_string(i));
    }
    // A fixed seed, and an engine whose output the C++ standard lays down, give the same rounds on
    // every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        Card card = base;
        std::string label = "changes";
        // Each change acts on what the earlier ones left, and the same one may be drawn twice.
        // Order therefore matters: clearing the relations and then setting a label leaves one
        // relation, the reverse leaves none.
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = rng() % changes.size();
            changes[i](card);
            // The label lists the numbers in the order applied, which is what it takes to rebuild
            // the card by hand.
            label += " " + std::to_string(i);
        }
        // Cards that break several rules need only the same verdict from both sides; which rule
        // failed first is not compared.
        agree(card, label);
    }
}

}  // namespace
}  // namespace mirrowlane::model
