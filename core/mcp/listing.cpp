/*
 * Converts listings and snapshots between their structs and JSON. Reading is table driven: each
 * Fields struct pairs a list of keys with a read function, and json::read_record works from that
 * pair, nesting from snapshot to listing to icons and endpoints. Writing is spelled out by hand in
 * write_listing and snapshot_json, so a key lives both in a table and in a writer, and a rename
 * has to touch both or saved text no longer reads back.
 */
#include "core/mcp/listing.hpp"

#include <array>

#include "core/json/decode.hpp"

namespace mirrowlane::mcp {

namespace {

// The position is the enum value: "registry" is 0, "community" 1 and "remote" 2, in the order
// DirectorySource declares them. Reordering either side alone would silently swap sources, since
// both lookups below cast between index and enum.
constexpr std::array<std::string_view, 3> kSourceNames = {"registry", "community", "remote"};

// The name must match exactly: "community" is found at index 1 and becomes
// DirectorySource::community, while "Community" matches nothing and yields an error built from the
// name read and the accepted ones.
Result<DirectorySource> read_source(json::TextReader& r) {
    std::string name = TRY(r.read_string());
    if (auto source = source_from_name(name)) return *source;
    return r.error_here(json::unknown_variant(name, kSourceNames));
}

// Turns a JSON null into an empty optional and a string into its text, the reverse of
// optional_string.
auto optional_text = [](json::TextReader& r) {
    return json::read_nullable(r, [](json::TextReader& x) { return json::read_text(x); });
};

struct EndpointFields {
    using Record = ListingEndpoint;
    static constexpr std::string_view expecting = "struct Endpoint";
    static constexpr std::string_view length_expecting = "struct Endpoint with 3 elements";
    // The position of a key here is the `field` number that read() switches on, so the two must
    // keep the same order. The first flag marks a key that must be present.
    static constexpr std::array<json::Field, 3> fields = {
        {{"url", true, false}, {"transport", true, false}, {"needsConfiguration", true, false}}};
    static Result<void> read(ListingEndpoint& e, std::size_t field, json::TextReader& r) {
        switch (field) {
        case 0: e.url = TRY(r.read_string()); break;
        case 1: e.transport = TRY(r.read_string()); break;
        // The last key is handled by default. A key appended to the table without its own case
        // would land here and be read as a boolean.
        default: e.needs_configuration = TRY(r.read_bool()); break;
        }
        return {};
    }
};

// Has two read overloads because icons arrive in two ways: as text inside a listing, and as an
// already parsed value through read_listing_icon. A change to one has to be made in the other for
// both routes to accept the same icons.
struct IconFields {
    using Record = ListingIcon;
    static constexpr std::string_view expecting = "struct ListingIcon";
    static constexpr std::string_view length_expecting = "struct ListingIcon with 2 elements";
    static constexpr std::array<json::Field, 2> fields = {{{"src", true, false}, {"theme", false, true}}};
    static Result<void> read(ListingIcon& icon, std::size_t field, json::TextReader& r) {
        if (field == 0) icon.src = TRY(r.read_string());
        else icon.theme = TRY(optional_text(r));
        return {};
    }
    static Result<void> read(ListingIcon& icon, std::size_t field, const json::Value& v) {
        if (field == 0) icon.src = TRY(json::read_text(v));
        else icon.theme = TRY(json::read_nullable(v, [](const json::Value& x) { return json::read_text(x); }));
        return {};
    }
};

struct ListingFields {
    using Record = Listing;
    static constexpr std::string_view expecting = "struct Listing";
    static constexpr std::string_view length_expecting = "struct Listing with 13 elements";
    // "icons" is not required because write_listing drops it when empty; the vector then keeps its
    // default, which is empty again. "endpoints" and "packages" are required, and the writer emits
    // them even as empty arrays.
    static constexpr std::array<json::Field, 13> fields = {{{"id", true, false},
                                                            {"source", true, false},
                                                            {"name", true, false},
                                                            {"title", true, false},
                                                            {"description", true, false},
                                                            {"category", false, false},
                                                            {"version", false, false},
                                                            {"url", true, false},
                                                            {"repository", false, false},
                                                            {"icons", false, false},
                                                            {"endpoints", true, false},
                                                            {"packages", true, false},
                                                            {"deprecated", true, false}}};
    static Result<void> read(Listing& l, std::size_t field, json::TextReader& r) {
        switch (field) {
        case 0: l.id = TRY(r.read_string()); break;
        case 1: l.source = TRY(read_source(r)); break;
        case 2: l.name = TRY(r.read_string()); break;
        case 3: l.title = TRY(r.read_string()); break;
        case 4: l.description = TRY(r.read_string()); break;
        case 5: l.category = TRY(optional_text(r)); break;
        case 6: l.version = TRY(optional_text(r)); break;
        case 7: l.url = TRY(r.read_string()); break;
        case 8: l.repository = TRY(optional_text(r)); break;
        case 9:
            // Each element is read as a record of its own, so an icon that lacks "src" fails the
            // listing, and through it the snapshot that holds it.
            l.icons = TRY(json::read_sequence(r, [](json::TextReader& x) { return json::read_record<IconFields>(x); }));
            break;
        case 10:
            l.endpoints =
                TRY(json::read_sequence(r, [](json::TextReader& x) { return json::read_record<EndpointFields>(x); }));
            break;
        case 11: l.packages = TRY(json::read_sequence(r, [](json::TextReader& x) { return x.read_string(); })); break;
        default: l.deprecated = TRY(r.read_bool()); break;
        }
        return {};
    }
};

struct SnapshotFields {
    using Record = DirectorySnapshot;
    static constexpr std::string_view expecting = "struct Snapshot";
    static constexpr std::string_view length_expecting = "struct Snapshot with 3 elements";
    static constexpr std::array<json::Field, 3> fields = {
        {{"checked_at", true, false}, {"etag", false, false}, {"items", true, false}}};
    static Result<void> read(DirectorySnapshot& s, std::size_t field, json::TextReader& r) {
        switch (field) {
        // Needs 64 bits: a present-day time in Unix milliseconds is around 1,700,000,000,000, far
        // above the 32-bit limit of 4,294,967,295.
        case 0: s.checked_at = TRY(r.read_integer<std::uint64_t>("u64")); break;
        case 1: s.etag = TRY(optional_text(r)); break;
        default:
            s.items =
                TRY(json::read_sequence(r, [](json::TextReader& x) { return json::read_record<ListingFields>(x); }));
            break;
        }
        return {};
    }
};

void optional_string(json::Writer& out, const std::optional<std::string>& text) {
    if (text) out.string(*text);
    else out.null();
}

}  // namespace

// The index is not checked, so the value must be one of the declared enumerators; a new one needs
// its name added to the table. The view points at a string literal and stays valid for the whole
// run.
std::string_view source_name(DirectorySource source) { return kSourceNames[static_cast<std::size_t>(source)]; }

// Returns nullopt for an unknown name and leaves the error to the caller; read_source turns it
// into one.
std::optional<DirectorySource> source_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kSourceNames.size(); ++i)
        if (kSourceNames[i] == name) return static_cast<DirectorySource>(i);
    return std::nullopt;
}

