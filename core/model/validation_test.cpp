/*
 * Pins down what the map checks answer: which fault is reported, with which exact message, and
 * which text and card spans come back when a map passes. Small valid maps are built by helpers,
 * one change is applied to a fresh copy, and the result is flattened to a string for comparison.
 * The later tests hold the faster ways of checking (remembered cards, edits against a base, single
 * card replacements) to the answer of a whole, plain check of the same map. Remembered cards and
 * links outlive a single call, so tests that need a cold start forget them first.
 */
#include "core/model/validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/base/sha256.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/json_forms.hpp"

namespace mirrowlane::model {
namespace {

// The smallest map with a reference in it: card a is the root and links b by its body. Nothing
// else is set, so a case that changes one field brings in one fault, and the ids sort as a before
// b for the relation cases.
Project base_map() {
    Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = "a";
    p.cards = {Card{.id = "a", .title = "A", .body = "See [B](card:b)."}, Card{.id = "b", .title = "B", .body = ""}};
    return p;
}

// Flattens a result to one string so that success and failure compare alike. The value itself is
// never read, which lets the same helper serve Result<void> and results that carry a text or a
// map.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string("ok") : r.error().joined();
}

// Has the shape of a SHA-256 in hex, 64 digits, without being the hash of anything here. The
// parentheses matter: with braces the initializer-list constructor would win and give a
// two-character string.
const std::string kHash(64, 'a');

// Messages are compared whole, so their wording and the card id they name are part of what is
// fixed here. Cases holding two faults settle which check runs first.
TEST(CheckMap, StructuralMessages) {
    struct Case {
        std::string_view name;
        std::function<void(Project&)> change;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"valid", [](Project&) {}, "ok"},
        {"duplicate ids before missing root",
         [](Project& p) {
             // Both faults at once: the two cards are now both a, and no card is zzz. Uniqueness
             // has to be settled first, since looking up an id means little while two cards share
             // it.
             p.cards[1].id = "a";
             p.rootCardId = "zzz";
         },
         "ID карточек должны быть уникальными"},
        {"missing root", [](Project& p) { p.rootCardId = "zzz"; }, "Стартовая карточка отсутствует"},
        {"sequence without children, even when the body links it", [](Project& p) { p.cards[0].sequence = {"b"}; },
         "Последовательность карточки a может содержать только её подэтапы"},
        {"sequence outside children",
         [](Project& p) {
             // An empty child list, where the case above leaves children unset. The answer is the
             // same for both: b is not among the children, so it may not stand in the sequence.
             p.cards[0].children = std::vector<std::string>{};
             p.cards[0].sequence = {"b"};
         },
         "Последовательность карточки a может содержать только её подэтапы"},
        {"sequence within children",
         [](Project& p) {
             p.cards[0].children = std::vector<std::string>{"b"};
             p.cards[0].sequence = {"b"};
         },
         "ok"},
        {"self nesting", [](Project& p) { p.cards[1].children = std::vector<std::string>{"b"}; },
         "Карточка b не может быть вложена в саму себя"},
        {"hash of an unlisted dependency", [](Project& p) { p.cards[0].dependencyHashes["b"] = kHash; },
         "Хэш неизвестной зависимости карточки a"},
        {"relation held by the smaller id",
         [](Project& p) { p.cards[0].relations = {Relation{"b", RelationKind::flow, Direction::forward}}; }, "ok"},
        {"relation held by the larger id",
         [](Project& p) { p.cards[1].relations = {Relation{"a", RelationKind::flow, Direction::forward}}; },
         "Некорректные связи карточки b"},
        {"relation to itself",
         [](Project& p) { p.cards[0].relations = {Relation{"a", RelationKind::flow, Direction::forward}}; },
         "Некорректные связи карточки a"},
        {"second relation to the same target",
         [](Project& p) {
             // The two relations differ in kind and direction and share only the target b. The
             // first is valid alone, as a sorts before b, so the refusal comes from the repeated
             // target.
             p.cards[0].relations = {Relation{"b", RelationKind::flow, Direction::forward},
                                     Relation{"b", RelationKind::dependency, Direction::none}};
         },
         "Некорректные связи карточки a"},
        {"body link to a missing card comes before dependsOn",
         [](Project& p) {
             // Neither ghost nor other exists. The message names ghost, which shows that body
             // links are looked up before dependencies.
             p.cards[0].body = "[x](card:ghost)";
             p.cards[0].dependsOn = {"other"};
         },
         "Карточка a ссылается на отсутствующую карточку ghost"},
        {"link inside an image description is no reference",
         [](Project& p) { p.cards[0].body = "![see [x](card:ghost)](pic.png)"; }, "ok"},
        {"card: with a slash is no card link", [](Project& p) { p.cards[0].body = "[x](card:/ghost)"; }, "ok"},
        {"missing child", [](Project& p) { p.cards[1].children = std::vector<std::string>{"ghost"}; },
         "Карточка b ссылается на отсутствующую карточку ghost"},
        {"missing relation target",
         [](Project& p) { p.cards[0].relations = {Relation{"c", RelationKind::flow, Direction::forward}}; },
         "Карточка a ссылается на отсутствующую карточку c"},
        {"missing origin parent", [](Project& p) { p.cards[1].origin = Question{"ghost", "", std::nullopt, "why?"}; },
         "Карточка b ссылается на отсутствующую карточку ghost"},
        {"unsafe source path", [](Project& p) { p.cards[1].sources = {Source{.path = "../etc/passwd"}}; },
         "Недопустимый путь к исходнику: ../etc/passwd"},
        {"end before start",
         [](Project& p) { p.cards[1].sources = {Source{.path = "a.rs", .startLine = 5, .endLine = 4}}; },
         "Некорректный диапазон строк в a.rs"},
        {"start without end", [](Project& p) { p.cards[1].sources = {Source{.path = "a.rs", .startLine = 5}}; },
         "Некорректный диапазон строк в a.rs"},
        {"start zero", [](Project& p) { p.cards[1].sources = {Source{.path = "a.rs", .startLine = 0, .endLine = 1}}; },
         "Некорректный диапазон строк в a.rs"},
        {"fragment hash without lines",
         [](Project& p) { p.cards[1].sources = {Source{.path = "a.rs", .sha256 = kHash, .fragmentSha256 = kHash}}; },
         "Некорректный диапазон строк в a.rs"},
        {"neither lines nor hash", [](Project& p) { p.cards[1].sources = {Source{.path = "src/a.rs"}}; }, "ok"},
        {"fragment without file hash",
         [](Project& p) {
             p.cards[1].sources = {Source{.path = "a.rs", .startLine = 1, .endLine = 2, .fragmentSha256 = kHash}};
         },
         "Фрагмент без хэша файла: a.rs"},
        {"anchor without fragment hash",
         [](Project& p) { p.cards[1].sources = {Source{.path = "a.rs", .sha256 = kHash, .fragmentAnchor = kHash}}; },
         "Строка привязки без хэша фрагмента: a.rs"},
        {"excerpt one line break off its fragment",
         [](Project& p) {
             // The line break at the end counts: the recorded hash is over the three bytes of
             // "x\ny", while the excerpt has four, so its hash differs.
             p.cards[1].sources = {Source{.path = "a.rs",
                                          .sha256 = kHash,
                                          .startLine = 1,
                                          .endLine = 2,
                                          .fragmentSha256 = sha256_hex("x\ny"),
                                          .excerpt = "x\ny\n"}};
         },
         "Хэш фрагмента не совпадает: a.rs"},
        {"excerpt matching its fragment",
         [](Project& p) {
             p.cards[1].sources = {Source{.path = "a.rs",
                                          .sha256 = kHash,
                                          .startLine = 1,
                                          .endLine = 2,
                                          .fragmentSha256 = sha256_hex("x\ny"),
                                          .fragmentAnchor = sha256_hex("x"),
                                          .excerpt = "x\ny"}};
         },
         "ok"},
        {"dependency cycle",
         [](Project& p) {
             // a waits for b and b waits for a. Both ids exist, so the reference checks pass and
             // the fault is left for the dependency order, the last check.
             p.cards[0].dependsOn = {"b"};
             p.cards[1].dependsOn = {"a"};
         },
         "Зависимости содержат цикл"},
        {"depends on itself", [](Project& p) { p.cards[1].dependsOn = {"b"}; }, "Зависимости содержат цикл"},
    };
    // A new base map for each case keeps one change from leaking into the next.
    for (const auto& c : cases) {
        Project p = base_map();
        c.change(p);
        EXPECT_EQ(outcome(check_map(p)), c.message) << c.name;
    }
}

