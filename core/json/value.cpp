/*
 * Turns JSON text into a Value tree by recursive descent, and reads strings, booleans and variant
 * names back out of such trees. read_value() picks the form from the next character and calls
 * itself for array items and object members, while TRY hands the first failure straight up to the
 * caller. The functions that take a finished Value do no parsing; their type errors rest on
 * unexpected_of(), which describes what was found.
 */
#include "core/json/value.hpp"

#include "core/json/reader.hpp"

namespace mirrowlane::json {

Result<Value> TextReader::read_value() {
    auto next = skip_whitespace();
    if (!next) return error_at_next("EOF while parsing a value");
    switch (*next) {
    case 'n':
        // The first letter has already chosen the literal, so it is stepped over and only the
        // remaining letters are left to check.
        ++pos_;
        TRY(parse_ident("ull"));
        return Value(nullptr);
    case 't':
        ++pos_;
        TRY(parse_ident("rue"));
        return Value(true);
    case 'f':
        ++pos_;
        TRY(parse_ident("alse"));
        return Value(false);
    case '"': {
        ++pos_;
        auto s = TRY(parse_str());
        return Value(std::string(s));
    }
    case '[': {
        TRY(enter());
        ++pos_;
        Value array = Value::array();
        // Items is local to this call, so a nested array or object works with its own and cannot
        // disturb that of its parent.
        Items items;
        while (TRY(next_element(items))) array.push_back(TRY(read_value()));
        TRY(end_array());
        return array;
    }
    case '{': {
        TRY(enter());
        ++pos_;
        Value object = Value::object();
        Items items;
        while (auto key = TRY(next_key(items))) {
            std::string name(*key);
            TRY(colon());
            // A repeated key overwrites the earlier member, so {"a":1,"a":2} ends with 2 under a.
            object[std::move(name)] = TRY(read_value());
        }
        TRY(end_object());
        return object;
    }
    default: break;
    }
    if (*next == '-' || (*next >= '0' && *next <= '9')) {
        auto n = TRY(parse_number(true));
        switch (n.kind) {
        case Number::Kind::unsigned_int: return Value(n.u);
        case Number::Kind::signed_int: return Value(n.i);
        case Number::Kind::floating: return Value(n.f);
        }
    }
    return error_at_next("expected value");
}

Result<Value> parse_value(std::string_view text) {
    return read_whole_text(text, [](TextReader& r) { return r.read_value(); });
}

Unexpected unexpected_of(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null: return Unexpected::null();
    case Value::value_t::boolean: return Unexpected::of_bool(value.get<bool>());
    case Value::value_t::number_unsigned: return Unexpected::of_unsigned(value.get<std::uint64_t>());
    // A signed value that is not negative is described as unsigned, so a Value made from the int 5
    // and a 5 stored as unsigned read the same in messages.
    case Value::value_t::number_integer: {
        auto i = value.get<std::int64_t>();
        return i >= 0 ? Unexpected::of_unsigned(static_cast<std::uint64_t>(i)) : Unexpected::of_signed(i);
    }
    case Value::value_t::number_float: return Unexpected::of_float(value.get<double>());
    case Value::value_t::string: return Unexpected::of_string(value.get_ref<const std::string&>());
    case Value::value_t::array: return Unexpected::sequence();
    case Value::value_t::object: return Unexpected::map();
    default: return Unexpected::sequence();  // binary values never come from JSON text
    }
}

Result<std::string> string_from_value(const Value& value) {
    if (!value.is_string()) return Error(invalid_type(unexpected_of(value), "a string"));
    return value.get<std::string>();
}

Result<bool> bool_from_value(const Value& value) {
    if (!value.is_boolean()) return Error(invalid_type(unexpected_of(value), "a boolean"));
    return value.get<bool>();
}

namespace {
Result<std::size_t> variant_of(const Value& value, std::span<const std::string_view> names, bool unit_may_be_empty) {
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        if (value.size() != 1) return Error(invalid_value(Unexpected::map(), "map with a single key"));
        auto entry = value.begin();
        name = &entry.key();
        std::size_t index = names.size();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == *name) index = i;
        // The name is judged before its content, so an unknown name that holds 5 is reported as an
        // unknown variant and not as a wrong type.
        if (index == names.size()) return Error(unknown_variant(*name, names));
        const Value& unit = entry.value();
        bool is_unit = unit.is_null() || (unit_may_be_empty && unit.is_object() && unit.empty());
        if (!is_unit) return Error(invalid_type(unexpected_of(unit), "unit"));
        return index;
    } else {
        return Error(invalid_type(unexpected_of(value), "string or map"));
    }
    // Only a string gets this far, since the object branch returns on each of its paths, so name
    // is set here.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
    return Error(unknown_variant(*name, names));
}
}  // namespace

Result<std::size_t> variant_from_value(const Value& value, std::span<const std::string_view> names) {
    return variant_of(value, names, false);
}

// Given {"a":{}} with a among the names, this returns the index of a, where variant_from_value()
// fails because it wants null.
Result<std::size_t> held_variant_from_value(const Value& value, std::span<const std::string_view> names) {
    return variant_of(value, names, true);
}

}  // namespace mirrowlane::json
