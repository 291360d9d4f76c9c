#pragma once

// The HTTP exchange the provider protocols need, without any network code of their own:
// the application hands in a transport backed by its HTTP client, tests hand in one over
// loopback. Bodies stream through callbacks so answers can be shown while they arrive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::ai {

struct Header {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<Header> headers;  // in sending order
    std::optional<std::string> body;
    // The whole exchange: connecting, sending and reading the entire body.
    std::chrono::nanoseconds time_limit{std::chrono::seconds(60)};
    // The most body bytes the caller takes: a longer answer ends the exchange at once with an
    // error of kind too_long, after the head handler has seen the head.
    std::optional<std::size_t> body_limit;
};

struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<Header> headers;
    // The status with its reason phrase, "503 Service Unavailable", as the HTTP client names it.
    std::string status_text;

    // The first header of that name, compared without ASCII case.
    const std::string* header(std::string_view name) const;
};

// Called once when the head arrives; false abandons the body unread.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each received piece of the body, in order; false abandons the rest.
using ChunkHandler = std::function<bool(std::string_view)>;

struct HttpTransport {
    // Sends the request and feeds the answer to the handlers. Fails with the transport's error
    // (connecting, time limit, a broken body); stopping early at a handler's word is a success.
    std::function<Result<void>(const HttpRequest&, std::stop_token, const HeadHandler&, const ChunkHandler&)> exchange;
};

// The outcome of one exchange, as the protocol code sees it.
struct Exchanged {
    bool head_received = false;
    Result<void> transport = {};
};

// Runs one exchange. Handlers as above.
Exchanged run_exchange(const HttpTransport& transport, const HttpRequest& request, std::stop_token stop,
                       const HeadHandler& on_head, const ChunkHandler& on_chunk);

// True for a header value of visible ASCII characters and tabs only.
bool is_visible_header_value(std::string_view value);

}  // namespace mirrowlane::ai
