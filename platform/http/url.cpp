#include "platform/http/url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <memory>

namespace mirrowlane::platform::http {
namespace {

struct FreeUrl {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, FreeUrl>;

Error parser_error(CURLUcode code) { return Error(curl_url_strerror(code)); }

// One part of the parsed URL; nothing when the URL lacks it.
Result<std::optional<std::string>> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(url, part, &text, flags);
    switch (code) {
    case CURLUE_OK: {
        std::string owned(text);
        curl_free(text);
        return std::optional<std::string>(std::move(owned));
    }
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID: return std::optional<std::string>();
    default: return parser_error(code);
    }
}

void lower_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// An international host name in its ASCII (Punycode) form, mapped as browsers map it.
Result<std::string> domain_to_ascii(std::string_view host) {
    UErrorCode status = U_ZERO_ERROR;
    static UIDNA* const idna =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (!idna) return Error(u_errorName(status));
    // Browsers check neither hyphens nor DNS lengths.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string ascii(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), ascii.data(),
                                                  static_cast<int32_t>(ascii.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return parser_error(CURLUE_BAD_HOSTNAME);
    ascii.resize(static_cast<std::size_t>(length));
    return ascii;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // The parser reads a C string: a NUL inside would silently cut the address short.
    if (text.find('\0') != std::string_view::npos) return parser_error(CURLUE_MALFORMED_INPUT);
    UrlHandle handle(curl_url());
    if (!handle) return Error("Out of memory");
    const std::string owned(text);
    // Any scheme parses (the caller decides which it accepts); spaces and non-ASCII bytes
    // are percent-encoded rather than refused.
    if (const CURLUcode code =
            curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
        code != CURLUE_OK) {
        return parser_error(code);
    }

    Url url;
    url.scheme = TRY(get_part(handle.get(), CURLUPART_SCHEME)).value_or("");
    url.user = TRY(get_part(handle.get(), CURLUPART_USER)).value_or("");
    url.password = TRY(get_part(handle.get(), CURLUPART_PASSWORD)).value_or("");
    // Host names compare without regard to case; international names become their ASCII form.
    url.host = TRY(get_part(handle.get(), CURLUPART_HOST)).value_or("");
    if (is_ascii(url.host)) {
        lower_ascii(url.host);
    } else {
        url.host = TRY(domain_to_ascii(url.host));
    }
    if (auto zone = TRY(get_part(handle.get(), CURLUPART_ZONEID)); zone && url.host.ends_with(']')) {
        url.host.insert(url.host.size() - 1, "%25" + *zone);
    }
    if (auto port = TRY(get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
        if (ec != std::errc() || end != port->data() + port->size() || value > 65535) {
            return parser_error(CURLUE_BAD_PORT_NUMBER);
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.path = TRY(get_part(handle.get(), CURLUPART_PATH)).value_or("/");
    url.query = TRY(get_part(handle.get(), CURLUPART_QUERY));
    url.fragment = TRY(get_part(handle.get(), CURLUPART_FRAGMENT));
    // The parser drops an empty fragment; a "#" always starts the fragment, so its presence
    // tells an address ending in "#" from one without.
    if (!url.fragment && text.find('#') != std::string_view::npos) url.fragment = "";
    return url;
}

std::string to_string(const Url& url) {
    std::string text = url.scheme + "://";
    if (!url.user.empty() || !url.password.empty()) {
        text += url.user;
        if (!url.password.empty()) text += ":" + url.password;
        text += "@";
    }
    text += url.host;
    if (url.port) text += ":" + std::to_string(*url.port);
    text += url.path;
    if (url.query) text += "?" + *url.query;
    if (url.fragment) text += "#" + *url.fragment;
    return text;
}

}  // namespace mirrowlane::platform::http
