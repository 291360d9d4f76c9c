/*
 * Wraps getenv so that callers get their own copy of a value and can tell an unset variable from
 * an empty one; the other lookups all build on that single read.
 */
#include "core/base/environment.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace mirrowlane {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_value(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> first_set(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto value = env_value(name)) return value;
    return std::nullopt;
}

std::chrono::milliseconds shortened_limit(std::chrono::milliseconds full, const char* variable) {
    auto text = env_text(variable);
    if (!text) return full;
    long long ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // from_chars accepts neither a leading space nor a plus sign, and reports overflow in `ec`.
    // The end check refuses leftovers: "20ms" parses as 20 but stops at the "m", so `full` is
    // returned.
    if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return full;
    return std::min(full, std::chrono::milliseconds(ms));
}

}  // namespace mirrowlane
