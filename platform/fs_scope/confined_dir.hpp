#pragma once

// A directory handle that every later path is resolved beneath: openat2 with RESOLVE_BENEATH
// where the kernel has it, else a walk one name at a time that follows no link. Files are
// opened without following a final link and checked by fstat after the open.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane::platform {

class ConfinedDir {
public:
    // The folder itself (its own path may go through links); the system's message on failure,
    // "Not a directory" when it names something else.
    static Result<ConfinedDir> open(const std::filesystem::path& folder);

    // A directory below this one, "/"-separated, never leaving it.
    Result<ConfinedDir> open_directory(std::string_view relative) const;

    // The entry `name` (one name) without following a final link.
    Result<struct stat> entry(std::string_view name) const;
    // Whether this process may write the entry.
    bool writable(std::string_view name) const;

    // `name` opened for reading without following a link; the error names what it found.
    Result<UniqueFd> open_for_reading(std::string_view name) const;
    // For writing a file in it (PendingFile) and other calls relative to it.
    int fd() const { return fd_.get(); }

private:
    explicit ConfinedDir(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The regular file `relative` below the directory `dir`, opened for reading in one step when no
// link lies on the way (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS); -1 with errno
// otherwise (ELOOP for a link, ENOSYS where the kernel has no openat2), and the caller takes the
// slower way that resolves links itself.
int open_file_beneath_without_links(int dir, const std::string& relative, off_t* size = nullptr);

// Test hook: walk without openat2, as on kernels that refuse it.
void set_confined_dir_without_openat2_for_tests(bool without);

}  // namespace mirrowlane::platform
