#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sha256.hpp"

namespace mirrowlane::sources {

// A fragment shown without a usable range is the start of its file, this many lines.
inline constexpr std::size_t kDefaultExcerptLines = 80;

// Lines `start` to `end`, counted from 1, both included.
struct LineRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const LineRange&, const LineRange&) = default;
};

// The lines of `text`, split at every line feed. A carriage return ending a line is not part of
// it, and a final line feed does not open an empty last line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// The range's lines joined with line feeds, or the first kDefaultExcerptLines lines without one.
// A range reaching past the last line stops there.
std::string excerpt_text(std::span<const std::string_view> lines, std::optional<LineRange> range);

// sha256_hex of excerpt_text(lines, range), without building the text.
std::string fragment_sha256(std::span<const std::string_view> lines, LineRange range);

// The digest of every line of a file, built on first use: only the anchor search needs it.
class LineIndex {
public:
    const std::vector<Sha256Digest>& digests(std::span<const std::string_view> lines);
    bool built() const { return built_; }

private:
    std::vector<Sha256Digest> digests_;
    bool built_ = false;
};

}  // namespace mirrowlane::sources
