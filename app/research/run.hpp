#pragma once

// One research run: the options checked, the folder chosen, the placement planned, the evidence
// gathered (the folder's files, first excerpts, web pages for deep research on a topic), the
// model's stage run under its time limit, and the new map saved with its prompt and history.

#include <chrono>
#include <optional>
#include <string>

#include "app/research/progress.hpp"
#include "app/research/records.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/research/web_sources.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"

namespace mirrowlane::research {

inline constexpr std::string_view kDepthRange = "Глубина должна быть от 1 до 10";
inline constexpr std::string_view kEnterModel = "Укажите модель AI";
inline constexpr std::string_view kFolderNotLinked = "Папка не подключена к проекту";
inline constexpr std::string_view kCreateMainAnswer = "Сначала создайте основной ответ";
inline constexpr std::string_view kEnterQuestion = "Введите вопрос по теме проекта";
using model::kCardNotFound;
inline constexpr std::string_view kCardNotConnected = "Карточка не связана с обзором проекта";
inline constexpr std::string_view kMapReady = "Карта готова";
inline constexpr std::string_view kFindingWebSources = "Ищем и сравниваем веб-источники";
inline constexpr std::string_view kWithoutWebSources = "Продолжаем глубокое исследование без веб-источников";
inline constexpr std::string_view kMainAnswerSavedRu = "Основной ответ сохранён";
inline constexpr std::string_view kMainAnswerSavedEn = "Main answer saved";
inline constexpr std::chrono::seconds kResearchLimit{300};

struct ResearchRequest {
    store::ProjectView view;
    Options options;
    app::AppState* state = nullptr;
    ProgressReporter* progress = nullptr;
    const platform::Channel* preview = nullptr;  // single-card runs show their answer on it
    const store::Change* change = nullptr;       // the command's open change
};

Result<ResearchProgress> run_research(ResearchRequest request);

// A run that adds `depth` layers under a saved answer card.
Result<ResearchProgress> expand_main_answer(store::ProjectView view, std::string answer_card, app::AppState& state,
                                            ProgressReporter& progress, std::uint64_t depth, bool deep_research,
                                            Language language, const store::Change* change);

// The web pages the provider found for the request; none when it could not search or found
// nothing. Fails for an over-long request and when the provider refused the credential or its
// quota, which a run without web sources would only hide.
Result<std::optional<Evidence>> web_research(app::AppState& state, const json::Value& request, const std::string& model,
                                             const store::Preferences& settings);

// The prompt section that tells the model where a run places its cards.
std::string_view placement_section(const Options& options, bool single_card, bool empty_map);
// The prompt section on evidence for deep research; none for other runs.
std::string_view guidance_section(bool deep_research, bool folder, bool web_evidence);
// Whether the page selects the run's first new child of the card it grew from: after a run on
// a chosen card, or a single answer that followed up on an existing map.
bool focuses_new_child(const Options& options, bool single_card, bool empty_map);

// The stage's time limit: 300 seconds, or less when MIRROWLANE_TEST_RESEARCH_LIMIT_MS says so.
std::chrono::milliseconds research_limit();

}  // namespace mirrowlane::research
