#pragma once

// The requests to OpenAI's sign-in service and the subscription's model list, over the
// protocols' HTTP transport: the token endpoint, the signing-key set, the ID-token check that
// needs it, the revocation of a refresh token and the ChatGPT catalog.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ai/chatgpt/id_token.hpp"
#include "core/ai/reasoning/reasoning.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::ai::chatgpt {

using Form = std::vector<std::pair<std::string, std::string>>;

// The sign-in service's origin, which is also the issuer of its ID tokens ("chatgpt_auth").
std::string sign_in_origin();
// The OpenAI API base with its version path, sent as the tokens' resource.
std::string api_base();
// The ChatGPT web application's origin ("chatgpt").
std::string web_origin();

// "application/x-www-form-urlencoded": a space as "+", every byte but letters, digits and
// "*-._" percent-encoded.
std::string form_encode(const Form& fields);

// The token endpoint refused the refresh token: the session is over.
struct ExpiredGrant {};
using TokenOutcome = std::variant<TokenReply, ExpiredGrant>;

// POSTs `form` to the token endpoint within 20 seconds.
Result<TokenOutcome> token_request(const HttpTransport& transport, const Form& form);

// Fetches the key set (15 seconds) and verifies the token against the key its header names.
Result<Identity> verify_chatgpt_id_token(const HttpTransport& transport, std::string_view token,
                                         std::string_view client_id, const std::optional<std::string>& nonce,
                                         std::uint64_t now);

// Revokes a refresh token at the endpoint the service's OpenID configuration names: true only
// when the service confirmed it. `pause` waits between attempts.
bool revoke_refresh_token(const HttpTransport& transport, std::string_view client_id, std::string_view refresh_token,
                          const std::function<void(std::chrono::milliseconds)>& pause);

// The subscription's models for `access_token`, recording the usage windows its head reports.
Result<std::vector<ApiModel>> fetch_chatgpt_models(const HttpTransport& transport, std::string_view access_token,
                                                   UsageTables& usage);

}  // namespace mirrowlane::ai::chatgpt
