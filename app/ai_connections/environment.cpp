#include "app/ai_connections/environment.hpp"

#include "core/ai/providers/catalog.hpp"
#include "core/base/environment.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"

namespace mirrowlane::app {

AiConnections provider_keys_from_env(const std::filesystem::path& data_directory) {
    AiConnections connections;
    connections.data_directory_digest = model::content_digest(decode_utf8_lossy(data_directory.native()));
    // A key set with its line break or surrounding spaces still works; a blank one is no key.
    for (ai::ApiProvider provider : ai::kProviders) {
        auto key = env_value(std::string(ai::api_key_variable(provider)).c_str());
        if (!key || !is_valid_utf8(*key)) continue;
        std::string_view trimmed = trim_white_space(*key);
        if (!trimmed.empty()) connections.env_keys.emplace(ai::provider_id(provider), trimmed);
    }
    return connections;
}

ChatgptPaths chatgpt_paths(const std::filesystem::path& data_directory) {
    return {data_directory / "chatgpt-credentials.v1", data_directory / "chatgpt-host-id"};
}

}  // namespace mirrowlane::app
