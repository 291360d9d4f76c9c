/*
 * Answers the requests of an MCP client and tracks how far the handshake has come. The Peer calls
 * into State through two callbacks: requests go to dispatch, which answers them itself or passes
 * them to the program's handler, and notifications only matter when they end the handshake. The
 * handshake has two steps, first initialize, which settles the version, then the initialized
 * notification, which releases wait_initialized. One mutex guards that progress between the Peer's
 * calls and the threads that wait or ask.
 */
#include "core/mcp/server.hpp"

#include <condition_variable>
#include <mutex>

namespace mirrowlane::mcp {

std::string negotiate_protocol_version(std::string_view requested) {
    if (is_known_protocol_version(requested)) return std::string(requested);
    return std::string(kLatestProtocolVersion);
}

// Shared by the session and both callbacks, so it lives as long as any of them. The mutex covers
// version and initialized; handler is set before the Peer exists and is read without a lock.
struct ServerSession::State {
    ServerHandler handler;
    mutable std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::string> version;
    bool initialized = false;
    bool ended = false;

    Answer initialize(const json::Value& params) {
        // Stays empty when the client sends no usable protocolVersion; the request is then
        // negotiated like any other instead of being refused.
        std::string requested;
        if (params.is_object())
            if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
                requested = v->get<std::string>();
        std::string answered = negotiate_protocol_version(requested);
        {
            std::lock_guard lock(mutex);
            // Stored before the answer is returned, so the version is already there when a client
            // reacts to that answer with its initialized notification.
            version = answered;
        }
        json::Value result = {{"protocolVersion", answered},
                              {"capabilities", handler.capabilities},
                              {"serverInfo", implementation_info()}};
        if (handler.instructions) result["instructions"] = *handler.instructions;
        return result;
    }

    Answer dispatch(const std::string& method, const json::Value& params, const RequestContext& context) {
        if (method == "initialize") return initialize(params);
        if (method == "ping") return json::Value::object();
        // A handler function that was not set makes the test fail, and the request ends in the
        // method-not-found answer at the bottom.
        if (method == "tools/list" && handler.list_tools) {
            std::optional<std::string> cursor;
            if (params.is_object())
                if (auto c = params.find("cursor"); c != params.end() && c->is_string()) cursor = c->get<std::string>();
            return handler.list_tools(cursor);
        }
        if (method == "tools/call" && handler.call_tool) {
            if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
                return std::unexpected(RpcError{kInvalidParams, "Invalid params: the tool name is missing", {}});
            // Absent and null arguments both reach the tool as no value; an empty object is passed
            // on as an object.
            std::optional<json::Value> arguments;
            if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
                if (!a->is_object())
                    return std::unexpected(RpcError{kInvalidParams, "Invalid params: arguments must be an object", {}});
                arguments = *a;
            }
            return handler.call_tool(params["name"].get<std::string>(), arguments, context);
        }
        return std::unexpected(RpcError{kMethodNotFound, method, {}});
    }

    void notification(const std::string& method) {
        if (method != "notifications/initialized") return;
        std::lock_guard lock(mutex);
        // A notification that comes before initialize has no effect: the waiters wake, find the
        // flag still false and wait on.
        if (version) initialized = true;
        changed.notify_all();
    }
};

ServerSession::ServerSession(std::unique_ptr<Transport> transport, ServerHandler handler)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    PeerHandlers handlers;
    handlers.request = [s = state_](const std::string& method, const json::Value& params,
                                    const RequestContext& context) { return s->dispatch(method, params, context); };
    handlers.notification = [s = state_](const std::string& method, const json::Value&) { s->notification(method); };
    peer_ = std::make_unique<Peer>(std::move(transport), std::move(handlers));
}

// The Peer goes first, while the session still holds the state its callbacks use.
ServerSession::~ServerSession() { peer_.reset(); }

Result<void> ServerSession::wait_initialized(std::chrono::milliseconds timeout, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    for (;;) {
        // Tested first, so a finished handshake counts as success even if the link has closed or a
        // stop has come since.
        if (state_->initialized) return {};
        if (peer_->closed()) return Error("The MCP client closed the connection before the handshake ended");
        if (stop.stop_requested()) return Error(ErrorKind::cancelled, "The MCP handshake was cancelled");
        // Tested after each wait of at most 20 ms, so a limit of 50 ms, with no other wake-up, is
        // noticed at about 60 ms.
        if (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline)
            return Error(ErrorKind::timed_out, "The MCP client did not finish the handshake in time");
        // Woken by the handshake; the link's end is polled.
        state_->changed.wait_for(lock, stop, std::chrono::milliseconds(20), [&] { return state_->initialized; });
    }
}

std::optional<std::string> ServerSession::protocol_version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
}

void ServerSession::close() { peer_->close(); }

void ServerSession::wait_closed() const { peer_->wait_closed(); }

}  // namespace mirrowlane::mcp
