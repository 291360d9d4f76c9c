/*
 * Signs a user in to a ChatGPT subscription through the browser and stores the account in the
 * vault. chatgpt_sign_in drives it all: it loads the host id, opens a loopback listener, sends the
 * browser to the authorize address, waits for the callback, trades its code for tokens, checks the
 * identity and saves the profile as the active one. The sign-in gate is held until that save,
 * while the vault lock is taken twice, briefly, and is free during the browser wait and token
 * exchange. The operation lock comes last, after both are released.
 */
#include "app/ai_connections/chatgpt_sign_in.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/chatgpt_commands.hpp"
#include "app/ai_connections/chatgpt_vault.hpp"
#include "app/ai_connections/loopback_sign_in.hpp"
#include "core/ai/chatgpt/service.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/system_error.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/uuid.hpp"

namespace mirrowlane::app {

namespace {

namespace fs = std::filesystem;
using ai::chatgpt::Vault;

constexpr std::string_view kScope = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
// The client id sent while an account has no registration yet. valid_registration_id refuses it,
// so this shared value cannot become the key of a stored profile.
constexpr std::string_view kFirstClient = "dynamic_agent_client";
constexpr std::string_view kAgentName = "Mirrowlane";
constexpr std::string_view kDefaultLabel = "Учётная запись ChatGPT";
constexpr std::string_view kNotConfirmed = "Вход или доступ к подписке ChatGPT не подтверждён в браузере";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kBadHostId = "Некорректный идентификатор Mirrowlane";
constexpr std::size_t kMaxRegistrationId = 256;
constexpr std::size_t kHostIdLimit = 4096;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID in one of its usual spellings: hyphenated, 32 plain digits, in braces, or with a
// further "urn:uuid:" prefix; letter case free.
std::optional<std::string> uuid_error(std::string_view text) {
    // At most one wrapper is removed. Braces count only at length 38, and dropping both leaves the
    // 36 characters of the hyphenated form.
    if (text.starts_with(kUrnPrefix)) text.remove_prefix(kUrnPrefix.size());
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c))
                return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-]";
        return std::nullopt;
    }
    // The length reported is what remains after a prefix or braces were removed, not that of the
    // text passed in.
    if (text.size() != 36)
        return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23, and 32 digits
        // plus 4 hyphens make the 36 checked above.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return "invalid group: expected 8-4-4-4-12 hexadecimal digits";
    }
    return std::nullopt;
}

// Accepts 1 to 256 ASCII letters, digits, hyphens, dots and underscores. The ranges are spelled
// out, so the answer does not depend on the locale.
bool valid_registration_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxRegistrationId || id == kFirstClient) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

std::string temporary_name() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".tmp";
    // Reading each byte as unsigned keeps the index from going negative. A byte of 200, for
    // example, gives 200 % 62 = 14, the letter O.
    for (unsigned char b : ai::chatgpt::random_bytes(6)) name += kChars[b % 62];
    return name;
}

// Writes `text` to a new file at `path`, never over one that exists: false when it does.
Result<bool> create_exclusively(const fs::path& path, std::string_view text) {
    // The text goes to a temporary name in the target's own folder first and is then put in place
    // whole, so a reader of `path` does not meet a half-written file.
    const fs::path folder = path.parent_path();
    auto dir = open_folder(folder);
    if (!dir) return system_error(dir.error());
    PendingFile file = TRY(PendingFile::write(dir->get(), temporary_name(), text));
    return file.place_if_absent(path.filename().native());
}

// The settings keep a provider that is connected once the sign-in is saved.
Result<void> settings_after_sign_in(AppState& state) {
    // Held for this step alone: the settings commands take the same lock and would otherwise wait
    // as long as the user stays in the browser.
    std::lock_guard operation(state.operation_lock);
    return keep_connected_selection(state);
}

}  // namespace

