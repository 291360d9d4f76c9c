#pragma once

// Text out of the answers of the Claude, Gemini and chat-completions families, streamed or
// whole, and out of a whole OpenAI Responses answer.

#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/catalog.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

struct TextEvent {
    std::vector<std::string_view> pieces;  // views into the event
    bool done = false;
};

// One event of a streamed answer; fails when the provider reports an unfinished answer.
Result<TextEvent> parse_stream_text_event(ApiProvider provider, const json::Value& event);

// The text of a whole answer; empty when there is none.
std::string response_text(ApiProvider provider, const json::Value& answer);

// The text of a Responses `output` array: every "output_text" part, back to back.
std::string content_text(const json::Value& output);

// Appends the part's text when it is an "output_text" part with string text.
void append_output_text(std::string& out, const json::Value& part);

}  // namespace mirrowlane::ai
