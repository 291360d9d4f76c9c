#pragma once

// The ChatGPT credential file on disk: sealed with a key that only the desktop's credential
// store holds, read at most once per process and kept in memory, written whole and atomically.
// Every function here expects the caller to hold `ChatgptCredentials::vault`.

#include <filesystem>

#include "app/state/app_state.hpp"
#include "core/ai/chatgpt/vault.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kNoDataFolder = "Папка Mirrowlane недоступна";

// The credential store's entry that holds the file's key.
inline constexpr std::string_view kChatgptKeyService = "app.fernhold.reader.chatgpt";
// The store's account name of that entry: the digest of the file's full path.
std::string chatgpt_key_account(const std::filesystem::path& credential_file);

// The file's cipher, from memory or from the credential store; a missing key is made only when
// `may_create` (no credential file exists yet).
Result<ai::chatgpt::VaultCipher> vault_cipher(ChatgptCredentials& chatgpt, bool may_create);

// No file reads as an empty vault, without touching the credential store.
Result<ai::chatgpt::Vault> read_vault_file(ChatgptCredentials& chatgpt);
Result<void> write_vault_file(ChatgptCredentials& chatgpt, const ai::chatgpt::Vault& vault);

// The vault as read once per process; a failed read is remembered and answered again.
Result<const ai::chatgpt::Vault*> load_vault(ChatgptCredentials& chatgpt);
// Writes `vault` and, only once it is written, makes it the one in memory.
Result<ai::chatgpt::Accounts> save_vault(ChatgptCredentials& chatgpt, ai::chatgpt::Vault vault);

// Whether the remembered read failure means the file can never be opened (no key entry, a tag
// that does not verify, no vault inside), as opposed to a store that could not be asked.
bool vault_never_opens(const ChatgptCredentials& chatgpt);

// Only when `vault_never_opens`: seals `vault` into a new file first, then moves the unreadable
// file aside as "chatgpt-credentials.v1.unreadable-<unix seconds>" (never over an earlier one)
// and the new file into its place, and makes `vault` the one in memory. The key in the store
// seals it; one is made only when the store has no entry. A failure leaves the file in place
// and the memory as they were.
Result<ai::chatgpt::Accounts> replace_unreadable_vault(ChatgptCredentials& chatgpt, ai::chatgpt::Vault vault,
                                                       std::uint64_t now);

// The whole seconds since 1970; 0 for a clock set before it.
std::uint64_t unix_now();

}  // namespace mirrowlane::app
