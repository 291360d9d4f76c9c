#include "app/ai_connections/chatgpt_vault.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/base/atomic_file.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/model/digests.hpp"
#include "platform/secrets/store.hpp"

namespace mirrowlane::app {

namespace {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using ai::chatgpt::Vault;
using ai::chatgpt::VaultCipher;

// A vault of a few hundred accounts is far below this; anything near it is no vault of ours.
constexpr std::size_t kFileLimit = 64u << 20;
constexpr std::string_view kKeyNotOpened = "Системное хранилище не открыло ключ ChatGPT";
constexpr std::string_view kNotSaved = "Не удалось сохранить учётную запись ChatGPT";

// Why a read failed, besides its text.
struct ReadFailure {
    Error error;
    bool never_opens = false;
};

std::string temporary_name() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    for (unsigned char b : ai::chatgpt::random_bytes(6)) name += kChars[b % 62];
    return name;
}

// `no_entry` tells a key that does not exist from a store that could not be asked.
Result<VaultCipher> cipher_of(ChatgptCredentials& chatgpt, bool may_create, bool& no_entry) {
    std::lock_guard lock(chatgpt.cipher_mutex);
    if (chatgpt.cipher) return *chatgpt.cipher;
    const std::string account = chatgpt_key_account(chatgpt.paths.credentials);
    auto stored = secrets::read(kChatgptKeyService, account);
    // An unreachable or locked store is not a missing key: nothing may be made then.
    if (!stored) return std::move(stored).error().context(std::string(kKeyNotOpened));
    std::string key;
    if (*stored) {
        key = std::move(**stored);
    } else if (may_create) {
        key = ai::chatgpt::random_bytes(ai::chatgpt::kKeyBytes);
        auto written = secrets::write(kChatgptKeyService, account, key);
        if (!written) return std::move(written).error().context("Системное хранилище не сохранило ключ ChatGPT");
    } else {
        no_entry = true;
        return Error("Platform secure storage failure: no matching entry found in secure storage")
            .context(std::string(kKeyNotOpened));
    }
    chatgpt.cipher = TRY(ai::chatgpt::gcm_cipher_from_key(key));
    return *chatgpt.cipher;
}

std::expected<Vault, ReadFailure> read_file_of(ChatgptCredentials& chatgpt) {
    const fs::path& path = chatgpt.paths.credentials;
    auto fd = open_for_reading(path);
    if (!fd) {
        if (fd.error() == ENOENT) return Vault{};
        return std::unexpected(ReadFailure{system_error(fd.error())});
    }
    auto bytes = read_open_file(fd->get(), kFileLimit);
    if (!bytes) return std::unexpected(ReadFailure{std::move(bytes).error()});
    if (bytes->size() < ai::chatgpt::kNonceBytes)
        return std::unexpected(ReadFailure{Error("Повреждено хранилище ChatGPT"), true});
    bool no_entry = false;
    auto cipher = cipher_of(chatgpt, false, no_entry);
    if (!cipher) return std::unexpected(ReadFailure{std::move(cipher).error(), no_entry});
    auto plain = ai::chatgpt::open_vault(*cipher, *bytes);
    if (!plain) return std::unexpected(ReadFailure{Error("Не удалось расшифровать хранилище ChatGPT"), true});
    auto vault = ai::chatgpt::read_vault_json(*plain);
    if (!vault)
        return std::unexpected(ReadFailure{std::move(vault).error().context("Некорректное хранилище ChatGPT"), true});
    return std::move(*vault);
}

}  // namespace

std::string chatgpt_key_account(const fs::path& credential_file) {
    return model::content_digest(decode_utf8_lossy(credential_file.native()));
}

Result<VaultCipher> vault_cipher(ChatgptCredentials& chatgpt, bool may_create) {
    bool no_entry = false;
    return cipher_of(chatgpt, may_create, no_entry);
}

Result<Vault> read_vault_file(ChatgptCredentials& chatgpt) {
    auto read = read_file_of(chatgpt);
    if (!read) return std::move(read.error().error);
    return std::move(*read);
}

