/*
 * Runs the card, diagram, history and settings commands directly against a TestApp and checks what
 * they leave in the store. The CardCommands tests start from a freshly imported four-card project;
 * after a command they mostly reload the card or project instead of relying on the returned view,
 * so they prove that a change was saved or a refusal was not. The import itself is recorded in the
 * history, so operation counts start at one. The settings test needs no project and builds its own
 * TestApp.
 */
#include "app/cards/card_commands.hpp"

#include <gtest/gtest.h>

#include "app/history/history_commands.hpp"
#include "app/settings/settings_view.hpp"
#include "app/state/test_app.hpp"
#include "core/history/json_forms.hpp"
#include "core/store/history.hpp"
#include "core/store/projects.hpp"

namespace mirrowlane::app {
namespace {

using testing::error_of;
using testing::TestApp;

// Root "a" links to "b" and "c"; "q" is a question asked on "a".
model::Project linked_map() {
    // The order of links in the body of "a" matters: "b" comes before "c", which is where the
    // expected children {"b", "c"} come from. Only "b" starts with a layer title and icon, so the
    // layer test works on that card.
    model::Project p;
    p.projectId = "cards";
    p.title = "Cards";
    p.rootCardId = "a";
    p.cards = {
        model::Card{.id = "a", .title = "A", .body = "See [B](card:b) and [C](card:c)."},
        model::Card{.id = "b", .title = "B", .body = "Text of B.", .layerTitle = "Layer", .layerIcon = "api"},
        model::Card{.id = "c", .title = "C", .body = "Text of C."},
        model::Card{.id = "q",
                    .title = "Q",
                    .body = "Answer.",
                    .origin = model::Question{.parentId = "a", .selection = "See", .question = "Why?"}},
    };
    return p;
}

// GoogleTest constructs a new fixture object for each test, so edits, sign-ins and removed rows do
// not carry over from one test to the next.
class CardCommands : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the helpers below can count on
    // the project being there.
    void SetUp() override { ASSERT_TRUE(store::import_project(app.state().store, linked_map(), {}, {}, nullptr)); }
    // Reads the project from the store again on each call and returns a copy, because the loaded
    // project is a temporary that dies with the statement. Both the load and the lookup are
    // dereferenced unchecked, so the id must name an existing card.
    model::Card stored(std::string_view id) {
        return *model::find_card(store::load_project(app.state().store, "cards")->project, id);
    }
    std::size_t operations() { return store::list_operations(app.state().store, "cards")->size(); }
    TestApp app;
};

TEST_F(CardCommands, EditCardPinsChildrenOnlyWhenTheBodyChanges) {
    // Title and body are both the same as before, yet the save still marks the card as edited.
    // Only the children stay unset.
    ASSERT_TRUE(edit_card(app.state(), {.id = "cards", .cardId = "a", .title = "A", .body = stored("a").body}));
    EXPECT_FALSE(stored("a").children);
    EXPECT_TRUE(stored("a").edited);

    // The new body drops the link to "c", but the pinned list comes from the old body and keeps
    // both cards. The title is stored without its surrounding spaces.
    auto view = edit_card(app.state(), {.id = "cards", .cardId = "a", .title = "  A2 ", .body = "Only [B](card:b)."});
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_EQ(stored("a").children, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(stored("a").title, "A2");

    // Question cards are no pinned children: they keep hanging under the card they were asked on.
    // An explicit list stays as it is.
    ASSERT_TRUE(edit_card(app.state(), {.id = "cards", .cardId = "a", .title = "A", .body = "Nothing."}));
    EXPECT_EQ(stored("a").children, (std::vector<std::string>{"b", "c"}));

    // A question card has no tree children, so it pins an empty list.
    ASSERT_TRUE(edit_card(app.state(), {.id = "cards", .cardId = "q", .title = "Q", .body = "Other."}));
    // Comparing with an empty vector also proves that the list is set: an unset optional would not
    // be equal to it.
    EXPECT_EQ(stored("q").children, std::vector<std::string>{});
}

TEST_F(CardCommands, EditCardLayerTitleAndIcon) {
    // The first two fields are what the command receives, the last two what the stored card must
    // hold afterwards.
    struct Case {
        std::optional<std::string> layerTitle;
        std::optional<std::string> layerIcon;
        std::optional<std::string> title_after;
        std::optional<std::string> icon_after;
    };
    // The rows build on each other, since the card is not reset between them. An absent title
    // clears "Layer" while an absent icon keeps "api"; blank text clears both. The last row leaves
    // "rocket" in place for the check after the loop.
    for (const Case& c : std::initializer_list<Case>{{std::nullopt, std::nullopt, std::nullopt, "api"},
                                                     {" Deep ", " database ", "Deep", "database"},
                                                     {"   ", "", std::nullopt, std::nullopt},
                                                     {"X", "rocket", "X", "rocket"}}) {
        auto view = edit_card(app.state(), {.id = "cards",
                                            .cardId = "b",
                                            .title = "B",
                                            .body = "Text of B.",
                                            .layerTitle = c.layerTitle,
                                            .layerIcon = c.layerIcon});
        ASSERT_TRUE(view) << error_of(view);
        EXPECT_EQ(stored("b").layerTitle, c.title_after);
        EXPECT_EQ(stored("b").layerIcon, c.icon_after);
    }
    // Outside the catalog is fine here; outside the schema's pattern is not.
    EXPECT_TRUE(error_of(edit_card(app.state(),
                                   {.id = "cards", .cardId = "b", .title = "B", .body = "x", .layerIcon = "Rocket"}))
                    .starts_with("Некорректная карта"));
    // The refused edit must leave the icon from the last row untouched.
    EXPECT_EQ(stored("b").layerIcon, "rocket");
}

TEST_F(CardCommands, EditCardRefusals) {
    const auto before = operations();
    struct Case {
        EditCardArgs args;
        std::string_view error;
    };
    // The second row also has a blank title, yet expects the missing card to be reported: the card
    // is looked up before the title is checked. In the third row the card exists, so the blank
    // title is what gets refused.
    for (const Case& c :
         std::initializer_list<Case>{{{.id = "nope", .cardId = "a", .title = "A"}, "Проект не найден"},
                                     {{.id = "cards", .cardId = "zz", .title = "  "}, "Карточка не найдена"},
                                     {{.id = "cards", .cardId = "a", .title = " \n "}, "Введите заголовок карточки"}}) {
        EXPECT_EQ(error_of(edit_card(app.state(), c.args)), c.error);
    }
    // A refused edit must add nothing to the history either.
    EXPECT_EQ(operations(), before);
}

TEST_F(CardCommands, SetCardSequence) {
    // The card starts with an empty sequence, so sending an empty one changes nothing. The single
    // operation counted next is the import.
    ASSERT_TRUE(set_card_sequence(app.state(), "cards", "a", {}));
    EXPECT_EQ(operations(), 1u) << "an unchanged sequence saves nothing";
    EXPECT_FALSE(stored("a").edited);

    // The sequence keeps the order given, "c" then "b", while the children pinned along with it
    // follow the order of the body links.
    auto view = set_card_sequence(app.state(), "cards", "a", {"c", "b"});
    ASSERT_TRUE(view) << error_of(view);
    EXPECT_EQ(stored("a").sequence, (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(stored("a").children, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(stored("a").edited);

    // "b" links to no card, so "c" is not among its children and cannot be put in its sequence.
    // The refusal must not pin children on "b" as a side effect.
    EXPECT_EQ(error_of(set_card_sequence(app.state(), "cards", "b", {"c"})),
              "Последовательность карточки b может содержать только её подэтапы");
    EXPECT_FALSE(stored("b").children);
    // An empty sequence is also how an existing one is removed.
    ASSERT_TRUE(set_card_sequence(app.state(), "cards", "a", {}));
    EXPECT_TRUE(stored("a").sequence.empty());
}

TEST_F(CardCommands, EditDiagramChecksIconsBeforeApplyingAnything) {
    diagram::DiagramEdit edit;
    edit.cards.push_back({.id = "b", .title = "Renamed"});
    // The same icon name is accepted by edit_card but refused here. The valid rename comes first
    // in the list, so a command that applied cards one by one would already have changed "b"
    // before reaching the bad icon.
    edit.cards.push_back({.id = "c", .title = "C", .icon = "rocket"});
    EXPECT_EQ(error_of(edit_diagram(app.state(), "cards", edit)), "Неизвестная иконка карточки");
    EXPECT_EQ(stored("b").title, "B");

    // With an empty icon the same edit passes, which shows that the icon alone caused the refusal.
    edit.cards[1].icon = "";
    ASSERT_TRUE(edit_diagram(app.state(), "cards", edit));
    EXPECT_EQ(stored("b").title, "Renamed");
}

TEST_F(CardCommands, EditDiagramPrunesRemovedCardsFromStale) {
    auto view = *store::load_project(app.state().store, "cards");
    // The stale set is written straight to the store, so the test does not depend on whatever
    // normally marks cards as stale.
    view.stale = {"b", "c"};
    ASSERT_TRUE(store::save_project(app.state().store, view));
    diagram::DiagramEdit edit;
    edit.removeIds = {"c"};
    auto edited = edit_diagram(app.state(), "cards", edit);
    ASSERT_TRUE(edited) << error_of(edited);
    // Checked twice, in the returned view and in the reloaded project, since either could keep the
    // removed id on its own.
    EXPECT_EQ(edited->stale, (std::set<std::string>{"b"}));
    EXPECT_EQ(store::load_project(app.state().store, "cards")->stale, (std::set<std::string>{"b"}));
}

TEST_F(CardCommands, EditsAreRecordedWithTheSignedInAuthor) {
    app.sign_in("acc-1", "Ann");
    ASSERT_TRUE(edit_card(app.state(), {.id = "cards", .cardId = "c", .title = "C", .body = "New body"}));
    auto outlines = project_history(app.state(), "cards", std::nullopt);
    ASSERT_TRUE(outlines);
    // The import and the edit. The newest comes first, so index 0 is the edit made after signing
    // in.
    ASSERT_EQ(outlines->size(), 2u);
    EXPECT_EQ((*outlines)[0].author, (history::Author{"acc-1", "Ann"}));
    EXPECT_EQ((*outlines)[0].cardIds, std::vector<std::string>{"c"});
}

TEST_F(CardCommands, HistoryCommands) {
    ASSERT_TRUE(edit_card(app.state(), {.id = "cards", .cardId = "c", .title = "C2", .body = "Text of C."}));
    auto all = project_history(app.state(), "cards", std::nullopt);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].kind, model::OperationKind::import);
    // The edit touched only "c", so filtering by "b" leaves just the import. An id that no
    // operation mentions gives an empty list, not an error.
    EXPECT_EQ(project_history(app.state(), "cards", "b")->size(), 1u);
    EXPECT_TRUE(project_history(app.state(), "cards", "never")->empty());

    const std::string import_id = (*all)[1].id;
    auto added = history_operation(app.state(), "cards", import_id, "b");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->cards.size(), 1u);
    // The import created "b", so there is no earlier state to show for it.
    EXPECT_FALSE(added->cards.at("b").before);
    // Asking for a card that the operation did not touch still succeeds. Its card map is empty and
    // is written as an empty JSON object.
    auto untouched = history_operation(app.state(), "cards", (*all)[0].id, "b");
    ASSERT_TRUE(untouched);
    EXPECT_NE(history::operation_to_json(*untouched).find("\"cards\":{}"), std::string::npos);

    EXPECT_EQ(error_of(history_operation(app.state(), "cards", "missing", std::nullopt)), "Изменение не найдено");
    // Once the rows are gone, the history reports a missing project, while looking up a single
    // operation reports a missing change, even for an id that worked a moment ago.
    ASSERT_TRUE(store::remove_project_rows(app.state().store, "cards"));
    EXPECT_EQ(error_of(project_history(app.state(), "cards", std::nullopt)), "Проект не найден");
    EXPECT_EQ(error_of(history_operation(app.state(), "cards", import_id, std::nullopt)), "Изменение не найдено");
}

TEST(Settings, FreshInstallation) {
    TestApp app;
    auto view = get_settings(app.state());
    ASSERT_TRUE(view) << error_of(view);
    // Compares the whole text, so key order, null values and every default are fixed here; a new
    // or reordered settings field has to be reflected in this string.
    EXPECT_EQ(settings_view_to_json(*view),
              "{\"preferences\":{\"provider\":\"chatgpt\",\"model\":\"gpt-6.2-sol\",\"effort\":\"medium\","
              "\"syncUrl\":\"\",\"lastProject\":null},\"toolAccess\":\"ask\",\"connectedProviders\":[],"
              "\"oauthProviders\":[],\"googleOAuthReady\":false,\"aiConnected\":false,\"mobile\":false}");
}

}  // namespace
}  // namespace mirrowlane::app