// The two entry points differ on an empty map: check_map does not run the schema and gets as far
// as looking for the root, while validate_project stops at the schema's demand for at least one
// card.
TEST(CheckMap, EmptyMapFailsOnTheRoot) {
    Project p = base_map();
    p.cards.clear();
    EXPECT_EQ(outcome(check_map(p)), "Стартовая карточка отсутствует");
    EXPECT_EQ(outcome(validate_project(p)), "Некорректная карта (/cards): [] has less than 1 item");
}

TEST(DependencyOrder, KahnWithByteOrderTies) {
    // Turns the order's indexes into ids. A refused order becomes a one-element list holding the
    // message, so a failed comparison prints the reason in place of dereferencing an error.
    const auto ids = [](const Project& p) -> std::vector<std::string> {
        auto order = dependency_order(p);
        if (!order) return {order.error().message()};
        std::vector<std::string> out;
        for (std::size_t i : *order) out.push_back(p.cards[i].id);
        return out;
    };
    Project p = base_map();
    // B is listed last but has the smallest byte value (0x42, before C at 0x43 and a at 0x61), so
    // its place at the end is owed to the dependency alone. Naming a twice must not leave B
    // waiting for a second a.
    p.cards = {Card{.id = "C", .title = "c", .body = ""}, Card{.id = "a", .title = "a", .body = ""},
               Card{.id = "B", .title = "b", .body = "", .dependsOn = {"a", "a"}}};
    // "C" sorts before "a" by bytes; B waits for a.
    EXPECT_EQ(ids(p), (std::vector<std::string>{"C", "a", "B"}));

    p.cards = {Card{.id = "c", .title = "c", .body = ""}, Card{.id = "a", .title = "a", .body = ""},
               Card{.id = "b", .title = "b", .body = "", .dependsOn = {"a"}}};
    // Ties are sorted among cards that become ready together, and newly ready ones go behind those
    // already waiting. At the start a and c are ready; taking a frees b, which queues after c.
    // Always taking the smallest ready id would give a, b, c instead.
    EXPECT_EQ(ids(p), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(SourcePath, SafeAndUnsafe) {
    struct Case {
        std::string_view path;
        bool safe;
    };
    // Dots matter only when they are a whole part, so "a..b/c" passes and "src/.." does not. A
    // leading, doubled or closing slash leaves an empty part, as does the empty path. The NUL case
    // gives its length explicitly, because a view made from the bare literal would end at the NUL
    // and be the harmless "a".
    for (auto [path, safe] : std::initializer_list<Case>{{"src/a.rs", true},
                                                         {"папка/файл с пробелом.md", true},
                                                         {".hidden/file", true},
                                                         {"a..b/c", true},
                                                         {"..", false},
                                                         {"./a", false},
                                                         {"C:file", false},
                                                         {"/src/a.rs", false},
                                                         {"src//a.rs", false},
                                                         {"src/./a.rs", false},
                                                         {"../a.rs", false},
                                                         {"src/..", false},
                                                         {"src/", false},
                                                         {"src\\a.rs", false},
                                                         {"C:/a.rs", false},
                                                         {std::string_view("a\0b", 3), false},
                                                         {"", false}}) {
        EXPECT_EQ(is_safe_source_path(path), safe) << path;
    }
}

TEST(ValidateProject, SchemaThenSizeThenStructure) {
    Project p = base_map();
    EXPECT_EQ(outcome(validate_project(p)), "ok");

    // One character over the 160 allowed. The pointer in the message counts cards from zero, so
    // the first card is /cards/0.
    p.cards[0].title = std::string(161, 'x');
    EXPECT_EQ(outcome(validate_project(p)),
              "Некорректная карта (/cards/0/title): \"" + std::string(161, 'x') + "\" is longer than 160 characters");

    // The schema passes before the structure is looked at.
    p = base_map();
    // A relation to itself is well formed as far as the schema goes, so this fault surfaces from
    // the structural checks.
    p.cards[0].relations = {Relation{"a", RelationKind::flow, Direction::forward}};
    EXPECT_EQ(outcome(validate_project(p)), "Некорректные связи карточки a");
}

TEST(ValidateProject, SizeLimitIsInclusive) {
    // Fill the map card by card, bodies within their limit, to exactly the limit.
    Project p = base_map();
    std::size_t size = project_to_json(p).size();
    // Keeps a running size in step with what the serializer would write. With 30000 bytes left the
    // card takes a full 12000-byte body and the loop goes on; with 5000 left it takes exactly 5000
    // and the loop ends on the limit. The filler is a plain x because it needs no JSON escape, so
    // one character is one byte.
    for (int i = 0;; ++i) {
        Card card{.id = "c" + std::to_string(i), .title = "t", .body = ""};
        std::string text;
        write_card_json(card, text);
        // The base map already has cards, so every card added here follows another and costs a
        // comma.
        size += 1 + text.size();  // the comma before it, and the card
        std::size_t gap = kMapFileLimit - size;
        card.body.assign(std::min<std::size_t>(gap, 12000), 'x');
        size += card.body.size();
        p.cards.push_back(std::move(card));
        if (gap <= 12000) break;
    }
    // Checks the arithmetic above against the real text. If they disagreed, the two expectations
    // below would no longer stand on either side of the limit.
    ASSERT_EQ(project_to_json(p).size(), kMapFileLimit);
    EXPECT_EQ(outcome(validate_project(p)), "ok");
    // One more byte, 12582913 against a limit of 12582912, is enough to be refused.
    p.cards.back().title += "u";
    EXPECT_EQ(outcome(validate_project(p)), "Карта превышает 12 МиБ");
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// The returned text has to be byte for byte what project_to_json writes, for small maps and for
// one of 300 cards. The tab in the added bodies needs an escape, so a card's text is longer than
// its fields and spans cannot be worked out from field lengths.
TEST(ValidateProject, AnswersTheCompactText) {
    for (std::size_t cards : {1u, 2u, 300u}) {
        Project p = base_map();
        for (std::size_t i = 2; i < cards; ++i)
            p.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = "x\ty"});
        auto text = validated_project_text(p);
        ASSERT_TRUE(text) << text.error().joined();
        EXPECT_EQ(*text, project_to_json(p)) << cards;

        auto map = validated_map(p);
        ASSERT_TRUE(map) << map.error().joined();
        EXPECT_EQ(map->text, *text);
        EXPECT_EQ(map->project, p);
        ASSERT_EQ(map->cards.size(), p.cards.size());
        // Each span must cut out exactly the card's own text, without the comma beside it. An
        // offset wrong by one would show here although the whole text still matched.
        for (std::size_t i = 0; i < p.cards.size(); ++i) {
            std::string card;
            write_card_json(p.cards[i], card);
            EXPECT_EQ(map->card_text(i), card) << i;
        }

        // Written again after a change, as the store does after filling in hashes.
        map->project.cards.back().body = "changed";
        // Until this call the text and spans still describe the old body. The map took its own
        // copy of p, so p stays as it was and below lends only the last card's id and title.
        rewrite_map_text(*map);
        EXPECT_EQ(map->text, project_to_json(map->project));
        // The expected card is spelled out by hand, which fixes the order of the members and the
        // leaving out of unset ones without relying on the serializer.
        EXPECT_EQ(map->card_text(p.cards.size() - 1), R"({"id":")" + p.cards.back().id + R"(","title":")" +
                                                          p.cards.back().title + R"(","body":"changed"})");
    }
}

