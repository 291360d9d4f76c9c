#pragma once

// A depth-first walk over a folder that skips hidden names and honours ignore files the way
// git does: ".gitignore" in every folder (and in the folders above the root, up to the
// repository's top), the repository's "info/exclude" and the user's global excludes file; and
// ".ignore" files, whose rules outrank all of git's. Git's rules apply whether or not the folder
// lies in a repository. Links are never followed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/ignore/git_config.hpp"

namespace mirrowlane::ignore {

enum class EntryKind : std::uint8_t { file, directory, symlink, other, error };

// One entry the walk met. The views last only for the call they are passed to.
struct WalkEntry {
    std::string_view path;  // below the root, "/" between names, the names' bytes as they are
    std::string_view name;  // the last name
    std::size_t depth = 0;  // number of names in `path`
    EntryKind kind = EntryKind::file;
};

struct WalkOptions {
    // Entries this many names deep are still met; folders there are not entered.
    std::size_t max_depth = 16;
    GitEnvironment environment = GitEnvironment::from_process();
};

// False drops the entry that the walk would otherwise report and, for a folder, all below it.
using WalkFilter = std::function<bool(const WalkEntry&)>;
// Receives every entry kept, in walk order: a folder before what it holds, each folder's
// entries in the order the system lists them. False ends the walk.
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks the folder at `root` (canonical). A folder below it that cannot be read is reported as
// an entry of kind error; only a root that cannot be opened fails the walk (the system's message).
Result<void> walk_folder(const std::filesystem::path& root, const WalkOptions& options, const WalkFilter& keep,
                         const WalkVisitor& visit);

}  // namespace mirrowlane::ignore
