#pragma once

// One structured request: instructions, one prompt and a JSON Schema in, the model's JSON
// text out, optionally streamed piece by piece to a live preview.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/ai/providers/catalog.hpp"
#include "core/ai/responses.hpp"
#include "core/ai/sse.hpp"
#include "core/ai/transport.hpp"
#include "core/ai/usage.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

inline constexpr std::size_t kMaxAnswerText = 2 * 1024 * 1024;
// How much of an error answer is read for its error object.
inline constexpr std::size_t kMaxErrorBody = 1024 * 1024;

// Receives the answer's text pieces in order, on the request's own thread.
using TextSink = std::function<void(std::string_view)>;

struct TextRequest {
    UsageTarget target;
    ConnectionKind kind = ConnectionKind::openai_key;
    ApiProvider provider = ApiProvider::openai;  // the family for provider_key and google_session
    std::string quota_project;                   // google_session only
    std::chrono::nanoseconds time_limit{std::chrono::seconds(160)};
    std::string model;
    std::string effort;
    std::string schema_name;
    std::string schema;
    std::string instructions;
    std::string prompt;
    std::uint32_t max_output_tokens = 8000;
    const HttpTransport* client = nullptr;
    std::string secret;
    TextSink sink;  // empty: no live text
};

Result<std::string> request_text(const TextRequest& request, std::stop_token stop = {});

Result<json::Value> responses_json_body(ConnectionKind kind, const TextRequest& request);

// The text of one Responses stream of a one-shot request. Stays where it was made: the
// stream's hooks point at it.
class ResponsesTextStream {
public:
    ResponsesTextStream(bool chatgpt, std::string model, const UsageTarget* target, const TextSink* sink);
    ResponsesTextStream(const ResponsesTextStream&) = delete;
    ResponsesTextStream& operator=(const ResponsesTextStream&) = delete;

    // Feeds one received chunk; true once the response has completed.
    Result<bool> feed(std::string_view chunk);
    // The answer after completion.
    Result<std::string> finish();

private:
    Result<void> take_delta(std::string_view delta);

    const TextSink* sink_;
    std::string scratch_;
    std::string text_;
    // Last: its hooks use the members above.
    ResponsesEvents events_;
};

}  // namespace mirrowlane::ai
