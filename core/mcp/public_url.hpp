#pragma once

// Public HTTPS addresses as the MCP directories may offer them, and the text compaction that
// every directory field goes through before it is shown.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::mcp {

// An address parsed and normalized the way browsers parse it (scheme and host in lower case,
// dot segments resolved, the default port dropped, unsafe characters percent-encoded).
struct PublicUrl {
    std::string text;         // the whole normalized address, fragment included
    std::string host;         // as written in `text`, trailing dots kept
    std::string path;         // starts with "/"
    unsigned port = 443;      // also when `text` leaves the default out
    std::size_t fragment_at;  // index of "#" in `text`, or text.size() when there is none

    bool has_fragment() const { return fragment_at < text.size(); }
    std::string_view without_fragment() const { return std::string_view(text).substr(0, fragment_at); }
};

// Longest address a directory entry may carry, in bytes.
inline constexpr std::size_t kMaxPublicUrlBytes = 2048;

// The address when it is an absolute https URL without braces, credentials or an IP address,
// on a host with a dot that is not under ".local" or ".localhost"; nothing otherwise.
std::optional<PublicUrl> normalize_public_url(std::string_view text);

// `text` with every run of Unicode white space made one space, both ends trimmed, and cut to
// its first `n` scalar values (nothing is appended when it is cut). `text` is valid UTF-8.
std::string compact_text(std::string_view text, std::size_t n);

}  // namespace mirrowlane::mcp
