/*
 * Runs the project commands against a TestApp's store and reads that store back, so the view a
 * command returns and the state it leaves behind are both checked. Each test that needs state
 * builds its own TestApp, so none depends on rows or preferences left by another. Within a test
 * the order matters: later steps rely on what earlier commands stored, such as the last project or
 * the number of history operations. Refusals are compared by their exact message text, which also
 * pins the order in which a command checks its arguments.
 */
#include "app/projects/project_commands.hpp"

#include <gtest/gtest.h>

#include "app/state/test_app.hpp"
#include "core/base/sha256.hpp"
#include "core/model/map_file.hpp"
#include "core/store/history.hpp"
#include "core/store/links.hpp"
#include "core/store/projects.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {
namespace {

using testing::error_of;
using testing::TestApp;

// Counts whole pieces, not bytes: repeat("ж", 160) is 160 characters but 320 bytes in UTF-8, which
// is what lets the limit tests tell the two apart.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(NewProject, DefaultsByLanguage) {
    struct Case {
        Language language;
        std::string_view title;
        std::string_view body;
    };
    for (auto [language, title, body] :
         std::initializer_list<Case>{{Language::ru, "Новый проект",
                                      "Начните исследование, чтобы построить карту проекта."},
                                     {Language::en, "New project", "Start research to build the project map."}}) {
        // A title of only white space must act like an absent one, so both forms go through the
        // same expectations.
        for (const std::optional<std::string>& given :
             {std::optional<std::string>(), std::optional<std::string>("  \t ")}) {
            auto project = new_project(given, language);
            ASSERT_TRUE(project) << error_of(project);
            EXPECT_EQ(project->title, title);
            EXPECT_EQ(project->rootCardId, "overview");
            // The prefix "project-" takes 8 of the 44 characters, which leaves 36 for the part
            // that differs between projects.
            EXPECT_EQ(project->projectId.size(), 44u);
            EXPECT_TRUE(project->projectId.starts_with("project-"));
            ASSERT_EQ(project->cards.size(), 1u);
            // The whole card is compared, so a default that appears in another field, such as an
            // icon or a source, fails here too.
            EXPECT_EQ(project->cards[0],
                      (model::Card{.id = "overview", .title = std::string(title), .body = std::string(body)}));
            // One untouched root card still counts as an empty map. Research depends on this when
            // it decides whether a project can start as a topic.
            EXPECT_TRUE(model::is_empty_map(*project));
        }
    }
}

// The limit is inclusive and measured in characters. 160 two-byte letters pass although they take
// 320 bytes, while 161 are refused in either alphabet, with the message in the language passed in.
TEST(NewProject, TitleLimitCountsCharacters) {
    EXPECT_TRUE(new_project(repeat("ж", 160), Language::ru));
    EXPECT_EQ(error_of(new_project(repeat("ж", 161), Language::ru)), "Название проекта должно быть до 160 символов");
    EXPECT_EQ(error_of(new_project(repeat("x", 161), Language::en)), "The project name must be at most 160 characters");
    // Outer spaces are dropped from the title that is kept, not just ignored for the blank check.
    EXPECT_EQ(new_project("  Карта  ", Language::ru)->title, "Карта");
}

// A blank title gives way to the folder's name, and with no folder to the default title of the
// chosen language.
TEST(CreateProject, TitleFromArgumentFolderOrDefault) {
    TestApp app;
    // The folder's own name has spaces around it. The title must lose them, while the repository
    // path must keep them or it would name a different folder.
    const auto folder = app.root() / "  My repo ";
    std::filesystem::create_directories(folder);

    auto with_folder = create_project(app.state(), {.path = folder.native(), .title = "   "});
    ASSERT_TRUE(with_folder) << error_of(with_folder);
    EXPECT_EQ(with_folder->project.title, "My repo");
    EXPECT_EQ(with_folder->repository, folder.native());

    auto plain = create_project(app.state(), {.language = Language::en});
    ASSERT_TRUE(plain) << error_of(plain);
    EXPECT_EQ(plain->project.title, "New project");
    EXPECT_EQ(plain->project.cards[0].body, "Start research to build the project map.");

    // Equal arguments are no reason to reuse a project: the second call makes a new id, and the
    // last project moves on to it.
    auto again = create_project(app.state(), {.language = Language::en});
    ASSERT_TRUE(again);
    EXPECT_NE(again->project.projectId, plain->project.projectId);
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, again->project.projectId);

    // Without an edit the history holds one import listing the root card.
    auto history = store::list_operations(app.state().store, plain->project.projectId);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].kind, model::OperationKind::import);
    EXPECT_EQ((*history)[0].cardIds, std::vector<std::string>{"overview"});
}

