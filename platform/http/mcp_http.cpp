#include "platform/http/mcp_http.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/ai/sse.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace mirrowlane::platform::http {

namespace {

constexpr int kTransportErrorCode = -32000;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

class McpHttpTransport final : public mcp::Transport {
public:
    McpHttpTransport(const Client& client, McpHttpOptions options) : client_(client), options_(std::move(options)) {}
    ~McpHttpTransport() override { close(); }

    Result<std::optional<std::string>> receive() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !inbox_.empty() || closed_; });
        if (inbox_.empty()) return std::optional<std::string>();
        std::string message = std::move(inbox_.front());
        inbox_.pop_front();
        return std::optional<std::string>(std::move(message));
    }

    Result<void> send(std::string_view message) override {
        auto parsed = json::parse_value(message);
        if (!parsed) return Error("An MCP message is not JSON");
        json::Value id;
        bool initialize = false;
        if (parsed->is_object() && parsed->contains("method") && parsed->contains("id")) {
            id = (*parsed)["id"];
            initialize = (*parsed)["method"] == "initialize";
        }
        {
            std::lock_guard lock(mutex_);
            if (closed_) return Error("The MCP connection closed");
            if (initialize) initialize_id_ = id;
            reap();
        }
        std::string body(message);
        if (id.is_null()) {
            // Notifications and our answers go out in order: the server must see
            // "notifications/initialized" before the next request.
            post(std::move(body), id);
            return {};
        }
        std::lock_guard lock(mutex_);
        auto& worker = workers_.emplace_back();
        worker.done = std::make_shared<std::atomic<bool>>(false);
        worker.thread = std::thread([this, body = std::move(body), id, done = worker.done]() mutable {
            post(std::move(body), id);
            done->store(true);
        });
        return {};
    }

    void close() override {
        std::list<Worker> workers;
        std::optional<std::string> session;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            workers.swap(workers_);
            session = session_id_;
        }
        stop_.request_stop();
        changed_.notify_all();
        for (auto& w : workers) w.thread.join();
        if (session) {
            // Tells the server the session is over; a server that keeps none answers 405.
            Request r;
            r.method = Method::delete_;
            r.url = options_.url;
            r.resolve = options_.resolve;
            add_headers(r.headers, session, version());
            r.timeout = std::chrono::seconds(5);
            // The answer is thrown away: none past the limit is held meanwhile.
            r.body_limit = options_.max_body;
            (void)client_.send(r);
        }
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Called with `mutex_` held.
    void reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::optional<std::string> version() {
        std::lock_guard lock(mutex_);
        return protocol_version_;
    }

    void add_headers(Headers& headers, const std::optional<std::string>& session,
                     const std::optional<std::string>& version) const {
        if (session) headers.add("Mcp-Session-Id", *session);
        if (version) headers.add("MCP-Protocol-Version", *version);
        if (options_.bearer_token) headers.add("Authorization", "Bearer " + *options_.bearer_token);
    }

    void deliver(std::string message) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The version the handshake settled on goes with every later request.
        if (!initialize_id_.is_null()) {
            auto parsed = json::parse_value(message);
            if (parsed && parsed->is_object() && parsed->value("id", json::Value()) == initialize_id_) {
                const json::Value& result = parsed->value("result", json::Value());
                if (result.is_object() && result.contains("protocolVersion") && result["protocolVersion"].is_string())
                    protocol_version_ = result["protocolVersion"].get<std::string>();
                initialize_id_ = nullptr;
            }
        }
        inbox_.push_back(std::move(message));
        changed_.notify_all();
    }

    // A request whose exchange failed is answered here, so that its caller does not wait on.
    void fail(const json::Value& id, std::string reason) {
        if (id.is_null()) return;
        json::Value answer = {{"jsonrpc", "2.0"},
                              {"id", id},
                              {"error", {{"code", kTransportErrorCode}, {"message", std::move(reason)}}}};
        deliver(json::to_text(answer));
    }

    // One body of JSON: a message or a batch of them.
    void deliver_json(std::string_view text) {
        auto parsed = json::parse_value(text);
        if (!parsed) return;
        if (parsed->is_array()) {
            for (const auto& m : *parsed) deliver(json::to_text(m));
        } else {
            deliver(std::string(text));
        }
    }

    void post(std::string body, const json::Value& id) {
        std::optional<std::string> session, version_now;
        {
            std::lock_guard lock(mutex_);
            session = session_id_;
            version_now = protocol_version_;
        }
        Request r;
        r.method = Method::post;
        r.url = options_.url;
        r.resolve = options_.resolve;
        r.headers.add("Content-Type", "application/json");
        r.headers.add("Accept", "application/json, text/event-stream");
        add_headers(r.headers, session, version_now);
        r.body = std::move(body);
        // A request's answer may stream for as long as the call runs; a notification is only
        // acknowledged, and a server that hangs on it must not hold its sender.
        if (id.is_null()) r.timeout = std::chrono::seconds(5);
        r.body_limit = options_.max_body;

        int status = 0;
        bool stream = false;
        bool answered = false;
        std::string collected;
        ai::SseBuffer events;
        std::optional<std::string> failure;
        StreamHandlers handlers;
        handlers.on_head = [&](const ResponseHead& head) -> Result<Flow> {
            status = head.status;
            if (auto s = head.headers.find("Mcp-Session-Id")) {
                std::lock_guard lock(mutex_);
                session_id_ = std::string(*s);
            }
            if (auto type = head.headers.find("Content-Type")) stream = starts_with_ci(*type, "text/event-stream");
            // A stream may run for as long as the call does; its events are bounded one by one.
            return status < 300 && stream ? Flow::unlimited : Flow::proceed;
        };
        handlers.on_chunk = [&](std::string_view chunk) -> Result<Flow> {
            if (status >= 300 || !stream) {
                collected.append(chunk);
                return Flow::proceed;
            }
            auto fed = events.feed(chunk, [&](std::string_view data) -> Result<bool> {
                if (data.size() > options_.max_body) return Error("The MCP server's event exceeds 4 MiB");
                answered = true;
                deliver(std::string(data));
                return true;
            });
            if (!fed) {
                failure = "The MCP server's event exceeds 4 MiB";
                return Flow::stop;
            }
            return Flow::proceed;
        };
        auto done = client_.stream(r, stop_.get_token(), handlers);
        if (stop_.stop_requested()) return;
        if (!done && done.error().kind() == ErrorKind::too_long) failure = "The MCP server's answer exceeds 4 MiB";
        if (failure) return fail(id, *failure);
        if (!done) return fail(id, done.error().joined());
        if (status >= 300) {
            if (status == 404 && session) return fail(id, "The MCP server ended the session");
            return fail(id, "The MCP server answered HTTP " + std::to_string(status));
        }
        if (!stream && !collected.empty()) {
            deliver_json(collected);
            answered = true;
        }
        // A request answered by neither a message nor a stream would be waited for forever.
        if (!answered && !id.is_null()) fail(id, "The MCP server sent no answer");
    }

    Client client_;
    McpHttpOptions options_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    json::Value initialize_id_;
    std::list<Worker> workers_;
};

}  // namespace

std::unique_ptr<mcp::Transport> mcp_http_transport(const Client& client, McpHttpOptions options) {
    return std::make_unique<McpHttpTransport>(client, std::move(options));
}

}  // namespace mirrowlane::platform::http
