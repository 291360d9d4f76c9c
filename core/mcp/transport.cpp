/*
 * Cuts a byte stream into messages at line feeds, and sends each message with a line feed added.
 * Received bytes gather in a buffer that outlives the call: a line may span many reads, and one
 * read may bring several lines that later calls hand out without touching the stream. Buffer, scan
 * offset and end flag belong to the receiving side; sending and closing use the stream alone.
 */
#include "core/mcp/transport.hpp"

#include <mutex>

namespace mirrowlane::mcp {
namespace {

class LineTransport final : public Transport {
public:
    explicit LineTransport(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    ~LineTransport() override { close(); }

    Result<std::optional<std::string>> receive() override {
        for (;;) {
            if (auto line = take_line()) {
                // A blank line arrives here as an empty string, not as none, so the loop goes on
                // to the next buffered line.
                if (line->empty()) continue;
                return line;
            }
            if (ended_) return std::optional<std::string>();
            char chunk[16384];
            const std::size_t n = TRY(stream_->read(chunk));
            if (n == 0) {
                // Kept so that calls after the end answer none without reading again.
                ended_ = true;
                // A last message without its line feed still counts.
                if (!pending_.empty()) {
                    std::string rest = std::move(pending_);
                    pending_.clear();
                    if (rest.back() == '\r') rest.pop_back();
                    if (!rest.empty()) return std::optional<std::string>(std::move(rest));
                }
                return std::optional<std::string>();
            }
            pending_.append(chunk, n);
            if (pending_.size() > kMaxMessageBytes && pending_.find('\n', scanned_) == std::string::npos)
                return Error("An MCP message exceeds 64 MiB");
        }
    }

    Result<void> send(std::string_view message) override {
        std::string line;
        line.reserve(message.size() + 1);
        line.append(message);
        line.push_back('\n');
        return stream_->write(line);
    }

    void close() override { stream_->close(); }

private:
    std::optional<std::string> take_line() {
        const std::size_t end = pending_.find('\n', scanned_);
        if (end == std::string::npos) {
            scanned_ = pending_.size();
            return std::nullopt;
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    std::unique_ptr<ByteStream> stream_;
    std::string pending_;
    // Bytes before this offset are known to hold no line feed. With "ab" buffered it is 2, so once
    // "c\n" arrives the search starts at "c"; cutting a line off resets it to 0.
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<Transport> line_transport(std::unique_ptr<ByteStream> stream) {
    return std::make_unique<LineTransport>(std::move(stream));
}

}  // namespace mirrowlane::mcp
