/*
 * Carries both directions of a JSON-RPC session at once. Peer::request files a Pending entry under
 * a fresh id, sends, and sleeps on `changed` until that entry has an outcome. Pool threads take
 * turns holding `reading`: the holder receives a line and, through handle_line, settles the
 * matching entry, passes on a notification, or gets back a job to run after giving up the turn.
 * When receiving ends, end() settles what still waits and stops running handlers. `mutex` guards
 * the session's maps and end flag, `threads_mutex` the pool; the destructor closes the transport,
 * waits for the end, then joins.
 */
#include "core/mcp/peer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "core/json/writer.hpp"

namespace mirrowlane::mcp {

namespace {

constexpr std::string_view kConnectionClosed = "The MCP connection closed";

// Shared by the waiting request() call and the `pending` map, so it outlives its removal from the
// map. `outcome` is written and tested under State::mutex, and its index tells request() which of
// the three endings it got.
struct Pending {
    // Set once: the result, the peer's error answer, or the session's end.
    std::optional<std::variant<json::Value, RpcError, Error>> outcome;
    std::function<void(const json::Value&)> on_progress;
};

json::Value error_object(const RpcError& error) {
    json::Value e = {{"code", error.code}, {"message", error.message}};
    if (error.data) e["data"] = *error.data;
    return e;
}

// Fractions, booleans and containers are refused. A null id does not get this far, since
// handle_line counts it as no id at all.
bool is_valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

std::string rpc_error_text(const RpcError& error) {
    return "MCP error " + std::to_string(error.code) + ": " + error.message;
}

struct Peer::State {
    // Set, like `handlers`, before the first thread starts; the threads then use both without a
    // lock.
    std::unique_ptr<Transport> transport;
    PeerHandlers handlers;

    // Guards `pending`, `incoming`, `next_id`, `ended` and the outcomes. It is released before a
    // message is sent or a handler or progress sink is called.
    mutable std::mutex mutex;
    // The waits take a stop token, which plain std::condition_variable does not support. All
    // waiters share this one variable, so wake-ups use notify_all and each waiter tests its own
    // condition again.
    mutable std::condition_variable_any changed;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending;
    // The peer's requests being handled, by their id's JSON text.
    std::map<std::string, std::stop_source> incoming;
    std::int64_t next_id = 0;
    bool ended = false;

    // Leader and followers: the thread holding `reading` reads the next message; when it is a
    // request, that thread hands the reading on and answers it, so a request's answer never
    // waits for another thread to wake up.
    std::mutex reading;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::size_t available = 0;  // threads not busy answering a request
    std::size_t max_threads = 8;

    // A failed send is dropped, as there is no caller to tell. No State lock is held, so the
    // transport has to cope with sends from several threads while another sits in receive().
    void send_value(const json::Value& message) { (void)transport->send(json::to_text(message)); }

    void send_error(const json::Value& id, const RpcError& error) {
        send_value({{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(error)}});
    }

    bool has_ended() const {
        std::lock_guard lock(mutex);
        return ended;
    }

    // Called with `threads_mutex` held.
    void spawn() {
        ++available;
        threads.emplace_back([this] { serve(); });
    }

    void serve() {
        for (;;) {
            std::unique_lock turn(reading);
            // Threads queued for the turn get it one after another once the session is over; this
            // test sends each of them home instead of into receive() again.
            if (has_ended()) return;
            auto message = transport->receive();
            // A failed read and an end of input both finish the session.
            if (!message || !*message) {
                end();
                return;
            }
            std::function<void()> job = handle_line(**message);
            // No job means the message was dealt with while the turn was held, which keeps
            // responses and notifications in arrival order.
            if (!job) continue;
            {
                // With one thread and a limit of 8, taking a request drops `available` from 1 to 0
                // and spawn() brings it back to 1. At the limit nobody is added, and reading
                // pauses until a job ends. Spawning comes before the turn is released: end() also
                // runs under the turn, so no thread can be added after `ended` is set, which the
                // destructor relies on.
                std::lock_guard lock(threads_mutex);
                // Someone must go on reading while this thread answers.
                if (--available == 0 && threads.size() < max_threads) spawn();
            }
            turn.unlock();
            job();
            std::lock_guard lock(threads_mutex);
            ++available;
        }
    }

    // Runs on the thread that holds the reading turn. Outcomes already set stay, so a response
    // that arrived just before the end still reaches its caller; later requests are refused by the
    // `ended` test in request().
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        for (auto& [id, waiting] : pending)
            if (!waiting->outcome)
                waiting->outcome.emplace(std::in_place_index<2>, Error(std::string(kConnectionClosed)));
        // Stop callbacks registered by a handler run inside this call, with `mutex` held, so they
        // must not call anything that takes it, such as closed().
        for (auto& [id, source] : incoming) source.request_stop();
        changed.notify_all();
    }

