/*
 * Wraps POSIX and Linux file calls into whole-file writes, bounded reads, and opens, removals and
 * renames inside an open folder. The replacing writes keep one order: fill a temporary, sync it,
 * close it, rename it, then sync the folder, so that the final name does not come to stand for
 * half-written content. PendingFile splits that order into a writing and a placing step, and its
 * pending_ flag says whether the temporary still has to be removed. Failures come back either as a
 * bare errno or as an Error made from one.
 */
#include "core/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane {
namespace {

// Linux moves at most about 2 GiB per read or write call; stay well below.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Any error but an interruption is left in errno for the caller to read.
int sync(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Settles the mode before the first byte is written. A failure leaves the temporary where it is;
// write_file_atomically removes it.
Result<void> write_temporary(const std::filesystem::path& tmp, std::string_view bytes, mode_t mode) {
    // With O_NOFOLLOW a symlink at the temporary name fails with ELOOP, so the file it points to
    // is not truncated.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return system_error(errno);
    // O_CREAT keeps the mode of a .tmp left over from a crash; never let that grant
    // more than this write asks for.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return system_error(errno);
    const mode_t current = st.st_mode & 07777;
    // Bits are only taken away: a leftover 0666 with mode 0600 becomes 0600, while a leftover 0600
    // with mode 0644 stays 0600.
    if ((current & ~mode) != 0 && ::fchmod(fd.get(), current & mode) != 0) return system_error(errno);
    TRY(write_all(fd.get(), bytes));
    if (sync(fd.get()) != 0) return system_error(errno);
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd.release()) != 0 && errno != EINTR) return system_error(errno);
    return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return system_error(errno);
    return sync_folder(fd.get());
}

// O_EXCL makes the open a claim on the name: it fails with EEXIST when anything has it, even a
// dangling link. The file starts at no more than 0600, and fill sets the wanted mode before
// writing.
int open_new_at(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    const std::string failed = "Не удалось записать файл " + target.string();
    // A path such as dir/ would otherwise get the temporary dir/.tmp, inside the folder itself.
    if (!target.has_filename()) return system_error(EISDIR).context(failed);
    std::filesystem::path tmp = target;
    tmp += ".tmp";

    Result<void> written = write_temporary(tmp, bytes, mode);
    // errno is turned into an error here, before the unlink below can change it. A directory at
    // the target makes the rename fail.
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = system_error(errno);
    if (!written) {
        ::unlink(tmp.c_str());
        return std::move(written).context(failed);
    }

    std::filesystem::path dir = target.parent_path();
    // A bare file name has an empty parent, which open would refuse; its rename took place in the
    // current directory.
    if (dir.empty()) dir = ".";
    return sync_directory(dir).context(failed);
}

Result<PendingFile> PendingFile::write(int folder, std::string temporary, std::string_view bytes, mode_t mode,
                                       std::optional<Owner> owner) {
    UniqueFd fd(open_new_at(folder, temporary));
    if (!fd) return system_error(errno);
    // The handle is made only after the exclusive open succeeded, so its destructor cannot remove
    // a file that was there before. If fill fails, the handle is still pending and takes the
    // temporary with it.
    PendingFile file(folder, std::move(temporary));
    TRY(file.fill(std::move(fd), bytes, mode, owner));
    return file;
}

Result<PendingFile> PendingFile::write_unused(int folder, const std::function<std::string()>& pick,
                                              std::string_view bytes, mode_t mode) {
    std::string temporary;
    UniqueFd fd;
    // Only EEXIST leads to another name; any other error ends the search. After 16 names in use
    // the result is EEXIST.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = pick();
        fd.reset(open_new_at(folder, temporary));
        if (!fd && errno != EEXIST) return system_error(errno);
    }
    if (!fd) return system_error(EEXIST);
    PendingFile file(folder, std::move(temporary));
    TRY(file.fill(std::move(fd), bytes, mode, std::nullopt));
    return file;
}

// The name is ours by now: a failure here leaves it to the handle to remove.
Result<void> PendingFile::fill(UniqueFd fd, std::string_view bytes, mode_t mode, std::optional<Owner> owner) {
    // The umask can only have taken bits away; this makes the mode exact.
    if (::fchmod(fd.get(), mode) != 0) return system_error(errno);
    // Where the owner may not be given away, the file stays the writer's.
    if (owner && ::fchown(fd.get(), owner->user, owner->group) != 0 && errno != EPERM) return system_error(errno);
    TRY(write_all(fd.get(), bytes));
    if (sync(fd.get()) != 0) return system_error(errno);
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd.release()) != 0 && errno != EINTR) return system_error(errno);
    return {};
}

// The source gives up its pending flag, so only one of the two handles removes the temporary.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(other.folder_), temporary_(std::move(other.temporary_)), pending_(std::exchange(other.pending_, false)) {}

