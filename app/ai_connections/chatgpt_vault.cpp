#include "app/ai_connections/chatgpt_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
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
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Vault{};
        return std::unexpected(ReadFailure{system_error(errno)});
    }
    auto bytes = read_open_file(fd.get(), kFileLimit);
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

// The sealed vault in a new private file of the credential file's folder, flushed to disk: the
// folder, open, and the file's name in it. On failure nothing is left behind.
struct SealedTemporary {
    UniqueFd folder;
    std::string name;
};

Result<SealedTemporary> seal_to_temporary(ChatgptCredentials& chatgpt, const Vault& vault, bool may_create) {
    const fs::path& path = chatgpt.paths.credentials;
    VaultCipher cipher = TRY(vault_cipher(chatgpt, may_create));
    const std::string sealed = TRY(ai::chatgpt::seal_vault(cipher, ai::chatgpt::vault_json(vault)));
    const fs::path folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return Error(std::string(kNoDataFolder));
    SealedTemporary out{UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!out.folder) return system_error(errno);
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        out.name = temporary_name();
        fd.reset(
            ::openat(out.folder.get(), out.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return system_error(errno);
    }
    if (!fd) return system_error(EEXIST);
    Result<void> written =
        ::fchmod(fd.get(), 0600) == 0 ? write_all(fd.get(), sealed) : Result<void>(system_error(errno));
    if (written && ::fsync(fd.get()) != 0) written = system_error(errno);
    if (::close(fd.release()) != 0 && errno != EINTR && written) written = system_error(errno);
    if (!written) {
        ::unlinkat(out.folder.get(), out.name.c_str(), 0);
        return std::move(written).error();
    }
    return out;
}

// Renames `from` to `to` in `folder`, never over an existing file.
bool rename_no_replace(int folder, const std::string& from, const std::string& to) {
    return ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

Result<void> write_vault_file(ChatgptCredentials& chatgpt, const Vault& vault) {
    const fs::path& path = chatgpt.paths.credentials;
    struct stat st{};
    // A new key only while no file exists: a file whose key went missing is never sealed anew.
    const bool may_create = ::lstat(path.c_str(), &st) != 0;
    SealedTemporary sealed = TRY(seal_to_temporary(chatgpt, vault, may_create));
    if (::renameat(sealed.folder.get(), sealed.name.c_str(), sealed.folder.get(), path.filename().c_str()) != 0) {
        Error failed = system_error(errno).context(std::string(kNotSaved));
        ::unlinkat(sealed.folder.get(), sealed.name.c_str(), 0);
        return failed;
    }
    // The rename is durable once the folder is.
    ::fsync(sealed.folder.get());
    return {};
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
    auto drop_temporary = [&](Error error) {
        ::unlinkat(folder, sealed.name.c_str(), 0);
        return error.context(std::string(kNotSaved));
    };
    // Never over an earlier one: what was set aside stays for the user to recover.
    std::string aside;
    for (int attempt = 1;; ++attempt) {
        aside = name + ".unreadable-" + std::to_string(now) + (attempt == 1 ? "" : "-" + std::to_string(attempt));
        if (rename_no_replace(folder, name, aside)) break;
        if (errno == ENOENT) {
            aside.clear();
            break;
        }
        if (errno != EEXIST || attempt == 100) return drop_temporary(system_error(errno));
    }
    if (::renameat(folder, sealed.name.c_str(), folder, name.c_str()) != 0) {
        Error failed = drop_temporary(system_error(errno));
        // The unreadable file goes back where it was, so that the failure changes nothing.
        if (!aside.empty()) rename_no_replace(folder, aside, name);
        return failed;
    }
    ::fsync(folder);
    chatgpt.cache = std::move(vault);
    return accounts;
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace mirrowlane::app
