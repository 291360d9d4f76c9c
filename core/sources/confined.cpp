#include "core/sources/confined.hpp"

#include "core/base/atomic_file.hpp"
#include "core/base/file_info.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/model/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace mirrowlane::sources {
namespace {

// More links than this in one walk are taken for a loop, as the kernel does.
constexpr int kMaxLinks = 40;

Error refusal(std::string_view prefix, std::string_view path) {
    std::string message;
    message.append(prefix).append(path);
    return Error(std::move(message));
}

Error refusal(std::string_view prefix, std::string_view path, int err) {
    return system_error(err).context(refusal(prefix, path).message());
}

// The names of a path between its "/" separators, without the empty and "." ones.
std::vector<std::string> parts_of(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::expected<std::string, int> read_link(int link_fd) {
    std::string target(256, '\0');
    for (;;) {
        // An O_PATH handle on the link itself, read with an empty name, cannot be swapped under us.
        const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The canonical path of an open directory, as the kernel names it; only links with an absolute
// target need it.
std::optional<std::vector<std::string>> canonical_parts(int dir_fd) {
    std::string proc = "/proc/self/fd/";
    proc.append(std::to_string(dir_fd));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return parts_of(target);
}

enum class Failure { not_found, outside, not_file, examine, open };

struct WalkError {
    Failure failure;
    int err = 0;
};

struct Walked {
    UniqueFd file;                   // open for reading when asked, else an O_PATH handle
    std::vector<std::string> names;  // the file's place below the folder, links resolved
};

std::unexpected<WalkError> failed(Failure failure, int err = 0) { return std::unexpected(WalkError{failure, err}); }
std::unexpected<WalkError> examine_failed(int err) {
    return failed(err == ENOENT ? Failure::not_found : Failure::examine, err);
}

void push_front(std::vector<std::string>& pending, std::vector<std::string> parts) {
    // `pending` is a stack whose back is the next name to walk.
    pending.insert(pending.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
}

// Walks `source_path` (already known to be safe) from `root` one name at a time.
std::expected<Walked, WalkError> walk(int root, std::string_view source_path, bool for_reading) {
    std::vector<std::string> pending;
    push_front(pending, parts_of(source_path));
    std::vector<UniqueFd> dirs;
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> root_parts;
    int links = 0;

    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            if (names.empty()) return failed(Failure::outside);
            names.pop_back();
            dirs.pop_back();
            continue;
        }
        const int here = dirs.empty() ? root : dirs.back().get();
        UniqueFd node(::openat(here, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) return examine_failed(errno);
        struct stat st{};
        if (::fstat(node.get(), &st) != 0) return examine_failed(errno);

        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return failed(Failure::examine, ELOOP);
            std::expected<std::string, int> target = read_link(node.get());
            if (!target) return examine_failed(target.error());
            if (target->starts_with('/')) {
                if (!root_parts) root_parts = canonical_parts(root);
                std::vector<std::string> parts = parts_of(*target);
                if (!root_parts || parts.size() < root_parts->size() ||
                    !std::equal(root_parts->begin(), root_parts->end(), parts.begin()))
                    return failed(Failure::outside);
                parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts->size()));
                dirs.clear();
                names.clear();
                push_front(pending, std::move(parts));
            } else {
                push_front(pending, parts_of(*target));
            }
            continue;
        }

        if (!pending.empty()) {
            if (!S_ISDIR(st.st_mode)) return failed(Failure::examine, ENOTDIR);
            names.push_back(std::move(name));
            dirs.push_back(std::move(node));
            continue;
        }

        if (!S_ISREG(st.st_mode)) return failed(Failure::not_file);
        if (for_reading) {
            // O_NOFOLLOW again, and the same inode as the one just examined: a link or a fifo
            // swapped in meanwhile is caught, and the name is walked once more.
            UniqueFd file(::openat(here, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            const int open_err = errno;
            struct stat now{};
            const bool same = file && ::fstat(file.get(), &now) == 0 && S_ISREG(now.st_mode) &&
                              now.st_dev == st.st_dev && now.st_ino == st.st_ino;
            if (!same) {
                if (!file && open_err != ENOENT && open_err != ELOOP) return failed(Failure::open, open_err);
                if (++links > kMaxLinks) return failed(Failure::examine, ELOOP);
                pending.push_back(std::move(name));
                continue;
            }
            node = std::move(file);
        }
        names.push_back(std::move(name));
        return Walked{std::move(node), std::move(names)};
    }
    // Every name climbed back: what is left is the folder itself.
    return failed(Failure::not_file);
}

constexpr std::string_view kInvalidPath = "Недопустимый путь: ";
constexpr std::string_view kCannotOpen = "Не удалось открыть ";
constexpr std::string_view kCannotCheck = "Не удалось проверить ";
constexpr std::string_view kOutside = "Исходник находится за пределами проекта: ";
constexpr std::string_view kNotFile = "Исходник не является файлом: ";
constexpr std::string_view kTooLarge = "Исходник слишком велик: ";

}  // namespace

std::expected<Folder, int> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Folder(fd);
}

Result<std::filesystem::path> resolve_source_path(const std::filesystem::path& folder, std::string_view source_path) {
    if (!model::is_safe_source_path(source_path)) return refusal(kInvalidPath, source_path);
    auto canonical = real_path(folder);
    if (!canonical) return refusal(kCannotOpen, source_path, canonical.error());
    std::expected<Folder, int> root = Folder::open(canonical->c_str());
    if (!root) return refusal(kCannotOpen, source_path, root.error());

    std::expected<Walked, WalkError> walked = walk(root->fd(), source_path, false);
    if (!walked) {
        switch (walked.error().failure) {
        case Failure::outside: return refusal(kOutside, source_path);
        case Failure::not_file: return refusal(kNotFile, source_path);
        case Failure::not_found:
        case Failure::examine:
        case Failure::open: return refusal(kCannotOpen, source_path, walked.error().err);
        }
    }
    std::filesystem::path path = std::move(*canonical);
    for (const std::string& name : walked->names) path /= name;
    return path;
}

Result<std::optional<std::string>> read_source_file(const Folder& folder, std::string_view source_path) {
    if (!model::is_safe_source_path(source_path)) return refusal(kInvalidPath, source_path);
    std::expected<Walked, WalkError> walked = walk(folder.fd(), source_path, true);
    if (!walked) {
        const WalkError& e = walked.error();
        switch (e.failure) {
        case Failure::not_found: return std::optional<std::string>();
        case Failure::outside: return refusal(kOutside, source_path);
        case Failure::not_file: return refusal(kNotFile, source_path);
        case Failure::examine: return refusal(kCannotCheck, source_path, e.err);
        case Failure::open: return refusal(kCannotOpen, source_path, e.err);
        }
    }
    std::string bytes = TRY(read_open_file(walked->file.get(), kSourceFileLimit));
    if (bytes.size() > kSourceFileLimit) return refusal(kTooLarge, source_path);
    return std::optional<std::string>(std::move(bytes));
}

namespace {

// The file `source_path` names, open for reading, refused as resolve_source_path refuses.
Result<UniqueFd> open_confined(const Folder& folder, std::string_view source_path) {
    if (!model::is_safe_source_path(source_path)) return refusal(kInvalidPath, source_path);
    std::expected<Walked, WalkError> walked = walk(folder.fd(), source_path, true);
    if (!walked) {
        switch (walked.error().failure) {
        case Failure::outside: return refusal(kOutside, source_path);
        case Failure::not_file: return refusal(kNotFile, source_path);
        case Failure::not_found:
        case Failure::examine:
        case Failure::open: return refusal(kCannotOpen, source_path, walked.error().err);
        }
    }
    return std::move(walked->file);
}

}  // namespace

Result<std::string> read_confined_file(const Folder& folder, std::string_view source_path, std::size_t limit) {
    UniqueFd file = TRY(open_confined(folder, source_path));
    return read_open_file(file.get(), limit);
}

Result<std::size_t> read_confined_file_into(const Folder& folder, std::string_view source_path,
                                            std::span<char> buffer) {
    UniqueFd file = TRY(open_confined(folder, source_path));
    return read_into(file.get(), buffer);
}

Result<std::optional<std::string>> read_source_file(const std::filesystem::path& folder, std::string_view source_path) {
    if (!model::is_safe_source_path(source_path)) return refusal(kInvalidPath, source_path);
    std::expected<Folder, int> root = Folder::open(folder);
    if (!root) {
        if (root.error() == ENOENT) return std::optional<std::string>();
        return refusal(kCannotCheck, source_path, root.error());
    }
    return read_source_file(*root, source_path);
}

}  // namespace mirrowlane::sources
