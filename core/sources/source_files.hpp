#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/records.hpp"

namespace mirrowlane::sources {

// The folder id of a project's own repository.
inline constexpr std::string_view kPrimaryFolderId = "primary";
inline constexpr std::string_view kRepositoryUnavailable = "Папка репозитория недоступна";
// A fragment's text is handed out, and kept as an excerpt, up to this many characters.
inline constexpr std::size_t kFragmentTextLimit = 16000;

// A folder linked to a project.
struct ProjectFolder {
    std::string id;
    std::string name;
    std::filesystem::path path;
    friend bool operator==(const ProjectFolder&, const ProjectFolder&) = default;
};

// The name a folder is shown by: its last component, the whole path when it has none; bytes
// that are not UTF-8 become U+FFFD.
std::string folder_display_name(const std::filesystem::path& path);

// The "primary" record for a project's repository, first in its folder list; none without one.
std::vector<ProjectFolder> primary_folder_record(const std::optional<std::filesystem::path>& primary);

struct SourceRefresh;

// One reading pass over sources: the folders a source's folderId may name, and every file read
// so far (read and decoded once however many sources cite it). For one caller at a time.
class SourceFiles {
public:
    SourceFiles();
    SourceFiles(SourceFiles&&) noexcept;
    SourceFiles& operator=(SourceFiles&&) noexcept;
    ~SourceFiles();

    const std::optional<std::filesystem::path>& primary() const { return primary_; }
    const std::map<std::string, std::filesystem::path, std::less<>>& folders() const { return folders_; }

    // The folder a source's folderId names: the primary one for none or "primary"; null when
    // the set has no such folder.
    const std::filesystem::path* folder_for(const std::optional<std::string>& folder_id) const;

private:
    friend SourceFiles source_folder_set(std::optional<std::filesystem::path>, std::span<const ProjectFolder>);
    friend Result<SourceFiles> repository_folder(const std::optional<std::filesystem::path>&);
    friend Result<SourceRefresh> refresh_source(SourceFiles&, const model::Source&);
    friend Result<bool> source_file_differs(SourceFiles&, const model::Source&);
    friend Result<model::Source> current_source(SourceFiles&, const model::Source&);
    friend void read_ahead(SourceFiles&, std::span<const model::Source* const>);

    struct File;
    struct Root;
    // The folder as given, made canonical and opened on first request.
    Root& root(const std::filesystem::path& folder);
    static std::unique_ptr<File> read_file(const Root& root, std::string_view source_path);
    // The file under (folder as given, source path), read on first request.
    File& file(const std::filesystem::path& folder, const std::string& source_path);

    std::optional<std::filesystem::path> primary_;
    std::map<std::string, std::filesystem::path, std::less<>> folders_;
    // Each folder is made canonical and opened once, on its first file; its files hang below it.
    // std::filesystem::path orders and compares by components, so "a//b" and "a/b" share entries.
    std::map<std::filesystem::path, std::unique_ptr<Root>> roots_;
};

// The folder set of a stored project: its repository, if any, and the other linked folders by
// id (a later record replaces an earlier one with the same id).
SourceFiles source_folder_set(std::optional<std::filesystem::path> primary, std::span<const ProjectFolder> folders);

// A folder set of one folder, made canonical; "Папка репозитория недоступна" over the system's
// error when that fails or the path is no folder. Without a path the set has no folder at all.
Result<SourceFiles> repository_folder(const std::optional<std::filesystem::path>& folder);

// Reads the files these sources cite that are not read yet, several at once: the checks that
// follow find them at hand, with the same outcomes as if each had been read on its first check.
void read_ahead(SourceFiles& files, std::span<const model::Source* const> sources);

struct SourceRefresh {
    model::Source source;             // the source to store from now on
    std::optional<std::string> text;  // the fragment's current text, cut; none when the file is gone
    bool changed = false;             // the file changed and the cited fragment is not confirmed
    bool intact = false;              // the file changed but the cited text is still there
    friend bool operator==(const SourceRefresh&, const SourceRefresh&) = default;
};

// Reads the file a source cites and brings the source up to date with it. A fragment that
// moved is found again and its new place recorded. A fragment that is not confirmed, or a file
// that is gone, leaves the source exactly as stored: its excerpt and digests are the only record
// of what the card was written from, and the stored file digest keeps the card marked as
// changed until the card itself is rewritten. The error is the file's failure as one message.
Result<SourceRefresh> refresh_source(SourceFiles& files, const model::Source& source);

// Whether refresh_source could find the source changed or moved, from the file's digest alone:
// false promises that its answer has neither `changed` nor `intact`, and spares working out the
// rest of it. Fails as refresh_source would.
Result<bool> source_file_differs(SourceFiles& files, const model::Source& source);

// The source as its file stands now at its lines, for a card just written again from that
// text: the file's digest, the fragment's digest and anchor, and the excerpt when the source
// keeps one. A source whose folder is not in the set, or whose file is gone, comes back as
// stored.
Result<model::Source> current_source(SourceFiles& files, const model::Source& source);

}  // namespace mirrowlane::sources
