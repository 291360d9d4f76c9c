#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirrowlane::sources {

// What source_file_state found: the digest of the file's bytes, no file, or a file that could
// not be examined or read (an unsafe path, no permission, too large, outside the folder).
struct FileState {
    enum class Kind : std::uint8_t { present, missing, unreadable };
    Kind kind = Kind::unreadable;
    std::string sha256;  // lower-case hex; present only
    friend bool operator==(const FileState&, const FileState&) = default;
};

// A file's digest as last read, with the metadata it was read under.
struct SourceVersion {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    // The inode too, so that a name swapped for a link to another file of the same size and
    // time is read again (and refused when the link leaves the folder).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Written less than kSettleNs before it was examined: a second write within the same clock
    // tick could keep time and size, so such an entry is never trusted and the file is read again.
    bool settled = false;
    std::string sha256;
};

// A source as the map records it, for changed_sources: which folder its file is in (an index
// into the folders passed alongside) and the digest it was written from. The views point into
// the caller's loaded map, so building the list copies nothing.
struct RecordedSource {
    std::size_t folder = 0;
    std::string_view path;
    std::string_view sha256;
};

// The digests of source files between passes, by (folder as stored, source path). The caller
// owns it and guards it with its own lock; files whose time and size are unchanged are not read.
class SourceVersions {
public:
    struct Key {
        std::string folder;
        std::string path;
        friend bool operator==(const Key&, const Key&) = default;
    };
    // A key looked up without copying its texts, carrying its hash so a pass hashes each text once.
    struct KeyRef {
        std::string_view folder;
        std::string_view path;
        std::size_t hash;
    };
    static std::size_t hash_of(std::string_view folder, std::string_view path);
    static std::size_t hash_of(std::size_t folder_hash, std::string_view path);
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const { return hash_of(key.folder, key.path); }
        std::size_t operator()(const KeyRef& key) const { return key.hash; }
    };
    struct KeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.path == b.path && a.folder == b.folder;
        }
    };

    std::size_t size() const { return entries_.size(); }
    bool contains(const Key& key) const { return entries_.contains(key); }
    const SourceVersion* find(const Key& key) const;
    // A full recheck: every file is read again.
    void clear() { entries_.clear(); }

private:
    friend FileState source_file_state(SourceVersions&, const std::filesystem::path&, std::string_view);
    friend std::vector<std::size_t> changed_sources(SourceVersions&, std::span<const std::filesystem::path>,
                                                    std::span<const RecordedSource>);
    std::unordered_map<Key, SourceVersion, KeyHash, KeyEqual> entries_;
};

// Files whose last write is less than this old when examined are read again on the next pass.
inline constexpr std::int64_t kSettleNs = 2'000'000'000;

// The state of `folder`/`source_path`, through the table: an unsafe path is unreadable; a path
// that is not there, runs through a non-folder, or names a folder is missing; a table entry with
// the file's current time, size and inode answers without reading; otherwise the file is read
// confined to the folder and its digest recorded.
FileState source_file_state(SourceVersions& versions, const std::filesystem::path& folder,
                            std::string_view source_path);

// The indices, in order, of the sources whose file is missing or no longer has the recorded
// digest; a file that cannot be read changes nothing. `folders` are the paths as stored for the
// project, not made canonical. Each distinct (folder, path) is examined once, each folder opened
// once, and the table is left holding only the keys asked about.
std::vector<std::size_t> changed_sources(SourceVersions& versions, std::span<const std::filesystem::path> folders,
                                         std::span<const RecordedSource> sources);

}  // namespace mirrowlane::sources
