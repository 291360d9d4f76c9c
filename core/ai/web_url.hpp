#pragma once

// Web addresses the application cites or opens: http and https URLs parsed and normalised as
// browsers do (lower-case scheme and host, no default port, "/" for an empty path, percent-encoding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane::ai {

struct WebUrl {
    std::string href;    // the normalised address
    std::string scheme;  // "http" or "https"
    std::string host;    // as parse_web_host writes it: a domain, dotted IPv4, or a bracketed IPv6 address
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::string path;                   // begins with "/"
};

// The parsed address when `text` is an absolute http or https URL with a host and without a
// user name or password; nothing otherwise.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace mirrowlane::ai
