/*
 * Reads one page of the server registry from JSON and turns its entries into listings. The small
 * structs are field tables for the record reader: they name the keys and say how each value is
 * taken, and they nest from the page down to a single header. Reading has two stages, so that a
 * bad entry does not cost the whole page: read_registry_page checks the frame and hands over the
 * raw elements, then read_registry_entries reads them one by one and drops those that fail.
 * listing_from_registry does the shaping: it shortens texts, tests addresses, caps the lists and
 * picks a link.
 */
#include "core/mcp/registry_page.hpp"

#include <array>

#include "core/base/text.hpp"
#include "core/json/decode.hpp"
#include "core/mcp/public_url.hpp"

namespace mirrowlane::mcp {

namespace {

using json::Value;

// The caps on endpoints and packages cut the received lists, so whatever stands after the twelfth
// element is ignored. The icon cap counts icons that were kept, so rejected ones do not use it up.
constexpr std::size_t kMaxEndpoints = 12;
constexpr std::size_t kMaxPackages = 12;
constexpr std::size_t kMaxIcons = 8;

Result<std::optional<std::string>> optional_text(const Value& v) {
    return json::read_nullable(v, [](const Value& x) { return json::read_text(x); });
}

// Only the number of members is taken; their names and values are not looked at. Anything but an
// object is a type error.
Result<std::size_t> count_members(const Value& v) {
    if (!v.is_object()) return Error(json::invalid_type(json::unexpected_of(v), "a map"));
    return v.size();
}

// The number passed to read is the position of the key in `fields`. A key added or moved there
// needs the matching branch in read changed too, and a new one also the count in length_expecting.
// With a single key the number is not needed and stays unnamed.
struct HeaderFields {
    using Record = PublishedHeader;
    static constexpr std::string_view expecting = "struct PublishedHeader";
    static constexpr std::string_view length_expecting = "struct PublishedHeader with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"isRequired", false, true}}};
    static Result<void> read(PublishedHeader& h, std::size_t, const Value& v) {
        h.is_required = TRY(json::read_boolean(v));
        return {};
    }
};

// Headers are reduced to required-or-not marks and variables to a count, because
// listing_from_registry only asks whether the user has something to fill in.
struct RemoteFields {
    using Record = PublishedRemote;
    static constexpr std::string_view expecting = "struct PublishedRemote";
    static constexpr std::string_view length_expecting = "struct PublishedRemote with 4 elements";
    static constexpr std::array<json::Field, 4> fields = {
        {{"type", true, false}, {"url", true, false}, {"headers", false, true}, {"variables", false, true}}};
    static Result<void> read(PublishedRemote& remote, std::size_t field, const Value& v) {
        switch (field) {
        case 0: remote.type = TRY(json::read_text(v)); break;
        case 1: remote.url = TRY(json::read_text(v)); break;
        case 2:
            remote.headers =
                TRY(json::read_sequence(v, [](const Value& x) { return json::read_record<HeaderFields>(x); }));
            break;
        default: remote.variable_count = TRY(count_members(v)); break;
        }
        return {};
    }
};

struct PackageFields {
    using Record = PublishedPackage;
    static constexpr std::string_view expecting = "struct PublishedPackage";
    static constexpr std::string_view length_expecting = "struct PublishedPackage with 2 elements";
    static constexpr std::array<json::Field, 2> fields = {{{"registryType", true, false}, {"identifier", true, false}}};
    static Result<void> read(PublishedPackage& p, std::size_t field, const Value& v) {
        if (field == 0) p.registry_type = TRY(json::read_text(v));
        else p.identifier = TRY(json::read_text(v));
        return {};
    }
};

// The record is the address itself, so the repository object collapses into one string and
// PublishedServer needs no nested type for it.
struct RepositoryFields {
    using Record = std::string;
    static constexpr std::string_view expecting = "struct PublishedRepository";
    static constexpr std::string_view length_expecting = "struct PublishedRepository with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"url", true, false}}};
    static Result<void> read(std::string& url, std::size_t, const Value& v) {
        url = TRY(json::read_text(v));
        return {};
    }
};

struct ServerFields {
    using Record = PublishedServer;
    static constexpr std::string_view expecting = "struct PublishedServer";
    static constexpr std::string_view length_expecting = "struct PublishedServer with 9 elements";
    static constexpr std::array<json::Field, 9> fields = {{{"name", true, false},
                                                           {"title", false, false},
                                                           {"description", true, false},
                                                           {"version", false, false},
                                                           {"websiteUrl", false, false},
                                                           {"repository", false, false},
                                                           {"icons", false, false},
                                                           {"remotes", false, true},
                                                           {"packages", false, true}}};
    // The case numbers follow the order of `fields` above, and the default branch stands for the
    // last key, "packages". A tenth key would fall into that branch unless it gets a case of its
    // own.
    static Result<void> read(PublishedServer& s, std::size_t field, const Value& v) {
        switch (field) {
        case 0: s.name = TRY(json::read_text(v)); break;
        case 1: s.title = TRY(optional_text(v)); break;
        case 2: s.description = TRY(json::read_text(v)); break;
        case 3: s.version = TRY(optional_text(v)); break;
        case 4: s.website_url = TRY(optional_text(v)); break;
        case 5:
            s.repository_url =
                TRY(json::read_nullable(v, [](const Value& x) { return json::read_record<RepositoryFields>(x); }));
            break;
        case 6:
            // The inner reader hands each element back unread, so an odd icon cannot fail the
            // server here; a value that is neither null nor a list still does. The icons are
            // judged later, in registry_icons.
            s.icons = TRY(json::read_nullable(v, [](const Value& x) {
                return json::read_sequence(x, [](const Value& icon) { return Result<Value>(icon); });
            }));
            break;
        case 7:
            s.remotes = TRY(json::read_sequence(v, [](const Value& x) { return json::read_record<RemoteFields>(x); }));
            break;
        default:
            s.packages =
                TRY(json::read_sequence(v, [](const Value& x) { return json::read_record<PackageFields>(x); }));
            break;
        }
        return {};
    }
};

struct StatusFields {
    using Record = std::string;
    static constexpr std::string_view expecting = "struct PublishedStatus";
    static constexpr std::string_view length_expecting = "struct PublishedStatus with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"status", true, false}}};
    static Result<void> read(std::string& status, std::size_t, const Value& v) {
        status = TRY(json::read_text(v));
        return {};
    }
};

// Two levels of nesting shrink to one optional string: the object under the official key is read
// by StatusFields, whose record is the status text, and a null there is accepted.
struct EntryMetaFields {
    using Record = std::optional<std::string>;
    static constexpr std::string_view expecting = "struct RegistryEntryMetadata";
    static constexpr std::string_view length_expecting = "struct RegistryEntryMetadata with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"io.modelcontextprotocol.registry/official", false, true}}};
    static Result<void> read(std::optional<std::string>& status, std::size_t, const Value& v) {
        status = TRY(json::read_nullable(v, [](const Value& x) { return json::read_record<StatusFields>(x); }));
        return {};
    }
};

struct EntryFields {
    using Record = RegistryEntry;
    static constexpr std::string_view expecting = "struct RegistryEntry";
    static constexpr std::string_view length_expecting = "struct RegistryEntry with 2 elements";
    static constexpr std::array<json::Field, 2> fields = {{{"server", true, false}, {"_meta", false, true}}};
    static Result<void> read(RegistryEntry& e, std::size_t field, const Value& v) {
        // The server part is read in full, so an error in one remote or package fails the entire
        // entry, and read_registry_entries then drops it.
        if (field == 0) e.server = TRY(json::read_record<ServerFields>(v));
        else e.status = TRY(json::read_record<EntryMetaFields>(v));
        return {};
    }
};

// As with the repository, the record is the bare value, here the cursor, which may be null.
// PageFields puts it straight into next_cursor.
struct MetadataFields {
    using Record = std::optional<std::string>;
    static constexpr std::string_view expecting = "struct RegistryMetadata";
    static constexpr std::string_view length_expecting = "struct RegistryMetadata with 1 element";
    static constexpr std::array<json::Field, 1> fields = {{{"nextCursor", false, true}}};
    static Result<void> read(std::optional<std::string>& cursor, std::size_t, const Value& v) {
        cursor = TRY(optional_text(v));
        return {};
    }
};

struct PageFields {
    using Record = RegistryPage;
    static constexpr std::string_view expecting = "struct RegistryPage";
    static constexpr std::string_view length_expecting = "struct RegistryPage with 2 elements";
    static constexpr std::array<json::Field, 2> fields = {{{"servers", true, false}, {"metadata", true, false}}};
    // "servers" is only checked here; read_registry_page moves its elements out afterwards.
    static Result<void> read(RegistryPage& page, std::size_t field, const Value& v) {
        // This check is what allows read_registry_page to take the value as an array without
        // testing it again.
        if (field == 0) {
            if (!v.is_array()) return Error(json::invalid_type(json::unexpected_of(v), "a sequence"));
        } else {
            page.next_cursor = TRY(json::read_record<MetadataFields>(v));
        }
        return {};
    }
};

// One path segment: tab and line breaks dropped, the rest of the unsafe bytes percent-encoded.
std::string path_segment(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        // These three are skipped before the test below, which would otherwise encode them as
        // control characters.
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // The slash is encoded so that a name stays one segment: "a/b" becomes "a%2Fb". The
        // percent sign is encoded so that a name already holding "%2F" becomes "%252F" and decodes
        // to the same name again.
        bool encode = c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '#' ||
                      c == '?' || c == '{' || c == '}' || c == '/' || c == '%' || c == '\\';
        if (encode) {
            out += '%';
            // The high four bits give the first digit and the low four the second: the slash is
            // 0x2F, so 2 and 15 pick "2" and "F". The unsigned copy matters, since a negative char
            // would index outside the table.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Gives the short form of a registry name, "tool" for "owner/tool", and the whole name when it has
// no slash. The result is a view into the argument and lives no longer than it.
std::string_view after_last_slash(std::string_view name) {
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

Result<RegistryPage> read_registry_page(std::string_view body) {
    Value whole = TRY(json::parse_value(body));
    // This must come before the elements are moved out, because it reads the same value and fails
    // on a page of the wrong shape.
    RegistryPage page = TRY(json::read_record<PageFields>(whole));
    // A record may also come as an array in field order, in which case "servers" is element 0.
    Value& servers = whole.is_object() ? whole["servers"] : whole[0];
    // Moving spares a copy of the largest part of the page. `whole` is left with an emptied list
    // and is not read again.
    page.servers = std::move(servers.get_ref<Value::array_t&>());
    return page;
}

Result<RegistryEntry> read_registry_entry(const Value& value) { return json::read_record<EntryFields>(value); }

std::vector<ListingIcon> registry_icons(const std::vector<Value>& icons, std::size_t limit) {
    std::vector<ListingIcon> kept;
    for (const auto& value : icons) {
        if (kept.size() >= limit) break;
        auto icon = read_listing_icon(value);
        // The normalized address serves as a test only and is thrown away; the icon goes on with
        // its src as received.
        if (!icon || !normalize_public_url(icon->src)) continue;
        kept.push_back(std::move(*icon));
    }
    return kept;
}

// Takes the entry apart: strings are moved out of it where they are no longer needed, so the
// caller must not use it afterwards. Missing or unusable optional parts leave gaps or fallbacks;
// only a deleted status or a blank name gives no listing.
std::optional<Listing> listing_from_registry(RegistryEntry&& entry, std::string_view registry_origin) {
    // An entry without a status compares unequal to any text, so it passes here and is not marked
    // deprecated below.
    if (entry.status == "deleted") return std::nullopt;
    PublishedServer& s = entry.server;
    if (trim_white_space(s.name).empty()) return std::nullopt;

    Listing l;
    // The id uses the name exactly as received, not trimmed or shortened.
    l.id = "registry:" + s.name;
    l.source = DirectorySource::registry;
    // A title of nothing but white space counts as absent. Both choices are views into the entry,
    // so the title has to be compacted before the name is moved away.
    std::string_view title =
        s.title && !trim_white_space(*s.title).empty() ? std::string_view(*s.title) : after_last_slash(s.name);
    l.title = compact_text(title, 160);
    l.description = compact_text(s.description, 420);
    if (s.repository_url)
        if (auto url = normalize_public_url(*s.repository_url)) l.repository = std::move(url->text);
    // The link is the first that works of website, repository and the registry's own page for the
    // entry. A website that fails normalization is treated like a missing one, so the search goes
    // on to the repository.
    if (auto site = s.website_url ? normalize_public_url(*s.website_url) : std::nullopt) l.url = std::move(site->text);
    else if (l.repository) l.url = *l.repository;
    else
        l.url = std::string(registry_origin) + std::string(kRegistryServersPath) + "/" + path_segment(s.name) +
                "/versions/latest";

    // The cap counts remotes before their addresses are judged, and each counted remote yields one
    // endpoint, so the reserved size is exact.
    std::size_t endpoints = std::min(s.remotes.size(), kMaxEndpoints);
    l.endpoints.reserve(endpoints);
    for (std::size_t i = 0; i < endpoints; ++i) {
        PublishedRemote& remote = s.remotes[i];
        ListingEndpoint e;
        e.transport = std::move(remote.type);
        if (auto url = normalize_public_url(remote.url)) {
            bool required_header = false;
            for (const auto& h : remote.headers) required_header = required_header || h.is_required;
            // One of three signs is enough: a fragment in the address, at least one variable, or a
            // required header. Optional headers alone do not set the flag.
            e.needs_configuration = url->has_fragment() || remote.variable_count > 0 || required_header;
            e.url = std::move(url->text);
        } else {
            // An address that does not normalize, for instance one with a template in braces, is
            // still shown, but as plain shortened text. It is marked as needing configuration
            // because it cannot be used as it stands.
            e.url = compact_text(remote.url, 512);
            e.needs_configuration = true;
        }
        l.endpoints.push_back(std::move(e));
    }
    std::size_t packages = std::min(s.packages.size(), kMaxPackages);
    l.packages.reserve(packages);
    // Type and identifier are joined with a middle dot, and the cut to 160 applies to the joined
    // text, so a long type leaves less room for the identifier.
    for (std::size_t i = 0; i < packages; ++i)
        l.packages.push_back(compact_text(s.packages[i].registry_type + " \u00B7 " + s.packages[i].identifier, 160));
    if (s.icons) l.icons = registry_icons(*s.icons, kMaxIcons);
    l.deprecated = entry.status == "deprecated";
    // The name moves last because the id, the title and the fallback link all read it above.
    l.name = std::move(s.name);
    l.version = std::move(s.version);
    return l;
}

std::vector<Listing> read_registry_entries(std::vector<Value>&& servers, std::string_view registry_origin) {
    // Taking the list over leaves the caller's vector empty and frees the JSON values when this
    // function returns.
    std::vector<Value> taken = std::move(servers);
    std::vector<Listing> listings;
    listings.reserve(taken.size());
    for (const Value& value : taken) {
        auto entry = read_registry_entry(value);
        // A failed entry is passed over without a report, so the result can be shorter than the
        // page, and even empty.
        if (!entry) continue;
        if (auto listing = listing_from_registry(std::move(*entry), registry_origin))
            listings.push_back(std::move(*listing));
    }
    return listings;
}

}  // namespace mirrowlane::mcp
