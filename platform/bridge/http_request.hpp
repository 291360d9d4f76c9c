#pragma once

// Reading HTTP/1.1 requests as the headless bridge meets them: the head parsed whole once it has
// arrived, and the body taken in pieces as its bytes come, so nothing is buffered before the
// request has been judged and nothing past the body limit ever is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace mirrowlane::platform {

// Browsers send a few KiB; cookies of other local servers can add more.
inline constexpr std::size_t kMaxRequestHead = std::size_t{64} << 10;

struct RequestHead {
    std::string method;
    // Percent-decoded, without the query.
    std::string path;
    // HTTP/1.0 or HTTP/1.1.
    int minor_version = 1;
    // Names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;

    enum class Framing { none, length, chunked };
    Framing framing = Framing::none;
    std::uint64_t content_length = 0;
    // The client waits for "100 Continue" before it sends the body.
    bool expects_continue = false;
    // The client keeps the connection for another request.
    bool keep_alive = true;

    // The value of the header `name` (lower case), or null.
    const std::string* header(std::string_view name) const;
};

// Where the head in `buffer` ends (just past its blank line), or npos while it has not arrived.
// `from` is where the previous search stopped, so a head arriving a byte at a time is scanned once.
std::size_t find_head_end(std::string_view buffer, std::size_t from = 0);

// The request line and the headers. Refuses what could be read two ways (both a length and
// chunked framing, two different lengths, two Host or Authorization headers, folded lines) and
// targets that are not a path.
Result<RequestHead> parse_request_head(std::string_view head);

// Takes a chunked body apart as its bytes arrive. Extensions and trailers are read and dropped.
class ChunkedBody {
public:
    enum class Step { more, done, too_large, malformed };

    // Consumes what it can of `input` (erasing it) and appends the data to `body`, never past
    // `limit` bytes of data in all.
    Step feed(std::string& input, std::string& body, std::size_t limit);

private:
    enum class State { size, data, data_end, trailer };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    std::size_t trailer_bytes_ = 0;
};

}  // namespace mirrowlane::platform
