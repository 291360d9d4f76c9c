#include "core/ai/event_scan.hpp"

#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/utf8.hpp"

namespace mirrowlane::ai {

namespace {

// Every reader below takes the position of what it reads and answers the position after it,
// or null where the full parser has to decide. The event's last byte is its closing '}': it
// stops every run of white space, digits and words, so only strings and the close of a nested
// value look for the end. Positions stay in registers: the text is passed by reference, the
// position never is.
using Pos = const char*;

struct Text {
    Pos begin;
    Pos end;
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space is rare inside events: one comparison rules most bytes out.
[[gnu::always_inline]] inline Pos ws(Pos p) {
    if (static_cast<unsigned char>(*p) <= 0x20) [[unlikely]]
        while (is_space(*p)) ++p;
    return p;
}

#if defined(__SSE2__)
// Bit i set where byte i of the 16 at q is a quote, a backslash or a control byte; `high`
// gets the bytes >= 0x80.
[[gnu::always_inline]] inline unsigned stops_of(Pos q, unsigned& high) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Unsigned v < 0x20: min(v, 0x1f) == v.
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), ctl);
    high = static_cast<unsigned>(_mm_movemask_epi8(v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first quote, backslash or control byte at or after q (the end when none); sets `high`
// when a byte >= 0x80 comes before it.
[[gnu::always_inline]] inline Pos stop(const Text& t, Pos q, bool& high) {
#if defined(__SSE2__)
    unsigned hi;
    while (t.end - q >= 16) {
        unsigned mask = stops_of(q, hi);
        if (mask != 0) {
            // Only the bytes before the stop count.
            if (hi & (mask - 1) & ~mask) high = true;
            return q + __builtin_ctz(mask);
        }
        if (hi) high = true;
        q += 16;
    }
    // The last bytes: the 16 that end the text, those before q shifted out.
    if (t.end - t.begin >= 16) {
        unsigned skip = static_cast<unsigned>(16 - (t.end - q));
        unsigned mask = stops_of(t.end - 16, hi) >> skip;
        hi >>= skip;
        if (mask == 0) {
            if (hi) high = true;
            return t.end;
        }
        if (hi & (mask - 1) & ~mask) high = true;
        return q + __builtin_ctz(mask);
    }
#endif
    for (; q < t.end; ++q) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20) return q;
        if (c >= 0x80) high = true;
    }
    return q;
}

// A string without escapes, after its opening quote; null for any other.
[[gnu::always_inline]] inline Pos plain(const Text& t, Pos p, std::string_view& out) {
    bool high = false;
    Pos q = stop(t, p, high);
    if (q == t.end || *q != '"') return nullptr;
    out = std::string_view(p, static_cast<std::size_t>(q - p));
    if (high && !is_valid_utf8(out)) return nullptr;
    return q + 1;
}

Pos hex4(const Text& t, Pos p, unsigned& v) {
    if (t.end - p < 4) return nullptr;
    v = 0;
    for (int i = 0; i < 4; ++i) {
        char h = *p++;
        v <<= 4;
        if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
        else return nullptr;
    }
    return p;
}

// Writes the UTF-8 form of a scalar value (no surrogate, at most U+10FFFF) at w.
char* put_utf8(char* w, unsigned u) {
    if (u < 0x80) {
        *w++ = static_cast<char>(u);
    } else if (u < 0x800) {
        *w++ = static_cast<char>(0xC0 | (u >> 6));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (u >> 12));
        *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (u >> 18));
        *w++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    }
    return w;
}

// One escape after its backslash, refused exactly where the parser refuses it. Writes the
// character at w unless that is null.
Pos escape(const Text& t, Pos p, char*& w) {
    if (p == t.end) return nullptr;
    char decoded;
    switch (*p++) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
        unsigned u;
        p = hex4(t, p, u);
        if (p == nullptr || (u >= 0xDC00 && u <= 0xDFFF)) return nullptr;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            unsigned low;
            if (t.end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
            p = hex4(t, p + 2, low);
            if (p == nullptr || low < 0xDC00 || low > 0xDFFF) return nullptr;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        if (w) w = put_utf8(w, u);
        return p;
    }
    default: return nullptr;
    }
    if (w) *w++ = decoded;
    return p;
}

// The rest of a string from its first stop that is no closing quote, its text written from w
// on unless that is null; answers the position after the string and moves w past the text.
// Each raw run is checked as UTF-8 on its own: escapes decode to whole characters, so that
// equals checking the decoded text.
Pos escaped(const Text& t, Pos start, Pos q, bool high, char*& w) {
    for (;;) {
        if (q == t.end || (*q != '"' && *q != '\\')) return nullptr;  // the end or a control byte
        std::size_t raw = static_cast<std::size_t>(q - start);
        if (high && !is_valid_utf8(std::string_view(start, raw))) return nullptr;
        if (w) {
            std::memcpy(w, start, raw);
            w += raw;
        }
        if (*q == '"') return q + 1;
        start = escape(t, q + 1, w);
        if (start == nullptr) return nullptr;
        high = false;
        q = stop(t, start, high);
    }
}

