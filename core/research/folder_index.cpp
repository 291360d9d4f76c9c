/*
 * Turns a folder into an ordered list of paths and then into texts split into lines. index_folder
 * walks the tree with walk_filter pruning names and classify_file ranking what is left, then sorts
 * by rank, depth and path. collect_repository_sources reads that list in batches on several
 * threads and records the results in list order. The lines are views, so each FileLines shares
 * ownership of the memory behind them, either a TextArena mapping or a string on the heap. Size,
 * zero bytes and UTF-8 are checked before a file read from disk is split.
 */
#include "core/research/folder_index.hpp"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/base/file_info.hpp"
#include "core/base/parallel.hpp"
#include "core/base/sha256.hpp"
#include "core/base/system_error.hpp"
#include "core/base/utf8.hpp"

namespace mirrowlane::research {
namespace {

namespace fs = std::filesystem;

Error unavailable(int err) { return system_error(err).context(std::string(kFolderUnavailable)); }

// Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 characters survive the lowering.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Compared with the whole lowered name, of files and directories alike: "build" is dropped while
// "build.gradle" stays.
constexpr std::array<std::string_view, 8> kPrunedNames = {"gen",    "dist",     "build",       "target",
                                                          "vendor", "coverage", "__pycache__", "node_modules"};
// Matched anywhere in the lowered name, so "db-passwords.md" is dropped, and so is a directory
// with such a name.
constexpr std::array<std::string_view, 9> kSecretWords = {"secret",      "credential",  "password",
                                                          "private-key", "api-key",     "api_key",
                                                          "apikey",      "private_key", "service-account"};
// Stems of token files; "token" alone inside a longer name (tokenizer.rs) is ordinary source.
constexpr std::array<std::string_view, 4> kTokenStems = {"token", "tokens", "access_token", "auth_token"};

// These lists hold lower-case text because names are lowered before the comparison; an entry with
// a capital would never match.
constexpr std::array<std::string_view, 9> kManifests = {"go.mod",         "pom.xml",         "cargo.toml",
                                                        "package.json",   "build.gradle",    "pubspec.yaml",
                                                        "pyproject.toml", "tauri.conf.json", "build.gradle.kts"};
constexpr std::array<std::string_view, 41> kExtensions = {"c",     "h",     "rs",     "ts",      "js",      "go",
                                                          "py",    "kt",    "cs",     "rb",      "md",      "sh",
                                                          "tsx",   "jsx",   "mjs",    "cjs",     "vue",     "php",
                                                          "cpp",   "sql",   "txt",    "rst",     "css",     "yml",
                                                          "xml",   "ps1",   "bat",    "cmd",     "java",    "dart",
                                                          "scss",  "json",  "toml",   "yaml",    "html",    "swift",
                                                          "proto", "jsonc", "svelte", "graphql", "markdown"};
constexpr std::array<std::string_view, 6> kEntryPrefixes = {"main.", "app.", "lib.", "mod.", "index.", "server."};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// The tests run from the strongest rank down and the first match wins. A readme, a plan or a
// manifest is accepted before the extension is looked at, while an entry prefix counts only with a
// known extension: "main.rs" gets 2, "util.rs" gets 3, and "main.png" is not indexed.
std::uint8_t rank_of_name(std::string_view lower, bool& indexed) {
    indexed = true;
    if (lower.starts_with("readme") || lower == "plan.md" || lower == "architecture.md") return 0;
    if (is_one_of(lower, kManifests)) return 1;
    // Only the part after the last dot is the extension, so "view.test.ts" counts as "ts".
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string_view::npos || !is_one_of(lower.substr(dot + 1), kExtensions)) {
        indexed = false;
        return 3;
    }
    for (std::string_view prefix : kEntryPrefixes)
        if (lower.starts_with(prefix)) return 2;
    return 3;
}

Error too_large_or_binary() { return Error(std::string(kTooLargeOrBinary)); }

// Where the line feeds of `text` stand (the first `limit` of them) and whether it holds a zero
// byte, in one pass: 16 bytes at a time where the processor has SSE2.
bool scan_text(std::string_view text, std::vector<std::uint32_t>& breaks, std::size_t limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    bool zero = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    // Only full blocks are taken here, so no load reads past the end; the loop below finishes the
    // last 15 bytes or fewer, or the whole text without SSE2.
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Zero bytes are still looked for once `breaks` is full, so the answer covers the whole
        // text.
        zero |= _mm_movemask_epi8(_mm_cmpeq_epi8(block, nul)) != 0;
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, feed)));
        // Each set bit is a line feed, lowest bit first, which keeps the positions ascending. With
        // feeds at offsets 3 and 9 of the block at 32 the mask is 0x208: 35 is stored, the lowest
        // bit is cleared, then 41 is stored.
        while (mask != 0 && breaks.size() < limit) {
            breaks.push_back(static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(mask))));
            mask &= mask - 1;
        }
    }
