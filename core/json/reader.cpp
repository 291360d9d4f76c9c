/*
 * Reads typed values from JSON text in one forward pass, with pos_ as the cursor and failures
 * reported by line and column. A caller opens a container with begin_record, begin_array or
 * begin_object, steps through it with next_key and colon or with next_element, then closes it with
 * the matching end call; opening goes through enter and closing through leave, which keeps the
 * nesting limit. Decoded strings may sit in scratch_, which the next string can overwrite. Values
 * that are not wanted are stepped over by skip_value, which checks their syntax, or by
 * pass_over_value, which only finds their end.
 */
#include "core/json/reader.hpp"

#include <locale.h>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json/string_scan.hpp"

namespace mirrowlane::json {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes UTF-8 with six payload bits in each byte after the first: 0x20AC becomes E2 82 AC.
// Surrogates are not filtered here, so parse_escape must reject or join them first.
void push_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

Error TextReader::error_at(std::size_t index, std::string_view message) const {
    // error_at_next may ask for one past the end; the clamp places such a failure at the end of
    // the text.
    index = std::min(index, text_.size());
    std::string_view before = text_.substr(0, index);
    auto last_newline = before.rfind('\n');
    std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < start_of_line; ++i)
        if (text_[i] == '\n') ++line;
    std::string text(message);
    text += " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
    return Error(std::move(text));
}

// For failures whose offending byte has already been consumed.
Error TextReader::error_here(std::string_view message) const { return error_at(pos_, message); }

// For failures whose offending byte has only been looked at, so that the column still counts it.
Error TextReader::error_at_next(std::string_view message) const { return error_at(pos_ + 1, message); }

std::optional<unsigned char> TextReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
    }
    return std::nullopt;
}

Result<void> TextReader::finish() {
    if (skip_whitespace()) return error_at_next("trailing characters");
    return {};
}

// The caller has already consumed the first letter. A wrong byte is consumed before the failure,
// which puts the column on it. What follows the word is left for the next call to judge.
Result<void> TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        char c = text_[pos_++];
        if (c != expected) return error_here("expected ident");
    }
    return {};
}

Result<std::uint16_t> TextReader::decode_hex_escape() {
    // The methods keep pos_ within the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return error_here("EOF while parsing a string");
    }
    int value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
        if (h < 0) ok = false;
        value = value * 16 + (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return error_here("invalid escape");
    return static_cast<std::uint16_t>(value);
}

// Called just after the backslash; appends the escaped character to the scratch buffer.
Result<void> TextReader::parse_escape() {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return error_here("invalid escape");
    }
    std::uint16_t first = TRY(decode_hex_escape());
    if (first >= 0xDC00 && first <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
        push_code_point(scratch_, first);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
        if (text_[pos_] != expected) {
            ++pos_;
            return error_here("unexpected end of hex escape");
        }
        ++pos_;
    }
    std::uint16_t second = TRY(decode_hex_escape());
    if (second < 0xDC00 || second > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    // Each surrogate carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200, which is 0xF600, and
    // adding 0x10000 makes 0x1F600.
    std::uint32_t cp = ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u)) + 0x10000;
    push_code_point(scratch_, cp);
    return {};
}

