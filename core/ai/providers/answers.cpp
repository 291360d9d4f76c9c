#include "core/ai/providers/answers.hpp"

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {

namespace {

// Text parts, skipping thoughts and parts without string text.
void collect_parts(const json::Value& parts, std::vector<std::string_view>& out) {
    if (!parts.is_array()) return;
    for (const json::Value& part : parts) {
        if (at(part, "thought") == json::Value(true)) continue;
        if (const std::string* t = text_of(at(part, "text"))) out.push_back(*t);
    }
}

std::string join_lines(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += '\n';
        out += pieces[i];
    }
    return out;
}

}  // namespace

Result<TextEvent> parse_stream_text_event(ApiProvider provider, const json::Value& event) {
    TextEvent out;
    switch (wire_family(provider)) {
    case WireFamily::messages: {
        const json::Value& stop = at(at(event, "delta"), "stop_reason");
        if (is_text(stop, "refusal") || is_text(stop, "max_tokens")) return Error("Claude не завершил ответ");
        const json::Value& type = at(event, "type");
        if (is_text(type, "content_block_start") && is_text(at(at(event, "content_block"), "type"), "text")) {
            if (const std::string* t = text_of(at(at(event, "content_block"), "text"))) out.pieces.push_back(*t);
        } else if (is_text(type, "content_block_delta") && is_text(at(at(event, "delta"), "type"), "text_delta")) {
            if (const std::string* t = text_of(at(at(event, "delta"), "text"))) out.pieces.push_back(*t);
        }
        out.done = is_text(type, "message_stop");
        return out;
    }
    case WireFamily::gemini: {
        const json::Value& candidate = at(at(event, "candidates"), 0);
        const std::string* reason = text_of(at(candidate, "finishReason"));
        if (reason != nullptr && *reason != "STOP") return Error("Gemini не завершил ответ");
        collect_parts(at(at(candidate, "content"), "parts"), out.pieces);
        out.done = reason != nullptr;
        return out;
    }
    case WireFamily::responses:
    case WireFamily::chat_completions: {
        const json::Value& choice = at(at(event, "choices"), 0);
        const std::string* reason = text_of(at(choice, "finish_reason"));
        if (reason != nullptr && *reason != "stop")
            return Error(std::string(display_name(provider)) + " не завершил ответ");
        if (const std::string* t = text_of(at(at(choice, "delta"), "content"))) out.pieces.push_back(*t);
        out.done = reason != nullptr;
        return out;
    }
    }
    return out;
}

std::string response_text(ApiProvider provider, const json::Value& answer) {
    std::vector<std::string_view> pieces;
    switch (wire_family(provider)) {
    case WireFamily::messages: collect_parts(at(answer, "content"), pieces); return join_lines(pieces);
    case WireFamily::gemini:
        collect_parts(at(at(at(at(answer, "candidates"), 0), "content"), "parts"), pieces);
        return join_lines(pieces);
    case WireFamily::responses:
    case WireFamily::chat_completions:
        if (const std::string* t = text_of(at(at(at(at(answer, "choices"), 0), "message"), "content"))) return *t;
        return {};
    }
    return {};
}

void append_output_text(std::string& out, const json::Value& part) {
    if (!is_text(at(part, "type"), "output_text")) return;
    if (const std::string* t = text_of(at(part, "text"))) out += *t;
}

std::string content_text(const json::Value& output) {
    std::string out;
    if (!output.is_array()) return out;
    for (const json::Value& item : output) {
        const json::Value& content = at(item, "content");
        if (!content.is_array()) continue;
        for (const json::Value& part : content) append_output_text(out, part);
    }
    return out;
}

}  // namespace mirrowlane::ai