#endif
    for (; i < n; ++i) {
        zero |= p[i] == 0;
        if (p[i] == '\n' && breaks.size() < limit) breaks.push_back(static_cast<std::uint32_t>(i));
    }
    return zero;
}

// The first kFileLineLimit lines of `text` from its line feeds; `owner` keeps the text alive.
FileLines lines_from_breaks(std::string_view text, const std::vector<std::uint32_t>& breaks,
                            std::shared_ptr<const void> owner) {
    FileLines out;
    // The digest covers all of the text, also what lies beyond the line limit.
    out.sha256 = sha256_hex(text);
    out.text = std::move(owner);
    out.lines.reserve(std::min(breaks.size() + 1, kFileLineLimit));
    std::size_t start = 0;
    for (const std::uint32_t end : breaks) {
        if (out.lines.size() == kFileLineLimit) break;
        std::size_t stop = end;
        // For "a\r\nb" the feed is at 2, `stop` drops to 1 and the line is "a". The `stop > start`
        // test keeps an empty line from looking at a byte before its own start. Only one "\r" is
        // removed.
        if (stop > start && text[stop - 1] == '\r') --stop;
        out.lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    // A last line without a terminator counts; a final terminator opens none.
    if (start < text.size() && out.lines.size() < kFileLineLimit) out.lines.push_back(text.substr(start));
    return out;
}

Error utf8_failure(std::string_view bytes) {
    auto fault = utf8_error(bytes);
    return Error(fault ? std::move(*fault) : std::string("invalid utf-8"));
}

// The text checks of a file read whole (at most kTextFileLimit + 1 bytes of it).
Result<void> check_text(std::string_view bytes) {
    // A zero byte is valid UTF-8, so it needs its own test. It comes first, so binary data is
    // reported as such and not as a decoding fault.
    if (bytes.size() > kTextFileLimit || bytes.find('\0') != std::string_view::npos) return too_large_or_binary();
    if (!is_valid_utf8(bytes)) return utf8_failure(bytes);
    return {};
}

// The checks of check_text and the lines, in one pass for both.
Result<FileLines> checked_lines(std::string_view bytes, std::shared_ptr<const void> owner) {
    if (bytes.size() > kTextFileLimit) return too_large_or_binary();
    std::vector<std::uint32_t> breaks;
    // The guess is one line per 16 bytes, capped by the line limit; a wrong guess costs only a
    // reallocation or some spare room.
    breaks.reserve(std::min(bytes.size() / 16 + 16, kFileLineLimit + 1));
    if (scan_text(bytes, breaks, kFileLineLimit)) return too_large_or_binary();
    if (!is_valid_utf8(bytes)) return utf8_failure(bytes);
    // The lines point into `bytes`, so `owner` must be what keeps exactly that memory alive.
    return lines_from_breaks(bytes, breaks, std::move(owner));
}

FileLines split_lines(std::string_view text, std::shared_ptr<const void> owner) {
    std::vector<std::uint32_t> breaks;
    breaks.reserve(std::min(text.size() / 16 + 16, kFileLineLimit + 1));
    // The zero-byte answer is dropped here: text read from a file has been through check_text by
    // now, and other text is taken as given.
    scan_text(text, breaks, kFileLineLimit);
    return lines_from_breaks(text, breaks, std::move(owner));
}

// One mapping for the texts of a run's files: they stay for the whole run, and a few large
// pages cost the system far less than 120 buffers of fresh small ones.
class TextArena {
public:
    // A failed mapping leaves `data_` null instead of raising an error, and the caller then reads
    // into ordinary strings. The huge-page advice is a hint, so its result does not matter.
    explicit TextArena(std::size_t capacity) : capacity_(capacity) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<char*>(p);
        ::madvise(p, capacity, MADV_HUGEPAGE);
    }
    // Runs when the last shared owner lets go, which may be a FileLines that outlives the
    // collection.
    ~TextArena() {
        if (data_) ::munmap(data_, capacity_);
    }
    // A copy would unmap the same range a second time.
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // Must be tested before room(), which computes its address from `data_` without a check.
    explicit operator bool() const { return data_ != nullptr; }
    // The `slot`-th room of `size` bytes; a room left unused costs nothing but address space.
    std::span<char> room(std::size_t slot, std::size_t size) { return {data_ + slot * size, size}; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// The extra byte makes a text over the limit distinguishable from one of exactly the limit. A full
// batch of 120 rooms spans 120 * 262,145 = 31,457,400 bytes of address space.
constexpr std::size_t kRoom = kTextFileLimit + 1;

}  // namespace

bool walk_filter(const ignore::WalkEntry& entry) {
    // The lossy decoding lets a name with invalid UTF-8 be compared too, instead of escaping the
    // checks.
    const std::string lower = ascii_lowered(decode_utf8_lossy(entry.name));
    if (is_one_of(std::string_view(lower), kPrunedNames)) return false;
    if (lower.starts_with(".env")) return false;
    for (std::string_view word : kSecretWords)
        if (lower.find(word) != std::string::npos) return false;
    // Directories are exempt, so sources under "token/" can still be reached. The stem ends at the
    // last dot, or is the whole name when there is none: "token" and "auth_token.json" are both
    // dropped.
    if (entry.kind != ignore::EntryKind::directory) {
        const std::size_t dot = lower.rfind('.');
        const std::string_view stem = std::string_view(lower).substr(0, dot);
        if (is_one_of(stem, kTokenStems)) return false;
    }
    return true;
}

std::optional<IndexEntry> classify_file(const ignore::WalkEntry& entry) {
    if (entry.kind != ignore::EntryKind::file) return std::nullopt;
    // The path is later handed on as text and used to open the file again, so it has to be exact;
    // a lossy form could name nothing.
    if (!is_valid_utf8(entry.name) || !is_valid_utf8(entry.path)) return std::nullopt;
    // A Linux name may hold "\"; turned into "/" it would name another file.
    if (entry.path.find('\\') != std::string_view::npos) return std::nullopt;
    bool indexed = false;
    const std::uint8_t rank = rank_of_name(ascii_lowered(entry.name), indexed);
    if (!indexed) return std::nullopt;
    return IndexEntry{rank, entry.depth, std::string(entry.path)};
}

Result<FolderIndex> index_folder(const fs::path& folder, const ignore::WalkOptions& options) {
    auto canonical = real_path(folder);
    if (!canonical) return unavailable(canonical.error());
    ignore::WalkOptions walk = options;
    // Callers can lower the depth but not raise it above the limit.
    walk.max_depth = std::min(walk.max_depth, kWalkDepthLimit);
    std::vector<IndexEntry> entries;
    std::size_t results = 0;
    auto visit = [&](const ignore::WalkEntry& entry) {
        if (auto indexed = classify_file(entry)) entries.push_back(std::move(*indexed));
        // Counts every entry visited, including directories and files that are not indexed, and
        // asks to stop at the 30,000th. Sorting comes afterwards, so it ranks only what was
        // reached by then.
        return ++results < kWalkResultLimit;
    };
    auto walked = ignore::walk_folder(*canonical, walk, walk_filter, visit);
    if (!walked) return std::move(walked).error().context(std::string(kFolderUnavailable));
    // Rank outweighs depth: a readme deep in the tree comes before a manifest at the top. Paths
    // differ between entries, so the last comparison settles every tie and the order does not
    // depend on the walk.
    std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.path < b.path;
    });
    FolderIndex index;
    index.reserve(entries.size());
    for (IndexEntry& entry : entries) index.push_back(std::move(entry.path));
    return index;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // Zero means that no well-formed sequence starts here, and the rest of the loop body then
        // always returns.
        const std::size_t length = well_formed_sequence_length(p + i, n - i);
        if (length > 0) {
            i += length;
            continue;
        }
        // The maximal invalid subpart: how many bytes still fit a sequence before it breaks.
        const unsigned char lead = p[i];
        std::size_t need = 0;
        // These bounds apply to the second byte only. The narrower ones shut out overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) need = 1;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t good = 1;
        // Stays true only if the bytes run out before one fails to fit. A byte that cannot lead a
        // sequence has `need` 0 and is reported as 1 invalid byte.
        bool ended = need > 0;
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n) break;
            const unsigned char c = p[i + k];
            const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits) {
                ended = false;
                break;
            }
            ++good;
        }
        // With E2 82 as the last two bytes, at index 4 of 6, both fit and the input ends, so it is
        // incomplete from index 4. Followed by 41 instead, the third byte does not fit and the
        // message is an invalid sequence of 2 bytes.
        if (ended && i + good >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
    }
    return std::nullopt;
}

