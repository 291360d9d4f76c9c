#include "app/sources/web_source.hpp"

#include "platform/opener/opener.hpp"

namespace mirrowlane::app {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '[' || c == ']' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::optional<std::string> normalized_web_link(std::string_view url) {
    // Nothing the opener could read as a second argument or a control sequence.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowered(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    // The port, if any, is the digits after the colon that follows the host (an IPv6 host
    // stands in brackets).
    std::string_view host = authority;
    std::string_view port;
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') : authority.rfind(':');
    if (authority.starts_with('[') && host_end == std::string_view::npos) return std::nullopt;
    const std::size_t port_colon = authority.starts_with('[') ? host_end + 1 : host_end;
    if (port_colon != std::string_view::npos && port_colon < authority.size()) {
        if (authority[port_colon] != ':') return std::nullopt;
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
        for (char d : port)
            if (d < '0' || d > '9') return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char h : host)
        if (!host_char(h)) return std::nullopt;
    std::string out = scheme + "://" + lowered(host);
    if (!port.empty()) out += ":" + std::string(port);
    if (tail.empty() || tail.front() != '/') out += '/';
    out += tail;
    return out;
}

Result<void> open_web_source(const AppHandle& app, std::string_view url) {
    const std::optional<std::string> link = normalized_web_link(url);
    if (!link) return Error(std::string(kInvalidWebLink));
    if (app.open_url) return app.open_url(*link);
    return platform::open_url(*link);
}

}  // namespace mirrowlane::app
