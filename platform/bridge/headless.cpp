/*
 * Serves the embedded page, its command calls and a stream of events over HTTP/1.1 on 127.0.0.1.
 * One thread runs an epoll loop that owns the connections and moves them through their phases,
 * while worker threads prepare assets and run calls. Workers and outlet senders never touch a
 * connection: they leave answers and lines in a mailbox whose eventfd wakes the loop, and the loop
 * finds the connection by its id. Starting binds the port before the loop runs and writes the
 * bridge file last; stopping joins the loop before it shuts the workers down.
 */
#include "platform/bridge/headless.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/base/system_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/worker_pool.hpp"
#include "platform/bridge/http_request.hpp"
#include "platform/bridge/wire.hpp"

namespace mirrowlane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kReadPiece = std::size_t{64} << 10;
// What one connection may read per wake-up, so a fast sender never holds the others up.
constexpr std::size_t kReadBudget = std::size_t{1} << 20;
// Connections beyond this stay in the kernel's queue. The listener is watched level-triggered, so
// the next wait reports them again and the other connections get a turn in between.
constexpr int kAcceptsPerWake = 64;
// A connection closed with unread bytes is reset, and the client may lose the answer it was
// sent; so a refused request is drained for a while, its bytes thrown away, before it is closed.
constexpr auto kLinger = 2s;
constexpr std::size_t kMaxLingerBytes = 2 * kMaxRequestBody;
// An /events reader that stopped reading is cut past this many unsent bytes.
constexpr std::size_t kMaxStreamBacklog = std::size_t{64} << 20;
// Descriptors left to the rest of the program (store connections, files, children's pipes).
constexpr rlim_t kReservedDescriptors = 256;
constexpr std::size_t kMaxConnectionsCeiling = 16384;
// When accept finds no descriptor left and no connection can give one up.
constexpr auto kAcceptPause = 100ms;
// How long stopping waits for the last answers to go out.
constexpr auto kStopGrace = 2s;

constexpr std::string_view kUnreadableText = "The request could not be read";
constexpr std::string_view kTooLargeText = "The request body is larger than 64 MiB";

// One answer as it goes out. The body is shared, so a file sent to many clients is held once.
struct Reply {
    int status = 200;
    std::string media_type = "application/json";
    // May be null, which goes out as `Content-Length: 0`.
    std::shared_ptr<const std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The text becomes a JSON string, to fit the default media type of a reply.
Reply text_reply(int status, std::string_view text) {
    return {.status = status, .body = std::make_shared<const std::string>(json_string(text))};
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

// Each byte gives two lowercase digits, high half first: 0x2F has b >> 4 = 2 and b & 0xF = 15, so
// it becomes "2f".
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// 32 random bytes become 64 hex digits, which need no escaping in the bridge file's JSON or in the
// page address. A failing generator is returned as an error, and the bridge does not start.
Result<std::string> new_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return Error("The random number generator failed");
    return hex(bytes);
}

// As many connections as the descriptor limit allows beside the rest of the program.
std::size_t connections_for_descriptors() {
    // A limit of 1024 leaves 1024 - 256 = 768 connections. At 512 or less half the limit is used,
    // so 400 gives 200, and the clamp lifts very small results to 16. An unreadable or unlimited
    // limit gives the ceiling.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnectionsCeiling;
    const rlim_t usable =
        limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(usable, 16, kMaxConnectionsCeiling);
}

// What other threads hand the serving loop: answers to calls and the lines for /events. It
// outlives the bridge, since a late answer or message may still come; after close they go nowhere.
class Mailbox {
public:
    Mailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int fd() const { return wake_.get(); }

    // The connection is named by id, not by pointer, because it may be closed and destroyed before
    // the loop takes the answer.
    void answer(std::uint64_t connection, Reply reply) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        answers_.emplace_back(connection, std::move(reply));
        wake();
    }

    // With no /events reader the line is kept for the first one to come; otherwise each open
    // stream gets its own copy. Lines are joined in the order the lock is taken, which keeps one
    // sender's messages in order.
    void send(std::string line) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (streams_.empty()) {
            pending_bytes_ += line.size();
            pending_.push_back(std::move(line));
            // The oldest lines go first once either limit is passed. A single line larger than the
            // byte limit is dropped as well; the deque is then empty and the byte count back at 0,
            // which ends the loop.
            while (pending_.size() > kPendingMessages || pending_bytes_ > kPendingBytes) {
                pending_bytes_ -= pending_.front().size();
                pending_.pop_front();
            }
            return;
        }
        for (auto& [id, queued] : streams_) queued += line;
        wake();
    }

    // A new stream gets what waited for one.
    void open_stream(std::uint64_t connection) {
        // The waiting lines go to this stream alone; one opened later starts with what is sent
        // after it. Creating the entry under the same lock means no line can fall between the
        // backlog and the live lines.
        std::lock_guard lock(mutex_);
        std::string& queued = streams_[connection];
        for (auto& line : pending_) queued += line;
        pending_.clear();
        pending_bytes_ = 0;
        if (!queued.empty()) wake();
    }

    // Lines queued but not yet taken are lost with the stream. If it was the last one, `send` goes
    // back to keeping lines for a later reader.
    void close_stream(std::uint64_t connection) {
        std::lock_guard lock(mutex_);
        streams_.erase(connection);
    }

    struct Taken {
        std::vector<std::pair<std::uint64_t, Reply>> answers;
        std::vector<std::pair<std::uint64_t, std::string>> lines;
    };
    // Empties the eventfd before taking the lock. A message that arrives in between sees `woken_`
    // still set and writes nothing, but it is picked up by the swap below. Reading after `woken_`
    // is cleared could swallow the wake-up of a message that was not taken.
    Taken take() {
        std::uint64_t count = 0;
        while (::read(wake_.get(), &count, sizeof count) > 0) {
        }
        Taken taken;
        std::lock_guard lock(mutex_);
        woken_ = false;
        taken.answers.swap(answers_);
        // Only the text is taken; the emptied entry stays, since its presence is what marks the
        // stream as open.
        for (auto& [id, queued] : streams_)
            if (!queued.empty()) taken.lines.emplace_back(id, std::exchange(queued, {}));
        return taken;
    }

    // Later answers and lines are dropped at the `closed_` check, so senders may keep their
    // pointer to the mailbox for as long as they like. Closing twice does no harm.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        answers_.clear();
        streams_.clear();
        pending_.clear();
    }

    bool is_open() {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    // Wakes the loop without a message: stopping.
    void nudge() {
        std::lock_guard lock(mutex_);
        wake();
    }

private:
    // Called under the lock; one wake-up is enough for any number of messages.
    void wake() {
        // While the flag is set, the loop either has an unread count waiting or is inside `take`
        // and about to lock, so another write would tell it nothing new.
        if (woken_) return;
        woken_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }

    UniqueFd wake_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Reply>> answers_;
    // Lines not yet taken, by the connection id of each open stream; an empty string still means a
    // reader is there.
    std::map<std::uint64_t, std::string> streams_;
    std::deque<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    bool woken_ = false;
    bool closed_ = false;
};

