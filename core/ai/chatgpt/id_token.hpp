#pragma once

// What OpenAI's sign-in service answers and how far it is trusted: the token endpoint's reply
// turned into stored tokens, and the OpenID Connect ID token checked against a key of the
// service's key set (RS256 or ES256 only) and against the claims this program expects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/chatgpt/vault.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai::chatgpt {

inline constexpr std::string_view kExpiredText = "Сессия ChatGPT истекла. Выполните вход заново.";

struct TokenReply {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> token_type;
    std::optional<std::string> scope;
};

// One JSON object; null counts as absent, unknown keys are skipped, a repeated key or a value of
// the wrong type (a negative or fractional expires_in among them) makes the reply unreadable.
Result<TokenReply> read_token_reply(std::string_view text);

// The tokens to keep, the previous ones filling in what the reply leaves out; `now` in seconds.
Result<Tokens> check_token_reply(TokenReply reply, const std::optional<Tokens>& previous, std::uint64_t now);

struct Identity {
    std::string sub;
    std::uint64_t iat = 0;
    std::optional<std::string> nonce;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> azp;
    json::Value aud;  // as it came
};

enum class SigningAlgorithm : std::uint8_t { rs256, es256 };

struct IdTokenHeader {
    SigningAlgorithm alg = SigningAlgorithm::rs256;
    std::string kid;
};

// The token's JOSE header, with the algorithm and the key id it must name.
Result<IdTokenHeader> read_id_token_header(std::string_view token);

// The keys of a JSON Web Key Set, each as its JSON object.
Result<std::vector<json::Value>> read_key_set(std::string_view text);
// The key whose "kid" is `kid`, or null.
const json::Value* find_key(const std::vector<json::Value>& keys, std::string_view kid);

struct IdTokenExpectations {
    std::string issuer;
    std::string client_id;
    std::optional<std::string> nonce;
    std::uint64_t now = 0;
};

// Signature, required claims, issuer, audience, expiry (5 s of leeway), then subject, issue
// time, nonce and authorized party. `key` is the key set's entry the header names.
Result<Identity> verify_id_token(std::string_view token, const IdTokenHeader& header, const json::Value& key,
                                 const IdTokenExpectations& expect);

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace mirrowlane::ai::chatgpt
