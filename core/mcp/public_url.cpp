/*
 * Turns an https URL as typed into one canonical text, or refuses it. normalize_public_url cuts
 * the input from left to right into scheme, authority, path, query and fragment, checks the host
 * after parsing it, and rebuilds the text with its parts percent-encoded and dot segments
 * resolved. It follows the lenient habits of browsers, such as taking a backslash for a slash.
 * compact_text stands apart and shortens UTF-8 text to a number of characters.
 */
#include "core/mcp/public_url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/base/web_host.hpp"

namespace mirrowlane::mcp {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

enum class EncodeSet { path, query, fragment };

// "%" is in none of the sets, so an existing escape such as "%20" passes unchanged and a second
// pass does not encode it again.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (set) {
    case EncodeSet::fragment: return c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
        return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    }
    return false;
}

// Works byte by byte: "é" is C3 A9 in UTF-8 and becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view part, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : part) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Escaped dots count as dots, otherwise "%2e%2e" would survive as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_nocase(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ascii_nocase(s, ".%2e") || equals_ascii_nocase(s, "%2e.") ||
           equals_ascii_nocase(s, "%2e%2e");
}

// The path of a special URL: segments split at "/" and "\", dot segments resolved.
std::string normalize_path(std::string_view raw) {
    // For "/a/b/../c", `out` grows to "/a/b" with starts 0 and 2; ".." cuts it back to length 2,
    // and "c" makes it "/a/c". Empty segments are kept, so "/a//b" stays as it is, and an empty
    // path gives "/".
    std::string out;
    std::vector<std::size_t> starts;  // where each kept segment's "/" stands in `out`
    std::size_t i = 0;
    if (!raw.empty() && (raw[0] == '/' || raw[0] == '\\')) i = 1;
    while (true) {
        std::size_t end = i;
        while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
        std::string_view segment = raw.substr(i, end - i);
        bool last = end >= raw.size();
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so extra ".." segments have no effect.
            if (!starts.empty()) {
                out.resize(starts.back());
                starts.pop_back();
            }
            // A closing dot segment leaves a trailing slash: "/a/b/.." becomes "/a/".
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else if (is_single_dot(segment)) {
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else {
            starts.push_back(out.size());
            out += '/';
            append_encoded(out, segment, EncodeSet::path);
        }
        if (last) break;
        i = end + 1;
    }
    if (out.empty()) out = "/";
    return out;
}

bool is_ip_form(std::string_view host) {
    if (host.starts_with('[')) return true;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!is_ascii_digit(c)) return false;
    }
    return dots == 3;
}

}  // namespace

std::optional<PublicUrl> normalize_public_url(std::string_view text) {
    if (text.find_first_of("{}") != std::string_view::npos) return std::nullopt;
    // Measured on the raw input; encoding can make the resulting text up to three times as long as
    // what it encodes.
    if (text.size() > kMaxPublicUrlBytes) return std::nullopt;

    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    std::string_view in = input;

    std::size_t colon = 0;
    if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
    while (colon < in.size() && (is_ascii_alpha(in[colon]) || is_ascii_digit(in[colon]) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon >= in.size() || in[colon] != ':') return std::nullopt;
    if (!equals_ascii_nocase(in.substr(0, colon), "https")) return std::nullopt;
    in.remove_prefix(colon + 1);
    while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);

    std::size_t authority_end = in.find_first_of("/\\?#");
    if (authority_end == std::string_view::npos) authority_end = in.size();
    std::string_view authority = in.substr(0, authority_end);
    std::string_view rest = in.substr(authority_end);

    // The last "@" ends the credentials. Empty ones ("@" or ":@") are dropped; anything else
    // refuses the URL.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        if (credentials != "" && credentials != ":") return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    std::string_view host_text = authority;
    std::string port;
    unsigned port_number = 443;
    // A colon before "]" belongs to a bracketed IPv6 address and does not start a port.
    std::size_t bracket = authority.rfind(']');
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host_text = authority.substr(0, port_colon);
        std::string_view digits = authority.substr(port_colon + 1);
        for (char c : digits)
            if (!is_ascii_digit(c)) return std::nullopt;
        if (!digits.empty()) {
            // Leading zeros do not count towards the length: "00443" becomes "443", and "000"
            // becomes "0". With at most five digits the value stays below 100000, so from_chars
            // cannot overflow.
            std::size_t first = digits.find_first_not_of('0');
            std::string_view significant = first == std::string_view::npos ? "0" : digits.substr(first);
            if (significant.size() > 5) return std::nullopt;
            unsigned value = 0;
            std::from_chars(significant.data(), significant.data() + significant.size(), value);
            if (value > 65535) return std::nullopt;
            port_number = value;
            // The default port is left out of the text but still reported in url.port. A colon
            // with no digits means 443 too.
            if (value != 443) port = std::to_string(value);
        }
    }
    if (host_text.empty()) return std::nullopt;
    auto host = parse_web_host(host_text);
    if (!host || host->empty()) return std::nullopt;

    // Trailing dots are ignored for these checks but kept in url.host, so "localhost." is refused
    // like "localhost", both having no inner dot.
    std::string_view bare = *host;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    if (bare.find('.') == std::string_view::npos) return std::nullopt;
    if (bare.ends_with(".localhost") || bare.ends_with(".local")) return std::nullopt;
    if (is_ip_form(bare)) return std::nullopt;

    std::size_t path_end = rest.find_first_of("?#");
    if (path_end == std::string_view::npos) path_end = rest.size();
    PublicUrl url;
    url.host = *host;
    url.port = port_number;
    url.path = normalize_path(rest.substr(0, path_end));
    url.text = "https://" + url.host;
    if (!port.empty()) url.text += ":" + port;
    url.text += url.path;
    rest.remove_prefix(path_end);
    if (rest.starts_with('?')) {
        std::size_t query_end = rest.find('#');
        if (query_end == std::string_view::npos) query_end = rest.size();
        url.text += '?';
        append_encoded(url.text, rest.substr(1, query_end - 1), EncodeSet::query);
        rest.remove_prefix(query_end);
    }
    // Equals the text's length when there is no fragment, so cutting the text here gives the URL
    // without its fragment in either case.
    url.fragment_at = url.text.size();
    if (rest.starts_with('#')) {
        url.text += '#';
        append_encoded(url.text, rest.substr(1), EncodeSet::fragment);
    }
    return url;
}

// Keeps at most `n` code points, with each run of white space reduced to one space that counts as
// one. "  a \n b" with n = 3 gives "a b"; with n = 2 the cut falls right after the space.
std::string compact_text(std::string_view text, std::size_t n) {
    std::string out;
    out.reserve(std::min(text.size(), n * 4));
    std::size_t kept = 0;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size() && kept < n) {
        auto p = reinterpret_cast<const unsigned char*>(text.data() + i);
        std::size_t len = well_formed_sequence_length(p, text.size() - i);
        // A malformed byte is taken as one character, so the loop still moves on.
        if (len == 0) len = 1;
        char32_t c = p[0];
        if (len == 2) c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        else if (len == 3) c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        else if (len == 4) c = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        if (is_white_space(c)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing runs vanish.
            pending_space = !out.empty();
        } else {
            if (pending_space) {
                out += ' ';
                ++kept;
                pending_space = false;
                if (kept == n) break;
            }
            out.append(text.substr(i, len));
            ++kept;
        }
        i += len;
    }
    return out;
}

}  // namespace mirrowlane::mcp