Result<std::string> read_text_file(const sources::Folder& root, std::string_view path) {
    std::string bytes = TRY(sources::read_confined_file(root, path, kTextFileLimit));
    TRY(check_text(bytes));
    return bytes;
}

Result<std::string> read_text_file(const fs::path& root, std::string_view path) {
    auto canonical = real_path(root);
    // Failures to resolve and to open the folder are both system error numbers, so one branch
    // below handles them.
    std::expected<sources::Folder, int> folder =
        canonical ? sources::Folder::open(*canonical) : std::unexpected(canonical.error());
    if (!folder) {
        // The refusal resolve_source_path gives for this path and folder.
        auto resolved = sources::resolve_source_path(root, path);
        if (!resolved) return std::move(resolved).error();
        return unavailable(folder.error());
    }
    return read_text_file(*folder, path);
}

FileLines file_lines_of(std::string sha256, const std::vector<std::string>& lines) {
    std::string text;
    // Every line gets a terminator, the last one too, so {"a", ""} becomes "a\n\n" and still
    // splits into two lines.
    for (const std::string& line : lines) (text += line) += '\n';
    FileLines out = file_lines(std::move(text));
    // Replaces the digest that file_lines computed from the joined text.
    out.sha256 = std::move(sha256);
    return out;
}

