#pragma once

// One page of the public MCP registry's server list, and its entries made listings.
//
// Every record here is read straight from the page's text, so a key repeated within one object
// fails that record (an entry, or the page itself) instead of quietly keeping one of the values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/mcp/listing.hpp"

namespace mirrowlane::mcp {

// The registry's server list, below its base address.
inline constexpr std::string_view kRegistryServersPath = "/v0.1/servers";

struct PublishedHeader {
    bool is_required = false;
};

struct PublishedRemote {
    std::string type;
    std::string url;
    std::vector<PublishedHeader> headers;
    std::size_t variable_count = 0;
};

struct PublishedPackage {
    std::string registry_type;
    std::string identifier;
};

struct PublishedServer {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    std::optional<std::string> version;
    std::optional<std::string> website_url;
    std::optional<std::string> repository_url;
    // Each icon's JSON text, read only when the listing is made, so that a bad icon costs itself.
    std::optional<std::vector<std::string>> icons;
    std::vector<PublishedRemote> remotes;
    std::vector<PublishedPackage> packages;
};

struct RegistryEntry {
    PublishedServer server;
    std::optional<std::string> status;  // the registry's official status, when it gives one
};

struct RegistryPage {
    // Each element of "servers" as its JSON text inside the body the page was read from.
    std::vector<std::string_view> servers;
    std::optional<std::string> next_cursor;
};

// The page from the response body; the page's texts point into `body`.
Result<RegistryPage> read_registry_page(std::string_view body);

// One element of "servers".
Result<RegistryEntry> read_registry_entry(std::string_view text);

// The first `limit` icons that read and whose address is public, each as received.
std::vector<ListingIcon> registry_icons(const std::vector<std::string>& icons, std::size_t limit);

// The listing shown for an entry, or nothing for a deleted entry or a blank name.
// `registry_origin` is the registry's base address, for the link of an entry without one.
std::optional<Listing> listing_from_registry(RegistryEntry&& entry, std::string_view registry_origin);

// The page's entries that read and make a listing, in page order; the others are dropped.
std::vector<Listing> read_registry_entries(const std::vector<std::string_view>& servers,
                                           std::string_view registry_origin);

}  // namespace mirrowlane::mcp
