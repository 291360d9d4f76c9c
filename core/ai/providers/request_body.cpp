#include "core/ai/providers/request_body.hpp"

#include <algorithm>
#include <map>

#include "core/ai/json_access.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

constexpr std::string_view kToolCallShape = "struct ToolCall with 3 elements";

Value gemini_thinking(std::string_view model, std::string_view effort) {
    if (model.size() >= 10 && model.starts_with("gemini-2.5")) {
        int budget = 4096;
        if (effort == "none") budget = 0;
        else if (effort == "low") budget = 1024;
        else if (effort == "high") budget = 8192;
        return Value{{"thinkingBudget", budget}};
    }
    return Value{{"thinkingLevel", std::string(effort)}};
}

// Gemini gets a tool's result as JSON when the text reads as one JSON value.
Value gemini_result(const Value& output) {
    if (const std::string* text = text_of(output)) {
        auto parsed = json::parse_value(*text);
        if (parsed) return std::move(*parsed);
    }
    return output;
}

}  // namespace

Result<ToolCall> read_tool_call(const json::Value& item) {
    if (item.is_array()) {
        if (item.size() != 3) return Error(json::invalid_length(item.size(), kToolCallShape));
        ToolCall call;
        std::string_view* fields[] = {&call.name, &call.call_id, &call.arguments};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string* s = text_of(item[i]);
            if (s == nullptr) return Error(json::invalid_type(json::unexpected_of(item[i]), "a string"));
            *fields[i] = *s;
        }
        return call;
    }
    if (!item.is_object()) return Error(json::invalid_type(json::unexpected_of(item), kToolCallShape));
    ToolCall call;
    // A parsed object holds each key once; the text reader reports a repeated key before this.
    constexpr std::string_view keys[] = {"name", "call_id", "arguments"};
    std::string_view* fields[] = {&call.name, &call.call_id, &call.arguments};
    for (std::size_t i = 0; i < 3; ++i) {
        auto it = item.find(keys[i]);
        if (it == item.end()) return Error(json::missing_field(keys[i]));
        const std::string* s = text_of(*it);
        if (s == nullptr) return Error(json::invalid_type(json::unexpected_of(*it), "a string"));
        *fields[i] = *s;
    }
    return call;
}

json::Value provider_messages(std::span<const json::Value> items, bool gemini) {
    const char* k = gemini ? "parts" : "content";
    Value out = Value::array();
    std::map<std::string, std::string> names;  // call id -> tool name
    auto place = [&](Value part) {
        if (!out.empty()) {
            Value& last = out.back();
            if (is_text(at(last, "role"), "user") && at(last, k).is_array()) {
                last[k].push_back(std::move(part));
                return;
            }
        }
        out.push_back(Value{{"role", "user"}, {k, Value::array({std::move(part)})}});
    };
    for (const Value& item : items) {
        const Value& type = at(item, "type");
        if (is_text(type, "function_call")) {
            const std::string* id = text_of(at(item, "call_id"));
            const std::string* name = text_of(at(item, "name"));
            if (id && name) names[*id] = *name;
        } else if (is_text(type, "provider_message")) {
            out.push_back(at(item, "message"));
        } else if (is_text(type, "function_call_output")) {
            const std::string* id_text = text_of(at(item, "call_id"));
            std::string id = id_text ? *id_text : std::string();
            if (!gemini) {
                place(Value{{"type", "tool_result"}, {"tool_use_id", id}, {"content", at(item, "output")}});
                continue;
            }
            auto name = names.find(id);
            Value response{{"name", name == names.end() ? Value() : Value(name->second)},
                           {"response", Value{{"result", gemini_result(at(item, "output"))}}}};
            if (!id.starts_with(kGeminiCallPrefix)) response["id"] = id;
            place(Value{{"functionResponse", std::move(response)}});
        } else if (gemini) {
            place(Value{{"text", at(item, "content")}});
        } else {
            place(Value{{"type", "text"}, {"text", at(item, "content")}});
        }
    }
    return out;
}

