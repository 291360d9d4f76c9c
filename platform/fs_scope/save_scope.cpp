#include "platform/fs_scope/save_scope.hpp"

#include "core/base/atomic_file.hpp"

namespace mirrowlane::platform {

void SaveScope::grant(const std::filesystem::path& path) {
    if (!path.is_absolute()) invariant_failed("a save dialog's path is absolute");
    std::lock_guard lock(mutex_);
    granted_.insert(path.native());
}

bool SaveScope::admits(const std::filesystem::path& path) const {
    // The very text the dialog returned: no normalising, since "a/../b" need not name "b" when
    // "a" is a link.
    std::lock_guard lock(mutex_);
    return granted_.contains(path.native());
}

Result<void> SaveScope::write(const std::filesystem::path& path, std::string_view bytes) const {
    if (!admits(path)) return Error(not_granted_text(path));
    return write_file_atomically(path, bytes);
}

std::string not_granted_text(const std::filesystem::path& path) {
    return "Writing to " + path.string() + " is not allowed: it was not chosen in a save dialog";
}

}  // namespace mirrowlane::platform
