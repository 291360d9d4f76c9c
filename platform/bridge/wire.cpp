/*
 * Translates between HTTP bodies and the bridge's calls, and settles which page file is served and
 * with what headers. On the way in, media_type_of reduces a Content-Type to the form
 * read_call_payload compares against, and that turns the body into bytes or a JSON object. On the
 * way out, wire_reply gives an answer its status and body, and the line builders wrap JSON texts
 * without parsing them. The functions share no state.
 */
#include "platform/bridge/wire.hpp"

#include <cctype>
#include <vector>

#include "core/json/writer.hpp"

namespace mirrowlane::platform {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A content security policy takes hashes in single quotes; one that already starts with a quote is
// left alone.
std::string quoted_hash(std::string_view hash) {
    if (hash.starts_with('\'')) return std::string(hash);
    return "'" + std::string(hash) + "'";
}

// A path whose last segment has an extension names a file; others are the page's own routes.
bool names_a_file(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the segment.
    // Dots in earlier segments do not count: "/v1.2/list" is a route.
    const auto segment = path.substr(path.rfind('/') + 1);
    return segment.find('.') != std::string_view::npos;
}

}  // namespace

const EmbeddedFile* find_page_file(const EmbeddedAssets& assets, std::string_view path) {
    if (path == "/") path = "/index.html";
    const EmbeddedFile* file = find_file(assets, path);
    // A missing "/logo.png" stays null rather than being answered with HTML, while "/projects/7"
    // gets the index page.
    if (!file && !names_a_file(path)) file = find_file(assets, "/index.html");
    return file;
}

// 31536000 seconds are 365 days. With "no-cache" a browser may keep the file but must ask again
// before using it.
std::string_view page_cache_control(const EmbeddedFile& file) {
    return file.path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache";
}

std::string media_type_of(std::string_view content_type) {
    std::string type(trim(content_type.substr(0, content_type.find(';'))));
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

Result<Payload> read_call_payload(std::string_view media_type, std::string body) {
    // Comes before the blank check, so an empty binary body stays empty bytes and does not become
    // {}.
    if (media_type == "application/octet-stream") return Payload{RawBytes{std::move(body)}};
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Payload{json::Value::object()};
    auto value = json::parse_value(body);
    if (!value) return Error("The call's arguments are not valid JSON: " + value.error().joined());
    if (!value->is_object()) return Error("The call's arguments must be a JSON object");
    return Payload{std::move(*value)};
}

WireReply wire_reply(Answer answer, std::string_view command) {
    switch (answer.kind) {
    case Answer::Kind::json: return {200, "application/json", std::move(answer.body)};
    case Answer::Kind::bytes: return {200, "application/octet-stream", std::move(answer.body)};
    // The error is plain text and needs quoting and escaping; the body of a JSON answer goes out
    // as it is.
    case Answer::Kind::error: return {400, "application/json", json_string(answer.body)};
    case Answer::Kind::not_found: return {404, "application/json", json_string(command_not_found_text(command))};
    }
    invariant_failed("an answer of no known kind");
}

std::string json_string(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// The message must already be valid JSON: channel 7 with {"a":1} gives
// {"channel":7,"message":{"a":1}}.
std::string channel_line(std::uint64_t channel, std::string_view message_json) {
    return "{\"channel\":" + std::to_string(channel) + ",\"message\":" + std::string(message_json) + "}";
}

std::string event_line(std::string_view event, std::string_view payload_json) {
    return "{\"event\":" + json_string(event) + ",\"payload\":" + std::string(payload_json) + "}";
}

// Directives keep their order and empty ones vanish. With the hash sha256-X, "default-src 'self';
// img-src data:" gains a last directive, "script-src 'self' 'sha256-X'".
std::string page_policy(std::string_view policy, std::string_view origin, std::span<const std::string_view> hashes) {
    std::vector<std::string> directives;
    std::string default_sources;
    bool has_script_src = false;
    while (!policy.empty()) {
        const auto end = policy.find(';');
        auto directive = trim(policy.substr(0, end));
        policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
        if (directive.empty()) continue;
        const auto name = directive.substr(0, directive.find(' '));
        std::string text(directive);
        // Keeps the space before the first source, so it can be joined straight to "script-src"
        // below.
        if (name == "default-src") default_sources = text.substr(name.size());
        if (name == "connect-src") {
            text += ' ';
            text += origin;
        }
        if (name == "script-src") {
            has_script_src = true;
            for (auto hash : hashes) text += " " + quoted_hash(hash);
        }
        directives.push_back(std::move(text));
    }
    // Scripts fall back to default-src only while script-src is absent. Adding one ends that, so
    // the default sources are copied to keep them allowed.
    if (!has_script_src && !hashes.empty()) {
        std::string text = "script-src" + (default_sources.empty() ? std::string(" 'self'") : default_sources);
        for (auto hash : hashes) text += " " + quoted_hash(hash);
        directives.push_back(std::move(text));
    }
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive;
    }
    return out;
}

}  // namespace mirrowlane::platform