// A string with escapes, decoded into `out` unless that is null. Decoding never lengthens
// the text, so the rest of the event bounds it.
[[gnu::noinline]] Pos escaped_string(const Text& t, Pos start, Pos q, bool high, std::string* out) {
    char* none = nullptr;
    if (!out) return escaped(t, start, q, high, none);
    Pos after = nullptr;
    out->resize_and_overwrite(static_cast<std::size_t>(t.end - start), [&](char* text, std::size_t) {
        char* w = text;
        after = escaped(t, start, q, high, w);
        return after ? static_cast<std::size_t>(w - text) : 0;
    });
    return after;
}

// Any string after its opening quote. Its text goes to `view`: into the event, or decoded into
// `decoded` when it has escapes; without `decoded` the string is only checked.
[[gnu::always_inline]] inline Pos string(const Text& t, Pos p, std::string_view& view, std::string* decoded) {
    bool high = false;
    Pos q = stop(t, p, high);
    if (q != t.end && *q == '"') [[likely]] {
        view = std::string_view(p, static_cast<std::size_t>(q - p));
        if (high && !is_valid_utf8(view)) return nullptr;
        return q + 1;
    }
    q = escaped_string(t, p, q, high, decoded);
    if (decoded) view = *decoded;
    return q;
}

// Integers of up to 19 digits, with or without a fraction, always fit a double. Longer ones
// and exponents are left to the parser, which refuses those beyond a double's range.
[[gnu::always_inline]] inline Pos number(Pos p) {
    if (*p == '-') ++p;
    Pos digits = p;
    if (*p == '0') {
        ++p;
    } else if (is_digit(*p)) {
        do ++p;
        while (is_digit(*p));
        if (p - digits > 19) return nullptr;
    } else {
        return nullptr;
    }
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) return nullptr;
        do ++p;
        while (is_digit(*p));
    }
    if (*p == 'e' || *p == 'E') return nullptr;
    return p;
}

Pos literal(const Text& t, Pos p, std::string_view word) {
    if (static_cast<std::size_t>(t.end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
        return nullptr;
    return p + word.size();
}

Pos container(const Text& t, Pos p, int depth);

// Any value, checked and passed over.
Pos value(const Text& t, Pos p, int depth) {
    std::string_view ignored;
    switch (*p) {
    case '"': return string(t, p + 1, ignored, nullptr);
    case '{':
    case '[': return container(t, p, depth);
    case 't': return literal(t, p, "true");
    case 'f': return literal(t, p, "false");
    case 'n': return literal(t, p, "null");
    default: return number(p);
    }
}

Pos container(const Text& t, Pos p, int depth) {
    if (depth >= 16) return nullptr;  // deep values go to the parser with its own limit
    const bool object = *p == '{';
    const char close = object ? '}' : ']';
    p = ws(p + 1);
    if (*p != close) {
        for (;;) {
            if (object) {
                if (*p != '"') return nullptr;
                std::string_view key;
                p = string(t, p + 1, key, nullptr);
                if (p == nullptr) return nullptr;
                p = ws(p);
                if (*p != ':') return nullptr;
                p = ws(p + 1);
            }
            p = value(t, p, depth + 1);
            if (p == nullptr) return nullptr;
            p = ws(p);
            if (*p != ',') break;
            p = ws(p + 1);
        }
        if (*p != close) return nullptr;
    }
    ++p;
    // Closed by the event's own last brace: the event itself is left unclosed.
    return p < t.end ? p : nullptr;
}

// The keys the glance reads, and any other.
enum class Key { type, delta, other };

// The keys of a text delta in the order the service writes them, each with its closing quote.
struct KnownKey {
    alignas(16) char text[17];
    unsigned size;
    Key key;
};
constexpr KnownKey kKnownKeys[] = {
    {"type\"", 5, Key::type},           {"sequence_number\"", 16, Key::other}, {"item_id\"", 8, Key::other},
    {"output_index\"", 13, Key::other}, {"content_index\"", 14, Key::other},   {"delta\"", 6, Key::delta},
    {"logprobs\"", 9, Key::other},      {"obfuscation\"", 12, Key::other},
};
constexpr std::size_t kKnownKeyCount = std::size(kKnownKeys);

// Whether the 16 bytes at p start with the known key.
[[gnu::always_inline]] inline bool starts_with(Pos p, const KnownKey& k) {
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned same = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(k.text)))));
    unsigned want = (1u << k.size) - 1;
    return (same & want) == want;
#else
    return std::memcmp(p, k.text, k.size) == 0;
#endif
}

