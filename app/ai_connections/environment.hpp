#pragma once

// Where the AI connections keep their files.

#include <filesystem>

#include "app/state/app_state.hpp"

namespace mirrowlane::app {

// Where the ChatGPT sign-in keeps its files. Touches no file.
ChatgptPaths chatgpt_paths(const std::filesystem::path& data_directory);

}  // namespace mirrowlane::app
