#pragma once

// The ChatGPT sign-ins as the encrypted credential file keeps them: one profile per account with
// its OAuth tokens, and which one is active. The JSON forms, the account list the commands
// answer, the subscription-scope test and the file's AES-256-GCM sealing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::ai::chatgpt {

struct Tokens {
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    std::string id;     // the latest ID token, compact JWT text as received
    std::string scope;  // granted scopes, white-space separated
    std::uint64_t expires = 0;
    friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Profile {
    std::string subject;
    std::string label;
    std::optional<Tokens> tokens;  // none: signed out
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct Vault {
    std::optional<std::string> active;
    // Keyed by the account's registration id, in byte order.
    std::map<std::string, Profile> profiles;
    friend bool operator==(const Vault&, const Vault&) = default;
};

struct AccountView {
    std::string id;
    std::string label;
    bool signed_in = false;
    bool plan_enabled = false;
};

struct Accounts {
    std::optional<std::string> active;
    std::vector<AccountView> accounts;
};

// The two scope words that let a token use the subscription, and an access token.
bool has_subscription_scope(const Tokens& tokens);

std::vector<AccountView> account_views(const Vault& vault);
Accounts accounts_of(const Vault& vault);
// {"active":..,"accounts":[{"id":..,"label":..,"signedIn":..,"planEnabled":..}]}, compact.
std::string accounts_text(const Accounts& accounts);

// Strict readers: unknown keys skipped, a key repeated within one record refused (a profile key
// repeated inside "profiles" keeps the later entry), wrong types and missing required keys refused.
Result<Vault> read_vault_json(std::string_view text);
// Compact, every key present in declared order, null for an absent optional.
std::string vault_json(const Vault& vault);

// The in-memory state of the vault: not read yet, the text of the failed read, or the vault.
struct VaultFailed {
    std::string text;
    // The file can never be opened: no key entry, a tag that does not verify, no vault inside.
    bool never_opens = false;
};
using VaultCache = std::variant<std::monostate, VaultFailed, Vault>;

// AES-256-GCM over the file: 12-byte nonce, ciphertext, 16-byte tag, no associated data.
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
struct VaultCipher {
    std::array<unsigned char, kKeyBytes> key{};
};

// Refuses any key that is not exactly 32 bytes.
Result<VaultCipher> gcm_cipher_from_key(std::string_view key);
// Nonce, ciphertext and tag; the nonce comes fresh from the secure random source.
Result<std::string> seal_vault(const VaultCipher& cipher, std::string_view plaintext);
// The plaintext, or none when the tag does not verify or the bytes are too short.
std::optional<std::string> open_vault(const VaultCipher& cipher, std::string_view file_bytes);

// `n` bytes from the secure random source.
std::string random_bytes(std::size_t n);

}  // namespace mirrowlane::ai::chatgpt
