#pragma once

// The wire both carriers speak, apart from how bytes travel: how a call's body becomes its
// payload, how an answer becomes a status and a body, the pushed lines, and the security
// policy each carrier sends with its pages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::platform {

// The media type of a Content-Type header, lower case, without parameters.
std::string media_type_of(std::string_view content_type);

// A call's body: raw bytes for "application/octet-stream", else the JSON argument object
// (an empty or blank body is {}). Fails with the text the page is answered with.
Result<Payload> read_call_payload(std::string_view media_type, std::string body);

// How an answer goes back: 200 with the JSON text or the bytes, 400 with the error text as a
// JSON string, 404 with "Command NAME not found" as a JSON string.
struct WireReply {
    int status = 200;
    std::string_view media_type;
    std::string body;
};
WireReply wire_reply(Answer answer, std::string_view command);

// `text` as a JSON string: the body of every refusal.
std::string json_string(std::string_view text);

// The pushed lines, without the line break: {"channel":ID,"message":…} and {"event":NAME,"payload":…}.
// Messages and payloads are JSON texts, passed on as written.
std::string channel_line(std::uint64_t channel, std::string_view message_json);
std::string event_line(std::string_view event, std::string_view payload_json);

// The front-end file a page request names: index.html for "/" and for a path without a file
// extension (the page's own routes); null when there is none.
const EmbeddedFile* find_page_file(const EmbeddedAssets& assets, std::string_view path);

// How long a served file may be cached: files under /assets/ carry a content hash in their names.
std::string_view page_cache_control(const EmbeddedFile& file);

// The compiled-in policy as a carrier sends it: `origin` added to connect-src, so the page may
// call its own carrier, and the build's inline scripts allowed by their hashes.
std::string page_policy(std::string_view policy, std::string_view origin, std::span<const std::string_view> hashes);

}  // namespace mirrowlane::platform
