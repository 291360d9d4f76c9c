#pragma once

// Setting up the account part of the application state: the account service's addresses, the
// files kept for it in the data directory and the session token kept in the credential store.

#include <filesystem>
#include <memory>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"

namespace mirrowlane::app {

inline constexpr std::string_view kDefaultAccountApiUrl = "https://mirrowlane.app/api/";
inline constexpr std::string_view kDefaultAccountWebUrl = "https://mirrowlane.app/";
// The credential-store service of the session token; the user name is the account key.
inline constexpr std::string_view kAccountCredentialService = "app.fernhold.reader.account";

// Reads the addresses from the environment (else the built-in ones), checks both and derives
// the account key and the pending sign-in file, and starts the session with the token stored
// for the account key, if one can be read. Fails with the address check's message only.
Result<std::unique_ptr<AccountService>> init_account_service(const std::filesystem::path& data_directory);

}  // namespace mirrowlane::app