    // Handles a response or a notification at once; answers the job that answers a request.
    std::function<void()> handle_line(const std::string& line) {
        auto parsed = json::parse_value(line);
        if (!parsed) {
            send_error(nullptr, {kParseError, "Parse error", std::nullopt});
            return {};
        }
        json::Value& message = *parsed;
        if (!message.is_object()) {
            send_error(nullptr, {kInvalidRequest, "Invalid Request", std::nullopt});
            return {};
        }
        const auto method = message.find("method");
        const auto id = message.find("id");
        // A null id counts as missing: with a method the message is taken as a notification, and
        // without one it is ignored.
        const bool has_id = id != message.end() && !id->is_null();
        if (method != message.end()) {
            if (!method->is_string() || (has_id && !is_valid_id(*id))) {
                send_error(has_id ? *id : json::Value(), {kInvalidRequest, "Invalid Request", std::nullopt});
                return {};
            }
            json::Value params = message.contains("params") ? message["params"] : json::Value::object();
            if (has_id) return start_request(*id, method->get<std::string>(), std::move(params));
            handle_notification(method->get<std::string>(), params);
            return {};
        }
        if (has_id && (message.contains("result") || message.contains("error"))) handle_response(*id, message);
        else if (has_id) send_error(*id, {kInvalidRequest, "Invalid Request", std::nullopt});
        return {};
    }

    void handle_response(const json::Value& id, const json::Value& message) {
        // request() hands out integer ids, so a string such as "1" cannot belong to one of them.
        if (!id.is_number_integer()) return;
        std::lock_guard lock(mutex);
        auto it = pending.find(id.get<std::int64_t>());
        // An unknown id is normal here: the request may have timed out or been cancelled, which
        // removes its entry. The first outcome wins.
        if (it == pending.end() || it->second->outcome) return;
        if (auto error = message.find("error"); error != message.end()) {
            // Starts out as kInternalError with an empty message, and each member of the wrong
            // type leaves its default in place.
            RpcError e;
            if (error->is_object()) {
                if (auto code = error->find("code"); code != error->end() && code->is_number_integer())
                    e.code = code->get<int>();
                if (auto text = error->find("message"); text != error->end() && text->is_string())
                    e.message = text->get<std::string>();
                if (auto data = error->find("data"); data != error->end()) e.data = *data;
            }
            it->second->outcome.emplace(std::in_place_index<1>, std::move(e));
        } else {
            // handle_line passes on messages with a "result" or an "error", so without an error
            // the result is there to read.
            it->second->outcome.emplace(std::in_place_index<0>, message["result"]);
        }
        changed.notify_all();
    }

    void handle_notification(const std::string& method, const json::Value& params) {
        if (method == "notifications/cancelled") {
            if (!params.is_object() || !params.contains("requestId")) return;
            std::lock_guard lock(mutex);
            // The key is the id's JSON text, as in start_request, so the number 7 and the string
            // "7" name different requests.
            auto it = incoming.find(json::to_text(params["requestId"]));
            if (it != incoming.end()) it->second.request_stop();
            return;
        }
        if (method == "notifications/progress") {
            // Copied under the lock and called after it is released, so the sink may use closed()
            // or notify(). It still runs with the reading turn held: a sink that waits in
            // request() would block the thread that should read the response.
            std::function<void(const json::Value&)> sink;
            if (params.is_object() && params.contains("progressToken") && params["progressToken"].is_number_integer()) {
                std::lock_guard lock(mutex);
                auto it = pending.find(params["progressToken"].get<std::int64_t>());
                if (it != pending.end()) sink = it->second->on_progress;
            }
            if (sink) sink(params);
            else if (handlers.notification) handlers.notification(method, params);
            return;
        }
        if (handlers.notification) handlers.notification(method, params);
    }

