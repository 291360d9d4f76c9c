#pragma once

// Reading records from JSON text and from parsed values with one description per record.
//
// A record type is described by a `Fields` struct:
//   using Record = ...;
//   static constexpr std::string_view expecting;         // "struct Card"
//   static constexpr std::string_view length_expecting;  // "struct Card with 15 elements"
//   static constexpr std::array<Field, N> fields;        // in declaration order
//   template <class In> static Result<void> read(Record&, std::size_t field, In&& in);
// and read with read_record<Fields>(reader) or read_record<Fields>(value).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/messages.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::json {

struct Field {
    std::string_view key;
    bool required = false;             // keyed form: absence is a missing-field error
    bool positional_default = true;    // positional form: an array may end before it
};

template <class Fields>
constexpr std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < Fields::fields.size(); ++i)
        if (Fields::fields[i].key == key) return i;
    return Fields::fields.size();
}

template <class Fields>
Result<typename Fields::Record> read_record(TextReader& r) {
    constexpr std::size_t n = Fields::fields.size();
    using Shape = TextReader::Shape;
    typename Fields::Record record{};
    auto shape = TRY(r.begin_record(Fields::expecting));
    TextReader::Items items;
    if (shape == Shape::object) {
        std::uint32_t seen = 0;
        while (auto key = TRY(r.next_key(items))) {
            std::size_t i = field_index<Fields>(*key);
            if (i == n) {
                TRY(r.colon());
                TRY(r.skip_value());
                continue;
            }
            if (seen & (1u << i)) return r.record_error(shape, duplicate_field(Fields::fields[i].key));
            seen |= 1u << i;
            TRY(r.colon());
            TRY(Fields::read(record, i, r));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (Fields::fields[i].required && !(seen & (1u << i)))
                return r.record_error(shape, missing_field(Fields::fields[i].key));
        TRY(r.end_object());
        return record;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!TRY(r.next_element(items))) {
            for (std::size_t j = i; j < n; ++j)
                if (!Fields::fields[j].positional_default)
                    return r.record_error(shape, invalid_length(j, Fields::length_expecting));
            break;
        }
        TRY(Fields::read(record, i, r));
    }
    TRY(r.end_array());
    return record;
}

template <class Fields>
Result<typename Fields::Record> read_record(const Value& v) {
    constexpr std::size_t n = Fields::fields.size();
    typename Fields::Record record{};
    if (v.is_object()) {
        std::uint32_t seen = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::size_t i = field_index<Fields>(it.key());
            if (i == n) continue;
            seen |= 1u << i;
            TRY(Fields::read(record, i, it.value()));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (Fields::fields[i].required && !(seen & (1u << i)))
                return Error(missing_field(Fields::fields[i].key));
        return record;
    }
    if (!v.is_array()) return Error(invalid_type(unexpected_of(v), Fields::expecting));
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= v.size()) {
            for (std::size_t j = i; j < n; ++j)
                if (!Fields::fields[j].positional_default) return Error(invalid_length(j, Fields::length_expecting));
            break;
        }
        TRY(Fields::read(record, i, v[i]));
    }
    if (v.size() > n) return Error(invalid_length(v.size(), "fewer elements in array"));
    return record;
}

// Field-type readers, one overload for text and one for a parsed value.

inline Result<std::string> read_text(TextReader& r) { return r.read_string(); }
inline Result<std::string> read_text(const Value& v) { return string_from_value(v); }

inline Result<bool> read_boolean(TextReader& r) { return r.read_bool(); }
inline Result<bool> read_boolean(const Value& v) { return bool_from_value(v); }

template <class Int>
Result<Int> read_int(TextReader& r, std::string_view type_name) { return r.read_integer<Int>(type_name); }
template <class Int>
Result<Int> read_int(const Value& v, std::string_view type_name) { return integer_from_value<Int>(v, type_name); }

inline Result<std::size_t> read_variant_index(TextReader& r, std::span<const std::string_view> names) {
    return r.read_variant(names);
}
inline Result<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> names) {
    return variant_from_value(v, names);
}

// null gives none; anything else is read by `read`.
template <class F>
auto read_nullable(TextReader& r, F&& read) -> Result<std::optional<typename decltype(read(r))::value_type>> {
    using T = typename decltype(read(r))::value_type;
    if (TRY(r.take_null())) return std::optional<T>();
    return std::optional<T>(TRY(read(r)));
}
template <class F>
auto read_nullable(const Value& v, F&& read) -> Result<std::optional<typename decltype(read(v))::value_type>> {
    using T = typename decltype(read(v))::value_type;
    if (v.is_null()) return std::optional<T>();
    return std::optional<T>(TRY(read(v)));
}

// A JSON array, each element read by `read`; the first failing element ends the read.
template <class F>
auto read_sequence(TextReader& r, F&& read) -> Result<std::vector<typename decltype(read(r))::value_type>> {
    std::vector<typename decltype(read(r))::value_type> items;
    TRY(r.begin_array("a sequence"));
    TextReader::Items state;
    while (TRY(r.next_element(state))) items.push_back(TRY(read(r)));
    TRY(r.end_array());
    return items;
}
template <class F>
auto read_sequence(const Value& v, F&& read) -> Result<std::vector<typename decltype(read(v))::value_type>> {
    std::vector<typename decltype(read(v))::value_type> items;
    if (!v.is_array()) return Error(invalid_type(unexpected_of(v), "a sequence"));
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(TRY(read(item)));
    return items;
}

// A JSON object whose values are strings; of a key given twice the later value stays.
inline Result<std::map<std::string, std::string>> read_text_map(TextReader& r) {
    std::map<std::string, std::string> map;
    TRY(r.begin_object("a map"));
    TextReader::Items state;
    while (auto key = TRY(r.next_key(state))) {
        std::string name(*key);
        TRY(r.colon());
        map.insert_or_assign(std::move(name), TRY(r.read_string()));
    }
    TRY(r.end_object());
    return map;
}
inline Result<std::map<std::string, std::string>> read_text_map(const Value& v) {
    std::map<std::string, std::string> map;
    if (!v.is_object()) return Error(invalid_type(unexpected_of(v), "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) map.emplace_hint(map.end(), it.key(), TRY(string_from_value(it.value())));
    return map;
}

}  // namespace mirrowlane::json
