#pragma once

// The outcome of one map-file import, as the page is told it.

#include <optional>
#include <string>

namespace mirrowlane::app {

struct ImportEvent {
    // The imported project's id on success.
    std::optional<std::string> id;
    // The error chain, outermost first, joined by ": ", on failure.
    std::optional<std::string> error;
    friend bool operator==(const ImportEvent&, const ImportEvent&) = default;
};

}  // namespace mirrowlane::app
