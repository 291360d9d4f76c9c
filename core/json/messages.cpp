/*
 * Builds the English text of reading failures as plain strings, without any position. A mismatched
 * value arrives as an Unexpected; describe renders it by kind, sending floating values through
 * format_float and strings through append_quoted, and failure joins the result to what was
 * expected. Unknown names take a separate path through unknown_name, which shapes the list of
 * accepted names by its length. The functions share no state, so they can be called in any order.
 */
#include "core/json/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mirrowlane::json {
namespace {

// Quotes a text the way the messages show strings: quotes and backslashes escaped,
// control characters spelled out so a message stays on one line.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
    // passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

// The exponent moves the decimal point through the digit string. For 1500.0 the scientific text is
// 1.5e+03, so digits is 15, exp10 is 3, k is 2 and kk is 4, which gives 1500.0.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // The sign bit is tested because minus zero does not compare below zero; it comes out as -0.0.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) return out + "0.0";

    // Shortest round-trip digits and the decimal exponent, then laid out in fixed
    // notation for moderate magnitudes and scientific notation otherwise.
    char buf[64];
    // The shortest form of a double has at most 17 significant digits, so the buffer suffices and
    // the error code can be dropped.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    // The copy supplies the terminator atoi needs, as to_chars writes none.
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    int length = static_cast<int>(digits.size());
    int k = exp10 - (length - 1);  // value = digits * 10^k
    // kk is where the decimal point falls, counted from the first digit; zero or less puts it in
    // front of them.
    int kk = length + k;

    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // k is negative here, so at least one digit is left for after the point: 12.5 has digits
        // 125 and kk 2.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and becomes
        // 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string describe(const Unexpected& found) {
    using Kind = Unexpected::Kind;
    std::string out;
    auto quoted_number = [&](std::string_view label, const std::string& number) {
        out.append(label);
        out.append(" `");
        out.append(number);
        out.push_back('`');
    };
    switch (found.kind) {
    case Kind::null: out = "null"; break;
    case Kind::boolean: out = found.boolean ? "boolean `true`" : "boolean `false`"; break;
    case Kind::unsigned_int: quoted_number("integer", std::to_string(found.unsigned_int)); break;
    case Kind::signed_int: quoted_number("integer", std::to_string(found.signed_int)); break;
    case Kind::floating: quoted_number("floating point", format_float(found.floating)); break;
    case Kind::string:
        out = "string ";
        append_quoted(out, found.string);
        break;
    case Kind::sequence: out = "sequence"; break;
    case Kind::map: out = "map"; break;
    }
    return out;
}

namespace {
std::string failure(std::string_view head, std::string_view found, std::string_view expected) {
    std::string out;
    // The 12 covers the 11 bytes of the joining text, so the appends need no second allocation.
    out.reserve(head.size() + found.size() + expected.size() + 12);
    out.append(head);
    out.append(found);
    out.append(", expected ");
    out.append(expected);
    return out;
}
}  // namespace

std::string invalid_type(const Unexpected& found, std::string_view expected) {
    return failure("invalid type: ", describe(found), expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
    return failure("invalid value: ", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return failure("invalid length ", std::to_string(length), expected);
}

std::string elements_in_sequence(std::size_t taken) {
    std::string out = std::to_string(taken);
    // Zero takes the plural too.
    out.append(taken == 1 ? " element in sequence" : " elements in sequence");
    return out;
}

std::string missing_field(std::string_view field) {
    std::string out = "missing field `";
    out.append(field);
    out.push_back('`');
    return out;
}

std::string duplicate_field(std::string_view field) {
    std::string out = "duplicate field `";
    out.append(field);
    out.push_back('`');
    return out;
}

namespace {
// "`x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", or "`a`"), after "unknown variant " or "unknown field ".
std::string unknown_name(std::string_view head, std::string_view name, std::span<const std::string_view> names,
                         std::string_view none) {
    std::string out(head);
    out.push_back('`');
    out.append(name);
    out.append("`, ");
    // An empty list would leave nothing to put after "expected", so the caller's own ending is
    // used.
    if (names.empty()) {
        out.append(none);
        return out;
    }
    out.append("expected ");
    if (names.size() > 2) out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(names.size() == 2 ? " or " : ", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}
}  // namespace

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
    return unknown_name("unknown variant ", variant, names, "there are no variants");
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> names) {
    return unknown_name("unknown field ", field, names, "there are no fields");
}

}  // namespace mirrowlane::json
