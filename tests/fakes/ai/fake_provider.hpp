#pragma once

// A loopback stand-in for an AI provider's HTTP API, written from the providers' wire formats.
// It records every request exactly as received and answers from a script, sending each
// scripted piece of a body as its own chunk.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace httplib {
class Server;
}

namespace mirrowlane::fakes {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The value of a header, or "" when it was not sent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;     // each sent as one chunk
    bool cut = false;                    // the connection drops after the chunks, the body unfinished
    std::chrono::milliseconds delay{0};  // before the first chunk: a provider that is slow to answer
    std::chrono::milliseconds gap{0};    // between chunks: a stream that arrives over time
    // Called before each chunk with its index: a test may hold the stream part-way through.
    std::function<void(std::size_t)> before_chunk;
    // The chunks joined into one body sent with its length, as a provider whose answer is ready
    // at once sends it; cut, delay, gap and before_chunk do not apply.
    bool at_once = false;
};

class FakeProvider {
public:
    FakeProvider();
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // "http://127.0.0.1:PORT"
    std::string origin() const;
    // Answers the next request; requests beyond the script go to the responder, else get 500.
    void reply(ScriptedReply reply);
    // Answers every request the script has no reply for, from what the request says.
    void respond(std::function<ScriptedReply(const RecordedRequest&)> responder);
    std::vector<RecordedRequest> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// Replies in each family's shape.
ScriptedReply json_reply(const json::Value& body, int status = 200);
// One chunk per event: "data: <json>\n\n", with "event: <type>" first when the event has a type.
ScriptedReply sse_reply(const std::vector<json::Value>& events, bool done_marker = false);
// A structured one-shot answer as the Responses API streams it: output_text deltas of `piece`
// bytes, then the completion.
ScriptedReply responses_text(std::string_view text, std::size_t piece = 64);
// The same from a chat-completions provider: streamed deltas ending with "stop" and "[DONE]", or
// one JSON answer.
ScriptedReply chat_text(std::string_view text, bool streamed);

}  // namespace mirrowlane::fakes
