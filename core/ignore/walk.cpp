#include "core/ignore/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/ignore/patterns.hpp"

namespace mirrowlane::ignore {
namespace {

namespace fs = std::filesystem;

// git does not read ignore files larger than this either.
constexpr std::size_t kIgnoreFileLimit = 100 * 1024 * 1024;

// The patterns of the ignore file `name` in the open folder, not through a link; none when it is
// missing, unreadable or holds no pattern.
std::optional<PatternList> read_ignore_file(int dir_fd, const char* name, std::string base) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = read_open_file(fd.get(), kIgnoreFileLimit);
    if (!text || text->size() > kIgnoreFileLimit) return std::nullopt;
    PatternList list = parse_ignore_file(*text, std::move(base));
    if (list.patterns.empty()) return std::nullopt;
    return list;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    auto text = read_file(path, 64 * 1024);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
}

// The folder holding a repository's shared files (info/exclude, config) for the worktree at
// `dir`: ".git" itself, or for a ".git" file the "gitdir:" it names and that folder's
// "commondir".
std::optional<fs::path> common_git_dir(const fs::path& dir) {
    fs::path dot_git = dir / ".git";
    std::error_code ec;
    const fs::file_status status = fs::status(dot_git, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(status)) return dot_git;
    if (!fs::is_regular_file(status)) return std::nullopt;
    auto text = read_small_file(dot_git);
    if (!text || !text->starts_with("gitdir:")) return std::nullopt;
    fs::path git_dir(trimmed(std::string_view(*text).substr(7)));
    if (git_dir.is_relative()) git_dir = dir / git_dir;
    if (auto common = read_small_file(git_dir / "commondir")) {
        fs::path common_dir(trimmed(*common));
        return common_dir.is_relative() ? git_dir / common_dir : common_dir;
    }
    return git_dir;
}

bool has_git(int dir_fd) { return ::faccessat(dir_fd, ".git", F_OK, 0) == 0; }

// The rules of one repository: its folder's place and what it excludes beside .gitignore.
struct Repository {
    std::size_t git_floor = 0;  // the first .gitignore list that belongs to it
    std::optional<PatternList> exclude;
    std::optional<PatternList> global;
};

class Walker {
public:
    Walker(const WalkOptions& options, const WalkFilter& keep, const WalkVisitor& visit)
        : options_(options), keep_(keep), visit_(visit) {}

    Result<void> run(const fs::path& root) {
        UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return system_error(errno);
        user_global_ = global_excludes_file(options_.environment, std::nullopt, root);
        // Paths are written from "/" without the leading slash, so that the ignore files of
        // the folders above the root and those below it share one form.
        path_ = base_of(root);
        root_offset_ = path_.size();
        load_ancestors(root);
        walk_dir(std::move(fd), 0);
        return {};
    }

private:
    static std::string base_of(const fs::path& dir) {
        std::string base = dir.string().substr(1);
        if (!base.empty()) base.push_back('/');
        return base;
    }

    // The global excludes file as a repository sees it (its own config may name another).
    std::optional<PatternList> global_for(const std::optional<fs::path>& common, std::string base,
                                          const fs::path& worktree) const {
        std::optional<fs::path> file = user_global_;
        if (common) file = global_excludes_file(options_.environment, *common / "config", worktree);
        if (!file) return std::nullopt;
        auto text = read_file(*file, kIgnoreFileLimit);
        if (!text || text->size() > kIgnoreFileLimit) return std::nullopt;
        PatternList list = parse_ignore_file(*text, std::move(base));
        if (list.patterns.empty()) return std::nullopt;
        return list;
    }