Result<std::string> load_host_id(const fs::path& path) {
    // A pass repeats only when the file was absent on opening but present when the new one was to
    // be placed. The next pass then reads the id that got there first.
    while (true) {
        auto fd = open_for_reading(path);
        if (fd) {
            std::string text = TRY(read_open_file(fd->get(), kHostIdLimit));
            if (!text.starts_with(kUrnPrefix)) return Error(std::string(kBadHostId));
            // The text is not trimmed, so a stored id followed by a newline leaves 37 characters
            // after the prefix and is refused. A malformed file is reported and left alone, not
            // replaced by a new id.
            if (auto error = uuid_error(std::string_view(text).substr(kUrnPrefix.size())))
                return Error(*error).context(std::string(kBadHostId));
            return text;
        }
        // Only a missing file leads to a new id. Any other failure, such as a denied read, is
        // returned, since the installation may already have an id there.
        if (fd.error() != ENOENT) return system_error(fd.error());
        if (path.parent_path().empty()) return Error(std::string(kNoDataFolder));
        std::string text = std::string(kUrnPrefix) + new_uuid_v4();
        // Another run may have made the file meanwhile: then its id is the one to use.
        if (TRY(create_exclusively(path, text))) return text;
    }
}

Result<std::string> check_registration_id(const std::optional<std::string>& requested,
                                          const std::optional<std::string>& returned) {
    // Asked for "a" and given "b" fails, asked for "a" and given nothing yields "a", and a first
    // sign-in that is given nothing fails below. The chosen id is validated even when it is the
    // caller's own.
    if (requested && returned && *requested != *returned) return Error("Регистрация ChatGPT изменилась во время входа");
    const std::optional<std::string>& id = returned ? returned : requested;
    if (!id) return Error("OpenAI не вернул идентификатор регистрации Mirrowlane");
    if (!valid_registration_id(*id)) return Error("Некорректный идентификатор регистрации ChatGPT");
    return *id;
}

std::string chatgpt_authorize_url(const AuthorizeParts& p) {
    ai::chatgpt::Form query = {{"client_id", p.account ? *p.account : std::string(kFirstClient)},
                               {"ext_agent_host_id", p.host_id},
                               {"response_type", "code"},
                               {"redirect_uri", p.redirect_uri},
                               {"scope", std::string(kScope)},
                               {"resource", ai::chatgpt::api_base()},
                               {"state", p.state},
                               {"nonce", p.nonce},
                               {"code_challenge", p.challenge},
                               {"code_challenge_method", "S256"}};
    // Exactly one of three parameters is added: the agent's name for a first sign-in, the ID token
    // for a renewal that has a usable one, or a request for consent for any other renewal.
    if (!p.account) query.emplace_back("agent_name_hint", std::string(kAgentName));
    else if (p.id_token_hint) query.emplace_back("id_token_hint", *p.id_token_hint);
    else query.emplace_back("prompt", "consent");
    return ai::chatgpt::sign_in_origin() + "/api/accounts/authorize?" + ai::chatgpt::form_encode(query);
}

