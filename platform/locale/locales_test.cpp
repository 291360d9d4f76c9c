#include "platform/locale/locales.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::platform::locale {
namespace {

using Names = std::vector<std::string>;

TEST(PreferredLocales, FromTheVariablesInTheirOrder) {
    struct Case {
        LocaleEnvironment environment;
        Names names;
    };
    const Case cases[] = {
        {{}, {}},
        {{.lang = "ru_RU.UTF-8"}, {"ru-RU"}},
        {{.lang = "en_US@euro"}, {"en-US"}},
        {{.lang = "sr_RS.UTF-8@latin"}, {"sr-RS"}},
        {{.lang = "de"}, {"de"}},
        {{.language = "ru_RU:ru:en_US:en", .lang = "ru_RU.UTF-8"}, {"ru-RU", "ru", "en-US", "en"}},
        {{.language = "fr", .lc_all = "de_DE.UTF-8", .lc_messages = "it_IT", .lang = "es_ES"},
         {"fr", "de-DE", "it-IT", "es-ES"}},
        // The C locale and empty entries say nothing about a language.
        {{.language = "", .lc_all = "", .lc_messages = "C", .lang = "POSIX"}, {}},
        {{.language = ":ru::", .lang = "C.UTF-8"}, {"ru"}},
        {{.language = "en_US:en_US.UTF-8", .lc_all = "en_US", .lang = "en_US.ISO-8859-1"}, {"en-US"}},
        {{.language = "ru\xff:en", .lang = "\xc3(_RU"}, {"en"}},
    };
    for (const auto& [environment, names] : cases) {
        EXPECT_EQ(preferred_locales(environment), names)
            << environment.language.value_or("-") << " " << environment.lang.value_or("-");
    }
}

}  // namespace
}  // namespace mirrowlane::platform::locale
