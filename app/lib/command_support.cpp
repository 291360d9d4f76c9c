/*
 * Answers who is signed in and whether that account may see a project, and trims optional text for
 * commands. State without an account part counts as signed out.
 */
#include "app/lib/command_support.hpp"

#include "core/base/text.hpp"
#include "core/store/links.hpp"

namespace mirrowlane::app {

std::optional<history::Author> signed_in_author(AppState& state) {
    if (!state.account) return std::nullopt;
    // Held until the return, so id and name come from the same session; the result is a copy.
    std::lock_guard lock(state.account->session.mutex);
    const AccountSession& session = state.account->session.value;
    if (!session.account_id) return std::nullopt;
    return history::Author{*session.account_id, session.name.value_or("")};
}

std::optional<std::string> signed_in_account_id(AppState& state) {
    if (!state.account) return std::nullopt;
    return current_account_id(*state.account);
}

Result<void> check_project_visible(AppState& state, std::string_view project_id) {
    const auto account = signed_in_account_id(state);
    // Being signed out is passed on as an empty account, leaving the decision to the store. A
    // store failure is returned as it is, apart from the read-only refusal below.
    const bool may = TRY(store::project_link_account(
        state.store, project_id, account ? std::optional<std::string_view>(*account) : std::nullopt));
    if (!may) return Error(std::string(kShareReadOnly));
    return {};
}

std::optional<std::string> non_empty_trimmed(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_empty_trimmed(std::string_view(*text));
}

}  // namespace mirrowlane::app
