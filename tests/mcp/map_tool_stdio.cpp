// Serves the map tools of one map over this program's standard streams, so that MCP clients
// outside the process can exercise the same server the map assistant reaches in memory.
//
//   map_tool_stdio [--language ru|en] [--read-only] [--folder ID=PATH]... (MAP_FILE | --synthetic N)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/map_assistant/map_draft.hpp"
#include "app/map_assistant/map_tool_server.hpp"
#include "core/mcp/stream.hpp"
#include "core/model/map_file.hpp"
#include "core/model/validation.hpp"

using namespace mirrowlane;

namespace {

// A root with `count - 1` cards below it, each findable by "topic" and by its number.
model::Project synthetic_map(std::size_t count) {
    model::Project project;
    project.projectId = "synthetic";
    project.title = "Synthetic map";
    project.rootCardId = "root";
    model::Card root;
    root.id = "root";
    root.title = "Root";
    root.body = "The synthetic map's root.";
    std::vector<std::string> children;
    project.cards.push_back(root);
    for (std::size_t i = 1; i < count; ++i) {
        model::Card card;
        card.id = "card-" + std::to_string(i);
        card.title = "Card " + std::to_string(i) + (i % 10 == 0 ? " topic" : "");
        card.body = "Body of card " + std::to_string(i) + ".";
        children.push_back(card.id);
        project.cards.push_back(std::move(card));
    }
    project.cards[0].children = std::move(children);
    return project;
}

int usage() {
    std::cerr << "usage: map_tool_stdio [--language ru|en] [--read-only] [--folder ID=PATH]... "
                 "(MAP_FILE | --synthetic N)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    app::Language language = app::Language::en;
    bool read_only = false;
    std::vector<sources::ProjectFolder> folders;
    std::optional<model::Project> project;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--language" && i + 1 < argc) {
            language = std::string(argv[++i]) == "ru" ? app::Language::ru : app::Language::en;
        } else if (arg == "--read-only") {
            read_only = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            const std::string spec = argv[++i];
            const auto eq = spec.find('=');
            if (eq == std::string::npos) return usage();
            folders.push_back({spec.substr(0, eq), spec.substr(eq + 1), spec.substr(eq + 1)});
        } else if (arg == "--synthetic" && i + 1 < argc) {
            project = synthetic_map(std::strtoull(argv[++i], nullptr, 10));
        } else if (!arg.starts_with("--") && !project) {
            std::ifstream in(arg, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = model::parse_project_file(text.str());
            if (!parsed) {
                std::cerr << "map_tool_stdio: " << parsed.error().joined() << "\n";
                return 1;
            }
            project = std::move(*parsed);
        } else {
            return usage();
        }
    }
    if (!project) return usage();
    if (auto valid = model::validate_project(*project); !valid) {
        std::cerr << "map_tool_stdio: " << valid.error().joined() << "\n";
        return 1;
    }

    // A client that goes away ends the session through a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    app::MapToolServer server = app::make_map_draft(std::move(*project), language, folders);
    server.read_only = read_only;
    auto session = app::serve_map_mcp(server, mcp::line_transport(mcp::borrowed_descriptor_stream(0, 1)));
    session->wait_closed();
    return 0;
}
