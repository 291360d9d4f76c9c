#pragma once

// Internet addresses as the system reads and resolves them.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace mirrowlane::platform::net {

// The four bytes of an IPv4 address in dotted decimal ("192.0.2.7"), or none.
std::optional<std::array<unsigned char, 4>> parse_ipv4(const std::string& text);
// The sixteen bytes of an IPv6 address in any of its text forms ("::1", "::ffff:10.0.0.1"), or none.
std::optional<std::array<unsigned char, 16>> parse_ipv6(const std::string& text);

// The IPv4 and IPv6 addresses of a host name by the system's resolver, as text in the order it
// gave them; none when the name does not resolve.
std::vector<std::string> resolve_host(const std::string& host);

}  // namespace mirrowlane::platform::net