// One call on its way: settled once, by its answer or by the last copy of its resolver going
// unanswered.
struct PendingCall {
    // Shared ownership, since a command may answer after the bridge itself is gone.
    std::shared_ptr<Mailbox> mailbox;
    std::uint64_t connection = 0;
    std::string command;
    std::atomic<bool> settled = false;

    // May run on any thread. The exchange lets the first outcome through; the call from
    // `DropWatch` after a normal answer finds the flag set and does nothing.
    void settle(std::optional<Answer> given) {
        if (settled.exchange(true)) return;
        if (!given)
            return mailbox->answer(connection, text_reply(500, "Command " + command + " ended without an answer"));
        auto wire = wire_reply(std::move(*given), command);
        mailbox->answer(connection, Reply{.status = wire.status,
                                          .media_type = std::string(wire.media_type),
                                          .body = std::make_shared<const std::string>(std::move(wire.body))});
    }
};

// Lives in the resolver's callback: when the last copy of the resolver goes without an answer,
// the waiting request is told instead of hanging forever.
struct DropWatch {
    explicit DropWatch(std::shared_ptr<PendingCall> watched) : call(std::move(watched)) {}
    // A copy would settle the call when it was destroyed, while other holders could still answer.
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;
    ~DropWatch() { call->settle(std::nullopt); }

    std::shared_ptr<PendingCall> call;
};

// The usual path is awaiting, head, body, working, writing and back to awaiting. A request without
// a body skips `body`, a refusal goes straight to `writing`, and an answer that ends the
// connection leads to `closing`.
enum class Phase {
    awaiting,   // no byte of a request yet: fresh, or between requests
    head,       // the request's head is arriving
    body,       // its body is arriving
    working,    // a worker prepares the answer
    writing,    // the answer goes out
    streaming,  // /events
    closing,    // answered for the last time; drained until the client closes
};

enum class Route { call, events, asset };

// Owned by the loop thread. After `close_later` the object stays in the map with `dead` set until
// `bury`, so code holding a reference must test `dead` after any call that may write, read or
// close.
struct Connection {
    std::uint64_t id = 0;
    UniqueFd fd;
    Phase phase = Phase::awaiting;
    // When the loop closes the connection; unset while a worker prepares the answer and when a
    // stream opens.
    std::optional<Clock::time_point> deadline;
    // The epoll events currently registered, kept so that an unchanged set costs no system call.
    std::uint32_t interest = 0;
    bool dead = false;

    std::string in;
    // How much of `in` was already searched for the end of the head, so a head arriving in small
    // pieces is not searched from the start each time.
    std::size_t scanned = 0;
    // Unsent pieces; the first from `sent` on.
    std::deque<std::shared_ptr<const std::string>> out;
    // Bytes of the front piece already sent; always less than that piece's size, as a finished
    // piece is popped.
    std::size_t sent = 0;
    // The total over all pieces less `sent`. It must change together with `out`, because `flush`
    // and `update_interest` go by it alone.
    std::size_t unsent = 0;

    RequestHead head;
    Route route = Route::asset;
    std::string body;
    ChunkedBody chunks;
    // The answer ends the connection; its unread input is thrown away meanwhile.
    bool close_after = false;
    bool discard_input = false;
    // The client has ended its sending side. It may still read, so an answer in progress is
    // finished first.
    bool peer_closed = false;
    std::size_t discarded = 0;

    // Its place among the connections that may be closed to make room (oldest first).
    std::optional<std::list<std::uint64_t>::iterator> waiting;
};

}  // namespace

struct HeadlessBridge::State {
    HeadlessOptions options;
    HeadlessLimits limits;
    std::size_t max_connections = 0;
    std::uint16_t port = 0;
    std::string token;
    std::string host;    // "127.0.0.1:N"
    std::string origin;  // "http://127.0.0.1:N"
    std::string policy;
    std::filesystem::path bridge_file;

    UniqueFd listening;
    UniqueFd epoll;
    // Shared with outlets and pending calls, which may outlive this state.
    std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
    std::shared_ptr<const Outlet> outlet;
    std::unique_ptr<WorkerPool> workers;
    std::thread loop;
    std::atomic<bool> stop_requested = false;
    std::once_flag stopped;

    std::mutex assets_mutex;
    // Filled on first request. The keys are views of `EmbeddedFile::path`, so those paths must
    // live as long as this map.
    std::map<std::string_view, std::shared_ptr<const std::string>> decompressed_assets;

