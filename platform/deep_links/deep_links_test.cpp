/*
 * Checks link filtering, delivery to handlers and desktop registration. The first two tests work
 * on argument lists in memory. The registration test works on real files: it points the XDG
 * variables at a temporary folder, seeds a mimeapps.list, registers, compares the resulting text,
 * and puts the variables back at the end.
 */
#include "platform/deep_links/deep_links.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/test_temp_dir.hpp"

namespace mirrowlane::platform {
namespace {

const std::vector<std::string> kSchemes = {"mirrowlane", "plumtab", "slatecue"};

TEST(DeepLinks, PicksTheLinksOfTheProgramsSchemes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> links;
    };
    // Each case pairs a command line with the links expected from it. The last one gives its
    // string an explicit length of 16, since a plain literal would end at the embedded NUL and
    // pass as a valid link.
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

    // The handlers keep references to these vectors, so both must stay alive for as long as links
    // may deliver.
    std::vector<std::string> first, second;
    links.listen([&](const json::Value& batch) { first.push_back(batch.dump()); });
    links.listen([&](const json::Value& batch) { second.push_back(batch.dump()); });

    EXPECT_FALSE(links.deliver_from(std::vector<std::string>{"/usr/bin/mirrowlane", "import", "map.json"}));
    EXPECT_TRUE(links.deliver_from(std::vector<std::string>{"/usr/bin/mirrowlane", "slatecue://a", "plumtab://b"}));
    // One element only: the "import" command line before it returned false without calling a
    // handler, and the two links of the next one arrive as a single batch in argument order.
    EXPECT_EQ(first, std::vector<std::string>{R"(["slatecue://a","plumtab://b"])"});
    EXPECT_EQ(second, first);
    // A later launch does not change what the process was started with.
    EXPECT_EQ(links.current(), std::vector<std::string>{"mirrowlane://account/complete?code=1&state=2"});
}

// The user's desktop files, in throw-away folders: the program's entry and its scheme handlers.
TEST(DeepLinks, RegistersThisProgramForItsSchemesKeepingTheRest) {
    namespace fs = std::filesystem;
    TempDir home;
    // Copies the value, since the pointer getenv returns may not outlive a later setenv; nullopt
    // tells an unset variable from an empty one.
    const auto keep = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto data_home = keep("XDG_DATA_HOME"), config_home = keep("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", (home.path() / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    const auto read = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Only the config folder is made here; share/applications is left for register_schemes to
    // create.
    fs::create_directories(home.path() / "config");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // registration reads it. Its last line gives one of our schemes to another program, which
    // registration has to replace.
    std::ofstream(home.path() / "config" / "mimeapps.list")
        << "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop\n"
           "x-scheme-handler/mirrowlane=other.desktop;\n";

    DeepLinks links(kSchemes);
    // No desktop entry exists yet, so its text reads as empty and no Exec line matches.
    EXPECT_EQ(links.registered("mirrowlane"), false);
    ASSERT_TRUE(links.register_schemes());
    ASSERT_TRUE(links.register_schemes());  // twice changes nothing more
    for (const auto& scheme : kSchemes) EXPECT_EQ(links.registered(scheme), true) << scheme;
    // Our three lines stand directly under the defaults heading in the order of kSchemes, the
    // other.desktop line is gone, and both text/html lines survive.
    EXPECT_EQ(read(home.path() / "config" / "mimeapps.list"),
              "[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/mirrowlane=mirrowlane.desktop;\nx-scheme-handler/plumtab=mirrowlane.desktop;\n"
              "x-scheme-handler/slatecue=mirrowlane.desktop;\ntext/html=firefox.desktop\n");
    const std::string entry = read(home.path() / "share" / "applications" / "mirrowlane.desktop");
    // The running program is the test binary itself, so the entry must name its path.
    EXPECT_NE(entry.find("Exec=\"" + fs::read_symlink("/proc/self/exe").native() + "\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/mirrowlane;x-scheme-handler/plumtab;x-scheme-handler/slatecue;\n"),
              std::string::npos);
    // An entry that starts another program is not ours.
    std::ofstream(home.path() / "share" / "applications" / "mirrowlane.desktop") << "[Desktop Entry]\nExec=/opt/x %u\n";
    // mimeapps.list still names mirrowlane.desktop, so the false comes from the Exec line alone.
    EXPECT_EQ(links.registered("mirrowlane"), false);

    for (const auto& [name, value] :
         {std::pair{"XDG_DATA_HOME", data_home}, std::pair{"XDG_CONFIG_HOME", config_home}}) {
        // A variable that was unset before must be removed again, as an empty value is not the
        // same state.
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
}

}  // namespace
}  // namespace mirrowlane::platform
