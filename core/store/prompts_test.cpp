/*
 * Saves a short history of prompts for two cards through the real project save, marks one of them
 * as undone directly in the database, and checks each read of that history against worked answers.
 * The fixture opens a fresh database per test, so ids start at 1 and follow the order of the
 * saves; the numbers beside the calls are those ids.
 */
#include "core/store/prompts.hpp"

#include <gtest/gtest.h>

#include "core/store/project_rows.hpp"
#include "core/store/test_support.hpp"

namespace mirrowlane::store {
namespace {

using testing::exec;
using testing::small_map;
using testing::TempDir;

class PromptsTest : public ::testing::Test {
protected:
    // Declared before the store, so the folder exists when the database is opened and outlives the
    // store at teardown.
    TempDir dir;
    Store store = testing::open_or_die(dir.path() / "fernhold.db");

    // Prompts in this order, oldest first: the order of their ids.
    void ask(std::string card, CardPromptKind kind, std::string text) {
        // Each save carries the same small map, so the calls differ only in the prompt they add.
        Project p = small_map("p");
        auto saved = save_project_with_prompt(store, ProjectView{.project = p},
                                              CardPromptInput{std::move(card), kind, std::move(text)});
        ASSERT_TRUE(saved) << saved.error().joined();
    }
};

TEST_F(PromptsTest, TheFourReads) {
    ask("a", CardPromptKind::question, "Why?");         // 1
    ask("b", CardPromptKind::research, "Study b");      // 2
    ask("b", CardPromptKind::question, "How?");         // 3
    ask("b", CardPromptKind::question, "Why?");         // 4
    ask("a", CardPromptKind::question, "What next?");   // 5
    ask("a", CardPromptKind::research, "Study a");      // 6
    ask("a", CardPromptKind::regeneration, "Shorter");  // 7
    ask("b", CardPromptKind::regeneration, "Undone");   // 8
    exec(store, "INSERT INTO undone_card_prompts(prompt_id) VALUES (8)");

    auto of_b = card_prompts_of(store, "p", "b");
    ASSERT_TRUE(of_b);
    EXPECT_EQ(*of_b,
              (std::vector<CardPrompt>{{4, "question", "Why?"}, {3, "question", "How?"}, {2, "research", "Study b"}}));
    EXPECT_EQ(card_prompt_to_json((*of_b)[0]), R"({"id":4,"kind":"question","text":"Why?"})");

    // Prompts 4 and 1 match, so b comes before a; the next check shows that letter case counts.
    EXPECT_EQ(*question_cards(store, "p", "Why?"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*question_cards(store, "p", "why?"), (std::vector<std::string>{}));

    // Every card's oldest question; the given card's research prompt only when it came first.
    EXPECT_EQ(*reading_questions(store, "p", "b"),
              (std::map<std::string, std::string>{{"a", "Why?"}, {"b", "Study b"}}));
    // Question 1 is older than research 6, so a keeps its question. Card b is not the given card
    // here, so its research prompt 2 is passed over for question 3.
    EXPECT_EQ(*reading_questions(store, "p", "a"), (std::map<std::string, std::string>{{"a", "Why?"}, {"b", "How?"}}));

    EXPECT_EQ(*latest_card_prompt(store, "p", "a", CardPromptKind::question), "What next?");
    EXPECT_EQ(*latest_card_prompt(store, "p", "a", CardPromptKind::regeneration), "Shorter");
    // The one regeneration prompt of b is the undone 8, so there is no older one to fall back on.
    EXPECT_EQ(*latest_card_prompt(store, "p", "b", CardPromptKind::regeneration), std::nullopt);
    EXPECT_EQ(*latest_card_prompt(store, "q", "a", CardPromptKind::question), std::nullopt);
}

}  // namespace
}  // namespace mirrowlane::store
