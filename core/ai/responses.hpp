#pragma once

// One streamed request to OpenAI's Responses endpoint, shared by one-shot text requests and
// tool turns: the POST with an API key or a ChatGPT token, the usage the head reports, the
// error answer of a failed status, and the stream events every such request has in common.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ai/sse.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

// Reads the events of one Responses stream from its chunks. Usage windows, failures, the
// incomplete end and the completed response are read here; events of other types go to the
// caller's hook.
class ResponsesEvents {
public:
    using Hook = std::function<Result<void>(std::string_view type, const json::Value& event)>;
    // Sees an event's data before it is parsed; an answer ends the event there. Lets the text
    // path take its many small deltas without building a value for each.
    using Glance = std::function<std::optional<Result<void>>(std::string_view data)>;

    ResponsesEvents(bool chatgpt, std::string model, const UsageTarget* target, Hook other, Glance glance = {});

    // Feeds one received chunk; true once the response has completed.
    Result<bool> feed(std::string_view chunk);
    // The completed response's output items; "Ответ OpenAI завершился без подтверждения
    // результата" before completion.
    Result<json::Value> output() const;

private:
    Result<bool> event(std::string_view data);

    bool chatgpt_;
    std::string model_;
    const UsageTarget* target_;
    Hook other_;
    Glance glance_;
    SseBuffer buffer_;
    std::optional<json::Value> output_;
};

// The model a Responses body names; "В запросе OpenAI отсутствует модель" without one.
Result<std::string> responses_model(const json::Value& body);

struct ResponsesExchange {
    const HttpTransport* transport = nullptr;
    bool chatgpt = false;
    std::string secret;
    std::chrono::nanoseconds time_limit{};
    // Where the head's usage is recorded.
    const UsageTarget* target = nullptr;
};

// Posts `body` (naming `model`) as an event stream and hands each chunk of a successful answer
// to `feed` until it answers true (the response completed) or fails. A stop ends the reading.
// Fails with "Не удалось связаться с OpenAI", the failed status's message, the feed's failure
// or "Ответ OpenAI прервался".
Result<void> stream_responses(const ResponsesExchange& exchange, const json::Value& body, std::string_view model,
                              std::stop_token stop, const std::function<Result<bool>(std::string_view chunk)>& feed);
// The same with the body's compact text already written.
Result<void> stream_responses(const ResponsesExchange& exchange, std::string body_text, std::string_view model,
                              std::stop_token stop, const std::function<Result<bool>(std::string_view chunk)>& feed);

}  // namespace mirrowlane::ai