// Called just after the opening quote. Answers the decoded text: a view into the input
// when the string holds no escape, else into the scratch buffer. The plain runs between escapes
// are checked for UTF-8 as they are found; an escape always decodes to whole characters, so the
// string is well-formed exactly when each run is.
Result<std::string_view> TextReader::parse_str() {
    std::size_t start = pos_;
    scratch_used_ = false;
    bool valid_utf8 = true;
    for (;;) {
        const PlainRun run = scan_plain_run(text_.data() + pos_, text_.size() - pos_);
        pos_ += run.length;
        if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
        // A badly encoded run is only remembered here; the failure waits for the closing quote, so
        // an unfinished string or a bad escape is reported first.
        valid_utf8 = valid_utf8 && run.valid_utf8;
        char c = text_[pos_];
        if (c == '"') {
            std::string_view result;
            if (scratch_used_) {
                scratch_.append(text_.data() + start, pos_ - start);
                // This view lasts only until scratch_ changes, so callers must use or copy it
                // before parsing another string.
                result = scratch_;
            } else {
                result = text_.substr(start, pos_ - start);
            }
            ++pos_;
            if (!valid_utf8) return error_here("invalid unicode code point");
            return result;
        }
        if (c == '\\') {
            // The buffer is cleared at the first escape only; later ones add to what is already
            // decoded.
            if (!scratch_used_) {
                scratch_.clear();
                scratch_used_ = true;
            }
            // The plain bytes before the escape go first. For a\nb this adds a, parse_escape adds
            // the newline, and the closing quote adds b.
            scratch_.append(text_.data() + start, pos_ - start);
            ++pos_;
            TRY(parse_escape());
            start = pos_;
            continue;
        }
        ++pos_;
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Reads a number starting at the current byte ('-' or a digit). With `compute` false
// only its syntax is checked.
Result<TextReader::Number> TextReader::parse_number(bool compute) {
    // The byte at pos_ must exist, as it is read without a check. The token's start is kept
    // because a floating value is converted from the text, not from significand.
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
    unsigned char first = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(first)) return error_here("invalid number");

    std::uint64_t significand = first - '0';
    bool overflow = false;
    if (first == '0') {
        if (auto next = peek(); next && is_digit(*next)) return error_at_next("invalid number");
    } else {
        while (auto next = peek()) {
            if (!is_digit(*next)) break;
            unsigned digit = *next - '0';
            // The test is made before multiplying, as the product could wrap. With
            // 1844674407370955161 so far, a digit 5 still fits and reaches the 64-bit maximum,
            // while a 6 sets overflow and the number is read as floating point.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            ++pos_;
        }
    }

    bool is_float = overflow;
    if (auto next = peek(); next && *next == '.') {
        is_float = true;
        ++pos_;
        std::size_t digits = 0;
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            ++pos_;
            ++digits;
        }
        if (digits == 0) {
            if (peek()) return error_at_next("invalid number");
            return error_at_next("EOF while parsing a value");
        }
    }
    if (auto next = peek(); next && (*next == 'e' || *next == 'E')) {
        is_float = true;
        ++pos_;
        if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++pos_;
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) return error_here("invalid number");
        while (auto d = peek()) {
            if (!is_digit(*d)) break;
            ++pos_;
        }
    }

    Number number{};
    // No range check has been made at this point, so 1e999 passes when only syntax is wanted. The
    // number returned then holds defaults and must not be used.
    if (!compute) return number;
    if (!is_float) {
        if (!negative) {
            number.kind = Number::Kind::unsigned_int;
            number.u = significand;
            return number;
        }
        // Minus zero and magnitudes beyond the signed range read as floating point.
        if (significand != 0 &&
            significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            number.kind = Number::Kind::signed_int;
            // The magnitude 9223372036854775808 does not fit a signed integer, so it cannot be
            // cast and negated, and the minimum is given directly.
            number.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                           ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(significand);
            return number;
        }
        number.kind = Number::Kind::floating;
        number.f = -static_cast<double>(significand);
        return number;
    }
    // JSON numbers use a full stop whatever the process locale says.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The copy ends with a terminator, so strtod_l cannot read on into the bytes after the number.
    std::string token(text_.substr(start, pos_ - start));
    double value = strtod_l(token.c_str(), nullptr, c_locale);
    // Only too large a magnitude fails, such as 1e400; one too small, such as 1e-400, becomes
    // zero.
    if (std::isinf(value)) return error_here("number out of range");
    number.kind = Number::Kind::floating;
    number.f = value;
    return number;
}

