#include "core/sources/versions.hpp"

#include "core/model/validation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "core/base/error.hpp"
#include "core/base/sha256.hpp"
#include "core/sources/confined.hpp"

namespace mirrowlane::sources {
namespace {

using Key = SourceVersions::Key;
using KeyRef = SourceVersions::KeyRef;
using Entries = std::unordered_map<Key, SourceVersion, SourceVersions::KeyHash, SourceVersions::KeyEqual>;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A state whose digest stays in the table: a pass answers hundreds of them and copies none.
struct Outcome {
    FileState::Kind kind;
    const std::string* sha256 = nullptr;  // present: the table's entry, which outlives the pass
};

constexpr Outcome kMissing{FileState::Kind::missing};
constexpr Outcome kUnreadable{FileState::Kind::unreadable};

// Paths and digests of a warm pass are compared thousands of times; both are short.
std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0xff51afd7ed558ccdULL;
    return h ^ (h >> 32);
}

std::size_t path_hash(std::string_view path) {
    const char* p = path.data();
    const std::size_t n = path.size();
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h, load64(p + i));
        // The last eight bytes, overlapping the word before: no byte-wise tail to assemble.
        h = mix(h, load64(p + n - 8));
    } else {
        std::uint64_t tail = 0;
        for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        h = mix(h, tail);
    }
    h *= 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Equal texts, word by word; a call to memcmp costs more than comparing a short path.
bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8) return a == b;
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) differ |= load64(a.data() + i) ^ load64(b.data() + i);
    return (differ | (load64(a.data() + n - 8) ^ load64(b.data() + n - 8))) == 0;
}

constexpr std::size_t kDigestChars = 64;

// Where a pass looks: the folder opened once, or, when it cannot be opened, its path, so that
// the metadata query reports what is wrong with it exactly as it would for the joined path.
struct Place {
    const std::filesystem::path& folder;
    const Folder* open;
};

void forget(Entries& entries, const KeyRef& key) {
    if (auto it = entries.find(key); it != entries.end()) entries.erase(it);
}

// `path` is `key.path` with its terminating NUL. `now` is taken before the metadata query, so
// that comparing a file's time with it errs on the side of reading again.
Outcome examine(Entries& entries, const KeyRef& key, const char* path, const Place& place, std::int64_t now) {
    if (!model::is_safe_source_path(key.path)) return kUnreadable;

    struct stat st{};
    const int rc = place.open ? ::fstatat(place.open->fd(), path, &st, 0) : ::stat((place.folder / path).c_str(), &st);
    if (rc != 0) {
        const int err = errno;
        forget(entries, key);
        return err == ENOENT || err == ENOTDIR ? kMissing : kUnreadable;
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        forget(entries, key);
        return kMissing;
    }

    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    if (auto it = entries.find(key); it != entries.end()) {
        const SourceVersion& v = it->second;
        if (v.settled && v.mtime_ns == mtime && v.size == size && v.device == device && v.inode == inode)
            return {FileState::Kind::present, &v.sha256};
        entries.erase(it);
    }

    Result<std::optional<std::string>> bytes =
        place.open ? read_source_file(*place.open, key.path) : read_source_file(place.folder, key.path);
    if (!bytes) return kUnreadable;
    if (!*bytes) return kMissing;
    auto [it, added] = entries.emplace(Key{std::string(key.folder), std::string(key.path)},
                                       SourceVersion{.mtime_ns = mtime,
                                                     .size = size,
                                                     .device = device,
                                                     .inode = inode,
                                                     .settled = mtime <= now - kSettleNs,
                                                     .sha256 = sha256_hex(**bytes)});
    return {FileState::Kind::present, &it->second.sha256};
}

}  // namespace

std::size_t SourceVersions::hash_of(std::size_t folder_hash, std::string_view path) {
    const std::size_t p = std::hash<std::string_view>{}(path);
    return folder_hash ^ (p + 0x9e3779b97f4a7c15ULL + (folder_hash << 6) + (folder_hash >> 2));
}

std::size_t SourceVersions::hash_of(std::string_view folder, std::string_view path) {
    return hash_of(std::hash<std::string_view>{}(folder), path);
}

const SourceVersion* SourceVersions::find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

FileState source_file_state(SourceVersions& versions, const std::filesystem::path& folder,
                            std::string_view source_path) {
    const std::int64_t now = now_ns();
    const std::string path(source_path);
    const KeyRef key{folder.native(), path, SourceVersions::hash_of(folder.native(), path)};
    const Outcome outcome = examine(versions.entries_, key, path.c_str(), Place{folder, nullptr}, now);
    return {outcome.kind, outcome.sha256 ? *outcome.sha256 : std::string()};
}

