#include "core/base/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace mirrowlane {
namespace {

TEST(Uuid, IsVersion4InCanonicalForm) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RandomBitsAllVary) {
    // Every hex position outside the fixed version digit must take more than one value,
    // and the variant digit must reach all four of 8, 9, a and b.
    std::set<char> at[36];
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        for (std::size_t k = 0; k < id.size(); ++k) at[k].insert(id[k]);
    }
    for (std::size_t k = 0; k < 36; ++k) {
        if (k == 8 || k == 13 || k == 18 || k == 23) {
            EXPECT_EQ(at[k], std::set<char>{'-'});
        } else if (k == 14) {
            EXPECT_EQ(at[k], std::set<char>{'4'});
        } else if (k == 19) {
            EXPECT_EQ(at[k], (std::set<char>{'8', '9', 'a', 'b'}));
        } else {
            EXPECT_GT(at[k].size(), 8u) << "position " << k;
        }
    }
}

}  // namespace
}  // namespace mirrowlane
