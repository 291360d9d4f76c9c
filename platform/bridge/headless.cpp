#include "platform/bridge/headless.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/atomic_file.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "platform/bridge/wire.hpp"

namespace mirrowlane::platform {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Every connection holds a thread for its life: an /events stream does for hours, a call for as
// long as its command runs. Threads start on demand up to this many.
constexpr std::size_t kMaxServerThreads = 128;
// Idle browser connections are closed soon, so that stopping never waits long for them.
constexpr time_t kKeepAliveSeconds = 2;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr std::size_t kTokenBytes = 32;

// httplib's own pool has a fixed handful of threads, which long streams and waiting calls
// would use up. This one starts a thread whenever no idle one is there to take a job.
class ElasticPool final : public httplib::TaskQueue {
public:
    explicit ElasticPool(std::size_t max_threads) : max_threads_(max_threads) {}

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (jobs_.size() > idle_ && threads_.size() < max_threads_)
                threads_.emplace_back([this] { work(); });
        }
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        // No enqueue comes after shutdown, so the list is stable here.
        for (auto& thread : threads_) thread.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The NDJSON lines on their way to the /events streams.
class EventHub {
public:
    struct Stream {
        std::string queued;
    };

    void send(std::string line) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (streams_.empty()) {
                pending_bytes_ += line.size();
                pending_.push_back(std::move(line));
                while (pending_.size() > kPendingMessages || pending_bytes_ > kPendingBytes) {
                    pending_bytes_ -= pending_.front().size();
                    pending_.pop_front();
                }
            } else {
                for (auto& stream : streams_) stream->queued += line;
            }
        }
        ready_.notify_all();
    }

    std::shared_ptr<Stream> open() {
        auto stream = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        for (auto& line : pending_) stream->queued += line;
        pending_.clear();
        pending_bytes_ = 0;
        streams_.push_back(stream);
        return stream;
    }

    void close(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }

    // Waits for the stream's next lines; false once the hub is closed and the stream drained.
    bool next(Stream& stream, std::string& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !stream.queued.empty(); });
        if (stream.queued.empty()) return false;
        out.clear();
        out.swap(stream.queued);
        return true;
    }

    void close_all() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::list<std::shared_ptr<Stream>> streams_;
    std::deque<std::string> pending_;
    std::size_t pending_bytes_ = 0;
    bool closed_ = false;
};

// Calls waiting for their answers; stopping releases them all.
struct CallBoard {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
};

struct PendingCall {
    std::shared_ptr<CallBoard> board;
    // Both guarded by board->mutex.
    std::optional<Answer> answer;
    bool dropped = false;

    void settle(std::optional<Answer> given) {
        {
            std::lock_guard lock(board->mutex);
            if (answer || dropped) return;
            if (given) answer = std::move(given);
            else dropped = true;
        }
        board->changed.notify_all();
    }
};

// Lives in the resolver's callback: when the last copy of the resolver goes without an answer,
// the waiting request is told instead of hanging forever.
struct DropWatch {
    explicit DropWatch(std::shared_ptr<PendingCall> watched) : call(std::move(watched)) {}
    DropWatch(const DropWatch&) = delete;
    DropWatch& operator=(const DropWatch&) = delete;
    ~DropWatch() { call->settle(std::nullopt); }

    std::shared_ptr<PendingCall> call;
};

void answer_text(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(json_string(text), "application/json");
}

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

Result<std::string> new_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return Error("The random number generator failed");
    return hex(bytes);
}

}  // namespace

struct HeadlessBridge::State {
    HeadlessOptions options;
    std::uint16_t port = 0;
    std::string token;
    std::string host;    // "127.0.0.1:N"
    std::string origin;  // "http://127.0.0.1:N"
    std::string policy;
    std::filesystem::path bridge_file;

    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listener_ended = false;
    std::once_flag stopped;

    std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
    std::shared_ptr<const Outlet> outlet;
    std::shared_ptr<CallBoard> board = std::make_shared<CallBoard>();

    std::mutex assets_mutex;
    std::map<std::string_view, std::shared_ptr<const std::string>> decompressed_assets;

