#include "app/map_assistant/folder_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/map_assistant/executor.hpp"
#include "core/base/sha256.hpp"
#include "core/base/test_temp_dir.hpp"
#include "core/json/writer.hpp"
#include "core/research/folder_index.hpp"

using namespace mirrowlane;
using namespace mirrowlane::app;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string numbered_lines(int n, std::string_view stem = "line ") {
    std::string text;
    for (int i = 1; i <= n; ++i) (text += stem) += std::to_string(i) + "\n";
    return text;
}

model::Project map_with_card() {
    model::Project p;
    p.projectId = "p";
    p.title = "Map";
    p.rootCardId = "root";
    model::Card root;
    root.id = "root";
    root.title = "Root";
    root.body = "Body.";
    root.children = std::vector<std::string>{};
    p.cards = {root};
    return p;
}

struct Fixture {
    TempDir dir;
    TempDir outside;
    MapToolServer server;
    explicit Fixture(const std::function<void(const fs::path&)>& fill, bool links_only = false) {
        fill(dir.path());
        server = make_map_draft(map_with_card(), Language::en,
                                {{"primary", "repo", dir.path()}, {"docs", "Docs", dir.path()}});
        if (links_only) server = share_value(server, LinksScope{});
    }
    Result<json::Value> call(std::string_view tool, json::Value args) {
        return call_map_tool(server, tool, std::move(args));
    }
};

std::string error_of(const Result<json::Value>& r) { return r ? "<ok> " + json::to_text(*r) : r.error().joined(); }

json::Value range(std::string_view folder, std::string_view path, std::uint64_t start, std::uint64_t end) {
    return json::Value{{"folderId", folder}, {"path", path}, {"startLine", start}, {"endLine", end}};
}

json::Value list(std::string_view prefix, std::uint64_t offset) {
    return json::Value{{"folderId", "primary"}, {"prefix", prefix}, {"offset", offset}};
}

json::Value search(std::string_view query, std::uint64_t offset = 0) {
    return json::Value{{"folderId", "primary"}, {"query", query}, {"offset", offset}};
}

