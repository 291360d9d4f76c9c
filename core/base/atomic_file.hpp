#pragma once

#include "core/base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirrowlane {

// Replaces `target` with `bytes` through a synced sibling "<name>.tmp" (never via a symlink)
// renamed over it, with `mode` less the umask and never more than `mode`. On failure the .tmp file
// is removed and `target` is unchanged, unless only the closing directory sync failed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode = 0644);

// The content of `path`, at most `limit` + 1 bytes of it, so that a result longer than
// `limit` tells the caller the file is too large.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace mirrowlane
