#include "core/sources/relocate.hpp"

#include <algorithm>
#include <vector>

namespace mirrowlane::sources {
namespace {

// The start of the only occurrence of `pattern` in `text`, line by line. Knuth-Morris-Pratt keeps
// a file of near-repeats from costing lines times excerpt length.
std::optional<std::size_t> unique_occurrence(std::span<const std::string_view> text,
                                             std::span<const std::string_view> pattern) {
    if (pattern.empty() || pattern.size() > text.size()) return std::nullopt;
    std::vector<std::size_t> fallback(pattern.size(), 0);
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = fallback[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        fallback[i] = k;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != pattern[k]) k = fallback[k - 1];
        if (text[i] == pattern[k]) ++k;
        if (k == pattern.size()) {
            if (found) return std::nullopt;
            found = i + 1 - pattern.size();
            k = fallback[k - 1];
        }
    }
    return found;
}

std::optional<Sha256Digest> digest_from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Lower case only: anchors are compared as the hex texts we write.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return digest;
}

// Windows of `length` lines; the answer when exactly one of those tried hashes to `fragment`.
class WindowSearch {
public:
    WindowSearch(std::span<const std::string_view> lines, std::size_t length, std::string_view fragment)
        : lines_(lines), length_(length), fragment_(fragment) {}

    // False once a second match makes the answer ambiguous.
    bool try_start(std::size_t first) {
        const LineRange window{first + 1, first + length_};
        if (fragment_sha256(lines_, window) != fragment_) return true;
        if (found_) {
            ambiguous_ = true;
            return false;
        }
        found_ = window;
        return true;
    }

    std::optional<LineRange> answer() const { return ambiguous_ ? std::nullopt : found_; }

private:
    std::span<const std::string_view> lines_;
    std::size_t length_;
    std::string_view fragment_;
    std::optional<LineRange> found_;
    bool ambiguous_ = false;
};

}  // namespace

std::optional<LineRange> relocate_fragment(const model::Source& source, std::span<const std::string_view> lines,
                                           LineIndex& index) {
    if (!source.fragmentSha256) return std::nullopt;
    const std::size_t count = lines.size();

    if (source.excerpt && !source.excerpt->empty()) {
        const std::vector<std::string_view> excerpt = split_lines(*source.excerpt);
        if (std::optional<std::size_t> at = unique_occurrence(lines, excerpt))
            return LineRange{*at + 1, *at + excerpt.size()};
    }

    if (!source.startLine || !source.endLine) return std::nullopt;
    const std::uint64_t start = *source.startLine, end = *source.endLine;
    // Validation refuses such ranges; a hand-edited map must not make the windows wrap around.
    if (start == 0 || end < start || end - start >= count) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(end - start + 1);
    WindowSearch search(lines, length, *source.fragmentSha256);

    if (source.fragmentAnchor) {
        const std::optional<Sha256Digest> anchor = digest_from_hex(*source.fragmentAnchor);
        if (!anchor) return std::nullopt;
        const std::vector<Sha256Digest>& digests = index.digests(lines);
        std::size_t candidates = 0;
        for (std::size_t first = 0; first + length <= count; ++first) {
            if (digests[first] != *anchor) continue;
            if (++candidates > kAnchorCandidates) return std::nullopt;
            if (!search.try_start(first)) return std::nullopt;
        }
        return search.answer();
    }

    if (length > kNearbyLines) return std::nullopt;
    // 0-based starts; a recorded start far past the end leaves no window to try.
    const std::uint64_t recorded = start - 1;
    const std::uint64_t last_start = count - length;
    const std::uint64_t lowest = recorded > kNearbyReach ? recorded - kNearbyReach : 0;
    const std::uint64_t highest = recorded > last_start ? last_start : std::min(last_start, recorded + kNearbyReach);
    for (std::uint64_t first = lowest; first <= highest; ++first)
        if (!search.try_start(static_cast<std::size_t>(first))) return std::nullopt;
    return search.answer();
}

}  // namespace mirrowlane::sources