TEST(ListFolderFiles, PagesByNinetyWithThePrefixTestedByteForByte) {
    Fixture f([](const fs::path& d) {
        for (int i = 0; i < 91; ++i)
            write(d / "many" / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt"), "x\n");
        write(d / "src" / "a.txt", "a\n");
        write(d / "src2" / "a.txt", "a\n");
        write(d / "srcfile.md", "a\n");
    });
    auto first = *f.call("list_folder_files", list("many/", 0));
    EXPECT_EQ(first["files"].size(), 90u);
    EXPECT_EQ(first["files"][0], "many/f00.txt");
    EXPECT_EQ(first["nextOffset"], 90);
    EXPECT_EQ(first["totalFiles"], 91);
    EXPECT_EQ(first["folderId"], "primary");
    auto second = *f.call("list_folder_files", list("many/", 90));
    EXPECT_EQ(second["files"], json::Value({"many/f90.txt"}));
    EXPECT_TRUE(second["nextOffset"].is_null());
    auto beyond = *f.call("list_folder_files", list("many/", std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(beyond["files"].empty());
    EXPECT_TRUE(beyond["nextOffset"].is_null());
    EXPECT_EQ(beyond["totalFiles"], 91);

    EXPECT_EQ((*f.call("list_folder_files", list("src", 0)))["totalFiles"], 3);
    EXPECT_EQ((*f.call("list_folder_files", list("SRC", 0)))["totalFiles"], 0);
    EXPECT_EQ((*f.call("list_folder_files", list("src\\a", 0)))["totalFiles"], 0);
    EXPECT_EQ(error_of(f.call("list_folder_files", json::Value{{"folderId", "other"}, {"offset", 0}})),
              kFolderOutOfScope);
}

TEST(SearchFolderFiles, TermRulesAndLimits) {
    Fixture f([](const fs::path& d) {
        // Index order: a_* before b_* before c_*, all at one depth.
        for (int i = 0; i < 9; ++i) write(d / ("a_" + std::to_string(i) + ".txt"), "needle\nneedle\nneedle\nneedle\n");
        write(d / "b_nul.txt", std::string("needle\0", 7));
        write(d / "c_last.txt", "  needle\n");
    });
    std::string letters;
    for (int i = 0; i < 160; ++i) letters += "ж";
    EXPECT_EQ((*f.call("search_folder_files", search(letters)))["matches"].size(), 0u);
    EXPECT_EQ(error_of(f.call("search_folder_files", search(letters + "ж"))), kSearchTermRule);
    EXPECT_EQ(error_of(f.call("search_folder_files", search(" \t "))), kSearchTermRule);

    // Three per file, 24 per call: the eighth file gives the last three; paging goes on after it.
    auto page = *f.call("search_folder_files", search("  needle "));
    EXPECT_EQ(page["matches"].size(), 24u);
    EXPECT_EQ(page["matches"][23], (json::Value{{"line", 3}, {"path", "a_7.txt"}}));
    EXPECT_EQ(page["nextOffset"], 8);
    auto rest = *f.call("search_folder_files", search("needle", 8));
    // a_8 and c_last match; the file holding a zero byte is passed over.
    EXPECT_EQ(rest["matches"].size(), 4u);
    EXPECT_EQ(rest["matches"][3], (json::Value{{"line", 1}, {"path", "c_last.txt"}}));
    EXPECT_TRUE(rest["nextOffset"].is_null());
}

TEST(SearchFolderFiles, ScansAtMost450FilesPerCall) {
    Fixture f([](const fs::path& d) {
        for (int i = 0; i < 451; ++i) write(d / "f" / (std::to_string(1000 + i) + ".txt"), "nothing here\n");
    });
    auto page = *f.call("search_folder_files", search("needle"));
    EXPECT_TRUE(page["matches"].empty());
    EXPECT_EQ(page["nextOffset"], 450);
    EXPECT_TRUE((*f.call("search_folder_files", search("needle", 450)))["nextOffset"].is_null());
}

TEST(SearchFolderFiles, ManyFilesAnswerAsIfReadOneByOne) {
    // Files of very different sizes side by side, so a small file is read where a large one was
    // read before. No 450 files hold 24 matches, so every file's first three matching lines are
    // reported; the decoys hold the term too.
    Fixture f([](const fs::path& d) {
        for (int i = 0; i < 1000; ++i) {
            const fs::path file = d / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt");
            std::string text = numbered_lines(1 + (i * 37) % 400, i % 3 ? "line " : "a much longer line of text ");
            if (i % 100 == 0) text.insert(text.size() / (1 + i % 4), "needle\nneedle\nneedle\nneedle\n");
            if (i % 100 == 50) text += "needle\n";
            if (i % 100 == 13) text += std::string("needle\0\n", 8);
            if (i % 100 == 19) text += "needle \xff\n";
            if (i % 100 == 31) text = numbered_lines(6000) + "needle\n";
            if (i % 100 == 43) text = "needle\n" + std::string(research::kTextFileLimit, 'x');
            write(file, text);
        }
    });
    json::Value found = json::Value::array();
    json::Value page = json::Value{{"nextOffset", 0}};
    int calls = 0;
    for (; !page["nextOffset"].is_null(); ++calls) {
        page = *f.call("search_folder_files", search("needle", page["nextOffset"].get<std::uint64_t>()));
        for (const auto& match : page["matches"]) found.push_back(match);
    }
    EXPECT_EQ(calls, 3);

    json::Value expected = json::Value::array();
    for (const std::string& path :
         f.server.draft->draft.folders.at("primary").files.value_or(std::vector<std::string>{})) {
        auto text = research::read_text_file(f.dir.path(), path);
        if (!text) continue;
        const research::FileLines lines = research::file_lines(std::move(*text));
        std::size_t taken = 0;
        for (std::size_t i = 0; i < lines.lines.size() && taken < 3; ++i)
            if (lines.lines[i].contains("needle")) {
                expected.push_back(json::Value{{"line", static_cast<std::uint64_t>(i + 1)}, {"path", path}});
                ++taken;
            }
    }
    EXPECT_EQ(expected.size(), 40u);  // three of four lines in ten files, the one line of ten more
    EXPECT_EQ(json::to_text(found), json::to_text(expected));
}

TEST(ReadFolderFile, RangesLengthsAndBudget) {
    Fixture f([](const fs::path& d) {
        write(d / "ten.txt", numbered_lines(10));
        write(d / "empty.txt", "");
        write(d / "long.txt", numbered_lines(7000));
        write(d / "crlf.txt", "a\r\nb\r\n");
    });
    struct Case {
        json::Value args;
        std::string expected;
    };
    for (const auto& [args, expected] : std::vector<Case>{
             {range("primary", "ten.txt", 0, 5), std::string(kReadRangeRule)},
             {range("primary", "ten.txt", 7, 6), std::string(kReadRangeRule)},
             {range("primary", "long.txt", 1, 101), std::string(kReadRangeRule)},
             {range("primary", "ten.txt", 11, 12), "Start line exceeds the indexed file length (10)"},
             {range("primary", "empty.txt", 2, 2), "Start line exceeds the indexed file length (0)"},
             {range("primary", "long.txt", 6001, 6001), "Start line exceeds the indexed file length (6000)"},
             {range("primary", "missing.txt", 1, 1), std::string(kChooseListedFile)},
             {range("primary", "./ten.txt", 1, 1), std::string(kChooseListedFile)},
             {range("primary", "../ten.txt", 1, 1), std::string(kChooseListedFile)},
             {range("elsewhere", "ten.txt", 1, 1), std::string(kFolderOutOfScope)},
         }) {
        EXPECT_EQ(error_of(f.call("read_folder_file", args)), expected) << json::to_text(args);
    }
    EXPECT_EQ(f.server.draft->draft.read_bytes, 0u);
    EXPECT_TRUE(f.server.draft->draft.reads.empty());

    auto tail = *f.call("read_folder_file", range("primary", "ten.txt", 5, 50));
    EXPECT_EQ(tail["lines"], json::Value({"line 5", "line 6", "line 7", "line 8", "line 9", "line 10"}));
    EXPECT_EQ(tail["endLine"], 10);
    EXPECT_EQ(tail["totalLines"], 10);
    EXPECT_TRUE(tail["nextLine"].is_null());
    auto empty = *f.call("read_folder_file", range("primary", "empty.txt", 1, 1));
    EXPECT_EQ(
        json::to_text(empty),
        R"({"endLine":0,"folderId":"primary","lines":[],"nextLine":null,"path":"empty.txt","startLine":1,"totalLines":0})");
    EXPECT_EQ(f.server.draft->draft.reads.at({"primary", "empty.txt"}).size(), 1u);
    auto hundred = *f.call("read_folder_file", range("primary", "long.txt", 1, 100));
    EXPECT_EQ(hundred["totalLines"], 6000);
    EXPECT_EQ(hundred["nextLine"], 101);
    EXPECT_EQ((*f.call("read_folder_file", range("primary", "crlf.txt", 1, 2)))["lines"], json::Value({"a", "b"}));
}

TEST(ReadFolderFile, TheBudgetCountsLinesAsJsonText) {
    EXPECT_EQ(line_cost("ab"), 5u);
    EXPECT_EQ(line_cost("a\"\x01"), 12u);  // "a\"\u0001" and one
    Fixture f([](const fs::path& d) {
        write(d / "short.txt", numbered_lines(100, ""));
        write(d / "wide.txt", std::string(200, 'w') + "\n");
    });
    f.server.draft->draft.read_bytes = kReadRequestBudget - 100;
    EXPECT_EQ(error_of(f.call("read_folder_file", range("primary", "wide.txt", 1, 1))), kLineOverBudget);
    // Lines "1".."9" cost 4 each, "10".. cost 5: 9*4 + 12*5 = 96 fits, one more does not.
    auto fitted = *f.call("read_folder_file", range("primary", "short.txt", 1, 100));
    EXPECT_EQ(fitted["endLine"], 21);
    EXPECT_EQ(fitted["nextLine"], 22);
    EXPECT_EQ(f.server.draft->draft.read_bytes, kReadRequestBudget - 4);
    f.server.draft->draft.read_bytes = kReadRequestBudget;
    EXPECT_EQ(error_of(f.call("read_folder_file", range("primary", "short.txt", 1, 1))), kReadingBudgetReached);
}

TEST(ReadFolderFile, NeverLeavesTheFolder) {
    TempDir outside;
    write(outside.path() / "secret.txt", "secret\n");
    Fixture f([&](const fs::path& d) {
        write(d / "in.txt", "inside\n");
        write(d / "swap.txt", "inside\n");
        fs::create_symlink(outside.path() / "secret.txt", d / "link.txt");
        fs::create_directory_symlink(outside.path(), d / "out");
    });
    auto listed = *f.call("list_folder_files", list("", 0));
    for (const auto& path : listed["files"]) EXPECT_FALSE(path.get<std::string>().contains("secret")) << path;
    for (std::string_view path : std::initializer_list<std::string_view>{"out/secret.txt", "link.txt", "/etc/passwd",
                                                                         std::string_view("in.txt\0x", 8)})
        EXPECT_EQ(error_of(f.call("read_folder_file", range("primary", path, 1, 1))), kChooseListedFile) << path;
    // An indexed file replaced by a link out of the folder after the index was built is refused.
    fs::remove(f.dir.path() / "swap.txt");
    fs::create_symlink(outside.path() / "secret.txt", f.dir.path() / "swap.txt");
    const std::string refused = error_of(f.call("read_folder_file", range("primary", "swap.txt", 1, 1)));
    EXPECT_FALSE(refused.starts_with("<ok>")) << refused;
    EXPECT_FALSE(f.server.draft->draft.reads.contains({"primary", "swap.txt"}));
    EXPECT_FALSE((*f.call("search_folder_files", search("secret")))["matches"].size());
}

TEST(AttachFolderEvidence, CitesRangesInsideOneReadAndAddsEachSourceOnce) {
    Fixture f([](const fs::path& d) {
        write(d / "doc.txt", numbered_lines(200));
        write(d / "big.txt", std::string(16001, 'x') + "\n");
    });
    const auto attach = [&](std::vector<json::Value> ranges) {
        json::Value files = json::Value::array();
        for (auto& r : ranges) files.push_back(std::move(r));
        return f.call("attach_folder_evidence", json::Value{{"cardId", "root"}, {"files", std::move(files)}});
    };
    ASSERT_TRUE(f.call("read_folder_file", range("primary", "doc.txt", 1, 100)));
    ASSERT_TRUE(f.call("read_folder_file", range("primary", "doc.txt", 101, 200)));
    EXPECT_EQ(error_of(attach({range("primary", "doc.txt", 90, 110)})), kReadRangeFirst);
    EXPECT_EQ(error_of(attach({range("primary", "doc.txt", 5, 4)})), kReadRangeFirst);
    EXPECT_EQ(error_of(attach({range("docs", "doc.txt", 1, 1)})), kReadRangeFirst);
    EXPECT_EQ(error_of(attach({})), kEvidenceCount);
    EXPECT_EQ(error_of(attach(std::vector<json::Value>(13, range("primary", "doc.txt", 1, 1)))), kEvidenceCount);
    EXPECT_EQ(error_of(f.call("attach_folder_evidence",
                              json::Value{{"cardId", "nope"}, {"files", {range("primary", "doc.txt", 1, 1)}}})),
              "Unknown card ID: nope");
    EXPECT_TRUE(f.server.draft->draft.project.cards[0].sources.empty());

    ASSERT_TRUE(f.call("read_folder_file", range("primary", "doc.txt", 80, 120)));
    // The file changes after the read: the source keeps what was read.
    write(f.dir.path() / "doc.txt", "changed\n");
    EXPECT_EQ(error_of(attach({range("primary", "doc.txt", 90, 110), range("primary", "doc.txt", 90, 110)})),
              "<ok> {\"id\":\"root\"}");
    ASSERT_TRUE(attach({range("primary", "doc.txt", 90, 110)}));
    const model::Card& card = f.server.draft->draft.project.cards[0];
    ASSERT_EQ(card.sources.size(), 1u);
    const model::Source& source = card.sources[0];
    EXPECT_FALSE(source.folderId);
    EXPECT_EQ(source.sha256, sha256_hex(numbered_lines(200)));
    EXPECT_EQ(source.excerpt.value_or("").substr(0, 16), "line 90\nline 91\n");
    EXPECT_EQ(source.fragmentSha256, sha256_hex(source.excerpt.value_or("")));
    EXPECT_EQ(source.fragmentAnchor, sha256_hex("line 90"));
    EXPECT_FALSE(card.edited);

    ASSERT_TRUE(f.call("read_folder_file", range("docs", "big.txt", 1, 1)));
    ASSERT_TRUE(attach({range("docs", "big.txt", 1, 1)}));
    const model::Source& big = f.server.draft->draft.project.cards[0].sources[1];
    EXPECT_EQ(big.folderId, "docs");
    EXPECT_FALSE(big.excerpt);
    EXPECT_EQ(big.fragmentSha256, sha256_hex(std::string(16001, 'x')));
}

TEST(FolderToolScope, LinksOnlyRequestsReadButDoNotAttach) {
    Fixture f([](const fs::path& d) { write(d / "a.txt", "a\n"); }, true);
    EXPECT_TRUE(f.call("read_folder_file", range("primary", "a.txt", 1, 1)));
    EXPECT_EQ(error_of(f.call("attach_folder_evidence",
                              json::Value{{"cardId", "root"}, {"files", {range("primary", "a.txt", 1, 1)}}})),
              kOutOfScope);
}

}  // namespace
