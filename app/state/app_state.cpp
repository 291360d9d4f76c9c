/*
 * Reads the signed-in account's id under the session lock and returns it by value, so callers can
 * keep it after the lock is released.
 */
#include "app/state/app_state.hpp"

namespace mirrowlane::app {

std::optional<std::string> current_account_id(AccountService& account) {
    std::lock_guard lock(account.session.mutex);
    const auto& profile = account.session.value.profile;
    if (!profile) return std::nullopt;
    return profile->id;
}

std::optional<std::string> current_account_id(AppState& state) {
    if (!state.account) return std::nullopt;
    return current_account_id(*state.account);
}

}  // namespace mirrowlane::app
