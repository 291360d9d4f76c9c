// The desktop entry registers the program for exactly the link schemes its configuration names,
// and hands it the link as one argument.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/config/plugin_settings.hpp"

namespace mirrowlane::app {
namespace {

// Gives what follows "key=" on the first line that starts with it, or an empty string. The "="
// belongs to the match, so "Exec" does not stop at a longer key beginning with the same letters.
std::string entry_line(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
    return {};
}

TEST(DesktopEntry, NamesTheConfiguredSchemesAndPassesTheLink) {
    std::ifstream in(MIRROWLANE_DESKTOP_TEMPLATE);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty()) << MIRROWLANE_DESKTOP_TEMPLATE;

    auto settings = config::build_plugin_settings("", "");
    ASSERT_TRUE(settings) << settings.error().joined();
    // Each scheme brings its own semicolon, so the list ends in one too.
    std::string mime_types;
    for (const auto& scheme : settings->at("deep-link")["desktop"]["schemes"])
        mime_types += "x-scheme-handler/" + scheme.get<std::string>() + ";";
    // Compares the template with the configuration; the next check pins the configuration itself,
    // so changing both together still fails.
    EXPECT_EQ(entry_line(text.str(), "MimeType"), mime_types);
    EXPECT_EQ(mime_types, "x-scheme-handler/mirrowlane;x-scheme-handler/plumtab;x-scheme-handler/slatecue;");
    EXPECT_TRUE(entry_line(text.str(), "Exec").ends_with(" %u")) << entry_line(text.str(), "Exec");
}

}  // namespace
}  // namespace mirrowlane::app
