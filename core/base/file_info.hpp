#pragma once

// What a path names, asked of the file system.

#include <expected>
#include <filesystem>

namespace mirrowlane {

// Links are followed, so a link to a folder is a folder; a path that cannot be looked at
// (absent, or behind a folder without search permission) is missing.
enum class FileKind : unsigned char { missing, directory, regular, other };
FileKind file_kind(const std::filesystem::path& path);

// The absolute form of an existing path with every link, "." and ".." resolved, or the errno.
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path);

}  // namespace mirrowlane
