#pragma once

// One page of the public MCP registry's server list, and its entries made listings.
//
// The body is parsed into JSON values first and the records are read from those, so a key
// repeated within one object keeps its last value, as any JSON parser of the page would see it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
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
    // Read only when the listing is made, so that a bad icon costs itself.
    std::optional<std::vector<json::Value>> icons;
    std::vector<PublishedRemote> remotes;
    std::vector<PublishedPackage> packages;
};

struct RegistryEntry {
    PublishedServer server;
    std::optional<std::string> status;  // the registry's official status, when it gives one
};

struct RegistryPage {
    // The elements of "servers", each read as an entry on its own.
    std::vector<json::Value> servers;
    std::optional<std::string> next_cursor;
};

// The page from the response body.
Result<RegistryPage> read_registry_page(std::string_view body);

// One element of "servers".
Result<RegistryEntry> read_registry_entry(const json::Value& value);

// The first `limit` icons that read and whose address is public, each as received.
std::vector<ListingIcon> registry_icons(const std::vector<json::Value>& icons, std::size_t limit);

// The listing shown for an entry, or nothing for a deleted entry or a blank name.
// `registry_origin` is the registry's base address, for the link of an entry without one.
std::optional<Listing> listing_from_registry(RegistryEntry&& entry, std::string_view registry_origin);

// The page's entries that read and make a listing, in page order; the others are dropped.
std::vector<Listing> read_registry_entries(std::vector<json::Value>&& servers, std::string_view registry_origin);

}  // namespace mirrowlane::mcp
