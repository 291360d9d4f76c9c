#pragma once

// Byte streams that carry MCP messages: a pair of descriptors (a child's standard streams, our
// own standard streams) and the in-memory duplex pipe that links two sessions of one process.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/base/error.hpp"

namespace mirrowlane::mcp {

// One end of a two-way byte stream. `read` and `write` may run on different threads at once;
// `close` may be called from any thread and wakes a blocked `read` or `write`.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Blocks until some bytes arrive; 0 when the other side has closed its writing end.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // Writes every byte, waiting for room as long as needed.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Ends both directions of this end; later reads give 0 and writes fail.
    virtual void close() = 0;
};

// Reads `read_fd` and writes `write_fd`; takes ownership of both (they may be the same).
std::unique_ptr<ByteStream> descriptor_stream(int read_fd, int write_fd);

// Reads and writes descriptors the stream does not own (a program's own standard streams).
std::unique_ptr<ByteStream> borrowed_descriptor_stream(int read_fd, int write_fd);

// The default room of each direction of the in-memory pipe.
inline constexpr std::size_t kPipeCapacity = 16384;

// Two connected ends; each direction holds at most `capacity` bytes, a writer that finds it
// full waits for the reader.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> duplex_pipe(std::size_t capacity = kPipeCapacity);

}  // namespace mirrowlane::mcp