// A map file is checked for its structure before the store validates it; a map failing both
// reports what came first on each way.
TEST(ValidateProject, CheckedMapsReportTheStructureFirst) {
    // Holds a schema fault in the header and a structural fault in a card at the same time, so the
    // message tells which check came first.
    Project p = base_map();
    p.title = std::string(161, 'x');
    p.cards[0].relations = {Relation{"a", RelationKind::flow, Direction::forward}};
    const std::string too_long =
        "Некорректная карта (/title): \"" + std::string(161, 'x') + "\" is longer than 160 characters";
    EXPECT_EQ(outcome(validated_map(p)), too_long);
    EXPECT_EQ(outcome(checked_validated_map(p)), "Некорректные связи карточки a");
    // With the relation gone the title's fault has to come out: running the structural checks
    // first must not cost the header its schema check.
    p.cards[0].relations.clear();
    EXPECT_EQ(outcome(checked_validated_map(p)), too_long);
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// Cards that passed before stand in as known-good cards; a new fault is still reported at its
// own card's place, and forgetting changes no answer.
TEST(ValidateProject, RememberedCardsKeepPlaces) {
    Project p = base_map();
    // Makes 202 cards. The map's own a and b take places 0 and 1, so place 150 is the card c148,
    // and the message has to use the place and not the number in the id.
    for (int i = 0; i < 200; ++i) p.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = ""});
    ASSERT_TRUE(validate_project(p));
    p.cards[150].title.clear();
    const std::string expected = "Некорректная карта (/cards/150/title): \"\" is shorter than 1 character";
    EXPECT_EQ(outcome(validate_project(p)), expected);
    // From here the same broken map is checked with nothing remembered. The answer must be the one
    // given while the other 201 cards were known.
    forget_validated_cards();
    EXPECT_EQ(outcome(validate_project(p)), expected);
    p.cards[150].title = "t";
    EXPECT_EQ(outcome(validate_project(p)), "ok");
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// The gate spelled out plainly: the schema over the whole value form, the size, the structure.
std::string reference_outcome(const Project& p) {
    // Each check runs only when the one before it passed, so the first failure is the answer. The
    // size is compared with a strict "greater than", which lets a map of exactly the limit
    // through.
    if (auto schema = check_project_schema(project_to_json_value(p)); !schema) return schema.error().joined();
    if (project_to_json(p).size() > kMapFileLimit) return "Карта превышает 12 МиБ";
    return outcome(check_map(p));
}

