// Gemini's generateContent family.

#include "core/ai/citations.hpp"
#include "core/ai/json_access.hpp"
#include "core/ai/providers/request_body.hpp"
#include "core/ai/providers/wire_common.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

// The model is named in the path and not in the body: "m" gives "/models/m:generateContent".
// ask_for_stream later rewrites this ending.
std::string endpoint_path(std::string_view model) { return "/models/" + std::string(model) + ":generateContent"; }

// A Google access token goes with its quota project; an API key has a header of its own.
void authenticate(std::vector<Header>& headers, const RequestCredential& credential) {
    if (credential.quota_project) {
        headers.push_back({"Authorization", "Bearer " + credential.secret});
        headers.push_back({"x-goog-user-project", *credential.quota_project});
    } else {
        headers.push_back({"x-goog-api-key", credential.secret});
    }
}

// Models starting with "gemini-2.5" take a numeric budget, the others the effort's name as a
// level. "low" gives thinkingBudget 1024 for "gemini-2.5-flash" but thinkingLevel "low" for a name
// outside that prefix.
Value gemini_thinking(std::string_view model, std::string_view effort) {
    if (model.size() >= 10 && model.starts_with("gemini-2.5")) {
        // The default for every effort not matched below, "medium" included.
        int budget = 4096;
        if (effort == "none") budget = 0;
        else if (effort == "low") budget = 1024;
        else if (effort == "high") budget = 8192;
        return Value{{"thinkingBudget", budget}};
    }
    return Value{{"thinkingLevel", std::string(effort)}};
}

json::Value request_body(const ProviderRow&, std::string_view model, std::string_view effort,
                         std::string_view instructions, std::span<const json::Value> items,
                         std::uint32_t max_output_tokens) {
    Value body = Value::object();
    body["systemInstruction"] = Value{{"parts", Value::array({Value{{"text", std::string(instructions)}}})}};
    body["contents"] = provider_messages(items, true);
    // The token limit is sent as given; this family applies no minimum from the row.
    Value config{{"maxOutputTokens", max_output_tokens}};
    if (!effort.empty()) config["thinkingConfig"] = gemini_thinking(model, effort);
    // Assigns the whole object, so ask_for_json must run after request_body; its responseMimeType
    // would otherwise be overwritten.
    body["generationConfig"] = std::move(config);
    return body;
}

json::Value tool_declaration(const json::Value& tool) {
    return Value{{"name", at(tool, "name")},
                 {"description", at(tool, "description")},
                 {"parametersJsonSchema", at(tool, "parameters")}};
}

// Every turn calls a tool.
void attach_tools(json::Value& body, json::Value declarations, const ProviderRow&, std::string_view) {
    // All declarations share a single tools entry, as one functionDeclarations list.
    body["tools"] = Value::array({Value{{"functionDeclarations", std::move(declarations)}}});
    body["toolConfig"] = Value{{"functionCallingConfig", Value{{"mode", "ANY"}}}};
}

void ask_for_json(json::Value& body) { body["generationConfig"]["responseMimeType"] = "application/json"; }

// Turns "/models/m:generateContent" into "/models/m:streamGenerateContent?alt=sse". Streaming is
// chosen by the path alone, and the body stays as it is. Call it once per path, since each call
// appends the query again.
void ask_for_stream(std::string& path, json::Value&) {
    for (std::size_t at_ = path.find(":generateContent"); at_ != std::string::npos;
         at_ = path.find(":generateContent", at_))
        path.replace(at_, 16, ":streamGenerateContent");
    path += "?alt=sse";
}

Result<TextEvent> stream_text_event(const ProviderRow&, const json::Value& event) {
    TextEvent out;
    const json::Value& candidate = at(at(event, "candidates"), 0);
    const std::string* reason = text_of(at(candidate, "finishReason"));
    // Any finish reason but "STOP" fails the stream; the event that carries "STOP" may still bring
    // text, which is collected below.
    if (reason != nullptr && *reason != "STOP") return Error("Gemini не завершил ответ");
    // The pieces are views into `event`, which must stay alive while they are used.
    collect_parts(at(at(candidate, "content"), "parts"), out.pieces);
    out.done = reason != nullptr;
    return out;
}

