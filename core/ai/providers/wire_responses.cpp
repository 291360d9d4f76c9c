// OpenAI's Responses family. Its own bodies and answers are the Responses API's; where a request
// goes through the paths every family shares (authentication, errors, rate limits, the model
// list), it speaks as chat completions do.

#include "core/ai/json_access.hpp"
#include "core/ai/providers/answers.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire_common.hpp"

namespace mirrowlane::ai {

using json::Value;

json::Value responses_body(ConnectionKind kind, std::string_view model, std::string_view effort,
                           std::string_view instructions, json::Value input, std::uint32_t max_output_tokens) {
    Value body{{"model", std::string(model)},
               {"instructions", std::string(instructions)},
               {"input", std::move(input)},
               {"store", false},
               {"stream", true}};
    if (kind != ConnectionKind::chatgpt) body["max_output_tokens"] = max_output_tokens;
    if (!effort.empty()) body["reasoning"] = Value{{"effort", std::string(effort)}};
    return body;
}

json::Value responses_tools_body(const ToolRequest& request, ConnectionKind kind) {
    Value input = Value::array();
    for (const Value& item : request.items) input.push_back(item);
    Value body = responses_body(kind, request.model, request.effort, request.instructions, std::move(input),
                                request.max_output_tokens);
    Value tools = Value::array();
    for (const Value& tool : request.tools) tools.push_back(tool);
    body["tools"] = std::move(tools);
    body["tool_choice"] = "required";
    body["include"] = Value::array({"reasoning.encrypted_content"});
    return body;
}

namespace {

// The values' compact texts joined by commas, from `texts` when it holds one for each.
void append_joined(std::string& out, std::span<const json::Value> values, std::span<const std::string> texts) {
    const bool kept = texts.size() == values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        if (kept) out += texts[i];
        else out += compact(values[i]);
    }
}

}  // namespace

std::string responses_tools_body_text(const ToolRequest& request, ConnectionKind kind) {
    ToolRequest frame_request = request;
    frame_request.items = {};
    frame_request.tools = {};
    const std::string frame = compact(responses_tools_body(frame_request, kind));
    // Keys are written in byte order: "input" follows "include" and its one fixed name, and
    // "tools" ends the object; the two empty lists are filled in place.
    constexpr std::string_view input_key = R"("input":[)";
    constexpr std::string_view tools_end = R"("tools":[]})";
    const std::size_t input_at = frame.find(input_key);
    if (input_at == std::string::npos || !frame.ends_with(tools_end) ||
        frame.compare(input_at + input_key.size(), 1, "]"))
        return compact(responses_tools_body(request, kind));
    const std::size_t items_at = input_at + input_key.size();
    const std::size_t tools_at = frame.size() - 2;
    std::string body;
    std::size_t size = frame.size() + request.items.size() + request.tools.size();
    for (const std::string& text : request.item_texts) size += text.size();
    for (const std::string& text : request.tool_texts) size += text.size();
    body.reserve(size);
    body.append(frame, 0, items_at);
    append_joined(body, request.items, request.item_texts);
    body.append(frame, items_at, tools_at - items_at);
    append_joined(body, request.tools, request.tool_texts);
    body.append(frame, tools_at);
    return body;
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

const WireAdapter& responses_wire() { return chat_completions_wire(); }

}  // namespace mirrowlane::ai
