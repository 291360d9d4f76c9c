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
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to `temporary`, a name in the open `folder` that must not exist yet (a stale
// file of that name may be another writer's), syncs it and renames it over `name` in the same
// folder. The file is private to the user whatever the umask. On failure the temporary is
// removed; the error is the system's message.
Result<void> write_new_file_at(int folder, std::string_view temporary, std::string_view name, std::string_view bytes);

// The content of `path`, at most `limit` + 1 bytes of it, so that a result longer than
// `limit` tells the caller the file is too large.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// The same from a descriptor the caller opened (relative to a folder, without following links),
// read from where it stands; a failure is the system's message.
Result<std::string> read_open_file(int fd, std::size_t limit);

}  // namespace mirrowlane
