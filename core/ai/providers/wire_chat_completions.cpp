// The chat-completions family: Kimi, Grok and OpenRouter.

#include <algorithm>

#include "core/ai/citations.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire_common.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

std::string endpoint_path(std::string_view) { return std::string("/chat/completions"); }

void authenticate(std::vector<Header>& headers, const RequestCredential& credential) {
    headers.push_back({"Authorization", "Bearer " + credential.secret});
}

// The instructions become the first message, with role "system", and the items follow in their
// given order. An item that chat_completion_message cannot turn into a message is left out without
// an error.
json::Value request_body(const ProviderRow& row, std::string_view model, std::string_view effort,
                         std::string_view instructions, std::span<const json::Value> items,
                         std::uint32_t max_output_tokens) {
    Value body = Value::object();
    body["model"] = std::string(model);
    Value messages = Value::array({Value{{"role", "system"}, {"content", std::string(instructions)}}});
    for (const Value& item : items)
        if (auto m = chat_completion_message(item)) messages.push_back(std::move(*m));
    body["messages"] = std::move(messages);
    // The row sets a floor: a request for 500 tokens on a row with a minimum of 1000 sends 1000.
    body["max_tokens"] = std::max(max_output_tokens, row.min_output_tokens);
    // An empty effort sends no reasoning field. Otherwise "low" goes out as {"reasoning":
    // {"effort": "low"}} or as a flat "reasoning_effort": "low", depending on the row.
    if (!effort.empty()) {
        if (row.nested_reasoning) body["reasoning"] = Value{{"effort", std::string(effort)}};
        else body["reasoning_effort"] = std::string(effort);
    }
    return body;
}

// The Responses form is flat; here name, description and parameters move one level down, under
// "function".
json::Value tool_declaration(const json::Value& tool) {
    return Value{{"type", "function"},
                 {"function", Value{{"name", at(tool, "name")},
                                    {"description", at(tool, "description")},
                                    {"parameters", at(tool, "parameters")}}}};
}

void ask_for_json(json::Value& body) { body["response_format"] = Value{{"type", "json_object"}}; }

void ask_for_stream(std::string&, json::Value& body) { body["stream"] = true; }

Result<TextEvent> stream_text_event(const ProviderRow& row, const json::Value& event) {
    TextEvent out;
    const json::Value& choice = at(at(event, "choices"), 0);
    const std::string* reason = text_of(at(choice, "finish_reason"));
    // Any finish reason but "stop" fails the stream, so "length" and "tool_calls" are errors too.
    // An event without a reason carries on with done false.
    if (reason != nullptr && *reason != "stop") return Error(std::string(row.name) + " не завершил ответ");
    // The piece is a view into the event's own string, so the event must outlive the returned
    // TextEvent.
    if (const std::string* t = text_of(at(at(choice, "delta"), "content"))) out.pieces.push_back(*t);
    out.done = reason != nullptr;
    return out;
}

std::string answer_text(const json::Value& answer) {
    if (const std::string* t = text_of(at(at(at(at(answer, "choices"), 0), "message"), "content"))) return *t;
    return {};
}

// Returns the provider's message first, then one function_call item per function call, in order.
// One malformed call fails the whole turn, and no items are returned.
Result<std::vector<json::Value>> tool_turn(const json::Value& answer, std::size_t) {
    std::vector<Value> items;
    const Value& choices = at(answer, "choices");
    if (!choices.is_array() || choices.empty()) return empty_answer();
    // Tested before the calls are read, since an answer cut off by the length limit may hold
    // incomplete arguments.
    if (is_text(at(choices[0], "finish_reason"), "length")) return truncated_answer();
    const Value& message = at(choices[0], "message");
    // Kept unchanged, tool_calls included, so that chat_completion_message can put it back into
    // the next request.
    items.push_back(Value{{"type", "provider_message"}, {"message", message}});
    const Value& calls = at(message, "tool_calls");
    if (!calls.is_array()) return items;
    for (const Value& call : calls) {
        if (!is_text(at(call, "type"), "function")) continue;
        // The arguments are already JSON text in this family and are passed on as a string,
        // without being parsed here.
        const std::string* arguments = text_of(at(at(call, "function"), "arguments"));
        if (arguments == nullptr) return Error("AI вернул некорректный вызов инструмента");
        const std::string* id = text_of(at(call, "id"));
        if (id == nullptr) return bad_call_id();
        if (!at(at(call, "function"), "name").is_string()) return bad_tool_name();
        items.push_back(call_item(*id, at(at(call, "function"), "name"), *arguments));
    }
    return items;
}

// One page is the whole list.
std::optional<std::string> next_models_cursor(const json::Value&) { return std::nullopt; }

// Designated initializers must keep the member order of WireAdapter, so a new operation goes at
// the same place in both.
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
    .citations = annotation_citations,
    .tool_turn = tool_turn,
    .models_query = "",
    .models_cursor = "after_id=",
    .models_key = "data",
    .next_models_cursor = next_models_cursor,
    .rate_limit_header = x_ratelimit_header,
};

}  // namespace

// Turns a conversation item into a chat message, or nullopt when it has no form of its own. A
// function_call item made by call_item has no role and drops out here; its call is already inside
// the stored provider message.
std::optional<json::Value> chat_completion_message(const json::Value& item) {
    const Value& type = at(item, "type");
    // An output with call_id "c1" and output "ok" becomes {"role": "tool", "tool_call_id": "c1",
    // "content": "ok"}.
    if (is_text(type, "function_call_output"))
        return Value{{"role", "tool"}, {"tool_call_id", at(item, "call_id")}, {"content", at(item, "output")}};
    if (is_text(type, "provider_message")) return at(item, "message");
    if (item.is_object() && item.contains("role")) return item;
    return std::nullopt;
}

// Reads the first choice only. The url and title sit in a nested "url_citation" object and are
// lifted into the flat Responses form.
std::vector<json::Value> annotation_citations(const json::Value& response) {
    std::vector<Value> out;
    const Value& list = at(at(at(at(response, "choices"), 0), "message"), "annotations");
    if (!list.is_array()) return out;
    for (const Value& a : list)
        if (is_text(at(a, "type"), "url_citation"))
            out.push_back(url_citation(at(at(a, "url_citation"), "url"), at(at(a, "url_citation"), "title")));
    return out;
}

const WireAdapter& chat_completions_wire() { return kAdapter; }

}  // namespace mirrowlane::ai