// Describes the value at the current position for a type error and positions the error
// after a scalar value, or before a container.
Error TextReader::invalid_type_here(std::string_view expecting) {
    // White space must already be skipped. A value that is itself malformed yields its own syntax
    // failure instead of the type failure.
    auto next = peek();
    if (!next) return error_at_next("expected value");
    switch (*next) {
    case 'n': {
        ++pos_;
        if (auto r = parse_ident("ull"); !r) return std::move(r).error();
        return error_here(invalid_type(Unexpected::null(), expecting));
    }
    case 't': {
        ++pos_;
        if (auto r = parse_ident("rue"); !r) return std::move(r).error();
        return error_here(invalid_type(Unexpected::of_bool(true), expecting));
    }
    case 'f': {
        ++pos_;
        if (auto r = parse_ident("alse"); !r) return std::move(r).error();
        return error_here(invalid_type(Unexpected::of_bool(false), expecting));
    }
    case '"': {
        ++pos_;
        auto s = parse_str();
        if (!s) return std::move(s).error();
        return error_here(invalid_type(Unexpected::of_string(*s), expecting));
    }
    case '[': return error_here(invalid_type(Unexpected::sequence(), expecting));
    case '{': return error_here(invalid_type(Unexpected::map(), expecting));
    default: break;
    }
    if (*next == '-' || is_digit(*next)) {
        auto n = parse_number(true);
        if (!n) return std::move(n).error();
        switch (n->kind) {
        case Number::Kind::unsigned_int: return error_here(invalid_type(Unexpected::of_unsigned(n->u), expecting));
        case Number::Kind::signed_int: return error_here(invalid_type(Unexpected::of_signed(n->i), expecting));
        case Number::Kind::floating: return error_here(invalid_type(Unexpected::of_float(n->f), expecting));
        }
    }
    return error_at_next("expected value");
}

Result<std::string> TextReader::read_string() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next != '"') return invalid_type_here("a string");
    ++pos_;
    auto s = TRY(parse_str());
    return std::string(s);
}

Result<bool> TextReader::read_bool() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next == 't') {
        ++pos_;
        TRY(parse_ident("rue"));
        return true;
    }
    if (*next == 'f') {
        ++pos_;
        TRY(parse_ident("alse"));
        return false;
    }
    return invalid_type_here("a boolean");
}

// False leaves pos_ at the value's first byte, or at the end of the text, so the caller can go on
// to read the real value. Once an n is seen the word must be null.
Result<bool> TextReader::take_null() {
    auto next = skip_whitespace();
    if (next && *next == 'n') {
        ++pos_;
        TRY(parse_ident("ull"));
        return true;
    }
    return false;
}

Result<void> TextReader::enter() {
    // The level is taken before the test, so with depth_left_ at 3 two containers can be open and
    // a third fails.
    if (--depth_left_ == 0) return error_at_next("recursion limit exceeded");
    return {};
}

// A record may be written as an object or an array; the shape returned tells the caller whether to
// loop with next_key or next_element, and tells record_error which bracket to expect.
Result<TextReader::Shape> TextReader::begin_record(std::string_view expecting) {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next != '{' && *next != '[') return invalid_type_here(expecting);
    // The level is claimed before the bracket is consumed, so a refusal is placed on the bracket.
    TRY(enter());
    ++pos_;
    return *next == '{' ? Shape::object : Shape::array;
}

Result<void> TextReader::begin_array(std::string_view expecting) {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next != '[') return invalid_type_here(expecting);
    TRY(enter());
    ++pos_;
    return {};
}

Result<void> TextReader::begin_object(std::string_view expecting) {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next != '{') return invalid_type_here(expecting);
    TRY(enter());
    ++pos_;
    return {};
}

