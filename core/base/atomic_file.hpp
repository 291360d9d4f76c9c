#pragma once

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirrowlane {

// Replaces `target` with `bytes` through a synced sibling "<name>.tmp" (never via a symlink)
// renamed over it, with `mode` less the umask and never more than `mode`. On failure the .tmp file
// is removed and `target` is unchanged, unless only the closing directory sync failed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

// A file written and synced under a temporary name of an open folder, not yet in its place. It
// is made new (a stale file of that name may be another writer's, and is left alone) with exactly
// its mode whatever the umask; the temporary is removed on any failure, and with the handle
// unless it was put in place. Errors are the system's messages.
class PendingFile {
public:
    struct Owner {
        uid_t user;
        gid_t group;
    };

    // `folder` stays open for the handle's life.
    static Result<PendingFile> write(int folder, std::string temporary, std::string_view bytes, mode_t mode = 0600,
                                     std::optional<Owner> owner = std::nullopt);
    // The same under the first of a few names from `pick` that no file has yet.
    static Result<PendingFile> write_unused(int folder, const std::function<std::string()>& pick,
                                            std::string_view bytes, mode_t mode = 0600);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    // Renames the file over `name` in its folder and syncs the folder, so that the rename lasts.
    // When only the folder's sync failed, the file is in place all the same.
    Result<void> replace(std::string_view name);
    // The same, unless a file named `name` exists: false then, and the temporary is removed.
    Result<bool> place_if_absent(std::string_view name);

    const std::string& temporary() const { return temporary_; }

private:
    PendingFile(int folder, std::string temporary) : folder_(folder), temporary_(std::move(temporary)) {}
    Result<void> fill(UniqueFd fd, std::string_view bytes, mode_t mode, std::optional<Owner> owner);
    Result<void> placed();

    int folder_;
    std::string temporary_;
    bool pending_ = true;
};

// Writes `bytes` to `temporary`, a name in the open `folder` that must not exist yet, and puts it
// over `name`, as PendingFile does; the file is private to the user.
Result<void> write_new_file_at(int folder, std::string_view temporary, std::string_view name, std::string_view bytes);

// Syncs an open folder, retrying an interrupted call; a file system that cannot sync a folder
// counts as done.
Result<void> sync_folder(int folder);

// The content of `path`, at most `limit` + 1 bytes of it, so that a result longer than
// `limit` tells the caller the file is too large.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

// The same from a descriptor the caller opened (relative to a folder, without following links),
// read from where it stands; a failure is the system's message.
Result<std::string> read_open_file(int fd, std::size_t limit);

// Reads from where `fd` stands until `buffer` is full or the file ends, going on after short and
// interrupted reads: the count read; a failure is the system's message.
Result<std::size_t> read_into(int fd, std::span<char> buffer);

// A file opened for reading by an open that never waits (a pipe or a device opens at once, and
// is no terminal of this process), with what fstat found on it.
struct ExaminedFile {
    UniqueFd fd;
    struct stat status;
    bool is_regular() const { return S_ISREG(status.st_mode); }
};
// `path`, links followed; or the errno of the open or of the fstat.
std::expected<ExaminedFile, int> open_examined(const std::filesystem::path& path);
// The entry `name` of the open `folder`, a final link not followed; or the errno.
std::expected<ExaminedFile, int> open_examined_at(int folder, const std::string& name);

// Removes the entry `name` (not a folder) of the open `folder`; the errno when it cannot.
std::expected<void, int> remove_at(int folder, const std::string& name);

// `folder` opened for calls relative to it (and to sync it), or the errno.
std::expected<UniqueFd, int> open_folder(const std::filesystem::path& folder);

// `path` opened for reading, links followed, or the errno.
std::expected<UniqueFd, int> open_for_reading(const std::filesystem::path& path);

// Makes `path` a new folder that only the user may use: false when something has that name.
Result<bool> create_private_folder(const std::filesystem::path& path);

// Writes all of `bytes`, going on after short and interrupted writes; the system's message.
Result<void> write_all(int fd, std::string_view bytes);

// A new file at `path` for writing, made only for the user (less the umask), or the errno; a file
// of that name already there is never opened.
std::expected<UniqueFd, int> create_private_file(const std::filesystem::path& path);

// Closes a file written through `fd`, so that a failure the close reports is seen.
Result<void> close_written(UniqueFd fd);

// Renames `from` to `to` in the open `folder`, never over an existing file; the errno when not.
std::expected<void, int> rename_without_replacing_at(int folder, const std::string& from, const std::string& to);

}  // namespace mirrowlane
