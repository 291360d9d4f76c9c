#pragma once

// The model-round loop of one research run: the conversation and the research tools go to the
// model once per round, its tool calls are answered, and after every round the staged cards are
// checked and, once they form a complete draft, applied to a copy of the map.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/generation/preview.hpp"
#include "app/research/progress.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/model/hierarchy.hpp"
#include "core/model/records.hpp"
#include "core/research/reading_tools.hpp"
#include "core/research/records.hpp"
#include "core/research/staged_cards.hpp"

namespace mirrowlane::research {

inline constexpr std::string_view kAssemblingCards = "Модель собирает новые карточки";
inline constexpr std::string_view kInvalidToolCall = "Модель вернула некорректный вызов инструмента";
inline constexpr std::string_view kNoToolCalls = "Модель завершила шаг без вызова инструментов";
inline constexpr std::string_view kUnknownTool = "Unknown research tool";
inline constexpr std::string_view kResearchTimedOut = "Время исследования истекло";
inline constexpr std::chrono::seconds kRoundLimit{150};
inline constexpr std::uint32_t kRoundOutputTokens = 16000;

// The best intermediate draft of a stage, kept for the run when the stage fails or runs out of time.
struct FallbackDraft {
    std::vector<StagedCard> cards;
    std::uint64_t pendingBranches = 0;
};

struct ResearchStage {
    std::uint64_t rounds = 10;
    bool deepResearch = false;
    bool english = false;
    ProgressReporter* progress = nullptr;
    std::optional<FallbackDraft>* fallbackDraft = nullptr;
    std::vector<json::Value>* conversation = nullptr;
    bool singleCard = false;
    const ai::HttpTransport* transport = nullptr;
    ai::UsageTables* usage = nullptr;
    ai::ResolvedConnection connection;
    std::string model;
    std::string effort;
    std::string instructions;
    std::vector<json::Value> finalTools;
    std::vector<json::Value> tools;
    app::PreviewSink* preview = nullptr;
    ResearchWorkspace* workspace = nullptr;
    std::optional<std::filesystem::path> repositoryFolder;
    const ResearchPlan* plan = nullptr;
    IdSet existingIds;
    bool emptyMap = false;
    const model::Project* project = nullptr;
    // card_tree(*project, true) when the run has it; otherwise the stage builds it once.
    const model::CardTree* projectTree = nullptr;
    std::uint64_t existingLevels = 0;
    std::uint64_t levelLimit = 1;
    // When the whole stage must end; every round's own limit is cut to it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct StageOutcome {
    model::Project project;
    std::uint64_t levels = 0;
    std::uint64_t cards = 0;
    std::uint64_t pendingBranches = 0;
};

// The applied draft, or the first failure of a round; "Время исследования истекло" once the
// deadline has passed.
Result<StageOutcome> run_research_stage(ResearchStage& stage);

// The staged cards whose layer is complete, in staged order, their dependencies on staged cards
// outside that set dropped.
std::vector<StagedCard> ready_cards(const StageSummary& summary, const std::vector<StagedCard>& staged);

}  // namespace mirrowlane::research
