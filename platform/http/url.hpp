#pragma once

// Absolute URLs, parsed and written back by libcurl's URL parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace mirrowlane::platform::http {

// The parts of an absolute URL, percent-encoded as they appear in it.
struct Url {
    std::string scheme;                   // lower-case
    std::string user;                     // empty when none
    std::string password;                 // empty when none
    std::string host;                     // lower-case; an IPv6 address in brackets; empty for "file:///…"
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // starts with "/"; "." and ".." segments resolved
    std::optional<std::string> query;     // without "?"; "" when "?" ends the address
    std::optional<std::string> fragment;  // without "#"; "" when "#" ends the address
};

// Parses an absolute URL; a relative or malformed one fails with the parser's reason.
Result<Url> parse_url(std::string_view text);

// The URL written back in its normalised form.
std::string to_string(const Url& url);

}  // namespace mirrowlane::platform::http