std::string answer_text(const json::Value& answer) {
    std::vector<std::string_view> pieces;
    collect_parts(at(at(at(at(answer, "candidates"), 0), "content"), "parts"), pieces);
    return join_lines(pieces);
}

// A call without an id gets one made up from the turn's place in the conversation.
Result<std::vector<json::Value>> tool_turn(const json::Value& answer, std::size_t sent_items) {
    std::vector<Value> items;
    const Value& candidates = at(answer, "candidates");
    if (!candidates.is_array() || candidates.empty()) return empty_answer();
    // Checked before the parts are read, so calls from a cut-off answer are not passed on.
    if (is_text(at(candidates[0], "finishReason"), "MAX_TOKENS")) return truncated_answer();
    const Value& content = at(candidates[0], "content");
    // The content is stored whole, ahead of the calls taken from it. Without a parts array it is
    // the only item returned.
    items.push_back(Value{{"type", "provider_message"}, {"message", content}});
    const Value& parts = at(content, "parts");
    if (!parts.is_array()) return items;
    // The index counts all parts and not just calls, which keeps made-up ids distinct within a
    // turn.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Value& call = at(parts[i], "functionCall");
        if (!call.is_object()) continue;
        const Value& id_value = at(call, "id");
        std::string id;
        // With 4 sent items and the call in part 2, the id is the prefix followed by "4-2". The
        // item count tells turns apart as the conversation grows. An id that is neither null nor a
        // string is an error.
        if (id_value.is_null())
            id = std::string(kGeminiCallPrefix) + std::to_string(sent_items) + "-" + std::to_string(i);
        else if (const std::string* s = text_of(id_value)) id = *s;
        else return bad_call_id();
        if (!at(call, "name").is_string()) return bad_tool_name();
        const Value& args = at(call, "args");
        // call_item takes arguments as text, so the object is serialized; a call without an args
        // object gets "{}".
        items.push_back(call_item(std::move(id), at(call, "name"), args.is_object() ? compact(args) : "{}"));
    }
    return items;
}

// The list ends when the answer has no string nextPageToken.
std::optional<std::string> next_models_cursor(const json::Value& body) {
    if (const std::string* t = text_of(at(body, "nextPageToken"))) return *t;
    return std::nullopt;
}

// Members must follow the order in WireAdapter. A status 400 is reported here like other HTTP
// errors and not as refused parameters.
constexpr WireAdapter kAdapter{
    .endpoint_path = endpoint_path,
    .authenticate = authenticate,
    .bad_request_names_parameters = false,
    .request_body = request_body,
    .tool_declaration = tool_declaration,
    .attach_tools = attach_tools,
    .ask_for_json = ask_for_json,
    .ask_for_stream = ask_for_stream,
    .stream_text_event = stream_text_event,
    .answer_text = answer_text,
    .citations = grounding_citations,
    .tool_turn = tool_turn,
    .models_query = "pageSize=100",
    .models_cursor = "pageToken=",
    .models_key = "models",
    .next_models_cursor = next_models_cursor,
    .rate_limit_header = x_ratelimit_header,
};

}  // namespace

// Gives one annotation per grounding chunk of the first candidate, in order, with web.uri as the
// url.
std::vector<json::Value> grounding_citations(const json::Value& response) {
    std::vector<Value> out;
    const Value& chunks = at(at(at(at(response, "candidates"), 0), "groundingMetadata"), "groundingChunks");
    if (!chunks.is_array()) return out;
    for (const Value& c : chunks) out.push_back(url_citation(at(at(c, "web"), "uri"), at(at(c, "web"), "title")));
    return out;
}

const WireAdapter& gemini_wire() { return kAdapter; }

}  // namespace mirrowlane::ai
