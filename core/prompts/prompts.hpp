#pragma once

// The built-in instructions for models: one Markdown document, one section per key.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrowlane::prompts {

// The section's body, unchanged. An unknown key is a defect and ends the process.
std::string_view prompt_section(std::string_view key);

using PromptValues = std::vector<std::pair<std::string_view, std::string_view>>;

// The section with each {{field}} replaced by its value (the first pair of that name wins).
// Values are inserted verbatim. An unknown key, an unclosed field or a field without a value
// ends the process.
std::string fill_prompt(std::string_view key, const PromptValues& values);

// Splits a prompt document into sections; a broken document ends the process.
std::map<std::string_view, std::string_view, std::less<>> parse_prompt_document(std::string_view document);

// Every section of the built-in document, in key order.
const std::map<std::string_view, std::string_view, std::less<>>& prompt_catalog();

}  // namespace mirrowlane::prompts
