/*
 * Holds the JSON and text helpers shared by the family adapters. An adapter gathers text with
 * collect_parts and joins it with join_lines for a whole answer, while its tool turn builds items
 * with call_item and reports failures through the shared errors. Nothing here keeps state between
 * calls.
 */
#include "core/ai/providers/wire_common.hpp"

#include "core/ai/json_access.hpp"

namespace mirrowlane::ai {

using json::Value;

// Appends views into the strings of `parts`, without copying, so that value must outlive `out`.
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
        // Newlines go only between pieces: "a" and "b" give "a\nb", and no pieces give an empty
        // string.
        if (i) out += '\n';
        out += pieces[i];
    }
    return out;
}

json::Value url_citation(const json::Value& url, const json::Value& title) {
    return Value{{"type", "url_citation"}, {"url", url}, {"title", title}};
}

void attach_tool_list(json::Value& body, json::Value declarations, const ProviderRow& row, std::string_view model) {
    body["tools"] = std::move(declarations);
    // The row's entry is a prefix of the model name; null means that no model is forced, and must
    // be ruled out before starts_with reads it.
    if (row.tool_choice_models != nullptr && model.starts_with(row.tool_choice_models))
        body["tool_choice"] = "required";
}

std::string x_ratelimit_header(std::string_view field, std::string_view word) {
    return "x-ratelimit-" + std::string(field) + "-" + std::string(word);
}

json::Value call_item(std::string id, const json::Value& name, std::string arguments) {
    return Value{{"type", "function_call"},
                 {"call_id", std::move(id)},
                 {"name", name},
                 {"arguments", std::move(arguments)}};
}

Error bad_call_id() { return Error("AI не вернул ID вызова инструмента"); }
Error bad_tool_name() { return Error("AI не вернул название инструмента"); }
Error truncated_answer() { return Error("AI не завершил ответ: достигнут предел длины ответа"); }
Error empty_answer() { return Error("AI вернул ответ без результата"); }

}  // namespace mirrowlane::ai