// The gate checks a large map card by card on several threads, and its header apart from the
// cards; whichever faults a map holds, it reports the one the plain walk meets first.
TEST(ValidateProject, ReportsWhatThePlainWalkMeetsFirst) {
    // There is no message here: what to expect is worked out by reference_outcome from the changed
    // map.
    struct Case {
        std::string_view name;
        std::function<void(Project&)> change;
    };
    const std::vector<Case> cases = {
        {"valid", [](Project&) {}},
        {"no cards", [](Project& p) { p.cards.clear(); }},
        {"header title", [](Project& p) { p.title.clear(); }},
        {"header id and topic",
         [](Project& p) {
             p.projectId = "-p";
             p.topic = "";
         }},
        {"first card", [](Project& p) { p.cards[0].title.clear(); }},
        {"late card", [](Project& p) { p.cards[290].layerIcon = "Bad"; }},
        {"two cards",
         [](Project& p) {
             // The faults lie far apart and are made in reverse order, so separate threads may
             // come upon them in either order. The answer must not depend on which finishes first.
             p.cards[250].title.clear();
             p.cards[70].body = std::string(12001, 'x');
         }},
        {"a card before the header's title",
         [](Project& p) {
             // A header fault together with a card fault. As the two are checked apart, the gate
             // has to choose between them the way one walk over the whole value would.
             p.title.clear();
             p.cards[200].id = "-x";
         }},
        {"a card before the header's id",
         [](Project& p) {
             p.projectId = "";
             p.cards[3].title.clear();
         }},
        {"schema before structure",
         [](Project& p) {
             // The structural fault sits at an earlier card than the schema fault, yet the
             // schema's is reported, as the whole schema pass comes before any structural check.
             p.cards[5].dependsOn = {"ghost"};
             p.cards[260].title.clear();
         }},
        {"duplicate ids", [](Project& p) { p.cards[280].id = p.cards[20].id; }},
        {"missing root", [](Project& p) { p.rootCardId = "ghost"; }},
        {"earliest structural fault",
         [](Project& p) {
             // Two structural faults, the later card's made first. Card 130 is the one to be
             // named, because the cards are judged in map order.
             p.cards[270].children = std::vector<std::string>{p.cards[270].id};
             p.cards[130].body = "[x](card:ghost)";
         }},
        {"dependency cycle",
         [](Project& p) {
             p.cards[10].dependsOn = {p.cards[290].id};
             p.cards[290].dependsOn = {p.cards[10].id};
         }},
        {"dependency chain",
         [](Project& p) {
             // A chain through all 300 cards, each waiting for the one before it. It is long but
             // has no cycle, so it must pass.
             for (std::size_t i = 1; i < p.cards.size(); ++i) p.cards[i].dependsOn = {p.cards[i - 1].id};
         }},
    };
    // Every case runs twice, once with all cards new and once after the unchanged map has passed.
    // In the second run the cards the case leaves alone are already known by their text, and the
    // answer has to be the same.
    for (bool remembered : {false, true}) {
        for (const auto& c : cases) {
            Project p = base_map();
            for (int i = 0; i < 298; ++i)
                p.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = "[a](card:a)"});
            if (remembered) {
                ASSERT_TRUE(validate_project(p));
            } else {
                forget_validated_cards();
            }
            // Applied after the validation above, so that the changed cards are not among the
            // remembered ones.
            c.change(p);
            const std::string expected = reference_outcome(p);
            EXPECT_EQ(outcome(validate_project(p)), expected) << c.name;
            if (auto text = validated_project_text(p)) {
                EXPECT_EQ(*text, project_to_json(p)) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// Threads that parse one new body at once each hold their own links; only one set is kept, and
// the others must stay alive while their thread reads them.
TEST(CheckMap, OneNewBodyOnManyThreads) {
    // The 4000 added cards share one body, so many threads can want the links of the same text at
    // the same moment.
    Project p = base_map();
    for (int i = 0; i < 4000; ++i)
        p.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "t", .body = "[a](card:a) and [b](card:b)"});
    for (int round = 0; round < 20; ++round) {
        // Makes the body new again for each round. Otherwise later rounds could be answered from
        // links already kept, and the threads would not meet over the parse. Twenty rounds are run
        // because the timing differs from one to the next.
        forget_card_links();
        ASSERT_EQ(outcome(check_map(p)), "ok");
    }
}

}  // namespace
}  // namespace mirrowlane::model

