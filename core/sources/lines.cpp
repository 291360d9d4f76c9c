#include "core/sources/lines.hpp"

#include <algorithm>

namespace mirrowlane::sources {
namespace {

// The 0-based half-open span of lines a range covers, clamped to the file.
std::pair<std::size_t, std::size_t> span_of(std::size_t count, LineRange range) {
    if (range.start == 0 || range.end < range.start || range.start > count) return {0, 0};
    const std::size_t first = static_cast<std::size_t>(range.start - 1);
    const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(range.end, count));
    return {first, last};
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        const std::size_t stop = feed == std::string_view::npos ? text.size() : feed;
        std::string_view line = text.substr(start, stop - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

std::string excerpt_text(std::span<const std::string_view> lines, std::optional<LineRange> range) {
    const auto [first, last] =
        range ? span_of(lines.size(), *range) : std::pair{std::size_t{0}, std::min(lines.size(), kDefaultExcerptLines)};
    std::string text;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) text += '\n';
        text.append(lines[i]);
    }
    return text;
}

std::string fragment_sha256(std::span<const std::string_view> lines, LineRange range) {
    const auto [first, last] = span_of(lines.size(), range);
    Sha256 hasher;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) hasher.update(std::string_view("\n"));
        hasher.update(lines[i]);
    }
    return hasher.finish_hex();
}

const std::vector<Sha256Digest>& LineIndex::digests(std::span<const std::string_view> lines) {
    if (!built_) {
        // One hasher for all lines: a fresh one per line costs more than hashing a short line.
        Sha256 hasher;
        digests_.reserve(lines.size());
        for (std::string_view line : lines) {
            hasher.update(line);
            digests_.push_back(hasher.finish());
        }
        built_ = true;
    }
    return digests_;
}

}  // namespace mirrowlane::sources
