/*
 * Runs an HTTP server on the loopback address that records each GET or POST and answers it from a
 * queue of scripted replies, then from a responder once the queue is empty, and with a 500 if
 * there is neither. Test threads fill the queue while server threads drain it, so both go through
 * one mutex-guarded State. The free functions at the end build replies as lists of chunks, which
 * the constructor's handler later writes out one at a time.
 */
#include "tests/fakes/ai/fake_provider.hpp"

#include <httplib.h>

#include <algorithm>

namespace mirrowlane::fakes {

namespace {

std::string lower(std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// The mutex guards every other field. A scripted reply is used once, while the responder stays
// until it is replaced.
struct FakeProvider::State {
    std::mutex mutex;
    std::deque<ScriptedReply> script;
    std::function<ScriptedReply(const RecordedRequest&)> responder;
    std::vector<RecordedRequest> requests;
};

// Only the asked name is lowered, since the handler stores names in lower case. The first match
// wins, and an absent header reads the same as an empty one; has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == lower(std::string(name))) return v;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == lower(std::string(name))) return true;
    return false;
}

FakeProvider::FakeProvider() : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
    auto state = state_;
    auto handler = [state](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        // The target keeps the query string, which the path lacks.
        r.path = req.target.empty() ? req.path : req.target;
        for (const auto& [k, v] : req.headers) {
            std::string name = lower(k);
            // httplib adds these on its own side.
            if (name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port")
                continue;
            r.headers.emplace_back(name, v);
        }
        r.body = req.body;
        ScriptedReply reply;
        std::function<ScriptedReply(const RecordedRequest&)> responder;
        {
            std::lock_guard lock(state->mutex);
            // Recorded before an answer is chosen, so a test can see a request whose responder or
            // stream is still waiting.
            state->requests.push_back(r);
            if (state->script.empty() && state->responder) {
                // Called unlocked: a responder may look at the requests itself.
                responder = state->responder;
            } else if (state->script.empty()) {
                reply.status = 500;
                reply.chunks = {"{\"error\":\"no scripted reply\"}"};
            } else {
                // Taken and removed under one lock, so two simultaneous requests cannot get the
                // same reply.
                reply = std::move(state->script.front());
                state->script.pop_front();
            }
        }
        if (responder) reply = responder(r);
        res.status = reply.status;
        std::string content_type = "application/json";
        for (const auto& [k, v] : reply.headers) {
            // Kept apart because the body setters below take the content type as an argument.
            if (lower(k) == "content-type") content_type = v;
            else res.set_header(k, v);
        }
        // An answer that has no body gets none: bytes after its head would stand on a kept
        // connection as the start of the next answer.
        if (reply.status == 204 || reply.status == 304) return;
        // Sent as one whole body, so delay, gap, cut and before_chunk have no effect here.
        if (reply.at_once) {
            std::string body;
            for (const std::string& chunk : reply.chunks) body += chunk;
            res.set_content(body, content_type);
            return;
        }
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        const bool cut = reply.cut;
        const auto delay = reply.delay;
        const auto gap = reply.gap;
        auto before_chunk = std::move(reply.before_chunk);
        // httplib calls this repeatedly after the handler has returned, so it owns all it needs.
        // Each call sends one chunk, and the call after the last one ends the stream.
        res.set_chunked_content_provider(content_type,
                                         [chunks, cut, delay, gap, before_chunk,
                                          index = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                             if (index == 0 && delay.count() > 0) std::this_thread::sleep_for(delay);
                                             // The gap also comes before the ending call: three
                                             // chunks with a 10 ms gap wait 30 ms in all.
                                             if (index > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
                                             if (index < chunks->size()) {
                                                 if (before_chunk) before_chunk(index);
                                                 const std::string& c = (*chunks)[index++];
                                                 // A zero-length chunk would mark the end of a
                                                 // chunked body, so an empty one is skipped, though
                                                 // its waits still happen.
                                                 if (!c.empty()) sink.write(c.data(), c.size());
                                                 return true;
                                             }
                                             // Returning false drops the connection without the
                                             // closing chunk, so the client sees a broken-off
                                             // body.
                                             if (cut) return false;
                                             sink.done();
                                             return true;
                                         });
    };
    // Each piece goes out as written, as a provider sends it: on a connection kept for the next
    // request a small write would otherwise wait for the acknowledgement of the one before.
    server_->set_tcp_nodelay(true);
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Binding before the thread starts makes the port known to origin() as soon as construction
    // ends.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
    // Stopping ends the accept loop, which lets the join return. A responder or before_chunk still
    // blocked would hold the join up, so it must be let go first.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeProvider::reply(ScriptedReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->script.push_back(std::move(reply));
}

void FakeProvider::respond(std::function<ScriptedReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(state_->mutex);
    // A request that has already copied the old responder still finishes with it.
    state_->responder = std::move(responder);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, as server threads may append once the lock is gone.
    return state_->requests;
}

ScriptedReply json_reply(const json::Value& body, int status) {
    ScriptedReply r;
    r.status = status;
    r.chunks = {body.dump()};
    return r;
}

// One event makes one chunk, so gaps and before_chunk indexes count events; the done marker adds
// one more at the end.
ScriptedReply sse_reply(const std::vector<json::Value>& events, bool done_marker) {
    ScriptedReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (const auto& e : events) {
        std::string chunk;
        if (e.is_object() && e.contains("type") && e["type"].is_string())
            chunk += "event: " + e["type"].get<std::string>() + "\n";
        chunk += "data: " + e.dump() + "\n\n";
        r.chunks.push_back(std::move(chunk));
    }
    if (done_marker) r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

ScriptedReply responses_text(std::string_view text, std::size_t piece) {
    std::vector<json::Value> events;
    // The piece size must be above zero or the loop never advances. Ten bytes in pieces of 4 give
    // deltas of 4, 4 and 2.
    for (std::size_t at = 0; at < text.size(); at += piece)
        events.push_back({{"type", "response.output_text.delta"}, {"delta", std::string(text.substr(at, piece))}});
    events.push_back({{"type", "response.completed"}, {"response", {{"output", json::Value::array()}}}});
    return sse_reply(events);
}

ScriptedReply chat_text(std::string_view text, bool streamed) {
    if (!streamed)
        return json_reply({{"id", "chat-1"},
                           {"choices",
                            {{{"index", 0},
                              {"finish_reason", "stop"},
                              {"message", {{"role", "assistant"}, {"content", std::string(text)}}}}}}});
    std::vector<json::Value> events;
    // A text of 150 bytes gives deltas of 64, 64 and 22, followed by an empty delta that carries
    // the finish reason.
    for (std::size_t at = 0; at < text.size(); at += 64)
        events.push_back({{"choices", {{{"index", 0}, {"delta", {{"content", std::string(text.substr(at, 64))}}}}}}});
    events.push_back({{"choices", {{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", "stop"}}}}});
    return sse_reply(events, true);
}

}  // namespace mirrowlane::fakes