    // The loop's own; no other thread touches these.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    // Ids of idle, receiving and draining connections, oldest first. Those being worked on,
    // written to or streaming are not in it and so are not closed to make room.
    std::list<std::uint64_t> waiting;
    // Closed connections still to be erased from the map.
    std::vector<std::uint64_t> doomed;
    // Connections in the map that are not dead; the connection limit is held against this, not
    // against the map's size.
    std::size_t live = 0;
    // Starts at 1 because key 0 is the listener's. Ids are not reused, unlike descriptors, so a
    // late event or answer for a closed connection cannot reach a newer one.
    std::uint64_t next_id = 1;
    // No later than the earliest deadline. It may be too early after a deadline moved back, which
    // costs one needless wake-up before `check_deadlines` works it out anew.
    std::optional<Clock::time_point> next_check;
    bool listener_paused = false;
    std::optional<Clock::time_point> listener_resume;
    bool stopping = false;

    static constexpr std::uint64_t kListenerKey = 0;
    static constexpr std::uint64_t kMailboxKey = ~std::uint64_t{0};

    // ---- checks ----

    bool token_matches(std::string_view header) const {
        // The scheme is compared without regard to case, the token exactly. For a 64-digit token
        // the header must be 7 + 64 = 71 characters long; checking that first keeps both
        // comparisons within the header.
        constexpr std::string_view kScheme = "Bearer ";
        if (header.size() != kScheme.size() + token.size()) return false;
        for (std::size_t i = 0; i < kScheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(header[i])) !=
                std::tolower(static_cast<unsigned char>(kScheme[i])))
                return false;
        // Takes the same time wherever the first difference lies, so the timing does not tell how
        // much of a guess was right.
        return CRYPTO_memcmp(header.data() + kScheme.size(), token.data(), token.size()) == 0;
    }

    // Host and Origin first, so a foreign page learns nothing about the token.
    std::optional<Reply> refusal(const RequestHead& head, bool needs_token) const {
        const std::string* given_host = head.header("host");
        if (!given_host || *given_host != host) return text_reply(403, "This server answers only requests to " + host);
        const std::string* given_origin = head.header("origin");
        if (given_origin && *given_origin != origin) return text_reply(403, "Requests from another origin are refused");
        const std::string* authorization = head.header("authorization");
        if (needs_token && !token_matches(authorization ? *authorization : std::string_view{}))
            return text_reply(401, "The bridge token is missing or wrong");
        return std::nullopt;
    }

    // ---- answers prepared on a worker ----

    Result<std::shared_ptr<const std::string>> asset_bytes(const EmbeddedFile& file) {
        {
            std::lock_guard lock(assets_mutex);
            if (auto it = decompressed_assets.find(file.path); it != decompressed_assets.end()) return it->second;
        }
        // Decompressing happens outside the lock, so one large file does not hold up workers that
        // serve others. Two workers may unpack the same file at once; `emplace` keeps the first
        // result and both return that one.
        auto bytes = std::make_shared<const std::string>(TRY(decompressed(file)));
        std::lock_guard lock(assets_mutex);
        return decompressed_assets.emplace(file.path, std::move(bytes)).first->second;
    }

    // Runs on a worker, so it must not touch connections; it reads the options and policy, which
    // are set before the loop starts, and the cache behind its own mutex.
    Reply asset_reply(const std::string& path) {
        const EmbeddedFile* file = find_page_file(options.assets, path);
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Security-Policy", policy},
                                                                 {"X-Content-Type-Options", "nosniff"}};
        if (!file) {
            auto reply =
                text_reply(404, find_file(options.assets, "/index.html") ? "Not found"
                                                                         : "The front-end is not part of this build");
            // Keeps a browser from remembering the miss once the file exists in a later build.
            headers.emplace_back("Cache-Control", "no-store");
            reply.headers = std::move(headers);
            return reply;
        }
        auto bytes = asset_bytes(*file);
        if (!bytes) return text_reply(500, bytes.error().joined());
        headers.emplace_back("Cache-Control", std::string(page_cache_control(*file)));
        return {.status = 200,
                .media_type = std::string(file->media_type),
                .body = std::move(*bytes),
                .headers = std::move(headers)};
    }

    // ---- the loop's bookkeeping ----

    void set_deadline(Connection& c, std::optional<Clock::duration> after) {
        if (!after) {
            c.deadline.reset();
            return;
        }
        // Deadlines are never queued: `next_check` is just pulled forward when this one is sooner,
        // and `check_deadlines` scans all connections when that time comes.
        c.deadline = Clock::now() + *after;
        if (!next_check || *c.deadline < *next_check) next_check = c.deadline;
    }

    void enter_waiting(Connection& c) {
        if (c.waiting) return;
        // The id goes to the back, and the limit is at least 1, so the loop below never closes the
        // connection that was just added. Each `close_later` removes its entry, which ends the
        // loop.
        c.waiting = waiting.insert(waiting.end(), c.id);
        // Past the cap the oldest goes: a newcomer is served, and a slow crowd has to keep
        // reconnecting to stay, which costs it more than it costs us.
        while (waiting.size() > limits.max_sending) close_later(*connections.at(waiting.front()));
    }

    void leave_waiting(Connection& c) {
        if (!c.waiting) return;
        // The stored iterator makes this a constant-time removal, and list iterators stay valid
        // while other entries come and go.
        waiting.erase(*c.waiting);
        c.waiting.reset();
    }

    // Must follow any change of phase, of `unsent` or of `peer_closed`. Epoll is level-triggered
    // here: asking for input that nobody reads, or for room to write with nothing to send, would
    // wake the loop without end.
    void update_interest(Connection& c) {
        if (c.dead) return;
        std::uint32_t want = 0;
        switch (c.phase) {
        case Phase::awaiting:
        case Phase::head:
        case Phase::body:
        case Phase::closing:
        case Phase::streaming: want = EPOLLIN | EPOLLRDHUP; break;
        // With no input asked for, a client that sends more requests is held back by its socket
        // buffer. Epoll still reports errors and hang-ups, so a reset is noticed.
        case Phase::working: break;
        case Phase::writing:
            if (c.discard_input) want = EPOLLIN | EPOLLRDHUP;
            break;
        }
        // At the end of input the socket stays readable for good, so both input events are left
        // out from then on.
        if (c.peer_closed) want &= ~static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP);
        if (c.unsent > 0) want |= EPOLLOUT;
        if (want == c.interest) return;
        epoll_event event{.events = want, .data = {.u64 = c.id}};
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
        c.interest = want;
    }

    // Closes the socket and frees the buffers at once but leaves the object for `bury`, since
    // callers further up the stack may still hold a reference or be walking the map. A second call
    // does nothing, so `live` drops once per connection.
    void close_later(Connection& c) {
        if (c.dead) return;
        c.dead = true;
        leave_waiting(c);
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        if (c.phase == Phase::streaming) mailbox->close_stream(c.id);
        c.fd.reset();
        c.in.clear();
        c.out.clear();
        c.body.clear();
        --live;
        doomed.push_back(c.id);
        // A pause without a timer was caused by the connection limit, and this close has just made
        // room. A pause for lack of descriptors has a timer and waits for it.
        if (listener_paused && !listener_resume) resume_listener();
    }

    void bury() {
        for (auto id : doomed) connections.erase(id);
        doomed.clear();
    }

    // The listener stays registered with no events asked for; left on, a waiting client would wake
    // the loop again and again while it cannot be accepted. Without `retry` the next closed
    // connection resumes it.
    void pause_listener(std::optional<Clock::duration> retry) {
        if (!listener_paused) {
            epoll_event event{.events = 0, .data = {.u64 = kListenerKey}};
            ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listening.get(), &event);
            listener_paused = true;
        }
        listener_resume.reset();
        if (retry) {
            listener_resume = Clock::now() + *retry;
            if (!next_check || *listener_resume < *next_check) next_check = listener_resume;
        }
    }

    void resume_listener() {
        if (!listener_paused || stopping) return;
        epoll_event event{.events = EPOLLIN, .data = {.u64 = kListenerKey}};
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listening.get(), &event);
        listener_paused = false;
        listener_resume.reset();
    }

    // ---- writing ----

    void queue(Connection& c, std::shared_ptr<const std::string> bytes) {
        // An empty piece would add nothing to `unsent`, and `flush` would leave it in the deque.
        if (bytes->empty()) return;
        c.unsent += bytes->size();
        c.out.push_back(std::move(bytes));
    }

    void queue(Connection& c, std::string bytes) { queue(c, std::make_shared<const std::string>(std::move(bytes))); }

    // Turns a reply into bytes and starts sending. The head of the request being answered must
    // still be in place, as it decides on keep-alive and on the body. The connection may be dead,
    // or already on its next request, when this returns.
    void respond(Connection& c, Reply reply, bool close = false) {
        leave_waiting(c);
        // Once wanted, the close cannot be taken back by a later reply. It is settled before the
        // header is built, because the client has to be told of it there.
        c.close_after = close || c.close_after || !c.head.keep_alive || c.peer_closed || stopping;
        const std::size_t length = reply.body ? reply.body->size() : 0;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) +
                           "\r\nContent-Type: " + reply.media_type + "\r\nContent-Length: " + std::to_string(length) +
                           "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        if (c.close_after) head += "Connection: close\r\n";
        head += "\r\n";
        queue(c, std::move(head));
        // An answer to HEAD gives the length the body would have but leaves the body out; sending
        // it would be read as the start of the next answer.
        if (reply.body && c.head.method != "HEAD") queue(c, std::move(reply.body));
        // Set before flushing, since `flush` finishes the response only in this phase.
        c.phase = Phase::writing;
        c.body.clear();
        set_deadline(c, limits.write_stall);
        flush(c);
    }

    // Answers before the body is read: the rest of the request is never looked at.
    void refuse(Connection& c, Reply reply) {
        // Set before responding, so that the rest of the request is read and dropped while the
        // answer goes out, and is not parsed as a new request.
        c.discard_input = true;
        c.in.clear();
        respond(c, std::move(reply), true);
    }

    // Sends until the queue is empty or the socket is full; in the second case `update_interest`
    // asks for EPOLLOUT and the loop calls this again. An emptied queue ends the response in the
    // writing phase, while a stream simply waits for more lines.
    void flush(Connection& c) {
        while (!c.dead && c.unsent > 0) {
            std::array<iovec, 16> pieces{};
            std::size_t count = 0;
            // Applies to the first piece alone, the one that may be partly sent; it is set to 0
            // after it.
            std::size_t offset = c.sent;
            for (const auto& piece : c.out) {
                if (count == pieces.size()) break;
                pieces[count++] = {const_cast<char*>(piece->data()) + offset, piece->size() - offset};
                offset = 0;
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            // MSG_NOSIGNAL turns writing to a closed connection into an error here instead of a
            // SIGPIPE, which would by default end the program.
            const ssize_t n = ::sendmsg(c.fd.get(), &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return close_later(c);
            }
            std::size_t left = static_cast<std::size_t>(n);
            c.unsent -= left;
            // With pieces of 100 and 50 bytes and 120 accepted, the first is popped, `left`
            // becomes 20, `sent` becomes 20 and `unsent` 30. A piece sent exactly to its end is
            // popped too, leaving `sent` at 0.
            while (left > 0) {
                const std::size_t rest = c.out.front()->size() - c.sent;
                if (left < rest) {
                    c.sent += left;
                    break;
                }
                left -= rest;
                c.out.pop_front();
                c.sent = 0;
            }
            // Any progress renews the time, so a slow client may take long over a large answer as
            // long as it keeps reading.
            if (c.phase == Phase::writing) set_deadline(c, limits.write_stall);
        }
        if (c.dead) return;
        if (c.unsent == 0 && c.phase == Phase::writing) finish_response(c);
        update_interest(c);
    }

    // Either winds the connection down or readies it for the next request. It runs inside `flush`,
    // which looks at `dead` and the new phase afterwards.
    void finish_response(Connection& c) {
        if (c.close_after) {
            // Our half ends here; the client reads the answer, then closes its own.
            ::shutdown(c.fd.get(), SHUT_WR);
            if (c.peer_closed) return close_later(c);
            if (stopping) {
                // No time to linger: what has arrived goes, so the close is not a reset.
                std::array<char, 4096> scrap;
                // At most 256 reads of 4096 bytes, 1 MiB in all, so a client that keeps sending
                // cannot hold up the stop.
                for (int i = 0; i < 256 && ::recv(c.fd.get(), scrap.data(), scrap.size(), 0) > 0; ++i) {
                }
                return close_later(c);
            }
            c.phase = Phase::closing;
            c.discard_input = true;
            c.in.clear();
            set_deadline(c, kLinger);
            enter_waiting(c);
            return;
        }
        // Must come before `advance`, which would otherwise see the old head and phase. `in` is
        // kept, as it may hold the next request already.
        await_request(c);
        // A request the client sent behind the last one is read now.
        advance(c);
    }

    void await_request(Connection& c) {
        c.phase = Phase::awaiting;
        c.head = {};
        c.body.clear();
        c.chunks = {};
        c.scanned = 0;
        set_deadline(c, limits.idle_timeout);
        enter_waiting(c);
    }

    // ---- reading ----

    // How much more to read before the bytes held have been looked at.
    std::size_t wanted(const Connection& c) const {
        if (c.discard_input) return kReadPiece;
        switch (c.phase) {
        case Phase::awaiting:
        // One byte past the limit is enough to tell that a head is too long, so no more than that
        // is ever held.
        case Phase::head: return c.in.size() > kMaxRequestHead ? 0 : kMaxRequestHead + 1 - c.in.size();
        case Phase::body:
            // Asks for no more than the body still lacks, so a request sent behind it stays in the
            // socket until this one is answered.
            if (c.head.framing == RequestHead::Framing::length)
                return static_cast<std::size_t>(
                    std::min<std::uint64_t>(kReadPiece, c.head.content_length - c.body.size()));
            return c.in.size() > kReadPiece ? 0 : kReadPiece;
        case Phase::streaming: return kReadPiece;
        default: return 0;
        }
    }

    void on_readable(Connection& c) {
        std::array<char, kReadPiece> buffer;
        // What is left when the budget runs out is reported again by the next epoll wait, after
        // other connections had their turn.
        std::size_t budget = kReadBudget;
        while (!c.dead && budget > 0) {
            const std::size_t want = std::min({wanted(c), budget, buffer.size()});
            if (want == 0) break;
            const ssize_t n = ::recv(c.fd.get(), buffer.data(), want, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) close_later(c);
                break;
            }
            if (n == 0) {
                on_end_of_input(c);
                break;
            }
            budget -= static_cast<std::size_t>(n);
            // Dropped bytes never reach `in`. For a refused or finished connection they count
            // towards the linger limit; whatever an /events reader sends is ignored without a
            // limit.
            if (c.discard_input || c.phase == Phase::streaming) {
                c.discarded += static_cast<std::size_t>(n);
                if (c.discarded > kMaxLingerBytes && c.phase != Phase::streaming) close_later(c);
                continue;
            }
            c.in.append(buffer.data(), static_cast<std::size_t>(n));
            // May answer, change the phase or close the connection, so `wanted` is asked again on
            // the next round.
            advance(c);
        }
        update_interest(c);
    }

    void on_end_of_input(Connection& c) {
        c.peer_closed = true;
        switch (c.phase) {
        // A client may shut its sending side right after the request and still read. `respond`
        // sees `peer_closed` and makes this answer the last.
        case Phase::working:
        case Phase::writing: break;  // the answer still goes out, then the connection ends
        default: close_later(c);
        }
    }

    // Moves the request along as far as the bytes held allow.
    void advance(Connection& c) {
        // Returns when more bytes are needed, when the request went to `dispatch` or when it was
        // refused. Bytes behind the current request stay in `in` until `finish_response` calls
        // this again.
        while (!c.dead) {
            if (c.phase == Phase::awaiting) {
                // Some clients send a line break after a body; it belongs to no request.
                const auto start = c.in.find_first_not_of("\r\n");
                c.in.erase(0, start == std::string::npos ? c.in.size() : start);
                if (c.in.empty()) return;
                c.phase = Phase::head;
                // Set once, at the first byte, and not renewed by later ones: it covers the head
                // and the body together, however steadily they trickle in.
                set_deadline(c, limits.request_deadline);
            }
            if (c.phase == Phase::head) {
                const auto end = find_head_end(c.in, c.scanned);
                if (end == std::string::npos || end > kMaxRequestHead) {
                    c.scanned = c.in.size();
                    // An unfinished head is refused as soon as it passes the limit, without
                    // waiting for an end that may never come.
                    if (c.in.size() > kMaxRequestHead) refuse(c, text_reply(400, kUnreadableText));
                    return;
                }
                auto head = parse_request_head(std::string_view(c.in).substr(0, end));
                c.in.erase(0, end);
                c.scanned = 0;
                if (!head) return refuse(c, text_reply(400, head.error().message()));
                c.head = std::move(*head);
                // Host, origin and token are checked before the body, so a refused client cannot
                // make the bridge hold one.
                if (!judge(c)) return;
                if (c.head.framing == RequestHead::Framing::none) return dispatch(c);
                // A declared length over the limit is refused here; a chunked body has no length
                // to check yet, so `feed` gets the limit instead.
                if (c.head.framing == RequestHead::Framing::length && c.head.content_length > kMaxRequestBody)
                    return refuse(c, text_reply(413, kTooLargeText));
                if (c.head.expects_continue) {
                    // The phase is still `head`, so `flush` does not take the emptied queue for
                    // the end of an answer. If sending fails the connection is dead and the loop
                    // condition ends the work.
                    queue(c, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
                    flush(c);
                }
                // Only an admitted head gets this far, so its length may be believed.
                if (c.head.framing == RequestHead::Framing::length)
                    c.body.reserve(static_cast<std::size_t>(c.head.content_length));
                c.phase = Phase::body;
                continue;
            }
            if (c.phase == Phase::body) {
                if (c.head.framing == RequestHead::Framing::length) {
                    // With 100 bytes declared, 60 held and 70 in `in`, 40 are taken and the other
                    // 30 stay as the start of the next request.
                    const std::size_t take = static_cast<std::size_t>(
                        std::min<std::uint64_t>(c.head.content_length - c.body.size(), c.in.size()));
                    c.body.append(c.in, 0, take);
                    c.in.erase(0, take);
                    if (c.body.size() < c.head.content_length) return;
                    return dispatch(c);
                }
                switch (c.chunks.feed(c.in, c.body, kMaxRequestBody)) {
                case ChunkedBody::Step::more: return;
                case ChunkedBody::Step::too_large: return refuse(c, text_reply(413, kTooLargeText));
                case ChunkedBody::Step::malformed: return refuse(c, text_reply(400, kUnreadableText));
                case ChunkedBody::Step::done: return dispatch(c);
                }
            }
            return;
        }
    }

    // Routes the head and checks it; a refusal is answered at once, before any body byte.
    bool judge(Connection& c) {
        const auto& head = c.head;
        const bool reads = head.method == "GET" || head.method == "HEAD";
        // The order matters: /events is taken out before the general GET case. A HEAD for /events
        // or a GET below /ipc/ is treated as an asset path, and any other method gets 404.
        if (head.method == "POST" && head.path.starts_with("/ipc/")) c.route = Route::call;
        else if (head.method == "GET" && head.path == "/events") c.route = Route::events;
        else if (reads) c.route = Route::asset;
        else {
            refuse(c, text_reply(404, "Not found"));
            return false;
        }
        // Assets need no token, since the page has to load before its script can read the token
        // from the address and send it.
        if (auto refused = refusal(head, c.route != Route::asset)) {
            refuse(c, std::move(*refused));
            return false;
        }
        return true;
    }

    // The request is complete. It leaves the waiting list and loses its deadline, so a long
    // command is neither timed out nor closed to make room.
    void dispatch(Connection& c) {
        leave_waiting(c);
        set_deadline(c, std::nullopt);
        switch (c.route) {
        case Route::events: return open_stream(c);
        case Route::asset:
            c.phase = Phase::working;
            // The task carries the id and a copy of the path rather than the connection, which may
            // be gone when the worker runs.
            workers->post([this, id = c.id, path = c.head.path] { mailbox->answer(id, asset_reply(path)); });
            break;
        case Route::call: {
            const std::string* type = c.head.header("content-type");
            auto payload = read_call_payload(media_type_of(type ? *type : std::string_view{}), std::move(c.body));
            c.body.clear();
            if (!payload) return respond(c, text_reply(400, payload.error().joined()));
            c.phase = Phase::working;
            auto call = std::make_shared<PendingCall>();
            call->mailbox = mailbox;
            call->connection = c.id;
            // What follows the prefix is the command, slashes included: "/ipc/save" gives "save".
            call->command = c.head.path.substr(std::string_view("/ipc/").size());
            // Held by the resolver's callback alone after the reset below. When the last resolver
            // copy goes, the callback and the watch go with it, and an unanswered call is settled
            // with a 500. That also holds when the pool drops the task unrun.
            auto watch = std::make_shared<DropWatch>(call);
            Resolver resolver([call, watch](Answer answer) { call->settle(std::move(answer)); });
            watch.reset();
            auto invocation = std::make_shared<Invocation>(Invocation{.command = call->command,
                                                                      .payload = std::move(*payload),
                                                                      .resolver = std::move(resolver),
                                                                      .outlet = outlet});
            // Commands run on the worker, not on the loop, so a slow one does not stall other
            // connections. The handler may keep the resolver and answer later from another thread.
            workers->post([this, invocation] { options.deliver(std::move(*invocation)); });
            break;
        }
        }
        update_interest(c);
    }

    void open_stream(Connection& c) {
        c.phase = Phase::streaming;
        queue(c, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"));
        // Called after the response head is queued. The waiting lines come back through the
        // mailbox, so they follow the head in `out`.
        mailbox->open_stream(c.id);
        flush(c);
    }

    void stream_lines(Connection& c, std::string lines) {
        // An empty chunk would mark the end of a chunked body, so nothing is sent for no lines.
        if (c.dead || c.phase != Phase::streaming || lines.empty()) return;
        char size[20];
        auto [end, ec] = std::to_chars(size, size + sizeof size, lines.size(), 16);
        // One chunk may hold several lines. Its size goes first in hex: 26 bytes of lines are sent
        // as "1a", a line break, the lines and a line break.
        queue(c, std::string(size, end) + "\r\n" + std::move(lines) + "\r\n");
        if (c.unsent > kMaxStreamBacklog) return close_later(c);
        flush(c);
    }

    // ---- the loop ----

    void on_mail() {
        // Everything is taken out at once, so the mailbox is not locked while answers are written
        // and senders do not wait for the network.
        auto taken = mailbox->take();
        for (auto& [id, reply] : taken.answers) {
            auto it = connections.find(id);
            // The client may have gone while the worker was busy; its answer is then thrown away.
            if (it == connections.end() || it->second->dead || it->second->phase != Phase::working) continue;
            respond(*it->second, std::move(reply));
        }
        for (auto& [id, lines] : taken.lines) {
            auto it = connections.find(id);
            if (it != connections.end()) stream_lines(*it->second, std::move(lines));
        }
    }

    void accept_connections() {
        for (int i = 0; i < kAcceptsPerWake && !stopping; ++i) {
            if (live >= max_connections) {
                // No timer is needed: each connection is busy, and the first to close resumes the
                // listener.
                if (waiting.empty()) return pause_listener(std::nullopt);
                close_later(*connections.at(waiting.front()));
            }
            const int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: the oldest waiting connection makes room, or we wait.
                    if (waiting.empty()) return pause_listener(kAcceptPause);
                    close_later(*connections.at(waiting.front()));
                    continue;
                }
                return;
            }
            // Sends small answers at once instead of holding them back to join later data.
            int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            auto owned = std::make_unique<Connection>();
            Connection& c = *owned;
            c.id = next_id++;
            c.fd.reset(fd);
            c.interest = EPOLLIN | EPOLLRDHUP;
            epoll_event event{.events = c.interest, .data = {.u64 = c.id}};
            // On failure `owned` goes out of scope and closes the socket; nothing was counted or
            // listed yet.
            if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
            connections.emplace(c.id, std::move(owned));
            ++live;
            // Comes after the map insert, because being on the waiting list requires an id that
            // `connections.at` can find.
            await_request(c);
            // The request is often there already.
            on_readable(c);
        }
    }

    void check_deadlines() {
        const auto now = Clock::now();
        if (!next_check || now < *next_check) return;
        // Cleared and rebuilt from the deadlines that remain. Closing here is possible during the
        // walk because `close_later` erases nothing from the map.
        next_check.reset();
        if (listener_resume) {
            if (now >= *listener_resume) resume_listener();
            else next_check = listener_resume;
        }
        for (auto& [id, c] : connections) {
            if (c->dead || !c->deadline) continue;
            if (*c->deadline <= now) close_later(*c);
            else if (!next_check || *c->deadline < *next_check) next_check = c->deadline;
        }
    }

    void begin_stopping() {
        stopping = true;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listening.get(), nullptr);
        listening.reset();
        // Answers that are ready go out as they are, now marked as the last on their connections.
        // Only then is the mailbox closed, and calls still working get a 503.
        on_mail();
        mailbox->close();
        std::vector<Connection*> all;
        for (auto& [id, c] : connections)
            if (!c->dead) all.push_back(c.get());
        for (Connection* c : all) {
            switch (c->phase) {
            case Phase::working: respond(*c, text_reply(503, "The program is stopping"), true); break;
            case Phase::streaming:
                mailbox->close_stream(c->id);
                // The final empty chunk ends the stream properly. The writing phase makes `flush`
                // go on to `finish_response`, which a streaming connection never reaches.
                c->phase = Phase::writing;
                c->close_after = true;
                queue(*c, std::string("0\r\n\r\n"));
                flush(*c);
                break;
            // Lets the answer in progress finish, but the connection takes no further request
            // after it.
            case Phase::writing: c->close_after = true; break;
            default: close_later(*c);
            }
        }
    }

    // The body of the loop thread. It ends when stopping has begun and either no connection is
    // left or the grace time is over; what remains is then closed.
    void run() {
        std::array<epoll_event, 256> events{};
        std::optional<Clock::time_point> stop_by;
        for (;;) {
            if (stop_requested && !stopping) {
                begin_stopping();
                stop_by = Clock::now() + kStopGrace;
            }
            // Runs between rounds, when no handler holds a reference to a connection.
            bury();
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the deadline is set where stopping begins
            if (stopping && (live == 0 || Clock::now() >= *stop_by)) break;
            int timeout = -1;
            auto until = next_check;
            if (stop_by && (!until || *stop_by < *until)) until = stop_by;
            if (until) {
                // Rounded up, as 0.4 ms rounded down would give 0 and the loop would spin until
                // the deadline. A time already past is clamped to 0, since a negative timeout
                // would wait forever.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
            }
            const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) invariant_failed("the bridge's epoll wait");
            for (int i = 0; i < n; ++i) {
                const auto key = events[i].data.u64;
                if (key == kMailboxKey) {
                    on_mail();
                    continue;
                }
                if (key == kListenerKey) {
                    if (!stopping) accept_connections();
                    continue;
                }
                auto it = connections.find(key);
                // An earlier event of the same batch may have closed this connection.
                if (it == connections.end() || it->second->dead) continue;
                Connection& c = *it->second;
                const auto happened = events[i].events;
                // Reset, or shut both ways: nothing more can go either way.
                if (happened & (EPOLLERR | EPOLLHUP)) {
                    close_later(c);
                    continue;
                }
                // Writing first may finish an answer and move to the next request, so the read
                // that follows works with the new phase.
                if (happened & EPOLLOUT) flush(c);
                if (!c.dead && (happened & (EPOLLIN | EPOLLRDHUP))) on_readable(c);
            }
            check_deadlines();
        }
        for (auto& [id, c] : connections)
            if (!c->dead) close_later(*c);
        bury();
    }
};

