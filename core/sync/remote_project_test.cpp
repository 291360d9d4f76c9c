/*
 * Exercises remote_to_project over a small fixed map and over nothing. One table checks card
 * order, ids and errors, a second test compares whole projects after a header change, and a third
 * shows that a result breaking the project's own references is refused. The base is compared or
 * rebuilt around the calls, so a change made to it in place would show.
 */
#include <gtest/gtest.h>

#include "core/model/validation.hpp"
#include "core/sync/snapshot.hpp"

namespace mirrowlane::sync {
namespace {

using model::Card;
using model::Project;
using model::ProjectHeader;

// The title is built before the id is moved from; the other order would read a moved-out string.
Card plain(std::string id) {
    std::string title = "T ";
    title.append(id);
    return Card{.id = std::move(id), .title = std::move(title), .body = ""};
}

// b stands alone, so removing it leaves nothing dangling; a is the root's child.
Project base_map() {
    Project p{.projectId = "p", .title = "Map", .rootCardId = "r", .topic = "Old topic"};
    // The root lists only a, which is why the cases below can remove b freely but not a.
    p.cards = {Card{.id = "r", .title = "Root", .body = "", .children = std::vector<std::string>{"a"}}, plain("a"),
               plain("b")};
    return p;
}

// Keeps the order of the cards, so a comparison also catches a card that moved.
std::vector<std::string> ids_of(const Project& p) {
    std::vector<std::string> ids;
    ids.reserve(p.cards.size());
    for (const Card& c : p.cards) ids.push_back(c.id);
    return ids;
}

TEST(RemoteToProject, Cases) {
    struct Case {
        std::string_view name;
        bool over_base;
        Delta delta;
        std::string_view error;  // empty: success
        std::vector<std::string> ids;
    };
    // Names a as the root, a card the base already has, so the header is valid without any card
    // changes.
    const ProjectHeader header{1, "Remote", "a", std::nullopt};
    Card renamed = plain("a");
    renamed.title = "Renamed";
    // A delta's cards sit in a map sorted by id, so new cards are appended in id order however the
    // case lists them: z and m come out as m, z. In the first mixed case a keeps its place, b goes
    // and n lands last, giving r, a, n.
    for (const auto& [name, over_base, delta, error, ids] : std::initializer_list<Case>{
             {"an empty delta over a base", true, {}, "", {"r", "a", "b"}},
             {"a header alone keeps every card", true, {.header = header}, "", {"r", "a", "b"}},
             {"a change stays in place, a new card goes last, a removal goes",
              true,
              {.cards = {{"b", std::nullopt}, {"a", renamed}, {"n", plain("n")}}},
              "",
              {"r", "a", "n"}},
             {"new cards in id order",
              true,
              {.cards = {{"z", plain("z")}, {"m", plain("m")}}},
              "",
              {"r", "a", "b", "m", "z"}},
             {"removing a card that is not there", true, {.cards = {{"gone", std::nullopt}}}, "", {"r", "a", "b"}},
             {"a key that is not the card's id",
              true,
              {.cards = {{"a", plain("b")}}},
              "ID карточки не совпадает с ключом",
              {}},
             {"no base and no header", false, {.cards = {{"r", plain("r")}}}, "Нет заголовка проекта", {}},
             {"no base: the header and the cards",
              false,
              {.header = ProjectHeader{1, "New", "r", "Topic"}, .cards = {{"s", plain("s")}, {"r", plain("r")}}},
              "",
              {"r", "s"}},
         }) {
        const Project base = base_map();
        auto result = remote_to_project(delta, "given-id", over_base ? &base : nullptr);
        // The base must come through untouched, in the failing cases as well.
        EXPECT_EQ(base, base_map()) << name;
        if (!error.empty()) {
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error().joined(), error) << name;
            // A refused delta has no project to look at, so the remaining checks are skipped.
            continue;
        }
        ASSERT_TRUE(result) << name << ": " << result.error().joined();
        EXPECT_EQ(ids_of(*result), ids) << name;
        // The caller's id counts only when there is no base; otherwise the base keeps its own "p".
        EXPECT_EQ(result->projectId, over_base ? "p" : "given-id") << name;
    }
}

TEST(RemoteToProject, HeaderReplacesTheBasesHeader) {
    const Project base = base_map();
    auto result = remote_to_project({.header = ProjectHeader{1, "Remote", "a", std::nullopt}}, "other", &base);
    ASSERT_TRUE(result) << result.error().joined();
    Project expected = base_map();
    expected.title = "Remote";
    expected.rootCardId = "a";
    // A header without a topic clears the base's topic rather than keeping "Old topic", because
    // the header is taken as a whole.
    expected.topic.reset();
    EXPECT_EQ(*result, expected);

    // With neither header nor cards the result equals the base, and the other id passed in leaves
    // no trace.
    auto empty = remote_to_project({}, "other", &base);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, base);

    // Without a base every part of the project comes from the delta, apart from the id.
    auto fresh = remote_to_project({.header = ProjectHeader{1, "New", "r", "Topic"}, .cards = {{"r", plain("r")}}}, "q",
                                   nullptr);
    ASSERT_TRUE(fresh) << fresh.error().joined();
    EXPECT_EQ(*fresh,
              (Project{.projectId = "q", .title = "New", .rootCardId = "r", .topic = "Topic", .cards = {plain("r")}}));
}

TEST(RemoteToProject, ResultMustPassValidation) {
    struct Case {
        std::string_view name;
        Delta delta;
    };
    // Each delta is well formed by itself and breaks only in combination with the base: r is still
    // the root, r still lists a, or no card is called zzz.
    for (const auto& [name, delta] : std::initializer_list<Case>{
             {"the root removed without a header naming another", {.cards = {{"r", std::nullopt}}}},
             {"a card removed while another still lists it", {.cards = {{"a", std::nullopt}}}},
             {"a header naming a missing root", {.header = ProjectHeader{1, "Map", "zzz", std::nullopt}}},
         }) {
        const Project base = base_map();
        auto result = remote_to_project(delta, "p", &base);
        ASSERT_FALSE(result) << name;
        // The same project laid over by hand fails the same check.
        Project by_hand = base_map();
        // Only the root is copied from the header, as it is the one member these cases change.
        if (delta.header) by_hand.rootCardId = delta.header->rootCardId;
        // The cases carry nothing but removals, so each id in the delta can simply be erased.
        for (const auto& [id, card] : delta.cards)
            std::erase_if(by_hand.cards, [&](const Card& c) { return c.id == id; });
        auto check = model::validate_project(by_hand);
        ASSERT_FALSE(check) << name;
        // Equal messages show that the refusal comes from validation and not from an earlier
        // check.
        EXPECT_EQ(result.error().joined(), check.error().joined()) << name;
    }
}

}  // namespace
}  // namespace mirrowlane::sync