Result<ai::chatgpt::Accounts> chatgpt_sign_in(const std::optional<std::string>& account, AppState& state,
                                              const AppHandle& app, Language language, std::stop_token stop) {
    ChatgptCredentials& chatgpt = state.chatgpt;
    // A second sign-in fails at once instead of queueing behind one that may wait for the user
    // until the deadline.
    std::unique_lock gate(chatgpt.sign_in_gate, std::try_to_lock);
    if (!gate.owns_lock()) return Error("Вход в ChatGPT уже выполняется");

    // A copy, because the vault's own entry may change or go once the lock below is released.
    std::optional<ai::chatgpt::Profile> renewed;
    {
        std::lock_guard lock(chatgpt.vault);
        auto loaded = load_vault(chatgpt);
        // A file that can never be opened again starts the sign-in afresh; it is replaced only
        // once the new sign-in is saved.
        const Vault fresh;
        // vault_never_opens looks at the failure load_vault has just remembered, so it must come
        // after that call. `fresh` is empty, so renewing an account still ends in "not found"
        // here.
        if (!loaded && vault_never_opens(chatgpt)) loaded = &fresh;
        const Vault& vault = *TRY(std::move(loaded));
        if (account) {
            auto found = vault.profiles.find(*account);
            if (found == vault.profiles.end()) return Error("Учётная запись не найдена");
            renewed = found->second;
        }
    }
    const std::string host_id = TRY(load_host_id(chatgpt.paths.host_id));
    // The listener must be open before the address is built, because the redirect address comes
    // from it.
    LoopbackListener listener = TRY(LoopbackListener::open());
    AuthorizeParts parts{.account = account, .host_id = host_id, .redirect_uri = listener.redirect_uri()};
    parts.state = new_oauth_state();
    parts.nonce = new_oauth_state();
    // The verifier stays in this process until the token request. The browser carries only the
    // challenge derived from it, so an intercepted code is not enough to get tokens.
    const std::string verifier = new_oauth_state();
    parts.challenge = pkce_challenge(verifier);
    if (renewed && renewed->tokens && ai::chatgpt::has_subscription_scope(*renewed->tokens))
        parts.id_token_hint = renewed->tokens->id;

    // Taken before the browser is launched, so the time the launch needs counts against the limit.
    const auto opened = std::chrono::steady_clock::now();
    if (!app.open_url || !app.open_url(chatgpt_authorize_url(parts)))
        return Error(language == Language::en ? "Could not open the browser to sign in to ChatGPT"
                                              : "Не удалось открыть браузер для входа в ChatGPT");
    CallbackSettings settings{.expected_state = parts.state,
                              .english = language == Language::en,
                              .not_confirmed_message = std::string(kNotConfirmed),
                              .deadline = opened + sign_in_limit()};
    const CallbackOutcome outcome = TRY(serve_loopback_callback(listener, settings, stop));
    // The callback has arrived or the wait is over, so the listener is dropped before any further
    // network calls.
    listener = {};
    if (outcome.kind == CallbackOutcome::Kind::timed_out) return Error(std::string(kSignInTimedOut));
    if (outcome.kind == CallbackOutcome::Kind::stopped) return Error("Вход в ChatGPT прерван");

    // A first sign-in has no `account`, so the callback must bring the id. A renewal may omit it
    // but may not change it.
    const std::string registration = TRY(check_registration_id(account, outcome.callback.client_id));
    const ai::HttpTransport transport = ai_http_transport(state.http);
    // OAuth requires the same redirect address here as in the authorize request.
    auto exchanged = TRY(ai::chatgpt::token_request(transport, {{"grant_type", "authorization_code"},
                                                                {"client_id", registration},
                                                                {"code", outcome.callback.code},
                                                                {"code_verifier", verifier},
                                                                {"redirect_uri", parts.redirect_uri},
                                                                {"resource", ai::chatgpt::api_base()}}));
    if (std::holds_alternative<ai::chatgpt::ExpiredGrant>(exchanged))
        return Error(std::string(ai::chatgpt::kExpiredText));
    auto& reply = std::get<ai::chatgpt::TokenReply>(exchanged);
    if (!reply.id_token) return Error("OpenAI не вернул подтверждение личности");
    // The nonce ties the ID token to this very attempt. This must run before `reply` is moved from
    // below.
    const ai::chatgpt::Identity identity =
        TRY(ai::chatgpt::verify_chatgpt_id_token(transport, *reply.id_token, registration, parts.nonce, unix_now()));
    if (renewed && identity.sub != renewed->subject) return Error("В браузере выбрана другая учётная запись ChatGPT");
    ai::chatgpt::Tokens tokens = TRY(ai::chatgpt::check_token_reply(std::move(reply), std::nullopt, unix_now()));

    ai::chatgpt::Accounts accounts;
    {
        std::lock_guard lock(chatgpt.vault);
        // Loaded again because accounts may have changed while the browser was open, so the
        // earlier view is not reused. Whether the file must be replaced is decided anew as well.
        auto loaded = load_vault(chatgpt);
        const bool replacing = !loaded && vault_never_opens(chatgpt);
        Vault vault = replacing ? Vault{} : *TRY(std::move(loaded));
        // The same subject under this id is a renewal and gets overwritten. A different subject is
        // refused, so one person's profile is not replaced by another's.
        if (auto found = vault.profiles.find(registration);
            found != vault.profiles.end() && found->second.subject != identity.sub)
            return Error("Эта регистрация ChatGPT принадлежит другой учётной записи");
        std::string label(kDefaultLabel);
        // An email of nothing but white space counts as missing, and the name is tried next. With
        // neither, the default label stays.
        if (identity.email && !trim_white_space(*identity.email).empty()) label = *identity.email;
        else if (identity.name) label = *identity.name;
        vault.profiles[registration] = {identity.sub, std::move(label), std::move(tokens)};
        vault.active = registration;
        accounts = TRY(replacing ? replace_unreadable_vault(chatgpt, std::move(vault), unix_now())
                                 : save_vault(chatgpt, std::move(vault)));
    }
    // Released before the operation lock is taken, so the two are not held together here. The
    // account is already saved, and an error from the settings step does not undo it.
    gate.unlock();
    TRY(settings_after_sign_in(state));
    return accounts;
}

}  // namespace mirrowlane::app