// Reads a key after its opening quote, past its closing quote. The keys of text deltas are
// matched whole, the one expected next first; any other is scanned, and refused when it has
// escapes.
[[gnu::always_inline]] inline Pos read_key(const Text& t, Pos p, std::size_t& next, Key& key) {
    if (t.end - p >= 16) [[likely]] {
        if (next < kKnownKeyCount && starts_with(p, kKnownKeys[next])) {
            key = kKnownKeys[next].key;
            return p + kKnownKeys[next++].size;
        }
        for (std::size_t i = 0; i < kKnownKeyCount; ++i) {
            if (starts_with(p, kKnownKeys[i])) {
                next = i + 1;
                key = kKnownKeys[i].key;
                return p + kKnownKeys[i].size;
            }
        }
    }
    std::string_view text;
    p = plain(t, p, text);
    key = text == "type" ? Key::type : text == "delta" ? Key::delta : Key::other;
    return p;
}

// Text deltas as the service writes them: its keys in its order, no white space. The bytes
// between the values are compared whole and the values read as anywhere else, so an event
// that differs in the least goes the general way with nothing lost.
constexpr std::string_view kDeltaHead = R"({"type":"response.output_text.delta","sequence_number":)";
constexpr std::size_t kDeltaTypeAt = 9;
constexpr std::size_t kDeltaTypeSize = 26;
static_assert(kDeltaHead.substr(kDeltaTypeAt, kDeltaTypeSize) == "response.output_text.delta");

[[gnu::always_inline]] inline Pos expect(const Text& t, Pos p, std::string_view bytes) {
    if (p == nullptr || static_cast<std::size_t>(t.end - p) < bytes.size() ||
        std::memcmp(p, bytes.data(), bytes.size()) != 0)
        return nullptr;
    return p + bytes.size();
}

std::optional<EventGlance> service_delta(const Text& t, std::string& scratch) {
    Pos p = expect(t, t.begin, kDeltaHead);
    if (p == nullptr) return std::nullopt;
    EventGlance g;
    g.type = std::string_view(t.begin + kDeltaTypeAt, kDeltaTypeSize);
    std::string_view ignored;
    p = expect(t, number(p), R"(,"item_id":")");
    if (p) p = string(t, p, ignored, nullptr);
    p = expect(t, p, R"(,"output_index":)");
    if (p) p = expect(t, number(p), R"(,"content_index":)");
    if (p) p = expect(t, number(p), R"(,"delta":")");
    if (p) p = string(t, p, g.delta, &scratch);
    p = expect(t, p, R"(,"logprobs":[],"obfuscation":")");
    if (p) p = string(t, p, ignored, nullptr);
    if (p == nullptr || p + 1 != t.end) return std::nullopt;  // the closing brace is the last byte
    g.has_delta = true;
    return g;
}

}  // namespace

std::optional<EventGlance> glance_event(std::string_view data, std::string& scratch) {
    Text t{data.data(), data.data() + data.size()};
    while (t.end != t.begin && is_space(t.end[-1])) --t.end;
    if (t.end == t.begin || t.end[-1] != '}') return std::nullopt;
    if (auto g = service_delta(t, scratch)) return g;
    Pos p = ws(t.begin);
    if (*p != '{') return std::nullopt;
    p = ws(p + 1);
    EventGlance g;
    bool have_type = false;
    std::size_t next_key = 0;
    for (;;) {
        // White space is looked for only where the expected byte is missing.
        if (*p != '"') [[unlikely]] {
            p = ws(p);
            if (*p != '"') return std::nullopt;
        }
        Key key;
        p = read_key(t, p + 1, next_key, key);
        if (p == nullptr) return std::nullopt;
        if (*p != ':') [[unlikely]] {
            p = ws(p);
            if (*p != ':') return std::nullopt;
        }
        ++p;
        char c = *p;
        if (key == Key::other) {
            if (c == '"') {
                std::string_view ignored;
                p = string(t, p + 1, ignored, nullptr);
            } else if (is_digit(c)) {
                p = number(p);
            } else if (c == '[' && p[1] == ']') {
                p += 2;
            } else {
                p = value(t, ws(p), 0);
            }
        } else {
            if (c != '"') [[unlikely]] {
                p = ws(p);
                c = *p;
            }
            // A repeated key, or a value that is no string, is left to the parser.
            bool& seen = key == Key::type ? have_type : g.has_delta;
            if (seen || c != '"') return std::nullopt;
            seen = true;
            p = key == Key::type ? plain(t, p + 1, g.type) : string(t, p + 1, g.delta, &scratch);
        }
        if (p == nullptr) return std::nullopt;
        c = *p;
        if (c != ',' && c != '}') [[unlikely]] {
            p = ws(p);
            c = *p;
        }
        if (c != ',') break;
        ++p;
    }
    if (*p != '}' || p + 1 != t.end || !have_type) return std::nullopt;
    return g;
}

}  // namespace mirrowlane::ai