// All cases run against one store that is checked once at the end, so a single refused call that
// left a row behind is enough to fail the test.
TEST(CreateProject, RefusalsStoreNothing) {
    TestApp app;
    struct Case {
        CreateProjectArgs args;
        std::string_view error;
    };
    // The edit is well formed apart from its icon name, so the icon alone causes the refusal. The
    // next test has an icon name that is accepted.
    diagram::DiagramEdit rocket;
    rocket.cards.push_back({.id = "n1", .title = "New", .icon = "rocket"});
    // No case sets a language, and the messages come out in Russian. The length 11 in the path
    // case covers the NUL and the 10 characters of "/elsewhere"; without it the string would be
    // built up to the NUL, come out empty, and the case would pass a plain valid folder.
    const std::initializer_list<Case> cases = {
        {{.path = "relative/folder"}, "Выберите папку проекта"},
        {{.path = (app.root() / "missing").native()}, "Выберите папку проекта"},
        // Cut at its NUL the path would name the existing folder.
        {{.path = app.root().native() + std::string("\0/elsewhere", 11)}, "Путь содержит нулевой байт"},
        {{.title = repeat("ж", 161)}, "Название проекта должно быть до 160 символов"},
        {{.edit = rocket}, "Неизвестная иконка карточки"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(create_project(app.state(), c.args)), c.error);
    EXPECT_TRUE(store::list_project_rows_with(app.state().store)->empty());
}

// A project created with an edit gets one manual operation in place of the import. The edit is
// recorded against the canvas as it was opened, so the root card has a state before it and the
// added card has none.
TEST(CreateProject, EditIsRecordedAsManualChangeFromTheOpenedCanvas) {
    TestApp app;
    diagram::DiagramEdit edit;
    edit.cards.push_back({.id = "idea", .title = "Idea", .icon = "database", .position = model::Position{40, 0}});
    auto view = create_project(app.state(), {.title = "Canvas", .edit = edit});
    ASSERT_TRUE(view) << error_of(view);
    ASSERT_NE(model::find_card(view->project, "idea"), nullptr);
    auto history = store::list_operations(app.state().store, view->project.projectId);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].kind, model::OperationKind::manual);
    auto operation = store::get_history_operation(app.state().store, view->project.projectId, (*history)[0].id);
    ASSERT_TRUE(operation);
    // at() throws if the root is missing from the operation, so this line also proves that
    // creation recorded a change to the root.
    const history::CardChange& root = operation->cards.at("overview");
    // FAIL returns from the test, which keeps the dereferences below from touching an empty
    // optional.
    if (!root.before) FAIL() << "root.before is empty";
    // The canvas opened with no body text, so the default "start research" sentence must not show
    // up as the earlier state.
    EXPECT_EQ(root.before->body, "");
    EXPECT_EQ(root.before->position, (model::Position{0, 0, false}));
    // An absent earlier state is how the operation marks a card that this change added.
    EXPECT_FALSE(operation->cards.at("idea").before);
}

TEST(RenameProject, RenamesRootOfFreshMapOnly) {
    TestApp app;
    auto created = create_project(app.state(), {.title = "Old"});
    ASSERT_TRUE(created);
    const std::string id = created->project.projectId;

    // The root card of a fresh map repeats the project's name, so a rename has to move both; the
    // outer spaces are trimmed first.
    auto renamed = rename_project(app.state(), id, "  New name  ");
    ASSERT_TRUE(renamed) << error_of(renamed);
    EXPECT_EQ(renamed->project.title, "New name");
    EXPECT_EQ(renamed->project.cards[0].title, "New name");
    EXPECT_EQ(store::load_project(app.state().store, id)->project.title, "New name");

    // An edited root keeps its title.
    auto view = *store::load_project(app.state().store, id);
    // The flag is set by hand and saved, so the next rename meets it when it loads the project.
    // From then on the root title belongs to the user and "Third" must not overwrite it.
    view.project.cards[0].edited = true;
    ASSERT_TRUE(store::save_project(app.state().store, view));
    auto again = rename_project(app.state(), id, "Third");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->project.cards[0].title, "New name");
}

