#pragma once

// The research request and its result, as the command and the run exchange them.

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/language.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/store/project_rows.hpp"

namespace mirrowlane::research {

using app::Language;

// A question or selection past its limit.
inline constexpr std::string_view kShortenQuestion = "Сократите вопрос или выделение";

// The `input` of research_project; fields in declaration order (the array form's order).
struct Options {
    std::uint64_t depth = 1;
    std::optional<std::string> question;
    std::optional<std::string> cardId;
    std::optional<std::string> folderId;
    bool wider = false;
    bool deepResearch = false;
    bool expandAnswer = false;
    Language language = Language::ru;
    friend bool operator==(const Options&, const Options&) = default;
};

// An object with any of the keys (unknown ones skipped, null for the three texts meaning
// absent) or an array of the values in declaration order; the JSON reader's messages.
Result<Options> read_options(const json::Value& value);
// The same from the argument's JSON text, where a key given twice is refused ("duplicate field
// `depth`") with the reader's position.
Result<Options> read_options_text(std::string_view text);

// What a run and the command answer.
struct ResearchProgress {
    store::ProjectView project;
    std::uint64_t indexedFiles = 0;
    std::uint64_t indexedCards = 0;
    std::uint64_t depth = 0;
    std::string model;
    std::string effort;
    std::optional<std::string> focusId;
    std::uint64_t pendingBranches = 0;
    bool webSearchUnavailable = false;
    std::optional<std::string> expansionError;
};

// The keys in declaration order; focusId is always written (null for none), expansionError
// only when there is one.
std::string research_progress_json(const ResearchProgress& progress);

}  // namespace mirrowlane::research