HeadlessBridge::HeadlessBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

HeadlessBridge::~HeadlessBridge() { stop(); }

namespace {

// A listening socket on 127.0.0.1; port 0 takes a free one.
Result<UniqueFd> listen_on(std::uint16_t port) {
    const std::string where = port == 0 ? "a free port of 127.0.0.1" : "127.0.0.1:" + std::to_string(port);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Reads `errno`, so it must be called right after the failing call, before anything else can
    // change it.
    auto failed = [&where] { return Error("Cannot listen on " + where + ": " + system_message(errno)); };
    if (!fd) return failed();
    // Not SO_REUSEPORT: that would let a second program share a busy port.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed();
    // A page opens several connections at once and callers may make many calls at once.
    if (::listen(fd.get(), SOMAXCONN) != 0) return failed();
    return fd;
}

}  // namespace

Result<std::unique_ptr<HeadlessBridge>> HeadlessBridge::start(HeadlessOptions options) {
    if (!options.deliver) invariant_failed("headless bridge without a deliverer");
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->token = TRY(new_token());
    State& s = *state;
    s.limits = s.options.limits;
    // `enter_waiting` relies on at least 1; with 0 it would close the very connection it had just
    // added.
    s.limits.max_sending = std::max<std::size_t>(s.limits.max_sending, 1);
    s.max_connections = std::max<std::size_t>(s.limits.max_connections.value_or(connections_for_descriptors()), 1);

    auto outlet = std::make_shared<Outlet>();
    // The callbacks hold the mailbox, not the state, so an outlet kept after the bridge is gone
    // still has something valid to call and simply reports itself closed.
    outlet->channel = [mailbox = s.mailbox](std::uint64_t id, std::string_view message) {
        mailbox->send(channel_line(id, message) + "\n");
    };
    outlet->event = [mailbox = s.mailbox](std::string_view name, std::string_view payload) {
        mailbox->send(event_line(name, payload) + "\n");
    };
    outlet->open = [mailbox = s.mailbox] { return mailbox->is_open(); };
    s.outlet = std::move(outlet);

    s.listening = TRY(listen_on(s.options.port.value_or(0)));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks the number, and host, origin and policy can be built only once
    // it is known.
    if (::getsockname(s.listening.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return Error(std::string("Cannot listen on a free port of 127.0.0.1: ") + system_message(errno));
    s.port = ntohs(bound.sin_port);
    s.host = std::string(kHost) + ":" + std::to_string(s.port);
    s.origin = "http://" + s.host;
    s.policy = page_policy(s.options.security_policy, s.origin, s.options.assets.csp_hashes);

    s.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!s.epoll || !s.mailbox->fd()) return Error("Cannot serve on " + s.host + ": " + system_message(errno));
    epoll_event listener{.events = EPOLLIN, .data = {.u64 = State::kListenerKey}};
    epoll_event mail{.events = EPOLLIN, .data = {.u64 = State::kMailboxKey}};
    if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.listening.get(), &listener) != 0 ||
        ::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.mailbox->fd(), &mail) != 0)
        return Error("Cannot serve on " + s.host + ": " + system_message(errno));
    // A stopped bridge answers no more calls: the queued ones are dropped, not run.
    s.workers = std::make_unique<WorkerPool>(std::max<std::size_t>(s.limits.max_workers, 1),
                                             WorkerPool::AtEnd::drop_queued, s.limits.worker_idle);
    // The reference stays good when `state` moves into the bridge, because the State object itself
    // does not move on the heap. All that the loop reads must be set by now.
    s.loop = std::thread([&s] { s.run(); });

    auto bridge = std::unique_ptr<HeadlessBridge>(new HeadlessBridge(std::move(state)));
    State& st = *bridge->state_;
    st.bridge_file = st.options.data_directory / kBridgeFileName;
    // A stale .tmp could be open elsewhere with a wider mode; the token goes only into a new file.
    std::error_code ignored;
    std::filesystem::remove(st.bridge_file.string() + ".tmp", ignored);
    const std::string text = "{\"port\":" + std::to_string(st.port) + ",\"token\":\"" + st.token + "\"}";
    // Written last, when the port is already being served, so whoever reads the file can connect.
    // Mode 0600 lets only the file's owner read the token.
    if (auto written = write_file_atomically(st.bridge_file, text, 0600); !written) {
        bridge->stop();
        return std::move(written).error().context("Cannot write " + st.bridge_file.string());
    }
    return bridge;
}