    // A repository whose worktree starts at `dir`, written as `base`; its .gitignore lists are
    // those pushed from now on.
    Repository repository_at(const fs::path& dir, const std::string& base) const {
        Repository repository;
        repository.git_floor = git_lists_.size();
        const std::optional<fs::path> common = common_git_dir(dir);
        if (common) {
            UniqueFd info(::open((*common / "info").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (info) repository.exclude = read_ignore_file(info.get(), "exclude", base);
        }
        repository.global = global_for(common, base, dir);
        return repository;
    }

    // The ignore files of the folders above the root: every ".ignore", and the ".gitignore"
    // files from the top of the root's repository down (all of them outside a repository).
    void load_ancestors(const fs::path& root) {
        std::vector<fs::path> chain;  // the root first, "/" last
        for (fs::path dir = root;; dir = dir.parent_path()) {
            chain.push_back(dir);
            if (dir == dir.parent_path()) break;
        }
        std::optional<std::size_t> top;  // the nearest folder holding ".git"
        for (std::size_t i = 0; i < chain.size() && !top; ++i) {
            UniqueFd fd(::open(chain[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (fd && has_git(fd.get())) top = i;
        }
        if (!top) {
            // Outside a repository git's rules still hold, anchored at the root.
            Repository outside;
            outside.global = global_for(std::nullopt, path_, root);
            repositories_.push_back(std::move(outside));
        }
        const std::size_t git_from = top ? *top : chain.size() - 1;
        for (std::size_t i = chain.size(); i-- > 1;) {
            const std::string base = base_of(chain[i]);
            UniqueFd fd(::open(chain[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) continue;
            if (top && i == *top) repositories_.push_back(repository_at(chain[i], base));
            if (auto list = read_ignore_file(fd.get(), ".ignore", base)) ignore_lists_.push_back(std::move(*list));
            if (i <= git_from)
                if (auto list = read_ignore_file(fd.get(), ".gitignore", base)) git_lists_.push_back(std::move(*list));
        }
    }

    bool ignored(std::string_view path, std::size_t basename, bool is_dir) const {
        // The deepest file with a matching pattern decides, and its last such pattern; any
        // ".ignore" outranks git's files.
        for (auto it = ignore_lists_.rbegin(); it != ignore_lists_.rend(); ++it)
            if (Verdict v = match_path(*it, path, basename, is_dir); v != Verdict::none) return v == Verdict::ignored;
        const Repository& repository = repositories_.back();
        for (std::size_t i = git_lists_.size(); i-- > repository.git_floor;)
            if (Verdict v = match_path(git_lists_[i], path, basename, is_dir); v != Verdict::none)
                return v == Verdict::ignored;
        for (const std::optional<PatternList>* list : {&repository.exclude, &repository.global})
            if (*list)
                if (Verdict v = match_path(**list, path, basename, is_dir); v != Verdict::none)
                    return v == Verdict::ignored;
        return false;
    }

    struct Listed {
        std::string name;
        unsigned char type;
    };

    // Reports the folder's entries and walks into its folders; false once the visitor ends the walk.
    // The listing comes first, so that only the ignore files a folder holds are opened.
    bool walk_dir(UniqueFd fd, std::size_t depth) {
        std::vector<Listed> entries;
        bool read_failed = false, git = false, dot_ignore = false, dot_gitignore = false;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
        if (dir) fd.release();  // the listing owns it now
        const int dir_fd = dir ? ::dirfd(dir.get()) : fd.get();
        if (!dir) {
            read_failed = true;
        } else {
            for (;;) {
                errno = 0;
                const dirent* entry = ::readdir(dir.get());
                if (!entry) {
                    read_failed = errno != 0;
                    break;
                }
                // Hidden names, "." and ".." among them, are never reported nor entered.
                const std::string_view name = entry->d_name;
                if (name.front() != '.') {
                    entries.push_back({entry->d_name, entry->d_type});
                    continue;
                }
                // A link named .git counts only when it leads somewhere, as the file system sees it.
                if (name == ".git") git = entry->d_type != DT_LNK || has_git(dir_fd);
                dot_ignore = dot_ignore || name == ".ignore";
                dot_gitignore = dot_gitignore || name == ".gitignore";
            }
        }

        const std::size_t ignore_mark = ignore_lists_.size();
        const std::size_t git_mark = git_lists_.size();
        const std::size_t repository_mark = repositories_.size();
        // A folder holding ".git" starts a repository of its own: the .gitignore files above
        // it no longer apply below it.
        if (git) {
            std::string here = "/" + path_;
            if (here.size() > 1) here.pop_back();
            repositories_.push_back(repository_at(here, path_));
        }
        if (dot_ignore)
            if (auto list = read_ignore_file(dir_fd, ".ignore", path_)) ignore_lists_.push_back(std::move(*list));
        if (dot_gitignore)
            if (auto list = read_ignore_file(dir_fd, ".gitignore", path_)) git_lists_.push_back(std::move(*list));

        const bool go_on = (!read_failed || report_error(depth)) && visit_entries(dir_fd, entries, depth);

        ignore_lists_.resize(ignore_mark);
        git_lists_.resize(git_mark);
        repositories_.resize(repository_mark);
        return go_on;
    }

    bool visit_entries(int fd, const std::vector<Listed>& entries, std::size_t depth) {
        const std::size_t dir_length = path_.size();
        for (const Listed& listed : entries) {
            path_.resize(dir_length);
            path_.append(listed.name);
            const EntryKind kind = kind_of(fd, listed);
            const bool is_dir = kind == EntryKind::directory;
            if (ignored(path_, dir_length, is_dir)) continue;
            const std::string_view path(path_);
            const WalkEntry entry{path.substr(root_offset_), path.substr(dir_length), depth + 1, kind};
            if (!keep_(entry)) continue;
            if (!visit_(entry)) return false;
            if (!is_dir || depth + 1 >= options_.max_depth) continue;
            UniqueFd child(::openat(fd, listed.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            path_.push_back('/');
            if (!child) {
                if (!report_error(depth + 1)) return false;
                continue;
            }
            if (!walk_dir(std::move(child), depth + 1)) return false;
        }
        path_.resize(dir_length);
        return true;
    }

    // A folder whose entries could not be listed, reported under its own path.
    bool report_error(std::size_t depth) {
        std::string_view path = std::string_view(path_).substr(root_offset_);
        if (path.ends_with('/')) path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        const WalkEntry entry{path, slash == std::string_view::npos ? path : path.substr(slash + 1), depth,
                              EntryKind::error};
        return visit_(entry);
    }

    static EntryKind kind_of(int fd, const Listed& listed) {
        switch (listed.type) {
        case DT_REG: return EntryKind::file;
        case DT_DIR: return EntryKind::directory;
        case DT_LNK: return EntryKind::symlink;
        case DT_UNKNOWN: break;
        default: return EntryKind::other;
        }
        // Some file systems leave the type to a stat.
        struct stat st{};
        if (::fstatat(fd, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::error;
        if (S_ISREG(st.st_mode)) return EntryKind::file;
        if (S_ISDIR(st.st_mode)) return EntryKind::directory;
        if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
        return EntryKind::other;
    }

    const WalkOptions& options_;
    const WalkFilter& keep_;
    const WalkVisitor& visit_;
    std::string path_;
    std::size_t root_offset_ = 0;
    std::optional<fs::path> user_global_;
    std::vector<PatternList> ignore_lists_;
    std::vector<PatternList> git_lists_;
    std::vector<Repository> repositories_;
};

}  // namespace

Result<void> walk_folder(const fs::path& root, const WalkOptions& options, const WalkFilter& keep,
                         const WalkVisitor& visit) {
    Walker walker(options, keep, visit);
    return walker.run(root);
}

}  // namespace mirrowlane::ignore
