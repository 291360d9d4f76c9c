#pragma once

// The user's preferred interface languages, as language names ("ru-RU", "en"), most preferred
// first.

#include <optional>
#include <string>
#include <vector>

namespace mirrowlane::platform::locale {

// The variables the C library consults for message languages, as the environment holds them.
struct LocaleEnvironment {
    std::optional<std::string> language;  // LANGUAGE: a colon-separated list
    std::optional<std::string> lc_all;
    std::optional<std::string> lc_messages;
    std::optional<std::string> lang;
};

// LANGUAGE's entries, then LC_ALL, LC_MESSAGES and LANG. Codeset and modifier are dropped and
// "_" becomes "-" ("ru_RU.UTF-8" is "ru-RU"); "C", "POSIX", empty and non-UTF-8 entries are
// skipped; a name given twice stays at its first place.
std::vector<std::string> preferred_locales(const LocaleEnvironment& environment);

LocaleEnvironment read_locale_environment();

// preferred_locales of this process's environment; empty when it names none.
std::vector<std::string> system_locales();

}  // namespace mirrowlane::platform::locale
