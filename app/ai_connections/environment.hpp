#pragma once

// The AI-connection part of the application state that set-up reads from the environment.

#include <filesystem>

#include "app/state/app_state.hpp"

namespace mirrowlane::app {

// API keys from OPENAI_API_KEY, ANTHROPIC_API_KEY, MOONSHOT_API_KEY, XAI_API_KEY,
// GEMINI_API_KEY and OPENROUTER_API_KEY, and the digest of the data directory. Cannot fail.
AiConnections provider_keys_from_env(const std::filesystem::path& data_directory);

// Where the ChatGPT sign-in keeps its files. Touches no file.
ChatgptPaths chatgpt_paths(const std::filesystem::path& data_directory);

}  // namespace mirrowlane::app
