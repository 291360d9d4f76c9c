/*
 * Reads the files that sources cite and checks recorded digests and line ranges against them. A
 * check turns the folder id into a path with folder_for, gets the opened folder from root and the
 * file's outcome from file; both stay cached in the SourceFiles set, failures and missing files
 * included. read_ahead may fill the same cache beforehand on several threads. refresh_source and
 * current_source then work on the file's lines, while source_file_differs stops at the file
 * digest. A set answers from the state at first read, so seeing later edits on disk takes a new
 * set.
 */
#include "core/sources/source_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/base/file_info.hpp"
#include "core/base/parallel.hpp"
#include "core/base/sha256.hpp"
#include "core/base/system_error.hpp"
#include "core/base/utf8.hpp"
#include "core/sources/confined.hpp"
#include "core/sources/lines.hpp"
#include "core/sources/relocate.hpp"

namespace mirrowlane::sources {
namespace {

constexpr std::string_view kNotUtf8 = "Исходник не в UTF-8: ";

Error folder_unavailable(int err) { return system_error(err).context(std::string(kRepositoryUnavailable)); }

}  // namespace

// The outcome of one read, cached whichever way it went. The text, lines and index carry content
// only for Kind::read.
struct SourceFiles::File {
    enum class Kind { missing, unreadable, read };
    Kind kind = Kind::missing;
    std::string message;  // unreadable: the whole chain as one text
    // Taken over the raw bytes, so new line endings alone change it.
    std::string sha256;
    std::string text;
    // Shared by the sources that cite this file; it is passed to relocate_fragment together with
    // lines(), which come from the same text.
    LineIndex index;

