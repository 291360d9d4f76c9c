#include "platform/locale/locales.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/base/utf8.hpp"

namespace mirrowlane::platform::locale {
namespace {

// "ru_RU.UTF-8@euro" -> "ru-RU"; none for the C locale and for what is not text.
std::optional<std::string> language_name(std::string_view entry) {
    if (!is_valid_utf8(entry)) return std::nullopt;
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX") return std::nullopt;
    std::string name(entry);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void add(std::vector<std::string>& out, std::string_view entry) {
    auto name = language_name(entry);
    if (name && std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(std::move(*name));
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<std::string> preferred_locales(const LocaleEnvironment& environment) {
    std::vector<std::string> out;
    if (environment.language) {
        std::string_view rest = *environment.language;
        for (;;) {
            auto colon = rest.find(':');
            add(out, rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto* single : {&environment.lc_all, &environment.lc_messages, &environment.lang})
        if (*single) add(out, **single);
    return out;
}

LocaleEnvironment read_locale_environment() {
    return {variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")};
}

std::vector<std::string> system_locales() { return preferred_locales(read_locale_environment()); }

}  // namespace mirrowlane::platform::locale
