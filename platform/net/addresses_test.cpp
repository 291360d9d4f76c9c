/*
 * Runs a table of texts through the IPv4 and the IPv6 parser alike, so each row states both what
 * one family reads and that the other refuses it. Host lookup is checked apart, with numeric
 * addresses that must come back unchanged and with a name.
 */
#include "platform/net/addresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

namespace mirrowlane::platform::net {
namespace {

using V4 = std::array<unsigned char, 4>;
using V6 = std::array<unsigned char, 16>;

TEST(AddressText, EachFamilyReadsOnlyItsOwnForms) {
    struct Case {
        std::string text;
        std::optional<V4> v4;
        std::optional<V6> v6;
    };
    const V6 loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The IPv4-mapped form: ten zero bytes, two of 0xFF, then 10, 0, 0, 1. Only the IPv6 parser
    // may read it.
    const V6 mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    for (const Case& c : std::initializer_list<Case>{
             {"192.0.2.7", V4{192, 0, 2, 7}, std::nullopt},
             {"::1", std::nullopt, loopback6},
             {"::ffff:10.0.0.1", std::nullopt, mapped},
             {"256.0.0.1", std::nullopt, std::nullopt},
             {"010.0.0.1", std::nullopt, std::nullopt},
             {"example.com", std::nullopt, std::nullopt},
             {"", std::nullopt, std::nullopt},
         }) {
        EXPECT_EQ(parse_ipv4(c.text), c.v4) << c.text;
        EXPECT_EQ(parse_ipv6(c.text), c.v6) << c.text;
    }
}

TEST(ResolveHost, NumericAddressesAndThisMachinesName) {
    EXPECT_EQ(resolve_host("192.0.2.7"), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(resolve_host("::1"), std::vector<std::string>{"::1"});
    const std::vector<std::string> local = resolve_host("localhost");
    // Either family will do, since a machine may map localhost to one or both.
    EXPECT_TRUE(std::ranges::any_of(local, [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));
    EXPECT_TRUE(resolve_host("").empty());
}

}  // namespace
}  // namespace mirrowlane::platform::net
