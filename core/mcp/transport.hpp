#pragma once

// The message layer of an MCP session. Over a byte stream each message is one line of JSON
// text; a transport that frames messages otherwise (streamable HTTP) implements the same
// interface, so the sessions above never see how their messages travel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/mcp/stream.hpp"

namespace mirrowlane::mcp {

// Longest line a session takes from its peer; a longer one ends the session.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

class Transport {
public:
    virtual ~Transport() = default;
    // The next message's JSON text, or none once the peer has ended the stream. Called from
    // one thread at a time.
    virtual Result<std::optional<std::string>> receive() = 0;
    // Sends one message (JSON text without line breaks); safe from several threads at once.
    virtual Result<void> send(std::string_view message) = 0;
    // Ends the transport; a blocked `receive` answers none.
    virtual void close() = 0;
};

// Newline-delimited JSON over the stream; blank lines are skipped, a carriage return before
// the line feed is dropped.
std::unique_ptr<Transport> line_transport(std::unique_ptr<ByteStream> stream);

}  // namespace mirrowlane::mcp