FileLines file_lines(std::string owned) {
    // The string moves to its final place before the view is taken. A short string keeps its
    // characters inside the object, so a view of `owned` would dangle after the move.
    auto text = std::make_shared<const std::string>(std::move(owned));
    const std::string_view view = *text;
    return split_lines(view, std::move(text));
}

Result<FileLines> read_file_lines(const sources::Folder& root, std::string_view path) {
    return file_lines(TRY(read_text_file(root, path)));
}

Result<FileLines> read_file_lines(const fs::path& root, std::string_view path) {
    return file_lines(TRY(read_text_file(root, path)));
}

Result<RepositorySources> collect_repository_sources(const fs::path& folder, const ignore::WalkOptions& options) {
    auto canonical = real_path(folder);
    if (!canonical) return unavailable(canonical.error());
    const FolderIndex index = TRY(index_folder(*canonical, options));
    std::expected<sources::Folder, int> root = sources::Folder::open(*canonical);
    if (!root) return unavailable(root.error());
    RepositorySources sources;
    // As many files as are still wanted are read at once, on several threads; they are
    // recorded in index order, so the result is the first readable files of the index.
    std::size_t next = 0;
    while (sources.order.size() < kRepositoryFileLimit && next < index.size()) {
        // With 300 paths the first batch is 120; if 5 of those yield nothing, the next batch is
        // the 5 paths from 120 on. The loop condition keeps the batch at 1 or more, so `next`
        // always advances.
        const std::size_t batch = std::min(kRepositoryFileLimit - sources.order.size(), index.size() - next);
        auto arena = std::make_shared<TextArena>(batch * kRoom);
        // Each index belongs to one thread, which writes only its own element and room, so no lock
        // is needed.
        std::vector<std::optional<FileLines>> read(batch);
        parallel_for(batch, 4, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::string& path = index[next + i];
                // Files that cannot be read as text are left out without a word.
                if (*arena) {
                    std::span<char> room = arena->room(i, kRoom);
                    auto got = sources::read_confined_file_into(*root, path, room);
                    if (!got) continue;
                    // Passing the arena as owner keeps the whole mapping alive as long as any file
                    // of this batch is held.
                    auto lines = checked_lines({room.data(), *got}, arena);
                    if (lines) read[i] = std::move(*lines);
                } else if (auto lines = read_file_lines(*root, path)) {
                    read[i] = std::move(*lines);
                }
            }
        });
        for (std::size_t i = 0; i < batch && sources.order.size() < kRepositoryFileLimit; ++i) {
            std::optional<FileLines>& lines = read[i];
            // An empty file reads well but has no lines; leaving it out keeps the promise that
            // each collected file has at least one.
            if (!lines.has_value() || lines->lines.empty()) continue;
            sources.order.push_back(index[next + i]);
            // Paths in the index are unique, so `order` and `files` stay in step. `folderId` is
            // not set in this function.
            sources.files.emplace(index[next + i], std::move(lines.value()));
        }
        next += batch;
    }
    if (sources.order.empty()) return Error(std::string(kNoSuitableFiles));
    return sources;
}

}  // namespace mirrowlane::research
