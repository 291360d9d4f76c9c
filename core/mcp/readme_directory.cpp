/*
 * Reads the Markdown text of a README server list in one pass over its lines and makes listings of
 * the entries. Section headings switch reading on and off, a category heading sets the group for
 * the entries below it, and a list line counts only when its link, category and name all hold. In
 * the remote list the addresses quoted in backticks after the link become endpoints, and the first
 * of them identifies the entry; a community entry is identified by its link. That identity both
 * drops repeats and forms the id.
 */
#include "core/mcp/readme_directory.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include "core/base/sha256.hpp"
#include "core/base/text.hpp"
#include "core/mcp/public_url.hpp"

namespace mirrowlane::mcp {

namespace {

// U+1F510 (closed lock with key) and U+1F511 (key) mark a server that needs its own settings.
constexpr std::string_view kLockWithKey = "\xF0\x9F\x94\x90";
constexpr std::string_view kKey = "\xF0\x9F\x94\x91";

// The hyphen is looked for first, so a tail with both separators is cut at its first spaced hyphen
// even when the dash stands earlier. With neither, the description stays empty.
std::string description_of(std::string_view tail) {
    if (auto at = tail.find(" - "); at != std::string_view::npos) return compact_text(tail.substr(at + 3), 420);
    if (auto at = tail.find(" \u2013 "); at != std::string_view::npos)
        return compact_text(tail.substr(at + std::string_view(" \u2013 ").size()), 420);
    return {};
}

std::vector<ListingEndpoint> remote_endpoints(std::string_view tail) {
    std::vector<ListingEndpoint> endpoints;
    // The mark is searched for in the whole tail, so one lock or key applies to each address on
    // the line.
    bool needs_configuration =
        tail.find(kLockWithKey) != std::string_view::npos || tail.find(kKey) != std::string_view::npos;
    std::size_t piece = 0, start = 0;
    while (true) {
        std::size_t tick = tail.find('`', start);
        std::string_view text =
            tail.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
        // Each backtick starts a new piece, counted from 0, so quoted text has an odd number: x,
        // backtick, y, backtick, z gives y as piece 1.
        if (piece % 2 == 1) {
            if (auto url = normalize_public_url(text)) {
                // Slashes are dropped from this view only: "/mcp/sse/" counts as sse, while the
                // stored address keeps its last slash.
                std::string_view path = url->path;
                while (path.ends_with('/')) path.remove_suffix(1);
                ListingEndpoint e;
                e.url = std::string(url->without_fragment());
                e.transport = path.ends_with("/sse") ? "sse" : "streamable-http";
                e.needs_configuration = needs_configuration;
                endpoints.push_back(std::move(e));
            }
        }
        if (tick == std::string_view::npos) break;
        start = tick + 1;
        ++piece;
    }
    return endpoints;
}

}  // namespace

std::vector<Listing> parse_readme_directory(std::string_view text, DirectorySource source) {
    std::vector<Listing> listings;
    bool in_section = false;
    std::optional<std::string> category;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // On a last line without a line break, end is text.size(), so start passes the size and
        // the loop ends.
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);

        if (line.starts_with("## ")) {
            in_section = line == "## Servers" || line == "## Server Implementations";
            // Entries above the first category heading of the new section must not inherit the old
            // category; without one they are skipped.
            category.reset();
            continue;
        }
        if (!in_section) continue;
        if (line.starts_with("### ")) {
            std::string_view heading = line.substr(4);
            if (auto anchor = heading.find("</a>"); anchor != std::string_view::npos) heading.remove_prefix(anchor + 4);
            category = compact_text(heading, 100);
            continue;
        }
        if (!line.starts_with("- [") && !line.starts_with("* [")) continue;
        std::string_view rest = line.substr(3);
        std::size_t link = rest.find("](");
        if (link == std::string_view::npos || !category) continue;
        std::size_t close = rest.find(')', link + 2);
        if (close == std::string_view::npos) continue;
        auto url = normalize_public_url(rest.substr(link + 2, close - link - 2));
        if (!url) continue;
        std::string name = compact_text(rest.substr(0, link), 180);
        if (name.empty()) continue;
        std::string_view tail = rest.substr(close + 1);

        std::vector<ListingEndpoint> endpoints;
        std::string key;
        if (source == DirectorySource::remote) {
            endpoints = remote_endpoints(tail);
            if (endpoints.empty()) continue;
            key = endpoints.front().url;
        } else {
            std::string_view bare = url->text;
            while (bare.ends_with('/')) bare.remove_suffix(1);
            key = std::string(bare);
        }
        // The first entry with a key wins, which also keeps the ids within one result distinct.
        if (!seen.insert(key).second) continue;

        Listing l;
        l.id = std::string(source_name(source)) + ":" + sha256_hex(key);
        l.source = source;
        // A name such as "owner/tool" gets the title "tool". The title is taken before the name is
        // moved away.
        auto slash = name.rfind('/');
        l.title = slash == std::string::npos ? name : name.substr(slash + 1);
        l.name = std::move(name);
        l.description = description_of(tail);
        l.category = category;
        if (source == DirectorySource::community) l.repository = url->text;
        l.url = std::move(url->text);
        l.endpoints = std::move(endpoints);
        listings.push_back(std::move(l));
    }
    return listings;
}

}  // namespace mirrowlane::mcp
