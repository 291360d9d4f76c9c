#pragma once

// The family adapters, for the lookup, and the pieces more than one family reads or writes the
// same way.

#include <string>
#include <string_view>
#include <vector>

#include "core/ai/providers/wire.hpp"
#include "core/base/error.hpp"
#include "core/json/value.hpp"

namespace mirrowlane::ai {

const WireAdapter& responses_wire();
const WireAdapter& messages_wire();
const WireAdapter& gemini_wire();
const WireAdapter& chat_completions_wire();

// Text parts, skipping thoughts and parts without string text.
void collect_parts(const json::Value& parts, std::vector<std::string_view>& out);
std::string join_lines(const std::vector<std::string_view>& pieces);

// A Responses "url_citation" annotation.
json::Value url_citation(const json::Value& url, const json::Value& title);

// The declarations as the body's "tools", forcing a tool call for the row's models that want it.
void attach_tool_list(json::Value& body, json::Value declarations, const ProviderRow& row, std::string_view model);

// "x-ratelimit-FIELD-WORD", the header names most providers use.
std::string x_ratelimit_header(std::string_view field, std::string_view word);

// A "function_call" item of a tool turn.
json::Value call_item(std::string id, const json::Value& name, std::string arguments);
Error bad_call_id();
Error bad_tool_name();
Error truncated_answer();
Error empty_answer();

}  // namespace mirrowlane::ai
