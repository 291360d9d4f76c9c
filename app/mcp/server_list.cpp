/*
 * Converts servers between JSON text and their types, checks transports entered by a user and
 * holds the built-in catalog. The list file and command input come in by different routes, a text
 * reader and a parsed value, but both are turned into key and value entries and share the same
 * field helpers. Parsing checks the shape alone; limits and address rules are applied by
 * validate_transport, which the caller runs separately. Output has two forms: the indented file
 * text, which can be parsed back, and compact views for display, which cannot.
 */
#include "app/mcp/server_list.hpp"

#include <array>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/messages.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/http/url.hpp"

namespace mirrowlane::app::mcp_servers {

namespace {

using json::HeldEntry;
using json::Value;
using Entries = std::vector<HeldEntry>;

constexpr std::array<std::string_view, 2> kTransportTypes = {"stdio", "http"};

// The value of `key`, failing when the key is there twice.
Result<const Value*> entry(const Entries& entries, std::string_view key) {
    const Value* found = nullptr;
    // The loop goes on after a match, since stopping there would miss a second use of the key.
    for (const auto& e : entries) {
        if (e.key != key) continue;
        if (found) return Error(json::duplicate_field(key));
        found = &e.value;
    }
    return found;
}

// An absent key and a null are told apart: the first is a missing field, the second a value of the
// wrong type.
Result<std::string> required_text(const Entries& entries, std::string_view key) {
    const Value* v = TRY(entry(entries, key));
    if (!v) return Error(json::missing_field(key));
    if (!v->is_string()) return Error(json::invalid_type(json::unexpected_of(*v), "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Entries& entries, std::string_view key) {
    const Value* v = TRY(entry(entries, key));
    // Null counts as absent because write_transport writes null for a field that is not set.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Error(json::invalid_type(json::unexpected_of(*v), "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

// Absent is empty; null and anything but an array of strings fail.
Result<std::vector<std::string>> text_list(const Entries& entries, std::string_view key) {
    const Value* v = TRY(entry(entries, key));
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) return Error(json::invalid_type(json::unexpected_of(*v), "a sequence"));
    for (const auto& item : *v) {
        if (!item.is_string()) return Error(json::invalid_type(json::unexpected_of(item), "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The "type" value picks which keys are looked up. Keys of the other kind are ignored, so an http
// entry that also has "command" still loads.
Result<Transport> transport_from(const Entries& entries) {
    const Value* type = TRY(entry(entries, "type"));
    if (!type) return Error(json::missing_field("type"));
    if (!type->is_string()) return Error(json::invalid_type(json::unexpected_of(*type), "a string"));
    const std::string kind = type->get<std::string>();
    if (kind == "stdio") {
        StdioTransport t;
        t.command = TRY(required_text(entries, "command"));
        t.args = TRY(text_list(entries, "args"));
        t.cwd = TRY(optional_text(entries, "cwd"));
        t.environment = TRY(text_list(entries, "environment"));
        return t;
    }
    if (kind == "http") {
        HttpTransport t;
        t.url = TRY(required_text(entries, "url"));
        t.token_environment = TRY(optional_text(entries, "tokenEnvironment"));
        return t;
    }
    return Error(json::unknown_variant(kind, kTransportTypes));
}

// Gives an already parsed object the same form as one read from text, so transport_from serves
// both.
Entries entries_of(const Value& object) {
    Entries out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back({it.key(), it.value()});
    return out;
}

Result<Transport> transport_from_value(const Value& value) {
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "internally tagged enum"));
    return transport_from(entries_of(value));
}

// False tells the reader that the key was not consumed, so its value is set aside as an entry.
Result<bool> no_own_keys(std::string_view, json::TextReader&) { return false; }

// The transport object of an entry, read from the text so that a repeated key is seen.
Result<bool> read_transport_key(json::TextReader& in, std::optional<Transport>& transport, bool& seen) {
    if (seen) return Error(json::duplicate_field("transport"));
    seen = true;
    Entries inner = TRY(json::read_object_setting_aside(in, "internally tagged enum", no_own_keys));
    transport = TRY(transport_from(inner));
    return true;
}

// One entry of the file.
Result<Server> read_server(json::TextReader& r) {
    std::optional<Transport> transport;
    bool transport_seen = false;
    // "transport" is read on the spot, wherever it stands in the object, and the other keys are
    // set aside and looked up afterwards. Key order in the file therefore does not matter, and an
    // unknown key is ignored.
    Entries entries =
        TRY(json::read_object_setting_aside(r, "struct Server",
                                            [&](std::string_view key, json::TextReader& in) -> Result<bool> {
                                                if (key != "transport") return false;
                                                return read_transport_key(in, transport, transport_seen);
                                            }));
    Server server;
    server.id = TRY(required_text(entries, "id"));
    server.name = TRY(required_text(entries, "name"));
    if (!transport) return Error(json::missing_field("transport"));
    server.transport = std::move(*transport);
    server.catalog_id = TRY(optional_text(entries, "catalog_id"));
    // The token is left empty, as the file never carries one; select_servers fills it in from the
    // credential store.
    return server;
}

// What is written here must be readable by transport_from. Unset optional texts become null, which
// optional_text accepts, while args and environment are written as arrays even when empty, because
// text_list refuses null.
void write_transport(json::Writer& w, const Transport& transport) {
    w.begin_object();
    if (const auto* s = std::get_if<StdioTransport>(&transport)) {
        w.key("type");
        w.string("stdio");
        w.key("command");
        w.string(s->command);
        w.key("args");
        w.begin_array();
        for (const auto& a : s->args) w.string(a);
        w.end_array();
        w.key("cwd");
        if (s->cwd) w.string(*s->cwd);
        else w.null();
        w.key("environment");
        w.begin_array();
        for (const auto& e : s->environment) w.string(e);
        w.end_array();
    } else {
        // Reached for anything but stdio, and std::get throws on another alternative, so a new
        // kind of transport needs its own branch here and in validate_transport.
        const auto& h = std::get<HttpTransport>(transport);
        w.key("type");
        w.string("http");
        w.key("url");
        w.string(h.url);
        w.key("tokenEnvironment");
        if (h.token_environment) w.string(*h.token_environment);
        else w.null();
    }
    w.end_object();
}

bool is_variable_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    // The character is unsigned because std::isalnum is undefined for negative values, and the
    // 0x80 test keeps letters of the current locale out. "API_KEY" passes, "API-KEY" fails, and a
    // leading digit is allowed.
    for (unsigned char c : name)
        if (!(std::isalnum(c) && c < 0x80) && c != '_') return false;
    return true;
}

Result<void> validate_stdio(const StdioTransport& t) {
    constexpr std::string_view kCommand = "Укажите команду запуска MCP-сервера";
    constexpr std::string_view kArgs = "Некорректные аргументы MCP-сервера";
    constexpr std::string_view kCwd = "Укажите абсолютный путь к рабочей папке";
    constexpr std::string_view kEnvironment = "Укажите имена переменных окружения, по одному на строку";
    // Trimming serves just to detect a blank command; the text is stored as entered. Sizes here
    // are in bytes, and NUL is refused because it would end the string early when passed to the
    // system as a C string.
    if (trim_white_space(t.command).empty() || t.command.size() > 2048 || holds_nul(t.command))
        return Error(std::string(kCommand));
    if (t.args.size() > 64) return Error(std::string(kArgs));
    for (const auto& a : t.args)
        if (a.size() > 4096 || holds_nul(a)) return Error(std::string(kArgs));
    // On this system a working folder is absolute when it begins with "/"; drive letters and
    // UNC prefixes name nothing here.
    if (t.cwd && (!t.cwd->starts_with('/') || holds_nul(*t.cwd))) return Error(std::string(kCwd));
    if (t.environment.size() > 64) return Error(std::string(kEnvironment));
    // These are names, not values, so an item such as "KEY=value" fails on the equals sign.
    for (const auto& name : t.environment)
        if (!is_variable_name(name)) return Error(std::string(kEnvironment));
    return {};
}

Result<void> validate_http(const HttpTransport& t) {
    constexpr std::string_view kAddress = "Укажите HTTP(S)-адрес MCP-сервера без учётных данных";
    auto url = platform::http::parse_url(t.url);
    if (!url) return std::move(url).error().context("Укажите URL MCP-сервера");
    // The length is measured on the address as written back from its parsed parts, which need not
    // equal the length of the entered text.
    if (url->host.empty() || (url->scheme != "http" && url->scheme != "https") || !url->user.empty() ||
        !url->password.empty() || url->fragment || platform::http::to_string(*url).size() > 2048)
        return Error(std::string(kAddress));
    if (t.token_environment) {
        if (!is_variable_name(*t.token_environment)) return Error("Укажите имя переменной окружения с токеном");
        if (url->scheme != "https" && url->host != "localhost" && url->host != "127.0.0.1" && url->host != "[::1]")
            return Error("Для передачи токена на удалённый MCP-сервер нужен HTTPS");
    }
    return {};
}

// The ids are stored in the list file as catalog_id, and registry.cpp compares against "figma"
// literally, so renaming one cuts off entries already saved. The figma row has no endpoint because
// it runs as a local program. Its source address names the same package version as the folder that
// is_figma_install expects.
constexpr std::array<CatalogEntry, 3> kCatalog = {{
    {"figma", "Figma", "Framelink · npm", "https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2", std::nullopt,
     true},
    {"context7", "Context7", "Upstash", "https://github.com/upstash/context7", "https://mcp.context7.com/mcp", false},
    {"deepwiki", "DeepWiki", "Cognition", "https://github.com/CognitionAI/deepwiki", "https://mcp.deepwiki.com/mcp",
     false},
}};

}  // namespace

// One malformed entry fails the whole list rather than being skipped, so a later save cannot
// silently drop it. The final check covers whatever follows the closing bracket.
Result<std::vector<Server>> parse_server_list(std::string_view text) {
    json::TextReader r(text);
    std::vector<Server> servers;
    TRY(r.begin_array("a sequence"));
    json::TextReader::Items items;
    while (TRY(r.next_element(items))) servers.push_back(TRY(read_server(r)));
    TRY(r.end_array());
    TRY(r.finish());
    return servers;
}

std::string server_list_text(std::span<const Server> servers) {
    std::string out;
    // Indented output, with "id" as the first key, is what remove_list_temporaries recognises its
    // leftovers by. A change to the layout or to that first key must be made there too.
    json::Writer w(out, true);
    w.begin_array();
    for (const auto& s : servers) {
        w.begin_object();
        w.key("id");
        w.string(s.id);
        w.key("name");
        w.string(s.name);
        w.key("transport");
        write_transport(w, s.transport);
        // Left out when unset, unlike the optional transport fields, which are written as null.
        if (s.catalog_id) {
            w.key("catalog_id");
            w.string(*s.catalog_id);
        }
        w.end_object();
    }
    w.end_array();
    return out;
}

// Just the shape is checked here. Blank names, limits and address rules are left to add_server, so
// another caller has to validate the result itself.
Result<ServerInput> read_server_input(const json::Value& value) {
    if (!value.is_object()) return Error(json::invalid_type(json::unexpected_of(value), "struct McpServerInput"));
    Entries entries = entries_of(value);
    ServerInput input;
    input.name = TRY(required_text(entries, "name"));
    const Value* transport = TRY(entry(entries, "transport"));
    if (!transport) return Error(json::missing_field("transport"));
    input.transport = TRY(transport_from_value(*transport));
    return input;
}

Result<void> validate_transport(const Transport& transport) {
    if (const auto* s = std::get_if<StdioTransport>(&transport)) return validate_stdio(*s);
    return validate_http(std::get<HttpTransport>(transport));
}

// The span points into a constant array that lives as long as the program, so callers may keep it.
std::span<const CatalogEntry> builtin_catalog() { return kCatalog; }

std::string catalog_text() {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : kCatalog) {
        w.begin_object();
        w.key("id");
        w.string(e.id);
        w.key("name");
        w.string(e.name);
        w.key("source");
        w.string(e.source);
        w.key("sourceUrl");
        w.string(e.source_url);
        w.key("requiresToken");
        w.boolean(e.requires_token);
        w.key("endpoint");
        if (e.endpoint) w.string(*e.endpoint);
        else w.null();
        w.end_object();
    }
    w.end_array();
    return out;
}

void write_server_view(json::Writer& w, const Server& server) {
    const auto* http = std::get_if<HttpTransport>(&server.transport);
    // The address shown is the URL or the command, unless the catalog id is a known one, in which
    // case the row's source replaces it. An installed figma entry thus shows "Framelink · npm"
    // instead of the path to node, and an unknown catalog id keeps the first choice.
    std::string_view address = http ? http->url : std::get<StdioTransport>(server.transport).command;
    if (server.catalog_id)
        for (const auto& e : kCatalog)
            if (e.id == *server.catalog_id) address = e.source;
    w.begin_object();
    w.key("id");
    w.string(server.id);
    w.key("name");
    w.string(server.name);
    w.key("transport");
    w.string(http ? "http" : "stdio");
    w.key("address");
    w.string(address);
    w.key("catalogId");
    if (server.catalog_id) w.string(*server.catalog_id);
    else w.null();
    w.key("endpoint");
    if (http) w.string(http->url);
    else w.null();
    w.end_object();
}

// Arguments, working folder and environment names do not appear in a view, so the file cannot be
// rebuilt from this text.
std::string server_views_text(std::span<const Server> servers) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& s : servers) write_server_view(w, s);
    w.end_array();
    return out;
}

}  // namespace mirrowlane::app::mcp_servers
