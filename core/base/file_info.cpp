/*
 * Answers questions about paths with stat and realpath, handing their failures back as return
 * values.
 */
#include "core/base/file_info.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace mirrowlane {

FileKind file_kind(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    return FileKind::other;
}

std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free, also when building the path throws.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::filesystem::path(resolved.get());
}

}  // namespace mirrowlane
