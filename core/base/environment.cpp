#include "core/base/environment.hpp"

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

}  // namespace mirrowlane