    // Host and Origin first, so a foreign page learns nothing about the token.
    bool admit(const httplib::Request& req, httplib::Response& res, bool needs_token) const {
        if (req.get_header_value("Host") != host) {
            answer_text(res, 403, "This server answers only requests to " + host);
            return false;
        }
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
            answer_text(res, 403, "Requests from another origin are refused");
            return false;
        }
        if (needs_token && !token_matches(req.get_header_value("Authorization"))) {
            answer_text(res, 401, "The bridge token is missing or wrong");
            return false;
        }
        return true;
    }

    bool token_matches(std::string_view header) const {
        constexpr std::string_view kScheme = "Bearer ";
        if (header.size() != kScheme.size() + token.size()) return false;
        for (std::size_t i = 0; i < kScheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(header[i])) !=
                std::tolower(static_cast<unsigned char>(kScheme[i])))
                return false;
        return CRYPTO_memcmp(header.data() + kScheme.size(), token.data(), token.size()) == 0;
    }

    Result<std::shared_ptr<const std::string>> asset_bytes(const EmbeddedFile& file) {
        {
            std::lock_guard lock(assets_mutex);
            if (auto it = decompressed_assets.find(file.path); it != decompressed_assets.end()) return it->second;
        }
        auto bytes = std::make_shared<const std::string>(TRY(decompressed(file)));
        std::lock_guard lock(assets_mutex);
        return decompressed_assets.emplace(file.path, std::move(bytes)).first->second;
    }

    void serve_call(const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res, true)) return;
        const std::string command = req.matches[1];

        auto payload = read_call_payload(media_type_of(req.get_header_value("Content-Type")), req.body);
        if (!payload) return answer_text(res, 400, payload.error().joined());

        auto call = std::make_shared<PendingCall>();
        call->board = board;
        auto watch = std::make_shared<DropWatch>(call);
        Resolver resolver([call, watch](Answer answer) { call->settle(std::move(answer)); });
        watch.reset();
        options.deliver(Invocation{.command = command,
                                   .payload = std::move(*payload),
                                   .resolver = std::move(resolver),
                                   .outlet = outlet});

        std::unique_lock lock(board->mutex);
        board->changed.wait(lock, [&] { return call->answer || call->dropped || board->stopping; });
        if (!call->answer) {
            if (call->dropped) return answer_text(res, 500, "Command " + command + " ended without an answer");
            return answer_text(res, 503, "The program is stopping");
        }
        auto reply = wire_reply(std::move(*call->answer), command);
        lock.unlock();
        res.status = reply.status;
        res.set_content(std::move(reply.body), std::string(reply.media_type));
    }

    void serve_events(const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res, true)) return;
        auto stream = hub->open();
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "application/x-ndjson",
            [hub = hub, stream](std::size_t, httplib::DataSink& sink) {
                std::string lines;
                if (!hub->next(*stream, lines)) {
                    sink.done();
                    return true;
                }
                return sink.write(lines.data(), lines.size());
            },
            [hub = hub, stream](bool) { hub->close(stream); });
    }

    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res, false)) return;
        const EmbeddedFile* file = find_page_file(options.assets, req.path);
        res.set_header("Content-Security-Policy", policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        if (!file) {
            res.set_header("Cache-Control", "no-store");
            return answer_text(res, 404, find_file(options.assets, "/index.html") ? "Not found"
                                                                               : "The front-end is not part of this build");
        }
        auto bytes = asset_bytes(*file);
        if (!bytes) return answer_text(res, 500, bytes.error().joined());
        res.set_header("Cache-Control", std::string(page_cache_control(*file)));
        res.status = 200;
        res.set_content(**bytes, std::string(file->media_type));
    }
};

HeadlessBridge::HeadlessBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

HeadlessBridge::~HeadlessBridge() { stop(); }