namespace {

// The distinct files among a pass's sources, by (folder index, path). A warm pass costs little
// more than its metadata queries, so nothing is copied, each path is hashed once, and a probe
// touches a single cell of a table sized by the distinct files, small enough to stay cached.
class DistinctFiles {
public:
    DistinctFiles() : table_(64), mask_(63) {}

    struct Found {
        std::size_t index;
        bool added;
    };

    Found add(std::size_t folder, std::string_view path) {
        const std::size_t hash = hash_of(folder, path);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Cell& cell = table_[i];
            if (cell.file == 0) {
                cell = {hash, path, static_cast<std::uint32_t>(folder), static_cast<std::uint32_t>(++count_)};
                if (2 * count_ > table_.size()) grow();
                return {count_ - 1, true};
            }
            if (cell.hash == hash && cell.folder == folder && same_text(cell.path, path)) return {cell.file - 1, false};
        }
    }

    bool contains(std::size_t folder, std::string_view path) const {
        const std::size_t hash = hash_of(folder, path);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Cell& cell = table_[i];
            if (cell.file == 0) return false;
            if (cell.hash == hash && cell.folder == folder && same_text(cell.path, path)) return true;
        }
    }

private:
    struct Cell {
        std::size_t hash = 0;
        std::string_view path;
        std::uint32_t folder = 0;
        std::uint32_t file = 0;  // index + 1; 0 is empty
    };

    static std::size_t hash_of(std::size_t folder, std::string_view path) {
        return path_hash(path) ^ (folder * 0x9e3779b97f4a7c15ULL);
    }

    void grow() {
        std::vector<Cell> old(table_.size() * 2);
        old.swap(table_);
        mask_ = table_.size() - 1;
        for (const Cell& cell : old) {
            if (cell.file == 0) continue;
            std::size_t i = cell.hash & mask_;
            while (table_[i].file != 0) i = (i + 1) & mask_;
            table_[i] = cell;
        }
    }

    std::vector<Cell> table_;
    std::size_t mask_;
    std::size_t count_ = 0;
};

}  // namespace

std::vector<std::size_t> changed_sources(SourceVersions& versions, std::span<const std::filesystem::path> folders,
                                         std::span<const RecordedSource> sources) {
    // The same folder may be listed twice; the table knows it by its text.
    std::vector<std::size_t> folder_of(folders.size());
    std::vector<std::size_t> folder_hash(folders.size());
    for (std::size_t f = 0; f < folders.size(); ++f) {
        folder_of[f] = f;
        for (std::size_t g = 0; g < f; ++g)
            if (folders[g].native() == folders[f].native()) {
                folder_of[f] = g;
                break;
            }
        folder_hash[f] = std::hash<std::string_view>{}(folders[f].native());
    }
    std::vector<std::optional<std::optional<Folder>>> opened(folders.size());

    // One pass: a file is examined when first cited, and every source is compared while its
    // texts are at hand. Kinds and digests lie side by side for the thousands of comparisons.
    DistinctFiles distinct;
    std::vector<FileState::Kind> kinds;
    std::vector<char> digests;
    std::vector<std::size_t> changed;
    std::string path;
    const std::int64_t now = now_ns();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const RecordedSource& source = sources[i];
        if (source.folder >= folders.size()) invariant_failed("changed_sources folder index");
        const std::size_t folder_index = folder_of[source.folder];
        const DistinctFiles::Found found = distinct.add(folder_index, source.path);
        if (found.added) {
            const std::filesystem::path& folder = folders[folder_index];
            std::optional<std::optional<Folder>>& handle = opened[folder_index];
            if (!handle) {
                std::expected<Folder, int> open = Folder::open(folder);
                handle.emplace(open ? std::optional<Folder>(std::move(*open)) : std::nullopt);
            }
            const KeyRef key{folder.native(), source.path,
                             SourceVersions::hash_of(folder_hash[folder_index], source.path)};
            path.assign(source.path);
            const Place place{folder, *handle ? &**handle : nullptr};
            const Outcome outcome = examine(versions.entries_, key, path.c_str(), place, now);
            kinds.push_back(outcome.kind);
            digests.resize(digests.size() + kDigestChars);
            if (outcome.sha256 && outcome.sha256->size() == kDigestChars)
                std::memcpy(&digests[found.index * kDigestChars], outcome.sha256->data(), kDigestChars);
        }
        const FileState::Kind kind = kinds[found.index];
        if (kind == FileState::Kind::missing ||
            (kind == FileState::Kind::present &&
             !same_text(std::string_view(&digests[found.index * kDigestChars], kDigestChars), source.sha256)))
            changed.push_back(i);
    }

    std::erase_if(versions.entries_, [&](const auto& entry) {
        for (std::size_t f = 0; f < folders.size(); ++f)
            if (folder_of[f] == f && folders[f].native() == entry.first.folder)
                return !distinct.contains(f, entry.first.path);
        return true;
    });
    return changed;
}

}  // namespace mirrowlane::sources
