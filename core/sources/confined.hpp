#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

namespace mirrowlane::sources {

// The most of a source file we read; one byte more tells us it is too large.
inline constexpr std::size_t kSourceFileLimit = 8 * 1024 * 1024;

// An open handle on a linked folder. Every file below it is reached by walking from this handle
// one name at a time without following links, so nothing can swap a link in behind a check.
//
// Links inside the folder are followed, but we resolve them ourselves: a relative target is
// walked from the link's own directory, ".." may climb back only as far as the folder, and an
// absolute target only counts when it names the folder's own canonical path or something below
// it. Anything else leaves the project and is refused. Forty links in one walk are a loop.
class Folder {
public:
    // The folder at `path` (the folder's own path may go through links); the system's errno on failure.
    static std::expected<Folder, int> open(const std::filesystem::path& path);

    int fd() const { return fd_.get(); }

private:
    explicit Folder(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// The canonical path of the file `source_path` names inside `folder`: "Недопустимый путь: ",
// "Не удалось открыть " (the system's error beneath), "Исходник находится за пределами проекта: "
// or "Исходник не является файлом: " followed by the path as passed.
Result<std::filesystem::path> resolve_source_path(const std::filesystem::path& folder, std::string_view source_path);

// The bytes of the file `source_path` names inside `folder`, nothing when no file is there.
// Refusals as resolve_source_path; "Не удалось проверить " when the way to it cannot be examined;
// "Исходник слишком велик: " past kSourceFileLimit, which is never read in full.
Result<std::optional<std::string>> read_source_file(const std::filesystem::path& folder, std::string_view source_path);

// read_source_file below a folder already open.
Result<std::optional<std::string>> read_source_file(const Folder& folder, std::string_view source_path);

// At most `limit` + 1 bytes of the regular file `source_path` names inside `folder`, so that a
// longer answer tells the caller the file is too large. Refused as resolve_source_path refuses;
// a file that is not there cannot be opened either.
Result<std::string> read_confined_file(const Folder& folder, std::string_view source_path, std::size_t limit);

// read_confined_file into `buffer`: how many bytes were read, at most its size.
Result<std::size_t> read_confined_file_into(const Folder& folder, std::string_view source_path, std::span<char> buffer);

}  // namespace mirrowlane::sources
