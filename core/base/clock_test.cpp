#include "core/base/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace mirrowlane {
namespace {

TEST(Clock, ReadsMillisecondsOfTheUnixEpoch) {
    // Bracketed by whole-second readings of the C clock, which may trail the fine
    // clock by a tick, hence a second of slack; a seconds or microseconds unit
    // would still fall far outside.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t now = now_millis();
    const auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_GE(now, (before - 1) * 1000);
    EXPECT_LT(now, (after + 2) * 1000);
}

}  // namespace
}  // namespace mirrowlane
