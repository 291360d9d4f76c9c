#pragma once

// Browsing the public MCP directories: the registry is asked live on every call; the two README
// lists are fetched whole, kept in memory and in a cache file each, revalidated with their ETag,
// and searched and paged here. Every page answered is also remembered, newest first, so that a
// listing can be connected by its id.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/mcp/listing.hpp"

namespace mirrowlane::app {

// The README lists' paths below their origins.
inline constexpr std::string_view kCommunityReadmePath = "/modelcontextprotocol/servers/main/README.md";
inline constexpr std::string_view kRemoteReadmePath = "/jaw9c/awesome-remote-mcp-servers/main/README.md";

inline constexpr std::size_t kDirectoryBodyLimit = 6'291'456;
inline constexpr std::size_t kDirectoryCacheLimit = 25'165'824;
inline constexpr std::size_t kRecentListings = 1600;

// The directory's client (connect limit 10 s, redirects never followed) and addresses from the
// endpoints; `ca_file` is the test authority when the endpoints point at this machine.
Result<void> load_mcp_directory(McpDirectory& into, const std::filesystem::path& data_directory,
                                const std::optional<std::filesystem::path>& ca_file);

struct DirectoryPage {
    std::vector<mcp::Listing> items;
    std::optional<std::string> next_cursor;
    std::uint64_t checked_at = 0;
    bool cached = false;
};

// One page of a source for the query (trimmed here) and an optional cursor; the page is also
// remembered for connecting.
Result<DirectoryPage> browse_directory(McpDirectory& directory, mcp::DirectorySource source, std::string_view query,
                                       const std::optional<std::string>& cursor, bool refresh);

// {"items","nextCursor","checkedAt","cached"}
std::string directory_page_json(const DirectoryPage& page);

// The most recently answered listing with this id.
std::optional<mcp::Listing> recent_listing(McpDirectory& directory, std::string_view id);

// Writes the cache file through a fresh temporary name in its folder.
Result<void> save_directory_snapshot(const std::filesystem::path& path, const mcp::DirectorySnapshot& snapshot);

// A listing's endpoint that can be connected without settings of its own.
bool is_direct_endpoint(const mcp::ListingEndpoint& endpoint);

// The rank of a listing for a lower-cased query and its words (0 best), or none.
std::optional<int> listing_search_rank(const mcp::Listing& listing, std::string_view query,
                                       const std::vector<std::string>& words);

}  // namespace mirrowlane::app
