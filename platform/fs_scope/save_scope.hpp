#pragma once

// Where the page may write files: only to a path that a save dialog returned in this session,
// exactly as it was returned. Nothing else on disk is reachable through the page's writes.

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

class SaveScope {
public:
    // Admits `path` (absolute, as the dialog returned it) for the rest of the session.
    void grant(const std::filesystem::path& path);
    bool admits(const std::filesystem::path& path) const;

    // Replaces the file at `path` with `bytes` atomically (a synced sibling ".tmp" renamed over
    // it). Fails, writing nothing, for a path that was not granted.
    Result<void> write(const std::filesystem::path& path, std::string_view bytes) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> granted_;
};

// "Writing to PATH is not allowed: it was not chosen in a save dialog".
std::string not_granted_text(const std::filesystem::path& path);

}  // namespace mirrowlane::platform
