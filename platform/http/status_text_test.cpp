#include "platform/http/status_text.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace mirrowlane::platform::http {
namespace {

TEST(StatusText, NumberThenItsStandardPhrase) {
    struct Case {
        std::uint16_t status;
        std::string_view text;
    };
    for (const auto& [status, text] : std::initializer_list<Case>{
             {200, "200 OK"},
             {203, "203 Non Authoritative Information"},
             {400, "400 Bad Request"},
             {401, "401 Unauthorized"},
             {502, "502 Bad Gateway"},
             {511, "511 Network Authentication Required"},
             {0, "0 <unknown status code>"},
             {299, "299 <unknown status code>"},
             {599, "599 <unknown status code>"},
         }) {
        EXPECT_EQ(status_text(status), text) << status;
    }
}

}  // namespace
}  // namespace mirrowlane::platform::http
