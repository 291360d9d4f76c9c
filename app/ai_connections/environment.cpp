#include "app/ai_connections/environment.hpp"

#include <array>
#include <utility>

#include "app/config/environment.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"

namespace mirrowlane::app {

AiConnections provider_keys_from_env(const std::filesystem::path& data_directory) {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kKeys{{
        {"openai", "OPENAI_API_KEY"},
        {"claude", "ANTHROPIC_API_KEY"},
        {"kimi", "MOONSHOT_API_KEY"},
        {"grok", "XAI_API_KEY"},
        {"gemini", "GEMINI_API_KEY"},
        {"openrouter", "OPENROUTER_API_KEY"},
    }};
    AiConnections connections;
    connections.data_directory_digest = model::content_digest(decode_utf8_lossy(data_directory.native()));
    for (auto [provider, variable] : kKeys)
        if (auto key = env_value(variable); key && !key->empty()) connections.env_keys.emplace(provider, *key);
    return connections;
}

ChatgptPaths chatgpt_paths(const std::filesystem::path& data_directory) {
    return {data_directory / "chatgpt-credentials.v1", data_directory / "chatgpt-host-id"};
}

}  // namespace mirrowlane::app
