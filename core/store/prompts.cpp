/*
 * Reads the prompts kept for a project's cards and writes one prompt as JSON. The queries pass
 * over ids listed in undone_card_prompts, so an undone prompt drops out of the answers while its
 * row stays. Ids stand for age: the sort direction decides whether the oldest or the newest text
 * of a card wins. A failed connection, statement or step ends the call with that error.
 */
#include "core/store/prompts.hpp"

#include "core/json/writer.hpp"

namespace mirrowlane::store {

// These words are also compared with the kind column in the queries below, so changing one would
// stop it from matching rows already stored.
std::string_view card_prompt_kind_text(CardPromptKind kind) {
    switch (kind) {
    case CardPromptKind::research: return "research";
    case CardPromptKind::question: return "question";
    case CardPromptKind::regeneration: return "regeneration";
    }
    // Reached just for a value outside the enumerators, which a cast can produce.
    return "research";
}

std::string card_prompt_to_json(const CardPrompt& prompt) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.integer(prompt.id);
    w.key("kind");
    w.string(prompt.kind);
    w.key("text");
    w.string(prompt.text);
    w.end_object();
    return out;
}

// Answers newest first, and with an empty list when the card has no prompts.
Result<std::vector<CardPrompt>> card_prompts_of(const Store& store, std::string_view project_id,
                                                std::string_view card_id) {
    auto connection = TRY(connect(store));
    auto query =
        TRY(connection.prepare("SELECT id, kind, text FROM card_prompts WHERE project_id = ?1 AND card_id = ?2 "
                               "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC"));
    query.bind(1, project_id).bind(2, card_id);
    std::vector<CardPrompt> prompts;
    // The texts are copied because SQLite's column text does not outlive the next step.
    while (TRY(query.step()))
        prompts.push_back({query.column_int(0), std::string(query.column_text(1)), std::string(query.column_text(2))});
    return prompts;
}

// Matches the whole question text. A card asked the same question twice appears twice: prompts 4
// on a, 7 on b and 9 on a give a, b, a.
Result<std::vector<std::string>> question_cards(const Store& store, std::string_view project_id,
                                                std::string_view question) {
    auto connection = TRY(connect(store));
    auto query = TRY(
        connection.prepare("SELECT card_id FROM card_prompts WHERE project_id = ?1 AND kind = 'question' AND text = ?2 "
                           "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC"));
    query.bind(1, project_id).bind(2, question);
    std::vector<std::string> cards;
    while (TRY(query.step())) cards.emplace_back(query.column_text(0));
    return cards;
}

// Takes questions from the whole project but research from the given card alone. If card c has
// research 3 and question 8, the answer for c holds text 3, while for another card c appears with
// text 8.
Result<std::map<std::string, std::string>> reading_questions(const Store& store, std::string_view project_id,
                                                             std::string_view card_id) {
    auto connection = TRY(connect(store));
    auto query =
        TRY(connection.prepare("SELECT card_id, text FROM card_prompts "
                               "WHERE project_id = ?1 AND (kind = 'question' OR (kind = 'research' AND card_id = ?2)) "
                               "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id"));
    query.bind(1, project_id).bind(2, card_id);
    std::map<std::string, std::string> questions;
    // Oldest first, and the first text of a card stays.
    while (TRY(query.step())) questions.try_emplace(std::string(query.column_text(0)), query.column_text(1));
    return questions;
}

Result<std::optional<std::string>> latest_card_prompt(const Store& store, std::string_view project_id,
                                                      std::string_view card_id, CardPromptKind kind) {
    auto connection = TRY(connect(store));
    auto query =
        TRY(connection.prepare("SELECT text FROM card_prompts WHERE project_id = ?1 AND card_id = ?2 AND kind = ?3 "
                               "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC LIMIT 1"));
    query.bind(1, project_id).bind(2, card_id).bind(3, card_prompt_kind_text(kind));
    // No matching prompt is a success with no value, distinct from a stored prompt whose text is
    // empty.
    if (!TRY(query.step())) return std::optional<std::string>();
    return std::optional<std::string>(std::string(query.column_text(0)));
}

// Newest first with try_emplace keeps the latest text of each card: of prompts 5 and 9 on one
// card, 9 is inserted and 5 ignored. Ascending order would turn this into the oldest.
Result<std::map<std::string, std::string, std::less<>>> latest_card_prompts(const Store& store,
                                                                            std::string_view project_id,
                                                                            CardPromptKind kind) {
    auto connection = TRY(connect(store));
    auto query =
        TRY(connection.prepare("SELECT card_id, text FROM card_prompts WHERE project_id = ?1 AND kind = ?2 "
                               "AND id NOT IN (SELECT prompt_id FROM undone_card_prompts) ORDER BY id DESC"));
    query.bind(1, project_id).bind(2, card_prompt_kind_text(kind));
    std::map<std::string, std::string, std::less<>> out;
    while (TRY(query.step())) out.try_emplace(std::string(query.column_text(0)), std::string(query.column_text(1)));
    return out;
}

}  // namespace mirrowlane::store
