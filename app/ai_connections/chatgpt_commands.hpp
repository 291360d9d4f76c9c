#pragma once

// The ChatGPT account commands: the accounts and the active one, choosing one, signing out,
// the usage windows last seen, and the subscription's usage page.

#include <chrono>
#include <functional>
#include <string>

#include "app/commands/dispatch.hpp"
#include "app/state/app_state.hpp"
#include "core/ai/chatgpt/vault.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

void register_chatgpt_commands(CommandTable& table);

Result<ai::chatgpt::Accounts> chatgpt_status(AppState& state);
Result<ai::chatgpt::Accounts> chatgpt_select(AppState& state, const std::string& account);
// `pause` waits between revocation attempts (the tests' clock may skip it).
Result<ai::chatgpt::Accounts> chatgpt_logout(AppState& state,
                                             const std::function<void(std::chrono::milliseconds)>& pause);
std::vector<ai::UsageWindow> chatgpt_limits(AppState& state);

// Keeps the settings on a connected provider once the ChatGPT account may no longer be.
Result<void> keep_connected_selection(AppState& state);

}  // namespace mirrowlane::app