    // Registers the request while the turn to read is still held, so a cancellation in the very
    // next message finds it. The returned job keeps a plain `this`, which stays valid because the
    // destructor joins the threads before the state goes.
    std::function<void()> start_request(json::Value id, std::string method, json::Value params) {
        std::stop_source source;
        const std::string key = json::to_text(id);
        {
            std::lock_guard lock(mutex);
            if (ended) return {};
            incoming.insert_or_assign(key, source);
        }
        return [this, id = std::move(id), method = std::move(method), params = std::move(params), source, key] {
            RequestContext context;
            context.id = id;
            context.stop = source.get_token();
            json::Value token;
            if (params.is_object())
                if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object())
                    if (auto t = meta->find("progressToken"); t != meta->end()) token = *t;
            if (!token.is_null()) {
                context.progress = [this, token](double progress, std::optional<double> total,
                                                 std::optional<std::string> text) {
                    json::Value p = {{"progressToken", token}, {"progress", progress}};
                    if (total) p["total"] = *total;
                    if (text) p["message"] = *text;
                    send_value({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", p}});
                };
            } else {
                // An empty function stands in when no token came, so handlers can call `progress`
                // without testing it.
                context.progress = [](double, std::optional<double>, std::optional<std::string>) {};
            }
            // The answer when no request handler is set; its message is the method's name.
            Answer answer(std::unexpect, RpcError{kMethodNotFound, method, std::nullopt});
            if (handlers.request) {
                // An exception leaving the job would leave the thread's function and terminate the
                // process, so it becomes an error answer.
                try {
                    answer = handlers.request(method, params, context);
                } catch (const std::exception& e) {
                    answer = Answer(std::unexpect, RpcError{kInternalError, e.what(), std::nullopt});
                } catch (...) {
                    answer = Answer(std::unexpect, RpcError{kInternalError, "Internal error", std::nullopt});
                }
            }
            {
                // Once the entry is gone a late cancellation finds nothing, and the answer goes
                // out.
                std::lock_guard lock(mutex);
                incoming.erase(key);
            }
            // A request the peer cancelled gets no answer.
            if (source.stop_requested()) return;
            if (answer) {
                json::Value response = json::Value::object();
                response["jsonrpc"] = "2.0";
                response["id"] = id;
                response["result"] = std::move(*answer);
                send_value(response);
            } else send_error(id, answer.error());
        };
    }
};

Peer::Peer(std::unique_ptr<Transport> transport, PeerHandlers handlers, std::size_t workers)
    : state_(std::make_shared<State>()) {
    state_->transport = std::move(transport);
    state_->handlers = std::move(handlers);
    // At least two threads, so that one can read while the other answers.
    state_->max_threads = std::max<std::size_t>(workers, 2);
    // The new thread may take a request and reach spawn() itself before this call has finished
    // adding it to `threads`.
    std::lock_guard lock(state_->threads_mutex);
    state_->spawn();
}

// Must not run on one of the peer's own threads, which would end up waiting for itself. It also
// counts on close() making a blocked receive() return.
Peer::~Peer() {
    close();
    // Every thread was started before the end was seen, by the thread then holding the turn to
    // read; answers still being worked out finish here and go nowhere.
    wait_closed();
    // Joined without the lock, because a thread finishing its job still takes `threads_mutex` to
    // raise `available`.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->threads_mutex);
        threads.swap(state_->threads);
    }
    for (auto& thread : threads) thread.join();
}

Result<json::Value> Peer::request(std::string_view method, json::Value params, const RequestOptions& options) {
    State& s = *state_;
    auto waiting = std::make_shared<Pending>();
    waiting->on_progress = options.on_progress;
    std::int64_t id;
    {
        // Filed before the send, since the response may be read by another thread before send()
        // returns. The first id is 1.
        std::lock_guard lock(s.mutex);
        if (s.ended) return Error(std::string(kConnectionClosed));
        id = ++s.next_id;
        s.pending.emplace(id, waiting);
    }
    // The request's id doubles as its progress token, which lets handle_notification find the sink
    // through `pending`. Null params become an object to hold "_meta".
    if (options.on_progress) {
        if (!params.is_object()) params = json::Value::object();
        params["_meta"]["progressToken"] = id;
    }
    json::Value message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    if (auto sent = s.transport->send(json::to_text(message)); !sent) {
        std::lock_guard lock(s.mutex);
        s.pending.erase(id);
        return std::move(sent).error().context(std::string(kConnectionClosed));
    }

    std::unique_lock lock(s.mutex);
    // The wait returns the condition's value, so an answer already there when the stop or the
    // deadline comes still counts. The time limit starts after the send.
    const bool limited = options.timeout.count() > 0;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool answered;
    if (limited)
        answered = s.changed.wait_until(lock, options.stop, deadline, [&] { return waiting->outcome.has_value(); });
    else answered = s.changed.wait(lock, options.stop, [&] { return waiting->outcome.has_value(); });
    // From here on a late response is ignored, and late progress goes to the general notification
    // handler.
    s.pending.erase(id);
    if (!answered) {
        const bool stopped = options.stop.stop_requested();
        lock.unlock();
        const char* reason = stopped ? "The request was cancelled" : "The request timed out";
        (void)notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
        if (stopped) return Error(ErrorKind::cancelled, "The MCP request was cancelled");
        return Error(ErrorKind::timed_out, "The MCP request timed out");
    }
    auto outcome = std::move(*waiting->outcome);
    lock.unlock();
    switch (outcome.index()) {
    case 0: return std::get<0>(std::move(outcome));
    case 1: return Error(rpc_error_text(std::get<1>(outcome)));
    default: return std::get<2>(std::move(outcome));
    }
}

Result<void> Peer::notify(std::string_view method, json::Value params) {
    json::Value message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    return state_->transport->send(json::to_text(message));
}

void Peer::close() { state_->transport->close(); }

bool Peer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

void Peer::wait_closed() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ended; });
}

}  // namespace mirrowlane::mcp
