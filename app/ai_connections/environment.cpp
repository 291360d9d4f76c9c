/*
 * Names the two ChatGPT sign-in files directly inside the data directory, creating neither.
 */
#include "app/ai_connections/environment.hpp"

namespace mirrowlane::app {

ChatgptPaths chatgpt_paths(const std::filesystem::path& data_directory) {
    return {data_directory / "chatgpt-credentials.v1", data_directory / "chatgpt-host-id"};
}

}  // namespace mirrowlane::app
