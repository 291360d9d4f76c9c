/*
 * Turns the text of an absolute http or https address into one normalised form, or into nothing
 * when it does not qualify. parse_web_url takes the text from the left, scheme, authority, path,
 * query and fragment, and each step shortens the same view, so the steps depend on their order.
 * The host goes to parse_web_host, while path segments, query and fragment are percent-encoded by
 * append_encoded with a set chosen for the part. The address is then put together again from the
 * cleaned pieces.
 */
#include "core/ai/web_url.hpp"

#include <vector>

#include "core/base/web_host.hpp"

namespace mirrowlane::ai {

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

enum class Set : std::uint8_t { fragment, query, special_query, path, userinfo };

// Controls, DEL and each byte of a non-ASCII character are encoded in every part. '%' is in none
// of the path, query and fragment sets, so an escape already in the text passes through and is not
// encoded twice.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return in_set(c, Set::query) || c == '\'';
    case Set::path: return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo: return true;
    }
    return true;
}

void append_encoded(std::string& out, std::string_view text, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes are taken as unsigned so that those above 0x7f stay positive in the comparisons
    // and the shift: 0xD0 gives kHex[13] and kHex[0], written %D0.
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Of two characters only ".." can match; longer spellings are lowered first, so %2e and %2E may be
// mixed.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
    // Leading and trailing controls and spaces go; tabs and line breaks go everywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view rest = input;

    // Scheme.
    std::size_t colon = 0;
    if (rest.empty() || !is_alpha(static_cast<unsigned char>(rest[0]))) return std::nullopt;
    while (colon < rest.size() && rest[colon] != ':') {
        unsigned char c = static_cast<unsigned char>(rest[colon]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        ++colon;
    }
    // A bare example.com gets this far, since a dot is allowed in a scheme, and is refused for
    // want of a colon.
    if (colon == rest.size()) return std::nullopt;
    WebUrl url;
    for (char c : rest.substr(0, colon)) url.scheme += lower(c);
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    // Authority.
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    // The last '@' divides user info from host, so an earlier one counts as part of the user info.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (!userinfo.empty() && userinfo != ":") return std::nullopt;  // a user name or a password
        authority.remove_prefix(at + 1);
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    {
        // Colons inside brackets belong to an IPv6 address: in [::1]:8080 only the one after ']'
        // starts the port.
        bool inside = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') inside = true;
            else if (authority[i] == ']') inside = false;
            else if (authority[i] == ':' && !inside) {
                host_text = authority.substr(0, i);
                port_text = authority.substr(i + 1);
                has_port = true;
                break;
            }
        }
    }
    if (host_text.empty()) return std::nullopt;
    auto host = parse_web_host(host_text);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (has_port && !port_text.empty()) {
        std::uint32_t port = 0;
        for (unsigned char c : port_text) {
            if (!is_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
            // Checked after each digit, so the value never passes 655359 and cannot overflow,
            // however long the text.
            if (port > 65535) return std::nullopt;
        }
        std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
        if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }

    // Path, then query and fragment.
    std::size_t path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
    std::vector<std::string> segments;
    if (!path.empty()) {
        path.remove_prefix(1);  // the separator after the authority
        std::size_t start = 0;
        // Runs one step past the end so that the last segment is closed too. For /a/./b/../c it
        // pushes a, skips the dot, pushes b, drops b and pushes c, which leaves /a/c.
        for (std::size_t i = 0; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
            std::string_view segment = path.substr(start, i - start);
            bool last = i == path.size();
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the end leaves an empty one, so that the closing slash stays:
                // /a/b/.. becomes /a/.
                if (last) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last) segments.emplace_back();
            } else {
                std::string encoded;
                append_encoded(encoded, segment, Set::path);
                segments.push_back(std::move(encoded));
            }
            start = i + 1;
        }
    }
    if (segments.empty()) url.path = "/";
    for (const std::string& s : segments) {
        url.path += '/';
        url.path += s;
    }
    std::string query, fragment;
    bool has_query = false, has_fragment = false;
    if (!rest.empty() && rest.front() == '?') {
        std::size_t hash = rest.find('#');
        has_query = true;
        // hash counts from the '?', so hash - 1 is the length between the marks: in ?y#z it is 2,
        // and one character is taken.
        append_encoded(query, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                       Set::special_query);
        rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
    }
    if (!rest.empty() && rest.front() == '#') {
        has_fragment = true;
        append_encoded(fragment, rest.substr(1), Set::fragment);
    }

    url.href = url.scheme + "://" + url.host;
    if (url.port) url.href += ":" + std::to_string(*url.port);
    url.href += url.path;
    // The flag decides, not the text, so a '?' with nothing after it stays in the address.
    if (has_query) url.href += "?" + query;
    if (has_fragment) url.href += "#" + fragment;
    return url;
}

}  // namespace mirrowlane::ai