namespace {

// The sealed vault in a new private file of the credential file's folder, flushed to disk and not
// yet in place: the folder, open, and the file in it. What is not put in place is removed.
struct SealedTemporary {
    UniqueFd folder;
    PendingFile file;
};

Result<SealedTemporary> seal_to_temporary(ChatgptCredentials& chatgpt, const Vault& vault, bool may_create) {
    const fs::path& path = chatgpt.paths.credentials;
    VaultCipher cipher = TRY(vault_cipher(chatgpt, may_create));
    const std::string sealed = TRY(ai::chatgpt::seal_vault(cipher, ai::chatgpt::vault_json(vault)));
    const fs::path folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return Error(std::string(kNoDataFolder));
    auto dir = open_folder(folder);
    if (!dir) return system_error(dir.error());
    PendingFile file = TRY(PendingFile::write_unused(dir->get(), temporary_name, sealed));
    return SealedTemporary{std::move(*dir), std::move(file)};
}

}  // namespace

Result<void> write_vault_file(ChatgptCredentials& chatgpt, const Vault& vault) {
    const fs::path& path = chatgpt.paths.credentials;
    // A new key only while no file exists: a file whose key went missing is never sealed anew.
    std::error_code unseen;
    const bool may_create = !fs::exists(fs::symlink_status(path, unseen));
    SealedTemporary sealed = TRY(seal_to_temporary(chatgpt, vault, may_create));
    return sealed.file.replace(path.filename().native()).context(std::string(kNotSaved));
}

Result<const Vault*> load_vault(ChatgptCredentials& chatgpt) {
    if (std::holds_alternative<std::monostate>(chatgpt.cache)) {
        auto read = read_file_of(chatgpt);
        if (read) chatgpt.cache = std::move(*read);
        else chatgpt.cache = ai::chatgpt::VaultFailed{read.error().error.joined(), read.error().never_opens};
    }
    if (const auto* failed = std::get_if<ai::chatgpt::VaultFailed>(&chatgpt.cache)) return Error(failed->text);
    return &std::get<Vault>(chatgpt.cache);
}

Result<ai::chatgpt::Accounts> save_vault(ChatgptCredentials& chatgpt, Vault vault) {
    ai::chatgpt::Accounts accounts = ai::chatgpt::accounts_of(vault);
    TRY(write_vault_file(chatgpt, vault));
    chatgpt.cache = std::move(vault);
    return accounts;
}

bool vault_never_opens(const ChatgptCredentials& chatgpt) {
    const auto* failed = std::get_if<ai::chatgpt::VaultFailed>(&chatgpt.cache);
    return failed && failed->never_opens;
}

Result<ai::chatgpt::Accounts> replace_unreadable_vault(ChatgptCredentials& chatgpt, Vault vault, std::uint64_t now) {
    if (!vault_never_opens(chatgpt)) invariant_failed("replace_unreadable_vault without an unreadable vault");
    ai::chatgpt::Accounts accounts = ai::chatgpt::accounts_of(vault);
    // The key in the store, when there is one, seals the new file; only a missing entry is made.
    SealedTemporary sealed = TRY(seal_to_temporary(chatgpt, vault, true));
    const int folder = sealed.folder.get();
    const std::string name = chatgpt.paths.credentials.filename().native();
    // Never over an earlier one: what was set aside stays for the user to recover.
    std::string aside;
    for (int attempt = 1;; ++attempt) {
        aside = name + ".unreadable-" + std::to_string(now) + (attempt == 1 ? "" : "-" + std::to_string(attempt));
        const auto renamed = rename_without_replacing_at(folder, name, aside);
        if (renamed) break;
        if (renamed.error() == ENOENT) {
            aside.clear();
            break;
        }
        if (renamed.error() != EEXIST || attempt == 100)
            return system_error(renamed.error()).context(std::string(kNotSaved));
    }
    if (auto placed = sealed.file.replace(name); !placed) {
        // The unreadable file goes back where it was, so that a failed rename changes nothing.
        // When that fails too, the unreadable file stays under the name it was set aside as.
        if (!aside.empty()) {
            [[maybe_unused]] const auto restored = rename_without_replacing_at(folder, aside, name);
        }
        return std::move(placed).error().context(std::string(kNotSaved));
    }
    chatgpt.cache = std::move(vault);
    return accounts;
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace mirrowlane::app
