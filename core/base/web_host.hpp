#pragma once

// Hosts of web addresses read as browsers read them (the WHATWG URL host parser of http and
// https), and the one rule for which of them name this machine.

#include <optional>
#include <string>
#include <string_view>

namespace mirrowlane {

// The host in its one written form: a lower-case ASCII domain (other labels in punycode), an
// IPv4 address as four decimal numbers however it was written ("0x7f.1" is "127.0.0.1"), or a
// bracketed, compressed IPv6 address. Nothing when the text is no host.
std::optional<std::string> parse_web_host(std::string_view text);

// True only when the host, in that written form, is "localhost", "127.0.0.1" or "[::1]": where
// outside services may be replaced and plain HTTP is allowed. Other names for this machine
// ("127.0.0.2", "localhost.localdomain") and names that merely look like it do not count.
bool is_loopback_host(std::string_view host);

// One name or value of a form-encoded query: "+" is a space and each valid "%XX" escape its
// byte; a "%" without two hex digits stays as it is. The bytes are not checked as UTF-8.
std::string form_decode(std::string_view text);

}  // namespace mirrowlane
