#pragma once

// The active ChatGPT account's access token for model requests, refreshed shortly before it
// expires, and whether the subscription is usable at all.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/ai/transport.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// A stored token is used until this close to its expiry.
inline constexpr std::uint64_t kRefreshMargin = 90;

// The access token; may refresh it at the sign-in service and save the new tokens. Holds the
// vault lock throughout, so concurrent callers wait for one refresh and share its token.
Result<std::string> chatgpt_access(ChatgptCredentials& chatgpt, const ai::HttpTransport& transport);
Result<std::string> chatgpt_access(AppState& state);

// Signed in with both subscription scopes and a token that is valid or can be refreshed. A vault
// that cannot be read counts as not usable.
bool chatgpt_usable(ChatgptCredentials& chatgpt);

// The subscription's models, with a fresh token when the stored one is due.
Result<std::vector<ai::ApiModel>> fetch_chatgpt_catalog(AppState& state);

}  // namespace mirrowlane::app