    // Into `text`, which stays put behind the unique_ptr; split on first use, as a file whose
    // digest is unchanged is mostly never looked into.
    const std::vector<std::string_view>& lines() {
        // A flag rather than lines_.empty(), so that a text yielding no lines would not be split
        // again.
        if (!split_) {
            lines_ = split_lines(text);
            split_ = true;
        }
        return lines_;
    }

private:
    std::vector<std::string_view> lines_;
    bool split_ = false;
};

struct SourceFiles::Root {
    std::expected<std::filesystem::path, int> canonical;
    // Opened below its canonical path; when that fails each file tries again on its own, and
    // fails or is missing exactly as it would alone.
    std::expected<Folder, int> open = std::unexpected(0);
    // Keyed by the path as the source spells it, so two spellings of one file are two entries.
    std::map<std::string, std::unique_ptr<File>, std::less<>> files;
};

std::string folder_display_name(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The last name, ignoring separators and "." at the end as the path walk would; ".."
    // names no folder of its own.
    std::size_t end = text.size();
    // "/home/u/proj/." takes two rounds: the first finds "." at 13 and moves end there, the second
    // drops the slash and finds "proj" at 8 to 12.
    for (;;) {
        while (end > 0 && text[end - 1] == '/') --end;
        // For "/" the slashes are used up and end is 0; end - 1 would wrap around, so both lines
        // guard against it and `last` comes out empty.
        const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
        const std::size_t begin = slash == std::string::npos || end == 0 ? 0 : slash + 1;
        const std::string_view last(text.data() + begin, end - begin);
        if (last == "." && begin > 0) {
            end = begin;
            continue;
        }
        if (last.empty() || last == "." || last == "..") return decode_utf8_lossy(text);
        return decode_utf8_lossy(last);
    }
}

std::vector<ProjectFolder> primary_folder_record(const std::optional<std::filesystem::path>& primary) {
    if (!primary) return {};
    return {
        ProjectFolder{.id = std::string(kPrimaryFolderId), .name = folder_display_name(*primary), .path = *primary}};
}

// Defined here because roots_ owns Root objects, a type the header only declares; destroying them
// needs the full definition.
SourceFiles::SourceFiles() = default;
SourceFiles::SourceFiles(SourceFiles&&) noexcept = default;
SourceFiles& SourceFiles::operator=(SourceFiles&&) noexcept = default;
SourceFiles::~SourceFiles() = default;

// The primary id is settled first, so an entry in folders_ under that id is not reached. The
// pointer leads into this set and must not outlive it.
const std::filesystem::path* SourceFiles::folder_for(const std::optional<std::string>& folder_id) const {
    if (!folder_id || *folder_id == kPrimaryFolderId) return primary_ ? &*primary_ : nullptr;
    auto it = folders_.find(*folder_id);
    return it == folders_.end() ? nullptr : &it->second;
}

// A folder that cannot be resolved is cached too, with its error. Roots sit behind unique_ptr, so
// the reference survives later insertions; read_ahead relies on that.
SourceFiles::Root& SourceFiles::root(const std::filesystem::path& folder) {
    auto at = roots_.find(folder);
    if (at == roots_.end()) {
        auto root = std::make_unique<Root>(Root{.canonical = real_path(folder)});
        // Without a canonical path `open` keeps its placeholder error 0, which is not reported:
        // read_file looks at `canonical` first.
        if (root->canonical) root->open = Folder::open(*root->canonical);
        at = roots_.emplace(folder, std::move(root)).first;
    }
    return *at->second;
}

// Only reads the root, so that several files of one root may be read at once.
std::unique_ptr<SourceFiles::File> SourceFiles::read_file(const Root& root, std::string_view source_path) {
    auto file = std::make_unique<File>();
    auto unreadable = [&](const Error& error) {
        file->kind = File::Kind::unreadable;
        file->message = error.joined();
    };
    // `open` may be consulted only once `canonical` holds a path. The read then gives an error, an
    // empty optional for a missing file, or the bytes.
    if (!root.canonical) {
        unreadable(folder_unavailable(root.canonical.error()));
    } else if (Result<std::optional<std::string>> bytes = root.open ? read_source_file(*root.open, source_path)
                                                                    : read_source_file(*root.canonical, source_path);
               !bytes) {
        unreadable(bytes.error());
    } else if (!*bytes) {
        file->kind = File::Kind::missing;
    } else {
        // Hashed before the bytes are moved into `text` below.
        file->sha256 = sha256_hex(**bytes);
        if (!is_valid_utf8(**bytes)) {
            std::string message(kNotUtf8);
            unreadable(Error(message.append(source_path)));
        } else {
            file->kind = File::Kind::read;
            file->text = std::move(**bytes);
        }
    }
    return file;
}

SourceFiles::File& SourceFiles::file(const std::filesystem::path& folder, const std::string& source_path) {
    Root& root = this->root(folder);
    if (auto it = root.files.find(source_path); it != root.files.end()) return *it->second;
    return *root.files.emplace(source_path, read_file(root, source_path)).first->second;
}

// Works in three steps: list the unread files, read them in parallel, then store them. The maps
// have no lock, so they are changed only in the first and last steps, on the calling thread.
void read_ahead(SourceFiles& files, std::span<const model::Source* const> sources) {
    struct Pending {
        SourceFiles::Root* root;
        const std::string* path;
        std::unique_ptr<SourceFiles::File> file;
    };
    std::vector<Pending> pending;
    // Nothing enters root.files until the end, so that map alone would let two sources citing one
    // file queue it twice.
    std::set<std::pair<const SourceFiles::Root*, std::string_view>> listed;
    for (const model::Source* source : sources) {
        const std::filesystem::path* folder = files.folder_for(source->folderId);
        if (!folder) continue;
        SourceFiles::Root& root = files.root(*folder);
        if (root.files.contains(source->path) || !listed.emplace(&root, source->path).second) continue;
        pending.push_back({&root, &source->path, nullptr});
    }
    // Reading is mostly waiting for the system: a few files per thread are worth it.
    parallel_for(pending.size(), 4, [&](std::size_t begin, std::size_t end) {
        // Each index belongs to one slot, so threads write to separate elements and share the
        // roots for reading only.
        for (std::size_t i = begin; i < end; ++i)
            pending[i].file = SourceFiles::read_file(*pending[i].root, *pending[i].path);
    });
    for (Pending& file : pending) file.root->files.emplace(*file.path, std::move(file.file));
}

SourceFiles source_folder_set(std::optional<std::filesystem::path> primary, std::span<const ProjectFolder> folders) {
    SourceFiles files;
    files.primary_ = std::move(primary);
    for (const ProjectFolder& folder : folders) files.folders_.insert_or_assign(folder.id, folder.path);
    return files;
}

// Checks the folder at once, whereas source_folder_set leaves a bad path to surface at the first
// read.
Result<SourceFiles> repository_folder(const std::optional<std::filesystem::path>& folder) {
    SourceFiles files;
    if (!folder) return files;
    std::expected<std::filesystem::path, int> canonical = real_path(*folder);
    if (!canonical) return folder_unavailable(canonical.error());
    struct stat st{};
    if (::stat(canonical->c_str(), &st) != 0) return folder_unavailable(errno);
    // stat succeeds on a plain file and sets no errno, so the error is supplied here.
    if (!S_ISDIR(st.st_mode)) return folder_unavailable(ENOTDIR);
    files.primary_ = std::move(*canonical);
    return files;
}

Result<SourceRefresh> refresh_source(SourceFiles& files, const model::Source& source) {
    const std::filesystem::path* folder = files.folder_for(source.folderId);
    // With no folder there is nothing to compare: both flags stay false and the stored excerpt
    // stands in for the text.
    if (!folder) return SourceRefresh{.source = source, .text = source.excerpt};

    SourceFiles::File& file = files.file(*folder, source.path);
    switch (file.kind) {
    case SourceFiles::File::Kind::unreadable: return Error(file.message);
    // A file may be gone for a while (another branch checked out, a drive not mounted); the
    // stored record is all that says what the card was written from, so it stays.
    case SourceFiles::File::Kind::missing: return SourceRefresh{.source = source, .changed = source.sha256.has_value()};
    case SourceFiles::File::Kind::read: break;
    }

    const std::vector<std::string_view>& lines = file.lines();
    // A source that never recorded a file digest counts as changed.
    const bool file_changed = !source.sha256 || *source.sha256 != file.sha256;

    std::optional<LineRange> range;
    // The start must lie in the file, while the end is clipped: 150-159 in a file of 155 lines
    // becomes 150-155. With 100 lines there is no range, and excerpt_text falls back to the start
    // of the file.
    if (source.startLine && source.endLine && *source.startLine >= 1 && *source.startLine <= lines.size() &&
        *source.endLine >= *source.startLine)
        range = LineRange{*source.startLine, std::min<std::uint64_t>(*source.endLine, lines.size())};
    std::string fragment = excerpt_text(lines, range);

    // The old lines are tested first, so a fragment still in place stays there even when its text
    // also occurs elsewhere, which a search would call ambiguous.
    if (file_changed && source.fragmentSha256 && sha256_hex(fragment) != *source.fragmentSha256) {
        if (std::optional<LineRange> found = relocate_fragment(source, lines, file.index)) {
            range = found;
            fragment = excerpt_text(lines, range);
        }
    }

    std::optional<std::string> fragment_digest;
    // Hashed again because the range may have moved. Without a range the fragment is just the
    // opening of the file, not cited text, and gets no digest.
    if (source.fragmentSha256 && range) fragment_digest = sha256_hex(fragment);
    // The first operand matters: two empty optionals compare equal and would pass for a confirmed
    // fragment.
    const bool fragment_intact = source.fragmentSha256 && fragment_digest == source.fragmentSha256;

    SourceRefresh refreshed;
    refreshed.text = std::string(cut_scalars(fragment, kFragmentTextLimit));
    // An unchanged file raises neither flag; a changed one raises exactly one of them.
    refreshed.changed = file_changed && !fragment_intact;
    refreshed.intact = file_changed && fragment_intact;
    // Not confirmed: never take on whatever text now stands at the old lines.
    if (refreshed.changed) {
        refreshed.source = source;
        return refreshed;
    }

    // Filled from empty, so what is not assigned below ends up unset, such as line numbers without
    // a valid range.
    model::Source& out = refreshed.source;
    out.path = source.path;
    out.folderId = source.folderId;
    out.sha256 = file.sha256;
    if (range) {
        out.startLine = range->start;
        out.endLine = range->end;
    }
    out.fragmentSha256 = fragment_digest;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a fragment digest is taken only over a range
    if (fragment_digest) out.fragmentAnchor = sha256_hex(lines[static_cast<std::size_t>(range->start - 1)]);
    // Kept whole or dropped: 16,000 characters stay, 16,001 leave no excerpt. A source without an
    // excerpt does not gain one.
    if (source.excerpt && count_scalars(fragment) <= kFragmentTextLimit) out.excerpt = std::move(fragment);
    return refreshed;
}

// Applies the digest test that refresh_source calls file_changed, without splitting the text into
// lines.
Result<bool> source_file_differs(SourceFiles& files, const model::Source& source) {
    const std::filesystem::path* folder = files.folder_for(source.folderId);
    if (!folder) return false;
    const SourceFiles::File& file = files.file(*folder, source.path);
    switch (file.kind) {
    case SourceFiles::File::Kind::unreadable: return Error(file.message);
    case SourceFiles::File::Kind::missing: return source.sha256.has_value();
    case SourceFiles::File::Kind::read: break;
    }
    return !source.sha256 || *source.sha256 != file.sha256;
}

// Unlike refresh_source, this neither compares nor searches: whatever stands at the recorded lines
// becomes the new record.
Result<model::Source> current_source(SourceFiles& files, const model::Source& source) {
    const std::filesystem::path* folder = files.folder_for(source.folderId);
    if (!folder) return source;
    SourceFiles::File& file = files.file(*folder, source.path);
    switch (file.kind) {
    case SourceFiles::File::Kind::unreadable: return Error(file.message);
    case SourceFiles::File::Kind::missing: return source;
    case SourceFiles::File::Kind::read: break;
    }
    const std::vector<std::string_view>& lines = file.lines();
    std::optional<LineRange> range;
    if (source.startLine && source.endLine && *source.startLine >= 1 && *source.startLine <= lines.size() &&
        *source.endLine >= *source.startLine)
        range = LineRange{*source.startLine, std::min<std::uint64_t>(*source.endLine, lines.size())};
    std::string fragment = excerpt_text(lines, range);
    // Starts from a copy, so fields not assigned below keep their stored values.
    model::Source out = source;
    out.sha256 = file.sha256;
    if (range) {
        out.startLine = range->start;
        out.endLine = range->end;
        // Digest and anchor are renewed as a pair, and only for a source that already had a
        // fragment digest.
        if (source.fragmentSha256) {
            out.fragmentSha256 = sha256_hex(fragment);
            out.fragmentAnchor = sha256_hex(lines[static_cast<std::size_t>(range->start - 1)]);
        }
    }
    if (source.excerpt) out.excerpt = std::string(cut_scalars(fragment, kFragmentTextLimit));
    return out;
}

}  // namespace mirrowlane::sources