// items.first must be true on the first call; later calls then demand a comma. An empty optional
// means the closing brace stands next, unconsumed, for end_object to take. The key may view
// scratch_, so it must be matched or copied before the value is read.
Result<std::optional<std::string_view>> TextReader::next_key(Items& items) {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing an object");
    if (*next == '}') return std::optional<std::string_view>();
    if (!items.first) {
        if (*next != ',') return error_at_next("expected `,` or `}`");
        ++pos_;
        next = skip_whitespace();
    }
    items.first = false;
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next == '}') return error_at_next("trailing comma");
    if (*next != '"') return error_at_next("key must be a string");
    ++pos_;
    auto key = TRY(parse_str());
    return std::optional<std::string_view>(key);
}

Result<void> TextReader::colon() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing an object");
    if (*next != ':') return error_at_next("expected `:`");
    ++pos_;
    return {};
}

// True leaves pos_ at the element's first byte for a value reader. The closing bracket is left for
// end_array. For [1,2] the answers are true, true and false, and the second call consumes the
// comma.
Result<bool> TextReader::next_element(Items& items) {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a list");
    if (*next == ']') return false;
    if (items.first) {
        items.first = false;
        return true;
    }
    if (*next != ',') return error_at_next("expected `,` or `]`");
    ++pos_;
    next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next == ']') return error_at_next("trailing comma");
    return true;
}

Result<void> TextReader::end_object() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing an object");
    if (*next == ',') return error_at_next("trailing comma");
    if (*next != '}') return error_at_next("trailing characters");
    ++pos_;
    leave();
    return {};
}

// Suits a caller that takes a fixed number of elements: after two from [1,2,3] the comma is
// followed by 3, which gives trailing characters, while [1,2,] gives trailing comma.
Result<void> TextReader::end_array() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a list");
    if (*next == ',') {
        ++pos_;
        auto after = skip_whitespace();
        if (after && *after == ']') return error_at_next("trailing comma");
        return error_at_next("trailing characters");
    }
    if (*next != ']') return error_at_next("trailing characters");
    ++pos_;
    leave();
    return {};
}

Error TextReader::record_error(Shape shape, std::string message) {
    // The record's closing bracket is taken before the failure is placed, when it stands next.
    auto next = skip_whitespace();
    const unsigned char close = shape == Shape::object ? '}' : ']';
    if (next && *next == close) ++pos_;
    return error_here(message);
}

// A variant is either a bare name or an object with that name as its only key and null as its
// value. With names a and b, both "b" and {"b":null} give 1.
Result<std::size_t> TextReader::read_variant(std::span<const std::string_view> names) {
    auto lookup = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return error_here(unknown_variant(name, names));
    };
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    if (*next == '"') {
        ++pos_;
        auto name = TRY(parse_str());
        return lookup(name);
    }
    if (*next != '{') return error_at_next("expected value");
    TRY(enter());
    ++pos_;
    auto key_start = skip_whitespace();
    if (!key_start) return error_at_next("EOF while parsing a value");
    if (*key_start == '}') return error_at_next("expected value");
    if (*key_start != '"') return error_at_next("key must be a string");
    ++pos_;
    auto name = TRY(parse_str());
    // The name is looked up before the colon is read, so an unknown name is reported even if the
    // rest is malformed.
    std::size_t index = TRY(lookup(name));
    TRY(colon());
    auto value = skip_whitespace();
    if (!value) return error_at_next("EOF while parsing a value");
    if (*value != 'n') return invalid_type_here("unit");
    ++pos_;
    TRY(parse_ident("ull"));
    auto close = skip_whitespace();
    if (!close) return error_here("EOF while parsing an object");
    if (*close != '}') return error_here("expected value");
    ++pos_;
    leave();
    return index;
}

namespace {

// The bytes pass_over_value stops at inside a container: quotes and brackets.
constexpr std::array<bool, 256> kPassStops = [] {
    std::array<bool, 256> stops{};
    for (unsigned char c : std::string_view("\"{}[]")) stops[c] = true;
    return stops;
}();

}  // namespace

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Bytes that a number or a literal continues with: white space between two of them would split
// a token.
bool continues_token(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}

}  // namespace

