#pragma once

// Signing in to a ChatGPT subscription through the browser: authorization code with PKCE and
// OpenID Connect against OpenAI's sign-in service, as an agent client of this installation.
// The account's id is the registration id the service hands back on a first sign-in.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "app/commands/language.hpp"
#include "app/commands/shell.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/chatgpt/vault.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

// "urn:uuid:" and a UUID, read as stored; a missing file is made with a new random one.
Result<std::string> load_host_id(const std::filesystem::path& path);

// The id the account is known by: the callback's when it brought one, else the requested one.
Result<std::string> check_registration_id(const std::optional<std::string>& requested,
                                          const std::optional<std::string>& returned);

// The authorize address with its query in the service's fixed order.
struct AuthorizeParts {
    std::optional<std::string> account;
    std::string host_id;
    std::string redirect_uri;
    std::string state;
    std::string nonce;
    std::string challenge;
    // For a renewed account: its ID token when it still holds the subscription scopes.
    std::optional<std::string> id_token_hint;
};
std::string chatgpt_authorize_url(const AuthorizeParts& parts);

// The whole sign-in of a new account (no `account`) or a renewed one; the accounts afterwards.
Result<ai::chatgpt::Accounts> chatgpt_sign_in(const std::optional<std::string>& account, AppState& state,
                                              const AppHandle& app, Language language, std::stop_token stop = {});

}  // namespace mirrowlane::app
