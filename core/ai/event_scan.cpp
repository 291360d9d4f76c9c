#include "core/ai/event_scan.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/utf8.hpp"

namespace mirrowlane::ai {

namespace {

struct Scanner {
    const char* p;
    const char* end;
    std::string& scratch;

    [[gnu::always_inline]] void ws() {
        // White space is rare inside events: one comparison rules most bytes out.
        while (p < end && static_cast<unsigned char>(*p) <= 0x20 && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    // The first quote, backslash or control byte at or after p; sets `high` when a byte >= 0x80 passes.
    [[gnu::always_inline]] const char* stop(const char* q, bool& high) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
        while (end - q >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            // Unsigned v < 0x20: max(v, 0x20) != v, so min(v, 0x1f) == v.
            __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), ctl);
            int mask = _mm_movemask_epi8(hit);
            int hi = _mm_movemask_epi8(v);
            if (mask != 0) {
                int at = __builtin_ctz(static_cast<unsigned>(mask));
                if (hi & ((1 << at) - 1)) high = true;
                return q + at;
            }
            if (hi) high = true;
            q += 16;
        }
#endif
        for (; q < end; ++q) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20) return q;
            if (c >= 0x80) high = true;
        }
        return q;
    }

    // A string after its opening quote. With `keep`, escapes are decoded into scratch.
    [[gnu::always_inline]] bool string(std::string_view& out, bool keep) {
        if (!keep) return plain_string(out);
        return any_string(out);
    }

    // Most strings: no escape before the closing quote.
    [[gnu::always_inline]] bool plain_string(std::string_view& out) {
        const char* start = p;
        bool high = false;
        const char* q = stop(p, high);
        if (q >= end || *q != '"') return false;
        out = std::string_view(start, static_cast<std::size_t>(q - start));
        p = q + 1;
        return !high || is_valid_utf8(out);
    }

    bool any_string(std::string_view& out) {
        const bool keep = true;
        const char* start = p;
        bool high = false;
        const char* q = stop(p, high);
        if (q < end && *q == '"') {
            out = std::string_view(start, static_cast<std::size_t>(q - start));
            p = q + 1;
            return !high || is_valid_utf8(out);
        }
        if (!keep || q >= end || *q != '\\') return false;  // control byte, end, or an escape we leave to the parser
        scratch.assign(start, q);
        p = q;
        for (;;) {
            if (p >= end) return false;
            char c = *p;
            if (c == '"') {
                ++p;
                break;
            }
            if (c == '\\') {
                if (p + 1 >= end) return false;
                char e = p[1];
                p += 2;
                switch (e) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    auto hex4 = [&](unsigned& v) {
                        if (end - p < 4) return false;
                        v = 0;
                        for (int i = 0; i < 4; ++i) {
                            char h = p[i];
                            v <<= 4;
                            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
                            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
                            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
                            else return false;
                        }
                        p += 4;
                        return true;
                    };
                    unsigned u;
                    if (!hex4(u)) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        unsigned low;
                        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
                        p += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(scratch, static_cast<char32_t>(u));
                    break;
                }
                default: return false;
                }
                continue;
            }
            bool more_high = false;
            const char* r = stop(p, more_high);
            if (more_high) high = true;
            if (r == p) return false;  // a control byte
            scratch.append(p, r);
            p = r;
        }
        out = scratch;
        return !high || is_valid_utf8(out);
    }

    [[gnu::always_inline]] bool number() {
        if (p < end && *p == '-') ++p;
        if (p >= end) return false;
        if (*p == '0') ++p;
        else if (*p >= '1' && *p <= '9') while (p < end && *p >= '0' && *p <= '9') ++p;
        else return false;
        if (p < end && *p == '.') {
            ++p;
            if (p >= end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            if (p >= end || *p < '0' || *p > '9') return false;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
        p += word.size();
        return true;
    }

    bool skip(int depth) {
        if (depth > 16) return false;  // deep values go to the full parser with its own limit
        ws();
        if (p >= end) return false;
        switch (*p) {
        case '"': {
            ++p;
            std::string_view ignored;
            return string(ignored, false);
        }
        case '{':
        case '[': {
            char close = *p == '{' ? '}' : ']';
            bool object = *p == '{';
            ++p;
            ws();
            if (p < end && *p == close) {
                ++p;
                return true;
            }
            for (;;) {
                if (object) {
                    ws();
                    if (p >= end || *p != '"') return false;
                    ++p;
                    std::string_view key;
                    if (!string(key, false)) return false;
                    ws();
                    if (p >= end || *p != ':') return false;
                    ++p;
                }
                if (!skip(depth + 1)) return false;
                ws();
                if (p >= end) return false;
                if (*p == ',') {
                    ++p;
                    continue;
                }
                if (*p != close) return false;
                ++p;
                return true;
            }
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }
};

// The keys of stream events, recognised without scanning for escapes (they have none).
[[gnu::always_inline]] inline bool known_key(Scanner& s, std::string_view& key) {
    auto is = [&](std::string_view k) {
        if (static_cast<std::size_t>(s.end - s.p) <= k.size() || std::memcmp(s.p, k.data(), k.size()) != 0 ||
            s.p[k.size()] != '"')
            return false;
        key = std::string_view(s.p, k.size());
        s.p += k.size() + 1;
        return true;
    };
    switch (*s.p) {
    case 't': return is("type");
    case 's': return is("sequence_number");
    case 'i': return is("item_id");
    case 'o': return is("output_index") || is("obfuscation");
    case 'c': return is("content_index");
    case 'd': return is("delta");
    case 'l': return is("logprobs");
    default: return false;
    }
}

}  // namespace

std::optional<EventGlance> glance_event(std::string_view data, std::string& scratch) {
    Scanner s{data.data(), data.data() + data.size(), scratch};
    EventGlance g;
    s.ws();
    if (s.p >= s.end || *s.p != '{') return std::nullopt;
    ++s.p;
    s.ws();
    bool first = true;
    bool have_type = false;
    for (;;) {
        s.ws();
        if (s.p >= s.end) return std::nullopt;
        if (*s.p == '}' && first) {
            ++s.p;
            break;
        }
        if (*s.p != '"') return std::nullopt;
        ++s.p;
        std::string_view key;
        if (s.p >= s.end) return std::nullopt;
        if (!known_key(s, key) && !s.string(key, false)) return std::nullopt;
        s.ws();
        if (s.p >= s.end || *s.p != ':') return std::nullopt;
        ++s.p;
        s.ws();
        if (s.p >= s.end) return std::nullopt;
        bool is_string = *s.p == '"';
        if (key == "type" || key == "item_id") {
            // A repeated key, or one that is no plain string, is left to the full parser.
            std::string_view& slot = key == "type" ? g.type : g.item_id;
            bool& seen = key == "type" ? have_type : g.has_item_id;
            if (seen || !is_string) return std::nullopt;
            ++s.p;
            constexpr std::string_view kDelta = "response.output_text.delta\"";
            if (key == "type" && static_cast<std::size_t>(s.end - s.p) >= kDelta.size() &&
                std::memcmp(s.p, kDelta.data(), kDelta.size()) == 0) {
                slot = std::string_view(s.p, kDelta.size() - 1);
                s.p += kDelta.size();
            } else if (!s.string(slot, false)) {
                return std::nullopt;
            }
            seen = true;
        } else if (key == "delta") {
            if (g.has_delta || !is_string) return std::nullopt;
            ++s.p;
            // Only the delta may use the scratch buffer.
            if (!s.string(g.delta, true)) return std::nullopt;
            g.has_delta = true;
        } else if (is_string) {
            ++s.p;
            std::string_view ignored;
            if (!s.plain_string(ignored)) return std::nullopt;
        } else if ((*s.p >= '0' && *s.p <= '9') || *s.p == '-') {
            if (!s.number()) return std::nullopt;
        } else if (!s.skip(0)) {
            return std::nullopt;
        }
        first = false;
        s.ws();
        if (s.p >= s.end) return std::nullopt;
        if (*s.p == ',') {
            ++s.p;
            continue;
        }
        if (*s.p != '}') return std::nullopt;
        ++s.p;
        break;
    }
    s.ws();
    if (s.p != s.end || !have_type) return std::nullopt;
    return g;
}

}  // namespace mirrowlane::ai