// True when dropping the white space outside strings from text leaves exactly compact, as { "a" :
// 1 } against {"a":1}. Compact must have no such white space of its own, or the match fails.
// Neither text is checked as JSON.
bool is_spaced_form_of(std::string_view text, std::string_view compact) {
    std::size_t i = 0, j = 0;
    bool in_string = false;
    while (i < text.size()) {
        const char c = text[i];
        if (!in_string && is_json_space(c)) {
            while (i < text.size() && is_json_space(text[i])) ++i;
            // Joining tokens would change the meaning: 1 2 must not match 12. At the start of the
            // text there is no token before, hence the test of j.
            if (i < text.size() && j > 0 && continues_token(compact[j - 1]) && continues_token(text[i])) return false;
            continue;
        }
        if (in_string && c != '"' && c != '\\') {
            // A run of plain bytes inside a string is compared at once.
            const std::size_t rest = text.size() - i;
            const char* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', rest));
            const std::size_t run_end = quote == nullptr ? text.size() : static_cast<std::size_t>(quote - text.data());
            const char* escape = static_cast<const char*>(std::memchr(text.data() + i, '\\', run_end - i));
            const std::size_t run = (escape == nullptr ? run_end : static_cast<std::size_t>(escape - text.data())) - i;
            if (compact.size() - j < run || std::memcmp(text.data() + i, compact.data() + j, run) != 0) return false;
            i += run, j += run;
            continue;
        }
        if (j == compact.size() || compact[j] != c) return false;
        ++i, ++j;
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string && c == '\\') {
            // The escaped byte is compared as it is, a quote included.
            if (i == text.size() || j == compact.size() || compact[j] != text[i]) return false;
            // Passing the escaped byte here keeps \" from toggling in_string.
            ++i, ++j;
        }
    }
    return !in_string && j == compact.size();
}

// Returns the number of bytes written, which is at most text.size(), so out needs that much room.
// It must not overlap text, since memcpy is used. The text should be valid JSON: 1 2 would come
// out as 12.
std::size_t write_unspaced(std::string_view text, char* out) {
    char* const start = out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_json_space(c)) {
            ++i;
            continue;
        }
        *out++ = c;
        ++i;
        if (c != '"') continue;
        // A string is copied as it stands, up to its closing quote: an escaped quote does not close it.
        for (;;) {
            const char* quote = static_cast<const char*>(std::memchr(text.data() + i, '"', text.size() - i));
            const std::size_t end = quote == nullptr ? text.size() : static_cast<std::size_t>(quote - text.data()) + 1;
            // A quote closes the string when an even number of backslashes stands before it: a\\"
            // ends there, a\" goes on. The count stops at i, the first byte not yet copied.
            std::size_t backslashes = 0;
            while (quote != nullptr && backslashes < end - 1 - i && text[end - 2 - backslashes] == '\\') ++backslashes;
            std::memcpy(out, text.data() + i, end - i);
            out += end - i;
            i = end;
            if (quote == nullptr || backslashes % 2 == 0) break;
        }
    }
    return static_cast<std::size_t>(out - start);
}