namespace mirrowlane::model {
namespace {

// A valid map whose cards refer to each other every way the checks follow.
Project edit_base() {
    Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = "r";
    // By index: r 0, a 1, b 2, c 3, d 4, e 5, f 6, g 7. Dependencies run d to c to b to a, so
    // making a depend on d closes a cycle. Nobody refers to f or g, which lets cases remove, swap
    // or rename them without breaking a reference. The cases' counts and pointers rely on this
    // order.
    p.cards = {
        Card{.id = "r",
             .title = "R",
             .body = "[A](card:a) and [B](card:b)",
             .children = std::vector<std::string>{"a", "b", "d"}},
        Card{.id = "a", .title = "A", .relations = {Relation{"b", RelationKind::flow, Direction::forward}}},
        Card{.id = "b", .title = "B", .dependsOn = {"a"}},
        Card{.id = "c", .title = "C", .body = "Then [D](card:d).", .dependsOn = {"b"}},
        Card{.id = "d", .title = "D", .dependsOn = {"c"}},
        Card{.id = "e",
             .title = "E",
             .sources = {Source{.path = "src/e.rs"}},
             .origin = Question{"a", "", std::nullopt, "why?"}},
        Card{.id = "f", .title = "F"},
        Card{.id = "g", .title = "G"},
    };
    return p;
}

// Finds the first card with this id, which must exist, as the end iterator is not checked for. The
// reference is good until the card list grows or shifts.
Card& card(Project& p, std::string_view id) { return *std::ranges::find(p.cards, id, &Card::id); }

// An edit is checked for what it changed, and answers exactly what the whole map's check does:
// the same failure, or the same text with the same card spans.
TEST(ValidateEdit, AnswersWhatTheWholeValidationDoes) {
    auto whole = validated_map(edit_base());
    ASSERT_TRUE(whole) << whole.error().joined();
    ValidatedBase base{std::move(*whole), {}};
    // Done once the map sits in the base, because the index holds views into the ids of the base's
    // own cards. The base is left alone from here on and serves all cases.
    index_base(base);

    // A marker and not a count: it is larger than any map here, and the comparison at the end puts
    // the map's full card count in its place.
    constexpr std::size_t kWhole = 99;  // checked whole: the edit removed an id
    struct Case {
        std::string_view name;
        std::function<void(Project&)> edit;
        std::string_view message;
        std::size_t checked;  // cards checked, for an edit checked for what it changed
    };
    const std::vector<Case> cases = {
        {"nothing", [](Project&) {}, "ok", 0},
        {"the header's title", [](Project& p) { p.title = "Renamed"; }, "ok", 0},
        {"one body", [](Project& p) { card(p, "c").body += " More."; }, "ok", 1},
        {"the first card", [](Project& p) { card(p, "r").title = "Root"; }, "ok", 1},
        {"the last card", [](Project& p) { card(p, "g").title = "Gee"; }, "ok", 1},
        {"a card added", [](Project& p) { p.cards.push_back(Card{.id = "h", .title = "H", .body = "[G](card:g)"}); },
         "ok", 1},
        {"a card inserted in the middle",
         [](Project& p) { p.cards.insert(p.cards.begin() + 4, Card{.id = "h", .title = "H", .dependsOn = {"d"}}); },
         "ok", 1},
        {"two cards trade places", [](Project& p) { std::swap(p.cards[6], p.cards[7]); }, "ok", 2},
        {"two cards trade ids",
         [](Project& p) {
             // Needs the spare id x. Renaming f straight to g would leave two cards called g, and
             // the next lookup would find the first of them again. No id is gone afterwards, so
             // the edit is still checked by its two changed cards.
             card(p, "f").id = "x";
             card(p, "g").id = "f";
             card(p, "x").id = "g";
         },
         "ok", 2},
        {"a dependency on a kept chain", [](Project& p) { card(p, "f").dependsOn = {"d"}; }, "ok", 1},
        {"a card nobody refers to removed",
         [](Project& p) { std::erase_if(p.cards, [](const Card& c) { return c.id == "f"; }); }, "ok", kWhole},
        {"a card others refer to removed",
         [](Project& p) { std::erase_if(p.cards, [](const Card& c) { return c.id == "d"; }); },
         "Карточка r ссылается на отсутствующую карточку d", kWhole},
        {"a renamed card others refer to", [](Project& p) { card(p, "b").id = "bb"; },
         "Карточка r ссылается на отсутствующую карточку b", kWhole},
        {"a link to a missing card", [](Project& p) { card(p, "c").body += " [x](card:ghost)"; },
         "Карточка c ссылается на отсутствующую карточку ghost", 1},
        {"a relation to a missing card",
         [](Project& p) { card(p, "f").relations = {Relation{"ghost", RelationKind::flow, Direction::forward}}; },
         "Карточка f ссылается на отсутствующую карточку ghost", 1},
        {"a new card repeats a kept id", [](Project& p) { p.cards.push_back(Card{.id = "a", .title = "A again"}); },
         "ID карточек должны быть уникальными", 1},
        {"two new cards with one id",
         [](Project& p) {
             // The base knows no h, so the repeat can be found only by comparing the new cards
             // with each other.
             p.cards.push_back(Card{.id = "h", .title = "H"});
             p.cards.push_back(Card{.id = "h", .title = "H"});
         },
         "ID карточек должны быть уникальными", 2},
        {"the repeated id comes before a missing root",
         [](Project& p) {
             p.cards.push_back(Card{.id = "a", .title = "A again"});
             p.rootCardId = "ghost";
         },
         "ID карточек должны быть уникальными", 1},
        {"the root missing", [](Project& p) { p.rootCardId = "ghost"; }, "Стартовая карточка отсутствует", 0},
        {"the root moved to a new card",
         [](Project& p) {
             // The new root stands at the end of the map and nests the old one. The root has to be
             // looked up among the added cards as well as the base's.
             p.cards.push_back(Card{.id = "top", .title = "Top", .children = std::vector<std::string>{"r"}});
             p.rootCardId = "top";
         },
         "ok", 1},
        {"a cycle through kept cards", [](Project& p) { card(p, "a").dependsOn = {"d"}; }, "Зависимости содержат цикл",
         1},
        {"a card depends on itself", [](Project& p) { card(p, "f").dependsOn = {"f"}; }, "Зависимости содержат цикл",
         1},
        {"a cycle through a new card",
         [](Project& p) {
             // Both cards of this cycle are changed or new, unlike the case above, where the cycle
             // runs on through the kept cards b and c.
             card(p, "g").dependsOn = {"h"};
             p.cards.push_back(Card{.id = "h", .title = "H", .dependsOn = {"g"}});
         },
         "Зависимости содержат цикл", 2},
        {"self nesting", [](Project& p) { card(p, "b").children = std::vector<std::string>{"b"}; },
         "Карточка b не может быть вложена в саму себя", 1},
        {"a relation held by the larger id",
         [](Project& p) { card(p, "d").relations = {Relation{"a", RelationKind::flow, Direction::forward}}; },
         "Некорректные связи карточки d", 1},
        {"an unknown dependency's hash", [](Project& p) { card(p, "e").dependencyHashes["a"] = kHash; },
         "Хэш неизвестной зависимости карточки e", 1},
        {"of two broken cards the first in map order",
         [](Project& p) {
             // b is broken first, but a stands before it in the map, so a is named.
             card(p, "b").children = std::vector<std::string>{"b"};
             card(p, "a").relations = {Relation{"a", RelationKind::flow, Direction::forward}};
         },
         "Некорректные связи карточки a", 2},
        {"a card failing the schema before a broken one",
         [](Project& p) {
             // The relation fault is at place 1 and the overlong body at place 7. The schema has
             // to be run over every changed card before the structure of any is judged.
             card(p, "a").relations = {Relation{"a", RelationKind::flow, Direction::forward}};
             card(p, "g").body = std::string(12001, 'x');
         },
         "Некорректная карта (/cards/7/body): ", 7},
        {"a header failing the schema", [](Project& p) { p.title = ""; }, "Некорректная карта (/title): ", 0},
        {"an unsafe source path", [](Project& p) { card(p, "e").sources[0].path = "../e.rs"; },
         "Недопустимый путь к исходнику: ../e.rs", 1},
    };
    for (const auto& c : cases) {
        Project p = edit_base();
        c.edit(p);
        // The edit first, so that its cards are not known yet from the whole map's walk.
        const auto edited = validated_edit_text(p, &base);
        const auto expected = validated_map(p);
        // Stops the test when the two disagree, so past this point both have passed or both have
        // failed, and the expected map can be read whenever the edit was accepted.
        ASSERT_EQ(outcome(edited), outcome(expected)) << c.name;
        // Compares the beginning only, as a schema message goes on to quote the offending value,
        // here a body of 12001 characters.
        EXPECT_TRUE(outcome(edited).starts_with(c.message)) << c.name << ": " << outcome(edited);
        // A refused edit has no text, spans or unchanged counts, so what follows is for accepted
        // edits.
        if (!edited) continue;
        EXPECT_EQ(edited->text, expected->text) << c.name;
        ASSERT_EQ(edited->cards.size(), expected->cards.size()) << c.name;
        for (std::size_t i = 0; i < edited->cards.size(); ++i) {
            EXPECT_EQ(edited->cards[i].offset, expected->cards[i].offset) << c.name << " card " << i;
            EXPECT_EQ(edited->cards[i].size, expected->cards[i].size) << c.name << " card " << i;
        }
        // What is left between the kept head and tail. Inserting h at index 4 gives nine cards
        // with four kept before it and four after, so 9 - 4 - 4 = 1.
        const std::size_t checked = p.cards.size() - edited->unchanged_head - edited->unchanged_tail;
        EXPECT_EQ(checked, c.checked == kWhole ? p.cards.size() : c.checked) << c.name;
    }
}

// Cards replaced one at a time, each checked with the replacements before it in the map: the
// answer is the whole map's check of the map with the card put in.
TEST(CardReplacements, AnswersWhatTheWholeValidationDoes) {
    auto whole = validated_map(edit_base());
    ASSERT_TRUE(whole) << whole.error().joined();
    ValidatedBase base{std::move(*whole), {}};
    index_base(base);
    struct Case {
        std::string_view name;
        std::string_view id;
        std::function<void(Card&)> edit;
        std::string_view message;
    };
    // The order of the cases matters: an accepted card stays in the map for the ones after it. The
    // new body of c drops its link to d but keeps its dependency on b, so the later cycle from a
    // through d, c and b still closes.
    const std::vector<Case> cases = {
        {"a new body", "c", [](Card& c) { c.body = "Rewritten."; }, "ok"},
        {"a link to a missing card", "d", [](Card& c) { c.body += " [x](card:ghost)"; },
         "Карточка d ссылается на отсутствующую карточку ghost"},
        {"the body of an earlier replacement is in the map", "e", [](Card& c) { c.dependsOn = {"c"}; }, "ok"},
        {"a cycle through the card", "a", [](Card& c) { c.dependsOn = {"d"}; }, "Зависимости содержат цикл"},
        {"the card depends on itself", "f", [](Card& c) { c.dependsOn = {"f"}; }, "Зависимости содержат цикл"},
        {"a card failing the schema", "g", [](Card& c) { c.body = std::string(12001, 'x'); },
         "Некорректная карта (/cards/7/body): "},
        {"an unsafe source path", "e", [](Card& c) { c.sources = {Source{.path = "../e.rs"}}; },
         "Недопустимый путь к исходнику: ../e.rs"},
        {"a relation held by the larger id", "d",
         [](Card& c) { c.relations = {Relation{"a", RelationKind::flow, Direction::forward}}; },
         "Некорректные связи карточки d"},
        {"a card that was refused is not in the map", "b", [](Card& c) { c.title = "Bee"; }, "ok"},
        {"an id changed", "b", [](Card& c) { c.id = "bb"; }, "Карточка r ссылается на отсутствующую карточку b"},
    };
    Project map = edit_base();
    card(map, "c").title = "Moved";  // a change before the first replacement is measured with the map
    // Card c already differs from the base here, so its text cannot be taken from there and has to
    // be measured from the map itself.
    CardReplacements replacements(map, &base);
    for (const auto& c : cases) {
        // The cards lie side by side in the vector, so the distance from the first one is the
        // index.
        const std::size_t place = static_cast<std::size_t>(&card(map, c.id) - map.cards.data());
        Card replacement = map.cards[place];
        c.edit(replacement);
        // Builds the map as it would be with the card put in, for the whole check to judge. The
        // map handed to check still holds the old card.
        Project expected = map;
        expected.cards[place] = replacement;
        const auto checked = replacements.check(map, place, replacement);
        ASSERT_EQ(outcome(checked), outcome(validate_project(expected))) << c.name;
        EXPECT_TRUE(outcome(checked).starts_with(c.message)) << c.name << ": " << outcome(checked);
        // A refused card is neither recorded nor put into the map, so the next case starts from
        // the last accepted state.
        if (!checked) continue;
        // The record and the map must move together, or later checks would measure a map other
        // than the one they are given. Recording comes first because the card is moved from on the
        // next line.
        replacements.replaced(place, replacement);
        map.cards[place] = std::move(replacement);
    }
}

// The size the map would measure counts every replacement recorded: the first one that takes the
// map past the limit is refused, as the whole map's check refuses that map.
TEST(CardReplacements, MeasuresTheMapWithTheReplacementsRecorded) {
    Project map;
    map.projectId = "p";
    map.title = "Map";
    map.rootCardId = "c0";
    // These bodies alone take 12,000,000 of the 12,582,912 bytes. The sixty empty cards still fit,
    // but filling them all would add 720,000 where less than 582,912 is left, so a refusal must
    // come before the loop ends.
    for (int i = 0; i < 1000; ++i)
        map.cards.push_back(Card{.id = "c" + std::to_string(i), .title = "C", .body = std::string(12000, 'x')});
    for (int i = 0; i < 60; ++i) map.cards.push_back(Card{.id = "e" + std::to_string(i), .title = "E"});
    ASSERT_TRUE(validate_project(map));
    CardReplacements replacements(map, nullptr);
    for (std::size_t place = 1000; place < map.cards.size(); ++place) {
        Card replacement = map.cards[place];
        replacement.body = std::string(12000, 'y');
        auto checked = replacements.check(map, place, replacement);
        if (!checked) {
            EXPECT_EQ(checked.error().joined(), "Карта превышает 12 МиБ");
            // Shows that the refusal came at the right card: the map with the earlier replacements
            // still fits, and with this one it does not.
            EXPECT_TRUE(validate_project(map));
            map.cards[place] = replacement;
            EXPECT_EQ(outcome(validate_project(map)), "Карта превышает 12 МиБ");
            return;
        }
        // Without this the measured size would stay that of the starting map, and each check would
        // see its own 12000 bytes alone, which fit every time.
        replacements.replaced(place, replacement);
        map.cards[place] = std::move(replacement);
    }
    ADD_FAILURE() << "the map never passed the limit";
}

// With nothing to compare against, no card counts as unchanged. Both the text of a passing map and
// the message for a broken one must match the plain check.
TEST(ValidateEdit, WithoutABaseTheWholeMapIsChecked) {
    Project p = edit_base();
    const auto edited = validated_edit_text(p, nullptr);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->text, *validated_project_text(p));
    EXPECT_EQ(edited->unchanged_head + edited->unchanged_tail, 0u);
    card(p, "c").body += " [x](card:ghost)";
    EXPECT_EQ(outcome(validated_edit_text(p, nullptr)), outcome(validated_project_text(p)));
}

}  // namespace
}  // namespace mirrowlane::model
