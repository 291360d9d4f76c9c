#pragma once

// One JSON-RPC 2.0 session over a transport: numbered requests waiting for their responses,
// notifications, and the peer's own requests handed to a handler on worker threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/json/value.hpp"
#include "core/mcp/transport.hpp"

namespace mirrowlane::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct RpcError {
    int code = kInternalError;
    std::string message;
    std::optional<json::Value> data;
};

// What a handler answers a request with: its result, or a JSON-RPC error.
using Answer = std::expected<json::Value, RpcError>;

// Given to a request handler: the request's id and a stop token that the peer's cancellation
// of the request (or the session's end) triggers.
struct RequestContext {
    json::Value id;
    std::stop_token stop;
    // Sends a progress notification for this request when the peer asked for one.
    std::function<void(double progress, std::optional<double> total, std::optional<std::string> message)> progress;
};

struct PeerHandlers {
    // Runs on a worker thread; several may run at once.
    std::function<Answer(const std::string& method, const json::Value& params, const RequestContext&)> request;
    // Runs on the reading thread, in arrival order; keep it short.
    std::function<void(const std::string& method, const json::Value& params)> notification;
};

struct RequestOptions {
    // No limit when zero.
    std::chrono::milliseconds timeout{0};
    std::stop_token stop;
    // Asks the peer for progress notifications and hands them here, on the reading thread.
    std::function<void(const json::Value& params)> on_progress;
};

class Peer {
public:
    Peer(std::unique_ptr<Transport> transport, PeerHandlers handlers, std::size_t workers = 8);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // Closes the transport, fails every waiting request and waits for the handlers to end.
    ~Peer();

    // Sends a request and waits for its response. A JSON-RPC error answer becomes an error
    // "MCP error CODE: MESSAGE"; a time-out or a stop sends the peer a cancellation.
    Result<json::Value> request(std::string_view method, json::Value params, const RequestOptions& options = {});
    Result<void> notify(std::string_view method, json::Value params);

    void close();
    bool closed() const;
    // Blocks until the transport has ended, from either side.
    void wait_closed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "MCP error -32601: tools/x"
std::string rpc_error_text(const RpcError& error);

}  // namespace mirrowlane::mcp
