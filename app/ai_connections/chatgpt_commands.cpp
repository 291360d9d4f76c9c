/*
 * Backs the settings' ChatGPT commands: it reports, selects and signs out accounts, reads usage
 * windows and registers the command handlers. Each operation loads the vault under its lock; those
 * that change it edit a copy and save that. Selecting and signing out first try the sign-in gate
 * and refuse at once if a sign-in holds it. Locks are taken in the order operation lock, gate,
 * vault, and new code must keep to it to avoid a deadlock.
 */
#include "app/ai_connections/chatgpt_commands.hpp"

#include <mutex>
#include <thread>

#include "app/ai_connections/ai_http.hpp"
#include "app/ai_connections/chatgpt_sign_in.hpp"
#include "app/ai_connections/chatgpt_vault.hpp"
#include "app/ai_connections/connection_settings.hpp"
#include "core/ai/chatgpt/service.hpp"

namespace mirrowlane::app {

namespace {

using ai::chatgpt::Accounts;
using ai::chatgpt::Vault;

constexpr std::string_view kWaitForSignIn = "Дождитесь завершения входа в ChatGPT";
constexpr std::string_view kNotRevoked =
    "Выход выполнен в Mirrowlane. OpenAI не подтвердил отзыв доступа. Доступом можно управлять в настройках ChatGPT.";

}  // namespace

Result<Accounts> chatgpt_status(AppState& state) {
    std::lock_guard lock(state.chatgpt.vault);
    return ai::chatgpt::accounts_of(*TRY(load_vault(state.chatgpt)));
}

Result<Accounts> chatgpt_select(AppState& state, const std::string& account) {
    // Waiting here could block for as long as the browser sign-in takes, so a busy gate becomes an
    // error.
    std::unique_lock gate(state.chatgpt.sign_in_gate, std::try_to_lock);
    if (!gate.owns_lock()) return Error(std::string(kWaitForSignIn));
    std::lock_guard lock(state.chatgpt.vault);
    // The edit is made on a copy, so if the save fails the previous account stays active in
    // memory.
    Vault copy = *TRY(load_vault(state.chatgpt));
    auto found = copy.profiles.find(account);
    // A signed-out profile stays in the list without tokens; it can be shown but not selected.
    if (found == copy.profiles.end() || !found->second.tokens) return Error("Авторизуйте эту учётную запись");
    copy.active = account;
    return save_vault(state.chatgpt, std::move(copy));
}

Result<Accounts> chatgpt_logout(AppState& state, const std::function<void(std::chrono::milliseconds)>& pause) {
    std::lock_guard operation(state.operation_lock);
    // This error stands if the gate is busy; every branch behind the gate overwrites it.
    Result<Accounts> outcome = Error(std::string(kWaitForSignIn));
    {
        std::unique_lock gate(state.chatgpt.sign_in_gate, std::try_to_lock);
        if (gate.owns_lock()) {
            std::lock_guard lock(state.chatgpt.vault);
            auto loaded = load_vault(state.chatgpt);
            if (!loaded) {
                outcome = std::move(loaded).error();
            } else if (const std::optional<std::string> active = (*loaded)->active; !active) {
                // Signing out with no active account is a success and returns the accounts
                // unchanged.
                outcome = ai::chatgpt::accounts_of(**loaded);
            } else {
                Vault copy = **loaded;
                copy.active.reset();
                const std::string& account = *active;
                // Stays true when there is no refresh token, since then there is nothing to
                // revoke.
                bool confirmed = true;
                if (auto found = copy.profiles.find(account); found != copy.profiles.end()) {
                    // Takes the tokens out of the copy and keeps them just long enough for the
                    // revocation request.
                    auto tokens = std::exchange(found->second.tokens, std::nullopt);
                    // Only the refresh token outlives this machine; the others are dropped here.
                    if (tokens && tokens->refresh)
                        confirmed = ai::chatgpt::revoke_refresh_token(ai_http_transport(state.http), account,
                                                                      *tokens->refresh, pause);
                }
                // Saved whether or not the revocation was confirmed, so a network failure cannot
                // keep the user signed in here.
                outcome = save_vault(state.chatgpt, std::move(copy));
                // A failed save keeps its own error. Otherwise the caller gets the revocation
                // notice as an error, although the local sign-out is done.
                if (outcome && !confirmed) outcome = Error(std::string(kNotRevoked));
            }
        }
    }
    // Whatever happened above, the settings end on a connected provider.
    if (auto kept = keep_connected_selection(state); !kept) return std::move(kept).error();
    // Reached only when the selection check succeeded; its error replaces the outcome above. The
    // gate and the vault lock are already released by then.
    return outcome;
}

// Gives the stored windows for the active account's current access token. It neither refreshes the
// token nor checks its expiry, and returns an empty list when there is no such token.
std::vector<ai::UsageWindow> chatgpt_limits(AppState& state) {
    std::optional<std::string> key;
    {
        std::lock_guard lock(state.chatgpt.vault);
        auto loaded = load_vault(state.chatgpt);
        // An unreadable vault counts as no active account.
        const std::optional<std::string> active = loaded ? (*loaded)->active : std::nullopt;
        if (active) {
            const Vault& vault = **loaded;
            auto found = vault.profiles.find(*active);
            if (found != vault.profiles.end()) {
                const auto& tokens = found->second.tokens;
                // The key is derived from the access token, not from the account, so a refresh
                // changes it.
                if (tokens && tokens->access) key = ai::credential_key(*tokens->access);
            }
        }
    }
    // The vault lock is released here; the key is a value of its own and needs nothing from the
    // vault.
    if (!key) return {};
    return ai::chatgpt_windows_for(state.ai_usage, *key);
}

Result<void> keep_connected_selection(AppState& state) { return ensure_connected_selection(state); }

void register_chatgpt_commands(CommandTable& table) {
    // Turns a result into a JSON reply or passes its error on. The handlers capture it by value
    // because they outlive this function.
    auto accounts = [](Result<Accounts> result) -> Result<Reply> {
        if (!result) return std::move(result).error();
        return Reply::json_text(ai::chatgpt::accounts_text(*result));
    };
    table.add(
        "chatgpt_login", CommandMode::async,
        [accounts](AppState& state, const AppHandle& app, std::optional<std::string> account,
                   std::optional<Language> language, std::stop_token stop) {
            // Without a language from the caller, the sign-in uses Russian.
            return accounts(chatgpt_sign_in(account, state, app, language.value_or(Language::ru), stop));
        },
        param::state, param::app, param::optional_text("account"), param::optional_language(), param::stop);
    table.add(
        "chatgpt_status", CommandMode::async, [accounts](AppState& state) { return accounts(chatgpt_status(state)); },
        param::state);
    table.add(
        "chatgpt_select", CommandMode::async,
        [accounts](AppState& state, std::string account) { return accounts(chatgpt_select(state, account)); },
        param::state, param::text("account"));
    table.add(
        "chatgpt_logout", CommandMode::async,
        [accounts](AppState& state) {
            // The pause is passed in, so the revocation's waiting can be replaced by a caller that
            // must not sleep.
            return accounts(
                chatgpt_logout(state, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }));
        },
        param::state);
    table.add(
        "chatgpt_limits", CommandMode::async,
        [](AppState& state) { return Reply::json_text(ai::usage_windows_text(chatgpt_limits(state))); }, param::state);
    table.add(
        "chatgpt_usage", CommandMode::sync,
        [](const AppHandle& app) -> Result<void> {
            // The handle may come without an opener, so this is checked before the call.
            if (!app.open_url) return Error("No opener for web links");
            return app.open_url(ai::chatgpt::web_origin() + "/#settings/Usage");
        },
        param::app);
}

}  // namespace mirrowlane::app
