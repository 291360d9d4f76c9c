/*
 * Writes Values as JSON text by walking the tree and appending to one string. Writer::value()
 * recurses through arrays and objects, and the calls it makes put commas, line breaks and
 * indentation in place through separate(). Strings go through append_string(), which copies
 * unescaped stretches whole.
 */
#include "core/json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace mirrowlane::json {
namespace {

// 0: written as is; otherwise the character after the backslash ('u' for \u00xx).
constexpr char kEscape[32] = {'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
                              'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u'};

// The parameter must be unsigned: as a negative char, a UTF-8 byte of 0x80 or more would count as
// below 0x20.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p != end) {
        // Eight plain bytes at a time: no control character, quote or backslash among them.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
            const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
            // A high bit is left where a byte is below 0x20 or where the XOR gave zero. 0x0A -
            // 0x20 wraps to 0xEA and is flagged, 0x41 gives 0x21 and is not, and ~w clears bytes
            // from 0x80 up. A borrow can only spoil bytes above a real hit, so the test against
            // zero stays exact.
            const std::uint64_t special =
                ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
            if ((special & highs) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c)) {
            ++p;
            continue;
        }
        // Everything from run up to p is still unwritten. For a"b this appends a, then the escaped
        // quote, and the last append brings b.
        out.append(run, static_cast<std::size_t>(p - run));
        out += '\\';
        // These two come first because kEscape has only 32 entries and a backslash is 0x5C.
        if (c == '"' || c == '\\') {
            out += static_cast<char>(c);
        } else if (kEscape[c] != 'u') {
            out += kEscape[c];
        } else {
            out += "u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void Writer::floating(double d) {
    separate();
    // JSON has no spelling for NaN or infinities.
    if (!std::isfinite(d)) out_ += "null";
    else out_ += format_float(d);
}

void Writer::value(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: null(); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: integer(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: floating(v.get<double>()); return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
        begin_array();
        for (const auto& item : v) value(item);
        end_array();
        return;
    case Value::value_t::object:
        begin_object();
        // Members come out sorted by key, as nlohmann::json keeps its objects in a std::map by
        // default.
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
        return;
    default: null(); return;
    }
}

std::string to_text(const Value& value, bool pretty) {
    std::string out;
    Writer writer(out, pretty);
    writer.value(value);
    return out;
}

}  // namespace mirrowlane::json
