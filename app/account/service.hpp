#pragma once

// Setting up the account part of the application state: the account service's addresses, the
// files kept for it in the data directory and the (so far empty) session.

#include <filesystem>
#include <memory>

#include "app/lib/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kDefaultAccountApiUrl = "https://mirrowlane.app/api/";
inline constexpr std::string_view kDefaultAccountWebUrl = "https://mirrowlane.app/";

// Reads the addresses from the environment (else the built-in ones), checks both and derives
// the account key and the pending sign-in file. Fails with the address check's message.
Result<std::unique_ptr<AccountService>> init_account_service(const std::filesystem::path& data_directory);

}  // namespace mirrowlane::app
