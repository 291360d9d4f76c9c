#pragma once

// Which files of a linked folder a model may see, in which order, and how one is read as text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/ignore/walk.hpp"
#include "core/sources/confined.hpp"

namespace mirrowlane::research {

inline constexpr std::size_t kWalkResultLimit = 30'000;
inline constexpr std::size_t kWalkDepthLimit = 16;
inline constexpr std::size_t kTextFileLimit = 262'144;
inline constexpr std::size_t kFileLineLimit = 6000;
inline constexpr std::size_t kRepositoryFileLimit = 120;

inline constexpr std::string_view kFolderUnavailable = "Папка проекта недоступна";
inline constexpr std::string_view kNoSuitableFiles = "В папке не найдено подходящих исходников или документации";
inline constexpr std::string_view kTooLargeOrBinary = "File is too large or is binary";

// Relative paths with "/" between names, each a regular file of the folder, once, in index order.
using FolderIndex = std::vector<std::string>;

// The classifier's verdict on one file: 0 overview documents, 1 manifests, 2 entry points,
// 3 other sources and documents.
struct IndexEntry {
    std::uint8_t rank = 3;
    std::size_t depth = 0;
    std::string path;
    friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct FileLines {
    std::string sha256;                   // of the whole text, lower-case hex
    std::vector<std::string_view> lines;  // the first kFileLineLimit, without their terminators
    // Holds the text the lines are views into, shared by every copy (a run keeps 120 files of
    // 6,000 lines, which are not worth as many allocations).
    std::shared_ptr<const void> text;
    friend bool operator==(const FileLines& a, const FileLines& b) {
        return a.sha256 == b.sha256 && a.lines == b.lines;
    }
};

// FileLines holding these lines (joined by "\n" into its text) under the given digest.
FileLines file_lines_of(std::string sha256, const std::vector<std::string>& lines);

// What a research run may read of its folder, collected once at its start.
struct RepositorySources {
    std::vector<std::string> order;  // at most kRepositoryFileLimit paths, in index order
    std::optional<std::string> folderId;
    std::map<std::string, FileLines, std::less<>> files;  // exactly the paths of `order`, each with a line
};

// False for names a model must never see and folders not worth entering: build outputs and
// dependency folders, ".env*", and names that look like secrets or credentials.
bool walk_filter(const ignore::WalkEntry& entry);

// The entry's rank and depth when it is a regular file worth indexing, else none.
std::optional<IndexEntry> classify_file(const ignore::WalkEntry& entry);

// The folder's index: at most kWalkResultLimit walk results, ranked, then by depth, then by
// path bytes. "Папка проекта недоступна" over the system's error when the folder cannot be made
// canonical or opened.
Result<FolderIndex> index_folder(const std::filesystem::path& folder,
                                 const ignore::WalkOptions& options = ignore::WalkOptions{});

// The file's text, read inside the folder without leaving it: the refusals of
// resolve_source_path, "File is too large or is binary" past kTextFileLimit bytes or with a zero
// byte, or the UTF-8 decoding error.
Result<std::string> read_text_file(const std::filesystem::path& root, std::string_view path);
Result<std::string> read_text_file(const sources::Folder& root, std::string_view path);

// The text's first kFileLineLimit lines (split at "\n", a "\r" before it dropped, no empty last
// line after a final terminator) and the digest of all of it.
FileLines file_lines(std::string text);
Result<FileLines> read_file_lines(const std::filesystem::path& root, std::string_view path);
Result<FileLines> read_file_lines(const sources::Folder& root, std::string_view path);

// The first kRepositoryFileLimit files of the index that read as text with at least one line;
// "В папке не найдено подходящих исходников или документации" when there is none.
Result<RepositorySources> collect_repository_sources(const std::filesystem::path& folder,
                                                     const ignore::WalkOptions& options = ignore::WalkOptions{});

// Rust's wording of the first UTF-8 fault in `bytes` ("invalid utf-8 sequence of 1 bytes from
// index 4", "incomplete utf-8 byte sequence from index 7"), none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace mirrowlane::research