// pos_ must be at the value's first byte, as white space there would end the walk at once. Only
// strings and bracket depth are followed: the kinds of brackets, separators, scalars, escapes and
// UTF-8 are not checked, so a caller that needs them checked uses skip_value.
Result<void> TextReader::pass_over_value() {
    const std::size_t size = text_.size();
    const char* const data = text_.data();
    int depth = 0;
    while (pos_ < size) {
        // Inside a container everything but quotes and brackets is passed in one tight loop: a
        // large map is mostly white space, keys and short values between its strings.
        if (depth > 0)
            while (pos_ < size && !kPassStops[static_cast<unsigned char>(data[pos_])]) ++pos_;
        if (pos_ == size) break;
        const char c = data[pos_];
        if (c == '"') {
            // The closing quote is the first one behind an even run of backslashes.
            std::size_t from = pos_ + 1;
            for (;;) {
                const void* found = std::memchr(data + from, '"', size - from);
                if (found == nullptr) {
                    pos_ = size;
                    return error_here("EOF while parsing a string");
                }
                // The count looks back to the opening quote at most: in "a\"b" the inner quote has
                // one backslash before it and is passed.
                const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
                std::size_t backslashes = 0;
                while (quote - backslashes > pos_ + 1 && data[quote - backslashes - 1] == '\\') ++backslashes;
                from = quote + 1;
                if (backslashes % 2 == 0) break;
            }
            pos_ = from;
            if (depth == 0) return {};
            continue;
        }
        if (c == '{' || c == '[') {
            // Depth is counted locally and depth_left_ stays as it is. The test agrees with enter:
            // with 3 left, the third open bracket fails.
            if (++depth == depth_left_) return error_at_next("recursion limit exceeded");
            ++pos_;
            continue;
        }
        if (c == '}' || c == ']') {
            if (depth == 0) return error_at_next("expected value");
            ++pos_;
            if (--depth == 0) return {};
            continue;
        }
        // A scalar standing alone ends where a separator or white space begins.
        while (pos_ < size && std::string_view(",]} \t\r\n").find(data[pos_]) == std::string_view::npos) ++pos_;
        return {};
    }
    // The text ended before the value began or with brackets still open.
    return error_at_next("EOF while parsing a value");
}

// Checks the syntax of what it passes. In [1,{"a":2}] frames grows to [{ and shrinks back to empty
// at the last bracket, which ends the call. Strings are decoded on the way, so a view into
// scratch_ may not outlive it.
Result<void> TextReader::skip_value() {
    // Iterative, so that skipping never recurses; nesting still counts against the limit.
    std::string frames;
    for (;;) {
        auto next = skip_whitespace();
        if (!next) return error_at_next("EOF while parsing a value");
        bool opened = false;
        switch (*next) {
        case 'n':
            ++pos_;
            TRY(parse_ident("ull"));
            break;
        case 't':
            ++pos_;
            TRY(parse_ident("rue"));
            break;
        case 'f':
            ++pos_;
            TRY(parse_ident("alse"));
            break;
        case '"':
            ++pos_;
            TRY(parse_str());
            break;
        case '[':
        case '{':
            TRY(enter());
            ++pos_;
            frames += static_cast<char>(*next);
            opened = true;
            break;
        default:
            if (*next == '-' || is_digit(*next)) {
                TRY(parse_number(false));
                break;
            }
            return error_at_next("expected value");
        }
        if (frames.empty()) return {};

        // After a value or an opening bracket: close finished containers, then find
        // where the next value starts.
        bool accept_comma = !opened;
        for (;;) {
            char frame = frames.back();
            auto c = skip_whitespace();
            if (!c) return error_at_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma && *c == ',') {
                // The byte after the comma is judged at the start of the outer loop or as a key,
                // so [1,] fails with expected value.
                ++pos_;
                break;
            }
            if ((frame == '[' && *c == ']') || (frame == '{' && *c == '}')) {
                ++pos_;
                leave();
                frames.pop_back();
                if (frames.empty()) return {};
                // The closed container is itself a finished value, so a comma may follow it.
                accept_comma = true;
                continue;
            }
            if (accept_comma) return error_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            // Only a container just opened gets here, and its first item stands next.
            break;
        }
        // In an object the key and colon are taken now, so the outer loop begins at a value in
        // either kind of container.
        if (frames.back() == '{') {
            auto c = skip_whitespace();
            if (!c) return error_at_next("EOF while parsing an object");
            if (*c != '"') return error_at_next("key must be a string");
            ++pos_;
            TRY(parse_str());
            TRY(colon());
        }
    }
}

}  // namespace mirrowlane::json