// The title is checked before the project is looked up: the unknown id with a blank title reports
// the title, and only with a valid title does it report the missing project.
TEST(RenameProject, Refusals) {
    TestApp app;
    auto created = create_project(app.state(), {.title = "Old"});
    const std::string id = created->project.projectId;
    struct Case {
        std::string id;
        std::string title;
        std::string_view error;
    };
    for (const Case& c :
         std::initializer_list<Case>{{"unknown", "  ", "Введите название проекта"},
                                     {id, repeat("ж", 161), "Название проекта должно быть до 160 символов"},
                                     {"unknown", "Fine", "Проект не найден"}}) {
        EXPECT_EQ(error_of(rename_project(app.state(), c.id, c.title)), c.error) << c.title;
    }
    EXPECT_TRUE(rename_project(app.state(), id, repeat("ж", 160)));
    // The two operations are the one from creation and the one accepted rename; a refused rename
    // must add none.
    EXPECT_EQ(store::list_operations(app.state().store, id)->size(), 2u);
}

TEST(RemoveProject, ClearsLastProjectAndRefusesUnknown) {
    TestApp app;
    auto created = create_project(app.state(), {});
    const std::string id = created->project.projectId;
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, id);
    ASSERT_TRUE(remove_project(app.state(), id));
    // The preference has to become empty, since otherwise it would go on naming a project that no
    // longer exists.
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, std::nullopt);
    // Removing twice is an error, not a quiet success, and the history cannot be read any more
    // once the project is gone.
    EXPECT_EQ(error_of(remove_project(app.state(), id)), "Проект не найден");
    EXPECT_EQ(error_of(store::list_operations(app.state().store, id)), "Проект не найден");
}

// Opening a demo stores the built-in map only when its fixed id is absent. A stored copy is
// returned with the user's changes, and each language has its own id, so the two copies live side
// by side.
TEST(OpenDemo, StoresOncePerLanguageAndAgainAfterRemoval) {
    TestApp app;
    auto first = open_demo(app.state(), Language::ru);
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_EQ(first->project.projectId, "orders-reference");
    EXPECT_EQ(first->project.title, "Сервис заказов");

    auto view = *first;
    // This title is the marker: if the second open stored the built-in map again, the change would
    // be lost.
    view.project.cards[1].title = "Changed by the user";
    ASSERT_TRUE(store::save_project(app.state().store, view));
    // Taken after the save above, so an equal count later means that the second open itself
    // recorded nothing.
    const auto operations_before = store::list_operations(app.state().store, "orders-reference")->size();

    auto second = open_demo(app.state(), Language::ru);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->project.cards[1].title, "Changed by the user");
    EXPECT_EQ(store::list_operations(app.state().store, "orders-reference")->size(), operations_before);

    auto english = open_demo(app.state(), Language::en);
    ASSERT_TRUE(english);
    EXPECT_EQ(english->project.projectId, "orders-reference-en");
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, "orders-reference-en");
    EXPECT_EQ(store::list_project_rows_with(app.state().store)->size(), 2u);

    // Removal drops the changed copy and its history. The next open therefore brings back the
    // built-in title and starts again with a single import.
    ASSERT_TRUE(remove_project(app.state(), "orders-reference"));
    auto restored = open_demo(app.state(), Language::ru);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->project.cards[1].title, "Входящий запрос");
    auto history = store::list_operations(app.state().store, "orders-reference");
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].kind, model::OperationKind::import);
}

