#pragma once

// The credential store: small secrets (API keys, tokens, cipher keys) kept by the desktop's
// Secret Service (gnome-keyring, KeePassXC, ...) over D-Bus, one entry per service and user
// name. Values are bytes and come back exactly as written. Nothing here writes a file of its own,
// and no secret ever appears in an error text.
//
// Failures read "Couldn't access platform secure storage: ..." when the store cannot be reached
// or unlocked (no session bus, no Secret Service on it, a locked keyring, no answer in time), and
// "Platform secure storage failure: ..." for anything else the store reports.
//
// No call waits longer than `call_limit()`: a Secret Service that takes the request and never
// answers (its session gone, a prompt nobody sees) counts as out of reach, never as a missing
// entry. The call that ran out goes on in the background; until it ends, every other call fails
// at once in the same way, so that one silent store costs a caller one wait at most.
//
// Service and user names are UTF-8 text without NUL bytes; other names are refused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform::secrets {

// How long one call may wait for the store: 5 seconds, or less when
// MIRROWLANE_TEST_KEYRING_LIMIT_MS says so (never more).
std::chrono::milliseconds call_limit();

// The secret of the entry, or none when no such entry exists.
Result<std::optional<std::string>> read(std::string_view service, std::string_view user);

// Creates the entry or replaces its secret.
Result<void> write(std::string_view service, std::string_view user, std::string_view secret);

// Deletes the entry; an entry that does not exist counts as deleted.
Result<void> remove(std::string_view service, std::string_view user);

}  // namespace mirrowlane::platform::secrets
