#pragma once

// One structured model request with the settings' model and effort, its answer optionally
// streamed into a live preview.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/generation/preview.hpp"
#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/store/settings.hpp"

namespace mirrowlane::app {

inline constexpr std::uint32_t kCardOutputTokens = 8000;
inline constexpr std::uint32_t kDocumentOutputTokens = 16000;

// The whole exchange of one model request: 160 s, shortened for tests by
// MIRROWLANE_TEST_AI_LIMIT_MS.
std::chrono::milliseconds ai_request_limit();

struct ModelCall {
    std::string schema_name;
    std::string schema;
    std::string instructions;
    std::string input;
    std::uint32_t max_output_tokens = kCardOutputTokens;
    std::optional<std::string> effort;  // overrides the settings' effort
    PreviewSink* preview = nullptr;
    // The settings when read already for the command; else they are read here.
    const store::Preferences* preferences = nullptr;
};
Result<std::string> run_model_call(AppState& state, const ModelCall& call);

}  // namespace mirrowlane::app
