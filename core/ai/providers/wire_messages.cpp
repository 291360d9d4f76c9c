// Claude's Messages family.

#include "core/ai/citations.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire_common.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

std::string endpoint_path(std::string_view) { return std::string("/messages"); }

void authenticate(std::vector<Header>& headers, const RequestCredential& credential) {
    headers.push_back({"x-api-key", credential.secret});
    // The Messages API requires a version header on its requests, next to the key.
    headers.push_back({"anthropic-version", "2023-06-01"});
}

// The instructions go into the top-level "system" field and not into the message list. The token
// limit is sent as given, without a minimum from the row, and an empty effort leaves output_config
// out.
json::Value request_body(const ProviderRow&, std::string_view model, std::string_view effort,
                         std::string_view instructions, std::span<const json::Value> items,
                         std::uint32_t max_output_tokens) {
    Value body = Value::object();
    body["model"] = std::string(model);
    body["max_tokens"] = max_output_tokens;
    body["system"] = std::string(instructions);
    body["messages"] = provider_messages(items, false);
    if (!effort.empty()) body["output_config"] = Value{{"effort", std::string(effort)}};
    return body;
}

// Same fields as the Responses definition, but the parameter schema is called "input_schema".
json::Value tool_declaration(const json::Value& tool) {
    return Value{{"name", at(tool, "name")},
                 {"description", at(tool, "description")},
                 {"input_schema", at(tool, "parameters")}};
}

// The instructions already ask for JSON; Messages has no switch for it.
void ask_for_json(json::Value&) {}

void ask_for_stream(std::string&, json::Value& body) { body["stream"] = true; }

// Text can arrive in two kinds of event: the start of a text block and its later text deltas.
// Other events, such as tool input deltas, give no pieces and no error. The pieces are views into
// `event`, so it must outlive them.
Result<TextEvent> stream_text_event(const ProviderRow&, const json::Value& event) {
    TextEvent out;
    const json::Value& stop = at(at(event, "delta"), "stop_reason");
    // Checked before the event type, because the stop reason comes in an event of its own, ahead
    // of message_stop.
    if (is_text(stop, "refusal") || is_text(stop, "max_tokens")) return Error("Claude не завершил ответ");
    const json::Value& type = at(event, "type");
    if (is_text(type, "content_block_start") && is_text(at(at(event, "content_block"), "type"), "text")) {
        if (const std::string* t = text_of(at(at(event, "content_block"), "text"))) out.pieces.push_back(*t);
    } else if (is_text(type, "content_block_delta") && is_text(at(at(event, "delta"), "type"), "text_delta")) {
        if (const std::string* t = text_of(at(at(event, "delta"), "text"))) out.pieces.push_back(*t);
    }
    // Only message_stop ends the stream; a normal stop reason such as "end_turn" does not set
    // done.
    out.done = is_text(type, "message_stop");
    return out;
}

std::string answer_text(const json::Value& answer) {
    std::vector<std::string_view> pieces;
    // Blocks without string text, such as tool_use, are skipped by collect_parts, so only text
    // blocks reach the joined answer.
    collect_parts(at(answer, "content"), pieces);
    return join_lines(pieces);
}

// Returns the assistant message first, then one function_call item per tool_use block, in order. A
// block with a bad id or name fails the whole turn.
Result<std::vector<json::Value>> tool_turn(const json::Value& answer, std::size_t) {
    std::vector<Value> items;
    if (is_text(at(answer, "stop_reason"), "max_tokens")) return truncated_answer();
    const Value& content = at(answer, "content");
    // The answer's content is wrapped in a new message with just role and content, so fields such
    // as usage stay out of the stored item. Without a content array it is the only item returned.
    items.push_back(
        Value{{"type", "provider_message"}, {"message", Value{{"role", "assistant"}, {"content", content}}}});
    if (!content.is_array()) return items;
    for (const Value& block : content) {
        if (!is_text(at(block, "type"), "tool_use")) continue;
        const std::string* id = text_of(at(block, "id"));
        if (id == nullptr) return bad_call_id();
        if (!at(block, "name").is_string()) return bad_tool_name();
        // The input arrives as a JSON value, while call_item takes text, so {"a": 1} is serialized
        // first.
        items.push_back(call_item(*id, at(block, "name"), compact(at(block, "input"))));
    }
    return items;
}

// A cursor needs both has_more set to true and a string last_id. The last page can name a last_id
// too, so has_more is tested first.
std::optional<std::string> next_models_cursor(const json::Value& body) {
    if (at(body, "has_more") != Value(true)) return std::nullopt;
    if (const std::string* t = text_of(at(body, "last_id"))) return *t;
    return std::nullopt;
}

// The counted word comes before the field, the reverse of x_ratelimit_header: "limit" and
// "requests" give "anthropic-ratelimit-requests-limit" here and "x-ratelimit-limit-requests"
// there.
std::string rate_limit_header(std::string_view field, std::string_view word) {
    return "anthropic-ratelimit-" + std::string(word) + "-" + std::string(field);
}

// Members must follow the order in WireAdapter. The shared attach_tool_list fits because this
// family also takes a plain "tools" array.
constexpr WireAdapter kAdapter{
    .endpoint_path = endpoint_path,
    .authenticate = authenticate,
    .bad_request_names_parameters = true,
    .request_body = request_body,
    .tool_declaration = tool_declaration,
    .attach_tools = attach_tool_list,
    .ask_for_json = ask_for_json,
    .ask_for_stream = ask_for_stream,
    .stream_text_event = stream_text_event,
    .answer_text = answer_text,
    .citations = claude_citations,
    .tool_turn = tool_turn,
    .models_query = "",
    .models_cursor = "after_id=",
    .models_key = "data",
    .next_models_cursor = next_models_cursor,
    .rate_limit_header = rate_limit_header,
};

}  // namespace

// Citations hang on the individual content blocks, so they are gathered block by block in answer
// order. Other citation types are skipped, and a page cited twice appears twice.
std::vector<json::Value> claude_citations(const json::Value& response) {
    std::vector<Value> out;
    const Value& content = at(response, "content");
    if (!content.is_array()) return out;
    for (const Value& block : content) {
        const Value& citations = at(block, "citations");
        if (!citations.is_array()) continue;
        for (const Value& c : citations)
            if (is_text(at(c, "type"), "web_search_result_location"))
                out.push_back(url_citation(at(c, "url"), at(c, "title")));
    }
    return out;
}

const WireAdapter& messages_wire() { return kAdapter; }

}  // namespace mirrowlane::ai
