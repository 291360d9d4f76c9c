#include "core/base/system_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace mirrowlane {
namespace {

// The texts are the ones strerror gave before, unknown numbers included.
TEST(SystemError, SaysWhatStrerrorSays) {
    for (int err : {0, ENOENT, EACCES, EEXIST, ENOSPC, EINTR, -1, 4095, 123456}) {
        const std::string expected = std::strerror(err);
        EXPECT_EQ(system_message(err), expected) << err;
        EXPECT_EQ(system_error(err).joined(), expected) << err;
    }
    EXPECT_EQ(system_message(ENOENT), "No such file or directory");
    EXPECT_EQ(system_message(123456), "Unknown error 123456");
}

}  // namespace
}  // namespace mirrowlane
