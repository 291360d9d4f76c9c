#include "app/map_assistant/folder_tools.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/parallel.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/model/validation.hpp"
#include "core/research/folder_index.hpp"
#include "core/sources/confined.hpp"
#include "platform/fs_scope/confined_dir.hpp"

namespace mirrowlane::app {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// The fewest files a range of a call's reading holds: fewer than twice as many are read on the
// calling thread alone.
constexpr std::size_t kSearchFilesPerThread = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

bool has_prefix(std::string_view path, const std::optional<std::string>& prefix) {
    return !prefix || path.starts_with(*prefix);
}

json::Value optional_number(bool present, std::uint64_t n) { return present ? json::Value(n) : json::Value(nullptr); }

// The folder's root opened as a confined handle, with the system's message when it cannot be.
Result<sources::Folder> open_root(const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec) return Error(ec.message());
    auto folder = sources::Folder::open(canonical);
    if (!folder) return Error(std::generic_category().message(folder.error()));
    return std::move(*folder);
}

// Up to the buffer's size of the file. A path without links on the way opens in one step; one
// with links is resolved by the confined walk, which follows those that stay in the folder.
Result<std::size_t> read_quickly(const sources::Folder& root, const std::string& path, std::span<char> buffer) {
    if (!model::is_safe_source_path(path)) return sources::read_confined_file_into(root, path, buffer);
    off_t size = 0;
    const int fd = platform::open_file_beneath_without_links(root.fd(), path, &size);
    if (fd < 0) return sources::read_confined_file_into(root, path, buffer);
    const UniqueFd file(fd);
    // Read as large as fstat found it, or one byte past the limit to show it is too large; a
    // file that changes meanwhile is read as it stood, as any read of a changing file is.
    return read_into(file.get(), buffer.first(std::min(buffer.size(), static_cast<std::size_t>(size))));
}

// The texts of the files that contain `query`, none for the rest and for files that cannot be
// read as text. A call reads up to 450 files and waits on the kernel's opens and reads, not on
// the comparison, so they are read on the shared workers: threads kept from call to call, where
// threads started for each call would cost more than the reading, and ranges claimed as threads
// come free, so a worker the scheduler is slow to wake delays the call by one small range.
std::vector<std::optional<std::string>> texts_holding(const sources::Folder& root,
                                                      const std::vector<const std::string*>& paths,
                                                      std::string_view query) {
    std::vector<std::optional<std::string>> texts(paths.size());
    parallel_for(paths.size(), kSearchFilesPerThread, [&](std::size_t begin, std::size_t end) {
        // One buffer a thread, kept with the thread: a file's read never allocates, most files are
        // passed over, and of each buffer only as much is ever touched as the largest file read.
        thread_local const std::unique_ptr<char[]> storage(new char[research::kTextFileLimit + 1]);
        const std::span<char> buffer(storage.get(), research::kTextFileLimit + 1);
        for (std::size_t k = begin; k < end; ++k) {
            auto got = read_quickly(root, *paths[k], buffer);
            if (!got || *got > research::kTextFileLimit) continue;
            const std::string_view text(buffer.data(), *got);
            // What read_text_file refuses, a zero byte or bytes that are not UTF-8, is passed over.
            if (text.find(query) == std::string_view::npos || text.find('\0') != std::string_view::npos ||
                !is_valid_utf8(text))
                continue;
            texts[k] = std::string(text);
        }
    });
    return texts;
}

// The file index of a folder that find_scope_folder returned, which reads it on first use.
const std::vector<std::string>& indexed_files(const FolderScope& folder) {
    if (!folder.files) invariant_failed("a scope folder's file index is read before its tools use it");
    return *folder.files;
}

}  // namespace

std::uint64_t line_cost(std::string_view line) {
    std::string literal;
    json::append_string(literal, line);
    return literal.size() + 1;
}

Result<FolderScope*> find_scope_folder(MapDraft& draft, std::string_view folder_id) {
    auto it = draft.folders.find(std::string(folder_id));
    if (it == draft.folders.end()) return Error(std::string(kFolderOutOfScope));
    FolderScope& folder = it->second;
    if (!folder.files) folder.files = TRY(research::index_folder(folder.path));
    return &folder;
}

Result<json::Value> list_folder_files(MapDraft& draft, const List& list) {
    const FolderScope& folder = *TRY(find_scope_folder(draft, list.folderId));
    std::uint64_t total = 0;
    json::Value files = json::Value::array();
    for (const std::string& path : indexed_files(folder)) {
        if (!has_prefix(path, list.prefix)) continue;
        if (total >= list.offset && files.size() < kListPage) files.push_back(path);
        ++total;
    }
    const std::uint64_t next = saturating_add(list.offset, kListPage);
    return json::Value{{"files", std::move(files)},
                       {"folderId", list.folderId},
                       {"nextOffset", optional_number(next < total, next)},
                       {"totalFiles", total}};
}