// Writes one complete object, so it serves both as a stand-alone document and as an element of the
// "items" array in snapshot_json.
void write_listing(json::Writer& out, const Listing& l) {
    out.begin_object();
    out.key("id");
    out.string(l.id);
    out.key("source");
    out.string(source_name(l.source));
    out.key("name");
    out.string(l.name);
    out.key("title");
    out.string(l.title);
    out.key("description");
    out.string(l.description);
    out.key("category");
    optional_string(out, l.category);
    out.key("version");
    optional_string(out, l.version);
    out.key("url");
    out.string(l.url);
    out.key("repository");
    optional_string(out, l.repository);
    if (!l.icons.empty()) {
        out.key("icons");
        out.begin_array();
        for (const auto& icon : l.icons) {
            out.begin_object();
            out.key("src");
            out.string(icon.src);
            // Unlike the listing's optional texts, a missing theme leaves the key out instead of
            // writing null: an icon with only a source becomes {"src":"..."}.
            if (icon.theme) {
                out.key("theme");
                out.string(*icon.theme);
            }
            out.end_object();
        }
        out.end_array();
    }
    out.key("endpoints");
    out.begin_array();
    for (const auto& e : l.endpoints) {
        out.begin_object();
        out.key("url");
        out.string(e.url);
        out.key("transport");
        out.string(e.transport);
        out.key("needsConfiguration");
        out.boolean(e.needs_configuration);
        out.end_object();
    }
    out.end_array();
    out.key("packages");
    out.begin_array();
    for (const auto& p : l.packages) out.string(p);
    out.end_array();
    out.key("deprecated");
    out.boolean(l.deprecated);
    out.end_object();
}

std::string snapshot_json(const DirectorySnapshot& snapshot) {
    std::string text;
    // The writer fills `text` by reference, so `text` has to be declared first and is complete
    // only after the outer end_object.
    json::Writer out(text);
    out.begin_object();
    out.key("checked_at");
    out.integer(snapshot.checked_at);
    out.key("etag");
    optional_string(out, snapshot.etag);
    out.key("items");
    out.begin_array();
    for (const auto& l : snapshot.items) write_listing(out, l);
    out.end_array();
    out.end_object();
    return text;
}

Result<DirectorySnapshot> read_snapshot(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<SnapshotFields>(r); });
}

Result<Listing> read_listing(std::string_view text) {
    return json::read_whole_text(text, [](json::TextReader& r) { return json::read_record<ListingFields>(r); });
}

Result<ListingIcon> read_listing_icon(const json::Value& value) { return json::read_record<IconFields>(value); }

}  // namespace mirrowlane::mcp
