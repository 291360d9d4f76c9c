/*
 * Checks the path from a model's JSON answer to new cards in a project: reading the draft,
 * deciding where cards may be added, applying them, and building the prompt input and answer
 * schema that ask for them. Small builders make two fixture maps, an untouched new project and a
 * five-card TLS tree, plus drafts to apply to them. apply_topic_draft changes the project in
 * place, so tests build their own copy and look cards up afterwards. Refusals are compared by
 * message text, so rewording a message means changing the expectations here too.
 */
#include "core/research/topic_draft.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json/schema.hpp"
#include "core/json/writer.hpp"
#include "core/model/digests.hpp"
#include "core/research/topic_request.hpp"

namespace mirrowlane::research {
namespace {

using model::Card;
using model::Project;

// The icons a draft may use here; unknown-icon and nope in the tests below are deliberately
// outside this list.
const IconNames kIcons{"book", "layers", "workflow"};

// Leaves children unset, not set to an empty list, when none are given.
Card card(std::string id, std::string title, std::string body, std::vector<std::string> children = {}) {
    Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.body = std::move(body);
    if (!children.empty()) c.children = std::move(children);
    return c;
}

// Title and body come from the model's own new-project constants, so the fixture stays in step if
// those texts change.
Project empty_map() {
    Project p;
    p.projectId = "p1";
    p.title = std::string(model::kNewProjectTitleEn);
    p.rootCardId = "root";
    p.cards = {card("root", "New project", std::string(model::kNewProjectBodyEn))};
    return p;
}

// root -> tls -> {handshake -> {hello}, records}
Project tls_map() {
    // The order of p.cards matters to later checks: with five cards here, the first one a draft
    // adds lands at index 5.
    Project p;
    p.projectId = "p1";
    p.title = "TLS";
    p.rootCardId = "root";
    p.topic = "TLS";
    p.cards = {card("root", "TLS", "How TLS works: [Basics](card:tls)", {"tls"}),
               card("tls", "Basics", "[Handshake](card:handshake) and [Records](card:records).",
                    {"handshake", "records"}),
               card("handshake", "Handshake", "Keys are agreed. [Hello](card:hello)", {"hello"}),
               card("records", "Records", "Data travels in records."), card("hello", "Hello", "The first message.")};
    return p;
}

// The fixed layer title and icon fill fields the reader requires, so a test sets only what it is
// about.
DraftCard draft_card(std::string title, std::string summary = "Summary.") {
    DraftCard c;
    c.title = std::move(title);
    c.summary = std::move(summary);
    c.layerTitle = "Step";
    c.layerIcon = "book";
    return c;
}

// Takes the parent by value and returns it, so calls nest: an inner with_children becomes an
// element of the outer list, one layer deeper. The branch is const, so its cards must be complete
// before they are wrapped.
DraftCard with_children(DraftCard parent, std::vector<DraftCard> children, bool ordered = false) {
    parent.children = std::make_shared<const DraftBranch>(DraftBranch{ordered, std::move(children)});
    return parent;
}

// Leaves overview and direction unset, which two of the refusals below rely on.
Draft layer(std::vector<DraftCard> cards, bool ordered = false) {
    Draft d;
    d.ordered = ordered;
    d.cards = std::move(cards);
    return d;
}

// A missing id is recorded as a failure and yields an empty static card, so the caller's next
// checks fail normally instead of dereferencing null. Otherwise the result refers into p, so take
// it after cards have been added.
const Card& by_id(const Project& p, std::string_view id) {
    const Card* c = model::find_card(p, id);
    EXPECT_NE(c, nullptr) << id;
    static const Card none;
    return c ? *c : none;
}

TEST(TopicDraftReader, RequiredRepeatedUnknownAndTrailing) {
    const std::string card = R"({"title":"T","summary":"S","layerTitle":"L","layerIcon":"book"})";
    // An unknown key and a null overview are both accepted: extra is ignored, and overview reads
    // as absent, just like the direction that the text omits.
    auto good = read_topic_draft(R"({"ordered":true,"cards":[)" + card + R"(],"extra":1,"overview":null})");
    ASSERT_TRUE(good) << good.error().joined();
    EXPECT_TRUE(good->ordered);
    ASSERT_EQ(good->cards.size(), 1u);
    EXPECT_EQ(good->cards[0].summary, "S");
    EXPECT_FALSE(good->overview);
    EXPECT_FALSE(good->direction);

    auto single = read_single_card_draft(R"( {"card":)" + card + R"(,"direction":"wider"} )");
    ASSERT_TRUE(single) << single.error().joined();
    EXPECT_EQ(single->direction, TopicDirection::wider);

    struct Case {
        std::string text;
        std::string starts;
    };
    // Each text breaks one rule. Only the start of the message is compared, so whatever the reader
    // appends to it does not matter. The repeated key is refused even though both of its values
    // are valid.
    for (const auto& [text, starts] : std::vector<Case>{
             {R"({"cards":[]})", "missing field `ordered`"},
             {R"({"ordered":false,"cards":[],"ordered":true})", "duplicate field `ordered`"},
             {R"({"ordered":false,"cards":[{"title":"T","summary":"S","layerTitle":"L"}]})",
              "missing field `layerIcon`"},
             {R"({"ordered":false,"cards":[],"direction":"sideways"})", "unknown variant `sideways`"},
             {R"({"ordered":false,"cards":[]} x)", "trailing characters"},
         }) {
        auto read = read_topic_draft(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().joined().starts_with(starts)) << text << " -> " << read.error().joined();
    }
    // The single form requires card even when a direction is given.
    EXPECT_FALSE(read_single_card_draft(R"({"direction":"deeper"})"));
}

TEST(TopicMapGuard, DirectionsAndTheirRefusals) {
    const Project empty = empty_map(), tls = tls_map();
    const model::CardTree empty_tree = model::card_tree(empty, true), tree = model::card_tree(tls, true);
    // Folds both outcomes into one string, the found card's id or the refusal message, so one
    // comparison covers either.
    auto guard = [](const Project& p, const model::CardTree& t, std::string_view id, TopicDirection d) {
        auto found = topic_map_guard(p, t, id, d);
        return found ? (*found)->id : found.error().joined();
    };
    // Start needs an untouched map and deeper needs one with an overview, so the same root card
    // gets opposite answers on the two fixtures.
    EXPECT_EQ(guard(empty, empty_tree, "root", TopicDirection::start), "root");
    EXPECT_EQ(guard(tls, tree, "root", TopicDirection::start), "Карта темы уже создана");
    EXPECT_EQ(guard(empty, empty_tree, "root", TopicDirection::deeper), "Сначала создайте обзор темы");
    EXPECT_EQ(guard(tls, tree, "missing", TopicDirection::deeper), "Карточка не найдена");
    // The returned card is the one that would hold the new cards. For automatic it is the anchor;
    // for wider it is the parent, so hello gives handshake, while root, having no parent, stands
    // in for itself.
    EXPECT_EQ(guard(tls, tree, "handshake", TopicDirection::automatic), "handshake");
    EXPECT_EQ(guard(tls, tree, "root", TopicDirection::wider), "root");
    EXPECT_EQ(guard(tls, tree, "hello", TopicDirection::wider), "handshake");
}

TEST(ApplyTopicDraft, StartBuildsTheOverviewAndNamesTheMap) {
    Project p = empty_map();
    // For start, the single card becomes the draft's overview. The padding in title and summary is
    // there to be trimmed.
    Draft d = draft_from_single_card({draft_card(" Transport security ", " See [RFC](https://x) <b>now</b> "), {}},
                                     TopicDirection::start);
    // The layer title now differs from the card title, so the checks can tell that the project's
    // title and topic come from the former and the root card's title from the latter.
    d.overview->layerTitle = "TLS basics";  // NOLINT(bugprone-unchecked-optional-access): a start draft has an overview
    auto applied = apply_topic_draft(p, {"root", 1, true, TopicDirection::start}, std::move(d), kIcons);
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_EQ(applied->focusId, "root");
    // The overview counts as one added card although it replaces the root's content in place: the
    // map still has one card, and the focus keeps the id root.
    EXPECT_EQ(applied->added, 1u);
    EXPECT_EQ(p.title, "TLS basics");
    EXPECT_EQ(p.topic, "TLS basics");
    ASSERT_EQ(p.cards.size(), 1u);
    EXPECT_EQ(p.cards[0].title, "Transport security");
    // At depth 1 the summary is kept as written (the page renders no raw HTML).
    EXPECT_EQ(p.cards[0].body, "See [RFC](https://x) <b>now</b>");
    EXPECT_EQ(p.cards[0].layerIcon, "book");
}

TEST(ApplyTopicDraft, DeeperEscapesBodiesLinksChildrenAndDropsDuplicates) {
    Project p = tls_map();
    // Four top cards go in and two survive, since titles are compared with their new siblings and
    // with the anchor's present children. Each survivor keeps one child, which gives the four
    // additions counted below.
    std::vector<DraftCard> top{
        with_children(draft_card("Cipher suites", "Pick [one](https://x) \\ <i>"),
                      {draft_card("AEAD"), draft_card("aead ")}, true),
        draft_card("  cipher SUITES "),  // same title as the first, ignoring case and spaces
        with_children(draft_card("Key exchange"), {draft_card("AEAD")}),  // equal titles in two branches stay
        draft_card("Hello", "Titled like an existing child of the anchor."),
    };
    // An icon outside kIcons does not refuse the draft; the card is added with no icon.
    top[0].layerIcon = "unknown-icon";
    auto applied =
        apply_topic_draft(p, {"handshake", 2, false, TopicDirection::deeper}, layer(std::move(top), true), kIcons);
    ASSERT_TRUE(applied) << applied.error().joined();
    EXPECT_EQ(applied->added, 4u);  // two top cards, each with one child
    const Card& anchor = by_id(p, "handshake");
    if (!anchor.children) FAIL() << "anchor.children is empty";
    // The old child hello plus the two surviving top cards; the existing child keeps its place in
    // front.
    ASSERT_EQ(anchor.children->size(), 3u);
    EXPECT_EQ((*anchor.children)[0], "hello");
    const std::string suite_id = (*anchor.children)[1];
    EXPECT_EQ(applied->focusId, suite_id);
    EXPECT_TRUE(suite_id.starts_with("topic-"));
    // The id is generated, so the test can fix only its prefix and its length, 6 + 32 = 38.
    EXPECT_EQ(suite_id.size(), 6u + 32u);
    // The sequence covers the new cards alone: hello was there before the ordered layer and stays
    // out of it.
    EXPECT_EQ(anchor.sequence, std::vector<std::string>(anchor.children->begin() + 1, anchor.children->end()));
    EXPECT_NE(anchor.body.find("](card:" + suite_id + ")"), std::string::npos) << anchor.body;
    const Card& suite = by_id(p, suite_id);
    // At depth 2 brackets, backslashes and angle brackets are escaped, so the bracketed text shows
    // literally and not as a link; parentheses stay as they are. Text added after the summary is
    // not compared.
    EXPECT_TRUE(suite.body.starts_with("Pick \\[one\\](https://x) \\\\ \\<i\\>")) << suite.body;
    EXPECT_FALSE(suite.layerIcon);
    if (!suite.children) FAIL() << "suite.children is empty";
    EXPECT_EQ(suite.children->size(), 1u);  // "aead " repeats "AEAD" in the same branch
    // This branch was built with ordered set to true, so its one child is also its sequence.
    EXPECT_EQ(suite.sequence, *suite.children);
    // Top-level cards first, then the deeper ones.
    ASSERT_EQ(p.cards.size(), 9u);
    // Five fixture cards plus four new: indexes 5 and 6 hold the top cards, 7 and 8 their
    // children.
    EXPECT_EQ(p.cards[5].id, suite_id);
    EXPECT_EQ(p.cards[7].title, "AEAD");
    EXPECT_EQ(p.cards[8].title, "AEAD");
}

TEST(ApplyTopicDraft, WiderHangsSiblingsUnderTheParentUnordered) {
    Project p = tls_map();
    // The anchor is hello, but its parent handshake receives the cards, so hello plus two makes
    // three children. The layer asks for an order, yet wider does not turn siblings into steps and
    // the sequence stays empty.
    auto applied = apply_topic_draft(p, {"hello", 2, true, TopicDirection::wider},
                                     layer({draft_card("Finished"), draft_card("Key update")}, true), kIcons);
    ASSERT_TRUE(applied) << applied.error().joined();
    const Card& parent = by_id(p, "handshake");
    // value_or turns a missing list into size 0, which fails the check instead of reading an empty
    // optional.
    EXPECT_EQ(parent.children.value_or(std::vector<std::string>{}).size(), 3u);
    EXPECT_TRUE(parent.sequence.empty());
    EXPECT_NE(parent.body.find("Read more"), std::string::npos) << parent.body;

    // With no parent to go to, wider adds below root itself: tls plus History makes two children.
    Project root = tls_map();
    ASSERT_TRUE(
        apply_topic_draft(root, {"root", 1, false, TopicDirection::wider}, layer({draft_card("History")}), kIcons));
    EXPECT_EQ(by_id(root, "root").children.value_or(std::vector<std::string>{}).size(), 2u);
}

TEST(ApplyTopicDraft, RefusalsInOrder) {
    struct Case {
        const char* what;
        const char* card;
        std::uint64_t depth;
        TopicDirection direction;
        // A builder, not a stored draft, so the draft is made fresh when its case runs.
        std::function<Draft()> draft;
        std::string message;
    };
    // Depth 1 means one card without children, so a second card and a nested one get the same
    // message. In the three-layer case A, B and C form a chain, one layer more than depth 2
    // allows. In the duplicates case basics matches the anchor's own title and Records one of its
    // children, so nothing is left to add.
    std::vector<Case> cases{
        {"auto without a choice", "tls", 2, TopicDirection::automatic, [] { return layer({draft_card("A")}); },
         "Модель не выбрала, куда добавить карточки"},
        {"auto choosing start", "tls", 2, TopicDirection::automatic,
         [] {
             // A direction is given, but start is not a placement that an automatic request
             // accepts, so the refusal is the same as for no choice.
             Draft d = layer({draft_card("A")});
             d.direction = TopicDirection::start;
             return d;
         },
         "Модель не выбрала, куда добавить карточки"},
        {"depth 1 with two cards", "tls", 1, TopicDirection::deeper,
         [] { return layer({draft_card("A"), draft_card("B")}); },
         "При глубине 1 сохраните весь ответ в одной карточке"},
        {"depth 1 with children", "tls", 1, TopicDirection::deeper,
         [] { return layer({with_children(draft_card("A"), {draft_card("B")})}); },
         "При глубине 1 сохраните весь ответ в одной карточке"},
        {"three layers at depth 2", "tls", 2, TopicDirection::deeper,
         [] { return layer({with_children(draft_card("A"), {with_children(draft_card("B"), {draft_card("C")})})}); },
         "Модель добавила больше слоёв, чем запрошено"},
        {"only duplicates", "tls", 2, TopicDirection::deeper,
         [] { return layer({draft_card("basics"), draft_card("Records")}); },
         "Модель не предложила новых карточек по вопросу"},
        {"start on a map with content", "root", 1, TopicDirection::start,
         [] { return draft_from_single_card({draft_card("A"), {}}, TopicDirection::start); }, "Карта темы уже создана"},
    };
    for (auto& c : cases) {
        Project p = tls_map();
        auto applied = apply_topic_draft(p, {c.card, c.depth, false, c.direction}, c.draft(), kIcons);
        ASSERT_FALSE(applied) << c.what;
        EXPECT_EQ(applied.error().joined(), c.message) << c.what;
    }
    // This map is untouched, so start itself is allowed and the refusal comes from the draft,
    // which has cards but no overview.
    Project empty = empty_map();
    auto no_overview =
        apply_topic_draft(empty, {"root", 2, false, TopicDirection::start}, layer({draft_card("A")}), kIcons);
    ASSERT_FALSE(no_overview);
    EXPECT_EQ(no_overview.error().joined(), "Модель не вернула обзор темы");
}

// A card that recorded the anchor's content follows it to the new body; one that had already
// seen a different content keeps it, so it still shows stale.
TEST(ApplyTopicDraft, DependencyHashesFollowTheChangedAnchorOnly) {
    Project p = tls_map();
    // Taken before the draft is applied, because the anchor's body and children change with it.
    const std::string old_hash = model::card_content_hash(by_id(p, "handshake"));
    model::find_card(p, "records")->dependsOn = {"handshake"};
    model::find_card(p, "records")->dependencyHashes = {{"handshake", old_hash}};
    model::find_card(p, "hello")->dependsOn = {"handshake"};
    // Any value other than old_hash would do: hello must look as if it had last seen some other
    // content of handshake.
    model::find_card(p, "hello")->dependencyHashes = {{"handshake", std::string(64, '0')}};
    ASSERT_TRUE(apply_topic_draft(p, {"handshake", 1, false, TopicDirection::deeper}, layer({draft_card("Resumption")}),
                                  kIcons));
    const std::string new_hash = model::card_content_hash(by_id(p, "handshake"));
    // Without this check the next one would prove little, as an unchanged hash would match even if
    // records had not been updated.
    EXPECT_NE(new_hash, old_hash);
    EXPECT_EQ(by_id(p, "records").dependencyHashes.at("handshake"), new_hash);
    EXPECT_EQ(by_id(p, "hello").dependencyHashes.at("handshake"), std::string(64, '0'));
}

TEST(TopicRequest, InputAndSchemaByDirection) {
    Project p = tls_map();
    // With these twenty, tls ends up with 22 children, more than the 16 the prompt lists.
    for (int i = 0; i < 20; ++i)
        p.cards.push_back(card("extra-" + std::to_string(100 + i), "Extra " + std::to_string(i), "x"));
    // Taken after the appends to p.cards, which could move the cards and leave this reference
    // dangling.
    Card& tls = *model::find_card(p, "tls");
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the fixture's "tls" card has children
    for (int i = 0; i < 20; ++i) tls.children->push_back("extra-" + std::to_string(100 + i));
    std::string cyrillic, cut;
    // This letter takes two bytes in UTF-8, so a cut at 950 bytes would keep 475 letters and fail
    // the comparison with cut.
    for (int i = 0; i < 2000; ++i) cyrillic += "ж";
    for (int i = 0; i < 950; ++i) cut += "ж";
    tls.body = cyrillic;
    // Built after tls has its new children, so that the tree and the project agree.
    const model::CardTree tree = model::card_tree(p, true);

    json::Value level = existing_at_target_level(tree, p, "tls");
    ASSERT_EQ(level.size(), 16u);
    EXPECT_EQ(level[0]["title"], "Handshake");

    const Card& anchor = by_id(p, "tls");
    // The wider container of tls is root, whose title is TLS; the anchor doubles as the deeper
    // container.
    json::Value automatic = topic_prompt_input(p, tree, {std::nullopt, TopicDirection::automatic, 2, true, ""}, anchor,
                                               anchor, wider_container(p, tree, "tls"));
    EXPECT_EQ(automatic["question"], nullptr);
    EXPECT_EQ(automatic["selection"], "");
    EXPECT_EQ(automatic["language"], "English");
    EXPECT_EQ(automatic["anchor"]["summary"], cut);  // characters, not bytes
    EXPECT_EQ(automatic["placementOptions"]["wider"]["container"], "TLS");
    EXPECT_FALSE(automatic.contains("container"));
    // No card has the id orphan, so wider_container returns null and the wider option becomes
    // null.
    json::Value hello = topic_prompt_input(p, tree, {"Why?", TopicDirection::automatic, 1, false, "x"},
                                           by_id(p, "hello"), by_id(p, "hello"), wider_container(p, tree, "orphan"));
    EXPECT_EQ(hello["placementOptions"]["wider"], nullptr);
    // With a fixed direction the container is named directly and the null wider pointer is not
    // used.
    json::Value start =
        topic_prompt_input(p, tree, {"Why?", TopicDirection::deeper, 1, false, ""}, anchor, anchor, nullptr);
    EXPECT_EQ(start["container"], "Basics");
    EXPECT_FALSE(start.contains("placementOptions"));

    // The schema: no children in the single form, children required in the map form, and the
    // allowed directions only when asked for.
    const json::Value single = topic_answer_schema(true, {TopicDirection::deeper}, kIcons);
    // Searches the whole serialized schema, so a children key at any depth would fail.
    EXPECT_EQ(json::to_text(single).find("children"), std::string::npos);
    EXPECT_EQ(single["properties"]["direction"]["enum"], json::Value::array({"deeper"}));
    EXPECT_EQ(single["required"], json::Value::array({"card", "direction"}));
    const json::Value tree_schema = topic_answer_schema(false, {}, kIcons);
    EXPECT_EQ(tree_schema["$defs"]["card"]["required"],
              json::Value::array({"title", "summary", "layerTitle", "layerIcon", "children"}));
    EXPECT_FALSE(tree_schema["properties"].contains("direction"));

    // Our validator takes it: a nested answer passes, an unknown icon or a third key does not.
    auto compiled = json::Schema::compile(tree_schema);
    ASSERT_TRUE(compiled) << compiled.error().joined();
    const std::string leaf = R"({"title":"T","summary":"S","layerTitle":"L","layerIcon":"book","children":null})";
    // Wraps a cards array in a complete map answer. The parse result is dereferenced directly, so
    // the text passed in must be valid JSON.
    auto answer = [&](std::string cards) {
        return *json::parse_value(R"({"overview":null,"ordered":false,"cards":)" + cards + "}");
    };
    // An empty result means the answer conforms. The nested branch exercises the references from
    // card to branch and back.
    EXPECT_FALSE(compiled->first_violation(answer(
        R"([{"title":"T","summary":"S","layerTitle":"L","layerIcon":"book","children":{"ordered":true,"cards":[)" +
        leaf + "]}}]")));
    EXPECT_TRUE(compiled->first_violation(
        answer(R"([{"title":"T","summary":"S","layerTitle":"L","layerIcon":"nope","children":null}])")));
    // This card lacks children, which the map form requires even when the value would be null.
    EXPECT_TRUE(
        compiled->first_violation(answer(R"([{"title":"T","summary":"S","layerTitle":"L","layerIcon":"book"}])")));
}

}  // namespace
}  // namespace mirrowlane::research
