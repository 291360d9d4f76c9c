#pragma once

// The requests behind cards: the question asked about a card, the research request that made
// it, the note given when a branch was regenerated. Written only by a project's save.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::store {

enum class CardPromptKind : std::uint8_t { research, question, regeneration };

std::string_view card_prompt_kind_text(CardPromptKind kind);

struct CardPrompt {
    // Larger is newer.
    std::int64_t id = 0;
    std::string kind;
    std::string text;
    friend bool operator==(const CardPrompt&, const CardPrompt&) = default;
};

// {"id":…,"kind":…,"text":…}
std::string card_prompt_to_json(const CardPrompt& prompt);

// Every read leaves out the prompts listed as undone.

// The card's prompts, newest first.
Result<std::vector<CardPrompt>> card_prompts_of(const Store& store, std::string_view project_id,
                                                std::string_view card_id);

// The cards asked exactly this question, newest prompt first; a card once per matching prompt.
Result<std::vector<std::string>> question_cards(const Store& store, std::string_view project_id,
                                                std::string_view question);

// Card id -> its oldest question of the project; the given card may also bring its research
// prompt, whichever of the two came first.
Result<std::map<std::string, std::string>> reading_questions(const Store& store, std::string_view project_id,
                                                             std::string_view card_id);

// The text of the card's newest prompt of `kind`, or none.
Result<std::optional<std::string>> latest_card_prompt(const Store& store, std::string_view project_id,
                                                      std::string_view card_id, CardPromptKind kind);

// latest_card_prompt for every card of the project at once: card id -> its newest prompt of
// `kind`, for a command that visits many cards in one read.
Result<std::map<std::string, std::string, std::less<>>> latest_card_prompts(const Store& store,
                                                                            std::string_view project_id,
                                                                            CardPromptKind kind);

}  // namespace mirrowlane::store
