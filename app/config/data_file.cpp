/*
 * Turns members of a JSON object into C++ values and reports the first problem as an Error that
 * names the key. The readers stack: one finds the member, others add a type check, and TRY passes
 * an inner error straight up. Returned pointers lead into the caller's JSON value, which must
 * outlive them.
 */
#include "app/config/data_file.hpp"

#include <algorithm>

namespace mirrowlane::config::data {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Looks for surplus keys only. With "a" and "b" known, an object holding just "a" passes; the
// member readers report what is missing.
Result<void> expect_keys(const json::Value& object, std::initializer_list<std::string_view> known) {
    if (!object.is_object()) return Error("expected an object");
    for (const auto& [key, value] : object.items())
        if (std::find(known.begin(), known.end(), key) == known.end()) return Error("unknown key " + in_quotes(key));
    return {};
}

Result<const json::Value*> member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return Error("expected an object");
    auto it = object.find(key);
    if (it == object.end()) return Error("missing key " + in_quotes(key));
    return &*it;
}

Result<const json::Value*> array_member(const json::Value& object, std::string_view key) {
    const json::Value* value = TRY(member(object, key));
    if (!value->is_array()) return Error(in_quotes(key) + " is not a list");
    return value;
}

Result<std::string> string_member(const json::Value& object, std::string_view key) {
    const json::Value* value = TRY(member(object, key));
    if (!value->is_string()) return Error(in_quotes(key) + " is not a string");
    return value->get<std::string>();
}

Result<bool> bool_member(const json::Value& object, std::string_view key) {
    const json::Value* value = TRY(member(object, key));
    if (!value->is_boolean()) return Error(in_quotes(key) + " is not a boolean");
    return value->get<bool>();
}

Result<std::vector<std::string>> strings_member(const json::Value& object, std::string_view key) {
    const json::Value* list = TRY(array_member(object, key));
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const auto& item : *list) {
        if (!item.is_string()) return Error(in_quotes(key) + " holds a value that is not a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::optional<std::vector<std::string>>> optional_strings_member(const json::Value& object,
                                                                        std::string_view key) {
    // An absent key gives none, while an empty list gives a vector that is present but empty. A
    // present key of the wrong type still fails.
    if (!object.contains(key)) return std::optional<std::vector<std::string>>{};
    return std::optional(TRY(strings_member(object, key)));
}

Result<void> expect_after(const std::optional<std::string>& previous, const std::string& key) {
    // The first key has no predecessor and passes. After "b", another "b" is given twice and "a"
    // stands after "b".
    if (previous && !(*previous < key))
        return Error(in_quotes(key) + (*previous == key ? " is given twice" : " stands after " + in_quotes(*previous)));
    return {};
}

}  // namespace mirrowlane::config::data
