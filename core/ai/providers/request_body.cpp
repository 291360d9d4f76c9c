/*
 * Turns neutral conversation items into the message lists and request bodies of the provider
 * families, and reads tool calls back out of such items. The shape of a body is left to the
 * family's adapter, which gets the provider's row for the details; tool_request_body builds the
 * plain body first and then has the adapter add the tools. provider_messages works through the
 * items in order and remembers call names on the way, so a call has to come before its output. The
 * calls read here are views, so the items must outlive them.
 */
#include "core/ai/providers/request_body.hpp"

#include <map>

#include "core/ai/json_access.hpp"
#include "core/ai/providers/wire.hpp"
#include "core/json/messages.hpp"

namespace mirrowlane::ai {

namespace {

using json::Value;

constexpr std::string_view kToolCallShape = "struct ToolCall with 3 elements";

// Gemini gets a tool's result as JSON when the text reads as one JSON value.
Value gemini_result(const Value& output) {
    if (const std::string* text = text_of(output)) {
        // The text {"ok":true} becomes an object and 1 becomes a number, while prose does not
        // parse and stays a string. An output that is not a string skips this step and is passed
        // on as it is.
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
        // Slot i of the array goes to field i, so this order is the positional format: name,
        // call_id, arguments.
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
    // Checked in key order, so the first missing or non-string field decides the error. Other
    // keys, such as "id", are ignored.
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
    // Adds a part to the last message when that is a user message with an array under k, or else
    // starts a new one. Two tool results in a row thus share one user message, and a model message
    // between them splits them.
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
            // A call adds no message of its own. Its name is kept because a Gemini result must
            // carry the name, which is looked up here by the output's call_id.
            if (id && name) names[*id] = *name;
        } else if (is_text(type, "provider_message")) {
            // Taken over as it stands, role included, so the next part starts a new user message
            // when this one is the model's.
            out.push_back(at(item, "message"));
        } else if (is_text(type, "function_call_output")) {
            const std::string* id_text = text_of(at(item, "call_id"));
            std::string id = id_text ? *id_text : std::string();
            if (!gemini) {
                place(Value{{"type", "tool_result"}, {"tool_use_id", id}, {"content", at(item, "output")}});
                continue;
            }
            auto name = names.find(id);
            // An output whose call was not seen earlier gets a null name instead of being dropped.
            Value response{{"name", name == names.end() ? Value() : Value(name->second)},
                           {"response", Value{{"result", gemini_result(at(item, "output"))}}}};
            // An id with this prefix was made up on our side, so it is not sent back as if Gemini
            // had given it.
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

json::Value build_request_body(ApiProvider provider, std::string_view model, std::string_view effort,
                               std::string_view instructions, std::span<const json::Value> items,
                               std::uint32_t max_output_tokens) {
    const ProviderRow& row = provider_row(provider);
    return adapter_for(row.wire).request_body(row, model, effort, instructions, items, max_output_tokens);
}

json::Value tool_declaration(ApiProvider provider, const json::Value& tool) {
    return adapter_for(wire_family(provider)).tool_declaration(tool);
}

json::Value tool_request_body(ApiProvider provider, const ToolRequest& request) {
    Value body = build_request_body(provider, request.model, request.effort, request.instructions, request.items,
                                    request.max_output_tokens);
    Value declarations = Value::array();
    for (const Value& tool : request.tools) declarations.push_back(tool_declaration(provider, tool));
    const ProviderRow& row = provider_row(provider);
    adapter_for(row.wire).attach_tools(body, std::move(declarations), row, request.model);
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
