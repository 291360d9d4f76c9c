#include "core/sources/versions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/base/sha256.hpp"
#include "core/sources/confined.hpp"

namespace mirrowlane::sources {
namespace {

using Key = SourceVersions::Key;
using Entries = std::unordered_map<Key, SourceVersion, SourceVersions::KeyHash>;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

FileState present(std::string sha256) { return {FileState::Kind::present, std::move(sha256)}; }
FileState missing() { return {FileState::Kind::missing, {}}; }
FileState unreadable() { return {FileState::Kind::unreadable, {}}; }

// Where a pass looks: the folder opened once, or, when it cannot be opened, its path, so that
// the metadata query reports what is wrong with it exactly as it would for the joined path.
struct Place {
    const std::filesystem::path& folder;
    const Folder* open;
};

// `now` is taken before the metadata query, so that comparing a file's time with it errs on the
// side of reading again.
FileState examine(Entries& entries, Key key, const Place& place, std::string_view source_path, std::int64_t now) {
    if (!source_path_is_safe(source_path)) return unreadable();

    struct stat st {};
    const std::string path(source_path);
    const int rc = place.open ? ::fstatat(place.open->fd(), path.c_str(), &st, 0)
                              : ::stat((place.folder / path).c_str(), &st);
    if (rc != 0) {
        const int err = errno;
        entries.erase(key);
        return err == ENOENT || err == ENOTDIR ? missing() : unreadable();
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        entries.erase(key);
        return missing();
    }

    const std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    if (auto it = entries.find(key); it != entries.end()) {
        const SourceVersion& v = it->second;
        if (v.settled && v.mtime_ns == mtime && v.size == size && v.device == device && v.inode == inode)
            return present(v.sha256);
        entries.erase(it);
    }

    Result<std::optional<std::string>> bytes =
        place.open ? read_source_file(*place.open, source_path) : read_source_file(place.folder, source_path);
    if (!bytes) return unreadable();
    if (!*bytes) return missing();
    std::string digest = sha256_hex(**bytes);
    entries.insert_or_assign(std::move(key), SourceVersion{.mtime_ns = mtime,
                                                           .size = size,
                                                           .device = device,
                                                           .inode = inode,
                                                           .settled = mtime <= now - kSettleNs,
                                                           .sha256 = digest});
    return present(std::move(digest));
}

}  // namespace

std::size_t SourceVersions::KeyHash::operator()(const Key& key) const {
    const std::size_t a = std::hash<std::string>{}(key.folder);
    const std::size_t b = std::hash<std::string>{}(key.path);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const SourceVersion* SourceVersions::find(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

FileState source_file_state(SourceVersions& versions, const std::filesystem::path& folder,
                            std::string_view source_path) {
    const std::int64_t now = now_ns();
    return examine(versions.entries_, Key{folder.native(), std::string(source_path)}, Place{folder, nullptr},
                   source_path, now);
}

std::vector<std::size_t> changed_sources(SourceVersions& versions, std::span<const RecordedSource> sources) {
    // Each distinct file once, in the order first asked about.
    std::unordered_map<Key, std::size_t, SourceVersions::KeyHash> slots;
    std::vector<const RecordedSource*> firsts;
    std::vector<std::size_t> slot_of;
    slot_of.reserve(sources.size());
    for (const RecordedSource& source : sources) {
        auto [it, added] = slots.try_emplace(Key{source.folder.native(), source.path}, firsts.size());
        if (added) firsts.push_back(&source);
        slot_of.push_back(it->second);
    }
    std::erase_if(versions.entries_, [&](const auto& entry) { return !slots.contains(entry.first); });

    std::unordered_map<std::string, std::optional<Folder>> folders;
    std::vector<FileState> states(firsts.size());
    const std::int64_t now = now_ns();
    for (std::size_t slot = 0; slot < firsts.size(); ++slot) {
        const RecordedSource& source = *firsts[slot];
        auto [it, added] = folders.try_emplace(source.folder.native());
        if (added) {
            std::expected<Folder, int> opened = Folder::open(source.folder);
            if (opened) it->second.emplace(std::move(*opened));
        }
        const Place place{source.folder, it->second ? &*it->second : nullptr};
        states[slot] = examine(versions.entries_, Key{source.folder.native(), source.path}, place, source.path, now);
    }

    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const FileState& state = states[slot_of[i]];
        if (state.kind == FileState::Kind::missing ||
            (state.kind == FileState::Kind::present && state.sha256 != sources[i].sha256))
            changed.push_back(i);
    }
    return changed;
}

}  // namespace mirrowlane::sources