Result<std::unique_ptr<HeadlessBridge>> HeadlessBridge::start(HeadlessOptions options) {
    if (!options.deliver) invariant_failed("headless bridge without a deliverer");
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->token = TRY(new_token());
    State& s = *state;

    auto outlet = std::make_shared<Outlet>();
    outlet->channel = [hub = s.hub](std::uint64_t id, std::string_view message) {
        hub->send(channel_line(id, message) + "\n");
    };
    outlet->event = [hub = s.hub](std::string_view name, std::string_view payload) {
        hub->send(event_line(name, payload) + "\n");
    };
    s.outlet = std::move(outlet);

    auto& server = s.server;
    server.new_task_queue = [] { return new ElasticPool(kMaxServerThreads); };
    server.set_address_family(AF_INET);
    server.set_tcp_nodelay(true);
    // httplib's default adds SO_REUSEPORT, which would let a second program share a busy port.
    socket_t listening = INVALID_SOCKET;
    server.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kMaxRequestBody);
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413) answer_text(res, 413, "The request body is larger than 64 MiB");
        else if (res.status == 404) answer_text(res, 404, "Not found");
        else answer_text(res, res.status, "The request could not be read");
        return httplib::Server::HandlerResponse::Handled;
    }));
    server.Post(R"(/ipc/(.*))", [&s](const httplib::Request& req, httplib::Response& res) { s.serve_call(req, res); });
    server.Get("/events", [&s](const httplib::Request& req, httplib::Response& res) { s.serve_events(req, res); });
    server.Get(R"(/.*)", [&s](const httplib::Request& req, httplib::Response& res) { s.serve_asset(req, res); });

    if (s.options.port) {
        errno = 0;
        if (!server.bind_to_port(kHost, *s.options.port)) {
            const int err = errno;
            std::string message = "Cannot listen on 127.0.0.1:" + std::to_string(*s.options.port);
            if (err != 0) message += std::string(": ") + std::strerror(err);
            return Error(std::move(message));
        }
        s.port = *s.options.port;
    } else {
        const int port = server.bind_to_any_port(kHost);
        if (port <= 0) return Error("Cannot listen on a free port of 127.0.0.1");
        s.port = static_cast<std::uint16_t>(port);
    }
    // The library listens with a backlog of 5; a page opening its connections at once, or many
    // calls at once, would see connections dropped. Listening again only raises the backlog.
    if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
    server.set_socket_options([](socket_t) {});
    s.host = std::string(kHost) + ":" + std::to_string(s.port);
    s.origin = "http://" + s.host;
    s.policy = page_policy(s.options.security_policy, s.origin, s.options.assets.csp_hashes);

    s.listener = std::thread([&s] {
        s.server.listen_after_bind();
        s.listener_ended = true;
    });
    // stop() must find the server running, or it would not end the listening loop.
    while (!s.server.is_running() && !s.listener_ended) std::this_thread::yield();
    if (!s.server.is_running()) {
        s.listener.join();
        return Error("Cannot serve on " + s.host);
    }

    auto bridge = std::unique_ptr<HeadlessBridge>(new HeadlessBridge(std::move(state)));
    State& st = *bridge->state_;
    st.bridge_file = st.options.data_directory / kBridgeFileName;
    // A stale .tmp could be open elsewhere with a wider mode; the token goes only into a new file.
    std::error_code ignored;
    std::filesystem::remove(st.bridge_file.string() + ".tmp", ignored);
    const std::string text = "{\"port\":" + std::to_string(st.port) + ",\"token\":\"" + st.token + "\"}";
    if (auto written = write_file_atomically(st.bridge_file, text, 0600); !written) {
        bridge->stop();
        return std::move(written).error().context("Cannot write " + st.bridge_file.string());
    }
    return bridge;
}

std::uint16_t HeadlessBridge::port() const { return state_->port; }

std::string HeadlessBridge::address() const { return state_->origin + "/#token=" + state_->token; }

std::shared_ptr<const Outlet> HeadlessBridge::outlet() const { return state_->outlet; }

void HeadlessBridge::stop() {
    std::call_once(state_->stopped, [&s = *state_] {
        // The listening socket closes first, so nothing new arrives while the rest winds down.
        s.server.stop();
        {
            std::lock_guard lock(s.board->mutex);
            s.board->stopping = true;
        }
        s.board->changed.notify_all();
        s.hub->close_all();
        if (!s.bridge_file.empty()) {
            std::error_code ignored;
            std::filesystem::remove(s.bridge_file, ignored);
        }
        if (s.listener.joinable()) s.listener.join();
    });
}

Result<std::uint16_t> parse_bridge_port(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value == 0 || value > 65535)
        return Error("MIRROWLANE_BRIDGE_PORT is \"" + std::string(text) + "\", not a port number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

}  // namespace mirrowlane::platform