Result<json::Value> search_folder_files(MapDraft& draft, const Search& search) {
    const std::string_view query = trim_white_space(search.query);
    const std::size_t length = count_scalars(query);
    if (length < 1 || length > kSearchTermLimit) return Error(std::string(kSearchTermRule));
    const FolderScope& folder = *TRY(find_scope_folder(draft, search.folderId));
    const sources::Folder root = TRY(open_root(folder.path));

    // The files this call may take, in index order, and whether any path matches after them.
    std::vector<const std::string*> candidates;
    std::uint64_t skipped = 0;
    bool more = false;
    for (const std::string& path : indexed_files(folder)) {
        if (!has_prefix(path, search.prefix)) continue;
        if (skipped < search.offset) {
            ++skipped;
            continue;
        }
        if (candidates.size() == kSearchFilesPerCall) {
            more = true;
            break;
        }
        candidates.push_back(&path);
    }
    const std::vector<std::optional<std::string>> texts = texts_holding(root, candidates, query);

    json::Value matches = json::Value::array();
    std::uint64_t taken = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (matches.size() >= kSearchMatchesPerCall) {
            more = true;
            break;
        }
        ++taken;
        const std::optional<std::string>& text = texts[k];
        if (!text) continue;
        const research::FileLines lines = research::file_lines(*text);
        const std::size_t room = std::min(kSearchMatchesPerFile, kSearchMatchesPerCall - matches.size());
        std::size_t found = 0;
        for (std::size_t i = 0; i < lines.lines.size() && found < room; ++i)
            if (lines.lines[i].find(query) != std::string_view::npos) {
                matches.push_back(json::Value{{"line", static_cast<std::uint64_t>(i + 1)}, {"path", *candidates[k]}});
                ++found;
            }
    }
    const std::uint64_t next = saturating_add(search.offset, taken);
    return json::Value{{"folderId", search.folderId},
                       {"matches", std::move(matches)},
                       {"nextOffset", optional_number(more, next)}};
}

Result<json::Value> read_folder_file(MapDraft& draft, const Range& range) {
    if (range.startLine < 1 || range.endLine < range.startLine || range.endLine - range.startLine >= kReadLinesPerCall)
        return Error(std::string(kReadRangeRule));
    if (draft.read_bytes >= kReadRequestBudget) return Error(std::string(kReadingBudgetReached));
    const std::uint64_t limit = std::min(kReadCallBudget, kReadRequestBudget - draft.read_bytes);
    const FolderScope& folder = *TRY(find_scope_folder(draft, range.folderId));
    const std::vector<std::string>& files = indexed_files(folder);
    if (std::ranges::find(files, range.path) == files.end()) return Error(std::string(kChooseListedFile));
    const sources::Folder root = TRY(open_root(folder.path));
    const research::FileLines file = TRY(research::read_file_lines(root, range.path));
    const std::uint64_t n = file.lines.size();
    if (range.startLine > std::max<std::uint64_t>(n, 1))
        return Error("Start line exceeds the indexed file length (" + std::to_string(n) + ")");

    std::vector<std::string> lines;
    std::uint64_t cost = 0;
    for (std::uint64_t number = range.startLine; number <= std::min(range.endLine, n); ++number) {
        const std::string_view line = file.lines[number - 1];
        const std::uint64_t next = cost + line_cost(line);
        if (next > limit) break;
        cost = next;
        lines.emplace_back(line);
    }
    if (n > 0 && lines.empty()) return Error(std::string(kLineOverBudget));

    draft.read_bytes += cost;
    const std::uint64_t end = range.startLine + lines.size() - 1;
    json::Value texts = json::Value::array();
    for (const std::string& line : lines) texts.push_back(line);
    draft.reads[{range.folderId, range.path}].push_back(ReadRecord{file.sha256, std::move(lines), range.startLine});
    return json::Value{{"endLine", end},
                       {"folderId", range.folderId},
                       {"lines", std::move(texts)},
                       {"nextLine", optional_number(end < n, end + 1)},
                       {"path", range.path},
                       {"startLine", range.startLine},
                       {"totalLines", n}};
}

Result<std::vector<model::Source>> attach_folder_evidence(const MapDraft& draft, const Evidence& evidence) {
    if (evidence.files.empty() || evidence.files.size() > kMaxEvidenceRanges) return Error(std::string(kEvidenceCount));
    std::vector<model::Source> sources;
    std::vector<const Range*> seen;
    for (const Range& range : evidence.files) {
        const bool repeated = std::ranges::any_of(seen, [&](const Range* earlier) {
            return earlier->folderId == range.folderId && earlier->path == range.path &&
                   earlier->startLine == range.startLine && earlier->endLine == range.endLine;
        });
        if (repeated) continue;
        seen.push_back(&range);
        const ReadRecord* record = nullptr;
        if (range.endLine >= range.startLine)
            if (auto it = draft.reads.find({range.folderId, range.path}); it != draft.reads.end())
                for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
                    if (range.startLine >= r->startLine && range.endLine - r->startLine < r->lines.size()) {
                        record = &*r;
                        break;
                    }
        if (!record) return Error(std::string(kReadRangeFirst));
        const auto first = record->lines.begin() + static_cast<std::ptrdiff_t>(range.startLine - record->startLine);
        const auto last = record->lines.begin() + static_cast<std::ptrdiff_t>(range.endLine - record->startLine) + 1;
        std::string excerpt;
        for (auto line = first; line != last; ++line) {
            if (line != first) excerpt += '\n';
            excerpt += *line;
        }
        model::Source source;
        source.path = range.path;
        if (range.folderId != kPrimaryFolder) source.folderId = range.folderId;
        source.sha256 = record->digest;
        source.startLine = range.startLine;
        source.endLine = range.endLine;
        source.fragmentSha256 = sha256_hex(excerpt);
        source.fragmentAnchor = sha256_hex(*first);
        if (count_scalars(excerpt) <= kExcerptLimit) source.excerpt = std::move(excerpt);
        sources.push_back(std::move(source));
    }
    return sources;
}

}  // namespace mirrowlane::app
