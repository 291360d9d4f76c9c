#include "platform/deep_links/deep_links.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace mirrowlane::platform {
namespace {

const std::vector<std::string> kSchemes = {"mirrowlane", "plumtab", "slatecue"};

TEST(DeepLinks, PicksTheLinksOfTheProgramsSchemes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> links;
    };
    for (const auto& [args, links] : std::initializer_list<Case>{
             {{"/usr/bin/mirrowlane", "mirrowlane://account/complete?code=a&state=b"},
              {"mirrowlane://account/complete?code=a&state=b"}},
             {{"/usr/bin/mirrowlane", "PlumTab://open", "slatecue:x"}, {"PlumTab://open", "slatecue:x"}},
             // The program path itself is never a link, and other schemes are not ours.
             {{"mirrowlane://account"}, {}},
             {{"/usr/bin/mirrowlane", "https://example.org/", "mirrowlanex://a", "mirrow://a", "file:///tmp/x"}, {}},
             // A command line of the map-file hand-over carries no link.
             {{"/usr/bin/mirrowlane", "import", "/home/u/map.json", "--receipt", "00112233445566778899aabbccddeeff"},
              {}},
             // A scheme alone, or text a desktop would never hand over.
             {{"/usr/bin/mirrowlane", "mirrowlane:", "mirrowlane://a b", "mirrowlane://a\nb",
               std::string("mirrowlane://a\0b", 16)},
              {}},
         }) {
        EXPECT_EQ(deep_links_in(args, kSchemes), links) << args.back();
    }
}

TEST(DeepLinks, HandsLaterLinksToEveryHandlerAndKeepsTheFirstLaunchs) {
    DeepLinks links(kSchemes);
    links.set_current(std::vector<std::string>{"/usr/bin/mirrowlane", "mirrowlane://account/complete?code=1&state=2"});
    EXPECT_EQ(links.current(), std::vector<std::string>{"mirrowlane://account/complete?code=1&state=2"});

    std::vector<std::string> first, second;
    links.listen([&](const json::Value& batch) { first.push_back(batch.dump()); });
    links.listen([&](const json::Value& batch) { second.push_back(batch.dump()); });

    EXPECT_FALSE(links.deliver_from(std::vector<std::string>{"/usr/bin/mirrowlane", "import", "map.json"}));
    EXPECT_TRUE(links.deliver_from(std::vector<std::string>{"/usr/bin/mirrowlane", "slatecue://a", "plumtab://b"}));
    EXPECT_EQ(first, std::vector<std::string>{R"(["slatecue://a","plumtab://b"])"});
    EXPECT_EQ(second, first);
    // A later launch does not change what the process was started with.
    EXPECT_EQ(links.current(), std::vector<std::string>{"mirrowlane://account/complete?code=1&state=2"});
}

}  // namespace
}  // namespace mirrowlane::platform