// Pins the embedded texts and the maps parsed from them. Both languages must share card ids, order
// and sources, and differ in project id and titles.
TEST(OpenDemo, BuiltInMapsHaveTheirShape) {
    struct Case {
        std::string_view text;
        std::size_t bytes;
        std::string_view id;
        std::vector<std::string> titles;
    };
    // The sizes are bytes and include the CR of each CR LF, so converted line ends fail here just
    // as edited text does.
    const std::vector<Case> cases = {
        {demo_map_ru_text,
         4024,
         "orders-reference",
         {"Запрос → заказ → событие", "Входящий запрос", "Хранение заказов", "События Kafka", "Создание заказа",
          "Публикация OrderCreated", "Повторная доставка", "Идемпотентность"}},
        {demo_map_en_text,
         3427,
         "orders-reference-en",
         {"Request → order → event", "Incoming request", "Order storage", "Kafka events", "Order creation",
          "Publishing OrderCreated", "Redelivery", "Idempotency"}},
    };
    const std::vector<std::string> ids = {"overview", "http",      "store", "events",
                                          "create",   "published", "retry", "idempotency"};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_NE(c.text.find("\r\n  \"schemaVersion\": 1,\r\n"), std::string_view::npos);
        auto project = model::parse_project_file(c.text);
        ASSERT_TRUE(project) << error_of(project);
        EXPECT_EQ(project->projectId, c.id);
        ASSERT_EQ(project->cards.size(), 8u);
        std::size_t sources = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const model::Card& card = project->cards[i];
            EXPECT_EQ(card.id, ids[i]);
            EXPECT_EQ(card.title, c.titles[i]);
            EXPECT_EQ(card.children.has_value(), card.id == "overview") << card.id;
            for (const model::Source& source : card.sources) {
                ++sources;
                if (!source.excerpt) FAIL() << "source.excerpt is empty";
                // The hash is recomputed from the excerpt, so changing an excerpt in a demo means
                // updating both of its stored hashes.
                EXPECT_EQ(source.sha256, sha256_hex(*source.excerpt));
                EXPECT_EQ(source.fragmentSha256, source.sha256);
                EXPECT_FALSE(source.folderId);
            }
        }
        // The total keeps the source checks honest: with no sources at all the inner loop would
        // never run and nothing would fail.
        EXPECT_EQ(sources, 3u);
        EXPECT_EQ(project->cards[0].sequence, (std::vector<std::string>{"http", "store", "events"}));
        EXPECT_EQ(project->cards[4].sources.at(0).startLine, 21u);
        EXPECT_EQ(project->cards[4].sources.at(0).endLine, 25u);
    }
}

// A route holds 1 to 80 card ids, each of which must exist in the project; the same card may
// appear more than once.
TEST(SaveRoute, LimitsAndCards) {
    TestApp app;
    auto demo = open_demo(app.state(), Language::en);
    ASSERT_TRUE(demo);
    // Opening the demo already set the last project. Clearing the preferences makes the later
    // check prove that saving a route sets it again.
    ASSERT_TRUE(store::write_preferences(app.state().store, {}));
    const std::string id = demo->project.projectId;
    // Exactly at the limit, with 79 repeats of one card after the root.
    std::vector<std::string> route(80, "http");
    route[0] = "overview";
    // The streamed message is evaluated only when the assertion fails, so the route is normally
    // saved once.
    ASSERT_TRUE(save_route(app.state(), id, route)) << error_of(save_route(app.state(), id, route));
    EXPECT_EQ(store::load_project(app.state().store, id)->route, route);
    EXPECT_EQ(store::read_preferences(app.state().store)->lastProject, id);

    // One past the limit, an empty route and an unknown card all give the same message; the size
    // printed on failure tells them apart.
    for (const std::vector<std::string>& bad : {std::vector<std::string>(81, "http"), std::vector<std::string>{},
                                                std::vector<std::string>{"overview", "nope"}})
        EXPECT_EQ(error_of(save_route(app.state(), id, bad)), "Некорректный маршрут") << bad.size();
    EXPECT_EQ(error_of(save_route(app.state(), "unknown", {"a"})), "Проект не найден");
    // After the refusals the stored route must still be the accepted one.
    EXPECT_EQ(store::load_project(app.state().store, id)->route, route);
}

// A project that came through another account's link is as invisible to these commands as it
// is to opening it.
TEST(ProjectVisibility, LinkedProjectOfAnotherAccountIsRefused) {
    TestApp app;
    model::Project shared = *new_project("Shared", Language::en);
    // The link grants editing, so the refusals below come from the signed-in account and not from
    // the level of access.
    ASSERT_TRUE(store::link_project(app.state().store, shared, store::ProjectAccess::edit, "account-b"));
    const std::string id = shared.projectId;
    app.sign_in("account-a", "A");
    EXPECT_EQ(error_of(rename_project(app.state(), id, "Mine")), "SHARE_READ_ONLY");
    EXPECT_EQ(error_of(remove_project(app.state(), id)), "SHARE_READ_ONLY");
    EXPECT_EQ(error_of(save_route(app.state(), id, {"overview"})), "SHARE_READ_ONLY");
    EXPECT_EQ(error_of(get_card_prompts(app.state(), id, "overview")), "SHARE_READ_ONLY");
    // The refused removal must leave the project in the store, where its own account still needs
    // it.
    EXPECT_TRUE(store::load_project(app.state().store, id));

    // The same link serves its own account: the rename succeeds, and a card without prompts gives
    // an empty list, not an error.
    app.sign_in("account-b", "B");
    EXPECT_TRUE(rename_project(app.state(), id, "Theirs"));
    EXPECT_TRUE(get_card_prompts(app.state(), id, "overview")->empty());
}

}  // namespace
}  // namespace mirrowlane::app
