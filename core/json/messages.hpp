#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirrowlane::json {

// What a reader found where it expected something else, as its messages describe it.
struct Unexpected {
    enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_int = 0;
    std::int64_t signed_int = 0;
    double floating = 0;
    std::string_view string;

    static Unexpected null() { return {}; }
    static Unexpected of_bool(bool b) {
        Unexpected u;
        u.kind = Kind::boolean;
        u.boolean = b;
        return u;
    }
    static Unexpected of_unsigned(std::uint64_t v) {
        Unexpected u;
        u.kind = Kind::unsigned_int;
        u.unsigned_int = v;
        return u;
    }
    static Unexpected of_signed(std::int64_t v) {
        Unexpected u;
        u.kind = Kind::signed_int;
        u.signed_int = v;
        return u;
    }
    static Unexpected of_float(double v) {
        Unexpected u;
        u.kind = Kind::floating;
        u.floating = v;
        return u;
    }
    static Unexpected of_string(std::string_view s) {
        Unexpected u;
        u.kind = Kind::string;
        u.string = s;
        return u;
    }
    static Unexpected sequence() {
        Unexpected u;
        u.kind = Kind::sequence;
        return u;
    }
    static Unexpected map() {
        Unexpected u;
        u.kind = Kind::map;
        return u;
    }
};

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Unexpected& found);

// The shortest text that reads back as `value`, always with a fraction or exponent ("1.0", "1e16").
std::string format_float(double value);

std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "3 elements in sequence", "1 element in sequence": what a record took from a longer array.
std::string elements_in_sequence(std::size_t taken);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", or "`a`").
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names);
// "unknown field `x`, expected one of `a`, `b`, `c`", for records that refuse keys they do not name.
std::string unknown_field(std::string_view field, std::span<const std::string_view> names);

}  // namespace mirrowlane::json