std::uint16_t HeadlessBridge::port() const { return state_->port; }

// The token sits in the fragment, which browsers keep to themselves: it reaches the page's script
// but is not sent in the request.
std::string HeadlessBridge::address() const { return state_->origin + "/#token=" + state_->token; }

std::shared_ptr<const Outlet> HeadlessBridge::outlet() const { return state_->outlet; }

std::size_t HeadlessBridge::worker_threads() const { return state_->workers ? state_->workers->threads() : 0; }

void HeadlessBridge::stop() {
    // The destructor calls this as well, so a second stop must do nothing; a caller that comes
    // during the first waits for it to end.
    std::call_once(state_->stopped, [&s = *state_] {
        // The loop closes the listening socket first, so nothing new arrives while the rest
        // winds down; waiting calls answer 503 and streams end.
        s.stop_requested = true;
        s.mailbox->nudge();
        // The loop posts tasks to the pool, so it must have ended before the pool shuts down.
        if (s.loop.joinable()) s.loop.join();
        s.mailbox->close();
        if (s.workers) s.workers->shutdown();
        if (!s.bridge_file.empty()) {
            std::error_code ignored;
            std::filesystem::remove(s.bridge_file, ignored);
        }
    });
}

// The whole text must be a number: "8080" is accepted, while an empty text, "80x", " 80", "-1" and
// "70000" are errors. So is "0", which would otherwise mean a free port to `listen_on`.
Result<std::uint16_t> parse_bridge_port(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end beside it
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value == 0 || value > 65535)
        return Error("MIRROWLANE_BRIDGE_PORT is \"" + std::string(text) + "\", not a port number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

}  // namespace mirrowlane::platform