PendingFile::~PendingFile() {
    // folder_ is a plain number that the handle neither owns nor closes, so the caller must keep
    // the folder open until here.
    if (pending_) ::unlinkat(folder_, temporary_.c_str(), 0);
}

Result<void> PendingFile::placed() {
    // Cleared before the sync: the temporary name is already gone, and after a failed sync the
    // destructor must not unlink a name that another writer may have taken since.
    pending_ = false;
    return sync_folder(folder_);
}

Result<void> PendingFile::replace(std::string_view name) {
    // When the rename fails, pending_ stays true and the destructor still cleans up.
    if (::renameat(folder_, temporary_.c_str(), folder_, std::string(name).c_str()) != 0) return system_error(errno);
    return placed();
}

Result<bool> PendingFile::place_if_absent(std::string_view name) {
    if (auto renamed = rename_without_replacing_at(folder_, temporary_, std::string(name)); !renamed) {
        // A name in use is an answer and not an error. Any other failure leaves the handle
        // pending.
        if (renamed.error() != EEXIST) return system_error(renamed.error());
        ::unlinkat(folder_, temporary_.c_str(), 0);
        pending_ = false;
        return false;
    }
    TRY(placed());
    return true;
}

Result<void> write_new_file_at(int folder, std::string_view temporary, std::string_view name, std::string_view bytes) {
    PendingFile file = TRY(PendingFile::write(folder, std::string(temporary), bytes));
    return file.replace(name);
}

Result<void> sync_folder(int folder) {
    // Some file systems cannot sync a directory; the rename stands there regardless.
    if (sync(folder) != 0 && errno != EINVAL && errno != ENOTSUP) return system_error(errno);
    return {};
}

Result<std::string> read_open_file(int fd, std::size_t limit) {
    // The extra byte tells a file of exactly limit bytes from a longer one. The largest size_t is
    // kept as it is, since adding one would wrap to 0 and nothing would be read.
    const std::size_t wanted = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    // The size is only a hint (the file may change, or be a pipe); one byte more
    // lets the end show up without growing the buffer.
    std::size_t hint = 4096;
    struct stat st{};
    // For a 4-byte file and a limit of 10 the buffer has 5 bytes: the first read brings 4, the
    // second returns 0 and ends the loop.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size) + 1;

    std::string content(std::min(wanted, hint), '\0');
    std::size_t got = 0;
    while (got < wanted) {
        // got is below wanted here, so the resize always adds room. Without room, read would be
        // asked for zero bytes and its 0 taken for the end of the file.
        if (got == content.size()) content.resize(std::min(wanted, std::max(content.size() * 2, std::size_t{4096})));
        const ssize_t n = ::read(fd, content.data() + got, std::min(content.size() - got, kMaxIo));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return content;
}

// A count below the buffer's size means the file ended; an empty buffer gives 0 without a read.
Result<std::size_t> read_into(int fd, std::span<char> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, std::min(buffer.size() - got, kMaxIo));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

namespace {

std::expected<ExaminedFile, int> examined(UniqueFd fd) {
    // Reads the errno left by the caller's open, so no other call may come between the two.
    if (!fd) return std::unexpected(errno);
    ExaminedFile file{.fd = std::move(fd), .status = {}};
    if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(errno);
    return file;
}

}  // namespace

std::expected<ExaminedFile, int> open_examined(const std::filesystem::path& path) {
    // O_NONBLOCK stays on the descriptor, so a later read of an empty pipe that has a writer fails
    // with EAGAIN, which read_open_file and read_into return as an error.
    return examined(UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

std::expected<ExaminedFile, int> open_examined_at(int folder, const std::string& name) {
    return examined(
        UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

std::expected<void, int> remove_at(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) return std::unexpected(errno);
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    const std::string failed = "Не удалось прочитать файл " + path.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return system_error(errno).context(failed);
    // A directory can be opened read-only, so its EISDIR comes from the read in here and not from
    // the open.
    return read_open_file(fd.get(), limit).context(failed);
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxIo));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        // A regular file that takes nothing would make this loop spin.
        if (n == 0) return system_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<UniqueFd, int> create_private_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// Does not sync, unlike the replacing writes. release hands the number over, so that it is not
// closed a second time.
Result<void> close_written(UniqueFd fd) {
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd.release()) != 0 && errno != EINTR) return system_error(errno);
    return {};
}

std::expected<void, int> rename_without_replacing_at(int folder, const std::string& from, const std::string& to) {
    // The kernel checks the new name and renames in one step; with a separate check, another
    // process could take the name in between.
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
    return {};
}

std::expected<UniqueFd, int> open_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

std::expected<UniqueFd, int> open_for_reading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

Result<bool> create_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Anything of that name counts, so false does not say that it is a folder or what its mode is.
    if (errno == EEXIST) return false;
    return system_error(errno);
}

}  // namespace mirrowlane
