#pragma once

// Servers offered by the public MCP directories, in the one JSON form that the directory cache
// files hold and the page receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::mcp {

// The directory a listing came from; its name also names the README sources' cache files.
enum class DirectorySource { registry, community, remote };

std::string_view source_name(DirectorySource source);
std::optional<DirectorySource> source_from_name(std::string_view name);

struct ListingEndpoint {
    std::string url;
    std::string transport;
    bool needs_configuration = false;

    friend bool operator==(const ListingEndpoint&, const ListingEndpoint&) = default;
};

struct ListingIcon {
    std::string src;
    std::optional<std::string> theme;

    friend bool operator==(const ListingIcon&, const ListingIcon&) = default;
};

struct Listing {
    std::string id;
    DirectorySource source = DirectorySource::registry;
    std::string name;
    std::string title;
    std::string description;
    std::optional<std::string> category;
    std::optional<std::string> version;
    std::string url;
    std::optional<std::string> repository;
    std::vector<ListingIcon> icons;
    std::vector<ListingEndpoint> endpoints;
    std::vector<std::string> packages;
    bool deprecated = false;

    friend bool operator==(const Listing&, const Listing&) = default;
};

// The last known state of one README source, as its cache file holds it.
struct DirectorySnapshot {
    std::uint64_t checked_at = 0;  // Unix milliseconds
    std::optional<std::string> etag;
    std::vector<Listing> items;

    friend bool operator==(const DirectorySnapshot&, const DirectorySnapshot&) = default;
};

// Keys in the declared order; `icons` left out when empty, absent optional texts as null.
void write_listing(json::Writer& out, const Listing& listing);

// Compact JSON, keys "checked_at", "etag", "items".
std::string snapshot_json(const DirectorySnapshot& snapshot);

// A cache file's bytes: one snapshot and nothing but white space after it. A repeated key, a
// missing required key or a value of the wrong type anywhere fails the whole snapshot.
Result<DirectorySnapshot> read_snapshot(std::string_view text);

// One listing from JSON text, by the same rules.
Result<Listing> read_listing(std::string_view text);

// One icon from a parsed value: "src" required, "theme" optional.
Result<ListingIcon> read_listing_icon(const json::Value& value);

}  // namespace mirrowlane::mcp
