/*
 * Checks the card order and the choice of excerpts on small in-memory fixtures, without touching a
 * disk. The table test keeps one set of collected files and swaps the cited sources of a single
 * card, so each case shows how citations and the fallback to files share the two places.
 */
#include "core/research/evidence.hpp"

#include <gtest/gtest.h>

namespace mirrowlane::research {
namespace {

using model::Card;

RepositorySources sources_with(std::initializer_list<std::pair<std::string, std::size_t>> files) {
    RepositorySources sources;
    for (const auto& [path, lines] : files) {
        sources.order.push_back(path);
        // Only the number of lines matters to the windows, so the text and the digest are fillers.
        sources.files[path] = file_lines_of("d", std::vector<std::string>(lines, "x"));
    }
    return sources;
}

model::Source at(std::string path, std::optional<std::uint64_t> start, std::optional<std::string> folder = {}) {
    model::Source s;
    s.path = std::move(path);
    s.startLine = start;
    s.folderId = std::move(folder);
    return s;
}

TEST(InitialEvidence, BranchListPutsStartingAndDeepCardsFirst) {
    model::CardTree tree;
    // "d" is passed before "b" but comes out after it: the order of the starting ids does not
    // count, only depth and then id.
    tree.depths = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 1}, {"e", 2}};
    EXPECT_EQ(branch_list(tree, {"d", "b"}), (BranchList{{"b", 1}, {"d", 1}, {"c", 2}, {"e", 2}, {"a", 0}}));
}

TEST(InitialEvidence, WindowsFromCitedSourcesThenFiles) {
    const RepositorySources sources = sources_with({{"README.md", 10}, {"long.rs", 600}, {"other.rs", 3}});
    model::Project project;
    project.rootCardId = "a";
    // `cited` goes on card "a"; an expected README.md range in second place is the fallback
    // filling what the citations left.
    struct Case {
        std::string_view name;
        std::vector<model::Source> cited;
        std::vector<SourceRange> expected;
    };
    for (const auto& c : std::vector<Case>{
             {"no sources: the first files", {}, {{"README.md", 1, 10}, {"long.rs", 1, 24}}},
             {"start 0 and none",
              {at("long.rs", 0), at("other.rs", std::nullopt)},
              {{"long.rs", 1, 24}, {"other.rs", 1, 3}}},
             {"near the end", {at("long.rs", 590)}, {{"long.rs", 590, 600}, {"README.md", 1, 10}}},
             {"past the end", {at("other.rs", 9)}, {{"other.rs", 3, 3}, {"README.md", 1, 10}}},
             {"one window a file", {at("long.rs", 5), at("long.rs", 50)}, {{"long.rs", 5, 28}, {"README.md", 1, 10}}},
             {"another folder is passed over",
              {at("other.rs", 1, "docs"), at("gone.rs", 1)},
              {{"README.md", 1, 10}, {"long.rs", 1, 24}}},
         }) {
        project.cards = {Card{.id = "a", .title = "A", .body = "", .sources = c.cited}};
        // "ghost" has no card in the project, so every case also covers the skipping of an unknown
        // id.
        EXPECT_EQ(select_research_sources(project, {{"ghost", 3}, {"a", 0}}, sources), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace mirrowlane::research
