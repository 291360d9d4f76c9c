/*
 * Runs shortened_limit over a table of settings, placing each one in the real process environment
 * before the call. The variable is removed at the end so that later tests in the same process do
 * not see it.
 */
#include "core/base/environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

using std::chrono::milliseconds;

constexpr const char* kVariable = "MIRROWLANE_TEST_ENVIRONMENT_LIMIT_MS";

// A test setting may shorten a limit; anything else leaves the built-in one.
TEST(ShortenedLimit, OnlyAPositiveWholeNumberBelowTheLimitCounts) {
    struct Case {
        const char* value;  // null: unset
        milliseconds limit;
    };
    const milliseconds full{5000};
    for (const auto& [value, limit] : std::initializer_list<Case>{
             {nullptr, full},
             {"", full},
             {"250", milliseconds(250)},
             {"5000", full},
             {"9000", full},
             {"0", full},
             {"-20", full},
             {"+20", full},
             {" 20", full},
             {"20 ", full},
             {"20ms", full},
             {"1.5", full},
             {"abc", full},
             {"99999999999999999999999", full},
         }) {
        // Null removes the variable, since storing "" would test the empty case twice and the
        // unset case not at all.
        if (value == nullptr) ::unsetenv(kVariable);
        else ::setenv(kVariable, value, 1);
        EXPECT_EQ(shortened_limit(full, kVariable), limit) << (value ? value : "(unset)");
    }
    ::unsetenv(kVariable);
}

}  // namespace
}  // namespace mirrowlane
