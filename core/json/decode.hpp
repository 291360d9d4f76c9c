#pragma once

// Reading records from JSON text and from parsed values with one description per record.
//
// A record type is described by a `Fields` struct:
//   using Record = ...;
//   static constexpr std::string_view expecting;         // "struct Card"
//   static constexpr std::string_view length_expecting;  // "struct Card with 15 elements"
//   static constexpr std::array<Field, N> fields;        // in declaration order
//   template <class In> static Result<void> read(Record&, std::size_t field, In&& in);
//   static constexpr bool refuse_unknown_keys = true;     // optional: fail on keys it does not name
// and read with read_record<Fields>(reader) or read_record<Fields>(value).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/messages.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::json {

struct Field {
    std::string_view key;
    bool required = false;           // keyed form: absence is a missing-field error
    bool positional_default = true;  // positional form: an array may end before it
};

template <class Fields>
constexpr std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < Fields::fields.size(); ++i)
        if (Fields::fields[i].key == key) return i;
    return Fields::fields.size();
}

// Records skip the keys they do not name, unless their Fields say otherwise.
template <class Fields>
constexpr bool refuses_unknown_keys() {
    if constexpr (requires { Fields::refuse_unknown_keys; }) return Fields::refuse_unknown_keys;
    else return false;
}

// "unknown field `x`, expected one of ..." with the record's keys in declaration order.
template <class Fields>
std::string unknown_field_of(std::string_view key) {
    constexpr auto names = [] {
        std::array<std::string_view, Fields::fields.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = Fields::fields[i].key;
        return out;
    }();
    return unknown_field(key, names);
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
                if constexpr (refuses_unknown_keys<Fields>()) return r.error_here(unknown_field_of<Fields>(*key));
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

// A member that a reader set aside, in document order, before anything interpreted it.
struct HeldEntry {
    std::string key;
    Value value;
};

// A held value on its way into a field. It reads as a parsed value does, except that an
// enumeration's one-entry form also takes an empty object for its null, and a positional
// record with surplus values counts the values it took.
struct Held {
    const Value& value;
};

// Reads one JSON object. `own(key, reader)` reads the value of a key that belongs to the
// caller and answers true; every member it declines is set aside unread, in document order,
// repeats kept, for the records that read them once the object has ended.
template <class F>
Result<std::vector<HeldEntry>> read_object_setting_aside(TextReader& r, std::string_view expecting, F&& own) {
    std::vector<HeldEntry> entries;
    TRY(r.begin_object(expecting));
    TextReader::Items items;
    while (auto key = TRY(r.next_key(items))) {
        std::string name(*key);
        TRY(r.colon());
        if (TRY(own(std::string_view(name), r))) continue;
        entries.push_back({std::move(name), TRY(r.read_value())});
    }
    TRY(r.end_object());
    return entries;
}

namespace detail {
template <class Fields, class Item>
Result<typename Fields::Record> read_value_record(const Value& v) {
    constexpr std::size_t n = Fields::fields.size();
    typename Fields::Record record{};
    if (v.is_object()) {
        std::uint32_t seen = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::size_t i = field_index<Fields>(it.key());
            if (i == n) {
                if constexpr (refuses_unknown_keys<Fields>()) return Error(unknown_field_of<Fields>(it.key()));
                continue;
            }
            seen |= 1u << i;
            Item item(it.value());
            TRY(Fields::read(record, i, item));
        }
        for (std::size_t i = 0; i < n; ++i)
            if (Fields::fields[i].required && !(seen & (1u << i))) return Error(missing_field(Fields::fields[i].key));
        return record;
    }
    if (!v.is_array()) return Error(invalid_type(unexpected_of(v), Fields::expecting));
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= v.size()) {
            for (std::size_t j = i; j < n; ++j)
                if (!Fields::fields[j].positional_default) return Error(invalid_length(j, Fields::length_expecting));
            break;
        }
        Item item(v[i]);
        TRY(Fields::read(record, i, item));
    }
    if (v.size() > n) {
        if constexpr (std::is_same_v<Item, Held>) return Error(invalid_length(v.size(), elements_in_sequence(n)));
        else return Error(invalid_length(v.size(), "fewer elements in array"));
    }
    return record;
}
}  // namespace detail

