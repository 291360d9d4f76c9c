#pragma once

// Opening a URI with the desktop's default handler and hearing whether one was found.

#include <string>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

// Hands a URI of any scheme to the desktop's default handler and waits for xdg-open's verdict,
// so that a desktop with no handler for the scheme is a failure: "No application opens " and the
// URI, over what xdg-open printed. MIRROWLANE_OPENER_LOG is honoured as by open_url.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace mirrowlane::platform
