/*
 * Reduces the host of a web address to a single written form, so that hosts can be compared as
 * plain strings. Text in brackets goes to the IPv6 parser; everything else is percent-decoded,
 * repaired as UTF-8, lowered or converted by ICU's IDNA, checked for forbidden bytes and, when its
 * last label looks numeric, read as IPv4. The order matters, because decoding and IDNA mapping can
 * produce digits, dots and forbidden characters that the later steps must see. The loopback test
 * compares that final form, and form decoding shares the percent decoder.
 */
#include "core/base/web_host.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>

#include "core/base/utf8.hpp"

namespace mirrowlane {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; any other byte gives a meaningless number.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent escapes decoded, and with `plus_is_space` a "+" read as a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_is_space = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (plus_is_space && c == '+') {
            // Only a literal "+" becomes a space; an escaped "%2B" takes the next branch and stays
            // a plus sign.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
                   is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            // Skips the two digits just used. Output is not scanned again, so "%2541" gives "%41"
            // and not "A".
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One IPv4 part: decimal, octal with a leading zero, hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" counts as zero. A lone "0" does not come here, since it is read as decimal.
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    for (unsigned char c : part) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        // The cap below keeps n under 2^40, so multiplying by at most 16 cannot overflow 64 bits.
        n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (n > 0xffffffffffULL) n = 0xffffffffffULL;  // saturates; anything this large fails below
    }
    return n;
}

// Gives at least one part, even for an empty host, so callers may use back() without a check.
// "1.2." yields "1", "2" and an empty part. The parts are views into the host and must not outlive
// it.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// Decides whether a host must be an IPv4 address, by its last label alone and ignoring one
// trailing dot. A yes is binding: "example.09" is then rejected by parse_ipv4 and does not fall
// back to being a domain.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (unsigned char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    // Hexadecimal digits may be absent, so a last label of "0x" counts as a number, matching
    // ipv4_number.
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (unsigned char c : last.substr(2))
            if (!is_hex(c)) return false;
        return true;
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed; an empty part elsewhere makes ipv4_number fail.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier ones leave. With two parts the limit is 1 <<
    // 24, so "127.1" is 1 plus 127 << 24, which is 127.0.0.1. A single part may use all 32 bits.
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 255);
        if (i) out += '.';
    }
    return out;
}

// Reads the text between the brackets into eight 16-bit pieces, then writes them back with the
// brackets. In this parser piece is the next slot to fill, and compress is the slot just after a
// "::", or -1 when none has been seen.
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Returns -1 past the end, which no byte can equal, so looking ahead needs no bounds checks.
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        // The colon that ends a piece is consumed with it, so a colon here is the second of a
        // "::". Only one such gap is allowed, since two would leave their lengths unknown.
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and
            // read them again as decimal.
            p -= length;
            // The IPv4 tail fills two pieces, so at least two slots must be left.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != -1) {
                int v = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int n = at(p) - '0';
                    // Starting from -1 tells "no digit yet" from a value of 0, so "0" is accepted
                    // while "01" is rejected.
                    if (v == -1) v = n;
                    else if (v == 0) return std::nullopt;
                    else v = v * 10 + n;
                    if (v > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece, high byte first: "1.2" becomes 1 * 256 + 2,
                // or 0x0102.
                a[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 256 + v);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end has no piece after it and is an error.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        a[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap.
        // For "1::2" the pieces are 1, 0, 2, with compress 2 and piece 3, so one swap moves the 2
        // from slot 2 to slot 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without a "::" all eight pieces must be written out.
        return std::nullopt;
    }
    // The longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        // Starting at length 1 keeps a single zero from being shortened, and the strict comparison
        // lets the first of two equal runs win.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". At the start there is none, so both are written.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = a[static_cast<std::size_t>(i)];
        std::string h;
        // The loop runs at least once, so a zero piece outside the chosen run is written as "0",
        // without leading zeros elsewhere.
        do {
            h.insert(h.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Applied after decoding and conversion, so an escaped "/" or "%" in a host is refused as well.
// Controls and the space are covered by the first test.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case '%': return true;
    default: return false;
    }
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    // Opened on the first call and kept for the life of the process. Its status is set only then,
    // so later calls rely on the null check and start with a fresh status.
    static UIDNA* idna =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (idna == nullptr) return std::nullopt;
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow n holds the length needed, so a second call with a buffer of that size can
    // succeed. Both status and info must be reset first, because ICU does nothing when status
    // already holds a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked by browsers.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                       UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // ICU reports faults in the name through info.errors and not through status, so both have to
    // be checked.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> parse_web_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        // This also turns away a lone "[", so the input has at least two characters when the
        // brackets are cut off.
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Invalid bytes become U+FFFD, which is not ASCII and so sends the host to IDNA, where that
    // character is disallowed.
    std::string decoded = decode_utf8_lossy(percent_decode(input));
    bool plain_ascii = true;
    std::string ascii;
    ascii.reserve(decoded.size());
    for (char c : decoded) {
        plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
        ascii += lower(c);
    }
    // Punycode labels are checked too, so "xn--" text cannot smuggle in what Unicode would not.
    if (!plain_ascii || ascii.find("xn--") != std::string::npos) {
        // Takes the text before lowering, as the IDNA mapping folds case itself, for non-ASCII
        // letters too.
        auto converted = domain_to_ascii(decoded);
        if (!converted) return std::nullopt;
        ascii = std::move(*converted);
    }
    if (ascii.empty()) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbidden_domain_byte(c)) return std::nullopt;
    // Runs on the converted text, so full-width digits that IDNA maps to ASCII are also read as an
    // address.
    if (ends_in_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// Comparing the parsed form means "LOCALHOST", "0x7f.1" and "[0:0:0:0:0:0:0:1]" all count, while
// "localhost." keeps its dot and does not. Text that is no host gives false.
bool is_loopback_host(std::string_view host) {
    const std::optional<std::string> written = parse_web_host(host);
    return written && (*written == "localhost" || *written == "127.0.0.1" || *written == "[::1]");
}

std::string form_decode(std::string_view text) { return percent_decode(text, true); }

}  // namespace mirrowlane