template <class Fields>
Result<typename Fields::Record> read_record(const Value& v) {
    return detail::read_value_record<Fields, const Value&>(v);
}
template <class Fields>
Result<typename Fields::Record> read_record(Held h) {
    return detail::read_value_record<Fields, Held>(h.value);
}

// A record from the members set aside for it: each member with one of its keys is taken out
// of `entries` in document order (a key met twice fails), the others stay where they are.
template <class Fields>
Result<typename Fields::Record> read_record(std::vector<HeldEntry>& entries) {
    constexpr std::size_t n = Fields::fields.size();
    typename Fields::Record record{};
    std::uint32_t seen = 0;
    std::size_t kept = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::size_t i = field_index<Fields>(entries[e].key);
        if (i == n) {
            if (kept != e) entries[kept] = std::move(entries[e]);
            ++kept;
            continue;
        }
        if (seen & (1u << i)) return Error(duplicate_field(Fields::fields[i].key));
        seen |= 1u << i;
        Held item{entries[e].value};
        TRY(Fields::read(record, i, item));
    }
    entries.resize(kept);
    for (std::size_t i = 0; i < n; ++i)
        if (Fields::fields[i].required && !(seen & (1u << i))) return Error(missing_field(Fields::fields[i].key));
    return record;
}

// Field-type readers, one overload for text and one for a parsed value.

inline Result<std::string> read_text(TextReader& r) { return r.read_string(); }
inline Result<std::string> read_text(const Value& v) { return string_from_value(v); }

inline Result<bool> read_boolean(TextReader& r) { return r.read_bool(); }
inline Result<bool> read_boolean(const Value& v) { return bool_from_value(v); }

template <class Int>
Result<Int> read_int(TextReader& r, std::string_view type_name) {
    return r.read_integer<Int>(type_name);
}
template <class Int>
Result<Int> read_int(const Value& v, std::string_view type_name) {
    return integer_from_value<Int>(v, type_name);
}

inline Result<std::size_t> read_variant_index(TextReader& r, std::span<const std::string_view> names) {
    return r.read_variant(names);
}
inline Result<std::size_t> read_variant_index(const Value& v, std::span<const std::string_view> names) {
    return variant_from_value(v, names);
}

inline Result<std::string> read_text(Held h) { return string_from_value(h.value); }
inline Result<bool> read_boolean(Held h) { return bool_from_value(h.value); }
template <class Int>
Result<Int> read_int(Held h, std::string_view type_name) {
    return integer_from_value<Int>(h.value, type_name);
}
inline Result<std::size_t> read_variant_index(Held h, std::span<const std::string_view> names) {
    return held_variant_from_value(h.value, names);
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
template <class F>
auto read_nullable(Held h, F&& read) -> Result<std::optional<typename decltype(read(h))::value_type>> {
    using T = typename decltype(read(h))::value_type;
    if (h.value.is_null()) return std::optional<T>();
    return std::optional<T>(TRY(read(h)));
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
template <class F>
auto read_sequence(Held h, F&& read) -> Result<std::vector<typename decltype(read(h))::value_type>> {
    std::vector<typename decltype(read(h))::value_type> items;
    if (!h.value.is_array()) return Error(invalid_type(unexpected_of(h.value), "a sequence"));
    items.reserve(h.value.size());
    for (const auto& element : h.value) {
        Held item{element};
        items.push_back(TRY(read(item)));
    }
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
    for (auto it = v.begin(); it != v.end(); ++it)
        map.emplace_hint(map.end(), it.key(), TRY(string_from_value(it.value())));
    return map;
}

inline Result<std::map<std::string, std::string>> read_text_map(Held h) { return read_text_map(h.value); }

}  // namespace mirrowlane::json
