#pragma once

// The argument records of the map tools and their readers. Optional texts may be left out,
// keys that name no field are skipped, counts are non-negative integers, and an element of a
// record list may also be an array of its fields in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::app {

struct Find {
    std::optional<std::string> query;
    std::optional<std::string> branchId;
    std::uint64_t offset = 0;
};
struct Read {
    std::vector<std::string> ids;
};
struct CardEdit {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> layerIcon;
};
struct Save {
    std::vector<CardEdit> cards;
};
struct Parent {
    std::string id;
    std::vector<std::string> children;
    std::vector<std::string> sequence;
};
struct Branches {
    std::vector<Parent> parents;
};
struct Link {
    std::string fromId;
    std::string toId;
    std::optional<std::string> mention;
};
struct Links {
    std::vector<Link> links;
};
struct Text {
    std::string text;
};
struct Clarification {
    std::string question;
    std::vector<std::string> options;
};
struct List {
    std::string folderId;
    std::optional<std::string> prefix;
    std::uint64_t offset = 0;
};
struct Range {
    std::string folderId;
    std::string path;
    std::uint64_t startLine = 0;
    std::uint64_t endLine = 0;
};
struct Evidence {
    std::string cardId;
    std::vector<Range> files;
};
struct Search {
    std::string folderId;
    std::string query;
    std::optional<std::string> prefix;
    std::uint64_t offset = 0;
};

// Each fails with the reader's one message ("missing field `offset`", "invalid type: ...").
Result<Find> read_find(const json::Value& v);
Result<Read> read_read(const json::Value& v);
Result<Save> read_save(const json::Value& v);
Result<Branches> read_branches(const json::Value& v);
Result<Links> read_links(const json::Value& v);
Result<Text> read_text_argument(const json::Value& v);
Result<Clarification> read_clarification(const json::Value& v);
Result<List> read_list(const json::Value& v);
Result<Range> read_range(const json::Value& v);
Result<Evidence> read_evidence(const json::Value& v);
Result<Search> read_search(const json::Value& v);

}  // namespace mirrowlane::app