std::optional<json::Value> chat_completion_message(const json::Value& item) {
    const Value& type = at(item, "type");
    if (is_text(type, "function_call_output"))
        return Value{{"role", "tool"}, {"tool_call_id", at(item, "call_id")}, {"content", at(item, "output")}};
    if (is_text(type, "provider_message")) return at(item, "message");
    if (item.is_object() && item.contains("role")) return item;
    return std::nullopt;
}

json::Value build_request_body(ApiProvider provider, std::string_view model, std::string_view effort,
                               std::string_view instructions, std::span<const json::Value> items,
                               std::uint32_t max_output_tokens) {
    Value body = Value::object();
    const ProviderRow& row = provider_row(provider);
    switch (row.wire) {
    case WireFamily::messages:
        body["model"] = std::string(model);
        body["max_tokens"] = max_output_tokens;
        body["system"] = std::string(instructions);
        body["messages"] = provider_messages(items, false);
        if (!effort.empty()) body["output_config"] = Value{{"effort", std::string(effort)}};
        return body;
    case WireFamily::gemini: {
        body["systemInstruction"] = Value{{"parts", Value::array({Value{{"text", std::string(instructions)}}})}};
        body["contents"] = provider_messages(items, true);
        Value config{{"maxOutputTokens", max_output_tokens}};
        if (!effort.empty()) config["thinkingConfig"] = gemini_thinking(model, effort);
        body["generationConfig"] = std::move(config);
        return body;
    }
    case WireFamily::responses:
    case WireFamily::chat_completions: {
        body["model"] = std::string(model);
        Value messages = Value::array({Value{{"role", "system"}, {"content", std::string(instructions)}}});
        for (const Value& item : items)
            if (auto m = chat_completion_message(item)) messages.push_back(std::move(*m));
        body["messages"] = std::move(messages);
        body["max_tokens"] = std::max(max_output_tokens, row.min_output_tokens);
        if (!effort.empty()) {
            if (row.nested_reasoning) body["reasoning"] = Value{{"effort", std::string(effort)}};
            else body["reasoning_effort"] = std::string(effort);
        }
        return body;
    }
    }
    return body;
}

json::Value tool_declaration(ApiProvider provider, const json::Value& tool) {
    switch (wire_family(provider)) {
    case WireFamily::messages:
        return Value{{"name", at(tool, "name")},
                     {"description", at(tool, "description")},
                     {"input_schema", at(tool, "parameters")}};
    case WireFamily::gemini:
        return Value{{"name", at(tool, "name")},
                     {"description", at(tool, "description")},
                     {"parametersJsonSchema", at(tool, "parameters")}};
    case WireFamily::responses:
    case WireFamily::chat_completions: break;
    }
    return Value{{"type", "function"},
                 {"function", Value{{"name", at(tool, "name")},
                                    {"description", at(tool, "description")},
                                    {"parameters", at(tool, "parameters")}}}};
}

json::Value tool_request_body(ApiProvider provider, const ToolRequest& request) {
    Value body = build_request_body(provider, request.model, request.effort, request.instructions, request.items,
                                    request.max_output_tokens);
    Value declarations = Value::array();
    for (const Value& tool : request.tools) declarations.push_back(tool_declaration(provider, tool));
    const ProviderRow& row = provider_row(provider);
    if (row.wire == WireFamily::gemini) {
        body["tools"] = Value::array({Value{{"functionDeclarations", std::move(declarations)}}});
        body["toolConfig"] = Value{{"functionCallingConfig", Value{{"mode", "ANY"}}}};
        return body;
    }
    body["tools"] = std::move(declarations);
    if (row.tool_choice_models != nullptr && request.model.starts_with(row.tool_choice_models))
        body["tool_choice"] = "required";
    return body;
}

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

Result<std::vector<ToolCall>> tool_calls(std::span<const json::Value> items) {
    std::vector<ToolCall> calls;
    for (const Value& item : items)
        if (is_text(at(item, "type"), "function_call")) calls.push_back(TRY(read_tool_call(item)));
    return calls;
}

std::optional<std::size_t> call_position(std::span<const json::Value> items, const json::Value& item) {
    const Value& id = at(item, "call_id");
    for (std::size_t i = 0; i < items.size(); ++i)
        if (at(items[i], "call_id") == id) return i;
    return std::nullopt;
}

}  // namespace mirrowlane::ai
