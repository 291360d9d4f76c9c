#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::json {

using Value = nlohmann::json;

// Parses one JSON text into a value, with the reader's messages and depth limit.
Result<Value> parse_value(std::string_view text);

// How the messages describe a value found where another was expected.
Unexpected unexpected_of(const Value& value);

// Scalar readers over a parsed value; failures carry no position.
Result<std::string> string_from_value(const Value& value);
Result<bool> bool_from_value(const Value& value);
template <class Int>
Result<Int> integer_from_value(const Value& value, std::string_view type_name);
// One of `names`, as a string or as an object whose only key is the name with null as value.
Result<std::size_t> variant_from_value(const Value& value, std::span<const std::string_view> names);
// The same for a value set aside by a text reader: the name's value may also be an empty object.
Result<std::size_t> held_variant_from_value(const Value& value, std::span<const std::string_view> names);

template <class Int>
Result<Int> integer_from_value(const Value& value, std::string_view type_name) {
    static_assert(std::is_integral_v<Int>);
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return Error(invalid_value(Unexpected::of_unsigned(u), type_name));
        return static_cast<Int>(u);
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i >= 0) {
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                return Error(invalid_value(Unexpected::of_signed(i), type_name));
            return static_cast<Int>(i);
        }
        if constexpr (std::is_unsigned_v<Int>) {
            return Error(invalid_value(Unexpected::of_signed(i), type_name));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
                return Error(invalid_value(Unexpected::of_signed(i), type_name));
            return static_cast<Int>(i);
        }
    }
    return Error(invalid_type(unexpected_of(value), type_name));
}

}  // namespace mirrowlane::json
