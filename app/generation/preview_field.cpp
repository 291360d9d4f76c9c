/*
 * Finds a string field in JSON text that may break off anywhere, and decodes as much of its value
 * as has arrived. The search walks from one string literal to the next, using json_string_end to
 * step over each, and takes a literal as a key only if a colon follows. Nesting is not tracked, so
 * a match at any depth counts.
 */
#include "app/generation/preview_field.hpp"

#include <cstring>

#include "core/json/value.hpp"

namespace mirrowlane::app {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects hex digits only, which the caller checks first. Setting bit 0x20 folds upper case to
// lower, so "D83d" gives 0xD83D.
unsigned hex_value(std::string_view four) {
    unsigned value = 0;
    for (char c : four) {
        value <<= 4;
        value |= c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    }
    return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<std::string> decode_literal(std::string_view literal) {
    auto value = json::parse_value(literal);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

StringEnd json_string_end(std::string_view literal) {
    if (literal.size() < 2) return {false, 1};
    std::size_t i = 1;
    while (i < literal.size()) {
        char c = literal[i];
        if (c == '"') return {true, i};
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= literal.size()) return {false, i};
        if (literal[i + 1] != 'u') {
            i += 2;
            continue;
        }
        if (i + 6 > literal.size()) return {false, i};
        auto digits = literal.substr(i + 2, 4);
        for (char d : digits)
            if (!is_hex(d)) return {false, i};
        std::size_t length = 6;
        // The mask keeps the top six bits, so 0xD800 to 0xDBFF match.
        if ((hex_value(digits) & 0xFC00) == 0xD800) {
            // A high surrogate brings the escape of its low half along, when one follows: a
            // quote or any other byte right behind it is not part of the escape, so the
            // closing quote is still seen (the lone half then fails to decode).
            const std::size_t next = i + 6;
            if (next >= literal.size()) return {false, i};
            if (literal[next] == '\\') {
                if (next + 1 >= literal.size()) return {false, i};
                if (literal[next + 1] == 'u') length = 12;
            }
        }
        // When the low half is cut short, the scan stops at the high half, so the prefix never
        // ends in half a pair.
        if (i + length > literal.size()) return {false, i};
        i += length;
    }
    return {false, literal.size()};
}

std::optional<std::string> preview_json_string_field(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    for (;;) {
        auto quote = text.find('"', pos);
        if (quote == std::string_view::npos) return std::nullopt;
        auto literal = text.substr(quote);
        auto end = json_string_end(literal);
        // The text ends inside this literal: nothing behind it can be the field.
        if (!end.found) return std::nullopt;
        // Going on behind the closing quote keeps escaped quotes inside a value from being read as
        // the start of a key.
        pos = quote + end.index + 1;
        if (literal.substr(1, end.index - 1) != key) continue;

        auto at = pos;
        while (at < text.size() && is_space(text[at])) ++at;
        if (at >= text.size() || text[at] != ':') continue;
        ++at;
        while (at < text.size() && is_space(text[at])) ++at;
        // A value of another type does not end the search: with {"body": 5, "x": {"body": "late"}}
        // the result is "late".
        if (at >= text.size() || text[at] != '"') continue;

        auto value = text.substr(at);
        auto value_end = json_string_end(value);
        if (value_end.found) return decode_literal(value.substr(0, value_end.index + 1));
        std::string closed(value.substr(0, value_end.index));
        closed.push_back('"');
        return decode_literal(closed);
    }
}

}  // namespace mirrowlane::app
