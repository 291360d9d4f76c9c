#pragma once

// OpenRouter's browser sign-in: its sign-in page hands out an API key through a PKCE key
// exchange instead of a typed key.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/ai_connections/loopback_sign_in.hpp"
#include "core/base/error.hpp"
#include "platform/http/client.hpp"

namespace mirrowlane::app {

// The sign-in page: the "openrouter" origin of the endpoints table with the path "/auth".
std::string openrouter_auth_url();
// The key exchange: the OpenRouter API base followed by "/auth/keys".
std::string openrouter_key_exchange_url();

// The browser step for OpenRouter: its sign-in page, "callback_url", and the key label first.
AuthorizeRequest openrouter_authorize_request(std::function<Result<void>(const std::string& url)> open_url,
                                              Language language);

// {"code":…,"code_challenge_method":"S256","code_verifier":…}, compact, in this order.
std::string openrouter_key_exchange_body(std::string_view code, std::string_view verifier);

// Trades the browser step's code for the account's key, as OpenRouter wrote it (not yet
// checked or trimmed). Fails with "Не удалось связаться с OpenRouter" when no answer came within
// 20 seconds, "OpenRouter отклонил запрос на вход (HTTP …)" for a refusal and "OpenRouter не
// вернул ключ после входа" for a reply without a key.
Result<std::string> exchange_openrouter_code(const platform::http::Client& http, const AuthorizationCode& code,
                                             std::stop_token stop = {});

}  // namespace mirrowlane::app
