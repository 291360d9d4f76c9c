#pragma once

// What a wire family does, as one adapter of operations per family: how a request is addressed,
// authenticated and shaped, and how its answers, citations, tool calls and model lists are read.
// What differs between providers of one family stays in their catalog rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/answers.hpp"
#include "core/ai/providers/catalog.hpp"
#include "core/ai/transport.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

struct WireAdapter {
    // The path of a model request, after the model name has been checked.
    std::string (*endpoint_path)(std::string_view model);
    // Appends the headers that carry the credential.
    void (*authenticate)(std::vector<Header>& headers, const RequestCredential& credential);
    // A status 400 is reported as refused request parameters (else as any other HTTP error).
    bool bad_request_names_parameters;

    json::Value (*request_body)(const ProviderRow& row, std::string_view model, std::string_view effort,
                                std::string_view instructions, std::span<const json::Value> items,
                                std::uint32_t max_output_tokens);
    // One Responses function-tool definition in the family's form.
    json::Value (*tool_declaration)(const json::Value& tool);
    // Puts the declarations into a request body for `model`.
    void (*attach_tools)(json::Value& body, json::Value declarations, const ProviderRow& row, std::string_view model);
    // Asks for the answer as one JSON object.
    void (*ask_for_json)(json::Value& body);
    // Turns a whole-answer request into a streamed one.
    void (*ask_for_stream)(std::string& path, json::Value& body);

    Result<TextEvent> (*stream_text_event)(const ProviderRow& row, const json::Value& event);
    std::string (*answer_text)(const json::Value& answer);
    // The answer's web citations as Responses "url_citation" annotations.
    std::vector<json::Value> (*citations)(const json::Value& answer);
    Result<std::vector<json::Value>> (*tool_turn)(const json::Value& answer, std::size_t sent_items);

    // The model list: the first page's query, the parameter that carries a cursor, the key of the
    // listed entries, and the next page's cursor when the answer names one.
    std::string_view models_query;
    std::string_view models_cursor;
    std::string_view models_key;
    std::optional<std::string> (*next_models_cursor)(const json::Value& body);

    // The name of a rate-limit header: `field` is "limit", "remaining" or "reset", `word` what
    // is counted ("requests", "input-tokens", ...).
    std::string (*rate_limit_header)(std::string_view field, std::string_view word);
};

const WireAdapter& adapter_for(WireFamily family);

}  // namespace mirrowlane::ai
