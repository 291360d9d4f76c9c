#pragma once

// The headless carrier: the front-end and the command calls served over HTTP on 127.0.0.1, for
// browser tests, scripted checks and machines without a display.
//
// Wire:
// - GET of any other path serves the embedded front-end (index.html for "/" and for unknown
//   paths without a file extension) with the security policy; no token needed.
// - POST /ipc/<command> with "Authorization: Bearer <token>"; the body is the JSON argument
//   object (empty = {}), or raw bytes with Content-Type application/octet-stream. Answers:
//   200 JSON (or application/octet-stream bytes), 400 the error text as a JSON string, 404
//   "Command NAME not found" as a JSON string, 413 for a body over kMaxRequestBody; 500 when
//   the last copy of a call's resolver went unanswered, 503 for calls still waiting at stop.
//   A body may come with a length or chunked; "Expect: 100-continue" is answered once the head
//   has passed the checks.
// - GET /events (same token): one newline-delimited JSON stream, {"channel":ID,"message":…}
//   and {"event":NAME,"payload":…} in send order. Every open stream gets every message.
//   While no stream is open, the last kPendingMessages messages (at most kPendingBytes) wait
//   and go to the next stream that opens; older ones are dropped.
// Every request must carry "Host: 127.0.0.1:N" and, if it has an Origin, "http://127.0.0.1:N",
// else 403; then a call or stream without the right token gets 401. A refused request runs
// nothing, and its body is never read: the head is judged first, then the body is taken in
// pieces up to kMaxRequestBody, whether it comes with a length or chunked.
//
// Local clients may be hostile: one thread serves every connection from epoll, a request must
// arrive whole within its deadline, and connections still sending (or idle between requests)
// are capped, the oldest closed first, so slow or idle ones cannot keep a good client out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "platform/bridge/assets.hpp"
#include "platform/bridge/call.hpp"

namespace mirrowlane::platform {

inline constexpr std::size_t kMaxRequestBody = std::size_t{64} << 20;
inline constexpr std::size_t kPendingMessages = 1024;
inline constexpr std::size_t kPendingBytes = std::size_t{16} << 20;
// The file in the data directory that tells local tools where the bridge listens.
inline constexpr std::string_view kBridgeFileName = "bridge.json";

// The defaults serve the program; tests shorten them.
struct HeadlessLimits {
    // From a request's first byte until its body is in.
    std::chrono::milliseconds request_deadline{30'000};
    // A connection with no request begun: fresh, or between requests.
    std::chrono::milliseconds idle_timeout{5'000};
    // A response the client stops reading.
    std::chrono::milliseconds write_stall{30'000};
    // Connections still sending a request or idle between requests; past it the oldest goes.
    std::size_t max_sending = 1024;
    // All connections at once; none: from the descriptor limit.
    std::optional<std::size_t> max_connections;
    // Threads that run calls; idle ones retire after worker_idle.
    std::size_t max_workers = 128;
    std::chrono::milliseconds worker_idle{10'000};
};

struct HeadlessOptions {
    // "bridge.json" goes here; the directory must exist.
    std::filesystem::path data_directory;
    // None: a free port.
    std::optional<std::uint16_t> port;
    // The compiled-in content security policy; the bridge adds its own origin to connect-src.
    std::string security_policy;
    EmbeddedAssets assets;
    // Called on a worker thread for every call that passed the checks; the call's resolver is
    // answered exactly once, from any thread, now or later.
    std::function<void(Invocation)> deliver;
    HeadlessLimits limits;
};

class HeadlessBridge {
public:
    // Listens on 127.0.0.1, then writes "bridge.json" {"port":N,"token":"<64 hex>"} (mode 0600).
    static Result<std::unique_ptr<HeadlessBridge>> start(HeadlessOptions options);

    HeadlessBridge(const HeadlessBridge&) = delete;
    HeadlessBridge& operator=(const HeadlessBridge&) = delete;
    ~HeadlessBridge();

    std::uint16_t port() const;
    // "http://127.0.0.1:N/#token=<hex>": the address a browser opens.
    std::string address() const;
    // Channel messages and events, pushed to /events.
    std::shared_ptr<const Outlet> outlet() const;
    // The threads the bridge runs calls on at this moment.
    std::size_t worker_threads() const;
    // Stops serving (calls still waiting answer 503, streams end) and removes "bridge.json".
    // Idempotent; the destructor calls it. Not from a thread the bridge delivered a call on.
    void stop();

    struct State;

private:
    explicit HeadlessBridge(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The port in MIRROWLANE_BRIDGE_PORT's text: a decimal number from 1 to 65535.
Result<std::uint16_t> parse_bridge_port(std::string_view text);

}  // namespace mirrowlane::platform
