/*
 * Hands out the active account's access token, spending the refresh token when the stored one is
 * close to expiry. Each path loads the vault under its lock, checks the active profile and its
 * tokens, and only then may go to the network. Changes are made on a copy of the vault and put in
 * place whole, so a failed step does not leave a half-changed vault in memory.
 */
#include "app/ai_connections/chatgpt_access.hpp"

#include <limits>
#include <mutex>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/chatgpt_vault.hpp"
#include "core/ai/chatgpt/service.hpp"

namespace mirrowlane::app {

namespace {

using ai::chatgpt::Tokens;
using ai::chatgpt::Vault;

constexpr std::string_view kSignInAgain = "Войдите через ChatGPT ещё раз";

// Stops at the maximum instead of wrapping: with b = 90, an a of max - 10 gives max, not 79. A
// wrapped sum would make an expired token look valid.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Result<std::string> chatgpt_access(ChatgptCredentials& chatgpt, const ai::HttpTransport& transport) {
    std::lock_guard lock(chatgpt.vault);
    const Vault& vault = *TRY(load_vault(chatgpt));
    if (!vault.active) return Error("Войдите через ChatGPT в настройках Mirrowlane");
    const std::string account = *vault.active;
    auto found = vault.profiles.find(account);
    if (found == vault.profiles.end()) return Error("Учётная запись ChatGPT не найдена");
    const ai::chatgpt::Profile& profile = found->second;
    if (!profile.tokens) return Error(std::string(kSignInAgain));
    const Tokens& tokens = *profile.tokens;
    if (!ai::chatgpt::has_subscription_scope(tokens) || !tokens.access)
        return Error("Подтвердите разрешение на использование подписки в браузере");
    const std::uint64_t now = unix_now();
    // With now = 1000 and the margin of 90, an expiry of 1091 is still used, while 1090 is
    // refreshed.
    if (tokens.expires > saturating_add(now, kRefreshMargin)) return *tokens.access;
    if (!tokens.refresh) return Error(std::string(kSignInAgain));

    auto outcome = TRY(ai::chatgpt::token_request(transport, {{"grant_type", "refresh_token"},
                                                              {"client_id", account},
                                                              {"refresh_token", *tokens.refresh},
                                                              {"resource", ai::chatgpt::api_base()}}));
    if (std::holds_alternative<ai::chatgpt::ExpiredGrant>(outcome)) {
        // The refresh token is dead: the account is signed out, and the settings show it so.
        Vault ended = vault;
        // The profile itself stays, so the account is still listed and only has to sign in again.
        ended.profiles[account].tokens.reset();
        ended.active.reset();
        TRY(save_vault(chatgpt, std::move(ended)));
        return Error(std::string(ai::chatgpt::kExpiredText));
    }
    auto& reply = std::get<ai::chatgpt::TokenReply>(outcome);
    if (reply.id_token) {
        auto identity =
            TRY(ai::chatgpt::verify_chatgpt_id_token(transport, *reply.id_token, account, std::nullopt, unix_now()));
        // This returns before anything is stored, so another account's tokens never enter this
        // profile.
        if (identity.sub != profile.subject) return Error("OpenAI вернул другую учётную запись");
    }
    // The old tokens go in as well, because a reply may leave out the refresh token, the id token
    // or the scope. The clock is read again since the requests above took time.
    Tokens fresh = TRY(ai::chatgpt::check_token_reply(std::move(reply), tokens, unix_now()));
    Vault updated = vault;
    updated.profiles[account].tokens = fresh;
    // The file write is separate from the cache update here, because save_vault leaves the memory
    // unchanged when its write fails.
    auto written = write_vault_file(chatgpt, updated);
    // The new tokens are the ones in use either way: the old refresh token may already be spent.
    chatgpt.cache = std::move(updated);
    // This call fails with the warning, but the next one finds the new token in the cache and
    // succeeds.
    if (!written)
        return std::move(written).error().context(
            "Новый вход ChatGPT не сохранён на диске; при следующем запуске может понадобиться войти заново");
    // Checked after storing, so later calls stop at the scope check above instead of spending
    // another refresh.
    if (!ai::chatgpt::has_subscription_scope(fresh) || !fresh.access)
        return Error("Разрешение на использование подписки ChatGPT отсутствует");
    return *fresh.access;
}

Result<std::string> chatgpt_access(AppState& state) {
    return chatgpt_access(state.chatgpt, ai_http_transport(state.http));
}

bool chatgpt_usable(ChatgptCredentials& chatgpt) {
    std::lock_guard lock(chatgpt.vault);
    auto loaded = load_vault(chatgpt);
    if (!loaded) return false;
    const Vault& vault = **loaded;
    if (!vault.active) return false;
    auto found = vault.profiles.find(*vault.active);
    if (found == vault.profiles.end()) return false;
    const std::optional<Tokens>& held = found->second.tokens;
    if (!held) return false;
    const Tokens& tokens = *held;
    // No margin and no request here: a token in its last 90 seconds counts as valid, and an
    // expired one needs a refresh token.
    return ai::chatgpt::has_subscription_scope(tokens) && (unix_now() < tokens.expires || tokens.refresh);
}

Result<std::vector<ai::ApiModel>> fetch_chatgpt_catalog(AppState& state) {
    const ai::HttpTransport transport = ai_http_transport(state.http);
    const std::string access = TRY(chatgpt_access(state.chatgpt, transport));
    // The vault lock is released: the catalog request itself needs none.
    return ai::chatgpt::fetch_chatgpt_models(transport, access, state.ai_usage);
}

}  // namespace mirrowlane::app
