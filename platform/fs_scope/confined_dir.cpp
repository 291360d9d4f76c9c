/*
 * Opens directories and files relative to a held directory descriptor, so that a path cannot lead
 * out of it. open_directory tries openat2 first and falls back to walk_beneath when the kernel
 * refuses that call; the calls on a single entry check the name and then use the *at functions.
 * Failures travel as errno inside the helpers and become a Result in the ConfinedDir methods. One
 * process-wide flag turns openat2 off for both of its users.
 */
#include "platform/fs_scope/confined_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/system_error.hpp"

namespace mirrowlane::platform {
namespace {

std::atomic<bool> without_openat2{false};

// A NUL is refused because c_str() would end the name there: the system would see "a" where the
// caller passed "a", NUL, "b".
bool is_single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// openat2 beneath `dir`; -1 with errno, ENOSYS or EPERM (seccomp) when the kernel refuses it.
int open_beneath(int dir, const std::string& path, int flags) {
    if (without_openat2) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // Links are still followed here as long as they stay beneath dir, whereas walk_beneath refuses
    // every link.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// The walk of kernels without openat2: every step a plain name, no link followed.
int walk_beneath(int dir, std::string_view path) {
    // The walk closes each directory as it moves on, so it starts from a duplicate and leaves the
    // caller's descriptor open. An empty path returns that duplicate.
    int current = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return -1;
    std::size_t at = 0;
    // For "a/b" at goes 0, 2, 4, and 4 > 3 ends the loop; empty parts, as in "a//b", are skipped.
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string name(path.substr(at, end - at));
        at = end + 1;
        if (name.empty() || name == ".") continue;
        // Refused even where it would stay inside, as in "a/..", with the errno openat2 gives for
        // leaving the directory.
        if (name == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so the result of openat is kept first.
        const int saved = errno;
        ::close(current);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        current = next;
    }
    return current;
}

}  // namespace

int open_file_beneath_without_links(int dir, const std::string& relative, off_t* size) {
    if (without_openat2) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK, which kept a fifo from hanging the open, means nothing to a regular file.
    if (size) *size = st.st_size;
    return fd;
}

void set_confined_dir_without_openat2_for_tests(bool without) { without_openat2 = without; }

Result<ConfinedDir> ConfinedDir::open(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    return ConfinedDir(UniqueFd(fd));
}

Result<ConfinedDir> ConfinedDir::open_directory(std::string_view relative) const {
    // Checked before either way is tried: walk_beneath skips empty parts and would take "/a" for
    // "a".
    if (relative.find('\0') != std::string_view::npos || relative.starts_with('/')) return system_error(EINVAL);
    int fd = open_beneath(fd_.get(), std::string(relative), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a refusal of the call itself leads to the walk; errors about the path, such as ENOENT
    // or EXDEV, stand.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = walk_beneath(fd_.get(), relative);
    if (fd < 0) return system_error(errno);
    return ConfinedDir(UniqueFd(fd));
}

Result<struct stat> ConfinedDir::entry(std::string_view name) const {
    if (!is_single_name(name)) return system_error(EINVAL);
    struct stat st{};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    return st;
}

bool ConfinedDir::writable(std::string_view name) const {
    return is_single_name(name) &&
           ::faccessat(fd_.get(), std::string(name).c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

Result<UniqueFd> ConfinedDir::open_for_reading(std::string_view name) const {
    if (!is_single_name(name)) return system_error(EINVAL);
    // O_NONBLOCK: a fifo swapped in must not hang the open.
    const int fd = ::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    UniqueFd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return system_error(errno);
    // Opening a directory read-only succeeds, so this check is what refuses it, along with fifos
    // and devices. It looks at the opened descriptor, so a later swap of the name cannot change
    // the answer.
    if (!S_ISREG(st.st_mode)) return system_error(EINVAL);
    ::fcntl(fd, F_SETFL, 0);
    return owned;
}

}  // namespace mirrowlane::platform
